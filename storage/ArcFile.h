// The archive file of a set of variables (`ARCFILE`): a block file with a
// hashed directory that maps a variable's name to its variable record, and
// the counted handle `PARCFILE` through which the program holds one.
//
// REQUIRES: callers hold the file lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "storage/Blk.h"
#include "storage/File.h"
#include "storage/Tree.h"

constexpr int32_t kVarRecTag = -254;  // 0xFFFFFF02
constexpr uint32_t kOpenCreate = 0x100;

constexpr int kDirEntries1 = 25;
constexpr int kDirEntries2 = 63;
// Longest format-2 name (UTF-8 bytes) that fits a record in one block.
constexpr uint32_t kMaxName2 = 218;
// Format-1 directories keep and compare 15 characters of a name.
constexpr uint32_t kMaxName1 = 15;

#pragma pack(push, 1)
struct DirEntry1 {
    char name[16];  // at most 15 characters and a NUL; first byte 0 = free
    uint32_t rec_pos;
};
struct DirBlk1 {
    int32_t tag;
    uint32_t next;  // next directory block of this bucket, 0 = last
    uint32_t reserved;
    DirEntry1 entry[kDirEntries1];
};
struct DirEntry2 {
    uint32_t hash;  // HashNameA of the name, 0 = free
    uint32_t rec_pos;
};
struct DirBlk2 {
    int32_t tag;
    uint32_t next;
    DirEntry2 entry[kDirEntries2];
};
#pragma pack(pop)
static_assert(sizeof(DirEntry1) == 20);
static_assert(sizeof(DirBlk1) == 512);
static_assert(offsetof(DirBlk1, entry) == 12);
static_assert(sizeof(DirEntry2) == 8);
static_assert(sizeof(DirBlk2) == 512);
static_assert(offsetof(DirBlk2, entry) == 8);

// A variable's place in one file: record and entry positions and the record.
struct TRENDDATA {
    uint32_t rec_pos = 0;
    uint32_t entry_pos = 0;
    VarRecord rec{};
    uint8_t tree_changed = 0;
};

// What the directory and the trend need to know of a variable.
struct ArcVar {
    std::u16string name;
    char kind = 'H';
    uint8_t type_code = 0;
    uint8_t value_size = 0;
    bool floating = false;      // stored as double (types 6 and 13)
    int32_t codec_version = 2;  // record codec of the variable's group
    ArcFileOwner* group = nullptr;
    // Set by ARCFILE::OpenVar when the stored and the wanted types disagree.
    int16_t status = 0;
    uint8_t stored_type = 0;
};

// The two file flush periods in milliseconds (0xFFFFFFFF = off): [0] for the
// files of raw groups, [1] for those of aggregate groups.
extern std::atomic<uint32_t> g_file_flush_period_ms[2];
// Sets both from the configured periods in ms; 0 or less switches one off.
void SetFileFlushPeriods(int32_t raw_ms, int32_t aggregate_ms);

class ARCFILE : public BLKFILE {
public:
    ARCFILE(ArcFileOwner* owner, char kind, uint32_t time);
    ~ARCFILE() override;
    ARCFILE(const ARCFILE&) = delete;
    ARCFILE& operator=(const ARCFILE&) = delete;

    // Archive file objects that exist (the counters block shows them).
    static int32_t LiveCount();

    static uint32_t DirBlockCount(int32_t n, uint8_t format);
    uint32_t DirBlockCount(int32_t n) const;
    static uint32_t NameHash15(const std::string& name8);
    // Position of the first directory block of the variable's bucket.
    uint32_t DirBucket(const ArcVar& var) const;
    // Opens or creates the file and creates its directory once; takes one use.
    int32_t CreateDir(int32_t n);
    // Creates the directory in an open file that has none.
    int32_t EnsureDir(int32_t n);
    // Puts the blocks of the used area that nothing names (no directory,
    // record, tree or free list) on the free list. Done only for a writable
    // file whose whole structure reads back as a writer leaves it; any
    // doubt leaves the file as it is. Returns 0 or a commit error;
    // *reclaimed (may be null) gets the number of blocks. -149 when the
    // structure names a block past the header's used end that the file
    // holds: the header disagrees with the file, and a writer would hand
    // out blocks that hold records.
    int32_t ReclaimLostBlocks(uint32_t* reclaimed = nullptr);
    int32_t AddDirBlock(uint32_t last, uint32_t* pos);
    int32_t CreateDirEntry(TRENDDATA& td, uint32_t entry_pos, const ArcVar& var);
    // Format-2 lookup: 1 found (td filled), 0 not found, negative for a
    // broken chain or a record that could not be read (nothing is then known
    // of the variable, and nothing may be created). A damaged record is
    // logged and taken for another variable's. *free_entry gets the first free entry, *last the last
    // block of the chain.
    int32_t FindNameInDir2(const ArcVar& var, TRENDDATA* td, uint32_t* free_entry, uint32_t* last);
    int32_t FindNameInDir1(const ArcVar& var, TRENDDATA* td, uint32_t* free_entry, uint32_t* last);
    // Finds (flag 0x100: creates) the variable's record. Returns 0, -104 not
    // found, -109, -115 no directory, -124 type refused, -1 broken chain or
    // failed read.
    int32_t OpenVar(ArcVar& var, TRENDDATA& td, uint32_t flags);
    static void SetRecordType(VarRecord& rec, const ArcVar& var);
    // Periodic flush, spread in time. Returns the flush result or 0.
    int32_t FlushOnPeriod(uint32_t tick);
    // Every variable of the directory, bucket by bucket: its name (UTF-8)
    // and its record. Returns the count, or negative for a broken chain (the
    // variables found before it are kept in *out).
    int32_t ListVars(std::vector<std::pair<std::string, VarRecord>>* out);

private:
    int32_t WalkChain(uint32_t first, const char* who, uint32_t* last,
                      const std::function<bool(uint32_t blk, const uint8_t* data)>& visit);
    // Reads a variable record (and its format-2 name). Returns 0, the read's
    // error, or -111 for a record that cannot be one (logged).
    int32_t ReadRecordName(uint32_t rec_pos, VarRecord* rec, std::string* name);
    // True when the file holds nothing but what an interrupted making of a
    // directory of count blocks leaves behind.
    bool DirCreationWasCutOff(uint32_t count);
    // The walk of ReclaimLostBlocks; *past_end is set when it meets a named
    // block past the used end inside the file.
    int32_t ReclaimWalk(uint32_t* reclaimed, bool* past_end);

    uint32_t next_flush_ = 0;
    bool reclaim_checked_ = false;
};

// Blocks of one file read ahead by one reader (a channel's trend). A reader
// that goes on through the blocks read ahead gets more at once next time,
// from kFirst up to kBlocks.
struct BlockReadAhead {
    static constexpr uint32_t kFirst = 8;
    static constexpr uint32_t kBlocks = 32;
    std::unique_ptr<uint8_t[]> bytes;  // kBlocks blocks, made on first use
    const void* file = nullptr;        // the file object they came from
    uint64_t changes = 0;              // its change count then
    uint32_t first = 0;                // position of the first block held
    uint32_t count = 0;                // blocks held
    uint32_t last = 0;                 // position of the block read last
    uint32_t span = kFirst;            // blocks the next read ahead asks for
    bool linked = false;               // the block asked for follows a link

    void Drop() { count = 0, last = 0, span = kFirst; }
};

// Counted handle on an ARCFILE with the "opened" mark: while set, the
// handle holds one use of the file.
class PARCFILE {
public:
    PARCFILE() = default;
    // Takes over the construction reference of a new file object.
    explicit PARCFILE(ARCFILE* adopt) : p_(kelda::CountedPointer<ARCFILE>::Adopt(adopt)) {}
    PARCFILE(const PARCFILE& o);
    PARCFILE(PARCFILE&& o)
    noexcept : p_(std::move(o.p_)), opened_(std::exchange(o.opened_, false)) {}
    PARCFILE& operator=(PARCFILE o) noexcept;
    ~PARCFILE();

    ARCFILE* get() const { return p_.Get(); }
    ARCFILE* operator->() const { return p_.Get(); }
    explicit operator bool() const { return static_cast<bool>(p_); }
    bool Opened() const { return opened_; }

    // Opens the existing file once. 0, -149, -127; -1 without a file.
    int32_t Open();
    // Creates the directory once (and the file). -1 without a file.
    int32_t OpenDir(int32_t n);
    void Close();
    void CloseIfIdle();
    bool DeleteFiles();
    bool Retire();
    int32_t Protect();
    std::string Name() const;
    int32_t PeriodKey() const { return p_ ? p_->PeriodKey() : -1; }
    uint32_t PeriodBegin() const { return p_ ? p_->PeriodBegin() : 0; }
    uint32_t PeriodEnd() const { return p_ ? p_->PeriodEnd() : 0; }
    int32_t ReadAt(void* buffer, uint32_t length, uint32_t position);
    // Reads a 512-byte data block inside the used area, notes its position
    // as the block's index and checks its version word: an illegal one is
    // logged and the block takes the version-2 layout.
    int32_t ReadDataBlk(kelda::DataBlk& block, uint32_t position);
    // The same, for a reader going on through adjacent blocks: after a block
    // that follows the one read before, one read brings several, and the
    // next ones come from there while the file object writes nothing.
    int32_t ReadDataBlk(kelda::DataBlk& block, uint32_t position, BlockReadAhead* ahead);
    int32_t WriteAt(const void* buffer, uint32_t length, uint32_t position, uint32_t flags);
    // Writes one data block of a variable: a block with a position (*pos not
    // 0) is rewritten in place, one without is appended to the variable's
    // tree and *pos takes its new position.
    int32_t WriteBlk512(TRENDDATA& td, uint8_t* block, uint32_t* pos);

private:
    bool Usable(const char* who) const;

    kelda::CountedPointer<ARCFILE> p_;
    bool opened_ = false;
};
