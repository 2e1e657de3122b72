/* Test controls of the stand-in manager library (libbrmen.so). The archive
 * never calls these; tests and benchmarks resolve them by name.
 *
 * The stand-in simulates a plant: variables defined from a text file (named by
 * the environment variable BRMEN_PLANT or BRMENSIM_LoadPlant) or by
 * BRMENSIM_Define change on their own period on the manager's thread, which
 * calls the registered notification and push callbacks. Without a plant file
 * a name is simulated, as a double with a waveform chosen from the name; once
 * a plant file is loaded, names it does not define are unknown, as in a real
 * manager. BRMENSIM_SetUnknownNames sets either way afterwards.
 *
 * Plant file: one variable a line, "name type wave period amplitude [offset]
 * [refresh-ms]"; type one of bool byte int16 word int32 dword float double
 * int64; wave one of const ramp sine walk step counter bool; period in
 * seconds. Blank lines and lines beginning with '#' or ';' are skipped; a line
 * that cannot be read is reported on standard error with its file and line.
 *
 * A run without a test program has four controls through the environment:
 * KELDA_CLOCK_FILE, a file holding a shift in seconds of the machine clock
 * (the manager's clock follows it; when it grows, the plant's variables record
 * what they produced in the skipped stretch, undelivered), BRMEN_HOLD, a
 * file of names, one a line, whose values are recorded but not delivered, and
 * BRMEN_TICK_MS, the pause of the manager's thread between its passes (default
 * 20 ms; a larger one plays a busy machine). Both files are read again at most
 * every 100 ms. BRMEN_PUSH_AT_ONCE (set and not 0): a push registration is
 * answered at once, on the manager's thread, with the variable's current
 * value (every push registration of the variable gets it).
 *
 * All controls are thread-safe. */
#ifndef KELDA_HOSTLIBS_BRMENSIM_H
#define KELDA_HOSTLIBS_BRMENSIM_H

#include <stdint.h>

#include "brmen.h"

#ifdef __cplusplus
extern "C" {
#endif

enum BrmenSimWave {
    BRMENSIM_CONST = 0,
    BRMENSIM_RAMP = 1,
    BRMENSIM_SINE = 2, /* with a little noise */
    BRMENSIM_WALK = 3,
    BRMENSIM_STEP = 4,
    BRMENSIM_COUNTER = 5,
    BRMENSIM_BOOL = 6
};

/* Every field of the manager's record of a variable, and its waveform. */
typedef struct BrmenSimVarDef {
    const char* name; /* UTF-8; matched without regard to ASCII case */
    uint16_t valueType;
    uint16_t sourceType;
    uint16_t elementCount;
    uint32_t refresh;      /* also the period of its changes, in ms (0: 1000) */
    uint16_t infoWord;
    uint8_t hasChannel;
    uint8_t driverFlags;   /* BRMEN_DRIVER_EXTENDED, BRMEN_DRIVER_UTC */
    uint8_t hasDriver;
    uint8_t driverRecordFlags; /* BRMEN_DRIVER_PASSIVE */
    uint32_t status;       /* BRMEN_VARSTAT_PUSH */
    int32_t wave;
    double period;         /* waveform period in seconds */
    double amplitude;
    double offset;
    double statFirst;      /* the two statistics numbers (slot 87) */
    double statSecond;
} BrmenSimVarDef;

/* A definition with the defaults: double from a double source, scalar,
 * refresh 1000, an extended UTC channel, an active driver, pushes allowed,
 * history readable, constant value 0. */
void BRMENSIM_DefaultDef(BrmenSimVarDef* def, const char* name);
/* Defines (or redefines in place) a variable; 0, or 1 for a bad definition. */
int BRMENSIM_Define(const BrmenSimVarDef* def);
/* Removes a variable: its address stays readable but is no longer valid
 * (slot 97 answers 2) and its registrations end. 1 when unknown. */
int BRMENSIM_Remove(const char* name);
/* The manager address of a defined variable, or null. */
BrmenAddr BRMENSIM_Address(const char* name);

/* Sets the current (which 0) or previous (which 1) value: 8 bytes in the
 * variable's value type, a quality, the archive second (UTC) and tick count.
 * 1 when unknown. */
int BRMENSIM_SetValue(const char* name, int which, const uint8_t value[8], uint16_t quality,
                      uint32_t second, int16_t ticks);
/* The same from a double, converted to the variable's value type. */
int BRMENSIM_SetDouble(const char* name, int which, double value, uint16_t quality,
                       uint32_t second, int16_t ticks);
/* The current value as a double (0 when unknown). */
double BRMENSIM_GetDouble(const char* name);

/* The value the plant gives the variable at the archive second (UTC), in its
 * value type, as a double: what the manager delivers for a change in that
 * second. For the waves that depend on the second alone (not const or
 * counter); 0 when unknown. Changes nothing the archive sees. */
double BRMENSIM_ValueAt(const char* name, uint32_t second);

/* Fires the variable's notifications (what bit 1) and pushes (bit 2), on the
 * calling thread (sync 1) or on the manager's thread. The count of callbacks
 * run (sync) or 0. */
int BRMENSIM_Fire(const char* name, int what, int sync);
/* Callbacks delivered since the reset. */
uint64_t BRMENSIM_Delivered(void);
/* Live notification and push registrations. */
uint32_t BRMENSIM_Registrations(void);

/* Answers status from the slot instead of its work (0 clears). For slot 20 the
 * status is the name's item status. */
void BRMENSIM_InjectStatus(int slot, int32_t status);
/* Delays every call of the slot. */
void BRMENSIM_SetSlotDelay(int slot, uint32_t ms);
/* Calls of the slot since the reset, and the arguments of the last one. */
typedef struct BrmenSimCall {
    uint16_t client;
    uint32_t word;  /* feature word (76), item count (requests), 0 else */
    BrmenAddr addr; /* first address of the call */
} BrmenSimCall;
uint32_t BRMENSIM_CallCount(int slot);
void BRMENSIM_LastCall(int slot, BrmenSimCall* out);

/* Version word answered by slot 0 (default 0x508). */
void BRMENSIM_SetVersion(int16_t version);
/* While on, the library counts as absent to the loader. */
void BRMENSIM_SetNotLoadable(int on);
/* 1 (default until a plant is loaded): unknown names are simulated; 0: they
 * are unknown. */
void BRMENSIM_SetUnknownNames(int simulate);
/* Loads a plant file; the count of variables defined, -1 when unreadable.
 * Names the plant does not define are unknown from then on. */
int BRMENSIM_LoadPlant(const char* path);
/* Whether the plant changes values on its own (default on), and the period of
 * the manager thread's passes in ms (default 20). */
void BRMENSIM_SetRunning(int on);
void BRMENSIM_SetTickMs(uint32_t ms);
/* Fixes the manager's clock (UTC archive second) used for time stamps and
 * history answers; 0 returns to the system clock. */
void BRMENSIM_SetClock(uint32_t second);

/* Writes: mode 0 completes at once, 1 on the manager's thread, 2 holds the
 * completion until BRMENSIM_CompleteWrites. */
void BRMENSIM_SetWriteMode(int mode);
/* Completes held writes, oldest first, with the item result: at most max of
 * them (0: all); the count completed. */
int BRMENSIM_CompleteWrites(uint16_t itemResult, uint32_t max);
uint32_t BRMENSIM_HeldWrites(void);
typedef struct BrmenSimWrite {
    BrmenAddr addr;
    uint8_t value[8];
    BrmenTimePair time;
    uint16_t status;
    uint16_t client;
} BrmenSimWrite;
/* Writes taken since the reset; out (may be null) gets the last one. */
uint32_t BRMENSIM_LastWrite(BrmenSimWrite* out);

/* History. The manager records every value it produced or was given (by
 * BRMENSIM_SetValue with which 0), with its sub-second time, and keeps two
 * days of it behind the newest. A history request (slot 60) is answered once,
 * on the manager's thread, from that record: the samples from first to last
 * (in the client's convention) in ascending time; code 1 when maxCount fills
 * first, 3 when the range reaches past the manager's present, else 0. */
typedef struct BrmenSimSample {
    uint32_t second; /* UTC archive second */
    int16_t ticks;
    uint16_t quality;
    double value;
} BrmenSimSample;
/* The recorded samples of a variable from first to last (UTC seconds), at
 * most max of them into out (may be null); the count in the range. */
uint32_t BRMENSIM_History(const char* name, uint32_t first, uint32_t last, BrmenSimSample* out,
                          uint32_t max);
/* Forgets the recorded samples of a variable from first to last (UTC); the
 * count forgotten. */
uint32_t BRMENSIM_ForgetHistory(const char* name, uint32_t first, uint32_t last);

/* How one history request is answered. Scripts queue up and each applies to
 * one request, in order; requests without one are answered from the record. */
typedef struct BrmenSimHistoryScript {
    int32_t code;         /* -1: the code the record gives */
    int32_t count;        /* -1: the record's count; fewer samples are written;
                           * above maxCount: reported so, maxCount written */
    uint32_t waitSeconds; /* handed back with the answer */
    uint8_t noAnswer;     /* the request is never answered */
    uint32_t delayMs;     /* the answer comes this much later */
} BrmenSimHistoryScript;
void BRMENSIM_DefaultHistoryScript(BrmenSimHistoryScript* script);
void BRMENSIM_ScriptHistory(const BrmenSimHistoryScript* script);
/* The parameters of the last history request (zero when none), and the
 * requests accepted and not yet answered. */
void BRMENSIM_LastHistory(BrmenHistoryParams* out);
uint32_t BRMENSIM_PendingHistory(void);
/* History answers called back since the reset. */
uint32_t BRMENSIM_HistoryAnswers(void);

/* Back to the defaults: no variables but the special ones and the plant
 * file's, no registrations, clients or injections, version 0x508. */
void BRMENSIM_Reset(void);

/* Non-zero while the library counts as absent (read by the loader). */
int KeldaStandInAbsent(void);

#ifdef __cplusplus
}
#endif

#endif
