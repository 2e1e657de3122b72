// The client side of the protocol commands: the questions a network group
// writes for its variables and channels, and the answers it takes apart on
// the link library's thread (with the data lock held by the callback).
//
// Every answer is checked before it touches a channel: its record count
// within the form's block, its bytes inside the received record, an update's
// index within the block. An answer that fails logs, ends the walk of its
// stream and sends the group to re-link: nothing is written outside the
// channel's 512-byte block.
#include <algorithm>
#include <cstring>

#include "api/Chan.h"
#include "network/GrpLink.h"
#include "network/Kelxnet.h"
#include "network/NetCmds.h"
#include "storage/Deb.h"
#include "storage/Kelnum.h"
#include "variables/Grp.h"
#include "variables/Var.h"

namespace kelda {

namespace {

const GrpLink* LinkOfChan(const CHAN* chan) {
    if (chan->Var == nullptr || chan->Var->Group() == nullptr) return nullptr;
    return dynamic_cast<const GrpLink*>(chan->Var->Group()->Net());
}

int32_t ValueSize(const CHAN* chan) {
    const KeldaTypeClass* type = chan->Var != nullptr ? chan->Var->ValueType() : nullptr;
    return type != nullptr ? type->Size() : 4;
}

// The request-pending rule of a channel question that is sent.
void RequestPending(CHAN* chan) {
    if (chan->Kind == 1) {
        chan->RequestState = 1;
        chan->PendingSequence = chan->QuestionCounter;
    }
}

// Ends the walk of the stream and sends the group to re-link.
int32_t Malformed(GrpNet* grp, const char* name, const char* why, int32_t* length) {
    NetMsgHelper('E', "Rcv", grp).Log(u"! %s answer refused: %s", name, why);
    if (grp != nullptr) grp->MarkRelink();
    *length = 0;
    return kExecDone;
}

// Channel answer acceptance: the channel the tag names while it is still
// open in the same use, else null. A tag that names no channel at all sends
// the group to re-link; one of a closed or reused channel is ignored.
CHAN* AcceptChanAnswer(GrpNet* grp, const ChanTag& tag, const char* name, int16_t status) {
    CHAN* chan = ChanOfTagId(tag.chan);
    if (chan == nullptr) {
        if (!ChanTagIdIssued(tag.chan)) {
            NetMsgHelper('E', "Rcv", grp)
                .Log(u"%s %s Id=%d Stat=%d", name, "?", static_cast<int32_t>(tag.openCount),
                     static_cast<int32_t>(status));
            if (grp != nullptr) grp->MarkRelink();
        }
        return nullptr;
    }
    if (tag.openCount != chan->OpenSerial || chan->users.load() == 0) return nullptr;
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Rcv", chan)
            .Log(u"%s %s Id=%d Stat=%d", name, ChanName(chan), static_cast<int32_t>(tag.openCount),
                 static_cast<int32_t>(status));
    return chan;
}

void AnswerTaken(CHAN* chan, const ChanTag& tag) {
    if (chan->Kind == 1 && static_cast<int32_t>(static_cast<uint16_t>(chan->QuestionCounter)) -
                                   static_cast<int32_t>(static_cast<uint16_t>(chan->PendingSequence)) >=
                               0)
        chan->RequestState = 0;
    chan->WalkFlags |= 0x800;
    chan->AnsweredSequence = static_cast<int16_t>(tag.sequence);
}

// The channel's incoming block: made on first use, 512 bytes.
uint8_t* IncomingBlock(CHAN* chan) {
    if (!chan->Buf) chan->Buf = PDATBUF::Adopt(new DATBUF(PTREND()));
    return chan->Buf->Block().block;
}

// Copies count records of carried bytes into the block at slot index of
// wanted bytes each, widening 12-byte records into 16-byte ones.
void CopyRecords(CHAN* chan, const uint8_t* from, int32_t index, int32_t count, int32_t wanted,
                 int32_t carried) {
    uint8_t* block = IncomingBlock(chan);
    const int type_code = chan->Var != nullptr && chan->Var->ValueType() != nullptr
                              ? chan->Var->ValueType()->Code()
                              : KT_DOUBLE;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* r = from + static_cast<size_t>(i) * static_cast<size_t>(carried);
        uint8_t* to = block + static_cast<size_t>(index + i) * static_cast<size_t>(wanted);
        if (wanted == carried) {
            std::memcpy(to, r, static_cast<size_t>(carried));
            continue;
        }
        std::memcpy(to, r, 4);
        std::memcpy(to + 4, r + 10, 2);
        std::memcpy(to + 6, r + 8, 2);
        KeldaShort bits = 0;
        std::memcpy(&bits, r + 4, 4);
        KeldaValue v{};
        KeldaTypeClass::FloatToDouble(bits, type_code, &v);
        std::memcpy(to + 8, v.bytes, 8);
    }
    chan->BlockStale = 0;
}

// Wanted and carried record sizes of the 68/100 and 65/97 forms. The
// answer's code names the form the server sent (100 and 97 the 16-byte one),
// whatever flags its profile announced: the records are measured by it.
void QuickSizes(const uint8_t* answer, const ChanTag& tag, int32_t* wanted, int32_t* carried) {
    *wanted = tag.typeSize < 5 ? 12 : 16;
    *carried = answer[0] == 100 || answer[0] == 97 ? 16 : 12;
}

uint8_t LinkConventionOf(const CHAN* chan) {
    const GrpLink* link = LinkOfChan(chan);
    return link != nullptr ? link->LinkConvention() : kConvUTC;
}

// A time in the convention in force on the channel's link.
uint32_t LinkTime(const CHAN* chan, UniTime t) {
    return ConvertTimeStamp(t, LinkConventionOf(chan)).time;
}

// The server handle and the tag of a channel question; the length 0 when
// the channel is not open on the server.
void HandleAndTag(CHAN* chan, uint8_t* buf, int32_t tag_at, int32_t* length) {
    buf[1] = static_cast<uint8_t>(ChanTagToBuf(buf + tag_at, chan));
    PutU32(buf + 2, chan->RemoteHandle);
    if (chan->RemoteHandle == 0) {
        *length = 0;
        return;
    }
    RequestPending(chan);
}

template <class T>
T Field(const uint8_t* p, size_t at) {
    T v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

}  // namespace

// --- Descriptions ---------------------------------------------------------------------------

int32_t NetCmdVarInfo::VarCmdToBuf(VAR* var, uint8_t* buf, int32_t, int32_t*) {
    buf[0] = code;
    VarTagToBuf(buf + 1, var);
    PutNameField(buf + 5, var->NameA());
    buf[21] = static_cast<uint8_t>(var->Kind());
    if (NetGateOpen(NetGate::kT, var)) NetMsgHelper('C', "Snd", var).Log(u"Q_VARINFO %s", VarDescr(var));
    return kExecDone;
}

int32_t NetCmdVarInfo::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    if (*length > room) return Malformed(grp, name, "cut short", length);
    const int16_t status = Field<int16_t>(answer, 5);
    if (status != 0) return kExecDone;
    VAR* var = VarOfTagId(Field<uint32_t>(answer, 1));
    if (var == nullptr || !var->Valid()) {
        NetMsgHelper('E', "Rcv", grp).Log(u"Q_VARINFO %s Stat=%d", VarDescr(var), static_cast<int32_t>(status));
        return kExecDone;
    }
    if (NetGateOpen(NetGate::kV, var))
        NetMsgHelper('M', "Rcv", grp).Log(u"Q_VARINFO %s Stat=%d", VarDescr(var), static_cast<int32_t>(status));
    SetVarPars(var, answer + 7, 36);
    return kExecDone;
}

int32_t NetXCmdVarInfo::VarCmdToBuf(VAR* var, uint8_t* buf, int32_t, int32_t*) {
    buf[0] = code;
    buf[1] = static_cast<uint8_t>(VarTagToBuf(buf + questionHeaderSize, var));
    PutNameField(buf + 2, var->NameA());
    buf[18] = static_cast<uint8_t>(var->Kind());
    if (NetGateOpen(NetGate::kT, var)) NetMsgHelper('C', "Snd", var).Log(u"Q_XVARINFO %s", VarDescr(var));
    return kExecDone;
}

int32_t NetXCmdVarInfo::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    if (*length > room) return Malformed(grp, name, "cut short", length);
    const int16_t status = Field<int16_t>(answer, 2);
    VAR* var = VarOfTagId(Field<uint32_t>(answer, static_cast<size_t>(answerHeaderSize)));
    if (var == nullptr || !var->Valid()) {
        NetMsgHelper('E', "Rcv", grp).Log(u"QX_VARINFO %s Stat=%d", VarDescr(var), static_cast<int32_t>(status));
        return kExecDone;
    }
    if (NetGateOpen(NetGate::kV, var))
        NetMsgHelper('M', "Rcv", grp).Log(u"QX_VARINFO %s Stat=%d", VarDescr(var), static_cast<int32_t>(status));
    if (status == 0) SetVarPars(var, answer + 4, 36);
    return kExecDone;
}

// --- Open and close ---------------------------------------------------------------------------

int32_t NetXCmdOpen::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t*) {
    buf[0] = code;
    buf[1] = static_cast<uint8_t>(ChanTagToBuf(buf + questionHeaderSize, chan));
    if (NetGateOpen(NetGate::kT, chan)) NetMsgHelper('C', "Snd", chan).Log(u"QX_OPEN %s", ChanName(chan));
    buf[18] = static_cast<uint8_t>(chan->Var->Kind());
    PutNameField(buf + 2, ChanVarName(chan));
    RequestPending(chan);
    return kExecDone;
}

int32_t NetXCmdOpen::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    if (*length > room) return Malformed(grp, name, "cut short", length);
    const int16_t status = Field<int16_t>(answer, 2);
    const ChanTag tag = Field<ChanTag>(answer, static_cast<size_t>(answerHeaderSize));
    CHAN* chan = AcceptChanAnswer(grp, tag, "QX_OPEN", status);
    if (chan == nullptr) return kExecDone;
    chan->PositionStatus = status;
    chan->RemoteHandle = Field<uint32_t>(answer, 4);
    if (status != 0) chan->PendingStatus = status;
    AnswerTaken(chan, tag);
    return kExecDone;
}

int32_t NetXCmdClose::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    buf[0] = code;
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Snd", chan)
            .Log(u"QX_CLOSE %s SrvChan=%p", ChanName(chan),
                 reinterpret_cast<const void*>(static_cast<uintptr_t>(chan->RemoteHandle)));
    buf[1] = static_cast<uint8_t>(ChanTagToBuf(buf + questionHeaderSize, chan));
    PutU32(buf + 2, chan->RemoteHandle);
    if (chan->RemoteHandle == 0) *length = 0;
    // The answer may come for a channel already taken again.
    ChanClose(chan);
    return kExecDone;
}

int32_t NetXCmdClose::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    if (*length > room) return Malformed(grp, name, "cut short", length);
    const ChanTag tag = Field<ChanTag>(answer, static_cast<size_t>(answerHeaderSize));
    CHAN* chan = ChanOfTagId(tag.chan);
    if (chan != nullptr && NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Rcv", chan)
            .Log(u"QX_CLOSE %s Id=%d Stat=%d", ChanName(chan), static_cast<int32_t>(tag.openCount),
                 static_cast<int32_t>(Field<int16_t>(answer, 2)));
    return kExecDone;
}

// --- Reads and updates ------------------------------------------------------------------------

int32_t NetXCmdXQReadxx::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    buf[0] = code;
    chan->Cursor.Reset();
    chan->BufferedCount = 0;
    const uint32_t begin = LinkTime(chan, chan->RemoteSeekTime);
    const int16_t count = ValueSize(chan) <= 4 ? 42 : 32;
    PutU32(buf + 6, begin);
    PutU32(buf + 10, 0);
    PutU16(buf + 14, static_cast<uint16_t>(count));
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Snd", chan)
            .Log(u"QX_XQREAD %s Beg=%hs->%hs%hs End=%hs Recs=%d SrvChan=%p", ChanName(chan),
                 chan->RemoteSeekTime.Text(), UniTime{begin, LinkConventionOf(chan)}.Text(), "", "0",
                 static_cast<int32_t>(count),
                 reinterpret_cast<const void*>(static_cast<uintptr_t>(chan->RemoteHandle)));
    HandleAndTag(chan, buf, questionHeaderSize, length);
    return kExecDone;
}

int32_t NetXCmdXQReadxx::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    if (*length > room) return Malformed(grp, name, "cut short", length);
    const int16_t received = Field<int16_t>(answer, 2);
    const int16_t count = Field<int16_t>(answer, 4);
    const ChanTag tag = Field<ChanTag>(answer, static_cast<size_t>(answerHeaderSize));
    int32_t wanted = 0, carried = 0;
    QuickSizes(answer, tag, &wanted, &carried);
    const int32_t block = wanted == 16 ? 32 : 42;
    if (carried > wanted) return Malformed(grp, name, "records wider than the variable's", length);
    if (count < 0 || count > block) return Malformed(grp, name, "record count beyond the block", length);
    const int32_t records_at = *length;
    *length += count * carried;
    if (*length > room) return Malformed(grp, name, "records cut short", length);
    CHAN* chan = AcceptChanAnswer(grp, tag, "QX_XQREAD", received);
    if (chan == nullptr) return kExecDone;
    const int16_t status = received == 12 || received == 3 ? 0 : received;
    const bool newest = chan->QuestionCounter == chan->AnsweredSequence;
    chan->PositionStatus = status;
    chan->BufferedCount = static_cast<uint16_t>(count);
    AnswerTaken(chan, tag);
    chan->LastBlock = 0;
    if (status == 0 && count > 0) {
        if (chan->Kind == 1 && chan->RequestState == 0 && chan->NetQueue == nullptr && newest)
            chan->Current.time = Field<uint32_t>(answer, static_cast<size_t>(records_at));
        CopyRecords(chan, answer + records_at, 0, count, wanted, carried);
    } else {
        chan->PendingStatus = received;
    }
    return kExecDone;
}

int32_t NetXCmdQUpdatexx::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    buf[0] = code;
    chan->Cursor.Reset();
    chan->BufferedCount = 0;
    const int32_t limit = ValueSize(chan) <= 4 ? 42 : 32;
    PutU32(buf + 6, static_cast<uint32_t>(limit));
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Snd", chan)
            .Log(u"QX_QUPDATE %s Recs=%d SrvChan=%p", ChanName(chan), limit,
                 reinterpret_cast<const void*>(static_cast<uintptr_t>(chan->RemoteHandle)));
    HandleAndTag(chan, buf, questionHeaderSize, length);
    return kExecDone;
}

int32_t NetXCmdQUpdatexx::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    if (*length > room) return Malformed(grp, name, "cut short", length);
    int16_t received = Field<int16_t>(answer, 2);
    const int32_t index = Field<int32_t>(answer, 4);
    int32_t count = Field<int16_t>(answer, 8);
    const ChanTag tag = Field<ChanTag>(answer, static_cast<size_t>(answerHeaderSize));
    int32_t wanted = 0, carried = 0;
    QuickSizes(answer, tag, &wanted, &carried);
    const int32_t block = wanted == 16 ? 32 : 42;
    if (carried > wanted) return Malformed(grp, name, "records wider than the variable's", length);
    if (count < 0 || count > block) return Malformed(grp, name, "record count beyond the block", length);
    if (index < 0 || index > block) return Malformed(grp, name, "index beyond the block", length);
    const int32_t records_at = *length;
    *length += count * carried;
    if (*length > room) return Malformed(grp, name, "records cut short", length);
    CHAN* chan = AcceptChanAnswer(grp, tag, "QX_QUPDATE", received);
    // Only the answer to the newest question counts.
    if (chan == nullptr || tag.sequence != static_cast<uint16_t>(chan->QuestionCounter)) return kExecDone;
    if (received == 1) received = 3;
    chan->PositionStatus = received == 12 || received == 3 ? 0 : received;
    if (index + count > block) {
        LogMessage(kLevelError1, "Too many records (%d + %d) received in QX_QUPDATE", index, count);
        count = block - index;
    }
    chan->BufferedCount = static_cast<uint16_t>(index + count);
    AnswerTaken(chan, tag);
    chan->LastBlock = 0;
    if (received == 0 || received == 12 || received == 3) {
        if (chan->BufferedCount < block && received == 3) chan->LastBlock = 1;
        if (count > 0) CopyRecords(chan, answer + records_at, index, count, wanted, carried);
    } else {
        chan->PendingStatus = received;
    }
    return kExecDone;
}

int32_t NetXCmdUpdStop::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    buf[0] = code;
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Snd", chan)
            .Log(u"QX_UPDSTOP %s SrvChan=%p", ChanName(chan),
                 reinterpret_cast<const void*>(static_cast<uintptr_t>(chan->RemoteHandle)));
    HandleAndTag(chan, buf, questionHeaderSize, length);
    return kExecDone;
}

}  // namespace kelda
