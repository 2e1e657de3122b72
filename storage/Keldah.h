// Status codes of the archive and their texts in English and Polish, and the
// mapping between codes and the 32-bit status words of the COM-style object.
//
// A status code is zero or positive (informational) on success and negative on
// failure. Texts are UTF-8 constants that live as long as the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kelda {

// Header constants shared by all units.
constexpr int32_t kSecDay = 86400;
constexpr int32_t kSec1 = 1;
// Seconds from 1970-01-01 00:00:00 to 1980-01-01 00:00:00:
// archive time = seconds since 1970 - kSeconds1970To1980.
constexpr uint32_t kSeconds1970To1980 = 315532800;  // 0x12CEA600

// Informational statuses (what a read returned).
enum KeldaStatus : int32_t {
    KELDA_OK = 0,
    KELDA_NO_DATA = 1,
    KELDA_BEFORE_BEGIN = 2,
    KELDA_AFTER_END = 3,
    KELDA_GAP = 4,
    KELDA_BAD = 5,
    KELDA_FAIR = 6,
    KELDA_POOR = 7,
    KELDA_END_OF_BLOCK = 8,
    KELDA_NOT_READY = 9,
    KELDA_PENDING_GAP = 10,
    KELDA_REFRESH = 11,
    KELDA_MORE_DATA = 12,
    KELDA_RESTARTED = 13,
    KELDA_GAP_AFTER_FILL = 14,
    KELDA_FILLED = 15,
    KELDA_INTERPOLATED = 16,
    KELDA_IN_PROGRESS = 17,
};

// Error codes.
enum KeldaError : int32_t {
    KELDA_E_DOS = -1,  // -1 to -99: an operating-system call failed
    KELDA_E_NOT_IMPLEMENTED = -100,
    KELDA_E_PAST_EOF = -101,
    KELDA_E_FILE_SIZE = -102,
    KELDA_E_TREE_FULL = -103,
    KELDA_E_NO_VARIABLE = -104,
    KELDA_E_NO_BUFFER = -105,
    KELDA_E_RECORD_TOO_BIG = -106,
    KELDA_E_TIME_RANGE = -107,
    KELDA_E_NO_DATA = -108,
    KELDA_E_NULL_ARG = -109,
    KELDA_E_REDECLARED = -110,
    KELDA_E_BLOCK_ID = -111,
    KELDA_E_FLAGS_BYTE = -112,
    KELDA_E_ALLOC = -113,
    KELDA_E_ASSIGN = -114,
    KELDA_E_FILE_NOT_OPEN = -115,
    KELDA_E_NO_TREND = -116,
    KELDA_E_VAR_NOT_ASSIGNED = -117,
    KELDA_E_BUFFER_NOT_ASSIGNED = -118,
    KELDA_E_ARCHIVE_TYPE = -119,
    KELDA_E_DATA_TYPE = -120,
    KELDA_E_CHANNEL_OPEN = -121,
    KELDA_E_BRMEN = -122,
    KELDA_E_MONITOR = -123,
    KELDA_E_VAR_TYPE = -124,
    KELDA_E_FLOAT = -125,
    KELDA_E_NET_LOCAL = -126,
    KELDA_E_OPEN = -127,
    KELDA_E_NO_CHANNEL = -128,
    KELDA_E_NET_NET = -129,
    KELDA_E_BRLINK = -130,
    KELDA_E_USER_ID = -131,
    KELDA_E_NOT_IN_BRMEN = -132,
    KELDA_E_SCALAR = -133,
    KELDA_E_RESOURCE_NAME = -134,
    KELDA_E_ARC_MODE = -135,
    KELDA_E_NAME_TOO_LONG = -136,
    KELDA_E_ARC_DECLARED = -137,
    KELDA_E_ARC_PARAMS = -138,
    KELDA_E_NO_VAR_TO_REMOVE = -139,
    KELDA_E_NOT_FOUND = -140,
    KELDA_E_TYPE_CHANGE = -141,
    KELDA_E_COPY = -142,
    KELDA_E_NO_RESOURCE = -143,
    KELDA_E_UTC_CHANGE = -144,
    KELDA_E_TIMEOUT = -145,
    KELDA_E_VAR_MISMATCH = -146,
    KELDA_E_EXCEPTION = -147,
    KELDA_E_OUT_OF_BLOCK = -148,
    KELDA_E_VERSION = -149,
    KELDA_E_BUSY = -150,
    KELDA_E_ARG = -200,  // -200 - n: the n-th argument (1 to 9)
    KELDA_E_ARG1 = -201,
    KELDA_E_ARG9 = -209,
    KELDA_E_DATABASE = -300,  // -300 and below: database archives
    KELDA_E_KELDA = -9999,
    KELDA_E_UNKNOWN = -32768,
};

// Language ids (Windows primary language identifiers).
constexpr uint32_t kLangEnglish = 9;
constexpr uint32_t kLangPolish = 21;

// The process-wide table of status texts, built before any exported call.
class ErrTextTable {
public:
    static constexpr int kSlots = 83;

    struct LanguageTable {
        const char* texts[kSlots];
        char code[2];  // "en", "pl"
    };

    // The one table of the process.
    static ErrTextTable& Instance();

    // Text of a code; language 0 reads the current table, 21 the Polish one,
    // anything else the English one. Unassigned codes give "". Never null.
    const char* Get(int32_t code, uint32_t language = 0) const;

    // Makes the Polish table current when code begins with "pl" in any case,
    // else the English one.
    void SetLanguageFromCode(std::string_view code);
    uint32_t LanguageId() const { return language_id_.load(std::memory_order_relaxed); }

    // Slot of a code in a language table, or -1 for codes without a slot.
    static int SlotOf(int32_t code);
    // Stores text in the slot of code; codes without a slot are ignored.
    static void Set(LanguageTable* table, int32_t code, const char* text);
    static void FillEnglish(LanguageTable* table);
    static void FillPolish(LanguageTable* table);

private:
    ErrTextTable();

    std::atomic<uint32_t> language_id_{kLangEnglish};
    std::atomic<uint32_t> current_{0};
    LanguageTable tables_[2];
};

inline const char* ErrText(int32_t code, uint32_t language = 0) {
    return ErrTextTable::Instance().Get(code, language);
}
inline void SetLanguageFromCode(std::string_view code) {
    ErrTextTable::Instance().SetLanguageFromCode(code);
}

// The 32-bit status word of the COM-style object for a code.
uint32_t ErrorToStatus(int32_t code);
// The code of a status word; lossy where several codes share one word.
int32_t StatusToError(uint32_t status);

}  // namespace kelda
