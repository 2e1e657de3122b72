/*
 * Checks MyFile, which reads and writes ANSI, UTF-8, UTF-16 of either byte order, or binary. A
 * kind requested before Open sets the encoding and mark of a new file, while an existing file's
 * mark decides the kind it is read and appended in. On disk line ends are \r\n, in memory \n.
 * Reading works in 1024-byte blocks and writing keeps a buffer that is written out when full or on
 * Close. Each test works in its own temporary directory.
 */
#include "common/Myfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Utf16Bytes.h"

namespace {

namespace fs = std::filesystem;
using kelda::MyFile;

class MyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelda_myfile_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string File(const std::string& name) { return (dir_ / name).string(); }
    void WriteBytes(const std::string& name, const std::string& bytes) {
        std::ofstream(File(name), std::ios::binary) << bytes;
    }
    std::string ReadBytes(const std::string& name) {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Every line of a file through ReadLine.
    std::vector<std::u16string> Lines(const std::string& name, int kind = MyFile::kAnsi,
                                      uint32_t size = 1024) {
        MyFile f;
        f.SetRequestedKind(kind);
        EXPECT_GE(f.Open(File(name)), 0);
        std::vector<std::u16string> lines;
        std::vector<char16_t> buf(size);
        // ReadLine fills at most size units including the terminating zero, and returns null at
        // the end of the file.
        while (f.ReadLine(buf.data(), size) != nullptr)
            lines.emplace_back(buf.data());
        return lines;
    }

    fs::path dir_;
};

// "Zażółć gęślą\r\njaźń 𝄞\nend" in each encoding.
const std::u16string kText = u"Zażółć gęślą\r\njaźń \U0001D11E\nend";
using kelda_test::Utf16Bytes;

TEST_F(MyFileTest, ReadsEveryEncoding) {
    const std::string utf8 = platform::Utf16ToUtf8(kText);
    const struct {
        const char* name;
        std::string bytes;
        int kind;
    } cases[] = {
        {"ansi.txt", utf8, MyFile::kAnsi},
        {"utf8.txt", "\xEF\xBB\xBF" + utf8, MyFile::kUtf8},
        {"le.txt", "\xFF\xFE" + Utf16Bytes(kText, false), MyFile::kUtf16LE},
        {"be.txt", "\xFE\xFF" + Utf16Bytes(kText, true), MyFile::kUtf16BE},
    };
    // Both \r\n and \n read as \n, the last line keeps no end, and the character outside the
    // 16-bit range comes back as two units.
    const std::vector<std::u16string> expected = {u"Zażółć gęślą\n", u"jaźń \U0001D11E\n", u"end"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(c.name, c.bytes);
        // Lines requests kAnsi, yet the files with a mark are read in the kind the mark shows.
        EXPECT_EQ(Lines(c.name), expected);
        MyFile f;
        ASSERT_GE(f.Open(File(c.name)), 0);
        EXPECT_EQ(f.DetectedKind(), c.kind);
        // Size counts the bytes on disk, mark included.
        EXPECT_EQ(f.Size(), static_cast<int64_t>(c.bytes.size()));
    }
}

TEST_F(MyFileTest, BinaryKindHandlesNoMark) {
    WriteBytes("bin", std::string("\xFF\xFE"
                                  "A\0",
                                  4));
    MyFile f;
    f.SetRequestedKind(MyFile::kBinary);
    ASSERT_GE(f.Open(File("bin")), 0);
    EXPECT_EQ(f.DetectedKind(), MyFile::kBinary);
    // With kBinary the first two bytes are not taken as a mark but returned as one unit, and
    // GetChar gives -1 at the end.
    EXPECT_EQ(f.GetChar(), 0xFEFF);
    EXPECT_EQ(f.GetChar(), u'A');
    EXPECT_EQ(f.GetChar(), -1);
}

TEST_F(MyFileTest, NewFilesGetTheMarkOfTheRequestedKind) {
    const struct {
        int kind;
        std::string expected;
    } cases[] = {
        {MyFile::kUtf8,
         "\xEF\xBB\xBF"
         "a\xC5\xBC\r\n\xF0\x9D\x84\x9E"},
        {MyFile::kUtf16LE, std::string("\xFF\xFE"
                                       "a\0\x7C\x01\r\0\n\0\x34\xD8\x1E\xDD",
                                       14)},
        {MyFile::kUtf16BE, std::string("\xFE\xFF\0a\x01\x7C\0\r\0\n\xD8\x34\xDD\x1E", 14)},
        {MyFile::kAnsi, "a\xC5\xBC\r\n\xF0\x9D\x84\x9E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string name = "new" + std::to_string(c.kind);
        {
            MyFile f(MyFile::kGenericRead | MyFile::kGenericWrite);
            f.SetRequestedKind(c.kind);
            ASSERT_GE(f.Open(File(name)), 0);
            EXPECT_EQ(f.DetectedKind(), c.kind);
            // WriteText returns the number of UTF-16 units written: a, ż, the newline and the two
            // halves of the pair make 5.
            EXPECT_EQ(f.WriteText(u"a\u017C\n\U0001D11E"), 5);
            // Close returns 0 on success, and the expected bytes show the buffered text reached
            // the file.
            EXPECT_EQ(f.Close(), 0);
        }
        EXPECT_EQ(ReadBytes(name), c.expected);
        EXPECT_EQ(Lines(name), (std::vector<std::u16string>{u"a\u017C\n", u"\U0001D11E"}));
    }
}

TEST_F(MyFileTest, AppendingKeepsTheFilesOwnKind) {
    WriteBytes("log",
               "\xEF\xBB\xBF"
               "one\r\n");
    {
        MyFile f(MyFile::kGenericRead | MyFile::kGenericWrite);
        f.SetRequestedKind(MyFile::kUtf16LE);
        ASSERT_GE(f.Open(File("log")), 0);
        // The requested UTF-16 kind gives way to the UTF-8 mark already in the file, and the
        // appended newline is written as \r\n.
        EXPECT_EQ(f.DetectedKind(), MyFile::kUtf8);
        EXPECT_EQ(f.WriteText(u"two\n"), 4);
    }
    EXPECT_EQ(ReadBytes("log"),
              "\xEF\xBB\xBF"
              "one\r\ntwo\r\n");
}

TEST_F(MyFileTest, FullBufferIsWrittenAndOneCharacterKept) {
    MyFile f(MyFile::kGenericRead | MyFile::kGenericWrite);
    f.SetRequestedKind(MyFile::kUtf8);
    ASSERT_GE(f.Open(File("big")), 0);
    for (int i = 0; i < 1025; ++i)
        ASSERT_EQ(f.PutChar(u'x'), 0);
    // 1024 characters fill the write buffer and go to disk after the 3-byte mark. The 1025th stays
    // buffered until Close, so Size shows 1027.
    EXPECT_EQ(f.Size(), 3 + 1024);
    ASSERT_EQ(f.Close(), 0);
    EXPECT_EQ(ReadBytes("big"), "\xEF\xBB\xBF" + std::string(1025, 'x'));
}

// A surrogate pair whose halves fall into two buffers is still written whole.
TEST_F(MyFileTest, SurrogatePairAcrossTheWriteBuffer) {
    {
        MyFile f(MyFile::kGenericRead | MyFile::kGenericWrite);
        ASSERT_GE(f.Open(File("pair")), 0);
        for (int i = 0; i < 1023; ++i)
            f.PutChar(u'a');
        // The 1023 letters leave one place in the buffer for this high half, so the low half lands
        // in the next buffer. The file, written when f leaves the scope, still holds the character
        // whole, and has no mark since no kind was requested.
        f.PutChar(0xD834);
        f.PutChar(0xDD1E);
        f.PutChar(u'b');
    }
    EXPECT_EQ(ReadBytes("pair"), std::string(1023, 'a') +
                                     "\xF0\x9D\x84\x9E"
                                     "b");
}

// Multi-byte sequences that straddle the 1024-byte read blocks decode whole.
TEST_F(MyFileTest, Utf8SplitAcrossReadBlocks) {
    const std::u16string tail = u"żółć€\U0001D11E!";
    // Prefixes 1016 to 1026 shift the two-, three- and four-byte sequences of the tail across the
    // 1024-byte block boundary one position at a time.
    for (size_t prefix = 1016; prefix <= 1026; ++prefix) {
        SCOPED_TRACE(prefix);
        WriteBytes("split", std::string(prefix, 'a') + platform::Utf16ToUtf8(tail));
        MyFile f;
        ASSERT_GE(f.Open(File("split")), 0);
        std::u16string got;
        for (int32_t c; (c = f.GetChar()) >= 0;)
            got.push_back(static_cast<char16_t>(c));
        EXPECT_EQ(got, std::u16string(prefix, u'a') + tail);
    }
    // Bytes cut off at the end of the file show as one replacement character.
    WriteBytes("cut", "ab\xC5");
    MyFile f;
    ASSERT_GE(f.Open(File("cut")), 0);
    char16_t buf[8] = {};
    // ReadChars returns the count of units read: a, b and one U+FFFD for the cut sequence. The
    // next call gives 0 at the end.
    EXPECT_EQ(f.ReadChars(buf, 8), 3);
    EXPECT_EQ(std::u16string(buf, 3), u"ab\uFFFD");
    EXPECT_EQ(f.ReadChars(buf, 8), 0);
}

TEST_F(MyFileTest, ReadLine) {
    WriteBytes("lines", "first\r\n\r\nabcdefgh\nlast");
    // A size of 6 leaves room for 5 units. So first fills the buffer and its line end comes alone,
    // the empty line reads as \n, and abcdefgh is split after five letters.
    EXPECT_EQ(Lines("lines", MyFile::kAnsi, 6),
              (std::vector<std::u16string>{u"first", u"\n", u"\n", u"abcde", u"fgh\n", u"last"}));
    WriteBytes("empty", "");
    // An empty file gives no lines at all.
    EXPECT_TRUE(Lines("empty").empty());
    // UTF-16 with an odd last byte: the byte shows as a replacement character.
    WriteBytes("odd", std::string("\xFF\xFE"
                                  "A\0B",
                                  5));
    EXPECT_EQ(Lines("odd"), (std::vector<std::u16string>{u"A\uFFFD"}));
}

TEST_F(MyFileTest, OpenFailuresAndErrorTexts) {
    MyFile f;
    EXPECT_EQ(f.Open(File("missing")), -1);
    EXPECT_EQ(f.LastError(), static_cast<uint32_t>(ENOENT));
    EXPECT_FALSE(f.LastErrorText().empty());
    // After a failed Open both Size and ReadChars return -1.
    EXPECT_EQ(f.Size(), -1);
    EXPECT_EQ(f.ReadChars(nullptr, 0), -1);
    // ErrorText of an unknown code gives the number as text and also stores it as the last error.
    EXPECT_EQ(f.ErrorText(999999), u"999999");
    EXPECT_EQ(f.LastError(), 999999u);

    MyFile write_only(MyFile::kGenericWrite);
    // Write access without read access fails with EINVAL, and no file is created.
    EXPECT_EQ(write_only.Open(File("x")), -1);
    EXPECT_EQ(write_only.LastError(), static_cast<uint32_t>(EINVAL));
    EXPECT_FALSE(fs::exists(File("x")));

    // Reading access never creates a file.
    MyFile reader;
    EXPECT_EQ(reader.Open(File("y")), -1);
    EXPECT_FALSE(fs::exists(File("y")));
}

}  // namespace
