/* BRCALL: the host's call library (stand-in).
 * BREM_LINK answers the host's version word (0 while no host is installed).
 * The configuration service object is a table of entries; entry 0 posts a
 * control-panel message, entry 1 reports an error. A host (or a test) installs
 * itself with BRCALL_InstallHost and receives the messages through its
 * callbacks. All calls are thread-safe; callbacks run on the caller's thread. */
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

/* The configuration service object, entries in slot order. */
typedef struct BRCALL_SERVICE {
    /* 0: posts a panel message; 0 when not accepted (or no host). */
    uint16_t (*PanelMessage)(const char* text, const char* source, uint16_t level);
    /* 1: reports an error to the host. */
    void (*ReportError)(const char* text, const char* source);
} BRCALL_SERVICE;

/* The host's version word, 0 without a host. */
uint16_t BREM_LINK(void);
/* The service object; never null. */
const BRCALL_SERVICE* BRCALL_GetService(void);

/* Installs a host: its version word and its two callbacks (either may be
 * null). Version 0 uninstalls. */
void BRCALL_InstallHost(uint16_t version, BRCALL_PANEL_FN panel, BRCALL_ERROR_FN error,
                        void* context);

#ifdef __cplusplus
}
#endif

#endif
