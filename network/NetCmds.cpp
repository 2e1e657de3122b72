/*
 * Carries out, on the server side, the questions a client sends, and builds the table's command
 * objects in a fixed order. Each Execute copies the packed question into an aligned local, finds
 * the variable by name or the connection's own server channel by id, and refuses with a negative
 * status when that fails or the connection is busy. Otherwise it calls the archive API and writes
 * the status, record count and data into the answer. Channel fields set here, such as Following,
 * UpdateKind, UpdateDue, UpdateLimit and UpdateHead, decide whether the connection keeps pushing
 * updates after the answer. A channel is handed to the question (LeaveChannelToQuestion) before
 * any of its position or subscription fields change.
 */
#include "network/NetCmds.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/Chan.h"
#include "api/Keldaapi.h"
#include "common/Printable.h"
#include "include/kelda.h"
#include "network/Cli.h"
#include "network/Kelxnet.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "variables/Var.h"

namespace kelda {

// Appends one newly allocated object per command. Each NetCmd constructor registers itself, so
// where two objects share a code the first one pushed keeps the table entry. The objects are never
// deleted, because their destructor is protected and they live for the process.
void MakeNetCommands(std::vector<NetCmd*>* made) {
    // The order of creation: a code taken twice keeps its first object.
    made->push_back(new NetCmdVarInfo);
    made->push_back(new NetCmdVarInfo4);
    made->push_back(new NetCmdWVarInfo);
    made->push_back(new NetCmdOpen);
    made->push_back(new NetCmdTOpen);
    made->push_back(new NetCmdWOpen);
    made->push_back(new NetCmdClose);
    made->push_back(new NetCmdSeek);
    made->push_back(new NetCmdUpdate);
    made->push_back(new NetCmdWUpdate);
    made->push_back(new NetXCmdVarInfo);
    made->push_back(new NetXCmdVarInfo4);
    made->push_back(new NetXCmdWVarInfo);
    made->push_back(new NetXCmdOpen);
    made->push_back(new NetXCmdQOpen);
    made->push_back(new NetXCmdWOpen);
    made->push_back(new NetXCmdClose);
    made->push_back(new NetXCmdSeek);
    made->push_back(new NetXCmdXRead);
    made->push_back(new NetXCmdXQRead);
    made->push_back(new NetXCmdXQRead64);
    made->push_back(new NetXCmdDbRead);
    made->push_back(new NetXCmdRead);
    made->push_back(new NetXCmdReadDeza);
    made->push_back(new NetXCmdUpdate);
    made->push_back(new NetXCmdQUpdate);
    made->push_back(new NetXCmdQUpdate64);
    made->push_back(new NetXCmdDbUpdate);
    made->push_back(new NetXCmdUpdStop);
}

// --- Shared rules -------------------------------------------------------------------------

namespace {

// Text for log lines. A question run without a connection logs an empty field instead of
// dereferencing null.
std::string Text(const CLI* cli) {
    return cli != nullptr ? cli->LogText() : std::string();
}

// The kind letter of a question for its log line: the client's byte, any.
std::string KindText(char kind) {
    // The kind byte comes straight from the client. Printable escapes it, so any byte value still
    // gives a readable line.
    return Printable(std::string_view(&kind, 1));
}

// The value width named in lines and used to choose the information call. It is 64 only for a
// connection with the 64-bit flag; no connection counts as 32.
int32_t Width(const CLI* cli) {
    return cli != nullptr && (cli->flags & CLI::kFlag64Bit) != 0 ? 64 : 32;
}

// A connection whose next receive is already waiting. The opens, seeks, reads and updates then
// refuse with status -145 and a "Time-out" fault line, leaving the channel untouched.
bool Busy(const CLI* cli) {
    return cli != nullptr && cli->ReceiveWaiting();
}

// The answer fields sit at odd offsets (for example 5), so the store goes through memcpy instead
// of an int16_t pointer.
void PutI16(uint8_t* p, int16_t v) {
    std::memcpy(p, &v, 2);
}

// Unaligned little-endian load, the counterpart of LoadU16 in the header, used for 32-bit handles
// at byte 2 and for record times.
uint32_t LoadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The archive second the next update of a new subscription is due: one
// period and the current second's remainder ahead (plus, not minus).
uint32_t FirstUpdateDue(const CLI* cli) {
    // Example: now 1005 and period 10 gives 1005 + 10 + 5 = 1020. Without a connection the period
    // is 10.
    const uint32_t now = ArchiveSecond();
    const uint32_t period = cli != nullptr ? cli->UpdatePeriod() : 10;
    return now + period + now % period;
}

// The kind byte goes to the lookup unchanged. A null result means no such variable, and callers
// answer kChanErrNoVariable.
VAR* FindVar(const std::string& name, char kind) {
    return static_cast<VAR*>(KELDA_VAR(name.c_str(), static_cast<uint8_t>(kind)));
}

VAR* FindVarW(const std::u16string& name, char kind) {
    return static_cast<VAR*>(
        KELDA_VARW(reinterpret_cast<const KELDA_WCHAR*>(name.c_str()), static_cast<uint8_t>(kind)));
}

// Every open result and every lookup by id passes this test: the channel must carry the channel
// tag and still have at least one user.
bool ValidChan(const CHAN* chan) {
    return chan != nullptr && chan->Tag == kChanTag && chan->users.load() >= 1;
}

// The value size of the channel's variable (0 without one).
uint32_t ValueSize(const CHAN* chan) {
    // Both a missing variable and a variable without a value type give 0. FormSent then never
    // picks the 16-byte form.
    const KeldaTypeClass* type = chan->Var != nullptr ? chan->Var->ValueType() : nullptr;
    return type != nullptr ? static_cast<uint32_t>(type->Size()) : 0;
}

// Closes a server channel of the connection: off its lists, then closed.
void CloseServerChannel(CLI* cli, CHAN* chan) {
    // Off the connection's lists first, so no list of the connection still names the channel once
    // KELDA_CLOSE has run.
    if (cli != nullptr) cli->RemoveChan(chan);
    KELDA_CLOSE(chan);
}

// Before an open for the client: true when the connection or the server
// holds as many channels as it may; the refusal is the client's fault. name
// goes into the line as it is given: a name from the wire comes escaped.
bool ChannelsRefused(CLI* cli, const char* what, const std::string& name) {
    // An empty refusal text means the open may go ahead. Any other text is the reason, written
    // through Fault so it counts against the connection.
    const std::string why = cli != nullptr ? cli->ChannelRefusal() : std::string();
    if (why.empty()) return false;
    NetMsgHelper('E', "Srv", cli).Fault(u"%s %s %s Open refused: %s !", Text(cli), what, name, why);
    return true;
}

// The timing line of a finished request series.
void TimingLine(const CLI* cli, const char* what, const CHAN* chan) {
    // Prints nothing without timing data or before the first record. Rates are records per second:
    // 500 records in 250 ms gives 1000 * 500 / 250 = 2000/s. A zero time prints a rate of 0 rather
    // than dividing. CreateTime and ReadTime are always written as 0.
    if (!chan->ReadTiming || chan->RequestCounter == 0) return;
    const ChanReadTiming& t = *chan->ReadTiming;
    const double ms = t.elapsedMs;
    const double srv = cli != nullptr ? static_cast<double>(cli->RequestStamp() - t.requestA) : 0.0;
    const double recs = chan->RequestCounter;
    LogMessage(kLevelInfo | kLevelDebugBit,
               "Srv(%s): %s %s Recs=%u Time=%.0lf (%.0lf/s) SrvTime=%.0lf (%.0lf/s) CreateTime=%u ReadTime=%u",
               cli != nullptr ? cli->ShortText() : std::string(), what, ChanName(chan),
               chan->RequestCounter, ms, ms > 0 ? recs * 1000.0 / ms : 0.0, srv,
               srv > 0 ? recs * 1000.0 / srv : 0.0, 0u, 0u);
}

}  // namespace

// *got is reset first, so a failing read reports no records. A negative max reads nothing, and
// only the *got records actually read are copied into the answer.
int16_t ReadDbRecords(CHAN* chan, void* records, int32_t max, int32_t* got, uint32_t begin,
                      uint32_t end) {
    *got = 0;
    // The records land at any offset of the answer: read them into aligned
    // storage, then copy their bytes.
    std::vector<DBValueRecord> read(static_cast<size_t>(std::max(max, 0)));
    const int16_t r = CHAN::ReadDbRecs(chan, read.data(), std::max(max, 0), got, begin, end);
    if (*got > 0)
        std::memcpy(records, read.data(), static_cast<size_t>(*got) * sizeof(DBValueRecord));
    return r;
}

// Handle 0 is never an id and gives null at once. Kind 2 is the mark the opens in this file put on
// the channels they open for a client.
CHAN* ServerChannel(CLI* cli, uint32_t handle) {
    // The id stands for one use of one channel; only this connection's own
    // server channels answer to it, never another client's or the host's.
    CHAN* chan = handle != 0 ? ChanOfTagId(handle) : nullptr;
    if (!ValidChan(chan) || chan->Kind != 2 || chan->OwnerConnection != cli) return nullptr;
    return chan;
}

namespace {

// The server channel check of an extended question with its refusal line
// (the refusal's status is -128).
CHAN* NamedChannel(CLI* cli, const std::string& what, uint32_t handle) {
    // The refusal line shows the handle as eight hex digits, exactly as the client sent it. The
    // caller writes the -128 status.
    CHAN* chan = ServerChannel(cli, handle);
    if (chan == nullptr)
        NetMsgHelper('E', "Srv", cli).Fault(u"%s %s SrvChan=%8.8X NoChannel", Text(cli), what, handle);
    return chan;
}

}  // namespace

// --- Classic commands -----------------------------------------------------------------

namespace {

// Q_VARINFO and Q_WVARINFO: the tag at 1-4, the status at 5-6, the record at 7.
void ClassicVarInfo(CLI* cli, const char* what, VAR* var, const std::string& name, char kind,
                    uint8_t* answer, int16_t size) {
    // The size bytes of the record are zeroed first, so a refused question still sends a defined
    // record. The status is written last, at bytes 5-6.
    int16_t status = 0;
    std::memset(answer + 7, 0, static_cast<size_t>(size));
    if (var == nullptr) {
        status = kChanErrNoVariable;
        NetMsgHelper('E', "Srv", cli)
            .Fault(u"%s %s.%d %s,%s Var=Null", Text(cli), what, Width(cli), Printable(name),
                   KindText(kind));
    } else if (var->Mode() == 'N') {
        // Mode 'N' variables are refused with -129, the "Net to net" status, and get no
        // information record.
        status = -129;
        NetMsgHelper('E', "Srv", cli)
            .Fault(u"%s %s.%d %s Net to net", Text(cli), what, Width(cli), Printable(name));
    } else {
        // The 64-bit or 32-bit information call fills the record at byte 7 according to the
        // connection's width; its result is the status.
        status = Width(cli) == 64 ? __KELDA_VARINFO64(var, answer + 7, size)
                                  : __KELDA_VAR_INFO(var, answer + 7, size);
        if (NetGateOpen(NetGate::kV, var))
            NetMsgHelper('M', "Srv", cli)
                .Log(u"%s %s.%d %s Stat=%d", Text(cli), what, Width(cli), Printable(name), status);
    }
    PutI16(answer + 5, status);
}

}  // namespace

// Sends the fixed 43-byte answer: the tag echoed at 1-4, the status at 5-6 and a 36-byte record.
int32_t NetCmdVarInfo::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                               int32_t, int32_t* a_length) {
    QVarInfoQuestion q;
    // Copies the question into an aligned local struct; the packed layout may not be aligned in
    // the receive buffer.
    std::memcpy(&q, question, sizeof q);
    std::memcpy(answer + 1, question + 1, 4);
    // The 16-byte name field may lack a zero byte when the name fills it. NameFieldText never
    // reads past the 16 bytes.
    const std::string name = NameFieldText(reinterpret_cast<const uint8_t*>(q.name));
    ClassicVarInfo(cli, "Q_VARINFO", FindVar(name, q.kind), name, q.kind, answer, 36);
    *a_length = static_cast<int32_t>(sizeof(QVarInfoAnswer));
    return kExecDone;
}

int32_t NetCmdWVarInfo::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                                int32_t, int32_t* a_length) {
    // The name follows at byte 6 up to its zero byte. The server step only runs a question whose
    // counted zero byte lies within the received bytes. The UTF-8 form goes into the lines, and
    // the UTF-16 form is used for the lookup.
    std::memcpy(answer + 1, question + 1, 4);
    const char kind = static_cast<char>(question[5]);
    const std::string name(reinterpret_cast<const char*>(question + 6));
    ClassicVarInfo(cli, "Q_WVARINFO", FindVarW(platform::Utf8ToUtf16(name), kind), name, kind,
                   answer, 26);
    *a_length = static_cast<int32_t>(sizeof(QWVarInfoAnswer));
    return kExecDone;
}

namespace {

// The block the channel stands on, at most 512 bytes of it, into the answer
// at data; the live flag, and the subscription to raw block updates when the
// block is the variable's live buffer. The bytes copied.
int32_t ClassicBlock(CLI* cli, CHAN* chan, uint8_t* data, uint16_t* live) {
    *live = 0;
    // Following is cleared first, so a block that is not the live buffer, or no block at all,
    // leaves the channel unsubscribed.
    chan->Following = 0;
    int32_t n = 0;
    {
        DataLock lock;
        // Without a buffer the result is -1. Callers then send no data and leave dataLength at 0.
        if (!chan->Buf) return -1;
        const DataBlk& blk = chan->Buf->Block();
        // Header plus used bytes, capped at 512. For example, a 32-byte header with 600 used bytes
        // sends 512. SentLength still records the full used length.
        n = static_cast<int32_t>(std::min<uint32_t>(blk.Mgr().HeaderSize() + blk.UsedLength(), 512));
        std::memcpy(data, blk.block, static_cast<size_t>(n));
        chan->SentLength = static_cast<uint16_t>(blk.UsedLength());
        // Live only when the channel stands on the variable's current buffer. Only this test and
        // the copy need the data lock.
        if (chan->Var != nullptr && chan->Var->CurrentDatbuf() == chan->Buf) *live = 1;
    }
    // A live block subscribes the channel to raw block updates (UpdateKind 0) from the first due
    // second on. PushChan runs after the lock is released.
    if (*live != 0) {
        chan->Following = 1;
        chan->UpdateKind = 0;
        chan->UpdateDue = FirstUpdateDue(cli);
        if (cli != nullptr) cli->PushChan(chan);
    }
    return n;
}

int32_t ClassicOpen(CLI* cli, const char* what, const char* tag, uint8_t* question,
                    const std::string& name, char kind, uint32_t time, int8_t operation, bool wide,
                    uint8_t* answer, int32_t* a_length) {
    // Every open answer goes out as code 66 with the 21-byte layout that carries the time
    // convention, whatever the question's code was. Bytes 1-6 (client channel id, open count,
    // sequence) are echoed.
    answer[0] = 66;
    std::memcpy(answer + 1, question + 1, 6);
    QTOpenAnswer a{};
    std::memcpy(&a, answer, 7);
    *a_length = static_cast<int32_t>(sizeof a);
    // Every return goes through done(), so each path writes the whole 21-byte header. *a_length
    // starts at 21 and only grows by the block's bytes.
    auto done = [&]() {
        std::memcpy(answer, &a, sizeof a);
        return kExecDone;
    };
    const std::u16string wname = platform::Utf8ToUtf16(name);
    VAR* var = wide ? FindVarW(wname, kind) : FindVar(name, kind);
    // The checks run in this order: variable found, not net to net, connection not busy, channel
    // quota not refused. Only then is a channel opened.
    if (var == nullptr) {
        a.status = kChanErrNoVariable;
        if (NetGateOpen(NetGate::kN, CurrentNetSwitches(), true))
            NetMsgHelper('M', "Srv", cli)
                .Log(u"%s %s %s,%s Var=Null", Text(cli), what, Printable(name), KindText(kind));
        return done();
    }
    if (var->Mode() == 'N') {
        a.status = -129;
        if (NetGateOpen(NetGate::kV, var))
            NetMsgHelper('M', "Srv", cli)
                .Log(u"%s %s %s Net to net", Text(cli), what, Printable(name));
        return done();
    }
    if (Busy(cli)) {
        a.status = -145;
        NetMsgHelper('E', "Srv", cli).Fault(u"%s %s %s Time-out", Text(cli), what, Printable(name));
        return done();
    }
    if (ChannelsRefused(cli, what, Printable(name))) {
        a.status = -127;
        return done();
    }
    const uint8_t stored = var->GroupTimeConvention();
    // Stored conventions 4 and 8 pass through unchanged; any other value is reported as 12.
    a.convention = stored == 4 ? 4 : stored == 8 ? 8 : 12;
    CHAN* chan = static_cast<CHAN*>(
        wide ? KELDA_OPENW(reinterpret_cast<const KELDA_WCHAR*>(wname.c_str()), static_cast<uint8_t>(kind))
             : KELDA_OPEN(name.c_str(), static_cast<uint8_t>(kind)));
    if (!ValidChan(chan)) {
        a.status = -127;
        if (NetGateOpen(NetGate::kV, var))
            NetMsgHelper('M', "Srv", cli)
                .Log(u"%s %s %s Chan=Null", Text(cli), what, Printable(name));
        return done();
    }
    // Marks the channel as a server channel and registers it with the connection. The 16-bit id
    // assigned here (0 without a connection) is what the classic seek and close send back.
    CHAN::SetKind(chan, 2);
    if (cli != nullptr) cli->ChannelOpened(chan);
    a.srvChan = cli != nullptr ? cli->AssignChanId(chan) : 0;
    chan->SrvChanId = a.srvChan;
    if (cli != nullptr) chan->CallerConvention = static_cast<uint8_t>(cli->UseTime());
    CHAN::StartRequestTiming(chan, cli != nullptr ? cli->RequestStamp() : 0, 0);
    chan->SentLength = 0;
    // Keeps the client's own channel id and open count. Later classic block updates for the
    // channel are addressed with them.
    chan->ClientChanId = a.head.chanId;
    chan->ClientOpenCount = a.head.openCount;
    // The client's time is converted to the stored convention before the seek. The resulting
    // position is converted back to the caller's convention for the answer.
    a.status = static_cast<int16_t>(SeekNum(chan, CHAN::CallerToStored(chan, time), static_cast<uint8_t>(operation)));
    uint16_t st = 0;
    uint32_t pos = chan->Current.time;
    CHAN::ToCallerTime(chan, &st, &pos);
    a.positionTime = pos;
    uint16_t live = 0;  // the packed answer's field may sit unaligned
    // The block lands directly behind the 21-byte header, and may subscribe the channel when it is
    // live.
    const int32_t n = ClassicBlock(cli, chan, answer + sizeof a, &live);
    a.live = live;
    if (n >= 0) {
        a.dataLength = static_cast<int16_t>(n);
        *a_length += n;
        if (NetGateOpen(NetGate::kV, var))
            NetMsgHelper('M', "Srv", cli)
                .Log(wide ? u"%s %s %s SrvChan=%u Stat=%d %d bytes of data"
                          : u"%s %s %s SrvChan=%u  Stat=%d  %d bytes of data",
                     Text(cli), what, Printable(name), static_cast<uint32_t>(a.srvChan), a.status,
                     n);
    } else if (NetGateOpen(NetGate::kV, var)) {
        NetMsgHelper('M', "Srv", cli)
            .Log(u"%s %s %s SrvChan=%u Stat=%d Buf=NULL", Text(cli), what, Printable(name),
                 static_cast<uint32_t>(a.srvChan), a.status);
    }
    (void)tag;
    return done();
}

// The connection's classic channel of the id, when it is still its live
// server channel.
CHAN* ClassicChannel(CLI* cli, uint16_t id) {
    // The classic form of ServerChannel. The 16-bit id is looked up in the connection's table, and
    // the channel must be a live server channel of this connection. Without a connection the
    // result is null.
    CHAN* chan = cli != nullptr ? cli->ChanById(id) : nullptr;
    if (!ValidChan(chan) || chan->Kind != 2 || chan->OwnerConnection != cli) return nullptr;
    return chan;
}

}  // namespace

// Reads the 29-byte classic question; the name comes from its 16-byte field.
int32_t NetCmdTOpen::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                             int32_t, int32_t* a_length) {
    QOpenQuestion q;
    std::memcpy(&q, question, sizeof q);
    const std::string name = NameFieldText(reinterpret_cast<const uint8_t*>(q.name));
    return ClassicOpen(cli, "Q_TOPEN", "TOpen", question, name, q.kind, q.time, q.operation, false,
                       answer, a_length);
}

// The UTF-8 name follows the 13-byte header up to its zero byte, and the open goes through the
// wide lookup.
int32_t NetCmdWOpen::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                             int32_t, int32_t* a_length) {
    QWOpenQuestion q;
    std::memcpy(&q, question, sizeof q);
    const std::string name(reinterpret_cast<const char*>(question + sizeof q));
    return ClassicOpen(cli, "Q_WOPEN", "WOpen", question, name, q.kind, q.time, q.operation, true,
                       answer, a_length);
}

int32_t NetCmdSeek::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                            int32_t, int32_t* a_length) {
    QSeekQuestion q;
    std::memcpy(&q, question, sizeof q);
    QSeekAnswer a{};
    // The first 7 bytes of the answer echo the question's classic header. *a_length starts at the
    // 17-byte answer without data.
    std::memcpy(&a, question, 7);
    *a_length = static_cast<int32_t>(sizeof a);
    CHAN* chan = ClassicChannel(cli, q.srvChan);
    // An unknown id is counted as the client's fault but written as an 'M' line. The answer
    // carries -128 and no data.
    if (chan == nullptr) {
        a.status = -128;
        NetMsgHelper('M', "Srv", cli)
            .Fault(u"%s Q_SEEK SrvChan=%u NoChannel", Text(cli), static_cast<uint32_t>(q.srvChan));
    } else if (Busy(cli)) {
        a.status = -145;
        NetMsgHelper('E', "Srv", cli).Fault(u"%s Q_SEEK %s Time-out", Text(cli), ChanName(chan));
    } else {
        // Reached only with a connection, since ClassicChannel gives null without one. The channel
        // is taken off the update list and its subscription cleared before seeking, so no update
        // for the old position follows.
        cli->LeaveChannelToQuestion(chan);
        cli->RemoveChan(chan);
        chan->UpdateKind = 0;
        chan->UpdateLimit = 0;
        a.status = static_cast<int16_t>(
            SeekNum(chan, CHAN::CallerToStored(chan, q.time), static_cast<uint8_t>(q.operation)));
        uint16_t st = 0;
        uint32_t pos = chan->Current.time;
        CHAN::ToCallerTime(chan, &st, &pos);
        a.positionTime = pos;
        int32_t n = -1;
        uint16_t live = 0;  // the packed answer's field may sit unaligned
        // The block is sent only after a successful seek. Otherwise n stays -1 and dataLength 0,
        // and ClassicBlock may subscribe the channel again when the new block is live.
        if (a.status == 0) n = ClassicBlock(cli, chan, answer + sizeof a, &live);
        a.live = live;
        if (n < 0) {
            if (NetGateOpen(NetGate::kV, chan))
                NetMsgHelper('M', "Srv", cli).Log(u"%s Q_SEEK %s Stat=%d", Text(cli), ChanName(chan), a.status);
        } else {
            a.dataLength = static_cast<int16_t>(n);
            *a_length += n;
            if (NetGateOpen(NetGate::kV, chan))
                NetMsgHelper('M', "Srv", cli)
                    .Log(u"%s Q_SEEK %s %d bytes of data", Text(cli), ChanName(chan), n);
        }
    }
    std::memcpy(answer, &a, sizeof a);
    return kExecDone;
}

int32_t NetCmdClose::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                             int32_t, int32_t* a_length) {
    QCloseQuestion q;
    std::memcpy(&q, question, sizeof q);
    // The value-initialised answer carries status 0 for a closed channel, and -128 when the id
    // names no live server channel of the connection.
    QCloseAnswer a{};
    std::memcpy(&a, question, 7);
    CHAN* chan = ClassicChannel(cli, q.srvChan);
    if (chan != nullptr) {
        if (NetGateOpen(NetGate::kV, chan))
            NetMsgHelper('M', "Srv", cli)
                .Log(u"%s Q_CLOSE %s SrvChan=%u", Text(cli), ChanName(chan), static_cast<uint32_t>(q.srvChan));
        // The channel is handed to the question before it is taken off the lists and closed.
        cli->LeaveChannelToQuestion(chan);
        CloseServerChannel(cli, chan);
    } else {
        a.status = -128;
        if (NetGateOpen(NetGate::kV, CurrentNetSwitches(), true))
            NetMsgHelper('M', "Srv", cli)
                .Log(u"%s Q_CLOSE SrvChan=%u NoChannel", Text(cli), static_cast<uint32_t>(q.srvChan));
    }
    std::memcpy(answer, &a, sizeof a);
    *a_length = static_cast<int32_t>(sizeof a);
    return kExecDone;
}

// --- Extended open and information commands ------------------------------------------------

namespace {

void ExtVarInfo(CLI* cli, const char* what, VAR* var, const std::string& name, char kind,
                uint8_t* answer, int16_t size, bool wide) {
    int16_t status = 0;
    // The extended layout: status at bytes 2-3 and the record from byte 4, zeroed first so
    // refusals send a defined record.
    std::memset(answer + 4, 0, static_cast<size_t>(size));
    if (var == nullptr) {
        status = kChanErrNoVariable;
        if (wide)
            NetMsgHelper('E', "Srv", cli)
                .Fault(u"%s %s No variable %s,%s", Text(cli), what, Printable(name),
                       KindText(kind));
        else
            NetMsgHelper('E', "Srv", cli)
                .Fault(u"%s %s.%d No variable %s,%s", Text(cli), what, Width(cli), Printable(name),
                       KindText(kind));
    } else if (var->Mode() == 'N') {
        status = -129;
        if (wide)
            NetMsgHelper('E', "Srv", cli).Fault(u"%s %s Net to net variable %s", Text(cli), what, VarDescr(var));
        else
            NetMsgHelper('E', "Srv", cli)
                .Fault(u"%s %s.%d Net to net variable %s", Text(cli), what, Width(cli), VarDescr(var));
    } else if (wide) {
        // The wide question always uses the UTF-16 information call. The narrow one chooses the
        // 64-bit or 32-bit call by the connection's width.
        status = __KELDA_VARINFOW(var, answer + 4, size);
        if (NetGateOpen(NetGate::kV, var))
            NetMsgHelper('M', "Srv", cli).Log(u"%s %s %s Stat=%d", Text(cli), what, VarDescr(var), status);
    } else if (Width(cli) == 64) {
        status = __KELDA_VARINFO64(var, answer + 4, size);
        if (NetGateOpen(NetGate::kV, var))
            NetMsgHelper('M', "Srv", cli).Log(u"%s QX_VARINFO.64 %s Stat=%d", Text(cli), VarDescr(var), status);
    } else {
        status = __KELDA_VAR_INFO(var, answer + 4, size);
        if (NetGateOpen(NetGate::kV, var))
            NetMsgHelper('M', "Srv", cli).Log(u"%s QX_VARINF.O32 %s Stat=%d", Text(cli), VarDescr(var), status);
    }
    PutI16(answer + 2, status);
}

}  // namespace

// *a_length is left as it came in; only the status and record bytes are written.
int32_t NetXCmdVarInfo::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                                int32_t, int32_t*) {
    QxVarInfoQuestion q;
    std::memcpy(&q, question, sizeof q);
    const std::string name = NameFieldText(reinterpret_cast<const uint8_t*>(q.name));
    ExtVarInfo(cli, "QX_VARINFO", FindVar(name, q.kind), name, q.kind, answer, 36, false);
    return kExecDone;
}

int32_t NetXCmdWVarInfo::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                                 int32_t, int32_t*) {
    // Byte 1 is the carried tag length, so the name starts behind the 3 header bytes and the tag.
    // With a 4-byte tag it starts at byte 7.
    const char kind = static_cast<char>(question[2]);
    const std::string name(reinterpret_cast<const char*>(question + 3 + question[1]));
    ExtVarInfo(cli, "QX_WVARINFO", FindVarW(platform::Utf8ToUtf16(name), kind), name, kind, answer,
               26, true);
    return kExecDone;
}

namespace {

// QX_OPEN, QX_QOPEN and QX_WOPEN. kinds: the line kinds of Var=Null, Net to
// net, Time-out and Chan=Null ('M' lines under their gates).
void ExtOpen(CLI* cli, const char* what, const char* kinds, const std::string& name, char kind,
             bool wide, const float* quality, uint8_t* answer) {
    int16_t status = 0;
    CHAN* chan = nullptr;
    // k is the line kind taken from the caller's kinds string. 'E' lines always go out as client
    // faults, while other kinds are written only when their gate is open.
    auto line = [&](char k, NetGate gate, const VAR* var, std::u16string_view format,
                    const std::string& arg) {
        if (k == 'E')
            NetMsgHelper(k, "Srv", cli).Fault(format, Text(cli), what, arg, KindText(kind));
        else if (NetGateOpen(gate, var))
            NetMsgHelper(k, "Srv", cli).Log(format, Text(cli), what, arg, KindText(kind));
    };
    const std::u16string wname = platform::Utf8ToUtf16(name);
    VAR* var = wide ? FindVarW(wname, kind) : FindVar(name, kind);
    // Same order of checks as the classic open: variable, net to net, busy, quota. Each failure
    // uses its own status and line kind, kinds[0] to kinds[3].
    if (var == nullptr) {
        status = kChanErrNoVariable;
        line(kinds[0], NetGate::kN, nullptr, u"%s %s %s,%s Var=Null", Printable(name));
    } else if (var->Mode() == 'N') {
        status = -129;
        line(kinds[1], NetGate::kV, var, u"%s %s %s Net to net", VarDescr(var));
    } else if (Busy(cli)) {
        status = -145;
        line(kinds[2], NetGate::kV, var, u"%s %s %s Time-out", VarDescr(var));
    } else if (ChannelsRefused(cli, what, VarDescr(var))) {
        status = -127;
    } else {
        chan = static_cast<CHAN*>(
            wide ? KELDA_OPENW(reinterpret_cast<const KELDA_WCHAR*>(wname.c_str()), static_cast<uint8_t>(kind))
                 : KELDA_OPEN(name.c_str(), static_cast<uint8_t>(kind)));
        if (!ValidChan(chan)) {
            chan = nullptr;
            status = -127;
            line(kinds[3], NetGate::kV, var, u"%s %s %s Chan=Null", VarDescr(var));
        } else {
            CHAN::SetKind(chan, 2);
            // Only QX_QOPEN and QX_WOPEN carry the two quality limits. QX_OPEN passes null and
            // leaves the channel's limits as the open set them.
            if (quality != nullptr) {
                chan->QualityLimit1 = quality[0];
                chan->QualityLimit2 = quality[1];
            }
            if (cli != nullptr) chan->CallerConvention = static_cast<uint8_t>(cli->UseTime());
            CHAN::StartRequestTiming(chan, cli != nullptr ? cli->RequestStamp() : 0, 0);
            if (cli != nullptr) cli->ChannelOpened(chan);
            if (NetGateOpen(NetGate::kV, var))
                NetMsgHelper('M', "Srv", cli)
                    .Log(u"%s %s %s SrvChan=%p Stat=%d", Text(cli), what, ChanName(chan),
                         static_cast<const void*>(chan), status);
        }
    }
    PutI16(answer + 2, status);
    // The 32-bit tag id for this use of the channel, or 0 after any refusal. The client sends it
    // back as the handle of later extended questions, and ServerChannel resolves it.
    PutU32(answer + 4, chan != nullptr ? ChanTagId(chan) : 0);
}

}  // namespace

int32_t NetXCmdOpen::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                             int32_t, int32_t*) {
    QxOpenQuestion q;
    std::memcpy(&q, question, sizeof q);
    // "MMEM": only the Time-out line is an 'E' fault; the other refusals are 'M' lines under their
    // gates.
    ExtOpen(cli, "QX_OPEN", "MMEM", NameFieldText(reinterpret_cast<const uint8_t*>(q.name)), q.kind,
            false, nullptr, answer);
    return kExecDone;
}

int32_t NetXCmdQOpen::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                              int32_t, int32_t*) {
    QxQOpenQuestion q;
    std::memcpy(&q, question, sizeof q);
    const float quality[2] = {q.quality1, q.quality2};
    ExtOpen(cli, "QX_QOPEN", "EEEE", NameFieldText(reinterpret_cast<const uint8_t*>(q.name)), q.kind,
            false, quality, answer);
    return kExecDone;
}

int32_t NetXCmdWOpen::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                              int32_t, int32_t*) {
    QxWOpenQuestion q;
    std::memcpy(&q, question, sizeof q);
    const float quality[2] = {q.quality1, q.quality2};
    // The UTF-8 name follows the fixed question and the tag, whose length is byte 1.
    const std::string name(reinterpret_cast<const char*>(question + sizeof q + question[1]));
    ExtOpen(cli, "QX_WOPEN", "EEME", name, q.kind, true, quality, answer);
    return kExecDone;
}

int32_t NetXCmdClose::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                              int32_t, int32_t*) {
    // The handle sits at bytes 2-5 of the question.
    CHAN* chan = NamedChannel(cli, "QX_CLOSE", LoadU32(question + 2));
    if (chan == nullptr) {
        PutI16(answer + 2, -128);
        return kExecDone;
    }
    if (NetGateOpen(NetGate::kV, chan))
        NetMsgHelper('M', "Srv", cli).Log(u"%s QX_CLOSE %s", Text(cli), ChanName(chan));
    // The request series' timing line is written while the channel still exists, before it is
    // closed.
    TimingLine(cli, "QX_CLOSE", chan);
    PutI16(answer + 2, 0);
    cli->LeaveChannelToQuestion(chan);
    CloseServerChannel(cli, chan);
    return kExecDone;
}

namespace {

void EndSubscription(CHAN* chan) {
    // Clears the record limit and the update kind set by an update question or a live block. This
    // runs before a seek or read moves the channel.
    chan->UpdateLimit = 0;
    chan->UpdateKind = 0;
}

}  // namespace

int32_t NetXCmdSeek::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                             int32_t, int32_t*) {
    QxSeekQuestion q;
    std::memcpy(&q, question, sizeof q);
    // The extended handle is the 32-bit tag id, not the connection's 16-bit id.
    CHAN* chan = ServerChannel(cli, q.srvChan);
    int16_t status = 0;
    if (chan == nullptr) {
        status = -128;
        NetMsgHelper('E', "Srv", cli)
            .Fault(u"%s QX_SEEK SrvChan=%8.8X Time=%hs%hc NoChannel", Text(cli), q.srvChan,
                   ArcTimeToTextA(q.time), 'O');
    } else if (Busy(cli)) {
        status = -145;
        NetMsgHelper('E', "Srv", cli).Fault(u"%s QX_SEEK %s Time-out", Text(cli), ChanName(chan));
    } else {
        cli->LeaveChannelToQuestion(chan);
        EndSubscription(chan);
        // A mode out of range is the client's fault, not the server's: its
        // line goes with the connection's faults, without the call stack.
        const std::string bad_mode = BadSeekModeText(q.mode);
        if (!bad_mode.empty()) {
            status = kChanErrNull;
            NetMsgHelper('E', "Srv", cli).Fault(u"%s", bad_mode);
        } else {
            // The time is passed as it came from the client; the line shows it with the letter of
            // the channel's caller convention.
            status = KELDA_SEEK(chan, q.time, q.mode);
        }
        if (NetGateOpen(NetGate::kV, chan))
            NetMsgHelper('M', "Srv", cli)
                .Log(u"%s QX_SEEK %s Time=%hs%hc Stat=%d", Text(cli), ChanName(chan), ArcTimeToTextA(q.time),
                     TimeConventionChar(chan->CallerConvention), status);
    }
    PutI16(answer + 2, status);
    return kExecDone;
}

// --- Extended data commands --------------------------------------------------------------------

namespace {

// The form a command's answer goes out in: a 32/64-bit pair's 16-byte
// form when the connection and the channel's variable take 8-byte values.
struct SentForm {
    XRecordForm records;
    uint8_t code;
};

SentForm FormSent(const CLI* cli, const CHAN* chan, const XDataForm& form) {
    // Values of 5 bytes or more on a 64-bit connection count as wide. Only then, and only for a
    // command with a 64-bit code, does the answer use kUpdExt64 records and that code; in every
    // other case the form's own records and code are used.
    const bool wide = ValueSize(chan) >= 5 && cli != nullptr && (cli->flags & CLI::kFlag64Bit) != 0;
    if (form.code64 != 0 && wide) return {kUpdExt64, form.code64};
    return {form.records, form.code};
}

// The command's name in its lines; a pair's with the connection's width.
std::string LineName(const CLI* cli, const XDataForm& form) {
    // A pair's name gets the connection's width appended, 32 or 64; other commands keep their line
    // unchanged.
    return form.code64 != 0 ? std::string(form.line) + std::to_string(Width(cli)) : form.line;
}

int16_t ReadInto(CHAN* chan, const XRecordForm& records, uint8_t* out, int32_t n, int32_t* got,
                 uint32_t begin, uint32_t end) {
    *got = 0;
    // A negative count reads nothing. Format 0 is the database record read, which still runs with
    // 0; any other format with 0 records returns kChanOk without reading.
    if (n <= 0) n = 0;
    if (records.format == 0) return ReadDbRecords(chan, out, n, got, begin, end);
    if (n == 0) return kChanOk;
    return CHAN::ReadRecs(chan, out, records.format, n, got, begin, end, 0);
}

// The checks of a read or update question, in their order: the channel
// the handle names, an update's header and tag within 20 bytes, no further
// record waiting. The channel, now left to the question; else null with
// the refusal's status and line.
CHAN* QuestionChannel(CLI* cli, const std::string& what, uint32_t handle, bool tag_too_long,
                      int16_t* refusal) {
    // Refusals: -128 for no channel of this connection, -131 when the update's header and tag
    // exceed 20 bytes, -145 when busy. Only a channel that passes all three is handed to the
    // question.
    CHAN* chan = NamedChannel(cli, what, handle);
    if (chan == nullptr) {
        *refusal = -128;
        return nullptr;
    }
    if (tag_too_long) {
        *refusal = -131;
        NetMsgHelper('E', "Srv", cli).Fault(u"%s %s %s UserIdTooBig", Text(cli), what, ChanName(chan));
        return nullptr;
    }
    if (Busy(cli)) {
        *refusal = -145;
        NetMsgHelper('E', "Srv", cli).Fault(u"%s %s %s Time-out", Text(cli), what, ChanName(chan));
        return nullptr;
    }
    cli->LeaveChannelToQuestion(chan);
    return chan;
}

// The time of a 12- or 16-byte record with the zone letter of the UTC flag
// of the answer's first record ("" without records).
std::string QuickRecordTime(const uint8_t* record, const uint8_t* first, int32_t size) {
    uint16_t status = 0;
    // The status word sits at byte 4 of a 16-byte record and at byte 10 of a 12-byte one. Bit
    // 0x4000 gives 'Z', otherwise 'L'.
    std::memcpy(&status, first + (size == kUpdExt64.size ? 4 : 10), 2);
    return ArcTimeToTextA(LoadU32(record)) + ((status & 0x4000) != 0 ? 'Z' : 'L');
}

// The line of a read answer: a pair's with its first and last record and
// their bytes, the database read's with the question's sequence number.
void ReadLine(CLI* cli, const std::string& what, const CHAN* chan, const XDataForm& form,
              const SentForm& sent, const uint8_t* answer, int32_t records_at, int32_t got,
              int16_t result) {
    NetMsgHelper line('M', "Srv", cli);
    if (form.code64 != 0) {
        const int32_t size = sent.records.size;
        const uint8_t* first = answer + records_at;
        // The last record is (got - 1) records behind the first. With no records both times are
        // left empty.
        const uint8_t* last = first + static_cast<size_t>(std::max(got - 1, 0)) * static_cast<size_t>(size);
        const std::string first_text = got > 0 ? QuickRecordTime(first, first, size) : std::string();
        const std::string last_text = got > 0 ? QuickRecordTime(last, first, size) : std::string();
        line.Log(u"%s %s %s First=%hs Last=%hs Recs=%d*%dB Stat=%d", Text(cli), what, ChanName(chan),
                 first_text, last_text, got, size, result);
    } else if (sent.records.format == 0) {
        // The sequence number of the question, echoed in the answer's tag.
        uint16_t sequence = 0;
        // The echoed channel tag follows the answer header, and the sequence number sits at byte 6
        // of that tag.
        std::memcpy(&sequence, answer + sizeof(QxReadAnswer) + 6, 2);
        line.Log(u"%s %s %s Recs=%d Stat=%d Id=%u", Text(cli), what, ChanName(chan), got, result,
                 static_cast<uint32_t>(sequence));
    } else {
        line.Log(u"%s %s %s Recs=%d Stat=%d", Text(cli), what, ChanName(chan), got, result);
    }
}

// The read commands: 36, 68/100, 52 with a begin and an end, 40 reading on.
int32_t ExecuteRead(CLI* cli, uint8_t* question, uint8_t* answer, int32_t a_room, int32_t* a_length,
                    const XDataForm& form, bool read_on) {
    uint32_t handle = 0, begin = 0, end = 0;
    int16_t max = 0;
    // QX_READ (read on) carries no begin or end, so both stay 0.
    if (read_on) {
        QxReadOnQuestion q;
        std::memcpy(&q, question, sizeof q);
        handle = q.srvChan;
        max = q.maxCount;
    } else {
        QxReadQuestion q;
        std::memcpy(&q, question, sizeof q);
        handle = q.srvChan;
        begin = q.begin;
        end = q.end;
        max = q.maxCount;
    }
    // The count at bytes 4-5 is zeroed first, so a refused read sends no records.
    PutI16(answer + 4, 0);
    const bool pair = form.code64 != 0;
    const std::string what = LineName(cli, form);
    int16_t refusal = 0;
    CHAN* chan = QuestionChannel(cli, what, handle, false, &refusal);
    if (chan == nullptr) {
        PutI16(answer + 2, refusal);
        return kExecDone;
    }
    const SentForm sent = FormSent(cli, chan, form);
    // An answer with room for its header but for no record would leave the
    // channel where it was, not at the begin asked for, and the client reads
    // on from there: it waits for the next stream instead (one that already
    // carries answers; an empty one always has the room).
    if (max > 0 && a_room - *a_length < sent.records.size && cli != nullptr && cli->WritePos() > kStreamHeader)
        return kExecNoRoom;
    // A pair's read from a begin starts a new request series.
    if (pair && chan->ReadTiming && begin != 0) {
        // The finished series' line is written before a new series starts at this begin.
        TimingLine(cli, form.line, chan);
        CHAN::StartRequestTiming(chan, cli->RequestStamp(), 0);
    }
    answer[0] = sent.code;
    EndSubscription(chan);
    const int32_t size = sent.records.size;
    // Records that fit, capped by max. For example, 500 bytes left with 12-byte records and max
    // 100 gives 41.
    const int32_t n = std::min<int32_t>((a_room - *a_length) / size, std::max<int16_t>(max, 0));
    int32_t got = 0;
    int16_t result = ReadInto(chan, sent.records, answer + *a_length, n, &got, begin, end);
    // For a read with a begin and an end, ok, gap and not-ready results become kChanMoreData when
    // the channel reports more data, otherwise kChanOk.
    if (!read_on && (result == kChanOk || result == kChanGap || result == kChanNotReady))
        result = chan->MoreData != 0 ? kChanMoreData : kChanOk;
    // got is kept within 0..n, so the count written and *a_length never exceed the room.
    got = std::clamp<int32_t>(got, 0, std::max<int32_t>(n, 0));
    PutI16(answer + 2, result);
    PutI16(answer + 4, static_cast<int16_t>(got));
    *a_length += got * size;
    chan->RequestCounter += static_cast<uint32_t>(got);
    if (NetGateOpen(NetGate::kV, chan))
        ReadLine(cli, what, chan, form, sent, answer, *a_length - got * size, got, result);
    if (pair && chan->ReadTiming)
        chan->ReadTiming->elapsedMs = platform::GetTickCount() - chan->ReadTiming->startTick;
    return kExecDone;
}

}  // namespace

int32_t NetXReadCmd::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                             int32_t a_room, int32_t* a_length) {
    return ExecuteRead(cli, question, answer, a_room, a_length, form, false);
}

int32_t NetXCmdRead::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                             int32_t a_room, int32_t* a_length) {
    // QX_READ reads on from the position as code 40 with no 64-bit code, so it never uses the
    // 16-byte form.
    return ExecuteRead(cli, question, answer, a_room, a_length, {"QX_READ", kUpdExt, 40, 0}, true);
}

int32_t NetXUpdateCmd::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                               int32_t a_room, int32_t* a_length) {
    QxUpdateQuestion q;
    std::memcpy(&q, question, sizeof q);
    QxUpdateAnswer a{};
    // Bytes 0-1, the code and the tag length, are already in the answer; the rest of the header is
    // built in a.
    std::memcpy(&a, answer, 2);
    const std::string what = LineName(cli, form);
    int16_t refusal = 0;
    // The header and tag are kept in the channel's UpdateHead, so more than 20 bytes is refused.
    CHAN* chan = QuestionChannel(cli, what, q.srvChan, *a_length > 20, &refusal);
    if (chan == nullptr) {
        a.status = refusal;
        std::memcpy(answer, &a, sizeof a);
        return kExecDone;
    }
    const SentForm sent = FormSent(cli, chan, form);
    const int32_t size = sent.records.size;
    a.code = sent.code;
    // A non-positive limit means no limit (0).
    chan->UpdateLimit = q.limit > 0 ? q.limit : 0;
    // Written once before reading so that UpdateHead keeps the header as sent. Its count is
    // patched at byte 4 once the records are read.
    std::memcpy(answer, &a, sizeof a);
    chan->UpdateHeadLength = static_cast<uint8_t>(*a_length);
    std::memcpy(chan->UpdateHead, answer, static_cast<size_t>(*a_length));
    int32_t n = (a_room - *a_length) / size;
    // A limit caps the first answer as well as the updates that follow.
    if (chan->UpdateLimit > 0) n = std::min<int32_t>(n, chan->UpdateLimit);
    int32_t got = 0;
    const int16_t result = ReadInto(chan, sent.records, answer + *a_length, n, &got, 0, 0);
    got = std::clamp<int32_t>(got, 0, std::max<int32_t>(n, 0));
    a.status = result;
    a.count = static_cast<int16_t>(got);
    *a_length += got * size;
    chan->RequestCounter += static_cast<uint32_t>(got);
    PutU32(chan->UpdateHead + 4, static_cast<uint32_t>(got));
    if (got > 0 && sent.records.format != 0) {
        // The first 4 bytes of the last record sent are its time; later updates start behind it.
        chan->UpdateLastTime = LoadU32(answer + *a_length - size);
    } else {
        // Nothing new yet: later records are those behind the position.
        uint16_t st = 0;
        uint32_t at = chan->Current.time;
        CHAN::ToCallerTime(chan, &st, &at);
        chan->UpdateLastTime = at;
    }
    // A read that ran to the end, with the limit not used up, subscribes the channel. With limit
    // 10, 3 records subscribe while 10 do not.
    if (result == kChanAfterEnd && (chan->UpdateLimit == 0 || got < chan->UpdateLimit)) {
        chan->UpdateKind = sent.records.kind;
        chan->UpdateDue = FirstUpdateDue(cli);
        cli->PushChan(chan);
    } else {
        chan->UpdateKind = 0;
    }
    if (NetGateOpen(NetGate::kV, chan))
        NetMsgHelper('M', "Srv", cli)
            .Log(u"%s %s %s Recs=%d Stat=%d", Text(cli), what, ChanName(chan), got, result);
    // The final copy of a writes the status and count over the earlier header.
    std::memcpy(answer, &a, sizeof a);
    return kExecDone;
}

int32_t NetXCmdUpdStop::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                                int32_t, int32_t*) {
    CHAN* chan = NamedChannel(cli, "QX_UPDSTOP", LoadU32(question + 2));
    if (chan == nullptr) {
        PutI16(answer + 2, -128);
        return kExecDone;
    }
    // Only the subscription ends; the channel stays open at its position and is not handed to the
    // question.
    PutI16(answer + 2, 0);
    EndSubscription(chan);
    if (NetGateOpen(NetGate::kV, chan))
        NetMsgHelper('M', "Srv", cli).Log(u"%s QX_UPDSTOP %s", Text(cli), ChanName(chan));
    return kExecDone;
}

int32_t NetXCmdReadDeza::Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer,
                                 int32_t, int32_t* a_length) {
    *a_length = cli != nullptr ? cli->InitCmd(question, answer) : 0;
    return kExecDone;
}
}  // namespace kelda
