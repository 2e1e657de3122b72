// The synchronisation job of a "Synchro" definition on real DEZUR databases:
// its cycles and their messages (203, 204, 205), due steps during a cycle,
// stop during a cycle and while waiting, destruction without a resume and
// under a running copy, a source that failed to open, the exported request
// that runs it, and the read definition of an undeclared source.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DbFixture.h"
#include "database/DbSynchro.h"
#include "engine/Bkup.h"
#include "engine/Ini.h"
#include "engine/IniDecl.h"
#include "include/kelda.h"

using namespace db_test;
using kelda::BKUP;
using kelda::DBSynchro;

namespace {

constexpr int64_t kBase = 1275393600;
constexpr int32_t kDepths[BKUP::kDepths] = {-1, -1, -1, -1, 0};

class DbSynchroTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        dir_ = std::filesystem::temp_directory_path() / ("kelda-sync-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = dir_.string() + "/";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    kelda::PDBQUEUE Queue(const std::string& key, const std::string& path) {
        kelda::DbDeclaration d = Declaration(key, "DEZUR", path);
        return kelda::DBQUEUE::MakeNew(d);
    }
    // A definition SRC -> DST on two DEZUR files; the source gets rows.
    std::unique_ptr<BKUP> Job(int64_t rows, const std::string& sourcePath = "") {
        auto job = std::make_unique<BKUP>(BKUP::kSynchro, "SRC", "DST", 0, 0, false, kDepths, 3);
        job->sourceQueue = Queue("SRC", sourcePath.empty() ? path_ : sourcePath);
        job->targetQueue = Queue("DST", path_);
        if (rows > 0) Fill(rows);
        return job;
    }
    // Rows of variable V in the source (or, with none, only the variable in
    // the target, so a cycle's first write is a store of rows).
    void Fill(int64_t rows, const std::string& db_name = "SRC_db") {
        void* module = nullptr;
        const uint8_t options[14] = {};
        BRDB* db = kelda::LoadDriver({"DEZUR", "SRC", db_name, path_, options}, &module);
        ASSERT_EQ(db->openFailed, 0);
        DbVariant templ;
        templ.SetInt(BRDB_VT_R8, 0);
        BRDB_ARC_PARS pars;
        pars.kind = 'B';
        const uint32_t arc = db->SetArc(db->SetVar("V", &templ, 1), &pars);
        std::vector<DBValueRecord> recs;
        for (int64_t i = 0; i < rows; ++i) recs.push_back(Record(kBase + i, static_cast<double>(i)));
        for (size_t i = 0; i < recs.size(); i += 1000) {
            const int32_t n = static_cast<int32_t>(std::min<size_t>(1000, recs.size() - i));
            std::vector<uint32_t> targets(static_cast<size_t>(n), arc);
            ASSERT_EQ(db->BulkStore(targets.data(), recs.data() + i, n, kBrdbBulkTag), 0);
        }
        kelda::UnloadDriver(&module, &db);
    }
    int64_t TargetRows() {
        const Rows r = SqliteQuery(path_ + "DST_db.sqlite", "SELECT count(*) FROM kelda_record");
        return r.empty() ? -1 : std::stoll(r[0][0]);
    }
    // Lines of the log that contain the text.
    size_t Lines(const std::string& text) {
        const auto lines = log.LogLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    bool LineWith(const std::string& a, const std::string& b) {
        for (const std::string& l : log.LogLines())
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
        return false;
    }

    // Holds the target's write lock: a cycle's store waits (and retries)
    // until Release.
    class WriteBlock {
    public:
        explicit WriteBlock(const std::string& file) {
            sqlite3_open(file.c_str(), &db_);
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        }
        ~WriteBlock() { Release(); }
        void Release() {
            if (db_ == nullptr) return;
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
            db_ = nullptr;
        }

    private:
        sqlite3* db_ = nullptr;
    };

    std::filesystem::path dir_;
    std::string path_;
};

const char kStart[] = "SYNC: Start of DST with SRC synchronization";
const char kEnd[] = "SYNC: End of DST with SRC synchronization";

TEST_F(DbSynchroTest, ACycleCopiesAndLogsItsCountAndASecondCopiesNone) {
    auto job = Job(2500);
    DBSynchro s(*job);
    ASSERT_TRUE(s.ResumeThread());
    ASSERT_TRUE(Eventually([&] { return Lines("DST <- SRC synchronization start") == 1; }));
    s.Wake();
    ASSERT_TRUE(Eventually([&] { return Lines(kEnd) == 1; }));
    EXPECT_EQ(Lines(kStart), 1u);
    EXPECT_TRUE(LineWith(kEnd, "(2500 records)"));
    EXPECT_EQ(TargetRows(), 2500);
    // All copied: no progress line.
    s.LogProgress();
    EXPECT_EQ(Lines("records copied)"), 0u);
    s.Wake();
    ASSERT_TRUE(Eventually([&] { return Lines(kEnd) == 2; }));
    EXPECT_TRUE(LineWith(kEnd, "(0 records)"));
}

TEST_F(DbSynchroTest, TwoDueStepsDuringACycleGiveExactlyOneMore) {
    auto job = Job(5000);
    Fill(0, "DST_db");
    DBSynchro s(*job);
    ASSERT_TRUE(s.ResumeThread());
    WriteBlock block(path_ + "DST_db.sqlite");
    s.Wake();
    ASSERT_TRUE(Eventually([&] { return Lines(kStart) == 1; }));
    s.Wake();
    s.Wake();
    // While the cycle runs (held at its first store), the progress line
    // tells what remains.
    ASSERT_TRUE(Eventually([&] { return s.TargetDriver()->SynchroRemaining() == 5000; }));
    s.LogProgress();
    EXPECT_TRUE(LineWith("SYNC: DST with SRC synchronization (0 of 5000 records copied)", ""));
    block.Release();
    ASSERT_TRUE(Eventually([&] { return Lines(kEnd) == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Lines(kStart), 2u);
    EXPECT_EQ(Lines(kEnd), 2u);
    EXPECT_EQ(TargetRows(), 5000);
}

TEST_F(DbSynchroTest, StopDuringACycleCancelsItAndTheNextWakeEndsTheThread) {
    auto job = Job(20000);
    Fill(0, "DST_db");
    DBSynchro s(*job);
    ASSERT_TRUE(s.ResumeThread());
    WriteBlock block(path_ + "DST_db.sqlite");
    s.Wake();
    ASSERT_TRUE(Eventually([&] { return Lines(kStart) == 1; }));
    s.Stop();
    block.Release();
    ASSERT_TRUE(Eventually([&] { return Lines(kEnd) == 1; }));
    EXPECT_LT(TargetRows(), 20000);
    EXPECT_EQ(Lines("synchronization stop"), 0u);  // Stop does not wake the thread
    s.Wake();
    ASSERT_TRUE(Eventually([&] { return Lines("DST <- SRC synchronization stop") == 1; }));
    EXPECT_EQ(Lines(kStart), 1u);
}

TEST_F(DbSynchroTest, StopWhileWaitingWritesNothingUntilTheNextWake) {
    auto job = Job(10);
    DBSynchro s(*job);
    ASSERT_TRUE(s.ResumeThread());
    ASSERT_TRUE(Eventually([&] { return Lines("synchronization start") == 1; }));
    s.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Lines("synchronization stop"), 0u);
    s.Wake();
    ASSERT_TRUE(Eventually([&] { return Lines("synchronization stop") == 1; }));
    EXPECT_EQ(Lines(kStart), 0u);
    EXPECT_EQ(TargetRows(), 0);
}

TEST_F(DbSynchroTest, AJobNeverResumedIsDestroyedCleanlyAndItsDueStepsWakeNothing) {
    auto job = Job(10);
    {
        DBSynchro s(*job);
        EXPECT_FALSE(s.Resumed());
        s.Wake();
        s.LogProgress();
    }
    EXPECT_EQ(Lines("synchronization start"), 0u);
    EXPECT_EQ(Lines(kStart), 0u);
    EXPECT_EQ(TargetRows(), 0);
}

TEST_F(DbSynchroTest, DestructionUnderARunningCopyCancelsAndWaitsForTheThread) {
    auto job = Job(20000);
    Fill(0, "DST_db");
    auto s = std::make_unique<DBSynchro>(*job);
    ASSERT_TRUE(s->ResumeThread());
    auto block = std::make_unique<WriteBlock>(path_ + "DST_db.sqlite");
    s->Wake();
    ASSERT_TRUE(Eventually([&] { return Lines(kStart) == 1; }));
    std::atomic<bool> gone{false};
    std::thread destroyer([&] {
        s.reset();
        gone.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    block.reset();
    destroyer.join();
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(Lines(kEnd), 1u);
    EXPECT_LE(TargetRows(), 1000) << "a cancelled copy ends within one transaction";
    // The thread had ended (its last line written) when the job was gone.
    EXPECT_EQ(Lines("DST <- SRC synchronization stop"), 1u);
}

TEST_F(DbSynchroTest, ASourceThatFailedToOpenLogsEachCycleWithNoRecords) {
    // A folder that cannot be made: below a device, not a folder.
    auto job = Job(0, "/dev/null/dir/");
    DBSynchro s(*job);
    EXPECT_NE(s.SourceDriver()->openFailed, 0);
    ASSERT_TRUE(s.ResumeThread());
    for (size_t cycle = 1; cycle <= 2; ++cycle) {
        s.Wake();
        ASSERT_TRUE(Eventually([&] { return Lines(kEnd) == cycle; }));
        EXPECT_EQ(Lines(kStart), cycle);
    }
    EXPECT_TRUE(LineWith(kEnd, "(0 records)"));
}

TEST_F(DbSynchroTest, TheExportedRequestRunsTheJobOfItsNames) {
    auto& queue = kelda::BackupQueue();
    queue.push_back(Job(100));
    BKUP& job = *queue.back();
    // As the preparation makes and resumes it.
    job.synchro = std::make_unique<DBSynchro>(job);
    job.synchro->Resume();
    ASSERT_TRUE(Eventually([&] { return Lines("synchronization start") == 1; }));
    kelda::TickAllBackups();  // not due
    EXPECT_EQ(KELDA_SYNCHRO("SRC", "OTHER"), 0);
    kelda::TickAllBackups();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Lines(kStart), 0u);
    EXPECT_EQ(KELDA_SYNCHRO("SRC", "DST"), 1);
    kelda::TickAllBackups();
    ASSERT_TRUE(Eventually([&] { return Lines(kEnd) == 1; }));
    EXPECT_EQ(TargetRows(), 100);
    kelda::DeleteAllBackups();
}

TEST_F(DbSynchroTest, AnUndeclaredSourceGetsItsReadDefinitionUnderTheTargetsNames) {
    ASSERT_TRUE(kelda::DeclareDatabase(kelda::TheIni(), Declaration("DST", "DEZUR", path_)));
    kelda::SetDbSynchroFactory(nullptr);
    BKUP job(BKUP::kSynchro, "PLANT", "DST", 0, 0, false, kDepths, 3);
    job.Prepare();
    const kelda::DbDeclaration* d = kelda::FindDatabaseDeclaration("PLANT\\DST");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->driver, "VURIZ");
    EXPECT_EQ(d->mode, 'R');
    EXPECT_EQ(d->path, "PLANT");     // the source's database on the default connection
    EXPECT_EQ(d->name, "DST_db");    // under the target's database name
    EXPECT_TRUE(job.sourceQueue);
    EXPECT_EQ(kelda::FindDatabaseDeclaration("PLANT\\DEZUR"), nullptr);
}

}  // namespace
