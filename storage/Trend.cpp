#include "storage/Trend.h"

#include "storage/Deb.h"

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
        if (r != 0) file_ = PARCFILE();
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
    return file_->FindBlkForTime(data_.rec, time, pos);
}

int32_t TREND::ReadDataBlock(kelda::DataBlk& block, uint32_t pos) {
    if (!file_) return kErrNotOpened;
    int32_t r = file_.ReadDataBlk(block, pos);
    if (r < 0) {
        ReportFileError();
        return r;
    }
    block.AdoptTypeCode(data_.rec.type_code);
    if (!var_) return r;
    // Older layouts keep the name itself, cut to 15 characters, and hash it.
    const uint32_t found = block.Mgr().GetNameHash(block.block);
    const std::string name8 = platform::Utf16ToUtf8(var_->name);
    const uint32_t wanted = block.Version() == 2
                                ? common::HashNameA(var_->name)
                                : common::HashNameC(platform::Utf8Prefix(name8, 15));
    if (found != wanted) {
        // Another variable's block is never handed out as this one's.
        file_->RWErr("RWErr ReadDataBlock %s:%08X expected %s[%08X] found [%08X]",
                     file_->FileName().c_str(), pos, name8.c_str(), wanted, found);
        return kErrBadBlock;
    }
    return r;
}

int32_t TREND::ReportFileError() {
    if (!file_) return 0;
    return file_->ReportCorruptOnce() ? 1 : 0;
}
