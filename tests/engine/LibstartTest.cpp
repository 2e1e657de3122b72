// The library start and the two-phase stop in this process, against the
// stand-ins of the host call library, the acquisition manager and the
// aggregator plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "StartFixture.h"
#include "WaitUtil.h"
#include "engine/Aggregatorlink.h"
#include "engine/Disktask.h"
#include "engine/Filetask.h"
#include "engine/Pol.h"
#include "engine/Ini.h"
#include "engine/IniDecl.h"
#include "storage/Deb.h"
#include "storage/Utckelda.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/Var.h"

namespace {

using kelda_test::FakeTask;
using kelda_test::StartTest;

constexpr uint16_t kVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;

bool HasLine(const kelda_test::LogCapture& log, const std::string& prefix) {
    return log.CountPrefix(prefix) > 0;
}

// Index of the first log line beginning with prefix, or -1.
int LineIndex(const kelda_test::LogCapture& log, const std::string& prefix) {
    const auto lines = log.LogLines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
}

TEST_F(StartTest, StartReturnsTheVersionWordAndASecondCallDoesNotStartAgain) {
    EXPECT_EQ(Initialize(), kVersion);
    EXPECT_TRUE(kelda::DataTaskRunning());
    EXPECT_EQ(kelda::StopPhase(), 0);
    // The start's own block is lowered; the initial merge's as well.
    EXPECT_EQ(kelda::BackgroundBlockCount(), 0);
    EXPECT_EQ(KELDA_LINK(), kVersion);
    EXPECT_EQ(log.CountPrefix(Msg(0)), 1);
    EXPECT_EQ(PanelCount(Msg(169)), 1);
    // The configuration's own closing line and the start's.
    EXPECT_GE(PanelCount(Msg(50)), 1);
}

TEST_F(StartTest, StopRunsBothPhasesInOrderAndEndsEveryThread) {
    ASSERT_EQ(Initialize(), kVersion);
    KELDA_COMMAND(0x100);
    EXPECT_EQ(kelda::StopPhase(), 4);
    EXPECT_FALSE(kelda::DataTaskRunning());
    EXPECT_FALSE(kelda::AnyTaskStarted());
    EXPECT_EQ(kelda::BackgroundBlockCount(), 1);  // held by the stop phase word
    EXPECT_FALSE(kelda::LogExists());
    const int stop = LineIndex(log, "Stop Kelda");
    const int p1b = LineIndex(log, "EndTasksPhase1 begin");
    const int p1e = LineIndex(log, "EndTasksPhase1 end");
    const int p2b = LineIndex(log, "EndTasksPhase2 begin");
    const int p2e = LineIndex(log, "EndTasksPhase2 end");
    ASSERT_GE(stop, 0);
    EXPECT_LT(stop, p1b);
    EXPECT_LT(p1b, p1e);
    EXPECT_LT(p1e, p2b);
    EXPECT_LT(p2b, p2e);
}

TEST_F(StartTest, TheStopJoinsTheTaskThreadsAfterTheyEnd) {
    std::vector<std::string> ended;
    std::mutex lock;
    FakeTask file("file", &ended, &lock), disk("disk", &ended, &lock),
        aggr("aggregation", &ended, &lock);
    std::vector<std::string> asked;
    file.asked = disk.asked = aggr.asked = &asked;
    FakeTask::Slot("Kelda File Write") = &file;
    FakeTask::Slot("Kelda Disk Management") = &disk;
    FakeTask::Slot("Kelda Aggregation Manager") = &aggr;
    kelda::InstallTask(kelda::TaskKind::kFileWrite, &file);
    kelda::InstallTask(kelda::TaskKind::kDiskManagement, &disk);
    kelda::InstallTask(kelda::TaskKind::kAggregationManager, &aggr);
    ASSERT_EQ(Initialize(), kVersion);
    EXPECT_EQ(file.created.load(), 1);
    EXPECT_TRUE(kelda::TaskExists(kelda::TaskKind::kFileWrite));
    KELDA_COMMAND(0x100);
    kelda::InstallTask(kelda::TaskKind::kFileWrite, nullptr);
    kelda::InstallTask(kelda::TaskKind::kDiskManagement, nullptr);
    kelda::InstallTask(kelda::TaskKind::kAggregationManager, nullptr);
    EXPECT_EQ(kelda::StopPhase(), 4);
    // The data-acquisition thread asked the file task to end in phase 1; the
    // aggregation manager and then the disk task were asked by phase 2. When
    // each one ends after its request is up to its own thread; the disk task
    // is joined last.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], "file");
    EXPECT_EQ(asked[1], "aggregation");
    EXPECT_EQ(asked[2], "disk");
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[2], "disk");
    EXPECT_EQ(file.destroyed.load(), 1);
    EXPECT_EQ(disk.destroyed.load(), 1);
    EXPECT_EQ(aggr.destroyed.load(), 1);
    EXPECT_FALSE(kelda::TaskExists(kelda::TaskKind::kFileWrite));
    EXPECT_EQ(kelda::ThreadsLeftRunning(), 0);
}

TEST_F(StartTest, AThreadThatDoesNotEndIsLeftWithWhatItUses) {
    FakeTask disk("disk");
    disk.stuck.store(true);
    FakeTask::Slot("Kelda Disk Management") = &disk;
    kelda::InstallTask(kelda::TaskKind::kDiskManagement, &disk);
    kelda::SetIniStartHook([]() -> int32_t {
        kelda::FileLock lock;
        new kelda::GrpRaw("KEPT");
        return 0;
    });
    ASSERT_EQ(Initialize(), kVersion);
    // Waits long enough for every thread that can end to end, even on a
    // loaded machine; only the stuck one and the thread waiting for it stay.
    kelda::SetPhase2Waits(100, 5);
    KELDA_COMMAND(0x100);
    EXPECT_EQ(kelda::StopPhase(), 4);
    // The data-acquisition thread waits for the disk task: both are left.
    EXPECT_EQ(kelda::ThreadsLeftRunning(), 2);
    EXPECT_TRUE(HasLine(log, "EndTasksPhase2: Kelda Disk Management did not end"));
    EXPECT_TRUE(HasLine(log, "EndTasksPhase2: Kelda Data Acquisition did not end"));
    // The disk task still runs: its object and the groups stay.
    EXPECT_EQ(disk.destroyed.load(), 0);
    EXPECT_EQ(kelda::GRP::LiveCount(), 1);
    disk.Unstick();
    for (int i = 0; i < 4000 && kelda::DataTaskRunning(); ++i) platform::Sleep(5);
    EXPECT_TRUE(disk.Finished());
    EXPECT_FALSE(kelda::DataTaskRunning());
    kelda::InstallTask(kelda::TaskKind::kDiskManagement, nullptr);
    kelda::SetTaskExists(kelda::TaskKind::kDiskManagement, false);
}

TEST_F(StartTest, PhaseOneThenPhaseTwo) {
    ASSERT_EQ(Initialize(), kVersion);
    KELDA_COMMAND(0x200);
    EXPECT_EQ(kelda::StopPhase(), 2);
    EXPECT_FALSE(kelda::VariablesConnected());
    EXPECT_EQ(log.Count("Stop Kelda"), 1);
    KELDA_COMMAND(0x300);
    EXPECT_EQ(kelda::StopPhase(), 4);
    EXPECT_EQ(log.Count("Terminate Kelda"), 1);
    EXPECT_FALSE(kelda::DataTaskRunning());
    EXPECT_FALSE(kelda::AnyTaskStarted());
}

TEST_F(StartTest, TheDiskThreadRunsFromTheStartAndEndsAtPhaseOne) {
    using housekeeping_test::Eventually;
    const int32_t left_before = kelda::ThreadsLeftRunning();
    ASSERT_EQ(Initialize(), kVersion);
    kelda::DiskTask* task = kelda::TheDiskTask();
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(kelda::TaskExists(kelda::TaskKind::kDiskManagement));
    // Running: its finished mark is down and a pass has recorded the
    // retention time.
    EXPECT_TRUE(Eventually([&] { return !task->FinishedMark() && task->RetentionStamp() != 0; }));
    KELDA_COMMAND(0x200);
    // Phase 1 ends its loop; its object stays until phase 2, and the data
    // thread ended only after it.
    EXPECT_TRUE(Eventually([] { return !kelda::DataTaskRunning(); }));
    EXPECT_TRUE(task->FinishedMark());
    EXPECT_TRUE(kelda::DiskTaskDone());
    EXPECT_EQ(kelda::TheDiskTask(), task);
    KELDA_COMMAND(0x300);
    EXPECT_EQ(kelda::StopPhase(), 4);
    EXPECT_EQ(kelda::TheDiskTask(), nullptr);
    EXPECT_FALSE(kelda::TaskExists(kelda::TaskKind::kDiskManagement));
    EXPECT_FALSE(kelda::AnyTaskStarted());
    EXPECT_EQ(kelda::ThreadsLeftRunning(), left_before);
}

TEST_F(StartTest, TheDiagnosticsThreadRunsOnlyWithAutoTestAndEndsWithTheStop) {
    struct Case {
        const char* lines;
        bool runs;
    };
    for (const Case& c : {Case{"", true}, Case{"AutoTest=No\n", false}}) {
        SCOPED_TRACE(c.lines);
        const int32_t left_before = kelda::ThreadsLeftRunning();
        WriteIni(c.lines);
        ASSERT_EQ(Initialize(), kVersion);
        EXPECT_EQ(kelda::TheDiagnosticsTask() != nullptr, c.runs);
        EXPECT_NE(kelda::TheDiskTask(), nullptr);
        KELDA_COMMAND(0x100);
        EXPECT_EQ(kelda::StopPhase(), 4);
        EXPECT_EQ(kelda::TheDiagnosticsTask(), nullptr);
        EXPECT_EQ(kelda::TheDiskTask(), nullptr);
        EXPECT_FALSE(kelda::AnyTaskStarted());
        EXPECT_EQ(kelda::ThreadsLeftRunning(), left_before);
        KELDA_DELINK();
        kelda::ResetRunState();
        kelda::RestoreSettingsForTest();
    }
}

TEST_F(StartTest, DelinkAndLinkStartAgainFromAFreshRunState) {
    ASSERT_EQ(Initialize(), kVersion);
    KELDA_COMMAND(0x200);
    // Command 0x200 was carried out by the thread, which took a block for it.
    KELDA_COMMAND(0x300);
    ASSERT_EQ(kelda::StopPhase(), 4);
    EXPECT_EQ(KELDA_DELINK(), 0);
    const int closing_lines = PanelCount(Msg(50));
    ASSERT_EQ(KELDA_LINK(), kVersion);
    EXPECT_EQ(kelda::StopPhase(), 0);
    EXPECT_EQ(kelda::BackgroundBlockCount(), 0);
    EXPECT_TRUE(kelda::VariablesConnected());
    EXPECT_TRUE(kelda::DataTaskRunning());
    EXPECT_EQ(log.CountPrefix(Msg(0)), 2);
    // The second start shows its progress again: its closing line too.
    EXPECT_GT(PanelCount(Msg(50)), closing_lines);
    // The archive clock runs again, second by second.
    const uint32_t regular = kelda::RegularSeconds();
    for (int i = 0; i < 300 && kelda::RegularSeconds() < regular + 2; ++i) platform::Sleep(10);
    EXPECT_GE(kelda::RegularSeconds(), regular + 2);
    KELDA_COMMAND(0x100);
    EXPECT_EQ(kelda::StopPhase(), 4);
    EXPECT_FALSE(kelda::DataTaskRunning());
}

TEST_F(StartTest, ALinkAfterDelinkWithoutAStopStartsNoSecondSetOfThreads) {
    ASSERT_EQ(Initialize(), kVersion);
    for (int i = 0; i < 500 && kelda::DataTaskThread() == 0; ++i) platform::Sleep(2);
    const uint32_t data_thread = kelda::DataTaskThread();
    ASSERT_NE(data_thread, 0u);
    KELDA_DELINK();
    EXPECT_EQ(KELDA_LINK(), kVersion);
    EXPECT_EQ(log.CountPrefix(Msg(0)), 1);
    EXPECT_TRUE(HasLine(log, "KELDA_LINK: Kelda still runs"));
    EXPECT_EQ(kelda::DataTaskThread(), data_thread);
}

TEST_F(StartTest, AFailedStartLinkedAgainAfterDelinkStartsCleanly) {
    kelda::SetIniStartHook([]() -> int32_t { return -1; });
    EXPECT_EQ(Initialize(), 0);
    EXPECT_EQ(Initialize(), 0);  // the stored result
    EXPECT_EQ(kelda::StopPhase(), 4);
    kelda::SetIniStartHook(nullptr);
    KELDA_DELINK();
    EXPECT_EQ(Initialize(), kVersion);
    EXPECT_EQ(kelda::StopPhase(), 0);
    EXPECT_EQ(kelda::BackgroundBlockCount(), 0);
    EXPECT_TRUE(kelda::DataTaskRunning());
}

TEST_F(StartTest, AManagerThatFailsStopsTheStartBeforeAnyThread) {
    brmen.SetNotLoadable(1);
    EXPECT_EQ(Initialize(), 0);
    brmen.SetNotLoadable(0);
    EXPECT_TRUE(HasLine(log, Msg(275)));
    EXPECT_EQ(log.Count(Msg(288)), 1);
    EXPECT_EQ(PanelCount(Msg(288)), 1);
    EXPECT_EQ(PanelCount(Msg(50)), 1);
    EXPECT_FALSE(kelda::LogExists());
    EXPECT_FALSE(kelda::AnyTaskStarted());
    EXPECT_FALSE(kelda::DataTaskRunning());
    // No stop phase ran: a failure before the configuration leaves it at 0.
    EXPECT_EQ(kelda::StopPhase(), 0);
    EXPECT_EQ(kelda::BackgroundBlockCount(), 0);
}

TEST_F(StartTest, AConfigurationFailureRunsBothPhasesWithoutHanging) {
    kelda::SetIniStartHook([]() -> int32_t { return -1; });
    EXPECT_EQ(Initialize(), 0);
    EXPECT_TRUE(HasLine(log, Msg(277)));
    EXPECT_TRUE(HasLine(log, "EndTasksPhase1 end"));
    EXPECT_TRUE(HasLine(log, "EndTasksPhase2 end"));
    EXPECT_EQ(kelda::StopPhase(), 4);
    // The second phase closed the log: 288 and 50 reach the panel only.
    EXPECT_EQ(log.Count(Msg(288)), 0);
    EXPECT_EQ(PanelCount(Msg(288)), 1);
    EXPECT_EQ(PanelCount(Msg(50)), 1);
    EXPECT_FALSE(kelda::LogExists());
    EXPECT_FALSE(kelda::AnyTaskStarted());
}

TEST_F(StartTest, CountedConfigurationErrorsDoNotFailTheStart) {
    WriteIni("RefreshDelay = lots\n");
    const int32_t before = kelda::TheIni().ErrorCount();
    EXPECT_EQ(Initialize(), kVersion);
    EXPECT_GT(kelda::TheIni().ErrorCount(), before);
}

TEST_F(StartTest, HostVersionSelectsTheHighestPackVersion) {
    struct Case {
        uint16_t host;
        uint16_t pack;
    };
    for (const Case c : {Case{0x6FF, 1}, Case{0x700, 2}}) {
        InstallHost(c.host);
        ASSERT_EQ(Initialize(), kVersion) << std::hex << c.host;
        EXPECT_EQ(kelda::HighestPackVersion(), static_cast<int16_t>(c.pack)) << std::hex << c.host;
        EXPECT_EQ(kelda::HostVersion(), c.host);
        KELDA_COMMAND(0x100);
        KELDA_DELINK();
    }
}

TEST_F(StartTest, ACommandWithOnlyTheWaitBitReturns) {
    ASSERT_EQ(Initialize(), kVersion);
    KELDA_COMMAND(0x8000);
    // And one that waits for its completion.
    KELDA_COMMAND(0x8001);
    EXPECT_GE(kelda::CompletedCommandTicket(), 1u);
}

TEST_F(StartTest, ACommandWaitingWithoutTheThreadReturns) {
    // Nothing runs: nobody would complete the command.
    const uint64_t before = kelda::CompletedCommandTicket();
    KELDA_COMMAND(0x8004);
    EXPECT_EQ(kelda::CompletedCommandTicket(), before);
}

TEST_F(StartTest, TheEndOfTheMergeHandsEveryVariableOverForWriting) {
    kelda::SetIniStartHook([]() -> int32_t {
        kelda::FileLock lock;  // creation holds the file and data locks
        auto* g = new kelda::GrpRaw("PLANT");
        g->SetOption1();
        g->Net()->access = 'W';
        for (const char16_t* name : {u"A1", u"A2"}) {
            kelda::ArcVarConfig c;
            c.SetName(name);
            c.SetKind('D');
            c.SetInterval(1);
            c.SetCount(1);
            kelda::VAR* v = nullptr;
            if (kelda::VAR::CreateVar(&c, &v, g, 'W') < 0) return -1;
            v->Prepare();
        }
        return 0;
    });
    ASSERT_EQ(Initialize(), kVersion);
    kelda::GRP* g = kelda::GRP::Find("PLANT");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->VarCount(), 2u);
    for (kelda::VAR* v : g->Vars()) {
        EXPECT_EQ(v->State(), kelda::kVarStateWritable) << v->NameA();
        EXPECT_TRUE(v->WriteAllowed()) << v->NameA();
    }
    EXPECT_EQ(kelda::MergePhase(), 2);
    // One merge state: retention of the file groups acts from here on.
    EXPECT_EQ(ArchiveMergeState(), 2);
    EXPECT_EQ(PanelCount(Msg(169)), 1);
    // The merge start asked every variable for a reading once, before the end.
    const std::vector<std::string> panel = PanelTexts();
    const auto refresh = std::find(panel.begin(), panel.end(), Msg(300));
    ASSERT_NE(refresh, panel.end());
    EXPECT_EQ(std::count(panel.begin(), panel.end(), Msg(300)), 1);
    EXPECT_LT(refresh, std::find(panel.begin(), panel.end(), Msg(169)));
}

TEST_F(StartTest, TheDataThreadMakesTheTaskWatchdogsAndTheStopClosesThem) {
    auto name_of = reinterpret_cast<int32_t (*)(int32_t, char*, uint32_t)>(
        platform::GetLibrarySymbol(kelda::CompanionLibrary("ZAVERAZ"), "ZAVERAZ_Name"));
    ASSERT_NE(name_of, nullptr);
    // The living watchdogs of a name (closed ones are gone from the library).
    auto living = [&](const std::string& wanted, int32_t below) {
        std::vector<int32_t> ids;
        for (int32_t id = 1; id < below; ++id) {
            char name[64] = {};
            if (name_of(id, name, sizeof name) == 1 && wanted == name) ids.push_back(id);
        }
        return ids;
    };
    ASSERT_EQ(Initialize(), kVersion);
    // The data thread makes both as it begins.
    ASSERT_TRUE(housekeeping_test::Eventually([] { return kelda::FileTask::WatchdogHandle() != 0; }));
    const int32_t file_dog = kelda::FileTask::WatchdogHandle();
    const int32_t below = file_dog + 100;
    EXPECT_EQ(living("Kelda File Write", below), std::vector<int32_t>{file_dog});
    EXPECT_EQ(living("Kelda Data Acquisition", below).size(), 1u);
    KELDA_COMMAND(0x100);
    EXPECT_EQ(kelda::FileTask::WatchdogHandle(), 0);
    // The data thread's last pass does not stay watched after it ended.
    EXPECT_EQ(kelda::DataPathWatchdog(kelda::DataPathDog::kDataTask).Threshold(), 0u);
    EXPECT_TRUE(living("Kelda File Write", below).empty());
    EXPECT_TRUE(living("Kelda Data Acquisition", below).empty());
}

TEST_F(StartTest, TheLibraryEntryCountsAttachesAndTheLastDetachClosesTheEvents) {
    const int32_t base = kelda::AttachCount();
    EXPECT_GE(base, 1);  // this program's own load
    ASSERT_EQ(kelda::CreateGlobalEvents(), 0);
    EXPECT_EQ(kelda::LibraryEntry(nullptr, 1, nullptr), 1);
    EXPECT_EQ(kelda::AttachCount(), base + 1);
    EXPECT_EQ(kelda::LibraryEntry(nullptr, 2, nullptr), 1);
    EXPECT_EQ(kelda::LibraryEntry(nullptr, 3, nullptr), 1);
    EXPECT_EQ(kelda::AttachCount(), base + 1);
    EXPECT_EQ(kelda::LibraryEntry(nullptr, 0, nullptr), 1);
    EXPECT_NE(kelda::GetGlobalEvent(kelda::GlobalEvent::kCommandExecuted), nullptr);
    // Down to no attach: the events go.
    for (int i = 0; i < base; ++i) kelda::LibraryEntry(nullptr, 0, nullptr);
    EXPECT_EQ(kelda::AttachCount(), 0);
    EXPECT_EQ(kelda::GetGlobalEvent(kelda::GlobalEvent::kCommandExecuted), nullptr);
    for (int i = 0; i < base; ++i) kelda::LibraryEntry(nullptr, 1, nullptr);
}

}  // namespace

namespace {

TEST_F(StartTest, FromPhaseOneOpensGiveNullAndReadsRefuseWhileWritesStillWork) {
    {
        std::ofstream def(dir.path() + "/plant.def");
        def << "X1, D, 1, 0, 1, 0\n";
    }
    WriteIni("DefaultPackVersion = 2\n"
             "WriteArchives = PLANT, STANDARD, " + dir.path() + "/data, HD30\n"
             "Variables = " + dir.path() + "/plant.def\n");
    ASSERT_EQ(Initialize(), kVersion);
    KELDA_VARH var = KELDA_VAR("X1", 'D');
    ASSERT_NE(var, nullptr);
    KELDA_CHAN chan = KELDA_OPEN("X1", 'D');
    ASSERT_NE(chan, nullptr);
    const int16_t running = KELDA_WRITE64(var, kelda::ArchiveSecond() - 5, 0xC0, 41.0);
    KELDA_COMMAND(0x200);
    ASSERT_EQ(kelda::StopPhase(), 2);
    EXPECT_EQ(KELDA_OPEN("X1", 'D'), nullptr);
    double value = 0;
    uint32_t time = 0;
    uint16_t status = 0;
    EXPECT_EQ(KELDA_READ64(chan, 0, &value, &time, &status), -108);
    // Writes are not refused by the stop: the same answer as while running.
    const int16_t stopping = KELDA_WRITE64(var, kelda::ArchiveSecond(), 0xC0, 42.0);
    EXPECT_NE(stopping, -108);
    EXPECT_EQ(stopping, running);
    KELDA_COMMAND(0x300);
    EXPECT_EQ(kelda::StopPhase(), 4);
}

}  // namespace

namespace {

TEST_F(StartTest, TheDiagnosticPartFollowsAChangedConfigurationFile) {
    WriteIni("LoopTest = No\n");
    ASSERT_EQ(Initialize(), kVersion);
    EXPECT_EQ(kelda::Settings().loop_test.Get(), 0);
    WriteIni("LoopTest = Yes\n");
    // A later modification time, whatever the file system's resolution.
    const std::string ini = dir.path() + "/brem.ini";
    std::filesystem::last_write_time(
        ini, std::filesystem::last_write_time(ini) + std::chrono::seconds(10));
    for (int i = 0; i < 500 && kelda::Settings().loop_test.Get() == 0; ++i) platform::Sleep(10);
    EXPECT_EQ(kelda::Settings().loop_test.Get(), 1);
}

}  // namespace
