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
    if (firstHead_ == nullptr) firstTail_ = nullptr;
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
    if (secondHead_ == nullptr) secondTail_ = nullptr;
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
    if ((var->writeListFlags & kInFirst) != 0) {
        VAR** link = &firstHead_;
        VAR* prev = nullptr;
        while (*link != nullptr && *link != var) {
            prev = *link;
            link = &(*link)->nextFirst;
        }
        if (*link == var) {
            *link = var->nextFirst;
            if (firstTail_ == var) firstTail_ = prev;
            firstCount_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    if ((var->writeListFlags & kInSecond) != 0) {
        VAR** link = &secondHead_;
        VAR* prev = nullptr;
        while (*link != nullptr && *link != var) {
            prev = *link;
            link = &(*link)->nextSecond;
        }
        if (*link == var) {
            *link = var->nextSecond;
            if (secondTail_ == var) secondTail_ = prev;
            secondCount_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    var->nextFirst = var->nextSecond = nullptr;
    var->writeListFlags = 0;
}

}  // namespace kelda
