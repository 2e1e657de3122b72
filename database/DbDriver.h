// The binding to the database driver libraries: the static default driver
// objects that stand in while no driver is loaded, the loading of a driver
// library by its kind text with its version check and log callbacks, and the
// unloading.
//
// Thread safety: LoadDriver and UnloadDriver may run on any thread (each queue
// loads on its writer thread); the default objects never change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/brdb.h"

namespace kelda {

// The static default objects: isStatic and openFailed set, every operation
// answers the base results (stores -100).
BRDB* DefaultBrdb();
BRDB_CHAN* DefaultBrdbChan();

// What a queue hands to its driver.
struct DriverTarget {
    std::string kind;    // the library's name ("DEZUR", "VURIZ")
    std::string name;    // the queue's name, for the open-error message
    std::string dbName;  // handed to GetBRDB
    std::string dbPath;
    const uint8_t* options = nullptr;  // 14 bytes
};

// Loads the driver library and makes the driver object. Never null: on any
// failure (missing library: message 126, wrong version: 127, open failure:
// 128, each a configuration error) it answers the default object and leaves
// *module 0; an object that failed to open is released before its library
// goes.
//
// With openError given, a library that loaded but whose object failed to
// open stays loaded (*module set) for OpenDriverObject to try again; the
// failure is not reported, and *openError holds the driver's own reason.
BRDB* LoadDriver(const DriverTarget& target, void** module, std::string* openError = nullptr);

// Asks the loaded library for a new driver object. The object when it opened;
// else null, the failed object released and *reason the driver's own words.
BRDB* OpenDriverObject(const DriverTarget& target, void* module, std::string* reason);

// The log lines a driver writes on this thread while the object lives are
// held: the words of a call that failed are its reason, which the caller
// tells in one line of its own (Take) instead of a line per try. Lines not
// taken go where they would have gone when the object ends. Objects nest:
// the innermost holds.
class DriverLines {
public:
    DriverLines();
    ~DriverLines();
    DriverLines(const DriverLines&) = delete;
    DriverLines& operator=(const DriverLines&) = delete;

    // The lines held so far, one text with "; " between them; they are not
    // written any more.
    std::string Take();
    // Called by the drivers' log callbacks: false when no object holds.
    static bool Hold(uint16_t level, const char* text, const char* source, bool panel);

private:
    struct Line {
        uint16_t level;
        std::string text;
        const char* source;
        bool panel;
    };
    std::vector<Line> lines_;
    DriverLines* outer_;
};

// The target as a user may see it: the SQLite file of DEZUR, or the
// connection string without its password.
std::string DriverTargetText(const DriverTarget& target);

// Releases the driver object (unless static) and sets it to the default,
// then frees a loaded library. Safe to call with nothing loaded.
void UnloadDriver(void** module, BRDB** driver);

// The version word a library reports: 0 when the export is missing.
uint32_t DriverVersion(void* module);

}  // namespace kelda
