// Shared set-up of the read-path tests: variables written through the write
// path into day files (both disks), read back through channels and the
// exported calls. What is read is compared with the samples the test gave
// to the writer.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/Chan.h"
#include "api/ChanRead.h"
#include "StepAggregates.h"
#include "engine/Settings.h"
#include "include/kelda.h"
#include "variables/VarWriteFixture.h"

namespace read_test {

using kelda::CHAN;
using kelda::VAR;

// One record as a reader gets it.
struct Got {
    uint32_t time;
    double value;
    uint16_t status;
    int result;
};

// One sample given to the writer.
struct Put {
    uint32_t time;
    double value;
};

// n samples from t0, step seconds apart, sample i with the value value(i).
template <class F>
std::vector<Put> Series(uint32_t t0, int n, uint32_t step, F value) {
    std::vector<Put> s;
    for (int i = 0; i < n; ++i) s.push_back({t0 + static_cast<uint32_t>(i) * step, value(i)});
    return s;
}

// The records read (Got or KELDA_REC64) are the samples given, in order, each
// a good sample.
template <class Rec>
void ExpectSamples(const std::vector<Rec>& got, const std::vector<Put>& put) {
    ASSERT_EQ(got.size(), put.size());
    for (size_t i = 0; i < put.size(); ++i) {
        EXPECT_EQ(got[i].time, put[i].time) << i;
        EXPECT_EQ(got[i].value, put[i].value) << i;
        EXPECT_EQ(got[i].status, 0xC0) << i;
        EXPECT_EQ(got[i].result, 0) << i;
    }
}

// A break stored in the variable's trend at the time.
inline void StoreBreak(VAR* v, uint32_t at) {
    kelda::DataLock data;
    v->Write().breakInCall = 0;
    ASSERT_EQ(v->WriteMarker(kelda::kMarkBreak, at, 0), 0);
}

class ReadFixture : public varwrite_test::VarWriteFixture {
protected:
    ReadFixture() {
        kelda::SetStopPhase(0);
        kelda::Settings().api_diag.Set(0);
        kelda::Settings().chan_diag.Set(0);
    }
    void TearDown() override {
        for (CHAN* c : open_) kelda::ChanClose(c);
        open_.clear();
        VarWriteFixture::TearDown();
    }

    CHAN* OpenChan(VAR* v) {
        kelda::FileLock files;
        kelda::DataLock data;
        CHAN* c = kelda::Open(v, 0);
        if (c != nullptr) open_.push_back(c);
        return c;
    }

    // Stores the samples (stepping the archive clock along) and, with
    // flush, writes every buffer into the files.
    void Write(VAR* v, const std::vector<Put>& samples, bool flush = true,
               uint16_t status = 0xC0) {
        for (const Put& p : samples) {
            SetClock(p.time);
            ASSERT_EQ(Store(v, p.time, p.value, status), 0) << p.time;
        }
        if (flush) Flush(v);
    }

    // Stores the events in order (the clock at each), a break where one is
    // a gap, and writes every buffer into the files.
    void WriteEvents(VAR* v, const std::vector<Event>& events) {
        for (const Event& e : events) {
            SetClock(e.time);
            if (e.gap)
                StoreBreak(v, e.time);
            else
                ASSERT_EQ(Store(v, e.time, e.value, e.quality), 0) << e.time;
        }
        Flush(v);
    }

    // Seeks and reads forward through KELDA_READ64 until the end of data;
    // *last gets the final record (result 3 or an error).
    static std::vector<Got> ReadForward(CHAN* c, uint32_t from, Got* last = nullptr,
                                        int limit = 100000) {
        std::vector<Got> out;
        EXPECT_EQ(KELDA_SEEK(c, from, 0), 0);
        for (int i = 0; i < limit; ++i) {
            double v = 0;
            uint32_t t = 0;
            uint16_t st = 0;
            const int16_t r = KELDA_READ64(c, 1, &v, &t, &st);
            if (r == kelda::kChanNotReady) continue;
            if (r != 0 && r != 4) {
                if (last != nullptr) *last = Got{t, v, st, r};
                break;
            }
            out.push_back(Got{t, v, st, r});
        }
        return out;
    }

    // One exported step, repeated while the block it needs is still loading.
    static int16_t ReadReady(CHAN* c, int16_t mode, double* x, uint32_t* t, int tries = 5) {
        int16_t r = kelda::kChanNotReady;
        for (int i = 0; i < tries && r == kelda::kChanNotReady; ++i)
            r = KELDA_READ64(c, mode, x, t, nullptr);
        return r;
    }

    static std::vector<Got> Records(const std::vector<Got>& all) {
        std::vector<Got> s;
        for (const Got& g : all)
            if (g.result == 0) s.push_back(g);
        return s;
    }

    // Flips a bit of a byte of a file that is open: on the real disk the
    // file is written anew, in memory the bytes change where they are.
    template <class F>
    void EditInPlace(const std::string& path, F edit) {
        if (disk.Real()) {
            std::vector<uint8_t> bytes = disk.Bytes(path);
            edit(bytes);
            disk.Put(path, bytes);
        } else {
            edit(static_cast<arcio::MemFileSystem&>(disk).Bytes(path));
        }
    }
    void FlipInPlace(const std::string& path, uint32_t at) {
        EditInPlace(path, [at](std::vector<uint8_t>& b) { b[at] ^= 0x40; });
    }

    // The day file in the directory (there is one).
    std::string OnlyFile(const std::string& dir) {
        std::string path;
        for (const std::string& n : disk.List(dir))
            if (n.find(".qkf") != std::string::npos) path = dir + n;
        EXPECT_FALSE(path.empty()) << dir;
        return path;
    }

    std::vector<CHAN*> open_;
};

}  // namespace read_test
