// Packet parsing of the archive protocol over arbitrary bytes: the server's
// step over a received record (every question it holds, with a send buffer
// emptied whenever it is full), the client's walk over the same bytes as an
// answer stream, and the name-field readers of link records. Any input must
// give statuses and log lines, never a read or write outside the buffers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "network/Cli.h"
#include "network/Net.h"
#include "network/Server.h"
#include "variables/GrpNet.h"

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

    kelda::CLI cli;
    cli.logText = "fuzz";
    kelda::NetStepBuffers b;
    b.received = record.data();
    b.receivedLength = static_cast<int32_t>(record.size());
    b.send = send.data();
    b.sendCapacity = capacity;
    for (int steps = 0; steps < 100000; ++steps) {
        const int32_t r = kelda::NetServerStep(&cli, &b);
        if (r == kelda::kExecNoRoom) {
            if (b.writePos == kelda::kStreamHeader) break;  // never reached: malformed instead
            b.writePos = kelda::kStreamHeader;
            continue;
        }
        if (r != kelda::kExecDone) {
            if (b.readPos >= b.receivedLength || r == kelda::kExecNoQuestion) break;
        }
    }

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
