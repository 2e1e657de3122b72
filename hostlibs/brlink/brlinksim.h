/* Test controls of the stand-in link library (libbrlink.so). The archive
 * never calls these; tests and benchmarks resolve them by name.
 *
 * Settings (read by BRLINK_link; the environment, by the exact name, wins
 * over the keys of the host configuration's [BRLINK] section, read through
 * the host call library the process has loaded by the archive's rules: keys
 * match without regard to case, '_' and blanks, comment lines are skipped,
 * the later line of a key wins, and any other key is reported once with its
 * line):
 *   BRLINK_STATION  this station's name, up to 16 characters (default
 *                   KELDA_COMPUTER_NAME, else the host name)
 *   BRLINK_LISTEN   listen address 127.0.0.1:port; port 0 picks one, and the
 *                   library prints "brlink: station NAME listens on ADDR"
 *   BRLINK_PEERS    NAME=127.0.0.1:port,... the other stations
 *   BRLINK_BUFFER   buffer length (default 8192, 128 to 65535; at least the
 *                   length told with BRLINK_SetLeastBuffer)
 *   BRLINK_VERSION  version word (default 0x0600, 0x0001 to 0xFFFF)
 *   BRLINK_TIMEOUT  ms an accepted connection may take to link (or to have
 *                   its find answered), and a frame once begun to arrive
 *                   whole; then it is closed (default 10000, 10 to 3600000)
 *   BRLINK_CONNECTIONS  connections taken from other stations at once
 *                   (default half the descriptor limit, at most 1000; 1 to
 *                   1000000); further ones are closed at once. Of them, 4
 *                   are kept for each station of BRLINK_PEERS (at most half
 *                   of them for all): a connection whose first frame names
 *                   another station, or a listed one from another host than
 *                   the list gives, is closed when only places kept for
 *                   listed stations are left. When all are taken, the
 *                   connection silent for longest since its accept (a second
 *                   at least) is closed to make room
 * The numbers are decimal, or hexadecimal after 0x. A value that is not
 * wholly a number gives the default, one out of range the nearest bound;
 * either is reported with the setting and where it came from.
 *   BRLINK_OFF=1    the library answers as absent
 *
 * Wire format between stations: frames of a u32 little-endian length and
 * that many bytes, the first of them the frame kind (BrlinkFrameKind). */
#ifndef KELDA_HOSTLIBS_BRLINKSIM_H
#define KELDA_HOSTLIBS_BRLINKSIM_H

#include <stdint.h>

#include "brlink.h"

#ifdef __cplusplus
extern "C" {
#endif

enum BrlinkFrameKind {
    BRLINK_FRAME_FIND = 1,    /* the link record of a find                    */
    BRLINK_FRAME_PROFILE = 2, /* the answered record                          */
    BRLINK_FRAME_LINK = 3,    /* the link record of a link request            */
    BRLINK_FRAME_ACCEPT = 4,  /* the 10-byte accept message                   */
    BRLINK_FRAME_REJECT = 5,  /* the 10-byte reject message                   */
    BRLINK_FRAME_DATA = 6,    /* one data-stream record                       */
    BRLINK_FRAME_CLOSE = 7    /* the link is closed by the sender             */
};

/* Kinds of completion that BRLINKSIM_Withhold can hold back. */
enum BrlinkSimCompletion {
    BRLINKSIM_NONE = 0,
    BRLINKSIM_SEND = 1,
    BRLINKSIM_ANSWER = 2, /* accept and reject */
    BRLINKSIM_LINK = 3,
    BRLINKSIM_CLOSE = 4
};

/* Holds back every completion of the kind (NONE releases the held ones with
 * their status). Held completions still come when the link drops or the
 * owner is removed. */
void BRLINKSIM_Withhold(int kind);
/* Completions held back now. */
uint32_t BRLINKSIM_Held(void);
/* Stops the library's thread, drops every link and owner (pending calls
 * complete with BRLINK_FAIL_REMOVED) and forgets the settings: the next
 * BRLINK_link reads them again. */
void BRLINKSIM_Reset(void);
/* Connections closed because of a malformed frame since the reset. */
uint32_t BRLINKSIM_BadFrames(void);
/* accept calls on the listening socket since the reset. */
uint32_t BRLINKSIM_AcceptCalls(void);

/* Non-zero while the library counts as absent (BRLINK_OFF=1). */
int KeldaStandInAbsent(void);

#ifdef __cplusplus
}
#endif

#endif
