#include "storage/DatBuf.h"

#include <cstring>
#include <mutex>

namespace kelda {

namespace {
std::atomic<int32_t> g_live{0};

// Under AddressSanitizer every buffer goes back to malloc, so that a use
// after the last release is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

struct FreeBuffers {
    std::mutex lock;
    void* head = nullptr;  // a free buffer's first word points to the next
    size_t count = 0;
};

// Never destroyed: buffers are released by static destructors too.
FreeBuffers& Free() {
    static auto* free = new FreeBuffers;
    return *free;
}

// A buffer from the list for a request of bytes, or null (not a buffer's
// size, nothing pooled or nothing on the list).
void* TakeFree(size_t bytes) {
    if (!kPooled || bytes != sizeof(DATBUF)) return nullptr;
    FreeBuffers& f = Free();
    std::lock_guard<std::mutex> g(f.lock);
    void* p = f.head;
    if (p != nullptr) {
        std::memcpy(&f.head, p, sizeof(void*));
        --f.count;
    }
    return p;
}

}  // namespace

void* DATBUF::operator new(size_t bytes) {
    if (void* p = TakeFree(bytes)) return p;
    return ::operator new(bytes);
}

void* DATBUF::operator new(size_t bytes, const std::nothrow_t&) noexcept {
    if (void* p = TakeFree(bytes)) return p;
    return ::operator new(bytes, std::nothrow);
}

void DATBUF::operator delete(void* p, size_t bytes) noexcept {
    if (p == nullptr) return;
    if (kPooled && bytes == sizeof(DATBUF)) {
        FreeBuffers& f = Free();
        std::lock_guard<std::mutex> g(f.lock);
        if (f.count < kMaxFree) {
            std::memcpy(p, &f.head, sizeof(void*));
            f.head = p;
            ++f.count;
            return;
        }
    }
    ::operator delete(p);
}

void DATBUF::operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p, sizeof(DATBUF));
}

bool DATBUF::Pooled() {
    return kPooled;
}

size_t DATBUF::FreeCount() {
    FreeBuffers& f = Free();
    std::lock_guard<std::mutex> g(f.lock);
    return f.count;
}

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
