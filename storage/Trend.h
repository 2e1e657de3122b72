// A variable's handle on its data in one archive file (`TREND`): the file of
// the variable's group that covers a time, opened, with the variable's entry
// found (or created) and its record held in memory. Appending, trimming,
// seeking and reading a variable's blocks go through it.
//
// REQUIRES: callers hold the file lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "storage/ArcFile.h"

class TREND;

// Counted reference to a TREND.
using PTREND = kelda::CountedPointer<TREND>;

class TREND : public kelda::ReferencedClass {
public:
    // Mode flag: get or create the file and the variable's entry.
    static constexpr uint32_t kWrite = kOpenCreate;

    // The trend of var for the file that holds time. Without kWrite only an
    // already known file is opened; existing_only skips the file lookup.
    TREND(ArcVar* var, uint32_t time, uint32_t mode, bool existing_only);
    ~TREND() override;
    TREND(const TREND&) = delete;
    TREND& operator=(const TREND&) = delete;

    // Re-targets this trend: the same steps as the constructor.
    void Create(ArcVar* var, uint32_t time, uint32_t mode, bool existing_only);

    // Opens the file of the trend's period (kWrite: gets or creates it) and
    // finds (creates) the variable's entry, for a trend made without its
    // file. Leaves the period alone, so that a holder testing times against
    // it needs no lock of the file's.
    void BindFile(uint32_t mode);

    // The cached trend when its period holds time, else a new one.
    static PTREND GetFor(const PTREND& cached, ArcVar* var, uint32_t time, uint32_t mode,
                         bool existing_only);
    // 2 no trend, -1 before its period, 1 at or after its end, 0 inside.
    static int PeriodTest(const TREND* cached, uint32_t time);
    // Warms the cache ahead of a PeriodTest of trend.
    static void PrefetchPeriod(const TREND* trend) {
        if (trend == nullptr) return;
        __builtin_prefetch(&trend->begin_, 0, 3);
        __builtin_prefetch(&trend->end_, 0, 3);
    }

    bool HasFile() const { return static_cast<bool>(file_); }
    const PARCFILE& File() const { return file_; }
    TRENDDATA& Data() { return data_; }
    int32_t Status() const { return status_; }
    uint32_t PeriodBegin() const { return begin_; }
    uint32_t PeriodEnd() const { return end_; }

    // Appends a data block to the variable's tree; *pos gets its position.
    int32_t AppendBlock(uint8_t* block, uint32_t* pos);
    // Rewrites a block in place (*pos set) or appends it (*pos 0).
    int32_t WriteBlk512(uint8_t* block, uint32_t* pos);
    // Drops the data before from.
    int32_t RemOld(uint32_t from, uint32_t to, uint32_t* first = nullptr);
    // Re-reads the variable record (a writer may have appended since), then
    // finds the block for time. *pos 0 when the variable has no block. An
    // answer the tree cannot give whole (a block whose entry begins after
    // the time, or a first block that does not begin at the tree's begin)
    // gives -111 (logged).
    int32_t Seek(uint32_t time, uint32_t* pos);
    // Reads and checks a data block of this variable: the block takes the
    // record's type; a block of another variable, or the block found by the
    // last Seek when it does not begin where the tree says, gives -111
    // (logged). linked: the block is the one a link of the block before
    // names (the file may serve it from a run of blocks read for readers
    // going through their chains).
    int32_t ReadDataBlock(kelda::DataBlk& block, uint32_t pos, bool linked = false);
    // Reads the block that follows block (read at *pos) in the variable's
    // chain into block; *pos gets its position, 0 after the newest block
    // (result 0). A link that the tree does not agree with (a loop since the
    // last Seek, a jump over blocks, a block that begins before the one it
    // follows or is not where the tree has it, an end before the newest
    // block) gives -111 (logged).
    int32_t ReadNextBlock(kelda::DataBlk& block, uint32_t* pos);
    // 0 without a file; else 1 the first time the file is reported corrupt.
    int32_t ReportFileError();

    static std::atomic<int32_t> s_count;

private:
    void Bind(ArcVar* var, uint32_t time, uint32_t mode, bool existing_only);

    TRENDDATA data_;
    PARCFILE file_;
    ArcVar* var_ = nullptr;
    int32_t status_ = 0;
    uint32_t begin_ = 0;
    uint32_t end_ = 0;
    // What the last Seek found, for the checks of the reads that follow it.
    uint32_t sought_pos_ = 0;
    uint32_t sought_time_ = 0;
    std::set<uint32_t> visited_;
    // Blocks read ahead while the reader goes through adjacent ones.
    BlockReadAhead ahead_;
    // The variable's name hashes as its blocks hold them (version 2, older),
    // made once for the name they were made from.
    std::u16string hashed_name_;
    uint32_t hash2_ = 0;
    uint32_t hash_old_ = 0;
    uint32_t time_ = 0;  // the time the trend was made for
};
