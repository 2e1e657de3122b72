/* A reader written in C as "Reading from C" shows, run in a station's folder
 * with only BRCALL_INI naming its configuration: it reads the records of the
 * last ten minutes of one variable (UTC) and prints each one as
 *   REC time value status result
 * Usage: net_reader VARIABLE SECONDS. Reads that are not ready yet (a
 * network group whose server has not answered) are asked again until
 * SECONDS have passed, and so is the end of the data while no sample has
 * come (the server has archived none yet). Exit 0 when a sample was read, 2 when none came. */
#define _POSIX_C_SOURCE 200809L
#include <kelda.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    KELDA_REC64 recs[64];
    uint32_t n = 0, i;
    int32_t r = KELDA_ERR_NULL;
    int samples = 0;
    KELDA_CHAN chan;
    time_t until;
    const struct timespec pause = {0, 100000000};
    if (argc != 3) return 1;
    until = time(NULL) + atoi(argv[2]);
    if (Initialize() == 0) return 1;
    chan = KELDA_OPEN(argv[1], '*');
    if (chan != NULL) {
        KELDA_CHAN_PARAM(chan, KELDA_TIME_UTC);
        KELDA_SEEK(chan, (uint32_t)-600, KELDA_SEEK_FROM_NOW);
        do {
            r = KELDA_READRECS64(chan, recs, 64, &n, 0, 0);
            for (i = 0; i < n; ++i) {
                printf("REC %u %.17g %u %u\n", recs[i].time, recs[i].value, recs[i].status,
                       recs[i].result);
                if (recs[i].result == KELDA_RES_OK) ++samples;
            }
            fflush(stdout);
            if (r == KELDA_RES_AFTER_END && samples == 0) nanosleep(&pause, NULL);
            /* MORE_DATA with fewer records than asked for: its own wait for
             * the server ran out. */
        } while ((r == KELDA_RES_MORE_DATA && n == 64) ||
                 ((r == KELDA_RES_NOT_READY || r == KELDA_RES_MORE_DATA ||
                   (r == KELDA_RES_AFTER_END && samples == 0)) &&
                  time(NULL) < until));
        KELDA_CLOSE(chan);
    }
    printf("END result %d, %d samples\n", (int)r, samples);
    fflush(stdout);
    KELDA_COMMAND(KELDA_CMD_STOP);
    return samples > 0 ? 0 : 2;
}
