// The client link of a network group: the network part of a raw group as the
// network layer makes it. It finds a server of the group's name through the
// link library, chooses the best profile, links to it, queues the questions of
// the group's network variables and channels, packs them into one buffer per
// send and takes the link down again. The same objects are the registry by
// which link messages find their group (by group id and by client id).
//
// Thread safety: the link state, the stored profile and the send state are
// read and written under the data lock: the client thread holds it except
// around link-library calls and waits, and the link library's callback takes
// it before it touches a group (the client never calls the library holding
// the data lock, so the callback cannot wait on it for long). The queues have
// their own lock ("Lists of " + group name), taken inside the data lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Customevent.h"
#include "common/Id16.h"
#include "common/Performancecounter.h"
#include "network/Net.h"
#include "variables/GrpNet.h"

namespace kelda {

class CHAN;
class VAR;
class GrpLink;

// The send-completion event of a group: forwards to the client wake event and
// keeps the last send's duration and status.
class CliEvent : public CustomEvent {
public:
    CliEvent(GrpLink* owner, const std::string& group_name);
    ~CliEvent() override;
    void OnSignal() override;
    void AfterSignal() override;
    double DurationMs() const { return duration_ms_.load(); }

private:
    GrpLink* owner_;
    std::atomic<double> duration_ms_{0};
    std::atomic<uint16_t> status_{0};
};

class GrpLink : public GrpNet {
public:
    // Link states besides the base's ready (6) and re-link (10).
    enum : int32_t {
        kIdle = 0,
        kFindSent = 1,
        kProfileStored = 2,
        kLinkRequested = 3,
        kAccepted = 4,
        kRejected = 5,
        kFindFailed = 7,
        kClosed = 8,
        kLinkWanted = 9,
    };
    // The smallest buffer an accepted link may have: one full answer of the
    // largest command with the stream's header and closing codes.
    static constexpr uint16_t kMinBufferLength = 544;
    // The smallest server profile that carries version, pack and flags.
    static constexpr uint16_t kMinProfileLength = 66;

    GrpLink(GRP* owner, std::string_view name);
    ~GrpLink() override;

    // The maker installed through SetGrpNetMaker.
    static std::unique_ptr<GrpNet> Make(GRP* owner, std::string_view name);
    // Registries: by group id (the link record's request number), by client
    // id, and every link in id order. Null when not registered.
    static GrpLink* ById(uint16_t id);
    static GrpLink* ByClientId(uint16_t client_id);
    static std::vector<GrpLink*> All();

    void AddUser() override;
    void ReleaseUser() override;
    void RequestData() override;
    void MarkRelink() override;

    // Never leaves state 8 (closed): only CloseLink does.
    void SetLinkState(int32_t state);
    bool IsReadyAndIdle() const { return IsReady() && SendStatus() == 0; }
    // State 0 -> 9.
    void RequestLink();

    // Queues (the item's queued mark under the lists lock; an item already
    // queued keeps its place), then asks for a send.
    void PushVar(VAR* var, uint8_t code);
    void PushChan(CHAN* chan);
    // The variable's pending request code (0 none) and the tick of its last
    // description request.
    uint8_t VarRequestCode(const VAR* var);
    uint32_t VarInfoTick(const VAR* var);
    void SetVarInfoTick(const VAR* var, uint32_t tick);
    size_t QueuedChans();
    size_t QueuedVars();

    // The group's table of network channel ids (the client channel id of the
    // classic questions; data lock held): an id for the channel, 0 with a
    // log line when none is left; its release; the channel an id names.
    uint16_t AssignChanId(CHAN* chan);
    void ReleaseChanId(uint16_t id);
    CHAN* ChanOfId(uint16_t id) const;
    // The id was handed out once (it may name nothing any more).
    bool ChanIdIssued(uint16_t id) const { return id != 0 && id <= highestChanId_; }

    // The link messages (callback thread, data lock held by the caller).
    // 0 or the callback's refusal.
    uint16_t OnProfile(const uint8_t* message, uint16_t length);
    uint16_t OnAccept(const uint8_t* message, uint16_t length);
    void OnReject();
    // Applies an answer stream; false when it could not be read (the group
    // then re-links).
    bool ApplyAnswers(const uint8_t* record, uint16_t length);

    // The client step of one group (client thread; takes the data lock).
    void ClientTask();
    // Closes the link and rebinds the group's channels; the close status.
    int32_t CloseLink();
    // CloseLink, then uninstalls the client at the library.
    int32_t DeInstallClient();
    // Sends the first length bytes of the send buffer: -1 when the link is
    // not ready, else the library's status (a failure closes the link).
    int32_t SendData(int32_t length);
    // 1 for a net failure, else 0; logs the class of a failed send.
    int32_t ClassifySendError(uint16_t status);
    // May this group use the server: never this computer's own, else any
    // when the group names no servers, else the named ones ("<NONE>" names
    // none).
    bool AcceptsServer(const std::string& server) const;

    // The group's name cut to 15 characters, as registered and sent.
    const std::string& LinkName() const { return name_; }
    uint16_t Id() const { return id_; }
    uint16_t ClientId() const { return clientId_; }
    // 0xFF while a send is pending, 0 done, else the library's failure.
    uint16_t SendStatus() const;
    uint16_t LinkVersion() const { return linkVersion_; }
    uint8_t LinkConvention() const { return linkConvention_; }
    bool Server64Bit() const { return server64Bit_ != 0; }
    uint16_t ServerVersionWord() const { return static_cast<uint16_t>(serverVersion_); }
    int16_t ServerPackVersion() const { return serverPack_; }
    uint16_t BufferLength() const { return bufferLength_; }
    const uint8_t* LinkRecordBytes() const { return linkRecord_; }
    uint8_t SendState() const { return sendState_; }
    uint8_t CloseRequested() const { return closeRequest_; }
    uint8_t Installed() const { return installed_; }
    // The send buffer's bytes of the last send.
    std::vector<uint8_t> LastSent() const;
    // The text of the link record (computer, program and resource).
    std::string RecordText() const;

    // Test seam: the link as a server of the version word and flags made it.
    void LinkedForTest(uint16_t version, uint16_t flags) {
        serverVersion_ = static_cast<int16_t>(version);
        linkVersion_ = version;
        serverFlags_ = flags;
        server64Bit_ = (flags & 0x100) != 0 ? 1 : 0;
        linkState = kLinkReady;
    }

    // The group's configuration as the link sees it.
    bool NetworkGroup() const { return access == 'N'; }
    bool WriteGroup() const { return access == 'W'; }
    bool NoStandingLink() const { return noMerge != 0; }
    bool ClientActive() const { return replicated != 0; }
    bool ExtraWrite() const { return slave != 0; }

private:
    void UpkeepLink();
    int32_t LinkToServer();
    int32_t StartSearch();
    // FindServer with the link record (data lock released): the call's result.
    int32_t SendFind();
    int32_t LinkChosen();
    void CleanChanQueue();
    void ClearVarQueue();
    void RemChanList();
    void RebindChannels();
    void BuildAndSend();
    uint16_t FindFlags() const;
    uint16_t LinkFlags() const;
    // Calls the library with a copy of the message and waits (data lock
    // released) for the completion into LinkStatus: the call's result.
    using LinkFn = int32_t (*)(uint8_t*, uint16_t, BrlinkEvent*, uint16_t*);
    int32_t CallAndWait(const char* owner, LinkFn fn, const uint8_t* message, size_t length);

    struct VarEntry {
        uint32_t tick = 0;
        uint8_t code = 0;
        bool queued = false;
    };

    std::string name_;
    uint16_t id_ = 0;
    uint16_t clientId_ = 0;
    uint16_t serverLinkId_ = 0;
    uint32_t findTime_ = 0;
    uint32_t repeatTime_ = 0;
    uint8_t noAnswerOnce_ = 1;
    int16_t serverVersion_ = 0;
    int16_t serverPack_ = -1;
    uint16_t linkVersion_ = 0;
    uint16_t serverFlags_ = 0;
    uint8_t server64Bit_ = 0;
    uint8_t installed_ = 0;
    uint8_t profileChosen_ = 0;
    uint8_t linkConvention_ = 4;
    uint16_t linkStatus_ = 0;
    uint8_t linkRecord_[BRLINK_RECORD_LENGTH] = {};
    uint16_t bufferLength_ = 0;
    uint32_t sendCycle_ = 0;
    int32_t sentLength_ = 0;
    uint8_t sendState_ = 0;
    uint8_t closeRequest_ = 0;
    // An accept with too small a buffer: the next step closes the link and
    // takes it as a rejection.
    uint8_t acceptRefused_ = 0;
    std::vector<uint8_t> sendBuffer_;
    // Read by the send completion on the link library's thread: a leaf lock
    // guards the pointer itself.
    mutable std::mutex sendMu_;
    std::shared_ptr<LinkCall> send_;
    PerformanceCounter sendTimer_;
    std::unique_ptr<CliEvent> sendEvent_;

    Id16 chanIds_;
    uint16_t highestChanId_ = 0;

    std::mutex listsLock_;
    std::deque<CHAN*> chanQueue_;
    std::deque<uint32_t> varQueue_;  // variable tag ids
    std::map<uint32_t, VarEntry> vars_;

    friend class CliEvent;
};

// The number of client links installed at the link library (shut-down phase 1
// waits until it is 0 or less).
int32_t ClientLinkCount();

}  // namespace kelda
