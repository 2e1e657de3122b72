/*
 * Keeps the directory of variables inside an archive file, plus the handle through which callers
 * read and write its blocks. ARCFILE hashes a variable's name to a bucket. Each bucket is a chain
 * of directory blocks that starts at block bucket + 1 and links onward through the word after each
 * block's tag, and its entries point to variable records packed into record blocks. OpenVar finds
 * a name through FindNameInDir1 or FindNameInDir2 by format. When asked, it creates the record and
 * entry, appending a directory block if the chain has no free entry. PARCFILE wraps a shared
 * ARCFILE with an opened flag, checks that flag before reads and writes, and adds a read-ahead
 * cache for data blocks read in a row.
 */
#include "storage/ArcFile.h"

#include "storage/Deb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/Hash.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"

// Flush periods in ms: slot 0 for raw files, slot 1 for files whose owner holds aggregates. Both 0
// and the initial 0xFFFFFFFF turn periodic flushing off.
std::atomic<uint32_t> g_file_flush_period_ms[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};

namespace {

// For a power-of-two kBlkSize, pos & kBlkMask is the start of the block that holds pos.
constexpr uint32_t kBlkMask = ~(kBlkSize - 1);
std::atomic<uint32_t> g_random{1};

// Each call takes the next value of a linear congruential sequence (x * 214013 + 2531011, modulo
// 2^32) seeded with 1. It is used here only to spread flush times.
uint32_t Random32() {
    uint32_t x = g_random.load() * 214013u + 2531011u;
    g_random.store(x);
    return x;
}

// The 8-bit (UTF-8) form of a variable's name.
std::string Name8(const ArcVar& var) {
    return platform::Utf16ToUtf8(var.name);
}

// A format-1 name: at most 15 bytes, cut on a character boundary.
std::string Name15(const std::string& name8) {
    return std::string(platform::Utf8Prefix(name8, kMaxName1));
}

}  // namespace

// ---- ARCFILE ----

namespace {
// Counts live ARCFILE objects with relaxed order, since no other memory is published through the
// counter.
std::atomic<int32_t> g_live_files{0};
}  // namespace

ARCFILE::ARCFILE(ArcFileOwner* owner, char kind, uint32_t time) : BLKFILE(owner, kind, time) {
    g_live_files.fetch_add(1, std::memory_order_relaxed);
}

ARCFILE::~ARCFILE() {
    g_live_files.fetch_sub(1, std::memory_order_relaxed);
}

int32_t ARCFILE::LiveCount() {
    return g_live_files.load(std::memory_order_relaxed);
}

// Format 2 takes c = ceil((4n/3) / 63), rounds it down to a multiple of 16 and adds 15, so counts
// run 15, 31, 47 and so on. For n = 1000: 1395 / 63 = 22, then 22 - 6 + 15 = 31. Format 1 takes
// ceil(1.1n / 25) kept within 1..127; n = 1000 gives 1124 / 25 = 44.
uint32_t ARCFILE::DirBlockCount(int32_t n, uint8_t format) {
    // A negative count is treated as 0, which still gives 15 blocks in format 2 and 1 block in
    // format 1.
    if (n < 0) n = 0;
    uint32_t v = static_cast<uint32_t>(n);
    if (format >= 2) {
        uint32_t c = (4 * v / 3 + 62) / 63;
        return c - (c % 16) + 15;
    }
    uint32_t blocks = (11 * v / 10 + 24) / 25;
    return std::clamp<uint32_t>(blocks, 1, 127);
}

uint32_t ARCFILE::DirBlockCount(int32_t n) const {
    // When there is an owner, a count below 1 is replaced by the owner's KindCount for this file's
    // kind.
    if (n < 1 && Owner()) n = static_cast<int32_t>(Owner()->KindCount(Kind()));
    return DirBlockCount(n, FormatVersion());
}

// Takes a weighted sum over the first 15 bytes, stopping at a NUL. Each byte is cut to 7 bits, A-Z
// is folded to lower case, spaces are skipped, and the result is kept to 15 bits. "Ab" gives 97 *
// 1 + 98 * 2 = 293.
uint32_t ARCFILE::NameHash15(const std::string& name8) {
    static const uint32_t kWeight[15] = {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 43, 47};
    uint32_t sum = 0;
    for (size_t i = 0; i < 15 && i < name8.size() && name8[i] != 0; ++i) {
        uint32_t c = static_cast<unsigned char>(name8[i]) & 0x7Fu;
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != ' ') sum += kWeight[i] * c;
    }
    return sum & 0x7FFF;
}

// Returns the file position of the bucket's first directory block; bucket b is block b + 1, so
// block 0 is never a bucket. With 31 blocks and a hash of 66, 66 % 31 = 4 gives position 5 *
// kBlkSize. A file without a directory gives 0.
uint32_t ARCFILE::DirBucket(const ArcVar& var) const {
    uint32_t n = Header().dir_blocks;
    if (n == 0) return 0;
    if (FormatVersion() >= 2) return ((common::HashNameA(var.name) % n) + 1) * kBlkSize;
    // Hashed upper-cased, so that letters beyond A-Z find their bucket in
    // either case too; names of plain letters hash as they always did.
    return (NameHash15(Name15(platform::Utf16ToUtf8(platform::UpperCase(var.name)))) % n) *
               kBlkSize +
           kBlkSize;
}

// Opens or creates the file and makes its directory if it has none. An error from EnsureDir closes
// the file again before that error is returned.
int32_t ARCFILE::CreateDir(int32_t n) {
    int32_t r = OpenOrCreate();
    if (r != 0) return r;
    r = EnsureDir(n);
    if (r < 0) {
        Close();
        return r;
    }
    if (!reclaim_checked_) {
        // Once per process: a writer stopped between taking a block and
        // linking it into a tree (killed, or failed in between) left blocks
        // that nothing names.
        reclaim_checked_ = true;
        if (ReclaimLostBlocks() == kErrVersion) {
            // The header's used end is short of the data the structure
            // names: every block handed out from there would overwrite
            // records. The file goes aside whole; the period starts anew.
            const std::string reason = "its structure names blocks past the used end " +
                                       std::to_string(UsedEnd());
            Close();
            if (!SetAside(reason)) return kErrVersion;
            // reclaim_checked_ is already set, so this retry skips the check and the recursion
            // goes at most one level deep.
            return CreateDir(n);
        }
    }
    return r;
}

// Tells whether the file holds only what a cut-off EnsureDir leaves. That means no free list, no
// record written yet, nothing past block count + 1, and every block after the first all zero or an
// empty directory block. With count 15, the used end must be at most 16 * kBlkSize.
bool ARCFILE::DirCreationWasCutOff(uint32_t count) {
    const FileHeader& h = Header();
    if (h.free_head != 0 || h.next_var_pos != 0) return false;
    if (static_cast<uint64_t>(UsedEnd()) > (static_cast<uint64_t>(count) + 1) * kBlkSize) {
        return false;
    }
    // Only blocks that are all zero or empty directory blocks: what an
    // interrupted making of the directory leaves.
    uint8_t empty[kBlkSize] = {};
    std::memcpy(empty, &kDirTag, 4);
    static const uint8_t kZero[kBlkSize] = {};
    for (uint32_t pos = kBlkSize; pos < UsedEnd(); pos += kBlkSize) {
        uint8_t data[kBlkSize];
        if (ReadBlk(data, pos) < 0) return false;
        if (std::memcmp(data, kZero, kBlkSize) != 0 && std::memcmp(data, empty, kBlkSize) != 0) {
            return false;
        }
    }
    return true;
}

int32_t ARCFILE::EnsureDir(int32_t n) {
    if (Header().dir_blocks != 0) return 0;
    uint32_t count = DirBlockCount(n);
    uint8_t empty[kBlkSize] = {};
    std::memcpy(empty, &kDirTag, 4);
    // Bucket b lives in block b + 1. A directory whose making was cut off
    // left its first blocks allocated and empty: those are taken again in
    // place. A file with anything else in its blocks keeps them: the new
    // directory blocks are allocated like any other block, so that nothing
    // in use is written over.
    const bool in_place = DirCreationWasCutOff(count);
    if (!in_place) {
        RWErr("RWErr Read %s: no directory in a file whose used area ends at %08X",
              FileName().c_str(), UsedEnd());
    }
    for (uint32_t i = 1; i <= count; ++i) {
        uint32_t pos = i * kBlkSize;
        // In place, blocks inside the used area are rewritten where they are. Each block past the
        // used end must come from AllocBlk at exactly the next position, so the directory fills
        // blocks 1..count.
        if (!in_place || pos >= UsedEnd()) {
            uint32_t got = 0;
            int32_t r = AllocBlk(&got);
            if (r < 0) return r;
            if (in_place && got != pos) {
                RWErr("RWErr Write %s: directory block %08X allocated at %08X", FileName().c_str(),
                      pos, got);
                return kErrDos;
            }
            pos = got;
        }
        int32_t r = WriteBlk(empty, pos, kWriteMeta);
        if (r < 0) return r;
    }
    // dir_blocks is stored only after every block is written. A run cut off before this point
    // leaves dir_blocks 0, and the next call makes the directory again.
    MutableHeader().dir_blocks = count;
    int32_t r = StoreHeader();
    return r < 0 ? r : 0;
}

// The new block is written as an empty directory block before the link to it goes into the chain's
// last block, so the chain never names an unwritten block. The link rewrites the first 8 bytes of
// the block holding last with the tag and the new position. *pos stays 0 on failure.
int32_t ARCFILE::AddDirBlock(uint32_t last, uint32_t* pos) {
    *pos = 0;
    uint32_t blk = 0;
    int32_t r = AllocBlk(&blk);
    if (r < 0) return r;
    uint8_t empty[kBlkSize] = {};
    std::memcpy(empty, &kDirTag, 4);
    r = WriteBlk(empty, blk, kWriteMeta);
    if (r < 0) return r;
    int32_t link[2] = {kDirTag, static_cast<int32_t>(blk)};
    r = WriteAt(link, sizeof link, last & kBlkMask, kWriteMeta);
    if (r < 0) return r;
    *pos = blk;
    return 0;
}

// Follows a chain from first, calling visit with each block's position and bytes. It returns 1
// when visit stops the walk and 0 at a next word of 0. It returns negative on a read error, a
// block outside the used area, a wrong tag, or more steps than the file has blocks. *last is the
// last block read.
int32_t ARCFILE::WalkChain(uint32_t first, const char* who, uint32_t* last,
                           const std::function<bool(uint32_t, const uint8_t*)>& visit) {
    uint32_t pos = first;
    // A chain can hold each block at most once: a longer walk is a loop.
    uint32_t limit = UsedEnd() / kBlkSize;
    for (uint32_t steps = 0;; ++steps) {
        if (!IsBlockInUse(pos) || steps > limit) {
            RWErr("RWErr Read %s(%s:%08X) directory chain leaves the file or loops", who,
                  FileName().c_str(), pos);
            return kErrDos;
        }
        uint8_t data[kBlkSize];
        int32_t r = ReadBlk(data, pos);
        if (r < 0) return r;
        int32_t tag = 0;
        uint32_t next = 0;
        std::memcpy(&tag, data, 4);
        std::memcpy(&next, data + 4, 4);
        if (tag != kDirTag) {
            RWErr("RWErr Read %s(%s:%08X) expected DirBlk %08X found %08X", who, FileName().c_str(),
                  pos, static_cast<uint32_t>(kDirTag), static_cast<uint32_t>(tag));
            return kErrDos;
        }
        *last = pos;
        if (visit(pos, data)) return 1;
        if (next == 0) return 0;
        pos = next;
    }
}

int32_t ARCFILE::ReadRecordName(uint32_t rec_pos, VarRecord* rec, std::string* name) {
    uint32_t off = rec_pos % kBlkSize;
    // A record must start at least 4 bytes into an in-use block, past the block's tag, and must
    // end within that block.
    if (!IsBlockInUse(rec_pos & kBlkMask) || off < 4 || off + sizeof(VarRecord) > kBlkSize) {
        RWErr("RWErr Read %s: variable record at %08X", FileName().c_str(), rec_pos);
        return kErrBadBlock;
    }
    uint8_t data[kBlkSize];
    // A read that fails says nothing about the entry: the caller must not
    // take it for another variable's and create a second record.
    int32_t r = ReadBlk(data, rec_pos);
    if (r < 0) return r;
    std::memcpy(rec, data + off, sizeof *rec);
    if (!name) return 0;
    // The name is bounded by the record's length byte and by its block.
    uint32_t len = rec->length;
    // length counts the record, the name and its NUL, so length sizeof(VarRecord) + 6 means a
    // 5-byte name.
    const uint32_t name_len = len > sizeof(VarRecord) ? len - sizeof(VarRecord) - 1 : 0;
    const char* name_at = reinterpret_cast<const char*>(data + off + sizeof(VarRecord));
    // The name must end in a NUL at the record's last byte and hold no NUL before it.
    if (len < sizeof(VarRecord) + 1 || off + len > kBlkSize || data[off + len - 1] != 0 ||
        strnlen(name_at, name_len) != name_len) {
        RWErr("RWErr Read %s: variable record at %08X with length %u", FileName().c_str(), rec_pos,
              len);
        return kErrBadBlock;
    }
    name->assign(name_at, name_len);
    return 0;
}

// Candidates are entries whose stored hash matches. Their names are compared after upper-casing,
// so case alone never makes two variables. A hash of 0 marks a free entry, and the first free one
// met anywhere in the chain is kept for a create.
int32_t ARCFILE::FindNameInDir2(const ArcVar& var, TRENDDATA* td, uint32_t* free_entry,
                                uint32_t* last) {
    *free_entry = 0;
    *last = 0;
    if (Header().dir_blocks == 0) return 0;
    const uint32_t hash = common::HashNameA(var.name);
    const std::string wanted = platform::UpperCaseUtf8(Name8(var));
    // Holds the latest record read's result. After a read error stops the walk, WalkChain returns
    // 1, so the error has to be taken from here instead.
    int32_t failed = 0;
    int32_t r = WalkChain(
        DirBucket(var), "ARCFILE::FindNameInDir2", last, [&](uint32_t blk, const uint8_t* data) {
            DirBlk2 b;
            std::memcpy(&b, data, sizeof b);
            for (int i = 0; i < kDirEntries2; ++i) {
                // entry is the file position of slot i, kept in td so the entry can be rewritten
                // in place later.
                uint32_t entry = blk + offsetof(DirBlk2, entry) + i * sizeof(DirEntry2);
                if (b.entry[i].hash == 0) {
                    if (!*free_entry) *free_entry = entry;
                    continue;
                }
                if (b.entry[i].hash != hash) continue;
                VarRecord rec;
                std::string name;
                failed = ReadRecordName(b.entry[i].rec_pos, &rec, &name);
                // A damaged record (logged) is not this variable's; a failed
                // read tells nothing and ends the lookup.
                if (failed < 0 && failed != kErrBadBlock) return true;
                if (failed < 0) continue;
                if (platform::UpperCaseUtf8(name) != wanted) continue;
                td->entry_pos = entry;
                td->rec_pos = b.entry[i].rec_pos;
                td->rec = rec;
                return true;
            }
            return false;
        });
    // A record that could not be read ends the lookup with its error.
    return failed < 0 && failed != kErrBadBlock ? failed : r;
}

// Walks every bucket's chain in order and appends each used entry together with its record. It
// returns how many were added, or the first error. Format 1 names come from the directory entries,
// cut to 15 bytes; format 2 names come from the records. Entries already appended stay in out when
// an error ends the list.
int32_t ARCFILE::ListVars(std::vector<std::pair<std::string, VarRecord>>* out) {
    const uint32_t n = Header().dir_blocks;
    const bool format2 = FormatVersion() >= 2;
    int32_t count = 0;
    int32_t failed = 0;
    for (uint32_t bucket = 0; bucket < n; ++bucket) {
        uint32_t last = 0;
        const int32_t r = WalkChain(
            (bucket + 1) * kBlkSize, "ARCFILE::ListVars", &last,
            [&](uint32_t, const uint8_t* data) {
                const int entries = format2 ? kDirEntries2 : kDirEntries1;
                for (int i = 0; i < entries; ++i) {
                    uint32_t rec_pos = 0;
                    if (format2) {
                        DirBlk2 b;
                        std::memcpy(&b, data, sizeof b);
                        if (b.entry[i].hash == 0) continue;
                        rec_pos = b.entry[i].rec_pos;
                    } else {
                        DirBlk1 b;
                        std::memcpy(&b, data, sizeof b);
                        if (b.entry[i].name[0] == 0) continue;
                        rec_pos = b.entry[i].rec_pos;
                    }
                    VarRecord rec;
                    std::string name;
                    failed = ReadRecordName(rec_pos, &rec, format2 ? &name : nullptr);
                    // A damaged record (logged) is skipped; a failed read ends the list.
                    if (failed < 0 && failed != kErrBadBlock) return true;
                    if (failed < 0) continue;
                    if (!format2) {
                        DirBlk1 b;
                        std::memcpy(&b, data, sizeof b);
                        name.assign(b.entry[i].name, strnlen(b.entry[i].name, sizeof b.entry[i].name));
                    }
                    out->emplace_back(std::move(name), rec);
                    ++count;
                }
                return false;
            });
        if (failed < 0 && failed != kErrBadBlock) return failed;
        if (r < 0) return r;
    }
    return count;
}

// Compares the entries' own names, so only the matching entry's record is read. Unlike
// FindNameInDir2, it leaves the dir_blocks check to OpenVar.
int32_t ARCFILE::FindNameInDir1(const ArcVar& var, TRENDDATA* td, uint32_t* free_entry,
                                uint32_t* last) {
    *free_entry = 0;
    *last = 0;
    // Names compare on their first 15 characters, as the hash does.
    const std::string wanted = platform::UpperCaseUtf8(Name15(Name8(var)));
    int32_t failed = 0;
    int32_t r = WalkChain(
        DirBucket(var), "ARCFILE::OpenVar1", last, [&](uint32_t blk, const uint8_t* data) {
            DirBlk1 b;
            std::memcpy(&b, data, sizeof b);
            for (int i = 0; i < kDirEntries1; ++i) {
                uint32_t entry = blk + offsetof(DirBlk1, entry) + i * sizeof(DirEntry1);
                const DirEntry1& e = b.entry[i];
                if (e.name[0] == 0) {
                    if (!*free_entry) *free_entry = entry;
                    continue;
                }
                std::string name(e.name, strnlen(e.name, kMaxName1));
                if (platform::UpperCaseUtf8(name) != wanted) continue;
                VarRecord rec;
                failed = ReadRecordName(e.rec_pos, &rec, nullptr);
                if (failed < 0 && failed != kErrBadBlock) return true;
                if (failed < 0) continue;
                td->entry_pos = entry;
                td->rec_pos = e.rec_pos;
                td->rec = rec;
                return true;
            }
            return false;
        });
    // A record that could not be read ends the lookup with its error.
    return failed < 0 && failed != kErrBadBlock ? failed : r;
}

// A record that already has a type keeps it when the variable's codec version is 2 or more.
// Otherwise, type and value size come from the variable.
void ARCFILE::SetRecordType(VarRecord& rec, const ArcVar& var) {
    if (rec.type_code != 0 && var.codec_version >= 2) return;
    rec.type_code = var.type_code;
    rec.value_size = var.value_size;
}

namespace {
bool StoredAsDouble(uint8_t code) {
    return code == 6 || code == 13;
}
}  // namespace

// Returns 0 when the variable is found or made, and kErrNoVariable when it is absent and
// kOpenCreate is not set; anything else is an error. A found record without a type takes the
// variable's type and is written back. A variable without a type takes the stored one.
int32_t ARCFILE::OpenVar(ArcVar& var, TRENDDATA& td, uint32_t flags) {
    if (Header().dir_blocks == 0) return kErrNotOpened;
    const bool f2 = FormatVersion() >= 2;
    uint32_t free_entry = 0, last = 0;
    int32_t r = f2 ? FindNameInDir2(var, &td, &free_entry, &last)
                   : FindNameInDir1(var, &td, &free_entry, &last);
    if (r < 0) return r;
    if (r == 1) {
        VarRecord& rec = td.rec;
        if (rec.type_code == 0) {
            SetRecordType(rec, var);
            return UpdateTreeHead(rec, td.rec_pos);
        }
        if (var.type_code != 0) {
            // Format 2 asks only whether both sides are floating (stored code 6 or 13 against
            // var.floating). Format 1 asks whether both codes are 6 or both are not.
            bool agree = f2 ? StoredAsDouble(rec.type_code) == var.floating
                            : (rec.type_code == 6) == (var.type_code == 6);
            if (!agree) {
                // status and stored_type report the mismatch to the caller even when the open goes
                // on.
                var.status = kErrWrongType;
                var.stored_type = rec.type_code;
                // Old codecs keep no type in their blocks: a changed storage
                // class would misread every stored value.
                // Hosts before 0x700 refuse a change of a variable's type.
                if (kelda::HostVersion() < 0x700 || var.codec_version < 2) return kErrWrongType;
                SetRecordType(rec, var);
                return UpdateTreeHead(rec, td.rec_pos);
            }
            return 0;
        }
        var.type_code = rec.type_code;
        return 0;
    }
    if (!(flags & kOpenCreate)) return kErrNoVariable;
    // Format 2 names are limited to kMaxName2 bytes of UTF-8, while format 1 names are cut to 15
    // bytes instead.
    if (f2 && Name8(var).size() > kMaxName2) return kelda::KELDA_E_NAME_TOO_LONG;
    // When the chain has no free entry anywhere, a new directory block is linked after last and
    // its first entry is used.
    if (free_entry == 0) {
        uint32_t blk = 0;
        r = AddDirBlock(last, &blk);
        if (r < 0) return r;
        free_entry = blk + (f2 ? offsetof(DirBlk2, entry) : offsetof(DirBlk1, entry));
    }
    return CreateDirEntry(td, free_entry, var);
}

// Writes the record first, then the header's next record position, then the directory entry.
// Lookups reach variables only through entries, so a stop before the entry leaves an unnamed
// record rather than an entry pointing at nothing.
int32_t ARCFILE::CreateDirEntry(TRENDDATA& td, uint32_t entry_pos, const ArcVar& var) {
    const bool f2 = FormatVersion() >= 2;
    const std::string name8 = Name8(var);
    // A format 2 record is followed by the UTF-8 name and a NUL; a format 1 record stands alone.
    const uint32_t len = f2 ? static_cast<uint32_t>(sizeof(VarRecord) + name8.size() + 1)
                            : static_cast<uint32_t>(sizeof(VarRecord));
    if (len > kBlkSize - 4) return kelda::KELDA_E_NAME_TOO_LONG;
    uint32_t rec_pos = Header().next_var_pos;
    uint32_t after = 0;
    // A next-record position of 0 (a new file) or one outside the used area
    // starts a record block; it never points into the header.
    bool fits = rec_pos >= kBlkSize && IsBlockInUse(rec_pos & kBlkMask) &&
                rec_pos % kBlkSize >= 4 && AdvancePos(rec_pos, len, &after);
    // A new record block is tagged kVarRecTag, and its first record goes 4 bytes in, after the
    // tag.
    if (!fits) {
        uint32_t blk = 0;
        int32_t r = AllocBlk(&blk);
        if (r < 0) return r;
        uint8_t empty[kBlkSize] = {};
        std::memcpy(empty, &kVarRecTag, 4);
        r = WriteBlk(empty, blk, kWriteMeta);
        if (r < 0) return r;
        rec_pos = blk + 4;
        AdvancePos(rec_pos, len, &after);
    }
    VarRecord rec{};
    SetRecordType(rec, var);
    // The length byte counts record and name, so a 5-byte name gives sizeof(VarRecord) + 6.
    rec.length = static_cast<uint8_t>(f2 ? len : sizeof(VarRecord));
    uint8_t buf[kBlkSize] = {};
    std::memcpy(buf, &rec, sizeof rec);
    if (f2) std::memcpy(buf + sizeof rec, name8.data(), name8.size());
    int32_t r = WriteAt(buf, len, rec_pos, 0);
    if (r < 0) return r;
    MutableHeader().next_var_pos = after;
    r = StoreHeader();
    if (r < 0) return r;
    if (f2) {
        DirEntry2 e{common::HashNameA(var.name), rec_pos};
        r = WriteAt(&e, sizeof e, entry_pos, kWriteMeta);
    } else {
        DirEntry1 e{};
        std::string cut = Name15(name8);
        std::memcpy(e.name, cut.data(), cut.size());
        e.rec_pos = rec_pos;
        r = WriteAt(&e, sizeof e, entry_pos, kWriteMeta);
    }
    if (r < 0) return r;
    td.rec_pos = rec_pos;
    td.entry_pos = entry_pos;
    td.rec = rec;
    return 0;
}

// A value of 0 or less turns periodic flushing off for that slot. FlushOnPeriod reads the slots
// afresh on each call.
void SetFileFlushPeriods(int32_t raw_ms, int32_t aggregate_ms) {
    g_file_flush_period_ms[0].store(raw_ms > 0 ? static_cast<uint32_t>(raw_ms) : 0u);
    g_file_flush_period_ms[1].store(aggregate_ms > 0 ? static_cast<uint32_t>(aggregate_ms) : 0u);
}

// The first call only schedules. Each flush is set between p/2 and 3p/2 after tick, so p = 60000
// gives a time 30000 to 89999 ms on, spread by Random32.
int32_t ARCFILE::FlushOnPeriod(uint32_t tick) {
    const ArcFileOwner* owner = Owner();
    const size_t slot = owner != nullptr && owner->HoldsAggregates() ? 1 : 0;
    uint32_t p = g_file_flush_period_ms[slot].load();
    if (p == 0 || p == 0xFFFFFFFFu) return 0;
    if (next_flush_ == 0) {
        next_flush_ = tick + p / 2 + Random32() % p;
        return 0;
    }
    // The signed difference keeps the test right across the 2^32 wrap of tick. Tick 5 after a
    // next_flush_ of 0xFFFFFFF0 gives 21, which counts as due.
    if (static_cast<int32_t>(tick - next_flush_) < 0) return 0;
    next_flush_ = tick + p / 2 + Random32() % p;
    return FlushNow();
}

// ---- PARCFILE ----

PARCFILE::PARCFILE(const PARCFILE& o) : p_(o.p_) {
    // The copy shares the same ARCFILE. It counts as opened only when the source is opened and
    // AddUse returns 0, so each opened copy owes one Close.
    if (p_ && o.opened_ && p_->AddUse() == 0) opened_ = true;
}

// Copy-and-swap: the previous file and opened state move into o, whose destructor closes them.
PARCFILE& PARCFILE::operator=(PARCFILE o) noexcept {
    std::swap(p_, o.p_);
    std::swap(opened_, o.opened_);
    return *this;
}

PARCFILE::~PARCFILE() {
    if (p_ && opened_) p_->Close();
}

int32_t PARCFILE::Open() {
    // A second Open through one handle does nothing, so one Close balances it.
    if (!p_) return kErrDos;
    if (opened_) return 0;
    int32_t r = p_->Open();
    if (r == 0) opened_ = true;
    return r;
}

// When already opened, only a missing directory is made. Otherwise, CreateDir also opens or
// creates the file.
int32_t PARCFILE::OpenDir(int32_t n) {
    if (!p_) return kErrDos;
    if (opened_) return p_->EnsureDir(n);
    int32_t r = p_->CreateDir(n);
    if (r == 0) opened_ = true;
    return r;
}

void PARCFILE::Close() {
    if (p_ && opened_) {
        opened_ = false;
        p_->Close();
    }
}

void PARCFILE::CloseIfIdle() {
    if (p_) p_->IdleClose();
}

bool PARCFILE::DeleteFiles() {
    if (!p_ || !p_->IsWritable()) return false;
    Close();
    bool r = p_->DeleteFiles();
    Close();
    return r;
}

// The handle is left closed afterwards, even when it was opened before the call.
bool PARCFILE::Retire() {
    if (!p_ || !p_->IsWritable()) return false;
    Open();
    bool r = p_->Retire();
    Close();
    return r;
}

int32_t PARCFILE::Protect() {
    return p_ ? p_->Protect() : kErrDos;
}

std::string PARCFILE::Name() const {
    return p_ ? p_->FileName() : std::string();
}

// Logs which check failed under the caller's name, so WriteAt and WriteBlk512 report an unusable
// handle.
bool PARCFILE::Usable(const char* who) const {
    if (!p_) {
        kelda::PostMessage(0x4002, std::string(who) + " pFile=NULL");
        return false;
    }
    if (!opened_) {
        kelda::PostMessage(0x4002, std::string(who) + " bOpened=false");
        return false;
    }
    return true;
}

int32_t PARCFILE::ReadAt(void* buffer, uint32_t length, uint32_t position) {
    if (!p_ || !opened_) return kErrNotOpened;
    return p_->ReadAt(buffer, length, position);
}

int32_t PARCFILE::ReadDataBlk(kelda::DataBlk& block, uint32_t position) {
    return ReadDataBlk(block, position, nullptr);
}

int32_t PARCFILE::ReadDataBlk(kelda::DataBlk& block, uint32_t position, BlockReadAhead* ahead) {
    if (!p_ || !opened_) return kErrNotOpened;
    if (!p_->IsBlockInUse(position)) {
        p_->RWErr("RWErr Read %s:%08X data block outside used area %08X", p_->FileName().c_str(),
                  position, p_->UsedEnd());
        return kErrBadBlock;
    }
    int32_t r = -1;
    // Read-ahead applies only when ChangesAreOwn() holds. A block comes from the buffer only if
    // the buffer belongs to this file, the change count matches the one seen at filling, and the
    // position is block-aligned inside it.
    if (ahead != nullptr && p_->ChangesAreOwn()) {
        const ARCFILE* f = p_.Get();
        const bool same = ahead->file == f && ahead->changes == f->Changes();
        if (same && ahead->count != 0 && position >= ahead->first &&
            position - ahead->first < ahead->count * kBlkSize && position % kBlkSize == 0) {
            std::memcpy(block.block, ahead->bytes.get() + (position - ahead->first), kBlkSize);
            r = static_cast<int32_t>(kBlkSize);
        } else if (ahead->file == f && ahead->last != 0 && position == ahead->last + kBlkSize) {
            // Blocks in a row: the ones after this are likely read next; more
            // of them when the reader went through the last read ahead.
            if (same && ahead->count != 0 && position == ahead->first + ahead->count * kBlkSize)
                ahead->span = std::min(2 * ahead->span, BlockReadAhead::kBlocks);
            // Example: with span 4 and a buffer of blocks F..F+3 read through, reading F+4 next
            // doubles span to 8, capped at kBlocks. n is then cut to the blocks left before the
            // used end.
            const uint32_t n =
                std::min<uint32_t>(ahead->span, (p_->UsedEnd() - position) / kBlkSize);
            // With one block or none left before the used end, nothing is read ahead and the plain
            // read below serves the block.
            if (n > 1) {
                if (!ahead->bytes)
                    ahead->bytes = std::make_unique<uint8_t[]>(BlockReadAhead::kBlocks * kBlkSize);
                // count is cleared before the read, so a failed read-ahead leaves no stale blocks
                // to match.
                ahead->count = 0;
                ahead->changes = f->Changes();
                const int32_t got = p_->ReadAhead(position, ahead->bytes.get(), n * kBlkSize);
                if (got >= static_cast<int32_t>(kBlkSize)) {
                    ahead->first = position;
                    ahead->count = static_cast<uint32_t>(got) / kBlkSize;
                    std::memcpy(block.block, ahead->bytes.get(), kBlkSize);
                    r = static_cast<int32_t>(kBlkSize);
                }
            }
        } else if (p_->RunRead(block.block, position, ahead->linked)) {
            // A link to a block elsewhere: the file's runs of blocks. Any
            // other block comes from them too where a run kept holds it.
            r = static_cast<int32_t>(kBlkSize);
        }
        // Recorded after every read, hit or miss, so the next call can tell whether it continues a
        // run.
        ahead->file = f;
        ahead->last = position;
    }
    // When r is still negative, no cache path gave the block and it is read directly.
    if (r < 0) r = p_->ReadDataBlkBytes(block.block, position);
    if (r < 0) return r;
    // The block's position is its index in the cursors' log labels.
    block.cur_index = static_cast<int32_t>(position);
    // An illegal version word is logged and the block is read with the
    // version-2 layout; the reader's cursor then takes the group's codec.
    // The file's name is made only for the log line.
    if (kelda::DataBlkMgr::GetVersion(block.block) <= 2)
        block.CheckVersionEx();
    else
        block.CheckVersionEx(p_->FileName());
    return r;
}

int32_t PARCFILE::WriteAt(const void* buffer, uint32_t length, uint32_t position, uint32_t flags) {
    if (!Usable("PARCFILE::WriteAt")) return kErrNotOpened;
    return p_->WriteAt(buffer, length, position, flags);
}

// A nonzero *pos is overwritten in place and must lie in the used area. A *pos of 0 asks for a new
// block, appended to the variable's tree by AppendBlkToTree; that sets *pos, and on success
// td.tree_changed is marked.
int32_t PARCFILE::WriteBlk512(TRENDDATA& td, uint8_t* block, uint32_t* pos) {
    if (!Usable("PARCFILE::WriteBlk512")) return kErrNotOpened;
    if (*pos != 0) {
        if (!p_->IsBlockInUse(*pos)) {
            p_->RWErr("RWErr Write %s:%08X data block outside used area %08X",
                      p_->FileName().c_str(), *pos, p_->UsedEnd());
            return kErrRange;
        }
        int32_t r = p_->WriteBlk(block, *pos, 0);
        return r < 0 ? r : 0;
    }
    int32_t r = p_->AppendBlkToTree(td.rec, td.entry_pos, td.rec_pos, block, pos);
    if (r == 0) td.tree_changed = 1;
    return r;
}
