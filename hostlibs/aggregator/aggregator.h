/* The aggregator plug-in: the library "Aggregator" exports CreateObject,
 * which answers the interface "IAggregatorApi" for that name. The interface
 * is a table of entries called by slot; the interface itself is passed first.
 * Slots that the archive uses:
 *   0  release of the object
 *   1  version: out major, out minor (the library's), reserved 0; answers the
 *      interface version, top byte major, next byte minor
 *   2  hands the plug-in its own module handle
 *   3  answers that module handle
 *   5  type code of an aggregate type name (0: unknown)
 *   6  name of a type code
 *   7  type code by a second lookup
 *   9  first byte property of a type
 *   10 result value type of a type for a source value type
 *   11 member codes of a type
 *   13 log callback (or null)
 *   14 second log callback (or null)
 *   16 second byte property of a type
 *   18 u32 property of a type
 *   19 stop of the plug-in's work
 *
 * This stand-in computes nothing; its test controls set the version it
 * reports and count the calls it gets. */
#ifndef KELDA_HOSTLIBS_AGGREGATOR_H
#define KELDA_HOSTLIBS_AGGREGATOR_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IAggregatorApi IAggregatorApi;
/* The log callbacks: a level word and a text in the Windows printf dialect. */
typedef void (*AGGREGATOR_LOG_FN)(uint16_t level, const char* format, va_list args);

typedef struct IAggregatorApiVtbl {
    void (*Release)(IAggregatorApi* self);                                           /* 0 */
    uint32_t (*Version)(IAggregatorApi* self, uint32_t* major, uint32_t* minor,
                        uint32_t reserved);                                          /* 1 */
    void (*SetModule)(IAggregatorApi* self, void* module);                           /* 2 */
    void* (*GetModule)(IAggregatorApi* self);                                        /* 3 */
    void (*Reserved4)(void);                                                         /* 4 */
    uint32_t (*TypeCode)(IAggregatorApi* self, const char* name);                    /* 5 */
    const char* (*TypeName)(IAggregatorApi* self, uint32_t code);                    /* 6 */
    uint32_t (*TypeCode2)(IAggregatorApi* self, const char* name);                   /* 7 */
    void (*Reserved8)(void);                                                         /* 8 */
    uint8_t (*Property1)(IAggregatorApi* self, uint32_t code);                       /* 9 */
    uint8_t (*ResultType)(IAggregatorApi* self, uint32_t code, uint8_t source_type); /* 10 */
    uint32_t (*Members)(IAggregatorApi* self, uint32_t code, const uint32_t** out);  /* 11 */
    void (*Reserved12)(void);                                                        /* 12 */
    void (*SetLog)(IAggregatorApi* self, AGGREGATOR_LOG_FN log);                     /* 13 */
    void (*SetLog2)(IAggregatorApi* self, AGGREGATOR_LOG_FN log);                    /* 14 */
    void (*Reserved15)(void);                                                        /* 15 */
    uint8_t (*Property2)(IAggregatorApi* self, uint32_t code);                       /* 16 */
    void (*Reserved17)(void);                                                        /* 17 */
    uint32_t (*Property3)(IAggregatorApi* self, uint32_t code);                      /* 18 */
    void (*Stop)(IAggregatorApi* self);                                              /* 19 */
} IAggregatorApiVtbl;

struct IAggregatorApi {
    const IAggregatorApiVtbl* vtbl;
};

/* The plug-in's export "CreateObject" (not declared here: the archive
 * exports a factory of the same name). */
typedef IAggregatorApi* (*AGGREGATOR_CREATE_FN)(const char* interface_name);

/* Test controls. */
/* Interface version answered by slot 1 (default 0x010D, that is 1.13) and the
 * library version written to its out-values (default 1.0). */
void AGGREGATORSIM_SetVersion(uint32_t interface_version, uint32_t major, uint32_t minor);
/* While on, the library counts as absent to the loader. */
void AGGREGATORSIM_SetAbsent(int on);
/* Calls of a slot since the last reset; live objects. */
uint32_t AGGREGATORSIM_Calls(int slot);
int32_t AGGREGATORSIM_Live(void);
/* The log callback last handed over through slot 13 (null after phase 2). */
AGGREGATOR_LOG_FN AGGREGATORSIM_Log(void);
void AGGREGATORSIM_Reset(void);

int KeldaStandInAbsent(void);

#ifdef __cplusplus
}
#endif

#endif
