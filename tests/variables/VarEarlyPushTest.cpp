// Values the manager pushes before the start has prepared the variable: the
// push registration is made when the variable is created, the preparation
// (time convention, database key) comes later, and the manager may push in
// between. Such a value waits for the preparation and is stored then, in
// its order, with what the preparation set; none is lost or stored twice.
// The same holds while the append/change call changes a running variable's
// definition: a push waits for the change or is wholly through before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "VarInputFixture.h"
#include "storage/KelEnv.h"

namespace {

using kelda::DBValueRecord;
using kelda::VAR;
using var_test::kNoon;

constexpr uint32_t kUtcGood = 0xC0 | 0x4000;
constexpr uint32_t kKey = 0x4711;

// A database queue that hands out a key once the variable is set up and
// records what is put, with the key it went to.
class KeyedQueue : public kelda::DbQueueLink {
public:
    bool SetUpVar(const kelda::DbVarSetUp&) override {
        setUp = true;
        return true;
    }
    uint32_t RecordArea() override { return setUp ? kKey : 0; }
    int VarType(std::u16string_view) override { return 13; }
    int32_t PutNew(uint32_t key, const DBValueRecord& rec) override {
        keys.push_back(key);
        records.push_back(rec);
        return 0;
    }
    bool setUp = false;
    std::vector<uint32_t> keys;
    std::vector<DBValueRecord> records;
};

class VarEarlyPushTest : public var_test::VarInputTest {
protected:
    // A pushed ("ALL") database variable of a UTC group, created as the
    // start creates it: registered with the manager, not yet prepared.
    VAR* MakePushed() {
        manager_.vars[u"DB"] =
            var_test::FakeManagerVar{13, 13, 1, 0, BRMEN_VARSTAT_PUSH, 0.0, true};
        group_ = Group("G");
        group_->Net()->useTime = 8;
        queue_ = new KeyedQueue;
        group_->SetDbQueue(kelda::PDBQUEUE::Adopt(queue_));
        kelda::ArcVarConfig c = Rec(u"DB", 'B', 1);
        c.SetAttributes(kelda::kAttrAll);
        VAR* v = nullptr;
        EXPECT_GE(VAR::CreateVar(&c, &v, group_, 'W'), 0);
        return v;
    }
    // A value as the manager pushes it: local time, good.
    static void Push(VAR* v, uint32_t time, double value) {
        uint8_t bytes[8];
        std::memcpy(bytes, &value, 8);
        VAR::BrmenPushCallback(bytes, time, 0xC0, v, 0);
    }
    static void Prepare(VAR* v) {
        kelda::FileLock lock;
        EXPECT_EQ(v->Prepare(), 0);
    }
    // Every record put: the value first + k at kNoon + first + k, under the
    // variable's key and with the UTC flag of its group.
    void ExpectStored(uint32_t first, uint32_t count) {
        ASSERT_EQ(queue_->records.size(), count);
        for (uint32_t k = 0; k < count; ++k) {
            const DBValueRecord& r = queue_->records[k];
            SCOPED_TRACE(k);
            EXPECT_EQ(queue_->keys[k], kKey);
            EXPECT_EQ(double{r.ValueStamp}, kelda::ArcTimeToDateTime(kNoon + first + k));
            EXPECT_EQ(r.Value.AsDouble(), static_cast<double>(first + k));
            EXPECT_EQ(r.SourceStatus, kUtcGood);
        }
    }

    KeyedQueue* queue_ = nullptr;
};

TEST_F(VarEarlyPushTest, APushBeforeThePreparationWaitsForItAndALaterOneGoesStraightThrough) {
    VAR* v = MakePushed();
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->BrmenLinkOf().Pushed());
    for (uint32_t k = 0; k < 3; ++k)
        Push(v, kNoon + k, k);
    EXPECT_TRUE(queue_->records.empty());
    Prepare(v);
    ExpectStored(0, 3);
    Push(v, kNoon + 3, 3);
    ExpectStored(0, 4);
    // A second opening stores nothing again.
    v->OpenPushes();
    ExpectStored(0, 4);
}

TEST_F(VarEarlyPushTest, PastTheLimitTheOldestKeptPushesGoAndAreCounted) {
    VAR* v = MakePushed();
    ASSERT_NE(v, nullptr);
    constexpr uint32_t kOver = 5;
    const uint32_t limit = static_cast<uint32_t>(VAR::kEarlyPushLimit);
    for (uint32_t k = 0; k < limit + kOver; ++k)
        Push(v, kNoon + k, k);
    Prepare(v);
    ExpectStored(kOver, limit);
    EXPECT_EQ(log.CountPrefix("DB,B-G: 5 values pushed before the variable was prepared dropped"),
              1);
}

// The manager's thread pushes while the start prepares the variable: every
// value is stored once, in order, with the key and the convention (under
// ThreadSanitizer: without touching what the preparation sets).
TEST_F(VarEarlyPushTest, PushesDuringThePreparationAreAllStoredInOrder) {
    VAR* v = MakePushed();
    ASSERT_NE(v, nullptr);
    constexpr uint32_t kValues = 3000;
    static_assert(kValues <= VAR::kEarlyPushLimit, "none dropped");
    std::atomic<uint32_t> pushed{0};
    std::thread manager([&] {
        for (uint32_t k = 0; k < kValues; ++k) {
            Push(v, kNoon + k, k);
            pushed.store(k + 1);
        }
    });
    // Some values have come before the preparation begins.
    while (pushed.load() < 100)
        std::this_thread::yield();
    Prepare(v);
    manager.join();
    ExpectStored(0, kValues);
}

// The manager's thread pushes without pause while the append/change call
// changes the definition (period and time step) again and again: every
// value is stored once, in order, and under one definition, the one in
// force when it was stored (under ThreadSanitizer: no push reads what the
// change writes).
TEST_F(VarEarlyPushTest, PushesDuringChangesAreStoredOnceUnderTheDefinitionInForce) {
    VAR* v = MakePushed();
    ASSERT_NE(v, nullptr);
    Prepare(v);
    struct Definition {
        uint32_t period;
        uint16_t step;
    };
    // Change i sets kDefinitions[i % 2]; the first is the declared one.
    constexpr Definition kDefinitions[2] = {{1, 1}, {60, 10}};
    constexpr uint32_t kChanges = 200;
    // The manager's thread runs at most this far ahead of the changes, so
    // that a change slowed by the scheduler keeps no more than the limit.
    constexpr uint32_t kAhead = 1000;
    static_assert(2 * kAhead <= VAR::kEarlyPushLimit, "none dropped");
    std::atomic<uint32_t> pushed{0};
    std::atomic<uint32_t> changes{0};
    std::atomic<bool> done{false};
    std::thread manager([&] {
        uint32_t k = 0, blockStart = 0, seen = 0;
        while (!done.load()) {
            if (k - blockStart >= kAhead) {
                if (changes.load() == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = changes.load();
                blockStart = k;
            }
            Push(v, kNoon + k, k);
            pushed.store(++k);
        }
    });
    // Values pushed when each change began and when it was through.
    std::vector<uint32_t> before(kChanges + 1, 0), after(kChanges + 1, 0);
    for (uint32_t i = 1; i <= kChanges; ++i) {
        // Some values between two changes too.
        while (pushed.load() < after[i - 1] + 10)
            std::this_thread::yield();
        const Definition& d = kDefinitions[i % 2];
        kelda::ArcVarConfig c = Rec(u"DB", 'B', d.period, d.step);
        c.SetAttributes(kelda::kAttrAll);
        before[i] = pushed.load();
        int32_t r;
        {
            kelda::FileLock lock;  // as the append/change call holds it
            r = VAR::ChangeVar(v, &c, group_, 'W');
        }
        after[i] = pushed.load();
        changes.store(i);
        EXPECT_EQ(r, 0);
        if (r != 0) break;
    }
    done.store(true);
    manager.join();

    const uint32_t count = pushed.load();
    ASSERT_EQ(queue_->records.size(), count);
    // Value k is stored under the definition of some change j, with j not
    // below that of the value before it, not below the last change through
    // before k was pushed and not above the last change begun before k was
    // through.
    uint32_t j = 0;
    bool used[2] = {false, false};
    for (uint32_t k = 0; k < count; ++k) {
        const DBValueRecord& r = queue_->records[k];
        SCOPED_TRACE(k);
        ASSERT_EQ(r.Value.AsDouble(), static_cast<double>(k));
        EXPECT_EQ(queue_->keys[k], kKey);
        EXPECT_EQ(r.SourceStatus, kUtcGood);
        int def = -1;
        for (int d = 0; d < 2; ++d)
            if (r.Period == kDefinitions[d].period / 86400.0) def = d;
        ASSERT_NE(def, -1) << r.Period;
        // The stamp is the nearest multiple of the same definition's step.
        const uint32_t step = kDefinitions[def].step;
        EXPECT_EQ(kelda::DateTimeToArcTime(r.ValueStamp) - kNoon,
                  (kNoon + k + step / 2) / step * step - kNoon)
            << "period " << kDefinitions[def].period;
        used[def] = true;
        uint32_t lo = 0, hi = 0;
        for (uint32_t i = 1; i <= kChanges; ++i) {
            if (after[i] != 0 && after[i] < k) lo = i;
            if (before[i] != 0 && before[i] <= k) hi = i;
        }
        j = std::max(j, lo);
        if (j % 2 != static_cast<uint32_t>(def)) ++j;
        ASSERT_LE(j, hi) << "stored under a definition not in force";
    }
    EXPECT_TRUE(used[0] && used[1]);
}

}  // namespace
