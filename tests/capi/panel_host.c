/* A host written in C that installs its own control panel, run in a plant's
 * folder with BRCALL_INI naming the configuration. Its panel refuses
 * messages, counting them, and adds up what the archive's "N messages
 * missed" lines tell it, refused or taken (such a line's own refusal is
 * not counted: the report must not feed itself).
 * Usage: panel_host MODE SECONDS, MODE one of
 *   start  refuses every message until Initialize has returned,
 *   kelda  refuses the start's progress lines ("Kelda: ...").
 * After the start it waits up to SECONDS for the lines to tell all it
 * refused, prints "refused R told T" and stops the archive. Exit 0 when T
 * equals R. */
#define _POSIX_C_SOURCE 200809L
#include <brcall.h>
#include <kelda.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_kelda_only = 0;
static int g_started = 0;
static unsigned g_refused = 0;
static unsigned g_told = 0;

/* "N messages missed" (or "1 message missed"): N. */
static int MissedCount(const char* text, unsigned* n) {
    int end = 0;
    if (sscanf(text, "%u message%n", n, &end) != 1 || end == 0) return 0;
    return strcmp(text + end, "s missed") == 0 || strcmp(text + end, " missed") == 0;
}

static uint16_t Panel(void* context, const char* text, const char* source, uint16_t level) {
    unsigned n = 0;
    int refuse;
    (void)context;
    (void)source;
    (void)level;
    pthread_mutex_lock(&g_lock);
    refuse = g_kelda_only ? strncmp(text, "Kelda: ", 7) == 0 : !g_started;
    if (MissedCount(text, &n)) {
        g_told += n;
        printf("panel %s: %s\n", refuse ? "refused" : "took", text);
    } else if (refuse) {
        ++g_refused;
    }
    pthread_mutex_unlock(&g_lock);
    fflush(stdout);
    return refuse ? 0 : 1;
}

int main(int argc, char** argv) {
    const struct timespec pause = {0, 100000000};
    unsigned refused = 0, told = 0;
    time_t until;
    if (argc != 3) return 1;
    g_kelda_only = strcmp(argv[1], "kelda") == 0;
    BRCALL_InstallHost(0x700, Panel, NULL, NULL);
    if (Initialize() == 0) return 1;
    pthread_mutex_lock(&g_lock);
    g_started = 1;
    pthread_mutex_unlock(&g_lock);
    until = time(NULL) + atoi(argv[2]);
    for (;;) {
        pthread_mutex_lock(&g_lock);
        refused = g_refused;
        told = g_told;
        pthread_mutex_unlock(&g_lock);
        if (told >= refused || time(NULL) >= until) break;
        nanosleep(&pause, NULL);
    }
    printf("refused %u told %u\n", refused, told);
    fflush(stdout);
    KELDA_COMMAND(KELDA_CMD_STOP);
    BRCALL_InstallHost(0, NULL, NULL, NULL);
    return told == refused ? 0 : 3;
}
