/*
 * Tests the archive file layer against expectations written out by hand: golden header and
 * directory bytes for both directory formats, name hashing and case-folded lookup, bucket overflow
 * chains, record placement, type stamping, handle counts, block writes, periodic flushing and
 * retirement. Most tests run in the ArcTest fixture, whose NewFile gives a handle on the test
 * group's file, whose Bytes() exposes that file's bytes, and whose log counts reported messages.
 * The corrupt-file tests build one good file and damage a copy in one place per case. Each case
 * writes the copy back with fs.Put and requires a defined error code together with exactly one
 * RWErr report and one corrupted-file message.
 */
#include "storage/ArcFile.h"
#include "storage/Trend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "KeldaVersion.h"
#include "common/Hash.h"
#include "storage/ArcFixture.h"

using arctest::ArcTest;
using arctest::SetWord;
using arctest::Word;

namespace {

// FNV-1 over UTF-16 units, written out here from its definition.
uint32_t Fnv1(const std::u16string& s) {
    // Starts at the FNV offset basis and, for each unit, multiplies by the FNV prime before the
    // XOR, which is the FNV-1 order; a zero result is replaced by 0xFFFFFFFF, so this never
    // returns 0.
    uint32_t h = 0x811C9DC5u;
    for (char16_t c : s)
        h = (h * 16777619u) ^ c;
    return h == 0 ? 0xFFFFFFFFu : h;
}

// Pins the directory size chosen for n expected variables. Format 2 grows in steps of 16 blocks
// from 15: 709 still fits in 15 and 710 needs 31. Format 1 grows one block at a time from 1: 23
// fits in one, 24 needs two, and the count stops at 127. A negative n gets the smallest size of
// its format.
TEST(ArcNames, DirBlockCounts) {
    struct Case {
        int32_t n;
        uint8_t format;
        uint32_t want;
    } cases[] = {
        {0, 2, 15}, {709, 2, 15},   {710, 2, 31},   {2000, 2, 47},    {0, 1, 1},   {23, 1, 1},
        {24, 1, 2}, {2864, 1, 126}, {2865, 1, 127}, {100000, 1, 127}, {-5, 2, 15}, {-5, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ARCFILE::DirBlockCount(c.n, c.format), c.want) << c.n << " f" << int(c.format);
    }
}

TEST(ArcNames, Format1Hash) {
    // The format-1 hash folds letters to lower case and weights each by its position: "AB" gives
    // 97·1 + 98·2 = 293, and a space takes a position of its own, so in "A B" the B is weighted by
    // 3.
    EXPECT_EQ(ARCFILE::NameHash15("AB"), 97u * 1 + 98u * 2);
    EXPECT_EQ(ARCFILE::NameHash15("A B"), 97u * 1 + 98u * 3);  // the space still counts
    EXPECT_EQ(ARCFILE::NameHash15("ab"), ARCFILE::NameHash15("AB"));
    // Only the first fifteen characters count: a tail after them leaves the hash unchanged, while
    // a change within them alters it.
    EXPECT_EQ(ARCFILE::NameHash15("ABCDEFGHIJKLMNO"), ARCFILE::NameHash15("ABCDEFGHIJKLMNOXYZ"));
    EXPECT_NE(ARCFILE::NameHash15("ABCDEFGHIJKLMNO"), ARCFILE::NameHash15("ABCDEFGHIJKLMNX"));
    // With fifteen equal letters the hash is the letter times the sum of the fifteen weights, cut
    // to 15 bits by the mask.
    EXPECT_EQ(
        ARCFILE::NameHash15(std::string(15, 'z')),
        (122u * (1 + 2 + 3 + 5 + 7 + 11 + 13 + 17 + 19 + 23 + 29 + 31 + 37 + 43 + 47)) & 0x7FFF);
}

// Little-endian bytes of v, the order in which the header and directory words are expected.
std::vector<uint8_t> Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The 80 header bytes of a new file, written out field by field.
std::vector<uint8_t> GoldenHeader(uint8_t format, uint32_t dir_blocks) {
    // The signature prints the version in fourteen characters, and the NUL after it is kept, so
    // the signature field is 15 bytes and the format byte lands at offset 15.
    char sig[32] = {};
    std::snprintf(sig, sizeof sig, "KELDA%2u.%2.2u.%3.3u", unsigned(KELDA_VERSION_MAJOR_NUM),
                  unsigned(KELDA_VERSION_MINOR_NUM), unsigned(KELDA_VERSION_RELEASE_NUM));
    EXPECT_EQ(std::strlen(sig), 14u);
    std::vector<uint8_t> h(sig, sig + 15);
    h.push_back(format);
    // Words at 16..39 are the free list head (0), the used end, the rest of the 65536-byte file,
    // the directory block count, and two zero words, of which word 32 later holds the next record
    // position. With 15 directory blocks, used is 512 + 7680 = 8192 and the rest is 57344.
    uint32_t used = 512 + 512 * dir_blocks;
    for (uint32_t v : {0u, used, 65536u - used, dir_blocks, 0u, 0u}) {
        auto w = Le32(v);
        h.insert(h.end(), w.begin(), w.end());
    }
    h.push_back(0);           // protected
    h.insert(h.end(), 7, 0);  // 41..47
    // The version is written twice, each time as major, minor, a 16-bit release and a 32-bit
    // build, filling offsets 48..63; sixteen zero bytes then bring the header to 80.
    for (int twice = 0; twice < 2; ++twice) {
        h.push_back(KELDA_VERSION_MAJOR_NUM);
        h.push_back(KELDA_VERSION_MINOR_NUM);
        h.push_back(uint8_t(KELDA_VERSION_RELEASE_NUM));
        h.push_back(uint8_t(KELDA_VERSION_RELEASE_NUM >> 8));
        auto b = Le32(KELDA_VERSION_BUILD_NUM);
        h.insert(h.end(), b.begin(), b.end());
    }
    h.insert(h.end(), 16, 0);
    return h;
}

class ArcFileTest : public ArcTest {
protected:
    // pack is passed on to ArcTest and selects the directory format of the new file: 2 here and 1
    // in ArcFile1Test, as the golden headers show.
    explicit ArcFileTest(int32_t pack = 2) : ArcTest(pack) {}
};

class ArcFile1Test : public ArcFileTest {
protected:
    ArcFile1Test() : ArcFileTest(1) {}
};

// A format-2 file of the default size: the header is padded with zeros to 512, then come fifteen
// directory blocks tagged by the word 0xFFFFFF01 with no entries, and nothing is written after
// block 15 although the file is 65536 bytes long.
TEST_F(ArcFileTest, GoldenBytesOfANewFileWithItsDirectory) {
    auto f = NewFile();
    ASSERT_EQ(f->CreateDir(0), 0);
    f->Close();
    const std::vector<uint8_t>& b = Bytes();
    ASSERT_EQ(b.size(), 65536u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 80), GoldenHeader(2, 15));
    EXPECT_TRUE(std::all_of(b.begin() + 80, b.begin() + 512, [](uint8_t x) { return x == 0; }));
    for (uint32_t blk = 1; blk <= 15; ++blk) {
        std::vector<uint8_t> want(512, 0);
        want[0] = 0x01, want[1] = want[2] = want[3] = 0xFF;
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + blk * 512, b.begin() + blk * 512 + 512), want);
    }
    EXPECT_TRUE(std::all_of(b.begin() + 16 * 512, b.end(), [](uint8_t x) { return x == 0; }));
}

// Format 1 with no variables asked for takes a single directory block.
TEST_F(ArcFile1Test, GoldenBytesOfANewFormat1File) {
    auto f = NewFile();
    ASSERT_EQ(f->CreateDir(0), 0);
    f->Close();
    EXPECT_EQ(std::vector<uint8_t>(Bytes().begin(), Bytes().begin() + 80), GoldenHeader(1, 1));
}

TEST_F(ArcFileTest, Format2DirectoryTables) {
    auto f = NewFile();
    ASSERT_EQ(f->CreateDir(0), 0);
    ArcVar v = arctest::Var(u"Abc");
    TRENDDATA td;
    ASSERT_EQ(f->OpenVar(v, td, kOpenCreate), 0);
    // Format 2 hashes the upper-cased name with FNV-1 and puts it in one of 15 buckets starting at
    // block 1. Each entry is the hash word followed by the record position, and the first entry
    // sits at offset 8 of the bucket.
    const uint32_t hash = Fnv1(u"ABC");
    const uint32_t bucket = ((hash % 15) + 1) * 512;
    EXPECT_EQ(td.entry_pos, bucket + 8);
    // A new file's record goes into a fresh record block, never the header.
    EXPECT_EQ(td.rec_pos, 16u * 512 + 4);
    const std::vector<uint8_t>& b = Bytes();
    EXPECT_EQ(Word(b, bucket + 8), hash);
    EXPECT_EQ(Word(b, bucket + 12), td.rec_pos);
    // Record blocks carry the tag 0xFFFFFF02 in their first word, so the first record sits at
    // 16·512 + 4.
    EXPECT_EQ(Word(b, 16 * 512), 0xFFFFFF02u);
    std::vector<uint8_t> rec(b.begin() + td.rec_pos, b.begin() + td.rec_pos + 40);
    std::vector<uint8_t> want(40, 0);
    // The record is 40 bytes: its length, type code and a third byte at offsets 0..2, then zeros,
    // then the name in single bytes at 36 with a closing zero. Header word 32 then points just
    // past the record.
    want[0] = 40, want[1] = 13, want[2] = 8;
    want[36] = 'A', want[37] = 'b', want[38] = 'c';
    EXPECT_EQ(rec, want);
    EXPECT_EQ(Word(b, 32), td.rec_pos + 40);  // next record position
    f->Close();
}

TEST_F(ArcFile1Test, Format1DirectoryTables) {
    auto f = NewFile();
    ASSERT_EQ(f->CreateDir(100), 0);
    // 100 variables take five format-1 blocks.
    EXPECT_EQ(f->Header().dir_blocks, 5u);
    ArcVar v = arctest::Var(u"Abc", 6);
    TRENDDATA td;
    ASSERT_EQ(f->OpenVar(v, td, kOpenCreate), 0);
    // "Abc" folds to 97·1 + 98·2 + 99·3 = 590, and 590 % 5 = 0, so the bucket is block 1 at 512;
    // format-1 entries start at offset 12 of the bucket.
    const uint32_t bucket = ((97 + 98 * 2 + 99 * 3) % 5) * 512 + 512;
    EXPECT_EQ(td.entry_pos, bucket + 12);
    const std::vector<uint8_t>& b = Bytes();
    // A format-1 entry is 20 bytes: the name as written, zero-padded to 16 bytes, then the record
    // position.
    std::vector<uint8_t> entry(b.begin() + bucket + 12, b.begin() + bucket + 32);
    std::vector<uint8_t> want = {'A', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto pos = Le32(td.rec_pos);
    want.insert(want.end(), pos.begin(), pos.end());
    EXPECT_EQ(entry, want);
    // The format-1 record is 36 bytes long, and its second and third bytes are 6 and 4.
    EXPECT_EQ(b[td.rec_pos], 36);
    EXPECT_EQ(b[td.rec_pos + 1], 6);
    EXPECT_EQ(b[td.rec_pos + 2], 4);
    f->Close();
}

// Names created in one case must be found under another case in either format, including non-ASCII
// letters and their capitals. A name that only shares a prefix must be absent, and the whole
// lookup must report no RWErr.
template <typename Fixture>
void CaseInsensitiveLookup(Fixture& t, std::function<std::unique_ptr<ARCFILE>()> make) {
    auto f = make();
    ASSERT_EQ(f->CreateDir(50), 0);
    const std::u16string names[] = {u"Flow.Meter", u"\u017C\u00F3\u0142w", u"T1", u"t2"};
    std::vector<uint32_t> recs;
    for (const auto& n : names) {
        ArcVar v = arctest::Var(n);
        TRENDDATA td;
        ASSERT_EQ(f->OpenVar(v, td, kOpenCreate), 0);
        recs.push_back(td.rec_pos);
    }
    f->Close();
    auto g = make();
    ASSERT_EQ(g->Open(), 0);
    const std::u16string other[] = {u"FLOW.METER", u"\u017B\u00D3\u0141W", u"t1", u"T2"};
    for (size_t i = 0; i < 4; ++i) {
        ArcVar v = arctest::Var(other[i]);
        TRENDDATA td;
        ASSERT_EQ(g->OpenVar(v, td, 0), 0) << i;
        EXPECT_EQ(td.rec_pos, recs[i]);
    }
    ArcVar missing = arctest::Var(u"Flow.Meter2");
    TRENDDATA td;
    EXPECT_EQ(g->OpenVar(missing, td, 0), kErrNoVariable);
    g->Close();
    EXPECT_EQ(t.log.Count("RWErr"), 0);
}

TEST_F(ArcFileTest, CaseInsensitiveLookup) {
    CaseInsensitiveLookup(*this, [this] { return NewFile(); });
}
TEST_F(ArcFile1Test, CaseInsensitiveLookup) {
    CaseInsensitiveLookup(*this, [this] { return NewFile(); });
}

// Format 1 compares only fifteen characters, so a name that differs only in its sixteenth opens
// the first name's record instead of failing.
TEST_F(ArcFile1Test, Format1ComparesFifteenCharacters) {
    auto f = NewFile();
    ASSERT_EQ(f->CreateDir(10), 0);
    ArcVar a = arctest::Var(u"ABCDEFGHIJKLMNOP");
    ArcVar b = arctest::Var(u"abcdefghijklmnoQ");
    TRENDDATA ta, tb;
    ASSERT_EQ(f->OpenVar(a, ta, kOpenCreate), 0);
    ASSERT_EQ(f->OpenVar(b, tb, 0), 0);
    EXPECT_EQ(ta.rec_pos, tb.rec_pos);
    f->Close();
}

// Names that fall into one bucket of a file.
std::vector<std::u16string> SameBucket(ARCFILE& f, size_t count) {
    // Tries VAR0, VAR1 and so on, and keeps those whose bucket equals that of VAR0, which is
    // always kept; the loop ends only once count such names have turned up.
    std::vector<std::u16string> out;
    uint32_t want = 0;
    for (int i = 0; out.size() < count; ++i) {
        std::string s = "VAR" + std::to_string(i);
        ArcVar v = arctest::Var(std::u16string(s.begin(), s.end()));
        uint32_t b = f.DirBucket(v);
        if (out.empty()) want = b;
        if (b == want) out.push_back(v.name);
    }
    return out;
}

template <typename Fixture>
void Overflow(Fixture& t, size_t per_block, uint32_t entries_at) {
    auto f = t.NewFile();
    ASSERT_EQ(f->CreateDir(0), 0);
    std::vector<std::u16string> names = SameBucket(*f, per_block * 2 + 1);
    ArcVar first = arctest::Var(names[0]);
    const uint32_t bucket = f->DirBucket(first);
    std::vector<uint32_t> recs;
    for (size_t i = 0; i < names.size(); ++i) {
        ArcVar v = arctest::Var(names[i]);
        TRENDDATA td;
        ASSERT_EQ(f->OpenVar(v, td, kOpenCreate), 0) << i;
        recs.push_back(td.rec_pos);
        // The bucket's word at +4 links the next block of its chain; it stays 0 until the bucket
        // is full.
        uint32_t next = Word(t.Bytes(), bucket + 4);
        if (i < per_block) {
            EXPECT_EQ(next, 0u) << i;
        } else {
            EXPECT_NE(next, 0u) << i;  // the new variable went to an overflow block
        }
        if (i == per_block) {
            // The first name that does not fit becomes the first entry of the overflow block.
            EXPECT_EQ(td.entry_pos, next + entries_at);
        }
    }
    f->Close();
    auto g = t.NewFile();
    ASSERT_EQ(g->Open(), 0);
    // A second handle reads the chain back from the file and must reach every record.
    for (size_t i = 0; i < names.size(); ++i) {
        ArcVar v = arctest::Var(names[i]);
        TRENDDATA td;
        ASSERT_EQ(g->OpenVar(v, td, 0), 0) << i;
        EXPECT_EQ(td.rec_pos, recs[i]);
    }
    g->Close();
}

TEST_F(ArcFileTest, OverflowBlocks) {
    Overflow(*this, 63, 8);
}
TEST_F(ArcFile1Test, OverflowBlocks) {
    Overflow(*this, 25, 12);
}

TEST_F(ArcFileTest, RecordBlocksFillAndNamesAreBounded) {
    auto f = NewFile();
    ASSERT_EQ(f->CreateDir(0), 0);
    std::set<uint32_t> blocks;
    for (int i = 0; i < 60; ++i) {
        std::string s = "A.LONGER.VARIABLE.NAME." + std::to_string(i);
        ArcVar v = arctest::Var(std::u16string(s.begin(), s.end()));
        TRENDDATA td;
        ASSERT_EQ(f->OpenVar(v, td, kOpenCreate), 0);
        // A record never crosses a 512-byte boundary, and the masked position is the block it
        // lives in. 60 long names need more than three such blocks, each tagged as a record block.
        EXPECT_LE(td.rec_pos % 512 + td.rec.length, 512u);
        blocks.insert(td.rec_pos & ~511u);
    }
    EXPECT_GT(blocks.size(), 3u);
    for (uint32_t b : blocks)
        EXPECT_EQ(Word(Bytes(), b), 0xFFFFFF02u);
    // A record is 36 bytes plus the name and a closing zero, so 218 units give 255, the largest
    // value its one length byte holds. 219 units would need 256, and that name is refused with a
    // negative code.
    ArcVar longest = arctest::Var(std::u16string(218, u'N'));
    ArcVar too_long = arctest::Var(std::u16string(219, u'N'));
    TRENDDATA td;
    EXPECT_EQ(f->OpenVar(longest, td, kOpenCreate), 0);
    EXPECT_EQ(td.rec.length, 255);
    EXPECT_LT(f->OpenVar(too_long, td, kOpenCreate), 0);
    f->Close();
}

TEST_F(ArcFileTest, StoredTypes) {
    auto f = NewFile();
    ASSERT_EQ(f->CreateDir(0), 0);
    ArcVar untyped = arctest::Var(u"V1", 0);
    untyped.value_size = 0;
    TRENDDATA td;
    ASSERT_EQ(f->OpenVar(untyped, td, kOpenCreate), 0);
    EXPECT_EQ(td.rec.type_code, 0);
    // A typed variable stamps an untyped record.
    ArcVar typed = arctest::Var(u"V1", 13);
    ASSERT_EQ(f->OpenVar(typed, td, 0), 0);
    EXPECT_EQ(td.rec.type_code, 13);
    EXPECT_EQ(Bytes()[td.rec_pos + 1], 13);
    // An untyped variable takes the stored type.
    ArcVar asks = arctest::Var(u"V1", 0);
    ASSERT_EQ(f->OpenVar(asks, td, 0), 0);
    EXPECT_EQ(asks.type_code, 13);
    // A change of storage class: refused for old codecs, kept for codec 2
    // once the host allows type changes.
    ArcVar integer = arctest::Var(u"V1", 2);
    integer.codec_version = 2;
    // Host versions 0 and 0x6FF both refuse the change, even for codec 2.
    for (uint16_t before : {0, 0x6FF}) {
        arctest::ScopedHostVersion old_host(before);
        EXPECT_EQ(f->OpenVar(integer, td, 0), kErrWrongType) << before;
    }
    arctest::ScopedHostVersion host(0x700);
    integer.codec_version = 1;
    // With codec 1 the refusal is also left in the variable's status, and the type found in the
    // record is left in stored_type.
    EXPECT_EQ(f->OpenVar(integer, td, 0), kErrWrongType);
    EXPECT_EQ(integer.status, kErrWrongType);
    EXPECT_EQ(integer.stored_type, 13);
    integer.codec_version = 2;
    EXPECT_EQ(f->OpenVar(integer, td, 0), 0);
    EXPECT_EQ(Bytes()[td.rec_pos + 1], 13);  // codec-2 blocks carry their own type
    ArcVar fl = arctest::Var(u"V1", 6);
    fl.codec_version = 1;
    EXPECT_EQ(f->OpenVar(fl, td, 0), 0);  // both stored as double
    f->Close();
}

TEST_F(ArcFileTest, NoDirectoryAndNoFile) {
    // A bare block file opened with the same group, letter and period gives a file with no
    // directory, so creating a variable in it fails with kErrNotOpened.
    BLKFILE plain(grp.get(), 'H', 0);
    ASSERT_EQ(plain.OpenOrCreate(), 0);
    plain.Close();
    auto f = NewFile();
    ASSERT_EQ(f->Open(), 0);
    ArcVar v = arctest::Var(u"X");
    TRENDDATA td;
    EXPECT_EQ(f->OpenVar(v, td, kOpenCreate), kErrNotOpened);
    f->Close();
    // A handle with no file answers with error codes, and PeriodKey with -1; WriteBlk512 also logs
    // the null file once.
    PARCFILE none;
    EXPECT_EQ(none.Open(), kErrDos);
    EXPECT_EQ(none.OpenDir(0), kErrDos);
    EXPECT_EQ(none.PeriodKey(), -1);
    EXPECT_EQ(none.ReadAt(nullptr, 0, 512), kErrNotOpened);
    uint32_t pos = 0;
    EXPECT_EQ(none.WriteBlk512(td, nullptr, &pos), kErrNotOpened);
    EXPECT_EQ(log.Count("PARCFILE::WriteBlk512 pFile=NULL"), 1);
}

TEST_F(ArcFileTest, HandleCopiesCarryTheirUse) {
    // Copying the handle counts both a use and a reference, and dropping the copy gives both back;
    // closing the last use leaves the file parked with its use count at 0.
    PARCFILE a(new ARCFILE(grp.get(), 'H', 0));
    ASSERT_EQ(a.OpenDir(0), 0);
    EXPECT_EQ(a->UseCount(), 1);
    {
        PARCFILE b = a;
        EXPECT_TRUE(b.Opened());
        EXPECT_EQ(a->UseCount(), 2);
        EXPECT_EQ(a->RefCount(), 2);
    }
    EXPECT_EQ(a->UseCount(), 1);
    EXPECT_EQ(a->RefCount(), 1);
    a.Close();
    EXPECT_EQ(a->UseCount(), 0);
    EXPECT_TRUE(a->IsParked());
}

TEST_F(ArcFileTest, WriteBlk512AppendsOrRewrites) {
    PARCFILE f(new ARCFILE(grp.get(), 'H', 0));
    ASSERT_EQ(f.OpenDir(0), 0);
    ArcVar v = arctest::Var(u"W");
    TRENDDATA td;
    ASSERT_EQ(f->OpenVar(v, td, kOpenCreate), 0);
    auto blk = arctest::MakeDataBlk(v.name, 500, 1);
    uint32_t pos = 0;
    // pos 0 asks for a new block: the block is appended, becomes the record's newest block, and
    // its word at +20 holds the directory entry position.
    ASSERT_EQ(f.WriteBlk512(td, blk.data(), &pos), 0);
    EXPECT_NE(pos, 0u);
    EXPECT_EQ(td.rec.level[0].pos, pos);
    EXPECT_EQ(Word(Bytes(), pos + 20), td.entry_pos);  // version 2 keeps its entry
    blk[100] ^= 0xFF;
    // A nonzero pos rewrites that block in place: the position comes back unchanged and the used
    // end does not move.
    uint32_t again = pos;
    uint32_t used = f->UsedEnd();
    ASSERT_EQ(f.WriteBlk512(td, blk.data(), &again), 0);
    EXPECT_EQ(again, pos);
    EXPECT_EQ(f->UsedEnd(), used);
    kelda::DataBlk db;
    ASSERT_EQ(f.ReadDataBlk(db, pos), 512);
    std::vector<uint8_t> back(db.block, db.block + 512);
    blk[4] = blk[5] = blk[6] = blk[7] = 0;
    EXPECT_EQ(back[100], blk[100]);
}

TEST_F(ArcFileTest, BrokenFormat2ChainCreatesNothing) {
    auto f = NewFile();
    ASSERT_EQ(f->CreateDir(0), 0);
    ArcVar v = arctest::Var(u"NEW");
    uint32_t bucket = f->DirBucket(v);
    f->Close();
    f.reset();
    // The bucket's tag word is overwritten with a data-block tag, so the bucket no longer reads as
    // a directory block. The create must then fail without changing any byte and must report once.
    SetWord(Bytes(), bucket, 0x80000002u);  // a data block where the bucket should be
    const std::vector<uint8_t> before = Bytes();
    auto g = NewFile();
    ASSERT_EQ(g->Open(), 0);
    TRENDDATA td;
    EXPECT_EQ(g->OpenVar(v, td, kOpenCreate), kErrDos);
    g->Close();
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(log.Count("RWErr"), 1);
}

TEST_F(ArcFileTest, InterruptedDirectoryIsMadeInPlace) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    uint32_t p = 0;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(f->AllocBlk(&p), 0);  // cut off after four blocks
    f->Close();
    f.reset();
    auto g = NewFile();
    // CreateDir on a file whose header exists but whose directory was never written lays the
    // fifteen blocks over the ones already taken. The used end is therefore 16·512, not 5·512 +
    // 15·512.
    ASSERT_EQ(g->CreateDir(0), 0);
    EXPECT_EQ(g->Header().dir_blocks, 15u);
    EXPECT_EQ(g->UsedEnd(), 16u * 512);
    ArcVar v = arctest::Var(u"AFTER");
    TRENDDATA td;
    EXPECT_EQ(g->OpenVar(v, td, kOpenCreate), 0);
    g->Close();
}

// A header whose directory count reads 0 in a file that holds variables:
// the directory in blocks 1..N stays as it is and the variables are found
// again: the count is the run of directory blocks, for a reader as for a
// writer, which takes no new blocks for it.
TEST_F(ArcFileTest, LostDirectoryCountWipesNoDirectory) {
    std::vector<std::u16string> names;
    {
        auto f = NewFile();
        ASSERT_EQ(f->CreateDir(0), 0);
        for (int i = 0; i < 40; ++i) {
            std::string s = "KEPT" + std::to_string(i);
            names.emplace_back(s.begin(), s.end());
            ArcVar v = arctest::Var(names.back());
            TRENDDATA td;
            ASSERT_EQ(f->OpenVar(v, td, kOpenCreate), 0);
        }
        f->Close();
    }
    const uint32_t dir_end = 16 * 512;
    const std::vector<uint8_t> directory(Bytes().begin() + 512, Bytes().begin() + dir_end);
    // Word 20 is the used end and word 28 the directory block count, which is cleared here.
    const uint32_t used = arctest::Word(Bytes(), 20);
    arctest::SetWord(Bytes(), 28, 0);
    {
        auto r = NewFile();
        ASSERT_EQ(r->Open(), 0);
        EXPECT_EQ(r->Header().dir_blocks, 15u);
        std::vector<std::pair<std::string, VarRecord>> listed;
        EXPECT_EQ(r->ListVars(&listed), 40);
        EXPECT_EQ(listed.size(), names.size());
        r->Close();
    }
    EXPECT_EQ(arctest::Word(Bytes(), 28), 0u);  // a reader writes nothing
    // The reader reports the damaged count once.
    EXPECT_EQ(log.Count("RWErr"), 1);
    log.Clear();
    auto g = NewFile();
    ASSERT_EQ(g->CreateDir(0), 0);
    EXPECT_EQ(g->Header().dir_blocks, 15u);
    // The writer takes no new blocks: the used end is as before and the directory bytes are
    // identical.
    EXPECT_EQ(g->UsedEnd(), used);
    EXPECT_EQ(log.Count("RWErr"), 1);
    EXPECT_EQ(std::vector<uint8_t>(Bytes().begin() + 512, Bytes().begin() + dir_end), directory);
    for (const auto& name : names) {
        ArcVar v = arctest::Var(name);
        TRENDDATA td;
        EXPECT_EQ(g->OpenVar(v, td, 0), 0);
    }
    g->Close();
}

// ---- corrupt files ----

struct Built {
    // What Build leaves behind: the variable's open state, the position of each of its 100 data
    // blocks in time order, and its bucket.
    TRENDDATA td;
    std::vector<uint32_t> blocks;
    uint32_t bucket = 0;
};

class CorruptFileTest : public ArcFileTest {
protected:
    // A file with one variable of 100 blocks (two tree levels).
    Built Build() {
        Built out;
        auto f = NewFile();
        EXPECT_EQ(f->CreateDir(0), 0);
        ArcVar v = arctest::Var(u"VICTIM");
        EXPECT_EQ(f->OpenVar(v, out.td, kOpenCreate), 0);
        out.bucket = f->DirBucket(v);
        for (uint32_t i = 0; i < 100; ++i) {
            // Block i is made for time 1000 + 10·i.
            auto blk = arctest::MakeDataBlk(v.name, 1000 + 10 * i, i);
            uint32_t pos = 0;
            EXPECT_EQ(
                f->AppendBlkToTree(out.td.rec, out.td.entry_pos, out.td.rec_pos, blk.data(), &pos),
                0);
            out.blocks.push_back(pos);
        }
        f->Close();
        return out;
    }
};

TEST_F(CorruptFileTest, EachDamageGivesADefinedErrorAndOneReport) {
    const Built built = Build();
    const std::vector<uint8_t> good = Bytes();
    ASSERT_EQ(log.Count("RWErr"), 0);
    const TRENDDATA& td = built.td;
    // Block starts of the tree blocks that the record names at levels 1 and 2; level 2 must exist
    // for the tree cases.
    const uint32_t l1 = td.rec.level[1].pos & ~511u;
    const uint32_t l2 = td.rec.level[2].pos & ~511u;
    ASSERT_NE(l2, 0u);

    // Only opening the file, which is where damage in the header must show.
    auto open_status = [](ARCFILE& f) { return f.Open(); };
    // A missing name of the victim's bucket walks the whole chain.
    std::u16string neighbour;
    // Searches OTHER0, OTHER1 and so on for a name in VICTIM's bucket, using the format-2 bucket
    // formula. The lookup of that name finds no match and walks the whole damaged chain.
    for (int i = 0; neighbour.empty(); ++i) {
        std::string s = "OTHER" + std::to_string(i);
        std::u16string n(s.begin(), s.end());
        if ((common::HashNameA(n) % 15 + 1) * 512 == built.bucket) neighbour = n;
    }
    auto walk_chain = [neighbour](ARCFILE& f) {
        int32_t r = f.Open();
        if (r != 0) return r;
        ArcVar v = arctest::Var(neighbour);
        TRENDDATA t;
        r = f.OpenVar(v, t, 0);
        f.Close();
        return r;
    };
    auto open_var = [](ARCFILE& f) {
        int32_t r = f.Open();
        if (r != 0) return r;
        ArcVar v = arctest::Var(u"VICTIM");
        TRENDDATA t;
        r = f.OpenVar(v, t, 0);
        f.Close();
        return r;
    };
    // find looks up the data block for a time through the record's tree; each case picks a time
    // that leads to the damaged entry.
    auto find = [td](uint32_t time) {
        return [td, time](ARCFILE& f) {
            int32_t r = f.Open();
            if (r != 0) return r;
            uint32_t pos = 0;
            r = f.FindBlkForTime(td.rec, time, &pos);
            f.Close();
            return r;
        };
    };
    auto alloc_at_end = [](ARCFILE& f) {
        int32_t r = f.Open();
        if (r != 0) return r;
        uint32_t end = f.UsedEnd(), pos = 0;
        r = f.AllocBlk(&pos);
        // The result is 0 only if the block came from the end of the used area, so a damaged free
        // list must hand out nothing.
        if (r == 0 && pos != end) r = 1;  // the bad list must not hand anything out
        f.Close();
        return r;
    };
    // A reader of the variable: a block that is not one of its data blocks
    // is refused by the variable's check, whatever its version word says.
    auto read_via_tree = [](uint32_t time) {
        return [time](ARCFILE&) {
            // The reader gets its own group over /arc and opens the variable through a TREND. If
            // that finds no file, it retries with kWrite before seeking and reading the block for
            // the time.
            FILEGRP g(2, 'W', "GRP1", "", "/arc", nullptr);
            ArcVar v = arctest::Var(u"VICTIM");
            v.group = &g;
            PTREND t = PTREND::Adopt(new TREND(&v, time, 0, false));
            if (!t->HasFile()) t = PTREND::Adopt(new TREND(&v, time, TREND::kWrite, false));
            uint32_t pos = 0;
            int32_t r = t->Seek(time, &pos);
            if (r != 0) return r;
            kelda::DataBlk blk;
            return t->ReadDataBlock(blk, pos);
        };
    };

    // Each case damages the bytes in one place, names the call that must meet the damage, and
    // gives the code that call must return.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::function<int32_t(ARCFILE&)> act;
        int32_t want;
    } cases[] = {
        {"truncated inside the header", [](auto& b) { b.resize(40); }, open_status, kErrVersion},
        {"truncated body", [](auto& b) { b.resize(4096); }, open_status, kErrVersion},
        {"bad signature", [](auto& b) { b[2] = '#'; }, open_status, kErrVersion},
        {"used area not block aligned", [](auto& b) { SetWord(b, 20, 1000); }, open_status,
         kErrVersion},
        {"directory past the used area", [](auto& b) { SetWord(b, 28, 100000); }, open_status,
         kErrVersion},
        {"free list into the directory", [](auto& b) { SetWord(b, 16, 512); }, alloc_at_end, 0},
        {"free list unaligned", [](auto& b) { SetWord(b, 16, 1000); }, alloc_at_end, 0},
        {"free list past the end", [](auto& b) { SetWord(b, 16, 0x7FFFFE00); }, alloc_at_end, 0},
        {"free list into a data block", [&](auto& b) { SetWord(b, 16, built.blocks[3]); },
         alloc_at_end, 0},
        {"free block pointing to itself",
         [&](auto& b) {
             // The free block at blocks[5] gets a link word at +4 that points to itself, and the
             // header's free list head points to it.
             uint32_t p = built.blocks[5];
             SetWord(b, p, 0), SetWord(b, p + 4, p), SetWord(b, p + 8, 0);
             SetWord(b, 16, p);
         },
         alloc_at_end, 0},
        {"looping directory chain", [&](auto& b) { SetWord(b, built.bucket + 4, built.bucket); },
         walk_chain, kErrDos},
        {"directory chain into a data block",
         [&](auto& b) { SetWord(b, built.bucket + 4, built.blocks[0]); }, walk_chain, kErrDos},
        {"directory chain past the end", [&](auto& b) { SetWord(b, built.bucket + 4, 0x7FFFFE00); },
         walk_chain, kErrDos},
        {"garbage name length", [&](auto& b) { b[td.rec_pos] = 255; }, open_var, kErrNoVariable},
        {"name without its NUL", [&](auto& b) { b[td.rec_pos + td.rec.length - 1] = 'X'; },
         open_var, kErrNoVariable},
        {"record position past the end", [&](auto& b) { SetWord(b, td.entry_pos + 4, 0x7FFFFE04); },
         open_var, kErrNoVariable},
        {"tree entry past the end", [&](auto& b) { SetWord(b, l2 + 4, 0x40000000); }, find(1005),
         kErrNullArg},
        {"tree block with a wrong tag", [&](auto& b) { SetWord(b, l1, 0xFFFFFFFDu); },
         find(1000 + 10 * 80), kErrBadBlock},
        {"level-2 entry to a level-2 block", [&](auto& b) { SetWord(b, l2 + 4, l2); }, find(1005),
         kErrBadBlock},
        {"tree entry to the directory", [&](auto& b) { SetWord(b, l1 + 4, 512); },
         read_via_tree(1000 + 10 * 63), kErrBadBlock},
    };
    // Each case starts again from the good bytes, so damage never adds up across cases, and the
    // log is cleared so the counts below are per case.
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        fs.Put(Path(), bytes);
        log.Clear();
        auto f = NewFile();
        EXPECT_EQ(c.act(*f), c.want) << c.what;
        EXPECT_EQ(log.Count("RWErr"), 1) << c.what;
        EXPECT_EQ(log.Count("File /arc/Hxxxxxxxx-GRP1.qkf is corrupted"), 1) << c.what;
    }
}

TEST_F(CorruptFileTest, BadPreviousBlockGetsNoLink) {
    Built built = Build();
    // The record names the directory's first block as its newest block.
    built.td.rec.level[0].pos = 512;
    const std::vector<uint8_t> dir_block(Bytes().begin() + 512, Bytes().begin() + 1024);
    auto f = NewFile();
    ASSERT_EQ(f->Open(), 0);
    auto blk = arctest::MakeDataBlk(u"VICTIM", 5000);
    uint32_t pos = 0;
    EXPECT_EQ(
        f->AppendBlkToTree(built.td.rec, built.td.entry_pos, built.td.rec_pos, blk.data(), &pos),
        0);
    f->Close();
    // The append still succeeds, but the directory block stays byte for byte as it was and the
    // damage is reported once.
    EXPECT_EQ(std::vector<uint8_t>(Bytes().begin() + 512, Bytes().begin() + 1024), dir_block);
    EXPECT_EQ(log.Count("RWErr"), 1);
}

TEST_F(CorruptFileTest, TrimmingADamagedTreeFreesNoForeignBlock) {
    Built built = Build();
    const uint32_t l2 = built.td.rec.level[2].pos & ~511u;
    // The first entry after the level-2 block's tag names the oldest level-1 block.
    const uint32_t l1 = Word(Bytes(), l2 + 4);
    // The oldest level-1 block names the directory and one data block twice.
    SetWord(Bytes(), l1 + 4, 512);
    SetWord(Bytes(), l1 + 12, built.blocks[2]);
    auto f = NewFile();
    ASSERT_EQ(f->Open(), 0);
    uint32_t first = 0;
    // Trimming up to time 1900, the time of block 90, must free each block at most once and never
    // free the directory block. It must still free blocks[2] and return blocks[89] in first.
    ASSERT_EQ(f->RemOldTree(built.td.rec, built.td.rec_pos, 1000 + 10 * 90, 0xFFFFFFFFu, &first),
              0);
    std::set<uint32_t> freed;
    // The free list is followed from the header's head through the link word at +4 of each block
    // until it reaches 0.
    for (uint32_t p = f->Header().free_head; p != 0; p = Word(Bytes(), p + 4)) {
        ASSERT_TRUE(freed.insert(p).second) << "a block was freed twice";
    }
    EXPECT_FALSE(freed.count(512));
    EXPECT_TRUE(freed.count(built.blocks[2]));
    EXPECT_EQ(first, built.blocks[89]);
    f->Close();
    EXPECT_EQ(log.Count("RWErr"), 1);
}

}  // namespace

namespace {

TEST_F(ArcFileTest, PeriodicFlushIsSpreadAndOff) {
    PARCFILE f(new ARCFILE(grp.get(), 'H', 0));
    ASSERT_EQ(f.OpenDir(0), 0);
    uint64_t flushes = fs.flushes;
    EXPECT_EQ(f->FlushOnPeriod(1000), 0);  // off by default
    EXPECT_EQ(fs.flushes, flushes);
    g_file_flush_period_ms[0] = 10000;
    // With a 10000 ms period the first call only schedules: the flush comes due between 1000 +
    // 5000 and 1000 + 14999. So 5999 is too early and 16000 is surely due.
    EXPECT_EQ(f->FlushOnPeriod(1000), 0);  // schedules within [P/2, 3P/2)
    EXPECT_EQ(fs.flushes, flushes);
    EXPECT_EQ(f->FlushOnPeriod(1000 + 4999), 0);
    EXPECT_EQ(fs.flushes, flushes);
    EXPECT_EQ(f->FlushOnPeriod(1000 + 15000), 0);
    EXPECT_EQ(fs.flushes, flushes + 1);
    // Tick counts wrap: a schedule across the wrap still comes due.
    ARCFILE g(grp.get(), 'H', 0);
    ASSERT_EQ(g.Open(), 0);
    EXPECT_EQ(g.FlushOnPeriod(0xFFFFF000u), 0);
    EXPECT_EQ(g.FlushOnPeriod(0xFFFFF000u + 15000), 0);
    EXPECT_EQ(fs.flushes, flushes + 2);
    g.Close();
    // Reset so that no later test inherits the 10000 ms period.
    g_file_flush_period_ms[0] = 0xFFFFFFFFu;
}

TEST_F(ArcFileTest, TheFilesOfAggregateGroupsTakeTheSecondFlushPeriod) {
    // Restore resets both periods when the test ends, also when an ASSERT returns early.
    struct Restore {
        ~Restore() {
            g_file_flush_period_ms[0] = 0xFFFFFFFFu;
            g_file_flush_period_ms[1] = 0xFFFFFFFFu;
        }
    } restore;
    SetFileFlushPeriods(0, 10000);  // raw files: off
    EXPECT_EQ(g_file_flush_period_ms[0].load(), 0u);
    PARCFILE raw(new ARCFILE(grp.get(), 'H', 0));
    ASSERT_EQ(raw.OpenDir(0), 0);
    const uint64_t flushes = fs.flushes;
    EXPECT_EQ(raw->FlushOnPeriod(1000), 0);
    EXPECT_EQ(raw->FlushOnPeriod(1000 + 15000), 0);
    EXPECT_EQ(fs.flushes, flushes);
    raw.Close();
    // Once the same group is marked as holding aggregates, its files take the second period, so
    // the same two calls now flush once.
    grp->SetHoldsAggregates(true);
    PARCFILE agg(new ARCFILE(grp.get(), 'H', 0));
    ASSERT_EQ(agg.OpenDir(0), 0);
    EXPECT_EQ(agg->FlushOnPeriod(1000), 0);
    EXPECT_EQ(agg->FlushOnPeriod(1000 + 15000), 0);
    EXPECT_EQ(fs.flushes, flushes + 1);
    agg.Close();
    grp->SetHoldsAggregates(false);
}

TEST_F(ArcFileTest, HandleRetireAndDeleteOnlyWritableFiles) {
    PARCFILE f(new ARCFILE(grp.get(), 'H', 0));
    ASSERT_EQ(f.OpenDir(0), 0);
    f.Close();
    // A protected file can be neither deleted nor retired, and it stays on disk.
    ASSERT_EQ(f.Protect(), 0);
    EXPECT_FALSE(f.DeleteFiles());
    EXPECT_FALSE(f.Retire());
    EXPECT_TRUE(fs.Exists(Path()));
    PARCFILE g(new ARCFILE(grp.get(), 'D', 86400 * 3));
    ASSERT_EQ(g.OpenDir(0), 0);
    g.Close();
    // Retiring a writable file renames it with a trailing tilde and leaves the handle with no use.
    EXPECT_TRUE(g.Retire());
    EXPECT_TRUE(fs.Exists("/arc/D19800104-GRP1.qkf~"));
    EXPECT_EQ(g->UseCount(), 0);
}

}  // namespace

namespace {

TEST_F(ArcFile1Test, GarbageFormat1EntriesAreBounded) {
    auto f = NewFile();
    ASSERT_EQ(f->CreateDir(0), 0);  // one bucket
    ArcVar v = arctest::Var(u"GOOD");
    TRENDDATA td;
    ASSERT_EQ(f->OpenVar(v, td, kOpenCreate), 0);
    f->Close();
    f.reset();
    // Entry 1: sixteen name bytes without a NUL; entry 2: the name of a
    // variable whose record lies past the end of the file.
    std::vector<uint8_t>& b = Bytes();
    // In the single bucket at 512, entries start at +12 and take 20 bytes each, so entry 0 is
    // GOOD. These writes fill entries 1 and 2, both with a record position of 0x7FFFFE04, past the
    // end of the file.
    std::memset(&b[512 + 12 + 20], 0xFF, 16);
    arctest::SetWord(b, 512 + 12 + 20 + 16, 0x7FFFFE04);
    std::memcpy(&b[512 + 12 + 40], "LOST\0", 5);
    arctest::SetWord(b, 512 + 12 + 40 + 16, 0x7FFFFE04);
    auto g = NewFile();
    ASSERT_EQ(g->Open(), 0);
    ArcVar lost = arctest::Var(u"lost");
    // The lookup must step over both bad entries and report the damage once in all, and GOOD must
    // still be found by its lower-case name.
    EXPECT_EQ(g->OpenVar(lost, td, 0), kErrNoVariable);
    ArcVar good = arctest::Var(u"good");
    EXPECT_EQ(g->OpenVar(good, td, 0), 0);
    g->Close();
    EXPECT_EQ(log.Count("RWErr"), 1);
}

}  // namespace
