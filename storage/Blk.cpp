/*
 * Gives the archive's fixed-size data block one interface over three on-disk layouts. One
 * DataBlkMgr subclass per version reads and writes the header fields at that version's offsets.
 * The base class supplies no-op accessors that answer 0, and the abstract manager and any field a
 * layout lacks fall back to them. A DataBlk holds the raw block bytes and a pointer to one of four
 * constant managers. SetVersion, CheckVersionEx or InitBlock choose the manager from a version
 * number, and every field access then goes through it.
 */
#include "storage/Blk.h"

#include <cstring>

#include "common/Hash.h"
#include "storage/PackLog.h"
#include "storage/PackValue.h"

namespace kelda {

using namespace packval;

namespace {

// Name field of versions 0 and 1.
constexpr uint32_t kNameOffset = 28;
// The name field is kNameMax + 1 = 16 bytes. SetName stores at most 15 bytes, so a zero byte
// always ends the name, and GetName reads no more than 16.
constexpr uint32_t kNameMax = 15;

// The abstract manager: every operation does nothing and answers 0.
class DataBlkMgrAbstract final : public DataBlkMgr {
public:
    DataBlkMgrAbstract() : DataBlkMgr(0, kBlkSize) {}
};

// Version 1 layout; version 0 shares it and differs only in the version word.
class DataBlkMgr1 : public DataBlkMgr {
public:
    DataBlkMgr1() : DataBlkMgr(1, 44) {}

    void InitBlock(uint8_t* b) const override {
        std::memset(b, 0, kBlkSize);
        BlkPut32(b, VersionWord(Version()));
    }
    // Value 1 is held as a 32-bit word at offset 14 and is widened to the 64-bit packed form
    // according to the type code. SetValue1 narrows it the same way.
    uint64_t GetValue1(const uint8_t* b, int code) const override {
        return FromShort(code, BlkGet32(b + 14));
    }
    void SetValue1(uint8_t* b, int code, uint64_t v) const override {
        BlkPut32(b + 14, ToShort(code, v));
    }
    uint64_t GetValue2(const uint8_t* b, int code) const override {
        return FromShort(code, BlkGet32(b + kBlk1Value2));
    }
    void SetValue2(uint8_t* b, int code, uint64_t v) const override {
        BlkPut32(b + kBlk1Value2, ToShort(code, v));
    }
    std::string GetName(const uint8_t* b) const override {
        const char* p = reinterpret_cast<const char*>(b + kNameOffset);
        return std::string(p, strnlen(p, kNameMax + 1));
    }
    void SetName(uint8_t* b, std::string_view name) const override {
        // Example: 14 ASCII bytes followed by a 2-byte character make a 16-byte name. n starts at
        // 15, which is the continuation byte, and drops to 14, so the whole character is left out.
        size_t n = name.size() < kNameMax ? name.size() : kNameMax;
        // Never cut inside a UTF-8 sequence: back off over continuation bytes.
        if (n < name.size())
            while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80)
                --n;
        // Clearing all 16 bytes first leaves no tail of a longer earlier name behind the new one.
        std::memset(b + kNameOffset, 0, kNameMax + 1);
        std::memcpy(b + kNameOffset, name.data(), n);
    }
    uint32_t GetNameHash(const uint8_t* b) const override { return common::HashNameC(GetName(b)); }
    uint32_t DefaultStatus() const override { return 0xC0; }
    // Field A is a signed 16-bit value at offset 12 and is sign-extended on read, so 0xFFFF reads
    // back as -1.
    int32_t GetFieldA(const uint8_t* b) const override {
        return static_cast<int16_t>(BlkGet16(b + 12));
    }
    void SetFieldA(uint8_t* b, int32_t a) const override {
        BlkPut16(b + 12, static_cast<uint16_t>(a));
    }
    uint32_t GetFieldB(const uint8_t* b) const override { return BlkGet16(b + kBlk1UsedLength); }
    void SetFieldB(uint8_t* b, uint32_t len) const override {
        BlkPut16(b + kBlk1UsedLength, static_cast<uint16_t>(len));
    }
    uint32_t GetEndTime(const uint8_t* b) const override { return BlkGet32(b + kBlk1EndTime); }
    void SetEndTime(uint8_t* b, uint32_t t) const override { BlkPut32(b + kBlk1EndTime, t); }

protected:
    explicit DataBlkMgr1(uint32_t version) : DataBlkMgr(version, 44) {}
};

class DataBlkMgr0 final : public DataBlkMgr1 {
public:
    DataBlkMgr0() : DataBlkMgr1(0) {}
};

class DataBlkMgr2 final : public DataBlkMgr {
public:
    DataBlkMgr2() : DataBlkMgr(2, 36) {}

    void InitBlock(uint8_t* b) const override {
        std::memset(b, 0, kBlkSize);
        BlkPut32(b, VersionWord(2));
    }
    // Version 2 stores no value 1. It reads back as the type's start value (0.0 for float codes, 1
    // otherwise), and writes go to the base no-op.
    uint64_t GetValue1(const uint8_t*, int code) const override { return V2StartScale(code); }
    uint64_t GetValue2(const uint8_t* b, int) const override {
        // The caller's code is ignored here. The 64-bit word is decoded by the type code stored in
        // the block, so that byte must be set before value 2 is read or written.
        return FromWide(Canonical(b[kBlk2TypeCode]), BlkGet64(b + kBlk2Value2));
    }
    void SetValue2(uint8_t* b, int, uint64_t v) const override {
        BlkPut64(b + kBlk2Value2, ToWide(Canonical(b[kBlk2TypeCode]), v));
    }
    // Version 2 keeps only a hash of the name at offset 16. GetName therefore falls back to the
    // base and answers an empty string.
    void SetName(uint8_t* b, std::string_view name) const override {
        BlkPut32(b + 16, common::HashNameC(name));
    }
    uint32_t GetNameHash(const uint8_t* b) const override { return BlkGet32(b + 16); }
    void SetNameHash(uint8_t* b, uint32_t hash) const override { BlkPut32(b + 16, hash); }
    uint32_t GetDirPos(const uint8_t* b) const override { return BlkGet32(b + 20); }
    void SetDirPos(uint8_t* b, uint32_t pos) const override { BlkPut32(b + 20, pos); }
    int GetTypeCode(const uint8_t* b) const override { return b[kBlk2TypeCode]; }
    void SetTypeCode(uint8_t* b, int code) const override {
        b[kBlk2TypeCode] = static_cast<uint8_t>(code);
    }
    uint32_t DefaultStatus() const override { return 0x40C0; }
    // Field A is not stored in version 2. It always reads as 1, and writes go to the base no-op.
    int32_t GetFieldA(const uint8_t*) const override { return 1; }
    uint32_t GetFieldB(const uint8_t* b) const override { return BlkGet16(b + kBlk2UsedLength); }
    void SetFieldB(uint8_t* b, uint32_t len) const override {
        BlkPut16(b + kBlk2UsedLength, static_cast<uint16_t>(len));
    }
    uint32_t GetEndTime(const uint8_t* b) const override { return BlkGet32(b + kBlk2EndTime); }
    void SetEndTime(uint8_t* b, uint32_t t) const override { BlkPut32(b + kBlk2EndTime, t); }
};

// The managers hold no state and are shared by every block. A DataBlk keeps only a pointer to one
// of them.
const DataBlkMgrAbstract g_mgr_abstract;
const DataBlkMgr0 g_mgr0;
const DataBlkMgr1 g_mgr1;
const DataBlkMgr2 g_mgr2;

// Counts DataBlk objects alive in the process. Relaxed order is used because the value is only a
// tally read by LiveCount.
std::atomic<int32_t> g_live_blocks{0};

}  // namespace

uint64_t V2StartScale(int code) {
    return IsFloatCode(code) ? OfDouble(0.0) : OfInt(1);
}

void DataBlkMgr::InitBlock(uint8_t*) const {}
uint64_t DataBlkMgr::GetValue1(const uint8_t*, int) const {
    return 0;
}
void DataBlkMgr::SetValue1(uint8_t*, int, uint64_t) const {}
uint64_t DataBlkMgr::GetValue2(const uint8_t*, int) const {
    return 0;
}
void DataBlkMgr::SetValue2(uint8_t*, int, uint64_t) const {}
std::string DataBlkMgr::GetName(const uint8_t*) const {
    return {};
}
void DataBlkMgr::SetName(uint8_t*, std::string_view) const {}
uint32_t DataBlkMgr::GetNameHash(const uint8_t*) const {
    return 0;
}
void DataBlkMgr::SetNameHash(uint8_t*, uint32_t) const {}
uint32_t DataBlkMgr::GetDirPos(const uint8_t*) const {
    return 0;
}
void DataBlkMgr::SetDirPos(uint8_t*, uint32_t) const {}
int DataBlkMgr::GetTypeCode(const uint8_t*) const {
    return 0;
}
void DataBlkMgr::SetTypeCode(uint8_t*, int) const {}
uint32_t DataBlkMgr::DefaultStatus() const {
    return 0;
}
int32_t DataBlkMgr::GetFieldA(const uint8_t*) const {
    return 0;
}
void DataBlkMgr::SetFieldA(uint8_t*, int32_t) const {}
uint32_t DataBlkMgr::GetFieldB(const uint8_t*) const {
    return 0;
}
void DataBlkMgr::SetFieldB(uint8_t*, uint32_t) const {}
uint32_t DataBlkMgr::GetEndTime(const uint8_t*) const {
    return 0;
}
void DataBlkMgr::SetEndTime(uint8_t*, uint32_t) const {}

// If the top bit is clear, the block is version 0. If the top bit is set, bits 16 to 30 must be
// zero and the low 16 bits give the version. For example, 0x80000002 gives 2, 0x80000005 gives 5
// (which CheckVersionEx rejects), and 0x80010002 gives kBlkBadVersion.
uint32_t DataBlkMgr::GetVersion(const uint8_t* b) {
    const uint32_t w = BlkGet32(b);
    if ((w & 0x80000000u) == 0) return 0;
    if ((w & 0x7FFF0000u) == 0) return w & 0xFFFFu;
    return kBlkBadVersion;
}

// Inverse of GetVersion for versions 0, 1 and 2. Any other number yields kBlkBadVersion.
uint32_t DataBlkMgr::VersionWord(uint32_t v) {
    if (v == 0) return 0;
    if (v == 1 || v == 2) return 0x80000000u + v;
    return kBlkBadVersion;
}

// Any number other than 0 or 1, including kBlkBadVersion or a negative value cast from SetVersion,
// maps to the version 2 manager.
const DataBlkMgr& DataBlkMgr::ForVersion(uint32_t v) {
    if (v == 0) return g_mgr0;
    if (v == 1) return g_mgr1;
    return g_mgr2;
}

const DataBlkMgr& DataBlkMgr::Abstract() {
    return g_mgr_abstract;
}

// A new block is zeroed and uses the abstract manager, so every field reads 0 until a version is
// chosen.
DataBlk::DataBlk() : mgr_(&g_mgr_abstract) {
    std::memset(block, 0, sizeof block);
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
}

DataBlk::DataBlk(const DataBlk& o)
    : cur_index(o.cur_index), mgr_(o.mgr_), type_code_(o.type_code_) {
    std::memcpy(block, o.block, sizeof block);
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
}

// Assignment leaves the live counter alone, since no object is created or destroyed.
DataBlk& DataBlk::operator=(const DataBlk& o) {
    std::memcpy(block, o.block, sizeof block);
    cur_index = o.cur_index;
    mgr_ = o.mgr_;
    type_code_ = o.type_code_;
    return *this;
}

DataBlk::~DataBlk() {
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}

int32_t DataBlk::LiveCount() {
    return g_live_blocks.load(std::memory_order_relaxed);
}

void DataBlk::SelectManager(uint32_t v) {
    const DataBlkMgr* m = &DataBlkMgr::ForVersion(v);
    if (m != mgr_) mgr_ = m;
}

void DataBlk::SetVersion(int32_t v, std::string_view name) {
    BlkPut32(block, DataBlkMgr::VersionWord(static_cast<uint32_t>(v)));
    // The version word is written before this check, so an illegal version still lands in the
    // block. The log reads the name through the previous manager, and the selection that follows
    // falls to the version 2 manager.
    if (v < 0 || v > 2)
        PackLog(1, "Illegal block version %d for %.*s[%.*s]", v, static_cast<int>(name.size()),
                name.data(), static_cast<int>(mgr_->GetName(block).size()),
                mgr_->GetName(block).c_str());
    SelectManager(static_cast<uint32_t>(v));
}

// When the stored version is 0 to 2, the block's layout is adopted and 1 is returned. Otherwise
// the raw word is logged and 0 is returned, with the version 2 manager selected and the block
// bytes left untouched.
int DataBlk::CheckVersionEx(std::string_view name) {
    const uint32_t v = DataBlkMgr::GetVersion(block);
    if (v <= 2) {
        SelectManager(v);
        return 1;
    }
    PackLog(1, "Illegal block version %d(%8.8X) for %.*s[%s]", static_cast<int32_t>(v),
            BlkGet32(block), static_cast<int>(name.size()), name.data(),
            mgr_->GetName(block).c_str());
    SelectManager(2);
    return 0;
}

void DataBlk::InitBlock(uint32_t version, std::string_view name, int code, uint32_t time,
                        uint64_t v2, int32_t field_a, uint64_t v1) {
    // The manager is chosen before SetVersion so that its log for a bad version reads the name
    // through the intended layout.
    SelectManager(version);
    cur_index = -1;
    SetVersion(static_cast<int32_t>(version), name);
    mgr_->InitBlock(block);
    type_code_ = 0;
    mgr_->SetName(block, name);
    mgr_->SetFieldA(block, field_a);
    mgr_->SetFieldB(block, 0);
    SetNext(0);
    SetBeginTime(time);
    mgr_->SetEndTime(block, time);
    // The type code must be written before the values, because version 2 decodes value 2 by the
    // code stored in the block.
    SetTypeCode(code);
    mgr_->SetValue1(block, code, v1);
    mgr_->SetValue2(block, code, v2);
}

// Version 1 stores no type code, so the copy kept in type_code_ answers. In version 2 a stored 0
// falls back to it as well.
int DataBlk::GetTypeCode() const {
    const int stored = mgr_->GetTypeCode(block);
    return stored != 0 ? stored : type_code_;
}

void DataBlk::SetTypeCode(int code) {
    type_code_ = static_cast<int8_t>(code);
    mgr_->SetTypeCode(block, code);
}

// A code already stored in the block (version 2) is kept and cached. The caller's code is written
// only when none is stored.
void DataBlk::AdoptTypeCode(int code) {
    const int stored = mgr_->GetTypeCode(block);
    if (stored != 0)
        type_code_ = static_cast<int8_t>(stored);
    else
        SetTypeCode(code);
}

}  // namespace kelda
