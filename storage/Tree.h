// On-disk layout of a variable's record and of its allocation tree.
//
// Each variable owns a chain of data blocks and a tree of at most three levels
// that indexes them by begin time. The tree is rooted in the variable's record
// (`VarRecord`). The operations are members of BLKFILE (storage/File.h) and
// are defined in Tree.cpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "archive files are little-endian");

// A (position, time) pair: a tree entry or a level of the variable record.
#pragma pack(push, 1)
struct TreeEntry {
    uint32_t pos;   // child block (or insert position in a record level); 0 = none
    uint32_t time;  // begin time of the child (archive time)
};

// The 36-byte record of one variable in an archive file. Level 0 names the
// newest data block; levels 1..3 hold the insert position in the current tree
// block of that level and the begin time of that block.
struct VarRecord {
    uint8_t length;      // 36 in format 1; 37 + name length in format 2
    uint8_t type_code;   // value type code of the variable
    uint8_t value_size;  // bytes of one value of that type
    uint8_t zero;
    TreeEntry level[4];
};

constexpr int kTreeEntries = 63;

// A tree block of level L (tag -L): 63 (child, begin time) entries.
struct TreeBlk {
    int32_t tag;
    TreeEntry entry[kTreeEntries];
    uint32_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(TreeEntry) == 8);
static_assert(sizeof(VarRecord) == 36);
static_assert(offsetof(VarRecord, level) == 4);
static_assert(sizeof(TreeBlk) == 512);
static_assert(offsetof(TreeBlk, entry) == 4);
static_assert(offsetof(TreeBlk, reserved) == 508);

// Child position of an entry dropped by trimming; searches skip it.
constexpr uint32_t kRemovedEntry = 0xFFFFFFFFu;
// Offset of entry 0 in a tree block and of the insert position after it.
constexpr uint32_t kTreeFirstEntry = 4;

// Data block header words the tree touches: version word, next link, begin time.
constexpr uint32_t kDataNextOffset = 4;
constexpr uint32_t kDataBeginOffset = 8;
// Version-2 blocks keep the position of their directory entry here.
constexpr uint32_t kDataDirEntryOffset = 20;

// True for a first word that names a data block layout (versions 0, 1, 2):
// version 0 is any non-negative word, versions 1 and 2 are 0x80000001/2, and
// 0x80000000 is an explicit version 0.
inline bool IsDataBlockVersionWord(uint32_t w) {
    return w < 0x80000000u || w == 0x80000000u || w == 0x80000001u || w == 0x80000002u;
}
