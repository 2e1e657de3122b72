/* BRMEN: the data-acquisition manager as the archive sees it, shared by the
 * archive's link and the stand-in manager library.
 *
 * The library exports BRMEN_LINK, which answers a table of entries called by
 * slot number. Every entry answers a manager status in the low 16 bits of its
 * result (0 = success) unless said otherwise. Requests carry an item count and
 * pointers to parallel per-item arrays in native width; a manager address is a
 * pointer to the manager's own record of a variable, which the archive reads
 * directly.
 *
 * Callbacks run on the manager's own threads. Cancelling a notification
 * (slot 36) or push registration (slot 71) is synchronous: once the call has
 * returned no callback of that registration runs or will start, except that a
 * cancel made from inside a callback of the same registration does not wait
 * for itself. */
#ifndef KELDA_HOSTLIBS_BRMEN_H
#define KELDA_HOSTLIBS_BRMEN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- slots ----------------------------------------------------------------- */

enum BrmenSlot {
    BRMEN_SLOT_VERSION = 0,          /* () -> manager version word, 0 = none  */
    BRMEN_SLOT_WRITE_OLD = 7,        /* (BrmenWritePacket*, client) 1 = not done */
    BRMEN_SLOT_OPEN_OLD = 18,        /* (uint16_t* client)                     */
    BRMEN_SLOT_CLOSE = 19,           /* (client)                               */
    BRMEN_SLOT_NAMES = 20,           /* (BrmenNameRequest*, client)            */
    BRMEN_SLOT_READ_LIST = 28,       /* (BrmenReadRequest*, client) current    */
    BRMEN_SLOT_REGISTER = 35,        /* (BrmenNotify*, BrmenAddr, client)      */
    BRMEN_SLOT_UNREGISTER = 36,      /* (BrmenNotify*, BrmenAddr, client)      */
    BRMEN_SLOT_READ_LIST_PREV = 40,  /* (BrmenReadRequest*, client) previous   */
    BRMEN_SLOT_READ_PREV_OLD = 41,   /* (BrmenValueRec*, BrmenAddr)         */
    BRMEN_SLOT_READ_CURR_OLD = 42,   /* (BrmenValueRec*, BrmenAddr)         */
    BRMEN_SLOT_HISTORY = 60,         /* (BrmenHistoryRequest*, client) async   */
    BRMEN_SLOT_PUSH_REGISTER = 70,   /* (BrmenPushRequest*, client)            */
    BRMEN_SLOT_PUSH_CANCEL = 71,     /* (BrmenPushRequest*, client)            */
    BRMEN_SLOT_OPEN_EX = 76,         /* (feature word, uint16_t* client)       */
    BRMEN_SLOT_READ_PREV_EX = 77,    /* (BrmenValueRec*, BrmenAddr, client) */
    BRMEN_SLOT_READ_CURR_EX = 78,    /* (BrmenValueRec*, BrmenAddr, client) */
    BRMEN_SLOT_STATISTICS = 87,      /* (BrmenStatRequest*, client)            */
    BRMEN_SLOT_WRITE = 92,           /* (BrmenWritePacket*, client) 1 = not supported */
    BRMEN_SLOT_ADDR_CHECK = 97,      /* (BrmenAddr) 2 = no longer valid        */
    BRMEN_SLOT_COUNT = 100
};

/* Client id of no client. */
#define BRMEN_NO_CLIENT ((uint16_t)0xFFFF)

/* Feature words of the extended open by manager version. */
#define BRMEN_FEATURES_0301 0x12u /* extended statuses, local 4-byte times */
#define BRMEN_FEATURES_0402 0x1Au /* ... and UTC times                      */
#define BRMEN_FEATURES_0500 0x3Au /* ... and UTF-16 names                   */

/* Status word bits of a reading: the time is UTC. */
#define BRMEN_STATUS_UTC 0x4000u

/* --- records ----------------------------------------------------------------- */

/* Driver flags of a channel: extended (quality-coded) driver, UTC stamps. */
#define BRMEN_DRIVER_EXTENDED 0x40u
#define BRMEN_DRIVER_UTC 0x80u
/* Flag of the second driver record: the driver reports only changes. */
#define BRMEN_DRIVER_PASSIVE 0x04u
/* Status word of a variable: pushed values allowed; its history can be read. */
#define BRMEN_VARSTAT_PUSH 0x100u
#define BRMEN_VARSTAT_HISTORY 0x1u

typedef struct BrmenChannelRecord {
    uint8_t driverFlags; /* BRMEN_DRIVER_EXTENDED, BRMEN_DRIVER_UTC */
} BrmenChannelRecord;

typedef struct BrmenDriverRecord {
    uint8_t flags; /* BRMEN_DRIVER_PASSIVE */
} BrmenDriverRecord;

/* The manager's record of one variable; a manager address points to one. */
typedef struct BrmenManagerRecord {
    uint16_t sourceType;   /* value type of the source (6 float, 13 double, ...) */
    uint16_t valueType;    /* value type code of the variable (archive codes)   */
    uint16_t elementCount; /* 1 = scalar                                         */
    uint32_t refresh;      /* refresh value                                      */
    uint16_t infoWord;     /* copied into the information record                 */
    const BrmenChannelRecord* channel; /* null when the variable has none        */
    const BrmenDriverRecord* driver;   /* version 0x508 and later; may be null   */
    uint32_t status;       /* status word (version 0x207 and later)              */
} BrmenManagerRecord;

typedef const BrmenManagerRecord* BrmenAddr;

/* A time stamp: archive second and a count of 55 ms ticks (0 to 18). */
typedef struct BrmenTimePair {
    uint32_t second;
    int16_t ticks;
} BrmenTimePair;

/* Value record of the single reads (slots 41, 42, 77, 78). The value is held
 * in the variable's value type: a float in the first 4 bytes for type 6, a
 * double for type 13, integers in their width. */
typedef struct BrmenValueRec {
    BrmenTimePair time;
    uint16_t status; /* BRMEN_STATUS_UTC marks a UTC time */
    uint8_t value[8];
} BrmenValueRec;

/* --- callbacks --------------------------------------------------------------- */

struct BrmenNotify;

/* Notification: the manager passes the registered notification word back;
 * the two further words carry nothing the archive uses. */
typedef int32_t (*BrmenNotifyCallback)(struct BrmenNotify* notify, uintptr_t word1,
                                       uintptr_t word2);

/* The notification word of one variable: its address is the registration.
 * The manager takes callback and context when slot 35 is called. */
typedef struct BrmenNotify {
    BrmenNotifyCallback callback;
    void* context;
} BrmenNotify;

/* Push: every value of the variable as it arrives (value in the variable's
 * value type, archive second, status), with the registered context. */
typedef int32_t (*BrmenPushCallback)(const uint8_t* value, uint32_t time, uint16_t status,
                                     void* context, uintptr_t unused);

/* History completion: slot (60), result (0 done, 1 count reached, 2 not now,
 * 3 reached the present), count of samples delivered, cookie, address, and
 * with result 2 the seconds to wait before asking again (0 otherwise). */
typedef int32_t (*BrmenHistoryCallback)(uint32_t slot, int32_t result, uint32_t count,
                                        uintptr_t cookie, BrmenAddr addr, uint32_t waitSeconds);

/* Completion of a write, made by the archive and signalled by the manager
 * exactly once per accepted write (slot 92 or 7 answering other than 1). */
typedef struct BrmenCompletion {
    void (*signal)(struct BrmenCompletion* self);
} BrmenCompletion;

/* --- requests ------------------------------------------------------------------ */

/* Slot 20: names (char* or char16_t* by the open's feature word). */
typedef struct BrmenNameRequest {
    uint16_t count;
    const void* const* names;
    BrmenAddr* const* addrs;      /* per item: where to put the address */
    uint16_t* const* statuses;    /* per item: name status              */
} BrmenNameRequest;

/* Slots 28 and 40. */
typedef struct BrmenReadRequest {
    uint16_t count;
    const BrmenAddr* addrs;
    uint8_t* const* values;       /* 8 bytes each */
    uint16_t* const* statuses;
    BrmenTimePair* const* times;
} BrmenReadRequest;

/* Slots 70 and 71. */
typedef struct BrmenPushRequest {
    uint16_t count;
    const BrmenAddr* addrs;
    void* const* contexts;
    uint16_t* const* statuses;
    const BrmenPushCallback* callbacks;
} BrmenPushRequest;

/* Slot 87: two numbers per variable. */
typedef struct BrmenStatResult {
    double first;
    double second;
} BrmenStatResult;

typedef struct BrmenStatRequest {
    uint16_t count;
    const BrmenAddr* addrs;
    BrmenStatResult* const* results;
    uint16_t* const* statuses;
} BrmenStatRequest;

/* Slot 60: per item a parameter record and arrays of maxCount entries. */
typedef struct BrmenHistoryParams {
    uint32_t maxCount;
    uint32_t first;
    uint32_t last;
    uint32_t step;
    uint32_t word;
    uintptr_t cookie;
} BrmenHistoryParams;

typedef struct BrmenHistoryRequest {
    uint16_t count;
    const BrmenAddr* addrs;
    uint8_t* const* values;          /* arrays of values of the variable's type  */
    uint16_t* const* statuses;       /* arrays of qualities (0x4000 for UTC)     */
    BrmenTimePair* const* times;     /* arrays of time stamps                    */
    const BrmenHistoryCallback* callbacks;
    const BrmenHistoryParams* const* params;
} BrmenHistoryRequest;

/* Slots 92 and 7: one item per packet in the archive's use. The manager
 * writes each item's result and then signals the completion. */
typedef struct BrmenWritePacket {
    uint16_t count;
    BrmenCompletion* completion;
    const BrmenAddr* addrs;
    const uint8_t* const* values; /* 8 bytes each            */
    uint16_t* const* results;     /* 0 before the call        */
    const BrmenTimePair* const* times;
    const uint16_t* const* statuses;
} BrmenWritePacket;

/* --- entries ------------------------------------------------------------------- */

/* Every slot of the table has one of these types; the caller casts the slot's
 * entry to the type of its slot. An empty slot is null. */
typedef void (*BrmenEntry)(void);

typedef int32_t (*BrmenVersionFn)(void);
typedef int32_t (*BrmenWriteFn)(BrmenWritePacket* packet, uint16_t client);
typedef int32_t (*BrmenOpenOldFn)(uint16_t* client);
typedef int32_t (*BrmenCloseFn)(uint16_t client);
typedef int32_t (*BrmenNamesFn)(BrmenNameRequest* request, uint16_t client);
typedef int32_t (*BrmenReadListFn)(BrmenReadRequest* request, uint16_t client);
typedef int32_t (*BrmenRegisterFn)(BrmenNotify* notify, BrmenAddr addr, uint16_t client);
typedef int32_t (*BrmenReadOldFn)(BrmenValueRec* record, BrmenAddr addr);
typedef int32_t (*BrmenHistoryFn)(BrmenHistoryRequest* request, uint16_t client);
typedef int32_t (*BrmenPushFn)(BrmenPushRequest* request, uint16_t client);
typedef int32_t (*BrmenOpenExFn)(uint32_t features, uint16_t* client);
typedef int32_t (*BrmenReadExFn)(BrmenValueRec* record, BrmenAddr addr, uint16_t client);
typedef int32_t (*BrmenStatisticsFn)(BrmenStatRequest* request, uint16_t client);
typedef int32_t (*BrmenAddrCheckFn)(BrmenAddr addr);

typedef struct BrmenTable {
    BrmenEntry slot[BRMEN_SLOT_COUNT];
} BrmenTable;

/* The link call: argument 0; the table, or null when the manager cannot be
 * reached. */
typedef const BrmenTable* (*BrmenLinkFn)(uint32_t argument);
#define BRMEN_LINK_SYMBOL "BRMEN_LINK"

#ifdef __cplusplus
}
#endif

#endif
