// CLI: the server's connection of one remote client. It keeps the client's
// link record, a receive buffer with a queue of further received records, an
// answer buffer that the commands fill, the send buffer that the link library
// is sending with a queue of further answer streams, the list of the client's
// server-side channels with updates to deliver, a pool of channel ids and the
// worker of the client's remote aggregate reads. Connections live in one
// process-wide list and are reused, never deleted while the archive runs.
//
// Thread safety: the link library's thread finds a connection by its link id
// and stores received records (receive lock), and marks a link closed; the
// fields it reads (users, link id, buffer length, link state) are atomics,
// and releasing a connection frees its buffers under the receive lock.
// Everything else runs on the network server thread; the commands and the
// aggregation worker take the channel-list lock or the id pool's own lock.
// Lock order: the data lock before any connection lock; one connection lock
// at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/Customevent.h"
#include "common/Id16.h"
#include "hostlibs/brlink/brlink.h"
#include "network/ClientFaults.h"
#include "network/Server.h"
#include "storage/KelEnv.h"

namespace kelda {

class CHAN;
class CliDeza;
class KeldaServer;
class CLI;

// The send completion: its hooks time the send and log it when configured,
// then the server's wake event goes.
class SrvEvent : public CustomEvent {
public:
    SrvEvent(CLI* owner, platform::Event* wake, bool forward);
    ~SrvEvent() override;
    void OnSignal() override;
    void AfterSignal() override;

private:
    CLI* owner_;
    double duration_ = 0;
    uint16_t status_ = 0;
};

class CLI {
public:
    // Link flags of the request.
    static constexpr uint16_t kFlag64Bit = 0x80;
    static constexpr uint16_t kFlagUtc = 0x20;

    // Results of UpdateCmd.
    static constexpr int kUpdOk = 0;
    static constexpr int kUpdRepeat = 1;
    static constexpr int kUpdBreak = 2;

    // Link states.
    static constexpr uint8_t kLinkFree = 0;
    static constexpr uint8_t kLinkReady = 6;
    static constexpr uint8_t kLinkClosed = 8;
    static constexpr uint8_t kLinkToClose = 10;

    // The receive queue's count: a client that sends more records without
    // waiting for A_BUFFREE is cut off.
    static constexpr size_t kMaxQueuedRecords = 64;
    // What one connection may hold waiting, in one count: the answer
    // buffers behind its send in flight and the question records received
    // behind the one being worked. Once one more answer buffer would not fit
    // the connection works no further question until the client takes its
    // streams (it gets no A_BUFFREE meanwhile); a record that does not fit
    // with room for its answer left cuts the client off.
    static constexpr size_t kMaxHeldBytes = 256 << 10;
    // The server channels one connection may hold open: a client names its
    // channels on one link by 16-bit ids, so no client of this archive opens
    // more there (a partner merging a group, or a reader of all its
    // variables, opens one per variable). And what all connections together
    // may hold: four such links, room for a partner merge and a reader of
    // every variable of a station of 100,000. An open past either is
    // refused (-127) as the client's fault.
    static constexpr uint32_t kMaxChannels = 65535;
    static constexpr uint32_t kMaxServerChannels = 4 * 65536;

    CLI();
    virtual ~CLI();
    CLI(const CLI&) = delete;
    CLI& operator=(const CLI&) = delete;

    // The connection's text in "Srv" log lines (link id and display name).
    // The names in these texts are the client's word: their control bytes
    // come escaped (common/Printable.h).
    virtual std::string LogText() const;
    std::string DisplayName() const;
    std::string IdName() const;
    std::string ShortText() const;

    // ---- life (server thread) ----
    // An idle connection of the list reset for the request, or a new one put
    // at the head of the list; null when its buffers cannot be had. Under
    // the data lock.
    static CLI* Take(KeldaServer* owner, const ConnectMessage& request);
    void Reset(KeldaServer* owner);
    bool SetBuffers(uint16_t length);
    void FreeBuffers();
    void Release();
    void AcceptLink(const ConnectMessage& request);
    // Where the link comes from (its disconnect is counted by it).
    void SetOrigin(const LinkOrigin& origin) { origin_ = origin; }
    const LinkOrigin& Origin() const { return origin_; }
    static bool IsLocalClient(const ConnectMessage& request);
    // The first connection with users and this link id (link thread).
    static CLI* FindByLinkId(uint16_t id);
    static CLI* First();
    CLI* Next() const { return next_; }

    void SetLinkState(uint8_t state);
    uint8_t LinkState() const { return linkState_.load(); }
    bool IsReady() const { return linkState_.load() == kLinkReady; }
    bool CanSend() const { return IsReady() && SendStatus() == 0; }
    bool SendInFlight() const { return SendStatus() == BRLINK_STATUS_PENDING; }
    uint16_t LastSendError() const;
    uint16_t SendStatus() const { return __atomic_load_n(&sendStatus_, __ATOMIC_ACQUIRE); }
    int32_t CloseLink();
    int32_t Disconnect();
    void Service();
    bool Work();
    int16_t Users() const { return users_.load(); }
    uint16_t LinkId() const { return linkId_.load(); }
    uint16_t BufferLength() const { return bufLen_.load(); }

    // ---- reception (link thread) ----
    uint16_t Receive(const uint8_t* record, uint16_t length);
    // The receive queue's count after the store; kQueueFullRecords or
    // kQueueFullBytes when the record does not fit (the link is then to be
    // closed).
    static constexpr int32_t kQueueFullRecords = -1;
    static constexpr int32_t kQueueFullBytes = -2;
    int32_t StoreReceived(const uint8_t* record, uint16_t length);
    // Server thread: the next queued record into the receive buffer.
    bool TakeNextReceived();
    void ClearReceived();
    size_t ReceiveQueueSize() const;
    // The busy check of the commands: received records wait behind the one
    // being executed.
    bool ReceiveWaiting() const { return ReceiveQueueSize() != 0; }

    // ---- sending (server thread) ----
    int32_t SendData(bool only_queued);
    bool ClassifySendStatus(uint16_t status);
    void ExecCmd();
    size_t SendQueueSize() const;
    // The send queue's highest count since the connection was made.
    size_t SendQueueHighest() const;
    // Bytes of questions and answers waiting (the count kMaxHeldBytes
    // bounds), and the highest since the client linked. Any thread.
    size_t HeldBytes() const { return held_.load(); }
    size_t HeldHighest() const { return heldMax_.load(); }
    void ClearSend();

    // ---- channels ----
    uint16_t AssignChanId(CHAN* chan);
    CHAN* ChanById(uint16_t id) const;
    int16_t PushChan(CHAN* chan);
    CHAN* PopChan();
    CHAN* RemoveChan(CHAN* chan);
    static CHAN* RemoveChanOf(CHAN* chan);
    int UpdateCmd(CHAN* chan);
    // Before an open for the client: empty when it may hold one channel
    // more, else why not (the connection's or the server's bound is met).
    std::string ChannelRefusal() const;
    // A server channel opened for the client: the connection's, and counted
    // until its release.
    void ChannelOpened(CHAN* chan);
    // A server-side channel of this connection goes (pool release, data
    // lock held): its id back to the pool, out of the update list, no
    // longer counted.
    void ChannelReleased(CHAN* chan);
    // Server channels the connection holds open; all connections together.
    uint32_t OpenChannels() const { return openChannels_.load(); }
    static uint32_t ServerChannels();

    // ---- remote aggregate reads ----
    int32_t InitCmd(const uint8_t* question, uint8_t* answer);
    int32_t FinishCmd(uint8_t* answer);
    int32_t ProgressCmd(uint8_t* answer);
    void StopAggregation();
    // Before a question touches the channel: a read of the worker on it is
    // cancelled and waited for.
    void LeaveChannelToQuestion(CHAN* chan);
    CliDeza* Deza() const { return deza_.get(); }

    // ---- what the commands and the worker read ----
    int32_t UseTime() const { return timeConvention_; }
    uint32_t RequestStamp() const { return requestStamp_.load(std::memory_order_relaxed); }
    uint32_t UpdatePeriod() const { return updatePeriod_ != 0 ? updatePeriod_ : 10; }
    void SetUpdatePeriod(uint32_t s) { updatePeriod_ = s; }
    uint16_t Protocol() const { return protocol_; }
    const ConnectMessage& Request() const { return request_; }
    std::string ComputerName() const;
    std::string ResourceName() const;
    // Capacity of the send buffer and the answer's write position.
    int32_t SendCapacity() const { return bufLen_.load(); }
    int32_t WritePos() const { return writePos_.load(std::memory_order_relaxed); }
    int32_t ReadPos() const { return readPos_.load(std::memory_order_relaxed); }
    uint8_t ReceiveState() const;

    // What the client sent wrong, told once and then counted.
    ClientFaults& Faults() const { return faults_; }

    std::string logText;  // replaces the built text when set (tests)
    uint16_t flags = 0;

private:
    friend class SrvEvent;
    friend struct CliProbe;  // tests: positions, send call, worker, channel bounds
    using SendCall = int32_t (*)(uint8_t* buffer, uint16_t length, BrlinkEvent* event, uint16_t* status);
    struct SendDone : BrlinkEvent {
        CLI* owner;
    };
    struct SndSpareBuf {
        std::unique_ptr<uint8_t[]> buffer;
        uint16_t length;
        size_t size;  // the buffer's, counted as held
    };
    struct RcvSpareBuf {
        std::vector<uint8_t> bytes;
    };
    static void SendCompleted(BrlinkEvent* e);
    int32_t ExecNext(bool* full);
    // True while answers wait to be sent and one more answer buffer would
    // not fit the connection's bound; the first time on a link it says so
    // in the log.
    bool HoldQuestions();
    // The send queue's and the receive queue's ends, counting what is held
    // (under the send lock, the receive lock).
    void QueueAnswer(std::unique_ptr<uint8_t[]> buffer, uint16_t length);
    SndSpareBuf TakeQueuedAnswer();
    void DropReceivedQueue();
    void AddHeld(size_t bytes);
    // Adds bytes to what is held when they fit the bound with room more
    // left; false (nothing added) when not.
    bool HoldIfRoom(size_t bytes, size_t room);
    void NoteHeldHighest(size_t held);
    void AppendAggregateAnswers();
    void PumpUpdates();
    void MarkMainServerBack();
    int UpdateExtended(CHAN* chan);
    int UpdateRawBlock(CHAN* chan);
    static std::unique_ptr<uint8_t[]> NewBuffer(uint16_t length);
    void SetReceiveState(uint8_t from, uint8_t to);

    KeldaServer* owner_ = nullptr;
    std::shared_ptr<platform::Event> wake_;
    bool forwardSend_ = false;
    std::unique_ptr<SrvEvent> sendEvent_;
    SendDone sendDone_{};
    KeldaCriticalSection chanListLock_{"CliChanListCritSect", 1000};
    mutable KeldaCriticalSection rcvLock_{"CliRcvBufCritSect", 1000};
    mutable KeldaCriticalSection sndLock_{"CliSndBufCritSect", 1000};
    // Stamped by the link thread as records arrive, read by the server thread.
    std::atomic<uint32_t> lastReceiveTick_{0};
    uint64_t receiveToSendMs_ = 0;
    // Written by the link's thread as a record arrives, read by the server's.
    std::atomic<uint32_t> requestStamp_{0};
    std::atomic<uint16_t> linkId_{0};
    uint16_t linkWord_ = 0;
    CLI* next_ = nullptr;
    std::atomic<int16_t> users_{0};
    uint32_t sendFailTick_ = 0;
    uint16_t protocol_ = 0;
    std::atomic<uint8_t> linkState_{0};
    uint8_t localClient_ = 0;
    uint16_t sendStatus_ = 0;
    // A send the link library has taken and not yet completed: its status
    // and event still point into this connection, so it is not reused.
    std::atomic<bool> sendOut_{false};
    int32_t timeConvention_ = 4;
    Id16 chanIds_;
    CHAN* updHead_ = nullptr;
    CHAN* updTail_ = nullptr;
    uint32_t mainServerMark_ = 0;
    uint32_t updatePeriod_ = 0;
    ConnectMessage request_{};
    LinkOrigin origin_;
    std::atomic<uint16_t> bufLen_{0};
    std::unique_ptr<uint8_t[]> answer_;
    std::unique_ptr<uint8_t[]> recv_;
    int32_t recvLen_ = 0;
    uint8_t rcvState_ = 0;  // under the receive lock
    // Moved by the server thread; the aggregation worker reads them for the
    // room of its records and its log lines.
    std::atomic<int32_t> writePos_{0};
    std::atomic<int32_t> readPos_{0};
    std::unique_ptr<uint8_t[]> send_;
    uint16_t sendLen_ = 0;
    uint32_t sendWaitStart_ = 0;
    uint32_t sendWaitWarn_ = 0;
    std::deque<SndSpareBuf> sendQueue_;
    size_t sendQueueBytes_ = 0;
    size_t sendQueueMax_ = 0;
    // Both queues' bytes: the link thread's store and the server thread's
    // answers meet in this one count.
    std::atomic<size_t> held_{0};
    std::atomic<size_t> heldMax_{0};
    std::atomic<uint32_t> openChannels_{0};
    // The channel bounds in force (tests lower them).
    static inline std::atomic<uint32_t> channelBound_{kMaxChannels};
    static inline std::atomic<uint32_t> serverChannelBound_{kMaxServerChannels};
    bool holdLogged_ = false;
    std::deque<RcvSpareBuf> rcvQueue_;
    size_t rcvQueueBytes_ = 0;
    size_t rcvQueueMax_ = 0;
    std::unique_ptr<CliDeza> deza_;
    uint32_t dezaPollTick_ = 0;
    SendCall sendCall_;
    mutable ClientFaults faults_;
};

// The counters of the exported counters block (words 12 to 14).
uint32_t CliCreated();
uint32_t CliIdle();
uint32_t CliActive();

}  // namespace kelda
