/* ZAVERAZ: the product family's watchdog library (stand-in).
 * Watchdogs are armed by the watched code and found overdue by whoever polls
 * them; short watchdogs are the light form armed around one quick step.
 * Identifiers are positive; 0 means none. All calls are thread-safe. */
#ifndef KELDA_HOSTLIBS_ZAVERAZ_H
#define KELDA_HOSTLIBS_ZAVERAZ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a disarmed watchdog with a time-out; its identifier, 0 on failure. */
int32_t ZAVERAZDOGCREATE(const char* name, uint32_t timeout_ms);
/* Changes the time-out. 0 on success, -1 for an unknown identifier. */
int32_t ZAVERAZDOGSET(int32_t dog, uint32_t timeout_ms);
/* Arms (or re-arms) the watchdog from now. 0 or -1. */
int32_t ZAVERAZDOGON(int32_t dog);
/* Disarms it. 0 or -1. */
int32_t ZAVERAZDOGOFF(int32_t dog);
/* Removes it. 0 or -1. */
int32_t ZAVERAZDOGCLOSE(int32_t dog);

/* Makes a short watchdog; its identifier, 0 on failure. */
int32_t BRSHORTWATCHDOGCREATE(const char* name);
/* Arms a short watchdog with a limit. 0 or -1. */
int32_t BRSHORTWATCHDOGSTART(uint32_t limit_ms, int32_t id);
/* Disarms it. 0 or -1. */
int32_t BRSHORTWATCHDOGSTOP(int32_t id);

/* Milliseconds a watchdog (either form) has been armed when that is at least
 * its time-out, else 0 (also for a disarmed or unknown one). */
uint32_t ZAVERAZ_Overdue(int32_t id);
/* 1 when the identifier is known and armed. */
int32_t ZAVERAZ_Armed(int32_t id);
/* Copies the name (cut to size - 1 bytes); 1 when known. */
int32_t ZAVERAZ_Name(int32_t id, char* buf, uint32_t size);
/* Test clock: with enabled set, every reading of the library's millisecond
 * tick answers tick instead of the system clock. */
void ZAVERAZ_SetTestTick(int32_t enabled, uint32_t tick);

#ifdef __cplusplus
}
#endif

#endif
