// Data blocks: 512-byte blocks of an archive file that hold the packed sample
// records of one variable. Three header layouts exist (versions 0, 1 and 2); the
// first word of a block says which. Every header field is read and written
// through the layout manager of the block's version (DataBlkMgr), so the rest
// of the program never needs to know the layouts.
//
// Common header (little-endian):
//   0  u32 version word: >= 0 is version 0; 0x80000000 + V is version V (1, 2)
//   4  u32 position of the next data block of the variable, 0 = none
//   8  u32 begin time: archive time of the first record
// Versions 0 and 1 (header 44 bytes, data area 468 bytes):
//  12  i16 field A (the period of the time steps)
//  14  value 1 in its 4-byte form (initial scale)
//  18  u16 field B (used length of the data area)
//  20  u32 end time
//  24  value 2 in its 4-byte form (last stored value)
//  28  name, at most 15 bytes and a NUL
// Version 2 (header 36 bytes, data area 476 bytes):
//  12  u32 end time
//  16  u32 name hash
//  20  u32 position of the variable's directory entry
//  24  value 2 in its 8-byte form
//  32  u16 field B
//  34  u8 value type code
//  35  0
//
// Thread safety: the managers are immutable and shared. A DataBlk belongs to
// one owner at a time (the owner's lock covers it).
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kelda {

constexpr uint32_t kBlkSize = 512;
// Version word of a block that is no valid data block.
constexpr uint32_t kBlkBadVersion = 0xFFFFFFFFu;

// The start scale of the version-2 codec, which version-2 blocks answer as
// their value 1: 0.0 for the floating codes 6 and 13, the integer 1 otherwise.
uint64_t V2StartScale(int code);

class DataBlkMgr {
public:
    virtual ~DataBlkMgr() = default;
    DataBlkMgr(const DataBlkMgr&) = delete;
    DataBlkMgr& operator=(const DataBlkMgr&) = delete;

    uint32_t Version() const { return version_; }
    uint32_t HeaderSize() const { return header_size_; }
    uint32_t Capacity() const { return capacity_; }

    // The layout operations, in slot order. The abstract manager does nothing
    // and answers 0. Values are in-memory values (raw bits) of the given code.
    virtual void InitBlock(uint8_t* b) const;                        // 0
    virtual uint64_t GetValue1(const uint8_t* b, int code) const;    // 1
    virtual void SetValue1(uint8_t* b, int code, uint64_t v) const;  // 2
    virtual uint64_t GetValue2(const uint8_t* b, int code) const;    // 3
    virtual void SetValue2(uint8_t* b, int code, uint64_t v) const;  // 4
    virtual std::string GetName(const uint8_t* b) const;             // 5
    // Versions 0/1 store the UTF-8 name cut to 15 bytes on a character
    // boundary; version 2 stores the name's case-insensitive hash.
    virtual void SetName(uint8_t* b, std::string_view name) const;  // 6
    virtual uint32_t GetNameHash(const uint8_t* b) const;           // 7
    virtual void SetNameHash(uint8_t* b, uint32_t hash) const;      // 8
    virtual uint32_t GetDirPos(const uint8_t* b) const;             // 9
    virtual void SetDirPos(uint8_t* b, uint32_t pos) const;         // 10
    virtual int GetTypeCode(const uint8_t* b) const;                // 11
    virtual void SetTypeCode(uint8_t* b, int code) const;           // 12
    virtual uint32_t DefaultStatus() const;                         // 13
    virtual int32_t GetFieldA(const uint8_t* b) const;              // 14
    virtual void SetFieldA(uint8_t* b, int32_t a) const;            // 15
    virtual uint32_t GetFieldB(const uint8_t* b) const;             // 16
    virtual void SetFieldB(uint8_t* b, uint32_t len) const;         // 17
    virtual uint32_t GetEndTime(const uint8_t* b) const;            // 18
    virtual void SetEndTime(uint8_t* b, uint32_t t) const;          // 19

    uint8_t* Data(uint8_t* b) const { return b + header_size_; }  // 20, 21
    const uint8_t* Data(const uint8_t* b) const { return b + header_size_; }

    // 0 for a first word of 0 or above, V for 0x8000VVVV, else 0xFFFFFFFF.
    static uint32_t GetVersion(const uint8_t* b);
    // 0x80000000 + V for V = 1 or 2, 0 for V = 0, 0xFFFFFFFF otherwise.
    static uint32_t VersionWord(uint32_t v);
    // The manager of a version: 0 and 1 their own, anything else version 2.
    static const DataBlkMgr& ForVersion(uint32_t v);
    // The manager of a new block, before a version is chosen.
    static const DataBlkMgr& Abstract();

protected:
    DataBlkMgr(uint32_t version, uint32_t header_size)
        : version_(version), header_size_(header_size), capacity_(kBlkSize - header_size) {}

private:
    uint32_t version_;
    uint32_t header_size_;
    uint32_t capacity_;
};

// Little-endian field access inside a block; inline, since the codecs and
// the block writer use them for every record.
inline uint32_t BlkGet32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void BlkPut32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
        return;
    }
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t BlkGet16(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void BlkPut16(uint8_t* p, uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 2);
        return;
    }
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint64_t BlkGet64(const uint8_t* p) {
    return static_cast<uint64_t>(BlkGet32(p)) | static_cast<uint64_t>(BlkGet32(p + 4)) << 32;
}
inline void BlkPut64(uint8_t* p, uint64_t v) {
    BlkPut32(p, static_cast<uint32_t>(v));
    BlkPut32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Offsets of the version-2 header fields that change with every sample, for
// the block writer, which updates them without the manager's calls.
constexpr uint32_t kBlk2EndTime = 12;
constexpr uint32_t kBlk2Value2 = 24;
constexpr uint32_t kBlk2UsedLength = 32;
constexpr uint32_t kBlk2TypeCode = 34;
// The same of the version-1 header (the last value in its 4-byte form).
constexpr uint32_t kBlk1UsedLength = 18;
constexpr uint32_t kBlk1EndTime = 20;
constexpr uint32_t kBlk1Value2 = 24;

class DataBlk {
public:
    DataBlk();
    ~DataBlk();
    DataBlk(const DataBlk& o);
    DataBlk& operator=(const DataBlk& o);

    // Number of DataBlk objects alive in the process.
    static int32_t LiveCount();

    int32_t cur_index = -1;

    const DataBlkMgr& Mgr() const { return *mgr_; }

    // DataBlkMgr0 for 0, DataBlkMgr1 for 1, DataBlkMgr2 for anything else.
    void SelectManager(uint32_t v);
    // Writes the version word; a version outside 0..2 is logged, the block is
    // then handled with the version-2 layout.
    void SetVersion(int32_t v, std::string_view name = {});
    // After a block was read: 1 for versions 0..2, else logs the illegal
    // version, selects the version-2 layout and gives 0.
    int CheckVersionEx(std::string_view name = {});
    // Fresh block: version, name (UTF-8), value type, begin and end time,
    // last value V2, field A (period) and initial scale V1.
    void InitBlock(uint32_t version, std::string_view name, int code, uint32_t time, uint64_t v2,
                   int32_t field_a, uint64_t v1);

    // The manager's stored code when not 0, else the block object's own.
    int GetTypeCode() const;
    void SetTypeCode(int code);
    // Takes the stored code when the layout stores one, else sets the given.
    void AdoptTypeCode(int code);

    // The codec version of the block (0..2, or 0xFFFFFFFF).
    uint32_t Version() const { return DataBlkMgr::GetVersion(block); }
    uint32_t Next() const { return BlkGet32(block + 4); }
    void SetNext(uint32_t pos) { BlkPut32(block + 4, pos); }
    uint32_t BeginTime() const { return BlkGet32(block + 8); }
    void SetBeginTime(uint32_t t) { BlkPut32(block + 8, t); }
    uint32_t EndTime() const { return mgr_->GetEndTime(block); }
    void SetEndTime(uint32_t t) { mgr_->SetEndTime(block, t); }
    int32_t Period() const { return mgr_->GetFieldA(block); }
    uint32_t UsedLength() const { return mgr_->GetFieldB(block); }
    void SetUsedLength(uint32_t n) { mgr_->SetFieldB(block, n); }
    uint32_t Capacity() const { return mgr_->Capacity(); }
    const uint8_t* Data() const { return mgr_->Data(block); }
    uint8_t* Data() { return mgr_->Data(block); }

private:
    const DataBlkMgr* mgr_;
    int8_t type_code_ = 0;

public:
    // The block is the last member: a read past its end leaves the object,
    // where the sanitizers see it.
    alignas(8) uint8_t block[kBlkSize];
};

}  // namespace kelda
