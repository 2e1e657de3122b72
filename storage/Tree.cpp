// Allocation trees of the variables: members of BLKFILE.
#include "storage/Tree.h"

#include "storage/Deb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/File.h"
#include "texts/Txt.h"

namespace {

constexpr uint32_t kBlkMask = ~(kBlkSize - 1);

// True when the insert position of a level has no room for one more entry.
bool LevelFull(const VarRecord& rec, int level) {
    uint32_t next = 0;
    return rec.level[level].pos != 0 &&
           !BLKFILE::AdvancePos(rec.level[level].pos, sizeof(TreeEntry), &next);
}

std::string Text(const char* fmt, unsigned a, unsigned b) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

}  // namespace

int32_t BLKFILE::UpdateTreeHead(const VarRecord& rec, uint32_t rec_pos) {
    int32_t r = WriteAt(&rec, sizeof rec, rec_pos, kWriteMeta);
    return r < 0 ? r : 0;
}

bool BLKFILE::TreeIsFull(const VarRecord& rec) const {
    return rec.level[0].pos != 0 && LevelFull(rec, 1) && LevelFull(rec, 2) && LevelFull(rec, 3);
}

namespace {

// A new tree block of a level holding (child, time) as its entry 0.
int32_t MakeTreeBlk(BLKFILE& f, int level, uint32_t child, uint32_t time, uint32_t* blk) {
    int32_t r = f.AllocBlk(blk);
    if (r < 0) return r;
    TreeBlk tb{};
    tb.tag = -level;
    tb.entry[0] = {child, time};
    r = f.WriteBlk(&tb, *blk, kWriteMeta);
    return r < 0 ? r : 0;
}

}  // namespace

int32_t BLKFILE::AddBlkToTreeLevel(VarRecord& rec, uint32_t rec_pos, int level, uint32_t child,
                                   uint32_t time) {
    if (rec_pos < kBlkSize) {
        kelda::PostMessage(0x4002, Text("AddBlkToTreeLevel lev=%u treepos=%08X<", level, rec_pos));
    }
    return InRecord(rec, rec_pos, [&] { return AddToTreeLevel(rec, level, child, time); });
}

int32_t BLKFILE::NewTreeLevelBlk(VarRecord& rec, uint32_t rec_pos, int level, uint32_t child,
                                 uint32_t time) {
    return InRecord(rec, rec_pos, [&] { return NewTreeLevel(rec, level, child, time); });
}

int32_t BLKFILE::InRecord(VarRecord& rec, uint32_t rec_pos, const std::function<int32_t()>& step) {
    // The record is written once, after every tree block the step touched:
    // a writer stopped before that finds the old record, and the entries
    // it wrote past the record's insert positions are written again in the
    // same places, never entered twice. A failure leaves the record in
    // memory as it is on the disk.
    const VarRecord before = rec;
    int32_t r = step();
    if (r >= 0) r = UpdateTreeHead(rec, rec_pos);
    if (r < 0) rec = before;
    return r < 0 ? r : 0;
}

int32_t BLKFILE::AddToTreeLevel(VarRecord& rec, int level, uint32_t child, uint32_t time) {
    if (level == 0) {
        if (rec.level[0].pos != 0) {
            int32_t r = AddToTreeLevel(rec, 1, rec.level[0].pos, rec.level[0].time);
            if (r < 0) return r;
        }
        rec.level[0] = {child, time};
        return 0;
    }
    if (level < 1 || level > 3) return kErrLevel;
    if (LevelFull(rec, level)) {
        if (level == 3) return kErrTreeFull;
        int32_t r =
            AddToTreeLevel(rec, level + 1, rec.level[level].pos & kBlkMask, rec.level[level].time);
        if (r < 0) return r;
        rec.level[level].pos = 0;
    }
    uint32_t at = rec.level[level].pos;
    if (at == 0) return NewTreeLevel(rec, level, child, time);
    TreeEntry e{child, time};
    int32_t r = WriteAt(&e, sizeof e, at, kWriteMeta);
    if (r < 0) return r;
    AdvancePos(at, sizeof e, &rec.level[level].pos);
    return 0;
}

int32_t BLKFILE::NewTreeLevel(VarRecord& rec, int level, uint32_t child, uint32_t time) {
    uint32_t blk = 0;
    int32_t r = MakeTreeBlk(*this, level, child, time, &blk);
    if (r < 0) return r;
    rec.level[level] = {blk + kTreeFirstEntry + static_cast<uint32_t>(sizeof(TreeEntry)), time};
    return 0;
}

// ---- appends ----
//
// An append writes, in this order: the header (the block taken), the block,
// the link in the variable's previous newest block, the tree entries and
// the record. A writer stopped anywhere in between leaves a file whose
// record and tree still name the old blocks: a block taken but not named,
// a link to it or entries past the record's insert positions, all of which
// the next writer overwrites or its reclaim takes back. A batch keeps that
// order by kind over all its appends (every header before every block,
// every block before every link, ...), so a stop leaves each variable in
// one of those states; writes of one kind into adjacent blocks go as one
// write, and a write torn at block bounds leaves each block as it was or
// as it was meant to be.

namespace {

enum StagedKind : uint8_t { kNewBlocks, kLinks, kEntries, kRecords, kStagedKinds };

}  // namespace

struct BLKFILE::Staging {
    std::vector<uint8_t> bytes;
    std::vector<BlockPatch> patches;
    std::vector<uint32_t> taken;  // blocks the batch took, in order of position
    size_t owner = 0;
    // Stretches of the file read ahead (from, bytes, where in ahead), in
    // order of position.
    struct Ahead {
        uint32_t from;
        uint32_t len;
        size_t at;
    };
    std::vector<Ahead> read;
    std::vector<uint8_t> ahead;

    // True with len bytes at pos copied from a stretch read ahead.
    bool ReadAhead(void* out, uint32_t len, uint32_t pos) const {
        auto it = std::upper_bound(read.begin(), read.end(), pos,
                                   [](uint32_t p, const Ahead& a) { return p < a.from; });
        if (it == read.begin()) return false;
        --it;
        if (pos + static_cast<uint64_t>(len) > static_cast<uint64_t>(it->from) + it->len)
            return false;
        std::memcpy(out, ahead.data() + it->at + (pos - it->from), len);
        return true;
    }

    void Add(uint8_t kind, uint32_t pos, const void* p, uint32_t len) {
        patches.push_back({pos, len, bytes.size(), owner, kind});
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + len);
    }
    void Drop(size_t who) {
        std::erase_if(patches, [who](const BlockPatch& p) { return p.owner == who; });
    }
};

struct BLKFILE::StagedAppend {
    VarRecord before{};
    uint32_t blk = 0;   // the block taken, 0 before that
    uint32_t prev = 0;  // the previous newest block when it gets a link
    uint32_t old_next = 0;
    uint32_t words[3] = {};
    bool linked = false;  // the link is on the disk
    int32_t result = 0;
};

int32_t BLKFILE::Stage(const void* buffer, uint32_t length, uint32_t position) {
    // The tree's writes: into a block the batch took (a new tree block),
    // or entries in a tree block the file holds.
    const std::vector<uint32_t>& taken = staging_->taken;
    const bool fresh = std::binary_search(taken.begin(), taken.end(), position & kBlkMask);
    const uint8_t kind = fresh ? kNewBlocks : kEntries;
    staging_->Add(kind, position, buffer, length);
    return static_cast<int32_t>(length);
}

void BLKFILE::StageTaken(uint32_t pos) {
    std::vector<uint32_t>& taken = staging_->taken;
    taken.insert(std::lower_bound(taken.begin(), taken.end(), pos), pos);
}

int32_t BLKFILE::AppendBlkToTree(VarRecord& rec, uint32_t entry_pos, uint32_t rec_pos,
                                 uint8_t* block, uint32_t* pos) {
    BlockAppend a;
    a.rec = &rec;
    a.entry_pos = entry_pos;
    a.rec_pos = rec_pos;
    a.block = block;
    AppendBlocks({&a});
    *pos = a.pos;
    return a.result;
}

int32_t BLKFILE::StageAppend(BlockAppend& a, StagedAppend& u) {
    if (!a.block || !a.rec) return kErrNullArg;
    VarRecord& rec = *a.rec;
    // Refuse before anything is allocated, so that file and record stay as
    // they were.
    if (TreeIsFull(rec)) return kErrTreeFull;
    for (int level = 1; level <= 3; ++level) {
        uint32_t at = rec.level[level].pos;
        if (at == 0) continue;
        uint32_t off = at % kBlkSize;
        if (!IsBlockInUse(at & kBlkMask) || off < kTreeFirstEntry + sizeof(TreeEntry) ||
            off % sizeof(TreeEntry) != kTreeFirstEntry) {
            RWErr("RWErr Write %s: level %d insert position %08X", FileName().c_str(), level, at);
            return kErrBadBlock;
        }
    }
    uint8_t* block = a.block;
    uint32_t word0 = 0;
    std::memcpy(&word0, block, 4);
    if (word0 == 0x80000002u) std::memcpy(block + kDataDirEntryOffset, &a.entry_pos, 4);
    const uint32_t zero = 0;
    std::memcpy(block + kDataNextOffset, &zero, 4);

    // The previous newest block is read before anything is taken: a read
    // that fails fails the append, and the caller tries again with the
    // chain whole.
    const uint32_t prev = rec.level[0].pos;
    if (prev != 0) {
        if (!IsBlockInUse(prev)) {
            RWErr("RWErr Read AppendBlkToTree(%s:%08X) expected DatBlk 80000002 outside %08X",
                  FileName().c_str(), prev, header_.used_end);
        } else if (!staging_->ReadAhead(u.words, sizeof u.words, prev) &&
                   ReadAt(u.words, sizeof u.words, prev) != static_cast<int32_t>(sizeof u.words)) {
            return kErrDos;
        } else if (!IsDataBlockVersionWord(u.words[0])) {
            // Never write a link into a block that is not a data block.
            RWErr("RWErr Read AppendBlkToTree(%s:%08X) expected DatBlk 80000002 found %08X",
                  FileName().c_str(), prev, u.words[0]);
        } else {
            u.prev = prev;
            u.old_next = u.words[1];
        }
    }
    u.before = rec;
    int32_t r = AllocBlk(&u.blk);
    if (r < 0) return r;
    staging_->Add(kNewBlocks, u.blk, block, kBlkSize);
    if (u.prev != 0) {
        u.words[1] = u.blk;
        staging_->Add(kLinks, u.prev, u.words, sizeof u.words);
    }
    return 0;
}

int32_t BLKFILE::StageTree(BlockAppend& a, StagedAppend& u) {
    if (a.rec_pos < kBlkSize) {
        kelda::PostMessage(0x4002, Text("AddBlkToTreeLevel lev=%u treepos=%08X<", 0, a.rec_pos));
    }
    uint32_t begin = 0;
    std::memcpy(&begin, a.block + kDataBeginOffset, 4);
    int32_t r = AddToTreeLevel(*a.rec, 0, u.blk, begin);
    if (r >= 0) r = CheckWrite(a.rec_pos, sizeof(VarRecord), kWriteMeta);
    if (r >= 0) staging_->Add(kRecords, a.rec_pos, a.rec, sizeof(VarRecord));
    return r;
}

void BLKFILE::ReadPreviousAhead(const std::vector<BlockAppend*>& list) {
    // Nothing of the batch is written before its appends are staged: what
    // is read here stays as the file holds it until then.
    std::vector<uint32_t> prevs;
    for (const BlockAppend* a : list) {
        const uint32_t prev = a->rec != nullptr ? a->rec->level[0].pos : 0;
        if (prev != 0 && prev % kBlkSize == 0 && IsBlockInUse(prev)) prevs.push_back(prev);
    }
    if (prevs.size() < 2) return;
    std::sort(prevs.begin(), prevs.end());
    prevs.erase(std::unique(prevs.begin(), prevs.end()), prevs.end());
    Staging& st = *staging_;
    for (size_t i = 0; i < prevs.size();) {
        const uint32_t first = prevs[i];
        uint32_t last = first;
        size_t end = i + 1;
        for (; end < prevs.size(); ++end) {
            if (prevs[end] - last > (kMaxGap + 1) * kBlkSize ||
                prevs[end] - first >= kMaxJoined * kBlkSize)
                break;
            last = prevs[end];
        }
        i = end;
        const uint32_t len = last + kBlkSize - first;
        const size_t at = st.ahead.size();
        st.ahead.resize(at + len);
        // A stretch that cannot be read is left to the reads of each block.
        if (ReadAt(st.ahead.data() + at, len, first) != static_cast<int32_t>(len)) {
            st.ahead.resize(at);
            continue;
        }
        st.read.push_back({first, len, at});
    }
}

void BLKFILE::AppendBlocks(const std::vector<BlockAppend*>& list) {
    std::vector<StagedAppend> staged(list.size());
    Staging st;
    // Room for each append's block, link, entries, a new tree block and
    // record, so that staging seldom moves the bytes.
    st.bytes.reserve(list.size() * (2 * kBlkSize + sizeof(VarRecord) + 64));
    st.patches.reserve(list.size() * 5);
    st.taken.reserve(list.size() * 2);
    staging_ = &st;
    ReadPreviousAhead(list);
    // A failed step: nothing of the append was written, its block goes
    // back at once.
    auto drop = [&](size_t i) {
        StagedAppend& u = staged[i];
        st.Drop(i);
        if (u.blk == 0) return;
        *list[i]->rec = u.before;
        staging_ = nullptr;
        GiveBack(u.blk);
        staging_ = &st;
        u.blk = 0;
    };
    // The data blocks are taken first, then the tree blocks: the blocks of
    // one batch lie side by side, and so do their later rewrites.
    for (size_t i = 0; i < list.size(); ++i) {
        st.owner = i;
        list[i]->pos = 0;
        staged[i].result = StageAppend(*list[i], staged[i]);
        if (staged[i].result < 0) drop(i);
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (staged[i].result < 0) continue;
        st.owner = i;
        staged[i].result = StageTree(*list[i], staged[i]);
        if (staged[i].result < 0) drop(i);
    }
    staging_ = nullptr;

    bool any = false;
    for (const StagedAppend& u : staged)
        any = any || u.result >= 0;
    bool header_failed = false;
    if (any) {
        const int32_t r = WriteHeader();
        if (r < 0) {
            header_failed = true;
            for (StagedAppend& u : staged)
                if (u.result >= 0) u.result = r;
        }
    }
    if (!header_failed) {
        for (uint8_t kind = 0; kind < kStagedKinds; ++kind)
            WriteStagedKind(kind, st, staged);
    }
    for (size_t i = 0; i < list.size(); ++i) {
        StagedAppend& u = staged[i];
        if (u.result >= 0) {
            list[i]->pos = u.blk;
            list[i]->result = 0;
            continue;
        }
        list[i]->result = u.result;
        if (u.blk == 0) continue;
        // The record in memory stays as the disk has it; the caller writes
        // the block again in a new append. A block whose header write
        // failed stays taken (the reclaim finds it); else it goes back to
        // the free list unless the chain still leads to it.
        *list[i]->rec = u.before;
        if (header_failed) continue;
        if (u.linked) {
            u.words[1] = u.old_next;
            if (WriteAt(u.words, sizeof u.words, u.prev, kWriteMeta) < 0) continue;
        }
        GiveBack(u.blk);
    }
}

void BLKFILE::WriteStagedKind(uint8_t kind, const Staging& st, std::vector<StagedAppend>& staged) {
    // The kind's writes of appends still going.
    std::vector<const BlockPatch*> patches;
    for (const BlockPatch& p : st.patches)
        if (p.kind == kind && staged[p.owner].result >= 0) patches.push_back(&p);
    WritePatches(patches, st.bytes.data(), kWriteMeta, [&](size_t owner, int32_t r) {
        StagedAppend& u = staged[owner];
        if (r < 0)
            u.result = r;
        else if (kind == kLinks)
            u.linked = true;
    });
}

void BLKFILE::WritePatches(std::vector<const BlockPatch*>& patches, const uint8_t* bytes,
                           uint32_t flags, const std::function<void(size_t, int32_t)>& done) {
    // By block, in the order they were made within a block.
    std::stable_sort(patches.begin(), patches.end(), [](const BlockPatch* a, const BlockPatch* b) {
        return (a->pos & kBlkMask) < (b->pos & kBlkMask);
    });
    // A write's bytes, made without clearing: every byte is read from the
    // file or taken from a patch.
    std::unique_ptr<uint8_t[]> image;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (size_t i = 0; i < patches.size();) {
        // Blocks a few apart go in one write with the blocks between them
        // as the file holds them.
        const uint32_t first = patches[i]->pos & kBlkMask;
        size_t end = i + 1;
        for (uint32_t last = first; end < patches.size(); ++end) {
            const uint32_t blk = patches[end]->pos & kBlkMask;
            if (blk - last > (kMaxGap + 1) * kBlkSize || blk - first >= kMaxJoined * kBlkSize)
                break;
            last = blk;
        }
        spans.clear();
        for (size_t k = i; k < end; ++k)
            spans.emplace_back(patches[k]->pos, patches[k]->pos + patches[k]->len);
        std::sort(spans.begin(), spans.end());
        const uint32_t from = spans.front().first;
        uint32_t to = from;
        bool open = false;
        for (const auto& [b, e] : spans) {
            open = open || b > to;
            to = std::max(to, e);
        }
        int32_t r = 0;
        if (end == i + 1 && !open) {
            // One patch: written from where it lies.
            r = WriteAt(bytes + patches[i]->at, to - from, from, flags);
        } else {
            if (!image) image = std::make_unique_for_overwrite<uint8_t[]>(kMaxJoined * kBlkSize);
            // What the writes leave open is written as the file holds it.
            if (open) {
                r = ReadAt(image.get(), to - from, from);
                if (r >= 0 && r != static_cast<int32_t>(to - from)) r = kErrDos;
            }
            if (r >= 0) {
                for (size_t k = i; k < end; ++k)
                    std::memcpy(image.get() + (patches[k]->pos - from), bytes + patches[k]->at,
                                patches[k]->len);
                r = WriteAt(image.get(), to - from, from, flags);
            }
        }
        for (size_t k = i; k < end; ++k)
            done(patches[k]->owner, r);
        i = end;
    }
}

void BLKFILE::GiveBack(uint32_t blk) {
    // A failed commit stays pending and goes with the next one; a block
    // that does not reach the free list is found by the next writer's
    // reclaim.
    if (FreeBlk(blk) >= 0) CommitFreeBlks();
}

int BLKFILE::EntriesBefore(uint32_t insert_pos) {
    const uint32_t off = insert_pos % kBlkSize;
    if (off < kTreeFirstEntry) return 0;
    return std::min<int>(kTreeEntries, static_cast<int>((off - kTreeFirstEntry) / sizeof(TreeEntry)));
}

int32_t BLKFILE::SeekPtrInAllBlk(uint32_t block, uint32_t time, int level, TreeEntry* out,
                                 int entries) {
    if (block < kBlkSize) {
        kelda::PostMessage(0x4002, Text("BLKFILE::SeekPtrInAllBlk:%u NULL %08X", __LINE__, block));
        return kErrNullArg;
    }
    block &= kBlkMask;
    if (!IsBlockInUse(block)) {
        RWErr("RWErr Read %s:%08X tree block past used area %08X", FileName().c_str(), block,
              header_.used_end);
        return kErrNullArg;
    }
    TreeBlk tb;
    int32_t r = ReadBlk(&tb, block);
    if (r < 0) return r;
    if (tb.tag != -level) {
        RWErr("RWErr Read %s:%08X expected TreeBlk %d found %08X", FileName().c_str(), block,
              -level, static_cast<uint32_t>(tb.tag));
        return kErrBadBlock;
    }
    const TreeEntry* cand = nullptr;
    const TreeEntry* prev = nullptr;
    for (int i = 0; i < entries; ++i) {
        const TreeEntry& e = tb.entry[i];
        if (e.pos == 0) break;
        if (e.pos == kRemovedEntry) continue;
        // Entries follow the order of their times; one out of order is
        // damage that would answer with the wrong block. (Positions are
        // checked where they are used.)
        if (prev && e.time < prev->time) {
            RWErr("RWErr Read %s:%08X TreeBlk %d entry %d (%08X %08X) out of place",
                  FileName().c_str(), block, -level, static_cast<int>(&e - tb.entry), e.pos,
                  e.time);
            return kErrBadBlock;
        }
        prev = &e;
        if (e.time > time) {
            if (!cand) {
                *out = e;
                return 2;
            }
            break;
        }
        if (e.time > 0) cand = &e;
    }
    if (!cand) return 1;
    *out = *cand;
    return 0;
}

int32_t BLKFILE::SeekInTree(const VarRecord& rec, uint32_t time, int level, TreeEntry* out) {
    if (level < 1 || level > 3) return kErrLevel;
    if (rec.level[level].pos < 1) return 1;
    TreeEntry e = rec.level[level];
    int32_t r = 0;
    // An entry written past the record's insert position is not yet part of
    // the tree (a write cut off before its record).
    int entries = EntriesBefore(e.pos);
    for (int l = level; l >= 1; --l) {
        r = SeekPtrInAllBlk(e.pos, time, l, &e, entries);
        entries = kTreeEntries;
        if (r == 1 || r < 0) return r;
    }
    *out = e;
    return r;
}

uint32_t BLKFILE::TreeBeginTime(const VarRecord& rec) {
    if (rec.level[0].pos == 0) return 0;
    for (int level = 3; level >= 0; --level) {
        if (rec.level[level].pos != 0) return rec.level[level].time;
    }
    return 0;
}

int32_t BLKFILE::FindBlkForTime(const VarRecord& rec, uint32_t time, uint32_t* pos,
                                uint32_t* entry_time) {
    uint32_t t = std::max(time, TreeBeginTime(rec));
    uint32_t unused = 0;
    if (!entry_time) entry_time = &unused;
    *pos = rec.level[0].pos;
    *entry_time = rec.level[0].time;
    if (rec.level[0].time <= t) return 0;
    TreeEntry fallback = rec.level[0];
    for (int level = 1; level <= 3; ++level) {
        TreeEntry e{};
        int32_t r = SeekInTree(rec, t, level, &e);
        if (r < 0) return r;
        if (r == 0) {
            *pos = e.pos;
            *entry_time = e.time;
            return 0;
        }
        if (r == 2) fallback = e;
    }
    *pos = fallback.pos;
    *entry_time = fallback.time;
    return 0;
}

int32_t BLKFILE::FreeChecked(uint32_t pos, std::set<uint32_t>& freed) {
    if (freed.count(pos)) {
        RWErr("RWErr FreeTreeBranch %s:%08X reached twice", FileName().c_str(), pos);
        return 0;
    }
    if (FreeBlk(pos) < 0) return 0;
    freed.insert(pos);
    return 1;
}

int32_t BLKFILE::FreeTreeBranch(uint32_t pos, int level, bool whole, uint32_t from, uint32_t to,
                                std::set<uint32_t>& freed, uint32_t* answer, int entries) {
    if (pos < kBlkSize || level < 0 || level > 3) return 0;
    // A full tree block is entered one level up by its insert position: any
    // position inside a block names that block.
    pos &= kBlkMask;
    if (!IsBlockInUse(pos)) {
        RWErr("RWErr FreeTreeBranch %s:%08X level %d outside used area %08X", FileName().c_str(),
              pos, level, header_.used_end);
        return 0;
    }
    if (level == 0) {
        if (!whole) return 0;
        // Only a data block is freed: a free block or anything else that a
        // damaged tree points to stays where it is.
        uint32_t words[3] = {};
        if (ReadAt(words, sizeof words, pos) != static_cast<int32_t>(sizeof words)) return 0;
        if (!IsDataBlockVersionWord(words[0]) || (words[0] == 0 && words[2] == 0)) {
            RWErr("RWErr FreeTreeBranch %s:%08X expected DatBlk found %08X", FileName().c_str(),
                  pos, words[0]);
            return 0;
        }
        return FreeChecked(pos, freed);
    }
    TreeBlk tb;
    if (ReadBlk(&tb, pos) < 0) return 0;
    if (tb.tag != -level) {
        RWErr("RWErr FreeTreeBranch %s:%08X expected TreeBlk %d found %08X", FileName().c_str(),
              pos, -level, static_cast<uint32_t>(tb.tag));
        return 0;
    }
    if (whole) {
        for (int i = 0; i < entries; ++i) {
            const TreeEntry& e = tb.entry[i];
            if (e.pos == 0) break;
            if (e.pos == kRemovedEntry) continue;
            FreeTreeBranch(e.pos, level - 1, true, 0, 0, freed, answer);
        }
        return FreeChecked(pos, freed);
    }
    std::vector<uint32_t> dropped;
    TreeEntry holder{0, 0};
    for (int i = 0; i < entries; ++i) {
        TreeEntry& e = tb.entry[i];
        if (e.pos == 0) break;
        if (e.pos == kRemovedEntry) continue;
        const TreeEntry* next = i + 1 < entries ? &tb.entry[i + 1] : nullptr;
        // The entry holds `from` when nothing follows it or its successor
        // begins at or after `from`. A successor beyond `to` (data written
        // after a clock step back) still leaves this entry in place: freeing
        // it would drop data newer than `from`.
        bool holds = !next || next->pos == 0 || next->pos == kRemovedEntry || next->time >= from;
        if (holds) {
            if (e.time < from) e.time = from;
            holder = e;
            break;
        }
        dropped.push_back(e.pos);
        e = {kRemovedEntry, 0};
    }
    // The block stops naming what goes before any of it is freed: a write cut
    // off on the way leaves blocks that nothing reaches, never a freed block
    // in the tree.
    WriteBlk(&tb, pos, kWriteMeta);
    for (uint32_t child : dropped)
        FreeTreeBranch(child, level - 1, true, 0, 0, freed, answer);
    if (holder.pos != 0) {
        if (level == 1) {
            *answer = holder.pos;
        } else {
            FreeTreeBranch(holder.pos, level - 1, false, from, to, freed, answer);
        }
    }
    return 0;
}

int32_t BLKFILE::RemOldTree(VarRecord& rec, uint32_t rec_pos, uint32_t from, uint32_t to,
                            uint32_t* first) {
    if (first) *first = 0;
    const VarRecord copy = rec;
    for (int level = 3; level >= 1; --level) {
        if (rec.level[level].pos == 0) continue;
        if (!(from > rec.level[level].time)) break;
        if (from > rec.level[level - 1].time) {
            rec.level[level] = {0, 0};
        } else {
            rec.level[level].time = from;
        }
    }
    int32_t r = UpdateTreeHead(rec, rec_pos);
    if (r < 0) return r;
    std::set<uint32_t> freed;
    uint32_t answer = 0;
    for (int level = 3; level >= 1; --level) {
        if (copy.level[level].pos == 0) continue;
        uint32_t t = copy.level[level].time;
        if (!(from > t) && !(to < t)) break;
        uint32_t blk = copy.level[level].pos & kBlkMask;
        const int entries = EntriesBefore(copy.level[level].pos);
        if (!(from > copy.level[level - 1].time)) {
            FreeTreeBranch(blk, level, false, from, to, freed, &answer, entries);
        } else {
            FreeTreeBranch(blk, level, true, 0, 0, freed, &answer, entries);
        }
    }
    r = CommitFreeBlks();
    if (r < 0) return r;
    if (!freed.empty() && answer == 0) {
        if (rec.level[1].pos != 0) {
            kelda::PostMessage(0x4002, std::string(texts::MsgA(185)));
        } else {
            answer = rec.level[0].pos;
        }
    }
    if (first) *first = freed.empty() ? 0 : answer;
    return 0;
}
