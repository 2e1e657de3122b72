#include "storage/Trend.h"

#include "storage/Deb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/Hash.h"
#include "platform/CodePage.h"

std::atomic<int32_t> TREND::s_count{0};

TREND::TREND(ArcVar* var, uint32_t time, uint32_t mode, bool existing_only) {
    ++s_count;
    if (!var) kelda::PostMessage(0x4001, "TREND(pVar=NULL, tm, mode)");
    Bind(var, time, mode, existing_only);
}

void TREND::Create(ArcVar* var, uint32_t time, uint32_t mode, bool existing_only) {
    if (!var) kelda::PostMessage(0x4001, "Create(pVar=NULL,tm,mode)");
    Bind(var, time, mode, existing_only);
}

void TREND::Bind(ArcVar* var, uint32_t time, uint32_t mode, bool existing_only) {
    data_ = TRENDDATA{};
    file_ = PARCFILE();
    var_ = var;
    status_ = 0;
    begin_ = end_ = 0;
    time_ = time;
    if (!var) {
        status_ = -1;
        return;
    }
    GetFilePeriod(var->kind, time, &begin_, &end_);
    if (!existing_only) BindFile(mode);
}

void TREND::BindFile(uint32_t mode) {
    ArcVar* var = var_;
    if (!var || file_) return;
    if (var->group) {
        int32_t r = 0;
        if (mode & kWrite) {
            file_ = var->group->GetFileAt(var->kind, time_);
            r = file_ ? file_.OpenDir(0) : kErrNotOpened;
        } else {
            file_ = var->group->FindFileAt(var->kind, time_, ArcFileOwner::kEqual);
            r = file_ ? file_.Open() : kErrNotOpened;
        }
        if (r != 0) {
            // A file that exists but cannot be opened, or a writer's file
            // that cannot be made, is an error; a reader finding no file for
            // the time is not.
            if (file_ || (mode & kWrite)) status_ = r;
            file_ = PARCFILE();
        }
    }
    if (file_) {
        int32_t r = file_->OpenVar(*var, data_, mode);
        if (r < 0) {
            status_ = r;
            file_ = PARCFILE();
            return;
        }
        ARCFILE::SetRecordType(data_.rec, *var);
    }
}

TREND::~TREND() {
    file_ = PARCFILE();
    var_ = nullptr;
    --s_count;
}

PTREND TREND::GetFor(const PTREND& cached, ArcVar* var, uint32_t time, uint32_t mode,
                     bool existing_only) {
    if (PeriodTest(cached.Get(), time) == 0) return cached;
    return PTREND::Adopt(new TREND(var, time, mode, existing_only));
}

int TREND::PeriodTest(const TREND* cached, uint32_t time) {
    if (!cached) return 2;
    if (time < cached->begin_) return -1;
    if (time >= cached->end_) return 1;
    return 0;
}

int32_t TREND::AppendBlock(uint8_t* block, uint32_t* pos) {
    *pos = 0;
    return WriteBlk512(block, pos);
}

int32_t TREND::WriteBlk512(uint8_t* block, uint32_t* pos) {
    if (!file_) return kErrNotOpened;
    return file_.WriteBlk512(data_, block, pos);
}

int32_t TREND::RemOld(uint32_t from, uint32_t to, uint32_t* first) {
    if (!file_) return kErrNotOpened;
    int32_t r = file_->RemOldTree(data_.rec, data_.rec_pos, from, to, first);
    data_.tree_changed = 1;
    return r;
}

int32_t TREND::Seek(uint32_t time, uint32_t* pos) {
    *pos = 0;
    if (!file_) return kErrNotOpened;
    VarRecord rec;
    int32_t r = file_.ReadAt(&rec, sizeof rec, data_.rec_pos);
    if (r < 0) return r;
    data_.rec = rec;
    sought_pos_ = 0;
    visited_.clear();
    ahead_.Drop();
    r = file_->FindBlkForTime(data_.rec, time, pos, &sought_time_);
    if (r < 0) return r;
    // A whole tree never answers with a block that its entries say begins
    // after the time asked for (or after the tree's begin, for a time before
    // it): that answer would hide every sample up to the block. For a time
    // at or before the tree's begin the answer is the first block, whose
    // entry holds that begin: a record whose begin says otherwise would hide
    // the samples before it.
    const uint32_t tree_begin = BLKFILE::TreeBeginTime(data_.rec);
    const uint32_t asked = std::max(time, tree_begin);
    if (*pos != 0 && (sought_time_ > asked || (time <= tree_begin && sought_time_ != tree_begin))) {
        file_->RWErr("RWErr Seek %s:%08X for %08X begins %08X", file_->FileName().c_str(), *pos,
                     asked, sought_time_);
        *pos = 0;
        return kErrBadBlock;
    }
    sought_pos_ = *pos;
    return r;
}

int32_t TREND::ReadDataBlock(kelda::DataBlk& block, uint32_t pos, bool linked) {
    if (!file_) return kErrNotOpened;
    ahead_.linked = linked;
    int32_t r = file_.ReadDataBlk(block, pos, &ahead_);
    ahead_.linked = false;
    if (r < 0) {
        ReportFileError();
        return r;
    }
    block.AdoptTypeCode(data_.rec.type_code);
    if (!var_) return r;
    // Older layouts keep the name itself, cut to 15 characters, and hash it.
    const uint32_t found = block.Mgr().GetNameHash(block.block);
    if (hashed_name_.empty() || hashed_name_ != var_->name) {
        hashed_name_ = var_->name;
        hash2_ = common::HashNameA(var_->name);
        hash_old_ = common::HashNameC(platform::Utf8Prefix(platform::Utf16ToUtf8(var_->name), 15));
    }
    const uint32_t wanted = block.Version() == 2 ? hash2_ : hash_old_;
    if (found != wanted) {
        // Another variable's block is never handed out as this one's.
        file_->RWErr("RWErr ReadDataBlock %s:%08X expected %s[%08X] found [%08X]",
                     file_->FileName().c_str(), pos, platform::Utf16ToUtf8(var_->name).c_str(),
                     wanted, found);
        return kErrBadBlock;
    }
    // The block found for a time begins at the time its tree entry holds;
    // only the first block left by a trim may begin earlier (its entry was
    // moved up to the trim time). A block copied over another shows here.
    if (pos == sought_pos_) {
        const uint32_t begin = block.BeginTime();
        if (begin > sought_time_ ||
            (begin < sought_time_ && sought_time_ > BLKFILE::TreeBeginTime(data_.rec))) {
            file_->RWErr("RWErr ReadDataBlock %s:%08X begins %08X, tree holds %08X",
                         file_->FileName().c_str(), pos, begin, sought_time_);
            return kErrBadBlock;
        }
    }
    return r;
}

int32_t TREND::ReadNextBlock(kelda::DataBlk& block, uint32_t* pos) {
    uint32_t next = block.Next();
    const uint32_t begin = block.BeginTime();
    const uint32_t cur = *pos;
    if (visited_.empty() && cur != 0) visited_.insert(cur);
    *pos = 0;
    if (next == 0 && (cur == 0 || !file_ || data_.rec.level[0].pos == cur)) return 0;
    if (!file_) return kErrNotOpened;
    if (next == 0) {
        // Only the newest block ends the chain. A writer may have appended
        // since the record was read; its link is written before its record.
        VarRecord rec;
        uint32_t words[2] = {};
        int32_t r = file_.ReadAt(&rec, sizeof rec, data_.rec_pos);
        if (r < 0) return r;
        data_.rec = rec;
        if (rec.level[0].pos == cur) return 0;
        if ((r = file_.ReadAt(words, sizeof words, cur)) < 0) return r;
        next = words[1];
        if (next == 0) {
            file_->RWErr("RWErr ReadNextBlock %s:%08X chain ends before the newest block %08X",
                         file_->FileName().c_str(), cur, rec.level[0].pos);
            return kErrBadBlock;
        }
    }
    // Each block of a chain is visited once and begins no earlier than the
    // one before it: a link that breaks either would repeat or reorder
    // samples, or never end.
    if (!visited_.insert(next).second) {
        file_->RWErr("RWErr ReadNextBlock %s:%08X chain loops", file_->FileName().c_str(), next);
        return kErrBadBlock;
    }
    int32_t r = ReadDataBlock(block, next, true);
    if (r < 0) return r;
    const uint32_t next_begin = block.BeginTime();
    if (next_begin < begin) {
        file_->RWErr("RWErr ReadNextBlock %s:%08X begins %08X before %08X",
                     file_->FileName().c_str(), next, next_begin, begin);
        return kErrBadBlock;
    }
    // The tree must agree: it names the block for its begin time, and the
    // block before it for the second before. A link that jumps over blocks,
    // or a block copied over the one the link names, would otherwise skip
    // samples unseen. The record is read again when a writer may have
    // appended since.
    for (int pass = 0;; ++pass) {
        uint32_t at_begin = 0, before = cur;
        int32_t s = file_->FindBlkForTime(data_.rec, next_begin, &at_begin);
        if (s >= 0 && next_begin > begin && cur != 0) {
            s = file_->FindBlkForTime(data_.rec, next_begin - 1, &before);
        }
        if (s < 0) return s;
        if (at_begin == next && before == cur) break;
        VarRecord rec;
        if (pass > 0 || file_.ReadAt(&rec, sizeof rec, data_.rec_pos) < 0 ||
            std::memcmp(&rec, &data_.rec, sizeof rec) == 0) {
            // A block linked after the newest one is an append that has not
            // reached the tree (in another process, or one that failed): its
            // samples are not stored yet, and the chain ends here.
            if (cur == data_.rec.level[0].pos && next_begin > data_.rec.level[0].time) return 0;
            file_->RWErr("RWErr ReadNextBlock %s:%08X after %08X, tree names %08X after %08X",
                         file_->FileName().c_str(), next, cur, at_begin, before);
            return kErrBadBlock;
        }
        data_.rec = rec;
    }
    *pos = next;
    return r;
}

int32_t TREND::ReportFileError() {
    if (!file_) return 0;
    return file_->ReportCorruptOnce() ? 1 : 0;
}
