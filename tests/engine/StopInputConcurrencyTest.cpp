// A clean stop writes every reading the manager gave before it: a value
// handed to the archive just before the stop command is in the day file
// once the stop has ended, and nothing is left unwritten when the
// file-write thread ends in phase 1. The library runs in this process
// against the example plant, the stand-in manager's own changes switched off.
#include <gtest/gtest.h>

#include "PlantRun.h"
#include "WaitUtil.h"
#include "engine/Datatask.h"
#include "variables/FileCensus.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/WriteList.h"

namespace {

class StopInputConcurrencyTest : public kelda_test::PlantRunTest {};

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
    // Nothing is left for a file-write thread that has ended: no variable
    // waits on a list, and every buffer's records are in the file.
    EXPECT_TRUE(kelda::WriteList::Instance().Empty());
    {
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

}  // namespace
