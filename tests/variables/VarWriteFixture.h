// Shared set-up of the write-path tests: raw groups with file groups on the
// in-memory disk or a real directory, variables made from configuration
// records and prepared, a store call under the data lock, a drain of the
// write lists as the file-write thread does it, and a reader that walks a
// variable's blocks in a file through a trend of its own and decodes them
// with the codec cursor.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <string>
#include <vector>

#include "FileGrpFixture.h"
#include "engine/Filetask.h"
#include "platform/File.h"
#include "platform/SysError.h"
#include "storage/Blk.h"
#include "storage/BlockRecords.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "storage/Pack.h"
#include "storage/Trend.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"
#include "variables/VarMap.h"
#include "variables/VarWrite.h"
#include "variables/WriteList.h"

namespace varwrite_test {

using kelda::KeldaValue;
using kelda::VAR;

// One sample as read back from a file.
struct Read {
    uint32_t time;
    double value;
    uint32_t status;
    int result;  // 0 sample, 2 break
};

// Attribute bit of "NOPACK".
constexpr uint32_t kNoPack = 4;

class VarWriteFixture : public filegrp_test::FileGrpFixture {
protected:
    VarWriteFixture() : savedHost_(kelda::HostVersion()) {
        kelda::SetHostVersion(0x700);
        SetClock(At(2024, 3, 1, 12 * 3600));
    }
    // The variables (and the files their trends hold) go before the file
    // groups that the base's TearDown forgets.
    void TearDown() override {
        // A file closed while writes fail would never store its header.
        FailIo(false, false);
        while (kelda::WriteList::Instance().Pop() != nullptr) {
        }
        kelda::GRP::DeleteAll();
        kelda::GrpPars::Reset();
        kelda::VarMap::Instance().Clear();
        kelda::SetHostVersion(savedHost_);
        // The clock set at the start goes too: other fixtures' tests expect none.
        kelda::SetArchiveSeconds(0, 0);
        FileGrpFixture::TearDown();
    }

    // The program stops: groups and file groups go, as at the end of a run;
    // what is in the files stays for the next start.
    static void Restart() {
        while (kelda::WriteList::Instance().Pop() != nullptr) {
        }
        kelda::GRP::DeleteAll();
        kelda::VarMap::Instance().Clear();
        FILEGRP::ForgetAllGroups();
    }

    static void SetClock(uint32_t t) { kelda::SetArchiveSeconds(t, t); }

    // From now on every write (writes) and every read (reads) of the files
    // fails, on either disk: the in-memory disk's own faults, or the file
    // layer's fault hook under a real directory.
    void FailIo(bool writes, bool reads) {
        disk.faults.writes_left = writes ? 0 : -1;
        disk.faults.fail_read = reads;
        const int before = FailMode().exchange((writes ? 1 : 0) | (reads ? 2 : 0));
        if (disk.Real() && (writes || reads))
            platform::SetFileFaultHook(&FailHook, nullptr);
        else if (before != 0)
            platform::SetFileFaultHook(nullptr, nullptr);
    }

    // A raw write group with a file group of the kind under /d1/<name>.
    kelda::GrpRaw* Group(const std::string& name, int pack = 2, char kind = 'D',
                         uint8_t useTime = 4) {
        auto* g = new kelda::GrpRaw(name);
        g->SetOption1();
        g->Net()->access = 'W';
        g->Net()->packVersion = static_cast<int16_t>(pack);
        g->Net()->useTime = useTime;
        FILEGRP* fg = FILEGRP::Create(pack, 'W', g->FullName(), "", "/d1/" + name, nullptr);
        fg->SetPars(pack, kind == 'H', kind == 'D', kind == 'M', kind == 'Y');
        g->OpenFiles();
        g->Net()->packVersion = static_cast<int16_t>(pack);
        g->Net()->useTime = useTime;
        return g;
    }

    // A prepared variable: type 13 double, 6 float, 4 int32.
    VAR* Make(kelda::GRP* g, const std::u16string& name, char kind = 'D', uint8_t type = 13,
              int32_t step = 1, int32_t period = 1, double dx = 0.0, uint32_t attrs = 0) {
        kelda::ArcVarConfig c;
        c.SetName(name);
        c.SetKind(static_cast<uint8_t>(kind));
        c.SetInterval(static_cast<uint32_t>(period));
        c.SetCount(static_cast<uint16_t>(step));
        c.SetNumber(dx);
        c.flags = type;
        VAR* v = nullptr;
        kelda::FileLock lock;
        EXPECT_GE(VAR::CreateVar(&c, &v, g, 'W'), 0);
        if (v == nullptr) return nullptr;
        v->SetAttributes(attrs);
        v->Prepare();
        return v;
    }

    // Variables of one group, each with its first sample (value 0) at t0
    // in the file.
    std::vector<VAR*> Written(const std::string& group, int count, uint32_t t0) {
        kelda::GrpRaw* g = Group(group, 2);
        std::vector<VAR*> vars;
        for (int i = 0; i < count; ++i) {
            const std::string n = group + std::to_string(i);
            vars.push_back(Plain(g, std::u16string(n.begin(), n.end())));
            EXPECT_EQ(Store(vars.back(), t0, 0.0), 0);
        }
        for (VAR* v : vars)
            Flush(v);
        return vars;
    }

    // A double variable stored as given (no packing), one sample a period.
    VAR* Plain(kelda::GRP* g, const std::u16string& name, int32_t period = 1) {
        return Make(g, name, 'D', 13, period, period, 0.0, kNoPack);
    }
    // The same in a day-file group of its own (pack version 2) under /d1/<group>.
    VAR* Plain(const std::string& group, const std::u16string& name, int32_t period = 1) {
        return Plain(Group(group, 2), name, period);
    }

    static KeldaValue Value(const VAR* v, double x) {
        KeldaValue k{};
        v->ValueType()->FromDouble(&k, x);
        return k;
    }

    static int32_t Store(VAR* v, uint32_t t, double x, uint16_t status = 0xC0,
                         uint8_t significance = 0) {
        kelda::DataLock data;
        const KeldaValue k = Value(v, x);
        return v->NewData(t, &k, status, significance);
    }

    static int32_t Drain() { return kelda::FileTask::DrainLists(); }

    // Closes the current buffer and writes everything.
    static void Flush(VAR* v) {
        {
            kelda::DataLock data;
            v->CloseDatbuf();
        }
        Drain();
    }

    // Every sample and break of the variable in the file that holds time,
    // walking its blocks from the first; *blocks gets their begin times.
    std::vector<Read> ReadFile(VAR* v, uint32_t time, std::vector<uint32_t>* blocks = nullptr) {
        std::vector<Read> out;
        kelda::FileLock lock;
        ArcVar arc = v->Write().arc;
        kelda::PackVar pv = v->Write().pack;
        PTREND t = PTREND::Adopt(new TREND(&arc, time, 0, false));
        if (!t->HasFile()) return out;
        uint32_t pos = 0;
        t->Seek(t->PeriodBegin(), &pos);
        for (int n = 0; pos != 0 && n < 10000; ++n) {
            kelda::DataBlk b;
            if (t->ReadDataBlock(b, pos) < 0) {
                ADD_FAILURE() << "block read at " << pos;
                break;
            }
            if (blocks != nullptr) blocks->push_back(b.BeginTime());
            const int32_t r = arctest::DecodeRecords(b, pv, [&](const kelda::PackRec& rec, int st) {
                if (st == 0 || st == kelda::kPackGap)
                    out.push_back({rec.time,
                                   v->ValueType()->ToDouble(std::bit_cast<KeldaValue>(rec.value)),
                                   rec.status & 0xFFFF, st == 0 ? 0 : 2});
            });
            if (r < 0) ADD_FAILURE() << "decode " << r;
            pos = b.Next();
        }
        return out;
    }

    // Position of the variable's block for time in its file (0: none).
    static uint32_t BlockAt(VAR* v, uint32_t time) {
        kelda::FileLock lock;
        ArcVar arc = v->Write().arc;
        PTREND t = PTREND::Adopt(new TREND(&arc, time, 0, false));
        uint32_t pos = 0;
        if (t->HasFile()) t->Seek(time, &pos);
        return pos;
    }

    // Program-log lines that contain part.
    int Logged(const std::string& part) const {
        int n = 0;
        for (const auto& l : log.LogLines())
            n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    // Write and read calls of the file layer so far: the in-memory disk's
    // own counts, or the file layer's call counts on a real directory.
    uint64_t WriteCalls() {
        return disk.Real() ? kelda::DosTiming(kelda::kDosWriteFile).HoldCount() : disk.writes;
    }
    uint64_t ReadCalls() {
        return disk.Real() ? kelda::DosTiming(kelda::kDosReadFile).HoldCount() : disk.reads;
    }

    // Each variable's file holds what was stored: stored[k] samples of
    // vars[k], one a second from t0, of the values value(k, i).
    template <typename Value>
    void ExpectStored(const std::vector<VAR*>& vars, uint32_t t0,
                      const std::vector<uint32_t>& stored, Value value) {
        for (size_t k = 0; k < vars.size(); ++k) {
            const std::vector<Read> got = Samples(ReadFile(vars[k], t0));
            ASSERT_EQ(got.size(), stored[k]) << k;
            for (uint32_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].time, t0 + i) << k;
                ASSERT_EQ(got[i].value, value(k, i)) << k << " " << i;
            }
        }
    }

    static std::vector<Read> Samples(const std::vector<Read>& all) {
        std::vector<Read> s;
        for (const Read& r : all)
            if (r.result == 0) s.push_back(r);
        return s;
    }

private:
    static std::atomic<int>& FailMode() {
        static std::atomic<int> mode{0};
        return mode;
    }
    static uint32_t FailHook(const char* operation, void*) {
        const int mode = FailMode().load();
        const std::string_view op(operation);
        if (((mode & 1) != 0 && op == "WriteFile") || ((mode & 2) != 0 && op == "ReadFile"))
            return platform::kErrorIoDevice;
        return 0;
    }

    uint16_t savedHost_;
};

}  // namespace varwrite_test
