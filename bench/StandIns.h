// The stand-ins a benchmark needs to run a whole archive in its own process:
// the host call library reads the given configuration file and prints
// nowhere, the simulated manager starts afresh.
#pragma once

#include <string>

#include "hostlibs/brcall/brcall.h"
#include "hostlibs/brmen/brmensim.h"
#include "platform/Library.h"
#include "tests/hostlibs/HostLibPaths.h"

// The manager's switch that lets the plant run or stand still.
using PlantSwitch = decltype(&BRMENSIM_SetRunning);

// Null when a stand-in is not found.
inline PlantSwitch StartStandIns(const std::string& ini) {
    AddHostLibDirs();
    void* brcall = platform::LoadLibraryByName("BRCALL");
    void* brmen = platform::LoadLibraryByName("BRMEN");
    if (brcall == nullptr || brmen == nullptr) return nullptr;
    reinterpret_cast<decltype(&BRCALL_SetIniPath)>(
        platform::GetLibrarySymbol(brcall, "BRCALL_SetIniPath"))(ini.c_str());
    reinterpret_cast<decltype(&BRCALL_SetPrint)>(platform::GetLibrarySymbol(
        brcall, "BRCALL_SetPrint"))([](void*, const char*, const char*) {}, nullptr);
    reinterpret_cast<decltype(&BRCALL_InstallHost)>(platform::GetLibrarySymbol(
        brcall, "BRCALL_InstallHost"))(0x700, nullptr, nullptr, nullptr);
    reinterpret_cast<decltype(&BRMENSIM_Reset)>(platform::GetLibrarySymbol(brmen, "BRMENSIM_Reset"))();
    return reinterpret_cast<PlantSwitch>(platform::GetLibrarySymbol(brmen, "BRMENSIM_SetRunning"));
}
