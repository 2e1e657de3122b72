/* BRCALL: the host's call library (stand-in).
 * BREM_LINK answers the host's version word. The configuration service object
 * is a table of entries called by index:
 *   0  posts a control-panel message,
 *   1  reports an error,
 *   2  enumerates the entries of a configuration section one by one,
 *   5  shows a progress text on the control panel,
 *   7  reads one key of a section into a caller's buffer,
 *   9  answers the host's language code,
 *   10 answers the configuration file's name,
 *   27 writes a whole section into a caller's buffer (may be absent).
 * The other slots are null.
 *
 * The configuration comes from a real INI-style file (UTF-8) whose path is set
 * with BRCALL_SetIniPath, else taken from the environment variable BRCALL_INI.
 * The file is read again on every call, so a changed file is seen at once.
 * Sections keep file order; keys are split at the first '='; blanks around
 * keys and values are trimmed; duplicate keys are kept in order; comment lines
 * are delivered as keys (the archive's own reader skips them); a line without
 * '=' is a key with an empty value. A line holding a NUL byte is left out and
 * reported once as an error naming the file and the line. Sections and keys
 * are matched without regard to ASCII case.
 *
 * A host (or a test) installs itself with BRCALL_InstallHost and receives the
 * panel messages and error reports through its callbacks. Every panel,
 * progress and error call reaches the print function a program or test
 * installs with BRCALL_SetPrint. Without one, the stand-in prints a call on
 * standard output ("BRCALL panel: ...") unless a callback of the installed
 * host receives it: a panel message goes to the host's panel callback
 * instead, an error report to its error callback instead; a host without
 * that callback, and a program with no host, has the printed line. Progress
 * texts, for which a host has no callback, are always printed. With no host
 * installed, a panel message counts as taken (the printed line is the panel)
 * while BREM_LINK answers a version, and as not taken when it answers 0.
 *
 * All calls are thread-safe; callbacks run on the caller's thread. Entry 2
 * keeps its enumeration per thread. */
#ifndef KELDA_HOSTLIBS_BRCALL_H
#define KELDA_HOSTLIBS_BRCALL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Host side: receives a panel message; answers 0 when it did not accept it. */
typedef uint16_t (*BRCALL_PANEL_FN)(void* context, const char* text, const char* source,
                                    uint16_t level);
/* Host side: receives an error report. */
typedef void (*BRCALL_ERROR_FN)(void* context, const char* text, const char* source);
/* Receives every panel, progress and error call: kind is "panel", "progress"
 * or "error". */
typedef void (*BRCALL_PRINT_FN)(void* context, const char* kind, const char* text);

/* The configuration service object, entries in slot order. */
typedef struct BRCALL_SERVICE {
    /* 0: posts a panel message; 0 when not accepted (or no host). */
    uint16_t (*PanelMessage)(const char* text, const char* source, uint16_t level);
    /* 1: reports an error to the host. */
    void (*ReportError)(const char* text, const char* source);
    /* 2: first = 1 starts the section over, 0 goes on. Non-zero while an
     * entry was delivered; *value and *key then point to its texts (valid
     * until the thread's next call). A missing section gives 0 at once. */
    int32_t (*EnumSection)(int32_t first, const char** value, const char** key,
                           const char* section);
    void (*Reserved3)(void);
    void (*Reserved4)(void);
    /* 5: shows the text on the control panel. */
    void (*Progress)(const char* text);
    void (*Reserved6)(void);
    /* 7: the key's value, or the default when the key or section is absent,
     * cut to size - 1 bytes and NUL-terminated; returns the bytes written
     * before the NUL. Nothing is written when size is 0. */
    uint32_t (*GetString)(uint32_t size, char* buffer, const char* default_text, const char* key,
                          const char* section);
    void (*Reserved8)(void);
    /* 9: *word gets the host's language identifier, code (3 bytes) its
     * two-letter code; non-zero on success. */
    int32_t (*Language)(uint16_t* word, char* code);
    /* 10: the configuration file's name (empty when none is set). */
    const char* (*ConfigFileName)(void);
    void (*Reserved11_26[16])(void);
    /* 27: writes the section as NUL-terminated key and value strings ended by
     * an empty string; non-zero when it fit into *capacity bytes. When it did
     * not fit, *capacity gets the size needed and the result is 0; a missing
     * section gives 0 and leaves *capacity alone. */
    int32_t (*GetSection)(int32_t* capacity, char* buffer, const char* section);
} BRCALL_SERVICE;

/* The host's version word: the one set with BRCALL_SetVersion, else the
 * installed host's, else 0x700 while a configuration file is named, else 0. */
uint16_t BREM_LINK(void);
/* The service object; never null. Entry 27 is null while switched off. */
const BRCALL_SERVICE* BRCALL_GetService(void);

/* Installs a host: its version word and its two callbacks (either may be
 * null). Version 0 uninstalls. */
void BRCALL_InstallHost(uint16_t version, BRCALL_PANEL_FN panel, BRCALL_ERROR_FN error,
                        void* context);

/* Names the configuration file; it wins over BRCALL_INI. Null forgets it. */
void BRCALL_SetIniPath(const char* path);
/* Sets the version word that BREM_LINK answers; a negative value goes back
 * to the default rule. */
void BRCALL_SetVersion(int32_t version);
/* 0 makes entry 27 absent (as in older hosts); non-zero makes it present. */
void BRCALL_SetSectionEntry(int32_t present);
/* The language code that entry 9 answers (default "EN"); null resets it. */
void BRCALL_SetLanguage(const char* code);
/* Installs the print function of panel, progress and error calls: it gets
 * every one, whatever host is installed. Null goes back to standard output,
 * which has the calls no host callback receives. */
void BRCALL_SetPrint(BRCALL_PRINT_FN print, void* context);

#ifdef __cplusplus
}
#endif

#endif
