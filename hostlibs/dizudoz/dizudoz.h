/* DIZUDOZ: the product family's exception-handling library (stand-in).
 * Keeps a registry of the threads that register themselves. A switch makes the
 * library behave as absent: loaders that ask "KeldaStandInAbsent" then treat
 * it as missing. All calls are thread-safe. */
#ifndef KELDA_HOSTLIBS_DIZUDOZ_H
#define KELDA_HOSTLIBS_DIZUDOZ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers a starting thread. Returns 1; a second registration of the same
 * id replaces the first. */
int BRREGISTERTHREAD(uint32_t stack_size, void* thread_proc, void* thread_handle,
                     uint32_t thread_id, const char* name);
/* Removes a thread; 1 when it was registered, else 0. */
int BRUNREGISTERTHREAD(uint32_t thread_id);

/* Number of registered threads. */
uint32_t DIZUDOZ_ThreadCount(void);
/* Copies the registered name of a thread (cut to size - 1 bytes); 1 when the
 * thread is registered, else 0 and buf is left empty. */
int DIZUDOZ_ThreadName(uint32_t thread_id, char* buf, uint32_t size);
/* Stack size a thread registered with; 0 when not registered. */
uint32_t DIZUDOZ_ThreadStack(uint32_t thread_id);

/* Switch: non-zero makes the library behave as absent. */
void DIZUDOZ_SetAbsent(int absent);
int KeldaStandInAbsent(void);

#ifdef __cplusplus
}
#endif

#endif
