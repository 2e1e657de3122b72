#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "hostlibs/HostLibPaths.h"
#include "hostlibs/LibSym.h"
#include "hostlibs/brcall/brcall.h"
#include "hostlibs/zaveraz/zaveraz.h"
#include "platform/Library.h"

namespace {

class HostLib : public ::testing::Test {
protected:
    // It uses EXPECT rather than ASSERT so a failed load is reported with the library name, and
    // each caller stops through its own ASSERT_NE.
    void* Load(const char* name) {
        AddHostLibDirs();
        void* lib = platform::LoadLibraryByName(name);
        EXPECT_NE(lib, nullptr) << name;
        libs_.push_back(lib);
        return lib;
    }
    void TearDown() override {
        for (void* l : libs_)
            platform::FreeLibraryHandle(l);
    }
    std::vector<void*> libs_;
};

// answer is what Panel hands back to the library as PanelMessage's result; a test sets it to 0 to
// see a refused message come back as 0.
struct PanelLog {
    std::vector<std::string> lines;
    uint16_t answer = 1;
};

// Each call logs "source|text|level" with the level in decimal, so level 0x4001 is recorded as
// "KELDA|Hello|16385".
uint16_t Panel(void* ctx, const char* text, const char* source, uint16_t level) {
    auto* log = static_cast<PanelLog*>(ctx);
    log->lines.push_back(std::string(source) + "|" + text + "|" + std::to_string(level));
    return log->answer;
}

TEST_F(HostLib, BrcallVersionAndPanelMessagesGoToTheInstalledHost) {
    void* lib = Load("BRCALL");
    ASSERT_NE(lib, nullptr);
    auto link = Sym<uint16_t (*)()>(lib, "BREM_LINK");
    auto service = Sym<const BRCALL_SERVICE* (*)()>(lib, "BRCALL_GetService");
    auto install = SYM(lib, BRCALL_InstallHost);
    ASSERT_TRUE(link && service && install);
    EXPECT_EQ(link(), 0);
    // Before any host is installed, PanelMessage returns 0, and the message never reaches the log
    // checked at the end.
    EXPECT_EQ(service()->PanelMessage("lost", "KELDA", 2), 0);  // no host
    PanelLog log;
    // The error callback is null here, so the later ReportError adds no line: the final log holds
    // only the two panel messages.
    install(0x700, &Panel, nullptr, &log);
    EXPECT_EQ(link(), 0x700);
    EXPECT_EQ(service()->PanelMessage("Hello", "KELDA", 0x4001), 1);
    log.answer = 0;
    EXPECT_EQ(service()->PanelMessage("Refused", "DEZA", 2), 0);
    service()->ReportError("no error callback", "KELDA");
    // Installing zeros removes the host, and BREM_LINK reads 0 again.
    install(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(link(), 0);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"KELDA|Hello|16385", "DEZA|Refused|2"}));
}

// The "error " prefix keeps error reports apart from Panel lines in the same log.
void Error(void* ctx, const char* text, const char* source) {
    static_cast<PanelLog*>(ctx)->lines.push_back(std::string("error ") + source + "|" + text);
}

void OnPrint(void* ctx, const char* kind, const char* text) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(kind) + ":" + text);
}

// Where a panel message, a progress text and an error report go: a host's
// callback, else the printed line; a print function gets all of them.
struct Delivery {
    const char* name;
    bool host;   // a host installed with both callbacks
    bool print;  // a print function installed
    std::string out;
    std::vector<std::string> host_got;
    std::vector<std::string> printed;
};

// gtest prints a failing case by its name instead of dumping the struct.
void PrintTo(const Delivery& d, std::ostream* os) {
    *os << d.name;
}

class BrcallDelivery : public HostLib, public ::testing::WithParamInterface<Delivery> {};

TEST_P(BrcallDelivery, AHostCallbackTakesWhatTheStandInWouldPrint) {
    const Delivery& c = GetParam();
    void* lib = Load("BRCALL");
    ASSERT_NE(lib, nullptr);
    auto service = Sym<const BRCALL_SERVICE* (*)()>(lib, "BRCALL_GetService");
    auto install = SYM(lib, BRCALL_InstallHost);
    auto set_print = SYM(lib, BRCALL_SetPrint);
    ASSERT_TRUE(service && install && set_print);
    PanelLog log;
    std::vector<std::string> printed;
    if (c.host) install(0x700, &Panel, &Error, &log);
    if (c.print) set_print(&OnPrint, &printed);
    // Capturing just around the three calls leaves out holding only what they print.
    testing::internal::CaptureStdout();
    service()->PanelMessage("Archiving started", "KELDA", 2);
    service()->Progress("Kelda: Configuration files reading");
    service()->ReportError("bad key", "KELDA");
    const std::string out = testing::internal::GetCapturedStdout();
    // The hooks are cleared before the checks, while log and printed are still alive.
    set_print(nullptr, nullptr);
    install(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(log.lines, c.host_got);
    EXPECT_EQ(printed, c.printed);
}

const std::vector<std::string> kHostGot = {"KELDA|Archiving started|2", "error KELDA|bad key"};
const std::vector<std::string> kAllPrinted = {
    "panel:Archiving started", "progress:Kelda: Configuration files reading", "error:bad key"};

// NoHost prints all three lines with a "BRCALL <kind>: " prefix; HostPanel prints only the
// progress text, because the host takes the panel message and the error; whenever a print function
// is installed, stdout stays empty and it gets all three, even alongside a host.
INSTANTIATE_TEST_SUITE_P(
    Calls, BrcallDelivery,
    ::testing::Values(Delivery{"NoHost",
                               false,
                               false,
                               "BRCALL panel: Archiving started\n"
                               "BRCALL progress: Kelda: Configuration files reading\n"
                               "BRCALL error: bad key\n",
                               {},
                               {}},
                      Delivery{"HostPanel",
                               true,
                               false,
                               "BRCALL progress: Kelda: Configuration files reading\n",
                               kHostGot,
                               {}},
                      Delivery{"HostAndPrintFunction", true, true, "", kHostGot, kAllPrinted},
                      Delivery{"PrintFunctionAlone", false, true, "", {}, kAllPrinted}),
    [](const ::testing::TestParamInfo<Delivery>& info) { return std::string(info.param.name); });

TEST_F(HostLib, ZaverazWatchdogIsOverdueAtExactlyItsTimeout) {
    void* lib = Load("ZAVERAZ");
    ASSERT_NE(lib, nullptr);
    auto create = SYM(lib, ZAVERAZDOGCREATE);
    auto on = SYM(lib, ZAVERAZDOGON);
    auto off = SYM(lib, ZAVERAZDOGOFF);
    auto set = SYM(lib, ZAVERAZDOGSET);
    auto close = SYM(lib, ZAVERAZDOGCLOSE);
    auto overdue = SYM(lib, ZAVERAZ_Overdue);
    auto tick = SYM(lib, ZAVERAZ_SetTestTick);
    ASSERT_TRUE(create && on && off && set && close && overdue && tick);
    // The test tick starts 256 below the 32-bit wrap, so base + 1000 wraps to 744 while the
    // elapsed time is still 1000.
    tick(1, 0xFFFFFF00u);  // arm just before the tick wrap
    int32_t dog = create("FileWrite", 1000);
    ASSERT_GT(dog, 0);
    EXPECT_EQ(overdue(dog), 0u);  // disarmed
    EXPECT_EQ(on(dog), 0);
    tick(1, 0xFFFFFF00u + 999);
    EXPECT_EQ(overdue(dog), 0u);
    // An elapsed time of 999 is not overdue, but exactly 1000 is, and the result is the elapsed
    // time.
    tick(1, 0xFFFFFF00u + 1000);
    EXPECT_EQ(overdue(dog), 1000u);
    // After the timeout is raised to 2000, the same tick is no longer overdue.
    EXPECT_EQ(set(dog, 2000), 0);
    EXPECT_EQ(overdue(dog), 0u);
    EXPECT_EQ(off(dog), 0);
    EXPECT_EQ(close(dog), 0);
    // Once the watchdog is closed, a second close returns -1, and so does switching it on.
    EXPECT_EQ(close(dog), -1);
    EXPECT_EQ(on(dog), -1);
    tick(0, 0);
}

TEST_F(HostLib, ZaverazShortWatchdogArmsAroundAStep) {
    void* lib = Load("ZAVERAZ");
    ASSERT_NE(lib, nullptr);
    auto create = SYM(lib, BRSHORTWATCHDOGCREATE);
    auto start = SYM(lib, BRSHORTWATCHDOGSTART);
    auto stop = SYM(lib, BRSHORTWATCHDOGSTOP);
    auto armed = SYM(lib, ZAVERAZ_Armed);
    auto name = SYM(lib, ZAVERAZ_Name);
    auto overdue = SYM(lib, ZAVERAZ_Overdue);
    auto tick = SYM(lib, ZAVERAZ_SetTestTick);
    ASSERT_TRUE(create && start && stop && armed && name && overdue && tick);
    int32_t id = create("CloseHandle");
    char buf[8];
    // The name is cut to fit the 8-byte buffer: 7 characters plus the terminator, and the call
    // still returns 1.
    EXPECT_EQ(name(id, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "CloseHa");
    tick(1, 50);
    EXPECT_EQ(start(5000, id), 0);
    EXPECT_EQ(armed(id), 1);
    // The watchdog started at tick 50, so at 5050 the elapsed time is 5000, which equals its
    // timeout.
    tick(1, 5050);
    EXPECT_EQ(overdue(id), 5000u);
    EXPECT_EQ(stop(id), 0);
    EXPECT_EQ(armed(id), 0);
    EXPECT_EQ(overdue(id), 0u);
    tick(0, 0);
}

TEST(LibraryTest, FileNameIsLowerCaseWithPrefixAndSuffix) {
    // The name is lowercased and given the "lib" prefix and ".so" suffix, and an unknown name
    // loads as nullptr.
    EXPECT_EQ(platform::LibraryFileName("DiZuDoz"), "libdizudoz.so");
    EXPECT_EQ(platform::LoadLibraryByName("NoSuchKeldaLibrary"), nullptr);
}

}  // namespace
