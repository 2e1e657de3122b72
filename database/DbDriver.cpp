#include "database/DbDriver.h"

#include "engine/Ini.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "storage/Deb.h"

namespace kelda {

namespace {

constexpr int kMsgNoDriver = 126;
constexpr int kMsgDriverVersion = 127;
constexpr int kMsgDriverOpen = 128;

// The driver's panel lines go to the control panel and the log.
void DriverPanelLog(uint16_t level, const char* /*format*/, const char* text) {
    PostMessage(level, text != nullptr ? text : "", kSourceVuriz);
}

// The driver's file lines go to the program log.
void DriverFileLog(uint16_t level, const char* /*format*/, const char* text) {
    WriteLog(level, text != nullptr ? text : "", kSourceVuriz);
}

BRDB* MakeDefaultBrdb() {
    BRDB* b = new BRDB;
    b->isStatic = 1;
    b->openFailed = 1;
    return b;
}

}  // namespace

BRDB* DefaultBrdb() {
    // Never destroyed: queues, channels and variables may point at it until
    // the process ends.
    static BRDB* b = MakeDefaultBrdb();
    return b;
}

BRDB_CHAN* DefaultBrdbChan() {
    return DefaultBrdb()->OpenChan(0, 0);
}

uint32_t DriverVersion(void* module) {
    auto ver = reinterpret_cast<BRDB_GETVER>(platform::GetLibrarySymbol(module, "GetBRDBVer"));
    return ver != nullptr ? ver() & 0xFFFFu : 0;
}

BRDB* LoadDriver(const DriverTarget& target, void** module) {
    *module = platform::LoadLibraryByName(target.kind);
    if (*module == nullptr) {
        TheIni().IniErrF(kMsgNoDriver, target.kind);
        return DefaultBrdb();
    }
    const uint32_t version = DriverVersion(*module);
    const uint32_t major = version >> 8, minor = version & 0xFF;
    if (major != kBrdbVersionMajor || minor < kBrdbVersionMinor) {
        TheIni().IniErrF(kMsgDriverVersion, target.kind, major, minor, kBrdbVersionMajor,
                         kBrdbVersionMinor);
        platform::FreeLibraryHandle(*module);
        *module = nullptr;
        return DefaultBrdb();
    }
    if (auto set = reinterpret_cast<BRDB_SETLOG>(
            platform::GetLibrarySymbol(*module, "SetBRDBBremLog")))
        set(&DriverPanelLog);
    if (auto set = reinterpret_cast<BRDB_SETLOG>(
            platform::GetLibrarySymbol(*module, "SetBRDBFileLog")))
        set(&DriverFileLog);
    auto get = reinterpret_cast<BRDB_GET>(platform::GetLibrarySymbol(*module, "GetBRDB"));
    BRDB* db = get != nullptr
                   ? get(target.dbName.c_str(), target.dbPath.c_str(), target.options)
                   : nullptr;
    if (db != nullptr && db->openFailed == 0) return db;
    TheIni().IniErrF(kMsgDriverOpen, target.name);
    // The object belongs to the library: it goes before the library does.
    if (db != nullptr && db->isStatic == 0) db->Release();
    platform::FreeLibraryHandle(*module);
    *module = nullptr;
    return DefaultBrdb();
}

void UnloadDriver(void** module, BRDB** driver) {
    if (*driver != nullptr && (*driver)->isStatic == 0) {
        (*driver)->Release();
        *driver = DefaultBrdb();
    }
    if (*module != nullptr) {
        platform::FreeLibraryHandle(*module);
        *module = nullptr;
    }
}

}  // namespace kelda
