// A clean stop writes every reading the manager gave before it: a value
// handed to the archive just before the stop command is in the day file
// once the stop has ended, and nothing is left unwritten when the
// file-write thread ends in phase 1; nor is a record an aggregation worker
// stores while the stop goes on. The library runs in this process against
// the example plant, the stand-in manager's own changes switched off.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "PlantRun.h"
#include "WaitUtil.h"
#include "engine/Aggrtask.h"
#include "engine/Datatask.h"
#include "engine/Tasks.h"
#include "variables/FileCensus.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarDeza.h"
#include "variables/WriteList.h"

namespace {

class StopInputConcurrencyTest : public kelda_test::PlantRunTest {
protected:
    // Nothing is left for a file-write thread that has ended: no variable
    // waits on a list, and every buffer's records are in the file.
    static void ExpectNothingUnwritten() {
        EXPECT_TRUE(kelda::WriteList::Instance().Empty());
        kelda::DataLock lock;
        for (kelda::GRP* g : kelda::GRP::All()) {
            for (kelda::VAR* v : g->Vars()) {
                EXPECT_FALSE(v->HasWaitingBuffers()) << v->GetName();
                const kelda::PDATBUF b = v->CurrentDatbuf();
                if (b) {
                    EXPECT_FALSE(b->Unwritten()) << v->GetName();
                }
            }
        }
    }
};

TEST_F(StopInputConcurrencyTest, AReadingGivenJustBeforeTheStopIsInTheFile) {
    StartPlant();
    RunFor(3);
    brmen.SetRunning(0);
    // Right after a new second: the pass that would store the reading in
    // the running archive is most of a second away.
    const uint32_t before = kelda::ArchiveSecond();
    while (kelda::ArchiveSecond() == before) platform::Sleep(5);
    const uint32_t t = kelda::ArchiveSecond();
    constexpr double kGiven = 77.5;  // on the variable's 0.5 grid, outside the plant's range
    ASSERT_EQ(brmen.SetDouble("DRUM_LEVEL", 0, kGiven, 0xC0, t, 0), 0);
    ASSERT_GE(brmen.Fire("DRUM_LEVEL", 1, 1), 1);
    // Phase 1 alone: the file-write and data threads end, and phase 2 is
    // yet to free the buffers.
    KELDA_COMMAND(0x200);
    ASSERT_TRUE(housekeeping_test::Eventually([] { return !kelda::DataTaskRunning(); }));
    ExpectNothingUnwritten();
    KELDA_COMMAND(0x300);
    LeavePlant();
    ASSERT_EQ(kelda::StopPhase(), 4);

    std::vector<kelda::CensusFile> files;
    ASSERT_GE(kelda::TakeFileCensus(plant + "/data/boiler", true, &files), 1);
    int found = 0;
    for (const kelda::CensusFile& f : files) {
        for (const kelda::CensusVar& v : f.vars) {
            if (v.name != "DRUM_LEVEL") continue;
            for (const kelda::CensusSample& s : v.values)
                found += s.time == t && s.value == kGiven ? 1 : 0;
        }
    }
    EXPECT_EQ(found, 1) << "the reading of second " << t << " is not in the file";
}

// An aggregation worker that is storing a refresh's records when the stop
// begins (past the refresh's last look at the stop phase) goes on storing;
// here it is held there until the file-write thread has ended, or for a few
// seconds where that thread waits for it, then stores one record and asks
// for its flush as a refresh does.
std::atomic<int> g_late{0};  // 0 off, 1 armed, 2 holding, 3 stored
std::atomic<uint32_t> g_late_time{0};
constexpr double kLateValue = 4242.25;

void LateRefresh(kelda::VAR* var, void* buffer, int32_t capacity) {
    int armed = 1;
    kelda::VarDezaPeriodsCollection* periods = kelda::AggregatesOf(var);
    kelda::VarDeza* a = periods != nullptr && periods->Capacity() > 0 && periods->At(0) != nullptr &&
                                periods->At(0)->Capacity() > 0
                            ? periods->At(0)->At(0)
                            : nullptr;
    if (a == nullptr || !g_late.compare_exchange_strong(armed, 2)) {
        kelda::RefreshAggregates(var, buffer, capacity);
        return;
    }
    for (int ms = 0; ms < 20000 && kelda::StopPhase() < 2; ms += 5) platform::Sleep(5);
    for (int ms = 0; ms < 2000; ms += 5) {
        if (kelda::TaskHooks* t = kelda::InstalledTask(kelda::TaskKind::kFileWrite); t->Finished())
            break;
        platform::Sleep(5);
    }
    const uint32_t p = a->PeriodSeconds();
    const uint32_t t = kelda::ArchiveNow(a->GroupTimeConvention()) / p * p;
    kelda::KeldaValue v{};
    a->ValueType()->FromDouble(&v, kLateValue);
    a->WritePoint(t, 0xC0, &v);
    {
        kelda::DataLock lock;
        a->FlushToDatbuf();
    }
    var->SetDezaState(2);
    g_late_time.store(t);
    g_late.store(3);
}

TEST_F(StopInputConcurrencyTest, ARecordAnAggregationWorkerStoresDuringTheStopIsWritten) {
    struct Refresher {
        Refresher() : previous(kelda::SetAggregateRefresher(&LateRefresh)) {}
        ~Refresher() { kelda::SetAggregateRefresher(previous); }
        kelda::AggregateRefresher previous;
    } refresher;
    g_late.store(0);
    StartPlant();
    RunFor(2);
    g_late.store(1);
    ASSERT_TRUE(housekeeping_test::Eventually([] { return g_late.load() == 2; }));
    KELDA_COMMAND(0x200);
    ASSERT_TRUE(housekeeping_test::Eventually([] { return !kelda::DataTaskRunning(); }));
    EXPECT_EQ(g_late.load(), 3);
    ExpectNothingUnwritten();
    KELDA_COMMAND(0x300);
    LeavePlant();
    ASSERT_EQ(kelda::StopPhase(), 4);

    // The record is in one of the aggregate folders beside the day files.
    int found = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(plant + "/data")) {
        if (!e.is_directory()) continue;
        std::vector<kelda::CensusFile> files;
        kelda::TakeFileCensus(e.path().string(), true, &files);
        for (const kelda::CensusFile& f : files)
            for (const kelda::CensusVar& v : f.vars)
                for (const kelda::CensusSample& s : v.values)
                    found += s.time == g_late_time.load() && s.value == kLateValue ? 1 : 0;
    }
    EXPECT_EQ(found, 1) << "the late aggregate record of " << g_late_time.load() << " is not in a file";
}

}  // namespace
