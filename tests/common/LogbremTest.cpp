/*
 * Checks the panel sink, which hands log records to a host callback installed through
 * BRCALL_InstallHost from the BRCALL library loaded at run time. Each test installs OnPanel with a
 * Panel as context. Every record the host receives then becomes one "source|text|level" string,
 * and the Panel's answer is what the callback returns to the sink.
 */
#include "common/Logbrem.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hostlibs/HostLibPaths.h"
#include "hostlibs/brcall/brcall.h"
#include "platform/Library.h"

namespace {

using namespace kelda;

struct Panel {
    std::mutex mutex;
    std::vector<std::string> lines;
    uint16_t answer = 1;
};

// Joins source, text and the level in decimal with |, so level 0x4001 is recorded as 16385.
uint16_t OnPanel(void* ctx, const char* text, const char* source, uint16_t level) {
    auto* panel = static_cast<Panel*>(ctx);
    std::lock_guard<std::mutex> guard(panel->mutex);
    panel->lines.push_back(std::string(source) + "|" + text + "|" + std::to_string(level));
    return panel->answer;
}

class PanelSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        AddHostLibDirs();
        lib_ = platform::LoadLibraryByName("BRCALL");
        ASSERT_NE(lib_, nullptr);
        install_ = reinterpret_cast<decltype(&BRCALL_InstallHost)>(
            platform::GetLibrarySymbol(lib_, "BRCALL_InstallHost"));
        ASSERT_NE(install_, nullptr);
    }
    void TearDown() override {
        // Installs version 0 with no callback or context before the library is freed, so no host
        // keeps pointing at a finished test's Panel.
        if (install_) install_(0, nullptr, nullptr, nullptr);
        platform::FreeLibraryHandle(lib_);
    }
    void* lib_ = nullptr;
    decltype(&BRCALL_InstallHost) install_ = nullptr;
};

TEST_F(PanelSinkTest, WithoutHostNothingIsWritten) {
    auto sink = PBrLogOutput::Adopt(new BrLogOutputPanel(kLogAllCategories));
    EXPECT_EQ(static_cast<BrLogOutputPanel*>(sink.Get())->HostVersion(), 0);
    EXPECT_FALSE(sink->Write(1, Time64{}, 1, 2, "KELDA", u"nobody"));
}

TEST_F(PanelSinkTest, MessagesReachTheHostWithSourceAndLevel) {
    Panel panel;
    install_(0x700, &OnPanel, nullptr, &panel);
    auto* raw = new BrLogOutputPanel(0x0F);
    auto sink = PBrLogOutput::Adopt(raw);
    EXPECT_EQ(raw->HostVersion(), 0x700);
    EXPECT_TRUE(sink->Write(1, Time64{}, 1, 0x4001, "KELDA", u"Wartość 100%"));
    // Category 0x10 lies outside the mask 0x0F, so Write returns false and the panel gets nothing.
    EXPECT_FALSE(sink->Write(2, Time64{}, 0x10, 2, "KELDA", u"masked"));
    panel.answer = 0;
    // With the host answering 0 the record is still delivered, as the expected lines show, but
    // Write returns false.
    EXPECT_FALSE(sink->Write(3, Time64{}, 1, 2, "DEZA", u"refused"));
    EXPECT_EQ(panel.lines,
              (std::vector<std::string>{"KELDA|Wartość 100%|16385", "DEZA|refused|2"}));
}

TEST_F(PanelSinkTest, LogDeliversToThePanel) {
    Panel panel;
    install_(0x23A, &OnPanel, nullptr, &panel);
    auto sink = PBrLogOutput::Adopt(new BrLogOutputPanel(kLogAllCategories));
    {
        BrLog log(kLogAllCategories, 0x4002, "KELDA");
        log.AddOutput(sink.Get());
        log.Message("End of initialization");
        // A text with a newline reaches the host as one call per line, each with the given source
        // and the log's level 0x4002 (16386).
        log.MessageFrom("VURIZ", "two\nlines");
    }
    EXPECT_EQ(panel.lines, (std::vector<std::string>{"KELDA|End of initialization|16386",
                                                     "VURIZ|two|16386", "VURIZ|lines|16386"}));
}

}  // namespace
