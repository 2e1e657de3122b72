/* A host written in C: it knows the archive only through kelda.h. It opens,
 * reads and closes through the exported calls and the dispatch table, uses
 * the host object, and stops the archive; every answer is checked and the
 * first wrong one ends the program with a failure. */
#include <kelda.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

typedef int16_t (*READ_FN)(KELDA_CHAN, int16_t, float*, uint32_t*, uint16_t*);
typedef KELDA_CHAN (*OPEN_FN)(const char*, int16_t);

int main(void) {
    float value = 0.0f;
    uint32_t time = 0;
    uint16_t status = 0;
    char text[64];
    uint32_t major = 0, minor = 0, build = 0;
    IHT* object;
    KELDA_CHAN handles[1];
    int32_t results[1] = {0};
    int32_t* out = results;
    const KELDA_INFO* info = (const KELDA_INFO*)DispatchTable[0];

    /* The records the calls fill have their fixed sizes. */
    CHECK(sizeof(KELDA_REC) == 12);
    CHECK(sizeof(KELDA_REC64) == 16);
    CHECK(sizeof(KELDA_AGGREC) == 16);
    CHECK(sizeof(KELDA_VARINFO26) == 26 && sizeof(KELDA_VARINFO36) == 36);
    CHECK(sizeof(KELDA_VARINFO46) == 46 && sizeof(KELDA_VARINFO70) == 70);
    CHECK(sizeof(KELDA_ARCINFO) == 8);

    /* The counters block and the table. */
    CHECK(info == &KELDA_info);
    CHECK(KELDA_info.words[15] == 0x600);
    CHECK(DispatchTable[4] == (void*)&KELDA_OPEN);
    CHECK(DispatchTable[17] == (void*)&KELDA_READ);

    /* Open, read and close: an unknown variable gives no channel, and the
     * calls on no channel are refused. */
    CHECK(((OPEN_FN)DispatchTable[4])("NO_SUCH_VARIABLE", 'D') == NULL);
    CHECK(KELDA_OPEN(NULL, 'D') == NULL);
    {
        static const KELDA_WCHAR wide[] = {'N', 'O', '_', 'S', 'U', 'C', 'H', 0};
        CHECK(KELDA_OPENW(wide, 'D') == NULL);
        CHECK(KELDA_VARW(wide, 'D') == NULL);
        CHECK(KELDA_VAR_NEXT(NULL, "", '*') == NULL); /* nothing declared */
    }
    CHECK(((READ_FN)DispatchTable[17])(NULL, KELDA_READ_NEXT, &value, &time, &status) ==
          KELDA_ERR_NULL);
    CHECK(KELDA_READ(NULL, KELDA_READ_NEXT, NULL, &time, &status) == KELDA_ERR_NULL);
    CHECK(KELDA_SEEK(NULL, 0, KELDA_SEEK_ABSOLUTE) == KELDA_ERR_NULL);
    CHECK(KELDA_CHAN_PARAM(NULL, KELDA_TIME_UTC) == KELDA_ERR_NULL);
    CHECK(KELDA_CLOSE(NULL) == KELDA_ERR_NULL);
    CHECK(KELDA_TELL(NULL) == (uint32_t)KELDA_ERR_NULL);

    /* Texts. */
    CHECK(KELDA_ERRTEXT(KELDA_RES_NOT_READY, text, (int32_t)sizeof text) ==
          (int32_t)strlen("Data not ready yet"));
    CHECK(strcmp(text, "Data not ready yet") == 0);
    CHECK(KELDA_ERRTEXT(KELDA_RES_NOT_READY, NULL, 0) == (int32_t)strlen("Data not ready yet"));
    CHECK(KELDA_ERRTEXT(KELDA_RES_MORE_DATA, text, (int32_t)sizeof text) > 0);
    CHECK(strcmp(text, "There are more data to read") == 0);
    CHECK(KELDA_ERRTEXT(KELDA_RES_AFTER_END, text, (int32_t)sizeof text) > 0);
    CHECK(strcmp(text, "Attempt to read after archives end") == 0);
    CHECK(KELDA_ERRTEXT(KELDA_RES_GAP, text, (int32_t)sizeof text) > 0);
    CHECK(strcmp(text, "Gap in archived data") == 0);
    CHECK(KELDA_ERRTEXT(KELDA_ERR_NULL, text, (int32_t)sizeof text) > 0);
    CHECK(strcmp(text, "NULL argument") == 0);

    /* The host object. */
    CHECK(CreateObject("other") == NULL);
    object = CreateObject("IHT");
    CHECK(object != NULL);
    if (object != NULL) {
        CHECK(object->vtbl->GetVersion(object, &major, &minor, &build) == 0);
        CHECK(major == 6 && minor == 0);
        handles[0] = NULL;
        CHECK(object->vtbl->CloseItems(object, 1, handles, &out) == 0);
        CHECK(results[0] != 0);
        object->vtbl->Destroy(object);
    }

    /* Stop: from then on opens give nothing and reads are refused with -108. */
    KELDA_COMMAND(KELDA_CMD_STOP);
    CHECK(KELDA_OPEN("NO_SUCH_VARIABLE", 'D') == NULL);
    CHECK(KELDA_READ(NULL, KELDA_READ_NEXT, &value, &time, &status) == KELDA_ERR_STOPPING);

    if (failures == 0) printf("C host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
