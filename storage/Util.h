// Reference counting of objects shared between threads (archive files, trends,
// data buffers, database queues, log outputs).
//
// A ReferencedClass starts with count 1. CountedPointer<T> takes a reference
// with an interlocked increment and releases it with an interlocked decrement;
// the object is deleted when the count reaches 0. A bad count (below 1 when
// taking, below 0 after releasing) is a programming error elsewhere: it is
// written as a call-stack report naming the type, never thrown, and the pointer
// is left null without touching the object.
//
// Thread safety: counts may be changed from any thread; a single CountedPointer
// variable is not itself atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeinfo>
#include <utility>

namespace kelda {

class ReferencedClass {
public:
    ReferencedClass() = default;
    virtual ~ReferencedClass() = default;
    ReferencedClass(const ReferencedClass&) = delete;
    ReferencedClass& operator=(const ReferencedClass&) = delete;

    int32_t RefCount() const { return ref_count_.load(); }

protected:
    // For owners that manage the count by hand (and for tests of bad counts).
    void SetRefCount(int32_t count) { ref_count_.store(count); }

private:
    template <typename T>
    friend class CountedPointer;
    std::atomic<int32_t> ref_count_{1};
};

// Tag base carried by many classes; no data, no behaviour.
template <typename T>
class NotObjectCounter {};

// Writes "Ref(<type>) = <count>" or "Deref(<type>) = <count>" as a call-stack
// report. what is "Ref" or "Deref".
void TraceBadRefCount(const char* what, const std::type_info& type, int32_t count);

template <typename T>
class CountedPointer {
public:
    CountedPointer() = default;
    // Takes a new reference to p (the count grows by one).
    CountedPointer(T* p) { Take(p); }  // NOLINT: implicit like the raw pointer it wraps
    CountedPointer(const CountedPointer& o) { Take(o.p_); }
    CountedPointer(CountedPointer&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~CountedPointer() { Release(); }

    // Holds a newly made object by its initial count, without a further
    // reference: CountedPointer<T>::Adopt(new T(...)) leaves the count at 1.
    static CountedPointer Adopt(T* fresh) {
        CountedPointer cp;
        cp.p_ = fresh;
        return cp;
    }

    CountedPointer& operator=(const CountedPointer& o) { return Assign(o.p_); }
    CountedPointer& operator=(T* p) { return Assign(p); }
    CountedPointer& operator=(CountedPointer&& o) noexcept {
        if (this != &o) {
            Release();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }

    void Reset() { Release(); }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    friend bool operator==(const CountedPointer& a, const CountedPointer& b) {
        return a.p_ == b.p_;
    }

private:
    CountedPointer& Assign(T* p) {
        if (p == p_) return *this;
        Release();
        Take(p);
        return *this;
    }

    void Take(T* p) {
        p_ = nullptr;
        if (p == nullptr) return;
        std::atomic<int32_t>& count = Count(p);
        const int32_t now = count.load();
        if (now < 1) {
            TraceBadRefCount("Ref", typeid(T), now);
            return;
        }
        count.fetch_add(1);
        p_ = p;
    }

    void Release() {
        T* p = std::exchange(p_, nullptr);
        if (p == nullptr) return;
        std::atomic<int32_t>& count = Count(p);
        if (count.fetch_sub(1) - 1 >= 1) return;
        const int32_t now = count.load();
        if (now >= 0) {
            delete p;
        } else {
            TraceBadRefCount("Deref", typeid(T), now);
        }
    }

    static std::atomic<int32_t>& Count(T* p) {
        return static_cast<ReferencedClass*>(p)->ref_count_;
    }

    T* p_ = nullptr;
};

}  // namespace kelda
