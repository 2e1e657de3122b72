// Process variables named in conditions ('@' and a name): each holds the live
// value of one variable of the data-acquisition manager, updated by the
// manager's notifications on the manager's own thread.
//
// The registry of condition variables is process-wide; an argument only refers
// to its variable. Thread safety: FindOrCreate, DisconnectAll and DeleteAll run
// on the configuration thread (or under the caller's locks of an
// archive-definition call); OnChange runs on the manager's thread while any
// thread may read the current value - the value is replaced whole under a
// per-variable lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "variables/BrmenLink.h"
#include "variables/Cndval.h"

namespace kelda {

// Connection results of a condition variable.
enum : int32_t {
    kCndVarNoSuchVariable = -132,  // the manager does not know the name
    kCndVarIsArray = -133,         // the variable has more than one element
};

class CNDVAR {
public:
    // Stores the name and connects (see Connect).
    explicit CNDVAR(std::u16string_view name);
    // Unregisters the notification and releases the manager link.
    ~CNDVAR();
    CNDVAR(const CNDVAR&) = delete;
    CNDVAR& operator=(const CNDVAR&) = delete;

    // The first registered condition variable of that name (case-insensitive),
    // else a new one, connected and appended even when its connection failed.
    // Null only when it cannot be made.
    static CNDVAR* FindOrCreate(std::u16string_view name);

    // Cancels every registered variable's notification.
    static void DisconnectAll();

    // Destroys every registered variable, the last first.
    static void DeleteAll();

    // Number of registered variables.
    static size_t Count();

    // Connects to the manager: 0 (also when no manager is linked), or
    // kCndVarNoSuchVariable / kCndVarIsArray, each reported as a configuration
    // error. An array variable stays registered and still takes values.
    int32_t Connect();

    // The manager's notification entry; context is the CNDVAR. Answers 1.
    static int OnChange(void* context, uint32_t word, uintptr_t handle);

    const std::u16string& Name() const { return name_; }
    int32_t ConnectResult() const { return connectResult_; }
    uint8_t TypeCode() const { return typeCode_.load(std::memory_order_relaxed); }

    // A copy of the current value (state 1, rank 3 until the first good value).
    CndValPtr CurrentValue() const;

private:
    void TakeNotification(uintptr_t handle);

    std::u16string name_;
    std::unique_ptr<BrmenVarLink> link_;
    // Kept once registered: a notification may already read it.
    std::atomic<uint8_t> typeCode_{0};
    int32_t connectResult_ = 0;
    mutable std::mutex valueLock_;
    CNDVAL_NUM value_;
};

// The manager's 8-byte value of a variable of that type code, as a double;
// codes without a value class read as 0.0. Cannot fail.
double CndValueToDouble(uint8_t typeCode, const uint8_t value[8]);

}  // namespace kelda
