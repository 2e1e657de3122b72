// CLI: the server's connection of one remote client, as far as the protocol
// framework sees it: the text that names it in log lines and the link flags
// of the client's request. The connection's buffers, queues and channels
// belong to the server's connection code.
//
// Thread safety: used by the network server thread only.
#pragma once

#include <cstdint>
#include <string>

namespace kelda {

class CLI {
public:
    // Link flags of the request: the client takes 64-bit values.
    static constexpr uint16_t kFlag64Bit = 0x80;
    // The client reads and writes UTC times.
    static constexpr uint16_t kFlagUtc = 0x20;

    virtual ~CLI() = default;
    // The connection's text in "Srv" log lines.
    virtual std::string LogText() const { return logText; }

    std::string logText;
    uint16_t flags = 0;
};

}  // namespace kelda
