// Readers on many network channels while the answers to their questions
// arrive on another thread and the link drops now and then: every record a
// reader gets is one the server sent (its value made from its time, so a
// record torn between two answers shows), and every other result is one a
// network read may give.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/Chan.h"
#include "network/AnswerSignal.h"
#include "network/Client.h"
#include "network/GrpLink.h"
#include "network/Net.h"
#include "platform/ScopedState.h"
#include "storage/KelEnv.h"
#include "storage/Kelnum.h"
#include "variables/VarFixture.h"

namespace {

using namespace kelda;
using Bytes = std::vector<uint8_t>;

// The value the server sends for a time.
double ValueAt(uint32_t time) {
    return 0.25 * static_cast<double>(time);
}

class ClientConcurrency : public var_test::VarTest {
protected:
    static constexpr int kChannels = 12;

    ClientConcurrency() {
        CreateGlobalEvents();
        NetCmdTableInit();
        SetStopPhase(0);
        old_maker_ = SetGrpNetMaker(&GrpLink::Make);
        GrpRaw* g = Group("GRP", "WRN", 'N');
        link = dynamic_cast<GrpLink*>(g->Net());
        link->LinkedForTest(0x0600, 0x100);
        for (int i = 0; i < kChannels; ++i) {
            VAR* v = Make(g, u"V" + std::u16string(1, static_cast<char16_t>(u'A' + i)), 'D', 'N');
            v->SetValueTypeCode(KT_DOUBLE);
            CHAN* c = Open(v, 1);
            c->CallerConvention = 12;
            chans.push_back(c);
        }
    }
    ~ClientConcurrency() override {
        for (CHAN* c : chans) {
            if (c->users.load() > 0) ChanClose(c);
        }
        kelda_test::ForgetGroupsAndVars();
        SetGrpNetMaker(old_maker_);
    }

    // The server's side of one channel question (data lock held): the
    // question is written as the client step writes it, and answered.
    void Serve(CHAN* c, std::map<CHAN*, uint32_t>* next) {
        uint8_t code = c->RequestCode;
        if (code == 0 || code == 99) return;
        if (code == 2 || code == 18) code = RemoteOpenCode(c, link);
        NetCmd* cmd = NetCmdAt(code);
        Bytes q(64, 0);
        int32_t len = cmd->QuestionSize("V");
        q[0] = code;
        cmd->ChanCmdToBuf(c, q.data(), 64, &len);
        c->RequestCode = 0;
        c->NetQueue = nullptr;
        if (len == 0) return;
        Bytes tag(q.begin() + cmd->questionHeaderSize, q.begin() + cmd->questionHeaderSize + 10);
        Bytes a;
        if (code == 18) {
            a.assign(8, 0);
            a[0] = 18;
            a[1] = 10;
            PutU32(&a[4], 0x100);
            (*next)[c] = 0;
        } else if (code == 68 || code == 65) {
            // Answered in the 16-byte form of a 64-bit server.
            code = code == 68 ? 100 : 97;
            uint32_t first = (*next)[c];
            if (code == 100) {
                std::memcpy(&first, &q[6], 4);
                if (first == 0) first = 1000;
            }
            const int n = 32;
            a.assign(code == 100 ? 6 : 10, 0);
            a[0] = code;
            a[1] = 10;
            PutU16(&a[2], 0);
            if (code == 100) {
                PutU16(&a[4], n);
            } else {
                PutU16(&a[8], n);
            }
            a.insert(a.end(), tag.begin(), tag.end());
            for (int i = 0; i < n; ++i) {
                uint8_t r[16] = {};
                const uint32_t t = first + static_cast<uint32_t>(i);
                PutU32(r, t);
                const double v = ValueAt(t);
                std::memcpy(r + 8, &v, 8);
                a.insert(a.end(), r, r + 16);
            }
            (*next)[c] = first + n;
        } else {
            return;
        }
        if (code == 18) a.insert(a.end(), tag.begin(), tag.end());
        Bytes stream{BRLINK_DATA_STREAM, 0, 0};
        stream.insert(stream.end(), a.begin(), a.end());
        stream.push_back(0);
        link->ApplyAnswers(stream.data(), static_cast<uint16_t>(stream.size()));
    }

    // Four readers, each reading its share of the channels in turn through
    // read(channel index) until stopped, while this thread answers every
    // question (as the link library's thread does, under the data lock) and
    // drops the link every drop_every passes; until five drops and
    // min_records records. No record may be wrong.
    void ReadWhileServing(int drop_every, int min_records, const std::function<void(int)>& read) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        constexpr int kReaders = 4;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&, r] {
                while (!stop.load()) {
                    for (int i = r; i < kChannels && !stop.load(); i += kReaders) read(i);
                    std::this_thread::yield();
                }
            });
        }
        std::map<CHAN*, uint32_t> next;
        int drops = 0;
        for (int pass = 0; pass < 200000 && (drops < 5 || records.load() < min_records); ++pass) {
            {
                DataLock lock;
                if (pass % drop_every == drop_every - 1) {
                    // The link is lost: requests reset, channels bound again.
                    link->CloseLink();
                    ++drops;
                }
                if (!link->IsReady()) link->LinkedForTest(0x0600, 0x100);
                for (CHAN* c : chans) Serve(c, &next);
                NoteAnswersApplied();
            }
            std::this_thread::yield();
        }
        stop.store(true);
        // A read waiting for answers that no longer come ends at the stop.
        SetStopPhase(1);
        for (std::thread& t : readers) t.join();
        SetStopPhase(0);
        EXPECT_GE(drops, 5);
        EXPECT_GE(records.load(), min_records);
        EXPECT_EQ(wrong.load(), 0);
    }

    GrpNetMaker old_maker_ = nullptr;
    GrpLink* link = nullptr;
    std::vector<CHAN*> chans;
    std::atomic<int> records{0};
    std::atomic<int> wrong{0};
};

TEST_F(ClientConcurrency, ReadersGetWholeRecordsWhileAnswersArriveAndTheLinkDrops) {
    ReadWhileServing(500, 2000, [&](int i) {
        KeldaValue value{};
        const KeldaTypeClass* type = nullptr;
        uint32_t time = 0;
        uint16_t status = 0;
        const int16_t result = CHAN::ReadRetry(chans[static_cast<size_t>(i)], 1, &value, &type, &time, &status);
        if (result == 0) {
            double v = 0;
            std::memcpy(&v, value.bytes, 8);
            if (v != ValueAt(time)) wrong.fetch_add(1);
            records.fetch_add(1);
        } else if (result != 9 && result != 3 && result != 2) {
            wrong.fetch_add(1);
        }
    });
}

// Record-block readers (the reads of KELDA_READRECS) take runs of records
// under the data lock while answers arrive and the link drops: every record
// is one the server sent.
TEST_F(ClientConcurrency, RecordBlockReadersGetWholeRecordsWhileAnswersArriveAndTheLinkDrops) {
    ReadWhileServing(200, 5000, [&](int i) {
        std::vector<KeldaSample64> out(100);
        int32_t n = 0;
        const int16_t result = CHAN::ReadRecs(chans[static_cast<size_t>(i)], out.data(), 3,
                                              static_cast<int32_t>(out.size()), &n, 0, 0, 0);
        for (int32_t k = 0; k < n; ++k) {
            const KeldaSample64& rec = out[static_cast<size_t>(k)];
            double v = 0;
            std::memcpy(&v, rec.value.bytes, 8);
            if (v != ValueAt(rec.time)) wrong.fetch_add(1);
            records.fetch_add(1);
        }
        if (result < 0) wrong.fetch_add(1);
    });
}

// A reader waiting for its channel's answer sleeps through answers to other
// channels (a buffer of answers wakes only the readers it concerns), wakes
// at its own, and counts as settled while it waits.
TEST_F(ClientConcurrency, AReaderWaitingForItsChannelSleepsThroughAnswersToOthers) {
    CHAN* mine = chans[0];
    CHAN* other = chans[1];
    {
        DataLock lock;
        mine->RequestCode = RemoteOpenCode(mine, link);
        other->RequestCode = RemoteOpenCode(other, link);
    }
    std::atomic<int> woke{-1};
    std::atomic<bool> reading{false};
    std::map<CHAN*, uint32_t> next;
    std::thread reader([&] {
        ReaderScope scope;
        DataLock lock;
        reading.store(true);
        woke.store(WaitForChannelAnswer(AnswersApplied(), 20000, mine) ? 1 : 0);
    });
    // A failed check returns at once, the reader still waiting: once it has
    // the data lock (given up only while it waits), its channel is answered
    // and it is joined however the test ends.
    const kelda_test::AtScopeEnd end_reader([&] {
        if (!reader.joinable()) return;
        while (!reading.load()) std::this_thread::yield();
        {
            DataLock lock;
            Serve(mine, &next);
            NoteAnswersApplied();
        }
        reader.join();
    });
    while (!reading.load()) std::this_thread::yield();
    ASSERT_TRUE(ReadersSettled(20000 * 1000u));
    for (int i = 0; i < 3; ++i) {
        DataLock lock;
        Serve(other, &next);
        NoteAnswersApplied();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woke.load(), -1);
    EXPECT_TRUE(ReadersSettled(0));
    {
        DataLock lock;
        Serve(mine, &next);
        NoteAnswersApplied();
    }
    reader.join();
    EXPECT_EQ(woke.load(), 1);
    EXPECT_TRUE(ReadersSettled(0));
}

// A reader that has not begun to wait, or has been woken and not waited
// again, keeps the readers unsettled; none reading is settled.
TEST_F(ClientConcurrency, ReadersSettleOnlyWhenEveryOneWaits) {
    EXPECT_TRUE(ReadersSettled(0));
    std::atomic<bool> go{false};
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        ReaderScope scope;
        reading.store(true);
        while (!go.load()) std::this_thread::yield();
        WaitForAnswers(AnswersApplied(), 20000);
        done.store(true);
    });
    // A failed check returns at once, the reader perhaps not yet waiting:
    // answers are noted until it is through, and it is joined however the
    // test ends.
    const kelda_test::AtScopeEnd end_reader([&] {
        if (!reader.joinable()) return;
        go.store(true);
        while (!done.load()) {
            NoteAnswersApplied();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reader.join();
    });
    while (!reading.load()) std::this_thread::yield();
    EXPECT_FALSE(ReadersSettled(0));
    go.store(true);
    ASSERT_TRUE(ReadersSettled(20000 * 1000u));
    NoteAnswersApplied();
    reader.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(ReadersSettled(0));
}

}  // namespace
