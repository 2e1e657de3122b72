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
#include "common/Bremtime.h"
#include "network/GrpLink.h"
#include "network/Kelxnet.h"
#include "network/NetCmds.h"
#include "platform/CodePage.h"
#include "storage/Blk.h"
#include "storage/Deb.h"
#include "storage/Kelnum.h"
#include "storage/Utckelda.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarWrite.h"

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
// the group to re-link (with line, the command's answer line, as the error
// line); one of a closed or reused channel is ignored. The line of an
// accepted answer is the caller's.
CHAN* AcceptedChan(GrpNet* grp, const ChanTag& tag, const char16_t* line, const char* name,
                   int16_t status) {
    CHAN* chan = ChanOfTagId(tag.chan);
    if (chan == nullptr) {
        if (!ChanTagIdIssued(tag.chan)) {
            NetMsgHelper('E', "Rcv", grp)
                .Log(line, name, "?", static_cast<int32_t>(tag.openCount), static_cast<int32_t>(status));
            if (grp != nullptr) grp->MarkRelink();
        }
        return nullptr;
    }
    if (tag.openCount != chan->OpenSerial || chan->users.load() == 0) return nullptr;
    return chan;
}

CHAN* AcceptChanAnswer(GrpNet* grp, const ChanTag& tag, const char* name, int16_t status) {
    CHAN* chan = AcceptedChan(grp, tag, u"%s %s Id=%d Stat=%d", name, status);
    if (chan != nullptr && NetGateOpen(NetGate::kT, chan))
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

// An answer to a question asked before the channel's last seek: what it
// carries is of the old position. The first newer answer lifts the fence.
bool BeforeSeek(CHAN* chan, uint16_t sequence) {
    if (chan->SeekFenced == 0) return false;
    if (static_cast<int16_t>(static_cast<uint16_t>(sequence - chan->SeekFence)) <= 0) return true;
    chan->SeekFenced = 0;
    return false;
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

int16_t I16(const uint8_t* p, size_t at) {
    return Field<int16_t>(p, at);
}

GrpLink* LinkOfGrp(GrpNet* grp) {
    return dynamic_cast<GrpLink*>(grp);
}

std::string ConventionLetter(uint8_t convention) {
    return std::string(1, TimeConventionChar(convention));
}

// The time a question carries: 0 stays 0 (no time).
uint32_t LinkTimeOrZero(const CHAN* chan, UniTime t) {
    return t.time == 0 ? 0 : LinkTime(chan, t);
}

// The channel a classic answer names by its client channel id, while it is
// open. An id the group never handed out re-links the group (with the error
// line); one of a channel closed since is ignored.
CHAN* ClassicChan(GrpNet* grp, uint16_t id, const char* what, int16_t status) {
    GrpLink* link = LinkOfGrp(grp);
    CHAN* chan = link != nullptr ? link->ChanOfId(id) : nullptr;
    if (chan != nullptr && chan->Tag == kChanTag && chan->users.load() > 0) return chan;
    if (link == nullptr || !link->ChanIdIssued(id)) {
        NetMsgHelper('E', "Rcv", grp).Log(u"%s Chan=%u Stat=%d", what, static_cast<uint32_t>(id),
                                          static_cast<int32_t>(status));
        if (grp != nullptr) grp->MarkRelink();
    }
    return nullptr;
}

// The question of an open of the classic commands: the header, then the
// variable's kind, the start time in the link's convention and the seek
// operation, with the name as a 16-byte field (2, 66) or in UTF-8 (6).
void ClassicOpenToBuf(const char* name, CHAN* chan, uint8_t* buf, bool utf8) {
    ClassicHeaderToBuf(buf, chan, chan->ClientChanId);
    const uint32_t start = LinkTime(chan, chan->RemoteSeekTime);
    const size_t at = utf8 ? 7 : 23;
    if (!utf8) PutNameField(buf + 7, ChanVarName(chan));
    buf[at] = static_cast<uint8_t>(chan->Var->Kind());
    PutU32(buf + at + 1, start);
    buf[at + 5] = chan->RequestMode;
    if (utf8) {
        const std::string n = platform::Utf16ToUtf8(chan->Var->Name());
        std::memcpy(buf + 13, n.c_str(), n.size() + 1);
    }
    RequestPending(chan);
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Snd", chan)
            .Log(u"%s %s Time=%hs->%hs%hs Oper=%d", name, ChanName(chan), chan->RemoteSeekTime.Text(),
                 ArcTimeToTextA(start), ConventionLetter(LinkConventionOf(chan)),
                 static_cast<int32_t>(chan->RequestMode));
}

// Where the fields of a classic block answer lie (-1: not carried).
struct BlockAnswerForm {
    const char* name;
    int32_t header;
    int32_t srvChan;
    int32_t live;
    int32_t position;
    int32_t convention;
    int32_t dataLength;
};
constexpr BlockAnswerForm kTOpenForm{"Q_TOPEN", 21, 9, 11, 13, 17, 19};
constexpr BlockAnswerForm kOpenForm{"Q_OPEN", 19, 9, 11, 13, -1, 17};
constexpr BlockAnswerForm kSeekForm{"Q_SEEK", 17, -1, 9, 11, -1, 15};

// The channel's incoming buffer with a block received from the server: its
// first n bytes, the rest zero; the cursor at its start.
void TakeReceivedBlock(CHAN* chan, const uint8_t* data, int32_t n) {
    IncomingBlock(chan);
    DataBlk& blk = chan->Buf->Block();
    std::memcpy(blk.block, data, static_cast<size_t>(n));
    std::memset(blk.block + n, 0, kBlkSize - static_cast<size_t>(n));
    blk.CheckVersionEx(ChanVarName(chan));
    // The decoder never goes past the used length: it stays inside the block.
    if (blk.UsedLength() > blk.Capacity()) blk.SetUsedLength(blk.Capacity());
    if (blk.UsedLength() < blk.Capacity()) blk.Data()[blk.UsedLength()] = 0;
    chan->ReadPack = chan->Var->Write().pack;
    chan->Cursor.Init(&blk, &chan->ReadPack);
    chan->BlockStale = 0;
}

// The classic open and seek answers: the block at the channel's new position.
int32_t ReadBlockAnswer(const BlockAnswerForm& f, GrpNet* grp, const uint8_t* a, int32_t room,
                        int32_t* length) {
    if (room < f.header) return Malformed(grp, f.name, "cut short", length);
    const int32_t n = I16(a, static_cast<size_t>(f.dataLength));
    if (n < 0 || n > static_cast<int32_t>(kBlkSize)) return Malformed(grp, f.name, "block longer than 512 bytes", length);
    *length = f.header + n;
    if (*length > room) return Malformed(grp, f.name, "block cut short", length);
    const ClassicHeader h = Field<ClassicHeader>(a, 0);
    const int16_t status = I16(a, 7);
    CHAN* chan = ClassicChan(grp, h.chanId, f.name, status);
    if (chan == nullptr) return kExecDone;
    if (f.convention < 0 && NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Rcv", chan).Log(u"%s %s Stat=%d BlkLen=%d", f.name, ChanName(chan),
                                           static_cast<int32_t>(status), n);
    if (h.openCount != chan->OpenSerial) return kExecDone;
    if (BeforeSeek(chan, h.sequence)) {
        // An open answered after a seek: its block is of the old position,
        // but the seek's question needs the server channel it names.
        if (f.srvChan >= 0) chan->RemoteHandle = Field<uint16_t>(a, static_cast<size_t>(f.srvChan));
        return kExecDone;
    }
    if (f.srvChan >= 0) {
        if (f.convention < 0) {
            chan->StoredConvention = kConvLocal;
        } else {
            const int16_t c = I16(a, static_cast<size_t>(f.convention));
            if (c == kConvLocal || c == kConvUTC) chan->StoredConvention = static_cast<uint8_t>(c);
        }
    }
    const uint32_t position = Field<uint32_t>(a, static_cast<size_t>(f.position));
    chan->PositionStatus = status;
    if (f.srvChan >= 0) chan->RemoteHandle = Field<uint16_t>(a, static_cast<size_t>(f.srvChan));
    if (status != 0) chan->PendingStatus = status;
    if (status == kChanEndOfBlock && f.srvChan < 0) chan->ResumeTime = UniTime{position, chan->StoredConvention};
    if (n > 0) {
        TakeReceivedBlock(chan, a + f.header, n);
        if (NetGateOpen(NetGate::kV, chan)) {
            const DataBlk& blk = chan->Buf->Block();
            NetMsgHelper('M', "Rcv", chan)
                .Log(u"%s %s Beg=%hs%hs End=%hs%hs", f.name, ChanName(chan),
                     UniTime{blk.BeginTime(), chan->StoredConvention}.Text(),
                     ConventionLetter(chan->StoredConvention),
                     UniTime{blk.EndTime(), chan->StoredConvention}.Text(),
                     ConventionLetter(chan->StoredConvention));
        }
    }
    chan->LastBlock = static_cast<int16_t>(Field<uint16_t>(a, static_cast<size_t>(f.live)));
    const bool newest = chan->QuestionCounter == chan->AnsweredSequence;
    if (chan->Kind == 1 &&
        static_cast<int16_t>(static_cast<uint16_t>(chan->QuestionCounter) -
                             static_cast<uint16_t>(chan->PendingSequence)) >= 0)
        chan->RequestState = 0;
    if (chan->Kind == 1 && chan->RequestState == 0 && chan->NetQueue == nullptr && newest)
        chan->Current.time = position;
    chan->WalkFlags |= 0x800;
    chan->AnsweredSequence = static_cast<int16_t>(h.sequence);
    return kExecDone;
}

// A_UPDATE and A_WUPDATE: the live block the channel holds grew.
int32_t ReadUpdateAnswer(const char* name, bool wide, GrpNet* grp, const uint8_t* a, int32_t room,
                         int32_t* length) {
    const int32_t header = wide ? 27 : 23;
    if (room < header) return Malformed(grp, name, "cut short", length);
    const uint16_t chan_id = Field<uint16_t>(a, 1);
    const uint16_t open_count = Field<uint16_t>(a, 3);
    const uint16_t live = Field<uint16_t>(a, 5);
    const uint32_t block_time = Field<uint32_t>(a, 7);
    const int32_t n = I16(a, 11);
    const uint32_t last_time = Field<uint32_t>(a, 13);
    const int32_t offset = I16(a, wide ? 25 : 21);
    // The largest data area of any block layout.
    constexpr int32_t kMostData = 476;
    if (offset < 0 || n < offset || n > kMostData) return Malformed(grp, name, "offset or length outside the block", length);
    *length = header + n - offset;
    if (*length > room) return Malformed(grp, name, "data cut short", length);
    const char* buf_text = live != 0 ? "ACTBUF" : "OLDBUF";
    CHAN* chan = ClassicChan(grp, chan_id, name, 0);
    if (chan == nullptr) return kExecDone;
    if (open_count != chan->OpenSerial) {
        if (NetGateOpen(NetGate::kV, chan))
            NetMsgHelper('M', "Rcv", chan)
                .Log(u"%s %s failed: chan.cnt=%d == update.cnt=%d  users=%d", name, ChanName(chan),
                     static_cast<int32_t>(chan->OpenSerial), static_cast<int32_t>(open_count),
                     static_cast<int32_t>(chan->users.load()));
        return kExecDone;
    }
    chan->LastBlock = static_cast<int16_t>(live);
    if (!chan->Buf) return kExecDone;
    DataBlk& blk = chan->Buf->Block();
    if (blk.BeginTime() != block_time) {
        if (NetGateOpen(NetGate::kV, chan))
            NetMsgHelper('M', "Rcv", chan)
                .Log(u"%s %s failed: blk.hdr.time=%hs != update.time=%hs", name, ChanName(chan),
                     UniTime{blk.BeginTime(), chan->StoredConvention}.Text(),
                     UniTime{block_time, chan->StoredConvention}.Text());
        return kExecDone;
    }
    blk.CheckVersionEx(ChanVarName(chan));
    if (n > static_cast<int32_t>(blk.Capacity())) return Malformed(grp, name, "length beyond the block's data area", length);
    const KeldaTypeClass* type = chan->Var->ValueType();
    if (type != nullptr) {
        double v = 0;
        if (wide) {
            v = Field<double>(a, 17);
        } else {
            v = static_cast<double>(Field<float>(a, 17));
        }
        KeldaValue value{};
        type->FromDouble(&value, v);
        uint64_t raw = 0;
        std::memcpy(&raw, value.bytes, sizeof raw);
        blk.Mgr().SetValue2(blk.block, type->Code(), raw);
    }
    blk.SetUsedLength(static_cast<uint32_t>(n));
    blk.SetEndTime(last_time);
    std::memcpy(blk.Data() + offset, a + header, static_cast<size_t>(n - offset));
    if (n < static_cast<int32_t>(blk.Capacity())) blk.Data()[n] = 0;
    chan->BlockStale = 0;
    if (NetGateOpen(NetGate::kV, chan))
        NetMsgHelper('M', "Rcv", chan)
            .Log(u"%s %s Beg=%hs%hs End=%hs%hs %s", name, ChanName(chan),
                 UniTime{blk.BeginTime(), chan->StoredConvention}.Text(), ConventionLetter(chan->StoredConvention),
                 UniTime{last_time, chan->StoredConvention}.Text(), ConventionLetter(chan->StoredConvention),
                 buf_text);
    return kExecDone;
}

// The record forms of the extended data answers.
struct RecordForm {
    int32_t wanted;   // bytes of a record in the channel's block
    int32_t carried;  // bytes of a record in the answer
    int32_t block;    // records of a whole block
};

RecordForm FormOf(const uint8_t* answer, const ChanTag& tag) {
    switch (answer[0]) {
        case 36:
        case 33:
            return {10, 10, 51};
        case 52:
        case 49:
            return {52, 52, 9};
        default: {
            int32_t wanted = 0, carried = 0;
            QuickSizes(answer, tag, &wanted, &carried);
            return {wanted, carried, wanted == 16 ? 32 : 42};
        }
    }
}

bool DbForm(uint8_t code) {
    return code == 52 || code == 49;
}

// The time of a received record as the channel keeps it.
uint32_t RecordTime(uint8_t code, const uint8_t* record) {
    return DbForm(code) ? DateTimeToArcTime(Field<double>(record, 0)) : Field<uint32_t>(record, 0);
}

}  // namespace

// --- Descriptions ---------------------------------------------------------------------------

namespace {

// The variable of a description answer, valid; else the error line.
VAR* DescribedVar(GrpNet* grp, uint32_t id, const char16_t* line, int16_t status) {
    VAR* var = VarOfTagId(id);
    if (var == nullptr || !var->Valid()) {
        NetMsgHelper('E', "Rcv", grp).Log(line, VarDescr(var), static_cast<int32_t>(status));
        return nullptr;
    }
    if (NetGateOpen(NetGate::kV, var)) NetMsgHelper('M', "Rcv", grp).Log(line, VarDescr(var), static_cast<int32_t>(status));
    return var;
}

}  // namespace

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
    if (VAR* var = DescribedVar(grp, Field<uint32_t>(answer, 1), u"Q_VARINFO %s Stat=%d", status))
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
    VAR* var = DescribedVar(grp, Field<uint32_t>(answer, static_cast<size_t>(answerHeaderSize)),
                            u"QX_VARINFO %s Stat=%d", status);
    if (var != nullptr && status == 0) SetVarPars(var, answer + 4, 36);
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
            .Log(u"QX_CLOSE %s SrvChan=%8.8X", ChanName(chan), chan->RemoteHandle);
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


int32_t NetXCmdWOpen::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t*) {
    buf[0] = code;
    buf[1] = static_cast<uint8_t>(ChanTagToBuf(buf + questionHeaderSize, chan));
    buf[2] = static_cast<uint8_t>(chan->Var->Kind());
    const float one = 1.0f;
    std::memcpy(buf + 3, &one, 4);
    std::memcpy(buf + 7, &one, 4);
    const std::string n = platform::Utf16ToUtf8(chan->Var->Name());
    std::memcpy(buf + questionHeaderSize + buf[1], n.c_str(), n.size() + 1);
    RequestPending(chan);
    if (NetGateOpen(NetGate::kT, chan)) NetMsgHelper('C', "Snd", chan).Log(u"QX_WOPEN %s", ChanName(chan));
    return kExecDone;
}

int32_t NetXCmdWOpen::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    return NetCmdAt(18)->ReadAnswer(grp, answer, room, length);
}

// --- Descriptions in UTF-8 -------------------------------------------------------------------

int32_t NetCmdWVarInfo::VarCmdToBuf(VAR* var, uint8_t* buf, int32_t, int32_t*) {
    buf[0] = code;
    VarTagToBuf(buf + 1, var);
    buf[5] = static_cast<uint8_t>(var->Kind());
    const std::string n = platform::Utf16ToUtf8(var->Name());
    std::memcpy(buf + 6, n.c_str(), n.size() + 1);
    if (NetGateOpen(NetGate::kT, var)) NetMsgHelper('C', "Snd", var).Log(u"Q_WVARINFO %s", VarDescr(var));
    return kExecDone;
}

int32_t NetCmdWVarInfo::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    if (*length > room) return Malformed(grp, name, "cut short", length);
    const int16_t status = I16(answer, 5);
    if (status != 0) return kExecDone;
    if (VAR* var = DescribedVar(grp, Field<uint32_t>(answer, 1), u"Q_WVARINFO %s Stat=%d", status))
        SetVarPars(var, answer + 7, 26);
    return kExecDone;
}

int32_t NetXCmdWVarInfo::VarCmdToBuf(VAR* var, uint8_t* buf, int32_t, int32_t*) {
    buf[0] = code;
    buf[2] = static_cast<uint8_t>(var->Kind());
    buf[1] = static_cast<uint8_t>(VarTagToBuf(buf + questionHeaderSize, var));
    const std::string n = platform::Utf16ToUtf8(var->Name());
    std::memcpy(buf + questionHeaderSize + buf[1], n.c_str(), n.size() + 1);
    if (NetGateOpen(NetGate::kT, var)) NetMsgHelper('C', "Snd", var).Log(u"QX_WVARINFO %s", VarDescr(var));
    return kExecDone;
}

int32_t NetXCmdWVarInfo::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    if (*length > room) return Malformed(grp, name, "cut short", length);
    const int16_t status = I16(answer, 2);
    VAR* var = DescribedVar(grp, Field<uint32_t>(answer, static_cast<size_t>(answerHeaderSize)),
                            u"QX_WVARINFO %s Stat=%d", status);
    if (var != nullptr && status == 0) SetVarPars(var, answer + 4, 26);
    return kExecDone;
}

// --- Classic channel commands ----------------------------------------------------------------

int32_t NetCmdOpen::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t*) {
    buf[0] = code;
    ClassicOpenToBuf(name, chan, buf, false);
    return kExecDone;
}

int32_t NetCmdTOpen::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t*) {
    buf[0] = code;
    ClassicOpenToBuf(name, chan, buf, false);
    return kExecDone;
}

int32_t NetCmdOpen::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    return ReadBlockAnswer(kOpenForm, grp, answer, room, length);
}

int32_t NetCmdTOpen::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    return ReadBlockAnswer(kTOpenForm, grp, answer, room, length);
}

int32_t NetCmdWOpen::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t*) {
    buf[0] = code;
    ClassicOpenToBuf(name, chan, buf, true);
    return kExecDone;
}

int32_t NetCmdSeek::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    buf[0] = code;
    ClassicHeaderToBuf(buf, chan, chan->ClientChanId);
    const uint16_t srv = static_cast<uint16_t>(chan->RemoteHandle);
    const uint32_t t = LinkTime(chan, chan->RemoteSeekTime);
    PutU16(buf + 7, srv);
    PutU32(buf + 9, t);
    buf[13] = chan->RequestMode;
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Snd", chan)
            .Log(u"Q_SEEK %s Time=%hs->%hs%hs Oper=%d SrvChan=%u", ChanName(chan), chan->RemoteSeekTime.Text(),
                 ArcTimeToTextA(t), ConventionLetter(LinkConventionOf(chan)),
                 static_cast<int32_t>(chan->RequestMode), static_cast<uint32_t>(srv));
    if (srv == 0) {
        *length = 0;
        return kExecDone;
    }
    RequestPending(chan);
    return kExecDone;
}

int32_t NetCmdSeek::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    return ReadBlockAnswer(kSeekForm, grp, answer, room, length);
}

int32_t NetCmdClose::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    buf[0] = code;
    ClassicHeaderToBuf(buf, chan, chan->ClientChanId);
    const uint16_t srv = static_cast<uint16_t>(chan->RemoteHandle);
    PutU16(buf + 7, srv);
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Snd", chan).Log(u"Q_CLOSE %s SrvChan=%u", ChanName(chan), static_cast<uint32_t>(srv));
    if (srv == 0) *length = 0;
    // The answer is not waited for.
    ChanClose(chan);
    return kExecDone;
}

int32_t NetCmdClose::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    if (*length > room) return Malformed(grp, name, "cut short", length);
    GrpLink* link = LinkOfGrp(grp);
    CHAN* chan = link != nullptr ? link->ChanOfId(Field<uint16_t>(answer, 1)) : nullptr;
    if (chan != nullptr && NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Rcv", chan).Log(u"Q_CLOSE %s Stat=%d", ChanName(chan), static_cast<int32_t>(I16(answer, 7)));
    return kExecDone;
}

int32_t NetCmdUpdate::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    return ReadUpdateAnswer("A_UPDATE", false, grp, answer, room, length);
}

int32_t NetCmdWUpdate::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    return ReadUpdateAnswer("A_WUPDATE", true, grp, answer, room, length);
}

// --- Reads and updates ------------------------------------------------------------------------

namespace {

// Statuses of a record answer whose records are the channel's next ones: a
// read that found more (12), the end (3) or, last, a gap marker (4, its own
// result in its record). Taken as 0: dropping them would leave the server
// behind them and the reader in the block before.
bool TakesRecords(int16_t status) {
    return status == 0 || status == 12 || status == 3 || status == kChanGap;
}

// The records a question asks for: a whole block of the form the answer
// will come in (a pair's 16-byte one for values wider than 4 bytes).
int32_t BlockAsked(const XDataForm& form, const CHAN* chan) {
    return form.code64 != 0 && ValueSize(chan) > 4 ? kUpdExt64.block : form.records.block;
}

// The start of a read or update question: a new block is asked for.
void StartRecordQuestion(CHAN* chan, uint8_t* buf, uint8_t code) {
    buf[0] = code;
    chan->Cursor.Reset();
    chan->BufferedCount = 0;
}

// A read or update answer as it came, its records at recordsAt.
struct RecordAnswer {
    int16_t received = 0;  // the status
    int32_t index = 0;     // updates: the slot of the first record
    int32_t count = 0;
    ChanTag tag{};
    RecordForm form{};
    int32_t recordsAt = 0;
    CHAN* chan = nullptr;  // accepted; null: the answer changes nothing
};

// The line of a read or update answer as it is taken (the database read
// shows the open serial unsigned).
const char16_t* AnswerLine(uint8_t code) {
    return code == 52 ? u"%s %s Id=%u Stat=%d" : u"%s %s Id=%d Stat=%d";
}

// The line of the records an answer brought: the first and the last record's
// time (the 10-byte form's in the link's convention, with its letter), the
// count and the bytes of a record as carried.
void RecordsLine(const char* name, CHAN* chan, const uint8_t* answer, const RecordAnswer& r, int32_t count) {
    if (!NetGateOpen(NetGate::kV, chan)) return;
    const uint8_t* first = answer + r.recordsAt;
    const uint8_t* last = first + static_cast<size_t>(count - 1) * static_cast<size_t>(r.form.carried);
    const std::string first_text = ArcTimeToTextA(RecordTime(answer[0], first));
    const std::string last_text = ArcTimeToTextA(RecordTime(answer[0], last));
    NetMsgHelper line('M', "Rcv", chan);
    if (answer[0] == 36 || answer[0] == 33) {
        const std::string letter = ConventionLetter(LinkConventionOf(chan));
        line.Log(u"%s %s First=%hs%hs Last=%hs%hs (%d*%d B)", name, ChanName(chan), first_text, letter,
                 last_text, letter, count, r.form.carried);
    } else {
        line.Log(u"%s %s First=%hs Last=%hs (%d*%d B)", name, ChanName(chan), first_text, last_text, count,
                 r.form.carried);
    }
}

// Takes a read answer (update: an update answer) apart and checks it before
// it touches a channel; false when it is refused (the walk ends and the
// group re-links).
bool TakeRecordAnswer(const char* name, bool update, GrpNet* grp, const uint8_t* answer, int32_t room,
                      int32_t* length, RecordAnswer* r) {
    auto refuse = [&](const char* why) {
        Malformed(grp, name, why, length);
        return false;
    };
    if (*length > room) return refuse("cut short");
    r->received = I16(answer, 2);
    if (update) r->index = Field<int32_t>(answer, 4);
    r->count = I16(answer, update ? 8 : 4);
    r->tag = Field<ChanTag>(answer, update ? 10 : 6);
    r->form = FormOf(answer, r->tag);
    const RecordForm& f = r->form;
    if (f.carried > f.wanted) return refuse("records wider than the variable's");
    if (r->count < 0 || r->count > f.block) return refuse("record count beyond the block");
    if (r->index < 0 || r->index > f.block) return refuse("index beyond the block");
    r->recordsAt = *length;
    *length += r->count * f.carried;
    if (*length > room) return refuse("records cut short");
    r->chan = AcceptedChan(grp, r->tag, AnswerLine(answer[0]), name, r->received);
    if (r->chan != nullptr && NetGateOpen(NetGate::kV, r->chan)) {
        NetMsgHelper line('M', "Rcv", r->chan);
        if (answer[0] == 65 || answer[0] == 97) {
            line.Log(u"%s %s Id=%d Stat=%d Recs=%d From=%d", name, ChanName(r->chan),
                     static_cast<int32_t>(r->tag.openCount), static_cast<int32_t>(r->received), r->count, r->index);
        } else {
            line.Log(AnswerLine(answer[0]), name, ChanName(r->chan), static_cast<int32_t>(r->tag.openCount),
                     static_cast<int32_t>(r->received));
        }
    }
    return true;
}

}  // namespace

// The read question: from the position the channel asks for (52 also up to
// its end time), a block of records at most.
int32_t NetXReadCmd::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    const int16_t count = static_cast<int16_t>(BlockAsked(form, chan));
    StartRecordQuestion(chan, buf, code);
    const bool db = form.records.format == 0;
    if (db) chan->SeekDone = 0;
    const uint32_t begin = LinkTimeOrZero(chan, chan->RemoteSeekTime);
    const uint32_t end = db ? LinkTimeOrZero(chan, chan->RemoteReadTime) : 0;
    PutU32(buf + 6, begin);
    PutU32(buf + 10, end);
    PutU16(buf + 14, static_cast<uint16_t>(count));
    if (NetGateOpen(NetGate::kT, chan)) {
        // Each time as the channel holds it (with its letter), then as sent.
        const std::string letter = ConventionLetter(LinkConventionOf(chan));
        if (db) {
            NetMsgHelper('C', "Snd", chan)
                .Log(u"QX_DBREAD %s Beg=%hs->%hs%hs End=%hs->%hs%hs Recs=%d SrvChan=%8.8X", ChanName(chan),
                     chan->RemoteSeekTime.Text(), ArcTimeToTextA(begin), letter, chan->RemoteReadTime.Text(),
                     ArcTimeToTextA(end), letter, static_cast<int32_t>(count), chan->RemoteHandle);
        } else {
            NetMsgHelper('C', "Snd", chan)
                .Log(u"%s %s Beg=%hs->%hs%hs End=%hs Recs=%d SrvChan=%8.8X", form.line, ChanName(chan),
                     chan->RemoteSeekTime.Text(), ArcTimeToTextA(begin), letter, "0", static_cast<int32_t>(count),
                     chan->RemoteHandle);
        }
    }
    // Later reads go on from the server channel's position.
    if (db) chan->RemoteSeekTime = UniTime{0, kConvUTC};
    HandleAndTag(chan, buf, 16, length);
    return kExecDone;
}

// The read answer: a block of records from the start.
int32_t NetXReadCmd::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    RecordAnswer r;
    if (!TakeRecordAnswer(form.line, false, grp, answer, room, length, &r) || r.chan == nullptr) return kExecDone;
    CHAN* chan = r.chan;
    if (BeforeSeek(chan, r.tag.sequence)) return kExecDone;
    const int16_t received = r.received;
    const bool db = DbForm(answer[0]);
    const int16_t status = !db && TakesRecords(received) ? 0 : received;
    const bool newest = chan->QuestionCounter == chan->AnsweredSequence;
    chan->PositionStatus = status;
    chan->BufferedCount = static_cast<uint16_t>(r.count);
    chan->NetBurstOpen = 0;
    AnswerTaken(chan, r.tag);
    chan->LastBlock = db && r.count < r.form.block && status == kChanAfterEnd ? 1 : 0;
    if (db && chan->Buf) chan->BlockStale = 0;
    if ((db ? status >= 0 : status == 0) && r.count > 0) {
        if (chan->Kind == 1 && chan->RequestState == 0 && chan->NetQueue == nullptr && newest)
            chan->Current.time = RecordTime(answer[0], answer + r.recordsAt);
        CopyRecords(chan, answer + r.recordsAt, 0, r.count, r.form.wanted, r.form.carried);
        RecordsLine(form.line, chan, answer, r, r.count);
    } else {
        if (db) chan->BufferedCount = 0;
        chan->PendingStatus = received;
    }
    return kExecDone;
}

// The update question: a subscription of a block of records.
int32_t NetXUpdateCmd::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    const int32_t limit = BlockAsked(form, chan);
    StartRecordQuestion(chan, buf, code);
    PutU32(buf + 6, static_cast<uint32_t>(limit));
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Snd", chan)
            .Log(u"%s %s Recs=%d SrvChan=%8.8X", form.line, ChanName(chan), limit, chan->RemoteHandle);
    HandleAndTag(chan, buf, 10, length);
    return kExecDone;
}

// The update answer, also every later update of the subscription: records
// into the block at their index.
int32_t NetXUpdateCmd::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) {
    RecordAnswer r;
    if (!TakeRecordAnswer(form.line, true, grp, answer, room, length, &r)) return kExecDone;
    CHAN* chan = r.chan;
    // Only the answer to the newest question counts.
    if (chan == nullptr || r.tag.sequence != static_cast<uint16_t>(chan->QuestionCounter) ||
        BeforeSeek(chan, r.tag.sequence))
        return kExecDone;
    const RecordForm& f = r.form;
    int16_t received = r.received;
    int32_t count = r.count;
    const bool db = DbForm(answer[0]);
    if (received == 1) received = 3;
    chan->PositionStatus = !db && TakesRecords(received) ? 0 : received;
    if (r.index + count > f.block) {
        LogMessage(kLevelError1, "Too many records (%d + %d) received in %s", r.index, count, form.line);
        count = f.block - r.index;
    }
    chan->BufferedCount = static_cast<uint16_t>(r.index + count);
    AnswerTaken(chan, r.tag);
    chan->LastBlock = 0;
    // A burst cut by the stream's room: the rest may come in the next
    // stream without a question (or not at all, from a server that ends the
    // subscription there).
    const bool cut_short =
        !db && TakesRecords(received) && received != kChanAfterEnd && chan->BufferedCount < f.block;
    chan->NetBurstOpen = cut_short ? 1 : 0;
    if (db && chan->Buf) chan->BlockStale = 0;
    if (db ? received >= 0 : TakesRecords(received)) {
        if (chan->BufferedCount < f.block && received == kChanAfterEnd) chan->LastBlock = 1;
        if (count > 0) {
            CopyRecords(chan, answer + r.recordsAt, r.index, count, f.wanted, f.carried);
            RecordsLine(form.line, chan, answer, r, count);
        }
    } else {
        chan->PendingStatus = received;
    }
    return kExecDone;
}

int32_t NetXCmdUpdStop::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    buf[0] = code;
    if (NetGateOpen(NetGate::kT, chan))
        NetMsgHelper('C', "Snd", chan).Log(u"QX_UPDSTOP %s SrvChan=%8.8X", ChanName(chan), chan->RemoteHandle);
    HandleAndTag(chan, buf, questionHeaderSize, length);
    return kExecDone;
}

}  // namespace kelda
