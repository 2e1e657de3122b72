// Packet parsing of the archive protocol over arbitrary bytes: the server's
// step over a received record (every question it holds, with a send buffer
// emptied whenever it is full), the client's walk over the same bytes as an
// answer stream, and the name-field readers of link records. The questions
// are carried out against a small archive (a group "FZ" with the variable
// "VAR1"), so that opens, seeks, reads and subscriptions run. Any input must
// give statuses and log lines, never a read or write outside the buffers,
// and every answer leaves the two closing bytes of the send buffer free.
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/Chan.h"
#include "network/Cli.h"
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
