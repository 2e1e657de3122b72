// Errors of the group parsers reach the configuration reader against the
// line being read.
#include <gtest/gtest.h>

#include "engine/Ini.h"
#include "engine/Settings.h"
#include "storage/Deb.h"
#include "storage/LogCapture.h"
#include "variables/Grp.h"
#include "variables/IniErrSink.h"

namespace {

TEST(GrpIni, RefusedPeriodKindNamesTheLine) {
    kelda::RestoreSettingsForTest();
    kelda_test::LogCapture log;
    kelda::Ini ini;
    ini.SetCurrent("ArcType", "X5");
    kelda::IniErrScope scope(&ini);
    int32_t a = 1, b = 2;
    EXPECT_EQ(kelda::ParsePeriodSpec("X5", &a, &b), 0);
    EXPECT_EQ(ini.ErrorCount(), 1);
    EXPECT_EQ(log.Count("Error in optional parameters: X5 [ArcType = X5]"), 1);
    kelda::RestoreSettingsForTest();
}

}  // namespace
