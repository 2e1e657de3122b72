// Bare named locks: the lock interface ISync/INamedSync and its two forms, a
// recursive critical section and a slim reader/writer lock. Every lock of the
// system carries a name for diagnostics.
//
// Thread safety: lock operations from any thread; SetName only while no other
// thread reads the name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Sync.h"

namespace kelda {

class ISync {
public:
    virtual ~ISync() = default;
    virtual void Init() = 0;
    // Spin counts mean nothing to this platform's locks; answers true.
    virtual bool InitWithSpinCount(uint32_t spin) = 0;
    virtual void Delete() = 0;
    virtual void Lock() = 0;
    virtual bool TryLock() = 0;
    virtual void Unlock() = 0;
    virtual void LockShared() = 0;
    virtual bool TryLockShared() = 0;
    virtual void UnlockShared() = 0;
};

class INamedSync : public ISync {
public:
    // The name, or null when the lock is unnamed.
    virtual const char* GetName() const = 0;
    // Replaces the name with a copy; null leaves the lock unnamed.
    virtual void SetName(const char* name) = 0;
};

// Name storage shared by both lock forms.
class SyncName {
public:
    explicit SyncName(const char* name) { Set(name); }
    const char* Get() const { return named_ ? name_.c_str() : nullptr; }
    void Set(const char* name);
    uint16_t Length() const { return length_; }

private:
    std::string name_;
    bool named_ = false;
    uint16_t length_ = 0;
};

// Recursive critical section; the shared operations are the exclusive ones.
// Each lock has cache lines of its own: two busy locks made one after the
// other would otherwise share one, and their threads slow each other down.
class alignas(64) NamedCriticalSection : public INamedSync {
public:
    explicit NamedCriticalSection(const char* name) : name_(name) {}
    void Init() override {}
    bool InitWithSpinCount(uint32_t) override { return true; }
    void Delete() override {}
    void Lock() override { cs_.Enter(); }
    bool TryLock() override { return cs_.TryEnter(); }
    void Unlock() override { cs_.Leave(); }
    void LockShared() override { cs_.Enter(); }
    bool TryLockShared() override { return cs_.TryEnter(); }
    void UnlockShared() override { cs_.Leave(); }
    const char* GetName() const override { return name_.Get(); }
    void SetName(const char* name) override { name_.Set(name); }

private:
    platform::CriticalSection cs_;
    SyncName name_;
};

// Slim reader/writer lock. Not recursive: a second exclusive Lock by the
// holder deadlocks.
class alignas(64) NamedSRWLock : public INamedSync {
public:
    explicit NamedSRWLock(const char* name) : name_(name) {}
    void Init() override {}
    bool InitWithSpinCount(uint32_t) override { return true; }
    void Delete() override {}
    void Lock() override { lock_.LockExclusive(); }
    bool TryLock() override { return lock_.TryLockExclusive(); }
    void Unlock() override { lock_.UnlockExclusive(); }
    void LockShared() override { lock_.LockShared(); }
    bool TryLockShared() override { return lock_.TryLockShared(); }
    void UnlockShared() override { lock_.UnlockShared(); }
    const char* GetName() const override { return name_.Get(); }
    void SetName(const char* name) override { name_.Set(name); }

private:
    platform::RWLock lock_;
    SyncName name_;
};

// Lock kinds of CreateSync and MySync.
constexpr uint8_t kSyncCriticalSection = 0;
constexpr uint8_t kSyncSlimRW = 1;

// Kind 1 gives a reader/writer lock, any other kind a critical section,
// initialised with the spin count. This call cannot fail.
std::unique_ptr<INamedSync> CreateSync(const char* name, uint8_t kind, uint32_t spin);

// Holder of one lock made by CreateSync; Delete runs at destruction.
class SimpleSync {
public:
    SimpleSync(const char* name, uint8_t kind, uint32_t spin)
        : sync_(CreateSync(name, kind, spin)) {}
    ~SimpleSync() { sync_->Delete(); }
    SimpleSync(const SimpleSync&) = delete;
    SimpleSync& operator=(const SimpleSync&) = delete;
    ISync* Get() const { return sync_.get(); }

private:
    std::unique_ptr<INamedSync> sync_;
};

}  // namespace kelda
