// Fakes shared by the condition tests: a recording configuration-error sink
// and an acquisition-manager link driven by the test.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Format.h"
#include "texts/Txt.h"
#include "variables/BrmenLink.h"
#include "variables/IniErrSink.h"

namespace kelda {

struct RecordingIniErr final : IniErrSink {
    struct Error {
        int message;
        std::u16string argument;
        std::u16string text;  // the message as the configuration reader shows it
    };
    std::vector<Error> errors;
    void IniErr(int message, std::u16string_view argument) override {
        const std::u16string arg(argument);
        errors.push_back({message, arg, platform::FormatW(texts::MsgW(message), arg)});
    }
    bool HasText(std::u16string_view text) const {
        for (const Error& e : errors) {
            if (e.text == text) return true;
        }
        return false;
    }
    bool Has(int message, std::u16string_view argument) const {
        for (const Error& e : errors) {
            if (e.message == message && e.argument == argument) return true;
        }
        return false;
    }
};

// A value in the manager's 8-byte form of the type (6 float, 4 int32, else
// double).
inline void Encode(uint8_t type, double value, uint8_t out[8]) {
    std::memset(out, 0, 8);
    if (type == 6) {
        const float f = static_cast<float>(value);
        std::memcpy(out, &f, sizeof f);
    } else if (type == 4) {
        const int32_t i = static_cast<int32_t>(value);
        std::memcpy(out, &i, sizeof i);
    } else {
        std::memcpy(out, &value, sizeof value);
    }
}

// A manager that knows a fixed set of variables. Each var link registers its
// notification entry here so that a test can push values as the manager would.
class FakeBrmen final : public BrmenLink {
public:
    struct Var {
        uint8_t type = 13;
        uint16_t count = 1;
        // What the manager's read gives before any notification: by default
        // no good value yet.
        double value = 0.0;
        uint16_t quality = 0x00;
    };
    struct Notification {
        BrmenValueRecord record;
        int readResult = 0;
    };

    int16_t version = 0x500;
    std::map<std::u16string, Var> known;
    // Runs inside a link's single read, before it answers (with the name).
    std::function<void(const std::u16string&)> duringRead;

    int16_t Version() const override { return version; }
    std::unique_ptr<BrmenVarLink> NewVarLink() override;

    // Notifies every registered link of the variable with a value and quality.
    void Push(const std::u16string& name, double value, uint16_t quality, int readResult = 0);
    size_t Registered(const std::u16string& name) const;

    struct Link;
    std::mutex lock;
    std::vector<Link*> links;
};

struct FakeBrmen::Link final : BrmenVarLink {
    FakeBrmen* owner;
    std::u16string name;
    bool resolved = false;
    BrmenNotifyEntry entry = nullptr;
    void* context = nullptr;
    Notification pending;
    int reads = 0;
    int normalizes = 0;

    explicit Link(FakeBrmen* o) : owner(o) {
        std::lock_guard<std::mutex> g(owner->lock);
        owner->links.push_back(this);
    }
    ~Link() override {
        std::lock_guard<std::mutex> g(owner->lock);
        std::erase(owner->links, this);
    }
    int SymbToAddr(std::u16string_view n) override {
        name = n;
        resolved = owner->known.count(name) != 0;
        return resolved ? 0 : 1;
    }
    int Register(BrmenNotifyEntry e, void* c) override {
        entry = e;
        context = c;
        return 0;
    }
    void Unregister() override {
        entry = nullptr;
        context = nullptr;
    }
    int GetDriverInfo(uint8_t* type, uint16_t* w1, uint16_t* w2, uint8_t* b1, uint16_t* count,
                      uint32_t* refresh) override {
        *w1 = *w2 = 0;
        *b1 = 0;
        *refresh = 0;
        if (!resolved) {
            *type = 0;
            *count = 0;
            return 2;
        }
        const Var& v = owner->known[name];
        *type = v.type;
        *count = v.count;
        return 0;
    }
    int ReadCnd(int, int, uint8_t value[8], uint32_t* time, uint32_t* status) override {
        ++reads;
        if (owner->duringRead) owner->duringRead(name);
        const Var& v = owner->known[name];
        Encode(v.type, v.value, value);
        *time = 0;
        *status = v.quality;
        return 0;
    }
    int ReadNotified(uintptr_t, BrmenValueRecord* record) override {
        *record = pending.record;
        return pending.readResult;
    }
    bool ClassifyStatus(uint16_t word, uint16_t* status) override {
        // The extended interface: quality word to acquisition status.
        const uint16_t cls = word & 0xC0;
        *status = cls == 0xC0 ? 0 : cls == 0x40 ? 3 : 1;
        return true;
    }
    uint32_t TimeNormalize(uint32_t time, int16_t) override {
        ++normalizes;
        return time;
    }
};

inline std::unique_ptr<BrmenVarLink> FakeBrmen::NewVarLink() {
    return std::make_unique<Link>(this);
}

inline void FakeBrmen::Push(const std::u16string& n, double value, uint16_t quality,
                            int readResult) {
    std::vector<Link*> targets;
    {
        std::lock_guard<std::mutex> g(lock);
        for (Link* l : links) {
            if (l->name == n && l->entry) targets.push_back(l);
        }
    }
    for (Link* l : targets) {
        BrmenValueRecord rec;
        rec.time = 1000;
        rec.status = quality;
        Encode(known[n].type, value, rec.value);
        l->pending = {rec, readResult};
        l->entry(l->context, 0, reinterpret_cast<uintptr_t>(l));
    }
}

inline size_t FakeBrmen::Registered(const std::u16string& n) const {
    size_t c = 0;
    for (const Link* l : links)
        c += (l->name == n && l->entry) ? 1 : 0;
    return c;
}

// Installs a fake manager for the scope.
struct BrmenScope {
    BrmenLink* previous;
    explicit BrmenScope(BrmenLink* l) : previous(SetBrmenLink(l)) {}
    ~BrmenScope() { SetBrmenLink(previous); }
};

}  // namespace kelda
