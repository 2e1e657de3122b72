// The block buffers' own free list: a released buffer's memory serves the
// next one made, which still starts as a fresh buffer; the list keeps a
// bounded number; buffers made on one thread and dropped on another.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/DatBuf.h"

namespace kelda {
namespace {

PDATBUF Make() {
    return PDATBUF::Adopt(new DATBUF(PTREND()));
}

TEST(DatBufTest, AReusedBufferStartsAsAFreshOne) {
    PDATBUF used = Make();
    const void* place = used.Get();
    used->SetFlags(DATBUF::kChanged | DATBUF::kFlushRequested);
    used->MarkChanged();
    used->SetFilePosition(4096);
    used->lastFlushTime = 77;
    used->flushFrom = 88;
    used->pendingSince = 99;
    used->failures = 3;
    used->flushGivenUp = true;
    used->dirEntry = 0x12345678;
    std::memset(used->Block().block, 0xA5, kBlkSize);
    used.Reset();

    const PDATBUF fresh = Make();
    if (DATBUF::Pooled()) {
        EXPECT_EQ(fresh.Get(), place);
    }
    EXPECT_EQ(fresh->Flags(), 0);
    EXPECT_FALSE(fresh->Unwritten());
    EXPECT_EQ(fresh->FilePosition(), 0u);
    EXPECT_EQ(fresh->StartTime(), 0u);
    EXPECT_EQ(fresh->lastFlushTime, 0u);
    EXPECT_EQ(fresh->flushFrom, 0u);
    EXPECT_EQ(fresh->pendingSince, 0u);
    EXPECT_EQ(fresh->failures, 0u);
    EXPECT_FALSE(fresh->flushGivenUp);
    EXPECT_EQ(fresh->dirEntry, 0u);
    EXPECT_FALSE(fresh->next);
    const DataBlk empty;
    EXPECT_EQ(std::memcmp(fresh->Block().block, empty.block, kBlkSize), 0);
}

TEST(DatBufTest, TheFreeListKeepsABoundedNumber) {
    if (!DATBUF::Pooled()) GTEST_SKIP() << "buffers go back to malloc here";
    const int32_t live = DATBUF::LiveCount();
    std::vector<PDATBUF> bufs;
    const size_t n = DATBUF::kMaxFree + 100;
    for (size_t i = 0; i < n; ++i) bufs.push_back(Make());
    EXPECT_EQ(DATBUF::FreeCount(), 0u);
    EXPECT_EQ(DATBUF::LiveCount(), live + static_cast<int32_t>(n));
    bufs.clear();
    EXPECT_EQ(DATBUF::FreeCount(), DATBUF::kMaxFree);
    EXPECT_EQ(DATBUF::LiveCount(), live);
    // What the list holds is used again before anything new is asked of malloc.
    const PDATBUF again = Make();
    EXPECT_EQ(DATBUF::FreeCount(), DATBUF::kMaxFree - 1);
}

TEST(DatBufTest, BuffersMadeOnOneThreadAndDroppedOnAnother) {
    constexpr int kBuffers = 20000;
    std::mutex lock;
    std::deque<PDATBUF> handed;
    // Stopped and joined however the test ends: a failed check returns at
    // once, with buffers still to come.
    std::jthread dropper([&](std::stop_token stop) {
        for (int dropped = 0; dropped < kBuffers && !stop.stop_requested();) {
            PDATBUF b;
            {
                std::lock_guard<std::mutex> g(lock);
                if (handed.empty()) continue;
                b = std::move(handed.front());
                handed.pop_front();
            }
            EXPECT_EQ(b->Block().block[0], static_cast<uint8_t>(dropped));
            ++dropped;
        }
    });
    for (int i = 0; i < kBuffers; ++i) {
        PDATBUF b = Make();
        ASSERT_EQ(b->Block().block[0], 0);
        b->Block().block[0] = static_cast<uint8_t>(i);
        std::lock_guard<std::mutex> g(lock);
        handed.push_back(std::move(b));
    }
    dropper.join();
    EXPECT_LE(DATBUF::FreeCount(), DATBUF::kMaxFree);
}

}  // namespace
}  // namespace kelda
