/*
 * Tests the intrusive counting of CountedPointer over ReferencedClass. Adopt takes over the
 * creator's reference, while a raw pointer, a copy or an assignment adds one and assignment
 * releases the old target; the object is deleted when the count reaches zero. Two tests force the
 * count to zero or below with SetRefCount and check that such objects are only traced, never
 * deleted. The last test copies one pointer on four threads and checks that the count ends at one
 * and the object is deleted exactly once.
 */
#include "storage/Util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/Trace.h"

namespace {

using namespace kelda;

// Counts its destruction through the caller's int, so a test can see whether and how often delete
// ran.
class Shared : public ReferencedClass {
public:
    explicit Shared(int* deleted) : deleted_(deleted) {}
    ~Shared() override { ++*deleted_; }

private:
    int* deleted_;
};
using PSHARED = CountedPointer<Shared>;

TEST(CountedPointer, CountsAndDeletesAtZero) {
    int deleted = 0;
    {
        // A new object starts at count 1 and Adopt adds nothing, so a holds the only reference.
        PSHARED a = PSHARED::Adopt(new Shared(&deleted));
        EXPECT_EQ(a->RefCount(), 1);
        {
            PSHARED b = a;
            EXPECT_EQ(a->RefCount(), 2);
            PSHARED c;
            c = b;
            EXPECT_EQ(a->RefCount(), 3);
            // Reassigning the held pointer must not drop the count to zero and delete before
            // adding it back.
            c = c.Get();  // assigning the held pointer again changes nothing
            EXPECT_EQ(a->RefCount(), 3);
            // A move hands over the reference without counting and leaves the source null.
            PSHARED d(std::move(c));
            EXPECT_FALSE(c);
            EXPECT_EQ(a->RefCount(), 3);
        }
        // b and d released their references; c was already null after the move.
        EXPECT_EQ(a->RefCount(), 1);
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(CountedPointer, RawPointerTakesAReference) {
    int deleted = 0;
    Shared* raw = new Shared(&deleted);  // count 1, held by this test
    {
        PSHARED p(raw);
        EXPECT_EQ(raw->RefCount(), 2);
        PSHARED q;
        q = raw;
        EXPECT_EQ(raw->RefCount(), 3);
        q.Reset();
        EXPECT_EQ(raw->RefCount(), 2);
    }
    EXPECT_EQ(deleted, 0);
    // Adopt adds nothing, so Reset drops the creator's count of 1 to 0 and deletes.
    PSHARED last = PSHARED::Adopt(raw);  // hand over the creator's reference
    last.Reset();
    EXPECT_EQ(deleted, 1);
}

TEST(CountedPointer, AssigningAnotherPointerReleasesTheOld) {
    int deleted_a = 0, deleted_b = 0;
    PSHARED p = PSHARED::Adopt(new Shared(&deleted_a));
    PSHARED q = PSHARED::Adopt(new Shared(&deleted_b));
    // p's old object drops from 1 to 0 and is deleted, and q's object rises to 2.
    p = q;
    EXPECT_EQ(deleted_a, 1);
    EXPECT_EQ(deleted_b, 0);
    EXPECT_EQ(q->RefCount(), 2);
    EXPECT_EQ(p, q);
}

// Deleted by the test itself: a delete through a pointer as well would be a
// double free for the address sanitizer, and the counter shows it too.
class Leaky : public ReferencedClass {
public:
    ~Leaky() override { ++deletions; }
    using ReferencedClass::SetRefCount;
    static inline int deletions = 0;
};
using PLEAKY = CountedPointer<Leaky>;

TEST(CountedPointer, ReleasingAtCountZeroTracesAndDeletesNothing) {
    TraceCapture trace;
    Leaky::deletions = 0;
    Leaky* object = new Leaky;
    PLEAKY p = PLEAKY::Adopt(object);
    // Reset decrements 0 to -1 and does not delete; it writes one "Deref(...) = -1" trace line
    // instead.
    object->SetRefCount(0);  // a release elsewhere already dropped the count
    p.Reset();
    EXPECT_FALSE(p);
    EXPECT_EQ(object->RefCount(), -1);
    EXPECT_EQ(Leaky::deletions, 0);
    delete object;
    EXPECT_EQ(Leaky::deletions, 1);
    const std::vector<std::string> lines = trace.LinesStartingWith("Deref(");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Deref((anonymous namespace)::Leaky) = -1");
    EXPECT_TRUE(trace.LinesStartingWith("Ref(").empty());
}

TEST(CountedPointer, TakingAtCountBelowOneTracesAndStaysNull) {
    TraceCapture trace;
    Leaky* object = new Leaky;
    const std::pair<int32_t, const char*> cases[] = {
        {0, "Ref((anonymous namespace)::Leaky) = 0"},
        {-3, "Ref((anonymous namespace)::Leaky) = -3"},
    };
    // Constructing from or assigning an object whose count is below one leaves the pointer null
    // and the count unchanged, and each of the two writes one Ref trace line.
    for (const auto& [count, line] : cases) {
        object->SetRefCount(count);
        PLEAKY p(object);
        EXPECT_FALSE(p);
        EXPECT_EQ(object->RefCount(), count);
        PLEAKY q;
        q = object;
        EXPECT_FALSE(q);
        const std::vector<std::string> lines = trace.LinesStartingWith(line);
        EXPECT_EQ(lines.size(), 2u) << line;
    }
    delete object;
}

TEST(CountedPointerConcurrency, CopiesOnManyThreadsDeleteOnce) {
    int deleted = 0;
    {
        PSHARED shared = PSHARED::Adopt(new Shared(&deleted));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Each thread's captured copy is released when its function finishes, so after the
            // joins only shared still holds a reference.
            threads.emplace_back([shared] {
                for (int i = 0; i < 10000; ++i) {
                    PSHARED copy = shared;
                    PSHARED another;
                    another = copy;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(shared->RefCount(), 1);
    }
    EXPECT_EQ(deleted, 1);
}

}  // namespace
