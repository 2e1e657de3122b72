// Set-up of the input-path tests: a manager whose single reads answer what
// the test set, a recorder in place of the write path that keeps every sample
// and marker (and moves the variable's last-sample fields as the write path
// does), a recording database queue, and a pass driver that plays the
// data-acquisition thread's per-second duties.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "VarFixture.h"
#include "storage/Utckelda.h"
#include "variables/VarInput.h"
#include "variables/WriteList.h"

namespace var_test {

// One reading the fake manager answers to a single read.
struct FakeReading {
    uint32_t time = 0;
    int16_t ticks = 0;
    uint16_t status = 0xC0;
    double value = 0.0;
    int result = 0;
};

// A link record whose single reads answer queued readings and whose driver
// flags the test sets.
class ReadingVar : public FakeVar {
public:
    using FakeVar::FakeVar;
    int ReadCurrent(BrmenValueRec* rec) override { return Answer(&current, rec, "Curr"); }
    int ReadPrevious(BrmenValueRec* rec) override { return Answer(&previous, rec, "Prev"); }
    uint8_t DriverFlags() const override { return flags1; }
    uint8_t DriverFlags2() const override { return flags2; }
    void TraceDriver(bool) override { ++traced; }

    std::deque<FakeReading> current;
    std::deque<FakeReading> previous;
    std::vector<std::string> reads;
    uint8_t flags1 = BRMEN_DRIVER_EXTENDED;
    uint8_t flags2 = 0;
    uint8_t typeCode = 13;
    int traced = 0;

private:
    int Answer(std::deque<FakeReading>* q, BrmenValueRec* rec, const char* what) {
        reads.emplace_back(what);
        std::memset(rec->value, 0, 8);
        if (q->empty()) {
            rec->status = kelda::kBrmenReadFailed;
            return 2;
        }
        const FakeReading r = q->front();
        q->pop_front();
        if (r.result != 0) {
            rec->status = kelda::kBrmenReadFailed;
            return r.result;
        }
        rec->time = BrmenTimePair{r.time, r.ticks};
        rec->status = r.status;
        if (typeCode == 6) {
            const float f = static_cast<float>(r.value);
            std::memcpy(rec->value, &f, 4);
        } else {
            std::memcpy(rec->value, &r.value, 8);
        }
        return 0;
    }
};

class ReadingManager : public FakeManager {
public:
    std::unique_ptr<kelda::BrmenVar> NewVar(kelda::BrmenOwner* owner) override {
        auto v = std::make_unique<ReadingVar>(&vars, &log, owner);
        made.push_back(v.get());
        return v;
    }
    void QueueVar(kelda::BrmenVar* var) override { queued.push_back(var); }
    int QueueRead(int) override { return 0; }
    void QueueClear() override { queued.clear(); }

    std::vector<ReadingVar*> made;
    std::vector<kelda::BrmenVar*> queued;
};

// What the write path was handed.
struct Sample {
    uint32_t time;
    double value;
    uint32_t status;
    uint8_t significance;
};
struct Marker {
    uint8_t kind;
    uint32_t time;
};

// What the write path keeps of the last sample it was handed, and which the
// input store reads back.
inline void KeepLastSample(kelda::VAR* var, uint32_t time, const kelda::TypedValue& value,
                           uint16_t status) {
    var->cursor.rec.time = time;
    std::memcpy(&var->cursor.rec.value, value.value.bytes, 8);
    var->cursor.rec.type_code = static_cast<int8_t>(value.type->Code());
    var->cursor.rec.status = status;
    var->cursor.rec.result = 0;
    var->UpdateBlockState(time);
}

class RecordingSink : public kelda::VarSampleSink {
public:
    int32_t NewData(kelda::VAR* var, uint32_t time, const kelda::TypedValue& value,
                    uint16_t status, uint8_t significance) override {
        samples.push_back(Sample{time, value.type->ToDouble(value.value), status, significance});
        KeepLastSample(var, time, value, status);
        return 0;
    }
    int32_t WriteMarker(kelda::VAR* var, uint8_t kind, uint32_t time, int64_t) override {
        markers.push_back(Marker{kind, time});
        if (kind == kelda::kMarkerBreak) var->UpdateBreakState(time);
        return 0;
    }
    bool ReplaceTrendFor(kelda::VAR*, uint32_t) override { return false; }
    uint32_t StartedBufferTime(kelda::VAR*) override { return bufferStart; }
    void FlushToDatbuf(kelda::VAR*) override {
        ++flushes;
        kelda::WriteCount().flushBudget.fetch_sub(1);
    }

    std::vector<Sample> samples;
    std::vector<Marker> markers;
    uint32_t bufferStart = 0;
    int flushes = 0;
};

class RecordingQueue : public kelda::DbQueueLink {
public:
    int32_t PutNew(uint32_t, const kelda::DBValueRecord& rec) override {
        records.push_back(rec);
        return 0;
    }
    std::vector<kelda::DBValueRecord> records;
};

// 2020-06-01 12:00:00 as archive time.
constexpr uint32_t kNoon = 1275393600;

class VarInputTest : public VarTest {
protected:
    VarInputTest() {
        previousSink_ = kelda::SetVarSampleSink(&sink);
        kelda::InputPass().secondTick.store(0);
        kelda::InputPass().suspended.store(false);
        kelda::InputPass().passiveSelfContinue.store(true);
        kelda::InputPass().savePeriod.store(60);
        kelda::WriteCount().flushBudget.store(0);
        kelda::SetBrmenLink(&manager_);
        SetClock(kNoon);
    }
    ~VarInputTest() override {
        // The variables' link records refer to this manager: they go first.
        kelda::GRP::DeleteAll();
        kelda::SetBrmenLink(nullptr);
        kelda::SetVarSampleSink(previousSink_);
        kelda::InputPass().secondTick.store(0);
        kelda::InputPass().suspended.store(false);
        kelda::InputPass().passiveSelfContinue.store(true);
        kelda::SetArchiveSeconds(0, 0);
    }

    // The archive clock at a UTC second (local = UTC in these tests unless a
    // zone is set).
    static void SetClock(uint32_t utc) { kelda::SetArchiveSeconds(utc, utc); }

    // A writable UTC variable of a double known to the manager.
    kelda::VAR* MakeInput(const std::u16string& name, char kind = 'D', int32_t period = 1,
                          uint8_t type = 13, kelda::GRP* g = nullptr, uint16_t step = 1) {
        manager_.vars[name] = FakeManagerVar{type, type, 1, 0, 0, 0.0, true};
        if (g == nullptr) g = group_ != nullptr ? group_ : (group_ = Group("G"));
        kelda::ArcVarConfig c = Rec(name, kind, static_cast<uint32_t>(period), step);
        c.flags = type;
        kelda::VAR* v = nullptr;
        EXPECT_GE(kelda::VAR::CreateVar(&c, &v, g, 'W'), 0);
        if (v == nullptr) return nullptr;
        v->SetTimeConvention(8);
        v->SetState(kelda::kVarStateWritable);
        v->OpenPushes();  // what the preparation ends with
        return v;
    }
    ReadingVar* Link(kelda::VAR* v) { return static_cast<ReadingVar*>(v->BrmenLinkOf().Link()); }

    // One reading handed to the variable as the bulk read or a single read does.
    uint32_t Give(kelda::VAR* v, uint32_t time, double value, uint32_t status = 0xC0 | 0x4000,
                  uint32_t tick = 1000) {
        uint8_t bytes[8] = {};
        if (v->TypeCode() == 6) {
            const float f = static_cast<float>(value);
            std::memcpy(bytes, &f, 4);
        } else {
            std::memcpy(bytes, &value, 8);
        }
        return v->BrmenData(time, status, bytes, tick);
    }

    // One data-acquisition pass at the UTC second now.
    void Pass(uint32_t now, const std::vector<kelda::VAR*>& vars) {
        SetClock(now);
        for (kelda::VAR* v : vars) {
            v->DataTaskStep(now);
            v->DataTaskFlush(now);
        }
    }

    RecordingSink sink;
    ReadingManager manager_;
    kelda::GrpRaw* group_ = nullptr;

private:
    kelda::VarSampleSink* previousSink_;
};

}  // namespace var_test
