/* The archive library's exported interface, usable from C and C++.
 *
 * Channel and variable handles are pointer-sized; wide texts are UTF-16
 * (char16_t in C++, uint16_t in C). Times are archive times: seconds since
 * 1980-01-01 00:00:00 in the channel's time convention. Results are status
 * words: negative numbers are errors, -108 while the library stops, -109 for
 * a bad handle or a missing pointer.
 */
#ifndef KELDA_H
#define KELDA_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef char16_t KELDA_WCHAR;
#else
typedef uint16_t KELDA_WCHAR;
#endif

/* ---- numbers of the calls --------------------------------------------- */

/* Results of the read calls; negative numbers are errors. */
#define KELDA_RES_OK 0                 /* a record */
#define KELDA_RES_NO_DATA 1            /* no data */
#define KELDA_RES_BEFORE_BEGIN 2       /* nothing before the position */
#define KELDA_RES_AFTER_END 3          /* nothing after it: stays until the next seek */
#define KELDA_RES_GAP 4                /* gap in the archived data: the value is 0 */
#define KELDA_RES_NOT_READY 9          /* a block is being loaded: read again */
#define KELDA_RES_REFRESH_DISPLAY 11   /* refresh the display */
#define KELDA_RES_MORE_DATA 12         /* the record read stopped on its maximum: read on */
#define KELDA_RES_RESTARTED 13         /* archiving restarted (database archives) */
#define KELDA_ERR_NO_VARIABLE (-104) /* the channel is closed */
#define KELDA_ERR_TIME_RANGE (-107)  /* a time out of range */
#define KELDA_ERR_STOPPING (-108)    /* the library is stopping */
#define KELDA_ERR_NULL (-109)        /* bad handle, missing pointer, bad seek mode or maximum */
#define KELDA_ERR_BAD_BLOCK (-111)   /* illegal data block identifier (damaged file) */
#define KELDA_ERR_BAD_FLAGS (-112)   /* illegal flags byte (damaged file) */
#define KELDA_ERR_WRONG_TYPE (-124)  /* aggregates of a variable without a value type */
#define KELDA_ERR_FLOAT (-125)       /* floating-point error of an interpolation */
#define KELDA_ERR_RECORD_SIZE (-200) /* a record size the call does not know */
#define KELDA_ERR_ARG2 (-202)        /* illegal argument 2 (read mode, channel parameter) */
#define KELDA_ERR_ARG3 (-203)        /* illegal argument 3 */

/* Operations of KELDA_READ and KELDA_READ64. */
#define KELDA_READ_PREVIOUS (-1) /* the record before the position */
#define KELDA_READ_AT_POSITION 0 /* the record at the position */
#define KELDA_READ_NEXT 1        /* the record after the position */

/* Modes of KELDA_SEEK. */
#define KELDA_SEEK_ABSOLUTE 0 /* the time in the caller's convention */
#define KELDA_SEEK_RELATIVE 1 /* seconds from the position */
#define KELDA_SEEK_FROM_NOW 2 /* seconds from the current archive second */

/* Parameters of KELDA_CHAN_PARAM: interpolation of KELDA_READ_AT ... */
#define KELDA_INTERPOLATE_LINEAR 0   /* linear between the two records around */
#define KELDA_INTERPOLATE_PREVIOUS 1 /* the value of the record before */
#define KELDA_INTERPOLATE_NEXT 2     /* the value of the record after */
#define KELDA_INTERPOLATE_NEAREST 3  /* the value of the nearer record */
/* ... and the caller's time convention (the times it gives and gets). */
#define KELDA_TIME_LOCAL 4    /* local time (the default) */
#define KELDA_TIME_UTC 8      /* UTC */
#define KELDA_TIME_ORIGINAL 12 /* each time as the archive stores it */

/* Bits of the status word of a record. */
#define KELDA_STATUS_QUALITY 0x00C0u  /* 0xC0 good, 0x40 uncertain, 0x00 bad */
#define KELDA_STATUS_UTC 0x4000u      /* the record's time is UTC */

/* Aggregate codes of the bundled plug-in (KELDA_OPENAGGREGATES,
 * KELDA_READAGGREGATE). */
#define KELDA_AGG_AVERAGE 1u            /* time-weighted average */
#define KELDA_AGG_MINIMUM 2u            /* minimum */
#define KELDA_AGG_MAXIMUM 3u            /* maximum */
#define KELDA_AGG_RANGE 4u              /* maximum - minimum */
#define KELDA_AGG_COUNT 11u             /* samples that begin in the interval */
#define KELDA_AGG_BAD_DURATION 20u      /* seconds without good quality */
#define KELDA_AGG_GOOD_SHARE 21u        /* share of the interval with good quality */
#define KELDA_AGG_BAD_SHARE 22u         /* share of the interval with bad quality */
#define KELDA_AGG_UNCERTAIN_SHARE 0x80000002u /* share with uncertain quality */
#define KELDA_AGG_FIRST 0x80000005u     /* value in force at the interval's start */
#define KELDA_AGG_ON_SHARE 0x80000006u  /* share of the time with a value other than 0 */
#define KELDA_AGG_OFF_SHARE 0x80000007u /* share of the time with the value 0 */
#define KELDA_AGG_LAST 0x8000000Au      /* value in force at the interval's end */

/* Bits of the status word of an aggregate record (besides quality and UTC). */
#define KELDA_AGG_FROM_ARCHIVE 0x80000u /* read from a stored aggregate */
#define KELDA_AGG_NO_VALUE 0x200000u    /* the interval has no value */
#define KELDA_AGG_INCOMPLETE 0x1000000u /* the interval is not complete yet */

/* ---- channels, variables, administration ------------------------------ */

typedef void* KELDA_CHAN; /* read channel handle */
typedef void* KELDA_VARH; /* variable handle */

/* The counters block: sixteen words kept by the archive, only to be read.
 * 0 channels created, 1 channels free, 2/3 archive files, 4/5 variables,
 * 6 trend cursors, 8 data buffers, 10 groups, 12-14 server connections
 * (created, idle, active), 15 the library's version word. */
typedef struct KELDA_INFO {
    uint32_t words[16];
} KELDA_INFO;
extern KELDA_INFO KELDA_info;

/* Records the read calls fill (packed, little-endian). The result of a
 * sample is its read result (KELDA_RES_OK, KELDA_RES_GAP; KELDA_RES_AFTER_END for the
 * end record stored after the counted ones); its status the low 16 bits of
 * the sample's status word. */
#pragma pack(push, 1)
typedef struct KELDA_REC { /* KELDA_READRECS: 12 bytes */
    uint32_t time;         /* 0: archive time in the caller's convention */
    float value;           /* 4 */
    uint16_t result;       /* 8 */
    uint16_t status;       /* 10 */
} KELDA_REC;
typedef struct KELDA_REC64 { /* KELDA_READRECS64: 16 bytes */
    uint32_t time;           /* 0 */
    uint16_t status;         /* 4 */
    uint16_t result;         /* 6 */
    double value;            /* 8 */
} KELDA_REC64;
typedef struct KELDA_AGGREC { /* KELDA_READAGGREGATE: 16 bytes */
    uint32_t time;            /* 0: start of the interval */
    double value;             /* 4 */
    uint32_t status;          /* 12: quality, KELDA_STATUS_UTC, KELDA_AGG_ bits */
} KELDA_AGGREC;

/* Information records of __KELDA_VAR_INFO, __KELDA_VARINFOW and
 * __KELDA_VARINFO64 (the size passed selects the layout; any other size gives
 * 0 and a zeroed record) and of __KELDA_ARCINFO (8 bytes). Names of 16 bytes
 * are 8-bit texts, unterminated when 16 characters long. Where a record held a
 * pointer it holds a 32-bit text handle of the library instead. */
typedef struct KELDA_VARINFO26 {
    uint8_t type;        /* 0: value type code */
    uint8_t kind;        /* 1: archive kind letter */
    uint32_t period;     /* 2: archiving period, s */
    uint32_t retention;  /* 6: retention */
    uint32_t step;       /* 10: time step */
    double dx;           /* 14: resolution */
    uint32_t attributes; /* 22 */
} KELDA_VARINFO26;
typedef struct KELDA_VARINFO36 {
    char name[16];       /* 0 */
    uint8_t type;        /* 16: value type code (old codes below interface 8) */
    uint8_t size;        /* 17: value size in bytes */
    uint16_t kind;       /* 18: archive kind letter */
    uint32_t period;     /* 20 */
    uint32_t retention;  /* 24 */
    uint16_t step;       /* 28 */
    float dx;            /* 30 */
    uint16_t attributes; /* 34 */
} KELDA_VARINFO36;
typedef struct KELDA_VARINFO46 {
    uint32_t name;       /* 0: text handle of the name */
    uint8_t type;        /* 4 */
    uint8_t kind;        /* 5 */
    uint32_t period;     /* 6 */
    uint32_t retention;  /* 10 */
    uint32_t step;       /* 14 */
    double dx;           /* 18 */
    uint32_t attributes; /* 26 */
    uint32_t unused;     /* 30: left as the caller gave it */
    uint32_t condition;  /* 34: text handle of the condition text */
    uint32_t spanA;      /* 38 */
    uint32_t spanB;      /* 42 */
} KELDA_VARINFO46;
typedef struct KELDA_VARINFO70 {
    char name[16];       /* 0 */
    uint8_t type;        /* 16 */
    uint8_t size;        /* 17 */
    uint8_t kind;        /* 18 */
    uint8_t kind2;       /* 19: the kind again */
    uint32_t period;     /* 20 */
    uint32_t retention;  /* 24 */
    uint16_t step;       /* 28 */
    double dx;           /* 30 */
    uint32_t attributes; /* 38 */
    uint32_t unused;     /* 42: left as the caller gave it */
    char condition[16];  /* 46: condition text */
    uint32_t spanA;      /* 62 */
    uint32_t spanB;      /* 66 */
} KELDA_VARINFO70;
typedef struct KELDA_ARCINFO {
    uint32_t name;       /* 0: text handle of the group's name */
    char useTime;        /* 4: the group's time convention: 'L', 'Z' or 'O' */
    char access;         /* 5: the group's access mode ('W' written here) */
    uint8_t quality;     /* 6: quality the group stores */
    uint8_t unused;      /* 7 */
} KELDA_ARCINFO;
#pragma pack(pop)

/* The log writers handed out by KELDA_GETBREMLOG and KELDA_GETFILELOG:
 * (level, format, the format's arguments). */
typedef void (*KELDA_LOGFN)(uint16_t level, const char* format, va_list args);

KELDA_VARH KELDA_VAR(const char* name, int16_t kind);
KELDA_VARH KELDA_VARW(const KELDA_WCHAR* name, int16_t kind);
KELDA_VARH KELDA_VAR_NEXT(KELDA_VARH previous, const char* name, int16_t kind);
KELDA_VARH KELDA_VARNEXTW(KELDA_VARH previous, const KELDA_WCHAR* name, int16_t kind);
int16_t __KELDA_VAR_INFO(KELDA_VARH var, void* record, int16_t size);
int16_t __KELDA_VARINFOW(KELDA_VARH var, void* record, int16_t size);
int16_t __KELDA_VARINFO64(KELDA_VARH var, void* record, int16_t size);
int16_t __KELDA_ARCINFO(KELDA_VARH var, void* record, int16_t size);
int16_t __KELDA_ARCINFOW(KELDA_VARH var, void* record, int16_t size);
int16_t __KELDA_SETVAR(void* record, int16_t size);
int16_t __KELDA_SETVARW(void* record, int16_t size);
int16_t KELDA_CHGARC(const char* name, const char* parameters, const char* group);
int16_t KELDA_CHGARCW(const KELDA_WCHAR* name, const KELDA_WCHAR* parameters,
                      const KELDA_WCHAR* group);
int32_t KELDA_PROTECT(char kind, const char* group, uint32_t begin, uint32_t end);
int32_t KELDA_PROTECTW(char kind, const KELDA_WCHAR* group, uint32_t begin, uint32_t end);
int16_t KELDA_WRITE(KELDA_VARH var, uint32_t time, uint16_t status, float value);
int16_t KELDA_WRITE64(KELDA_VARH var, uint32_t time, uint16_t status, double value);
int32_t KELDA_FILL(void);
int16_t KELDA_SYNCHRO(const char* first, const char* second);
int16_t KELDA_SYNCHROW(const KELDA_WCHAR* first, const KELDA_WCHAR* second);
int32_t KELDA_ERRTEXT(int32_t code, char* buffer, int32_t size);
KELDA_LOGFN KELDA_GETBREMLOG(void);
KELDA_LOGFN KELDA_GETFILELOG(void);

KELDA_CHAN KELDA_OPEN(const char* name, int16_t kind);
KELDA_CHAN KELDA_OPENW(const KELDA_WCHAR* name, int16_t kind);
KELDA_CHAN KELDA_OPENAGGREGATES(const char* name, char kind, const uint32_t* codes, int32_t count);
KELDA_CHAN KELDA_OPENAGGREGATESW(const KELDA_WCHAR* name, char kind, const uint32_t* codes,
                                 int32_t count);
int16_t KELDA_CLOSE(KELDA_CHAN chan);
int16_t KELDA_READ(KELDA_CHAN chan, int16_t operation, float* value, uint32_t* time,
                   uint16_t* status);
int16_t KELDA_READ64(KELDA_CHAN chan, int16_t operation, double* value, uint32_t* time,
                     uint16_t* status);
int16_t KELDA_OLD_READ(KELDA_CHAN chan, int16_t operation, float* value, uint32_t* time);
int16_t KELDA_READ_AT(KELDA_CHAN chan, uint32_t time, float* value, uint16_t* status);
int16_t KELDA_READAT64(KELDA_CHAN chan, uint32_t time, double* value, uint16_t* status);
int16_t KELDA_OLD_READ_AT(KELDA_CHAN chan, uint32_t time, float* value);
int32_t KELDA_READRECS(KELDA_CHAN chan, KELDA_REC* records, int32_t max, uint32_t* count,
                       uint32_t begin, uint32_t end);
int32_t KELDA_READRECS64(KELDA_CHAN chan, KELDA_REC64* records, int32_t max, uint32_t* count,
                         uint32_t begin, uint32_t end);
int32_t KELDA_READAGGREGATE(KELDA_CHAN chan, uint32_t code, void* records, uint32_t begin,
                            uint32_t interval, int32_t count);
int16_t KELDA_SEEK(KELDA_CHAN chan, uint32_t time, int16_t mode);
uint32_t KELDA_TELL(KELDA_CHAN chan);
int16_t KELDA_CHAN_PARAM(KELDA_CHAN chan, int16_t parameter);
int16_t KELDA_TIME_BASE(KELDA_CHAN chan, uint32_t base, uint32_t new_base);
int16_t KELDA_REFRESH_CHAN(KELDA_CHAN chan);
void KELDA_REFRESH(void);
KELDA_VARH KELDA_CHAN_TO_VAR(KELDA_CHAN chan);

/* Every exported call in one block: slot 0 the counters block, then the
 * functions in their fixed order (see the table in the library). */
extern void* const DispatchTable[46];

/* The host object: a table of operations behind a pointer, every operation
 * taking the object first. Results: 0, 0x80004001 (not implemented),
 * 0x80004005 (failed). */
typedef struct IHT IHT;

/* A host's list of texts, of which the object calls operation 14 (append). */
typedef struct KELDA_STRLIST KELDA_STRLIST;
typedef struct KELDA_STRLISTVtbl {
    void* reserved[14];
    int32_t (*Append)(KELDA_STRLIST* list, const KELDA_WCHAR* text);
} KELDA_STRLISTVtbl;
struct KELDA_STRLIST {
    const KELDA_STRLISTVtbl* vtbl;
};

typedef int32_t (*KELDA_NOTIMPL)(IHT* self);
typedef struct IHTVtbl {
    void (*Destroy)(IHT* self);                                           /* 0 */
    int32_t (*GetErrorText)(IHT* self, int32_t status, uint16_t language,
                            KELDA_WCHAR** text);                          /* 1 */
    int32_t (*GetVersion)(IHT* self, uint32_t* major, uint32_t* minor,
                          uint32_t* build);                               /* 2 */
    int32_t (*SetName)(IHT* self, const KELDA_WCHAR* name);               /* 3 */
    int32_t (*GetName)(IHT* self, KELDA_WCHAR** name);                    /* 4 */
    KELDA_NOTIMPL Slot5, Slot6;                                           /* 5, 6 */
    int32_t (*Constant)(IHT* self, uint32_t* value);                      /* 7 */
    void (*Nothing)(IHT* self);                                           /* 8 */
    KELDA_NOTIMPL Slot9, Slot10, Slot11, Slot12;                          /* 9-12 */
    int32_t (*EnumAggregates)(IHT* self, KELDA_STRLIST* first,
                              KELDA_STRLIST* second);                     /* 13 */
    KELDA_NOTIMPL Slot14;                                                 /* 14 */
    int32_t (*CloseItems)(IHT* self, int32_t count, KELDA_CHAN* handles,
                          int32_t** status);                              /* 15 */
    KELDA_NOTIMPL Slot16, Slot17, Slot18, Slot19;                         /* 16-19 */
} IHTVtbl;
struct IHT {
    const IHTVtbl* vtbl;
};

/* The items part of the object, right after its IHT part. */
typedef struct IHTItems IHTItems;
typedef struct IHTItemsVtbl {
    int32_t (*Slot0)(IHTItems* self);
    int32_t (*Slot1)(IHTItems* self);
    int32_t (*Slot2)(IHTItems* self);
    int32_t (*CloseItems)(IHTItems* self, int32_t count, KELDA_CHAN* handles, int32_t** status);
    int32_t (*Slot4)(IHTItems* self);
    int32_t (*Slot5)(IHTItems* self);
    int32_t (*Slot6)(IHTItems* self);
    int32_t (*Slot7)(IHTItems* self);
} IHTItemsVtbl;
struct IHTItems {
    const IHTItemsVtbl* vtbl;
};

/* A new host object for the name "IHT"; null for any other name. */
IHT* CreateObject(const char* interface_name);

/* ---- end of channels, variables, administration ----------------------- */

/* ---- start and stop ---------------------------------------------------- */

/* The host calls Initialize (also exported as KELDA_LINK) once; it answers
 * the library's version word ((major << 8) | minor), or 0 when the start
 * failed. A second call answers the same without starting again, unless
 * KELDA_DELINK was called in between. KELDA_COMMAND sends a command; the stop
 * commands must be sent from a thread of the host, never from one the archive
 * calls back on. */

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

#endif /* KELDA_H */
