// The configuration start as far as the main section goes: the keywords are
// read and applied. The declaring keywords (groups, variables, conditions)
// are built by the units that own them once they are installed.
#include "engine/Ini.h"

namespace kelda {

int32_t Ini::Start(const BRCALL_SERVICE*, const char*) {
    ReadMainSection(1);
    ApplyDiagnostics();
    return 0;
}

}  // namespace kelda
