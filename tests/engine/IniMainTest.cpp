// The pass over the main section: key matching, host-version gating, the
// configuration version, obsolete keywords, the log-file pre-pass, the simple
// keyword handlers and what a reload reads again.
#include "variables/VarInput.h"
#include "engine/Ini.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FakeConfigHost.h"
#include "engine/Settings.h"
#include "storage/ArcFile.h"
#include "platform/TempDir.h"
#include "storage/Debcommon.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Xdos.h"

namespace {

using kelda::Ini;
using kelda::IniDecl;
using kelda::Settings;
using kelda_test::FakeConfigHost;
using kelda_test::LogCapture;
using Pairs = FakeConfigHost::Pairs;
using Strings = std::vector<std::string>;

// Records what the reader hands on.
struct RecordingSink : kelda::IniDeclSink {
    // GetLine is read while the handler runs, so value holds the raw value of the line that
    // declared. For example, the key "Archives" with "G1" records "G1".
    void Declare(Ini& ini, IniDecl decl, int32_t arg) override {
        // The declaring handler reads the value with the reader's parsers.
        decls.push_back({decl, arg, ini.GetLine()});
    }
    // Each pair is joined with "/" so a test can compare the whole list of strings in one check.
    void AddReadAccess(const std::string& first, const std::string& second) override {
        access.push_back(first + "/" + second);
    }
    // One entry is added per ApplyDiagnostics call, holding the server and client send-speed
    // switches of that pass.
    void ApplyDiagnostics(bool srv, bool cli) override { applied.push_back({srv, cli}); }
    void LogConfigured() override { ++log_configured; }

    // The defaulted equality lets a whole vector of declarations be compared in one EXPECT_EQ.
    struct Decl {
        IniDecl decl;
        int32_t arg;
        std::string value;
        bool operator==(const Decl&) const = default;
    };
    std::vector<Decl> decls;
    Strings access;
    std::vector<std::pair<bool, bool>> applied;
    int log_configured = 0;
};

class IniMain : public ::testing::Test {
protected:
    // The settings are restored before the sink is attached, so every pass of the fixture's reader
    // reports its declarations to sink.
    IniMain() {
        kelda::RestoreSettingsForTest();
        ini.SetDeclSink(&sink);
    }
    // A raised background block is lowered only if Commit raised it, so the block count is back
    // for the next test. The trace sets, flush mode and archive close delay are written by
    // handlers and are set back here.
    ~IniMain() override {
        if (Settings().commit_raised.Get() != 0) kelda::LowerBackgroundBlock();
        kelda::RestoreSettingsForTest();
        kelda::TraceFilter1().Clear();
        kelda::TraceFilter2().Clear();
        kelda::SetFlushMode(kelda::kFlushStandard);
        ::g_arc_close_delay_ms.store(60000);
    }

    // One pass (reset, read, apply) over the pairs; returns the error lines.
    Strings Run(const Pairs& pairs, int start = 1) {
        // The pairs replace the whole KELDA section, and the log is cleared so that Errors sees
        // only this pass. start 1 is the first read; start 0 is a reload, which the tests show
        // reads only the diagnostic part and reports nothing.
        host.Set("KELDA", pairs);
        log.Clear();
        ini.ResetDiagnostics();
        ini.ReadMainSection(start);
        ini.ApplyDiagnostics();
        return Errors();
    }
    // Lines beginning "=== Load" are dropped; every other line the pass logged is kept, in order.
    Strings Errors() const {
        Strings out;
        for (const auto& l : log.LogLines()) {
            if (l.rfind("=== Load", 0) != 0) out.push_back(l);
        }
        return out;
    }

    LogCapture log;
    FakeConfigHost host;
    RecordingSink sink;
    Ini ini;
};

// Some keys exist only from a host version on. At host 0x550, ReplicatedArchives is illegal; at
// 0x6FF it is legal but the pack-version keys are not; at 0x700 all of them are legal. An illegal
// key gives "Illegal declaration" and no declaration.
TEST_F(IniMain, GatedRowsExistOnlyForNewEnoughHosts) {
    struct Case {
        uint16_t host;
        const char* key;
        bool exists;
    };
    const Case cases[] = {
        {0x550, "ReplicatedArchives", false}, {0x550, "DefaultPackVersion", false},
        {0x550, "PackVersion", false},        {0x550, "WriteArchives", true},
        {0x6FF, "ReplicatedArchives", true},  {0x6FF, "DefaultPackVersion", false},
        {0x6FF, "PackVersion", false},        {0x700, "DefaultPackVersion", true},
        {0x700, "PackVersion", true},         {0x700, "ArchiwumReplikowane", true},
    };
    for (const auto& c : cases) {
        host.SetVersion(c.host);
        // Run does not clear the sink, so each case clears it itself.
        sink.decls.clear();
        const Strings errors = Run({{c.key, "G1"}});
        if (c.exists) {
            EXPECT_TRUE(errors.empty()) << c.key << " " << c.host;
            ASSERT_EQ(sink.decls.size(), 1u) << c.key << " " << c.host;
            EXPECT_EQ(sink.decls[0].value, "G1");
        } else {
            EXPECT_EQ(errors, Strings{"Illegal declaration [" + std::string(c.key) + " = G1]"})
                << c.host;
            EXPECT_TRUE(sink.decls.empty()) << c.key << " " << c.host;
        }
    }
}

// With host version 0 the reader returns 1 and applies nothing: APIDiag stays 0 and no capacity is
// asked of the host. With version 0x700 the same section returns 0 and sets APIDiag.
TEST_F(IniMain, HostVersionZeroReadsNoSection) {
    host.SetVersion(0);
    host.Set("KELDA", {{"APIDiag", "Yes"}});
    EXPECT_EQ(ini.ReadMainSection(1), 1);
    EXPECT_EQ(Settings().api_diag.Get(), 0);
    EXPECT_TRUE(host.capacities.empty());
    host.SetVersion(0x700);
    EXPECT_EQ(ini.ReadMainSection(1), 0);
    EXPECT_EQ(Settings().api_diag.Get(), 1);
}

// Each key is judged by the configuration version in force at its line. Before "6.12",
// WriteVariables is silent and gets mode 'W'. After it, WriteVariables is reported obsolete yet
// still declared, and Variables gets mode 0. "6.12" is kept as 0x060C, major 6 in the high byte
// and minor 12 in the low.
TEST_F(IniMain, KeysBeforeVersionSeeTheOldConfigurationVersion) {
    const Strings errors = Run({{"WriteVariables", "a.def"},
                                {"Version", "6.12"},
                                {"WriteVariables", "b.def"},
                                {"Variables", "c.def"}});
    EXPECT_EQ(errors, Strings{"Obsolete declaration type: WriteVariables [WriteVariables = b.def]"});
    ASSERT_EQ(ini.VarSections().size(), 3u);
    EXPECT_EQ(ini.VarSections()[0].mode, 'W');
    EXPECT_EQ(ini.VarSections()[1].mode, 'W');  // still declared
    EXPECT_EQ(ini.VarSections()[2].mode, 0);
    EXPECT_EQ(Settings().config_version.Get(), 0x060C);
}

// The mode is taken per line, so one section can mix them: "Variables" under 5.0 gives 'W', and
// its alias "Zmienne" under 6.0 gives 0.
TEST_F(IniMain, VariablesModeFollowsTheConfigurationVersion) {
    Run({{"Version", "5.0"}, {"Variables", "old.def"}, {"Version", "6.0"}, {"Zmienne", "new.def"}});
    ASSERT_EQ(ini.VarSections().size(), 2u);
    EXPECT_EQ(ini.VarSections()[0].mode, 'W');
    EXPECT_EQ(ini.VarSections()[1].mode, 0);
}

// Obsolescence depends on the version in force. At 6.12, ExeTimeLimit (obsolete from 8.02) and
// LinkToServerBuffers (from 7.12) pass silently. DataPath is reported and still declared;
// NoCommitWhileStart is only reported. Each report adds to ErrorCount.
TEST_F(IniMain, ObsoleteKeywordsReportAndStillAct) {
    const Strings errors = Run({{"Version", "6.12"},
                                {"ExeTimeLimit", "5"},         // obsolete only from 8.02
                                {"LinkToServerBuffers", "3"},  // from 7.12
                                {"DataPath", "/data"},         // from 6.00, still acts
                                {"NoCommitWhileStart", "Yes"}});  // check only
    EXPECT_EQ(errors, (Strings{"Obsolete declaration type: DataPath [DataPath = /data]",
                               "Obsolete declaration type: NoCommitWhileStart "
                               "[NoCommitWhileStart = Yes]"}));
    ASSERT_EQ(sink.decls.size(), 1u);
    EXPECT_EQ(sink.decls[0], (RecordingSink::Decl{IniDecl::kDataPath, 0, "/data"}));
    EXPECT_EQ(ini.ErrorCount(), 2);
    EXPECT_EQ(Run({{"Version", "8.02"}, {"ExeTimeLimit", "5"}}),
              Strings{"Obsolete declaration type: ExeTimeLimit [ExeTimeLimit = 5]"});
}

// Matching ignores case, '_' and blanks, and accepts the aliases ("Net Diag" sets net_diag,
// "DIAGNOSTYKAUTC" sets utc_diag). A key starting with '#' or ';' is skipped without an error. A
// non-ASCII alias matches DataPath, and a 3000-character unknown key is reported whole.
TEST_F(IniMain, KeysAreFoldedNormalisedAndMatchedWithoutCase) {
    const std::string long_key(3000, 'q');
    const Strings errors = Run({{"api_diag", "Yes"},
                                {"Net Diag", "Tak"},
                                {"DIAGNOSTYKAUTC", "1"},
                                {"Ścieżka_Do_Danych", "/d"},
                                {"#APIDebug", "Yes"},
                                {";ChanDiag", "Yes"},
                                {"Foo", "1"},
                                {long_key, "2"}});
    EXPECT_EQ(Settings().api_diag.Get(), 1);
    EXPECT_EQ(Settings().net_diag.Get(), 1);
    EXPECT_EQ(Settings().utc_diag.Get(), 1);
    EXPECT_EQ(Settings().api_debug.Get(), 0);
    EXPECT_EQ(Settings().chan_diag.Get(), 0);
    ASSERT_EQ(sink.decls.size(), 1u);
    EXPECT_EQ(sink.decls[0].decl, IniDecl::kDataPath);
    EXPECT_EQ(errors,
              (Strings{"Obsolete declaration type: Ścieżka_Do_Danych [Ścieżka_Do_Danych = /d]",
                       "Illegal declaration [Foo = 1]",
                       "Illegal declaration [" + long_key + " = 2]"}));
}

// A reload (start 0) reports nothing, not even the unknown Foo. It makes no declarations, adds no
// variable sections and leaves AggregateThreads at 0, yet it applies diagnostic switches such as
// APIDiag and RWErr.
TEST_F(IniMain, ReloadReadsOnlyTheDiagnosticPartSilently) {
    const Strings errors = Run({{"Foo", "1"},
                                {"Archives", "G1"},
                                {"Variables", "a.def"},
                                {"AggregateThreads", "5"},
                                {"APIDiag", "Yes"},
                                {"RWErr", "Yes"}},
                               0);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(sink.decls.empty());
    EXPECT_TRUE(ini.VarSections().empty());
    EXPECT_EQ(Settings().aggregate_threads.Get(), 0);
    EXPECT_EQ(Settings().api_diag.Get(), 1);
    EXPECT_EQ(Settings().rw_err.Get(), 1);
}

// The first pass sets values, and a reload that omits them must bring each back to its reset
// value. For example, RawFlushPeriod follows SavePeriod when not given: 30 s gives 30000 ms and,
// after the reset, 60 s gives 60000 ms.
TEST_F(IniMain, EveryPassStartsFromTheResetValues) {
    Run({{"CloseDelay", "2m"}, {"Debug", "Pump1"}, {"InputTrace", "Valve"}, {"Flush", "FAT"},
         {"SavePeriod", "30s"}});
    EXPECT_EQ(Settings().close_delay_ms.Get(), 120000);
    EXPECT_EQ(::g_arc_close_delay_ms.load(), 120000u);
    EXPECT_TRUE(kelda::TraceFilter2().Contains(u"pump1"));
    EXPECT_TRUE(kelda::TraceFilter1().Contains(u"VALVE"));
    EXPECT_EQ(kelda::FlushMode(), kelda::kFlushFat);
    EXPECT_EQ(Settings().raw_flush_period_ms.Get(), 30000);
    EXPECT_EQ(Settings().deza_flush_period_ms.Get(), 0);
    // The Debug set is replaced, not added to, and lookups ignore case. InputTrace, not given
    // here, leaves its set empty.
    Run({{"Debug", "Pump2"}}, 0);
    EXPECT_EQ(Settings().close_delay_ms.Get(), 60000);
    EXPECT_EQ(::g_arc_close_delay_ms.load(), 60000u);
    EXPECT_FALSE(kelda::TraceFilter2().Contains(u"Pump1"));
    EXPECT_TRUE(kelda::TraceFilter2().Contains(u"Pump2"));
    EXPECT_EQ(kelda::TraceFilter1().Size(), 0u);
    EXPECT_EQ(kelda::FlushMode(), kelda::kFlushStandard);
    EXPECT_EQ(ini.FlushModeValue(), kelda::kFlushStandard);
    EXPECT_EQ(Settings().save_period.Get(), 60);
    EXPECT_EQ(Settings().raw_flush_period_ms.Get(), 60000);
    // One ApplyDiagnostics reaches the sink per pass.
    ASSERT_EQ(sink.applied.size(), 2u);
}

// The second pass is a reload, and its reset turns the server switch back off, so the sink sees
// {true,false} and then {false,true}.
TEST_F(IniMain, SendSpeedSwitchesReachTheExistingObjects) {
    Run({{"DebugSrvSendDataSpeed", "Yes"}});
    Run({{"DebugCliSendDataSpeed", "Yes"}}, 0);
    EXPECT_EQ(sink.applied, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
}

// Log_File is read in a pre-pass before every other key. Although APIDiag stands first, its error
// comes after the "Log:" line and the version line. A size of "1" becomes 1048576 bytes.
TEST_F(IniMain, LogFileIsConfiguredBeforeEveryOtherKey) {
    kelda_test::TempDir dir;
    const std::string path = dir / "kelda.log";
    Run({{"APIDiag", "maybe"}, {"Log_File", path + ", 1"}});
    EXPECT_EQ(ini.LogFileName(), path);
    EXPECT_EQ(ini.LogFileSizeLimit(), 1048576);
    EXPECT_EQ(kelda::LogFileName(), path);
    EXPECT_EQ(sink.log_configured, 1);
    // The log's own line and the version line come before the error of the
    // key that stands first in the section.
    const Strings lines = log.LogLines();
    // Returns the index of the first line starting with prefix, or -1 when there is none.
    const auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        }
        return -1;
    };
    ASSERT_GE(at("Log: " + path), 0);
    ASSERT_GE(at("Data Archiving Program " + kelda::VersionText()), 0);
    ASSERT_GE(at("You must give Yes/No"), 0);
    EXPECT_LT(at("Data Archiving Program"), at("You must give Yes/No"));
    // A reload runs the pre-pass again; the size forms that are not a size
    // in range give no limit.
    const std::pair<const char*, int32_t> sizes[] = {
        {", 3000", 0}, {", abc", 0}, {"", 0}, {", 2047", 2047 * 1048576}, {",0", 0}};
    // Each reload runs the pre-pass again, through the alias PlikLogu. A size of 2047 is taken as
    // 2047 × 1048576; 3000, "abc", no size and 0 all give no limit. With the first pass that makes
    // six LogConfigured calls.
    for (const auto& s : sizes) {
        Run({{"PlikLogu", path + s.first}}, 0);
        EXPECT_EQ(ini.LogFileSizeLimit(), s.second) << s.first;
        EXPECT_EQ(kelda::LogFileSizeLimit(), s.second) << s.first;
    }
    EXPECT_EQ(sink.log_configured, 6);
}

// One keyword value and the state it leaves.
struct HandlerCase {
    // The key and value pairs of the section, in order; the first pair labels a failing case.
    Pairs pairs;
    std::function<bool()> state;  // true when the state is as expected
    // The exact error lines expected, in order; empty when none.
    Strings errors;
};

TEST_F(IniMain, SimpleKeywordHandlers) {
    auto& s = Settings();
    // A few traces from the table. "ntfs" is refused but "NTFS" is taken, so Flush values are
    // case-sensitive. FindServerRepeatPeriod 70000 is out of range and stays at 10. CallAddrMB 3
    // becomes 3 << 20. NazwyPlikow 7 is reported obsolete and out of [0,6], and stays at -1.
    const HandlerCase cases[] = {
        // The input pass flushes after the period given.
        {{{"SavePeriod", "30s"}},
         [&] { return s.save_period.Get() == 30 && kelda::InputPass().savePeriod.load() == 30; },
         {}},
        {{{"OkresZrzutu", ""}},
         [&] { return s.save_period.Get() == 60 && kelda::InputPass().savePeriod.load() == 60; },
         {"No save period given [OkresZrzutu = ]"}},
        {{{"RawFlushPeriod", "2s"}, {"DezaFlushPeriod", "1m"}},
         [&] { return s.raw_flush_period_ms.Get() == 2000 && s.deza_flush_period_ms.Get() == 60000; },
         {}},
        {{{"Flush", "ntfs"}},
         [&] { return ini.FlushModeValue() == 0; },
         {"Unknown FLUSH_MODE: ntfs [Flush = ntfs]"}},
        {{{"Flush", "NTFS"}}, [&] { return ini.FlushModeValue() == 0; }, {}},
        {{{"Flush", "FATPARALLEL"}},
         [&] { return ini.FlushModeValue() == 3 && kelda::FlushMode() == 3; },
         {}},
        {{{"Flush", "NONE"}}, [&] { return kelda::FlushMode() == kelda::kFlushNone; }, {}},
        {{{"HistPeriod", "1h,1h"}},
         [&] { return s.hist_period.Get() == 3600 && s.hist_phase.Get() == kelda::kHistNotGiven; },
         {"Phase cannot be greater than period [HistPeriod = 1h,1h]"}},
        {{{"HistOkres", "1h,10m,2d"}},
         [&] {
             // "1h,10m,2d" gives period 3600, phase 600 and horizon 172800. With "1h,1h" the phase
             // is refused for equalling the period: the period stays 3600 and the phase is not
             // given.
             return s.hist_period.Get() == 3600 && s.hist_phase.Get() == 600 &&
                    s.hist_horizon.Get() == 172800;
         },
         {}},
        {{{"HistPeriod", ""}}, [] { return true; }, {"No data lacks filling period given [HistPeriod = ]"}},
        {{{"HistPeriod", "1h,x"}}, [] { return true; }, {"No phase given [HistPeriod = 1h,x]"}},
        {{{"ClientDataRefreshRate", "5"}}, [&] { return s.client_data_refresh_rate.Get() == 5; }, {}},
        {{{"ClientDataRefreshRate", "0"}},
         [&] { return s.client_data_refresh_rate.Get() == 0; },
         {"Client data refresh rate out of range [1, 65535] s [ClientDataRefreshRate = 0]"}},
        {{{"CyklAktualizacjiDanychKlienta", ""}},
         [] { return true; },
         {"No client refresh rate given [CyklAktualizacjiDanychKlienta = ]"}},
        {{{"FindServerRepeatPeriod", "70000"}},
         [&] { return s.find_server_repeat_period.Get() == 10; },
         {"Find server repeat period out of range [1, 65535] s [FindServerRepeatPeriod = 70000]"}},
        {{{"FindServerRepeatPeriod", "20"}}, [&] { return s.find_server_repeat_period.Get() == 20; }, {}},
        {{{"FindServerRepeatPeriod", ""}},
         [] { return true; },
         {"No find server repeat period given [FindServerRepeatPeriod = ]"}},
        {{{"ServerProfileTimeOut", "5,3"}},
         [&] { return s.server_profile_wait.Get() == 5 && s.server_profile_max.Get() == 5; },
         {"Max. server profile time-out out of range [5, 65535] s [ServerProfileTimeOut = 5,3]"}},
        {{{"ServerProfileTimeOut", "5,20,4"}},
         [&] {
             // The bounds are chained: max must lie in [wait, 65535], and repeat in [1, max].
             // "5,3" leaves max at 5; "5,20,30" leaves repeat at 1; "3," takes wait 3 and leaves
             // max at 3.
             return s.server_profile_wait.Get() == 5 && s.server_profile_max.Get() == 20 &&
                    s.server_profile_repeat.Get() == 4;
         },
         {}},
        {{{"CzasNaServerProfile", "5,20,30"}},
         [&] { return s.server_profile_repeat.Get() == 1; },
         {"FindServer repeat period out of range [1, 20] s [CzasNaServerProfile = 5,20,30]"}},
        {{{"ServerProfileTimeOut", "0"}},
         [&] { return s.server_profile_wait.Get() == 2; },
         {"Server profile wait time out of range [1, 65535] s [ServerProfileTimeOut = 0]"}},
        {{{"ServerProfileTimeOut", "3,"}},
         [&] { return s.server_profile_wait.Get() == 3 && s.server_profile_max.Get() == 3; },
         {"No server profile time-out given [ServerProfileTimeOut = 3,]"}},
        {{{"ServerProfileTimeOut", ""}}, [] { return true; }, {"No server profile wait time given [ServerProfileTimeOut = ]"}},
        {{{"ServerAnswerTimeOut", "30s"}}, [&] { return s.server_answer_timeout.Get() == 30; }, {}},
        {{{"CzasNaOdpowiedzSerwera", ""}},
         [] { return true; },
         {"No server answer time-out given [CzasNaOdpowiedzSerwera = ]"}},
        {{{"HArchivesNumber", "x"}},
         [] { return true; },
         {"Obsolete declaration type: HArchivesNumber [HArchivesNumber = x]",
          "No number of variables given [HArchivesNumber = x]"}},
        {{{"Logo", "30"}}, [&] { return s.logo_period.Get() == 30; }, {}},
        {{{"Logo", ""}}, [&] { return s.logo_period.Get() == 0; }, {"No logo display period given [Logo = ]"}},
        {{{"SimulationType", "2"}}, [&] { return s.simulation_type.Get() == 2; }, {}},
        {{{"TypSymulacji", "x"}}, [&] { return s.simulation_type.Get() == 0; }, {"No simulation type given [TypSymulacji = x]"}},
        {{{"ReadTest", "anything, at all"}}, [] { return true; }, {}},
        {{{"CloseDelay", "x"}},
         [&] { return s.close_delay_ms.Get() == 60000; },
         {"Error in time specification [CloseDelay = x]"}},
        {{{"AggregateThreads", "40000"}},
         [&] { return s.aggregate_threads.Get() == 0; },
         {"Value out of range [0,32767] [AggregateThreads = 40000]"}},
        // Megabytes that buffers waiting for a failing disk may hold.
        {{{"WriteBacklogMB", "8"}}, [&] { return s.write_backlog_mb.Get() == 8; }, {}},
        {{{"WriteBacklogMB", "-1"}},
         [&] { return s.write_backlog_mb.Get() == 64; },
         {"Value out of range [0,32767] [WriteBacklogMB = -1]"}},
        {{{"PriData", "3"}},
         [&] { return s.priority_levels[kelda::kPriData].Get() == kelda::kPriorityNotGiven; },
         {"Value out of range [-2,2] [PriData = 3]"}},
        {{{"PriWypelniania", "-2"}, {"KlasaPriorytetu", "1"}, {"Priorytet", "2"}},
         [&] {
             // The priority-class and priority keys, together with a fill-level alias, are all
             // taken in one pass.
             return s.priority_levels[kelda::kPriFill].Get() == -2 && s.priority_class.Get() == 1 &&
                    s.priority.Get() == 2;
         },
         {}},
        {{{"ExtHistDiag", "Yes"}, {"HistDiag", "No"}},
         [&] { return s.ext_hist_diag.Get() == 1 && s.hist_diag.Get() == 0; },
         {}},
        {{{"ExtHistDiag", "Yes"}}, [&] { return s.hist_diag.Get() == 1; }, {}},
        {{{"TestPetli", "Tak"}}, [&] { return s.loop_test.Get() == 1 && s.performance.Get() == 1; }, {}},
        {{{"BezBRMENa", "x"}},
         [] { return true; },
         {"Opcja BezBRMENa jest już nielegalna - użyj Symulacja [BezBRMENa = x]"}},
        {{{"CallAddrMB", "3"}}, [&] { return s.call_addr.Get() == (3u << 20); }, {}},
        {{{"DebugBreakpoint", "2"}},
         [&] { return s.debug_breakpoints.Get() == 4; },
         {"DebugBreakpoint 2: debug word marked; no hardware breakpoint on this platform"}},
        {{{"DebugThreadBreakpoint", "4"}},
         [&] { return s.debug_thread_breakpoints.Get() == 0; },
         {"Value out of range [0,3] [DebugThreadBreakpoint = 4]"}},
        {{{"DiagConsole", "Yes"}}, [&] { return s.diag_console.Get() == 1; }, {}},
        {{{"FileNaming", "3"}},
         [&] { return s.file_naming.Get() == 3; },
         {"Obsolete declaration type: FileNaming [FileNaming = 3]"}},
        {{{"NazwyPlikow", "7"}},
         [&] { return s.file_naming.Get() == -1; },
         {"Obsolete declaration type: NazwyPlikow [NazwyPlikow = 7]",
          "Value out of range [0,6] [NazwyPlikow = 7]"}},
        {{{"AutoTest", "No"}, {"StatusNotReady", "No"}, {"AggregateOnProc0", "Nie"}},
         [&] {
             // These three switches default to on; "No" or "Nie" turns each one off.
             return s.auto_test.Get() == 0 && s.status_not_ready.Get() == 0 &&
                    s.aggregate_on_proc0.Get() == 0;
         },
         {}},
        {{{"HistStart", "1d"}, {"HistSymul", "Yes"}, {"SymulacjaZBRMENem", "Yes"}, {"DiagDLL", "1"}},
         [&] {
             // HistStart "1d" is 86400 s, and the other three are yes/no switches taken in the
             // same pass.
             return s.hist_start.Get() == 86400 && s.hist_simul.Get() == 1 &&
                    s.simulation_with_brmen.Get() == 1 && s.diag_dll.Get() == 1;
         },
         {}},
        {{{"RefreshDelay", "999"}, {"DezaDiagLevel", "7"}, {"AllocErrorSimulation", "3"}},
         [&] {
             // 999 is the largest RefreshDelay the tables show being taken; 1000 is refused in the
             // refusal table below.
             return s.refresh_delay_ms.Get() == 999 && s.deza_diag_level.Get() == 7 &&
                    s.alloc_error_simulation.Get() == 3;
         },
         {}},
    };
    for (const auto& c : cases) {
        // Each case starts from restored settings and is read as a first pass (start 1), so the
        // errors are reported.
        kelda::RestoreSettingsForTest();
        const Strings errors = Run(c.pairs);
        EXPECT_TRUE(c.state()) << c.pairs[0].first << " = " << c.pairs[0].second;
        EXPECT_EQ(errors, c.errors) << c.pairs[0].first << " = " << c.pairs[0].second;
    }
}

// A refused value is reported and leaves the setting as if its line were not
// there: at its default, or at the value an earlier line of the key gave.
// Every key of the section that sets a value of the settings object.
TEST_F(IniMain, ARefusedValueLeavesEveryKeyAsIfItsLineWereNotThere) {
    auto& s = Settings();
    struct Case {
        const char* key;
        const char* refused;
        const char* taken;  // a valid value other than the default
        // Reads the value as int64_t, so 8-bit, 16-bit and wider settings compare alike.
        std::function<int64_t()> value;
    };
    // The returned reader keeps a reference to the setting inside the settings singleton and reads
    // it each time it is called.
    const auto yesNo = [](const kelda::Setting<uint8_t>& f) { return [&f] { return int64_t{f.Get()}; }; };
    const auto yesNo16 = [](const kelda::Setting<uint16_t>& f) { return [&f] { return int64_t{f.Get()}; }; };
    // Reads the priority level at index l.
    const auto level = [&](int l) {
        return [&s, l] { return int64_t{s.priority_levels[static_cast<size_t>(l)].Get()}; };
    };
    // Some keys appear twice because one line sets two values, and both must stay unchanged:
    // ExtHistDiag also sets hist_diag, LoopTest sets performance, Commit sets the block count, and
    // CloseDelay sets the archive close delay.
    const std::vector<Case> cases = {
        {"Version", "abc", "6.12", [&] { return int64_t{s.config_version.Get()}; }},
        {"RefreshDelay", "x", "500", [&] { return int64_t{s.refresh_delay_ms.Get()}; }},
        {"RefreshDelay", "1000", "500", [&] { return int64_t{s.refresh_delay_ms.Get()}; }},
        {"ClientDataRefreshRate", "0", "5", [&] { return int64_t{s.client_data_refresh_rate.Get()}; }},
        {"HistPeriod", "", "1h", [&] { return int64_t{s.hist_period.Get()}; }},
        {"FindServerRepeatPeriod", "0", "20", [&] { return int64_t{s.find_server_repeat_period.Get()}; }},
        {"ServerProfileTimeOut", "0", "5", [&] { return int64_t{s.server_profile_wait.Get()}; }},
        {"ServerAnswerTimeOut", "x", "30", [&] { return int64_t{s.server_answer_timeout.Get()}; }},
        {"SavePeriod", "", "30", [&] { return int64_t{s.save_period.Get()}; }},
        {"RawFlushPeriod", "", "2s", [&] { return int64_t{s.raw_flush_period_ms.Get()}; }},
        {"DezaFlushPeriod", "", "1m", [&] { return int64_t{s.deza_flush_period_ms.Get()}; }},
        {"Flush", "fast", "NONE", [] { return int64_t{kelda::FlushMode()}; }},
        {"CloseDelay", "soon", "2m", [&] { return int64_t{s.close_delay_ms.Get()}; }},
        {"CloseDelay", "soon", "2m", [] { return int64_t{::g_arc_close_delay_ms.load()}; }},
        {"WriteBacklogMB", "-1", "8", [&] { return int64_t{s.write_backlog_mb.Get()}; }},
        {"DezaDiag", "maybe", "Yes", yesNo(s.deza_diag)},
        {"DezaDiagLevel", "x", "7", [&] { return int64_t{s.deza_diag_level.Get()}; }},
        {"NetDezaDiag", "maybe", "Yes", yesNo(s.net_deza_diag)},
        {"NetDezaPerf", "maybe", "Yes", yesNo(s.net_deza_perf)},
        {"NetDiag", "maybe", "Yes", yesNo(s.net_diag)},
        {"NetDebug", "maybe", "Yes", yesNo(s.net_debug)},
        {"UTCDiag", "maybe", "Yes", yesNo(s.utc_diag)},
        {"APIDiag", "maybe", "Yes", yesNo(s.api_diag)},
        {"APIDebug", "maybe", "Yes", yesNo(s.api_debug)},
        {"ChanDiag", "maybe", "Yes", yesNo(s.chan_diag)},
        {"DelayedAPIDiag", "maybe", "Yes", yesNo(s.delayed_api_diag)},
        {"MergeDiag", "maybe", "Yes", yesNo(s.merge_diag)},
        {"HistDiag", "maybe", "Yes", yesNo(s.hist_diag)},
        {"ExtHistDiag", "maybe", "Yes", yesNo(s.ext_hist_diag)},
        {"ExtHistDiag", "maybe", "Yes", yesNo(s.hist_diag)},
        {"DebugSrvSendDataSpeed", "maybe", "Yes", yesNo(s.debug_srv_send_data_speed)},
        {"DebugCliSendDataSpeed", "maybe", "Yes", yesNo(s.debug_cli_send_data_speed)},
        {"DebugSrvReadPerformance", "maybe", "Yes", yesNo(s.debug_srv_read_performance)},
        {"MemoryLog", "maybe", "Yes", yesNo(s.memory_log)},
        {"Performance", "maybe", "Yes", yesNo(s.performance)},
        {"DiskPerformance", "maybe", "Yes", yesNo(s.disk_performance)},
        {"LoopTest", "maybe", "Yes", yesNo(s.loop_test)},
        {"LoopTest", "maybe", "Yes", yesNo(s.performance)},
        {"Call0", "maybe", "Yes", yesNo(s.call0)},
        {"CallAddrMB", "x", "3", [&] { return int64_t{s.call_addr.Get()}; }},
        {"BadRet", "maybe", "Yes", yesNo(s.bad_ret)},
        {"RetBreakpointException", "maybe", "Yes", yesNo(s.ret_breakpoint_exception)},
        {"BadSP", "maybe", "Yes", yesNo(s.bad_sp)},
        {"StackOverflow", "maybe", "Yes", yesNo(s.stack_overflow)},
        {"DoMathError", "maybe", "Yes", yesNo(s.do_math_error)},
        {"DoException", "maybe", "Yes", yesNo(s.do_exception)},
        {"DoAccessViolation", "maybe", "Yes", yesNo(s.do_access_violation)},
        {"DoTerminate", "maybe", "Yes", yesNo(s.do_terminate)},
        {"CallBRTerminateException", "maybe", "Yes", yesNo(s.call_br_terminate_exception)},
        {"DoDezaException", "maybe", "Yes", yesNo(s.do_deza_exception)},
        {"DoWatchdog", "maybe", "Yes", yesNo(s.do_watchdog)},
        {"DoDeadlock", "maybe", "Yes", yesNo(s.do_deadlock)},
        {"DoEndlessLoop", "maybe", "Yes", yesNo(s.do_endless_loop)},
        {"OnLineTest", "maybe", "Yes", yesNo(s.online_test)},
        {"Tarnok", "maybe", "Yes", yesNo(s.tarnok)},
        {"RWErr", "maybe", "Yes", yesNo(s.rw_err)},
        {"AllocErrorSimulation", "x", "3", [&] { return int64_t{s.alloc_error_simulation.Get()}; }},
        {"AggregateThreads", "40000", "4", [&] { return int64_t{s.aggregate_threads.Get()}; }},
        {"AggregateOnProc0", "maybe", "No", yesNo(s.aggregate_on_proc0)},
        {"PassiveSelfContinue", "maybe", "No", yesNo(s.passive_self_continue)},
        {"PassiveSelfContinue", "maybe", "No",
         [] { return int64_t{kelda::InputPass().passiveSelfContinue.load()}; }},
        {"FileNaming", "7", "3", [&] { return int64_t{s.file_naming.Get()}; }},
        {"Commit", "maybe", "No", [&] { return int64_t{s.commit_raised.Get()}; }},
        {"Commit", "maybe", "No", [] { return int64_t{kelda::BackgroundBlockCount()}; }},
        {"HistStart", "soon", "1d", [&] { return int64_t{s.hist_start.Get()}; }},
        {"HistSimul", "maybe", "Yes", yesNo(s.hist_simul)},
        {"StatusNotReady", "maybe", "No", yesNo16(s.status_not_ready)},
        {"Logo", "", "30", [&] { return int64_t{s.logo_period.Get()}; }},
        {"Simulation", "maybe", "Yes", yesNo(s.simulation)},
        {"SimulationWithBRMEN", "maybe", "Yes", yesNo16(s.simulation_with_brmen)},
        {"SimulationType", "x", "2", [&] { return int64_t{s.simulation_type.Get()}; }},
        {"DiagConsole", "maybe", "Yes", yesNo(s.diag_console)},
        {"AutoTest", "maybe", "No", yesNo16(s.auto_test)},
        {"DiagDLL", "maybe", "Yes", yesNo(s.diag_dll)},
        {"PriorityClass", "5", "1", [&] { return int64_t{s.priority_class.Get()}; }},
        {"Priority", "5", "2", [&] { return int64_t{s.priority.Get()}; }},
        {"PriData", "3", "-2", level(kelda::kPriData)},
        {"PriFile", "3", "-2", level(kelda::kPriFile)},
        {"PriDisk", "3", "-2", level(kelda::kPriDisk)},
        {"PriClient", "3", "-2", level(kelda::kPriClient)},
        {"PriServer", "3", "-2", level(kelda::kPriServer)},
        {"PriBackup", "3", "-2", level(kelda::kPriBackup)},
        {"PriDataBase", "3", "-2", level(kelda::kPriDataBase)},
        {"PriFill", "3", "-2", level(kelda::kPriFill)},
        {"DebugBreakpoint", "4", "2", [&] { return int64_t{s.debug_breakpoints.Get()}; }},
        {"DebugThreadBreakpoint", "4", "2", [&] { return int64_t{s.debug_thread_breakpoints.Get()}; }},
    };
    // Each pass from a fresh process's settings; a raised background block
    // and the input path's copy of a switch go with them.
    const auto fresh = [&] {
        // passive_self_continue defaults to 1, and the input path's copy is set back to true with
        // it. A block raised by Commit is lowered first, so every pass starts from the same state.
        if (s.commit_raised.Get() != 0) kelda::LowerBackgroundBlock();
        kelda::RestoreSettingsForTest();
        kelda::InputPass().passiveSelfContinue.store(true);
    };
    // Four passes per case. The value with the key absent; the refused value alone, which must
    // equal the absent value; the taken value, which must differ from it or the case proves
    // nothing; and the taken value followed by the refused one, which must keep the taken value.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.refused);
        fresh();
        Run({});
        const int64_t absent = c.value();
        fresh();
        EXPECT_FALSE(Run({{c.key, c.refused}}).empty()) << "the value was not refused";
        EXPECT_EQ(c.value(), absent) << "a refused value changed the default";
        fresh();
        Run({{c.key, c.taken}});
        const int64_t taken = c.value();
        ASSERT_NE(taken, absent) << c.taken << " is the default: the case shows nothing";
        fresh();
        Run({{c.key, c.taken}, {c.key, c.refused}});
        EXPECT_EQ(c.value(), taken) << "a refused value undid the line before it";
    }
    fresh();
}

// The defaults a section without these keys leaves. file_naming -1 and kPriorityNotGiven mean the
// key was not given, and the configuration version defaults to the library's own.
TEST_F(IniMain, DefaultsOfTheStartOnlySwitches) {
    Run({});
    auto& s = Settings();
    EXPECT_EQ(s.aggregate_on_proc0.Get(), 1);
    EXPECT_EQ(s.passive_self_continue.Get(), 1);
    EXPECT_EQ(s.auto_test.Get(), 1);
    EXPECT_EQ(s.status_not_ready.Get(), 1);
    EXPECT_EQ(s.file_naming.Get(), -1);
    EXPECT_EQ(s.priority.Get(), kelda::kPriorityNotGiven);
    EXPECT_EQ(s.config_version.Get(), kelda::KeldaSettings::LibraryVersion());
    EXPECT_EQ(s.raw_flush_period_ms.Get(), 60000);
}

TEST_F(IniMain, SaveAndFlushPeriodsReachTheInputPathAndTheFiles) {
    // The destructor runs however the test ends, setting the input path's period and both file
    // flush periods back to the values it stores.
    struct Restore {
        ~Restore() {
            kelda::InputPass().savePeriod.store(60);
            ::g_file_flush_period_ms[0].store(0xFFFFFFFFu);
            ::g_file_flush_period_ms[1].store(0xFFFFFFFFu);
        }
    } restore;
    // The raw flush period follows SavePeriod (5 s gives 5000 ms), while the second period stays
    // 0, which is off.
    Run({{"SavePeriod", "5s"}});
    EXPECT_EQ(kelda::InputPass().savePeriod.load(), 5);
    EXPECT_EQ(::g_file_flush_period_ms[0].load(), 5000u);  // the save period's
    EXPECT_EQ(::g_file_flush_period_ms[1].load(), 0u);     // off
    // A reload takes the new values, given or not.
    Run({{"SavePeriod", "20s"}, {"RawFlushPeriod", "2s"}, {"DezaFlushPeriod", "1m"}}, 0);
    EXPECT_EQ(kelda::InputPass().savePeriod.load(), 20);
    EXPECT_EQ(::g_file_flush_period_ms[0].load(), 2000u);
    EXPECT_EQ(::g_file_flush_period_ms[1].load(), 60000u);
    Run({}, 0);
    EXPECT_EQ(kelda::InputPass().savePeriod.load(), 60);
    EXPECT_EQ(::g_file_flush_period_ms[0].load(), 60000u);
}

TEST_F(IniMain, PassiveSelfContinueReachesTheInputPath) {
    // Both passes are first reads, and the setting and the input path's flag move together each
    // time.
    Run({{"PassiveSelfContinue", "Nie"}});
    EXPECT_EQ(Settings().passive_self_continue.Get(), 0);
    EXPECT_FALSE(kelda::InputPass().passiveSelfContinue.load());
    Run({{"PassiveSelfContinue", "Yes"}});
    EXPECT_TRUE(kelda::InputPass().passiveSelfContinue.load());
}

// "file, database": the group name is the file's base name without directory or extension,
// upper-cased ("D:\cfg\Mill.def" gives MILL). The database is upper-cased, and left empty when not
// given. Warunki names a conditions file.
TEST_F(IniMain, VariablesSectionsAndConditionsFiles) {
    Run({{"Variables", "D:\\cfg\\Mill.def, sql1"},
         {"Variables", "/conf/Boiler_House.vars"},
         {"Warunki", "plant.cnd"}});
    ASSERT_EQ(ini.VarSections().size(), 2u);
    EXPECT_EQ(ini.VarSections()[0].file_name, "D:\\cfg\\Mill.def");
    EXPECT_EQ(ini.VarSections()[0].group_name, "MILL");
    EXPECT_EQ(ini.VarSections()[0].database, "SQL1");
    EXPECT_EQ(ini.VarSections()[1].group_name, "BOILER_HOUSE");
    EXPECT_EQ(ini.VarSections()[1].database, "");
    EXPECT_EQ(ini.ConditionsFiles(), Strings{"plant.cnd"});
}

// The first item is paired with each item after it. An item missing gives "<NONE>" ("B,,C" gives
// B/<NONE> and B/C), the 17-character item is dropped, and an empty value adds nothing.
TEST_F(IniMain, RemoteReadAccessPairs) {
    Run({{"RemoteReadAccess", "A"},
         {"ZezwolenieOdczytu", "B,,C"},
         {"ZakazOdczytu", "D,12345678901234567,E"},
         {"RemoteReadAccess", ""}});
    EXPECT_EQ(sink.access, (Strings{"A/<NONE>", "B/<NONE>", "B/C", "D/E"}));
}

// Each declaring keyword reaches the sink with its kind and argument: a mode letter (or 0) for the
// archive lists, 1 or 2 for backup and synchronisation, 8 or 4 for the time conventions, and a
// quality mask for the store keys. BackupPath only sets a flag.
TEST_F(IniMain, DeclaringKeywordsReachTheSinkWithTheirArguments) {
    Run({{"Archives", "G1"},
         {"ArchiwumDoZapisu", "G2"},
         {"SlaveArchives", "G3"},
         {"ReadArchives", "G4"},
         {"Merging", "G5"},
         {"BezUzupelniania", "G6"},
         {"NetArchives", "G7"},
         {"Backup", "b"},
         {"Synchronize", "s"},
         {"UTCTime", "u"},
         {"CzasLokalny", "l"},
         {"StoreGood", "g"},
         {"ZapisujNiepewne", "n"},
         {"StoreBad", "z"},
         {"StoreAll", "w"},
         {"Agregaty", "a"},
         {"Master", "m"}});
    using D = RecordingSink::Decl;
    EXPECT_EQ(sink.decls,
              (std::vector<D>{{IniDecl::kArchiveList, 0, "G1"},
                              {IniDecl::kArchiveList, 'W', "G2"},
                              {IniDecl::kArchiveList, 'S', "G3"},
                              {IniDecl::kArchiveList, 'R', "G4"},
                              {IniDecl::kArchiveList, 'M', "G5"},
                              {IniDecl::kArchiveList, 'L', "G6"},
                              {IniDecl::kArchiveList, 'N', "G7"},
                              {IniDecl::kBackup, 1, "b"},
                              {IniDecl::kBackup, 2, "s"},
                              {IniDecl::kTimeConvention, 8, "u"},
                              {IniDecl::kTimeConvention, 4, "l"},
                              {IniDecl::kStoreQuality, 0xC0, "g"},
                              {IniDecl::kStoreQuality, 0x40, "n"},
                              {IniDecl::kStoreQuality, 0x00, "z"},
                              {IniDecl::kStoreQuality, 0xFF, "w"},
                              {IniDecl::kAggregates, 0, "a"},
                              {IniDecl::kMaster, 0, "m"}}));
    EXPECT_FALSE(ini.BackupPathFlag());
    Run({{"BackupPath", "/backup"}});
    EXPECT_TRUE(ini.BackupPathFlag());
}

// Commit "No" raises the background block once however often it is given, and "Yes" lowers it
// again once, clearing commit_raised.
TEST_F(IniMain, CommitRaisesTheBackgroundBlockOnce) {
    const int32_t before = kelda::BackgroundBlockCount();
    Run({{"Commit", "No"}, {"Commit", "No"}});
    EXPECT_EQ(kelda::BackgroundBlockCount(), before + 1);
    Run({{"Commit", "Yes"}, {"Commit", "Yes"}});
    EXPECT_EQ(kelda::BackgroundBlockCount(), before);
    EXPECT_EQ(Settings().commit_raised.Get(), 0);
}

// Each error line ends with "[key = value]" as written in the section. ErrorCount is not reset
// between passes: it goes from 2 to 3.
TEST_F(IniMain, ErrorLinesCarryKeyAndValueAndAreCounted) {
    const Strings errors = Run({{"NetDiag", "perhaps"}, {"Unknown_Key", "v, w"}});
    EXPECT_EQ(errors, (Strings{"You must give Yes/No (given:perhaps) [NetDiag = perhaps]",
                               "Illegal declaration [Unknown_Key = v, w]"}));
    EXPECT_EQ(ini.ErrorCount(), 2);
    Run({{"Other", "1"}});
    EXPECT_EQ(ini.ErrorCount(), 3);
}

// An empty Debug value is taken without an error, and the keys after it are still read.
TEST_F(IniMain, AnEmptyValueDoesNotSpoilTheKeysAfterIt) {
    const Strings errors = Run({{"Debug", ""}, {"APIDiag", "Yes"}, {"SavePeriod", "10s"}});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(Settings().api_diag.Get(), 1);
    EXPECT_EQ(Settings().save_period.Get(), 10);
}

}  // namespace
