// Shared set-up of the variable and group tests: a fake acquisition manager
// whose variables are described by a table, groups made on demand, and a
// clean registry, group map, settings list and alias table after each test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ForgetVars.h"
#include "storage/Deb.h"
#include "storage/LogCapture.h"
#include "variables/BrmenLink.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/IniErrSink.h"
#include "variables/Var.h"
#include "variables/VarMap.h"

namespace var_test {

// What the fake manager knows of one variable.
struct FakeManagerVar {
    // The defaults describe a variable the fake manager knows and whose address is valid.
    // GetDriverInfo reports type, sourceType, count and refresh, GetStatus reports status, and
    // GetStatistics reports stat1 as its first figure.
    uint8_t type = 6;
    uint16_t sourceType = 6;
    uint16_t count = 1;
    uint32_t refresh = 0;
    uint32_t status = 0;
    double stat1 = 0.0;
    // When false, IsAddrValid fails even for a name that SymbToAddr found.
    bool addrValid = true;
};

// Calls the fake manager saw, in order ("reg NAME", "unreg NAME", "push
// NAME", "unpush NAME").
struct FakeManagerLog {
    std::vector<std::string> calls;
    // Register and SetPushCallback raise these counts; Unregister and ClearPushCallback lower them
    // only when a callback was actually held. Once every FakeVar is destroyed, both counts are
    // back at zero.
    int notified = 0;  // live notification registrations
    int pushed = 0;    // live push registrations
};

// The manager's link record of one archived variable.
class FakeVar : public kelda::BrmenVar {
public:
    // All three pointers are borrowed. The destructor writes to log and owner, so the manager and
    // the owner must outlive the record.
    FakeVar(std::map<std::u16string, FakeManagerVar>* vars, FakeManagerLog* log,
            kelda::BrmenOwner* owner)
        : vars_(vars), log_(log), owner_(owner) {}
    // Releases both registrations so the log's counts stay balanced. ClearPushCallback also sets
    // the owner's refresh state to REFR_OFF, so the owner must still be alive here.
    ~FakeVar() override {
        Unregister();
        ClearPushCallback();
    }
    // Keeps a pointer into the map entry, which stays valid while other keys are added. A miss
    // clears var_, so later queries report the unknown state. The logged name narrows each
    // char16_t to char.
    int SymbToAddr(std::u16string_view name) override {
        auto it = vars_->find(std::u16string(name));
        var_ = it == vars_->end() ? nullptr : &it->second;
        name_ = std::string(name.begin(), name.end());
        return var_ != nullptr ? 0 : 1;
    }
    BrmenAddr Address() const override {
        // Any non-null address will do: the archive never reads through it here.
        return var_ != nullptr ? reinterpret_cast<BrmenAddr>(var_) : nullptr;
    }
    bool IsAddrValid() override { return var_ != nullptr && var_->addrValid; }
    // A null callback, or the callback already held, is a no-op success. Otherwise any earlier
    // registration is dropped first, logging "unreg", and only then is an unresolved name refused
    // with 2. For example, Register(f) then Register(g) logs "reg X", "unreg X", "reg X".
    int Register(BrmenNotifyCallback callback, void* context) override {
        if (callback == nullptr || callback == notify_.callback) return 0;
        Unregister();
        if (var_ == nullptr) return 2;
        notify_ = BrmenNotify{callback, context};
        ++log_->notified;
        log_->calls.push_back("reg " + name_);
        return 0;
    }
    int Unregister() override {
        if (notify_.callback == nullptr) return 0;
        notify_ = BrmenNotify{};
        --log_->notified;
        log_->calls.push_back("unreg " + name_);
        return 0;
    }
    bool IsRegistered() const override { return notify_.callback != nullptr; }
    // Follows the same pattern as Register, but ignores the context and does not check that the
    // name was resolved.
    int SetPushCallback(BrmenPushCallback function, void*) override {
        if (function == nullptr || function == push_) return 0;
        ClearPushCallback();
        push_ = function;
        ++log_->pushed;
        log_->calls.push_back("push " + name_);
        return 0;
    }
    // The owner's refresh state is set to REFR_OFF on every call, even when no push callback is
    // held.
    int ClearPushCallback() override {
        if (push_ != nullptr) {
            push_ = nullptr;
            --log_->pushed;
            log_->calls.push_back("unpush " + name_);
        }
        owner_->SetRefreshState(kelda::REFR_OFF);
        return 0;
    }
    bool HasPushCallback() const override { return push_ != nullptr; }
    // word is always 0. For an unresolved name every output is 0 and the result is 2.
    int GetDriverInfo(uint16_t* type, uint16_t* word, uint16_t* source, uint16_t* count,
                      uint32_t* refresh) override {
        *word = 0;
        *type = var_ != nullptr ? var_->type : 0;
        *source = var_ != nullptr ? var_->sourceType : 0;
        *count = var_ != nullptr ? var_->count : 0;
        *refresh = var_ != nullptr ? var_->refresh : 0;
        return var_ != nullptr ? 0 : 2;
    }
    int GetStatistics(double* a, double* b) override {
        *a = var_ != nullptr ? var_->stat1 : 0.0;
        *b = 0.0;
        return 0;
    }
    int GetStatus(uint32_t* word) override {
        *word = var_ != nullptr ? var_->status : 0;
        return var_ != nullptr ? 0 : 2;
    }
    void TraceDriver(bool) override {}
    uint8_t DriverFlags() const override { return 0; }
    uint8_t DriverFlags2() const override { return 0; }
    // Value reads and writes fail with 2, and ReadFill fails with -100, so this base record never
    // yields data.
    int ReadCurrent(BrmenValueRec*) override { return 2; }
    int ReadPrevious(BrmenValueRec*) override { return 2; }
    // Returns only the second member of the pair.
    uint32_t TimeNormalize(BrmenTimePair t) override { return t.second; }
    int ReadVar(int, uint8_t, uint8_t, kelda::DataRec*) override { return 2; }
    int Write(const uint8_t*, uint32_t, uint32_t) override { return 2; }
    int ReadFill(BrmenHistoryCallback, uintptr_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                 uint8_t*, uint16_t*, BrmenTimePair*) override {
        return -100;
    }

private:
    std::map<std::u16string, FakeManagerVar>* vars_;
    FakeManagerLog* log_;
    kelda::BrmenOwner* owner_;
    FakeManagerVar* var_ = nullptr;
    std::string name_;
    BrmenNotify notify_{};
    BrmenPushCallback push_ = nullptr;
};

// Owns the variable table and the call log that every FakeVar it makes points into. NewVarLink
// yields no link.
class FakeManager : public kelda::BrmenLink {
public:
    int16_t Version() const override { return version; }
    std::unique_ptr<kelda::BrmenVarLink> NewVarLink() override { return nullptr; }
    std::unique_ptr<kelda::BrmenVar> NewVar(kelda::BrmenOwner* owner) override {
        return std::make_unique<FakeVar>(&vars, &log, owner);
    }
    // Tests may change the reported version before the manager is used.
    int16_t version = 0x500;
    std::map<std::u16string, FakeManagerVar> vars;
    FakeManagerLog log;
};

// Records configuration errors.
class ErrSink : public kelda::IniErrSink {
public:
    void IniErr(int message, std::u16string_view argument) override {
        errors.emplace_back(message, std::u16string(argument));
    }
    // Records the error exactly as IniErr does and also counts it as a line error.
    void IniErrLN(int message, std::u16string_view argument) override {
        IniErr(message, argument);
        ++lineErrors;
    }
    int lineErrors = 0;  // of those, reported against the current line
    std::vector<std::pair<int, std::u16string>> errors;
};

class VarTest : public ::testing::Test {
protected:
    // A host new enough for the all-time and database kinds.
    VarTest() : errScope_(&errs), savedHost_(kelda::HostVersion()) { kelda::SetHostVersion(0x700); }
    // Restores the host version and detaches any manager that UseManager set before the groups and
    // variables are forgotten.
    ~VarTest() override {
        kelda::SetHostVersion(savedHost_);
        kelda::SetBrmenLink(nullptr);
        kelda_test::ForgetGroupsAndVars();
    }

    // A raw group permitting the given modes ('W', 'R', 'N').
    kelda::GrpRaw* Group(const std::string& name, const std::string& modes = "WRN",
                         char access = 'W') {
        // The group is created with new and is not freed here.
        auto* g = new kelda::GrpRaw(name);
        // Each letter present in modes enables one option; for example, "WR" sets options 1 and 2
        // but not option 3.
        if (modes.find('W') != std::string::npos) g->SetOption1();
        if (modes.find('R') != std::string::npos) g->SetOption2();
        if (modes.find('N') != std::string::npos) g->SetOption3();
        g->Net()->access = access;
        return g;
    }

    // period goes to the interval, step to the count, dx to the number, and type to flags. The
    // default is a 10 s period with step 1.
    static kelda::ArcVarConfig Rec(const std::u16string& name, char kind, uint32_t period = 10,
                                   uint16_t step = 1, double dx = 0.0, uint8_t type = 0) {
        kelda::ArcVarConfig c;
        c.SetName(name);
        c.SetKind(static_cast<uint8_t>(kind));
        c.SetInterval(period);
        c.SetCount(step);
        c.SetNumber(dx);
        c.flags = type;
        return c;
    }

    // Creates a variable; fails the test on a negative result.
    kelda::VAR* Make(kelda::GRP* g, const std::u16string& name, char kind, char mode = 'W') {
        // EXPECT_GE does not stop the test, so a failed creation returns nullptr to the caller.
        kelda::ArcVarConfig c = Rec(name, kind);
        kelda::VAR* v = nullptr;
        EXPECT_GE(kelda::VAR::CreateVar(&c, &v, g, mode), 0);
        return v;
    }

    // The destructor sets the link back to null.
    void UseManager() { kelda::SetBrmenLink(&manager); }

    kelda_test::LogCapture log;
    ErrSink errs;
    FakeManager manager;

private:
    // errs is declared before this member, so it is built before the scope that refers to it and
    // destroyed after it.
    kelda::IniErrScope errScope_;
    uint16_t savedHost_;
};

}  // namespace var_test
