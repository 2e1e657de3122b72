// Special folders of the current user, as the XDG base directories, and the
// few facts about the machine and the program that the location services ask
// for.
// Thread safety: all functions may be called from any thread (they read the
// environment, which nothing in the archive changes after start).
#pragma once

#include <string>

namespace platform {

enum class SpecialFolder {
    kRoamingAppData,  // $XDG_CONFIG_HOME, else $HOME/.config
    kLocalAppData,    // $XDG_DATA_HOME, else $HOME/.local/share
};

// The folder without a trailing '/', or an empty text when it cannot be found
// (no absolute XDG variable and no absolute $HOME).
std::string GetSpecialFolder(SpecialFolder folder);

// The machine's name ($KELDA_COMPUTER_NAME when set, else the host name),
// cut to at most 15 bytes on a character boundary as the platform's NetBIOS
// name; empty when it cannot be read.
std::string GetComputerName();

// Base name of the running executable without its extension, from
// /proc/self/exe; empty when it cannot be read.
std::string GetExecutableBaseName();

}  // namespace platform
