#include "storage/PackWriter.h"

#include <cmath>
#include <cstring>

#include "storage/Pack1.h"
#include "storage/PackValue.h"

namespace kelda {

using namespace packval;

PackWriter::PackWriter(const PackVar& var, Sink sink)
    : var_(var),
      sink_(std::move(sink)),
      version_(var.pack_version == 1 ? 1 : 2),
      codec_(PACK::ForVersion(version_)) {
    cur_.Init(nullptr, &var_);
}

void PackWriter::StartBlock(uint32_t time, uint64_t) {
    const int code = Canonical(var_.type_code);
    const bool v1 = version_ == 1;
    const int32_t field_a =
        v1 ? (var_.period >= 1 && var_.period <= PACK1::kMaxPeriod ? var_.period : 0) : 1;
    blk_->InitBlock(version_, var_.name, code, time, 0, field_a, v1 ? var_.resolution : 0);
    cur_.Init(blk_, &var_);
    used_ = 0;
    open_ = true;
    first_sample_ = true;
    if (v1) return;
    // Version 2 blocks carry scale and period as definition records.
    uint8_t rec[PACK::kMaxRecord];
    const bool scaled =
        IsFloatCode(code) ? AsDouble(var_.resolution) != 0 : AsInt(var_.resolution) >= 2;
    if (scaled) {
        const int n =
            codec_->EncodeSpecial(cur_, rec, true, 2, time, ToWide(code, var_.resolution));
        if (n > 0) Commit(rec, n, -1);
    }
    if (var_.period > 1) {
        const int n = codec_->EncodeSpecial(cur_, rec, used_ == 0, 1, time,
                                            static_cast<uint64_t>(var_.period));
        if (n > 0) Commit(rec, n, -1);
    }
}

int PackWriter::BuildSample(uint8_t* out, uint32_t time, uint64_t value, uint16_t status,
                            int* elide_at, uint64_t* stored, int* quantize_result) {
    int len = 0;
    *elide_at = -1;
    // The first value of a block is always stored: the reader starts from 0.
    bool changed = first_sample_ || force_;
    if (version_ == 1) {
        // A version-1 reader cannot step on from a non-finite value: restart
        // the value chain first.
        const bool float_class = StorageCode(cur_.type_code) == 6;
        if (float_class && !std::isfinite(AsFloat(ToShort(6, cur_.prev_raw)))) {
            len += codec_->EncodeSpecial(cur_, out + len, used_ + len == 0, 5, time, 0);
            changed = true;
            // The restart takes the block's scale again; a resolution changed
            // since needs its scale record once more.
            const int code = Canonical(var_.type_code);
            if (ToShort(6, cur_.scale) != ToShort(code, var_.resolution))
                len += codec_->EncodeSpecial(cur_, out + len, false, 2, time,
                                             ToWide(code, var_.resolution));
        }
        if ((cur_.rec.status & 0xFFFF) != status) {
            const int n = codec_->EncodeSpecial(cur_, out + len, used_ + len == 0, 6, time, status);
            if (n < 0) return n;
            len += n;
        }
    }
    uint64_t delta = 0;
    *quantize_result = codec_->Quantize(var_, cur_, &changed, value, stored, &delta);
    if (*quantize_result < 0 && *quantize_result != kPackFloatErr) return *quantize_result;
    const uint8_t old_flag = cur_.prev_sample_flag;
    const int n =
        codec_->EncodeRec(var_, cur_, out + len, used_ + len == 0, 0, time, status, *stored, delta);
    if (n < 0) return n;
    if (version_ == 1 && n >= 2 && out[len] == old_flag && ((out[len + 1] + 0x3F) & 0xFF) < 0x7F)
        *elide_at = len;
    return len + n;
}

void PackWriter::Commit(const uint8_t* rec, int len, int elide_at) {
    uint8_t* dst = blk_->Data() + used_;
    if (elide_at < 0) {
        std::memcpy(dst, rec, static_cast<size_t>(len));
        used_ += static_cast<uint32_t>(len);
    } else {
        // The repeated flag byte is left out; the first data byte b is stored
        // as b + 0x40, which the reader tells from a flag by its bit 7.
        std::memcpy(dst, rec, static_cast<size_t>(elide_at));
        dst[elide_at] = static_cast<uint8_t>(rec[elide_at + 1] + 0x40);
        std::memcpy(dst + elide_at + 1, rec + elide_at + 2,
                    static_cast<size_t>(len - elide_at - 2));
        used_ += static_cast<uint32_t>(len - 1);
    }
    blk_->SetUsedLength(used_);
    blk_->SetEndTime(cur_.rec.time);
    blk_->Mgr().SetValue2(blk_->block, cur_.StateCode(), cur_.prev_raw);
}

int PackWriter::Append(uint32_t time, uint64_t value, uint16_t status) {
    if (Canonical(var_.type_code) == 0) return kPackBadType;
    if (!open_) StartBlock(time, value);
    const WRSTAT save = cur_;
    uint8_t rec[4 * PACK::kMaxRecord];
    int elide_at, quantize_result;
    uint64_t stored;
    int len = BuildSample(rec, time, value, status, &elide_at, &stored, &quantize_result);
    if (len < 0) {
        cur_ = save;
        return len;
    }
    if (used_ + len - (elide_at >= 0) > blk_->Capacity()) {
        cur_ = save;
        Flush();
        StartBlock(time, value);
        len = BuildSample(rec, time, value, status, &elide_at, &stored, &quantize_result);
        if (len < 0 || used_ + len - (elide_at >= 0) > blk_->Capacity()) {
            cur_ = save;
            return len < 0 ? len : kPackBadArg;
        }
    }
    Commit(rec, len, elide_at);
    cur_.rec.value = stored;
    cur_.rec.result = 0;
    first_sample_ = false;
    return quantize_result;
}

int PackWriter::AppendChanged(uint32_t time, uint64_t value, uint16_t status) {
    if (!open_ || first_sample_ || (cur_.rec.status & 0xFFFF) != status)
        return Append(time, value, status);
    bool changed = false;
    uint64_t stored, delta;
    const int q = codec_->Quantize(var_, cur_, &changed, value, &stored, &delta);
    if (q < 0 || (changed && stored != cur_.rec.value)) return Append(time, value, status);
    if (time > blk_->EndTime()) blk_->SetEndTime(time);
    return kPackOk;
}

int PackWriter::ScaleChanged(uint32_t time) {
    if (!open_) return kPackOk;
    const WRSTAT save = cur_;
    uint8_t rec[PACK::kMaxRecord];
    const int n = codec_->EncodeSpecial(cur_, rec, used_ == 0, 2, time,
                                        ToWide(Canonical(var_.type_code), var_.resolution));
    if (n <= 0) {
        cur_ = save;
        return n < 0 ? n : kPackBadArg;
    }
    if (used_ + n > blk_->Capacity()) {
        cur_ = save;
        Flush();
        return kPackOk;
    }
    Commit(rec, n, -1);
    return kPackOk;
}

int PackWriter::AppendBreak(uint32_t time) {
    if (Canonical(var_.type_code) == 0) return kPackBadType;
    if (!open_) StartBlock(time, 0);
    const WRSTAT save = cur_;
    uint8_t rec[PACK::kMaxRecord];
    int n = codec_->EncodeSpecial(cur_, rec, used_ == 0, 4, time, 0);
    if (n > 0 && used_ + n > blk_->Capacity()) {
        cur_ = save;
        Flush();
        StartBlock(time, 0);
        n = codec_->EncodeSpecial(cur_, rec, used_ == 0, 4, time, 0);
    }
    if (n <= 0) {
        cur_ = save;
        return n < 0 ? n : kPackBadArg;
    }
    Commit(rec, n, -1);
    return kPackOk;
}

// ---- record level ----

void PackWriter::StartAt(DataBlk* blk, uint32_t time) {
    blk_ = blk != nullptr ? blk : &own_;
    version_ = var_.pack_version == 1 ? 1 : 2;
    codec_ = PACK::ForVersion(version_);
    StartBlock(time, 0);
}

int PackWriter::Resume(DataBlk* blk, uint32_t* records, uint32_t* last_data_time,
                       uint32_t* last_status) {
    blk_ = blk;
    version_ = blk->Version() == 1 ? 1 : 2;
    codec_ = PACK::ForVersion(version_);
    cur_.Init(blk_, &var_);
    *records = 0;
    int st = kPackOk;
    for (int i = 0; i < static_cast<int>(kBlkSize); ++i) {
        st = cur_.DecodeNext();
        if (st == kPackAfterEnd || st < 0) break;
        if (st == kPackOk || st == kPackGap) {
            ++*records;
            if (st == kPackOk) {
                *last_data_time = cur_.rec.time;
                *last_status = cur_.rec.status;
            }
        }
    }
    used_ = blk_->UsedLength();
    open_ = true;
    // The next sample of a continued block is stored in full.
    first_sample_ = true;
    return st;
}

void PackWriter::Detach() {
    blk_ = &own_;
    open_ = false;
    used_ = 0;
    first_sample_ = true;
}

int PackWriter::Prepare(uint64_t value, bool* significant, uint64_t* stored,
                        uint64_t* delta) const {
    if (Canonical(var_.type_code) == 0) return kPackBadType;
    const PACK* codec = open_ ? codec_ : PACK::ForVersion(var_.pack_version == 1 ? 1 : 2);
    const int r = codec->Quantize(var_, cur_, significant, value, stored, delta);
    return r == kPackFloatErr ? kPackOk : r;
}

int PackWriter::Record(uint32_t time, uint16_t status, uint64_t value, int* encoded) {
    *encoded = 0;
    if (!open_) return kRecordNoRoom;
    const WRSTAT save = cur_;
    uint8_t rec[4 * PACK::kMaxRecord];
    int elide_at, quantize_result;
    uint64_t stored;
    // The caller decided that the sample is stored.
    force_ = true;
    const int len = BuildSample(rec, time, value, status, &elide_at, &stored, &quantize_result);
    force_ = false;
    *encoded = len;
    if (len < 1) {
        // The codec refused: the block and the cursor stay as they were.
        cur_ = save;
        return len < 0 ? len : kPackBadArg;
    }
    if (used_ + len - (elide_at >= 0) > blk_->Capacity()) {
        cur_ = save;
        return kRecordNoRoom;
    }
    Commit(rec, len, elide_at);
    cur_.rec.value = stored;
    cur_.rec.result = 0;
    first_sample_ = false;
    return kPackOk;
}

int PackWriter::Special(int code, uint32_t time, uint64_t arg, int* encoded) {
    *encoded = 0;
    if (!open_) return kRecordNoRoom;
    // Version 2 carries the status and the resumption in its sample records.
    if (version_ != 1 && (code == 5 || code == 6 || code == 7)) return kPackOk;
    // Version 1 stores no period: the cursor takes it, the block nothing.
    if (version_ == 1 && code == 8) {
        cur_.rate = static_cast<uint32_t>(arg);
        return kPackOk;
    }
    const WRSTAT save = cur_;
    uint8_t rec[PACK::kMaxRecord];
    const int n = codec_->EncodeSpecial(cur_, rec, used_ == 0, code, time, arg);
    *encoded = n;
    if (n < 1) {
        cur_ = save;
        return n < 0 ? n : kPackBadArg;
    }
    if (used_ + n > blk_->Capacity()) {
        cur_ = save;
        return kRecordNoRoom;
    }
    const uint32_t end = blk_->EndTime();
    Commit(rec, n, -1);
    // Status records carry no time of their own.
    if (code == 6 || code == 7) blk_->SetEndTime(end);
    if (code == 4) first_sample_ = true;
    return kPackOk;
}

void PackWriter::Flush() {
    if (open_ && used_ > 0) sink_(*blk_);
    open_ = false;
}

}  // namespace kelda
