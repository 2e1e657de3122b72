// Control-panel sink of the program log: forwards each record to the host's
// control panel through entry 0 of the host call library "BRCALL" (loaded by
// name). Without a host (version word 0) it writes nothing.
//
// Thread safety: Write runs on the log's thread only.
#pragma once

#include <cstdint>

#include "common/Log.h"

namespace kelda {

class BrLogOutputPanel : public BrLogOutput {
public:
    // Links to the host call library and keeps its version word.
    explicit BrLogOutputPanel(uint32_t mask);
    ~BrLogOutputPanel() override;

    // false without a host, for a category outside the mask, or when the
    // panel did not accept the message.
    bool Write(uint32_t sequence, const Time64& time, uint32_t category, uint16_t level,
               const char* source, std::u16string_view text) override;

    uint16_t HostVersion() const { return host_version_; }

private:
    void* library_ = nullptr;
    using PanelFn = uint16_t (*)(const char*, const char*, uint16_t);
    PanelFn panel_ = nullptr;
    uint16_t host_version_ = 0;
};

}  // namespace kelda
