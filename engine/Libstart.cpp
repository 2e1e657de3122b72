#include "engine/Libstart.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "KeldaVersion.h"
#include "engine/Aggregatorlink.h"
#include "engine/Datatask.h"
#include "engine/Ini.h"
#include "engine/Priorities.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "engine/Xbrmen.h"
#include "platform/Clock.h"
#include "platform/ProcessInfo.h"
#include "platform/Thread.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "storage/Keldah.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"
#include "variables/Cnd.h"
#include "variables/Cndvar.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"
#include "variables/VarDeza.h"
#include "variables/VarMap.h"

namespace kelda {

namespace {

// The task threads in the order of their records.
enum TaskSlot : int {
    kSlotDisk,
    kSlotFile,
    kSlotData,
    kSlotServer,
    kSlotClient,
    kSlotDiagnostics,
    kSlotAggregation,
    kSlotCount,
};

struct TaskRecord {
    KEL_TASK_HANDLE handle;
    std::atomic<bool> started{false};
};
std::array<TaskRecord, kSlotCount> g_tasks;

const char* const kThreadNames[kSlotCount] = {
    "Kelda Disk Management", "Kelda File Write",  "Kelda Data Acquisition",
    "Kelda Network Server",  "Kelda Network Client", "Kelda Diagnostics",
    "Kelda Aggregation Manager"};

// The stop phase word's own share of the background block (kept by
// SetBusyCount) and the word itself.
int32_t g_stop_word = 0;
std::atomic<uint16_t> g_net_link{0};
StartStamps g_stamps;
std::unique_ptr<BrmenLinkRec> g_brmen;
int32_t g_merge_block = 0;
std::atomic<uint32_t> g_phase2_slice{1000};
std::atomic<int> g_phase2_max_timeouts{60};
std::atomic<int32_t> g_left_running{0};

int32_t DefaultIniStart() {
    return TheIni().Start("brem.ini");
}
std::atomic<IniStartFn> g_ini_start{DefaultIniStart};

void SetStopPhaseWord(int32_t phase) {
    SetBusyCount(&g_stop_word, phase);
    SetStopPhase(phase);
}

TaskHooks* HooksOfSlot(int slot) {
    switch (slot) {
        case kSlotDisk:
            return InstalledTask(TaskKind::kDiskManagement);
        case kSlotFile:
            return InstalledTask(TaskKind::kFileWrite);
        case kSlotServer:
            return InstalledTask(TaskKind::kNetworkServer);
        case kSlotClient:
            return InstalledTask(TaskKind::kNetworkClient);
        case kSlotDiagnostics:
            return InstalledTask(TaskKind::kDiagnostics);
        case kSlotAggregation:
            return InstalledTask(TaskKind::kAggregationManager);
        default:
            return nullptr;
    }
}

TaskKind KindOfSlot(int slot) {
    switch (slot) {
        case kSlotDisk:
            return TaskKind::kDiskManagement;
        case kSlotFile:
            return TaskKind::kFileWrite;
        case kSlotServer:
            return TaskKind::kNetworkServer;
        case kSlotClient:
            return TaskKind::kNetworkClient;
        case kSlotDiagnostics:
            return TaskKind::kDiagnostics;
        default:
            return TaskKind::kAggregationManager;
    }
}

void Wake(TaskKind kind) {
    if (TaskHooks* t = InstalledTask(kind)) {
        if (TaskExists(kind)) t->Wake();
    }
}

void SetEvent(GlobalEvent which) {
    if (auto e = GetGlobalEvent(which)) e->Set();
}

// Text posted to the host's control panel alone.
void PanelOnly(int message) {
    PostPanel(kLevelNote, std::string(texts::MsgA(message)));
}

// Starts one task thread; its name is its argument. 0 or -1.
int32_t StartTask(int slot, PriorityTask priority, TaskProc proc) {
    TaskRecord& r = g_tasks[slot];
    const int level = slot == kSlotDiagnostics ? 2 : TaskPriority(priority);
    const int32_t status =
        StartTaskThread(&r.handle, level, proc, const_cast<char*>(kThreadNames[slot]), 0, 1,
                        kThreadNames[slot]);
    if (status != 0) {
        LogMessage(kLevelError1, "StartTaskThread(%hs) = %d", kThreadNames[slot], status);
        return status;
    }
    r.started.store(true);
    return 0;
}

// Network groups are read through the link: without it every read of them
// waits in vain, so the start says why, once.
void ReportNetGroupsWithoutLink() {
    XLogHeldLinkReports();
    if (g_net_link.load() != 0) return;
    std::string names;
    for (GRP* g : GRP::All()) {
        if (g->Net() == nullptr || (g->Net()->access != 'N' && !g->IsRemoteRaw())) continue;
        names += (names.empty() ? "" : ", ") + g->NameA();
    }
    if (names.empty()) return;
    std::string why = Ini::LinkOffReason();
    if (why.empty())
        why = Hooks().brlink_link == nullptr ? "no network layer"
                                             : "the link library is switched off or did not start";
    LogMessage(kLevelError1, "The network groups %hs cannot be read: the network link is off (%hs)", names,
               why);
}

int32_t StartDataTask() {
    SetDataTaskRunning(true);
    const int32_t r = StartTask(kSlotData, kPrioData, DataTaskThread);
    if (r != 0) SetDataTaskRunning(false);
    return r;
}

// Makes the task's object and starts its thread; a task that is not
// installed is not started (its unit does not exist yet).
int32_t StartInstalledTask(int slot, PriorityTask priority) {
    TaskHooks* hooks = HooksOfSlot(slot);
    if (hooks == nullptr) return 0;
    if (!hooks->Create()) {
        LogMessage(kLevelError1, "%hs: no memory for the task", kThreadNames[slot]);
        return -1;
    }
    SetTaskExists(KindOfSlot(slot), true);
    if (hooks->OwnsThread()) {
        const int level = slot == kSlotDiagnostics ? 2 : TaskPriority(priority);
        if (!hooks->StartThread(level)) {
            LogMessage(kLevelError1, "StartTaskThread(%hs) failed", kThreadNames[slot]);
            return -1;
        }
        g_tasks[slot].started.store(true);
        return 0;
    }
    return StartTask(slot, priority, hooks->Proc());
}

// Waits up to ms for the end of the slot's thread; true when it has ended.
bool WaitSlot(int slot, uint32_t ms) {
    TaskHooks* hooks = HooksOfSlot(slot);
    if (hooks != nullptr && hooks->OwnsThread()) return hooks->WaitThread(ms);
    platform::Thread* t = TaskThreadHandle(&g_tasks[slot].handle);
    return t == nullptr || t->Wait(ms);
}

// Gives up on the slot's thread: never joined, what it uses kept.
void LeaveSlotRunning(int slot) {
    TaskHooks* hooks = HooksOfSlot(slot);
    if (hooks != nullptr && hooks->OwnsThread()) {
        hooks->LeaveRunning();
        return;
    }
    // Its handle would join it on destruction: kept for good instead, in a
    // list that is never destroyed, and detached, so that the thread frees
    // what is its own if it ever ends.
    static auto* abandoned = new std::vector<std::unique_ptr<platform::Thread>>;
    if (g_tasks[slot].handle.thread) g_tasks[slot].handle.thread->Detach();
    abandoned->push_back(std::move(g_tasks[slot].handle.thread));
}

// Affinity of the calling thread for the hand-over: the first processor of
// the process, the former mask restored at the end. Nested scopes do nothing.
class FirstProcessorPin {
public:
    FirstProcessorPin() {
        if (t_depth++ > 0) return;
        CPU_ZERO(&saved_);
        saved_ok_ = ::pthread_getaffinity_np(::pthread_self(), sizeof(saved_), &saved_) == 0;
        uint32_t process_mask = 0, system_mask = 0;
        platform::GetProcessAffinity(&process_mask, &system_mask);
        platform::SetCurrentThreadAffinity(TaskAffinityMask(1, process_mask));
    }
    ~FirstProcessorPin() {
        if (--t_depth > 0) return;
        if (saved_ok_) ::pthread_setaffinity_np(::pthread_self(), sizeof(saved_), &saved_);
    }
    FirstProcessorPin(const FirstProcessorPin&) = delete;
    FirstProcessorPin& operator=(const FirstProcessorPin&) = delete;

private:
    static thread_local int t_depth;
    cpu_set_t saved_;
    bool saved_ok_ = false;
};
thread_local int FirstProcessorPin::t_depth = 0;

// The failure path from the configuration step on: both phases.
void FailureExit1() {
    EndTasksPhase1();
    EndTasksPhase2();
}

// Events made are closed again.
void FailureExit2() {
    CloseGlobalEvents();
}

void FailureExit3() {
    PanelOnly(288);
    g_brmen.reset();
    if (LogExists()) WriteLog(kLevelError, std::string(texts::MsgA(288)));
    LogClose();
    TheIni().ProgressPanelMessage(50);
    TheIni().SetProgressSwitch(false);
}

}  // namespace

// ---- start ------------------------------------------------------------------

int32_t LibraryStart() {
    BackgroundBlock block;
    InstallBuiltInTasks();
    // The process error mode (no critical-error boxes) has no counterpart here.
    g_stamps.archive_time = ArchiveNow(8);
    g_stamps.tick = platform::GetTickCount();
    g_stamps.file_time = platform::GetSystemTimeAsFileTime();
    g_stamps.cpu_time = platform::ProcessCpuTime();
    SetArchiveSeconds(g_stamps.archive_time, ArchiveNow(4));

    RefreshComputerName();
    LogSetup("KELDA");

    // The host's version word decides the highest pack version (1 below
    // 0x700, else 2: HighestPackVersion).
    const uint16_t host = LinkHostLibrary();
    if (host >= 0x23A) {
        const BRCALL_SERVICE* s = HostService();
        if (s != nullptr && s->Language != nullptr) {
            uint16_t word = 0;
            char code[3] = {};
            const bool ok = s->Language(&word, code) != 0;
            if (texts::MessageTexts().SetFromHostQuery(ok, code)) SetLanguageFromCode(code);
        }
    }
    WriteLog(kLevelNote, std::string(texts::MsgA(0)) + " " + VersionText());

    if (Hooks().net_cmd_table_init != nullptr) Hooks().net_cmd_table_init();

    if (!g_brmen) g_brmen = std::make_unique<BrmenLinkRec>();
    if (!g_brmen) {
        WriteLog(kLevelError, std::string(texts::MsgA(274)));
        FailureExit3();
        return 1;
    }
    BrmenLinkOpen(g_brmen.get(), nullptr);
    if (!BrmenLinkIsOpen(*g_brmen)) {
        WriteLog(kLevelError, std::string(texts::MsgA(275)));
        FailureExit3();
        return 1;
    }

    g_net_link.store(Ini::LinkWanted() && Hooks().brlink_link != nullptr ? Hooks().brlink_link()
                                                                          : 0);

    if (CreateGlobalEvents() != 0) {
        FailureExit2();
        FailureExit3();
        return 1;
    }

    StartAggregator();

    {
        DataLock lock;
        DataSecondStep(1);
    }

    if (g_ini_start.load()() < 0) {
        WriteLog(kLevelError1, std::string(texts::MsgA(277)));
        FailureExit1();
        FailureExit2();
        FailureExit3();
        return 1;
    }

    {
        DataLock lock;
        DataSecondStep(1);
    }
    ReportNetGroupsWithoutLink();
    SetPriorities();

    bool failed = StartInstalledTask(kSlotDisk, kPrioDisk) != 0 ||
                  StartInstalledTask(kSlotFile, kPrioFile) != 0 ||
                  StartDataTask() != 0;
    if (!failed && g_net_link.load() != 0) {
        failed = StartInstalledTask(kSlotServer, kPrioServer) != 0 ||
                 StartInstalledTask(kSlotClient, kPrioClient) != 0;
    }
    if (!failed && Settings().auto_test.Get() != 0) {
        failed = StartInstalledTask(kSlotDiagnostics, kPrioData) != 0;
    }
    if (!failed) {
        if (Hooks().merge_create_and_step != nullptr) {
            Hooks().merge_create_and_step();
        } else {
            // No partner servers: the merge start asks every variable for a
            // reading, and the merge is over as soon as it begins.
            EnterMergePhase(1);
            VAR::InitialRefresh();
            MergeArchivesEndInitial();
        }
        failed = StartInstalledTask(kSlotAggregation, kPrioAggregation) != 0;
    }
    if (failed) {
        FailureExit1();
        FailureExit2();
        FailureExit3();
        return 1;
    }
    if (Hooks().db_start_refill != nullptr) Hooks().db_start_refill();
    TheIni().ProgressPanelMessage(50);
    // Progress reaches the control panel only during the start.
    TheIni().SetProgressSwitch(false);
    return 0;
}

// ---- stop ----------------------------------------------------------------------

void EndTasksPhase1() {
    BackgroundBlock block;
    if (IAggregatorApi* api = AggregatorApi()) api->Stop();
    LogMessage(kLevelWarning, "EndTasksPhase1 begin (thread %u)", platform::CurrentThreadId());
    SetStopPhaseWord(1);
    if (Hooks().merge_stop_workers != nullptr) Hooks().merge_stop_workers();
    if (Hooks().merge_wake != nullptr) Hooks().merge_wake();
    if (Hooks().backup_wake != nullptr) Hooks().backup_wake();
    SetEvent(GlobalEvent::kAggregationWake);
    Wake(TaskKind::kFileWrite);
    Wake(TaskKind::kDiskManagement);
    Wake(TaskKind::kNetworkClient);
    SetEvent(GlobalEvent::kServerWake);
    for (;;) {
        // Without the data-acquisition thread nobody else would disconnect
        // the variables (a start that failed in its configuration step).
        if (!DataTaskRunning()) DisconnectAllVars();
        const int32_t links = Hooks().client_links != nullptr ? Hooks().client_links() : 0;
        const int32_t servers = Hooks().server_objects != nullptr ? Hooks().server_objects() : 0;
        if (links <= 0 && servers <= 0 && !VariablesConnected()) break;
        platform::Sleep(100);
    }
    SetStopPhaseWord(2);
    LogMessage(kLevelWarning, "EndTasksPhase1 end");
}

void EndTasksPhase2() {
    BackgroundBlock block;
    LogMessage(kLevelWarning, "EndTasksPhase2 begin by thread %u", platform::CurrentThreadId());
    SetStopPhaseWord(3);

    const bool aggregation = g_tasks[kSlotAggregation].started.exchange(false);
    std::vector<int> others;
    for (int slot : {kSlotClient, kSlotServer, kSlotFile, kSlotDisk, kSlotData}) {
        if (g_tasks[slot].started.exchange(false)) others.push_back(slot);
    }

    if (Hooks().merge_wake != nullptr) Hooks().merge_wake();
    if (Hooks().merge_delete != nullptr) Hooks().merge_delete();
    EnterMergePhase(9);
    if (Hooks().db_stop_refill != nullptr) Hooks().db_stop_refill();
    if (Hooks().backup_stop != nullptr) Hooks().backup_stop();

    const uint32_t slice = g_phase2_slice.load();
    std::vector<int> left;
    if (aggregation) {
        for (;;) {
            if (TaskHooks* h = InstalledTask(TaskKind::kAggregationManager)) {
                SetEvent(GlobalEvent::kAggregationWake);
                h->RequestStop();
            }
            if (WaitSlot(kSlotAggregation, slice)) break;
        }
    }
    int timeouts = 0;
    for (size_t i = 0; i < others.size();) {
        if (InstalledTask(TaskKind::kAggregationManager) != nullptr) {
            SetEvent(GlobalEvent::kAggregationWake);
        }
        Wake(TaskKind::kFileWrite);
        Wake(TaskKind::kDiskManagement);
        Wake(TaskKind::kNetworkClient);
        SetEvent(GlobalEvent::kServerWake);
        if (TaskHooks* h = HooksOfSlot(others[i])) {
            if (others[i] != kSlotFile) h->RequestStop();
        }
        if (WaitSlot(others[i], slice)) {
            ++i;
            continue;
        }
        if (++timeouts > g_phase2_max_timeouts.load()) {
            for (size_t j = i; j < others.size(); ++j) left.push_back(others[j]);
            break;
        }
    }

    // A thread that did not end still uses its task object, and for the
    // data-acquisition, file-write and disk tasks the groups, variables and
    // the manager link: those are kept (a leak, never a use after free).
    bool keep_shared = false;
    for (int slot : left) {
        LogMessage(kLevelError1, "EndTasksPhase2: %hs did not end", kThreadNames[slot]);
        LeaveSlotRunning(slot);
        if (slot == kSlotData || slot == kSlotFile || slot == kSlotDisk) keep_shared = true;
    }
    g_left_running.fetch_add(static_cast<int32_t>(left.size()));
    for (int slot : {kSlotDisk, kSlotFile, kSlotServer, kSlotClient, kSlotAggregation}) {
        bool running = false;
        for (int l : left) running = running || l == slot;
        const TaskKind kind = KindOfSlot(slot);
        if (!running && TaskExists(kind)) {
            if (TaskHooks* h = HooksOfSlot(slot)) h->Destroy();
            SetTaskExists(kind, false);
        }
        if (!running) g_tasks[slot].handle.thread.reset();
    }
    if (std::find(left.begin(), left.end(), kSlotData) == left.end()) {
        g_tasks[kSlotData].handle.thread.reset();
    }

    if (Hooks().close_all_channels != nullptr) Hooks().close_all_channels();
    if (!keep_shared) {
        {
            FileLock files;
            // The registry first: each variable that goes would otherwise
            // look itself up in the whole registry.
            VarMap::Instance().Clear();
            GRP::DeleteAll();
        }
        if (Hooks().db_release != nullptr) Hooks().db_release();
        CNDVAR::DeleteAll();
        g_brmen.reset();
    }
    StopAggregator();

    if (g_tasks[kSlotDiagnostics].started.exchange(false)) {
        if (TaskHooks* h = InstalledTask(TaskKind::kDiagnostics)) h->RequestStop();
        if (WaitSlot(kSlotDiagnostics, 2000)) {
            g_tasks[kSlotDiagnostics].handle.thread.reset();
            if (TaskHooks* h = InstalledTask(TaskKind::kDiagnostics)) h->Destroy();
            SetTaskExists(TaskKind::kDiagnostics, false);
        } else {
            LeaveSlotRunning(kSlotDiagnostics);
            g_left_running.fetch_add(1);
        }
    }

    SetStopPhaseWord(4);
    LogMessage(kLevelWarning, "EndTasksPhase2 end");
    LogClose();
}

void LibraryCloseEvents() {
    CloseGlobalEvents();
}

// ---- state -----------------------------------------------------------------------

uint16_t NetworkLinkWord() {
    return g_net_link.load();
}

StartStamps GetStartStamps() {
    return g_stamps;
}

bool AnyTaskStarted() {
    for (const TaskRecord& r : g_tasks) {
        if (r.started.load()) return true;
    }
    return false;
}

bool ResetRunState() {
    if (AnyTaskStarted() || DataTaskRunning()) return false;
    SetStopPhaseWord(0);
    ResetDataTaskState();
    // The earlier start ended its progress messages; this one shows its own.
    TheIni().SetProgressSwitch(true);
    EnterMergePhase(0);
    g_net_link.store(0);
    {
        FileLock files;
        VarMap::Instance().Clear();
        GRP::DeleteAll();
        FILEGRP::ForgetAllGroups();
    }
    // The conditions are read again with the configuration; the old ones
    // would keep their arguments' condition variables, which go here.
    CND::DeleteAll();
    CNDVAR::DeleteAll();
    g_brmen.reset();
    // The new run aggregates its history again and reports its first pass.
    SetFirstAggregationPassDone(false);
    return true;
}

// ---- merge end -------------------------------------------------------------------

void EnterMergePhase(int32_t phase) {
    // The initial merge holds one background block.
    SetBusyCount(&g_merge_block, phase == 1 ? 1 : 0);
    SetMergePhase(static_cast<int8_t>(phase));
}

void HandOverVariable(VAR* var) {
    {
        FirstProcessorPin pin;
        // The bulk-read queue is the data-acquisition thread's too.
        DataLock lock;
        var->GetValFromBrmen();
    }
    // Writing allowed may reload the variable's last block: both locks.
    FileLock files;
    var->SetWritable();
}

void MergeArchivesEndInitial() {
    EnterMergePhase(2);
    FILEGRP::ScanAllGroups('*');
    if (StopPhase() < 1) PostMessage(kLevelNote, std::string(texts::MsgA(169)));
    // The list is taken under the data lock; each variable is handed over
    // on its own, so that the data-acquisition thread, already running,
    // never waits for the whole walk.
    std::vector<VAR*> vars;
    {
        DataLock lock;
        for (GRP* g : GRP::All()) vars.insert(vars.end(), g->Vars().begin(), g->Vars().end());
    }
    FirstProcessorPin pin;
    for (VAR* v : vars) HandOverVariable(v);
}

// ---- test hooks ----------------------------------------------------------------------

IniStartFn SetIniStartHook(IniStartFn fn) {
    return g_ini_start.exchange(fn != nullptr ? fn : DefaultIniStart);
}

void SetPhase2Waits(uint32_t slice_ms, int max_timeouts) {
    g_phase2_slice.store(slice_ms);
    g_phase2_max_timeouts.store(max_timeouts);
}

int32_t ThreadsLeftRunning() {
    return g_left_running.load();
}

void SetStartStamps(const StartStamps& stamps) {
    g_stamps = stamps;
}

}  // namespace kelda
