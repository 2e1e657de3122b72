/*
 * Keeps the server side of each client link: a pool of connections that are reused and never
 * freed, each with its receive, answer and send buffers. The link thread hands each incoming
 * record to Receive, which puts it into the receive buffer or into a bounded queue under rcvLock_.
 * The server thread calls Work, which answers questions through NetServerStep into answer_, adds
 * aggregate-read and periodic channel-update answers, and sends through SendData. While a send is
 * out, SendData queues new answers. held_ counts the bytes of queued records and queued answers
 * together, and both sides keep it under kMaxHeldBytes. Disconnect closes the link and the
 * client's server channels, then Release returns the connection to the idle pool.
 */
#include "network/Cli.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "api/Chan.h"
#include "common/Printable.h"
#include "engine/Settings.h"
#include "include/kelda.h"
#include "network/CliDeza.h"
#include "network/Kelxnet.h"
#include "network/Net.h"
#include "network/NetCmds.h"
#include "platform/Clock.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// Copies four bytes instead of casting, so the pointer may sit at any offset in the answer buffer;
// the value is in host byte order.
uint32_t LoadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The list of every connection, newest first. Entries are put at the head
// under the data lock and never taken out; the link thread walks it.
std::atomic<CLI*> g_head{nullptr};

// Server channels of all connections together.
std::atomic<uint32_t> g_server_channels{0};

// Words 12 to 14 of the counters block, written under the data lock.
uint32_t& Created() { return KELDA_info.words[12]; }
uint32_t& Idle() { return KELDA_info.words[13]; }
uint32_t& Active() { return KELDA_info.words[14]; }

// Several ticks (sendFailTick_, sendWaitStart_, dezaPollTick_) use 0 to mean "not set", so a real
// tick of 0 is moved to 1.
uint32_t NonZeroTick() {
    const uint32_t t = platform::GetTickCount();
    return t != 0 ? t : 1;
}

bool Diag() { return Settings().net_diag.Get() != 0; }

// NetDebug lines about a channel: its variable traces, or it has none.
bool DebugFor(const CHAN* chan) {
    if (Settings().net_debug.Get() == 0) return false;
    return chan == nullptr || chan->Var == nullptr || chan->Var->DebugSwitch();
}

// Folds only ASCII a to z, and strings of different lengths never match; for example "Pc1" and
// "pC1" are equal, "PC1" and "PC1 " are not.
bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// The last value of a block as a double, by the block's value type.
double LastBlockValue(const DataBlk& blk) {
    // The block manager hands back the raw 8 bytes of the last value, and the block's type class
    // converts them; an unknown type code gives 0.0.
    const int code = blk.GetTypeCode();
    const uint64_t raw = blk.Mgr().GetValue2(blk.block, code);
    KeldaValue v;
    std::memcpy(v.bytes, &raw, 8);
    const KeldaTypeClass* type = KeldaTypeClass::TypeOf(code);
    return type != nullptr ? type->ToDouble(v) : 0.0;
}

// Installed once as the server-channel release hook. It lowers the owning connection's channel
// counts, and then clears the owner pointer so a second release finds no owner.
void ReleaseServerChannel(CHAN* chan) {
    if (auto* cli = static_cast<CLI*>(chan->OwnerConnection)) cli->ChannelReleased(chan);
    chan->OwnerConnection = nullptr;
}

}  // namespace

uint32_t CliCreated() {
    // The counters are changed only under the data lock (Take, Release), so each read takes it
    // too.
    DataLock lock;
    return Created();
}
uint32_t CliIdle() {
    DataLock lock;
    return Idle();
}
uint32_t CliActive() {
    DataLock lock;
    return Active();
}

// ---- the send event ---------------------------------------------------------------------

SrvEvent::SrvEvent(CLI* owner, platform::Event* wake, bool forward)
    : CustomEvent(wake, "Server SendEvent", forward), owner_(owner) {}

SrvEvent::~SrvEvent() {
    StopForwarding();
}

// Keeps the send status so that AfterSignal can log it.
void SrvEvent::OnSignal() {
    status_ = owner_->SendStatus();
}

void SrvEvent::AfterSignal() {
    LogMessage(kLevelInfo | kLevelDebugBit, "Srv(%u): SendData done in %.3lfms. BrlinkSendStat=%X",
               static_cast<uint32_t>(owner_->LinkId()), duration_, static_cast<uint32_t>(status_));
}

// ---- construction and names ---------------------------------------------------------------

CLI::CLI() : sendCall_(&XSendData) {
    // Runs only for the first CLI built; a function-local static is initialised once even when
    // threads race.
    static bool installed = [] {
        SetServerChanRelease(&ReleaseServerChannel);
        return true;
    }();
    (void)installed;
    // sendDone_ is the completion record given to each send call; SendCompleted gets the
    // connection back through its owner field.
    sendDone_.set = &CLI::SendCompleted;
    sendDone_.owner = this;
    std::shared_ptr<platform::Event> wake = ServerWakeEvent();
    // Forwarding through the SrvEvent happens only with the send-speed debug setting on and a wake
    // event present; otherwise SendCompleted wakes the server itself.
    forwardSend_ = Settings().debug_srv_send_data_speed.Get() != 0 && wake != nullptr;
    sendEvent_ = std::make_unique<SrvEvent>(this, wake.get(), forwardSend_);
    // wake_ holds the event for the connection's life, because sendEvent_ was given only its raw
    // pointer.
    wake_ = std::move(wake);
}

CLI::~CLI() {
    StopAggregation();
}

std::string CLI::ComputerName() const {
    return LinkNameToStr(reinterpret_cast<const uint8_t*>(request_.computer));
}

std::string CLI::ResourceName() const {
    return LinkNameToStr(reinterpret_cast<const uint8_t*>(request_.resource));
}

// Builds "\\computer\program\resource"; for example computer PC1, program P, resource R gives
// \\PC1\P\R.
std::string CLI::DisplayName() const {
    return "\\\\" + Printable(ComputerName()) + "\\" +
           Printable(LinkNameToStr(reinterpret_cast<const uint8_t*>(request_.program))) + "\\" +
           Printable(ResourceName());
}

// Prefixes the link id, e.g. "7:\\PC1\P\R".
std::string CLI::IdName() const {
    return std::to_string(LinkId()) + ":" + DisplayName();
}

std::string CLI::ShortText() const {
    return std::to_string(LinkId()) + ":" + Printable(ComputerName()) + "\\" +
           Printable(ResourceName());
}

// A set logText overrides the name built from the request.
std::string CLI::LogText() const {
    return logText.empty() ? IdName() : logText;
}

// ---- life ------------------------------------------------------------------------------------

CLI* CLI::First() {
    return g_head.load(std::memory_order_acquire);
}

// Under the data lock it looks for the first connection with no users and no send still out.
// Without one it allocates a new one, counts it as created and idle, and puts it at the head with
// a release store, so the link thread walking from First sees it fully built. Returns nullptr when
// allocation or the buffers fail.
CLI* CLI::Take(KeldaServer* owner, const ConnectMessage& request) {
    DataLock lock;
    CLI* cli = First();
    // A connection whose last send is still out would get that send's late
    // status (a failure of the old link) and close the new link on it.
    while (cli != nullptr && (cli->users_.load() != 0 || cli->sendOut_.load(std::memory_order_acquire)))
        cli = cli->next_;
    if (cli == nullptr) {
        cli = new (std::nothrow) CLI;
        if (cli == nullptr) return nullptr;
        ++Created();
        ++Idle();
        cli->next_ = First();
        g_head.store(cli, std::memory_order_release);
    }
    cli->Reset(owner);
    // Release finds no users here, so the idle and active counts stay as they were.
    if (!cli->SetBuffers(request.bufferLength)) {
        cli->Release();
        return nullptr;
    }
    // The search above takes only connections with no users, so normally one moves from idle to
    // active. The other branch only logs.
    if (cli->users_.load() < 1) {
        --Idle();
        ++Active();
    } else {
        LogMessage(kLevelWarning, "mUsers = %d", static_cast<int32_t>(cli->users_.load()));
    }
    cli->localClient_ = IsLocalClient(request) ? 1 : 0;
    // Set last: FindByLinkId and StoreReceived pass over connections with no users.
    cli->users_.store(1);
    return cli;
}

// Returns every per-link field to its start for reuse. The receive and channel-list pieces are
// reset under their own locks, because other threads read them. The time convention starts at 4
// and AcceptLink sets 8 for UTC clients.
void CLI::Reset(KeldaServer* owner) {
    StopAggregation();
    owner_ = owner;
    sendFailTick_ = 0;
    {
        MyLock guard(chanListLock_);
        updHead_ = updTail_ = nullptr;
    }
    linkId_.store(0);
    linkWord_ = 0;
    mainServerMark_ = 0;
    updatePeriod_ = 0;
    request_ = ConnectMessage{};
    origin_ = LinkOrigin{};
    protocol_ = 0;
    flags = 0;
    bufLen_.store(0);
    {
        MyLock guard(rcvLock_);
        rcvState_ = 0;
    }
    writePos_ = readPos_ = 0;
    ClearReceived();
    ClearSend();
    // sendStatus_ is a plain field that the link library writes through the pointer given to each
    // send, so it is set with atomic builtins.
    __atomic_store_n(&sendStatus_, static_cast<uint16_t>(0), __ATOMIC_RELEASE);
    timeConvention_ = 4;
    linkState_.store(kLinkFree);
    dezaPollTick_ = 0;
    sendWaitStart_ = sendWaitWarn_ = 0;
    holdLogged_ = false;
    heldMax_.store(0);
    faults_.Reset();
}

// Zero-filled; on failure returns an empty pointer instead of throwing.
std::unique_ptr<uint8_t[]> CLI::NewBuffer(uint16_t length) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[length]());
}

// All three buffers get the same length or none is taken: on any failure the old ones are already
// freed and false comes back. recv_ is swapped under rcvLock_ because the link thread copies into
// it.
bool CLI::SetBuffers(uint16_t length) {
    FreeBuffers();
    auto answer = NewBuffer(length);
    auto send = NewBuffer(length);
    auto recv = NewBuffer(length);
    if (!answer || !send || !recv) return false;
    answer_ = std::move(answer);
    send_ = std::move(send);
    {
        MyLock guard(rcvLock_);
        recv_ = std::move(recv);
        recvLen_ = 0;
    }
    bufLen_.store(length);
    return true;
}

void CLI::FreeBuffers() {
    {
        MyLock guard(rcvLock_);
        recv_.reset();
        recvLen_ = 0;
        DropReceivedQueue();
    }
    ClearSend();
    answer_.reset();
    send_.reset();
    sendLen_ = 0;
}

// Stops aggregation before taking the data lock. The active count drops only when the connection
// had users, so a second Release counts nothing.
void CLI::Release() {
    StopAggregation();
    DataLock lock;
    const bool had_users = users_.load() > 0;
    {
        // The link thread looks the connection up and stores into its
        // receive buffer under this lock: after it, neither happens.
        MyLock guard(rcvLock_);
        users_.store(0);
        recv_.reset();
        recvLen_ = 0;
        DropReceivedQueue();
        rcvState_ = 0;
    }
    FreeBuffers();
    bufLen_.store(0);
    if (had_users) {
        ++Idle();
        --Active();
    }
}

void CLI::AcceptLink(const ConnectMessage& request) {
    request_ = request;
    protocol_ = request.protocol;
    flags = request.flags;
    // 8 with the UTC flag, 4 otherwise; Reset uses the same default.
    timeConvention_ = (request.flags & kFlagUtc) != 0 ? 8 : 4;
    linkId_.store(request.linkId);
    linkWord_ = request.linkWord;
    bufLen_.store(request.bufferLength);
    // A negative refresh setting becomes 0.
    updatePeriod_ = static_cast<uint32_t>(std::max<int32_t>(Settings().client_data_refresh_rate.Get(), 0));
    linkState_.store(kLinkReady);
    if (Diag()) {
        LogMessage(kLevelInfo,
                   "Srv(%u): AcceptLink Protocol=%4.4X Flags=%4.4X Time=%s Data=%d Clients=%d BufLen=%u",
                   static_cast<uint32_t>(request.linkId), static_cast<uint32_t>(protocol_),
                   static_cast<uint32_t>(flags), TimeConventionNameA(static_cast<uint8_t>(timeConvention_)),
                   (flags & kFlag64Bit) != 0 ? 64 : 32, static_cast<int32_t>(CliActive()) + 1,
                   static_cast<uint32_t>(request.bufferLength));
    }
}

// A client counts as local when it sends no computer name, or a name equal (ignoring ASCII case)
// to this computer's or the link station's name.
bool CLI::IsLocalClient(const ConnectMessage& request) {
    const std::string name = LinkNameToStr(reinterpret_cast<const uint8_t*>(request.computer));
    if (name.empty()) return true;
    if (EqualNoCase(name, kelda::ComputerName())) return true;
    const BRLINK_INFO* info = XLinkInfo();
    return info != nullptr &&
           EqualNoCase(name, LinkNameToStr(reinterpret_cast<const uint8_t*>(info->station)));
}

// Walks without a lock, which works because entries are never taken off the list; only connections
// in use can match.
CLI* CLI::FindByLinkId(uint16_t id) {
    for (CLI* c = First(); c != nullptr; c = c->next_) {
        if (c->users_.load() > 0 && c->linkId_.load() == id) return c;
    }
    return nullptr;
}

// A close request uses a compare-exchange loop, so it never overwrites kLinkClosed set at the same
// time by another thread; other states are stored outright.
void CLI::SetLinkState(uint8_t state) {
    if (state == kLinkToClose) {
        uint8_t cur = linkState_.load();
        // A link the library has closed stays closed.
        while (cur != kLinkClosed && !linkState_.compare_exchange_weak(cur, state)) {
        }
        return;
    }
    linkState_.store(state);
}

// A send still pending counts as no error.
uint16_t CLI::LastSendError() const {
    const uint16_t s = SendStatus();
    return s == 0 || s == BRLINK_STATUS_PENDING ? 0 : s;
}

// The close message carries the close command in byte 0 and the link id from byte 1. Queues and
// status are then cleared, so a stale send failure cannot drive another close. The state becomes
// kLinkToClose unless the library already closed the link.
int32_t CLI::CloseLink() {
    uint8_t msg[sizeof(LinkStateMessage)] = {};
    msg[0] = BRLINK_CLOSE_LINK;
    PutU16(msg + 1, LinkId());
    const int32_t status = XCloseLink(msg, sizeof msg, nullptr, nullptr);
    if (Diag())
        LogMessage(kLevelInfo, "Srv(%u): CloseLink Stat=%X", static_cast<uint32_t>(LinkId()),
                   static_cast<uint32_t>(status));
    ClearSend();
    ClearReceived();
    __atomic_store_n(&sendStatus_, static_cast<uint16_t>(0), __ATOMIC_RELEASE);
    SetLinkState(kLinkToClose);
    return static_cast<int32_t>(CheckLinkStatus(static_cast<uint32_t>(status)));
}

// Only for slave-group resource names: every connection in use on the same resource and not yet
// marked gets the current tick, never 0.
void CLI::MarkMainServerBack() {
    const std::string resource = ResourceName();
    if (!IsSlaveGroupName(resource)) return;
    const uint32_t now = platform::GetTickCount();
    for (CLI* c = First(); c != nullptr; c = c->next_) {
        if (c->users_.load() > 0 && c->mainServerMark_ == 0 && c->ResourceName() == resource)
            c->mainServerMark_ = now != 0 ? now : 1;
    }
}

// A mark younger than 10 s makes a non-local client disconnect; a local one only has its mark
// cleared. The unsigned difference works across tick wrap: a mark of 4294967000 and a tick of 500
// differ by 796.
void CLI::Service() {
    if (users_.load() < 1) return;
    faults_.Report(false);
    if (mainServerMark_ != 0) {
        if (platform::GetTickCount() - mainServerMark_ <= 10000) {
            if (localClient_ == 0) {
                LogMessage(kLevelInfo, "Srv(%s): Disconnect - main server is back", IdName());
                SetLinkState(kLinkToClose);
            }
            mainServerMark_ = 0;
        }
    }
    const uint8_t state = linkState_.load();
    if (state != kLinkClosed && state != kLinkToClose) return;
    // With flag bit 0 set and bit 1 clear, this connection's close marks the others on the same
    // resource before it disconnects.
    if ((flags & 0x01) != 0 && (flags & 0x02) == 0) MarkMainServerBack();
    Disconnect();
}

// Returns CloseLink's status, or 0. The link is closed only when it is ready or about to close;
// one the library closed needs no close call. The disconnect line is posted unless the owner's
// NoteLinkEvent returns false.
int32_t CLI::Disconnect() {
    if (users_.load() < 1) return 0;
    int32_t status = 0;
    const uint8_t state = linkState_.load();
    if (state == kLinkReady || state == kLinkClosed || state == kLinkToClose) {
        if (state != kLinkClosed) status = CloseLink();
        linkState_.store(kLinkFree);
        faults_.Report(true);
        const std::string line = platform::FormatA(texts::MsgA(224), Printable(ComputerName()),
                                                   Printable(ResourceName()));
        if (owner_ == nullptr || owner_->NoteLinkEvent(KeldaServer::LinkEvent::kDisconnect, line,
                                                       ComputerName(), origin_))
            PostMessage(kLevelWarning, line);
    }
    StopAggregation();
    {
        MyLock guard(rcvLock_);
        rcvState_ = 0;
        DropReceivedQueue();
    }
    bufLen_.store(0);
    writePos_ = readPos_ = 0;
    // The client's server channels: off the lists, then closed (never under
    // the data lock: the close takes the file lock first).
    for (CHAN* c = FirstChannel(); c != nullptr; c = c->NextChannel) {
        // Only server channels (kind 2) in use that belong to this connection; each leaves the
        // update queue before it is closed.
        if (c->users.load() >= 1 && c->Kind == 2 && c->OwnerConnection == this) {
            RemoveChan(c);
            KELDA_CLOSE(c);
        }
    }
    // Last, so buffers go and the connection counts as idle only after its channels are closed.
    Release();
    if (Diag())
        LogMessage(kLevelInfo, "Srv(%u): Number of KELDA clients (--) = %d",
                   static_cast<uint32_t>(LinkId()), static_cast<int32_t>(CliActive()));
    return status;
}

// ---- reception -------------------------------------------------------------------------------

uint16_t CLI::Receive(const uint8_t* record, uint16_t length) {
    // Stamped even for a record that is refused; SendData measures from it.
    lastReceiveTick_.store(platform::GetTickCount(), std::memory_order_relaxed);
    // A record no longer than the three-byte head (command byte and 16-bit link id) carries no
    // questions.
    if (length <= 3) {
        faults_.Note(platform::FormatA("SrvCbk(%s): DATA_STREAM empty message", IdName()),
                     ClientFaults::Sink::kPanelAndLog, kLevelWarning);
        return 0;
    }
    // Negative sentinels report a full queue; a positive count means the record arrived while
    // earlier ones were still being worked.
    const int32_t count = StoreReceived(record, length);
    if (count == kQueueFullRecords) {
        LogMessage(kLevelInfo, "SrvCbk(%s): DATA_STREAM receive queue full (%u messages) ! Must close link",
                   IdName(), static_cast<uint32_t>(kMaxQueuedRecords));
        SetLinkState(kLinkToClose);
    } else if (count == kQueueFullBytes) {
        LogMessage(kLevelInfo,
                   "SrvCbk(%s): DATA_STREAM receive queue full (%u bytes of questions and answers "
                   "wait) ! Must close link",
                   IdName(), static_cast<uint32_t>(HeldBytes()));
        SetLinkState(kLinkToClose);
    } else if (count > 0) {
        // A client that does not wait for A_BUFFREE: told once, then counted.
        faults_.Note(platform::FormatA("SrvCbk(%s): DATA_STREAM command out of order (%d messages) ! Old commands cancelled",
                                       IdName(), count),
                     ClientFaults::Sink::kPanelAndLog, kLevelWarning);
    }
    return 0;
}

// States 1 (a stream being worked) and 4 (held for an aggregate answer) send the record to the
// queue; otherwise it goes straight into recv_, cut to bufLen_, and reading starts behind the
// stream head.
int32_t CLI::StoreReceived(const uint8_t* record, uint16_t length) {
    MyLock guard(rcvLock_);
    if (users_.load() < 1 || !recv_) return 0;
    // A link on its way to be closed takes nothing more: a client cut off
    // for a full queue is told so once, not for every record behind.
    const uint8_t state = linkState_.load();
    if (state == kLinkToClose || state == kLinkClosed) return 0;
    const uint16_t n = std::min<uint16_t>(length, bufLen_.load());
    requestStamp_.store(platform::GetTickCount(), std::memory_order_relaxed);
    if (rcvState_ != 1 && rcvState_ != 4) {
        std::memcpy(recv_.get(), record, n);
        recvLen_ = n;
        readPos_ = kStreamHeader;
        rcvState_ = 1;
        return static_cast<int32_t>(rcvQueue_.size());
    }
    // The record bound is checked before the byte bound.
    if (rcvQueue_.size() >= kMaxQueuedRecords) return kQueueFullRecords;
    // The record is held only with room left for the answer buffer its
    // work may fill: the server thread's answers meet this store in one
    // count, and neither side passes the bound.
    if (!HoldIfRoom(n, bufLen_.load())) return kQueueFullBytes;
    rcvQueue_.push_back(RcvSpareBuf{std::vector<uint8_t>(record, record + n)});
    rcvQueueBytes_ += n;
    rcvQueueMax_ = std::max(rcvQueueMax_, rcvQueue_.size());
    return static_cast<int32_t>(rcvQueue_.size());
}

// Moves the oldest queued record into recv_ and lowers held_ by its size. With nothing queued,
// state 1 becomes 3 (all worked), which lets ExecCmd add the A_BUFFREE.
bool CLI::TakeNextReceived() {
    MyLock guard(rcvLock_);
    if (rcvQueue_.empty() || !recv_) {
        if (rcvState_ == 1) rcvState_ = 3;
        return false;
    }
    RcvSpareBuf& b = rcvQueue_.front();
    const size_t n = std::min<size_t>(b.bytes.size(), bufLen_.load());
    std::memcpy(recv_.get(), b.bytes.data(), n);
    recvLen_ = static_cast<int32_t>(n);
    readPos_ = kStreamHeader;
    rcvState_ = 1;
    rcvQueueBytes_ -= b.bytes.size();
    held_.fetch_sub(b.bytes.size());
    rcvQueue_.pop_front();
    return true;
}

void CLI::ClearReceived() {
    MyLock guard(rcvLock_);
    DropReceivedQueue();
}

// The caller holds rcvLock_; held_ drops by the queued record bytes.
void CLI::DropReceivedQueue() {
    held_.fetch_sub(rcvQueueBytes_);
    rcvQueue_.clear();
    rcvQueueBytes_ = 0;
}

void CLI::AddHeld(size_t bytes) {
    NoteHeldHighest(held_.fetch_add(bytes) + bytes);
}

// Reserves bytes only while held + bytes + room stays within kMaxHeldBytes; room is required free
// but not reserved. For example, with held 1000, bytes 200, room 512 and a bound of 2048, the sum
// is 1712 and held becomes 1200.
bool CLI::HoldIfRoom(size_t bytes, size_t room) {
    size_t held = held_.load();
    do {
        if (held + bytes + room > kMaxHeldBytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    NoteHeldHighest(held + bytes);
    return true;
}

// Raises heldMax_ only upward; a lower value leaves it as it is.
void CLI::NoteHeldHighest(size_t held) {
    size_t highest = heldMax_.load();
    while (held > highest && !heldMax_.compare_exchange_weak(highest, held)) {
    }
}

size_t CLI::ReceiveQueueSize() const {
    MyLock guard(rcvLock_);
    return rcvQueue_.size();
}

uint8_t CLI::ReceiveState() const {
    MyLock guard(rcvLock_);
    return rcvState_;
}

// A conditional move, e.g. 1→4 in InitCmd and 4→3 in AppendAggregateAnswers; from any other state
// nothing changes.
void CLI::SetReceiveState(uint8_t from, uint8_t to) {
    MyLock guard(rcvLock_);
    if (rcvState_ == from) rcvState_ = to;
}

// ---- sending ---------------------------------------------------------------------------------

void CLI::SendCompleted(BrlinkEvent* e) {
    // Called by the link library; clearing sendOut_ lets Take reuse this connection and lets the
    // server send again.
    CLI* cli = static_cast<SendDone*>(e)->owner;
    // The library has stored the status before it signals.
    cli->sendOut_.store(false, std::memory_order_release);
    // Without forwarding the completion wakes the server itself (the event
    // of the current start, not the one the connection was made in).
    if (!cli->forwardSend_) {
        SetServerWake();
    } else if (platform::Event* ev = cli->sendEvent_->GetHandle()) {
        ev->Set();
    }
}

size_t CLI::SendQueueSize() const {
    MyLock guard(sndLock_);
    return sendQueue_.size();
}

size_t CLI::SendQueueHighest() const {
    MyLock guard(sndLock_);
    return sendQueueMax_;
}

// Holds questions back only while answers are queued and held_ plus one more buffer would pass
// kMaxHeldBytes. The warning is logged once until Reset.
bool CLI::HoldQuestions() {
    size_t waiting = 0;
    {
        MyLock guard(sndLock_);
        waiting = sendQueueBytes_;
    }
    // With no answer waiting the questions are worked, however many wait:
    // each of them was taken with room left for its answer.
    if (waiting == 0 || held_.load() + bufLen_.load() <= kMaxHeldBytes) return false;
    if (!holdLogged_) {
        holdLogged_ = true;
        LogMessage(kLevelWarning,
                   "Srv(%s): The client takes no answers (%u bytes wait to be sent) ! Its questions are held back",
                   IdName(), static_cast<uint32_t>(waiting));
    }
    return true;
}

void CLI::ClearSend() {
    MyLock guard(sndLock_);
    held_.fetch_sub(sendQueueBytes_);
    sendQueue_.clear();
    sendQueueBytes_ = 0;
}

// The caller holds sndLock_. Each answer counts as a full buffer, not its length; with bufLen 4096
// an answer of 100 bytes adds 4096. This matches the room StoreReceived keeps free.
void CLI::QueueAnswer(std::unique_ptr<uint8_t[]> buffer, uint16_t length) {
    const size_t size = bufLen_.load();
    sendQueue_.push_back(SndSpareBuf{std::move(buffer), length, size});
    sendQueueBytes_ += size;
    AddHeld(size);
    sendQueueMax_ = std::max(sendQueueMax_, sendQueue_.size());
}

// The caller holds sndLock_ and the queue is not empty.
CLI::SndSpareBuf CLI::TakeQueuedAnswer() {
    SndSpareBuf b = std::move(sendQueue_.front());
    sendQueue_.pop_front();
    sendQueueBytes_ -= b.size;
    held_.fetch_sub(b.size);
    return b;
}

// Returns true only for net failures, after closing the link; other errors are logged and the send
// is repeated. Order matters: 0x8Fxx also passes the 0x8E00 and 0x8B00 masks, so it is tested
// first. 0x8Exx gives 0x8E00 & 0x8F00 = 0x8E00, not 0x8F00. 0x8Bxx gives 0x8A00 under the 0x8E00
// mask, so only the third test matches.
bool CLI::ClassifySendStatus(uint16_t status) {
    if (status == 0 || status == BRLINK_STATUS_PENDING) return false;
    const uint32_t s = status;
    if ((s & 0x8F00) == 0x8F00) {
        LogMessage(kLevelInfo, "Srv(%s): SendData executed with error=%X Net Failure ! Must close link",
                   IdName(), s);
        CloseLink();
        SetServerWake();
        return true;
    }
    if ((s & 0x8E00) == 0x8E00) {
        LogMessage(kLevelWarning, "Srv(%s): SendData executed with error=%X BrlinkFailure ! Must repeat",
                   IdName(), s);
    } else if ((s & 0x8B00) == 0x8B00) {
        LogMessage(kLevelWarning, "Srv(%s): SendData executed with error=%X PeerRefuse ! Must repeat",
                   IdName(), s);
    } else {
        LogMessage(kLevelWarning, "Srv(%s): SendData executed with error=%X ! Must repeat", IdName(), s);
    }
    return false;
}

// While a send is pending, the fresh answer is queued and nothing goes out. After a failure, the
// answer is queued and the same send_ goes out again. After a success, answer_ becomes send_; if
// older answers wait, the fresh one goes behind them and the oldest is sent. only_queued sends
// just the oldest queued answer. A nonzero result from the call closes the link.
int32_t CLI::SendData(bool only_queued) {
    int32_t result = 0;
    {
        MyLock guard(sndLock_);
        const uint16_t status = SendStatus();
        // Gives answer_ a fresh buffer; if that allocation fails, answer_ is empty and the check
        // below sends nothing.
        auto queue_answer = [&] {
            QueueAnswer(std::move(answer_), static_cast<uint16_t>(writePos_));
            answer_ = NewBuffer(bufLen_.load());
            writePos_ = kStreamHeader;
        };
        if (status == BRLINK_STATUS_PENDING) {
            if (!only_queued) queue_answer();
            return 0;
        }
        if (status != 0) {
            if (ClassifySendStatus(status)) return 0;
            // The link stays, but the client is not taking streams: no
            // updates for a while.
            sendFailTick_ = NonZeroTick();
            if (!only_queued) queue_answer();
            // The same send buffer goes out again.
        } else if (!only_queued) {
            std::swap(send_, answer_);
            sendLen_ = static_cast<uint16_t>(writePos_);
            writePos_ = kStreamHeader;
            if (!sendQueue_.empty()) {
                // The fresh answer waits behind the older ones (taken out
                // first, so that the count never holds both).
                SndSpareBuf next = TakeQueuedAnswer();
                QueueAnswer(std::move(send_), sendLen_);
                send_ = std::move(next.buffer);
                sendLen_ = next.length;
            }
        } else {
            if (sendQueue_.empty()) return 0;
            SndSpareBuf next = TakeQueuedAnswer();
            send_ = std::move(next.buffer);
            sendLen_ = next.length;
        }
        if (!send_ || !answer_) return 0;
        send_[0] = BRLINK_DATA_STREAM;
        PutU16(send_.get() + 1, LinkId());
        // Adds the time from the last receive to this send only when no questions remain and no
        // answers are queued.
        if (ReceiveState() == 0 && sendQueue_.empty()) {
            receiveToSendMs_ += platform::GetTickCount() - lastReceiveTick_.load(std::memory_order_relaxed);
            lastReceiveTick_.store(platform::GetTickCount(), std::memory_order_relaxed);
        }
        const uint32_t start = platform::GetTickCount();
        // Set before the call: the completion may come from the library's thread before the call
        // returns.
        __atomic_store_n(&sendStatus_, static_cast<uint16_t>(BRLINK_STATUS_PENDING), __ATOMIC_RELEASE);
        sendOut_.store(true, std::memory_order_release);
        {
            // The send call runs under a 1 s data-path watchdog.
            ShortWatchDogScope watch(DataPathWatchdog(DataPathDog::kServerSendData), 1000);
            result = sendCall_(send_.get(), sendLen_, &sendDone_, &sendStatus_);
            CheckLinkStatus(static_cast<uint32_t>(result));
        }
        if (result == 0) {
            if (Diag())
                LogMessage(kLevelInfo, "Srv(%s): SendData %ums Buf=%p Len=%d Stat=%X Queue=%u/%u", IdName(),
                           platform::GetTickCount() - start, static_cast<const void*>(send_.get()),
                           static_cast<int32_t>(sendLen_), static_cast<uint32_t>(SendStatus()),
                           static_cast<uint32_t>(sendQueue_.size()), static_cast<uint32_t>(sendQueueMax_));
        } else {
            // Not taken: no completion will come.
            __atomic_store_n(&sendStatus_, static_cast<uint16_t>(0), __ATOMIC_RELEASE);
            sendOut_.store(false, std::memory_order_release);
        }
    }
    if (result != 0) {
        LogMessage(kLevelInfo, "Srv(%s): SendData returned error=%X ! Must close link", IdName(),
                   static_cast<uint32_t>(result));
        CloseLink();
    }
    // Wakes the server after every attempt, including ones that sent nothing.
    SetServerWake();
    return result;
}

// Ends the answer stream with an END byte (0), first adding A_BUFFREE when all records are worked
// (state 3) and room is left for both. For example, with len 100: at writePos 98 both bytes fit
// (98 and 99). At 99 only the END fits and the A_BUFFREE waits for the next stream. At 100 neither
// fits and the log line is written.
void CLI::ExecCmd() {
    // The failure tick is not cleared here: a stream that goes out does not
    // end the pause of the updates after a failed send.
    const int32_t len = bufLen_.load();
    bool buffree = false;
    {
        MyLock guard(rcvLock_);
        if (!rcvQueue_.empty()) {
            // More questions wait: no A_BUFFREE yet.
            rcvState_ = 1;
            if (Diag())
                LogMessage(kLevelInfo, "Srv(%u): ExecCmd[%d,%d]: RcvStat=BUFFULL RcvQueueSize=%u",
                           static_cast<uint32_t>(LinkId()), ReadPos(), WritePos(),
                           static_cast<uint32_t>(rcvQueue_.size()));
        } else if (rcvState_ == 3) {
            // A_BUFFREE only with the END byte behind it; with one byte of
            // room the stream gets its END and the next one the A_BUFFREE.
            if (writePos_ + 1 < len) {
                buffree = true;
                rcvState_ = 0;
            } else if (writePos_ >= len) {
                LogMessage(kLevelInfo, "Srv(%s): ExecCmd - No room for BUFFREE !", DisplayName());
            }
        }
    }
    if (buffree) {
        answer_[writePos_++] = 32;
        if (Diag())
            LogMessage(kLevelInfo, "Srv(%u): ExecCmd[%d,%d]: RcvStat=BUFFREE", static_cast<uint32_t>(LinkId()),
                       ReadPos(), WritePos());
    }
    if (writePos_ < len) answer_[writePos_++] = 0;
    // A failed send pauses the updates for a while (see Work).
    if (SendData(false) != 0) sendFailTick_ = NonZeroTick();
}

// ---- work ------------------------------------------------------------------------------------

int32_t CLI::ExecNext(bool* full) {
    // NetServerStep works on copies of the buffer positions, which are stored back after each
    // step. When the current record has no question left, the next queued one is taken and work
    // goes on. No room in the answer sets *full, and a malformed question closes the link.
    for (;;) {
        NetStepBuffers b;
        b.received = recv_.get();
        b.receivedLength = recvLen_;
        b.readPos = readPos_;
        b.send = answer_.get();
        b.sendCapacity = bufLen_.load();
        b.writePos = writePos_;
        const int32_t r = NetServerStep(this, &b);
        readPos_ = b.readPos;
        writePos_ = b.writePos;
        if (r == kExecNoQuestion) {
            if (TakeNextReceived()) continue;
            return r;
        }
        if (r == kExecNoRoom) *full = true;
        if (r == kExecMalformed) SetLinkState(kLinkToClose);
        return r;
    }
}

void CLI::AppendAggregateAnswers() {
    // Only while a poll is marked and the aggregator holds a command, and only with room for its
    // answer and two bytes more.
    if (dezaPollTick_ == 0 || !deza_ || !deza_->HoldsCommand()) return;
    const int32_t room = bufLen_.load() - writePos_ - 2;
    const int32_t need = deza_->AnswerRoom();
    if (room < need) return;
    int32_t n = 0;
    if (deza_->Working()) {
        // While the aggregation is still working, a progress answer goes out at most once every
        // 100 ms of ticks.
        if (platform::GetTickCount() - dezaPollTick_ <= 99) return;
        dezaPollTick_ = 0;
        n = ProgressCmd(answer_.get() + writePos_);
    } else {
        dezaPollTick_ = 0;
        n = FinishCmd(answer_.get() + writePos_);
    }
    // A count larger than the room, or negative, cannot move writePos_ out of the buffer.
    writePos_ += std::clamp<int32_t>(n, 0, room);
    // The stream held in state 4 becomes worked out, so ExecCmd may add the A_BUFFREE.
    SetReceiveState(4, 3);
}

// Looks only at the head of the queue and stops at the first channel not yet due. The signed
// difference keeps the due test right across wrap. A channel that is done is given the next
// multiple of the period as its due time: period 5 at second 1003 gives 1005. It then goes to the
// tail.
void CLI::PumpUpdates() {
    const uint32_t now = ArchiveSecond();
    for (;;) {
        CHAN* chan = nullptr;
        {
            MyLock guard(chanListLock_);
            chan = updHead_;
        }
        if (chan == nullptr || static_cast<int32_t>(chan->UpdateDue - now) > 0) return;
        const int r = UpdateCmd(chan);
        if (r == kUpdBreak) {
            if (DebugFor(chan))
                LogMessage(kLevelInfo, "Srv(%u): UPD_BREAK %s", static_cast<uint32_t>(LinkId()), ChanName(chan));
            PopChan();
            continue;
        }
        // Repeat leaves the channel at the head, so its rest goes into the next stream first.
        if (r == kUpdRepeat) {
            if (DebugFor(chan))
                LogMessage(kLevelInfo, "Srv(%u): UPD_REPEAT %s", static_cast<uint32_t>(LinkId()), ChanName(chan));
            return;
        }
        PopChan();
        const uint32_t period = UpdatePeriod();
        chan->UpdateDue = now + period - now % period;
        if (DebugFor(chan))
            LogMessage(kLevelInfo, "Srv(%u): UPD_OK %s t2=%8.8X", static_cast<uint32_t>(LinkId()), ChanName(chan),
                       chan->UpdateDue);
        PushChan(chan);
    }
}

// Loops until a pass does nothing and returns whether any pass did something. Questions are worked
// only in state 1 and while not held back.
bool CLI::Work() {
    if (owner_ != nullptr) owner_->KickWatchdog();
    bool any = false;
    for (;;) {
        bool did = false;
        if (users_.load() < 1 || !answer_) break;
        if (writePos_ < kStreamHeader) writePos_ = kStreamHeader;
        bool full = false;
        if (IsReady()) {
            if (ReceiveState() == 1 && !HoldQuestions()) {
                while (ExecNext(&full) == kExecDone) {
                }
            }
            AppendAggregateAnswers();
        }
        // Updates are pumped only when a send can go, nothing is queued, the answer holds no more
        // than the stream head (writePos_ < 4), and no send has failed in the last 10 s.
        if (CanSend() && SendQueueSize() == 0 && writePos_ < 4 &&
            (sendFailTick_ == 0 || platform::GetTickCount() - sendFailTick_ > 9999) && IsReady())
            PumpUpdates();
        // Within 100 ms of a marked aggregate poll, no stream is finished, so the coming progress
        // or finish answer can join it.
        const bool paced = dezaPollTick_ != 0 && platform::GetTickCount() - dezaPollTick_ < 100;
        if (!paced && IsReady()) {
            if (full) {
                ExecCmd();
                did = true;
            } else if (CanSend()) {
                if (SendQueueSize() != 0) {
                    SendData(true);
                    did = true;
                } else if (ReceiveState() == 3 || writePos_ > kStreamHeader) {
                    ExecCmd();
                    did = true;
                }
            } else if (LastSendError() != 0) {
                // A failed send that is to be repeated goes out again now,
                // not only once the answers behind it have filled a buffer.
                SendData(true);
                did = true;
            }
        }
        if (did) {
            sendWaitStart_ = sendWaitWarn_ = 0;
            any = true;
            continue;
        }
        // Answers are waiting but could not go: after 2 s of waiting a warning is logged, and then
        // at most one every 10 s; any pass that does something resets both ticks.
        if (writePos_ >= 4 || SendQueueSize() != 0) {
            const uint32_t now = platform::GetTickCount();
            if (sendWaitStart_ == 0) {
                sendWaitStart_ = NonZeroTick();
            } else if (now - sendWaitStart_ > 2000 && (sendWaitWarn_ == 0 || now - sendWaitWarn_ > 10000)) {
                LogMessage(kLevelInfo,
                           "Srv(%u): Send waiting for %u ms ! Connected=%d QueueSize=%d Data=%d BrlinkSendStat=%X PendingDeza=%u",
                           static_cast<uint32_t>(LinkId()), now - sendWaitStart_, IsReady() ? 1 : 0,
                           static_cast<int32_t>(SendQueueSize()), WritePos() - kStreamHeader,
                           static_cast<uint32_t>(SendStatus()), dezaPollTick_);
                sendWaitWarn_ = NonZeroTick();
            }
        }
        break;
    }
    return any;
}

// ---- channels --------------------------------------------------------------------------------

uint16_t CLI::AssignChanId(CHAN* chan) {
    // An id of 0 means none was free.
    const uint16_t id = chanIds_.Alloc(chan);
    if (id == 0) LogMessage(kLevelError1, "CLI(%s)::AssignChanId() = NULL", DisplayName());
    return id;
}

CHAN* CLI::ChanById(uint16_t id) const {
    return static_cast<CHAN*>(chanIds_.Find(id));
}

// Appends at the tail; a channel already queued keeps its place and 0 is returned. Null or invalid
// channels give kChanErrNull.
int16_t CLI::PushChan(CHAN* chan) {
    if (chan == nullptr) {
        LogMessage(kLevelWarning, "%s:%u NULL", "CLI::PushChan", static_cast<uint32_t>(__LINE__));
        return kChanErrNull;
    }
    if (chan->Tag != kChanTag || chan->users.load() < 1) {
        if (Diag()) LogMessage(kLevelInfo, "CLI::PushChan(%s) invalid channel", ChanName(chan));
        return kChanErrNull;
    }
    MyLock guard(chanListLock_);
    if (chan->UpdateQueued != 0) return 0;
    chan->UpdateQueued = 1;
    chan->UpdateNext = nullptr;
    if (updTail_ != nullptr) {
        updTail_->UpdateNext = chan;
    } else {
        updHead_ = chan;
    }
    updTail_ = chan;
    return 0;
}

// Takes the head and clears the tail when the queue empties; returns nullptr on an empty queue.
CHAN* CLI::PopChan() {
    MyLock guard(chanListLock_);
    CHAN* chan = updHead_;
    if (chan == nullptr) return nullptr;
    updHead_ = chan->UpdateNext;
    if (updHead_ == nullptr) updTail_ = nullptr;
    chan->UpdateNext = nullptr;
    chan->UpdateQueued = 0;
    return chan;
}

CHAN* CLI::RemoveChan(CHAN* chan) {
    // Only tagged server channels (kind 2) are handled; the search through the queue is linear.
    if (chan == nullptr || chan->Tag != kChanTag || chan->Kind != 2) return nullptr;
    MyLock guard(chanListLock_);
    if (chan->UpdateQueued != 0) {
        CHAN* prev = nullptr;
        for (CHAN* c = updHead_; c != nullptr; prev = c, c = c->UpdateNext) {
            if (c != chan) continue;
            (prev != nullptr ? prev->UpdateNext : updHead_) = c->UpdateNext;
            if (updTail_ == c) updTail_ = prev;
            break;
        }
    }
    chan->UpdateNext = nullptr;
    chan->UpdateQueued = 0;
    return chan;
}

// Goes through the owning connection; a channel without one gives nullptr.
CHAN* CLI::RemoveChanOf(CHAN* chan) {
    if (chan == nullptr) return nullptr;
    auto* cli = static_cast<CLI*>(chan->OwnerConnection);
    return cli != nullptr ? cli->RemoveChan(chan) : nullptr;
}

// An empty string means the channel may open; this connection's bound is checked before the bound
// on all connections.
std::string CLI::ChannelRefusal() const {
    const uint32_t own = openChannels_.load();
    if (own >= channelBound_.load())
        return platform::FormatA("%u channels open on this connection, at most %u", own,
                                 channelBound_.load());
    const uint32_t all = g_server_channels.load();
    if (all >= serverChannelBound_.load())
        return platform::FormatA("%u channels open on all connections, at most %u", all,
                                 serverChannelBound_.load());
    return {};
}

// Paired with ChannelReleased, which undoes both counts.
void CLI::ChannelOpened(CHAN* chan) {
    chan->OwnerConnection = this;
    openChannels_.fetch_add(1);
    g_server_channels.fetch_add(1);
}

uint32_t CLI::ServerChannels() {
    return g_server_channels.load();
}

void CLI::ChannelReleased(CHAN* chan) {
    RemoveChan(chan);
    // The id is freed only while it still maps to this channel, so an id reused by another channel
    // is kept.
    if (chan->SrvChanId != 0 && chanIds_.Find(chan->SrvChanId) == chan) chanIds_.Release(chan->SrvChanId);
    chan->SrvChanId = 0;
    openChannels_.fetch_sub(1);
    g_server_channels.fetch_sub(1);
}

int CLI::UpdateCmd(CHAN* chan) {
    if (Settings().net_debug.Get() != 0 && DebugFor(chan))
        LogMessage(kLevelInfo, "Srv(%u): UpdateCmd[%d,%d] A_UPDATE", static_cast<uint32_t>(LinkId()), ReadPos(),
                   WritePos());
    // A channel that is gone or invalid drops out of the queue.
    if (chan == nullptr || chan->Tag != kChanTag || chan->users.load() < 1) return kUpdBreak;
    if (chan->UpdateKind != 0) return UpdateExtended(chan);
    return UpdateRawBlock(chan);
}

int CLI::UpdateExtended(CHAN* chan) {
    const char* word = chan->UpdateKind == 2   ? "UpdExt"
                       : chan->UpdateKind == 4 ? "UpdQExt"
                       : chan->UpdateKind == 5 ? "UpdExt64"
                                               : "UpdDB";
    if (DebugFor(chan)) LogMessage(kLevelInfo, "Srv(%u): %s ", static_cast<uint32_t>(LinkId()), word);
    // h is the answer head, 10 + UpdateHead[1] bytes, and r is the record size by kind. For
    // example, len 1024, writePos 3, h 14, r 10: 29 < 1024, and n = (1024 - 17 - 2) / 10 = 100
    // records. UpdateHead bytes 4 to 7 hold the count already sent, and a positive UpdateLimit
    // cuts n to what is left of it.
    const int32_t len = bufLen_.load();
    const int32_t h = 10 + chan->UpdateHead[1];
    const int32_t r = chan->UpdateKind == 2 ? 10 : chan->UpdateKind == 4 ? 12 : chan->UpdateKind == 5 ? 16 : 52;
    if (writePos_ + h + r + 2 >= len) return kUpdRepeat;
    int32_t n = (len - (writePos_ + h) - 2) / r;
    int32_t sent = 0;
    std::memcpy(&sent, chan->UpdateHead + 4, 4);
    if (chan->UpdateLimit > 0) n = std::min<int32_t>(n, std::max<int32_t>(chan->UpdateLimit - sent, 0));
    uint8_t* out = answer_.get() + writePos_ + h;
    int32_t got = 0;
    int16_t result = 0;
    bool cut = false;  // the read filled the room: more records wait
    if (chan->UpdateKind == 3) {
        result = ReadDbRecords(chan, out, n, &got, 0, 0);
        cut = n > 0 && got >= n;
    } else if (n > 0) {
        // A channel that reached the end of data stays there until it is
        // positioned again: the read goes on from behind the last record
        // delivered, and what it gives again of that is left out.
        const uint32_t last = chan->UpdateLastTime;
        result = CHAN::ReadRecs(chan, out, chan->UpdateKind == 2 ? 1 : chan->UpdateKind == 4 ? 2 : 3, n, &got,
                                last != 0 ? last + 1 : 0, 0, 0);
        got = std::clamp<int32_t>(got, 0, n);
        cut = got == n;
        int32_t skip = 0;
        while (last != 0 && skip < got && LoadU32(out + skip * r) <= last) ++skip;
        if (skip > 0) {
            std::memmove(out, out + skip * r, static_cast<size_t>((got - skip) * r));
            got -= skip;
        }
        if (got > 0) chan->UpdateLastTime = LoadU32(out + (got - 1) * r);
    }
    got = std::clamp<int32_t>(got, 0, std::max<int32_t>(n, 0));
    // Nothing new although there was room: the channel is rescheduled by its period.
    if (got == 0 && n > 0) return kUpdOk;
    if (got > 0) {
        // The result goes to head bytes 2 and 3, the count to bytes 8 and 9; the head is then
        // copied before the records, and the running total is updated.
        std::memcpy(chan->UpdateHead + 2, &result, 2);
        const int16_t count = static_cast<int16_t>(got);
        std::memcpy(chan->UpdateHead + 8, &count, 2);
        std::memcpy(answer_.get() + writePos_, chan->UpdateHead, static_cast<size_t>(h));
        sent += got;
        std::memcpy(chan->UpdateHead + 4, &sent, 4);
        writePos_ += h + got * r;
    }
    // Under its limit, a channel past the end of data waits for its period, and a full read with
    // no error repeats. Otherwise the extended update ends and the channel leaves the queue.
    if (chan->UpdateLimit <= 0 || sent < chan->UpdateLimit) {
        if (result == kChanAfterEnd) return kUpdOk;
        // A burst longer than one stream: the channel stays at the head and
        // its rest goes out with the next stream.
        if (cut && result >= 0) return kUpdRepeat;
    }
    chan->UpdateKind = 0;
    return kUpdBreak;
}

// Under the data lock, sends the bytes of the channel's block beyond SentLength, after a header:
// version 2 carries the last value as a double, older ones as a float. For example, 200 bytes used
// with 150 sent sends 50 and sets SentLength to 200. Once the block is no longer the variable's
// current buffer, this last piece ends following and the channel leaves the queue.
int CLI::UpdateRawBlock(CHAN* chan) {
    if (chan->Following == 0) return kUpdBreak;
    DataLock lock;
    if (!chan->Buf) return kUpdBreak;
    const DataBlk& blk = chan->Buf->Block();
    const bool v2 = blk.Version() == 2;
    const int32_t header = v2 ? static_cast<int32_t>(sizeof(AWUpdateAnswer)) : static_cast<int32_t>(sizeof(AUpdateAnswer));
    const int32_t used = static_cast<int32_t>(std::min<uint32_t>(blk.UsedLength(), blk.Capacity()));
    // A SentLength past the used length sends no bytes, only the header.
    const int32_t from = std::min<int32_t>(chan->SentLength, used);
    const int32_t bytes = used - from;
    if (writePos_ + header + bytes + 2 >= bufLen_.load()) return kUpdRepeat;
    const bool live = chan->Var != nullptr && chan->Var->CurrentDatbuf() == chan->Buf;
    uint8_t* out = answer_.get() + writePos_;
    const double last = LastBlockValue(blk);
    if (v2) {
        AWUpdateAnswer a{48, chan->ClientChanId, chan->ClientOpenCount, static_cast<uint16_t>(live ? 1 : 0),
                         blk.BeginTime(), static_cast<int16_t>(used), blk.EndTime(), last,
                         static_cast<int16_t>(from)};
        std::memcpy(out, &a, sizeof a);
    } else {
        AUpdateAnswer a{16, chan->ClientChanId, chan->ClientOpenCount, static_cast<uint16_t>(live ? 1 : 0),
                        blk.BeginTime(), static_cast<int16_t>(used), blk.EndTime(), static_cast<float>(last),
                        static_cast<int16_t>(from)};
        std::memcpy(out, &a, sizeof a);
    }
    std::memcpy(out + header, blk.Data() + from, static_cast<size_t>(bytes));
    chan->SentLength = static_cast<uint16_t>(used);
    writePos_ += header + bytes;
    if (live) return kUpdOk;
    chan->Following = 0;
    return kUpdBreak;
}

// ---- remote aggregate reads ---------------------------------------------------------------

int32_t CLI::InitCmd(const uint8_t* question, uint8_t* answer) {
    // The aggregation thread is created on the first aggregate question and kept until
    // StopAggregation.
    if (!deza_) {
        if (Diag())
            LogMessage(kLevelInfo, "Srv(%u): InitCmd[%d,%d]: QX_READAGGR Create aggregation thread",
                       static_cast<uint32_t>(LinkId()), ReadPos(), WritePos());
        deza_ = std::make_unique<CliDeza>(this);
        deza_->Start();
        deza_->Wake();
    }
    const int32_t n = deza_->ReadDezaInit(question, answer);
    // No answer yet: the stream is held in state 4 until AppendAggregateAnswers delivers it.
    if (n == 0) SetReceiveState(1, 4);
    int16_t status = 0;
    if (n >= 4) std::memcpy(&status, answer + 2, 2);
    // The poll is marked only once; no answer, or status -127 or -150 read from answer bytes 2 and
    // 3, starts it.
    if (dezaPollTick_ == 0 && (n == 0 || status == -127 || status == -150)) dezaPollTick_ = NonZeroTick();
    return n;
}

int32_t CLI::FinishCmd(uint8_t* answer) {
    if (!deza_) {
        if (Diag())
            LogMessage(kLevelInfo, "Srv(%u): FinishCmd[%d,%d]: QX_READAGGR No aggregation task",
                       static_cast<uint32_t>(LinkId()), ReadPos(), WritePos());
        return 0;
    }
    return deza_->ReadDezaFinish(answer);
}

int32_t CLI::ProgressCmd(uint8_t* answer) {
    if (!deza_) {
        if (Diag())
            LogMessage(kLevelInfo, "Srv(%u): ProgressCmd[%d,%d]: QX_READAGGR No aggregation task",
                       static_cast<uint32_t>(LinkId()), ReadPos(), WritePos());
        return 0;
    }
    return deza_->ReadDezaInProgress(answer);
}

// Stops the thread first. The object is taken out under the data lock but destroyed only after
// that lock is released, when gone leaves scope.
void CLI::StopAggregation() {
    if (!deza_) return;
    deza_->StopThread();
    std::unique_ptr<CliDeza> gone;
    {
        DataLock lock;
        gone = std::move(deza_);
    }
    dezaPollTick_ = 0;
}

void CLI::LeaveChannelToQuestion(CHAN* chan) {
    // Without an aggregator nothing is done.
    if (deza_) deza_->LeaveChannel(chan);
}

}  // namespace kelda
