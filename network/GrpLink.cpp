/*
 * Drives one group's client side of the link library. The client thread's ClientTask takes each
 * link from the search (StartSearch, SendFind) through the choice of a profile (OnProfile,
 * LinkChosen) to an accepted link, then drains the variable and channel question queues into one
 * buffer per send. The link library's thread enters through OnProfile, OnAccept and OnReject and
 * moves linkState, which the next ClientTask reads; WakeClient joins the two threads. Request
 * threads fill the queues under listsLock_, and send completions reach CliEvent through sendMu_.
 * CloseLink resets every link field, clears the queues and queues fresh opens that wait for the
 * next link.
 */
#include "network/GrpLink.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "api/Chan.h"
#include "common/Id16.h"
#include "common/Printable.h"
#include "common/Shortwatchdog.h"
#include "engine/Settings.h"
#include "network/AnswerSignal.h"
#include "network/Client.h"
#include "platform/Clock.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "platform/CodePage.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"
#include "variables/Grp.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// Count of clients installed with the link library: raised after each XInstallClient success and
// lowered on each XDeInstallClient attempt.
std::atomic<int32_t> g_client_links{0};

// ids gives each GrpLink its group id, which ById and All search. clients maps the link library's
// client id to its link, so the callback can find the group.
struct Registries {
    Id16 ids;
    std::mutex lock;  // guards clients
    std::map<uint16_t, GrpLink*> clients;
};

// Allocated once and never freed, so destructors that run during static destruction still find the
// registries.
Registries& Reg() {
    static Registries* r = new Registries;
    return *r;
}

bool NetLine() {
    return Settings().net_diag.Get() != 0;
}
bool DebugLine() {
    return Settings().net_debug.Get() != 0;
}

// Little-endian: the bytes 0x34 and 0x12 give 0x1234.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// T1 to T4 of the search, in seconds.
uint32_t ProfileWait() {
    // A negative setting counts as 0 seconds, so its wait ends at the first check.
    return static_cast<uint32_t>(std::max(0, Settings().server_profile_wait.Get()));
}
uint32_t ProfileMax() {
    return static_cast<uint32_t>(std::max(0, Settings().server_profile_max.Get()));
}
uint32_t ProfileRepeat() {
    return static_cast<uint32_t>(std::max(0, Settings().server_profile_repeat.Get()));
}
uint32_t FindRepeat() {
    return static_cast<uint32_t>(std::max(0, Settings().find_server_repeat_period.Get()));
}

// Keeps at most 15 bytes without cutting a UTF-8 sequence. With 14 ASCII bytes followed by a
// two-byte 'é', the cut at 15 lands on a continuation byte and backs off to 14.
std::string CutName(std::string_view name) {
    std::string s(name);
    size_t n = std::min<size_t>(s.size(), 15);
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

// The longest wait of a send for the readers to ask for their next blocks.
constexpr uint32_t kGatherUs = 1000;

// The channel request codes that ask the server to close. While no link is ready, such a channel
// is released without the server.
bool IsCloseCode(uint8_t code) {
    return code == 4 || code == 20;
}

// The channel still belongs to this link: open, a network channel, and its
// variable's group's network part.
bool ChanOfLink(const CHAN* chan, const GrpLink* link) {
    // Queued channels are checked with this before use, because a channel can be closed, or its
    // variable's group can change, while it waits in a queue.
    return chan->users.load() > 0 && chan->Tag == kChanTag && chan->Kind == 1 &&
           chan->Var != nullptr && chan->Var->Group() != nullptr &&
           chan->Var->Group()->Net() == link;
}

}  // namespace

int32_t ClientLinkCount() {
    return g_client_links.load();
}

// --- CliEvent ---------------------------------------------------------------------------

CliEvent::CliEvent(GrpLink* owner, const std::string& group_name)
    : CustomEvent(GetGlobalEvent(GlobalEvent::kClientWake).get(),
                  ("Client " + group_name + " SendEvent").c_str(), true),
      owner_(owner) {}

// Forwarding stops first, while owner_ and the event still exist.
CliEvent::~CliEvent() {
    StopForwarding();
}

void CliEvent::OnSignal() {
    // A late completion can meet the next send starting the timer again.
    double elapsed = 0;
    {
        std::lock_guard<std::mutex> g(owner_->sendMu_);
        elapsed = owner_->sendTimer_.Elapsed();
    }
    // Kept in atomics so AfterSignal can log them without the owner's lock. The status is that of
    // whichever call is current at this moment.
    duration_ms_.store(elapsed * 1000.0);
    status_.store(owner_->SendStatus());
}

void CliEvent::AfterSignal() {
    if (DebugLine()) {
        LogMessage(kLevelInfo | kLevelDebugBit, "Cli(%u): SendData done in %.3lfms. BrlinkSendStat=%X",
                   static_cast<uint32_t>(owner_->clientId_), duration_ms_.load(),
                   static_cast<uint32_t>(status_.load()));
    }
}

// --- GrpLink ------------------------------------------------------------------------------

GrpLink::GrpLink(GRP* owner, std::string_view name) : GrpNet(owner, name), name_(CutName(name)) {
    // Id 0 means the registry had no free id; the destructor then skips the release.
    id_ = Reg().ids.Alloc(this);
    if (id_ == 0) LogMessage(kLevelError1, "GrpNet::AssignId() = NULL");
}

GrpLink::~GrpLink() {
    // Destroyed first: its OnSignal reads this link's fields, so forwarding must stop before they
    // go.
    sendEvent_.reset();
    // No channel may keep a pointer to the freed link, because a new link at the same address
    // would take it for its own queue mark.
    for (CHAN* c : chanQueue_) {
        if (c->NetQueue == this) c->NetQueue = nullptr;
    }
    if (id_ != 0) Reg().ids.Release(id_);
    std::lock_guard<std::mutex> g(Reg().lock);
    // Every client id mapped to this link is removed, whether or not DeInstallClient ran, so the
    // callback can no longer reach it.
    for (auto it = Reg().clients.begin(); it != Reg().clients.end();) {
        it = it->second == this ? Reg().clients.erase(it) : std::next(it);
    }
}

std::unique_ptr<GrpNet> GrpLink::Make(GRP* owner, std::string_view name) {
    return std::make_unique<GrpLink>(owner, name);
}

GrpLink* GrpLink::ById(uint16_t id) {
    return static_cast<GrpLink*>(Reg().ids.Find(id));
}

// The callback's lookup; a client id that no installed link holds gives null.
GrpLink* GrpLink::ByClientId(uint16_t client_id) {
    std::lock_guard<std::mutex> g(Reg().lock);
    auto it = Reg().clients.find(client_id);
    return it == Reg().clients.end() ? nullptr : it->second;
}

std::vector<GrpLink*> GrpLink::All() {
    std::vector<GrpLink*> out;
    // Scans every possible id and stops once it has found as many links as the registry holds. The
    // 32-bit counter lets the loop reach 0xFFFF without wrapping.
    for (uint32_t id = 1; id <= 0xFFFF; ++id) {
        if (Reg().ids.Size() == out.size()) break;
        if (auto* g = static_cast<GrpLink*>(Reg().ids.Find(static_cast<uint16_t>(id)))) out.push_back(g);
    }
    return out;
}

uint16_t GrpLink::SendStatus() const {
    std::shared_ptr<LinkCall> send;
    {
        std::lock_guard<std::mutex> g(sendMu_);
        // The call is copied out under sendMu_ and read outside it. The shared pointer keeps the
        // call alive even if CloseLink resets send_ meanwhile. No send gives 0, the same as a send
        // that ended well.
        send = send_;
    }
    return send != nullptr ? send->StatusValue() : 0;
}

std::vector<uint8_t> GrpLink::LastSent() const {
    // A negative sentLength_ gives nothing. A length beyond the buffer is cut to the buffer's
    // size, for example after CloseLink emptied it.
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(0, sentLength_)), sendBuffer_.size());
    return std::vector<uint8_t>(sendBuffer_.begin(), sendBuffer_.begin() + static_cast<ptrdiff_t>(n));
}

std::string GrpLink::RecordText() const {
    return LinkRecordText(PacketIn(linkRecord_, sizeof linkRecord_));
}

void GrpLink::AddUser() {
    // The data lock makes the user count and the link request one step with respect to the client
    // step, which holds the same lock.
    DataLock lock;
    const bool first = Users() == 0;
    GrpNet::AddUser();
    // Only the first user asks for a link, and RequestLink itself acts only from kIdle.
    if (first) RequestLink();
}

void GrpLink::ReleaseUser() {
    DataLock lock;
    GrpNet::ReleaseUser();
    // The next ClientTask sees closeRequest_ and uninstalls the client instead of doing any other
    // work.
    if (Users() < 1) closeRequest_ = 1;
}

void GrpLink::RequestData() {
    dataRequested = 1;
    // Without a ready server the flag just waits; the client step sends once serverReady is back.
    if (serverReady != 0) WakeClient();
}

void GrpLink::MarkRelink() {
    SetLinkState(kLinkRelink);
}

void GrpLink::SetLinkState(int32_t state) {
    // kClosed cannot be left through here. Only direct writes of linkState, such as CloseLink's
    // move to kIdle, leave it.
    if (linkState != kClosed) linkState = state;
}

void GrpLink::RequestLink() {
    // Only an idle link is moved; every other state keeps its own progress.
    if (linkState == kIdle) linkState = kLinkWanted;
}

// --- Queues -------------------------------------------------------------------------------

void GrpLink::PushVar(VAR* var, uint8_t code) {
    {
        std::lock_guard<std::mutex> g(listsLock_);
        const uint32_t id = VarTagId(var);
        // There is one entry per variable, and it is kept after it leaves the queue, since its
        // info tick lives here too. A second push before the send replaces the code but keeps the
        // queue place: code A then code B queues the id once and sends B.
        VarEntry& e = vars_[id];
        e.code = code;
        if (!e.queued) {
            e.queued = true;
            varQueue_.push_back(id);
        }
    }
    // Called after the lock is released, because RequestData may wake the client thread.
    RequestData();
}

void GrpLink::PushChan(CHAN* chan) {
    {
        std::lock_guard<std::mutex> g(listsLock_);
        // NetQueue marks which link's queue holds the channel. A second push here adds nothing. A
        // push from another link takes the channel over, and the old entry is skipped when its
        // queue is drained.
        if (chan->NetQueue != this) {
            chan->NetQueue = this;
            chanQueue_.push_back(chan);
        }
    }
    RequestData();
}

uint8_t GrpLink::VarRequestCode(const VAR* var) {
    std::lock_guard<std::mutex> g(listsLock_);
    // An unknown variable reads as 0, meaning no request and no tick. Unlike SetVarInfoTick, this
    // lookup never creates an entry.
    auto it = vars_.find(VarTagId(const_cast<VAR*>(var)));
    return it == vars_.end() ? 0 : it->second.code;
}

uint32_t GrpLink::VarInfoTick(const VAR* var) {
    std::lock_guard<std::mutex> g(listsLock_);
    auto it = vars_.find(VarTagId(const_cast<VAR*>(var)));
    return it == vars_.end() ? 0 : it->second.tick;
}

void GrpLink::SetVarInfoTick(const VAR* var, uint32_t tick) {
    std::lock_guard<std::mutex> g(listsLock_);
    vars_[VarTagId(const_cast<VAR*>(var))].tick = tick;
}

size_t GrpLink::QueuedChans() {
    std::lock_guard<std::mutex> g(listsLock_);
    return chanQueue_.size();
}

size_t GrpLink::QueuedVars() {
    std::lock_guard<std::mutex> g(listsLock_);
    return varQueue_.size();
}

uint16_t GrpLink::AssignChanId(CHAN* chan) {
    const uint16_t id = chanIds_.Alloc(chan);
    // highestChanId_ keeps the largest id ever handed out; it does not fall when ids are released.
    highestChanId_ = std::max(highestChanId_, id);
    if (id == 0)
        LogInfo("Cli(%u:%s)::AssignChanId(NULL)", static_cast<uint32_t>(clientId_), name_);
    return id;
}

void GrpLink::ReleaseChanId(uint16_t id) {
    chanIds_.Release(id);
}

CHAN* GrpLink::ChanOfId(uint16_t id) const {
    return static_cast<CHAN*>(chanIds_.Find(id));
}

void GrpLink::ClearVarQueue() {
    std::lock_guard<std::mutex> g(listsLock_);
    // Entries stay in vars_ so their info ticks survive. Only their queue marks and codes go, and
    // PushVar can queue them again.
    for (uint32_t id : varQueue_) {
        VarEntry& e = vars_[id];
        e.queued = false;
        e.code = 0;
    }
    varQueue_.clear();
}

void GrpLink::CleanChanQueue() {
    // Works only while the link is not ready; a ready link sends its queued closes to the server
    // in BuildAndSend.
    if (IsReady()) return;
    std::vector<std::pair<CHAN*, const char*>> released;
    {
        std::lock_guard<std::mutex> g(listsLock_);
        // head stays true until the first kept entry; it only picks which trace text a released
        // channel gets.
        bool head = true;
        for (auto it = chanQueue_.begin(); it != chanQueue_.end();) {
            CHAN* c = *it;
            // Entries asking for a close, and entries no longer of this link, leave the queue.
            // Only those still of this link are released, since the others are no longer this
            // link's to release.
            if (IsCloseCode(c->RequestCode) || !ChanOfLink(c, this)) {
                if (c->NetQueue == this) c->NetQueue = nullptr;
                if (ChanOfLink(c, this)) released.emplace_back(c, head ? "CleanChanQueue 1" : "CleanChanQueue 2");
                it = chanQueue_.erase(it);
                continue;
            }
            head = false;
            ++it;
        }
    }
    // The releases run after listsLock_ is dropped, so the queue lock is not held across them.
    for (const auto& [c, why] : released) ReleaseClosedChan(c, why);
}

void GrpLink::RemChanList() {
    std::vector<CHAN*> closing;
    // Walks every channel of the group and picks this link's own. A pending close has no server
    // left to answer it, so that channel is released below instead of reset.
    for (CHAN* c = FirstChannel(); c != nullptr; c = c->NextChannel) {
        if (!ChanOfLink(c, this)) continue;
        if (IsCloseCode(c->RequestCode)) {
            closing.push_back(c);
            continue;
        }
        c->RequestCode = 0;
        // The whole handle: a handle of the old link must never reach the
        // new server.
        c->RemoteHandle = 0;
        // The counters and any pending answer start again from 0, so the new link is never
        // expected to send an answer number from the old one.
        c->QuestionCounter = 0;
        c->AnsweredSequence = 0;
        c->LastBlock = 0;
        c->RequestState = 0;
        c->PendingSequence = 0;
        c->PendingStatus = 0;
        // Nothing of the old link can come any more.
        c->NetBurstOpen = 0;
        c->SeekFenced = 0;
    }
    // Closing channels are pulled out of the queue before their release, so the send cannot take
    // them again.
    if (!closing.empty()) {
        std::lock_guard<std::mutex> g(listsLock_);
        for (CHAN* c : closing) {
            auto it = std::find(chanQueue_.begin(), chanQueue_.end(), c);
            if (it != chanQueue_.end()) {
                chanQueue_.erase(it);
                if (c->NetQueue == this) c->NetQueue = nullptr;
            }
        }
    }
    for (CHAN* c : closing) ReleaseClosedChan(c, "RemChanList");
    // Then, while no link is ready, drops everything else in the queue that asks for a close or is
    // no longer this link's.
    CleanChanQueue();
}

// Queues a fresh open for each of this link's channels, from its current time in its stored
// convention. CloseLink calls this last, so the opens wait for the next link.
void GrpLink::RebindChannels() {
    for (CHAN* c = FirstChannel(); c != nullptr; c = c->NextChannel) {
        if (!ChanOfLink(c, this)) continue;
        // A network channel's bind only queues its open: it stays under the
        // data lock, under which its reader takes the channel's fields.
        CHAN::Reopen(c, UniTime{c->Current.time, c->StoredConvention});
    }
}

// --- Search and link ---------------------------------------------------------------------

uint16_t GrpLink::FindFlags() const {
    // Flag bits sent with the search: 0x20 unless useTime is 4, 0x80 always, 0x01 for a write
    // group, plus 0x02 when that write group has ExtraWrite.
    uint16_t f = 0;
    if (useTime != 4) f |= 0x20;
    f |= 0x80;
    if (WriteGroup()) {
        f |= 0x01;
        if (ExtraWrite()) f |= 0x02;
    }
    return f;
}

uint16_t GrpLink::LinkFlags() const {
    // Starts from the chosen server's flags without 0x18, which comes back only when useTime is
    // not 4 and the server has 0x40. Example: serverFlags_ 0x140, useTime 0 and no write group
    // gain 0x20, 0x18 and 0x80, giving 0x1F8.
    uint16_t f = serverFlags_ & static_cast<uint16_t>(~0x18u);
    if (useTime != 4) {
        f |= 0x20;
        if ((serverFlags_ & 0x40) != 0) f |= 0x18;
    }
    f |= 0x80;
    if (WriteGroup()) {
        f |= 0x01;
        if (ExtraWrite()) f |= 0x02;
    }
    return f;
}

void GrpLink::UpkeepLink() {
    // A write group keeps a link unless NoStandingLink holds, and any group with users wants one;
    // both only move kIdle to kLinkWanted.
    if (WriteGroup() && !NoStandingLink()) RequestLink();
    if (Users() > 0) RequestLink();
    // Ready and idle links need no step; every other state goes through LinkToServer's state
    // machine.
    if (linkState != kLinkReady && linkState != kIdle) LinkToServer();
}

int32_t GrpLink::CallAndWait(const char* owner, LinkFn fn, const uint8_t* message, size_t length) {
    // The done event is one global event, reset before the call so that an old signal cannot end
    // this wait.
    auto done = GetGlobalEvent(GlobalEvent::kClientLinkDone);
    if (done) done->Reset();
    auto call = LinkCall::Make(done, message, length);
    call->Taken();
    // 0xFF marks an answer that has not come yet; callers fold linkStatus_ into their result.
    linkStatus_ = 0xFF;
    int32_t st;
    {
        // The library is called, and waited on, without the data lock, because the callback takes
        // that lock to deliver the answer.
        DataUnlock unlock;
        st = fn(call->Message(), call->MessageLength(), call->Completion(), call->Status());
    }
    // A call the library refused returns its status and leaves linkStatus_ at 0xFF. A taken call
    // returns 0 whatever the answer, and the answer is then in linkStatus_.
    if (st != 0) {
        call->NotTaken();
        return st;
    }
    uint32_t r;
    {
        DataUnlock unlock;
        r = WaitForLinkEventLoop(owner, PacketIn(call->Message(), call->MessageLength()), done.get(), 10000);
    }
    // A wait that failed leaves the call to complete into its own memory.
    linkStatus_ = r != 0 && !call->Completed() ? 0xFFFF : call->StatusValue();
    return 0;
}

int32_t GrpLink::LinkToServer() {
    if (installed_ == 0) {
        // Library version 0x501 and later gets the name with a "KEL_" prefix; name_ itself is at
        // most 15 bytes.
        const std::string link_name = (XLinkLibrary() >= 0x501 ? "KEL_" : "") + name_;
        uint16_t cid = 0;
        int32_t status;
        {
            DataUnlock unlock;
            status = XInstallClient(link_name.c_str(), &CliCbk, &cid);
        }
        if (NetLine()) {
            LogMessage(kLevelInfo, "Cli(%u): InstallClient %s Callback=%p Cid=%u Status=%X",
                       static_cast<uint32_t>(id_), link_name, reinterpret_cast<void*>(&CliCbk),
                       static_cast<uint32_t>(cid), static_cast<uint32_t>(status));
        }
        // A failed install returns before anything is counted or registered; installed_ is still
        // 0, so the next LinkToServer tries again.
        if (status != 0) return status;
        g_client_links.fetch_add(1);
        {
            // An old link's entry for this client id, and any older id of this link, are dropped
            // before the new mapping. The callback therefore finds one link per id and one id per
            // link.
            std::lock_guard<std::mutex> g(Reg().lock);
            Reg().clients.erase(cid);
            for (auto it = Reg().clients.begin(); it != Reg().clients.end();)
                it = it->second == this ? Reg().clients.erase(it) : std::next(it);
            Reg().clients[cid] = this;
        }
        clientId_ = cid;
        installed_ = 1;
    }
    linkStatus_ = 0xFF;
    const uint32_t now = ArchiveNow(kConvUTC);
    // At most two rounds: kRejected, and a kFindFailed that is due, fall to kLinkWanted and start
    // the search in the same call.
    for (;;) {
        switch (linkState) {
            case kFindSent:
            case kProfileStored: {
                // Times are seconds of ArchiveNow. The answer window runs from findTime_ for
                // ProfileMax while no profile has come, and for ProfileWait once one is stored.
                const uint32_t limit = linkState == kFindSent ? ProfileMax() : ProfileWait();
                // While still without a profile, a write group with a standing link repeats the
                // find every ProfileRepeat seconds. A now below repeatTime_ means the clock went
                // back, and the find is repeated at once.
                if (linkState == kFindSent && (now >= repeatTime_ + ProfileRepeat() || now < repeatTime_) &&
                    WriteGroup() && !NoStandingLink()) {
                    repeatTime_ = now;
                    const int32_t st = SendFind();
                    if (NetLine())
                        LogMessage(kLevelInfo, "Cli(%u): FindServer %s repeat Size=%u Stat=%X",
                                   static_cast<uint32_t>(id_), RecordText(), 70u, static_cast<uint32_t>(st));
                }
                // Example: with findTime_ 1000 and ProfileWait 3, the calls at 1000 to 1002 return
                // here and the call at 1003 chooses. A clock set back below findTime_ also ends
                // the wait.
                if (now < findTime_ + limit && now >= findTime_) return 0;
                // From here on OnProfile takes no more profiles into the record.
                profileChosen_ = 1;
                if (linkState == kFindSent) {
                    // The missing-answer warning is told once, then again only after a link has
                    // been accepted, since OnAccept sets noAnswerOnce_.
                    if (noAnswerOnce_ == 1) {
                        noAnswerOnce_ = 0;
                        LogMessageW(kLevelWarning, texts::MsgW(214),
                                    Printable(LinkNameToStr(linkRecord_ + 24)),
                                    Printable(LinkNameToStr(linkRecord_ + 40)));
                        // Which stations were asked, and where: a wrong or
                        // missing peer shows here.
                        const std::string asked = XLinkStations();
                        if (!asked.empty())
                            LogMessage(kLevelWarning, "Client: FindServer(%s\\%s) asked %s",
                                       Printable(LinkNameToStr(linkRecord_ + 24)),
                                       Printable(LinkNameToStr(linkRecord_ + 40)), asked);
                    }
                    SetLinkState(kLinkWanted);
                    return 0;
                }
                // linkRecord_ now holds the chosen profile, and the link request goes out with it.
                const int32_t r = LinkChosen();
                // A rejection has come before its completion: the next step
                // tells it and searches again.
                if (r != 0 && linkState != kRejected) SetLinkState(kLinkWanted);
                return r;
            }
            case kLinkRequested:
            case kLinkReady:
                return 0;
            case kAccepted:
                // The callback thread completes the acceptance under the data
                // lock, which this thread holds: it is over when we look.
                return 0;
            case kRejected:
                LogMessageW(kLevelWarning, texts::MsgW(216),
                            Printable(LinkNameToStr(linkRecord_ + 8)),
                            Printable(LinkNameToStr(linkRecord_ + 24)),
                            Printable(LinkNameToStr(linkRecord_ + 40)));
                SetLinkState(kLinkWanted);
                continue;
            case kFindFailed:
                // A failed find is retried FindRepeat seconds after it; a clock set back retries
                // at once.
                if (now >= findTime_ + FindRepeat() || now < findTime_) {
                    SetLinkState(kLinkWanted);
                    continue;
                }
                return 0;
            case kLinkWanted: {
                const int32_t r = StartSearch();
                if (r != 0) return r;
                return 0;
            }
            default:  // 0, 8, 10
                return 0;
        }
    }
}

int32_t GrpLink::SendFind() {
    // The library gets a copy: profiles overwrite the record meanwhile.
    uint8_t record[BRLINK_RECORD_LENGTH];
    std::memcpy(record, linkRecord_, sizeof record);
    // The data lock stays released until the return, so the callback can deliver profiles while
    // the library sends.
    DataUnlock unlock;
    return XFindServer(record, sizeof record, nullptr, nullptr);
}

int32_t GrpLink::StartSearch() {
    const uint32_t now = ArchiveNow(kConvUTC);
    // Each search starts from a zeroed record. serverVersion_ 0 and serverPack_ -1 let OnProfile
    // take the first profile that has a version. 0x7FFF at offset 58 is the client count that
    // profiles are measured against until one is stored.
    std::memset(linkRecord_, 0, sizeof linkRecord_);
    linkRecord_[0] = BRLINK_FIND_SERVER;
    PutU16(linkRecord_ + 1, clientId_);
    PutU16(linkRecord_ + 56, id_);
    PutU16(linkRecord_ + 58, 0x7FFF);
    PutNameField(linkRecord_ + 24, "KELDA");
    PutNameField(linkRecord_ + 40, name_);
    // findTime_ and repeatTime_ start the answer window and the repeat period that LinkToServer
    // checks.
    findTime_ = repeatTime_ = now;
    SetLinkState(kFindSent);
    profileChosen_ = 0;
    linkStatus_ = 0xFF;
    serverVersion_ = 0;
    serverPack_ = -1;
    PutU16(linkRecord_ + 64, FindFlags());
    const int32_t st = SendFind();
    if (NetLine())
        LogMessage(kLevelInfo, "Cli(%u): FindServer %s Size=%d Stat=%X", static_cast<uint32_t>(id_),
                   RecordText(), 70, static_cast<uint32_t>(st));
    // A find the library refuses waits in kFindFailed for FindRepeat seconds before the next
    // search.
    if (st != 0) {
        SetLinkState(kFindFailed);
        return st;
    }
    return 0;
}

int32_t GrpLink::LinkChosen() {
    // kLinkRequested holds until OnAccept or OnReject moves it; LinkToServer does nothing in that
    // state.
    SetLinkState(kLinkRequested);
    linkStatus_ = 0xFF;
    // The link uses the lower of the server's and the library's version: a server at 0x0203
    // against a library at 0x0202 gives 0x0202.
    linkVersion_ = std::min<uint16_t>(static_cast<uint16_t>(serverVersion_), KeldaSettings::LibraryVersion());
    // The chosen profile stays in the record; only its type, client id, version, pack and flags
    // fields are rewritten.
    linkRecord_[0] = BRLINK_LINK_TO_SERVER;
    PutU16(linkRecord_ + 1, clientId_);
    PutU16(linkRecord_ + 60, linkVersion_);
    server64Bit_ = (serverFlags_ & 0x100) != 0 ? 1 : 0;
    PutU16(linkRecord_ + 62, static_cast<uint16_t>(packVersion));
    PutU16(linkRecord_ + 64, LinkFlags());
    int32_t st = CallAndWait("Client::LinkToServer", &XLinkToServer, linkRecord_, sizeof linkRecord_);
    if (NetLine())
        LogMessage(kLevelInfo, "Cli(%u): LinkToServer %s Size=%d Stat=%X CliStat=%X",
                   static_cast<uint32_t>(id_), RecordText(), 70, static_cast<uint32_t>(st),
                   static_cast<uint32_t>(linkStatus_));
    // A taken call with a non-zero answer fails with that answer; a refused call keeps the
    // library's status.
    if (st == 0 && linkStatus_ != 0) st = linkStatus_;
    return st;
}

// --- Link messages ----------------------------------------------------------------------

uint16_t GrpLink::OnProfile(const uint8_t* m, uint16_t length) {
    // A profile that is too short is refused by type; every other profile, chosen or not, answers
    // OK.
    if (length < kMinProfileLength) return BRLINK_CALLB_BADTYPE;
    const std::string server = LinkNameToStr(m + 8);
    const std::string program = LinkNameToStr(m + 24);
    const std::string resource = LinkNameToStr(m + 40);
    // Profiles from this station itself, or from a server not in nameList, are dropped without a
    // log line.
    if (!AcceptsServer(server)) return BRLINK_CALLB_OK;
    if (program != "KELDA" || platform::UpperCaseUtf8(resource) != platform::UpperCaseUtf8(name_)) {
        const BRLINK_INFO* info = XLinkInfo();
        LogInfo("CliCbk: SERVER_PROFILE not of my resource: \\\\%s\\KELDA\\%s <- \\\\%s\\%s\\%s !",
                info != nullptr ? LinkNameToStr(reinterpret_cast<const uint8_t*>(info->station))
                                : std::string(),
                name_, Printable(server), Printable(program), Printable(resource));
        return BRLINK_CALLB_OK;
    }
    const int16_t version = static_cast<int16_t>(Get16(m + 60));
    const int16_t pack = static_cast<int16_t>(Get16(m + 62));
    const int16_t clients = static_cast<int16_t>(Get16(m + 58));
    const char* verdict = "";
    // Chooses among profiles until LinkToServer sets profileChosen_. Trace, with every version
    // above 0, a stored pack 1 and 5 clients: pack 2 is taken by the third rule, pack 1 with 3
    // clients by the fourth, and pack 3 by neither. A profile of version 0 never replaces one that
    // has a version.
    if (profileChosen_ == 0) {
        const int16_t stored_clients = static_cast<int16_t>(Get16(linkRecord_ + 58));
        bool take;
        if (serverVersion_ > 0 && version == 0) {
            take = false;
        } else if (serverVersion_ <= 0 && version > 0) {
            take = true;
        } else if (version > 0 && pack <= 2 && (serverPack_ > 2 || serverPack_ < pack)) {
            take = true;
        } else {
            take = pack == serverPack_ && clients < stored_clients;
        }
        verdict = take ? "OK" : "NOT";
        if (take) {
            serverVersion_ = version;
            serverPack_ = pack;
            // Flags exist only in profiles of 66 bytes or more; shorter profiles give none.
            serverFlags_ = length >= 66 ? Get16(m + 64) : 0;
            std::memset(linkRecord_, 0, sizeof linkRecord_);
            // The whole profile becomes the link record, zeroed past its length, so LinkChosen and
            // the log lines read its names and fields at the same offsets.
            std::memcpy(linkRecord_, m, std::min<size_t>(length, sizeof linkRecord_));
            // useTime 4 forces convention 4; otherwise the server's 0x40 flag picks 8.
            if (useTime == 4) {
                linkConvention_ = 4;
            } else {
                linkConvention_ = (serverFlags_ & 0x40) != 0 ? 8 : 4;
            }
            SetLinkState(kProfileStored);
        }
    }
    if (Settings().utc_diag.Get() != 0)
        LogMessage(kLevelInfo, "CliCbk(%s): SERVER_PROFILE OK server uses %s", RecordText(),
                   texts::TimeConventionName(linkConvention_));
    if (NetLine())
        LogMessage(kLevelInfo, "CliCbk(%s): SERVER_PROFILE OK Clients=%d %s Ver=%4.4X Pack=%d",
                   RecordText(), static_cast<int32_t>(clients), verdict,
                   static_cast<uint32_t>(static_cast<uint16_t>(version)), static_cast<int32_t>(pack));
    // Every profile of this resource wakes the client, which acts on kProfileStored once its
    // window ends.
    WakeClient();
    return BRLINK_CALLB_OK;
}

uint16_t GrpLink::OnAccept(const uint8_t* m, uint16_t length) {
    // The server's link id is at offset 3 and its buffer length at offset 5.
    serverLinkId_ = Get16(m + 3);
    const uint16_t buffer = Get16(m + 5);
    (void)length;
    if (buffer < kMinBufferLength) {
        // Not one answer of the largest command would fit: the link is of no
        // use. The client step closes it and searches again.
        LogInfo("CliCbk(%s): ACCEPT_LINK BufLen=%u below %u: link refused", RecordText(),
                static_cast<uint32_t>(buffer), static_cast<uint32_t>(kMinBufferLength));
        serverReady = 0;
        acceptRefused_ = 1;
        SetLinkState(kRejected);
        WakeClient();
        return BRLINK_CALLB_OK;
    }
    // The buffer length sizes sendBuffer_ below, which bounds every send that BuildAndSend builds.
    bufferLength_ = buffer;
    serverReady = 1;
    // The partner's computer name, as the group's messages name it.
    SetServerName(LinkNameToStr(linkRecord_ + 8));
    SetLinkState(kAccepted);
    if (NetLine())
        LogMessage(kLevelInfo, "CliCbk(%s): ACCEPT_LINK OK BufLen=%u SrvReady=1", RecordText(),
                   static_cast<uint32_t>(buffer));
    sendBuffer_.assign(bufferLength_, 0);
    // serverVersion_ is told as its major and minor bytes: 0x0203 shows as 2 and 3.
    LogMessageW(kLevelWarning, texts::MsgW(215), Printable(LinkNameToStr(linkRecord_ + 40)),
                Printable(LinkNameToStr(linkRecord_ + 8)),
                static_cast<uint32_t>(static_cast<uint16_t>(serverVersion_) >> 8),
                static_cast<uint32_t>(static_cast<uint16_t>(serverVersion_) & 0xFF));
    SetLinkState(kLinkReady);
    // Arms the missing-answer warning again for the next search that gets no profile.
    noAnswerOnce_ = 1;
    WakeClient();
    return BRLINK_CALLB_OK;
}

void GrpLink::OnReject() {
    // serverReady 0 stops sending at once; the next LinkToServer logs the rejection and searches
    // again.
    serverReady = 0;
    SetLinkState(kRejected);
    if (NetLine()) LogMessage(kLevelInfo, "CliCbk(%s): REJECT_LINK ! SrvReady:=0", RecordText());
    WakeClient();
}

bool GrpLink::ApplyAnswers(const uint8_t* record, uint16_t length) {
    return NetClientWalk(this, record, length);
}

// --- Close ------------------------------------------------------------------------------------

int32_t GrpLink::CloseLink() {
    if (NetLine()) LogMessage(kLevelInfo, "Cli(%u): LogoutGrp(%s)", static_cast<uint32_t>(id_), name_);
    int32_t st = 0;
    // The state is read once, and it decides both whether the library closes a link and whether
    // the state goes back to kIdle.
    const int32_t state = linkState;
    // Only states in which a link was asked for or exists are closed through the library; search
    // states keep their state and windows.
    if (state == kLinkRequested || state == kAccepted || state == kRejected || state == kLinkReady ||
        state == kLinkRelink) {
        uint8_t message[5] = {BRLINK_CLOSE_LINK, 0, 0, 0, 0};
        PutU16(message + 1, clientId_);
        st = CallAndWait("Client::CloseLink", &XCloseLink, message, sizeof message);
        if (NetLine())
            LogMessage(kLevelInfo, "Cli(%u): CloseLink %u Stat=%X CliStat=%X", static_cast<uint32_t>(id_),
                       static_cast<uint32_t>(clientId_), static_cast<uint32_t>(st),
                       static_cast<uint32_t>(linkStatus_));
        if (st == 0 && linkStatus_ != 0) st = linkStatus_;
    }
    if (state == kLinkRequested || state == kAccepted || state == kRejected || state == kLinkReady ||
        state == kClosed || state == kLinkRelink) {
        LogMessageW(kLevelWarning, texts::MsgW(213), Printable(LinkNameToStr(linkRecord_ + 40)),
                    Printable(LinkNameToStr(linkRecord_ + 8)));
        findTime_ = repeatTime_ = 0;
        // Written directly, so even kClosed leaves for kIdle here, which SetLinkState would not
        // allow.
        linkState = kIdle;
    }
    // The send side is reset whatever the state: no buffer, no ready server, no pending send and
    // no data request.
    bufferLength_ = 0;
    serverReady = 0;
    dataRequested = 0;
    sendState_ = 0;
    {
        // send_ is dropped under sendMu_, the lock under which SendStatus and OnSignal read the
        // send.
        std::lock_guard<std::mutex> g(sendMu_);
        send_.reset();
    }
    if (DebugLine()) LogMessage(kLevelInfo | kLevelDebugBit, "Cli(%u): LogoutGrp SrvReady:=0", static_cast<uint32_t>(id_));
    // Order matters: RemChanList resets the handles before RebindChannels queues new opens, so no
    // open carries a handle of the old link.
    ClearVarQueue();
    RemChanList();
    // With an empty buffer, SendData refuses any length until OnAccept sizes the buffer again.
    sendBuffer_.clear();
    RebindChannels();
    return st;
}

int32_t GrpLink::DeInstallClient() {
    // The link is closed first, even when no client is installed, and closeRequest_ is cleared
    // either way.
    int32_t st = CloseLink();
    if (installed_ == 1) {
        {
            DataUnlock unlock;
            // From here st holds the uninstall status in place of CloseLink's.
            st = XDeInstallClient(clientId_);
        }
        CheckLinkStatus(static_cast<uint32_t>(st));
        g_client_links.fetch_sub(1);
        LogMessage(kLevelInfo, "Cli(%u): DeInstallClient %s Cid=%u Status=%X", static_cast<uint32_t>(id_),
                   name_, static_cast<uint32_t>(clientId_), static_cast<uint32_t>(st));
        // Only a successful uninstall unregisters, and only while the client id still maps to this
        // link.
        if (st == 0) {
            installed_ = 0;
            std::lock_guard<std::mutex> g(Reg().lock);
            auto it = Reg().clients.find(clientId_);
            if (it != Reg().clients.end() && it->second == this) Reg().clients.erase(it);
        }
    }
    closeRequest_ = 0;
    return st;
}

// --- Send -----------------------------------------------------------------------------------

int32_t GrpLink::ClassifySendError(uint16_t status) {
    // 0 is success and 0xFF a send not yet completed; neither counts as an error.
    if (status == 0 || status == 0xFF) return 0;
    const uint32_t cid = clientId_;
    const uint32_t s = status;
    // 0x8F00 is tested first because it holds the 0x8E00 and 0x8B00 bits too. 0x8F12 is a net
    // failure and gives 1, 0x8E05 is a link library failure and 0x8B01 a refusal, both giving 0.
    if ((status & 0x8F00) == 0x8F00) {
        LogInfo("Cli(%u:%s): SendData executed with error=%X Net Failure ! Must close link", cid, name_, s);
        return 1;
    }
    if ((status & 0x8E00) == 0x8E00) {
        LogInfo("Cli(%u:%s): SendData executed with error=%X BrlinkFailure ! Close link", cid, name_, s);
    } else if ((status & 0x8B00) == 0x8B00) {
        LogInfo("Cli(%u:%s): SendData executed with error=%X PeerRefuse ! Close link", cid, name_, s);
    } else {
        LogInfo("Cli(%u:%s): SendData executed with error=%X ! Close link", cid, name_, s);
    }
    return 0;
}

int32_t GrpLink::SendData(int32_t length) {
    // sendCycle_ is stamped before the checks, so even a refused send restarts the answer timeout
    // that ClientTask measures.
    sendCycle_ = ArchiveNow(kConvUTC);
    // Only a ready link sends, and only 1 up to sendBuffer_.size() bytes; anything else returns -1
    // and leaves the buffer as it is.
    if (linkState != kLinkReady || length <= 0 || static_cast<size_t>(length) > sendBuffer_.size()) return -1;
    sentLength_ = length;
    sendState_ = 2;
    // serverReady stays 0 until it is set again, which keeps may_send from building the next
    // buffer.
    serverReady = 0;
    // The record header: a data stream of this client.
    sendBuffer_[0] = BRLINK_DATA_STREAM;
    PutU16(sendBuffer_.data() + 1, clientId_);
    {
        std::lock_guard<std::mutex> g(sendMu_);
        // The timer is reset under sendMu_ because OnSignal reads it on the completion thread.
        sendTimer_.Reset();
        sendTimer_.Start();
    }
    // The send event lives as long as this link, and DeInstallClient returns
    // only when no completion of it can come any more.
    // Made on the first send: most groups never link.
    if (!sendEvent_) sendEvent_ = std::make_unique<CliEvent>(this, name_);
    // A non-owning pointer: the CliEvent owns the event handle, and the no-op deleter leaves it
    // there.
    std::shared_ptr<platform::Event> event(sendEvent_->GetHandle(), [](platform::Event*) {});
    auto call = LinkCall::Make(event, sendBuffer_.data(), static_cast<size_t>(length));
    {
        std::lock_guard<std::mutex> g(sendMu_);
        // Published under sendMu_ before the call, so SendStatus sees this send as soon as the
        // library can complete it.
        send_ = call;
    }
    call->Taken();
    const uint32_t start = platform::GetTickCount();
    int32_t st;
    {
        // The library call runs without the data lock and under a watchdog scope of 1000.
        ShortWatchDogScope dog(DataPathWatchdog(DataPathDog::kClientSendData), 1000);
        DataUnlock unlock;
        st = XSendData(call->Message(), call->MessageLength(), call->Completion(), call->Status());
    }
    // A refused send closes the link at once and wakes the client to search again.
    if (st != 0) {
        call->NotTaken();
        LogInfo("Cli(%u:%s): SendData returned error=%X ! Must close link", static_cast<uint32_t>(clientId_),
                name_, static_cast<uint32_t>(st));
        CloseLink();
        WakeClient();
        return st;
    }
    if (NetLine())
        LogMessage(kLevelInfo, "Cli(%u:%s): SendData %ums Buf=%p Len=%d Stat=%X SrvReady:=%d",
                   static_cast<uint32_t>(clientId_), name_, platform::GetTickCount() - start,
                   static_cast<const void*>(sendBuffer_.data()), length, static_cast<uint32_t>(st),
                   static_cast<int32_t>(serverReady));
    return 0;
}

// --- The client step ---------------------------------------------------------------------

void GrpLink::ClientTask() {
    // The whole step holds the data lock; only the library calls and the readers' gather release
    // it.
    DataLock lock;
    if (closeRequest_ != 0) {
        DeInstallClient();
        return;
    }
    // A finished send with an error status closes the link; 0 and 0xFF leave it open.
    if (IsReady()) {
        const uint16_t st = SendStatus();
        if (st != 0 && st != 0xFF) {
            ClassifySendError(st);
            CloseLink();
            WakeClient();
        }
    }
    if (acceptRefused_ != 0) {
        // Accepted with a buffer too small to use: close, then search again
        // as after a rejection.
        acceptRefused_ = 0;
        const uint16_t srv_link = serverLinkId_;
        (void)srv_link;
        // Written directly: the state must be kRejected for CloseLink to run the library close.
        linkState = kRejected;
        LogMessageW(kLevelWarning, texts::MsgW(216), Printable(LinkNameToStr(linkRecord_ + 8)),
                    Printable(LinkNameToStr(linkRecord_ + 24)),
                    Printable(LinkNameToStr(linkRecord_ + 40)));
        CloseLink();
        // CloseLink left the state at kIdle, so this moves it straight to kLinkWanted.
        RequestLink();
    }
    // A closed link and one whose answers named a dead channel are both
    // closed here; the search for a new one starts right away.
    if (linkState == kClosed || linkState == kLinkRelink) CloseLink();
    // A group written here links to its partners for the initial merge.
    if (!(NetworkGroup() || ClientActive() || (MergePhase() == 1 && WriteGroup()))) return;
    UpkeepLink();
    if (sendState_ == 2) {
        // A send is over when the link is ready and the call's status is 0. Otherwise, after
        // server_answer_timeout seconds, the same bytes go again. With sendCycle_ 100 and a
        // timeout of 30, cycle 131 resends, and the resend stamps a new sendCycle_. A timeout of 0
        // never resends.
        const int32_t timeout = Settings().server_answer_timeout.Get();
        const uint32_t cycle = ArchiveNow(kConvUTC);
        if (IsReady() && SendStatus() == 0) {
            sendState_ = 0;
        } else if (timeout != 0 && sendCycle_ + static_cast<uint32_t>(timeout) < cycle) {
            LogMessageW(kLevelWarning, texts::MsgW(220), cycle - sendCycle_, static_cast<uint32_t>(timeout));
            SendData(sentLength_);
        }
    }
    bool convention_ok = true;
    // A ready link with a convention other than 4 or 8 sends nothing, but its queues are still
    // cleaned.
    if (IsReady() && linkConvention_ != 8 && linkConvention_ != 4) {
        LogMessage(kLevelInfo, "Client: Connection %s->%s ready but time convention is %s", name_, RecordText(),
                   texts::TimeConventionName(linkConvention_));
        convention_ok = false;
    }
    auto may_send = [&] {
        // Sending needs a data request, no send in flight, a ready server and an idle link. The
        // check runs again after the gather, because the gather released the data lock.
        return convention_ok && dataRequested == 1 && sendState_ == 0 && serverReady == 1 && IsReadyAndIdle();
    };
    if (!may_send()) {
        CleanChanQueue();
        return;
    }
    // The readers that the last answers woke ask for their next blocks in a
    // moment: one buffer takes all their questions instead of the first few,
    // which would leave the others a whole round trip behind.
    if (!ReadersSettled(0)) {
        {
            DataUnlock unlock;
            ReadersSettled(kGatherUs);
        }
        if (!may_send()) {
            CleanChanQueue();
            return;
        }
    }
    BuildAndSend();
}

void GrpLink::BuildAndSend() {
    // dataRequested is raised again for each entry taken, so the next step builds again whenever
    // this one took anything.
    dataRequested = 0;
    int32_t pos = kStreamHeader;
    const int32_t capacity = static_cast<int32_t>(sendBuffer_.size());
    bool full = false;
    // Variables first.
    while (!full) {
        uint32_t id = 0;
        uint8_t code = 0;
        {
            std::lock_guard<std::mutex> g(listsLock_);
            // Each entry is taken out under listsLock_ and built without it, so request threads
            // can go on queueing meanwhile.
            if (varQueue_.empty()) break;
            id = varQueue_.front();
            varQueue_.pop_front();
            VarEntry& e = vars_[id];
            e.queued = false;
            code = e.code;
        }
        dataRequested = 1;
        VAR* var = VarOfTagId(id);
        // A variable gone since it was queued, or one whose code was cleared, is dropped.
        if (var == nullptr || code == 0) continue;
        NetCmd* cmd = NetCmdAt(code);
        const int32_t size = cmd->QuestionSize(platform::Utf16ToUtf8(var->Name()));
        // A size below 1 drops the request together with its code.
        if (size < 1) {
            std::lock_guard<std::mutex> g(listsLock_);
            vars_[id].code = 0;
            continue;
        }
        // The size must stay below the room left, so one byte remains for the closing 0. With
        // capacity 100 and pos 90, a 10-byte question goes back to the end of the queue and ends
        // this build. A 9-byte question brings pos to 99, and the 0 fills byte 99.
        if (size >= capacity - pos) {
            std::lock_guard<std::mutex> g(listsLock_);
            VarEntry& e = vars_[id];
            if (!e.queued) {
                e.queued = true;
                varQueue_.push_back(id);
            }
            full = true;
            break;
        }
        if (NetLine())
            LogMessage(kLevelInfo, "Cli(%u): %s %s.%s Off=%u", static_cast<uint32_t>(clientId_), cmd->name,
                       name_, var->NameA(), static_cast<uint32_t>(pos));
        int32_t len = size;
        // The code goes in the first byte. len comes back as the question's length, and pos moves
        // only when that length fits.
        sendBuffer_[static_cast<size_t>(pos)] = code;
        cmd->VarCmdToBuf(var, sendBuffer_.data() + pos, capacity - pos, &len);
        {
            std::lock_guard<std::mutex> g(listsLock_);
            vars_[id].code = 0;
        }
        if (len > 0 && len <= capacity - pos) pos += len;
    }
    // Then channels.
    while (!full) {
        CHAN* chan = nullptr;
        {
            std::lock_guard<std::mutex> g(listsLock_);
            if (chanQueue_.empty()) break;
            chan = chanQueue_.front();
            chanQueue_.pop_front();
            // Taken meanwhile by another group's queue: that one serves it.
            if (chan->NetQueue != this) continue;
            chan->NetQueue = nullptr;
        }
        dataRequested = 1;
        // A channel closed, or moved to another group, since it was queued is dropped.
        if (!ChanOfLink(chan, this)) continue;
        uint8_t code = chan->RequestCode;
        // A close with no ready link needs no server, so the channel is released here.
        if (IsCloseCode(code) && !IsReady()) {
            ReleaseClosedChan(chan, "ClientTask");
            continue;
        }
        if (code == 99) {
            // The open never went out: nothing to close on the server, and
            // the host already believes the channel closed.
            chan->RequestCode = 0;
            ReleaseClosedChan(chan, "ClientTask");
            continue;
        }
        if (code == 0) continue;
        // Opens are queued as 2 or 18 and become the code for this link's version here; the chosen
        // code is stored back in RequestCode.
        if (code == 2 || code == 18) {
            code = RemoteOpenCode(chan, this);
            chan->RequestCode = code;
        }
        NetCmd* cmd = NetCmdAt(code);
        const int32_t size = cmd->QuestionSize(platform::Utf16ToUtf8(chan->Var->Name()));
        if (size < 1) {
            chan->RequestCode = 0;
            continue;
        }
        // A channel that does not fit goes back to the end of the queue, unless another link took
        // it meanwhile, and ends the build.
        if (size >= capacity - pos) {
            std::lock_guard<std::mutex> g(listsLock_);
            if (chan->NetQueue != this) {
                chan->NetQueue = this;
                chanQueue_.push_back(chan);
            }
            full = true;
            break;
        }
        if (NetLine())
            LogMessage(kLevelInfo, "Cli(%u): %s %s.%s Off=%u", static_cast<uint32_t>(clientId_), cmd->name,
                       name_, chan->Var->NameA(), static_cast<uint32_t>(pos));
        int32_t len = size;
        sendBuffer_[static_cast<size_t>(pos)] = code;
        cmd->ChanCmdToBuf(chan, sendBuffer_.data() + pos, capacity - pos, &len);
        // The request is spent once its question is in the buffer.
        chan->RequestCode = 0;
        if (len > 0 && len <= capacity - pos) pos += len;
    }
    // Nothing is sent when no question got past the header.
    if (pos > kStreamHeader) {
        if (!IsReadyAndIdle()) {
            LogInfo("Cli(%u): SendData(%d) Brlink not ready !", static_cast<uint32_t>(clientId_), pos);
            return;
        }
        // A 0 byte closes the questions; the size checks above kept the room for it.
        if (pos < capacity) sendBuffer_[static_cast<size_t>(pos++)] = 0;
        SendData(pos);
    }
}

// --- Name lists ---------------------------------------------------------------------------

bool GrpLink::AcceptsServer(const std::string& server) const {
    // This station itself is never a partner; an empty nameList then accepts every other server.
    const BRLINK_INFO* info = XLinkInfo();
    if (info != nullptr &&
        platform::UpperCaseUtf8(LinkNameToStr(reinterpret_cast<const uint8_t*>(info->station))) ==
            platform::UpperCaseUtf8(server))
        return false;
    if (nameList.empty()) return true;
    // Only the server name is folded to upper case, so nameList entries match only as upper-case
    // text.
    const std::string upper = platform::UpperCaseUtf8(server);
    for (const std::string& n : nameList) {
        if (n == upper) return true;
    }
    return false;
}

}  // namespace kelda
