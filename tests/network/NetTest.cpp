// The protocol framework: the command table, question and answer lengths,
// name fields, the server's step over one question, the client's walk over
// an answer stream, the log gates, the tag ids and the link waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/Chan.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "network/Cli.h"
#include "network/Net.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "variables/GrpNet.h"

namespace {

using namespace kelda;
using Bytes = std::vector<uint8_t>;

// Program-log lines that hold the text.
int Lines(const kelda_test::LogCapture& log, const std::string& text) {
    // Counts matching lines, not occurrences: a line that holds the text twice counts once, so an
    // expected 1 means exactly one line mentions it.
    int n = 0;
    for (const std::string& l : log.LogLines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Every test starts from a freshly built command table; the refusal test below depends on a
// rebuild putting the first objects back.
class Table : public ::testing::Test {
protected:
    void SetUp() override { NetCmdTableInit(); }
};

TEST_F(Table, EmptyCodesHoldTheOneUnknownObjectAndDeclaredCodesTheirOwn) {
    // Code 255 holds the A_UNKNOWN object and every undeclared code points at that same object, so
    // comparing a pointer with it tells declared codes from undeclared ones.
    NetCmd* unknown = NetCmdAt(255);
    ASSERT_NE(unknown, nullptr);
    EXPECT_STREQ(unknown->name, "A_UNKNOWN");
    for (int code : {7, 9, 254, 101, 128}) EXPECT_EQ(NetCmdAt(static_cast<uint8_t>(code)), unknown);
    struct Case {
        uint8_t code;
        const char* name;
        int32_t question, answer, tag;
        uint8_t utf8;
    };
    // Each row gives code, name, question header size, answer header size, tag length and the
    // UTF-8 name flag; code 51 is the only one here with a tag and a UTF-8 name.
    const Case cases[] = {{3, "Q_VARINFO4", 22, 77, 0, 0},   {0, "END", 0, 0, 0, 0},
                          {32, "A_BUFFREE", 1, 1, 0, 0},     {99, "Q_NULL", 1, 1, 0, 0},
                          {51, "QX_WVARINFO", 3, 30, 4, 1},  {66, "Q_TOPEN", 29, 533, 0, 0},
                          {84, "QX_READAGGR", 30, 8, 10, 0}, {100, "QX_XQREAD64", 16, 6, 10, 0}};
    for (const Case& c : cases) {
        NetCmd* cmd = NetCmdAt(c.code);
        ASSERT_NE(cmd, unknown) << c.name;
        EXPECT_EQ(cmd->code, c.code);
        EXPECT_STREQ(cmd->name, c.name);
        EXPECT_EQ(cmd->questionHeaderSize, c.question) << c.name;
        EXPECT_EQ(cmd->answerHeaderSize, c.answer) << c.name;
        EXPECT_EQ(cmd->tagLength, c.tag) << c.name;
        EXPECT_EQ(cmd->utf8Name, c.utf8) << c.name;
    }
    int declared = 0;
    // Code 255 maps to the unknown object itself, so it is not among the 32 counted.
    for (int code = 0; code < 256; ++code) declared += NetCmdAt(static_cast<uint8_t>(code)) != unknown;
    EXPECT_EQ(declared, 32);  // and 255 itself
}

TEST_F(Table, ASecondObjectForACodeIsRefusedAndTheFirstStays) {
    kelda_test::LogCapture log;
    NetCmd* first = NetCmdAt(1);
    // Building a NetCmd with code 1 registers it in the table; registration finds code 1 taken,
    // keeps the first object and logs the refusal.
    struct Second : NetCmd {
        Second() : NetCmd(1, "SECOND", 1, 1, 0, 0) {}
    };
    static Second* second = new Second;  // command objects live for the process
    EXPECT_EQ(NetCmdAt(1), first);
    EXPECT_NE(NetCmdAt(1), second);
    EXPECT_EQ(Lines(log, "Command object SECOND[1] already defined!"), 1);
    // A new start puts the first objects back without complaint.
    NetCmdTableInit();
    EXPECT_EQ(NetCmdAt(1), first);
    EXPECT_EQ(Lines(log, "already defined"), 1);
}

TEST_F(Table, LengthsOfQuestionsAndAnswers) {
    // For code 51 and "abc": 3 header bytes (code, tag length, type) + 4 tag bytes + 3 name bytes
    // + the zero byte = 11; the trailing 0xEE is not part of the question.
    EXPECT_EQ(NetCmdAt(51)->QuestionSize("abc"), 11);
    const Bytes wvarinfo = {51, 4, 'D', 1, 2, 3, 4, 'a', 'b', 'c', 0, 0xEE};
    EXPECT_EQ(NetCmdAt(51)->QuestionLength(PacketIn(wvarinfo.data(), wvarinfo.size())), 11);
    // The name is scanned only up to the received bytes.
    EXPECT_EQ(NetCmdAt(51)->QuestionLength(PacketIn(wvarinfo.data(), 10)), -1);
    struct Case {
        const char* what;
        Bytes packet;
        uint8_t code;
        int32_t question;
        int32_t answer;
        int32_t exact_answer;
    };
    // For code 20, byte 1 is the tag length: a 10-byte tag gives a question of 6 + 10 = 16 and an
    // answer of 4 + 10 = 14. The exact form refuses the 12-byte tag (-1) while the plain form
    // follows the byte. Classic codes take their lengths from the table alone, so a cut-short seek
    // still gets its 529-byte answer; an unknown code is answered with two bytes.
    const std::vector<Case> cases = {
        {"close with its tag", Bytes{20, 10, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20, 16, 14, 14},
        {"close with a longer tag is echoed whole",
         Bytes{20, 12, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20, 18, 16, -1},
        {"close with a short tag", Bytes{20, 3, 1, 2, 3, 4, 0, 0, 0}, 20, -1, -1, -1},
        {"tag past the bytes", Bytes{20, 10, 1, 2, 3, 4, 0}, 20, -1, 14, 14},
        {"no tag byte", Bytes{20}, 20, -1, -1, -1},
        {"classic close", Bytes{4, 1, 0, 2, 0, 3, 0, 9, 0}, 4, 9, 9, 9},
        {"classic seek cut short", Bytes{8, 1, 0, 2}, 8, -1, 529, 529},
        {"unknown code", Bytes{7}, 7, 1, 2, 2},
    };
    for (const Case& c : cases) {
        const PacketIn in(c.packet.data(), c.packet.size());
        EXPECT_EQ(NetCmdAt(c.code)->QuestionLength(in), c.question) << c.what;
        EXPECT_EQ(NetCmdAt(c.code)->AnswerLength(in), c.answer) << c.what;
        EXPECT_EQ(NetCmdAt(c.code)->AnswerLength(in, true), c.exact_answer) << c.what;
    }
}

TEST_F(Table, CopyTagEchoesCodeTagLengthAndTheWholeTag) {
    // The question is code 20, tag length 12, four bytes the answer does not take, then the 12 tag
    // bytes A0 to AB; the answer needs 4 + 12 = 16 bytes.
    Bytes question = {20, 12, 9, 9, 9, 9};
    for (uint8_t i = 0; i < 12; ++i) question.push_back(static_cast<uint8_t>(0xA0 + i));
    Bytes answer(16, 0);
    NetCmdAt(20)->CopyTag(answer.data(), question.data());
    EXPECT_EQ(answer[0], 20);
    EXPECT_EQ(answer[1], 12);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(answer[4 + i], 0xA0 + i);
    EXPECT_EQ(answer[2], 0);  // the status stays the command's
}

TEST(NameField, SixteenCharactersFillItUnterminatedAndReadBackWhole) {
    uint8_t record[40];
    std::memset(record, 0xFF, sizeof record);
    // The field is 16 bytes wide: a 16-character name fills it without a zero byte, and the 0xFF
    // left at record[24] shows the write stops at the field's end.
    PutNameField(record + 8, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(std::memcmp(record + 8, "ABCDEFGHIJKLMNOP", 16), 0);
    EXPECT_EQ(record[24], 0xFF);  // nothing written behind the field
    EXPECT_EQ(NameFieldText(record + 8), "ABCDEFGHIJKLMNOP");
    // A shorter name is zero-filled to the field's end, from record[10] through record[23].
    PutNameField(record + 8, "AB");
    EXPECT_EQ(record[10], 0);
    EXPECT_EQ(record[23], 0);
    EXPECT_EQ(NameFieldText(record + 8), "AB");
    // A name cut at 16 bytes keeps whole characters: 15 x 'a' and 'ż' (2 bytes).
    PutNameField(record + 8, "aaaaaaaaaaaaaaa\xC5\xBC");
    EXPECT_EQ(NameFieldText(record + 8), "aaaaaaaaaaaaaaa");
    // Link-record readers trim blanks; one form drops a single trailing dot.
    PutNameField(record + 8, "  KELDA. ");
    EXPECT_EQ(LinkNameToStr(record + 8), "KELDA.");
    EXPECT_EQ(LinkNameToStrNoDot(record + 8), "KELDA");
    EXPECT_EQ(LinkNameToStrW(record + 8), u"KELDA.");
}

TEST(NameField, LinkRecordTextNamesIdClientAndResource) {
    Bytes r(70, 0);
    r[1] = 0x39;
    r[2] = 0x30;  // 12345
    // The station name sits at offset 8 and the resource at offset 40; the text joins id, station
    // and resource as "id:STATION\RESOURCE".
    PutNameField(&r[8], "STATION");
    PutNameField(&r[40], "GRP");
    EXPECT_EQ(LinkRecordText(PacketIn(r.data(), r.size())), "12345:STATION\\GRP");
    // A short record names only what it holds.
    EXPECT_EQ(LinkRecordText(PacketIn(r.data(), 30)), "12345:STATION\\");
}

// --- Server step ----------------------------------------------------------------------------

class TestCli : public CLI {
public:
    // This text is what the server's log lines name the client by, as in "Srv(Cli1): Cli1 ...".
    TestCli() { logText = "Cli1"; }
};

// The questions go behind 3 zero header bytes, so reading and writing start after a 3-byte stream
// header and Answers drops the first 3 send bytes. NetStepBuffers points into this object's own
// vectors, so a Step must not be copied or its vectors resized without re-pointing b.
struct Step {
    explicit Step(Bytes questions, int32_t capacity = 64) : send(static_cast<size_t>(capacity), 0) {
        received = Bytes(3, 0);
        received.insert(received.end(), questions.begin(), questions.end());
        b.received = received.data();
        b.receivedLength = static_cast<int32_t>(received.size());
        b.send = send.data();
        b.sendCapacity = capacity;
    }
    // One call handles at most one question and returns what became of it.
    int32_t Run() { return NetServerStep(&cli, &b); }
    Bytes Answers() const { return Bytes(send.begin() + 3, send.begin() + b.writePos); }
    TestCli cli;
    Bytes received;
    Bytes send;
    NetStepBuffers b;
};

class ServerStep : public Table {};

TEST_F(ServerStep, UnknownCodeAnswers255CodeAndDropsTheRestOfTheRecord) {
    kelda_test::LogCapture log;
    Step s({7, 99, 99});
    // After an unknown code the server cannot know where the next question starts, so readPos
    // jumps to the end of the record.
    EXPECT_EQ(s.Run(), kExecUnknown);
    EXPECT_EQ(s.Answers(), (Bytes{255, 7}));
    EXPECT_EQ(s.b.readPos, s.b.receivedLength);  // the two Q_NULL are not run as questions
    EXPECT_EQ(s.Run(), kExecNoQuestion);
    EXPECT_EQ(Lines(log, "Srv(Cli1): Cli1 Unknown command 07"), 1);
}

TEST_F(ServerStep, CodesWithoutAServerBodyAnswerNothing) {
    for (uint8_t code : {3, 19}) {
        kelda_test::LogCapture log;
        // A 30-byte question with a 4-byte tag, then a Q_NULL that is dropped with it because
        // readPos reaches the end of the record.
        Bytes q(30, 0);
        q[0] = code;
        q[1] = 4;
        q.push_back(99);
        Step s(q, 200);
        EXPECT_EQ(s.Run(), kExecNoBody) << int(code);
        EXPECT_TRUE(s.Answers().empty());
        EXPECT_EQ(s.b.readPos, s.b.receivedLength);
        char line[64];
        std::snprintf(line, sizeof line, "Srv(Cli1): ! Cli1 Unknown command %02X", code);
        EXPECT_EQ(Lines(log, line), 1) << line;
    }
}

TEST_F(ServerStep, Code2IsRewrittenTo66) {
    kelda_test::LogCapture log;
    Bytes q(29, 0);
    q[0] = 2;
    Step s(q, 1200);
    s.Run();
    // The rewrite happens in the received buffer itself; index 3 is the first question byte after
    // the header.
    EXPECT_EQ(s.received[3], 66);
    // Answered in the Q_TOPEN layout: 21 bytes, no variable of that name.
    ASSERT_EQ(s.Answers().size(), 21u);
    EXPECT_EQ(s.Answers()[0], 66);
    // The status is read little-endian from answer bytes 7 and 8.
    EXPECT_EQ(static_cast<int16_t>(s.Answers()[7] | s.Answers()[8] << 8), -104);
}

TEST_F(ServerStep, QNullIsAnsweredAndTheStepEndsAtTheRecordsOwnLength) {
    Step s({99, 99});
    // Bytes behind the record, left from an earlier and longer one.
    s.received.insert(s.received.end(), {99, 99, 99});
    // The insert may reallocate, so b.received is pointed at the new storage; receivedLength stays
    // 5, so the three extra 99s lie outside the record and the third Run finds no question.
    s.b.received = s.received.data();
    EXPECT_EQ(s.Run(), kExecDone);
    EXPECT_EQ(s.Run(), kExecDone);
    EXPECT_EQ(s.Run(), kExecNoQuestion);
    EXPECT_EQ(s.Answers(), (Bytes{99, 99}));
    // A zero byte ends the record too.
    Step z({99, 0, 99});
    EXPECT_EQ(z.Run(), kExecDone);
    EXPECT_EQ(z.Run(), kExecNoQuestion);
}

TEST_F(ServerStep, MalformedQuestionsDropTheRestAndSayWhy) {
    struct Case {
        const char* what;
        Bytes question;
        int32_t capacity;
    };
    // Code 4 needs 9 bytes but only 5 arrive; code 8's answer is 529 bytes, more than a 500-byte
    // buffer can ever hold. In each case nothing is written: writePos stays at the header and the
    // rest of the record is dropped.
    const std::vector<Case> cases = {
        {"past the received end", Bytes{4, 1, 0, 1, 0}, 64},
        {"tag shorter than declared", Bytes{20, 3, 1, 2, 3, 4, 5, 6, 7, 99}, 64},
        {"UTF-8 name without its zero byte", Bytes{51, 4, 'D', 1, 2, 3, 4, 'a', 'b'}, 64},
        {"answer larger than an empty send buffer", Bytes{8, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}, 500},
    };
    for (const Case& c : cases) {
        kelda_test::LogCapture log;
        Step s(c.question, c.capacity);
        EXPECT_EQ(s.Run(), kExecMalformed) << c.what;
        EXPECT_EQ(s.b.readPos, s.b.receivedLength) << c.what;
        EXPECT_EQ(s.b.writePos, kStreamHeader) << c.what;
        EXPECT_EQ(Lines(log, "Malformed question"), 1) << c.what;
    }
}

TEST_F(ServerStep, TwoBytesStayFreeForBufFreeAndEnd) {
    // 3 header bytes + one Q_NULL answer + 2: capacity 6 is not enough, 7 is.
    Step tight({99, 99}, 7);
    EXPECT_EQ(tight.Run(), kExecDone);
    EXPECT_EQ(tight.b.writePos, 4);
    EXPECT_EQ(tight.Run(), kExecNoRoom);  // 4 + 1 + 2 is not below 7
    EXPECT_EQ(tight.b.readPos, 4);         // the question waits
    // An unknown code's answer is 2 bytes: 3 + 2 + 2 = 7 is not below 7, so even an empty buffer
    // cannot take it and the step reports a malformed question rather than no room.
    Step unknown({7}, 7);
    EXPECT_EQ(unknown.Run(), kExecMalformed);  // 2 answer bytes never fit
}

// --- Client walk ----------------------------------------------------------------------------

class TestGroup : public GrpNet {
public:
    explicit TestGroup(const char* name) : GrpNet(nullptr, name) {}
    // Counts how often the walk asks the group for data, in place of a real request.
    void RequestData() override { ++requests; }
    int requests = 0;
};

// Counts the calls of the merge_wake hook; ClientWalk installs it in SetUp and puts the saved hook
// back in TearDown.
std::atomic<int> g_merge_wakes{0};
void CountMergeWake() {
    g_merge_wakes.fetch_add(1);
}

class ClientWalk : public Table {
protected:
    void SetUp() override {
        Table::SetUp();
        saved_ = Hooks().merge_wake;
        Hooks().merge_wake = &CountMergeWake;
        g_merge_wakes.store(0);
    }
    void TearDown() override { Hooks().merge_wake = saved_; }
    // The answers go behind the 3-byte stream header {6, 1, 0}; the result is false when the walk
    // stopped on an answer that does not fit.
    static bool Walk(GrpNet* g, Bytes answers) {
        Bytes record = {6, 1, 0};
        record.insert(record.end(), answers.begin(), answers.end());
        return NetClientWalk(g, record.data(), static_cast<int32_t>(record.size()));
    }
    void (*saved_)() = nullptr;
};

TEST_F(ClientWalk, EndAtByte3EndsAtOnce) {
    TestGroup g("WALK1");
    // END at the first answer byte stops the walk before A_BUFFREE is read, so serverReady stays
    // 0; the one wake is for END itself.
    EXPECT_TRUE(Walk(&g, {0, 32}));
    EXPECT_EQ(g.serverReady, 0);
    EXPECT_EQ(g_merge_wakes.load(), 1);
}

TEST_F(ClientWalk, BufFreeSetsServerReadyAndAsksForDataWhenWanted) {
    TestGroup g("WALK2");
    g.questionSent = 1;
    g.dataRequested = 1;
    // A_BUFFREE sets serverReady and clears questionSent, and because dataRequested was set,
    // RequestData runs once.
    EXPECT_TRUE(Walk(&g, {32, 0}));
    EXPECT_EQ(g.serverReady, 1);
    EXPECT_EQ(g.questionSent, 0);
    EXPECT_EQ(g.requests, 1);
    EXPECT_EQ(g_merge_wakes.load(), 2);  // one for each answer read, END too
}

TEST_F(ClientWalk, AFullStreamWithoutEndEndsAtItsLength) {
    TestGroup g("WALK3");
    // Two Q_NULL answers and an A_BUFFREE with no END: the walk stops at the record's length after
    // three wakes and leaves the link as it was.
    EXPECT_TRUE(Walk(&g, {99, 99, 32}));
    EXPECT_EQ(g.serverReady, 1);
    EXPECT_EQ(g_merge_wakes.load(), 3);
    EXPECT_NE(g.linkState, GrpNet::kLinkRelink);
}

TEST_F(ClientWalk, AnAnswerNotWhollyInsideStopsTheWalkAndRelinks) {
    struct Case {
        const char* what;
        Bytes answers;
        int wakes;
    };
    // The first case reads a Q_NULL (one wake) and then finds A_UNKNOWN without its code byte; in
    // the two extended cases the first answer already fails, so no wake happens. Each failure logs
    // one line and marks the link for relinking.
    const std::vector<Case> cases = {
        {"A_UNKNOWN cut short", Bytes{99, 255}, 1},
        {"extended answer with another tag length", Bytes{20, 12, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0},
        {"extended answer past the end", Bytes{20, 10, 0, 0, 1}, 0},
    };
    for (const Case& c : cases) {
        kelda_test::LogCapture log;
        g_merge_wakes.store(0);
        TestGroup g("WALK4");
        g.serverReady = 0;
        EXPECT_FALSE(Walk(&g, c.answers)) << c.what;
        EXPECT_EQ(g.linkState, GrpNet::kLinkRelink) << c.what;
        EXPECT_EQ(g_merge_wakes.load(), c.wakes) << c.what;
        EXPECT_EQ(Lines(log, "does not fit the"), 1) << c.what;
    }
}

TEST_F(ClientWalk, UnknownAnswerNamesTheCodeAndItsObject) {
    kelda_test::LogCapture log;
    TestGroup g("WALK5");
    // Two A_UNKNOWN answers, for codes 1 and 7: the log names the table's object, and undeclared
    // code 7 gets empty parentheses.
    EXPECT_TRUE(Walk(&g, {255, 1, 255, 7, 0}));
    EXPECT_EQ(Lines(log, "A_UNKNOWN Cmd=01(Q_VARINFO)"), 1);
    EXPECT_EQ(Lines(log, "A_UNKNOWN Cmd=07()"), 1);
}

// --- Gates -------------------------------------------------------------------------------------

TEST(Gates, TruthTableOfNTAndV) {
    // netDiag, netDebug, chanDiag, traced -> N, T, V
    struct Row {
        bool diag, debug, chan, traced, n, t, v;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0}, {0, 0, 1, 0, 0, 1, 0}, {0, 0, 1, 1, 0, 1, 1},
        {0, 1, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 1, 1}, {0, 1, 1, 0, 0, 1, 0}, {0, 1, 1, 1, 0, 1, 1},
        {1, 0, 0, 0, 1, 1, 1}, {1, 0, 0, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 1, 1}, {1, 0, 1, 1, 1, 1, 1},
        {1, 1, 0, 0, 1, 1, 1}, {1, 1, 0, 1, 1, 1, 1}, {1, 1, 1, 0, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1},
    };
    // Read from the rows: netDiag opens all three gates; without it N stays shut, T opens with
    // chanDiag or with netDebug on a traced line, and V needs a traced line with chanDiag or
    // netDebug.
    for (const Row& r : rows) {
        const NetSwitches s{r.diag, r.debug, r.chan};
        const std::string row = std::to_string(r.diag) + std::to_string(r.debug) +
                                std::to_string(r.chan) + std::to_string(r.traced);
        EXPECT_EQ(NetGateOpen(NetGate::kN, s, r.traced), r.n) << row;
        EXPECT_EQ(NetGateOpen(NetGate::kT, s, r.traced), r.t) << row;
        EXPECT_EQ(NetGateOpen(NetGate::kV, s, r.traced), r.v) << row;
    }
}

TEST(Gates, LinesWithoutAVariableCountAsTracedAndFollowTheSwitches) {
    Settings().chan_diag.Set(1);
    // A null variable or channel counts as traced, so with chan_diag set V and T open while N
    // stays shut; clearing chan_diag shuts V again.
    EXPECT_TRUE(NetGateOpen(NetGate::kV, static_cast<const VAR*>(nullptr)));
    EXPECT_TRUE(NetGateOpen(NetGate::kT, static_cast<const CHAN*>(nullptr)));
    EXPECT_FALSE(NetGateOpen(NetGate::kN, static_cast<const VAR*>(nullptr)));
    Settings().chan_diag.Set(0);
    EXPECT_FALSE(NetGateOpen(NetGate::kV, static_cast<const VAR*>(nullptr)));
}

// --- Tags -----------------------------------------------------------------------------------

TEST(Tags, AChannelIdNamesOneUseOfTheChannel) {
    static CHAN* chan = new CHAN(nullptr, 0);  // channels live for the process
    // The id holds only while the channel has users and its ChanVer is unchanged; raising ChanVer
    // or dropping users to 0 makes the old id map to nothing, and id 0 never maps to a channel.
    chan->users.store(1);
    const uint32_t id = ChanTagId(chan);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(ChanTagId(chan), id);
    EXPECT_EQ(ChanOfTagId(id), chan);
    chan->ChanVer.fetch_add(1);  // closed and taken again
    EXPECT_EQ(ChanOfTagId(id), nullptr);
    const uint32_t again = ChanTagId(chan);
    EXPECT_NE(again, id);
    EXPECT_EQ(ChanOfTagId(again), chan);
    chan->users.store(0);
    EXPECT_EQ(ChanOfTagId(again), nullptr);
    EXPECT_EQ(ChanOfTagId(0), nullptr);
}

TEST(Tags, AVariableKeepsItsIdUntilForgotten) {
    VAR* var = reinterpret_cast<VAR*>(static_cast<uintptr_t>(0x1000));  // only its address is used
    const uint32_t id = VarTagId(var);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(VarTagId(var), id);
    EXPECT_EQ(VarOfTagId(id), var);
    // Forgetting drops the mapping; a null variable always gets id 0.
    ForgetVarTag(var);
    EXPECT_EQ(VarOfTagId(id), nullptr);
    EXPECT_EQ(VarTagId(nullptr), 0u);
}

// --- Link waits -------------------------------------------------------------------------------

class LinkWait : public ::testing::Test {
protected:
    void TearDown() override { SetStopPhase(0); }
    // A 70-byte link record with id 5, station "ST" and resource "GRP", which the wait log lines
    // show as "5:ST\GRP".
    Bytes record = [] {
        Bytes r(70, 0);
        r[1] = 5;
        PutNameField(&r[8], "ST");
        PutNameField(&r[40], "GRP");
        return r;
    }();
    PacketIn Record() const { return PacketIn(record.data(), record.size()); }
    static int64_t Ms(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - since)
            .count();
    }
};

TEST_F(LinkWait, EndsAtItsTimeOutWithALine) {
    kelda_test::LogCapture log;
    platform::Event event(false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForLinkEvent("Owner", Record(), &event, 300), kWaitTimeout);
    // 290 instead of 300 leaves room for the timer's granularity; once the event is set the same
    // wait returns at once, and no event at all fails.
    EXPECT_GE(Ms(start), 290);
    EXPECT_EQ(Lines(log, "WAIT: WaitForEvent(Owner(5:ST\\GRP)) time-out"), 1);
    event.Set();
    EXPECT_EQ(WaitForLinkEvent("Owner", Record(), &event, 300), kWaitObject0);
    EXPECT_EQ(WaitForLinkEvent("Owner", Record(), nullptr, 300), kWaitFailed);
}

TEST_F(LinkWait, PhaseThreeEndsAWaitWithoutLimit) {
    kelda_test::LogCapture log;
    platform::Event event(false, false);
    SetStopPhase(3);
    const auto start = std::chrono::steady_clock::now();
    // An infinite limit still ends once stop phase 3 is set, well within 2.5 s.
    EXPECT_EQ(WaitForLinkEvent("Owner", Record(), &event, platform::kInfinite), kWaitTimeout);
    EXPECT_LT(Ms(start), 2500);
}

TEST_F(LinkWait, TheLoopStopsRepeatingOnceStoppingHasBegun) {
    kelda_test::LogCapture log;
    platform::Event event(false, false);
    SetStopPhase(1);
    const auto start = std::chrono::steady_clock::now();
    // A library that never completes: one last wait, then the loop gives up.
    EXPECT_EQ(WaitForLinkEventLoop("Server::AcceptLink", Record(), &event, 200), kWaitTimeout);
    EXPECT_LT(Ms(start), 2000);
    EXPECT_EQ(Lines(log, "time-out"), 1);
    // Running, the loop goes on waiting until the completion comes.
    SetStopPhase(0);
    // The event comes after 450 ms, past two 200 ms waits, so the loop must repeat at least twice
    // before it succeeds.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        event.Set();
    });
    EXPECT_EQ(WaitForLinkEventLoop("Server::AcceptLink", Record(), &event, 200), kWaitObject0);
    late.join();
}

TEST_F(LinkWait, ALateCompletionWritesIntoALiveCall) {
    auto event = std::make_shared<platform::Event>(false, false);
    std::shared_ptr<LinkCall> call = LinkCall::Make(event, record.data(), 10);
    // Taken marks the call as held by the library, which keeps it alive after the waiter lets go,
    // as the weak_ptr below shows.
    call->Taken();
    BrlinkEvent* completion = call->Completion();
    uint16_t* status = call->Status();
    EXPECT_EQ(*status, BRLINK_STATUS_PENDING);
    // The waiter gave up and went.
    std::weak_ptr<LinkCall> watch = call;
    call.reset();
    ASSERT_FALSE(watch.expired());
    // The library completes: status word, then the event.
    __atomic_store_n(status, uint16_t{0}, __ATOMIC_RELEASE);
    completion->set(completion);
    EXPECT_TRUE(event->Wait(0));
    EXPECT_TRUE(watch.expired());  // the completion let it go
    // A call the library refused is let go at once.
    std::shared_ptr<LinkCall> refused = LinkCall::Make(nullptr, nullptr, 0);
    refused->Taken();
    std::weak_ptr<LinkCall> gone = refused;
    // NotTaken drops the library's hold, so resetting the last shared_ptr frees the call.
    refused->NotTaken();
    refused.reset();
    EXPECT_TRUE(gone.expired());
}

}  // namespace
