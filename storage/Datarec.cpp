/*
 * Converts samples between their external 12- and 16-byte forms and the in-memory DataRec, and
 * runs RecSeries, a ring whose slot for counter n is n modulo the capacity. Writers call Add,
 * which either overwrites the newest record or advances the counter. Readers move read_position_
 * with SkipUpTo, SetReadPosition or GetRelative and fetch with GetByCounter, which refuses
 * counters the ring has already overwritten. Counting starts at 1, so counter 0 never names a
 * record.
 */
#include "storage/Datarec.h"

#include "platform/Clock.h"

namespace kelda {

void DataRec::Clear() {
    time = 0;
    value = KeldaValue{};
    status = kStatusGood;
    read_status = kReadStatusEmpty;
    // The type is looked up again from its own code instead of being reset to the code-0 type.
    type = KeldaTypeClass::TypeOf(type->Code());
}

void DataRec::Set(const DataRec& r, const TypedValue& v, uint32_t new_status,
                  uint16_t new_read_status) {
    time = r.time;
    value = v.value;
    type = v.type;
    status = new_status;
    read_status = new_read_status;
}

bool DataRec::Equals(const DataRec& a, const DataRec& b) {
    return a.time == b.time && a.type == b.type && a.value == b.value && a.status == b.status &&
           a.read_status == b.read_status;
}

DataRec DataRec::FromSample(const KeldaSample& s, int code) {
    DataRec r(code);
    r.time = s.time;
    r.type->FromShort(&r.value, s.value);
    // The 32-bit form carries a 32-bit read status; the record keeps 16 bits.
    r.read_status = static_cast<uint16_t>(s.read_status);
    // The 12-byte form has no status field: a read status of 0 counts as good (192), any other as
    // bad (0).
    r.status = s.read_status != 0 ? 0 : kStatusGood;
    return r;
}

DataRec DataRec::FromSample16(const KeldaSample16& s, int code) {
    DataRec r(code);
    r.time = s.time;
    r.type->FromShort(&r.value, s.value);
    r.read_status = s.read_status;
    // The 16-byte form carries a status, but it is kept only when the read status is 0.
    r.status = s.read_status != 0 ? 0 : s.status;
    return r;
}

DataRec DataRec::FromSample64(const KeldaSample64& s, int code) {
    DataRec r(code);
    r.time = s.time;
    r.type->FromWide(&r.value, s.value);
    r.read_status = s.read_status;
    r.status = s.read_status != 0 ? 0 : s.status;
    return r;
}

void DataRec::ToSample(KeldaSample* out) const {
    out->time = time;
    type->ToShort(value, &out->value);
    out->read_status = read_status;
}

void DataRec::ToSample16(KeldaSample16* out) const {
    out->time = time;
    type->ToShort(value, &out->value);
    out->read_status = read_status;
    out->status = static_cast<uint16_t>(status);
}

void DataRec::ToSample64(KeldaSample64* out) const {
    out->time = time;
    out->status = static_cast<uint16_t>(status);
    out->read_status = read_status;
    type->ToWide(value, &out->value);
}

RecSeries::RecSeries(uint32_t capacity)
    : ring_(new DataRecX[capacity == 0 ? 1 : capacity]), capacity_(capacity == 0 ? 1 : capacity) {}

DataRecX* RecSeries::Add(const DataRec& r, const TypedValue& v, uint32_t status,
                         uint16_t read_status) {
    return AddStamped(r, v, status, read_status, platform::GetTickCount());
}

DataRecX* RecSeries::AddStamped(const DataRec& r, const TypedValue& v, uint32_t status,
                                uint16_t read_status, uint32_t stamp) {
    DataRecX& last = Slot(counter_);
    // The reader has not passed the last record yet: a sample of the same
    // second and status replaces it instead of making a new one.
    if (read_position_ <= counter_ && r.time == last.time && status == last.status) {
        // Same type and value as well: nothing changes, not even the stamp.
        if (v.type == last.type && v.value == last.value) return &last;
        last.Set(r, v, status, read_status);
        last.stamp = stamp;
        return &last;
    }
    // The ring wraps: with capacity 4, counter 5 reuses slot 1, the slot of counter 1.
    ++counter_;
    DataRecX& slot = Slot(counter_);
    slot.Set(r, v, status, read_status);
    slot.stamp = stamp;
    return &slot;
}

DataRecX* RecSeries::GetByCounter(uint32_t n) {
    // With capacity 4 and counter 10, counters 7..10 are held; n = 6 gives 10-6 = 4 >= 4, so null.
    if (n == 0 || n > counter_ || counter_ - n >= capacity_) return nullptr;
    return &Slot(n);
}

DataRecX* RecSeries::GetRelative(int32_t i) {
    const int64_t n = int64_t{read_position_} + i;
    // The offset is added in 64 bits, so a result below 0 or above 2^32-1 gives null instead of
    // wrapping.
    if (n < 0 || n > UINT32_MAX) return nullptr;
    return GetByCounter(static_cast<uint32_t>(n));
}

uint32_t RecSeries::OldestCounter() const {
    // With capacity 4 and counter 10 this gives 10+1-4 = 7.
    if (counter_ > capacity_) return counter_ + 1 - capacity_;
    return counter_ != 0 ? 1 : 0;
}

int32_t RecSeries::SetReadPosition(uint32_t n) {
    if (n == 0) n = 1;
    const uint32_t old = read_position_;
    read_position_ = n;
    // The difference is taken unsigned and then cast, so a backward move comes out negative as
    // long as the gap stays under 2^31.
    return static_cast<int32_t>(n - old);
}

uint32_t RecSeries::SkipUpTo(ArcTime t) {
    const uint32_t oldest = OldestCounter();
    // A reader left behind the ring jumps to the oldest held record; the records it missed are
    // gone.
    if (read_position_ < oldest) read_position_ = oldest;
    if (t == 0) return read_position_;
    // Archive time is compared unsigned, so the order holds past 2^31 seconds.
    while (read_position_ <= counter_ && Slot(read_position_).time <= t)
        ++read_position_;
    return read_position_;
}

}  // namespace kelda
