/*
 * Builds the process-wide settings object in static storage on first use, forwards the
 * configuration version word to the groups' own word, and gives tests a way to rebuild the object
 * in place.
 */
#include "engine/Settings.h"

#include "variables/Grp.h"

#include <memory>
#include <new>

namespace kelda {

uint16_t KeldaSettings::LibraryVersion() {
    // Major 3 and minor 2 give 0x0302.
    return static_cast<uint16_t>((KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR);
}

ConfigVersionSetting::ConfigVersionSetting(uint16_t initial) {
    Set(initial);
}

uint16_t ConfigVersionSetting::Get() const {
    return ConfigVersion();
}

void ConfigVersionSetting::Set(uint16_t value) {
    SetConfigVersion(value);
}

KeldaSettings::KeldaSettings() : config_version(LibraryVersion()) {}

namespace {

// Built in place once and never destroyed: threads may read it at exit.
alignas(KeldaSettings) unsigned char g_storage[sizeof(KeldaSettings)];

}  // namespace

KeldaSettings& Settings() {
    // Placement new into storage that is never destroyed, so no destructor runs at exit.
    static KeldaSettings* settings = ::new (g_storage) KeldaSettings;
    return *settings;
}

void RestoreSettingsForTest() {
    KeldaSettings* settings = &Settings();
    // The rebuilt object sits at the same address, so the pointer cached by Settings stays valid.
    std::destroy_at(settings);
    ::new (g_storage) KeldaSettings;
}

}  // namespace kelda
