// Packet parsing of the archive protocol over arbitrary bytes: the server's
// step over a received record (every question it holds, with a send buffer
// emptied whenever it is full), the client's walk over the same bytes as an
// answer stream, and the name-field readers of link records. The questions
// are carried out against a small archive (a group "FZ" with the variable
// "VAR1"), so that opens, seeks, reads and subscriptions run. Any input must
// give statuses and log lines, never a read or write outside the buffers,
// and every answer leaves the two closing bytes of the send buffer free.
// The same bytes are then walked as answers of a network group that has
// variables and open channels: in the answers' tags and classic headers a
// small number k stands for the group's k-th channel or variable, so that
// every answer reaches a live channel; the channels are read afterwards.
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/Chan.h"
#include "include/brdb.h"
#include "network/Cli.h"
#include "network/GrpLink.h"
#include "network/Net.h"
#include "network/Server.h"
#include "storage/ArcIo.h"
#include "storage/Deb.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "tests/variables/OneDriveOs.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"
#include "variables/VarMap.h"

namespace {

class FuzzGroup : public kelda::GrpNet {
public:
    FuzzGroup() : GrpNet(nullptr, "FUZZ") {}
};

// Puts the real id for a small number k (1..ids) at p; the index k - 1, or
// -1 when p holds no such number.
int Remap(uint8_t* p, const std::vector<uint32_t>& ids, size_t width) {
    uint32_t k = 0;
    std::memcpy(&k, p, width);
    if (k < 1 || k > ids.size()) return -1;
    std::memcpy(p, &ids[k - 1], width);
    return static_cast<int>(k - 1);
}

// A 16-bit field of 0 takes the value the channel expects (its open count,
// its question counter), so that answers are not all dropped as stale.
void Expected(uint8_t* p, uint16_t value) {
    if (p[0] == 0 && p[1] == 0) std::memcpy(p, &value, 2);
}

// The answers of the bytes applied to a network group with variables and
// channels (their ids remapped as the walk reaches each answer), then reads
// of every channel in every mode.
void WalkAsClient(uint8_t shape, const uint8_t* data, size_t size) {
    using namespace kelda;
    const GrpNetMaker old = SetGrpNetMaker(&GrpLink::Make);
    auto* g = new GrpRaw("FC");
    SetGrpNetMaker(old);
    g->SetOption3();
    g->Net()->access = 'N';
    auto* link = dynamic_cast<GrpLink*>(g->Net());
    if (link == nullptr) return;
    const uint16_t version = (shape & 4) != 0 ? 0 : (shape & 1) != 0 ? 0x0600 : 2;
    link->LinkedForTest(version, (shape & 2) != 0 ? 0x100 : 0);
    std::vector<VAR*> vars;
    std::vector<CHAN*> chans;
    const struct {
        const char16_t* name;
        char kind;
        uint8_t type;
    } defs[] = {{u"D64", 'D', 13}, {u"D32", 'D', 6}, {u"B64", 'B', 13}, {u"I16", 'D', 2}};
    for (const auto& d : defs) {
        ArcVarConfig cfg;
        cfg.SetName(d.name);
        cfg.SetKind(static_cast<uint8_t>(d.kind));
        cfg.SetInterval(1);
        cfg.SetCount(1);
        VAR* v = nullptr;
        {
            FileLock lock;
            VAR::CreateVar(&cfg, &v, g, 'N');
        }
        if (v == nullptr) continue;
        v->SetValueTypeCode(d.type);
        vars.push_back(v);
        if (CHAN* c = Open(v, 1)) chans.push_back(c);
    }
    std::vector<uint32_t> chan_ids, var_ids, classic_ids;
    for (CHAN* c : chans) {
        chan_ids.push_back(ChanTagId(c));
        classic_ids.push_back(c->ClientChanId);
    }
    for (VAR* v : vars) var_ids.push_back(VarTagId(v));

    std::vector<uint8_t> stream(data, data + size);
    const int32_t length = static_cast<int32_t>(stream.size());
    int32_t pos = kStreamHeader;
    while (pos < length) {
        uint8_t* a = stream.data() + pos;
        const int32_t room = length - pos;
        NetCmd* cmd = NetCmdAt(a[0]);
        if (cmd->tagLength == 10 && room >= cmd->answerHeaderSize + 8) {
            uint8_t* tag = a + cmd->answerHeaderSize;
            const int k = Remap(tag, chan_ids, 4);
            if (k >= 0) {
                Expected(tag + 4, chans[static_cast<size_t>(k)]->OpenSerial);
                Expected(tag + 6, static_cast<uint16_t>(chans[static_cast<size_t>(k)]->QuestionCounter));
            }
        } else if (cmd->tagLength == 4 && room >= cmd->answerHeaderSize + 4) {
            Remap(a + cmd->answerHeaderSize, var_ids, 4);
        } else if ((a[0] == 1 || a[0] == 5) && room >= 5) {
            Remap(a + 1, var_ids, 4);
        } else if ((IsBlockAnswer(a[0]) || a[0] == 4) && room >= 5) {
            const int k = Remap(a + 1, classic_ids, 2);
            if (k >= 0) Expected(a + 3, chans[static_cast<size_t>(k)]->OpenSerial);
        }
        int32_t n = cmd->AnswerLength(PacketIn(a, static_cast<size_t>(room)), true);
        if (n > room && IsBlockAnswer(a[0])) n = room;
        if (n < 0 || n > room) break;
        {
            DataLock lock;
            cmd->ReadAnswer(link, a, room, &n);
        }
        if (n <= 0 || n > room) break;
        pos += n;
    }
    // The real walk over the bytes as they came.
    {
        DataLock lock;
        NetClientWalk(link, data, static_cast<int32_t>(size));
    }
    for (CHAN* c : chans) {
        if (c->users.load() < 1) continue;
        c->RequestState = 0;
        c->AnsweredSequence = c->QuestionCounter;
        for (int8_t mode : {int8_t{1}, int8_t{1}, int8_t{0}, int8_t{-1}, int8_t{1}}) {
            KeldaValue value{};
            const KeldaTypeClass* type = nullptr;
            uint32_t time = 0;
            uint16_t status = 0;
            CHAN::ReadRetry(c, mode, &value, &type, &time, &status);
        }
        DBValueRecord rec{};
        CHAN::ReadOneDbRec(c, &rec, 0);
        CHAN::ReadOneDbRec(c, &rec, 0);
    }
    for (CHAN* c : chans) {
        if (c->users.load() >= 1) ChanClose(c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        kelda::NetCmdTableInit();
        return true;
    }();
    (void)ready;
    if (size < 1 || size > 70000) return 0;
    // First byte: the send buffer's capacity; the rest the record. The
    // record is copied into a buffer of its own length so that every byte
    // read outside it is caught.
    const int32_t capacity = 8 + data[0] * 16;
    std::vector<uint8_t> record(data + 1, data + size);
    std::vector<uint8_t> send(static_cast<size_t>(capacity));

    static kelda_test::OneDriveOs os;
    static ScopedFileGrpOs os_scope(&os);
    arcio::MemFileSystem fs;
    fs.faults.max_size = 1 << 20;
    arcio::ScopedFileSystem scope(&fs);
    kelda::SetHostVersion(0x700);
    kelda::SetStopPhase(0);
    const uint32_t day = arcio::ArcTimeOfDayKey(arcio::DayKeyOfDate(2024, 3, 1));
    kelda::SetArchiveSeconds(day, day);
    auto* g = new kelda::GrpRaw("FZ");
    g->SetOption1();
    g->Net()->access = 'W';
    g->Net()->packVersion = 2;
    g->Net()->useTime = 4;
    FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "", "/fz", nullptr);
    fg->SetPars(2, 0, 1, 0, 0);
    g->OpenFiles();
    kelda::ArcVarConfig cfg;
    cfg.SetName(u"VAR1");
    cfg.SetKind('D');
    cfg.SetInterval(1);
    cfg.SetCount(1);
    cfg.flags = 13;
    {
        kelda::VAR* v = nullptr;
        kelda::FileLock lock;
        kelda::VAR::CreateVar(&cfg, &v, g, 'W');
        if (v != nullptr) v->Prepare();
    }

    static kelda::CLI cli;
    cli.logText = "fuzz";
    kelda::NetStepBuffers b;
    b.received = record.data();
    b.receivedLength = static_cast<int32_t>(record.size());
    b.send = send.data();
    b.sendCapacity = capacity;
    for (int steps = 0; steps < 100000; ++steps) {
        const int32_t r = kelda::NetServerStep(&cli, &b);
        if (b.writePos > capacity - 2) __builtin_trap();
        if (r == kelda::kExecNoRoom) {
            if (b.writePos == kelda::kStreamHeader) break;  // never reached: malformed instead
            b.writePos = kelda::kStreamHeader;
            continue;
        }
        if (r != kelda::kExecDone) {
            if (b.readPos >= b.receivedLength || r == kelda::kExecNoQuestion) break;
        }
    }

    // The server channels the questions opened go with their connection.
    cli.StopAggregation();
    for (kelda::CHAN* c = kelda::FirstChannel(); c != nullptr; c = c->NextChannel) {
        if (c->users.load() >= 1 && c->Kind == 2) {
            cli.RemoveChan(c);
            kelda::ChanClose(c);
        }
    }
    kelda::GRP::DeleteAll();
    kelda::GrpPars::Reset();
    kelda::VarMap::Instance().Clear();
    FILEGRP::ForgetAllGroups();

    std::vector<uint8_t> stream(data + 1, data + size);
    FuzzGroup group;
    kelda::NetClientWalk(&group, stream.data(), static_cast<int32_t>(stream.size()));
    WalkAsClient(data[0], data + 1, size - 1);
    kelda::GRP::DeleteAll();
    kelda::VarMap::Instance().Clear();

    kelda::PacketIn in(data, size);
    kelda::LinkRecordText(in);
    if (size >= 16) {
        kelda::LinkNameToStr(data, 16);
        kelda::NameFieldText(data);
    }
    kelda::ConnectMessage message{};
    in.Get(0, &message);
    return 0;
}
