// Archive files on disk: the file object of one period of a file group
// (`FILEOBJ`: naming, open/park/close, reads and writes, flush, retire) and
// the block file on top of it (`BLKFILE`: 512-byte blocks, the 80-byte file
// header, allocation and the free list, and the allocation trees of the
// variables, whose operations live in Tree.cpp).
//
// REQUIRES: callers hold the file lock; one thread works on a file at a time.
// Positions are u32 byte offsets; a block is named by its first byte, a
// multiple of 512. Results are status codes (0 or more = success); positions
// and times travel in out parameters, never mixed with a status.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/ArcIo.h"
#include "storage/ArcOwner.h"
#include "storage/Keldah.h"
#include "storage/Tree.h"
#include "storage/Util.h"

constexpr uint32_t kBlkSize = 512;
constexpr uint32_t kGrowStep = 65536;

// Tag of a directory block (the directory's own layout is ARCFILE's).
constexpr int32_t kDirTag = -255;  // 0xFFFFFF01

// Write flags of the block layer.
constexpr uint32_t kWriteBlock0 = 0x2000;  // a write below 512 is allowed
constexpr uint32_t kWriteMeta = 0x4000;    // metadata: durability follows the group

// Status codes used by the archive files (texts in storage/Keldah.h).
constexpr int32_t kErrDos = kelda::KELDA_E_DOS;
constexpr int32_t kErrRange = kelda::KELDA_E_PAST_EOF;           // write outside the allowed range
constexpr int32_t kErrResize = kelda::KELDA_E_FILE_SIZE;         // no block could be allocated
constexpr int32_t kErrTreeFull = kelda::KELDA_E_TREE_FULL;       // the allocation tree is full
constexpr int32_t kErrNoVariable = kelda::KELDA_E_NO_VARIABLE;   // variable not in the file
constexpr int32_t kErrNullArg = kelda::KELDA_E_NULL_ARG;         // missing argument or position
constexpr int32_t kErrBadBlock = kelda::KELDA_E_BLOCK_ID;        // block with a wrong tag
constexpr int32_t kErrNotOpened = kelda::KELDA_E_FILE_NOT_OPEN;  // no directory or no opened file
constexpr int32_t kErrWrongType = kelda::KELDA_E_VAR_TYPE;       // stored and wanted types disagree
constexpr int32_t kErrOpen = kelda::KELDA_E_OPEN;                // open failed
constexpr int32_t kErrVersion = kelda::KELDA_E_VERSION;  // not an archive file / unsupported
constexpr int32_t kErrLevel = kelda::KELDA_E_ARG;        // tree level outside 1..3

// ---- file naming ----

// Period key meaning "no date": selects the pattern without a date.
constexpr int32_t kNoDateKey = static_cast<int32_t>(0x80000000u);

// The period of a time for a kind ('D', 'M', 'Y', 'H'): its begin and end
// archive times and its key (day key of the first day; 0 for 'H').
int32_t GetFilePeriod(char kind, uint32_t time, uint32_t* begin, uint32_t* end);
// Pattern of the kind with the key's date + group name + extension.
std::string BuildArcFileName(const std::string& group, char kind, int32_t key,
                             const std::string& ext);
// The period key read from a new-style file name, or 0. Names with an
// impossible month or day give 0.
int32_t ParseArcFileName(const std::string& name);
// The key of an old monthly file name ("KELDA.Xy@"), or 0.
int32_t ParseOldArcFileName(const std::string& name);
// The new path for an old-style path, or the old path unchanged.
std::string OldToNewFileName(const std::string& old_path, const std::string& group);

// Process-wide configuration read by the file objects.
extern std::atomic<uint32_t> g_arc_close_delay_ms;  // parked handles, default 60000

// One archive file of one period of a file group.
class FILEOBJ : public kelda::ReferencedClass {
public:
    FILEOBJ(ArcFileOwner* owner, char kind, uint32_t time);
    ~FILEOBJ() override;
    FILEOBJ(const FILEOBJ&) = delete;
    FILEOBJ& operator=(const FILEOBJ&) = delete;

    // Called just before a handle of the object is closed.
    virtual void OnClose() {}

    ArcFileOwner* Owner() const { return owner_; }
    char Kind() const { return kind_; }
    int32_t PeriodKey() const { return key_; }
    uint32_t PeriodBegin() const { return begin_; }
    uint32_t PeriodEnd() const { return end_; }
    int32_t UseCount() const { return uses_.load(); }
    bool IsOpen() const { return main_ != nullptr; }
    bool IsParked() const { return parked_ != nullptr; }
    bool Dirty() const { return dirty_; }

    std::string FileName() const;
    std::string FullPath() const;

    // Opens the existing file (or takes the parked handle back) and counts one
    // use. Returns 0, -127 when it cannot be opened (*missing is set when the
    // file does not exist).
    int32_t OpenUse(bool* missing = nullptr);
    // Creates the file when missing (mode "W" only) and opens it. *created is
    // set when this call made the file. Returns 0 or -127.
    int32_t OpenOrCreate(bool* created = nullptr);
    // Drops one use; the last one parks the handle.
    void ReleaseUse();
    // One more use of a file that is open (a copied opened reference).
    int32_t AddUse() { return main_ ? (++uses_, 0) : OpenUse(); }
    // Closes a parked handle once the close delay has passed.
    void IdleClose();
    // Closes the parked and the main handle.
    void Close();

    // Reads length bytes at position. Returns the count or -1 (a short read
    // is an error). The first error of the object is logged.
    int32_t Read(uint32_t position, void* buffer, uint32_t length);
    // Reads up to length bytes at position for a read ahead: what the file
    // holds there, fewer at its end. Returns the count or -1; nothing is
    // logged (the reader asks again for what it needs).
    int32_t ReadAhead(uint32_t position, void* buffer, uint32_t length);
    // Counts the writes and size changes made through this object: bytes
    // read ahead are good while it stays as it was.
    uint64_t Changes() const { return changes_.load(std::memory_order_relaxed); }
    // Writes through the operating-system layer. Flags are masked with the
    // owner's write-through mask; a masked 0x4000 flushes after the write.
    int32_t Write(uint32_t position, const void* data, uint32_t length, uint32_t flags);
    // Size of the open file, or -1.
    int64_t Size();
    int32_t SetSize(uint64_t size);
    // Flushes the open file directly. Returns 0 or a negated error; the first
    // failure of a run of failures is logged with the file's path.
    int32_t FlushNow();

    // Whole periods from the period's begin to now.
    int32_t PeriodsElapsed(uint32_t now) const;
    // Flushes a dirty file whose period ended 3 or more periods ago.
    int32_t Flush(uint32_t now);
    // Moves the archive file aside (".qkf~") and deletes its companions.
    bool Retire();
    // Deletes the archive file and its companions.
    bool DeleteFiles();

    // Reports the file as corrupted once: the first call logs message 325 and
    // returns true, later calls return false.
    bool ReportCorruptOnce();
    // Logs one "RWErr" line for this file, only for its first fault.
    void RWErr(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Number of file objects and of handle slots not open.
    static std::atomic<int32_t> s_objects;
    static std::atomic<int32_t> s_closed_slots;

protected:
    void CloseHandle(std::unique_ptr<arcio::FileIo>& h);
    // Logs a failed flush once per run of failures; gives r back.
    int32_t NoteFlush(int32_t r);

    ArcFileOwner* owner_;
    char kind_;
    int32_t key_;
    uint32_t begin_ = 0;
    uint32_t end_ = 0;
    std::atomic<int32_t> uses_{0};
    std::atomic<uint64_t> changes_{0};
    uint32_t idle_since_ = 0;
    std::unique_ptr<arcio::FileIo> main_;
    std::unique_ptr<arcio::FileIo> parked_;
    bool dirty_ = false;
    bool error_reported_ = false;
    bool open_error_reported_ = false;
    bool corrupt_reported_ = false;
    bool flush_failing_ = false;
};

// The 80-byte header in block 0.
#pragma pack(push, 1)
struct FileHeader {
    char signature[15];     // "KELDA%2u.%2.2u.%3.3u" and NUL
    uint8_t format;         // 1 or 2 (26 reads as 1)
    uint32_t free_head;     // first free block, 0 = none
    uint32_t used_end;      // next never-used block
    uint32_t reserve;       // bytes allocated on disk beyond used_end
    uint32_t dir_blocks;    // number of directory blocks
    uint32_t next_var_pos;  // where the next variable record goes
    uint32_t zero36;
    uint8_t protect;  // 1 = protected
    uint32_t zero41;
    uint8_t zero45[3];
    uint8_t creator_major;
    uint8_t creator_minor;
    uint16_t creator_release;
    uint32_t creator_build;
    uint8_t writer_major;
    uint8_t writer_minor;
    uint16_t writer_release;
    uint32_t writer_build;
    uint8_t reserved[16];
};
#pragma pack(pop)
static_assert(sizeof(FileHeader) == 80);
static_assert(offsetof(FileHeader, format) == 15);
static_assert(offsetof(FileHeader, free_head) == 16);
static_assert(offsetof(FileHeader, used_end) == 20);
static_assert(offsetof(FileHeader, reserve) == 24);
static_assert(offsetof(FileHeader, dir_blocks) == 28);
static_assert(offsetof(FileHeader, next_var_pos) == 32);
static_assert(offsetof(FileHeader, protect) == 40);
static_assert(offsetof(FileHeader, creator_major) == 48);
static_assert(offsetof(FileHeader, creator_build) == 52);
static_assert(offsetof(FileHeader, writer_major) == 56);
static_assert(offsetof(FileHeader, writer_build) == 60);
static_assert(offsetof(FileHeader, reserved) == 64);

// The signature of this program, formatted once per process.
const char* ArcSignature();

// One data block of a batch of appends (BLKFILE::AppendBlocks).
struct BlockAppend {
    VarRecord* rec = nullptr;  // the variable's record, changed by a good append
    uint32_t entry_pos = 0;    // its directory entry
    uint32_t rec_pos = 0;      // where the record lies
    uint8_t* block = nullptr;  // 512 bytes; the file sets its link and directory words
    uint32_t pos = 0;          // where the block went
    int32_t result = 0;        // 0 or a negative status
};

// A write of len bytes at pos, taken from a caller's buffer at at, for the
// caller's item owner (BLKFILE::WritePatches).
struct BlockPatch {
    uint32_t pos;
    uint32_t len;
    size_t at;
    size_t owner;
    uint8_t kind;  // the caller's
};

// A file of 512-byte blocks with the header, allocation and trees.
class BLKFILE : public FILEOBJ {
public:
    BLKFILE(ArcFileOwner* owner, char kind, uint32_t time);
    // Closes the handles while the header hook can still run.
    ~BLKFILE() override;
    void OnClose() override;

    // Opens the existing file and reads its header. Returns 0, -149 when the
    // header is refused (signature, version, impossible fields), else -127.
    int32_t Open();
    // Open; any failure but -149 creates the file. A failed creation deletes
    // the file this call made. Returns 0, -149 or -127. For a writer (owner
    // mode 'W') a refused header does not stop archiving: the file is set
    // aside (SetAside) and a new one made; an empty or all-zero file is made
    // anew with a log line.
    int32_t OpenOrCreate();
    // Moves the file out of the way of its writer under the name
    // "<file>.damaged" (with a number when taken), never to be deleted by
    // this program, and logs one line with the reason. Only while no one
    // uses the file. True when it was moved.
    bool SetAside(const std::string& reason);
    // Drops one use of the file object.
    void Close() { ReleaseUse(); }
    // 1 when the file may be written (learning it first when unknown), else 0.
    // Holds no use afterwards.
    int IsWritable();
    // Marks the file protected for good. Returns 0 or a negative status.
    int32_t Protect();

    // Reads length bytes at position (logged when past the used area). In
    // a file this process writes, reads inside one block of the used area
    // (records, tree and directory blocks) come from a copy of the block
    // kept while the file object writes nothing.
    int32_t ReadAt(void* buffer, uint32_t length, uint32_t position);
    int32_t ReadBlk(void* buffer, uint32_t position);
    // Reads a data block past the copies (a reader keeps its own).
    int32_t ReadDataBlkBytes(void* buffer, uint32_t position);
    // Reads a data block for a reader that follows a variable's links (see
    // the runs below): from a run of blocks kept, or one read with the run
    // it lies in (only where readRun). False where the file is not this
    // process's to write, no run kept holds the block and none is to be
    // read, or the read fails: the caller reads the block itself.
    bool RunRead(void* buffer, uint32_t position, bool readRun = true);
    // The bytes all files may hold in runs of blocks (64 MiB unless set;
    // returns the one before), and those they hold now.
    static uint64_t SetRunBudget(uint64_t bytes);
    static uint64_t RunBytes();
    // True where every change of the file goes through this object, so that
    // copies of its bytes stay good while Changes() stays: the owner writes
    // the file (no other writer exists while its folder is locked).
    bool ChangesAreOwn() const { return owner_ != nullptr && owner_->Mode() == 'W'; }
    // Writes with the range rules: below 512 only with 0x2000, else only
    // inside the used area; -101 otherwise, nothing written.
    int32_t WriteAt(const void* buffer, uint32_t length, uint32_t position, uint32_t flags);
    int32_t WriteBlk(const void* buffer, uint32_t position, uint32_t flags);
    // Blocks one joined write may hold (the file layer takes at most 65,535
    // bytes a call), and blocks between two that it may take along.
    static constexpr uint32_t kMaxJoined = 64;
    static constexpr uint32_t kMaxGap = 8;
    // Writes patches (none crossing a block's end) as few writes: those in
    // blocks at most kMaxGap apart go as one write of at most kMaxJoined
    // blocks, the bytes between them as the file holds them (read first).
    // A block is written whole or not at all in a write torn at block
    // bounds, so each block comes out as it was or with its patches.
    // done(owner, result) is called for each patch; patches gets sorted by
    // block (patches of one block keep their order, the later one wins).
    void WritePatches(std::vector<const BlockPatch*>& patches, const uint8_t* bytes, uint32_t flags,
                      const std::function<void(size_t, int32_t)>& done);

    // Hands out a block. Returns 0 with *pos set, or -102 / a write error.
    int32_t AllocBlk(uint32_t* pos);
    // Frees a block; it joins the free list only at the next commit, and
    // keeps its content until then.
    int32_t FreeBlk(uint32_t pos);
    // Writes the free-list links into the freed blocks, flushes the file
    // directly, then moves the freed blocks to the free list.
    int32_t CommitFreeBlks();

    void RequestHeaderWrite() { header_loaded_ = true, header_write_pending_ = true; }
    // Writes the header when a write is pending. Returns 80 or a negative status.
    int32_t WriteHeader();
    // RequestHeaderWrite + WriteHeader.
    int32_t StoreHeader();

    // The position after a record of length at pos when it fits in pos's
    // block; false when a new block must be started.
    static bool AdvancePos(uint32_t pos, uint32_t length, uint32_t* next);

    const FileHeader& Header() const { return header_; }
    FileHeader& MutableHeader() { return header_; }
    uint8_t FormatVersion() const { return header_.format; }
    uint32_t UsedEnd() const { return header_.used_end; }
    bool HeaderLoaded() const { return header_loaded_; }
    uint32_t PendingFreeHead() const { return pending_free_; }
    // True for a block position inside the used area, past the header.
    bool IsBlockInUse(uint32_t pos) const {
        return pos >= kBlkSize && pos % kBlkSize == 0 && pos < header_.used_end;
    }

    // ---- allocation trees (Tree.cpp) ----
    int32_t UpdateTreeHead(const VarRecord& rec, uint32_t rec_pos);
    int32_t AddBlkToTreeLevel(VarRecord& rec, uint32_t rec_pos, int level, uint32_t child,
                              uint32_t time);
    int32_t NewTreeLevelBlk(VarRecord& rec, uint32_t rec_pos, int level, uint32_t child,
                            uint32_t time);
    // True when one more data block cannot be added (level 3 would overflow).
    bool TreeIsFull(const VarRecord& rec) const;
    // Appends a 512-byte data block: stores it in a new block, links the
    // previous newest block to it and enters it in the tree. *pos gets the new
    // block. -103 (tree full) is found before anything changes.
    int32_t AppendBlkToTree(VarRecord& rec, uint32_t entry_pos, uint32_t rec_pos, uint8_t* block,
                            uint32_t* pos);
    // Appends one block for each of several variables (each variable once),
    // each as AppendBlkToTree would, with the writes of all of them made by
    // kind in this order: the header, the new blocks, the links in the
    // previous blocks, the tree entries, the records; writes of one kind
    // into blocks close together go as one (WritePatches). Each append gets its own
    // result; one that fails leaves its record, chain and blocks as a
    // failed AppendBlkToTree does.
    void AppendBlocks(const std::vector<BlockAppend*>& list);
    // Results: 0 found, 2 time before the first entry, 1 nothing usable,
    // -111 not a tree block, -109 bad position.
    // Only the first `entries` entries of the block count (the record's
    // insert position ends its current blocks).
    int32_t SeekPtrInAllBlk(uint32_t block, uint32_t time, int level, TreeEntry* out,
                            int entries = kTreeEntries);
    // Entries of a level's current block before the record's insert position.
    static int EntriesBefore(uint32_t insert_pos);
    int32_t SeekInTree(const VarRecord& rec, uint32_t time, int level, TreeEntry* out);
    // Earliest begin time in the tree (0 for an empty tree).
    static uint32_t TreeBeginTime(const VarRecord& rec);
    // The data block to read for a time; *pos 0 for an empty tree.
    // *entry_time (may be null) gets the begin time the tree holds for it.
    int32_t FindBlkForTime(const VarRecord& rec, uint32_t time, uint32_t* pos,
                           uint32_t* entry_time = nullptr);
    // Drops the part of the tree before from. *first gets the first remaining
    // data block (0 when nothing was freed).
    int32_t RemOldTree(VarRecord& rec, uint32_t rec_pos, uint32_t from, uint32_t to,
                       uint32_t* first = nullptr);

private:
    int32_t ReadHeader();
    // A header whose directory count is 0 before a run of directory blocks
    // gets the run's length (in memory; a writer stores it with its next
    // header).
    void RecoverDirCount(FileHeader* h);
    int32_t OpenImpl();
    int32_t CreateFile();
    int32_t Grow();
    // Sets the file's size; when that fails, asks the disk-space guard of the
    // owner's drive to make room and tries once more.
    int32_t ResizeMakingRoom(uint64_t size);
    // The tree steps without the record write, and the one write after them.
    int32_t AddToTreeLevel(VarRecord& rec, int level, uint32_t child, uint32_t time);
    int32_t NewTreeLevel(VarRecord& rec, int level, uint32_t child, uint32_t time);
    int32_t InRecord(VarRecord& rec, uint32_t rec_pos, const std::function<int32_t()>& step);
    // Frees the branch at pos: all of it when whole is set, else the part
    // before from. A caller's from of 0 is an ordinary time, never "all".
    int32_t FreeTreeBranch(uint32_t pos, int level, bool whole, uint32_t from, uint32_t to,
                           std::set<uint32_t>& freed, uint32_t* answer,
                           int entries = kTreeEntries);
    int32_t FreeChecked(uint32_t pos, std::set<uint32_t>& freed);
    // Puts a block taken by an append that failed back on the free list.
    void GiveBack(uint32_t blk);
    // The range rules of WriteAt: 0 or -101 (logged).
    int32_t CheckWrite(uint32_t position, uint32_t length, uint32_t flags);

    // While a batch of appends is prepared, writes are kept (Stage) and
    // blocks taken without a header write (StageTaken), to be written by kind.
    struct Staging;
    Staging* staging_ = nullptr;
    int32_t Stage(const void* buffer, uint32_t length, uint32_t position);
    void StageTaken(uint32_t pos);
    // The steps of AppendBlocks for one append, nothing written: the block
    // taken with its link, then the tree entries and the record.
    struct StagedAppend;
    int32_t StageAppend(BlockAppend& a, StagedAppend& u);
    int32_t StageTree(BlockAppend& a, StagedAppend& u);
    // Reads the variables' previous newest blocks of a batch ahead, those a
    // few apart in one read, before anything of the batch is written.
    void ReadPreviousAhead(const std::vector<BlockAppend*>& list);
    // Writes the kept writes of one kind of the appends still going (a
    // failed one has a negative result); an append whose write of this
    // kind fails gets its result.
    void WriteStagedKind(uint8_t kind, const Staging& st, std::vector<StagedAppend>& staged);

    // Copies of blocks read (slot by block number), good while the change
    // count stays at kept_changes_.
    static constexpr uint32_t kKeptBlocks = 64;
    bool KeptRead(void* buffer, uint32_t length, uint32_t position);
    std::unique_ptr<uint8_t[]> kept_;
    uint32_t kept_pos_[kKeptBlocks] = {};
    uint64_t kept_changes_ = 0;

    // Runs of adjacent data blocks read for readers that follow variables'
    // links. A file of many variables holds each one's blocks spread among
    // the others', in the order they were filled: one read of a run brings
    // the blocks the readers of the neighbouring variables need next. Good
    // while the change count stays at runs_changes_. Runs are read only
    // while they pay: when the last kRunWindow runs read were used by
    // fewer than half as many later reads, reads go block by block for the
    // next kRunPause ones (runs kept still serve). At most kRuns runs of
    // 16 KiB (32 MiB) for a file read this way: the hour of a thousand
    // variables read one after another, whose blocks lie in the order they
    // were filled, needs the runs of the whole hour at once. The runs of
    // all files together keep within the process's budget (RunBudget);
    // past it a file makes no new run and reads its blocks alone.
    static constexpr uint32_t kRunBlocks = 32;
    static constexpr uint32_t kRuns = 2048;
    static constexpr uint32_t kRunWays = 8;
    static constexpr uint32_t kRunWindow = 64;
    static constexpr uint32_t kRunPause = 4096;
    std::vector<std::unique_ptr<uint8_t[]>> runs_;  // kRuns runs, each made on first use
    std::vector<uint32_t> run_pos_;  // first byte of each run held, 0 none
    std::vector<uint32_t> run_len_;  // bytes of it read
    std::vector<uint8_t> run_next_;  // the way of each set a new run takes
    uint64_t runs_changes_ = 0;
    uint32_t run_reads_ = 0;  // runs read in this window
    uint32_t run_hits_ = 0;   // blocks served from kept runs in it
    uint32_t run_pause_ = 0;  // reads left to go block by block
    uint32_t runs_made_ = 0;  // runs of runs_ with their bytes, counted in the budget

    uint32_t pending_free_ = 0;
    // Why ReadHeader last refused the header.
    std::string header_fault_;
    FileHeader header_{};
    bool header_loaded_ = false;
    bool header_write_pending_ = false;
    uint32_t write_state_ = 0;  // 0 unknown, 1 writable, 2 protected
    std::set<uint32_t> pending_set_;
    std::vector<uint32_t> pending_list_;  // in the order they were freed
};
