/* BRLINK: the network link library as the archive sees it, shared by the
 * archive's wrappers and the stand-in library (libbrlink.so), which carries
 * the links over TCP between stations.
 *
 * Every call returns a status: 0 when the call was taken. A call that takes a
 * completion (event and status word) completes exactly once when it was
 * taken: the library writes the final status word (0 done, else a failure
 * class, BRLINK_FAIL_*) and then sets the event. A call that was not taken
 * never completes. Completions also come when the link drops or when the
 * owning server or client is removed.
 *
 * Callbacks and completions run on the library's own thread, which holds no
 * lock of the library while it calls them. BRLINK_DeInstallServer and
 * BRLINK_DeInstallClient return only when none of the owner's callbacks or
 * completions runs or will run any more (called from inside a callback, the
 * running callback is the only exception).
 *
 * Messages handed to callbacks (byte 0 the type, multi-byte fields
 * little-endian):
 *   1 FIND_SERVER     server side: the link record, offset 8 the asking station;
 *                     a result of 0xFF answers it in place (the record as the
 *                     callback left it goes back as SERVER_PROFILE)
 *   2 SERVER_PROFILE  client side: bytes 1-2 the client id, offset 8 the
 *                     answering station
 *   3 LINK_TO_SERVER  server side: the 70-byte link record, bytes 1-2 the
 *                     server-side link id (1..65535), bytes 5-6 the buffer
 *                     length, offset 8 the client's station; a result other
 *                     than 0 rejects the link
 *   4 ACCEPT_LINK     client side: bytes 1-2 the client id, 3-4 the
 *                     server-side link id, 5-6 the buffer length, 8-9 the
 *                     request number
 *   5 REJECT_LINK     client side: bytes 1-2 the client id, 8-9 the request
 *                     number (also when the station is unknown, unreachable or
 *                     silent for 10 s)
 *   6, 7 DATA_STREAM  both sides: the record as sent, byte 0 set to 6 by
 *                     the library (whatever the sender put there), bytes 1-2
 *                     the receiver's id (link id or client id)
 *   9 LINK_STATE      both sides: bytes 1-2 the id, bytes 3-4 the state (not 0:
 *                     the link is gone)
 *   10 CLOSE_LINK     both sides: bytes 1-2 the id; the peer closed the link
 */
#ifndef KELDA_HOSTLIBS_BRLINK_H
#define KELDA_HOSTLIBS_BRLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message types. */
enum BrlinkMessageType {
    BRLINK_FIND_SERVER = 1,
    BRLINK_SERVER_PROFILE = 2,
    BRLINK_LINK_TO_SERVER = 3,
    BRLINK_ACCEPT_LINK = 4,
    BRLINK_REJECT_LINK = 5,
    BRLINK_DATA_STREAM = 6,
    BRLINK_DATA_STREAM2 = 7,
    BRLINK_CHECK_LINK = 8,
    BRLINK_LINK_STATE = 9,
    BRLINK_CLOSE_LINK = 10
};

/* Callback results. */
#define BRLINK_CALLB_OK 0u
#define BRLINK_CALLB_IMMANS 0xFFu
#define BRLINK_CALLB_STOPPING 240u
#define BRLINK_CALLB_BADTYPE 241u
#define BRLINK_CALLB_NOID 242u

/* Status word before a call (set by the caller) and the final failure classes
 * written by the library. */
#define BRLINK_STATUS_PENDING 0xFFu
#define BRLINK_FAIL_NET 0x8F01u    /* the link dropped or the peer is unreachable */
#define BRLINK_FAIL_REFUSED 0x8B01u /* the peer refused (a rejected link) */
#define BRLINK_FAIL_REMOVED 0x8F02u /* the owner was removed */

/* Call results other than 0. */
#define BRLINK_ERR_ABSENT (-1)
#define BRLINK_ERR_ARGUMENT (-2)
#define BRLINK_ERR_NO_OWNER (-3)
#define BRLINK_ERR_TOO_LONG (-4)
#define BRLINK_ERR_NO_LINK (-5)
#define BRLINK_ERR_FULL (-6)

/* The length of a link record. */
#define BRLINK_RECORD_LENGTH 70

/* The completion handle: made by the caller, set by the library once the
 * status word holds the final status. */
typedef struct BrlinkEvent {
    void (*set)(struct BrlinkEvent* self);
} BrlinkEvent;

/* Callback: (message, length) -> result, on the library's thread. */
typedef uint16_t (*BrlinkCallback)(uint8_t* message, uint16_t length);

/* Information block; station first (16 bytes, NUL-padded, unterminated when
 * 16 characters long). Filled by BRLINK_link. */
typedef struct BRLINK_INFO {
    char station[16];
    uint16_t version;
    uint16_t bufferLength;
    uint16_t listenPort;
} BRLINK_INFO;
extern BRLINK_INFO _BRLINK_info;

/* Starts the library; its version word, 0 when there is no network. */
uint16_t BRLINK_link(void);

int32_t BRLINK_InstallServer(const char* name, BrlinkCallback callback);
int32_t BRLINK_DeInstallServer(const char* name);
int32_t BRLINK_InstallClient(const char* name, BrlinkCallback callback, uint16_t* clientId);
int32_t BRLINK_DeInstallClient(uint16_t clientId);

/* The find goes to the server named at offset 24 on every peer station and
 * on the own one; bytes 1-2 name the asking client. No completion. */
int32_t BRLINK_FindServer(uint8_t* record, uint16_t length, BrlinkEvent* event,
                          uint16_t* status);
/* Links client (bytes 1-2) to the station named at offset 8. Completes 0
 * when accepted, else with a failure class after REJECT_LINK. */
int32_t BRLINK_LinkToServer(uint8_t* record, uint16_t length, BrlinkEvent* event,
                            uint16_t* status);
/* 10-byte answers to a LINK_TO_SERVER: link id at 1, buffer length at 5,
 * request number at 8. Complete once on the wire. */
int32_t BRLINK_AcceptLink(uint8_t* message, uint16_t length, BrlinkEvent* event,
                          uint16_t* status);
int32_t BRLINK_RejectLink(uint8_t* message, uint16_t length, BrlinkEvent* event,
                          uint16_t* status);
/* Sends one record of the link named by bytes 1-2 (client id or link id);
 * copied at the call; lengths above the buffer length are refused. */
int32_t BRLINK_SendData(uint8_t* buffer, uint16_t length, BrlinkEvent* event, uint16_t* status);
/* Closes the link named by bytes 1-2; event and status may be null. */
int32_t BRLINK_CloseLink(uint8_t* message, uint16_t length, BrlinkEvent* event,
                         uint16_t* status);

/* Optional calls, which a loader looks up by name and does without when they
 * are missing. */
/* Receives the library's reports that a user can act on (a setting it cannot
 * use, a port it cannot listen on, another station of the same name), one
 * text a call, on any thread. Reports made before a receiver was set are
 * handed to it when it is set; null stops the reports. */
typedef void (*BrlinkReportFn)(const char* text);
void BRLINK_SetReport(BrlinkReportFn report);
/* The least buffer length the caller works with, told before BRLINK_link
 * reads the settings: a smaller BRLINK_BUFFER is reported and this length
 * used instead. */
void BRLINK_SetLeastBuffer(uint16_t length);
/* The stations a find goes to, "NAME at 127.0.0.1:PORT, ...", the own
 * station last and marked, into buffer (cut to size - 1 bytes and
 * NUL-terminated); the length of the whole text. */
uint32_t BRLINK_DescribeStations(char* buffer, uint32_t size);
/* Where the server-side link of the link id (bytes 1-2 of its LINK_TO_SERVER)
 * comes from: the peer's IP address as text ("127.0.0.1") into address (cut
 * to size - 1 bytes and NUL-terminated), and in *listed 1 when the station
 * its link record names is one this library knows there (a peer of
 * BRLINK_PEERS linking from that peer's address, or this station from this
 * process), else 0. 0, or BRLINK_ERR_NO_LINK when there is no such link. */
int32_t BRLINK_LinkOrigin(uint16_t linkId, char* address, uint32_t size, int32_t* listed);

/* Signatures of the calls, for loaders. */
typedef uint16_t (*BRLINK_link_fn)(void);
typedef int32_t (*BRLINK_InstallServer_fn)(const char*, BrlinkCallback);
typedef int32_t (*BRLINK_DeInstallServer_fn)(const char*);
typedef int32_t (*BRLINK_InstallClient_fn)(const char*, BrlinkCallback, uint16_t*);
typedef int32_t (*BRLINK_DeInstallClient_fn)(uint16_t);
typedef int32_t (*BRLINK_Call_fn)(uint8_t*, uint16_t, BrlinkEvent*, uint16_t*);
typedef void (*BRLINK_SetReport_fn)(BrlinkReportFn);
typedef void (*BRLINK_SetLeastBuffer_fn)(uint16_t);
typedef uint32_t (*BRLINK_DescribeStations_fn)(char*, uint32_t);
typedef int32_t (*BRLINK_LinkOrigin_fn)(uint16_t, char*, uint32_t, int32_t*);

#ifdef __cplusplus
}
#endif

#endif
