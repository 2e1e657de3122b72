// What a configuration start leaves in the process, cleared between the
// starts of the tests and of the fuzz target, and the variables it declared
// looked up by name and kind.
#pragma once

#include <cstdint>
#include <string>

#include "engine/Bkup.h"
#include "engine/IniDecl.h"
#include "engine/Settings.h"
#include "tests/variables/ForgetVars.h"
#include "variables/Cnd.h"
#include "variables/VarMap.h"

namespace kelda_test {

// Backups, groups, variables, type aliases, file groups, databases,
// conditions, the declaring keywords' flags and the settings go back to a
// fresh process's state.
inline void ResetConfigState() {
    kelda::DeleteAllBackups();
    ForgetGroupsAndVars();
    kelda::ForgetAllDatabases();
    kelda::CND::DeleteAll();
    kelda::ResetDeclarationFlags();
    kelda::RestoreSettingsForTest();
}

// The archive of the kind of a declared variable, or null.
inline kelda::VAR* DeclaredVar(const std::u16string& name, char kind) {
    const kelda::TArcTypes* e = kelda::VarMap::Instance().FindVar(name);
    return e != nullptr ? e->GetByLetter(static_cast<uint8_t>(kind)) : nullptr;
}

}  // namespace kelda_test
