// The variables-database stand-in: rows of an SQLite file served through the
// ITolmek tables.
#include "tolmek.h"

#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_lock;
std::string g_path;
uint32_t g_major = 6, g_minor = 1;
int32_t g_fail_row = 0;

// Every failing operation returns this result; success is 0.
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);

std::u16string Widen(const unsigned char* s) {
    std::u16string out;
    if (s == nullptr) return out;
    // UTF-8 to UTF-16 for the texts of the rows (BMP and pairs).
    for (size_t i = 0; s[i] != 0;) {
        uint32_t c = s[i];
        // A lead byte below 0x80 is ASCII, below 0xE0 starts two bytes, below 0xF0 three, else
        // four; for example, 0xC3 0xA9 gives c = (0x03 << 6) | 0x29 = 0xE9.
        int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        c &= n == 0 ? 0x7F : n == 1 ? 0x1F : n == 2 ? 0x0F : 0x07;
        ++i;
        // Stops at the terminator, so a cut-off sequence never reads past the end of the text.
        for (int k = 0; k < n && s[i] != 0; ++k) c = (c << 6) | (s[i++] & 0x3F);
        // Code points above the BMP become a surrogate pair; for example, 0x1F600 leaves 0xF600,
        // giving 0xD83D then 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// iface must stay the first member so that the ITolmek pointer handed out casts back to the
// Object. rows and nulls hold one vector per field, indexed by row. current is -1 until the first
// Step.
struct Object {
    ITolmek iface;  // first: the three table words
    std::vector<std::u16string> rows[3];
    std::vector<bool> nulls[3];
    size_t count = 0;
    long current = -1;
    // held keeps copies of the texts that were handed out, so their pointers stay valid until a
    // later call on the object overwrites them.
    std::u16string held[3];
    const char16_t* heldPtr[3] = {};
    uint32_t major, minor;
    int32_t failRow;
};

Object* Self(ITolmek* t) {
    return reinterpret_cast<Object*>(t);
}

void Release(ITolmek* t) {
    delete Self(t);
}

void ErrorText(ITolmek*, int32_t result, uint32_t, const char** text) {
    // The buffer is per thread, so the returned text stays valid until the same thread calls
    // ErrorText again.
    static thread_local std::string s;
    s = "Tolmek error " + std::to_string(result);
    *text = s.c_str();
}

void Version(ITolmek* t, uint32_t* major, uint32_t* minor, uint32_t* build) {
    *major = Self(t)->major;
    *minor = Self(t)->minor;
    *build = 1;
}

int32_t SetInitString(ITolmek*, const char16_t* text) {
    return text != nullptr ? 0 : kFail;
}

// A non-zero first rewinds to row 0; otherwise it advances one row. With two rows, Step(1),
// Step(0) and Step(0) return 0, 0 and 1. An empty table answers 1 at once.
int32_t Step(ITolmek* t, uint8_t first) {
    Object* o = Self(t);
    o->current = first ? 0 : o->current + 1;
    return o->current >= 0 && static_cast<size_t>(o->current) < o->count ? 0 : 1;
}

// Maps the field name to its column; an unknown or null name gives -1, which Field rejects.
int32_t FieldIndex(const char16_t* name) {
    const std::u16string n = name != nullptr ? name : u"";
    if (n == u"Name") return 0;
    if (n == u"Archive") return 1;
    if (n == u"ArchivingParameters") return 2;
    return -1;
}

int32_t Field(ITolmek* t, int32_t, const char16_t* name, TolmekVariant* out) {
    Object* o = Self(t);
    const int32_t i = FieldIndex(name);
    if (i < 0 || o->current < 0 || static_cast<size_t>(o->current) >= o->count) return kFail;
    // failRow is 1-based while current is 0-based, so failRow 2 fails the second row; the default
    // 0 matches none.
    if (o->failRow == o->current + 1) return kFail;
    *out = TolmekVariant{};
    // A NULL column is reported as kind 1 with no text, although rows holds an empty text for it.
    if (o->nulls[i][static_cast<size_t>(o->current)]) {
        out->kind = 1;
        return 0;
    }
    o->held[i] = o->rows[i][static_cast<size_t>(o->current)];
    out->kind = 8;
    out->text = o->held[i].c_str();
    return 0;
}

void Count(ITolmek* t, int32_t* count) {
    *count = static_cast<int32_t>(Self(t)->count);
}

// The names are ignored: the texts always come in the order Name, Archive, ArchivingParameters,
// and NULL columns come out as empty texts.
int32_t NextRow(ITolmek* t, int32_t, int32_t, const char16_t* const*, const char16_t* const** texts) {
    Object* o = Self(t);
    if (o->current < 0 || static_cast<size_t>(o->current) >= o->count) return kFail;
    if (o->failRow == o->current + 1) return kFail;
    for (int i = 0; i < 3; ++i) {
        o->held[i] = o->rows[i][static_cast<size_t>(o->current)];
        o->heldPtr[i] = o->held[i].c_str();
    }
    *texts = o->heldPtr;
    return 0;
}

// Only the slots this object implements are filled; the rest stay null.
const TolmekMain kMain = {&Release, &ErrorText, &Version, &SetInitString};
const TolmekCursor kCursor = {nullptr, &Step, nullptr, &Field, {}, &Count};
const TolmekRows kRows = {{}, &NextRow};

// Reads every row into memory up front, so the file is closed before the object is returned. A
// failed prepare makes it return false.
bool Load(Object* o, const std::string& path) {
    sqlite3* db = nullptr;
    // sqlite3_open_v2 can leave a handle even when it fails, so the handle is closed here as well.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* st = nullptr;
    const char* sql = "SELECT name, archive, parameters FROM variables ORDER BY rowid";
    bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < 3; ++i) {
            o->nulls[i].push_back(sqlite3_column_type(st, i) == SQLITE_NULL);
            o->rows[i].push_back(Widen(sqlite3_column_text(st, i)));
        }
        ++o->count;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

}  // namespace

extern "C" {

// The settings are copied under the lock, so later Tolmek_Set* calls affect only objects created
// afterwards. A path set with Tolmek_SetDatabase takes precedence over TOLMEK_DB. Returns null for
// another name, when there is no path, or when loading fails.
ITolmek* CreateObject(const char* name) {
    if (name == nullptr || std::string(name) != "ITolmek") return nullptr;
    std::string path;
    auto* o = new Object;
    {
        std::lock_guard<std::mutex> g(g_lock);
        path = g_path;
        o->major = g_major;
        o->minor = g_minor;
        o->failRow = g_fail_row;
    }
    if (path.empty()) {
        if (const char* env = std::getenv("TOLMEK_DB")) path = env;
    }
    o->iface = ITolmek{&kMain, &kCursor, &kRows};
    if (path.empty() || !Load(o, path)) {
        delete o;
        return nullptr;
    }
    return &o->iface;
}

void Tolmek_SetDatabase(const char* path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_path = path != nullptr ? path : "";
}

void Tolmek_SetVersion(uint32_t major, uint32_t minor) {
    std::lock_guard<std::mutex> g(g_lock);
    g_major = major;
    g_minor = minor;
}

void Tolmek_FailRow(int32_t row) {
    std::lock_guard<std::mutex> g(g_lock);
    g_fail_row = row;
}

// Dropping the table first discards any rows already in the file.
int32_t Tolmek_CreateDatabase(const char* path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path, &db);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db,
                          "DROP TABLE IF EXISTS variables;"
                          "CREATE TABLE variables(name TEXT, archive TEXT, parameters TEXT);",
                          nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : -1;
}

// Opens the file on each call. SQLITE_TRANSIENT makes SQLite copy the bound texts before step.
int32_t Tolmek_AddRow(const char* path, const char* name, const char* archive,
                      const char* parameters) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path, &db);
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(db, "INSERT INTO variables VALUES(?, ?, ?)", -1, &st, nullptr);
    }
    if (rc == SQLITE_OK) {
        const char* v[3] = {name, archive, parameters};
        for (int i = 0; i < 3; ++i) {
            if (v[i] == nullptr) {
                sqlite3_bind_null(st, i + 1);
            } else {
                sqlite3_bind_text(st, i + 1, v[i], -1, SQLITE_TRANSIENT);
            }
        }
        // Only SQLITE_DONE counts as a stored row; anything else answers -1.
        rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : -1;
}

}  // extern "C"
