/*
 * Loads the built library once per suite and looks up its exported functions by name, typed from
 * their header declarations. It checks them against fixed expectations: integer division, FILETIME
 * halves, and UTC/local conversions. It also compares them second by second with the archive's own
 * LocalAndUTC table. SetUpTestSuite must run before Fn, and the zone given to UtcLibSetZone stays
 * in effect for later conversion calls.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "common/Utc.h"
#include "hostlibs/utclib/utclib.h"
#include "platform/Calendar.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The library loaded by name, as the archive loads it.
class Utclib : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string dir;
        if (const char* b = std::getenv("KELDA_BUILD_DIR")) {
            dir = b;
        } else {
            // Without the variable, the build directory is the parent of the directory holding the
            // running test binary, found through the Linux /proc/self/exe link.
            dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
        }
        // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than
        // at a first call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
        handle_ = dlopen((dir + "/hostlibs/utclib/libutclib.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }
    template <typename F>
    static F* Fn(const char* name) {
        // EXPECT rather than ASSERT, since ASSERT needs a void function: a missing name records a
        // failure and yields a null pointer.
        void* p = dlsym(handle_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F*>(p);
    }
    static inline void* handle_ = nullptr;
};

// File ticks are 100 ns, so one minute is 600000000; for example, h=1, mi=30 adds 90 × 600000000 =
// 54000000000 ticks.
int64_t Ft(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
    return platform::DaysFromCivil(y, mo, d) * platform::kFileTicksPerDay +
           (h * 60 + mi) * 600000000LL;
}

TEST_F(Utclib, DivisionAndRemainder) {
    auto div = Fn<decltype(Int64Div)>("Int64Div");
    auto mod = Fn<decltype(Int64Mod)>("Int64Mod");
    // The quotient truncates toward zero and the remainder takes the dividend's sign (-7/2 gives
    // -3 rest -1). Division by zero gives 0 with the dividend as remainder, and kMin/-1 gives
    // kMin.
    const struct {
        int64_t a, b, q, r;
    } cases[] = {{7, 2, 3, 1},        {-7, 2, -3, -1},    {7, -2, -3, 1},
                 {-7, -2, 3, -1},     {0, 5, 0, 0},       {5, 0, 0, 5},
                 {kMin, -1, kMin, 0}, {kMax, 1, kMax, 0}, {kMin, 10, kMin / 10, -8}};
    for (const auto& c : cases) {
        EXPECT_EQ(div(c.a, c.b), c.q) << c.a << "/" << c.b;
        EXPECT_EQ(mod(c.a, c.b), c.r) << c.a << "%" << c.b;
    }
}

TEST_F(Utclib, FileTimeHalves) {
    auto to64 = Fn<decltype(FileTimeToInt64)>("FileTimeToInt64");
    auto from64 = Fn<decltype(Int64ToFileTime)>("Int64ToFileTime");
    // The low word comes first; -2 sets every bit but the lowest, and a null pointer reads as 0.
    UTCLIB_FILETIME ft{0x89ABCDEFu, 0x01234567u};
    EXPECT_EQ(to64(&ft), 0x0123456789ABCDEFLL);
    from64(-2, &ft);
    EXPECT_EQ(ft.dwLowDateTime, 0xFFFFFFFEu);
    EXPECT_EQ(ft.dwHighDateTime, 0xFFFFFFFFu);
    EXPECT_EQ(to64(nullptr), 0);
}

TEST_F(Utclib, ConversionsOnTheArchiveTable) {
    auto set_zone = Fn<decltype(UtcLibSetZone)>("UtcLibSetZone");
    auto to_local = Fn<decltype(Int64UTCToLocal)>("Int64UTCToLocal");
    auto to_utc = Fn<decltype(Int64LocalToUTC)>("Int64LocalToUTC");
    auto sec_local = Fn<decltype(SecondsUTCToLocal)>("SecondsUTCToLocal");
    auto sec_utc = Fn<decltype(SecondsLocalToUTC)>("SecondsLocalToUTC");
    auto ft_local = Fn<decltype(FileTimeUTCToLocal)>("FileTimeUTCToLocal");

    // 2026-03-29 and 2026-10-25 are the last Sundays of March and October; a result of 1 means
    // daylight time applies.
    ASSERT_EQ(set_zone("CET-1CEST,M3.5.0,M10.5.0/3"), 0);
    int64_t out = 0;
    EXPECT_EQ(to_local(Ft(2026, 3, 29, 0, 59), &out), 0);
    EXPECT_EQ(out, Ft(2026, 3, 29, 1, 59));
    EXPECT_EQ(to_local(Ft(2026, 3, 29, 1, 0), &out), 1);
    EXPECT_EQ(out, Ft(2026, 3, 29, 3, 0));
    // 02:30 local happens twice that night; the last argument picks the reading, 0 giving summer
    // time (UTC+2) and 1 standard time (UTC+1).
    EXPECT_EQ(to_utc(Ft(2026, 10, 25, 2, 30), &out, 0), 1);
    EXPECT_EQ(out, Ft(2026, 10, 25, 0, 30));
    EXPECT_EQ(to_utc(Ft(2026, 10, 25, 2, 30), &out, 1), 0);
    EXPECT_EQ(out, Ft(2026, 10, 25, 1, 30));
    // The largest value comes back unchanged rather than overflowing.
    EXPECT_EQ(to_local(kMax, &out), 0);
    EXPECT_EQ(out, kMax);

    UTCLIB_FILETIME in{}, res{};
    const int64_t july = Ft(2026, 7, 1, 12);
    in.dwLowDateTime = static_cast<uint32_t>(july);
    in.dwHighDateTime = static_cast<uint32_t>(july >> 32);
    // In July CEST applies: 12:00 UTC is 14:00 local.
    EXPECT_EQ(ft_local(&in, &res), 1);
    EXPECT_EQ((int64_t{res.dwHighDateTime} << 32) | res.dwLowDateTime, Ft(2026, 7, 1, 14));

    // The library agrees with the archive's own table, second by second.
    platform::TIME_ZONE_INFORMATION tzi;
    ASSERT_TRUE(platform::TimeZoneFromPosixRule("AEST-10AEDT,M10.1.0,M4.1.0/3", &tzi));
    const kelda::LocalAndUTC table(tzi);
    ASSERT_EQ(set_zone("AEST-10AEDT,M10.1.0,M4.1.0/3"), 0);
    // Steps of 25213 s fall at changing offsets within the hour, giving about 79000 samples that
    // cross many transitions.
    for (int32_t t = 0; t < 2000000000; t += 3600 * 7 + 13) {
        int32_t a = 0, b = 0;
        ASSERT_EQ(sec_local(t, &a), table.ToLocal(t, &b) ? 1 : 0) << t;
        ASSERT_EQ(a, b) << t;
        ASSERT_EQ(sec_utc(t, &a, 1), table.ToUTC(t, &b, true) ? 1 : 0) << t;
        ASSERT_EQ(a, b) << t;
    }

    // A zone without daylight saving; an invalid rule gives UTC.
    ASSERT_EQ(set_zone("<+07>-7"), 0);
    EXPECT_EQ(to_local(Ft(2026, 7, 1), &out), 0);
    EXPECT_EQ(out, Ft(2026, 7, 1, 7));
    // A rejected rule returns -1 and leaves UTC in effect, as the next two checks show.
    EXPECT_EQ(set_zone("not a zone"), -1);
    EXPECT_EQ(to_local(Ft(2026, 7, 1), &out), 0);
    EXPECT_EQ(out, Ft(2026, 7, 1));
}

}  // namespace
