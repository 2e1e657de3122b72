#include "api/DezaChanSource.h"

#include "api/Chan.h"
#include "variables/Var.h"

namespace kelda {

int32_t ChanRawSource::ReadBlock(DezaRawRecord* records, int32_t max, uint32_t begin, uint32_t end,
                                 int32_t* got, bool* more) {
    const int16_t r = CHAN::ReadRecs(chan_, records, 3, max, got, begin, end, 0);
    *more = chan_->MoreData != 0;
    return r;
}

int32_t ChanRawSource::TypeCode() { return chan_->Var != nullptr ? chan_->Var->TypeCode() : 0; }

bool ChanRawSource::Diagnostics() { return chan_->DezaDiag != 0; }

}  // namespace kelda
