/*
 * Runs the network server for a link library. The library calls SrvCbk with records. FIND_SERVER
 * records are answered in place. LINK_TO_SERVER records are copied into a locked queue, and the
 * wake event is set. Data, check, state and close records go to the client (CLI) registered for
 * that link id. The task thread calls Begin and then Pass until it returns false. Each pass waits
 * on the wake event when idle, services clients, answers queued requests, reports counted link
 * faults, picks the next busy client in rotation and releases idle caches. Begin publishes the
 * server in g_server, and CheckStop withdraws it once StopPhase reaches 1.
 */
#include "network/Server.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "KeldaVersion.h"
#include "api/Chan.h"
#include "common/Printable.h"
#include "engine/Aggregatorlink.h"
#include "engine/IniDecl.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "network/Cli.h"
#include "network/ClientFaults.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/FailureRuns.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"

namespace kelda {

namespace {

// Packs the major version into the high byte and the minor into the low one; for example, major 6
// and minor 20 give 0x0614. Connect requests with a higher protocol are refused.
constexpr uint16_t kOwnVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
// Version written into FIND_SERVER answers; it starts as our own and is replaced through
// SetAnnouncedVersion.
std::atomic<uint16_t> g_announced{kOwnVersion};
// Raised in Begin and lowered in CheckStop whatever XInstallServer returned; read through
// InstalledServers, which InstallNetworkServer hooks.
std::atomic<int32_t> g_installed{0};
// Set in Begin and cleared in CheckStop; while it is null, SrvCbk answers every record with
// STOPPING.
std::atomic<KeldaServer*> g_server{nullptr};

// Read on every call, so a change to the setting turns diagnostic logging on or off at once.
bool Diag() { return Settings().net_diag.Get() != 0; }

// Upper-cases ASCII letters only; other bytes, including UTF-8 sequences, pass unchanged. Used to
// compare station and computer names without case.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Reads two bytes in host order through memcpy, so the field need not be aligned. Returns 0 when
// the field runs past length; for example, length 3 at offset 2 gives 0 because 4 > 3.
uint16_t U16At(const uint8_t* record, uint16_t length, size_t offset) {
    uint16_t v = 0;
    if (offset + 2 <= length) std::memcpy(&v, record + offset, 2);
    return v;
}

// A 16-byte name field of a record that may be shorter than the field.
std::string FieldAt(const uint8_t* record, uint16_t length, size_t offset) {
    // Past the end gives an empty name; otherwise the field is clipped to the bytes left, e.g.
    // length 50 at offset 40 passes only 10 bytes.
    if (offset >= length) return {};
    return LinkNameToStr(record + offset, std::min<size_t>(16, length - offset));
}

// A count of link faults (their key is their text) or of connects and
// disconnects (told by the last of them).
void TellLinkFaults(const FailureRuns<std::string>::Told& t) {
    // A run with no last line stored is told by its key, which for faults is the text itself.
    WriteLog(kLevelInfo, MoreLine(t.last.empty() ? t.key : t.last, t.count, t.seconds));
}

// One more of the run of key (text: its line); true when it is to be told
// now. A count due is told at once.
bool NoteRun(FailureRuns<std::string>* runs, const std::string& key, const std::string& text) {
    std::optional<FailureRuns<std::string>::Told> told;
    // Note may hand back an older count that has come due; it is logged before the caller logs its
    // own line, so the count comes first.
    const bool now = runs->Note(key, &told, text);
    if (told) TellLinkFaults(*told);
    return now;
}

// An empty read-access list admits every computer. Otherwise the computer must match either side
// of some pair, compared in ASCII upper case.
bool ReadAccessAdmits(const std::string& computer) {
    const auto& pairs = TheIniDeclarations().ReadAccess();
    if (pairs.empty()) return true;
    const std::string who = Upper(computer);
    for (const auto& p : pairs) {
        if (Upper(p.first) == who || Upper(p.second) == who) return true;
    }
    return false;
}

}  // namespace

// ---- process-wide helpers ---------------------------------------------------------------

KeldaServer* TheServer() {
    // Null before Begin and after CheckStop.
    return g_server.load();
}

int32_t InstalledServers() {
    return g_installed.load();
}

std::shared_ptr<platform::Event> ServerWakeEvent() {
    return GetGlobalEvent(GlobalEvent::kServerWake);
}

void SetServerWake() {
    // Does nothing when the global event does not exist.
    if (auto e = ServerWakeEvent()) e->Set();
}

void KeldaServer::SetAnnouncedVersion(uint16_t version) {
    // A version of 0 restores our own.
    g_announced.store(version != 0 ? version : kOwnVersion);
}

GRP* ServedGroup(const std::string& resource) {
    // An exact match in the net registry wins before the prefix search below.
    if (GRP* g = GrpNet::FindOwner(resource)) return g;
    // The registry keys whole names; clients name a group by at most its
    // first 15 characters.
    if (resource.size() < 15) return nullptr;
    // Only names of at least 15 characters reach this search. Both sides are cut to 15 characters
    // and upper-cased. The first group in GRP::All order that has a Net and the same prefix is
    // returned.
    const std::string key = platform::UpperCaseUtf8(resource.substr(0, 15));
    for (GRP* g : GRP::All()) {
        if (g->Net() != nullptr && platform::UpperCaseUtf8(g->NameA().substr(0, 15)) == key) return g;
    }
    return nullptr;
}

bool IsSlaveGroupName(const std::string& resource) {
    GRP* g = ServedGroup(resource);
    // True only when the group is found, has a Net, and that Net's slave field is nonzero.
    return g != nullptr && g->Net() != nullptr && g->Net()->slave != 0;
}

// Builds one profile block in out and returns its length in bytes, or 0 for an unknown kind or too
// little room. Kind 1 has a 6-byte header: kind, overflow byte and two counts. Kind 2 has a
// 10-byte header with four counts. Four-byte ids follow the header. Example: kind 2 with room 18
// fits two ids (10+4+4); a third only sets out[1] to 1.
int32_t ServerProfileAggregates(GRP*, uint8_t kind, uint8_t* out, int32_t room) {
    if ((kind != 1 && kind != 2) || room <= 0) return 0;
    const int32_t header = kind == 1 ? 6 : 10;
    if (room < header) return 0;
    std::memset(out, 0, static_cast<size_t>(header));
    out[0] = kind;
    int32_t pos = header;
    // Each appended id raises the counters named in its list. For example, {1, 3} counts an id
    // both as further and as derivable.
    uint16_t counts[4] = {0, 0, 0, 0};  // first, further, second, derivable
    auto append = [&](uint32_t id, std::initializer_list<int> which) {
        // Once an id fails to fit, every later one fails too, since all are 4 bytes and pos does
        // not move; the overflow byte records the loss.
        if (pos + 4 > room) {
            out[1] = 1;
            return;
        }
        PutU32(out + pos, id);
        pos += 4;
        for (int w : which) ++counts[w];
    };
    // The group's own lists: no aggregate definition reaches this far yet.
    const std::vector<uint32_t> first, second;
    for (uint32_t id : first) append(id, {0});
    for (uint32_t id : second) append(id, {1, 2});
    // With no aggregator API, only the zeroed header with its kind byte is returned.
    if (aggregator::IAggregatorApi* api = AggregatorApi()) {
        const uint32_t* all = nullptr;
        const int32_t n = api->GetAllAggregates(&all);
        auto in_second = [&](uint32_t c) { return std::find(second.begin(), second.end(), c) != second.end(); };
        // An aggregate is derivable only if it has at least one source and every source is in
        // second.
        auto derivable = [&](uint32_t c) {
            const uint32_t* src = nullptr;
            const int32_t k = api->GetSourceAggregates(c, &src);
            if (k <= 0 || src == nullptr) return false;
            for (int32_t i = 0; i < k; ++i)
                if (!in_second(src[i])) return false;
            return true;
        };
        for (int32_t i = 0; all != nullptr && i < n; ++i)
            if (!in_second(all[i]) && derivable(all[i])) append(all[i], {1, 3});
        // Kind 2 also lists the non-derivable aggregates, counted only as further. Kind 1 stops at
        // the derivable ones.
        if (kind == 2) {
            for (int32_t i = 0; all != nullptr && i < n; ++i)
                if (!in_second(all[i]) && !derivable(all[i])) append(all[i], {1});
        }
    }
    // The counts are written last, so they cover only the ids that fit.
    PutU16(out + 2, counts[0]);
    PutU16(out + 4, counts[1]);
    if (kind == 2) {
        PutU16(out + 6, counts[2]);
        PutU16(out + 8, counts[3]);
    }
    // Header length plus 4 for each id written.
    return pos;
}

// ---- the server object ----------------------------------------------------------------------

KeldaServer::KeldaServer() = default;
KeldaServer::~KeldaServer() = default;

// The fault's text is its key; the return value says whether the caller should log its line now.
bool KeldaServer::NoteLinkFault(const std::string& kind) {
    return NoteRun(&linkFaults_, kind, {});
}

// Walks all three run tables. With all set, as at stop, every pending count is told; otherwise
// only those due.
void KeldaServer::ReportLinkFaults(bool all) {
    for (FailureRuns<std::string>* runs :
         {&linkFaults_, &linkEventsByAddress_, &linkEventsByStation_})
        for (const auto& t : runs->Due(all))
            TellLinkFaults(t);
}

// Counts a connect or disconnect and returns true when line should be posted now.
bool KeldaServer::NoteLinkEvent(LinkEvent event, const std::string& line,
                                const std::string& station, const LinkOrigin& origin) {
    // Keys begin with the event word. For example, listed station "pc7" connecting gives "connect
    // L PC7". With an unlisted address, the && means the station run is noted only when the
    // address run lets the event through.
    const std::string kind = event == LinkEvent::kConnect ? "connect " : "disconnect ";
    // A station the library knows keeps its own count, whatever others do
    // under other names from its address.
    if (origin.listed || origin.address.empty())
        return NoteRun(&linkEventsByStation_, kind + (origin.listed ? "L " : "U ") + Upper(station),
                       line);
    // The station's count is kept only of what its address lets through:
    // a client that takes a new name for each link makes no new entries.
    return NoteRun(&linkEventsByAddress_, kind + origin.address,
                   line + " (from " + origin.address + ")") &&
           NoteRun(&linkEventsByStation_, kind + "U " + Upper(station), line);
}

// The method is const, so the mutex is locked through const_cast. The size may change as soon as
// the lock is released.
size_t KeldaServer::QueuedRequests() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(queueLock_));
    return queue_.size();
}

// Removes every queued request with this link id and says whether any was removed. Used by the
// state and close handlers for links lost before HandleConnectRequests took them.
bool KeldaServer::DropQueuedRequest(uint16_t linkId) {
    std::lock_guard<std::mutex> g(queueLock_);
    const size_t before = queue_.size();
    std::erase_if(queue_, [linkId](const std::unique_ptr<LinkRequest>& m) {
        return m->record.linkId == linkId;
    });
    return queue_.size() != before;
}

// Registered with XInstallServer in Begin; forwards to the live server, or answers STOPPING when
// there is none or stopping has begun.
uint16_t SrvCbk(uint8_t* record, uint16_t length) {
    KeldaServer* server = TheServer();
    if (server == nullptr || StopPhase() >= 1) return BRLINK_CALLB_STOPPING;
    return server->Callback(record, length);
}

// Dispatches on the type byte in record[0]; the link id is in bytes 1–2. Paths that change client
// state set the wake event so the next Pass acts on it.
uint16_t KeldaServer::Callback(uint8_t* record, uint16_t length) {
    if (StopPhase() >= 1) return BRLINK_CALLB_STOPPING;
    if (record == nullptr || length < 1) return BRLINK_CALLB_BADTYPE;
    // The id is 0 when the record is shorter than 3 bytes.
    const uint16_t id = U16At(record, length, 1);
    switch (record[0]) {
        case BRLINK_FIND_SERVER:
            return FindServer(record, length);
        case BRLINK_LINK_TO_SERVER: {
            if (StopPhase() >= 1) return BRLINK_CALLB_STOPPING;
            // The Part's short forms copy 60 bytes: anything shorter cannot
            // even carry the request number.
            if (length < 58) return BRLINK_CALLB_BADTYPE;
            // The request is owned here and moved into the queue. From then on,
            // HandleConnectRequests or DropQueuedRequest decides its end.
            auto request = std::make_unique<LinkRequest>();
            ConnectMessage* msg = &request->record;
            std::memset(msg, 0, sizeof(ConnectMessage));
            const char* form = "SrvCbk(%u): LINK_TO_SERVER OK";
            // The copy size follows the record length. Records below V6 copy at most the V5 bytes.
            // Records from V6 up to just below the flags size copy the V6 bytes. Longer ones copy
            // the whole message.
            size_t copy = sizeof(ConnectMessage);
            if (length < kConnectMessageV6) {
                copy = std::min<size_t>(length, kConnectMessageV5);
                form = "SrvCbk(%u): LINK_TO_SERVER OK Ver < 6";
            } else if (length < kConnectMessageFlags) {
                copy = kConnectMessageV6;
                form = "SrvCbk(%u): LINK_TO_SERVER OK Ver < 6.20";
            }
            // Bounded by length as well, so a record shorter than the chosen form is never read
            // past its end.
            std::memcpy(msg, record, std::min<size_t>(copy, length));
            // Older records carry no protocol or pack, and the lines below also clear flags for
            // records too short to hold them. Protocol 0 is never above kOwnVersion, so such
            // requests are not refused as newer.
            if (length < kConnectMessageV6) {
                msg->protocol = 0;
                msg->pack = 0;
            }
            if (length < kConnectMessageFlags) msg->flags = 0;
            if (Diag()) {
                LogMessage(kLevelInfo, form, static_cast<uint32_t>(id));
                LogMessage(kLevelInfo, "SrvCbk(%u): LINK_TO_SERVER Protocol=%4.4X Flags=%4.4X Time=%s Data=%d",
                           static_cast<uint32_t>(id), static_cast<uint32_t>(msg->protocol),
                           static_cast<uint32_t>(msg->flags), (msg->flags & kLinkFlagUtc) != 0 ? "UTC" : "Local",
                           (msg->flags & kLinkFlag64Bit) != 0 ? 64 : 32);
            }
            // Asked now, while the link is surely there.
            XLinkOrigin(id, &request->origin.address, &request->origin.listed);
            {
                // The lock covers only the push, so the callback does not wait while Pass answers
                // an earlier request.
                std::lock_guard<std::mutex> g(queueLock_);
                queue_.push_back(std::move(request));
            }
            // Wakes Pass, whose HandleConnectRequests takes the request from the queue.
            SetServerWake();
            return BRLINK_CALLB_OK;
        }
        case BRLINK_DATA_STREAM:
        case BRLINK_DATA_STREAM2: {
            CLI* cli = CLI::FindByLinkId(id);
            if (Diag()) LogMessage(kLevelInfo, "SrvCbk(%u): DATA_STREAM Len=%u", static_cast<uint32_t>(id),
                                   static_cast<uint32_t>(length));
            if (cli == nullptr) {
                // NoteLinkFault throttles the log line; every occurrence is still counted under
                // the same key.
                if (NoteLinkFault("SrvCbk: DATA_STREAM unknown Cid"))
                    LogInfo("SrvCbk(%u): DATA_STREAM unknown Cid !", static_cast<uint32_t>(id));
                return BRLINK_CALLB_NOID;
            }
            // A record longer than the client's buffer is noted among that client's faults and
            // refused before Receive sees it.
            if (length > cli->BufferLength()) {
                cli->Faults().Note(platform::FormatA("SrvCbk(%s): DATA_STREAM message too long = %u !",
                                                     cli->IdName(), static_cast<uint32_t>(length)));
                return BRLINK_CALLB_BADTYPE;
            }
            // The client's return code goes back to the library unchanged.
            const uint16_t r = cli->Receive(record, length);
            if (Diag()) LogMessage(kLevelInfo, "SrvCbk(%u): DATA_STREAM return %d", static_cast<uint32_t>(id),
                                   static_cast<int32_t>(r));
            SetServerWake();
            return r;
        }
        case BRLINK_CHECK_LINK: {
            CLI* cli = CLI::FindByLinkId(id);
            if (Diag()) LogMessage(kLevelInfo, "SrvCbk(%u): CHECK_LINK", static_cast<uint32_t>(id));
            if (cli == nullptr) {
                if (NoteLinkFault("SrvCbk: CHECK_LINK unknown Cid"))
                    LogInfo("SrvCbk(%u): CHECK_LINK unknown Cid !", static_cast<uint32_t>(id));
                return BRLINK_CALLB_NOID;
            }
            // CHECK_LINK only reports whether the link id belongs to a known client.
            return BRLINK_CALLB_OK;
        }
        case BRLINK_LINK_STATE: {
            CLI* cli = CLI::FindByLinkId(id);
            // Link state sits in bytes 3–4. A nonzero value means the link is lost, and a record
            // shorter than 5 bytes reads as 0.
            const uint16_t state = U16At(record, length, 3);
            if (Diag()) LogMessage(kLevelInfo, "SrvCbk(%u): LINK_STATE Stat=%X", static_cast<uint32_t>(id),
                                   static_cast<uint32_t>(state));
            if (cli == nullptr) {
                // Lost while its request waits for the server's pass: an
                // accept would only fail.
                if (state != 0 && DropQueuedRequest(id)) {
                    if (NoteLinkFault(
                            "SrvCbk: LINK_STATE link lost before its accept, request dropped"))
                        LogInfo(
                            "SrvCbk(%u): LINK_STATE link lost before its accept, request dropped",
                            static_cast<uint32_t>(id));
                    return BRLINK_CALLB_OK;
                }
                // Reached when the state is 0, or when no queued request had this id.
                if (NoteLinkFault("SrvCbk: LINK_STATE unknown Cid"))
                    LogInfo("SrvCbk(%u): LINK_STATE unknown Cid !", static_cast<uint32_t>(id));
                return BRLINK_CALLB_NOID;
            }
            // Only a nonzero state closes the client; state 0 still wakes the server.
            if (state != 0) cli->SetLinkState(CLI::kLinkClosed);
            SetServerWake();
            return BRLINK_CALLB_OK;
        }
        case BRLINK_CLOSE_LINK: {
            CLI* cli = CLI::FindByLinkId(id);
            if (Diag()) LogMessage(kLevelInfo, "SrvCbk(%u): CLOSE_LINK", static_cast<uint32_t>(id));
            if (cli == nullptr) {
                // Dropping the queued request means HandleConnectRequests never accepts a link
                // that has already closed.
                if (DropQueuedRequest(id)) {
                    if (NoteLinkFault("SrvCbk: CLOSE_LINK before its accept, request dropped"))
                        LogInfo("SrvCbk(%u): CLOSE_LINK before its accept, request dropped",
                                static_cast<uint32_t>(id));
                    return BRLINK_CALLB_OK;
                }
                if (NoteLinkFault("SrvCbk: CLOSE_LINK unknown Cid"))
                    LogInfo("SrvCbk(%u): CLOSE_LINK unknown Cid !", static_cast<uint32_t>(id));
                return BRLINK_CALLB_NOID;
            }
            // Only marks the client closed; the wake lets the next pass see it.
            cli->SetLinkState(CLI::kLinkClosed);
            SetServerWake();
            return BRLINK_CALLB_OK;
        }
        default:
            // All unknown types share one fault key, whatever the type byte is.
            if (NoteLinkFault("SrvCbk: Unknown message type"))
                LogInfo("SrvCbk: Unknown message type = %d !", static_cast<int32_t>(record[0]));
            return BRLINK_CALLB_BADTYPE;
    }
}

// Answers in place in the caller's record. Resource is at offset 40 and computer at 8; the client
// count goes to 58, version to 60, pack to 62 and flags to 64. Each refusal returns OK without
// writing anything; only a full answer returns IMMANS.
uint16_t KeldaServer::FindServer(uint8_t* record, uint16_t length) {
    const uint16_t id = U16At(record, length, 1);
    // Records shorter than V6 have no version or pack fields, and shorter than the flags size no
    // flags, so those are logged as 0.
    const bool longRecord = length >= kConnectMessageV6;
    const bool withFlags = length >= kConnectMessageFlags;
    const std::string resource = FieldAt(record, length, 40);
    if (Diag())
        LogMessage(kLevelInfo, "SrvCbk(%u): FIND_SERVER %s aLen=%d/%d Ver=%Xh Pack=%d Flg=%Xh",
                   static_cast<uint32_t>(id), LinkRecordText(PacketIn(record, length)), static_cast<int32_t>(length),
                   70, static_cast<uint32_t>(longRecord ? U16At(record, length, 60) : 0),
                   static_cast<int32_t>(longRecord ? U16At(record, length, 62) : 0),
                   static_cast<uint32_t>(withFlags ? U16At(record, length, 64) : 0));
    // Once stopping has begun, finds are not answered, so clients do not link to a server that is
    // going away.
    if (StopPhase() >= 1) return BRLINK_CALLB_OK;
    if (!longRecord) {
        if (Diag()) LogMessage(kLevelInfo, "SrvCbk(%u): FIND_SERVER no answer for Kelda < 6", static_cast<uint32_t>(id));
        return BRLINK_CALLB_OK;
    }
    if (MergePhase() == 1) {
        if (Diag())
            LogMessage(kLevelInfo, "SrvCbk(%u): FIND_SERVER '%s' still in merge",
                       static_cast<uint32_t>(id), Printable(resource));
        return BRLINK_CALLB_OK;
    }
    GRP* group = ServedGroup(resource);
    GrpNet* net = group != nullptr ? group->Net() : nullptr;
    // Refused when no group is served under the name, its Net has access 'N', or read access
    // excludes the asking computer.
    if (group == nullptr || (net != nullptr && net->access == 'N') ||
        !ReadAccessAdmits(FieldAt(record, length, 8))) {
        if (Diag())
            LogMessage(kLevelInfo, "SrvCbk(%u): FIND_SERVER no '%s'", static_cast<uint32_t>(id),
                       Printable(resource));
        return BRLINK_CALLB_OK;
    }
    // Pack defaults to 2 and is replaced by the Net's packVersion below when the group has a Net.
    PutU16(record + 60, g_announced.load());
    PutU16(record + 62, 2);
    const bool slave = net != nullptr && net->slave != 0;
    // Slave servers add 0x4000 to the active count, capped at 0x7FFF. For example, 5 active
    // clients on a slave give 0x4005, and 40000 on any server give 0x7FFF.
    const uint32_t clients = std::min<uint32_t>(CliActive() + (slave ? 0x4000u : 0u), 0x7FFF);
    PutU16(record + 58, static_cast<uint16_t>(clients));
    // OR-ing keeps the client's own flag bits and adds 0x140, or 0x144 for a slave.
    if (withFlags) PutU16(record + 64, static_cast<uint16_t>(U16At(record, length, 64) | (slave ? 0x144 : 0x140)));
    if (net != nullptr) PutU16(record + 62, static_cast<uint16_t>(net->packVersion));
    // The profile area starts at kProfileArea as a zero-ended list of kind bytes, and is rewritten
    // as one block per kind.
    if (length > 69 && record[kProfileArea] != 0) {
        const int32_t area = length - 69;
        std::vector<uint8_t> work(static_cast<size_t>(area), 0);
        int32_t rd = 0, wr = 0;
        // Blocks go to a separate buffer because each is longer than its one kind byte and would
        // overwrite kinds not yet read. The loop stops at the zero byte, at the end of the area,
        // or when a kind yields 0.
        while (rd < area && wr < area && record[kProfileArea + rd] != 0) {
            const uint8_t kind = record[kProfileArea + rd];
            const int32_t n = ServerProfileAggregates(group, kind, work.data() + wr, area - wr);
            if (n <= 0) break;
            if (Diag())
                LogMessage(kLevelInfo,
                           kind == 1 ? "SrvCbk(%u): FIND_SERVER Aggrs[%d][%d] Stat=%d"
                                     : "SrvCbk(%u): FIND_SERVER AllAggrs[%d][%d] Stat=%d",
                           static_cast<uint32_t>(id), static_cast<int32_t>(LoadU16(work.data() + wr + 2)),
                           static_cast<int32_t>(LoadU16(work.data() + wr + 4)), static_cast<int32_t>(work[wr + 1]));
            rd += 1;
            wr += n;
        }
        // The blocks replace the kind list, and a zero byte follows them. For example, kinds 1
        // then 2 become a kind-1 block followed by a kind-2 block.
        std::memcpy(record + kProfileArea, work.data(), static_cast<size_t>(wr));
        record[kProfileArea + wr] = 0;
    }
    if (Diag())
        LogMessage(kLevelInfo, "SrvCbk(%u): FIND_SERVER CALLB_IMMANS Clients=%u", static_cast<uint32_t>(id), clients);
    return BRLINK_CALLB_IMMANS;
}

// Sends an accept or reject for the request and waits up to 10000 on the completion event. Returns
// the call's result and the completion status. The status stays 0xFFFF when the call failed or the
// wait did not end on the event.
std::pair<int32_t, uint16_t> KeldaServer::Answer(bool accept, const ConnectMessage& request) {
    LinkAnswerMessage m{};
    m.type = accept ? BRLINK_ACCEPT_LINK : BRLINK_REJECT_LINK;
    m.linkId = request.linkId;
    // Only an accept echoes the client's buffer length; a reject leaves it 0.
    if (accept) m.bufferLength = request.bufferLength;
    m.request = request.request;
    auto done = std::make_shared<platform::Event>(false, false);
    auto call = LinkCall::Make(done, reinterpret_cast<const uint8_t*>(&m), sizeof m);
    call->Taken();
    const int32_t result = accept ? XAcceptLink(call->Message(), call->MessageLength(), call->Completion(), call->Status())
                                  : XRejectLink(call->Message(), call->MessageLength(), call->Completion(), call->Status());
    CheckLinkStatus(static_cast<uint32_t>(result));
    uint16_t status = 0xFFFF;
    if (result == 0) {
        const PacketIn rec(reinterpret_cast<const uint8_t*>(&request), sizeof request);
        if (WaitForLinkEventLoop(accept ? "Server::AcceptLink" : "Server::RejectLink", rec, done.get(), 10000) ==
            kWaitObject0)
            status = call->StatusValue();
    } else {
        // On a failed call the mark made by Taken is withdrawn, and no wait is made.
        call->NotTaken();
    }
    return {result, status};
}

// Takes requests one at a time, holding the lock only while popping, so the callback can queue
// more meanwhile. A request whose number is 0 is dropped without an answer.
void KeldaServer::HandleConnectRequests() {
    for (;;) {
        std::unique_ptr<LinkRequest> taken;
        {
            std::lock_guard<std::mutex> g(queueLock_);
            if (queue_.empty()) return;
            taken = std::move(queue_.front());
            queue_.pop_front();
        }
        ConnectMessage* req = &taken->record;
        if (req->request == 0) continue;
        const std::string text =
            LinkRecordText(PacketIn(reinterpret_cast<const uint8_t*>(req), sizeof *req));
        const std::string computer = LinkNameToStr(reinterpret_cast<const uint8_t*>(req->computer));
        const std::string resource = LinkNameToStr(reinterpret_cast<const uint8_t*>(req->resource));
        CLI* cli = nullptr;
        // A buffer too small for the link header and one answer cannot serve.
        const char* refusal = req->protocol > kOwnVersion                  ? "Srv: RejectLink of a newer protocol"
                              : req->bufferLength < kMinBufferLength ? "Srv: RejectLink of too small a buffer"
                                                                     : nullptr;
        // Checks run in order: newer protocol, then too small a buffer, then CLI::Take; only the
        // first failure becomes the refusal text.
        if (refusal == nullptr) {
            cli = CLI::Take(this, *req);
            if (cli == nullptr) refusal = "Srv: RejectLink without a connection";
        }
        if (cli != nullptr) {
            cli->AcceptLink(*req);
            cli->SetOrigin(taken->origin);
            const auto [result, status] = answer_(true, *req);
            if (Settings().utc_diag.Get() != 0)
                LogWarning("Srv(%u): AcceptLink %s uses %s", static_cast<uint32_t>(req->linkId), text,
                           TimeConventionNameA(static_cast<uint8_t>(cli->UseTime())));
            if (Diag())
                LogMessage(kLevelInfo, "Srv(%u): AcceptLink %s Size=%d Stat=%X BrlStat=%X BufLen=%u",
                           static_cast<uint32_t>(req->linkId), text, 10, static_cast<uint32_t>(result),
                           static_cast<uint32_t>(status), static_cast<uint32_t>(req->bufferLength));
            const std::string connected =
                platform::FormatA(texts::MsgA(228), Printable(computer), Printable(resource));
            // The connect is posted before the accept result is checked, so a link that fails at
            // once still shows as connected, subject to NoteLinkEvent's throttling.
            if (NoteLinkEvent(LinkEvent::kConnect, connected, computer, taken->origin))
                PostMessage(kLevelWarning, connected);
            if (result != 0 || status != 0) {
                // A client that closes as soon as it has asked brings it
                // about as fast as it links.
                if (NoteLinkFault("Srv: AcceptLink rejected"))
                    LogMessage(kLevelWarning, texts::MsgA(229), text, static_cast<uint32_t>(result),
                               static_cast<uint32_t>(status));
                // The link went before the accept reached it (its loss may
                // have come while the request was being taken): no client
                // will use the connection, so it is released now.
                cli->SetLinkState(CLI::kLinkClosed);
                cli->Disconnect();
            }
            continue;
        }
        // The request's protocol and buffer length are the client's word: a
        // peer that keeps asking wrongly is told of once, then counted.
        const bool tell = NoteLinkFault(refusal);
        if (tell)
            LogMessage(kLevelError1, texts::MsgA(226), Printable(computer), Printable(resource));
        const auto [result, status] = answer_(false, *req);
        if (!tell) continue;
        LogInfo("Srv(%u): RejectLink %s Size=%d Stat=%X BrlStat=%X !", static_cast<uint32_t>(req->linkId), text, 10,
                static_cast<uint32_t>(result), static_cast<uint32_t>(status));
        if (result != 0 || status != 0)
            LogMessage(kLevelWarning, texts::MsgA(227), text, static_cast<uint32_t>(result),
                       static_cast<uint32_t>(status));
    }
}

void KeldaServer::ServiceClients() {
    // Visits clients in list order; each client's Service decides what it does.
    for (CLI* c = CLI::First(); c != nullptr; c = c->Next()) c->Service();
}

void KeldaServer::KickWatchdog() {
    if (watchdog_) watchdog_->Kick();
}

// g_server is set before XInstallServer, so a callback that arrives at once finds the server
// instead of answering STOPPING.
void KeldaServer::Begin() {
    watchdog_ = std::make_unique<BremWatchDog>("Kelda Network Server");
    g_server.store(this);
    const int32_t status = XInstallServer("KELDA", &SrvCbk);
    g_installed.fetch_add(1);
    WriteLog(kLevelStack, platform::FormatA("Srv: InstallServer KELDA Callback=%p Status=%X",
                                            reinterpret_cast<const void*>(&SrvCbk), static_cast<uint32_t>(status)));
    // Leaves busy_ false, so the first Pass waits on the wake event.
    busy_ = false;
}

// Does nothing until StopPhase reaches 1. Then it disconnects every client, deinstalls, flushes
// all pending counts and clears the globals. stopped_ makes every later Pass return false.
bool KeldaServer::CheckStop() {
    if (StopPhase() < 1) return false;
    for (CLI* c = CLI::First(); c != nullptr; c = c->Next()) c->Disconnect();
    XDeInstallServer("KELDA");
    ReportLinkFaults(true);
    g_installed.fetch_sub(1);
    WriteLog(kLevelStack, "Srv: DeInstallServer KELDA");
    watchdog_.reset();
    // From here on, SrvCbk answers STOPPING without touching this object.
    g_server.store(nullptr);
    stopped_ = true;
    return true;
}

// Returns false once stopped. It waits up to 10000 on the wake event only when asked to wait and
// the previous pass found no client with work.
bool KeldaServer::Pass(bool wait) {
    if (stopped_) return false;
    KickWatchdog();
    if (wait && !busy_ && StopPhase() < 1) {
        if (auto e = ServerWakeEvent()) WaitForEvent("StartServer", e.get(), 10000, 0);
    }
    // Checked after the wait, so a stop that woke the thread is handled in this same pass.
    if (CheckStop()) return false;
    ServiceClients();
    HandleConnectRequests();
    ReportLinkFaults(false);
    busy_ = false;
    // A pass serves the first connection with work behind the one served
    // last, so that one busy client cannot starve the others.
    std::vector<CLI*> all;
    // Rotation starts just after lastServed_, or at the first client if it is gone. For example,
    // with A, B, C and last B, the order is C, A, B. Finding work sets busy_, so the next pass
    // does not wait.
    for (CLI* c = CLI::First(); c != nullptr; c = c->Next()) all.push_back(c);
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == lastServed_) start = i + 1;
    for (size_t k = 0; k < all.size(); ++k) {
        CLI* c = all[(start + k) % all.size()];
        if (c->Users() > 0 && c->Work()) {
            busy_ = true;
            lastServed_ = c;
            break;
        }
    }
    // The idle-cache walk holds the data lock over every channel: not on
    // each of a busy server's back-to-back passes.
    const uint32_t now = platform::GetTickCount();
    // A zero lastIdleRelease_ means never released, so a tick of 0 is stored as 1. Unsigned
    // subtraction survives tick wraparound: 0x300 minus 0xFFFFFF00 gives 0x400, that is 1024, so
    // the release runs.
    if (lastIdleRelease_ == 0 || now - lastIdleRelease_ >= 1000) {
        lastIdleRelease_ = now != 0 ? now : 1;
        ReleaseIdleDezaCaches();
    }
    return true;
}

// ---- the task ----------------------------------------------------------------------------------

namespace {

// Task hooks around one KeldaServer. Create and Destroy own the server under mu_, and Run drives
// it on the task thread.
class ServerTask : public TaskHooks {
public:
    bool Create() override {
        std::lock_guard<std::mutex> g(mu_);
        server_ = std::make_unique<KeldaServer>();
        // Finished reports false from here until Run ends.
        finished_.store(false);
        return true;
    }
    void Destroy() override {
        std::lock_guard<std::mutex> g(mu_);
        server_.reset();
    }
    TaskProc Proc() override { return &ServerTask::Run; }
    // Wake and RequestStop only set the wake event; the stop itself is seen by Pass through
    // StopPhase.
    void Wake() override { SetServerWake(); }
    bool Finished() const override { return finished_.load(); }
    void RequestStop() override { SetServerWake(); }

    static void Run(void*);
    static ServerTask& Instance() {
        // Created on first use and never deleted, so the hooks stay valid for as long as the task
        // framework holds them.
        static ServerTask* t = new ServerTask;
        return *t;
    }

private:
    std::mutex mu_;
    std::unique_ptr<KeldaServer> server_;
    std::atomic<bool> finished_{true};
};

// Reads the server pointer under mu_ and then runs it without the lock. finished_ is set even when
// there is no server, so Finished does not wait forever.
void ServerTask::Run(void*) {
    ServerTask& t = Instance();
    KeldaServer* server = nullptr;
    {
        std::lock_guard<std::mutex> g(t.mu_);
        server = t.server_.get();
    }
    if (server != nullptr) {
        server->Begin();
        while (server->Pass()) {
        }
    }
    t.finished_.store(true);
    EndTaskThread();
}

}  // namespace

// Installs the task only once; the server-count hook is set only when no other is already there.
void InstallNetworkServer() {
    if (InstalledTask(TaskKind::kNetworkServer) == nullptr)
        InstallTask(TaskKind::kNetworkServer, &ServerTask::Instance());
    if (Hooks().server_objects == nullptr) Hooks().server_objects = &InstalledServers;
}

}  // namespace kelda
