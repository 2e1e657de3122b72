// Reads a variable through a read channel from a day file of arbitrary
// contents: forward and backward sequential reads, seeks, reads at a time and
// record blocks. Damage must give status codes and log lines, never a crash
// or a hang.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/Chan.h"
#include "include/kelda.h"
#include "storage/ArcIo.h"
#include "storage/Deb.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "tests/variables/OneDriveOs.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"
#include "variables/VarMap.h"

namespace {

// Every loop in Exercise has a fixed bound (400 reads, 16 input words, 20 record blocks), so
// damaged data can only end a loop early.
void Exercise(kelda::CHAN* c, uint32_t day, const uint8_t* data, size_t size) {
    uint32_t t = 0;
    double v = 0;
    uint16_t st = 0;
    KELDA_SEEK(c, day, 0);
    for (int i = 0; i < 400; ++i) {
        // Direction 1 reads forward from the day's first second; any result other than 0, 4 or 9
        // ends the loop.
        const int16_t r = KELDA_READ64(c, 1, &v, &t, &st);
        if (r != 0 && r != 4 && r != 9) break;
    }
    // day + 86399 is the day's last second, so direction -1 then reads backward over the same day.
    KELDA_SEEK(c, day + 86399, 0);
    for (int i = 0; i < 400; ++i) {
        const int16_t r = KELDA_READ64(c, -1, &v, &t, &st);
        if (r != 0 && r != 4 && r != 9) break;
    }
    // Times taken from the input steer the seeks and reads at a time.
    for (size_t off = 0; off + 4 <= size && off < 64; off += 4) {
        uint32_t x = 0;
        std::memcpy(&x, data + off, 4);
        KELDA_CHAN_PARAM(c, static_cast<int16_t>(x & 3));
        KELDA_READAT64(c, day + x % 86400, &v, &st);
        KELDA_SEEK(c, day + (x >> 8) % 86400, 0);
        KELDA_READ64(c, static_cast<int16_t>(x % 3) - 1, &v, &t, &st);
    }
    KELDA_REC64 recs[64];
    uint32_t n = 0;
    uint32_t begin = day;
    for (int i = 0; i < 20; ++i) {
        // The start time is given only on the first call and 0 on the later ones; only result 12
        // asks for another block of 64 records.
        const int32_t r = KELDA_READRECS64(c, recs, 64, &n, begin, 0);
        begin = 0;
        if (r != 12) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The OS fake and its scope are static and stay installed across inputs, while the in-memory
    // file system is new for each input.
    static kelda_test::OneDriveOs os;
    static ScopedFileGrpOs os_scope(&os);
    arcio::MemFileSystem fs;
    fs.faults.max_size = 1 << 20;
    arcio::ScopedFileSystem scope(&fs);
    kelda::SetHostVersion(0x700);
    kelda::SetStopPhase(0);
    const int32_t key = arcio::DayKeyOfDate(2024, 3, 1);
    const uint32_t day = arcio::ArcTimeOfDayKey(key);
    // The archive clock stands two days after the file's day.
    kelda::SetArchiveSeconds(day + 2 * 86400, day + 2 * 86400);
    auto* g = new kelda::GrpRaw("FZ");
    g->SetOption1();
    g->Net()->access = 'W';
    g->Net()->packVersion = 2;
    g->Net()->useTime = 4;
    // The input bytes become the whole content of the group's day file for that day key.
    fs.Put("/fz/" + BuildArcFileName(g->FullName(), 'D', key, ".qkf"),
           std::vector<uint8_t>(data, data + size));
    FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "", "/fz", nullptr);
    fg->SetPars(2, 0, 1, 0, 0);
    g->OpenFiles();
    kelda::ArcVarConfig cfg;
    cfg.SetName(u"VAR1");
    cfg.SetKind('D');
    cfg.SetInterval(1);
    cfg.SetCount(1);
    cfg.flags = 13;
    kelda::VAR* v = nullptr;
    {
        // The variable is created under the file lock; the channel opens under the file lock and
        // then the data lock.
        kelda::FileLock lock;
        kelda::VAR::CreateVar(&cfg, &v, g, 'W');
        if (v != nullptr) v->Prepare();
    }
    if (v != nullptr) {
        kelda::CHAN* c = nullptr;
        {
            kelda::FileLock files;
            kelda::DataLock locked;
            c = kelda::Open(v, 0);
        }
        if (c != nullptr) {
            Exercise(c, day, data, size);
            kelda::ChanClose(c);
        }
    }
    // Groups, group parameters, the variable map and the file groups are emptied, so the next
    // input finds none of this one's state.
    kelda::GRP::DeleteAll();
    kelda::GrpPars::Reset();
    kelda::VarMap::Instance().Clear();
    FILEGRP::ForgetAllGroups();
    return 0;
}
