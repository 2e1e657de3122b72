#include "variables/WriteList.h"

#include "common/Mycriticalsection.h"
#include "variables/Var.h"

namespace kelda {

WriteList& WriteList::Instance() {
    static WriteList list;
    return list;
}

WriteCounters& WriteCount() {
    static WriteCounters counters;
    return counters;
}

WriteList::WriteList() : lock_("WriteList", 100) {}

void WriteList::Push(VAR* var) {
    MyLock guard(lock_);
    if ((var->writeListFlags & kInFirst) != 0) return;
    var->writeListFlags |= kInFirst;
    var->nextFirst = nullptr;
    var->prevFirst = firstTail_;
    if (firstTail_ != nullptr)
        firstTail_->nextFirst = var;
    else
        firstHead_ = var;
    firstTail_ = var;
    firstCount_.fetch_add(1, std::memory_order_acq_rel);
}

void WriteList::PushLow(VAR* var) {
    MyLock guard(lock_);
    if ((var->writeListFlags & (kInFirst | kInSecond)) != 0) return;
    var->writeListFlags |= kInSecond;
    var->nextSecond = nullptr;
    var->prevSecond = secondTail_;
    if (secondTail_ != nullptr)
        secondTail_->nextSecond = var;
    else
        secondHead_ = var;
    secondTail_ = var;
    secondCount_.fetch_add(1, std::memory_order_acq_rel);
}

VAR* WriteList::PopFirst() {
    MyLock guard(lock_);
    VAR* v = firstHead_;
    if (v == nullptr) return nullptr;
    firstHead_ = v->nextFirst;
    if (firstHead_ == nullptr)
        firstTail_ = nullptr;
    else
        firstHead_->prevFirst = nullptr;
    v->nextFirst = nullptr;
    v->writeListFlags &= static_cast<uint16_t>(~kInFirst);
    firstCount_.fetch_sub(1, std::memory_order_acq_rel);
    return v;
}

VAR* WriteList::PopSecond() {
    MyLock guard(lock_);
    VAR* v = secondHead_;
    if (v == nullptr) return nullptr;
    secondHead_ = v->nextSecond;
    if (secondHead_ == nullptr)
        secondTail_ = nullptr;
    else
        secondHead_->prevSecond = nullptr;
    v->nextSecond = nullptr;
    v->writeListFlags &= static_cast<uint16_t>(~kInSecond);
    secondCount_.fetch_sub(1, std::memory_order_acq_rel);
    return v;
}

VAR* WriteList::Pop() {
    VAR* v = PopFirst();
    return v != nullptr ? v : PopSecond();
}

void WriteList::Remove(VAR* var) {
    MyLock guard(lock_);
    // Unlinked through its own back links: no walk of the list, so that a
    // stop that deletes every variable stays linear.
    if ((var->writeListFlags & kInFirst) != 0) {
        if (var->prevFirst != nullptr)
            var->prevFirst->nextFirst = var->nextFirst;
        else
            firstHead_ = var->nextFirst;
        if (var->nextFirst != nullptr)
            var->nextFirst->prevFirst = var->prevFirst;
        else
            firstTail_ = var->prevFirst;
        firstCount_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if ((var->writeListFlags & kInSecond) != 0) {
        if (var->prevSecond != nullptr)
            var->prevSecond->nextSecond = var->nextSecond;
        else
            secondHead_ = var->nextSecond;
        if (var->nextSecond != nullptr)
            var->nextSecond->prevSecond = var->prevSecond;
        else
            secondTail_ = var->prevSecond;
        secondCount_.fetch_sub(1, std::memory_order_acq_rel);
    }
    var->nextFirst = var->nextSecond = nullptr;
    var->prevFirst = var->prevSecond = nullptr;
    var->writeListFlags = 0;
}

}  // namespace kelda
