/*
 * Implements the two intrusive write lists and the write counters as function-local singletons.
 * Each Chain links variables through the next and prev member pointers of its own list, setting
 * its flag on append and clearing it on pop. Push, PushLow, PopFirst, PopSecond and Remove take
 * the list lock and then call the chain.
 */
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

void WriteList::Chain::Append(VAR* var) {
    var->writeListFlags |= flag;
    var->*next = nullptr;
    var->*prev = tail;
    if (tail != nullptr)
        tail->*next = var;
    else
        head = var;
    tail = var;
    count.fetch_add(1, std::memory_order_acq_rel);
}

VAR* WriteList::Chain::PopFront() {
    VAR* v = head;
    if (v == nullptr) return nullptr;
    head = v->*next;
    if (head == nullptr)
        tail = nullptr;
    else
        head->*prev = nullptr;
    v->*next = nullptr;
    // Clearing the flag lets a later Push or PushLow accept the variable again.
    v->writeListFlags &= static_cast<uint16_t>(~flag);
    count.fetch_sub(1, std::memory_order_acq_rel);
    return v;
}

// Leaves the flag and the variable's own links untouched; Remove clears both after unlinking.
void WriteList::Chain::Unlink(VAR* var) {
    if (var->*prev != nullptr)
        (var->*prev)->*next = var->*next;
    else
        head = var->*next;
    if (var->*next != nullptr)
        (var->*next)->*prev = var->*prev;
    else
        tail = var->*prev;
    count.fetch_sub(1, std::memory_order_acq_rel);
}

WriteList::WriteList()
    : lock_("WriteList", 100),
      first_{&VAR::nextFirst, &VAR::prevFirst, kInFirst},
      second_{&VAR::nextSecond, &VAR::prevSecond, kInSecond} {}

void WriteList::Push(VAR* var) {
    MyLock guard(lock_);
    if ((var->writeListFlags & kInFirst) != 0) return;
    first_.Append(var);
}

void WriteList::PushLow(VAR* var) {
    MyLock guard(lock_);
    // Push checks only the first flag, so a variable waiting in the second list can still enter
    // the first, but not the reverse.
    if ((var->writeListFlags & (kInFirst | kInSecond)) != 0) return;
    second_.Append(var);
}

VAR* WriteList::PopFirst() {
    MyLock guard(lock_);
    return first_.PopFront();
}

VAR* WriteList::PopSecond() {
    MyLock guard(lock_);
    return second_.PopFront();
}

// The two pops lock separately, so another thread may push to the first list between them.
VAR* WriteList::Pop() {
    VAR* v = PopFirst();
    return v != nullptr ? v : PopSecond();
}

void WriteList::Remove(VAR* var) {
    MyLock guard(lock_);
    // Unlinked through its own back links: no walk of the list, so that a
    // stop that deletes every variable stays linear.
    if ((var->writeListFlags & kInFirst) != 0) first_.Unlink(var);
    if ((var->writeListFlags & kInSecond) != 0) second_.Unlink(var);
    var->nextFirst = var->nextSecond = nullptr;
    var->prevFirst = var->prevSecond = nullptr;
    var->writeListFlags = 0;
}

}  // namespace kelda
