// Sample records: DataRec is one sample in memory; DataRecX adds the tick
// stamp of its last write; RecSeries keeps the last samples of a variable in a
// ring addressed by an ever-growing counter, so that a reader can walk forward
// without copying.
//
// No locks here: a variable's input series is guarded by the input lock, its
// other series by the data lock.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>

#include "common/Bremtime.h"
#include "storage/Kelnum.h"

namespace kelda {

static_assert(std::endian::native == std::endian::little,
              "the sample forms below are little-endian images");

// Quality in the low byte of a sample status.
constexpr uint32_t kStatusGood = 192;
// Status of a ring slot that was never written.
constexpr uint32_t kStatusNew = 0x204020;
// Read status of an empty record: "Data not ready yet".
constexpr uint16_t kReadStatusEmpty = 9;

// External sample forms of the read and write calls.
// 32-bit sample: time, 4-byte value form, read status.
struct KeldaSample {
    uint32_t time;
    KeldaShort value;
    uint32_t read_status;
};
static_assert(sizeof(KeldaSample) == 12);

// 32-bit sample with status: time, 4-byte value form, read status, status.
struct KeldaSample16 {
    uint32_t time;
    KeldaShort value;
    uint16_t read_status;
    uint16_t status;
};
static_assert(sizeof(KeldaSample16) == 12);

// 64-bit sample: time, status, read status, 8-byte value form.
struct KeldaSample64 {
    uint32_t time;
    uint16_t status;
    uint16_t read_status;
    KeldaValue value;
};
static_assert(sizeof(KeldaSample64) == 16);

struct DataRec {
    ArcTime time = 0;
    KeldaValue value{};
    const KeldaTypeClass* type = KeldaTypeClass::TypeOf(0);
    uint32_t status = kStatusGood;  // low byte: quality (192 good, 0 bad)
    uint16_t read_status = kReadStatusEmpty;

    DataRec() = default;
    // The empty record of a code (codes >= 16 give the code-0 type).
    explicit DataRec(int code) : type(KeldaTypeClass::TypeOf(code)) {}

    // Time 0, value 0, status 192, read status 9; keeps the type.
    void Clear();
    // Takes the time of r and the other fields from the arguments.
    void Set(const DataRec& r, const TypedValue& v, uint32_t new_status, uint16_t new_read_status);
    TypedValue Value() const { return TypedValue{value, type}; }

    static bool Equals(const DataRec& a, const DataRec& b);

    // From the external forms with the variable's value type code. A non-zero
    // read status makes the status 0 (bad).
    static DataRec FromSample(const KeldaSample& s, int code);
    static DataRec FromSample16(const KeldaSample16& s, int code);
    static DataRec FromSample64(const KeldaSample64& s, int code);
    void ToSample(KeldaSample* out) const;
    void ToSample16(KeldaSample16* out) const;
    void ToSample64(KeldaSample64* out) const;
};

// A DataRec with the system tick count (ms) of its last write; 0 when new.
struct DataRecX : DataRec {
    uint32_t stamp = 0;

    // A ring slot in its new state: status 0x204020, read status 9.
    explicit DataRecX(int code = 0) : DataRec(code) { status = kStatusNew; }
};

class RecSeries {
public:
    // capacity 0 is taken as 1.
    explicit RecSeries(uint32_t capacity);

    // Stores a sample, stamped with the current tick count. A sample with the
    // time of the last record, not yet passed by the reader, replaces it when
    // the status is the same (or is dropped when nothing changed at all).
    DataRecX* Add(const DataRec& r, const TypedValue& v, uint32_t status, uint16_t read_status);
    DataRecX* AddStamped(const DataRec& r, const TypedValue& v, uint32_t status,
                         uint16_t read_status, uint32_t stamp);

    // Record n, or null when it is not (or no longer) held.
    DataRecX* GetByCounter(uint32_t n);
    // The record i places after the read position, or null.
    DataRecX* GetRelative(int32_t i);
    // Number of the oldest held record; 0 when none was written.
    uint32_t OldestCounter() const;
    // Sets the read position (0 counts as 1); returns new minus old.
    int32_t SetReadPosition(uint32_t n);
    // Moves the read position past every held record up to time t (0: only up
    // to the oldest held record) and returns it.
    uint32_t SkipUpTo(ArcTime t);

    uint32_t Capacity() const { return capacity_; }
    uint32_t Counter() const { return counter_; }
    uint32_t ReadPosition() const { return read_position_; }
    // The ring's storage, for a prefetch (the ring is made once, with the
    // series).
    const DataRecX* Ring() const { return ring_.get(); }

private:
    DataRecX& Slot(uint32_t n) { return ring_[n % capacity_]; }

    std::unique_ptr<DataRecX[]> ring_;
    uint32_t capacity_;
    uint32_t counter_ = 0;
    uint32_t read_position_ = 1;
};

}  // namespace kelda
