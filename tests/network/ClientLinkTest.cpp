// The client link of a network group over the link library's stand-in: the
// requests that channels and variables queue, the choice among server
// profiles, the link states against a second station (a peer server that
// accepts, rejects or stays silent), the client step's packing of questions
// into one buffer and its send flow.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/Chan.h"
#include "brlinkpeer/RawPeer.h"
#include "engine/Settings.h"
#include "host/HostProcess.h"
#include "hostlibs/HostLibPaths.h"
#include "hostlibs/brlink/brlinksim.h"
#include "network/Client.h"
#include "network/GrpLink.h"
#include "network/Net.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"
#include "variables/VarFixture.h"

namespace {

using namespace kelda;
using Bytes = std::vector<uint8_t>;

// Counts the captured log records that contain the text, so a test can check that a message was
// logged exactly once or not at all.
int Lines(const kelda_test::LogCapture& log, const std::string& text) {
    return log.CountContaining(text);
}

// Parts of the client's messages 213 to 216 (read in English) that tell
// them apart: two of them begin "Client: Resource %s of %s".
std::string Msg(int message) {
    // Any number other than 213, 214 and 215 falls to the default, so Msg(216) gives the rejection
    // fragment and the two messages that share a beginning are still told apart.
    switch (message) {
        case 213: return " disconnected";
        case 214: return "No answer for FindServer(";
        case 215: return " connected (version ";
        default: return " has rejected LinkToServer(";
    }
}

// Handle of the companion library "BRLINK", or null when it cannot be had; StartOwn then returns
// false, and teardown skips the library reset.
void* Brlink() {
    return CompanionLibrary("BRLINK");
}

template <class Fn>
Fn Sim(const char* name) {
    // Looks up the exported symbol by name and casts it to the caller's function type Fn, so the
    // caller must name the right signature, and the library must be loaded (StartOwn or Linked has
    // succeeded first).
    return reinterpret_cast<Fn>(platform::GetLibrarySymbol(Brlink(), name));
}

class ClientLinkTest : public var_test::VarTest {
protected:
    ClientLinkTest() {
        // The host library directories are added before anything loads a library, and BRLINK_OFF
        // is cleared so the link library is active in this test.
        AddHostLibDirs();
        ::unsetenv("BRLINK_OFF");
        CreateGlobalEvents();
        NetCmdTableInit();
        // Stop phase 0 lets the client callback take messages; with phase 1 a valid profile is
        // refused with 240.
        SetStopPhase(0);
        // The previous maker is kept so teardown can restore it; while this one is set, each
        // network group's Net() is a GrpLink, which NetGroup relies on.
        old_maker_ = SetGrpNetMaker(&GrpLink::Make);
        // All profile and find timings are set to 1, so a search without an answer runs out within
        // the few seconds that StepUntil waits.
        Settings().server_profile_wait.Set(1);
        Settings().server_profile_max.Set(1);
        Settings().server_profile_repeat.Set(1);
        Settings().find_server_repeat_period.Set(1);
    }
    ~ClientLinkTest() override {
        // Groups go first, which de-installs every client and drops the peer child; then the
        // library is reset and the station variables are cleared, so the next test starts from its
        // own environment.
        ForgetGroups();
        if (Brlink() != nullptr) Sim<void (*)()>("BRLINKSIM_Reset")();
        for (const char* k : {"BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS", "BRLINK_BUFFER"})
            ::unsetenv(k);
        SetGrpNetMaker(old_maker_);
        RestoreSettingsForTest();
    }

    void ForgetGroups() {
        for (GrpLink* link : GrpLink::All()) {
            // Each client is de-installed under DataLock, as the link's own thread may touch the
            // same state.
            DataLock lock;
            link->DeInstallClient();
        }
        peer_.reset();
        kelda_test::ForgetGroupsAndVars();
    }

    // Starts this process's station, knowing the peer's port (0: none).
    bool StartOwn(uint16_t peer_port) {
        // Without the library no station can start; the tests ASSERT on this result.
        if (Brlink() == nullptr) return false;
        // The environment names this station TESTA on a free loopback port. It knows PEERB only
        // when a port is given; with port 0 the peer list is empty.
        Sim<void (*)()>("BRLINKSIM_Reset")();
        ::setenv("BRLINK_STATION", "TESTA", 1);
        ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
        ::setenv("BRLINK_PEERS", peer_port != 0 ? ("PEERB=127.0.0.1:" + std::to_string(peer_port)).c_str() : "", 1);
        // A nonzero result from XLinkLibrary is taken as a started station.
        return XLinkLibrary() != 0;
    }

    // A peer server station PEERB in the mode (accept, reject, silent); its port.
    // The server's station gives the link's buffer length.
    uint16_t StartPeer(const std::string& mode, const char* buffer = nullptr) {
        ::setenv("BRLINK_STATION", "PEERB", 1);
        ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
        ::setenv("BRLINK_PEERS", "", 1);
        // The buffer length is set only when asked for, and cleared otherwise, so a value from an
        // earlier call does not reach the new child.
        if (buffer != nullptr) {
            ::setenv("BRLINK_BUFFER", buffer, 1);
        } else {
            ::unsetenv("BRLINK_BUFFER");
        }
        // The child runs the peer program as a server in the given mode ("accept", "reject" or
        // "silent"), with "quiet" as its last argument.
        peer_ = std::make_unique<host_test::Child>(std::vector<std::string>{
            BuildDir() + "/tests/brlinkpeer/brlink_peer", "server", mode, "quiet"});
        // Waits up to 10000 ms for READY; on failure the port is 0, which AgainstPeer treats as no
        // peer.
        if (!peer_->Started() || !peer_->WaitForLine("READY", 10000)) return 0;
        for (const std::string& line : peer_->Output()) {
            const size_t at = line.find("listens on 127.0.0.1:");
            if (at != std::string::npos) return static_cast<uint16_t>(std::stoi(line.substr(at + 21)));
        }
        return 0;
    }

    // A network group with a user, this station knowing a peer server in
    // the mode; null when the stations did not start.
    GrpLink* AgainstPeer(const std::string& mode, const char* buffer = nullptr) {
        // The peer starts first because this station must be told the peer's port when it starts.
        const uint16_t port = StartPeer(mode, buffer);
        if (port == 0 || !StartOwn(port)) return nullptr;
        GrpLink* link = NetGroup();
        // A user is what makes the link seek a server; without one the link stays idle, as the
        // test with no users shows.
        link->AddUser();
        return link;
    }

    // A network group of the server's group GRP.
    GrpLink* NetGroup(const std::string& name = "GRP") {
        GrpRaw* g = Group(name, "WRN", 'N');
        // Because the constructor installed GrpLink::Make, the group's net object is expected to
        // be a GrpLink; the cast checks it.
        auto* link = dynamic_cast<GrpLink*>(g->Net());
        EXPECT_NE(link, nullptr);
        return link;
    }

    // Runs the client step until the link reaches the state or the time is up.
    static bool StepUntil(GrpLink* link, int32_t state, int ms = 8000) {
        // The loop runs the client step at least once, even when no time is given. With the
        // default 8000 ms and 20 ms sleeps, it makes about 400 steps before giving up.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            link->ClientTask();
            {
                // The state is read under DataLock, because the link's thread may change it
                // between steps.
                DataLock lock;
                if (link->linkState == state) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Runs the client step until a log line holds the text or the time is up.
    static void StepUntilLine(GrpLink* link, const kelda_test::LogCapture& log, const std::string& text) {
        // Returns nothing; callers count the lines themselves afterwards to tell success from a
        // timeout.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (Lines(log, text) == 0 && std::chrono::steady_clock::now() < end) {
            link->ClientTask();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A SERVER_PROFILE of the server for the link.
    static Bytes Profile(const GrpLink* link, const std::string& server, uint16_t version, uint16_t pack,
                         uint16_t clients, uint16_t flags = 0, const std::string& resource = "",
                         const std::string& program = "KELDA") {
        // A 70-byte zeroed record. Byte 0 holds the type and bytes 1 to 2 the client id. The
        // server, program and resource names sit in fields 16 bytes apart from offset 8. Then come
        // group id (56), clients (58), version (60), pack (62) and flags (64); bytes 66 to 69 stay
        // zero.
        Bytes m(70, 0);
        m[0] = BRLINK_SERVER_PROFILE;
        PutU16(&m[1], link->ClientId());
        PutNameField(&m[8], server);
        PutNameField(&m[24], program);
        // An empty resource defaults to the link's own name, so by default the profile matches the
        // group it is delivered to.
        PutNameField(&m[40], resource.empty() ? link->LinkName() : resource);
        PutU16(&m[56], link->Id());
        PutU16(&m[58], clients);
        PutU16(&m[60], version);
        PutU16(&m[62], pack);
        PutU16(&m[64], flags);
        return m;
    }

    static uint16_t Deliver(Bytes m) {
        // Hands the message to the client callback as if it had come from the wire. It returns 0
        // when taken; the tests below show 240, 241 and 242 for refusals.
        return CliCbk(m.data(), static_cast<uint16_t>(m.size()));
    }

    GrpNetMaker old_maker_ = nullptr;
    std::unique_ptr<host_test::Child> peer_;
};

// --- Requests -------------------------------------------------------------------------------

TEST_F(ClientLinkTest, VarInfoAsksOncePerTenSecondsAndOnlyOnAReadyLink) {
    GrpLink* link = NetGroup();
    VAR* var = Make(link->Owner(), u"V1", 'D', 'N');
    ASSERT_NE(var, nullptr);
    // Not ready: the group is asked to connect, nothing is queued.
    EXPECT_EQ(VarInfo(var), 9);
    EXPECT_EQ(link->Users(), 1);
    EXPECT_EQ(link->linkState, GrpLink::kLinkWanted);
    EXPECT_EQ(link->QueuedVars(), 0u);
    // The ready state is forced by hand, so no station is needed to test the queue.
    link->linkState = GrpNet::kLinkReady;
    EXPECT_EQ(VarInfo(var), 0);
    EXPECT_EQ(link->QueuedVars(), 1u);
    // Host 0x700 on a link below 0x800: the classic description question.
    EXPECT_EQ(link->VarRequestCode(var), 1);
    // A second request within ten seconds is refused with 9 and leaves the queue at one.
    EXPECT_EQ(VarInfo(var), 9);
    EXPECT_EQ(link->QueuedVars(), 1u);
    // The ten seconds count by unsigned difference: a tick that wrapped
    // since the last request is long past it.
    link->SetVarInfoTick(var, platform::GetTickCount() - 10001);
    EXPECT_EQ(VarInfo(var), 0);
    EXPECT_EQ(VarInfo(nullptr), -109);
}

TEST_F(ClientLinkTest, CloseChanSendsNothingForAnOpenThatNeverWentOut) {
    GrpLink* link = NetGroup();
    VAR* var = Make(link->Owner(), u"V1", 'D', 'N');
    struct Case {
        uint8_t code;
        uint8_t kind;
        uint8_t expected;
    };
    // An open that never went out (codes 2, 18, 53, 66 or 99) becomes 99 whatever the data kind.
    // Otherwise the close code follows the kind: 4 for kind 8 and 20 for kind 68.
    const Case cases[] = {{2, 8, 99}, {18, 68, 99}, {53, 68, 99}, {66, 8, 99}, {99, 68, 99},
                          {0, 8, 4},  {0, 68, 20},  {65, 68, 20}, {8, 8, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        CHAN* chan = Open(var, 1);
        ASSERT_NE(chan, nullptr);
        ASSERT_EQ(chan->Kind, 1);
        chan->RequestCode = c.code;
        chan->RemoteDataKind = c.kind;
        EXPECT_EQ(CloseChan(chan), 0);
        EXPECT_EQ(chan->RequestCode, c.expected);
        // In every case the channel ends up queued on the link, even when the close asks nothing.
        EXPECT_EQ(chan->NetQueue, link);
        // The channel is freed here, so each case opens a fresh one.
        ChanClose(chan);
    }
    EXPECT_EQ(CloseChan(nullptr), -109);
}

TEST_F(ClientLinkTest, SeekBufChoosesTheQuestionByWhatTheChannelHolds) {
    GrpLink* link = NetGroup();
    VAR* var = Make(link->Owner(), u"V1", 'D', 'N');
    struct Case {
        const char* what;
        uint8_t code, kind, seek_pending;
        uint8_t expected;
    };
    const Case cases[] = {
        {"an open not gone out stays", 18, 68, 1, 18},
        {"classic server: Q_SEEK", 0, 8, 0, 8},
        {"after an open: a read", 0, 68, 1, 68},
        {"after a read: a read", 68, 68, 0, 68},
        {"otherwise the subscription", 0, 68, 0, 65},
        {"older servers' subscription", 0, 36, 0, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHAN* chan = Open(var, 1);
        ASSERT_NE(chan, nullptr);
        chan->RequestCode = c.code;
        chan->RemoteDataKind = c.kind;
        chan->SeekDone = c.seek_pending;
        // Whatever question is chosen, the call returns 9, stores the seek time, sets request
        // state 1 and position status 9, and sets bit 0x400 of WalkFlags.
        EXPECT_EQ(SeekBuf(chan, UniTime{1000, kConvUTC}, 1), 9);
        EXPECT_EQ(chan->RequestCode, c.expected);
        EXPECT_EQ(chan->RemoteSeekTime.time, 1000u);
        EXPECT_EQ(chan->RequestState, 1);
        EXPECT_EQ(chan->PositionStatus, 9);
        EXPECT_NE(chan->WalkFlags & 0x400, 0);
        ChanClose(chan);
    }
    // A null channel gives -109, the same as VarInfo and CloseChan.
    EXPECT_EQ(SeekBuf(nullptr, UniTime{}, 0), -109);
}

TEST_F(ClientLinkTest, AtTheNewestBlockAForwardSeekBufAsksNothing) {
    GrpLink* link = NetGroup();
    VAR* var = Make(link->Owner(), u"V1", 'D', 'N');
    struct Case {
        const char* what;
        uint8_t kind;
        int32_t mode;
        uint32_t target;  // the block held begins at 1000
        bool asks;
    };
    const Case cases[] = {
        {"updates come without asking", 68, 1, 500, false},
        {"older servers' updates too", 36, 1, 500, false},
        {"a classic block that covers the target", 8, 1, 1000, false},
        {"a classic block after the target", 8, 1, 999, true},
        {"at the position always asks", 68, 0, 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHAN* chan = Open(var, 1);
        ASSERT_NE(chan, nullptr);
        chan->RequestCode = 0;
        // The request code and queue are cleared, so the checks below see only what this SeekBuf
        // did.
        chan->NetQueue = nullptr;
        chan->RemoteDataKind = c.kind;
        // LastBlock 1 together with a buffer whose block begins at 1000 stands for the newest
        // block already held.
        chan->LastBlock = 1;
        chan->StoredConvention = kConvUTC;
        chan->Buf = PDATBUF::Adopt(new DATBUF(PTREND()));
        chan->Buf->Block().SetBeginTime(1000);
        // Mode 1 is a forward seek: kind 68 and 36 ask nothing. Kind 8 asks only when the block
        // begins after the target (999 < 1000). Mode 0 asks even for kind 68.
        EXPECT_EQ(SeekBuf(chan, UniTime{c.target, kConvUTC}, c.mode), 9);
        EXPECT_EQ(chan->NetQueue == link, c.asks);
        EXPECT_EQ(chan->RequestCode != 0, c.asks);
        ChanClose(chan);
    }
}

TEST_F(ClientLinkTest, AnOpenAsksForTheDescriptionFirstAndDatabaseReadsOnlyWhenOpen) {
    GrpLink* link = NetGroup();
    VAR* var = Make(link->Owner(), u"V1", 'B', 'N');
    ASSERT_NE(var, nullptr);
    link->linkState = GrpNet::kLinkReady;
    // Type code 0 is a variable not yet described, so the open must ask for its description.
    ASSERT_EQ(var->TypeCode(), 0);
    CHAN* chan = Open(var, 1);
    ASSERT_NE(chan, nullptr);
    // The open of a variable not yet described asks for the description.
    EXPECT_EQ(link->QueuedVars(), 1u);
    EXPECT_EQ(link->VarRequestCode(var), 17);
    EXPECT_EQ(chan->NetQueue, link);
    // Cleared so that the ReadDB checks below see only their own queuing.
    chan->RequestCode = 0;
    chan->NetQueue = nullptr;
    // Not open on the server, or the newest block held: nothing asked.
    chan->RemoteHandle = 0;
    EXPECT_EQ(ReadDB(chan, UniTime{1000, kConvUTC}), 9);
    EXPECT_EQ(chan->NetQueue, nullptr);
    chan->RemoteHandle = 5;
    chan->LastBlock = 1;
    chan->Buf = PDATBUF::Adopt(new DATBUF(PTREND()));
    // With a handle, but the newest block held (LastBlock 1), there is still nothing to ask.
    EXPECT_EQ(ReadDB(chan, UniTime{1000, kConvUTC}), 9);
    EXPECT_EQ(chan->NetQueue, nullptr);
    chan->LastBlock = 0;
    // Only with a handle and without the newest block is the read question 52 set, its time stored
    // and the channel queued.
    EXPECT_EQ(ReadDB(chan, UniTime{1000, kConvUTC}), 9);
    EXPECT_EQ(chan->RequestCode, 52);
    EXPECT_EQ(chan->RemoteReadTime.time, 1000u);
    EXPECT_EQ(chan->NetQueue, link);
    ChanClose(chan);
}

TEST_F(ClientLinkTest, ReadDbIsForDatabaseKindsOnly) {
    GrpLink* link = NetGroup();
    VAR* var = Make(link->Owner(), u"V1", 'D', 'N');
    CHAN* chan = Open(var, 1);
    ASSERT_NE(chan, nullptr);
    chan->RemoteHandle = 5;
    // The same call on a channel of a variable made with 'D' instead of 'B' is refused with -119
    // and sets no read question.
    EXPECT_EQ(ReadDB(chan, UniTime{1000, kConvUTC}), -119);
    EXPECT_NE(chan->RequestCode, 52);
    EXPECT_EQ(ReadDB(nullptr, UniTime{}), -109);
    ChanClose(chan);
}

// --- Profiles ---------------------------------------------------------------------------------

TEST_F(ClientLinkTest, TheBestProfileIsTaken) {
    struct P {
        const char* server;
        uint16_t version, pack, clients;
        const char* resource;
    };
    struct Case {
        const char* what;
        std::vector<P> profiles;
        std::vector<std::string> names;  // the group's server list
        const char* chosen;              // "" none
    };
    // The cases give the rules. Version 0 is never taken. A higher pack wins, and at equal pack
    // fewer clients win. The own station and a foreign resource are refused. A server list keeps
    // only listed names even against a better pack, and "<NONE>" in it refuses every server.
    const Case cases[] = {
        {"version 0 is never taken", {{"S1", 0, 1, 0, ""}}, {}, ""},
        {"a version is taken", {{"S1", 0x800, 1, 5, ""}}, {}, "S1"},
        {"version 0 does not replace one", {{"S1", 0x600, 1, 5, ""}, {"S2", 0, 1, 0, ""}}, {}, "S1"},
        {"pack 2 beats 1", {{"S1", 0x600, 1, 0, ""}, {"S2", 0x600, 2, 9, ""}}, {}, "S2"},
        {"pack 1 does not beat 2", {{"S1", 0x600, 2, 9, ""}, {"S2", 0x600, 1, 0, ""}}, {}, "S1"},
        {"fewer clients at equal pack", {{"S1", 0x600, 2, 5, ""}, {"S2", 0x600, 2, 3, ""}}, {}, "S2"},
        {"more clients at equal pack", {{"S1", 0x600, 2, 3, ""}, {"S2", 0x600, 2, 5, ""}}, {}, "S1"},
        {"own station", {{"TESTA", 0x600, 2, 0, ""}}, {}, ""},
        {"not my resource", {{"S1", 0x600, 2, 0, "OTHER"}}, {}, ""},
        {"server list", {{"S1", 0x600, 2, 0, ""}, {"S2", 0x600, 1, 9, ""}}, {"S2"}, "S2"},
        {"<NONE>", {{"S1", 0x600, 2, 0, ""}}, {"<NONE>"}, ""},
    };
    // No peer is known, so the finds get no answer and every profile is delivered by hand.
    ASSERT_TRUE(StartOwn(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GrpLink* link = NetGroup();
        for (const std::string& n : c.names) link->AddNameList(n);
        link->AddUser();
        // Profiles are delivered only once the find is out, as the callback matches them against
        // an open search.
        ASSERT_TRUE(StepUntil(link, GrpLink::kFindSent, 2000));
        for (const P& p : c.profiles)
            EXPECT_EQ(Deliver(Profile(link, p.server, p.version, p.pack, p.clients, 0, p.resource)), 0);
        DataLock lock;
        // An empty expected name means no profile was taken: the search stays open and no server
        // version is stored.
        if (*c.chosen == 0) {
            EXPECT_EQ(link->linkState, GrpLink::kFindSent);
            EXPECT_EQ(link->ServerVersionWord(), 0);
        } else {
            EXPECT_EQ(link->linkState, GrpLink::kProfileStored);
            // The chosen server's name is read from offset 8 of the link record, the same offset
            // as the server field of the profile.
            EXPECT_EQ(LinkNameToStr(link->LinkRecordBytes() + 8), c.chosen);
        }
        // Released before ForgetGroups, which takes its own DataLock for each link.
        lock.Unlock();
        ForgetGroups();
    }
}

TEST_F(ClientLinkTest, TheLinkConventionFollowsGroupAndServer) {
    struct Case {
        uint8_t group;
        uint16_t flags;
        uint8_t expected;
    };
    ASSERT_TRUE(StartOwn(0));
    // Convention 4 stays 4. Convention 8 stays 8 only when the server's flags carry 0x40; without
    // them the link falls back to 4.
    for (const Case& c : {Case{4, 0x40, 4}, Case{8, 0x40, 8}, Case{8, 0, 4}}) {
        GrpLink* link = NetGroup();
        // Set before AddUser, so the value is in place when the profile is judged.
        link->useTime = c.group;
        link->AddUser();
        ASSERT_TRUE(StepUntil(link, GrpLink::kFindSent, 2000));
        EXPECT_EQ(Deliver(Profile(link, "S1", 0x600, 2, 0, c.flags)), 0);
        EXPECT_EQ(link->LinkConvention(), c.expected);
        ForgetGroups();
    }
}

TEST_F(ClientLinkTest, MalformedAndUnknownMessagesAreRefused) {
    ASSERT_TRUE(StartOwn(0));
    GrpLink* link = NetGroup();
    link->AddUser();
    ASSERT_TRUE(StepUntil(link, GrpLink::kFindSent, 2000));
    Bytes shortProfile = Profile(link, "S1", 0x600, 2, 0);
    // Cut to 65 bytes, the profile is refused with 241 and the search stays open.
    shortProfile.resize(65);
    EXPECT_EQ(Deliver(shortProfile), 241);
    EXPECT_EQ(link->linkState, GrpLink::kFindSent);
    Bytes stray = Profile(link, "S1", 0x600, 2, 0);
    // A group id that no group has gives 242, as does a link-state report for an unknown client id
    // below.
    PutU16(&stray[56], 0xFFFE);
    EXPECT_EQ(Deliver(stray), 242);
    // An unknown type 11 in a 3-byte message is refused as malformed (241).
    EXPECT_EQ(Deliver(Bytes{11, 0, 0}), 241);
    EXPECT_EQ(Deliver(Bytes{BRLINK_LINK_STATE, 0xFE, 0xFF, 1, 0}), 242);
    // While stopping, even a valid profile is refused with 240; the phase is put back so teardown
    // runs normally.
    SetStopPhase(1);
    EXPECT_EQ(Deliver(Profile(link, "S1", 0x600, 2, 0)), 240);
    SetStopPhase(0);
}

// --- Link states against a peer station -----------------------------------------------------

TEST_F(ClientLinkTest, FindProfileLinkAcceptThenACloseAndANewSearch) {
    // Capture starts before linking, so the single connect line is counted.
    kelda_test::LogCapture log;
    GrpLink* link = AgainstPeer("accept");
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(StepUntil(link, GrpNet::kLinkReady));
    EXPECT_EQ(LinkNameToStr(link->LinkRecordBytes() + 8), "PEERB");
    {
        // The group names its partner (the merge's messages show it).
        DataLock lock;
        EXPECT_EQ(link->Owner()->NetName(), "PEERB");
    }
    // Both the stored server version and the link version come out as 0x0600, the version the peer
    // reports.
    EXPECT_EQ(link->ServerVersionWord(), 0x0600);
    EXPECT_EQ(link->LinkVersion(), 0x0600);
    EXPECT_EQ(Lines(log, Msg(215)), 1);
    EXPECT_EQ(link->serverReady, 1);
    // The server goes away: the link state report closes the link and a new
    // search starts at once.
    peer_->Kill(SIGKILL);
    peer_->Wait();
    ASSERT_TRUE(StepUntil(link, GrpLink::kFindSent));
    // Exactly one disconnect line, however many steps ran before the new search.
    EXPECT_EQ(Lines(log, Msg(213)), 1);
}

// A station answers the group's find under a name with a line feed in it
// (a socket of the test's own, listed as PEERB). The client takes the
// profile, cannot link to a station of that name, and tells the rejection:
// the name in the line has its control bytes escaped.
TEST_F(ClientLinkTest, AServerNameFromTheWireIsWrittenWithItsControlBytesEscaped) {
    kelda_test::LogCapture log;
    // A listener of this test's own on a free loopback port; getsockname reads the assigned port,
    // which StartOwn lists as PEERB.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_TRUE(StartOwn(ntohs(sa.sin_port)));
    GrpLink* link = NetGroup();
    link->AddUser();
    // The client step sends the find; the station takes its connection.
    int fd = -1;
    // One 30-second deadline covers both the wait for the connection and the wait for the
    // rejection line.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fd < 0 && std::chrono::steady_clock::now() < end) {
        link->ClientTask();
        pollfd p{listener, POLLIN, 0};
        // Each client step is followed by a 20 ms poll; the first readable listener is accepted,
        // and the listener is closed after that one connection.
        if (::poll(&p, 1, 20) == 1) fd = ::accept(listener, nullptr, nullptr);
    }
    ::close(listener);
    ASSERT_GE(fd, 0);
    peer_bytes::RawPeer server(peer_bytes::RawPeer::Accepted{fd});
    Bytes profile;
    // The find record is reused as the answer, since the tests here place the name, clients,
    // version and pack fields at the same offsets.
    ASSERT_TRUE(server.NextOf(BRLINK_FRAME_FIND, &profile, 20000));
    ASSERT_GE(profile.size(), 66u);
    // The whole 16-byte name field is cleared before the 12 bytes with a line feed are written, so
    // no byte of the old name stays behind it.
    std::memset(&profile[8], 0, 16);
    std::memcpy(&profile[8], "S\nFAKE: line", 12);
    // Clients 0, version 0x0600 and pack 2 make the profile one the client takes, since version 0
    // would never be chosen.
    PutU16(&profile[58], 0);
    PutU16(&profile[60], 0x0600);
    PutU16(&profile[62], 2);
    ASSERT_TRUE(server.Send(BRLINK_FRAME_PROFILE, profile));
    // In the expected line the line feed is written as the four characters backslash, x, 0, a.
    const std::string rejected =
        "Client: Computer S\\x0aFAKE: line has rejected LinkToServer(KELDA\\GRP)";
    while (Lines(log, rejected) == 0 && std::chrono::steady_clock::now() < end) {
        link->ClientTask();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(Lines(log, rejected), 1);
    // No captured record may hold any byte below 0x20 or 0x7F.
    for (const auto& r : log.Records()) {
        for (const char c : r.text) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_FALSE(u < 0x20 || u == 0x7F) << r.text;
        }
    }
}

TEST_F(ClientLinkTest, ARejectedLinkSearchesAgain) {
    kelda_test::LogCapture log;
    GrpLink* link = AgainstPeer("reject");
    ASSERT_NE(link, nullptr);
    // The peer refuses the link, and the rejection line is told once.
    StepUntilLine(link, log, Msg(216));
    EXPECT_EQ(Lines(log, Msg(216)), 1);
    // A new search at once (its first profile may be in already).
    DataLock lock;
    // Either state is allowed, because the peer may answer the new find before the state is read.
    EXPECT_TRUE(link->linkState == GrpLink::kFindSent || link->linkState == GrpLink::kProfileStored)
        << link->linkState;
}

TEST_F(ClientLinkTest, NoProfileInTimeTellsOnceAndSearchesAgain) {
    kelda_test::LogCapture log;
    GrpLink* link = AgainstPeer("silent");
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(StepUntil(link, GrpLink::kFindSent, 2000));
    // The silent peer never sends a profile, so after the profile wait the link falls back to
    // kLinkWanted and logs the no-answer line.
    ASSERT_TRUE(StepUntil(link, GrpLink::kLinkWanted, 4000));
    EXPECT_EQ(Lines(log, Msg(214)), 1);
    // The next search runs out as well: no second line.
    ASSERT_TRUE(StepUntil(link, GrpLink::kFindSent, 2000));
    ASSERT_TRUE(StepUntil(link, GrpLink::kLinkWanted, 4000));
    // The no-answer line is told only once across repeated searches; the count stays at 1.
    EXPECT_EQ(Lines(log, Msg(214)), 1);
}

TEST_F(ClientLinkTest, AnAcceptWithTooSmallABufferIsARejection) {
    kelda_test::LogCapture log;
    // The peer station's buffer is 300 bytes. It accepts, yet the client treats the accept as a
    // rejection: no connect line, and the link never becomes ready.
    GrpLink* link = AgainstPeer("accept", "300");
    ASSERT_NE(link, nullptr);
    StepUntilLine(link, log, Msg(216));
    EXPECT_EQ(Lines(log, Msg(216)), 1);
    EXPECT_EQ(Lines(log, Msg(215)), 0);
    DataLock lock;
    EXPECT_NE(link->linkState, GrpNet::kLinkReady);
}

TEST_F(ClientLinkTest, WithoutUsersAndWithoutAStandingLinkNothingLinks) {
    ASSERT_TRUE(StartOwn(0));
    GrpLink* link = NetGroup();
    // Without AddUser, three client steps leave the link idle with no client installed.
    for (int i = 0; i < 3; ++i) link->ClientTask();
    EXPECT_EQ(link->linkState, GrpLink::kIdle);
    EXPECT_EQ(link->Installed(), 0);
}

TEST_F(ClientLinkTest, ALongGroupNameIsCutTo15) {
    GrpLink* link = NetGroup("A_GROUP_NAME_LONGER_THAN_15");
    // 27 characters are cut to the first 15, the length a client sends.
    EXPECT_EQ(link->LinkName(), "A_GROUP_NAME_LO");
}

// --- The client step ----------------------------------------------------------------------------

class ClientStep : public ClientLinkTest {
protected:
    // A group linked to an accepting peer with the buffer length.
    GrpLink* Linked(const char* buffer) {
        GrpLink* link = AgainstPeer("accept", buffer);
        EXPECT_NE(link, nullptr);
        if (link != nullptr) {
            // Waits the default 8 s for the ready state; the caller still checks the result for
            // null.
            EXPECT_TRUE(StepUntil(link, GrpNet::kLinkReady));
        }
        return link;
    }
    // Waits until the last send has completed.
    static bool SendDone(GrpLink* link) {
        // SendStatus 0xFF means a send is still under way. The loop polls up to 500 times at 10
        // ms, about 5 seconds.
        for (int i = 0; i < 500; ++i) {
            if (link->SendStatus() != 0xFF) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void BufFree(GrpLink* link) {
        // The client id goes into bytes 1 to 2, so the callback sends the stream message to this
        // link and lets it send its next buffer.
        Bytes stream{BRLINK_DATA_STREAM, 0, 0, 32, 0};
        PutU16(&stream[1], link->ClientId());
        EXPECT_EQ(Deliver(stream), 0);
    }
};

TEST_F(ClientStep, QuestionsArePackedIntoOneBufferAndTheRestGoesNext) {
    GrpLink* link = Linked("600");
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(link->BufferLength(), 600);
    // Q_NULL questions of one byte each: 596 fit between the 3-byte header
    // and the closing END; four are left for the next buffer.
    std::vector<VAR*> vars;
    for (int i = 0; i < 600; ++i) {
        VAR* v = Make(link->Owner(), u"V" + platform::Utf8ToUtf16(std::to_string(i)), 'D', 'N');
        ASSERT_NE(v, nullptr);
        link->PushVar(v, 99);
    }
    link->ClientTask();
    ASSERT_TRUE(SendDone(link));
    Bytes sent = link->LastSent();
    // One buffer of exactly 600 bytes, with the client id little-endian in bytes 1 and 2.
    ASSERT_EQ(sent.size(), 600u);
    EXPECT_EQ(sent[1] | (sent[2] << 8), link->ClientId());
    // Bytes 3 to 598 are the 596 questions, and byte 599 is the closing 0. Worked out: 600 minus 3
    // header bytes minus 1 end byte leaves 596, so 4 of the 600 stay queued.
    for (size_t i = 3; i < 599; ++i) ASSERT_EQ(sent[i], 99) << i;
    EXPECT_EQ(sent[599], 0);
    EXPECT_EQ(link->QueuedVars(), 4u);
    // No A_BUFFREE yet: the server may not take the next buffer.
    link->ClientTask();
    EXPECT_EQ(link->LastSent().size(), 600u);
    // Without the buffer-free message the step sends nothing and the send state stays 0.
    EXPECT_EQ(link->SendState(), 0);
    BufFree(link);
    link->ClientTask();
    ASSERT_TRUE(SendDone(link));
    sent = link->LastSent();
    // The second buffer is 3 header bytes, the four remaining questions and the end byte: 8 bytes
    // in all.
    EXPECT_EQ(sent, (Bytes{sent[0], sent[1], sent[2], 99, 99, 99, 99, 0}));
    EXPECT_EQ(link->QueuedVars(), 0u);
}

TEST_F(ClientStep, AnUnconfirmedSendIsRepeatedAfterTheAnswerTimeOut) {
    kelda_test::LogCapture log;
    GrpLink* link = Linked("1024");
    ASSERT_NE(link, nullptr);
    // The answer timeout is set to 1 so it runs out within StepUntilLine's eight seconds.
    Settings().server_answer_timeout.Set(1);
    VAR* v = Make(link->Owner(), u"V1", 'D', 'N');
    // The library holds back the completion of sends, so the send stays in state 2 with status
    // 0xFF.
    Sim<void (*)(int)>("BRLINKSIM_Withhold")(BRLINKSIM_SEND);
    link->PushVar(v, 99);
    link->ClientTask();
    EXPECT_EQ(link->SendState(), 2);
    EXPECT_EQ(link->SendStatus(), 0xFF);
    StepUntilLine(link, log, "Server answer time-out");
    EXPECT_EQ(Lines(log, "Server answer time-out"), 1);
    // After the send is released it completes, and the next step returns the send state to 0.
    Sim<void (*)(int)>("BRLINKSIM_Withhold")(BRLINKSIM_NONE);
    ASSERT_TRUE(SendDone(link));
    link->ClientTask();
    EXPECT_EQ(link->SendState(), 0);
}

TEST_F(ClientStep, SendDataWithoutAReadyLinkSendsNothing) {
    ASSERT_TRUE(StartOwn(0));
    GrpLink* link = NetGroup();
    DataLock lock;
    // With no ready link, SendData returns -1 and leaves the send state at 0.
    EXPECT_EQ(link->SendData(10), -1);
    EXPECT_EQ(link->SendState(), 0);
}

TEST_F(ClientStep, SendErrorsCloseTheLinkByTheirClass) {
    kelda_test::LogCapture log;
    GrpLink* link = NetGroup();
    struct Case {
        uint16_t status;
        int32_t result;
        const char* line;
    };
    const Case cases[] = {{0, 0, nullptr},
                          {0xFF, 0, nullptr},
                          {0x8F01, 1, "Net Failure ! Must close link"},
                          {0x8E01, 0, "BrlinkFailure ! Close link"},
                          {0x8B01, 0, "PeerRefuse ! Close link"},
                          {0x0101, 0, "error=101 ! Close link"}};
    for (const Case& c : cases) {
        // The log size is taken before each call, so the silent statuses 0 and 0xFF can be checked
        // to add no line.
        const size_t before = log.LogLines().size();
        // Only 0x8F01 returns 1. The others return 0; all four error statuses log their own close
        // line once.
        EXPECT_EQ(link->ClassifySendError(c.status), c.result) << c.status;
        const size_t after = log.LogLines().size();
        if (c.line == nullptr) {
            EXPECT_EQ(after, before) << c.status;
        } else {
            EXPECT_EQ(Lines(log, c.line), 1) << c.status;
        }
    }
}

TEST_F(ClientStep, ACloseWhileTheLinkIsDownReleasesTheChannel) {
    GrpLink* link = NetGroup();
    VAR* var = Make(link->Owner(), u"V1", 'D', 'N');
    CHAN* chan = Open(var, 1);
    ASSERT_NE(chan, nullptr);
    // The free count is taken after the open, so the release shows as exactly one more free
    // channel.
    const uint32_t before = ChansFree();
    chan->RemoteDataKind = 68;
    chan->RequestCode = 68;
    EXPECT_EQ(CloseChan(chan), 0);
    // With the link down, the close question 20 stays queued, and the next client step releases
    // the channel.
    EXPECT_EQ(chan->RequestCode, 20);
    link->ClientTask();
    EXPECT_EQ(chan->users.load(), 0);
    EXPECT_EQ(ChansFree(), before + 1);
}

TEST_F(ClientStep, AnEarlyCloseThatBecameQNullReleasesTheChannel) {
    GrpLink* link = Linked("1024");
    ASSERT_NE(link, nullptr);
    VAR* var = Make(link->Owner(), u"V1", 'D', 'N');
    CHAN* chan = Open(var, 1);
    ASSERT_NE(chan, nullptr);
    // An open that never went out turns the close into 99, which the step drops while releasing
    // the channel.
    chan->RequestCode = 18;  // the open has not gone out
    EXPECT_EQ(CloseChan(chan), 0);
    EXPECT_EQ(chan->RequestCode, 99);
    link->ClientTask();
    EXPECT_EQ(chan->users.load(), 0);
}

TEST_F(ClientStep, AfterALinkLossRequestsAreResetAndTheWholeHandleCleared) {
    GrpLink* link = Linked("1024");
    ASSERT_NE(link, nullptr);
    VAR* var = Make(link->Owner(), u"V1", 'D', 'N');
    CHAN* chan = Open(var, 1);
    ASSERT_NE(chan, nullptr);
    chan->RequestCode = 65;
    // A handle with nonzero upper bits checks that the reset clears all 32 bits, not only the low
    // part.
    chan->RemoteHandle = 0x12340005;
    chan->QuestionCounter = 7;
    chan->RequestState = 1;
    chan->PendingStatus = 3;
    link->PushChan(chan);
    {
        DataLock lock;
        // The closed state is set under DataLock, as the link's thread reads it too.
        link->SetLinkState(GrpLink::kClosed);
    }
    link->ClientTask();
    // Reset, then bound again: a fresh open is due.
    EXPECT_EQ(chan->users.load(), 1);
    EXPECT_EQ(chan->RemoteHandle, 0u);
    EXPECT_EQ(chan->QuestionCounter, 0);
    EXPECT_EQ(chan->PendingStatus, 0);
    EXPECT_TRUE(chan->RequestCode == 2 || chan->RequestCode == 18) << int(chan->RequestCode);
    ChanClose(chan);
}

TEST_F(ClientStep, ARelinkMarkIsLeftLikeAClose) {
    kelda_test::LogCapture log;
    GrpLink* link = Linked("1024");
    ASSERT_NE(link, nullptr);
    {
        DataLock lock;
        // The mark is set and read under the lock. The next step leaves the link as a close does:
        // one disconnect line, then a new search.
        link->MarkRelink();
        EXPECT_EQ(link->linkState, GrpNet::kLinkRelink);
    }
    link->ClientTask();
    EXPECT_EQ(Lines(log, Msg(213)), 1);
    DataLock lock;
    // A new search went out; the station's answer may already have been
    // stored by the link's thread.
    EXPECT_TRUE(link->linkState == GrpLink::kFindSent ||
                link->linkState == GrpLink::kProfileStored)
        << link->linkState;
}

}  // namespace
