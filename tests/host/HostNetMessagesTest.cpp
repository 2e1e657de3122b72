// What a user of two stations hears when the network link cannot work as
// configured: each message reaches the panel (kelda-host prints it) and the
// archive's log, and names the setting and where it came from.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DocText.h"
#include "HostProcess.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;

// A socket listening on a port of 127.0.0.1 that it chose: the port stays
// taken while the object lives.
class TakenPort {
public:
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = std::to_string(ntohs(a.sin_port));
    }
    ~TakenPort() { ::close(fd_); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    const std::string& Port() const { return port_; }

private:
    int fd_ = -1;
    std::string port_;
};

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The panel's lines (kelda-host prints them as "[panel] text") that hold the
// text.
int PanelLines(const std::string& output, const std::string& what) {
    std::istringstream in(output);
    int n = 0;
    for (std::string l; std::getline(in, l);)
        n += l.rfind("[panel] ", 0) == 0 && l.find(what) != std::string::npos ? 1 : 0;
    return n;
}

// The example's station BETA alone in a temporary folder: its [BRLINK]
// section is what the test makes of it.
class LinkMessages : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string copied = host_test::CopyNetworkExample(dir.path());
        ASSERT_TRUE(copied.empty()) << copied;
        ini = dir.path() + "/beta/brem.ini";
    }

    // BETA's configuration up to its [BRLINK] section, then the lines given
    // (none: no section at all).
    void SetLinkSection(const std::vector<std::string>& lines) {
        std::ifstream in(ini);
        std::string text, l;
        while (std::getline(in, l) && l != "[BRLINK]") text += l + "\n";
        in.close();
        for (const std::string& line : lines) text += line + "\n";
        std::ofstream(ini, std::ios::trunc) << text;
    }

    // The line number of the text in BETA's configuration (0: none).
    int LineOf(const std::string& text) const {
        std::ifstream in(ini);
        std::string l;
        for (int n = 1; std::getline(in, l); ++n)
            if (l.find(text) != std::string::npos) return n;
        return 0;
    }

    // Starts and stops BETA with the environment given; its output.
    std::string RunBeta(const std::vector<std::string>& env) {
        Child beta({host_test::HostProgram(), "--seconds", "0", ini}, env);
        EXPECT_TRUE(beta.Started());
        beta.Drain(60000);
        EXPECT_EQ(beta.Wait(), 0) << beta.Text();
        return beta.Text();
    }

    std::string Log() const {
        std::ifstream in(dir.path() + "/beta/kelda.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    kelda_test::TempDir dir;
    std::string ini;
};

// A port already taken, peers written wrong, a key the link does not know and
// a peer of the station's own name, from the environment and from the [BRLINK]
// section.
TEST_F(LinkMessages, SettingsTheLinkCannotUseAreReportedWithTheirSource) {
    TakenPort taken;
    ASSERT_FALSE(taken.Port().empty());
    const std::string busy = "127.0.0.1:" + taken.Port();
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> section;  // the [BRLINK] lines
        const char* key;                   // the line of the section named
        std::string message;
    };
    const std::string own = "BRLINK_STATION = BETA";
    const std::vector<Case> cases = {
        {"taken port, environment", {"BRLINK_LISTEN=" + busy}, {"[BRLINK]", own},
         nullptr,
         "brlink: cannot listen on " + busy + " (BRLINK_LISTEN from the environment): Address already in use"},
        {"taken port, section", {}, {"[BRLINK]", own, "BRLINK_LISTEN = " + busy},
         "BRLINK_LISTEN",
         "brlink: cannot listen on " + busy + " (BRLINK_LISTEN in the [BRLINK] section of " + ini + ", line "},
        {"bad peer, environment", {"BRLINK_PEERS=ALPHA 127.0.0.1:47670", "BRLINK_LISTEN=127.0.0.1:0"},
         {"[BRLINK]", own}, nullptr,
         "brlink: bad peer ALPHA 127.0.0.1:47670 (BRLINK_PEERS from the environment)"},
        {"bad peer, section", {"BRLINK_LISTEN=127.0.0.1:0"},
         {"[BRLINK]", own, "BRLINK_PEERS = ALPHA=127.0.0.1:47670, GAMMA:127.0.0.1:47671"}, "BRLINK_PEERS",
         "brlink: bad peer GAMMA:127.0.0.1:47671 (BRLINK_PEERS in the [BRLINK] section of " + ini + ", line "},
        {"misspelt key, section", {"BRLINK_LISTEN=127.0.0.1:0"},
         {"[BRLINK]", own, "BRLINK_BUFER = 512"}, "BRLINK_BUFER",
         "brlink: unknown key \"BRLINK_BUFER\" (in the [BRLINK] section of " + ini + ", line "},
        {"own name, environment", {"BRLINK_STATION=ALPHA", "BRLINK_LISTEN=127.0.0.1:0"},
         {"[BRLINK]", own, "BRLINK_PEERS = ALPHA=127.0.0.1:47670"}, "BRLINK_PEERS",
         "names a station ALPHA at 127.0.0.1:47670, and this station has the same name "
         "(BRLINK_STATION from the environment)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLinkSection(c.section);
        std::filesystem::remove(dir.path() + "/beta/kelda.log");
        const std::string out = RunBeta(c.env);
        std::string message = c.message;
        if (c.key != nullptr) {
            const int line = LineOf(std::string(c.key) + " =");
            ASSERT_GT(line, 0);
            if (message.back() == ' ') message += std::to_string(line) + ")";
        }
        // On the panel and in the archive's log, once.
        EXPECT_EQ(PanelLines(out, message), 1) << out;
        EXPECT_EQ(Count(Log(), message), 1) << Log();
    }
}

// Network groups declared while the link is switched off: every read of them
// would wait in vain, so the start says so once, with the reason.
TEST_F(LinkMessages, NetworkGroupsWithoutTheLinkAreReportedAtTheStart) {
    const struct {
        const char* what;
        std::vector<std::string> section;
        std::vector<std::string> env;
        std::string reason;
    } cases[] = {
        {"no section", {}, {}, "no [BRLINK] section, or an empty one, in " + ini},
        {"empty section", {"[BRLINK]"}, {}, "no [BRLINK] section, or an empty one, in " + ini},
        {"switched off", {"[BRLINK]", "NO_BRLINK = YES"}, {}, "NO_BRLINK = YES in the [BRLINK] section of " + ini},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLinkSection(c.section);
        std::filesystem::remove(dir.path() + "/beta/kelda.log");
        const std::string out = RunBeta(c.env);
        const std::string message =
            "The network groups G cannot be read: the network link is off (" + c.reason + ")";
        EXPECT_EQ(PanelLines(out, message), 1) << out;
        EXPECT_EQ(Count(Log(), message), 1) << Log();
    }
}

// A find that no station answers names the stations it asked and where.
TEST_F(LinkMessages, AFindWithoutAnswerNamesTheStationsAsked) {
    TakenPort silent;  // listens, never answers
    ASSERT_FALSE(silent.Port().empty());
    // The find gives up after a second.
    ASSERT_TRUE(host_test::SetIniLine(dir.path() + "/beta", "LogFile",
                                      "LogFile = kelda.log\nServerProfileTimeOut = 1"));
    // The read waits for its server longer than the test waits for the
    // find's line: a loaded sanitizer build takes a minute or more to start
    // the archive and get to the find, and the line ends the run.
    Child beta({host_test::HostProgram(), "--seconds", "0", "--read-back", "--read", "FLOW", ini},
               {"BRLINK_PEERS=ALPHA=127.0.0.1:" + silent.Port(), "BRLINK_LISTEN=127.0.0.1:0",
                "KELDA_READ_BACK_WAIT=600"});
    ASSERT_TRUE(beta.Started());
    const bool told = beta.WaitForLine("[panel] Client: FindServer(KELDA\\G) asked", 300000);
    beta.Kill(SIGKILL);
    beta.Wait();
    ASSERT_TRUE(told) << beta.Text();
    const std::string line = beta.Output().back();
    EXPECT_NE(line.find("ALPHA at 127.0.0.1:" + silent.Port()), std::string::npos) << line;
    EXPECT_NE(line.find("BETA (this station) at 127.0.0.1:"), std::string::npos) << line;
    EXPECT_TRUE(beta.HasLine("[panel] Client: No answer for FindServer(KELDA\\G)")) << beta.Text();
}

// The README's text of the two stations.
std::string TwoStationsText() {
    return doc_test::Section(doc_test::ReadText(host_test::SourceDir() + "/README.md"),
                             "## Two stations");
}

// The printed lines with every occurrence of each key replaced by its value.
std::vector<std::string> Replaced(const std::vector<std::string>& lines,
                                  const std::vector<std::pair<std::string, std::string>>& with) {
    std::vector<std::string> out;
    for (std::string l : lines) {
        for (const auto& [from, to] : with)
            for (size_t at; !from.empty() && (at = l.find(from)) != std::string::npos;)
                l.replace(at, from.size(), to);
        out.push_back(l);
    }
    return out;
}

// A panel line that holds the quote's parts between its "..." in order.
bool PrintsQuote(const std::vector<std::string>& lines, const std::string& quote) {
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        const size_t dots = quote.find("...", from);
        parts.push_back(
            quote.substr(from, dots == std::string::npos ? std::string::npos : dots - from));
        if (dots == std::string::npos) break;
        from = dots + 3;
    }
    for (const std::string& l : lines) {
        if (l.rfind("[panel] ", 0) != 0) continue;
        size_t at = 8;
        bool all = true;
        for (size_t i = 0; all && i < parts.size(); ++i) {
            // The first part begins the message.
            const size_t found = l.find(parts[i], at);
            all = found != std::string::npos && (i > 0 || found == 8);
            at = all ? found + parts[i].size() : at;
        }
        if (all) return true;
    }
    return false;
}

// Two stations of one name, as the README quotes what they print: a peer
// list naming the station's own name (BETA's folder started as ALPHA), and
// a station that finds its twin through a peer of another name.
TEST_F(LinkMessages, TwoStationsOfOneNamePrintWhatTheReadmeQuotes) {
    std::vector<std::string> own_name, twin;
    for (const std::string& span : doc_test::Spans(TwoStationsText())) {
        if (span.rfind("brlink: ", 0) != 0) continue;
        if (span.find("two stations of one name") != std::string::npos) own_name.push_back(span);
        if (span.find("another station also calls itself") != std::string::npos)
            twin.push_back(span);
    }
    ASSERT_EQ(own_name.size(), 1u) << "the README quotes no peer list of the station's own name";
    ASSERT_EQ(twin.size(), 2u) << "the README quotes no twin met on the network";

    // BETA's folder as ALPHA: its peer list names ALPHA elsewhere. The
    // README's copy of the example is /tmp/network.
    {
        const std::string out = RunBeta({"BRLINK_STATION=ALPHA", "BRLINK_LISTEN=127.0.0.1:0"});
        std::istringstream in(out);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        EXPECT_TRUE(PrintsQuote(Replaced(lines, {{dir.path(), "/tmp/network"}}), own_name[0]))
            << own_name[0] << "\n"
            << out;
    }

    // ALPHA serves G; a second ALPHA (BETA's folder) reaches it as SERVER:
    // the one asked and the one asking both meet their twin.
    const uint16_t port = host_test::UnusedLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    Child alpha({host_test::HostProgram(), "--seconds", "120", dir.path() + "/alpha/brem.ini"},
                {"KELDA_COMPUTER_NAME=ALPHA", "BRLINK_LISTEN=" + at});
    ASSERT_TRUE(alpha.Started());
    ASSERT_TRUE(alpha.WaitForLine("running", 30000)) << alpha.Text();
    ASSERT_TRUE(
        host_test::SetIniLine(dir.path() + "/beta", "NetArchives", "NetArchives = G, SERVER"));
    Child second(
        {host_test::HostProgram(), "--seconds", "0", "--read-back", "--read", "FLOW", ini},
        {"BRLINK_STATION=ALPHA", "BRLINK_LISTEN=127.0.0.1:0", "BRLINK_PEERS=SERVER=" + at});
    ASSERT_TRUE(second.Started());
    second.Drain(60000);
    EXPECT_EQ(second.Wait(), 0) << second.Text();
    const bool asked = alpha.WaitForLine("another station also calls itself", 30000);
    alpha.Kill(SIGTERM);
    alpha.Drain(30000);
    EXPECT_EQ(alpha.Wait(), 0) << alpha.Text();
    ASSERT_TRUE(asked) << alpha.Text();
    // The README's port of ALPHA is 47560.
    std::vector<std::string> lines = Replaced(alpha.Output(), {{at, "127.0.0.1:47560"}});
    for (const std::string& l : Replaced(second.Output(), {{at, "127.0.0.1:47560"}}))
        lines.push_back(l);
    for (const std::string& quote : twin)
        EXPECT_TRUE(PrintsQuote(lines, quote)) << quote << "\n" << alpha.Text() << second.Text();
}

// The README's BETA command without ALPHA: its read-back gives up before the
// search is told in the log; with the README's shorter longest profile wait
// the same command's log has both lines it quotes.
TEST_F(LinkMessages, TheReadmeRecipeWithoutAlphaShowsTheUnansweredFindAsItSays) {
    const std::string text = TwoStationsText();
    std::vector<std::string> command;
    for (const std::vector<std::string>& block : doc_test::IndentedBlocks(text)) {
        for (const std::string& line : block) {
            const std::string head = "KELDA_COMPUTER_NAME=BETA $K ";
            if (!command.empty() || line.rfind(head, 0) != 0) continue;
            std::istringstream words(line.substr(head.size()));
            for (std::string w; words >> w;)
                command.push_back(w == "beta/brem.ini" ? ini : w);
        }
    }
    ASSERT_FALSE(command.empty()) << "no BETA command in the README";
    ASSERT_EQ(command.back(), ini);
    std::string setting;
    std::vector<std::string> quotes;
    for (const std::string& span : doc_test::Spans(text)) {
        if (span.rfind("ServerProfileTimeOut = ", 0) == 0) setting = span;
        if (span.rfind("Client: ", 0) == 0) quotes.push_back(span);
    }
    ASSERT_FALSE(setting.empty()) << "the README gives no setting that shows the line";
    ASSERT_EQ(quotes.size(), 2u);
    const uint16_t port = host_test::UnusedLoopbackPort();  // nobody listens there
    ASSERT_NE(port, 0);
    const std::string alpha_at = "127.0.0.1:" + std::to_string(port);
    for (const bool with_setting : {false, true}) {
        SCOPED_TRACE(with_setting ? setting : "as the recipe stands");
        if (with_setting) {
            ASSERT_TRUE(host_test::SetIniLine(dir.path() + "/beta", "LogFile",
                                              "LogFile = kelda.log\n" + setting));
        }
        std::filesystem::remove(dir.path() + "/beta/kelda.log");
        std::vector<std::string> args{host_test::HostProgram()};
        args.insert(args.end(), command.begin(), command.end());
        Child beta(args, {"KELDA_COMPUTER_NAME=BETA", "BRLINK_LISTEN=127.0.0.1:0",
                          "BRLINK_PEERS=ALPHA=" + alpha_at});
        ASSERT_TRUE(beta.Started());
        beta.Drain(60000);
        ASSERT_EQ(beta.Wait(), 0) << beta.Text();
        // BETA's own address, from the link's first line.
        std::string beta_at;
        const std::string listens = "brlink: station BETA listens on ";
        for (const std::string& l : beta.Output())
            if (beta_at.empty() && l.rfind(listens, 0) == 0) beta_at = l.substr(listens.size());
        ASSERT_FALSE(beta_at.empty()) << beta.Text();
        std::istringstream log(Log());
        std::vector<std::string> lines;
        for (std::string l; std::getline(log, l);) {
            // A log line's message as a panel line: after the source column.
            const size_t source = l.find(" KELDA ");
            if (source != std::string::npos)
                lines.push_back("[panel] " + l.substr(l.find_first_not_of(' ', source + 6)));
        }
        lines = Replaced(lines, {{alpha_at, "127.0.0.1:47560"}, {beta_at, "127.0.0.1:47561"}});
        for (const std::string& quote : quotes)
            EXPECT_EQ(PrintsQuote(lines, quote), with_setting) << quote << "\n" << Log();
    }
}

}  // namespace
