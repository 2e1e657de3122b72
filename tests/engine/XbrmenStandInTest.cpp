// The manager link against the stand-in manager library, loaded by name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BrmenStandIn.h"
#include "common/Bremtime.h"
#include "platform/CodePage.h"
#include "platform/ScopedState.h"
#include "platform/TempDir.h"
#include "platform/TimeZone.h"
#include "storage/Datarec.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Utckelda.h"

using namespace kelda;
using namespace kelda_test;

namespace {

constexpr uint32_t k2026 = 1451606400;  // 2026-01-01 00:00:00 as an archive second

// Waits (bounded) until the condition holds.
template <class F>
bool WaitFor(F f, int ms = 5000) {
    // Polls about once a millisecond, up to `ms` times, then checks once more so a condition that
    // becomes true at the deadline still counts. Each sleep lasts at least 1 ms, so the real wait
    // can run longer than `ms` milliseconds on a loaded machine.
    for (int i = 0; i < ms; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// --- loading and opening ---------------------------------------------------------

TEST_F(StandInTest, OpensTheLibraryByNameWithTheExtendedFeaturesOfItsVersion) {
    // Each case gives the version handed to Open, the feature word the extended open must receive,
    // the time width in bytes and whether names travel wide. From 0x301 to 0x402 the width grows
    // from 4 to 8, and from 0x402 to 0x508 names become wide.
    struct Case {
        int16_t version;
        uint32_t features;
        uint8_t width;
        bool wide;
    };
    for (const Case& c : {Case{0x508, 0x3A, 8, true}, Case{0x402, 0x1A, 8, false},
                          Case{0x301, 0x12, 4, false}}) {
        SCOPED_TRACE(c.version);
        // The reset clears the call records for each case, so LastCall, the zero count of old
        // opens and the single close count all belong to this version alone.
        sim.Reset();
        Open(c.version);
        BrmenSimCall call{};
        // LastCall copies the arguments of the latest extended open, and `word` is the feature
        // word the link passed in that call.
        sim.LastCall(BRMEN_SLOT_OPEN_EX, &call);
        EXPECT_EQ(call.word, c.features);
        EXPECT_TRUE(link.Extended());
        EXPECT_EQ(link.TimeWidth(), c.width);
        EXPECT_EQ(link.WideNames(), c.wide);
        EXPECT_EQ(sim.CallCount(BRMEN_SLOT_OPEN_OLD), 0u);
        BrmenLinkClose(&link);
        EXPECT_EQ(sim.CallCount(BRMEN_SLOT_CLOSE), 1u);
        // After the close the global link pointer is null again, so the next case's Open starts
        // from nothing.
        EXPECT_EQ(GetBrmenLink(), nullptr);
    }
}

TEST_F(StandInTest, AFailedExtendedOpenFallsBackToTheOldOpenAndOldStatuses) {
    // Any nonzero answer other than success from the extended open makes the link fall back: no
    // extended mode, a 4-byte time, the old status caller and exactly one old open.
    sim.InjectStatus(BRMEN_SLOT_OPEN_EX, 1);
    Open(0x508);
    EXPECT_FALSE(link.Extended());
    EXPECT_EQ(link.TimeWidth(), 4);
    EXPECT_EQ(&link.StatCaller(), &BrmenStatCallerOld());
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_OPEN_OLD), 1u);
    // The old statuses: 0 good, 2 and 3 uncertain, others bad.
    const BrmenStatCaller& old = link.StatCaller();
    // Indexed by old status 0 to 4: status 0 maps to quality 192, statuses 2 and 3 map to 64, and
    // statuses 1 and 4 map to 0.
    const uint16_t expected[] = {192, 0, 64, 64, 0};
    for (uint16_t s = 0; s < 5; ++s)
        EXPECT_EQ(old.ToQuality(s), expected[s]) << s;
    // A reading of uncertain quality arrives through the old single read as
    // an old status and is converted back.
    sim.DefineConst("OLDVAR", 13, 2.5, 0x40);
    FakeOwner owner("OLDVAR");
    auto v = Resolve(&owner, u"OLDVAR");
    BrmenValueRec rec{};
    EXPECT_EQ(v->ReadCurrent(&rec), 0);
    EXPECT_EQ(rec.status, 64);
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_READ_CURR_OLD), 1u);
}

TEST_F(StandInTest, ALinkThatCannotBeMadeStaysClosed) {
    // Not loadable.
    sim.SetNotLoadable(1);
    // With the library marked not loadable, the open leaves the link closed and sets no global
    // link.
    BrmenLinkOpen(&link);
    EXPECT_FALSE(BrmenLinkIsOpen(link));
    EXPECT_EQ(GetBrmenLink(), nullptr);
    sim.SetNotLoadable(0);
    // Version 0.
    sim.SetVersion(0);
    BrmenLinkOpen(&link);
    EXPECT_FALSE(BrmenLinkIsOpen(link));
    // A version of 0 stops the open before either open call is made, and the summed count proves
    // that neither form ran.
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_OPEN_EX) + sim.CallCount(BRMEN_SLOT_OPEN_OLD), 0u);
    // No such library; a library without the link call.
    BrmenLinkRec other;
    // Both a missing library name and a library without the link call give 0 from LoadBrmen, and
    // the table stays null.
    EXPECT_EQ(LoadBrmen(&other, "NOSUCHMANAGER"), 0);
    EXPECT_EQ(LoadBrmen(&other, "BRCALL"), 0);
    EXPECT_EQ(other.Table(), nullptr);
}

// --- names and the manager's description --------------------------------------------------

TEST_F(StandInTest, NamesResolveAsWideOrNarrowTextByVersion) {
    for (int16_t version : {int16_t{0x508}, int16_t{0x402}}) {
        SCOPED_TRACE(version);
        sim.Reset();
        // The plant is stopped so no value changes during the test. Unknown names are turned off
        // so a missing name answers 1 instead of being simulated.
        sim.SetRunning(0);
        sim.DefineConst("Pompa_\xC5\x82\xC3\xB3" "d\xC5\xBA", 6, 1);  // Pompa_łódź
        sim.SetUnknownNames(0);
        Open(version);
        FakeOwner owner("P");
        auto v = link.NewVar(&owner);
        EXPECT_EQ(v->SymbToAddr(u"POMPA_ŁÓDŹ"), 1) << "upper-cased only in ASCII";
        // A failed lookup also clears the address, so no address from an earlier resolve survives
        // it.
        EXPECT_EQ(v->Address(), nullptr);
        EXPECT_EQ(v->SymbToAddr(u"pompa_łódź"), 0);
        EXPECT_EQ(v->Address(), sim.Address("Pompa_\xC5\x82\xC3\xB3" "d\xC5\xBA"));
        EXPECT_EQ(v->SymbToAddr(u"NOSUCH"), 1);
        EXPECT_EQ(v->Address(), nullptr);
        // An unknown-name answer injected for a name the plant knows.
        sim.InjectStatus(BRMEN_SLOT_NAMES, 3);
        EXPECT_EQ(v->SymbToAddr(u"pompa_łódź"), 3);
        EXPECT_EQ(v->Address(), nullptr);
        BrmenLinkClose(&link);
    }
}

TEST_F(StandInTest, UnknownNamesAreSimulatedByDefaultTheSameFromRunToRun) {
    // By default unknown names are simulated, so any name resolves to a variable of type 13 with
    // one element.
    Open();
    FakeOwner owner("X");
    auto a = Resolve(&owner, u"Any.Name.1");
    uint16_t type, word, source, count;
    uint32_t refresh;
    ASSERT_EQ(a->GetDriverInfo(&type, &word, &source, &count, &refresh), 0);
    EXPECT_EQ(type, 13);
    EXPECT_EQ(count, 1);
    // The same name after a reset gets the same waveform: the value it
    // starts with at the same clock is the same.
    sim.SetClock(k2026);
    auto b = Resolve(&owner, u"Any.Name.2");
    const double v1 = sim.GetDouble("Any.Name.2");
    BrmenLinkClose(&link);
    sim.Reset();
    sim.SetRunning(0);
    sim.SetClock(k2026);
    Open();
    auto c = Resolve(&owner, u"Any.Name.2");
    EXPECT_EQ(sim.GetDouble("Any.Name.2"), v1);
}

TEST_F(StandInTest, DriverInformationStatusAndStatisticsByVersion) {
    BrmenSimVarDef d;
    sim.DefaultDef(&d, "FLOW");
    d.valueType = 6;
    d.sourceType = 4;
    d.elementCount = 3;
    d.refresh = 250;
    d.infoWord = 0x1234;
    d.status = 0x105;
    d.statFirst = -0.25;
    d.statSecond = 8;
    d.driverFlags = BRMEN_DRIVER_EXTENDED;
    d.driverRecordFlags = BRMEN_DRIVER_PASSIVE;
    sim.Define(&d);
    struct Case {
        int16_t version;
        int statusResult;
        int statResult;
        uint8_t flags2;
    };
    // At 0x508 everything is answered, and the second flag byte comes from the record. At 0x507
    // status and statistics work but the second flag byte is 0x40. At 0x300 statistics answer 2,
    // and at 0x206 status answers 2 as well.
    for (const Case& c : {Case{0x508, 0, 0, BRMEN_DRIVER_PASSIVE}, Case{0x507, 0, 0, 0x40},
                          Case{0x300, 0, 2, 0x40}, Case{0x206, 2, 2, 0x40}}) {
        SCOPED_TRACE(c.version);
        Open(c.version);
        FakeOwner owner("FLOW");
        auto v = Resolve(&owner, u"FLOW");
        uint16_t type, word, source, count;
        uint32_t refresh;
        EXPECT_EQ(v->GetDriverInfo(&type, &word, &source, &count, &refresh), 0);
        EXPECT_EQ(type, 6);
        EXPECT_EQ(word, 0x1234);
        EXPECT_EQ(source, 4);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(refresh, 250u);
        // The outputs are preset to nonzero values so the zero checks show the link clears them
        // when it refuses, instead of leaving them as they were.
        uint32_t status = 99;
        EXPECT_EQ(v->GetStatus(&status), c.statusResult);
        EXPECT_EQ(status, c.statusResult == 0 ? 0x105u : 0u);
        double first = 1, second = 1;
        EXPECT_EQ(v->GetStatistics(&first, &second), c.statResult);
        EXPECT_EQ(first, c.statResult == 0 ? -0.25 : 0.0);
        EXPECT_EQ(second, c.statResult == 0 ? 8.0 : 0.0);
        EXPECT_EQ(v->DriverFlags(), BRMEN_DRIVER_EXTENDED);
        EXPECT_EQ(v->DriverFlags2(), c.flags2);
        // The variable is released before its link closes, the same order the other tests keep.
        v.reset();
        BrmenLinkClose(&link);
    }
    // Without an address: all zero and 2.
    Open();
    FakeOwner owner("NONE");
    // NewVar without SymbToAddr gives a variable with no address. Every output is preset to 1, so
    // a summed zero proves GetDriverInfo cleared each one while answering 2.
    auto v = link.NewVar(&owner);
    uint16_t type = 1, word = 1, source = 1, count = 1;
    uint32_t refresh = 1;
    EXPECT_EQ(v->GetDriverInfo(&type, &word, &source, &count, &refresh), 2);
    EXPECT_EQ(type + word + source + count + refresh, 0u);
    uint32_t status = 1;
    EXPECT_EQ(v->GetStatus(&status), 2);
    EXPECT_FALSE(v->IsAddrValid());
    // History simulation answers status 7.
    link.SetHistSimul(true);
    EXPECT_EQ(v->GetStatus(&status), 0);
    EXPECT_EQ(status, 7u);
}

TEST_F(StandInTest, AddressCheckFromVersion040D) {
    // This definition is wiped by the reset in the first iteration, so each iteration defines GONE
    // again after its own reset.
    sim.DefineConst("GONE", 13, 1);
    for (int16_t version : {int16_t{0x40D}, int16_t{0x40C}}) {
        SCOPED_TRACE(version);
        sim.Reset();
        sim.SetRunning(0);
        sim.DefineConst("GONE", 13, 1);
        Open(version);
        FakeOwner owner("GONE");
        auto v = Resolve(&owner, u"GONE");
        EXPECT_TRUE(v->IsAddrValid());
        sim.Remove("GONE");
        // From 0x40D the link asks the manager each time, two calls in all (one before and one
        // after the removal), so it sees the removal. At 0x40C it never asks and still reports the
        // address valid.
        EXPECT_EQ(v->IsAddrValid(), version < 0x40D);
        EXPECT_EQ(sim.CallCount(BRMEN_SLOT_ADDR_CHECK), version >= 0x40D ? 2u : 0u);
        BrmenLinkClose(&link);
    }
}

TEST_F(StandInTest, DriverTraceLogsOnForceOrChange) {
    // The capture collects log lines for as long as it is in scope.
    LogCapture log;
    Open();
    sim.DefineConst("TRC", 13, 1);
    FakeOwner owner("TRC");
    owner.trace = true;
    auto v = Resolve(&owner, u"TRC");
    // Resolving with tracing on logs the driver line once, built from the default definition's
    // words.
    EXPECT_EQ(log.Count("Trace TRC Driver OPC ACTIVE UTC"), 1);
    v->TraceDriver(false);  // nothing changed
    EXPECT_EQ(log.CountPrefix("Trace TRC Driver"), 1);
    BrmenSimVarDef d;
    sim.DefaultDef(&d, "TRC");
    d.driverFlags = 0;
    d.driverRecordFlags = BRMEN_DRIVER_PASSIVE;
    sim.Define(&d);
    // After redefining with no driver flags and a passive record, a non-forced trace sees a change
    // and logs once more with the new words.
    v->TraceDriver(false);
    EXPECT_EQ(log.Count("Trace TRC Driver OLD PASSIVE Local"), 1);
}

// --- single reads ---------------------------------------------------------------------------

TEST_F(StandInTest, SingleReadsClearTheValueAndMarkAFailure) {
    Open();
    // SetDouble puts 0.5 with quality 0x40, time k2026 - 1 and 3 ticks at index 1, which is what
    // ReadPrevious returns.
    sim.DefineConst("R", 6, 1.5, 0xC0, k2026);
    sim.SetDouble("R", 1, 0.5, 0x40, k2026 - 1, 3);
    FakeOwner owner("R", 6);
    auto v = Resolve(&owner, u"R");
    BrmenValueRec rec;
    // The record is filled with 0xFF so the check on bytes 4 to 7 shows the read clears what a
    // 4-byte float of type 6 leaves unused.
    std::memset(&rec, 0xFF, sizeof rec);
    ASSERT_EQ(v->ReadCurrent(&rec), 0);
    float f;
    std::memcpy(&f, rec.value, 4);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(rec.value[4] | rec.value[5] | rec.value[6] | rec.value[7], 0) << "cleared";
    EXPECT_EQ(rec.status, 0xC0 | BRMEN_STATUS_UTC);
    EXPECT_EQ(rec.time.second, k2026);
    ASSERT_EQ(v->ReadPrevious(&rec), 0);
    std::memcpy(&f, rec.value, 4);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(rec.status, 0x40 | BRMEN_STATUS_UTC);
    EXPECT_EQ(rec.time.ticks, 3);

    // Status 5 is returned unchanged. The record's status becomes kBrmenReadFailed, and every
    // value byte is cleared, not only the float's four.
    sim.InjectStatus(BRMEN_SLOT_READ_CURR_EX, 5);
    std::memset(&rec, 0xFF, sizeof rec);
    EXPECT_EQ(v->ReadCurrent(&rec), 5);
    EXPECT_EQ(rec.status, kBrmenReadFailed);
    for (uint8_t b : rec.value)
        EXPECT_EQ(b, 0);
}

// Central Europe, with the archive clock and the stand-in's clock set.
class StandInZone : public StandInTest {
protected:
    // The archive zone and the C library's TZ are set from the same POSIX rule, so archive
    // conversions and localtime agree. tz_ keeps the ScopedEnv that brings TZ back when it is
    // reset.
    void SetUp() override {
        StandInTest::SetUp();
        platform::TIME_ZONE_INFORMATION tzi{};
        ASSERT_TRUE(platform::TimeZoneFromPosixRule("CET-1CEST,M3.5.0,M10.5.0/3", &tzi));
        SetArchiveTimeZone(tzi);
        tz_.emplace("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        tzset();
    }
    // This undoes SetUp in reverse. tzset runs after tz_ is reset so the C library reads the
    // restored TZ instead of the test's rule.
    void TearDown() override {
        SetArchiveSeconds(0, 0);
        StandInTest::TearDown();
        // The archive in UTC again, the C library in the zone it had.
        SetArchiveTimeZone(platform::TIME_ZONE_INFORMATION{});
        tz_.reset();
        tzset();
    }
    // Converts the fields as given, with no zone applied. The tests pass it UTC fields or local
    // fields as each case needs.
    static uint32_t Arc(int y, int mo, int d, int h, int mi, int s) {
        return SystemTimeToArcTime(static_cast<uint16_t>(y), static_cast<uint16_t>(mo),
                                   static_cast<uint16_t>(d), static_cast<uint16_t>(h),
                                   static_cast<uint16_t>(mi), static_cast<uint16_t>(s));
    }

    std::optional<ScopedEnv> tz_;
};

TEST_F(StandInZone, ReadsConvertToTheWantedConventionIncludingTheRepeatedHour) {
    // 2026-10-25: clocks go back at 03:00 CEST (01:00 UTC) to 02:00 CET.
    const uint32_t utcFirst = Arc(2026, 10, 25, 0, 30, 0);   // 02:30 CEST
    const uint32_t utcSecond = Arc(2026, 10, 25, 1, 30, 0);  // 02:30 CET
    const uint32_t local = Arc(2026, 10, 25, 2, 30, 0);
    Open(0x508);  // UTC manager
    sim.DefineConst("Z", 13, 7, 0xC0, utcFirst);
    FakeOwner owner("Z");
    auto v = Resolve(&owner, u"Z");
    DataRec rec;
    // ReadVar's arguments are the element index, the wanted convention, the type and the record.
    // Local conversion moves the time to local and drops the UTC bit. UTC keeps the time and sets
    // the bit. Index 2 is refused with 2.
    ASSERT_EQ(v->ReadVar(0, kConvLocal, 13, &rec), 0);
    EXPECT_EQ(rec.time, local);
    EXPECT_EQ(rec.status & kStatusUtc, 0u);
    EXPECT_EQ(rec.value.Double(), 7.0);
    ASSERT_EQ(v->ReadVar(0, kConvUTC, 13, &rec), 0);
    EXPECT_EQ(rec.time, utcFirst);
    EXPECT_EQ(rec.status, 0xC0 | kStatusUtc);
    EXPECT_EQ(v->ReadVar(2, kConvUTC, 13, &rec), 2);
    BrmenLinkClose(&link);

    // A local manager: its local 02:30 is taken as the first reading while
    // the clock is in the first hour, as the second once that lies more than
    // half an hour back.
    Open(0x301);
    auto w = Resolve(&owner, u"Z");
    SetArchiveSeconds(utcFirst + 60, local + 60);
    ASSERT_EQ(w->ReadVar(0, kConvUTC, 13, &rec), 0);
    EXPECT_EQ(rec.time, utcFirst);
    EXPECT_EQ(rec.status, 0xC0 | kStatusUtc);
    // Both readings are 02:30 local, so the link has to pick between two UTC seconds. The archive
    // clock set before each read decides which one.
    sim.SetDouble("Z", 0, 7, 0xC0, utcSecond, 0);
    SetArchiveSeconds(utcSecond + 60, local + 60);
    ASSERT_EQ(w->ReadVar(0, kConvUTC, 13, &rec), 0);
    EXPECT_EQ(rec.time, utcSecond);
}

TEST_F(StandInZone, WritesConvertTimesToTheManagersConvention) {
    const uint32_t utc = Arc(2026, 7, 1, 10, 0, 0);
    const uint32_t local = Arc(2026, 7, 1, 12, 0, 0);
    SetArchiveSeconds(utc, local);
    sim.DefineConst("W", 15, 0);
    // The value needs more than 32 bits, so the check that all 8 bytes arrive unchanged and read
    // back as 5e9 shows the link never narrows a type-15 value.
    const int64_t value = 5'000'000'000;
    uint8_t bytes[8];
    std::memcpy(bytes, &value, 8);
    struct Case {
        int16_t version;
        uint32_t time, status;
        uint32_t wantTime;
        uint16_t wantStatus;
    };
    // A UTC manager (0x508) always gets the UTC time and the 0x4000 bit, whether the caller gave
    // local with 0xC0 or UTC with 0x40C0. A local manager (0x301) always gets local time without
    // the bit. The bit tells the link which convention the caller's time uses.
    for (const Case& c : {Case{0x508, local, 0xC0, utc, 0x40C0}, Case{0x508, utc, 0x40C0, utc, 0x40C0},
                          Case{0x301, utc, 0x40C0, local, 0xC0}, Case{0x301, local, 0xC0, local, 0xC0}}) {
        SCOPED_TRACE(c.version);
        Open(c.version);
        FakeOwner owner("W", 15);
        auto v = Resolve(&owner, u"W");
        ASSERT_EQ(v->Write(bytes, c.time, c.status), 0);
        BrmenSimWrite w{};
        sim.LastWrite(&w);
        EXPECT_EQ(w.time.second, c.wantTime);
        EXPECT_EQ(w.time.ticks, 0);
        EXPECT_EQ(w.status, c.wantStatus);
        EXPECT_EQ(std::memcmp(w.value, bytes, 8), 0);
        EXPECT_EQ(sim.GetDouble("W"), 5e9);
        v.reset();
        BrmenLinkClose(&link);
    }
}

TEST_F(StandInZone, AWriteInTheRepeatedHourTakesTheReadingNearTheClock) {
    const uint32_t utcFirst = Arc(2026, 10, 25, 0, 30, 0);   // 02:30 CEST
    const uint32_t utcSecond = Arc(2026, 10, 25, 1, 30, 0);  // 02:30 CET
    const uint32_t local = Arc(2026, 10, 25, 2, 30, 0);
    sim.DefineConst("W", 13, 0);
    Open(0x508);
    FakeOwner owner("W");
    auto v = Resolve(&owner, u"W");
    const double d = 1;
    uint8_t bytes[8];
    std::memcpy(bytes, &d, 8);
    // The same local 02:30 is written twice. In the first hour the UTC second is utcFirst and in
    // the second it is utcSecond: each time clock - 60.
    for (uint32_t clock : {utcFirst + 60, utcSecond + 60}) {
        SetArchiveSeconds(clock, local + 60);
        ASSERT_EQ(v->Write(bytes, local, 0xC0), 0);
        BrmenSimWrite w{};
        sim.LastWrite(&w);
        EXPECT_EQ(w.time.second, clock - 60);
    }
}

// The counters are atomic because the callbacks may run on the manager's thread while the test
// reads them.
struct NotifyTarget {
    std::atomic<int> notified{0};
    std::atomic<int> pushed{0};
    std::atomic<double> lastPush{0};
};

// The callback's context is the NotifyTarget it was registered with. OnPush below reads the 8
// pushed bytes as a double.
int32_t OnNotify(BrmenNotify* n, uintptr_t, uintptr_t) {
    static_cast<NotifyTarget*>(n->context)->notified++;
    return 1;
}
int32_t OnPush(const uint8_t* value, uint32_t, uint16_t, void* ctx, uintptr_t) {
    auto* t = static_cast<NotifyTarget*>(ctx);
    double d;
    std::memcpy(&d, value, 8);
    t->lastPush = d;
    t->pushed++;
    return 1;
}

// --- writes ---------------------------------------------------------------------------------

class StandInWrite : public StandInTest {
protected:
    // Each write test starts with an open link and a resolved OUT. The short wait slice makes
    // writes the manager holds time out quickly, unless a test raises it.
    void SetUp() override {
        StandInTest::SetUp();
        Open();
        sim.DefineConst("OUT", 13, 0);
        var = Resolve(&owner, u"OUT");
        link.SetWriteWaitSlice(50);
    }
    void TearDown() override {
        SetStopPhase(0);
        var.reset();
        StandInTest::TearDown();
    }
    // Every write goes at k2026 with status 0x40C0, the UTC-flagged form.
    int Write(double d) {
        uint8_t bytes[8];
        std::memcpy(bytes, &d, 8);
        return var->Write(bytes, k2026, 0x40C0);
    }
    FakeOwner owner{"OUT"};
    std::unique_ptr<BrmenVar> var;
};

TEST_F(StandInWrite, NewFormAnsweringOneIsRetriedWithTheOldForm) {
    // When the new write form answers 1, the link retries once with the old form, which stores the
    // value.
    sim.InjectStatus(BRMEN_SLOT_WRITE, 1);
    EXPECT_EQ(Write(3), 0);
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_WRITE), 1u);
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_WRITE_OLD), 1u);
    EXPECT_EQ(sim.GetDouble("OUT"), 3);
    // Both answering 1: "BRMEN error" without waiting for any completion.
    sim.InjectStatus(BRMEN_SLOT_WRITE_OLD, 1);
    // Write mode 2 holds writes. The error with nothing pending shows the link returned when both
    // forms answered 1, without entering a wait.
    sim.SetWriteMode(2);
    EXPECT_EQ(Write(4), kBrmenError);
    EXPECT_EQ(link.PendingWrites(), 0u);
}

TEST_F(StandInWrite, WaitsForACompletionOnTheManagersThread) {
    // The slice is raised so the write waits long enough for the completion the manager's thread
    // delivers in mode 1.
    sim.SetWriteMode(1);
    link.SetWriteWaitSlice(10000);
    EXPECT_EQ(Write(6), 0);
    EXPECT_EQ(sim.GetDouble("OUT"), 6);
    // A failed item result is an error.
    sim.SetWriteMode(2);
    auto pending = std::async(std::launch::async, [&] { return Write(7); });
    ASSERT_TRUE(WaitFor([&] { return sim.HeldWrites() == 1; }));
    EXPECT_EQ(sim.CompleteWrites(3, 0), 1);
    EXPECT_EQ(pending.get(), kBrmenError);
}

TEST_F(StandInWrite, AManagerThatNeverCompletesGivesTimeOutAndKeepsTheRequest) {
    sim.SetWriteMode(2);
    {
        LogCapture log;
        // With the short slice and a held write, the wait expires. The time-out is logged once,
        // and the request stays pending so a late completion can still be matched to it.
        EXPECT_EQ(Write(1), kBrmenTimeout);
        EXPECT_EQ(log.CountPrefix("WAIT: BRMEN_VAR::Write::WriteAddrPacket time-out "), 1);
    }
    EXPECT_EQ(link.PendingWrites(), 1u);
    // The late completion of the first write must not complete the second.
    link.SetWriteWaitSlice(10000);
    auto second = std::async(std::launch::async, [&] { return Write(2); });
    ASSERT_TRUE(WaitFor([&] { return sim.HeldWrites() == 2; }));
    // Both writes are held. Completing the timed-out one must leave the second waiting, which the
    // 200 ms wait_for ending in timeout shows. Only the next completion finishes it with 0.
    EXPECT_EQ(sim.CompleteWrites(0, 1), 1);  // the timed-out one
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(sim.CompleteWrites(0, 1), 1);
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(link.PendingWrites(), 0u);
}

TEST_F(StandInWrite, FromStopPhaseThreeAWriteGivesUpAtOnce) {
    sim.SetWriteMode(2);
    link.SetWriteWaitSlice(10000);
    // From stop phase 3 the write returns a time-out at once despite the long slice, and its
    // request still stays pending.
    SetStopPhase(3);
    EXPECT_EQ(Write(1), kBrmenTimeout);
    SetStopPhase(0);
    // Closing the link forgets it: the manager dropped it with the client.
    EXPECT_EQ(link.PendingWrites(), 1u);
    LogCapture log;
    NotifyTarget t;
    // A registration is made before the close so the close can be seen to drop registrations along
    // with pending writes.
    ASSERT_EQ(var->Register(&OnNotify, &t), 0);
    BrmenLinkClose(&link);
    EXPECT_EQ(link.PendingWrites(), 0u);
    EXPECT_EQ(sim.HeldWrites(), 0u);
    EXPECT_EQ(sim.Registrations(), 0u);
    // Its registrations went with the client: no cancel is sent or reported.
    var.reset();
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_UNREGISTER), 0u);
    EXPECT_EQ(log.CountPrefix("BRMEN: "), 0);
}

// --- the bulk read ----------------------------------------------------------------------------

class StandInBulk : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        // Every bulk test starts with a link opened at the default version.
        Open();
    }
};

TEST_F(StandInBulk, FiveThousandVariablesInTwoCalls) {
    LogCapture log;
    constexpr int kCount = 5000;
    std::vector<std::unique_ptr<FakeOwner>> owners;
    std::vector<std::unique_ptr<BrmenVar>> vars;
    // Variable i holds the value i at time k2026 + i % 7. Indices 999, 1999, 2999, 3999 and 4999
    // get no address, five in all.
    for (int i = 0; i < kCount; ++i) {
        const std::string name = "BULK" + std::to_string(i);
        sim.DefineConst(name.c_str(), 13, i, 0xC0, k2026 + static_cast<uint32_t>(i % 7));
        owners.push_back(std::make_unique<FakeOwner>(name));
        vars.push_back(link.NewVar(owners.back().get()));
        // Every 1000th has no address.
        if (i % 1000 != 999) {
            ASSERT_EQ(vars.back()->SymbToAddr(std::u16string(name.begin(), name.end())), 0);
        }
    }
    // The master owner's reading is the only one that carries 0x1000 in its status.
    owners[5]->master = true;
    for (auto& v : vars)
        link.QueueVar(v.get());
    for (auto& o : owners)
        EXPECT_EQ(o->refresh, REFR_ON);
    // Queueing marks every owner REFR_ON before any read. The 5000 queued variables take two list
    // calls, and the last one covers 904 of them. One of those (4999) has no address, leaving 903,
    // so the first call covered 4096.
    EXPECT_EQ(link.QueueRead(0), 0);
    link.QueueClear();
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_READ_LIST), 2u);
    BrmenSimCall call{};
    sim.LastCall(BRMEN_SLOT_READ_LIST, &call);
    EXPECT_EQ(call.word, 904u - 1u);  // one of the last chunk has no address
    for (int i = 0; i < kCount; ++i) {
        FakeOwner& o = *owners[static_cast<size_t>(i)];
        if (i % 1000 == 999) {
            EXPECT_TRUE(o.readings.empty()) << i;
            continue;
        }
        ASSERT_EQ(o.readings.size(), 1u) << i;
        EXPECT_EQ(o.Double(0), i);
        EXPECT_EQ(o.readings[0].time, k2026 + static_cast<uint32_t>(i % 7));
        EXPECT_EQ(o.readings[0].status, (i == 5 ? 0x1000u : 0u) | 0x40C0u);
    }
    // Each address-less variable is logged once with its index, name and a zero address, five
    // lines in all.
    EXPECT_EQ(log.CountPrefix("! GetAddrData["), 5);
    EXPECT_EQ(log.Count("! GetAddrData[999] Var=BULK999 Avd=0000000000000000"), 1);
    // The queue is empty again; the next pass reads nothing.
    EXPECT_EQ(link.QueueRead(0), 0);
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_READ_LIST), 2u);
}

TEST_F(StandInBulk, ReadingsBefore1990AreTracedAndSlowCallsLogged) {
    LogCapture log;
    // OLD's time falls before 1990 and NOVAL has quality 0x20, and only OLD is traced. The 120
    // delay on the list call makes it slow enough for its duration to be logged.
    sim.DefineConst("OLD", 13, 2, 0xC0, 315619199);
    sim.DefineConst("NOVAL", 13, 2, 0x20, 100);
    sim.DefineConst("FINE", 13, 2, 0xC0, k2026);
    FakeOwner a("OLD"), b("NOVAL"), c("FINE");
    auto va = Resolve(&a, u"OLD");
    auto vb = Resolve(&b, u"NOVAL");
    auto vc = Resolve(&c, u"FINE");
    sim.SetSlotDelay(BRMEN_SLOT_READ_LIST, 120);
    for (BrmenVar* v : {va.get(), vb.get(), vc.get()})
        link.QueueVar(v);
    link.QueueRead(0);
    link.QueueClear();
    EXPECT_EQ(log.CountPrefix("Trace OLD: TabToVars Curr: 0 2016-12-31 23:59:59.000Z 2.000000 40C0 ! "),
              0);
    EXPECT_EQ(log.Count("Trace OLD: TabToVars Curr: 0 1989-12-31 23:59:59.000Z 2.000000 40C0 ! "), 1);
    EXPECT_EQ(log.CountPrefix("Trace NOVAL"), 0);
    EXPECT_EQ(log.CountPrefix("Trace FINE"), 0);
    EXPECT_EQ(log.CountPrefix("! GetAddrData(0, 3) executed in "), 1);
    ASSERT_EQ(a.readings.size(), 1u);  // traced, still handed on
}

TEST_F(StandInBulk, AFailedCallGivesNoReadingsButMarksTheVariablesRefreshed) {
    sim.DefineConst("A", 13, 1);
    FakeOwner a("A");
    auto v = Resolve(&a, u"A");
    // A failed list call returns its status, 4, and hands on no reading, yet the owner's refresh
    // still goes from OFF to ON.
    sim.InjectStatus(BRMEN_SLOT_READ_LIST, 4);
    link.QueueVar(v.get());
    a.refresh = REFR_OFF;
    EXPECT_EQ(link.QueueRead(0), 4);
    EXPECT_EQ(a.refresh, REFR_ON);
    EXPECT_TRUE(a.readings.empty());
}

TEST_F(StandInBulk, NoBulkReadOnceTheStopHasBegun) {
    sim.DefineConst("A", 13, 1);
    FakeOwner a("A");
    auto v = Resolve(&a, u"A");
    link.QueueVar(v.get());
    // In stop phase 1 the read makes no call but keeps the queue. Back in phase 0 the same queue
    // is read and the reading arrives.
    SetStopPhase(1);
    EXPECT_EQ(link.QueueRead(0), 0);
    SetStopPhase(0);
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_READ_LIST), 0u);
    EXPECT_TRUE(a.readings.empty());
    EXPECT_EQ(link.QueueRead(0), 0);
    EXPECT_EQ(a.readings.size(), 1u);
}

// --- the condition variables' view ------------------------------------------------------------

struct CndSeen {
    std::atomic<int> calls{0};
    uintptr_t handle = 0;
};
// The handle the manager passes is kept for ReadNotified below.
int CndEntry(void* context, uint32_t, uintptr_t handle) {
    auto* s = static_cast<CndSeen*>(context);
    s->handle = handle;
    s->calls++;
    return 1;
}

TEST_F(StandInTest, ConditionVariablesReadThroughTheOldSingleRead) {
    Open();
    sim.DefineConst("CND", 4, 12, 0x40, k2026);
    // The condition-variable view has its own driver-info shape, with byte-sized type and flags.
    // On the default version the flag byte has both the extended and UTC bits.
    auto l = link.NewVarLink();
    ASSERT_EQ(l->SymbToAddr(u"CND"), 0);
    uint8_t type = 0, byte1 = 0;
    uint16_t w1, w2, count;
    uint32_t refresh;
    EXPECT_EQ(l->GetDriverInfo(&type, &w1, &w2, &byte1, &count, &refresh), 0);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(byte1, BRMEN_DRIVER_EXTENDED | BRMEN_DRIVER_UTC);
    CndSeen seen;
    ASSERT_EQ(l->Register(&CndEntry, &seen), 0);
    // Fire returns how many callbacks it delivered. A third argument of 1 delivers them before
    // returning, while 0 leaves them to the manager's thread, where the tests wait for them.
    EXPECT_EQ(sim.Fire("CND", 1, 1), 1);
    EXPECT_EQ(seen.calls, 1);
    kelda::BrmenValueRecord rec;
    // ReadNotified goes through the old single read even on an extended link. So the status comes
    // back as an old status, which ClassifyStatus maps to 3.
    ASSERT_EQ(l->ReadNotified(seen.handle, &rec), 0);
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_READ_CURR_OLD), 1u);
    int32_t i;
    std::memcpy(&i, rec.value, 4);
    EXPECT_EQ(i, 12);
    uint16_t status = 9;
    ASSERT_TRUE(l->ClassifyStatus(rec.status, &status));
    EXPECT_EQ(status, 3);  // uncertain in the old statuses
    uint8_t value[8];
    uint32_t time = 0, quality = 0;
    // ReadCnd gives the UTC time and the quality with the 0x4000 bit added: 0x40 becomes 0x4040.
    EXPECT_EQ(l->ReadCnd(0, kConvUTC, value, &time, &quality), 0);
    EXPECT_EQ(time, k2026);
    EXPECT_EQ(quality, 0x4040u);
    // Releasing the view cancels its registration.
    l.reset();
    EXPECT_EQ(sim.Registrations(), 0u);
}

// --- registrations ----------------------------------------------------------------------------

TEST_F(StandInTest, NotificationsAndPushesReachTheirRegistrationsUntilCancelled) {
    Open();
    sim.DefineConst("N", 13, 1.25);
    FakeOwner owner("N");
    auto v = Resolve(&owner, u"N");
    NotifyTarget t;
    // The push is a second registration, so one fire reaches two callbacks.
    EXPECT_EQ(v->Register(&OnNotify, &t), 0);
    EXPECT_EQ(v->Register(&OnNotify, &t), 0);  // the same one: nothing new
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_REGISTER), 1u);
    EXPECT_EQ(v->SetPushCallback(&OnPush, &t), 0);
    EXPECT_TRUE(v->IsRegistered());
    EXPECT_TRUE(v->HasPushCallback());
    EXPECT_EQ(sim.Fire("N", 3, 1), 2);
    EXPECT_EQ(t.notified, 1);
    EXPECT_EQ(t.pushed, 1);
    EXPECT_EQ(t.lastPush, 1.25);
    // On the manager's thread.
    sim.Fire("N", 3, 0);
    ASSERT_TRUE(WaitFor([&] { return t.notified == 2 && t.pushed == 2; }));
    // The owner is set to REFR_ON first so the test can see ClearPushCallback turn it off.
    owner.refresh = REFR_ON;
    EXPECT_EQ(v->ClearPushCallback(), 0);
    EXPECT_EQ(owner.refresh, REFR_OFF);
    EXPECT_EQ(v->Unregister(), 0);
    EXPECT_EQ(sim.Registrations(), 0u);
    EXPECT_EQ(sim.Fire("N", 3, 1), 0);
}

TEST_F(StandInTest, PushIsRefusedWhereTheManagerDoesNotAllowIt) {
    Open();
    BrmenSimVarDef d;
    sim.DefaultDef(&d, "NOPUSH");
    d.status = 0;
    sim.Define(&d);
    FakeOwner owner("NOPUSH");
    auto v = Resolve(&owner, u"NOPUSH");
    NotifyTarget t;
    EXPECT_NE(v->SetPushCallback(&OnPush, &t), 0);
    EXPECT_FALSE(v->HasPushCallback());
    // A failed notification registration leaves none stored.
    sim.InjectStatus(BRMEN_SLOT_REGISTER, 9);
    EXPECT_EQ(v->Register(&OnNotify, &t), 9);
    EXPECT_FALSE(v->IsRegistered());
}

TEST_F(StandInTest, ThePlantChangesValuesOnItsOwnThread) {
    TempDir dir;
    const std::string path = dir.path() + "/plant.txt";
    {
        std::ofstream f(path);
        // Only the two well-formed lines define variables. The comment and the broken line are
        // skipped, so LoadPlant returns 2, and a missing file gives -1.
        f << "# a small plant\n"
          << "LEVEL double counter 1 1 0 20\n"
          << "PUMP bool bool 1 1\n"
          << "broken line\n";
    }
    EXPECT_EQ(sim.LoadPlant(path.c_str()), 2);
    EXPECT_EQ(sim.LoadPlant((dir.path() + "/none").c_str()), -1);
    Open();
    FakeOwner owner("LEVEL");
    auto v = Resolve(&owner, u"LEVEL");
    NotifyTarget t;
    ASSERT_EQ(v->Register(&OnNotify, &t), 0);
    // With a 5 ms tick the running plant changes LEVEL on its own. Three notifications go with a
    // value of at least 3.
    sim.SetTickMs(5);
    sim.SetRunning(1);
    ASSERT_TRUE(WaitFor([&] { return t.notified >= 3; }));
    sim.SetRunning(0);
    EXPECT_GE(sim.GetDouble("LEVEL"), 3.0);
    v.reset();
    EXPECT_EQ(sim.Registrations(), 0u);
}

// Registrations of many variables cancelled in any order: each cancel ends
// exactly its own, and the others still get their callbacks.
TEST_F(StandInTest, RegistrationsCancelledInAnyOrderLeaveTheOthers) {
    Open();
    constexpr int kVars = 240;
    // The targets outlive the registrations that call into them.
    std::vector<NotifyTarget> targets(kVars);
    std::vector<std::unique_ptr<FakeOwner>> owners;
    std::vector<std::unique_ptr<BrmenVar>> vars;
    std::vector<std::string> names;
    for (int i = 0; i < kVars; ++i) {
        names.push_back("REG" + std::to_string(i));
        sim.DefineConst(names.back().c_str(), 13, i);
        owners.push_back(std::make_unique<FakeOwner>(names.back()));
        vars.push_back(Resolve(owners.back().get(), platform::Utf8ToUtf16(names.back())));
        ASSERT_EQ(vars.back()->Register(&OnNotify, &targets[i]), 0);
        if (i % 3 == 0) {
            ASSERT_EQ(vars.back()->SetPushCallback(&OnPush, &targets[i]), 0);
        }
    }
    // Each has its notification; every third its push too.
    std::vector<int> live(kVars);
    for (int i = 0; i < kVars; ++i) live[i] = 1 + (i % 3 == 0 ? 1 : 0);
    auto total = [&] {
        uint32_t n = 0;
        for (int k : live) n += static_cast<uint32_t>(k);
        return n;
    };
    ASSERT_EQ(sim.Registrations(), total());
    std::vector<int> order(kVars);
    for (int i = 0; i < kVars; ++i) order[i] = i;
    std::mt19937 rng(11);
    std::shuffle(order.begin(), order.end(), rng);
    // The first half of the shuffled order is cancelled three ways by k % 3: an explicit
    // unregister (clearing the push first where there is one), releasing the variable, or removing
    // it from the manager. The other half is left whole.
    for (int k = 0; k < kVars / 2; ++k) {
        const int i = order[k];
        if (k % 3 == 0) {
            if (i % 3 == 0) {
                // The push goes first: the notification stays.
                EXPECT_EQ(vars[i]->ClearPushCallback(), 0);
                live[i] -= 1;
                // With the push cleared only the notification fires. Its count is reset to 0 so
                // the final tally starts from zero for this variable.
                EXPECT_EQ(sim.Fire(names[i].c_str(), 3, 1), 1);
                EXPECT_EQ(targets[i].notified, 1);
                EXPECT_EQ(targets[i].pushed, 0);
                targets[i].notified = 0;
            }
            EXPECT_EQ(vars[i]->Unregister(), 0);
            live[i] -= 1;
        } else if (k % 3 == 1) {
            vars[i].reset();  // the link's end cancels both
            live[i] = 0;
        } else {
            EXPECT_EQ(sim.Remove(names[i].c_str()), 0);  // the manager drops the variable
            live[i] = 0;
        }
        EXPECT_EQ(sim.Registrations(), total()) << "after " << k + 1;
    }
    // Untouched variables were never fired before, so both the fire result and the callbacks each
    // saw must equal live: 2 for every third, 1 for the rest, 0 for cancelled ones.
    for (int i = 0; i < kVars; ++i) {
        EXPECT_EQ(sim.Fire(names[i].c_str(), 3, 1), live[i]) << names[i];
        EXPECT_EQ(targets[i].notified + targets[i].pushed, live[i]) << names[i];
    }
}

// Every changing variable of the plant changes on its own period, however
// many there are; constant ones never do, a removed one stops, and one
// redefined to change starts.
TEST_F(StandInTest, EveryChangingVariableChangesOnItsOwnPeriod) {
    Open();
    struct Planted {
        std::string name;
        uint32_t refresh;
        int32_t wave;
    };
    std::vector<Planted> plant;
    // Indices 0 to 29 are FAST, 30 to 39 SLOW and 40 to 49 CONST, so CONST0 sits at index 40.
    for (int i = 0; i < 30; ++i) plant.push_back({"FAST" + std::to_string(i), 40, BRMENSIM_RAMP});
    for (int i = 0; i < 10; ++i) plant.push_back({"SLOW" + std::to_string(i), 150, BRMENSIM_SINE});
    for (int i = 0; i < 10; ++i) plant.push_back({"CONST" + std::to_string(i), 40, BRMENSIM_CONST});
    // The targets outlive the registrations that call into them.
    std::vector<NotifyTarget> targets(plant.size());
    NotifyTarget marker;
    std::vector<std::unique_ptr<FakeOwner>> owners;
    std::vector<std::unique_ptr<BrmenVar>> vars;
    for (size_t i = 0; i < plant.size(); ++i) {
        BrmenSimVarDef d;
        sim.DefaultDef(&d, plant[i].name.c_str());
        d.refresh = plant[i].refresh;
        d.wave = plant[i].wave;
        d.period = 10;
        d.amplitude = 100;
        ASSERT_EQ(sim.Define(&d), 0);
        owners.push_back(std::make_unique<FakeOwner>(plant[i].name));
        vars.push_back(Resolve(owners.back().get(), platform::Utf8ToUtf16(plant[i].name)));
        ASSERT_EQ(vars.back()->Register(&OnNotify, &targets[i]), 0);
    }
    // A constant variable fired on the manager's thread: its notification
    // tells that the thread has begun a pass since the fire.
    sim.DefineConst("MARK", 13, 0.0);
    owners.push_back(std::make_unique<FakeOwner>("MARK"));
    vars.push_back(Resolve(owners.back().get(), u"MARK"));
    ASSERT_EQ(vars.back()->Register(&OnNotify, &marker), 0);
    // MARK is fired on the manager's thread. Its notification shows a pass began after the fire,
    // and the function returns when that pass is seen.
    auto nextPass = [&] {
        const int before = marker.notified;
        EXPECT_EQ(sim.Fire("MARK", 1, 0), 0);
        return WaitFor([&] { return marker.notified > before; }, 20000);
    };
    sim.SetTickMs(5);
    sim.SetRunning(1);
    auto allChanged = [&](int times) {
        for (size_t i = 0; i < plant.size(); ++i) {
            if (plant[i].wave != BRMENSIM_CONST && targets[i].notified < times) return false;
        }
        return true;
    };
    // Only changing variables count: constant ones are skipped and never need a notification.
    ASSERT_TRUE(WaitFor([&] { return allChanged(3); }, 20000));
    // FAST0 goes; CONST0 starts to change.
    EXPECT_EQ(sim.Remove("FAST0"), 0);
    // FAST0's count is taken at removal and must not rise after it. CONST0 is redefined as a
    // counter with a 40 refresh, while CONST1 to CONST9 stay at 0.
    const int removedAt = targets[0].notified;
    BrmenSimVarDef d;
    sim.DefaultDef(&d, "CONST0");
    d.refresh = 40;
    d.wave = BRMENSIM_COUNTER;
    ASSERT_EQ(sim.Define(&d), 0);
    const size_t const0 = 40;
    ASSERT_EQ(plant[const0].name, "CONST0");
    const int before = targets[1].notified;
    ASSERT_TRUE(WaitFor([&] { return targets[const0].notified >= 3; }, 20000));
    ASSERT_TRUE(WaitFor([&] { return targets[1].notified >= before + 3; }, 20000));
    sim.SetRunning(0);
    EXPECT_EQ(targets[0].notified, removedAt);
    for (size_t i = const0 + 1; i < plant.size(); ++i) EXPECT_EQ(targets[i].notified, 0) << i;
    // A paused plant changes nothing; resumed, it goes on. A pass under way
    // when it paused still delivers what it had found due: the count is taken
    // once the next pass began.
    ASSERT_TRUE(nextPass());
    // The count is taken only after a pass has begun following the pause. With a 40 refresh,
    // FAST1's three periods are 120 ms, and after them a further pass must still leave the count
    // unchanged.
    const int paused = targets[1].notified;
    // Three of FAST1's periods go by, and the manager's thread passes after
    // them: a running plant would have changed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * plant[1].refresh));
    ASSERT_TRUE(nextPass());
    EXPECT_EQ(targets[1].notified, paused);
    sim.SetRunning(1);
    ASSERT_TRUE(WaitFor([&] { return targets[1].notified >= paused + 2; }, 20000));
    sim.SetRunning(0);
}

// Two managers simulating one plant give the same series: the value of a
// changing variable at a second, noise and walk included, depends on its
// name and that second alone, not on how many changes came before.
TEST_F(StandInTest, AValueAtASecondDependsOnTheNameAndTheSecondAlone) {
    Open();
    // The second lies 7 hours and 123 seconds into the day. The same check runs for a sine wave
    // and for a walk.
    const uint32_t second = k2026 + 7 * 3600 + 123;
    for (int32_t wave : {BRMENSIM_SINE, BRMENSIM_WALK}) {
        SCOPED_TRACE(wave);
        auto define = [&](const char* name) {
            BrmenSimVarDef d;
            sim.DefaultDef(&d, name);
            d.refresh = 5;
            d.wave = wave;
            d.period = 60;
            d.amplitude = 100;
            d.offset = 50;
            ASSERT_EQ(sim.Define(&d), 0);
        };
        // A fresh definition at the second: its first value.
        sim.SetClock(second);
        define("TWIN");
        const double fresh = sim.GetDouble("TWIN");
        define("OTHER");
        const double other = sim.GetDouble("OTHER");
        // Defined at the same second, two names start from different values.
        EXPECT_NE(fresh, other) << "the name draws the noise";
        ASSERT_EQ(sim.Remove("TWIN"), 0);
        // Defined again at an earlier second, changed many times, then taken
        // to the same second.
        sim.SetClock(second - 600);
        define("TWIN");
        FakeOwner owner("TWIN");
        auto v = Resolve(&owner, u"TWIN");
        NotifyTarget t;
        ASSERT_EQ(v->Register(&OnNotify, &t), 0);
        sim.SetTickMs(2);
        sim.SetRunning(1);
        // The clock steps by 37 s from 600 s before the target, 17 steps in all, and waits for two
        // changes at each. TWIN therefore changes many times before it reaches the second where
        // fresh was taken.
        for (uint32_t s = second - 600; s < second; s += 37) {
            sim.SetClock(s);
            const int seen = t.notified;
            ASSERT_TRUE(WaitFor([&] { return t.notified >= seen + 2; }));
        }
        sim.SetClock(second);
        const int seen = t.notified;
        ASSERT_TRUE(WaitFor([&] { return t.notified >= seen + 3; }));
        const double later = sim.GetDouble("TWIN");
        sim.SetRunning(0);
        EXPECT_EQ(later, fresh);
        // Both names are removed so the next wave defines them anew.
        v.reset();
        ASSERT_EQ(sim.Remove("TWIN"), 0);
        ASSERT_EQ(sim.Remove("OTHER"), 0);
    }
}

TEST_F(StandInTest, PlantFileNamedByTheEnvironment) {
    TempDir dir;
    const std::string path = dir.path() + "/env-plant.txt";
    {
        std::ofstream f(path);
        f << "TANK int32 const 10 0 42\n";
    }
    // With unknown names off, a non-null address for TANK proves the definition came from the file
    // and was not simulated.
    sim.SetUnknownNames(0);
    {
        const ScopedEnv plant("BRMEN_PLANT", path.c_str());
        // The ScopedEnv brings back the previous environment once Reset has read the file.
        sim.Reset();  // reads the file named by the environment
    }
    EXPECT_NE(sim.Address("TANK"), nullptr);
    EXPECT_EQ(sim.GetDouble("TANK"), 42);
}

// --- history ------------------------------------------------------------------------------------

struct FillResult {
    std::atomic<int> calls{0};
    uint32_t slot = 0;
    int32_t result = -1;
    uint32_t count = 0;
    uintptr_t cookie = 0;
    BrmenAddr addr = nullptr;
    uint32_t wait = 0;
};
// OnFill has no context argument, so the fixture points this global at its own result in SetUp and
// clears it in TearDown.
FillResult* g_fill = nullptr;
int32_t OnFill(uint32_t slot, int32_t result, uint32_t count, uintptr_t cookie, BrmenAddr addr,
               uint32_t wait) {
    g_fill->wait = wait;
    g_fill->slot = slot;
    g_fill->result = result;
    g_fill->count = count;
    g_fill->cookie = cookie;
    g_fill->addr = addr;
    // The count is incremented last. A thread that sees the new count through the atomic also sees
    // the fields written before it.
    g_fill->calls++;
    return 0;
}

// A variable of a 1 s refresh has a value in every second, whenever within
// the second the manager's thread wakes: on a busy machine that wakes it only
// every 700 ms, the changes neither drift nor skip a second, so the history
// (what a gap refill reads) holds one value for each second, and so do the
// rows of a database copy.
TEST_F(StandInTest, AOneSecondVariableHasAValueInEverySecondHoweverLateTheThreadWakes) {
    BrmenSimVarDef d;
    sim.DefaultDef(&d, "PACED");
    d.wave = BRMENSIM_SINE;
    d.period = 60;
    d.amplitude = 10;
    d.offset = 100;
    d.refresh = 1000;
    const auto utcSecond = [] {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() -
                                     315532800);
    };
    Open();  // the manager's thread runs for its clients
    ASSERT_EQ(sim.Define(&d), 0);
    // Starting at the next whole second leaves out the current, partial one. The wait runs until
    // the clock has passed first + 8, so all eight seconds are complete.
    const uint32_t first = utcSecond() + 1;
    constexpr uint32_t kSeconds = 8;
    sim.SetTickMs(700);
    sim.SetRunning(1);
    ASSERT_TRUE(WaitFor([&] { return utcSecond() > first + kSeconds; }, 60000));
    sim.SetRunning(0);
    BrmenSimSample samples[64];
    // History returns how many samples it found. The min keeps the loop inside the 64-sample
    // buffer even if that count is larger.
    const uint32_t n = sim.History("PACED", first, first + kSeconds - 1, samples, 64);
    std::vector<int> perSecond(kSeconds, 0);
    for (uint32_t i = 0; i < std::min<uint32_t>(n, 64); ++i) {
        ASSERT_GE(samples[i].second, first);
        ASSERT_LT(samples[i].second, first + kSeconds);
        ++perSecond[samples[i].second - first];
    }
    for (uint32_t k = 0; k < kSeconds; ++k)
        EXPECT_EQ(perSecond[k], 1) << "second " << first + k << " of " << first << ".." << first + kSeconds - 1;
}

class StandInHistory : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        g_fill = &fill;
        Open();
        sim.DefineConst("H", 13, 0);
        var = Resolve(&owner, u"H");
    }
    void TearDown() override {
        var.reset();
        SetArchiveSeconds(0, 0);
        StandInTest::TearDown();
        g_fill = nullptr;
    }
    // A request for the last two hours at most 100 samples with step 60.
    int Fill(uint32_t now, uint32_t max = 100) {
        fill.calls = 0;
        // The cookie is 77. The window runs from two hours back to ten minutes ahead with a 60 s
        // step. The counter is reset first so each call's callback can be seen.
        return var->ReadFill(&OnFill, 77, 0, now - 7200, now + 600, 60, max,
                             reinterpret_cast<uint8_t*>(values), statuses,
                             times);
    }
    FakeOwner owner{"H"};
    std::unique_ptr<BrmenVar> var;
    FillResult fill;
    double values[200] = {};
    uint16_t statuses[200] = {};
    BrmenTimePair times[200] = {};
};

TEST_F(StandInHistory, SimulationDeliversAtMostOneHourOnTheStepGrid) {
    // Simulated history is answered on the calling thread, so the callback has run before ReadFill
    // returns.
    link.SetHistSimul(true);
    // now % 7 == 3: not a "not now" second.
    uint32_t now = k2026 + 30;
    while (now % 7 != 3) ++now;
    SetArchiveSeconds(now, now + 3600);
    ASSERT_EQ(Fill(now), 0);
    ASSERT_EQ(fill.calls, 1) << "called before returning";
    EXPECT_EQ(fill.slot, 60u);
    EXPECT_EQ(fill.result, 3);  // reached the present
    EXPECT_EQ(fill.cookie, 77u);
    EXPECT_EQ(fill.addr, sim.Address("H"));
    ASSERT_EQ(fill.count, 60u);
    // (x + 30) / 60 * 60 rounds the start of the last hour to the nearest minute. If now - 3600
    // ends in 90 s, the first sample is at 120. Sixty samples follow at 60 s steps.
    const uint32_t first = (now - 3600 + 30) / 60 * 60;
    for (uint32_t i = 0; i < fill.count; ++i) {
        const uint32_t t = first + i * 60;
        EXPECT_EQ(times[i].second, t);
        EXPECT_LE(times[i].second, now);
        const uint32_t m = t % 240;
        // This is a triangle wave over 240 s: m = 0 gives 60, m = 60 gives 0, m = 120 gives -60,
        // and m = 180 gives 0 again.
        EXPECT_EQ(values[i], m < 120 ? 60.0 - m : 60.0 - (240.0 - m));
        EXPECT_EQ(statuses[i], 0x40C0);
    }
    // The maximum count stops it with 1.
    ASSERT_EQ(Fill(now, 10), 0);
    EXPECT_EQ(fill.result, 1);
    EXPECT_EQ(fill.count, 10u);
    // Three seconds in seven answer "not now".
    SetArchiveSeconds(now - 3, now);
    ASSERT_EQ(Fill(now - 3), 0);
    EXPECT_EQ(fill.result, 2);
    EXPECT_EQ(fill.wait, 60u);
    EXPECT_EQ(fill.count, 0u);
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_HISTORY), 0u);
}

TEST_F(StandInHistory, SimulationWithAStepOfZeroTakesEverySecond) {
    link.SetHistSimul(true);
    uint32_t now = k2026 + 30;
    while (now % 7 != 3) ++now;
    SetArchiveSeconds(now, now + 3600);
    // With a step of 0, the six seconds from now - 5 through now each give a sample. The result is
    // 0, not 3, although the range ends at now.
    ASSERT_EQ(var->ReadFill(&OnFill, 1, 0, now - 5, now, 0, 100,
                            reinterpret_cast<uint8_t*>(values), statuses, times),
              0);
    ASSERT_EQ(fill.calls, 1);
    EXPECT_EQ(fill.result, 0);
    ASSERT_EQ(fill.count, 6u);
    EXPECT_EQ(times[0].second, now - 5);
    EXPECT_EQ(times[5].second, now);
}

// The manager answers from what it recorded: every value given, with its
// sub-second time, in ascending time whatever order they came in.
TEST_F(StandInHistory, RequestsAreAnsweredFromTheRecordedHistoryOnTheManagersThread) {
    const uint32_t now = k2026 + 1000;
    sim.SetClock(now);
    // The history is forgotten first so only the five given values exist. They are given out of
    // time order, and each comes back with its quality plus 0x4000.
    sim.ForgetHistory("H", 0, 0xFFFFFFFFu);
    struct Given {
        uint32_t at;
        int16_t ticks;
        uint16_t quality;
    };
    const Given given[] = {{100, 3, 0xC0}, {160, 0, 0xC0}, {130, 0, 0x40}, {190, 9, 0xC0},
                           {250, 0, 0xC0}};
    for (const Given& g : given)
        ASSERT_EQ(sim.SetDouble("H", 0, g.at * 1.5, g.quality, k2026 + g.at, g.ticks), 0);
    struct Case {
        uint32_t first, last, max;
        int32_t result;
        std::vector<uint32_t> at;
    };
    // In order: the range holds 130, 160 and 190. A max of 2 stops after two with result 1. A last
    // second past the present (offset 2000 against a clock at 1000) gives 3. An empty stretch
    // gives 0 with no samples.
    const Case cases[] = {
        {120, 200, 100, 0, {130, 160, 190}},       // in range, ascending
        {120, 200, 2, 1, {130, 160}},              // the capacity fills first
        {120, 2000, 100, 3, {130, 160, 190, 250}},  // past the present
        {300, 400, 100, 0, {}},                    // nothing recorded there
    };
    for (const Case& c : cases) {
        fill.calls = 0;
        ASSERT_EQ(var->ReadFill(&OnFill, 5, 0, k2026 + c.first, k2026 + c.last, 60, c.max,
                                reinterpret_cast<uint8_t*>(values), statuses, times),
                  0);
        ASSERT_TRUE(WaitFor([&] { return fill.calls == 1; }));
        SCOPED_TRACE(c.first + c.last * 1000 + c.max);
        EXPECT_EQ(fill.result, c.result);
        EXPECT_EQ(fill.wait, 0u);
        ASSERT_EQ(fill.count, c.at.size());
        for (size_t i = 0; i < c.at.size(); ++i) {
            const Given* g = nullptr;
            for (const Given& x : given)
                if (x.at == c.at[i]) g = &x;
            EXPECT_EQ(times[i].second, k2026 + c.at[i]);
            EXPECT_EQ(times[i].ticks, g->ticks);
            EXPECT_EQ(values[i], c.at[i] * 1.5);
            EXPECT_EQ(statuses[i], 0x4000 | g->quality);
        }
    }
    BrmenHistoryParams last{};
    sim.LastHistory(&last);
    EXPECT_EQ(last.first, k2026 + 300);
    EXPECT_EQ(last.cookie, 5u);
    // A forgotten stretch is no longer answered.
    EXPECT_EQ(sim.ForgetHistory("H", k2026 + 150, k2026 + 170), 1u);
    // Only the value at 160 lay between 150 and 170. Fill(k2026 + 260) covers every remaining
    // value, so 100, 130, 190 and 250 come back with 130 and 190 at indices 1 and 2.
    ASSERT_EQ(Fill(k2026 + 260, 100), 0);
    ASSERT_TRUE(WaitFor([&] { return fill.calls == 1; }));
    ASSERT_EQ(fill.count, 4u);
    EXPECT_EQ(times[1].second, k2026 + 130);
    EXPECT_EQ(times[2].second, k2026 + 190);
    // Too old a manager.
    var.reset();
    BrmenLinkClose(&link);
    // A link opened at 0x206 refuses history with kBrmenNotImplemented.
    Open(0x206);
    var = Resolve(&owner, u"H");
    EXPECT_EQ(Fill(now), kBrmenNotImplemented);
}

// Values the plant produces go into the history as well, and two days of it
// are kept behind the newest.
TEST_F(StandInHistory, ThePlantsOwnValuesAreRecordedAndTwoDaysKept) {
    // With the clock fixed at k2026, every ramp change is recorded at that one second, and the
    // test waits for three of them.
    sim.SetClock(k2026);
    BrmenSimVarDef d;
    sim.DefaultDef(&d, "R");
    d.wave = BRMENSIM_RAMP;
    d.refresh = 20;
    d.amplitude = 10;
    ASSERT_EQ(sim.Define(&d), 0);
    sim.SetRunning(1);
    ASSERT_TRUE(WaitFor([&] { return sim.History("R", k2026, k2026, nullptr, 0) >= 3; }));
    sim.SetRunning(0);
    sim.ForgetHistory("H", 0, 0xFFFFFFFFu);
    ASSERT_EQ(sim.SetDouble("H", 0, 1, 0xC0, k2026, 0), 0);
    ASSERT_EQ(sim.SetDouble("H", 0, 2, 0xC0, k2026 + 2 * 86400, 0), 0);
    EXPECT_EQ(sim.History("H", 0, 0xFFFFFFFFu, nullptr, 0), 2u);
    // The newest value is 172801 s after the first, more than the 172800 s of two days, so the
    // first is dropped. The one exactly two days behind the second value had been kept.
    ASSERT_EQ(sim.SetDouble("H", 0, 3, 0xC0, k2026 + 2 * 86400 + 1, 0), 0);
    BrmenSimSample kept[4];
    ASSERT_EQ(sim.History("H", 0, 0xFFFFFFFFu, kept, 4), 2u);
    EXPECT_EQ(kept[0].value, 2);
    EXPECT_EQ(kept[1].value, 3);
}

// Test controls per request: each script answers one request, in order.
TEST_F(StandInHistory, ScriptsShapeOneAnswerEach) {
    const uint32_t now = k2026 + 1000;
    sim.SetClock(now);
    // Scripts are used one per request in the order given. The first answers 2 with a 30 s wait.
    // The second reports 500 samples. The third is never answered. The fourth answers after 300
    // ms.
    BrmenSimHistoryScript wait, many, none, late;
    sim.DefaultHistoryScript(&wait);
    many = none = late = wait;
    wait.code = 2;
    wait.waitSeconds = 30;
    many.count = 500;
    none.noAnswer = 1;
    late.delayMs = 300;
    for (const auto* sc : {&wait, &many, &none, &late}) sim.ScriptHistory(sc);
    ASSERT_EQ(Fill(now), 0);
    ASSERT_TRUE(WaitFor([&] { return fill.calls == 1; }));
    EXPECT_EQ(fill.result, 2);
    EXPECT_EQ(fill.wait, 30u);
    ASSERT_EQ(Fill(now), 0);
    ASSERT_TRUE(WaitFor([&] { return fill.calls == 1; }));
    EXPECT_EQ(fill.count, 500u) << "more than the capacity of 100 is reported";
    const uint32_t answers = sim.HistoryAnswers();
    // The unanswered request stays pending and no callback comes. Fill resets the counter, so the
    // late answer is the only one the next wait sees.
    ASSERT_EQ(Fill(now), 0);
    EXPECT_EQ(sim.PendingHistory(), 1u);
    ASSERT_EQ(Fill(now), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fill.calls, 0) << "the late answer came early";
    ASSERT_TRUE(WaitFor([&] { return fill.calls == 1; }));
    EXPECT_EQ(sim.HistoryAnswers(), answers + 1) << "the unanswered request stays so";
    EXPECT_EQ(sim.PendingHistory(), 1u);
    // Without scripts the record answers again.
    ASSERT_EQ(Fill(now), 0);
    ASSERT_TRUE(WaitFor([&] { return fill.calls == 1; }));
    EXPECT_EQ(fill.result, 3);
}

}  // namespace
