#include "brcall.h"

#include <mutex>

namespace {

struct Host {
    uint16_t version = 0;
    BRCALL_PANEL_FN panel = nullptr;
    BRCALL_ERROR_FN error = nullptr;
    void* context = nullptr;
};

std::mutex g_mutex;
Host g_host;

Host Current() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_host;
}

uint16_t PanelMessage(const char* text, const char* source, uint16_t level) {
    Host host = Current();
    if (host.version == 0 || !host.panel) return 0;
    return host.panel(host.context, text ? text : "", source ? source : "", level);
}

void ReportError(const char* text, const char* source) {
    Host host = Current();
    if (host.version == 0 || !host.error) return;
    host.error(host.context, text ? text : "", source ? source : "");
}

const BRCALL_SERVICE g_service = {&PanelMessage, &ReportError};

}  // namespace

extern "C" uint16_t BREM_LINK(void) {
    return Current().version;
}

extern "C" const BRCALL_SERVICE* BRCALL_GetService(void) {
    return &g_service;
}

extern "C" void BRCALL_InstallHost(uint16_t version, BRCALL_PANEL_FN panel, BRCALL_ERROR_FN error,
                                   void* context) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_host = version ? Host{version, panel, error, context} : Host{};
}
