/*
 * Provides the archive network's shared plumbing: bounds-checked reading of received bytes, fixed
 * 16-byte and space-padded name fields, and tables that give variables and channels 32-bit tag
 * ids. It also keeps a 256-entry table of NetCmd objects, steps the server through one question at
 * a time, walks the answers of a received record on the client side, gates log lines by the
 * diagnostic settings, and waits on link completions. NetCmdTableInit must fill the command table
 * before NetServerStep or NetClientWalk look codes up. Both then measure each packet through the
 * command's QuestionLength/AnswerLength before handing it to Execute or ReadAnswer. All tag tables
 * share one mutex.
 */
#include "network/Net.h"

#include <array>
#include <unordered_map>

#include "api/Chan.h"
#include "common/Printable.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "network/Cli.h"
#include "network/GrpLink.h"
#include "network/NetCmds.h"
#include "network/Server.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Kelnum.h"
#include "storage/Xdos.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"
#include "variables/VarGone.h"

namespace kelda {

// --- Received bytes -----------------------------------------------------------------

int32_t PacketIn::TextLength(size_t offset) const {
    // Returns the length of the NUL-terminated text at offset, or -1 when the offset is past the
    // end or no zero byte comes before size_; an offset equal to size_ searches zero bytes and so
    // gives -1.
    if (offset > size_) return -1;
    const void* zero = std::memchr(data_ + offset, 0, size_ - offset);
    if (zero == nullptr) return -1;
    return static_cast<int32_t>(static_cast<const uint8_t*>(zero) - (data_ + offset));
}

// --- Name fields ----------------------------------------------------------------------

void PutNameField(uint8_t* field, std::string_view name) {
    // Takes at most 16 bytes. If the name is longer and the first dropped byte is a UTF-8
    // continuation byte (10xxxxxx), n backs up to that sequence's lead byte, so the whole
    // character is dropped.
    size_t n = std::min<size_t>(name.size(), 16);
    // Never cut inside a UTF-8 sequence.
    if (n < name.size()) {
        while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) --n;
    }
    // Zero-filling first leaves the rest of the field zero; a name of exactly 16 bytes has no
    // terminator.
    std::memset(field, 0, 16);
    std::memcpy(field, name.data(), n);
}

std::string NameFieldText(const uint8_t* field) {
    // Stops at the first zero or after 16 bytes, matching PutNameField's unterminated full field.
    size_t n = 0;
    while (n < 16 && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

std::string LinkNameToStr(const uint8_t* field, size_t size) {
    // Reads at most 128 bytes and stops at the first zero. It then trims leading and trailing
    // spaces; a field that is empty or all spaces gives an empty string.
    size = std::min<size_t>(size, 128);
    size_t n = 0;
    while (n < size && field[n] != 0) ++n;
    std::string s(reinterpret_cast<const char*>(field), n);
    const size_t begin = s.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return s.substr(begin, s.find_last_not_of(' ') - begin + 1);
}

std::u16string LinkNameToStrW(const uint8_t* field, size_t size) {
    // The same trimmed text as LinkNameToStr, converted to UTF-16.
    return platform::Utf8ToUtf16(LinkNameToStr(field, size));
}

std::string LinkNameToStrNoDot(const uint8_t* field, size_t size) {
    // Removes only one trailing dot, and only after the spaces are trimmed.
    std::string s = LinkNameToStr(field, size);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::string LinkRecordText(PacketIn record) {
    // Builds "id:name\name" from the 16-bit id at offset 1 and the names at offsets 8 and 40. A
    // failed Get leaves the id at 0, and a name whose 16 bytes are not all present shows as empty.
    uint16_t id = 0;
    record.Get(1, &id);
    auto name = [&](size_t offset) {
        return record.Has(offset, 16) ? Printable(LinkNameToStr(record.Data() + offset))
                                      : std::string();
    };
    return std::to_string(id) + ":" + name(8) + "\\" + name(40);
}

// --- Tag id tables ------------------------------------------------------------------------

namespace {

// Two-way maps for variables and channels, fed by a single id counter, so a variable and a channel
// never share an id. Channel entries also record the ChanVer they were issued for.
struct TagTables {
    std::mutex mu;
    uint32_t next = 1;
    std::unordered_map<uint32_t, VAR*> vars;
    std::unordered_map<VAR*, uint32_t> var_ids;
    struct ChanUse {
        uint32_t id;
        uint32_t ver;
    };
    std::unordered_map<uint32_t, ChanRef> chans;
    std::unordered_map<CHAN*, ChanUse> chan_ids;

    // Skips 0 when the counter wraps, so 0 is never issued; callers use 0 for "no object".
    uint32_t NewId() {
        const uint32_t id = next++;
        if (next == 0) next = 1;
        return id;
    }
};

TagTables& Tags() {
    // Allocated once and never deleted, so the tables stay usable while static objects are being
    // destroyed at exit.
    static TagTables* t = new TagTables;
    return *t;
}

}  // namespace

uint32_t VarTagId(VAR* var) {
    if (var == nullptr) return 0;
    // A variable that goes leaves the table: its id names nothing then.
    static const bool forget = (SetVarGoneHook(&ForgetVarTag), true);
    (void)forget;
    TagTables& t = Tags();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.var_ids.find(var);
    if (it != t.var_ids.end()) return it->second;
    // A variable without an id gets the next one, recorded in both directions so VarOfTagId can
    // find it.
    const uint32_t id = t.NewId();
    t.var_ids[var] = id;
    t.vars[id] = var;
    return id;
}

VAR* VarOfTagId(uint32_t id) {
    TagTables& t = Tags();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.vars.find(id);
    return it == t.vars.end() ? nullptr : it->second;
}

// Drops both directions; a variable that never had an id is ignored.
void ForgetVarTag(VAR* var) {
    TagTables& t = Tags();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.var_ids.find(var);
    if (it == t.var_ids.end()) return;
    t.vars.erase(it->second);
    t.var_ids.erase(it);
}

uint32_t ChanTagId(CHAN* chan) {
    if (chan == nullptr) return 0;
    TagTables& t = Tags();
    std::lock_guard<std::mutex> g(t.mu);
    // A channel whose ChanVer changed since its id was issued is treated as a new use. The old id
    // is removed from chans, so ChanOfTagId of the old id returns null, and a fresh id is issued.
    const uint32_t ver = chan->ChanVer.load();
    auto it = t.chan_ids.find(chan);
    if (it != t.chan_ids.end()) {
        if (it->second.ver == ver) return it->second.id;
        t.chans.erase(it->second.id);  // the earlier use's id names nothing now
    }
    const uint32_t id = t.NewId();
    ChanRef ref;
    ref.Set(chan);
    t.chans[id] = ref;
    t.chan_ids[chan] = TagTables::ChanUse{id, ver};
    return id;
}

bool ChanTagIdIssued(uint32_t id) {
    TagTables& t = Tags();
    std::lock_guard<std::mutex> g(t.mu);
    // True for any id the counter has already passed, even when its entry has since been dropped.
    // This tells a stale id apart from one never issued.
    return id != 0 && id < t.next;
}

CHAN* ChanOfTagId(uint32_t id) {
    TagTables& t = Tags();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.chans.find(id);
    // Null for an id not in the table; otherwise whatever the stored ChanRef yields.
    return it == t.chans.end() ? nullptr : it->second.Get();
}

// --- Command table ------------------------------------------------------------------------

namespace {

// Indexed by the whole one-byte command code. After NetCmdTableInit no entry is null.
std::array<NetCmd*, 256> g_table{};

std::string GroupName(const GrpNet* grp) {
    return grp != nullptr && grp->Owner() != nullptr ? grp->Owner()->NameA() : std::string();
}

std::string CliText(const CLI* cli) {
    return cli != nullptr ? cli->LogText() : std::string();
}

}  // namespace

// Each command object enters the table as soon as it is constructed.
NetCmd::NetCmd(uint8_t code_, const char* name_, int32_t question_header, int32_t answer_header,
               int32_t tag_length, uint8_t utf8_name)
    : code(code_),
      name(name_),
      questionHeaderSize(question_header),
      answerHeaderSize(answer_header),
      tagLength(tag_length),
      utf8Name(utf8_name) {
    Register();
}

void NetCmd::Register() {
    // The first object registered for a code keeps it. A different object for the same code is
    // logged and ignored, and registering the same object again changes nothing.
    if (g_table[code] == nullptr) {
        g_table[code] = this;
    } else if (g_table[code] != this) {
        LogMessage(kLevelError, "Command object %s[%u] already defined!", name,
                   static_cast<uint32_t>(code));
    }
}

NetCmd* NetCmdAt(uint8_t code) {
    return g_table[code];
}

int32_t NetCmd::ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) {
    NetMsgHelper('E', "Snd", chan)
        .Log(u"! Unknown variable command %2.2X for %s", static_cast<uint32_t>(buf[0]),
             ChanName(chan));
    *length = 0;
    // kExecNoBody makes NetServerStep drop the rest of the received stream, since the next
    // question's start cannot be found.
    return kExecNoBody;
}

int32_t NetCmd::VarCmdToBuf(VAR* var, uint8_t* buf, int32_t, int32_t* length) {
    NetMsgHelper('E', "Snd", var)
        .Log(u"! Unknown variable command %2.2X for %s", static_cast<uint32_t>(buf[0]),
             VarDescr(var));
    *length = 0;
    return kExecNoBody;
}

int32_t NetCmd::ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t, int32_t*) {
    NetMsgHelper('E', "Rcv", grp)
        .Log(u"! %s: Unknown answer %2.2X", GroupName(grp), static_cast<uint32_t>(answer[0]));
    return kExecNoBody;
}

int32_t NetCmd::Execute(CLI* cli, uint8_t* question, int32_t, int32_t* q_length, uint8_t*,
                        int32_t, int32_t* a_length) {
    NetMsgHelper('E', "Srv", cli)
        .Fault(u"! %s Unknown command %2.2X", CliText(cli), static_cast<uint32_t>(question[0]));
    *q_length = 1;
    *a_length = 0;
    return kExecNoBody;
}

int32_t NetCmd::QuestionLength(PacketIn question) const {
    // Adds up the header (at least the code byte), the tag, whose length is byte 1 and must be at
    // least tagLength, and a NUL-terminated name. Example: header 4, tag byte 8, name "ab" gives
    // 4+8=12, plus 2+1 is 15; the result is 15 only if 15 bytes are present, else -1.
    int32_t n = std::max<int32_t>(questionHeaderSize, 1);
    if (tagLength > 0) {
        uint8_t tag = 0;
        if (!question.Get(1, &tag) || tag < tagLength) return -1;
        n += tag;
    }
    if (utf8Name != 0) {
        const int32_t text = question.TextLength(static_cast<size_t>(n));
        if (text < 0) return -1;
        n += text + 1;
    }
    return question.Has(0, static_cast<size_t>(n)) ? n : -1;
}

int32_t NetCmd::AnswerLength(PacketIn packet, bool exact_tag) const {
    // Answer header plus the tag length read from byte 1 of the packet: the question on the
    // server, the answer on the client. With exact_tag the tag must equal tagLength. It does not
    // check that the bytes are present; callers compare with the room.
    int32_t n = answerHeaderSize;
    if (tagLength > 0) {
        uint8_t tag = 0;
        if (!packet.Get(1, &tag) || tag < tagLength || (exact_tag && tag != tagLength)) return -1;
        n += tag;
    }
    return n;
}

int32_t NetCmd::QuestionSize(std::string_view utf8_name) const {
    // Size of a question being built: it counts tagLength, not a received tag byte, plus the name
    // and its NUL.
    return questionHeaderSize + tagLength +
           (utf8Name != 0 ? static_cast<int32_t>(utf8_name.size()) + 1 : 0);
}

void NetCmd::CopyTag(uint8_t* answer, const uint8_t* question) const {
    // Copies the code, and for tagged commands the tag-length byte and the tag itself, from behind
    // the question header to behind the answer header. The answer must have room for
    // answerHeaderSize plus question[1], which NetServerStep checks through AnswerLength.
    answer[0] = question[0];
    if (tagLength > 0) {
        answer[1] = question[1];
        std::memmove(answer + answerHeaderSize, question + questionHeaderSize, question[1]);
    }
}

// --- Commands of the framework ----------------------------------------------------------

namespace {

class NetCmdEnd final : public NetCmd {
public:
    NetCmdEnd() : NetCmd(0, "END", 0, 0, 0, 0) {}
    // A length of 0 makes NetClientWalk stop and treat the rest of the record as ended.
    int32_t ReadAnswer(GrpNet* grp, const uint8_t*, int32_t, int32_t* length) override {
        if (NetGateOpen(NetGate::kN, CurrentNetSwitches(), true))
            NetMsgHelper('M', "Rcv", grp).Log(u"End of answers");
        *length = 0;
        return kExecNoQuestion;
    }
    int32_t Execute(CLI*, uint8_t*, int32_t, int32_t*, uint8_t*, int32_t, int32_t*) override {
        // kExecNoRoom makes NetServerStep leave the question unconsumed.
        return kExecNoRoom;
    }
};

class NetCmdBufFree final : public NetCmd {
public:
    NetCmdBufFree() : NetCmd(32, "A_BUFFREE", 1, 1, 0, 0) {}
    // Marks the group's server ready for the next question; if data was asked for meanwhile, the
    // request is sent again.
    int32_t ReadAnswer(GrpNet* grp, const uint8_t*, int32_t, int32_t* length) override {
        *length = 1;
        if (NetGateOpen(NetGate::kN, CurrentNetSwitches(), true))
            NetMsgHelper('M', "Rcv", grp).Log(u"A_BUFFREE Grp=%s SrvReady:=1", GroupName(grp));
        if (grp == nullptr) return kExecDone;
        grp->questionSent = 0;
        grp->serverReady = 1;
        if (grp->dataRequested != 0) grp->RequestData();
        return kExecDone;
    }
};

class NetCmdUnknown final : public NetCmd {
public:
    // Put into every empty table entry by NetCmdTableInit. Its two-byte answer echoes the code
    // that was not understood.
    NetCmdUnknown() : NetCmd(255, "A_UNKNOWN", 1, 2, 0, 0) {}
    int32_t Execute(CLI* cli, uint8_t* question, int32_t, int32_t*, uint8_t* answer, int32_t,
                    int32_t*) override {
        NetMsgHelper('E', "Srv", cli)
            .Fault(u"%s Unknown command %2.2X", CliText(cli), static_cast<uint32_t>(question[0]));
        answer[0] = 255;
        answer[1] = question[0];
        // kExecUnknown makes NetServerStep drop the rest of the stream.
        return kExecUnknown;
    }
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t, int32_t*) override {
        const uint8_t asked = answer[1];
        // The name is shown only if a real object holds the asked code. An entry filled with this
        // object carries code 255 and so shows no name.
        const NetCmd* held = NetCmdAt(asked);
        NetMsgHelper('E', "Rcv", grp)
            .Log(u"A_UNKNOWN Cmd=%2.2X(%s)", static_cast<uint32_t>(asked),
                 held != nullptr && held->code == asked ? held->name : "");
        return kExecDone;
    }
};

class NetCmdNull final : public NetCmd {
public:
    // A one-byte question answered by a one-byte answer, with no other effect.
    NetCmdNull() : NetCmd(99, "Q_NULL", 1, 1, 0, 0) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t, int32_t* length) override {
        buf[0] = 99;
        *length = 1;
        if (NetGateOpen(NetGate::kT, chan)) NetMsgHelper('C', "Snd", chan).Log(u"Q_NULL %s", ChanName(chan));
        return kExecDone;
    }
    int32_t VarCmdToBuf(VAR* var, uint8_t* buf, int32_t, int32_t* length) override {
        buf[0] = 99;
        *length = 1;
        if (NetGateOpen(NetGate::kT, var)) NetMsgHelper('C', "Snd", var).Log(u"Q_NULL %s", VarDescr(var));
        return kExecDone;
    }
    int32_t ReadAnswer(GrpNet*, const uint8_t*, int32_t, int32_t* length) override {
        *length = 1;
        return kExecDone;
    }
    int32_t Execute(CLI*, uint8_t*, int32_t, int32_t* q_length, uint8_t* answer, int32_t,
                    int32_t* a_length) override {
        answer[0] = 99;
        *q_length = 1;
        *a_length = 1;
        return kExecDone;
    }
};

std::vector<NetCmd*>& Made() {
    // Owns every command object across restarts; never freed.
    static std::vector<NetCmd*>* made = new std::vector<NetCmd*>;
    return *made;
}

}  // namespace

void NetCmdTableInit() {
    // Objects are created only on the first call, and NetCmdTableInit must stay the first caller.
    // Because the first registration wins, the three built-ins listed first keep their codes
    // against MakeNetCommands' objects. NetCmdUnknown is pushed last so that made.back() is it.
    g_table.fill(nullptr);
    std::vector<NetCmd*>& made = Made();
    if (made.empty()) {
        made.push_back(new NetCmdNull);
        made.push_back(new NetCmdEnd);
        made.push_back(new NetCmdBufFree);
        MakeNetCommands(&made);
        made.push_back(new NetCmdUnknown);
    } else {
        // A new start: the objects of the first one take their entries again.
        for (NetCmd* c : made) c->Register();
    }
    // Every code with no command answers A_UNKNOWN.
    NetCmd* unknown = made.back();
    for (NetCmd*& entry : g_table)
        if (entry == nullptr) entry = unknown;
}

void ClassicHeaderToBuf(uint8_t* buf, CHAN* chan, uint16_t chan_id) {
    // The counter is raised before it is written, so a channel's first question carries 1. Only
    // its low 16 bits go on the wire.
    ++chan->QuestionCounter;
    ClassicHeader h{buf[0], chan_id, chan->OpenSerial, static_cast<uint16_t>(chan->QuestionCounter)};
    std::memcpy(buf, &h, sizeof h);
}

int32_t VarTagToBuf(uint8_t* buf, VAR* var) {
    // Writes the variable's tag id, issuing one if needed, and returns the bytes written.
    const VarTag tag{VarTagId(var)};
    std::memcpy(buf, &tag, sizeof tag);
    return static_cast<int32_t>(sizeof tag);
}

int32_t ChanTagToBuf(uint8_t* buf, CHAN* chan) {
    // Also raises the channel's question counter. Type code and size are 0 when the channel has no
    // variable or the variable has no type.
    ++chan->QuestionCounter;
    const KeldaTypeClass* type = chan->Var != nullptr ? chan->Var->ValueType() : nullptr;
    const ChanTag tag{ChanTagId(chan), chan->OpenSerial,
                      static_cast<uint16_t>(chan->QuestionCounter),
                      static_cast<uint8_t>(type != nullptr ? type->Code() : 0),
                      static_cast<uint8_t>(type != nullptr ? type->Size() : 0)};
    std::memcpy(buf, &tag, sizeof tag);
    return static_cast<int32_t>(sizeof tag);
}

// --- Server step and client walk ----------------------------------------------------------

int32_t NetServerStep(CLI* cli, NetStepBuffers* b) {
    // A zero code marks the end of the questions in the received buffer.
    if (b->readPos >= b->receivedLength || b->received[b->readPos] == 0) return kExecNoQuestion;
    uint8_t* question = b->received + b->readPos;
    const int32_t q_room = b->receivedLength - b->readPos;
    const PacketIn in(question, static_cast<size_t>(q_room));
    // The rewrite is done in place, so the A_UNKNOWN echo and CopyTag both see 66.
    if (question[0] == 2) question[0] = 66;  // answered in the Q_TOPEN layout
    NetCmd* cmd = NetCmdAt(question[0]);
    int32_t q_length = cmd->QuestionLength(in);
    int32_t a_length = q_length < 0 ? -1 : cmd->AnswerLength(in);
    // Malformed means the question cannot be measured, or its answer could not fit even behind an
    // empty send buffer's stream header and the 2 bytes kept at the end. The whole rest of the
    // input is then skipped.
    if (q_length < 0 || a_length < 0 || kStreamHeader + a_length + 2 >= b->sendCapacity) {
        NetMsgHelper('E', "Srv", cli)
            .Log(u"%s Malformed question %2.2X (%d bytes left of %d): rest dropped", CliText(cli),
                 static_cast<uint32_t>(question[0]), q_room, b->receivedLength);
        b->readPos = b->receivedLength;
        return kExecMalformed;
    }
    // The answer could fit, but not now. Example: capacity 100, writePos 90, answer 10 gives 100
    // <= 102, so nothing is consumed and the caller must flush first.
    if (b->sendCapacity <= b->writePos + a_length + 2) return kExecNoRoom;
    uint8_t* answer = b->send + b->writePos;
    // Room for the answer, keeping the last 2 bytes free as the checks above do.
    const int32_t a_room = b->sendCapacity - b->writePos - 2;
    cmd->CopyTag(answer, question);
    const int32_t result = cmd->Execute(cli, question, q_room, &q_length, answer, a_room, &a_length);
    // The command found too little room behind its header: the question
    // stays where it is for the next stream.
    if (result == kExecNoRoom) return kExecNoRoom;
    // A body that claims more than it had is held to what there is.
    q_length = std::clamp<int32_t>(q_length, 1, q_room);
    a_length = std::clamp<int32_t>(a_length, 0, a_room);
    // At least one byte is consumed, so the loop always moves forward.
    b->readPos += q_length;
    b->writePos += a_length;
    // What follows an unknown code or a code without a body cannot be
    // found: its length is not known.
    if (result == kExecUnknown || result == kExecNoBody) b->readPos = b->receivedLength;
    return result;
}

bool IsBlockAnswer(uint8_t code) {
    // The codes whose answer carries a classic block.
    return code == 2 || code == 8 || code == 16 || code == 48 || code == 66;
}

bool NetClientWalk(GrpNet* grp, const uint8_t* record, int32_t length) {
    // Answers begin after the stream header. Each is measured with exact_tag and then dispatched
    // to its command's ReadAnswer, which may set the length it used.
    int32_t pos = kStreamHeader;
    while (pos < length) {
        const int32_t room = length - pos;
        const uint8_t* answer = record + pos;
        NetCmd* cmd = NetCmdAt(answer[0]);
        int32_t a_length = cmd->AnswerLength(PacketIn(answer, static_cast<size_t>(room)), true);
        // A classic block answer's declared length is its largest (a whole
        // block): its reader measures the bytes it carries.
        if (a_length > room && IsBlockAnswer(answer[0])) a_length = room;
        if (a_length >= 0 && a_length <= room) {
            cmd->ReadAnswer(grp, answer, room, &a_length);
            // The merge workers are woken after each answer read, including the end marker.
            if (Hooks().merge_wake != nullptr) Hooks().merge_wake();
            if (a_length == 0) return true;
            if (a_length > 0 && a_length <= room) {
                pos += a_length;
                continue;
            }
        }
        NetMsgHelper('E', "Rcv", grp)
            .Log(u"! %s: Answer %2.2X at %d does not fit the %d bytes received", GroupName(grp),
                 static_cast<uint32_t>(answer[0]), pos, length);
        // A record that cannot be walked is not trusted further: the group is marked to link
        // again.
        if (grp != nullptr) grp->MarkRelink();
        return false;
    }
    return true;
}

// --- Log lines ------------------------------------------------------------------------------

NetSwitches CurrentNetSwitches() {
    // Read from the settings on every call, so a change applies to the next log line.
    NetSwitches s;
    s.netDiag = Settings().net_diag.Get() != 0;
    s.netDebug = Settings().net_debug.Get() != 0;
    s.chanDiag = Settings().chan_diag.Get() != 0;
    return s;
}

bool NetGateOpen(NetGate gate, const NetSwitches& s, bool traced) {
    // kN opens only for net_diag. kT also opens for chan_diag, and for net_debug when traced. kV
    // opens for net_diag, and for net_debug or chan_diag only when traced.
    switch (gate) {
        case NetGate::kN:
            return s.netDiag;
        case NetGate::kT:
            return s.netDiag || s.chanDiag || (s.netDebug && traced);
        case NetGate::kV:
            return s.netDiag || ((s.netDebug || s.chanDiag) && traced);
    }
    return false;
}

bool NetGateOpen(NetGate gate, const VAR* var) {
    // A null variable counts as traced.
    return NetGateOpen(gate, CurrentNetSwitches(), var == nullptr || var->DebugSwitch());
}

bool NetGateOpen(NetGate gate, const CHAN* chan) {
    return NetGateOpen(gate, chan != nullptr ? chan->Var : nullptr);
}

NetMsgHelper::NetMsgHelper(char kind, const char* side, const GrpNet* grp)
    : kind_(kind), side_(side) {
    if (grp != nullptr) detail_ = Printable(grp->ServerName());
}

NetMsgHelper::NetMsgHelper(char kind, const char* side, const CLI* cli)
    : kind_(kind), side_(side), cli_(cli) {
    if (cli != nullptr) detail_ = cli->LogText();
}

NetMsgHelper::NetMsgHelper(char kind, const char* side, const VAR* var) : kind_(kind), side_(side) {
    if (var != nullptr) detail_ = Printable(var->GetGroupText());
}

NetMsgHelper::NetMsgHelper(char kind, const char* side, const CHAN* chan)
    : kind_(kind), side_(side) {
    if (chan != nullptr) detail_ = Printable(ChanServerName(chan));
}

std::string NetMsgHelper::Line(const std::string& message) const {
    // Lines read "side(detail): message".
    return side_ + "(" + detail_ + "): " + message;
}

void NetMsgHelper::Write(const std::string& message) const {
    // Kinds 'M' and 'C' go only to the log at stack level; the others are posted at info level.
    if (kind_ == 'M' || kind_ == 'C') {
        WriteLog(kLevelStack, Line(message));
    } else {
        PostMessage(kLevelInfo, Line(message));
    }
}

void NetMsgHelper::WriteFault(const std::string& message) const {
    // Without a client the fault is an ordinary line. With one, it is noted in that client's
    // faults, which for 'M' and 'C' go to the log only.
    if (cli_ == nullptr) {
        Write(message);
        return;
    }
    const bool log_only = kind_ == 'M' || kind_ == 'C';
    cli_->Faults().Note(Line(message), log_only ? ClientFaults::Sink::kLog : ClientFaults::Sink::kPanelAndLog,
                        log_only ? kLevelStack : kLevelInfo);
}

// --- Link waits -----------------------------------------------------------------------------

std::shared_ptr<LinkCall> LinkCall::Make(std::shared_ptr<platform::Event> event,
                                         const uint8_t* message, size_t length) {
    // The Handle passed to the link library holds the static Set and a pointer back to this call,
    // so Set can find the call from the event pointer alone. The message bytes are copied into the
    // call.
    std::shared_ptr<LinkCall> call(new LinkCall());
    call->handle_.set = &LinkCall::Set;
    call->handle_.owner = call.get();
    if (message != nullptr) call->message_.assign(message, message + length);
    call->event_ = std::move(event);
    return call;
}

bool LinkCall::Completed() const {
    std::lock_guard<std::mutex> g(mu_);
    return completed_;
}

void LinkCall::Taken() {
    std::lock_guard<std::mutex> g(mu_);
    // While the link library holds the handle, this self-reference keeps the call alive; Set or
    // NotTaken releases it.
    self_ = shared_from_this();
}

void LinkCall::NotTaken() {
    // Declared before the lock guard, so the guard is destroyed first. The mutex is then unlocked
    // before the last reference can destroy the call that owns it.
    std::shared_ptr<LinkCall> keep;
    std::lock_guard<std::mutex> g(mu_);
    keep.swap(self_);
}

void LinkCall::Set(BrlinkEvent* e) {
    LinkCall* call = static_cast<Handle*>(e)->owner;
    // keep also holds the call alive until event_ has been set below.
    std::shared_ptr<LinkCall> keep;  // the last owner may be this completion
    {
        std::lock_guard<std::mutex> g(call->mu_);
        call->completed_ = true;
        keep.swap(call->self_);
    }
    if (call->event_) call->event_->Set();
}

uint32_t WaitForLinkEvent(const char* owner, PacketIn record, platform::Event* event,
                          uint32_t timeout_ms) {
    if (event == nullptr) {
        LogInfo("WAIT: %s(%s(%s)) failed", "WaitForEvent", owner, LinkRecordText(record));
        return kWaitFailed;
    }
    // Waits in slices of at most 1000 ms, so a stop phase of 3 or more ends the wait within about
    // a second. Example: a 2500 ms timeout waits 1000, 1000 and then 500. The unsigned tick
    // differences stay right when the tick count wraps.
    const uint32_t start = platform::GetTickCount();
    const bool limited = timeout_ms != platform::kInfinite;
    for (;;) {
        uint32_t slice = 1000;
        if (limited) {
            const uint32_t waited = platform::GetTickCount() - start;
            const uint32_t left = waited >= timeout_ms ? 0 : timeout_ms - waited;
            slice = std::min<uint32_t>(slice, left);
        }
        if (event->Wait(slice)) return kWaitObject0;
        if (limited && platform::GetTickCount() - start >= timeout_ms) break;
        if (StopPhase() >= 3) break;
    }
    LogInfo("WAIT: %s(%s(%s)) time-out", "WaitForEvent", owner, LinkRecordText(record));
    return kWaitTimeout;
}

uint32_t WaitForLinkEventLoop(const char* owner, PacketIn record, platform::Event* event,
                              uint32_t timeout_ms) {
    // Time-outs are retried until stopping begins; a success or failure returns at once.
    for (;;) {
        const uint32_t result = WaitForLinkEvent(owner, record, event, timeout_ms);
        // Once stopping has begun nobody may wait on: phase 1 itself waits
        // for the server to go.
        if (result != kWaitTimeout || StopPhase() >= 1) return result;
    }
}

namespace {

// The link started for the archive's network. A link buffer shorter than
// one answer of the largest command serves no read: the link is told the
// least first, and says so itself of a BRLINK_BUFFER below it.
uint16_t StartNetworkLink() {
    static_assert(kMinBufferLength == GrpLink::kMinBufferLength,
                  "client and server need one least buffer");
    // The least buffer is set before the link library is started.
    XLinkLeastBuffer(kMinBufferLength);
    return XLinkLibrary();
}

}  // namespace

void InstallNetworkHooks() {
    // Installs only hooks not already set, so ones installed earlier are kept. The network server
    // is installed on every call.
    if (Hooks().net_cmd_table_init == nullptr) Hooks().net_cmd_table_init = &NetCmdTableInit;
    if (Hooks().brlink_link == nullptr) Hooks().brlink_link = &StartNetworkLink;
    InstallNetworkServer();
}

}  // namespace kelda
