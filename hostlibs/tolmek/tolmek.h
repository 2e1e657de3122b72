/* Tolmek: the variables database of the product family (stand-in).
 * CreateObject("ITolmek") returns an object whose first three words point to
 * its three operation tables: main, cursor and rows. Every operation takes the
 * object itself as first argument. The cursor walks the variables in name
 * order; each row is three texts: "Name", "Archive", "ArchivingParameters".
 *
 * The stand-in serves the rows of an SQLite file whose path is set with
 * Tolmek_SetDatabase (else the environment variable TOLMEK_DB): table
 * variables(name TEXT, archive TEXT, parameters TEXT), a NULL column giving
 * an empty text. Tolmek_CreateDatabase and Tolmek_AddRow write such a file.
 * Tolmek_SetVersion chooses the version the object reports
 * (6.1 by default); Tolmek_FailRow makes the row of that 1-based number fail.
 *
 * Thread safety: one object is used by one thread at a time. */
#ifndef KELDA_HOSTLIBS_TOLMEK_H
#define KELDA_HOSTLIBS_TOLMEK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ITolmek ITolmek;

/* A field value: kind 0 empty, 1 null, 3 integer, 5 real, 8 text. */
typedef struct TolmekVariant {
    uint16_t kind;
    int64_t integer;
    double real;
    const char16_t* text; /* valid until the next call on the object */
} TolmekVariant;

typedef struct TolmekMain {
    void (*Release)(ITolmek* self);
    void (*ErrorText)(ITolmek* self, int32_t result, uint32_t language, const char** text);
    void (*Version)(ITolmek* self, uint32_t* major, uint32_t* minor, uint32_t* build);
    int32_t (*SetInitString)(ITolmek* self, const char16_t* text);
} TolmekMain;

typedef struct TolmekCursor {
    void* reserved0;
    /* 0 when a row is current; the first-row flag starts over. */
    int32_t (*Step)(ITolmek* self, uint8_t first);
    void* reserved2;
    int32_t (*Field)(ITolmek* self, int32_t zero, const char16_t* name, TolmekVariant* out);
    void* reserved4_27[24];
    void (*Count)(ITolmek* self, int32_t* count);
} TolmekCursor;

typedef struct TolmekRows {
    void* reserved0_7[8];
    /* The three texts of the current row in the order of the names given on
     * the first call. */
    int32_t (*NextRow)(ITolmek* self, int32_t zero, int32_t name_count,
                       const char16_t* const* names, const char16_t* const** texts);
} TolmekRows;

struct ITolmek {
    const TolmekMain* main;
    const TolmekCursor* cursor;
    const TolmekRows* rows;
};

typedef ITolmek* (*TOLMEK_CREATE_FN)(const char* name);
ITolmek* CreateObject(const char* name);

/* Stand-in controls. */
void Tolmek_SetDatabase(const char* path);
void Tolmek_SetVersion(uint32_t major, uint32_t minor);
void Tolmek_FailRow(int32_t row);
/* Makes (or empties) the database file and adds rows to it; a null text is
 * stored as NULL. 0 on success. For tests and tools. */
int32_t Tolmek_CreateDatabase(const char* path);
int32_t Tolmek_AddRow(const char* path, const char* name, const char* archive,
                      const char* parameters);

#ifdef __cplusplus
}
#endif

#endif
