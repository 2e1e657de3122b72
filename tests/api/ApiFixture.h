// Shared set-up of the channel and exported-interface tests: a raw group with
// variables in the registry, the trace switches off, the library running
// (stop phase 0) and a fixed time zone one hour east of UTC without daylight
// saving, so that local and UTC times differ by exactly 3600 s.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/Chan.h"
#include "engine/Settings.h"
#include "include/kelda.h"
#include "platform/TimeZone.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "variables/VarFixture.h"

namespace api_test {

class ApiTest : public var_test::VarTest {
protected:
    ApiTest() {
        platform::TIME_ZONE_INFORMATION tzi{};
        EXPECT_TRUE(platform::TimeZoneFromPosixRule("XXX-1", &tzi));
        kelda::SetArchiveTimeZone(tzi);
        kelda::SetStopPhase(0);
        SetTrace(false);
        group = Group("G1");
    }
    ~ApiTest() override {
        CloseAll();
        kelda::SetStopPhase(0);
        SetTrace(false);
        kelda::SetArchiveSeconds(0, 0);
    }

    static void SetTrace(bool on) {
        kelda::Settings().api_diag.Set(on ? 1 : 0);
        kelda::Settings().chan_diag.Set(0);
    }

    // Closes what a test left open, so that every test starts with the
    // whole pool free.
    static void CloseAll() {
        for (kelda::CHAN* c = kelda::FirstChannel(); c != nullptr; c = c->NextChannel) {
            if (c->users.load() >= 1) kelda::ChanClose(c);
        }
    }

    // Every test keeps the lock rules (breaches are logged, and fatal only in
    // the sanitizer builds).
    void TearDown() override { EXPECT_EQ(kelda::LockBreachCount(), breaches_) << "lock rule breaches"; }

    kelda::VAR* Var(const std::u16string& name, char kind = 'D') { return Make(group, name, kind); }

    uint32_t breaches_ = kelda::LockBreachCount();

    kelda::GrpRaw* group = nullptr;
};

}  // namespace api_test
