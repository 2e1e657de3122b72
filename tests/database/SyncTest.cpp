// SynchronizeFrom of the real drivers, engine to engine (SQLite to SQLite,
// SQLite to PostgreSQL, PostgreSQL to SQLite): a target lacking stretches and
// whole variables ends row for row equal to its source, compared with SQL;
// a second cycle copies nothing; a cancel from another thread ends a copy
// early and the next cycle completes it; copied rows that meet a row stored
// meanwhile are stored all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "hostlibs/brdbsql/brdbread.h"

using namespace db_test;

namespace {

constexpr int64_t kBase = 1275393600;

struct Direction {
    Engine from, to;
};

std::string DirName(const ::testing::TestParamInfo<Direction>& p) {
    auto n = [](Engine e) { return e == Engine::kSqlite ? std::string("Sqlite") : "Postgres"; };
    return n(p.param.from) + "To" + n(p.param.to);
}

class SyncTest : public DbTest, public ::testing::WithParamInterface<Direction> {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if ((GetParam().from == Engine::kPostgres || GetParam().to == Engine::kPostgres) &&
            !PgServer::Available())
            GTEST_SKIP() << "no PostgreSQL server: " << PgServer::Get().Reason();
        src = MakeEngineDb(GetParam().from, "_src", &dir_);
        dst = MakeEngineDb(GetParam().to, "_dst", &dir_);
        source = src.Open(&srcModule);
        target = dst.Open(&dstModule);
        ASSERT_EQ(source->openFailed, 0);
        ASSERT_EQ(target->openFailed, 0);
    }
    void TearDown() override {
        if (source != nullptr) kelda::UnloadDriver(&srcModule, &source);
        if (target != nullptr) kelda::UnloadDriver(&dstModule, &target);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    static uint32_t Archive(BRDB* db, const char* name, char kind, uint16_t vt) {
        DbVariant templ;
        templ.SetInt(vt, 0);
        BRDB_ARC_PARS pars;
        pars.kind = static_cast<uint8_t>(kind);
        pars.interval = 10;
        pars.step = 2;
        pars.typeCode = static_cast<uint32_t>(BrdbTypeCodeOfVt(vt));
        pars.convention = kind == 'P' ? 8 : 4;
        pars.parameters = "I=10";
        return db->SetArc(db->SetVar(name, &templ, 1), &pars);
    }
    static void Put(BRDB* db, uint32_t arc, int64_t from, int64_t count, int64_t step = 10) {
        std::vector<DBValueRecord> recs;
        std::vector<uint32_t> targets;
        for (int64_t i = 0; i < count; ++i) {
            const int64_t t = from + i * step;
            DBValueRecord r = Record(t, static_cast<double>(t % 9973) / 8, (t / 10) % 3 == 0 ? 0x40C0 : 0xC0);
            recs.push_back(r);
            targets.push_back(arc);
            if (recs.size() == 1000 || i + 1 == count) {
                ASSERT_EQ(db->BulkStore(targets.data(), recs.data(), static_cast<int32_t>(recs.size()),
                                        kBrdbBulkTag),
                          0);
                recs.clear();
                targets.clear();
            }
        }
    }
    // Every row of every archive, by variable name and kind, as texts.
    static Rows All(const EngineDb& d) {
        return d.Query(
            "SELECT v.name, v.vt, a.kind, a.interval_s, a.step_s, a.type_code, a.convention,"
            " a.parameters, r.t, r.stamp, r.value_stamp, r.write_stamp, r.period, r.vt, r.ivalue,"
            " r.fvalue, r.status, r.source_status FROM kelda_record r JOIN kelda_archive a ON"
            " a.id = r.archive_id JOIN kelda_variable v ON v.id = a.variable_id"
            " ORDER BY v.name, a.kind, r.t");
    }

    // Rows a cycle found missing may meet a row the target got meanwhile (its
    // own writer): the portion is stored all the same, the copy's row in place
    // of the one found, as the target's BulkStore stores it, and no error is
    // logged; stored at once, or sent while the next window is read.
    void CopiesMeetingAStoredRow(bool sent) {
        const uint32_t ta = Archive(target, "A", 'B', BRDB_VT_R8);
        Put(target, ta, kBase + 50, 1);
        std::vector<DBValueRecord> recs;
        for (int i = 0; i < 10; ++i) recs.push_back(Record(kBase + 10 * i, 1000.0 + i));
        const std::vector<uint32_t> targets(recs.size(), ta);
        const size_t logged = log.LogLines().size();
        auto* copier = static_cast<brdbsql::SyncBrdb*>(target);
        const int32_t n = static_cast<int32_t>(recs.size());
        if (sent) {
            copier->SendCopies(targets.data(), recs.data(), n);
            ASSERT_EQ(copier->CopiesStored(), 0);
        } else {
            ASSERT_EQ(copier->StoreCopies(targets.data(), recs.data(), n), 0);
        }
        const Rows got = dst.Query("SELECT t, fvalue FROM kelda_record ORDER BY t");
        ASSERT_EQ(got.size(), recs.size());
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(got[static_cast<size_t>(i)][0], std::to_string(kBase + 10 * i));
            EXPECT_DOUBLE_EQ(std::stod(got[static_cast<size_t>(i)][1]), 1000.0 + i);
        }
        EXPECT_EQ(log.LogLines().size(), logged) << log.LogLines().back();
    }

    EngineDb src, dst;
    BRDB* source = nullptr;
    BRDB* target = nullptr;
    void* srcModule = nullptr;
    void* dstModule = nullptr;

private:
    std::filesystem::path dir_;
};

TEST_P(SyncTest, TheTargetEndsRowForRowEqualToItsSource) {
    const uint32_t a = Archive(source, "A", 'B', BRDB_VT_R8);
    const uint32_t b = Archive(source, "B", 'P', BRDB_VT_I4);
    const uint32_t onlyHere = Archive(target, "T", 'B', BRDB_VT_R8);
    Put(source, a, kBase, 2500);
    Put(source, b, kBase, 1200, 7);
    // The target holds a stretch of A (and a row of its own that stays).
    const uint32_t ta = Archive(target, "A", 'B', BRDB_VT_R8);
    Put(target, ta, kBase + 5000, 300);
    Put(target, onlyHere, kBase, 5);
    ASSERT_EQ(target->SynchronizeFrom(source, 3), 0);
    EXPECT_EQ(target->SynchroCopied(), 2500 - 300 + 1200);
    EXPECT_EQ(target->SynchroRemaining(), 0);
    Rows want = All(src);
    Rows got = All(dst);
    // The target's own variable is kept and nothing else differs.
    ASSERT_EQ(got.size(), want.size() + 5);
    got.erase(std::remove_if(got.begin(), got.end(), [](const auto& r) { return r[0] == "T"; }),
              got.end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        for (size_t c = 0; c < want[i].size(); ++c) {
            // Reals as numbers: the engines print them each their own way.
            if (c >= 9 && c <= 12) {
                ASSERT_DOUBLE_EQ(std::stod(got[i][c]), std::stod(want[i][c])) << i << " " << c;
            } else if (c == 15 && want[i][c] != "NULL") {
                ASSERT_DOUBLE_EQ(std::stod(got[i][c]), std::stod(want[i][c])) << i << " " << c;
            } else {
                ASSERT_EQ(got[i][c], want[i][c]) << i << " " << c;
            }
        }
    }
    // A second cycle finds nothing to copy.
    ASSERT_EQ(target->SynchronizeFrom(source, 3), 0);
    EXPECT_EQ(target->SynchroCopied(), 0);
}

TEST_P(SyncTest, ACancelEndsACopyEarlyAndTheNextCycleCompletesIt) {
    const uint32_t a = Archive(source, "A", 'B', BRDB_VT_R8);
    const int64_t total = 30000;
    Put(source, a, kBase, total);
    // Stopped and joined however the test ends: a failed check returns at once.
    std::jthread canceller([&](std::stop_token stop) {
        while (!stop.stop_requested() && target->SynchroCopied() == 0) std::this_thread::yield();
        target->CancelSynchronize();
    });
    ASSERT_EQ(target->SynchronizeFrom(source, 3), 0);
    canceller.request_stop();
    canceller.join();
    const int32_t first = target->SynchroCopied();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, total);
    EXPECT_EQ(first % 1000, 0) << "a cancel is seen between transactions";
    EXPECT_EQ(target->SynchroRemaining(), total - first);
    ASSERT_EQ(target->SynchronizeFrom(source, 3), 0);
    EXPECT_EQ(target->SynchroCopied(), total - first);
    EXPECT_EQ(dst.Query("SELECT count(*) FROM kelda_record")[0][0], std::to_string(total));
}

TEST_P(SyncTest, CopiedRowsThatCloseABreakDeleteItAndAPartlyClosedOneStays) {
    const uint32_t a = Archive(source, "A", 'B', BRDB_VT_R8);
    const uint32_t ta = Archive(target, "A", 'B', BRDB_VT_R8);
    // The target lacks [100, 500) and [600, 1000) (interval 10); the source
    // lacks [800, 900) itself.
    Put(target, ta, kBase, 10);
    Put(target, ta, kBase + 500, 10);
    Put(target, ta, kBase + 1000, 10);
    const std::string breaks =
        "SELECT begin_t - " + std::to_string(kBase) + ", end_t - " + std::to_string(kBase) +
        ", code FROM kelda_break WHERE archive_id = " + std::to_string(ta) + " ORDER BY begin_t";
    ASSERT_EQ(dst.Query(breaks), (Rows{{"100", "500", "0"}, {"600", "1000", "0"}}));
    Put(source, a, kBase, 80);
    Put(source, a, kBase + 900, 110);
    ASSERT_EQ(target->SynchronizeFrom(source, 3), 0);
    EXPECT_EQ(target->SynchroCopied(), 80 + 110 - 10 - 10 - 10);
    EXPECT_EQ(dst.Query(breaks), (Rows{{"600", "1000", "0"}}))
        << "the closed break is gone, the one the source cannot close stays";
    // A later cycle that closes it removes it too.
    Put(source, a, kBase + 800, 10);
    ASSERT_EQ(target->SynchronizeFrom(source, 3), 0);
    EXPECT_EQ(target->SynchroCopied(), 10);
    EXPECT_EQ(dst.Query(breaks), Rows{});
}

// The archive's writer and the synchronisation job store into the same
// tables through driver objects of their own: whichever stored the rows
// around a second, a break is recorded only over seconds without a row.
TEST_P(SyncTest, BreaksAreRecordedOnlyOverSecondsThatNoObjectStored) {
    void* writerModule = nullptr;
    BRDB* writer = dst.Open(&writerModule);
    ASSERT_EQ(writer->openFailed, 0);
    const uint32_t a = Archive(source, "A", 'B', BRDB_VT_R8);
    const uint32_t wa = Archive(writer, "A", 'B', BRDB_VT_R8);
    const std::string breaks =
        "SELECT begin_t - " + std::to_string(kBase) + ", end_t - " + std::to_string(kBase) +
        " FROM kelda_break WHERE archive_id = " + std::to_string(wa) + " ORDER BY begin_t";
    // The writer stores [0, 50), the job copies [50, 100), the writer goes on.
    Put(writer, wa, kBase, 5);
    Put(source, a, kBase, 10);
    ASSERT_EQ(target->SynchronizeFrom(source, 3), 0);
    ASSERT_EQ(target->SynchroCopied(), 5);
    Put(writer, wa, kBase + 100, 230);
    EXPECT_EQ(dst.Query(breaks), Rows{}) << "the writer's row after the copied ones";
    // The writer misses [2400, 2500); the job copies them from the source.
    Put(writer, wa, kBase + 2500, 50);
    ASSERT_EQ(dst.Query(breaks), (Rows{{"2400", "2500"}}));
    Put(source, a, kBase + 100, 290);
    ASSERT_EQ(target->SynchronizeFrom(source, 3), 0);
    EXPECT_EQ(target->SynchroCopied(), 10);
    EXPECT_EQ(dst.Query(breaks), Rows{}) << "the copied rows close the hole and record none";
    // A hole that is one still records its break, whoever stores after it.
    Put(writer, wa, kBase + 3100, 1);
    EXPECT_EQ(dst.Query(breaks), (Rows{{"3000", "3100"}}));
    // Eighths print alike on both engines.
    const std::string rows = "SELECT t, fvalue, status FROM kelda_record ORDER BY t";
    Rows kept = dst.Query(rows);
    ASSERT_EQ(kept.size(), 301u);
    kept.pop_back();
    EXPECT_EQ(kept, src.Query(rows)) << "every row as the source has it";
    kelda::UnloadDriver(&writerModule, &writer);
}

// A break an older build recorded over stored rows, ending on the second a
// copy fills, is closed by that copy.
TEST_P(SyncTest, ABreakEndingOnTheFirstCopiedSecondIsClosedByTheCopy) {
    const uint32_t a = Archive(source, "A", 'B', BRDB_VT_R8);
    const uint32_t ta = Archive(target, "A", 'B', BRDB_VT_R8);
    Put(target, ta, kBase, 25);
    Put(target, ta, kBase + 260, 5);
    dst.Query("INSERT INTO kelda_break(archive_id, begin_t, end_t, code) VALUES(" + std::to_string(ta) +
              ", " + std::to_string(kBase + 10) + ", " + std::to_string(kBase + 250) + ", 0)");
    const std::string breaks = "SELECT begin_t - " + std::to_string(kBase) + ", end_t - " +
                               std::to_string(kBase) + " FROM kelda_break ORDER BY begin_t";
    ASSERT_EQ(dst.Query(breaks), (Rows{{"10", "250"}, {"250", "260"}}));
    Put(source, a, kBase, 31);
    ASSERT_EQ(target->SynchronizeFrom(source, 3), 0);
    EXPECT_EQ(target->SynchroCopied(), 1);
    EXPECT_EQ(dst.Query(breaks), Rows{});
}

TEST_P(SyncTest, CopiedRowsThatMeetAStoredRowAreStoredAsByBulkStore) {
    CopiesMeetingAStoredRow(false);
}

TEST_P(SyncTest, CopiesSentWhileTheNextWindowIsReadThatMeetAStoredRowAreStoredAsByBulkStore) {
    CopiesMeetingAStoredRow(true);
}

TEST_P(SyncTest, ASourceThatOffersNothingCopiesNothing) {
    BRDB plain;  // the base object: every listing slot answers -100
    EXPECT_EQ(target->SynchronizeFrom(&plain, 3), kBrdbNoDriver);
    EXPECT_EQ(target->SynchroCopied(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncTest,
                         ::testing::Values(Direction{Engine::kSqlite, Engine::kSqlite},
                                           Direction{Engine::kSqlite, Engine::kPostgres},
                                           Direction{Engine::kPostgres, Engine::kSqlite}),
                         DirName);

}  // namespace
