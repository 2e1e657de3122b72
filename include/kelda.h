/* The archive library's exported C interface (libkelda.so).
 *
 * Start and stop: the host calls Initialize (also exported as KELDA_LINK)
 * once; it answers the library's version word ((major << 8) | minor), or 0
 * when the start failed. A second call answers the same without starting
 * again, unless KELDA_DELINK was called in between. KELDA_COMMAND sends a
 * command; the stop commands must be sent from a thread of the host, never
 * from one the archive calls back on. */
#ifndef KELDA_KELDA_H
#define KELDA_KELDA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Commands of KELDA_COMMAND. Bit 15 makes the caller wait until the
 * data-acquisition thread has carried the command out. */
#define KELDA_CMD_RESUME 0x0001      /* acquisition resumes */
#define KELDA_CMD_RELEASE0 0x0002    /* file writing block 0 released */
#define KELDA_CMD_SUSPEND 0x0004     /* acquisition suspended */
#define KELDA_CMD_BLOCK0 0x0008      /* file writing blocked (block 0) */
#define KELDA_CMD_RELEASE1 0x0020    /* file writing block 1 released */
#define KELDA_CMD_BLOCK1 0x0080      /* file writing blocked (block 1) */
#define KELDA_CMD_STOP 0x0100        /* both stop phases */
#define KELDA_CMD_STOP_PHASE1 0x0200 /* first stop phase only */
#define KELDA_CMD_STOP_PHASE2 0x0300 /* second stop phase only */
#define KELDA_CMD_WAIT 0x8000

uint16_t Initialize(void);
uint16_t KELDA_LINK(void);
int32_t KELDA_DELINK(void);
void KELDA_COMMAND(uint16_t code);

typedef uint16_t (*KELDA_LINK_FN)(void);
typedef int32_t (*KELDA_DELINK_FN)(void);
typedef void (*KELDA_COMMAND_FN)(uint16_t code);

#ifdef __cplusplus
}
#endif

#endif
