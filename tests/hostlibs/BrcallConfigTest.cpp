// The host call library stand-in serving configuration from a real INI file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "hostlibs/HostLibPaths.h"
#include "hostlibs/LibSym.h"
#include "hostlibs/brcall/brcall.h"
#include "platform/Library.h"
#include "platform/ScopedState.h"
#include "platform/TempDir.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each test reloads BRCALL and writes a fresh INI file. The file holds a byte-order mark, a
// comment before any section, padded keys and values, an empty value, a value containing '=', a
// comment inside a section, a duplicate key, a key without '=', an empty section, a second section
// differing only in case, and UTF-8 names. The library is then pointed at that file.
class BrcallConfig : public ::testing::Test {
protected:
    void SetUp() override {
        AddHostLibDirs();
        lib_ = platform::LoadLibraryByName("BRCALL");
        ASSERT_NE(lib_, nullptr);
        link_ = Sym<uint16_t (*)()>(lib_, "BREM_LINK");
        service_ = Sym<const BRCALL_SERVICE* (*)()>(lib_, "BRCALL_GetService");
        set_path_ = SYM(lib_, BRCALL_SetIniPath);
        set_version_ = SYM(lib_, BRCALL_SetVersion);
        set_entry_ = SYM(lib_, BRCALL_SetSectionEntry);
        set_print_ = SYM(lib_, BRCALL_SetPrint);
        set_language_ = SYM(lib_, BRCALL_SetLanguage);
        // A fatal failure here skips the test body, but TearDown still runs, so it checks each
        // pointer before calling it.
        ASSERT_TRUE(link_ && service_ && set_path_ && set_version_ && set_entry_ && set_print_ &&
                    set_language_);
        path_ = dir_ / "host.ini";
        // Binary mode writes the "\n" endings unchanged. The temporary stream is closed at the end
        // of the statement, before set_path_ names the file.
        std::ofstream(path_, std::ios::binary)
            << "\xEF\xBB\xBF; leading comment outside any section\n"
               "[KELDA]\n"
               "  Version = 6.12 \n"
               "Debug=\n"
               "Path = a=b\n"
               "; a comment line\n"
               "Debug = Pump1\n"
               "Flag\n"
               "\n"
               "[BRLINK]\n"
               "BEZ_BRLINKA=TAKE\n"
               "[Empty]\n"
               "[kelda]\n"
               "Second = section of the same name\n"
               "[Polish]\n"
               "Ścieżka = Łódź\n";
        set_path_(path_.c_str());
    }
    // Puts each setting back to the value the tests treat as unset: no path, version -1,
    // GetSection present, no print callback and no language. This keeps one test's changes from
    // reaching the next.
    void TearDown() override {
        if (set_path_) set_path_(nullptr);
        if (set_version_) set_version_(-1);
        if (set_entry_) set_entry_(1);
        if (set_print_) set_print_(nullptr, nullptr);
        if (set_language_) set_language_(nullptr);
        platform::FreeLibraryHandle(lib_);
    }

    // EnumSection is called with first=1 once and then with 0, until it returns 0. It fills value
    // before key, while the pairs here are stored as key then value.
    Pairs Enumerate(const char* section) {
        Pairs out;
        const char* key = nullptr;
        const char* value = nullptr;
        for (int32_t first = 1; service_()->EnumSection(first, &value, &key, section) != 0; first = 0)
            out.emplace_back(key, value);
        return out;
    }

    kelda_test::TempDir dir_;
    std::string path_;
    void* lib_ = nullptr;
    uint16_t (*link_)() = nullptr;
    const BRCALL_SERVICE* (*service_)() = nullptr;
    decltype(&BRCALL_SetIniPath) set_path_ = nullptr;
    decltype(&BRCALL_SetVersion) set_version_ = nullptr;
    decltype(&BRCALL_SetSectionEntry) set_entry_ = nullptr;
    decltype(&BRCALL_SetPrint) set_print_ = nullptr;
    decltype(&BRCALL_SetLanguage) set_language_ = nullptr;
};

TEST_F(BrcallConfig, SectionsComeInFileOrderWithDuplicatesAndComments) {
    // The padding around "Version" and "6.12" is trimmed, and only the first '=' splits "a=b". The
    // comment line inside the section and "Flag" come back as keys with empty values. Both Debug
    // entries appear, in file order. "Second", from the later [kelda] section, is not in the list.
    const Pairs expected{{"Version", "6.12"}, {"Debug", ""},       {"Path", "a=b"},
                         {"; a comment line", ""}, {"Debug", "Pump1"}, {"Flag", ""}};
    EXPECT_EQ(Enumerate("KELDA"), expected);
    EXPECT_EQ(Enumerate("Polish"), (Pairs{{"Ścieżka", "Łódź"}}));
    EXPECT_TRUE(Enumerate("Empty").empty());
    EXPECT_TRUE(Enumerate("Missing").empty());
}

TEST_F(BrcallConfig, WholeSectionNeedsItsSizeAndIsWrittenAsPairs) {
    int32_t capacity = 0;
    // With no buffer the call returns 0 and only writes the size it needs.
    EXPECT_EQ(service_()->GetSection(&capacity, nullptr, "Polish"), 0);
    // The block is each key and value followed by a NUL, then one more NUL. "Ścieżka" is 9 UTF-8
    // bytes and "Łódź" is 7, so 9+1+7+1+1 = 19 bytes.
    const std::string block = std::string("Ścieżka") + '\0' + "Łódź" + '\0' + '\0';
    EXPECT_EQ(capacity, static_cast<int32_t>(block.size()));
    // The buffer is four bytes longer than needed and filled with '#', so any write past the block
    // would show.
    std::vector<char> buffer(static_cast<size_t>(capacity) + 4, '#');
    EXPECT_EQ(service_()->GetSection(&capacity, buffer.data(), "Polish"), 1);
    EXPECT_EQ(std::string(buffer.data(), block.size()), block);
    EXPECT_EQ(std::string(buffer.data() + block.size(), 4), "####");  // nothing past it
    // One byte short is refused with the size again.
    int32_t small = capacity - 1;
    EXPECT_EQ(service_()->GetSection(&small, buffer.data(), "Polish"), 0);
    EXPECT_EQ(small, capacity);
    // An empty value keeps its place in the block.
    int32_t need = 0;
    service_()->GetSection(&need, nullptr, "KELDA");
    std::vector<char> kelda(static_cast<size_t>(need));
    ASSERT_EQ(service_()->GetSection(&need, kelda.data(), "KELDA"), 1);
    // "Version\0" is 8 bytes and "6.12\0" is 5, so the first Debug starts at byte 13. Its empty
    // value leaves two NULs in a row.
    EXPECT_EQ(std::string(kelda.data() + 13, 7), std::string("Debug\0\0", 7));
}

TEST_F(BrcallConfig, MissingSectionGivesNothingEitherWay) {
    int32_t capacity = 17;
    EXPECT_EQ(service_()->GetSection(&capacity, nullptr, "Missing"), 0);
    // For a missing section the size is left as 17, not set to 0.
    EXPECT_EQ(capacity, 17);
    EXPECT_EQ(service_()->GetSection(&capacity, nullptr, "Missing"), 0);
    const char* key = nullptr;
    const char* value = nullptr;
    EXPECT_EQ(service_()->EnumSection(1, &value, &key, "Missing"), 0);
}

TEST_F(BrcallConfig, OneKeyIsCutToTheBuffer) {
    char buffer[4];
    // GetString copies at most size-1 bytes plus a terminator and returns the number copied:
    // "TAKE" into 4 bytes gives "TAK" and 3. The default is used for a missing key or a missing
    // section and is cut the same way.
    EXPECT_EQ(service_()->GetString(4, buffer, "NIE", "BEZ_BRLINKA", "BRLINK"), 3u);
    EXPECT_STREQ(buffer, "TAK");
    EXPECT_EQ(service_()->GetString(4, buffer, "NO", "NO_BRLINK", "BRLINK"), 2u);
    EXPECT_STREQ(buffer, "NO");
    EXPECT_EQ(service_()->GetString(4, buffer, "default", "x", "Missing"), 3u);
    EXPECT_STREQ(buffer, "def");
    char big[64];
    service_()->GetString(sizeof big, big, "", "debug", "kelda");  // the first of duplicates
    EXPECT_STREQ(big, "");
    EXPECT_EQ(service_()->GetString(0, big, "x", "Version", "KELDA"), 0u);
}

TEST_F(BrcallConfig, FileNameVersionAndChangesAreSeenAtOnce) {
    EXPECT_EQ(std::string(service_()->ConfigFileName()), path_);
    // With an INI path set and no override, the version reads 0x700. An override of 0 is reported
    // as 0, and -1 removes the override.
    EXPECT_EQ(link_(), 0x700);
    set_version_(0x550);
    EXPECT_EQ(link_(), 0x550);
    set_version_(0);
    EXPECT_EQ(link_(), 0);
    set_version_(-1);
    EXPECT_EQ(link_(), 0x700);
    // The section appended after loading is returned by the next enumeration, so the file is not
    // read only once at load time.
    std::ofstream(path_, std::ios::binary | std::ios::app) << "[New]\nK=V\n";
    EXPECT_EQ(Enumerate("New"), (Pairs{{"K", "V"}}));
    set_path_(nullptr);
    // With the explicit path cleared, BRCALL_INI names the file. Once that is unset too, there is
    // no file name, the version is 0 and no section is found.
    kelda_test::ScopedEnv env("BRCALL_INI", path_.c_str());
    EXPECT_EQ(std::string(service_()->ConfigFileName()), path_);
    EXPECT_EQ(link_(), 0x700);
    env.Unset("BRCALL_INI");
    EXPECT_EQ(std::string(service_()->ConfigFileName()), "");
    EXPECT_EQ(link_(), 0);
    EXPECT_TRUE(Enumerate("KELDA").empty());
}

TEST_F(BrcallConfig, WholeSectionEntryCanBeAbsent) {
    EXPECT_NE(service_()->GetSection, nullptr);
    set_entry_(0);
    // Turning the entry off empties the GetSection slot of the service table, while EnumSection
    // stays available.
    EXPECT_EQ(service_()->GetSection, nullptr);
    EXPECT_NE(service_()->EnumSection, nullptr);
    set_entry_(1);
    EXPECT_NE(service_()->GetSection, nullptr);
}

struct Printed {
    std::vector<std::string> lines;
};

// The context is the Printed passed to set_print_; each call is recorded as "kind:text".
void OnPrint(void* context, const char* kind, const char* text) {
    static_cast<Printed*>(context)->lines.push_back(std::string(kind) + ":" + text);
}

TEST_F(BrcallConfig, PanelProgressAndErrorCallsArePrinted) {
    Printed printed;
    set_print_(&OnPrint, &printed);
    service_()->Progress("Kelda: Configuration files reading");
    // The printed line carries only the text, not the section name or number passed with it.
    service_()->PanelMessage("hello", "KELDA", 2);
    service_()->ReportError("bad", "KELDA");
    EXPECT_EQ(printed.lines, (std::vector<std::string>{"progress:Kelda: Configuration files reading",
                                                       "panel:hello", "error:bad"}));
}

TEST_F(BrcallConfig, LanguageCode) {
    uint16_t word = 1;
    // Three bytes hold the two-letter code and its terminator. The default is "EN", and a set
    // language is returned as given, including lower case.
    char code[3] = {};
    EXPECT_NE(service_()->Language(&word, code), 0);
    EXPECT_STREQ(code, "EN");
    set_language_("pl");
    service_()->Language(&word, code);
    EXPECT_STREQ(code, "pl");
}

}  // namespace
