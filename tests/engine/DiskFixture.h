// Set-up of the housekeeping tests: groups and variables (the variable
// fixture), a disk that answers free space and file systems (the file-group
// fixture's, on a real temporary directory unless a test asks for memory), a
// test clock for the tick count and a settable archive clock, UTC as the
// local zone, and a clean stop phase.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "storage/ArcIo.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "variables/DbQueueLink.h"
#include "variables/FileGrp.h"
#include "variables/FileGrpFixture.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarFixture.h"

namespace disk_test {

// A database queue that records the trims asked of its driver.
class FakeQueue : public kelda::DbQueueLink {
public:
    FakeQueue(int32_t lower, int32_t upper) : lower_(lower), upper_(upper) {}
    int32_t LimitLower() const override { return lower_; }
    int32_t LimitUpper() const override { return upper_; }
    // Each variable set up gets its own key, as a driver's archive handle.
    bool SetUpVar(const kelda::DbVarSetUp& var) override {
        key_ = 0x100 + static_cast<uint32_t>(names.size());
        names.emplace_back(var.name);
        return true;
    }
    uint32_t RecordArea() override { return key_; }
    void RemoveOlder(uint32_t key, double date_time) override {
        removed.emplace_back(key, date_time);
    }
    std::vector<std::u16string> names;
    std::vector<std::pair<uint32_t, double>> removed;

private:
    int32_t lower_, upper_;
    uint32_t key_ = 0;
};

// 2020-06-01 00:00:00 as an archive time.
constexpr uint32_t kNow = 1275350400;

class DiskFixture : public var_test::VarTest {
protected:
    explicit DiskFixture(filegrp_test::Backing backing = filegrp_test::Backing::kRealDir)
        : disk(backing), fs_scope(&disk), os_scope(&disk) {
        kelda::SetStopPhase(0);
        SetClock(kNow);
    }
    ~DiskFixture() override {
        // Files close through the disk: the groups go before it does.
        {
            kelda::FileLock lock;
            for (kelda::GRP* g : kelda::GRP::All()) {
                for (kelda::VAR* v : g->Vars()) v->trend = PTREND();
            }
        }
        kelda::GRP::DeleteAll();
        FILEGRP::ForgetAllGroups();
        SetArchiveMergeState(0);
        kelda::SetStopPhase(0);
        kelda::SetArchiveSeconds(0, 0);
    }

    // The archive clock (local = UTC here).
    static void SetClock(uint32_t t) { kelda::SetArchiveSeconds(t, t); }

    // A writing group with its file group in /d1/<name>; H limits in days.
    kelda::GrpRaw* WritingGroup(const std::string& name, int32_t h_min, int32_t h_max,
                                char access = 'W') {
        FILEGRP* fg = FILEGRP::Create(2, 'W', name, "", "/d1/" + name, nullptr);
        fg->SetLimits('H', h_min, h_max);
        fg->SetPars(2, 1, 1, 0, 0);
        kelda::GrpRaw* g = Group(name, "WRN", access);
        g->OpenFiles();
        return g;
    }
    kelda::VAR* CircularVar(kelda::GRP* g, const std::u16string& name, char kind,
                            int32_t length) {
        kelda::VAR* v = Make(g, name, kind);
        v->SetRetention(length);
        return v;
    }

    filegrp_test::ScopedZone zone{"UTC0"};
    platform::TestClock clock{kelda::ArcTimeToFileTime(kNow), 5000};
    filegrp_test::FakeDisk disk;
    arcio::ScopedFileSystem fs_scope;
    ScopedFileGrpOs os_scope;
};

}  // namespace disk_test
