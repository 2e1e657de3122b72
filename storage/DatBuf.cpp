#include "storage/DatBuf.h"

namespace kelda {

namespace {
std::atomic<int32_t> g_live{0};
}  // namespace

DATBUF::DATBUF(PTREND trend) : trend_(std::move(trend)) {
    g_live.fetch_add(1, std::memory_order_relaxed);
}

DATBUF::~DATBUF() {
    // A long chain is released link by link, never by deep recursion.
    PDATBUF n = std::move(next);
    while (n && n->RefCount() == 1) {
        PDATBUF after = std::move(n->next);
        n = std::move(after);
    }
    g_live.fetch_sub(1, std::memory_order_relaxed);
}

int32_t DATBUF::LiveCount() {
    return g_live.load(std::memory_order_relaxed);
}

int DATBUF::Holds(uint32_t time) const {
    const uint32_t begin = blk_.BeginTime();
    if (begin == 0 || time < begin) return 2;
    return time <= blk_.EndTime() ? 0 : 1;
}

int CallDatbuf(const PDATBUF& buf, uint32_t time) {
    if (!buf) return -105;
    return buf->Holds(time);
}

}  // namespace kelda
