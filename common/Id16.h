// Id16: a lock-protected pool of 16-bit identifiers (1 to 65535, 0 = none)
// with a map from identifier to object, so that peers address groups and
// channels by number instead of by pointer. The pool never creates, copies or
// frees the objects.
//
// Thread safety: every operation takes the pool's own lock for its whole work
// and calls nothing outside while holding it, so it nests under any lock.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace kelda {

class Id16 {
public:
    // The free list starts with 1, 2, ..., n and the counter at n.
    explicit Id16(uint16_t n = 0);
    Id16(const Id16&) = delete;
    Id16& operator=(const Id16&) = delete;

    // Hands out an identifier for the object: the oldest released one, else a
    // fresh one from the counter. An identifier that is mapped at that moment
    // (entered with Set) is never handed out: released entries that are mapped
    // are dropped from the free list, and the counter steps over mapped
    // numbers. Returns 0 when the pool is exhausted (nothing is entered).
    uint16_t Alloc(void* object);

    // Removes the identifier's entry (returning its object, or null when it
    // had none) and queues the identifier for reuse, once: an identifier that
    // is already waiting is not queued again. 0 returns null and does nothing.
    void* Release(uint16_t id);

    // Enters the pair unless id is 0 or already mapped; the counter and the
    // free list are not touched. Returns id.
    uint16_t Set(uint16_t id, void* object);

    // Removes the entry without making the identifier reusable. Returns its
    // object or null.
    void* Remove(uint16_t id);

    // The mapped object or null (also for 0).
    void* Find(uint16_t id) const;

    // Number of mapped identifiers.
    size_t Size() const;

private:
    mutable std::mutex lock_;
    uint32_t counter_;
    std::deque<uint16_t> free_;
    std::bitset<65536> queued_;  // members of free_
    std::map<uint16_t, void*> map_;
};

}  // namespace kelda
