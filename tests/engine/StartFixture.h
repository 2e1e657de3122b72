// Test helpers for the library start and stop in this process, against the
// real stand-ins: the host call library serving an INI file written by the
// test, the simulated acquisition manager and the aggregator plug-in. The
// fixture records the control-panel messages, taps the program log, and at
// its end stops whatever still runs and puts the run state back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BrmenStandIn.h"
#include "api/Libentry.h"
#include "engine/Datatask.h"
#include "engine/Libstart.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "hostlibs/HostLibPaths.h"
#include "hostlibs/brcall/brcall.h"
#include "platform/Clock.h"
#include "platform/Library.h"
#include "platform/TempDir.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "texts/Txt.h"

namespace kelda_test {

// The controls of the host call and aggregator stand-ins.
struct HostSim {
    decltype(&::BRCALL_SetIniPath) SetIniPath = nullptr;
    decltype(&::BRCALL_InstallHost) InstallHost = nullptr;
    decltype(&::BRCALL_SetPrint) SetPrint = nullptr;

    bool Load() {
        AddHostLibDirs();
        void* brcall = platform::LoadLibraryByName("BRCALL");
        if (brcall == nullptr) return false;
#define SYM(lib, field, name) field = reinterpret_cast<decltype(field)>(platform::GetLibrarySymbol(lib, name))
        SYM(brcall, SetIniPath, "BRCALL_SetIniPath");
        SYM(brcall, InstallHost, "BRCALL_InstallHost");
        SYM(brcall, SetPrint, "BRCALL_SetPrint");
#undef SYM
        return SetIniPath && InstallHost && SetPrint;
    }
};

class StartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Load());
        ASSERT_TRUE(brmen.Load());
        brmen.Reset();
        texts::MessageTexts().SetById(9);
        WriteIni("");
        host.SetIniPath(ini_.c_str());
        host.SetPrint(&StartTest::Print, this);
        InstallHost(0x700);
        kelda::SetPhase2Waits(1000, 60);
    }

    void TearDown() override {
        if (kelda::AnyTaskStarted() || (kelda::StopPhase() > 0 && kelda::StopPhase() < 4)) {
            KELDA_COMMAND(0x100);
        }
        KELDA_DELINK();
        kelda::ResetRunState();
        kelda::SetIniStartHook(nullptr);
        kelda::SetPhase2Waits(1000, 60);
        host.InstallHost(0, nullptr, nullptr, nullptr);
        host.SetPrint(nullptr, nullptr);
        host.SetIniPath(nullptr);
        brmen.Reset();
        kelda::RestoreSettingsForTest();
    }

    void InstallHost(uint16_t version) {
        host.InstallHost(version, &StartTest::Panel, nullptr, this);
    }

    // The main section's lines (after "[KELDA]").
    void WriteIni(const std::string& main_lines) {
        ini_ = dir.path() + "/brem.ini";
        std::ofstream f(ini_);
        f << "[KELDA]\n" << main_lines;
    }

    std::vector<std::string> PanelTexts() {
        std::lock_guard<std::mutex> g(lock_);
        return panel_;
    }
    // Panel lines that are the text, or end with it (progress lines carry
    // a prefix).
    int PanelCount(const std::string& text) {
        int n = 0;
        for (const auto& t : PanelTexts()) {
            n += t.size() >= text.size() && t.compare(t.size() - text.size(), text.size(), text) == 0
                     ? 1
                     : 0;
        }
        return n;
    }
    static std::string Msg(int n) { return std::string(texts::MsgA(n)); }

    TempDir dir;
    HostSim host;
    BrmenSim brmen;
    LogCapture log{false};

private:
    static uint16_t Panel(void*, const char*, const char*, uint16_t) { return 1; }
    static void Print(void* ctx, const char* kind, const char* text) {
        auto* self = static_cast<StartTest*>(ctx);
        if (std::string(kind) != "panel") return;
        std::lock_guard<std::mutex> g(self->lock_);
        self->panel_.push_back(text != nullptr ? text : "");
    }

    std::string ini_;
    std::mutex lock_;
    std::vector<std::string> panel_;
};

// A task thread that ends when asked (or never, when stuck), recording the
// order in which the tasks ended.
class FakeTask : public kelda::FileTaskHooks {
public:
    explicit FakeTask(std::string name, std::vector<std::string>* ended = nullptr,
                      std::mutex* lock = nullptr)
        : name_(std::move(name)), ended_(ended), lock_(lock) {}

    bool Create() override {
        created.fetch_add(1);
        stop_.store(false);
        finished_.store(false);
        return !fail_create;
    }
    void Destroy() override { destroyed.fetch_add(1); }
    kelda::TaskProc Proc() override { return &FakeTask::Run; }
    void Wake() override { wakes.fetch_add(1); }
    bool Finished() const override { return finished_.load(); }
    void RequestStop() override {
        if (!stop_.exchange(true) && asked != nullptr) {
            std::lock_guard<std::mutex> g(*lock_);
            asked->push_back(name_);
        }
    }
    uint32_t LastAlive() const override { return alive_.load(); }
    uint32_t LastWarn() const override { return warn_.load(); }
    void SetAlive(uint32_t t) override {
        alive_.store(t);
        warn_.store(t);
    }
    void SetWarnTime(uint32_t t) override { warn_.store(t); }

    // Lets a stuck task end.
    void Unstick() { stuck.store(false); }

    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> wakes{0};
    std::atomic<bool> stuck{false};
    bool fail_create = false;
    // When set: names of the tasks in the order they were first asked to end
    // (guarded by the lock given at construction).
    std::vector<std::string>* asked = nullptr;

private:
    static void Run(void* name) {
        // Several fake tasks may run: find this one by its thread name.
        FakeTask* self = Registry(static_cast<const char*>(name));
        while (!self->stop_.load() || self->stuck.load()) platform::Sleep(5);
        if (self->ended_ != nullptr) {
            std::lock_guard<std::mutex> g(*self->lock_);
            self->ended_->push_back(self->name_);
        }
        self->finished_.store(true);
        kelda::EndTaskThread();
    }

public:
    // Thread name -> task, filled by the test.
    static FakeTask*& Slot(const std::string& thread_name) {
        static std::mutex m;
        static std::map<std::string, FakeTask*> slots;
        std::lock_guard<std::mutex> g(m);
        return slots[thread_name];
    }
    static FakeTask* Registry(const char* thread_name) { return Slot(thread_name); }

private:
    std::string name_;
    std::vector<std::string>* ended_;
    std::mutex* lock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint32_t> alive_{0};
    std::atomic<uint32_t> warn_{0};
};

}  // namespace kelda_test
