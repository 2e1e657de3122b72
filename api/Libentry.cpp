#include "api/Libentry.h"

#include <atomic>
#include <mutex>

#include "engine/Datatask.h"
#include "engine/Libstart.h"
#include "api/AggregatorCatalog.h"
#include "api/Chan.h"
#include "api/Keldaapi.h"
#include "database/DBQueue.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "network/Client.h"
#include "network/MergeArchives.h"
#include "network/Net.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"

namespace kelda {

namespace {

std::atomic<int32_t> g_attach{0};
std::mutex g_link_lock;
std::atomic<bool> g_linked{false};
std::atomic<uint16_t> g_result{0};
bool g_started_once = false;

// The shared library's load and unload: one attach per load of the module.
__attribute__((constructor)) void ModuleLoad() {
    LibraryEntry(nullptr, 1, nullptr);
}
// At the unload the library's own static objects, the global events among
// them, have already been destroyed (they go before the module's destructor
// functions run): the events are closed by then, so the unload only counts.
__attribute__((destructor)) void ModuleUnload() {
    g_attach.fetch_sub(1);
}

// The second stop phase closes every channel still open.
void CloseAllChannels() {
    for (CHAN* c = FirstChannel(); c != nullptr; c = c->NextChannel) {
        if (c->users.load() >= 1) KELDA_CLOSE(c);
    }
}

}  // namespace

int32_t LibraryEntry(void*, uint32_t reason, void*) {
    if (reason == 1) {
        g_attach.fetch_add(1);
    } else if (reason == 0) {
        if (g_attach.fetch_sub(1) - 1 <= 0) LibraryCloseEvents();
    }
    return 1;
}

int32_t AttachCount() {
    return g_attach.load();
}

bool Linked() {
    return g_linked.load();
}

uint16_t StartResult() {
    return g_result.load();
}

}  // namespace kelda

using namespace kelda;

extern "C" {

uint16_t KELDA_LINK(void) {
    std::lock_guard<std::mutex> g(g_link_lock);
    if (!g_linked.load()) {
        // A start after a stop begins from a fresh run state; a start while
        // the threads of the earlier one still run would make a second set.
        const bool fresh = !g_started_once || ResetRunState();
        if (fresh) {
            g_started_once = true;
            if (Hooks().close_all_channels == nullptr) Hooks().close_all_channels = &CloseAllChannels;
            if (Hooks().data_counters == nullptr) Hooks().data_counters = &KeldaInfoCounters;
            InstallNetworkHooks();
            InstallClientHooks();
            InstallMergeHooks();
            DBQUEUE::Install();
            // The host object lists what the plug-in that the start loads
            // knows (nothing while none is loaded).
            InstallAggregateCatalog();
            g_result.store(LibraryStart() == 0 ? KeldaSettings::LibraryVersion() : 0);
        } else {
            LogMessage(kLevelError1, "KELDA_LINK: Kelda still runs; stop it before linking again");
        }
    }
    g_linked.store(true);
    return g_result.load();
}

uint16_t Initialize(void) {
    return KELDA_LINK();
}

int32_t KELDA_DELINK(void) {
    std::lock_guard<std::mutex> g(g_link_lock);
    g_linked.store(false);
    return 0;
}

void KELDA_COMMAND(uint16_t code) {
    const uint16_t stop = code & 0x300;
    if (stop != 0 && OnDataTaskThread()) {
        // The stop joins this very thread: it would never end.
        LogMessage(kLevelError1, "KELDA_COMMAND(0x%X) refused on the data-acquisition thread",
                   static_cast<uint32_t>(code));
        return;
    }
    const uint64_t ticket = QueueExternalCommand(code);
    switch (stop) {
        case 0x100:
            LogMessage(kLevelWarning, "Stop Kelda");
            EndTasksPhase1();
            EndTasksPhase2();
            return;
        case 0x200:
            LogMessage(kLevelWarning, "Stop Kelda");
            EndTasksPhase1();
            return;
        case 0x300:
            LogMessage(kLevelWarning, "Terminate Kelda");
            EndTasksPhase2();
            return;
        default:
            break;
    }
    // 0x8000 alone carries no command: nothing would ever complete it.
    if (ticket != 0 && (code & 0x8000) != 0) WaitExternalCommand(ticket);
}

}  // extern "C"
