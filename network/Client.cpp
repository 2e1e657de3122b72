/*
 * Client side of the network link. The request functions set a variable's or channel's request
 * code and parameters, queue it on its group's GrpLink and ask the group to connect. A client
 * thread, woken by a global event or after its wait times out, runs ClientPass, which gives each
 * raw group's link one ClientTask step. CliCbk receives link-library messages and routes each one,
 * under the data lock, to the link found by group id or client id; answers arrive as data streams
 * and are applied there. InstallClientHooks registers the thread task, the link maker and two
 * hooks.
 */
#include "network/Client.h"

#include <atomic>

#include "api/Chan.h"
#include "common/Printable.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "network/AnswerSignal.h"
#include "network/GrpLink.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Xdos.h"
#include "variables/Grp.h"
#include "variables/Var.h"

namespace kelda {

namespace {

bool NetLine() {
    return Settings().net_diag.Get() != 0;
}

// Null when the variable or its group is missing, or when the group's net object is not a GrpLink.
GrpLink* LinkOf(const VAR* var) {
    if (var == nullptr || var->Group() == nullptr) return nullptr;
    return dynamic_cast<GrpLink*>(var->Group()->Net());
}

// Covers every code RemoteOpenCode returns (2, 6, 18, 53) plus 66; SeekBuf and CloseChan use it to
// tell whether an open is still pending.
bool IsOpenCode(uint8_t code) {
    return code == 2 || code == 6 || code == 18 || code == 53 || code == 66;
}

// Queues the channel on its variable's group and asks the group to connect.
int16_t PushChanToGrp(CHAN* chan) {
    if (chan == nullptr || chan->Var == nullptr) {
        LogInfo("Cli: PushChanToGrp(NULL)");
        return kChanErrNull;
    }
    GrpLink* link = LinkOf(chan->Var);
    if (link == nullptr) return kChanErrNull;
    // The channel is queued before the connect request, so that a connecting link finds it.
    link->PushChan(chan);
    chan->Var->Group()->NetConnect();
    return 0;
}

// The request is outstanding until the answer to the current question comes.
void MarkRequested(CHAN* chan) {
    // Only Kind 1 channels track an outstanding request; other kinds are left unchanged.
    if (chan->Kind == 1) {
        chan->RequestState = 1;
        chan->PendingSequence = chan->QuestionCounter;
    }
}

// Starts true so that Finished reports done before Create has run.
std::atomic<bool> g_client_finished{true};

void ClientThread(void*) {
    for (;;) {
        // A stopping client does not wait; otherwise it waits at most 10000 for a wake, so a pass
        // runs even without one.
        if (StopPhase() < 1) {
            auto wake = GetGlobalEvent(GlobalEvent::kClientWake);
            if (wake) WaitForEvent("KeldaClient::WaitForRun", wake.get(), 10000, 0);
        }
        if (StopPhase() >= 1) {
            DataLock lock;
            // On stop, each link's client is removed under the data lock before the thread ends.
            for (GrpLink* link : GrpLink::All()) link->DeInstallClient();
            break;
        }
        ClientPass();
    }
    // Set before EndTaskThread so that Finished is already true when the thread is gone.
    g_client_finished.store(true);
    EndTaskThread();
}

class ClientTaskLink final : public TaskHooks {
public:
    bool Create() override {
        g_client_finished.store(false);
        return true;
    }
    TaskProc Proc() override { return &ClientThread; }
    void Wake() override { WakeClient(); }
    bool Finished() const override { return g_client_finished.load(); }
    // A stop request only wakes the thread; the thread itself checks StopPhase and ends.
    void RequestStop() override { WakeClient(); }
};

}  // namespace

// --- Request functions ----------------------------------------------------------------

int16_t VarInfo(VAR* var) {
    if (var == nullptr) {
        LogInfo("Cli: VarInfo(NULL)");
        return kChanErrNull;
    }
    GrpLink* link = LinkOf(var);
    if (link == nullptr) return kChanErrNull;
    // While the link is not ready, only a connect is asked and nothing is queued.
    if (!link->IsReady()) {
        var->Group()->NetConnect();
        return kChanNotReady;
    }
    const uint32_t now = platform::GetTickCount();
    // At most one request per variable every 10000 ticks; the unsigned subtraction survives tick
    // wrap: last 4294967000, now 200 gives 496, still too soon.
    if (now - link->VarInfoTick(var) < 10000) return kChanNotReady;
    link->SetVarInfoTick(var, now);
    const bool db = var->Kind() == 'B' || var->Kind() == 'P';
    uint8_t code;
    // Database kinds B and P get their own codes; the newer codes need host 0x700 and link 0x800,
    // so a B variable on link 0x7FF gets 17.
    if (HostVersion() >= 0x700 && link->LinkVersion() >= 0x800) {
        code = db ? 51 : 5;
    } else {
        code = db ? 17 : 1;
    }
    // Logged only when the code changes, so repeated requests stay quiet.
    if (code != link->VarRequestCode(var) && NetLine()) LogInfo("Cli: VarInfo(%s)", VarDescr(var));
    link->PushVar(var, code);
    var->Group()->NetConnect();
    return 0;
}

uint8_t RemoteOpenCode(CHAN* chan, const GrpLink* link) {
    const uint16_t version = link != nullptr ? link->LinkVersion() : 0;
    const char kind = chan->Var != nullptr ? chan->Var->Kind() : 'D';
    // Any link version above 2 counts as database, whatever the kind; with no link the version is
    // 0 and the kind alone decides.
    const bool db = kind == 'B' || kind == 'P' || version > 2;
    // Example: version 0x800 with kind D gives data kind 68 and code 53; version 0 with kind D
    // gives 8 and code 2.
    chan->RemoteDataKind = db ? (version > 0 ? 68 : 36) : 8;
    if (version < 0x800) return db ? 18 : 2;
    return db ? 53 : 6;
}

int16_t OpenChan(CHAN* chan, UniTime start) {
    // An unknown type code first asks for the variable's info; its result is ignored.
    if (chan != nullptr && chan->Var != nullptr && chan->Var->TypeCode() == 0) VarInfo(chan->Var);
    if (chan == nullptr || chan->Var == nullptr) {
        LogInfo("Cli: OpenChan(NULL)");
        return kChanErrNull;
    }
    chan->RemoteSeekTime = start;
    // SeekDone 1 makes the next SeekBuf use the data-kind code and the next ReadDB take its seek
    // time from the current record.
    chan->SeekDone = 1;
    chan->RequestMode = 0;
    MarkRequested(chan);
    const uint8_t code = RemoteOpenCode(chan, LinkOf(chan->Var));
    if (code != chan->RequestCode && NetLine())
        LogInfo("Cli: OpenChan(%s, %hs)", ChanName(chan), start.Text());
    chan->RequestCode = code;
    return PushChanToGrp(chan);
}

int16_t CloseChan(CHAN* chan) {
    // The whole close, queueing included, runs under the data lock.
    DataLock lock;
    if (chan == nullptr || chan->Var == nullptr) {
        LogInfo("Cli: CloseChan(%s)", ChanName(chan));
        return kChanErrNull;
    }
    uint8_t code;
    // A channel whose open is still pending, or already has 99, gets 99; otherwise data kind 8
    // gets 4 and any other kind gets 20.
    if (IsOpenCode(chan->RequestCode) || chan->RequestCode == 99) {
        code = 99;
    } else {
        code = chan->RemoteDataKind == 8 ? 4 : 20;
    }
    if (code != chan->RequestCode) {
        chan->RequestCode = code;
        if (NetLine()) LogInfo("CloseChan(%s)", ChanName(chan));
    }
    return PushChanToGrp(chan);
}

int16_t SeekBuf(CHAN* chan, UniTime target, int32_t mode) {
    if (Settings().utc_diag.Get() != 0 && chan != nullptr) {
        LogInfo("Cli: SeekBuf(%s, %hs, %d) Data:%hs", ChanName(chan), target.Text(), mode,
                std::string(1, TimeConventionChar(chan->StoredConvention)));
    }
    if (chan == nullptr || chan->Var == nullptr) {
        LogInfo("Cli: SeekBuf(NULL)");
        return kChanErrNull;
    }
    if (chan->LastBlock == 1 && mode == 1 && chan->Buf) {
        // Updates come without asking; a classic server's newest block that
        // covers the target is held already.
        if (chan->RemoteDataKind != 8) return kChanNotReady;
        const UniTime stored = ConvertTimeStamp(target, chan->StoredConvention);
        // For data kind 8 only a target before the held buffer's start goes on to a request.
        if (stored.time >= chan->Buf->StartTime()) return kChanNotReady;
    }
    chan->PositionStatus = kChanNotReady;
    chan->RemoteSeekTime = target;
    chan->RequestMode = static_cast<uint8_t>(mode);
    MarkRequested(chan);
    uint8_t code = chan->RequestCode;
    // While an open is pending its code stays, so that the open goes out with the new seek time.
    if (!IsOpenCode(code)) {
        if (chan->RemoteDataKind == 8) {
            code = 8;
        } else if (code == 40 || code == 68 || chan->SeekDone == 1) {
            chan->SeekDone = 0;
            code = chan->RemoteDataKind;
        } else if (chan->NetBurstOpen != 0) {
            // The rest of a burst may still be on its way under the old
            // question: a new subscription would start behind it, and its
            // answer would drop it. A read from the record the reader stands
            // on gets it whichever comes first.
            chan->NetBurstOpen = 0;
            chan->NetSkipGiven = 1;
            code = chan->RemoteDataKind;
        } else {
            // The default seek code is 65 for data kind 68 and 33 for every other kind.
            code = chan->RemoteDataKind == 68 ? 65 : 33;
        }
    }
    if (code != chan->RequestCode) {
        chan->RequestCode = code;
        if (NetLine()) LogInfo("Cli: SeekBuf(%s, %hs, %d)", ChanName(chan), target.Text(), mode);
    }
    const int16_t r = PushChanToGrp(chan);
    // The flag is set even when queueing failed.
    chan->WalkFlags |= 0x400;
    // Success still reports kChanNotReady, because the data comes only with the answer.
    return r == 0 ? static_cast<int16_t>(kChanNotReady) : r;
}

int16_t ReadDB(CHAN* chan, UniTime start) {
    if (chan == nullptr || chan->Var == nullptr) {
        LogInfo("Cli: ReadDB(NULL)");
        return kChanErrNull;
    }
    const char kind = chan->Var->Kind();
    if (kind != 'B' && kind != 'P') return -119;
    // No request is made before the channel has a remote handle, or while the last block is
    // already held.
    if (chan->RemoteHandle == 0) return kChanNotReady;
    if (chan->LastBlock == 1 && chan->Buf) return kChanNotReady;
    if (chan->SeekDone == 1) {
        // The first read after an open seeks from the current record's time in the stored
        // convention.
        chan->RemoteSeekTime = UniTime{chan->Current.time, chan->StoredConvention};
        chan->SeekDone = 0;
    }
    chan->RemoteReadTime = start;
    chan->RequestMode = 1;
    MarkRequested(chan);
    // An open code of 18 is kept; any other code becomes 52.
    const uint8_t code = chan->RequestCode == 18 ? 18 : 52;
    if (code != chan->RequestCode) {
        chan->RequestCode = code;
        if (NetLine()) LogInfo("Cli: ReadDB(%s)", ChanName(chan));
    }
    const int16_t r = PushChanToGrp(chan);
    chan->WalkFlags |= 0x400;
    return r == 0 ? static_cast<int16_t>(kChanNotReady) : r;
}

void ReleaseClosedChan(CHAN* chan, const char* why) {
    if (NetLine()) LogInfo("Cli: ChanClose(%s) %s", ChanName(chan), why);
    // The request code is cleared before ChanClose, so that no stale request remains on the
    // channel.
    chan->RequestCode = 0;
    ChanClose(chan);
}

// --- Callback ------------------------------------------------------------------------------

uint16_t CliCbk(uint8_t* m, uint16_t length) {
    // During shutdown every message is refused before it is parsed.
    if (StopPhase() >= 1) return BRLINK_CALLB_STOPPING;
    if (m == nullptr || length < 1) return BRLINK_CALLB_BADTYPE;
    const uint8_t type = m[0];
    // Reads little-endian: bytes 0x34, 0x12 give 0x1234; a field past the end gives -1.
    auto u16 = [&](size_t at) -> int32_t {
        return at + 2 <= length ? static_cast<int32_t>(m[at] | (m[at + 1] << 8)) : -1;
    };
    switch (type) {
        case BRLINK_SERVER_PROFILE: {
            if (length < GrpLink::kMinProfileLength) {
                LogInfo("CliCbk: SERVER_PROFILE of %u bytes ignored", static_cast<uint32_t>(length));
                return BRLINK_CALLB_BADTYPE;
            }
            const std::string server = LinkNameToStr(m + 8);
            const BRLINK_INFO* info = XLinkInfo();
            const std::string own =
                info != nullptr ? LinkNameToStr(reinterpret_cast<const uint8_t*>(info->station)) : std::string();
            // A profile naming this station itself, compared without case, is answered OK and not
            // applied.
            if (!own.empty() && platform::UpperCaseUtf8(own) == platform::UpperCaseUtf8(server))
                return BRLINK_CALLB_OK;
            DataLock lock;
            // The group id sits at offset 56; a profile for an unknown group gets NOID.
            GrpLink* link = GrpLink::ById(static_cast<uint16_t>(u16(56)));
            if (link == nullptr) {
                LogInfo("CliCbk: SERVER_PROFILE out of order: \\\\%s\\KELDA\\? <- \\\\%s\\%s\\%s !",
                        own, Printable(server), Printable(LinkNameToStr(m + 24)),
                        Printable(LinkNameToStr(m + 40)));
                return BRLINK_CALLB_NOID;
            }
            return link->OnProfile(m, length);
        }
        case BRLINK_ACCEPT_LINK:
        case BRLINK_REJECT_LINK: {
            // Accept and reject messages carry the group id at offset 8, so they need at least 10
            // bytes.
            if (length < 10) return BRLINK_CALLB_BADTYPE;
            const uint16_t id = static_cast<uint16_t>(u16(8));
            DataLock lock;
            GrpLink* link = GrpLink::ById(id);
            if (link == nullptr) {
                LogInfo(type == BRLINK_ACCEPT_LINK ? "CliCbk: ACCEPT_LINK unknown Grp=%u !"
                                                   : "CliCbk: REJECT_LINK unknown Grp=%u !",
                        static_cast<uint32_t>(id));
                return BRLINK_CALLB_NOID;
            }
            if (type == BRLINK_ACCEPT_LINK) return link->OnAccept(m, length);
            link->OnReject();
            return BRLINK_CALLB_OK;
        }
        case BRLINK_DATA_STREAM:
        case BRLINK_DATA_STREAM2:
        case BRLINK_CHECK_LINK:
        case BRLINK_LINK_STATE:
        case BRLINK_CLOSE_LINK: {
            if (length < 3) return BRLINK_CALLB_BADTYPE;
            // Stream and state messages carry the client id at offset 1.
            const uint32_t cid = static_cast<uint32_t>(u16(1));
            // Answers change channels that readers take under the data lock.
            DataLock lock;
            GrpLink* link = GrpLink::ByClientId(static_cast<uint16_t>(cid));
            if (link == nullptr) {
                switch (type) {
                    case BRLINK_CHECK_LINK: LogInfo("CliCbk(%u): CHECK_LINK from unknown Cid !", cid); break;
                    case BRLINK_LINK_STATE: LogInfo("CliCbk(%u): LINK_STATE from unknown Cid !", cid); break;
                    case BRLINK_CLOSE_LINK: LogInfo("CliCbk(%u): CLOSE_LINK from unknown Cid !", cid); break;
                    default:
                        LogInfo("CliCbk(%u): DATA_STREAM from unknown Cid ! Length=%u", cid,
                                static_cast<uint32_t>(length));
                }
                return BRLINK_CALLB_NOID;
            }
            if (type == BRLINK_CHECK_LINK) {
                if (NetLine()) LogInfo("CliCbk(%u): CHECK_LINK Grp=%s", cid, link->LinkName());
            } else if (type == BRLINK_LINK_STATE) {
                // A message shorter than 5 bytes gives -1 here, which counts as nonzero and closes
                // the link.
                const int32_t state = u16(3);
                if (NetLine()) LogInfo("CliCbk(%u): LINK_STATE Grp=%s State=%X", cid, link->LinkName(), state);
                if (state != 0) link->SetLinkState(GrpLink::kClosed);
                // The client thread is woken so that its next pass handles the closed link.
                WakeClient();
            } else if (type == BRLINK_CLOSE_LINK) {
                if (NetLine()) LogInfo("CliCbk(%u): CLOSE_LINK Grp=%s", cid, link->LinkName());
                link->SetLinkState(GrpLink::kClosed);
                WakeClient();
            } else {
                if (NetLine()) LogInfo("CliCbk(%u): DATA_STREAM %s Len=%u", cid, link->LinkName(),
                                       static_cast<uint32_t>(length));
                // Answers are applied under the data lock, then NoteAnswersApplied is called.
                link->ApplyAnswers(m, length);
                NoteAnswersApplied();
                if (NetLine()) LogInfo("CliCbk(%u): DATA_STREAM return CALLB_OK", cid);
            }
            return BRLINK_CALLB_OK;
        }
        default:
            LogInfo("CliCbk: Unknown message type %d !", static_cast<int32_t>(type));
            return BRLINK_CALLB_BADTYPE;
    }
}

// --- Thread -----------------------------------------------------------------------------------

void WakeClient() {
    // Does nothing when the global event does not exist.
    if (auto e = GetGlobalEvent(GlobalEvent::kClientWake)) e->Set();
}

void WakeAllGroups() {
    for (GRP* g : GRP::All()) {
        // Only groups with access 'N' are disconnected; the wake then lets the client thread act
        // on them.
        if (g->Net() != nullptr && g->Net()->access == 'N') g->NetDisconnect();
    }
    WakeClient();
}

void ClientPass() {
    std::vector<GrpLink*> links;
    {
        DataLock lock;
        for (GRP* g : GRP::All()) {
            // Only raw groups take part in a client pass.
            if (!g->IsRaw()) continue;
            if (auto* link = dynamic_cast<GrpLink*>(g->Net())) links.push_back(link);
        }
    }
    // Each step takes the data lock itself and gives it up around its
    // link-library calls.
    for (GrpLink* link : links) link->ClientTask();
}

void InstallClientHooks() {
    // The task object is static so that it outlives the registration; the task and both hooks are
    // set only when empty, so an earlier install is kept, while the link maker is set on every
    // call.
    static ClientTaskLink task;
    SetGrpNetMaker(&GrpLink::Make);
    if (InstalledTask(TaskKind::kNetworkClient) == nullptr) InstallTask(TaskKind::kNetworkClient, &task);
    if (Hooks().client_links == nullptr) Hooks().client_links = &ClientLinkCount;
    if (Hooks().wake_all_groups == nullptr) Hooks().wake_all_groups = &WakeAllGroups;
}

}  // namespace kelda
