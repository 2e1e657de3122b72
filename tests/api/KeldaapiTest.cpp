/*
 * Tests the exported KELDA_ calls over a fixture that makes variables by name. Every channel call
 * first checks its handle. A null, unknown, closed or doubly opened channel is refused with one
 * log line followed by the call stack. From stop phase 1 on, opens answer null and reads -108,
 * while close still works. The tests then cover read pointers and modes, the tracing of calls,
 * parameter and time-base settings with TELL's conversion, seek origins, the dispatch table's slot
 * order, and the counters block in KELDA_info.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ApiFixture.h"
#include "api/Keldaapi.h"
#include "engine/Tasks.h"
#include "storage/ArcFile.h"
#include "storage/DatBuf.h"
#include "storage/Trend.h"
#include "common/Bremtime.h"

// KELDA_COMMAND comes from include/kelda.h.

namespace {

using api_test::ApiTest;
using kelda::CHAN;

class KeldaapiTest : public ApiTest {
protected:
    // The variable is made first under the wide form of the name, so the open finds it.
    CHAN* OpenA(const char* name = "A1") {
        Var(kelda::WideOf(name));
        return static_cast<CHAN*>(KELDA_OPEN(name, 'D'));
    }
};

// Every channel call with the result it gives for a refused handle.
struct ChannelCall {
    // The call's name is used only in failure messages.
    const char* name;
    std::function<int64_t(KELDA_CHAN)> call;
    // The value a refused call must answer, compared after widening to int64_t.
    int64_t refused;
};

std::vector<ChannelCall> ChannelCalls() {
    // The buffers are static, so the lambdas can write into them without captures and the list can
    // be rebuilt in each loop.
    static float f;
    static double d;
    static uint32_t t;
    static uint16_t s;
    static KELDA_REC recs[4];
    static KELDA_REC64 recs64[4];
    static uint8_t agg[64];
    return {
        {"READ", [](KELDA_CHAN h) { return KELDA_READ(h, 1, &f, &t, &s); }, -109},
        {"READ64", [](KELDA_CHAN h) { return KELDA_READ64(h, 1, &d, &t, &s); }, -109},
        {"OLD_READ", [](KELDA_CHAN h) { return KELDA_OLD_READ(h, 1, &f, &t); }, -109},
        {"READ_AT", [](KELDA_CHAN h) { return KELDA_READ_AT(h, 5, &f, &s); }, -109},
        {"READAT64", [](KELDA_CHAN h) { return KELDA_READAT64(h, 5, &d, &s); }, -109},
        {"OLD_READ_AT", [](KELDA_CHAN h) { return KELDA_OLD_READ_AT(h, 5, &f); }, -109},
        {"READRECS", [](KELDA_CHAN h) { return KELDA_READRECS(h, recs, 4, &t, 0, 0); }, -109},
        {"READRECS64", [](KELDA_CHAN h) { return KELDA_READRECS64(h, recs64, 4, &t, 0, 0); }, -109},
        {"READAGGREGATE", [](KELDA_CHAN h) { return KELDA_READAGGREGATE(h, 1, agg, 0, 60, 4); },
         -109},
        {"SEEK", [](KELDA_CHAN h) { return KELDA_SEEK(h, 100, 0); }, -109},
        {"TELL", [](KELDA_CHAN h) { return KELDA_TELL(h); }, 0xFFFFFF93},
        {"CHAN_PARAM", [](KELDA_CHAN h) { return KELDA_CHAN_PARAM(h, 1); }, -109},
        {"TIME_BASE", [](KELDA_CHAN h) { return KELDA_TIME_BASE(h, 0, 0); }, -109},
        {"REFRESH_CHAN", [](KELDA_CHAN h) { return KELDA_REFRESH_CHAN(h); }, -109},
        {"CHAN_TO_VAR",
         [](KELDA_CHAN h) { return static_cast<int64_t>(KELDA_CHAN_TO_VAR(h) == nullptr ? -109 : 0); },
         -109},
        {"CLOSE", [](KELDA_CHAN h) { return KELDA_CLOSE(h); }, -109},
    };
}

TEST_F(KeldaapiTest, HandleCheckRefusesEveryBadHandleWithItsLineAndStack) {
    CHAN* twice = OpenA("T1");
    ASSERT_NE(twice, nullptr);
    CHAN* closed = OpenA("C1");
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(KELDA_CLOSE(closed), 0);
    auto notAChannel = std::make_unique<uint8_t[]>(sizeof(CHAN));
    // A zero-filled block of a channel's size is not a channel the pool knows, so the check
    // reports it as a wrong identifier.
    std::memset(notAChannel.get(), 0, sizeof(CHAN));
    KELDA_CHAN wrong = notAChannel.get();

    struct Case {
        KELDA_CHAN handle;
        std::string line;
    };
    const Case cases[] = {
        {nullptr, "Kelda API call with null channel!"},
        {wrong, platform::FormatA("Kelda API call with wrong channel identifier %p!", wrong)},
        {closed, platform::FormatA("Kelda API call for a closed channel %p!",
                                   static_cast<void*>(closed))},
        {twice, platform::FormatA("Kelda API call for a channel %p open 2 times!",
                                  static_cast<void*>(twice))},
    };
    // Raising the user count to 2 makes the channel count as open twice. It is put back to 1 after
    // the loop.
    twice->users.store(2);
    for (const Case& c : cases) {
        for (const ChannelCall& call : ChannelCalls()) {
            log.Clear();
            // Every call in the table answers its refused value for every bad handle, and each
            // refusal writes exactly one line naming the handle.
            EXPECT_EQ(call.call(c.handle), call.refused) << call.name << " " << c.line;
            EXPECT_EQ(log.Count(c.line), 1) << call.name << " " << c.line;
            // The line is followed by the call stack.
            EXPECT_GT(log.LogLines().size(), 1u) << call.name;
        }
    }
    EXPECT_EQ(twice->users.load(), 2);  // refused calls leave the channel alone
    twice->users.store(1);
}

TEST_F(KeldaapiTest, FromStopPhaseOneOpensGiveNullReadsRefuseAndCloseStillWorks) {
    CHAN* chan = OpenA("S1");
    ASSERT_NE(chan, nullptr);
    // Phases 1 to 4 are tried, and each must refuse in the same way.
    for (int32_t phase : {1, 2, 3, 4}) {
        kelda::SetStopPhase(phase);
        EXPECT_EQ(KELDA_OPEN("S1", 'D'), nullptr) << phase;
        EXPECT_EQ(KELDA_OPENW(u"S1", 'D'), nullptr);
        const uint32_t code = 5;
        EXPECT_EQ(KELDA_OPENAGGREGATES("S1", 'D', &code, 1), nullptr);
        for (const ChannelCall& call : ChannelCalls()) {
            // Close is left out of the loop because it must still succeed after the loop.
            if (std::string(call.name) == "CLOSE") continue;
            int64_t want = -108;
            // Example: -108 as an unsigned 32-bit word is 0xFFFFFF94.
            if (std::string(call.name) == "TELL") want = 0xFFFFFF94;  // -108 as a time word
            // The stop phase makes CHAN_TO_VAR answer null, which the table maps to -109.
            if (std::string(call.name) == "CHAN_TO_VAR") want = -109;  // null handle
            EXPECT_EQ(call.call(chan), want) << call.name << " phase " << phase;
        }
    }
    EXPECT_EQ(chan->users.load(), 1);
    EXPECT_EQ(KELDA_CLOSE(chan), 0);
    EXPECT_EQ(chan->users.load(), 0);
}

TEST_F(KeldaapiTest, SecondExportedCloseFailsTheHandleCheck) {
    CHAN* chan = OpenA();
    ASSERT_NE(chan, nullptr);
    const uint32_t freeBefore = kelda::ChansFree();
    EXPECT_EQ(KELDA_CLOSE(chan), 0);
    // The exported close returns the channel to the free list.
    EXPECT_EQ(kelda::ChansFree(), freeBefore + 1);
    log.Clear();
    // The second exported close fails the handle check with -109, while the internal close answers
    // -1 for the same thing. The free count stays the same.
    EXPECT_EQ(KELDA_CLOSE(chan), -109);
    EXPECT_EQ(log.Count(platform::FormatA("Kelda API call for a closed channel %p!",
                                          static_cast<void*>(chan))),
              1);
    EXPECT_EQ(kelda::ChansFree(), freeBefore + 1);
}

TEST_F(KeldaapiTest, OpenOfAnUnknownVariableIsLogged) {
    EXPECT_EQ(KELDA_OPEN("NOSUCH", 'D'), nullptr);
    bool seen = false;
    for (const auto& l : log.LogLines())
        seen |= l.rfind("Open(NOSUCH,D)[", 0) == 0 && l.find("] No such variable") != std::string::npos;
    EXPECT_TRUE(seen);
    EXPECT_EQ(KELDA_OPEN(nullptr, 'D'), nullptr);
    bool nullLine = false;
    // A null name is logged on its own line for the argument.
    for (const auto& l : log.LogLines()) nullLine |= l.find(" Variable aName = <") != std::string::npos;
    EXPECT_TRUE(nullLine);
}

TEST_F(KeldaapiTest, OldReadResultMapping) {
    struct Case {
        int16_t result;
        uint16_t status;
        int16_t want;
    };
    const Case cases[] = {
        {0, 0x00, 4}, {0, 0x40, 0}, {0, 0x80, 0}, {0, 0xC0, 0}, {0, 0x4000, 4},
        {11, 0xC0, 9}, {11, 0, 9},  {3, 0, 3},    {1, 0, 1},    {-109, 0, -109},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kelda::OldReadResult(c.result, c.status), c.want) << c.result << "/" << c.status;
}

TEST_F(KeldaapiTest, ReadsAreTracedOnlyWithTheTraceSwitch) {
    CHAN* quiet = OpenA("Q1");
    ASSERT_NE(quiet, nullptr);
    float v = 0;
    uint32_t t = 0;
    log.Clear();
    // The channel was opened before tracing was switched on, and this read writes no "Read " line.
    KELDA_READ(quiet, 1, &v, &t, nullptr);
    EXPECT_EQ(log.CountPrefix("Read "), 0);
    SetTrace(true);
    CHAN* loud = OpenA("L1");
    ASSERT_NE(loud, nullptr);
    log.Clear();
    KELDA_READ(loud, 1, &v, &t, nullptr);
    // A repeated end of data is not traced again; another result is.
    KELDA_OLD_READ(loud, 1, &v, &t);
    KELDA_OLD_READ(loud, 0, &v, &t);
    // Two reads with Oper=1 give one line, because the second repeats the first one's result.
    EXPECT_EQ(log.CountPrefix("Read " + loud->Var->GetName() + "  Oper=1  Time="), 1);
    EXPECT_EQ(log.CountPrefix("Read " + loud->Var->GetName() + "  Oper=0  Time="), 1);
}

TEST_F(KeldaapiTest, TracedCallsWriteTheirLines) {
    SetTrace(true);
    CHAN* chan = OpenA("TR");
    ASSERT_NE(chan, nullptr);
    const std::string name = chan->Var->GetName();
    // The handle is printed as 8 hex digits of the low 32 bits of the channel's address.
    const std::string handle = platform::FormatA("%8.8X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(chan)));
    // With tracing on, the open writes its own line too.
    EXPECT_EQ(log.CountPrefix("Open(" + name + ")["), 1);
    const uint32_t t = 400000000;
    // Traced times use ArcTimeToTextA followed by "L".
    const std::string text = kelda::ArcTimeToTextA(t);
    log.Clear();
    ASSERT_EQ(KELDA_SEEK(chan, t, 0), 0);
    EXPECT_EQ(log.Count("Seek(" + name + ", " + text + "L, 0) = 0"), 1);
    float v = 0;
    uint16_t st = 0;
    KELDA_READ_AT(chan, t, &v, &st);
    EXPECT_EQ(log.CountPrefix("ReadAt(" + name + "  Time=" + text + "L  Val="), 1);
    // The traced seek lets the same end of data be traced again.
    ASSERT_EQ(KELDA_SEEK(chan, t, 0), 0);
    KELDA_READ_AT(chan, t, &v, nullptr);
    EXPECT_EQ(log.CountPrefix("ReadAt(" + name + "  Time=" + text + "L  Val="), 2);
    KELDA_REC recs[2];
    uint32_t n = 0;
    KELDA_READRECS(chan, recs, 2, &n, 0, 0);
    // An empty read of records traces the call with its count of 0 and its begin.
    EXPECT_EQ(log.CountPrefix(name + "->ReadRecs(Recs=0  Beg="), 1);
    KELDA_TIME_BASE(chan, t, t + 60);
    EXPECT_EQ(log.Count("TimeBase(" + name + ", " + text + "L, " + kelda::ArcTimeToTextA(t + 60) + "L)"), 1);
    ASSERT_EQ(KELDA_CLOSE(chan), 0);
    // The close line names the handle and the variable together.
    EXPECT_EQ(log.CountPrefix("Close(" + handle + ":" + name + ")["), 1);
}

TEST_F(KeldaapiTest, AggregateChannelsTakeTheirCodesAndReadInUtc) {
    Var(u"AG");
    const uint32_t codes[] = {5, 9, 21};
    // The codes are copied into the channel, and the caller's convention is set to kConvUTC at
    // open.
    auto* chan = static_cast<CHAN*>(KELDA_OPENAGGREGATES("AG", 'D', codes, 3));
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(chan->AggregateCodes, (std::vector<uint32_t>{5, 9, 21}));
    EXPECT_EQ(chan->CallerConvention, kelda::kConvUTC);
    EXPECT_EQ(KELDA_OPENAGGREGATESW(u"NOSUCH", 'D', codes, 3), nullptr);
    // A failed wide open is logged under the narrow name with the OpenAggregates prefix.
    EXPECT_EQ(log.CountPrefix("OpenAggregates(NOSUCH,D)["), 1);
    ASSERT_EQ(KELDA_CLOSE(chan), 0);
    EXPECT_TRUE(chan->AggregateCodes.empty());  // a closed channel keeps no codes
}

TEST_F(KeldaapiTest, ReadNeedsItsValueAndTimePointers) {
    CHAN* chan = OpenA();
    ASSERT_NE(chan, nullptr);
    float v = 0;
    uint32_t t = 0;
    // Each null pointer answers -109 and writes one "_KELDA_read:" line. The status pointer alone
    // may be null.
    EXPECT_EQ(KELDA_READ(chan, 1, nullptr, &t, nullptr), -109);
    EXPECT_EQ(KELDA_READ(chan, 1, &v, nullptr, nullptr), -109);
    EXPECT_EQ(log.CountPrefix("_KELDA_read:"), 2);
    // The value pointer is tested before the stop test.
    kelda::SetStopPhase(1);
    // In stop phase 1 these calls still answer -109 instead of -108, because the pointer check
    // comes first.
    EXPECT_EQ(KELDA_READ(chan, 1, nullptr, &t, nullptr), -109);
    EXPECT_EQ(KELDA_READAT64(chan, 1, nullptr, nullptr), -109);
}

// An illegal read mode: -202, and value, time and status are still stored.
TEST_F(KeldaapiTest, AnIllegalReadModeStillStoresTheTime) {
    CHAN* chan = OpenA();
    ASSERT_NE(chan, nullptr);
    // Modes 2, -2 and 5 are all refused with -202.
    for (int16_t mode : {int16_t{2}, int16_t{-2}, int16_t{5}}) {
        float v = 7.0f;
        double d = 7.0;
        uint32_t t = 0xDEADBEEF;
        uint16_t st = 0xBEEF;
        EXPECT_EQ(KELDA_READ(chan, mode, &v, &t, &st), -202) << mode;
        // The time, value and status all start as marker values and come back 0, so each output is
        // written even on the refusal.
        EXPECT_EQ(t, 0u) << mode;
        EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(st, 0u);
        t = 0xDEADBEEF;
        EXPECT_EQ(KELDA_READ64(chan, mode, &d, &t, nullptr), -202) << mode;
        EXPECT_EQ(t, 0u) << mode;
        EXPECT_EQ(d, 0.0);
    }
}

TEST_F(KeldaapiTest, ReadRecsTellsOfMoreDataAndNeedsItsPointers) {
    CHAN* chan = OpenA();
    ASSERT_NE(chan, nullptr);
    KELDA_REC recs[4];
    uint32_t count = 77;
    // A maximum below 1 is refused: "more data" for ever would be its answer.
    EXPECT_EQ(KELDA_READRECS(chan, recs, 0, &count, 0, 0), -109);
    // The refusal still writes 0 to the count.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(log.CountPrefix("_KELDA_readrecs:"), 1);
    // A channel on a variable without samples answers 3 with a valid buffer and count.
    EXPECT_EQ(KELDA_READRECS(chan, recs, 4, &count, 0, 0), 3);  // no data, nothing more
    EXPECT_EQ(KELDA_READRECS(chan, nullptr, 4, &count, 0, 0), -109);
    EXPECT_EQ(KELDA_READRECS(chan, recs, 4, nullptr, 0, 0), -109);
    // A null aggregate buffer is refused with -109 as well.
    EXPECT_EQ(KELDA_READAGGREGATE(chan, 1, nullptr, 0, 60, 4), -109);
}

TEST_F(KeldaapiTest, ChanParamTable) {
    CHAN* chan = OpenA();
    ASSERT_NE(chan, nullptr);
    struct Case {
        int16_t parameter;
        int16_t result;
        uint8_t interpolation;
        uint8_t convention;
    };
    const Case cases[] = {
        {3, 0, 3, 4}, {1, 0, 1, 4},  {12, 0, 1, 12}, {5, -202, 1, 12}, {-1, -202, 1, 12},
        {8, 0, 1, 8}, {0, 0, 0, 8},  {2, 0, 2, 8},   {4, 0, 2, 4},     {16, -202, 2, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KELDA_CHAN_PARAM(chan, c.parameter), c.result) << c.parameter;
        EXPECT_EQ(chan->InterpolationMode, c.interpolation) << c.parameter;
        EXPECT_EQ(chan->CallerConvention, c.convention) << c.parameter;
    }
}

TEST_F(KeldaapiTest, TellGivesThePositionInTheCallersConventionWithTheShift) {
    CHAN* chan = OpenA();
    ASSERT_NE(chan, nullptr);
    ASSERT_EQ(chan->StoredConvention, kelda::kConvLocal);  // the group's default
    const uint32_t local = 400000000;
    ASSERT_EQ(KELDA_SEEK(chan, local, 0), 0);
    EXPECT_EQ(KELDA_TELL(chan), local);
    ASSERT_EQ(KELDA_CHAN_PARAM(chan, 8), 0);
    // Parameter 8 makes TELL give the position 3600 seconds lower.
    EXPECT_EQ(KELDA_TELL(chan), local - 3600);  // UTC is one hour behind
    ASSERT_EQ(KELDA_CHAN_PARAM(chan, 12), 0);
    // Parameter 12 makes TELL give the stored time with no conversion.
    EXPECT_EQ(KELDA_TELL(chan), local);  // the stored time as it stands

    // A base of 0 shifts by the UTC value of the new base itself.
    ASSERT_EQ(KELDA_CHAN_PARAM(chan, 8), 0);
    ASSERT_EQ(KELDA_TIME_BASE(chan, 0, 500), 0);
    EXPECT_EQ(chan->TimeShift, 500);
    // TELL adds the time shift after converting. Example: 400000000 - 3600 + 500.
    EXPECT_EQ(KELDA_TELL(chan), local - 3600 + 500);
    ASSERT_EQ(KELDA_CHAN_PARAM(chan, 4), 0);
    // Parameter 4 gives the stored local time plus the 500-second shift.
    EXPECT_EQ(KELDA_TELL(chan), local + 500);
    // Both times in local terms: the shift is their difference.
    ASSERT_EQ(KELDA_TIME_BASE(chan, 300000000, 300000000 + 7200), 0);
    EXPECT_EQ(chan->TimeShift, 7200);
    ASSERT_EQ(KELDA_TIME_BASE(chan, 0, 100000), 0);
    // A base of 0 takes the new time converted with the 3600-second difference. Example: 100000
    // gives a shift of 96400.
    EXPECT_EQ(chan->TimeShift, 100000 - 3600);  // the UTC value of a local time
}

TEST_F(KeldaapiTest, TimeBaseOfTheSince1970KindTakesTheEpochDifference) {
    Var(u"P1", 'P');
    CHAN* chan = static_cast<CHAN*>(KELDA_OPEN("P1", 'P'));
    ASSERT_NE(chan, nullptr);
    ASSERT_EQ(KELDA_CHAN_PARAM(chan, 8), 0);
    ASSERT_EQ(KELDA_TIME_BASE(chan, 1000, 1600), 0);
    // The shift is 1600 - 1000 = 600, reduced by 315619200 for a variable of kind 'P'.
    EXPECT_EQ(chan->TimeShift, 600 - 315619200);
}

TEST_F(KeldaapiTest, SeekRefusesABadModeAndATimeOutOfRange) {
    CHAN* chan = OpenA();
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(KELDA_SEEK(chan, 5, 3), -109);
    EXPECT_EQ(KELDA_SEEK(chan, 5, -1), -109);
    bool origin = false;
    // The refused origin is logged with its value in angle brackets.
    for (const auto& l : log.LogLines()) origin |= l.rfind("_KELDA_seek:", 0) == 0 && l.find("Origin = <3>?") != std::string::npos;
    EXPECT_TRUE(origin);
    // A time this large is refused with -107 instead of the -109 given for a bad origin.
    EXPECT_EQ(KELDA_SEEK(chan, 0x90000000u, 0), -107);
    chan->Current.time = 1000;
    EXPECT_EQ(KELDA_SEEK(chan, 20, 1), 0);
    // Origin 1 is relative to Current.time: 1000 + 20 = 1020. The resume time moves along with it.
    EXPECT_EQ(chan->Current.time, 1020u);
    EXPECT_EQ(chan->ResumeTime.time, 1020u);
    // Relative to the archive clock, read in the stored (local) convention.
    kelda::SetArchiveSeconds(1000000, 1003600);
    // Origin 2 is relative to the archive clock, here 1003600. Example: -60 as an unsigned word
    // wraps and gives 1003540.
    EXPECT_EQ(KELDA_SEEK(chan, static_cast<uint32_t>(-60), 2), 0);
    EXPECT_EQ(chan->Current.time, 1003600u - 60);
    EXPECT_EQ(chan->LastGoodTime, 1003600u - 60);
    // This seek puts WalkFlags back to the value a new channel starts with.
    EXPECT_EQ(chan->WalkFlags, 0x1100);
}

TEST_F(KeldaapiTest, RefreshSetsTheRefreshEventAtAnyPhase) {
    ASSERT_EQ(kelda::CreateGlobalEvents(), 0);
    auto event = kelda::GetGlobalEvent(kelda::GlobalEvent::kRefresh);
    ASSERT_NE(event, nullptr);
    event->Reset();
    // The refresh event is set even in stop phase 2.
    kelda::SetStopPhase(2);
    KELDA_REFRESH();
    EXPECT_TRUE(event->IsSet());
    kelda::CloseGlobalEvents();
    KELDA_REFRESH();  // no events: nothing to set, no harm
}

TEST_F(KeldaapiTest, ServerSeekChecksStopAndHandle) {
    CHAN* chan = OpenA();
    ASSERT_NE(chan, nullptr);
    // SeekNum checks the handle and answers -109 for null.
    EXPECT_EQ(kelda::SeekNum(nullptr, 100, 0), -109);
    // The server's seek positions at once: its result is the walk's (no
    // error; the variable holds no samples).
    EXPECT_GE(kelda::SeekNum(chan, 123456, 1), 0);
    EXPECT_EQ(chan->Current.time, 123456u);
    kelda::SetStopPhase(1);
    // The stop phase is checked too, so -108 comes back from phase 1 on.
    EXPECT_EQ(kelda::SeekNum(chan, 100, 0), -108);
}

TEST_F(KeldaapiTest, ChanToVarGivesTheVariable) {
    CHAN* chan = OpenA();
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(KELDA_CHAN_TO_VAR(chan), chan->Var);
    EXPECT_NE(chan->Var, nullptr);
}

TEST_F(KeldaapiTest, DispatchTableSlotsAreTheExportedAddresses) {
    // The 46 entries follow the exported table's order. Slot 0 is the data block KELDA_info, not a
    // function.
    const void* const want[46] = {
        &KELDA_info,
        reinterpret_cast<const void*>(&KELDA_VAR),
        reinterpret_cast<const void*>(&KELDA_VAR_NEXT),
        reinterpret_cast<const void*>(&__KELDA_VAR_INFO),
        reinterpret_cast<const void*>(&KELDA_OPEN),
        reinterpret_cast<const void*>(&KELDA_CLOSE),
        reinterpret_cast<const void*>(&KELDA_OLD_READ),
        reinterpret_cast<const void*>(&KELDA_SEEK),
        reinterpret_cast<const void*>(&KELDA_TELL),
        reinterpret_cast<const void*>(&__KELDA_SETVAR),
        nullptr,  // KELDA_COMMAND, checked below
        reinterpret_cast<const void*>(&KELDA_CHAN_TO_VAR),
        reinterpret_cast<const void*>(&::KELDA_REFRESH),
        reinterpret_cast<const void*>(&KELDA_REFRESH_CHAN),
        reinterpret_cast<const void*>(&KELDA_CHAN_PARAM),
        reinterpret_cast<const void*>(&KELDA_OLD_READ_AT),
        reinterpret_cast<const void*>(&KELDA_TIME_BASE),
        reinterpret_cast<const void*>(&KELDA_READ),
        reinterpret_cast<const void*>(&KELDA_READ_AT),
        reinterpret_cast<const void*>(&KELDA_CHGARC),
        reinterpret_cast<const void*>(&KELDA_ERRTEXT),
        reinterpret_cast<const void*>(&KELDA_PROTECT),
        reinterpret_cast<const void*>(&KELDA_FILL),
        reinterpret_cast<const void*>(&KELDA_SYNCHRO),
        reinterpret_cast<const void*>(&KELDA_READRECS),
        reinterpret_cast<const void*>(&KELDA_WRITE),
        reinterpret_cast<const void*>(&KELDA_OPENAGGREGATES),
        reinterpret_cast<const void*>(&KELDA_READAGGREGATE),
        reinterpret_cast<const void*>(&__KELDA_ARCINFO),
        reinterpret_cast<const void*>(&__KELDA_VARINFO64),
        reinterpret_cast<const void*>(&KELDA_WRITE64),
        reinterpret_cast<const void*>(&KELDA_READAT64),
        reinterpret_cast<const void*>(&KELDA_READ64),
        reinterpret_cast<const void*>(&KELDA_READRECS64),
        reinterpret_cast<const void*>(&KELDA_GETBREMLOG),
        reinterpret_cast<const void*>(&KELDA_GETFILELOG),
        reinterpret_cast<const void*>(&KELDA_VARW),
        reinterpret_cast<const void*>(&KELDA_VARNEXTW),
        reinterpret_cast<const void*>(&KELDA_OPENW),
        reinterpret_cast<const void*>(&KELDA_CHGARCW),
        reinterpret_cast<const void*>(&KELDA_PROTECTW),
        reinterpret_cast<const void*>(&KELDA_SYNCHROW),
        reinterpret_cast<const void*>(&KELDA_OPENAGGREGATESW),
        reinterpret_cast<const void*>(&__KELDA_SETVARW),
        reinterpret_cast<const void*>(&__KELDA_VARINFOW),
        reinterpret_cast<const void*>(&__KELDA_ARCINFOW),
    };
    for (int i = 0; i < 46; ++i) {
        // Slot 10 is left out of the loop and compared separately against KELDA_COMMAND.
        if (i == 10) continue;
        EXPECT_EQ(DispatchTable[i], want[i]) << "slot " << i;
    }
    EXPECT_EQ(DispatchTable[10], reinterpret_cast<const void*>(&KELDA_COMMAND));
    // words[15] of the info block holds 0x600.
    EXPECT_EQ(KELDA_info.words[15], 0x600u);
}

TEST_F(KeldaapiTest, CountersBlockFollowsChannelsAndVariables) {
    // After CloseAll every created channel is free, so one open either takes a free one or creates
    // one.
    CloseAll();
    const uint32_t created = KELDA_info.words[0];
    const uint32_t free = KELDA_info.words[1];
    CHAN* a = OpenA("A1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(KELDA_info.words[0] - KELDA_info.words[1], 1u);
    // Example: with 3 free channels, words[1] becomes 2 and words[0] stays the same. With 0 free,
    // words[0] grows by 1.
    EXPECT_EQ(KELDA_info.words[1], free == 0 ? 0 : free - 1);
    EXPECT_EQ(KELDA_info.words[0], free == 0 ? created + 1 : created);
    EXPECT_EQ(KELDA_info.words[4], static_cast<uint32_t>(kelda::VAR::CreatedCount()));
    EXPECT_EQ(KELDA_info.words[10], static_cast<uint32_t>(kelda::GRP::LiveCount()));
    Var(u"MORE");
    ASSERT_EQ(KELDA_CLOSE(a), 0);
    // After the close every created channel is free again. Word 4 follows the variable made since
    // the open.
    EXPECT_EQ(KELDA_info.words[0], KELDA_info.words[1]);
    EXPECT_EQ(KELDA_info.words[4], static_cast<uint32_t>(kelda::VAR::CreatedCount()));
}

TEST_F(KeldaapiTest, TheDataLineCountersAreTheCountersBlockBroughtUpToDate) {
    CHAN* a = OpenA("A1");
    ASSERT_NE(a, nullptr);
    kelda::DataCounters before;
    // KeldaInfoCounters fills the struct from the live counts and brings the words of KELDA_info
    // up to date, as words[2] shows.
    kelda::KeldaInfoCounters(&before);
    EXPECT_EQ(before.vars, static_cast<uint32_t>(kelda::VAR::CreatedCount()));
    EXPECT_EQ(before.chans, KELDA_info.words[0]);
    EXPECT_EQ(before.groups, static_cast<uint32_t>(kelda::GRP::LiveCount()));
    EXPECT_EQ(before.bufs, static_cast<uint32_t>(kelda::DATBUF::LiveCount()));
    EXPECT_EQ(before.trends, static_cast<uint32_t>(TREND::s_count.load()));
    // Without a network server the client count is 0.
    EXPECT_EQ(before.clients, 0u);  // no network server here
    {
        // One more archive file object, one more variable.
        ARCFILE file(nullptr, 'D', 0);
        Var(u"MORE");
        kelda::DataCounters during;
        kelda::KeldaInfoCounters(&during);
        EXPECT_EQ(during.files, before.files + 1);
        EXPECT_EQ(KELDA_info.words[2], during.files);
        EXPECT_EQ(during.vars, before.vars + 1);
    }
    kelda::DataCounters after;
    kelda::KeldaInfoCounters(&after);
    EXPECT_EQ(after.files, before.files);
    ASSERT_EQ(KELDA_CLOSE(a), 0);
}

}  // namespace
