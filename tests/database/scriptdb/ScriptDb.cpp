#include "ScriptDb.h"

#include <string>

namespace {

// One block shared by every instance and every export, kept for the whole process; only Reset puts
// it back between tests.
ScriptDbControl g_control;

class ScriptDb : public BRDB {
public:
    ~ScriptDb() override {
        std::lock_guard<std::mutex> g(g_control.m);
        ++g_control.released;
    }
    int32_t StoreRecord(uint32_t target, const DBValueRecord* rec) override {
        Hook();
        std::lock_guard<std::mutex> g(g_control.m);
        ++g_control.storeCalls;
        const int32_t st = Next(g_control.storeScript, g_control.storeDefault);
        // A failed status still counts in storeCalls but keeps nothing in stored.
        if (st == 0) g_control.stored.emplace_back(target, *rec);
        return st;
    }
    int32_t BulkStore(const uint32_t* t, const DBValueRecord* r, int32_t n, uint32_t tag) override {
        if (tag != kBrdbBulkTag) return -1;
        // An all-null, zero-count call with the right tag is a probe: it answers 0 or -100 from
        // bulk, without running the hook or counting a call.
        if (t == nullptr && r == nullptr && n == 0) {
            std::lock_guard<std::mutex> g(g_control.m);
            return g_control.bulk ? 0 : -100;
        }
        Hook();
        std::lock_guard<std::mutex> g(g_control.m);
        // Discard mode only adds n to discarded and answers 0; it neither takes a scripted status
        // nor records bulkCounts.
        if (g_control.discard) {
            g_control.discarded += n;
            return 0;
        }
        g_control.bulkCounts.push_back(n);
        const int32_t st = Next(g_control.bulkScript, g_control.bulkDefault);
        if (st == 0)
            for (int32_t i = 0; i < n; ++i) g_control.stored.emplace_back(t[i], r[i]);
        return st;
    }
    int32_t PeriodicStep1() override {
        std::lock_guard<std::mutex> g(g_control.m);
        ++g_control.step1;
        return 0;
    }
    int32_t PeriodicStep2() override {
        std::lock_guard<std::mutex> g(g_control.m);
        ++g_control.step2;
        return 0;
    }

private:
    // Pops the front status, or gives fallback once the script is empty: script {5, 0} with
    // fallback 0 answers 5, 0, 0, and so on.
    static int32_t Next(std::deque<int32_t>& script, int32_t fallback) {
        if (script.empty()) return fallback;
        const int32_t st = script.front();
        script.pop_front();
        return st;
    }
    // The hook is copied under the lock but called without it, so a hook may itself lock
    // g_control.m, as StoredCount does, without deadlock.
    static void Hook() {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(g_control.m);
            hook = g_control.onStore;
        }
        if (hook) hook();
    }
};

}  // namespace

extern "C" {

ScriptDbControl* ScriptDb_Control() {
    return &g_control;
}

#ifndef SCRIPTDB_NO_VERSION
uint32_t GetBRDBVer(void) {
    std::lock_guard<std::mutex> g(g_control.m);
    return g_control.version;
}
#endif

void SetBRDBFileLog(BRDB_LOG log) {
    g_control.fileLog.store(log);
}

BRDB* GetBRDB(const char* dbName, const char* dbPath, const uint8_t*) {
    ScriptDb* db = new ScriptDb;
    std::lock_guard<std::mutex> g(g_control.m);
    ++g_control.made;
    g_control.opened.push_back(std::string(dbName) + "|" + dbPath);
    // The instance is returned even when openFails is set; the failure reaches the caller only
    // through openFailed.
    db->openFailed = g_control.openFails ? 1 : 0;
    return db;
}

}  // extern "C"
