// A configuration start over the files of a scratch directory: the host's
// configuration service, the declarations and the start itself, with the
// process state cleared before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ConfigState.h"
#include "FakeConfigHost.h"
#include "engine/Ini.h"
#include "engine/IniDecl.h"
#include "platform/TempDir.h"
#include "storage/LogCapture.h"
#include "variables/Grp.h"

namespace kelda_test {

class StartTree : public ::testing::Test {
protected:
    StartTree() : host(0x700) {
        ResetConfigState();
        kelda::SetConfigVersion(0x600);
        ini.SetDeclSink(&decls);
        ini.SetProgressSwitch(false);
    }
    ~StartTree() override { ResetConfigState(); }

    static kelda::VAR* Var(const std::u16string& name, char kind) {
        return DeclaredVar(name, kind);
    }

    TempDir dir;
    LogCapture log;
    FakeConfigHost host;
    kelda::IniDeclarations decls;
    kelda::Ini ini;
};

}  // namespace kelda_test
