// Byte layouts of the records the server exchanges with the link library:
// the 70-byte link record of find and link requests (and its shorter forms
// from older clients), the accept, reject and close messages, the link-state
// messages, and the aggregate-profile blocks of a find answer. The server
// itself comes with its own unit's code.
//
// Thread safety: layouts only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "network/Net.h"
#include "storage/FailureRuns.h"
#include "storage/KelEnv.h"

namespace kelda {

class GRP;

#pragma pack(push, 1)

// LINK_TO_SERVER (3) and FIND_SERVER (1) records, and SERVER_PROFILE (2).
struct ConnectMessage {
    uint8_t type;
    uint16_t linkId;       // the client's link id (the server-side id on the server)
    uint16_t linkWord;     // second link word
    uint16_t bufferLength; // size of the link buffers
    uint8_t unused7;
    char computer[16];     // the client's (asking) or server's (answering) station
    char program[16];      // "KELDA"
    char resource[16];     // the group asked for
    uint16_t request;      // request number (the client's group id); 0: dropped
    uint16_t clients;      // client count of a find answer
    uint16_t protocol;     // the client's version word; the server's in an answer
    uint16_t pack;         // pack version
    uint16_t flags;        // kLinkFlag*
    uint16_t unused66;
    uint16_t unused68;     // a find record's profile area starts here
};
static_assert(sizeof(ConnectMessage) == 70);

// Lengths of the shorter records of older clients.
constexpr uint16_t kConnectMessageV5 = 60;   // below version 6: no protocol, pack, flags
constexpr uint16_t kConnectMessageV6 = 64;   // below 6.20: no flags
constexpr uint16_t kConnectMessageFlags = 66;
// Offset of a find record's aggregate-profile area.
constexpr uint16_t kProfileArea = 68;

constexpr uint16_t kLinkFlagWriteGroup = 0x01;
constexpr uint16_t kLinkFlagSlaveGroup = 0x02;
constexpr uint16_t kLinkFlagUtc = 0x20;
constexpr uint16_t kLinkFlag64Bit = 0x80;

// Accept and reject (server to library) and ACCEPT_LINK / REJECT_LINK (library
// to client): 10 bytes.
struct LinkAnswerMessage {
    uint8_t type;
    uint16_t linkId;        // the link id; the client id at the client
    uint16_t serverLinkId;  // ACCEPT_LINK at the client: the server-side link id
    uint16_t bufferLength;  // accept only
    uint8_t unused7;
    uint16_t request;       // the request number of the link record
};
static_assert(sizeof(LinkAnswerMessage) == 10);

// CLOSE_LINK calls and messages, and LINK_STATE messages: 5 bytes.
struct LinkStateMessage {
    uint8_t type;
    uint16_t id;     // link id or client id
    uint16_t state;  // LINK_STATE: not 0 when the link is gone
};
static_assert(sizeof(LinkStateMessage) == 5);

// Aggregate-profile blocks written into a find answer from offset 68.
struct ProfileAggrsHeader {  // kind 1, then u32 identifiers
    uint8_t kind;
    uint8_t overflow;
    uint16_t firstCount;
    uint16_t furtherCount;
};
static_assert(sizeof(ProfileAggrsHeader) == 6);

struct ProfileAllAggrsHeader {  // kind 2, then u32 identifiers
    uint8_t kind;
    uint8_t overflow;
    uint16_t firstCount;
    uint16_t allFurtherCount;
    uint16_t secondCount;
    uint16_t derivableCount;
};
static_assert(sizeof(ProfileAllAggrsHeader) == 10);

#pragma pack(pop)

// The smallest link buffer a client may ask for: the largest answer
// (A_WUPDATE with a full block), the link header and the two closing bytes.
constexpr uint16_t kMinBufferLength = 544;

class CLI;

// Where a link request comes from, as the link library tells it: the peer's
// address (empty when the library cannot tell) and whether its station is
// one the library knows there (a peer of its list, or this station).
struct LinkOrigin {
    std::string address;
    bool listed = false;
};

// The network server: registered with the link library as "KELDA", it queues
// the link requests of remote clients, accepts or rejects them on its own
// thread, runs one connection per client and answers server searches with
// its profile.
//
// Thread safety: the link library's thread runs Callback (queue under its
// lock, connection lookups, link-state marks, received records); everything
// else runs on the "Kelda Network Server" thread.
class KeldaServer {
public:
    KeldaServer();
    ~KeldaServer();
    KeldaServer(const KeldaServer&) = delete;
    KeldaServer& operator=(const KeldaServer&) = delete;

    // The link library's callback for one message.
    uint16_t Callback(uint8_t* record, uint16_t length);
    uint16_t FindServer(uint8_t* record, uint16_t length);
    // One pass of the thread: wait (unless the last pass was busy), stop
    // check, service, requests, work, idle caches. False once stopped.
    bool Pass(bool wait = true);
    // The thread's start: watchdog and install.
    void Begin();
    void ServiceClients();
    void HandleConnectRequests();
    // Stopping has begun: every connection disconnected, the server removed.
    bool CheckStop();
    void KickWatchdog();
    size_t QueuedRequests() const;
    // The link of a request still queued is gone (link thread): the request
    // is dropped unanswered. False when no queued request has the link id.
    bool DropQueuedRequest(uint16_t linkId);
    // The version word the profiles announce (tests may set another).
    static void SetAnnouncedVersion(uint16_t version);
    // Link messages that name no connection and refused link requests: a
    // peer brings them about as fast as it sends, so each kind is told as a
    // failing file call is, the first of a run in full, the later ones
    // counted and told at most once a minute. True when a fault of the kind
    // is to be written now. Any thread.
    bool NoteLinkFault(const std::string& kind);
    // Tells the counts whose minute is up (all: every count), of faults and
    // of connects and disconnects.
    void ReportLinkFaults(bool all);

    // A client's connect or disconnect, line its whole text. A client that
    // links and closes as fast as it can must not grow the log at its rate,
    // so they are told as failures are, per kind: a station that the link
    // library knows is keyed by its name alone; any other by its address
    // first (a new name for each link costs a client nothing) and then by
    // its name. One of a key is told when fewer than kLinkEventsTold of the
    // key came in the minute before it, otherwise counted. True when the
    // line is to be written now. Server thread.
    enum class LinkEvent { kConnect, kDisconnect };
    static constexpr uint32_t kLinkEventsTold = 3;
    bool NoteLinkEvent(LinkEvent event, const std::string& line, const std::string& station,
                       const LinkOrigin& origin);

private:
    friend struct ServerProbe;  // tests: an accept that the link library never sees
    // Sends the accept or reject of a request and waits for its completion:
    // the call's result and the completion status.
    using AnswerCall = std::pair<int32_t, uint16_t> (*)(bool accept, const ConnectMessage& request);
    static std::pair<int32_t, uint16_t> Answer(bool accept, const ConnectMessage& request);
    AnswerCall answer_ = &KeldaServer::Answer;
    struct LinkRequest {
        ConnectMessage record;
        LinkOrigin origin;
    };
    std::mutex queueLock_;
    std::deque<std::unique_ptr<LinkRequest>> queue_;
    std::unique_ptr<BremWatchDog> watchdog_;
    bool busy_ = false;
    bool stopped_ = false;
    uint32_t lastIdleRelease_ = 0;
    CLI* lastServed_ = nullptr;
    FailureRuns<std::string> linkFaults_;
    FailureRuns<std::string> linkEventsByAddress_{kLinkEventsTold};
    FailureRuns<std::string> linkEventsByStation_{kLinkEventsTold};
};

// The process's server (null while its thread does not run).
KeldaServer* TheServer();
// The server callback registered with the link library.
uint16_t SrvCbk(uint8_t* record, uint16_t length);
// Servers installed at the link library (phase 1 waits for 0).
int32_t InstalledServers();
// The server's wake event and setting it.
std::shared_ptr<platform::Event> ServerWakeEvent();
void SetServerWake();
// The group of the resource name (cut to 15 characters) served to remote
// clients, and whether it is a slave group here.
GRP* ServedGroup(const std::string& resource);
bool IsSlaveGroupName(const std::string& resource);
// Builds one aggregate-profile block (kind 1 or 2) for the group into out
// (room bytes); the bytes written, 0 when no block was built.
int32_t ServerProfileAggregates(GRP* group, uint8_t kind, uint8_t* out, int32_t room);
// Installs the network server task.
void InstallNetworkServer();

}  // namespace kelda
