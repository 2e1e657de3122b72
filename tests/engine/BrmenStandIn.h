// Test helpers for the manager link against the real stand-in library: its
// test controls resolved by name, a fixture that resets it and opens the
// link, and a variable owner that records what the link hands it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Xbrmen.h"
#include "hostlibs/HostLibPaths.h"
#include "hostlibs/brmen/brmensim.h"
#include "platform/Library.h"

namespace kelda_test {

// The stand-in's controls, resolved from the library the link loads.
struct BrmenSim {
#define BRMENSIM_FN(name) decltype(&::BRMENSIM_##name) name = nullptr
    BRMENSIM_FN(DefaultDef);
    BRMENSIM_FN(Define);
    BRMENSIM_FN(Remove);
    BRMENSIM_FN(Address);
    BRMENSIM_FN(SetValue);
    BRMENSIM_FN(SetDouble);
    BRMENSIM_FN(GetDouble);
    BRMENSIM_FN(Fire);
    BRMENSIM_FN(Delivered);
    BRMENSIM_FN(Registrations);
    BRMENSIM_FN(InjectStatus);
    BRMENSIM_FN(SetSlotDelay);
    BRMENSIM_FN(CallCount);
    BRMENSIM_FN(LastCall);
    BRMENSIM_FN(SetVersion);
    BRMENSIM_FN(SetNotLoadable);
    BRMENSIM_FN(SetUnknownNames);
    BRMENSIM_FN(LoadPlant);
    BRMENSIM_FN(SetRunning);
    BRMENSIM_FN(SetTickMs);
    BRMENSIM_FN(SetClock);
    BRMENSIM_FN(SetWriteMode);
    BRMENSIM_FN(CompleteWrites);
    BRMENSIM_FN(HeldWrites);
    BRMENSIM_FN(LastWrite);
    BRMENSIM_FN(Reset);
    BRMENSIM_FN(History);
    BRMENSIM_FN(ForgetHistory);
    BRMENSIM_FN(DefaultHistoryScript);
    BRMENSIM_FN(ScriptHistory);
    BRMENSIM_FN(LastHistory);
    BRMENSIM_FN(PendingHistory);
    BRMENSIM_FN(HistoryAnswers);
#undef BRMENSIM_FN

    // Loads the library (it stays loaded, as the archive never unloads it).
    bool Load() {
        AddHostLibDirs();
        void* lib = platform::LoadLibraryByName("BRMEN");
        if (lib == nullptr) return false;
#define BRMENSIM_SYM(name) \
    name = reinterpret_cast<decltype(name)>(platform::GetLibrarySymbol(lib, "BRMENSIM_" #name))
        BRMENSIM_SYM(DefaultDef);
        BRMENSIM_SYM(Define);
        BRMENSIM_SYM(Remove);
        BRMENSIM_SYM(Address);
        BRMENSIM_SYM(SetValue);
        BRMENSIM_SYM(SetDouble);
        BRMENSIM_SYM(GetDouble);
        BRMENSIM_SYM(Fire);
        BRMENSIM_SYM(Delivered);
        BRMENSIM_SYM(Registrations);
        BRMENSIM_SYM(InjectStatus);
        BRMENSIM_SYM(SetSlotDelay);
        BRMENSIM_SYM(CallCount);
        BRMENSIM_SYM(LastCall);
        BRMENSIM_SYM(SetVersion);
        BRMENSIM_SYM(SetNotLoadable);
        BRMENSIM_SYM(SetUnknownNames);
        BRMENSIM_SYM(LoadPlant);
        BRMENSIM_SYM(SetRunning);
        BRMENSIM_SYM(SetTickMs);
        BRMENSIM_SYM(SetClock);
        BRMENSIM_SYM(SetWriteMode);
        BRMENSIM_SYM(CompleteWrites);
        BRMENSIM_SYM(HeldWrites);
        BRMENSIM_SYM(LastWrite);
        BRMENSIM_SYM(Reset);
        BRMENSIM_SYM(History);
        BRMENSIM_SYM(ForgetHistory);
        BRMENSIM_SYM(DefaultHistoryScript);
        BRMENSIM_SYM(ScriptHistory);
        BRMENSIM_SYM(LastHistory);
        BRMENSIM_SYM(PendingHistory);
        BRMENSIM_SYM(HistoryAnswers);
#undef BRMENSIM_SYM
        return Reset != nullptr && Define != nullptr && SetClock != nullptr;
    }

    // Defines a constant variable of the given value type with a value.
    void DefineConst(const char* name, uint16_t type, double value, uint16_t quality = 0xC0,
                     uint32_t second = 0) {
        BrmenSimVarDef d;
        DefaultDef(&d, name);
        d.valueType = d.sourceType = type;
        Define(&d);
        SetDouble(name, 0, value, quality, second, 0);
    }
};

// One reading handed to a variable.
struct Reading {
    uint32_t time;
    uint32_t status;
    uint8_t value[8];
    uint32_t tick;
};

// A variable as the link sees it.
class FakeOwner : public kelda::BrmenOwner {
public:
    explicit FakeOwner(std::string name, uint8_t type = 13) : name_(std::move(name)), type_(type) {}
    std::string BrmenLogName() const override { return name_; }
    bool BrmenTraceOn() const override { return trace; }
    bool BrmenInputTrace() const override { return inputTrace; }
    void SetRefreshState(kelda::EnumRefreshStat state) override { refresh = state; }
    bool BrmenMaster() const override { return master; }
    uint8_t BrmenValueType() const override { return type_; }
    uint32_t BrmenData(uint32_t time, uint32_t status, const uint8_t value[8],
                       uint32_t tick) override {
        Reading r{time, status, {}, tick};
        std::memcpy(r.value, value, 8);
        std::lock_guard<std::mutex> g(lock);
        readings.push_back(r);
        return status;
    }
    double Double(size_t i) {
        double d;
        std::memcpy(&d, readings.at(i).value, 8);
        return d;
    }

    bool trace = false;
    bool inputTrace = false;
    bool master = false;
    std::atomic<kelda::EnumRefreshStat> refresh{kelda::REFR_OFF};
    std::mutex lock;
    std::vector<Reading> readings;

private:
    std::string name_;
    uint8_t type_;
};

// Resets the stand-in and opens the link through the library by name.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Load());
        sim.Reset();
        sim.SetRunning(0);
    }
    void TearDown() override {
        kelda::BrmenLinkClose(&link);
        if (sim.Reset) sim.Reset();
        // A fixed clock outlives the reset: back to the system's.
        if (sim.SetClock) sim.SetClock(0);
    }
    // Opens with the given manager version word.
    void Open(int16_t version = 0x508) {
        sim.SetVersion(version);
        kelda::BrmenLinkOpen(&link);
        ASSERT_TRUE(kelda::BrmenLinkIsOpen(link));
    }
    std::unique_ptr<kelda::BrmenVar> Resolve(FakeOwner* owner, const std::u16string& name) {
        auto v = link.NewVar(owner);
        EXPECT_EQ(v->SymbToAddr(name), 0);
        return v;
    }

    BrmenSim sim;
    kelda::BrmenLinkRec link;
};

}  // namespace kelda_test
