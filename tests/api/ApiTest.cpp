/*
 * Exercises the library's exported administration calls against one raw group: the information
 * calls by record size, the declaration records, the archive change and removal call, file
 * protection, the checks of the write calls, the error texts and the log writers. Every refusal is
 * checked by its error number and, where a call logs it, by counting log lines with the call's
 * prefix. The last test shows which calls stop phase 1 refuses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ApiFixture.h"
#include "api/Api.h"
#include "platform/TempDir.h"
#include "storage/File.h"
#include "storage/Keldah.h"
#include "variables/FileGrp.h"
#include "variables/VarInfo.h"

namespace {

using api_test::ApiTest;
using kelda::VAR;

// Resets the declaration target on destruction, so that a test which sets it leaves no target to
// the next test.
class AdminTest : public ApiTest {
protected:
    ~AdminTest() override { kelda::SetDeclarationTarget(nullptr, 'W'); }

    // A double variable of kind 'D' with period 60.
    VAR* DoubleVar(const std::u16string& name) {
        // Type code 13 is what the 64-bit information call reads back, with a value size of 8.
        kelda::ArcVarConfig c = Rec(name, 'D', 60, 1, 0.0, 13);
        VAR* v = nullptr;
        // EXPECT rather than ASSERT: a failed create returns null to the caller.
        EXPECT_EQ(VAR::CreateVar(&c, &v, group, 'W'), 0);
        return v;
    }

    // The group's files under a fresh directory on the real disk.
    std::string GiveFiles() {
        const std::string dir = tmp.path() + "/g1/";
        std::filesystem::create_directories(dir);
        // OpenFiles must follow Create, so that the group finds the new file group; FileGroup then
        // is non-null.
        EXPECT_NE(FILEGRP::Create(2, 'W', "G1", "", dir, nullptr), nullptr);
        group->OpenFiles();
        EXPECT_NE(group->FileGroup(), nullptr);
        return dir;
    }

    kelda_test::TempDir tmp;
};

// Writes the raw bytes of a value at a byte offset of a record, in host byte order; memcpy needs
// no alignment.
template <class T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

TEST_F(AdminTest, InformationRecordsBySize) {
    VAR* v = DoubleVar(u"DBL");
    struct Case {
        int16_t size;
        int16_t result;
    };
    // 26, 36, 46 and 70 are sizes with a layout and give back their size; 30 has none and gives 0.
    for (const Case& c : {Case{26, 26}, Case{36, 36}, Case{46, 46}, Case{70, 70}, Case{30, 0}}) {
        // Filled with 0xEE, so that any byte written past the record shows.
        std::vector<uint8_t> buf(80, 0xEE);
        EXPECT_EQ(__KELDA_VAR_INFO(v, buf.data(), c.size), c.result) << c.size;
        if (c.result == 0) {
            // A size without a layout: the record is cleared, nothing beyond it.
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.size),
                      std::vector<uint8_t>(static_cast<size_t>(c.size), 0));
            EXPECT_EQ(buf[static_cast<size_t>(c.size)], 0xEE);
        }
    }
    // Level 4: the legacy type code and a value size of at most 4 bytes.
    kelda::VARINFO36 old{};
    ASSERT_EQ(__KELDA_VAR_INFO(v, &old, 36), 36);
    // The same variable reads differently by call: the narrow call maps type 13 through
    // OldReaderType and reports 4 bytes, the 64-bit call reports 13 and 8.
    EXPECT_EQ(old.type, kelda::OldReaderType(13));
    EXPECT_EQ(old.size, 4);
    kelda::VARINFO36 now{};
    ASSERT_EQ(__KELDA_VARINFO64(v, &now, 36), 36);
    EXPECT_EQ(now.type, 13);
    EXPECT_EQ(now.size, 8);
    ASSERT_EQ(__KELDA_VARINFOW(v, &now, 36), 36);
    EXPECT_EQ(now.type, 13);
}

TEST_F(AdminTest, InformationCallsRefuseBadVariablesAndRecords) {
    VAR* v = DoubleVar(u"DBL");
    uint8_t rec[80];
    // A zeroed block the size of a VAR is refused as not being a variable.
    std::vector<uint8_t> notAVar(sizeof(VAR), 0);
    EXPECT_EQ(__KELDA_VAR_INFO(nullptr, rec, 36), -109);
    EXPECT_EQ(__KELDA_VAR_INFO(notAVar.data(), rec, 36), -109);
    EXPECT_EQ(__KELDA_VAR_INFO(v, nullptr, 36), -109);
    // ARCINFO takes a record of 8 bytes; 7 is refused.
    EXPECT_EQ(__KELDA_ARCINFO(v, rec, 7), -109);
    EXPECT_EQ(__KELDA_ARCINFO(v, nullptr, 8), -109);
    EXPECT_EQ(__KELDA_ARCINFO(notAVar.data(), rec, 8), -109);
    EXPECT_EQ(__KELDA_ARCINFO(v, rec, 8), 8);
    EXPECT_EQ(__KELDA_ARCINFOW(v, rec, 8), 8);
    // Three lines carry the var_info prefix, although six calls above were refused.
    EXPECT_EQ(log.CountPrefix("__KELDA_var_info:"), 3);
    // The next variable after a handle that is not a variable: none.
    EXPECT_EQ(KELDA_VAR_NEXT(notAVar.data(), "", '*'), nullptr);
    EXPECT_EQ(log.CountPrefix("_KELDA_var_next:"), 1);
    EXPECT_EQ(KELDA_VAR_NEXT(nullptr, nullptr, '*'), nullptr);
    EXPECT_EQ(KELDA_VAR("DBL", 'D'), v);
    EXPECT_EQ(KELDA_VARW(u"DBL", 'D'), v);
    EXPECT_EQ(KELDA_VAR(nullptr, 'D'), nullptr);
}

TEST_F(AdminTest, DeclarationRecordSizes) {
    std::vector<uint8_t> rec(80, 0);
    // The narrow call refuses 46 and the wide call refuses 70, while the narrow call takes 70
    // below.
    EXPECT_EQ(__KELDA_SETVAR(rec.data(), 46), -200);
    EXPECT_EQ(__KELDA_SETVARW(rec.data(), 70), -200);
    EXPECT_EQ(__KELDA_SETVAR(nullptr, 70), -109);
    EXPECT_EQ(log.CountPrefix("__KELDA_setvar:"), 2);
}

TEST_F(AdminTest, NarrowDeclarationMakesTheVariable) {
    // Layout as filled here: name at 0, type byte at 16, kind at 18, period at 20, a word at 24
    // that is not checked below, time step at 28, DX at 30.
    std::vector<uint8_t> rec(70, 0);
    std::memcpy(rec.data(), "NEWVAR", 6);
    rec[16] = 6;  // float
    rec[18] = 'D';
    Put<uint32_t>(rec, 20, 10);
    Put<uint32_t>(rec, 24, 7200);
    Put<int16_t>(rec, 28, 3);
    Put<double>(rec, 30, 0.5);
    // With no declaration target the record is refused with -143; after SetDeclarationTarget the
    // same record makes the variable in that group.
    EXPECT_EQ(__KELDA_SETVAR(rec.data(), 70), -143);  // nowhere to declare it yet
    kelda::SetDeclarationTarget(group, 'W');
    ASSERT_EQ(__KELDA_SETVAR(rec.data(), 70), 0);
    auto* v = static_cast<VAR*>(KELDA_VAR("NEWVAR", 'D'));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Group(), group);
    EXPECT_EQ(v->TypeCode(), 6);
    EXPECT_EQ(v->Period(), 10);
    EXPECT_EQ(v->TimeStep(), 3);
    EXPECT_EQ(v->DX(), 0.5);
}

TEST_F(AdminTest, ChangeAppendAndRemoveArchives) {
    GiveFiles();
    // The definition is "name,kind,period"; "10s" becomes period 10, and a new variable is logged
    // as appended.
    EXPECT_EQ(KELDA_CHGARC("CA", "CA,D,10s", "G1"), 0);
    auto* v = static_cast<VAR*>(KELDA_VAR("CA", 'D'));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Period(), 10);
    EXPECT_EQ(log.Count("CA,CA,D,10s appended"), 1);
    // Changing keeps the same VAR object and alters its period in place.
    EXPECT_EQ(KELDA_CHGARC("CA", "CA,D,20s", "G1"), 0);
    EXPECT_EQ(static_cast<VAR*>(KELDA_VAR("CA", 'D')), v);
    EXPECT_EQ(v->Period(), 20);
    EXPECT_EQ(log.Count("CA,CA,D,20s changed"), 1);
    // A second kind under the same name makes a separate variable.
    EXPECT_EQ(KELDA_CHGARC("CA", "CA,M,1m", "G1"), 0);
    auto* m = static_cast<VAR*>(KELDA_VAR("CA", 'M'));
    ASSERT_NE(m, nullptr);

    // Refusals: no kind, a group that does not exist, a group
    // without a database queue for a database kind.
    EXPECT_EQ(KELDA_CHGARC("CB", "CB,,10s", "G1"), -119);
    EXPECT_EQ(KELDA_CHGARC("CB", "CB,Q,10s", "G1"), -138);  // not even a kind
    EXPECT_EQ(KELDA_CHGARC("CB", "CB,D,10s", "NOGROUP"), -134);
    // Kind B needs a database queue, which G1 lacks: -135.
    EXPECT_EQ(KELDA_CHGARC("CB", "CB,B,10s", "G1"), -135);
    EXPECT_EQ(KELDA_CHGARC(nullptr, "CB,D,10s", "G1"), -109);

    // A null group name removes every kind of the variable.
    EXPECT_EQ(KELDA_CHGARC("CA", "", nullptr), 0);
    EXPECT_TRUE(v->Removed());
    EXPECT_TRUE(m->Removed());
    EXPECT_EQ(log.Count("CA,D removed"), 1);
    EXPECT_EQ(log.Count("CA,M removed"), 1);
    // A removed variable can no longer be opened.
    EXPECT_EQ(KELDA_OPEN("CA", 'D'), nullptr);
    // A name with no archives gives -104 and a log line.
    EXPECT_EQ(KELDA_CHGARCW(u"NONE", nullptr, nullptr), -104);
    EXPECT_EQ(log.Count("No archives to remove for NONE"), 1);
}

TEST_F(AdminTest, ChangeNeedsAFileGroupForFileKinds) {
    // No GiveFiles here, so the file kind D is refused with -135 and the error text is logged
    // after the name.
    EXPECT_EQ(KELDA_CHGARC("CA", "CA,D,10s", "G1"), -135);
    bool seen = false;
    for (const auto& l : log.LogLines())
        seen |= l == std::string("CA append/change error: ") + kelda::ErrText(-135);
    EXPECT_TRUE(seen);
}

TEST_F(AdminTest, ProtectMakesAndProtectsEveryFileOfTheRange) {
    EXPECT_EQ(KELDA_PROTECT('H', "G1", 0, 0), -119);
    EXPECT_EQ(KELDA_PROTECT('D', nullptr, 0, 0), -109);
    EXPECT_EQ(KELDA_PROTECT('D', "NOGROUP", 0, 0), -134);
    // G1 has no file group before GiveFiles.
    EXPECT_EQ(KELDA_PROTECT('D', "G1", 0, 0), -135);  // no files yet
    const std::string dir = GiveFiles();
    const uint32_t day = 86400;
    // Day 20000 plus one hour; the three days begin, begin+1 and begin+2 are covered, both ends
    // included.
    const uint32_t begin = 20000 * day + 3600;  // local times
    // The lower-case kind 'd' is accepted where 'H' is refused.
    ASSERT_EQ(KELDA_PROTECT('d', "G1", begin, begin + 2 * day), 0);
    for (uint32_t d = 0; d < 3; ++d) {
        uint32_t b = 0, e = 0;
        // The group keeps local times: the days are those of the given times.
        const int32_t key = ::GetFilePeriod('D', begin + d * day, &b, &e);
        const std::string name = dir + ::BuildArcFileName("G1", 'D', key, ".qkf");
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
        // GetFile is called under the file lock, as the lock rules checked in TearDown require.
        kelda::FileLock lock;
        ::PARCFILE f = group->FileGroup()->GetFile('D', key);
        ASSERT_TRUE(f);
        // IsWritable 0 means the file is protected.
        EXPECT_EQ(f->IsWritable(), 0) << name;
    }
    // The day after the range stays as it was: not there.
    uint32_t b = 0, e = 0;
    // The day after the end of the range gets no file.
    const int32_t after = ::GetFilePeriod('D', begin + 3 * day, &b, &e);
    EXPECT_FALSE(std::filesystem::exists(dir + ::BuildArcFileName("G1", 'D', after, ".qkf")));
}

TEST_F(AdminTest, WritesCheckTheirVariable) {
    std::vector<uint8_t> notAVar(sizeof(VAR), 0);
    EXPECT_EQ(KELDA_WRITE(nullptr, 1000, 0xC0, 1.5f), -109);
    EXPECT_EQ(KELDA_WRITE(notAVar.data(), 1000, 0xC0, 1.5f), -109);
    EXPECT_EQ(KELDA_WRITE64(notAVar.data(), 1000, 0xC0, 1.5), -109);
    // Three refusals, two lines with this prefix.
    EXPECT_EQ(log.CountPrefix("_KELDA_write:"), 2);
}

TEST_F(AdminTest, ErrorTextIsCutToTheBufferAndTellsItsLength) {
    const char* full = kelda::ErrText(-202);  // "Illegal function argument No 2"
    const int32_t length = static_cast<int32_t>(std::strlen(full));
    ASSERT_EQ(length, 30);
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    // With size 10 nine characters and a terminator are written, byte 10 stays untouched, and the
    // full length 30 is returned.
    EXPECT_EQ(KELDA_ERRTEXT(-202, buf, 10), 30);
    EXPECT_EQ(std::string(buf), std::string(full, 9));
    EXPECT_EQ(buf[10], 'x');
    // No room or no buffer: nothing written, the length still told.
    for (int32_t size : {0, -1, -1000}) {
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(KELDA_ERRTEXT(-202, buf, size), 30) << size;
        EXPECT_EQ(buf[0], 'x') << size;
    }
    EXPECT_EQ(KELDA_ERRTEXT(-202, nullptr, 10), 30);
    std::memset(buf, 'x', sizeof buf);
    // Size 1 leaves room only for the terminator.
    EXPECT_EQ(KELDA_ERRTEXT(9, buf, 1), static_cast<int32_t>(std::strlen(kelda::ErrText(9))));
    EXPECT_EQ(buf[0], '\0');
}

// Calls a log writer as another library does: with its argument list.
void CallWriter(KELDA_LOGFN writer, uint16_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writer(level, format, args);
    va_end(args);
}

TEST_F(AdminTest, LogWritersReachTheLog) {
    CallWriter(KELDA_GETFILELOG(), kelda::kLevelInfo, "file %d", 7);
    CallWriter(KELDA_GETBREMLOG(), kelda::kLevelInfo, "panel %s", "eight");
    EXPECT_EQ(log.Count("file 7"), 1);
    EXPECT_EQ(log.Count("panel eight"), 1);
}

TEST_F(AdminTest, StopRefusesLookupsAndDefinitionsButNotWritesOrTexts) {
    VAR* v = DoubleVar(u"DBL");
    uint8_t rec[80] = {};
    // Phase 1 refuses lookups with null and information and definition calls with -108.
    kelda::SetStopPhase(1);
    EXPECT_EQ(KELDA_VAR("DBL", 'D'), nullptr);
    EXPECT_EQ(KELDA_VARW(u"DBL", 'D'), nullptr);
    EXPECT_EQ(KELDA_VAR_NEXT(nullptr, "", '*'), nullptr);
    EXPECT_EQ(__KELDA_VAR_INFO(v, rec, 36), -108);
    EXPECT_EQ(__KELDA_VARINFO64(v, rec, 36), -108);
    EXPECT_EQ(__KELDA_ARCINFO(v, rec, 8), -108);
    EXPECT_EQ(__KELDA_SETVAR(rec, 70), -108);
    EXPECT_EQ(KELDA_CHGARC("DBL", "DBL,D,10s", "G1"), -108);
    EXPECT_EQ(KELDA_PROTECT('D', "G1", 0, 0), -108);
    // Only -108 is ruled out; a write may fail for another reason.
    EXPECT_NE(KELDA_WRITE(v, 1000, 0xC0, 1.0f), -108);
    char buf[8];
    EXPECT_GT(KELDA_ERRTEXT(9, buf, 8), 0);
}

}  // namespace
