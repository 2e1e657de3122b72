// Opens an arbitrary byte string as an archive file and walks everything in
// it: header, directory chains, variable records, allocation trees and data
// blocks, also as the look for unused blocks does; then creates a variable,
// appends and trims. Damage must give status
// codes and log lines, never a crash, a hang or a write outside the file.
#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/ArcFile.h"
#include "storage/ArcIo.h"
#include "variables/FileGrp.h"

namespace {

void WalkRecord(PARCFILE& f, uint32_t rec_pos) {
    if (!f->IsBlockInUse(rec_pos & ~511u) || rec_pos % 512 > 512 - sizeof(VarRecord)) return;
    VarRecord rec{};
    if (f.ReadAt(&rec, sizeof rec, rec_pos) < 0) return;
    for (uint32_t t : {0u, 1u, rec.level[0].time, rec.level[1].time, rec.level[2].time,
                       rec.level[3].time, rec.level[1].time + 1, 0x80000000u, 0xFFFFFFFFu}) {
        uint32_t pos = 0;
        if (f->FindBlkForTime(rec, t, &pos) == 0 && pos != 0) {
            kelda::DataBlk blk;
            f.ReadDataBlk(blk, pos);
        }
        for (int level = 1; level <= 3; ++level) {
            TreeEntry e{};
            f->SeekInTree(rec, t, level, &e);
        }
    }
}

void WalkDirectory(PARCFILE& f) {
    const uint32_t n = f->Header().dir_blocks;
    const bool f2 = f->FormatVersion() >= 2;
    for (uint32_t b = 1; b <= n && b <= 64; ++b) {
        uint32_t pos = b * 512;
        for (int step = 0; step < 8 && f->IsBlockInUse(pos); ++step) {
            uint8_t data[512];
            if (f.ReadAt(data, 512, pos) < 0) break;
            int32_t tag = 0;
            uint32_t next = 0;
            std::memcpy(&tag, data, 4);
            std::memcpy(&next, data + 4, 4);
            if (tag != kDirTag) break;
            if (f2) {
                DirBlk2 d;
                std::memcpy(&d, data, sizeof d);
                for (const DirEntry2& e : d.entry) {
                    if (e.hash) WalkRecord(f, e.rec_pos);
                }
            } else {
                DirBlk1 d;
                std::memcpy(&d, data, sizeof d);
                for (const DirEntry1& e : d.entry) {
                    if (e.name[0]) WalkRecord(f, e.rec_pos);
                }
            }
            pos = next;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    arcio::MemFileSystem fs;
    fs.faults.max_size = 1 << 20;
    arcio::ScopedFileSystem scope(&fs);
    fs.Put("/fz/Hxxxxxxxx-FZ.qkf", std::vector<uint8_t>(data, data + size));
    FILEGRP g(2, 'W', "FZ", "", "/fz", nullptr);
    PARCFILE f(new ARCFILE(&g, 'H', 0));
    if (f.Open() != 0) return 0;
    // The look for unused blocks walks everything too, and may write.
    f->ReclaimLostBlocks();
    WalkDirectory(f);
    for (const char16_t* name : {u"A", u"VAR1", u"Flow.Meter", u"CRASH.VAR", u"VICTIM"}) {
        ArcVar v;
        v.name = name;
        v.type_code = 13;
        v.value_size = 8;
        v.floating = true;
        TRENDDATA td;
        if (f->OpenVar(v, td, kOpenCreate) != 0) continue;
        uint8_t blk[512] = {};
        uint32_t w0 = 0x80000002u, begin = td.rec.level[0].time + 10;
        std::memcpy(blk, &w0, 4);
        std::memcpy(blk + 8, &begin, 4);
        uint32_t pos = 0;
        f.WriteBlk512(td, blk, &pos);
        uint32_t first = 0;
        f->RemOldTree(td.rec, td.rec_pos, BLKFILE::TreeBeginTime(td.rec) + 20, 0xFFFFFFFFu, &first);
        WalkRecord(f, td.rec_pos);
    }
    return 0;
}
