// Clearing what groups and variables leave in the process between tests.
#pragma once

#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/VarMap.h"

namespace kelda_test {

// Groups with their parameters, variables, type aliases and file groups go,
// as between two runs of the program.
inline void ForgetGroupsAndVars() {
    kelda::GRP::DeleteAll();
    kelda::GrpPars::Reset();
    kelda::VarMap::Instance().Clear();
    kelda::ResetTypeAliases();
    FILEGRP::ForgetAllGroups();
}

}  // namespace kelda_test
