/*
 * Keeps a registry, guarded by a mutex, that maps each thread id to the name and stack size it
 * registered with; the query functions read that map back. Registering an id that is already
 * present overwrites its entry. A separate atomic flag is set by DIZUDOZ_SetAbsent and read by
 * KeldaStandInAbsent without taking the lock.
 */
#include "dizudoz.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Registered {
    std::string name;
    uint32_t stack = 0;
};

std::mutex g_mutex;
std::map<uint32_t, Registered> g_threads;
std::atomic<int> g_absent{0};

}  // namespace

extern "C" int BRREGISTERTHREAD(uint32_t stack_size, void*, void*, uint32_t thread_id,
                                const char* name) {
    std::lock_guard<std::mutex> guard(g_mutex);
    // A null name is stored as an empty text, so the name queries never see a null pointer.
    g_threads[thread_id] = Registered{name ? name : "", stack_size};
    return 1;
}

extern "C" int BRUNREGISTERTHREAD(uint32_t thread_id) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_threads.erase(thread_id) ? 1 : 0;
}

extern "C" uint32_t DIZUDOZ_ThreadCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return static_cast<uint32_t>(g_threads.size());
}

extern "C" int DIZUDOZ_ThreadName(uint32_t thread_id, char* buf, uint32_t size) {
    std::lock_guard<std::mutex> guard(g_mutex);
    // The buffer is emptied before the lookup, so an unknown id still leaves an empty string
    // whenever size is non-zero.
    if (buf && size) buf[0] = 0;
    auto it = g_threads.find(thread_id);
    if (it == g_threads.end()) return 0;
    if (buf && size) {
        // Copies at most size - 1 bytes and then terminates; for example, the name "worker" with
        // size 4 gives "wor" with the terminator at buf[3].
        size_t n = std::min<size_t>(it->second.name.size(), size - 1);
        std::memcpy(buf, it->second.name.data(), n);
        buf[n] = 0;
    }
    return 1;
}

extern "C" uint32_t DIZUDOZ_ThreadStack(uint32_t thread_id) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_threads.find(thread_id);
    return it == g_threads.end() ? 0 : it->second.stack;
}

extern "C" void DIZUDOZ_SetAbsent(int absent) {
    g_absent.store(absent);
}

extern "C" int KeldaStandInAbsent(void) {
    return g_absent.load();
}
