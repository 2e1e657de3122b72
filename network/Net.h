// The archive protocol framework: the command objects and their table, the
// common layout of questions and answers (classic header, tags, name
// fields), the bounds-checked readers of received packets, the tag id tables,
// the server's step over one question and the client's walk over an answer
// stream, the network log lines with their gates, and the waits for the link
// library's completions.
//
// Layouts: every multi-byte field is little-endian; the packed structures
// below are the exact bytes on the wire (sizes pinned by static_assert) and
// are only filled from received bytes through PacketIn, which never reads
// past the bytes received.
//
// Thread safety: the table and the command objects are written by
// NetCmdTableInit before the network threads exist and only read afterwards.
// The tag tables have their own lock. Commands keep no state; the locks of
// channels, groups and connections are the callers'.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hostlibs/brlink/brlink.h"
#include "platform/Format.h"
#include "platform/Sync.h"

static_assert(std::endian::native == std::endian::little,
              "the packed layouts are the wire bytes only on a little-endian machine");

namespace kelda {

class CHAN;
class VAR;
class GrpNet;
class CLI;

// --- Received bytes ----------------------------------------------------------------

// A read-only view of received bytes: every read names its offset and fails
// (false) rather than reaching past the bytes received.
class PacketIn {
public:
    PacketIn(const uint8_t* data, size_t size) : data_(data), size_(data != nullptr ? size : 0) {}
    size_t Size() const { return size_; }
    const uint8_t* Data() const { return data_; }
    bool Has(size_t offset, size_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    bool Read(size_t offset, void* out, size_t length) const {
        if (!Has(offset, length)) return false;
        if (length != 0) std::memcpy(out, data_ + offset, length);
        return true;
    }
    template <class T>
    bool Get(size_t offset, T* out) const {
        static_assert(std::is_trivially_copyable_v<T>);
        return Read(offset, out, sizeof(T));
    }
    // The view from offset on (empty past the end).
    PacketIn From(size_t offset) const {
        return offset <= size_ ? PacketIn(data_ + offset, size_ - offset) : PacketIn(nullptr, 0);
    }
    // Length of the zero-terminated text at offset without its zero byte, or
    // -1 when no zero byte comes before the end.
    int32_t TextLength(size_t offset) const;

private:
    const uint8_t* data_;
    size_t size_;
};

// Little-endian stores into a buffer the caller has sized.
inline void PutU16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline uint16_t LoadU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// --- Common layouts --------------------------------------------------------------------

#pragma pack(push, 1)

// Bytes 0-6 of the classic channel questions and answers.
struct ClassicHeader {
    uint8_t code;
    uint16_t chanId;     // the client's channel id in its group's table (0 none)
    uint16_t openCount;  // the channel's open count
    uint16_t sequence;   // the question's sequence number
};
static_assert(sizeof(ClassicHeader) == 7);

// The variable tag: the variable's id (VarTagId).
struct VarTag {
    uint32_t var;
};
static_assert(sizeof(VarTag) == 4);

// The channel tag: the channel's id (ChanTagId), its open count, the
// question's sequence number, the value type code and the low byte of its size.
struct ChanTag {
    uint32_t chan;
    uint16_t openCount;
    uint16_t sequence;
    uint8_t typeCode;
    uint8_t typeSize;
};
static_assert(sizeof(ChanTag) == 10);

// --- Classic questions and answers -----------------------------------------------

struct QVarInfoQuestion {  // code 1
    uint8_t code;
    VarTag tag;
    char name[16];
    char kind;
};
static_assert(sizeof(QVarInfoQuestion) == 22);

struct QVarInfoAnswer {  // code 1
    uint8_t code;
    VarTag tag;
    int16_t status;
    uint8_t info[36];
};
static_assert(sizeof(QVarInfoAnswer) == 43);

struct QWVarInfoQuestion {  // code 5, the UTF-8 name follows
    uint8_t code;
    VarTag tag;
    char kind;
};
static_assert(sizeof(QWVarInfoQuestion) == 6);

struct QWVarInfoAnswer {  // code 5
    uint8_t code;
    VarTag tag;
    int16_t status;
    uint8_t info[26];
};
static_assert(sizeof(QWVarInfoAnswer) == 33);

struct QOpenQuestion {  // codes 2 and 66
    ClassicHeader head;
    char name[16];
    char kind;
    uint32_t time;
    int8_t operation;
};
static_assert(sizeof(QOpenQuestion) == 29);

struct QWOpenQuestion {  // code 6, the UTF-8 name follows
    ClassicHeader head;
    char kind;
    uint32_t time;
    int8_t operation;
};
static_assert(sizeof(QWOpenQuestion) == 13);

struct QSeekQuestion {  // code 8
    ClassicHeader head;
    uint16_t srvChan;
    uint32_t time;
    int8_t operation;
};
static_assert(sizeof(QSeekQuestion) == 14);

struct QCloseQuestion {  // code 4
    ClassicHeader head;
    uint16_t srvChan;
};
static_assert(sizeof(QCloseQuestion) == 9);

struct QTOpenAnswer {  // code 66, then dataLength bytes of the block
    ClassicHeader head;
    int16_t status;
    uint16_t srvChan;
    uint16_t live;
    uint32_t positionTime;
    int16_t convention;  // 4 local, 8 UTC, 12 original
    int16_t dataLength;
};
static_assert(sizeof(QTOpenAnswer) == 21);

struct QOpenAnswer {  // code 2 (older servers), then the data
    ClassicHeader head;
    int16_t status;
    uint16_t srvChan;
    uint16_t live;
    uint32_t positionTime;
    int16_t dataLength;
};
static_assert(sizeof(QOpenAnswer) == 19);

struct QSeekAnswer {  // code 8, then the data
    ClassicHeader head;
    int16_t status;
    uint16_t live;
    uint32_t positionTime;
    int16_t dataLength;
};
static_assert(sizeof(QSeekAnswer) == 17);

struct QCloseAnswer {  // code 4
    ClassicHeader head;
    int16_t status;
};
static_assert(sizeof(QCloseAnswer) == 9);

struct AUpdateAnswer {  // code 16, then the data bytes from offset
    uint8_t code;
    uint16_t chanId;
    uint16_t openCount;
    uint16_t live;
    uint32_t blockTime;
    int16_t dataLength;
    uint32_t lastTime;
    float lastValue;
    int16_t offset;
};
static_assert(sizeof(AUpdateAnswer) == 23);

struct AWUpdateAnswer {  // code 48
    uint8_t code;
    uint16_t chanId;
    uint16_t openCount;
    uint16_t live;
    uint32_t blockTime;
    int16_t dataLength;
    uint32_t lastTime;
    double lastValue;
    int16_t offset;
};
static_assert(sizeof(AWUpdateAnswer) == 27);

#pragma pack(pop)

// Offset of the link record header in an answer stream; the answers begin
// behind it.
constexpr int32_t kStreamHeader = 3;

// --- Name fields ------------------------------------------------------------------------

// Writes the name into a 16-byte field: at most 16 bytes, cut on a character
// boundary, padded with zero bytes, unterminated when 16 bytes long.
void PutNameField(uint8_t* field, std::string_view name);
// The field up to its first zero byte, never more than its 16 bytes.
std::string NameFieldText(const uint8_t* field);
// The name-field readers of link records: up to the first zero byte of at
// most size bytes (16, at most 128), blanks trimmed at both ends; the
// dropping form also drops a single trailing '.'.
std::string LinkNameToStr(const uint8_t* field, size_t size = 16);
std::u16string LinkNameToStrW(const uint8_t* field, size_t size = 16);
std::string LinkNameToStrNoDot(const uint8_t* field, size_t size = 16);
// "<u16 at 1>:<name at 8>\<name at 40>" of a link record for log lines,
// the names the peer's word and so escaped (common/Printable.h); fields
// outside the record are left empty.
std::string LinkRecordText(PacketIn record);

// --- Tag id tables --------------------------------------------------------------------

// Variables and channels travel as 32-bit ids. A variable keeps its id while
// the table knows it; a channel's id stands for one use of the channel: once
// the channel is closed or reused (its reuse counter moves on) the id names
// nothing any more. 0 is never an id.
uint32_t VarTagId(VAR* var);
VAR* VarOfTagId(uint32_t id);
// The variable goes away: its id names nothing from now on.
void ForgetVarTag(VAR* var);
uint32_t ChanTagId(CHAN* chan);
// The channel of the id while it is still open in the same use; else null.
CHAN* ChanOfTagId(uint32_t id);
// The id was handed out once (it may name nothing any more): an answer with
// an id never handed out names no channel of this process.
bool ChanTagIdIssued(uint32_t id);

// --- Command objects -----------------------------------------------------------------

// Results of Execute and of the connection's step.
constexpr int32_t kExecDone = 0;
constexpr int32_t kExecNoRoom = 1;
constexpr int32_t kExecUnknown = -3;
constexpr int32_t kExecNoQuestion = -4;
// A question that cannot be carried out as it came (its tag is shorter than
// declared, it runs past the received bytes or its answer could not fit an
// empty send buffer): the rest of the record is dropped and the link closed.
constexpr int32_t kExecMalformed = -5;
constexpr int32_t kExecNoBody = -9;

class NetCmd {
public:
    // Stores the fields and registers the object in the table: an entry
    // already taken keeps its object ("Command object %s[%u] already
    // defined!" at level 3).
    NetCmd(uint8_t code, const char* name, int32_t question_header, int32_t answer_header,
           int32_t tag_length, uint8_t utf8_name);
    NetCmd(const NetCmd&) = delete;
    NetCmd& operator=(const NetCmd&) = delete;

    // Client: writes the question for the channel / variable into buf (room
    // bytes); *length holds QuestionSize on entry, 0 on return sends nothing.
    virtual int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length);
    virtual int32_t VarCmdToBuf(VAR* var, uint8_t* buf, int32_t room, int32_t* length);
    // Client: takes one answer apart. room: the received bytes from the
    // answer to the end of the record; *length holds AnswerLength on entry
    // and the bytes of the answer on return (0 ends the stream).
    virtual int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length);
    // Server: carries out one question (q_room received bytes from it) into
    // the answer (a_room bytes); code byte and tag are already copied.
    virtual int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                            uint8_t* answer, int32_t a_room, int32_t* a_length);

    // questionHeaderSize + the carried tag length + the UTF-8 name with its
    // zero byte, counted in the received bytes; -1 when the question is not
    // whole in them or carries a tag shorter than declared.
    int32_t QuestionLength(PacketIn question) const;
    // answerHeaderSize + the carried tag length; -1 when byte 1 is not there
    // or names a tag shorter than declared (exact_tag: any other length than
    // declared, as the client takes answers).
    int32_t AnswerLength(PacketIn packet, bool exact_tag = false) const;
    // The length of this question for a name (client side).
    int32_t QuestionSize(std::string_view utf8_name) const;
    // Copies the code byte and, with a tag, byte 1 and the tag; the caller
    // has checked both lengths.
    void CopyTag(uint8_t* answer, const uint8_t* question) const;

    // Puts the object into its table entry (again after a new start).
    void Register();

    uint8_t code;
    const char* name;
    int32_t questionHeaderSize;
    int32_t answerHeaderSize;
    int32_t tagLength;
    uint8_t utf8Name;

protected:
    ~NetCmd() = default;  // command objects live for the process
};

// The table of 256 entries; every entry is non-null after NetCmdTableInit.
NetCmd* NetCmdAt(uint8_t code);
// Builds the table: every command object in its order, then the unknown
// object into every empty entry.
void NetCmdTableInit();

// Classic header bytes 1-6 (chan_id: the channel's id in its group's table)
// and the tags; the classic header and the channel tag raise the channel's
// question counter, the tags return their lengths.
void ClassicHeaderToBuf(uint8_t* buf, CHAN* chan, uint16_t chan_id);
int32_t VarTagToBuf(uint8_t* buf, VAR* var);
int32_t ChanTagToBuf(uint8_t* buf, CHAN* chan);

// --- Server step and client walk ------------------------------------------------------

// The received record of a connection and its send buffer.
struct NetStepBuffers {
    uint8_t* received = nullptr;
    int32_t receivedLength = 0;  // the record's own length, never its buffer's capacity
    int32_t readPos = kStreamHeader;
    uint8_t* send = nullptr;
    int32_t sendCapacity = 0;
    int32_t writePos = kStreamHeader;
};

// Carries out the question at the read position: kExecNoQuestion when the
// record is used up, kExecNoRoom when the answer must wait for an emptier
// send buffer (also when Execute says so, before it changed anything), kExecMalformed (an 'E' line; the rest of the record dropped)
// for a question that cannot be carried out, else Execute's result; an
// unknown code and a code without a server body also drop the rest of the
// record. Two bytes always stay free behind the answers.
int32_t NetServerStep(CLI* cli, NetStepBuffers* b);

// Walks one answer stream of the group's link from byte 3 to the record's
// length or an answer of length 0, waking the merge workers after each
// answer. An answer not wholly inside the record stops the walk with an 'E'
// line and sends the group to re-link; false then.
bool NetClientWalk(GrpNet* grp, const uint8_t* record, int32_t length);
// The answer carries a data block of its own length (codes 2, 8, 16, 48, 66).
bool IsBlockAnswer(uint8_t code);

// --- Log lines ------------------------------------------------------------------------------

enum class NetGate { kN, kT, kV };
struct NetSwitches {
    bool netDiag = false;
    bool netDebug = false;
    bool chanDiag = false;
};
NetSwitches CurrentNetSwitches();
// traced: the line concerns no variable, a channel without one, or a variable
// whose trace switch is on.
bool NetGateOpen(NetGate gate, const NetSwitches& s, bool traced);
bool NetGateOpen(NetGate gate, const VAR* var);
bool NetGateOpen(NetGate gate, const CHAN* chan);

// The prefix of a network log line: kind ('E' error, 'M' message, 'C'
// channel trace), side ("Snd", "Rcv", "Srv") and detail.
class NetMsgHelper {
public:
    NetMsgHelper(char kind, const char* side) : kind_(kind), side_(side) {}
    NetMsgHelper(char kind, const char* side, const GrpNet* grp);
    NetMsgHelper(char kind, const char* side, const CLI* cli);
    NetMsgHelper(char kind, const char* side, const VAR* var);
    NetMsgHelper(char kind, const char* side, const CHAN* chan);

    // Arguments by value: callers pass fields of packed protocol records,
    // which a reference could not bind to aligned.
    template <class... A>
    void Log(std::u16string_view format, A... args) const {
        Write(platform::FormatA(format, args...));
    }
    // A line about what the connection's client sent wrong: told through the
    // connection's fault count (its first fault written, the later ones
    // counted); without a connection written as Log writes it.
    template <class... A>
    void Fault(std::u16string_view format, A... args) const {
        WriteFault(platform::FormatA(format, args...));
    }
    // The whole line as it is written.
    std::string Line(const std::string& message) const;

private:
    void Write(const std::string& message) const;
    void WriteFault(const std::string& message) const;
    char kind_;
    std::string side_;
    std::string detail_ = "   ";
    const CLI* cli_ = nullptr;
};

// --- Link waits -----------------------------------------------------------------------------

// One asynchronous call of the link library: its message, its status word and
// the completion handed to the library. The caller marks it taken before the
// call; then it lives until the library has completed it, even when the
// caller's wait gave up, so a late completion writes into live memory.
class LinkCall : public std::enable_shared_from_this<LinkCall> {
public:
    // event: set when the library completes (may be null).
    static std::shared_ptr<LinkCall> Make(std::shared_ptr<platform::Event> event,
                                          const uint8_t* message, size_t length);
    BrlinkEvent* Completion() { return &handle_; }
    uint16_t* Status() { return &status_; }
    uint8_t* Message() { return message_.data(); }
    uint16_t MessageLength() const { return static_cast<uint16_t>(message_.size()); }
    uint16_t StatusValue() const { return __atomic_load_n(&status_, __ATOMIC_ACQUIRE); }
    bool Completed() const;
    // Before the library call: keeps the call alive until its completion.
    void Taken();
    // The library refused the call: no completion will come.
    void NotTaken();

private:
    struct Handle : BrlinkEvent {
        LinkCall* owner;
    };
    LinkCall() = default;
    static void Set(BrlinkEvent* e);
    Handle handle_{};
    uint16_t status_ = BRLINK_STATUS_PENDING;
    std::vector<uint8_t> message_;
    std::shared_ptr<platform::Event> event_;
    mutable std::mutex mu_;
    std::shared_ptr<LinkCall> self_;
    bool completed_ = false;
};

// Waits for a link completion in slices of at most 1000 ms up to the time-out
// (0xFFFFFFFF: none), giving up from stop phase 3 on. A wait that does not end
// signalled logs "WAIT: %s(%s(%s)) time-out" (or failed) with the owner's
// text and the record's description. The wait result (0 signalled).
uint32_t WaitForLinkEvent(const char* owner, PacketIn record, platform::Event* event,
                          uint32_t timeout_ms);
// Repeats the wait while it times out and stopping has not begun: from stop
// phase 1 on one last wait of at most the time-out ends it.
uint32_t WaitForLinkEventLoop(const char* owner, PacketIn record, platform::Event* event,
                              uint32_t timeout_ms);

// Installs the network's start hooks (command table, link library call).
void InstallNetworkHooks();

}  // namespace kelda
