/*
 * Keeps one process-wide table of named watchdogs, keyed by positive identifiers and guarded by a
 * single mutex, behind the C exports that create, arm, disarm, retime, close and poll them. Arming
 * records the current millisecond tick, and polling compares the ticks elapsed since then with the
 * time-out. The short watchdog calls use the same table and set their limit when armed. A test
 * switch makes every tick reading answer a fixed value instead of the monotonic clock.
 */
#include "zaveraz.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Dog {
    std::string name;
    uint32_t timeout = 0;
    uint32_t armed_tick = 0;
    bool armed = false;
};

std::mutex g_mutex;
std::map<int32_t, Dog> g_dogs;
int32_t g_next = 1;
std::atomic<int32_t> g_test_enabled{0};
std::atomic<uint32_t> g_test_tick{0};

// The monotonic clock in milliseconds, cut to 32 bits, so the tick wraps about every 49.7 days.
uint32_t Now() {
    if (g_test_enabled.load()) return g_test_tick.load();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

int32_t Make(const char* name, uint32_t timeout) {
    std::lock_guard<std::mutex> guard(g_mutex);
    // Identifiers only grow, so one that was closed is never handed out again; once the counter is
    // not positive, creation answers 0.
    if (g_next <= 0) return 0;
    int32_t id = g_next++;
    g_dogs[id] = Dog{name ? name : "", timeout, 0, false};
    return id;
}

// The caller must hold g_mutex; the pointer is good only while it is held, because a close erases
// the entry.
Dog* Find(int32_t id) {
    auto it = g_dogs.find(id);
    return it == g_dogs.end() ? nullptr : &it->second;
}

int32_t Arm(int32_t id, bool set_timeout, uint32_t timeout) {
    std::lock_guard<std::mutex> guard(g_mutex);
    Dog* dog = Find(id);
    if (!dog) return -1;
    if (set_timeout) dog->timeout = timeout;
    dog->armed_tick = Now();
    dog->armed = true;
    return 0;
}

int32_t Disarm(int32_t id) {
    std::lock_guard<std::mutex> guard(g_mutex);
    Dog* dog = Find(id);
    if (!dog) return -1;
    dog->armed = false;
    return 0;
}

}  // namespace

extern "C" int32_t ZAVERAZDOGCREATE(const char* name, uint32_t timeout_ms) {
    return Make(name, timeout_ms);
}

extern "C" int32_t ZAVERAZDOGSET(int32_t dog, uint32_t timeout_ms) {
    std::lock_guard<std::mutex> guard(g_mutex);
    Dog* d = Find(dog);
    if (!d) return -1;
    d->timeout = timeout_ms;
    return 0;
}

extern "C" int32_t ZAVERAZDOGON(int32_t dog) {
    return Arm(dog, false, 0);
}

extern "C" int32_t ZAVERAZDOGOFF(int32_t dog) {
    return Disarm(dog);
}

extern "C" int32_t ZAVERAZDOGCLOSE(int32_t dog) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_dogs.erase(dog) ? 0 : -1;
}

extern "C" int32_t BRSHORTWATCHDOGCREATE(const char* name) {
    return Make(name, 0);
}

extern "C" int32_t BRSHORTWATCHDOGSTART(uint32_t limit_ms, int32_t id) {
    return Arm(id, true, limit_ms);
}

extern "C" int32_t BRSHORTWATCHDOGSTOP(int32_t id) {
    return Disarm(id);
}

extern "C" uint32_t ZAVERAZ_Overdue(int32_t id) {
    std::lock_guard<std::mutex> guard(g_mutex);
    Dog* dog = Find(id);
    if (!dog || !dog->armed) return 0;
    // Example: armed at tick 4294967000 and polled at tick 200 gives an elapsed time of 496.
    uint32_t elapsed = Now() - dog->armed_tick;  // unsigned: survives the tick wrap
    return elapsed >= dog->timeout ? elapsed : 0;
}

extern "C" int32_t ZAVERAZ_Armed(int32_t id) {
    std::lock_guard<std::mutex> guard(g_mutex);
    Dog* dog = Find(id);
    return dog && dog->armed ? 1 : 0;
}

extern "C" int32_t ZAVERAZ_Name(int32_t id, char* buf, uint32_t size) {
    std::lock_guard<std::mutex> guard(g_mutex);
    // Emptied first, so an unknown identifier leaves an empty text.
    if (buf && size) buf[0] = 0;
    Dog* dog = Find(id);
    if (!dog) return 0;
    if (buf && size) {
        // One byte is kept for the terminator: the name "pump" with size 3 gives "pu".
        size_t n = std::min<size_t>(dog->name.size(), size - 1);
        std::memcpy(buf, dog->name.data(), n);
        buf[n] = 0;
    }
    return 1;
}

extern "C" void ZAVERAZ_SetTestTick(int32_t enabled, uint32_t tick) {
    // The tick is stored before the switch, so a reader that sees the switch on also sees the new
    // tick.
    g_test_tick.store(tick);
    g_test_enabled.store(enabled);
}
