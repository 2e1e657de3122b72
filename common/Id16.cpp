/*
 * Hands out 16-bit identifiers under one lock. Alloc first takes the oldest queued number from
 * free_, else advances counter_, and records the object in map_. Release erases the mapping and
 * queues the number once, with the queued_ bitset tracking what free_ holds. Set and Remove edit
 * map_ without touching the free list or the counter.
 */
#include "common/Id16.h"

namespace kelda {

Id16::Id16(uint16_t n) : counter_(n) {
    // id is 32-bit so that n = 65535 ends the loop instead of wrapping; 0 is never queued.
    for (uint32_t id = 1; id <= n; ++id) {
        free_.push_back(static_cast<uint16_t>(id));
        queued_.set(id);
    }
}

uint16_t Id16::Alloc(void* object) {
    std::lock_guard<std::mutex> guard(lock_);
    uint16_t id = 0;
    while (!free_.empty()) {
        const uint16_t candidate = free_.front();
        free_.pop_front();
        queued_.reset(candidate);
        // A released number that was entered again with Set is in use: handing
        // it out would give two objects one identifier.
        if (map_.count(candidate) == 0) {
            id = candidate;
            break;
        }
    }
    // counter_ stops at 65535; once it is there and free_ holds no unmapped number, Alloc returns
    // 0 and maps nothing.
    while (id == 0 && counter_ < 65535) {
        ++counter_;
        if (map_.count(static_cast<uint16_t>(counter_)) == 0) id = static_cast<uint16_t>(counter_);
    }
    if (id != 0) map_.emplace(id, object);
    return id;
}

void* Id16::Release(uint16_t id) {
    if (id == 0) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    void* object = nullptr;
    auto it = map_.find(id);
    if (it != map_.end()) {
        object = it->second;
        map_.erase(it);
    }
    // queued_ keeps duplicates out of free_: releasing 5 twice queues it once.
    if (!queued_.test(id)) {
        free_.push_back(id);
        queued_.set(id);
    }
    return object;
}

uint16_t Id16::Set(uint16_t id, void* object) {
    if (id == 0) return id;
    std::lock_guard<std::mutex> guard(lock_);
    map_.emplace(id, object);
    return id;
}

void* Id16::Remove(uint16_t id) {
    if (id == 0) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    void* object = it->second;
    map_.erase(it);
    return object;
}

void* Id16::Find(uint16_t id) const {
    if (id == 0) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = map_.find(id);
    return it != map_.end() ? it->second : nullptr;
}

size_t Id16::Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return map_.size();
}

}  // namespace kelda
