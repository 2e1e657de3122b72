// Blocks that nothing names: a writer stopped between taking a block and
// entering it in a tree (killed, or failed in between), or between freeing
// blocks and committing the free list, leaves blocks of the used area that
// neither the directory, a variable record, a tree nor the free list names.
// The format has no mark of a clean stop, so the first writer of a file in
// a process walks the whole structure and puts such blocks on the free list.
//
// The walk must never take a block that holds data: any doubt (a read that
// fails, a tag out of place, a block named twice where no stop can do that,
// a lost block that still looks like live data of a variable and is no copy
// of a block the tree names) leaves the file as it is. A damaged file keeps its blocks for the mending tool.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/Hash.h"
#include "platform/CodePage.h"
#include "platform/Format.h"
#include "storage/ArcFile.h"
#include "storage/Blk.h"
#include "storage/Deb.h"
#include "storage/ArcOwner.h"

namespace {

constexpr uint32_t kBlkMask = ~(kBlkSize - 1);

// What the walk found a block to be.
enum BlockRole : uint8_t {
    kRoleNone = 0,
    kRoleDir,
    kRoleRecords,
    kRoleTree1,  // kRoleTree1 + L - 1 for level L
    kRoleTree2,
    kRoleTree3,
    kRoleData,
    kRoleFree,
};

// A variable of the file as the walk knows it.
struct WalkedVar {
    VarRecord rec;
    uint32_t hash2 = 0;  // the name hash version-2 blocks carry (0: unknown)
    uint32_t hash1 = 0;  // the hash of the first 15 bytes, as older blocks carry it
    uint32_t lost_first = 0;  // lost blocks of a variable that has none
};

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

int32_t ARCFILE::ReclaimLostBlocks(uint32_t* reclaimed) {
    bool past_end = false;
    const int32_t r = ReclaimWalk(reclaimed, &past_end);
    return past_end ? kErrVersion : r;
}

int32_t ARCFILE::ReclaimWalk(uint32_t* reclaimed, bool* past_end) {
    if (reclaimed) *reclaimed = 0;
    if (Owner() == nullptr || Owner()->Mode() != 'W' || !HeaderLoaded() ||
        Header().protect != 0 || Header().dir_blocks == 0 || PendingFreeHead() != 0) {
        return 0;
    }
    const uint32_t count = UsedEnd() / kBlkSize;
    const int64_t size = Size();
    std::vector<uint8_t> role(count, kRoleNone);
    // Marks a block with its role; false when the position is no block of
    // the used area or the block already has a role. A block of the file
    // past the used end tells a header that is shorter than the file's data.
    auto mark = [&](uint32_t pos, uint8_t what) {
        if (pos >= UsedEnd() && pos % kBlkSize == 0 &&
            static_cast<int64_t>(pos) + kBlkSize <= size) {
            *past_end = true;
        }
        if (!IsBlockInUse(pos) || role[pos / kBlkSize] != kRoleNone) return false;
        role[pos / kBlkSize] = what;
        return true;
    };
    auto is = [&](uint32_t pos, uint8_t what) {
        return IsBlockInUse(pos) && role[pos / kBlkSize] == what;
    };
    uint8_t data[kBlkSize];
    auto read_tagged = [&](uint32_t pos, int32_t tag) {
        int32_t t = 0;
        if (ReadBlk(data, pos) < 0) return false;
        std::memcpy(&t, data, 4);
        return t == tag;
    };

    // The directory and the records it names.
    std::vector<uint32_t> records;
    std::map<uint32_t, std::string> names;  // record position -> name (format 1: 15 bytes)
    const bool f2 = FormatVersion() >= 2;
    for (uint32_t b = 1; b <= Header().dir_blocks; ++b) {
        if (!mark(b * kBlkSize, kRoleDir)) return 0;
    }
    for (uint32_t b = 1; b <= Header().dir_blocks; ++b) {
        uint32_t pos = b * kBlkSize;
        while (pos != 0) {
            if (!read_tagged(pos, kDirTag)) return 0;
            if (f2) {
                DirBlk2 d;
                std::memcpy(&d, data, sizeof d);
                for (const DirEntry2& e : d.entry) {
                    if (e.hash != 0) records.push_back(e.rec_pos);
                }
            } else {
                DirBlk1 d;
                std::memcpy(&d, data, sizeof d);
                for (const DirEntry1& e : d.entry) {
                    if (e.name[0] == 0) continue;
                    records.push_back(e.rec_pos);
                    names[e.rec_pos].assign(e.name, strnlen(e.name, kMaxName1));
                }
            }
            std::memcpy(&pos, data + 4, 4);
            if (pos != 0 && !mark(pos, kRoleDir)) return 0;  // outside, or a loop
        }
    }
    // The record block that takes the next record may hold none yet.
    const uint32_t next_rec = Header().next_var_pos & kBlkMask;
    if (next_rec >= kBlkSize && !mark(next_rec, kRoleRecords)) return 0;

    // A tree block with the blocks below it. Each is named once; only the
    // same child twice in a row (a stop between entering a block and
    // writing the record, then the entry made again) is a writer's doing.
    std::function<bool(uint32_t, int)> walk = [&](uint32_t pos, int level) {
        if (!mark(pos, static_cast<uint8_t>(kRoleTree1 + level - 1))) return false;
        if (!read_tagged(pos, -level)) return false;
        TreeBlk tb;
        std::memcpy(&tb, data, sizeof tb);
        uint32_t prev = 0;
        int i = 0;
        for (; i < kTreeEntries && tb.entry[i].pos != 0; ++i) {
            const TreeEntry& e = tb.entry[i];
            if (e.pos == kRemovedEntry || e.pos == prev) continue;
            prev = e.pos;
            if (level == 1 ? !mark(e.pos, kRoleData) : !walk(e.pos, level - 1)) return false;
        }
        // Behind the last entry a tree block is all zero.
        return AllZero(reinterpret_cast<const uint8_t*>(tb.entry + i),
                       sizeof(TreeEntry) * static_cast<size_t>(kTreeEntries - i));
    };
    std::vector<WalkedVar> vars;
    std::map<uint32_t, std::vector<uint8_t>> rec_blocks;
    for (uint32_t rec_pos : records) {
        const uint32_t off = rec_pos % kBlkSize, blk = rec_pos & kBlkMask;
        if (off < 4 || off + sizeof(VarRecord) > kBlkSize) return 0;
        if (!rec_blocks.count(blk)) {
            if (!is(blk, kRoleRecords) && !mark(blk, kRoleRecords)) return 0;
            if (!read_tagged(blk, kVarRecTag)) return 0;
            rec_blocks[blk].assign(data, data + kBlkSize);
        }
        const std::vector<uint8_t>& rb = rec_blocks[blk];
        WalkedVar v;
        std::memcpy(&v.rec, rb.data() + off, sizeof v.rec);
        std::string name;
        if (f2) {
            const uint32_t len = v.rec.length;
            if (len < sizeof(VarRecord) + 1 || off + len > kBlkSize) return 0;
            name.assign(reinterpret_cast<const char*>(rb.data() + off + sizeof(VarRecord)),
                        strnlen(reinterpret_cast<const char*>(rb.data() + off + sizeof(VarRecord)),
                                len - sizeof(VarRecord) - 1));
            v.hash2 = common::HashNameA(platform::Utf8ToUtf16(name));
        } else {
            name = names[rec_pos];
        }
        v.hash1 = common::HashNameC(platform::Utf8Prefix(name, 15));
        // From the top level down, so that a block named both by the record
        // and by the level above (a stop between the two writes) counts once.
        for (int level = 3; level >= 1; --level) {
            const uint32_t at = v.rec.level[level].pos & kBlkMask;
            if (at == 0) continue;
            if (!is(at, static_cast<uint8_t>(kRoleTree1 + level - 1)) && !walk(at, level)) return 0;
        }
        const uint32_t newest = v.rec.level[0].pos;
        if (newest != 0 && !is(newest, kRoleData) && !mark(newest, kRoleData)) return 0;
        vars.push_back(v);
    }
    // The free list.
    for (uint32_t pos = Header().free_head; pos != 0;) {
        uint32_t words[3] = {};
        if (!mark(pos, kRoleFree) ||
            ReadAt(words, sizeof words, pos) != static_cast<int32_t>(sizeof words) ||
            words[0] != 0) {
            return 0;
        }
        pos = words[1];
    }

    // What a stop leaves unnamed: data blocks older than their variable's
    // tree (freed by a trim) or newer than its newest block (taken, not yet
    // entered), tree blocks over such or over named blocks, empty directory
    // and record blocks, freed blocks and never-written ones. Anything else
    // may be data a damaged tree lost: then nothing is taken.
    std::vector<uint32_t> lost;
    for (uint32_t b = 1; b < count; ++b) {
        if (role[b] == kRoleNone) lost.push_back(b * kBlkSize);
    }
    if (lost.empty()) return 0;
    std::vector<uint8_t> lost_ok(count, 0);
    // An append that failed after writing its block leaves a copy that the
    // append made again holds in full: the named block of the same begin
    // starts with the same records.
    uint8_t named[kBlkSize];
    auto copy_of_named = [&](const WalkedVar& v, const kelda::DataBlk& copy) {
        uint32_t pos = 0;
        if (FindBlkForTime(v.rec, copy.BeginTime(), &pos) < 0 || !is(pos, kRoleData) ||
            ReadBlk(named, pos) < 0) {
            return false;
        }
        kelda::DataBlk nb;
        std::memcpy(nb.block, named, kBlkSize);
        nb.SelectManager(nb.Version());
        const uint32_t used = copy.UsedLength();
        return nb.Version() == copy.Version() && nb.BeginTime() == copy.BeginTime() &&
               nb.Mgr().GetNameHash(nb.block) == copy.Mgr().GetNameHash(copy.block) &&
               used <= copy.Capacity() && used <= nb.UsedLength() &&
               std::memcmp(copy.Data(), nb.Data(), used) == 0;
    };
    for (int pass = 0; pass <= 3; ++pass) {  // data blocks first, then each tree level
        for (uint32_t blk : lost) {
            if (ReadBlk(data, blk) < 0) return 0;
            int32_t tag = 0;
            std::memcpy(&tag, data, 4);
            bool ok = false;
            if (pass == 0) {
                if (AllZero(data, 12) || (tag == 0 && kelda::BlkGet32(data + 8) == 0) || tag == kVarRecTag) {
                    ok = true;  // never written, freed, or records no entry names
                } else if (tag == kDirTag) {
                    ok = AllZero(data + 4, kBlkSize - 4);  // an overflow block never linked
                } else if (IsDataBlockVersionWord(static_cast<uint32_t>(tag))) {
                    kelda::DataBlk db;
                    std::memcpy(db.block, data, kBlkSize);
                    db.SelectManager(db.Version());
                    const uint32_t hash = db.Mgr().GetNameHash(db.block);
                    const uint32_t begin = db.BeginTime();
                    // Blocks are written only for variables with a record:
                    // one of a variable the walk does not know was lost
                    // with a damaged entry.
                    // A variable without blocks can have lost only its
                    // first one.
                    bool known = false;
                    ok = true;
                    for (WalkedVar& v : vars) {
                        if (hash != (db.Version() == 2 ? v.hash2 : v.hash1)) continue;
                        const uint32_t tree_begin = BLKFILE::TreeBeginTime(v.rec);
                        known = true;
                        ok = ok && (v.rec.level[0].pos == 0
                                        ? ++v.lost_first == 1
                                        : begin < tree_begin || begin > v.rec.level[0].time ||
                                              copy_of_named(v, db));
                    }
                    ok = ok && known;
                } else {
                    continue;  // a tree block, judged below
                }
                if (!ok) return 0;
                lost_ok[blk / kBlkSize] = 1;
                continue;
            }
            if (tag != -pass) continue;
            TreeBlk tb;
            std::memcpy(&tb, data, sizeof tb);
            for (const TreeEntry& e : tb.entry) {
                if (e.pos == 0) break;
                if (e.pos == kRemovedEntry) continue;
                if (!IsBlockInUse(e.pos)) {
                    mark(e.pos, kRoleNone);  // notes a block past the used end
                    return 0;
                }
                const uint8_t r = role[e.pos / kBlkSize];
                if (r == kRoleNone ? !lost_ok[e.pos / kBlkSize]
                                   : r != (pass == 1 ? kRoleData : kRoleTree1 + pass - 2)) {
                    return 0;
                }
            }
            lost_ok[blk / kBlkSize] = 1;
        }
    }
    for (uint32_t blk : lost) {
        if (!lost_ok[blk / kBlkSize]) return 0;  // neither data nor tree nor empty
    }
    // A newest block has no successor: a link left to a lost block goes
    // before that block can be handed out again.
    for (const WalkedVar& v : vars) {
        uint32_t words[2] = {};
        const uint32_t newest = v.rec.level[0].pos;
        if (newest == 0) continue;
        if (ReadAt(words, sizeof words, newest) != static_cast<int32_t>(sizeof words)) return 0;
        if (words[1] == 0) continue;
        const uint32_t zero = 0;
        if (WriteAt(&zero, sizeof zero, newest + kDataNextOffset, kWriteMeta) < 0) return 0;
    }
    for (uint32_t blk : lost) {
        if (FreeBlk(blk) < 0) return 0;
    }
    int32_t r = CommitFreeBlks();
    if (r < 0) return r;
    kelda::PostMessage(2, platform::FormatA("%u unused blocks of file %s returned to its free list",
                                            static_cast<uint32_t>(lost.size()), FullPath()));
    if (reclaimed) *reclaimed = static_cast<uint32_t>(lost.size());
    return 0;
}
