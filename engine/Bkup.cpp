/*
 * Turns "Backup" and "Synchro" configuration lines into BKUP definitions kept in one process-wide
 * queue, then prepares and drives them. ParseBackup reads the comma fields, the schedule, the
 * depth letters and the mode words, and appends a definition. AddStartupBackup appends a fixed
 * KELDA-to-BACKUP copy that uses the period and phase stored by BackupPeriodLine.
 * PrepareAllBackups must follow parsing, because Prepare resolves file groups, directories and
 * database queues and creates the synchronisation job. After that, each TickAllBackups pass asks
 * BackupDue whether a run is due, posts the copy job (ExecuteCopy on the worker) and runs the
 * database part.
 */
#include "engine/Bkup.h"

#include <cctype>
#include <stdexcept>

#include "engine/BkupRun.h"
#include "engine/Ini.h"
#include "engine/IniDecl.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"

namespace kelda {

namespace {

// Atomic so that SetDbSynchroFactory may swap it while Prepare loads it. A null value makes
// Prepare create the do-nothing DbSynchroJob.
std::atomic<DbSynchroFactory> g_synchro_factory{nullptr};
// Written only by BackupPeriodLine and read by AddStartupBackup; both stay 0 until a valid
// "BackupPeriod" line is read.
int32_t g_backup_period = 0;
int32_t g_backup_phase = 0;

// A refused definition: the message number and its text.
struct BackupError {
    // Passed to IniErrF together with the whole definition text.
    int message;
};

std::string Trim(std::string_view s) {
    return std::string(Ini::TrimBlanks(s));
}

// For example, source "KELDA" and target "BACKUP" give "Kelda Backup KELDA->BACKUP".
std::string ThreadName(const std::string& source, const std::string& target) {
    return "Kelda Backup " + source + "->" + target;
}

}  // namespace

// Stores immediate as a 0/1 byte and copies all five depths, including B.
BKUP::BKUP(int32_t kind_, std::string source, std::string target, int32_t period_,
           int32_t phase_, bool immediate_, const int32_t depths[kDepths], int32_t mode_)
    : AsyncFile(ThreadName(source, target).c_str()),
      kind(kind_),
      sourceName(std::move(source)),
      targetName(std::move(target)),
      period(period_),
      phase(phase_),
      immediate(immediate_ ? 1 : 0),
      mode(mode_) {
    for (int i = 0; i < kDepths; ++i) depth[i] = depths[i];
}

BKUP::~BKUP() {
    // Releases the synchronisation job and both queue handles before the worker is cancelled,
    // stopped and waited for. This is the order the header gives for deleting definitions.
    synchro.reset();
    sourceQueue = PDBQUEUE();
    targetQueue = PDBQUEUE();
    // The worker goes last; a copy in progress stops at its next report.
    AsyncFile::Cancel();
    Stop();
    WaitForWorkerEnd(*this);
    Shutdown();
}

// AsyncFile calls this while a copy runs. From stop phase 1 on, it cancels the copy.
void BKUP::OnProgress() {
    CancelOnStop(*this);
}

// Only last_run is written back from BackupTimes. If the worker is not idle, BackupDue returns
// false, so runRequest stays set and the request is honoured on a later pass.
void BKUP::Tick() {
    Start();
    BackupTimes times;
    times.period = period;
    times.phase = phase;
    times.immediate = immediate != 0;
    times.last_run = lastRun;
    const bool due = BackupDue(times, ArchiveNow(kConvUTC), Idle(), runRequest.load() != 0);
    lastRun = times.last_run;
    if (!due) return;
    runRequest.store(0);
    // The copy job is posted before the database part runs, so the file copy proceeds on the
    // worker while Run works on this thread.
    Lock();  // the copy job
    Run();
}

void BKUP::Run() {
    // A negative B depth means the definition has no database part.
    if (depth[kB] < 0) return;
    if (synchro) {
        synchro->Wake();
        synchro->LogStart();
        return;
    }
    // Queues that Prepare could not find are looked up again on every run.
    if (!sourceQueue) sourceQueue = FindDatabase(sourceName);
    if (!targetQueue) targetQueue = FindDatabase(targetName);
    // Database-to-database backup is not carried out.
    if (sourceQueue && targetQueue) {
        LogMessage(kLevelError1, "Backup not implemented in %s", sourceName);
    }
}

// Runs on the worker thread. It does nothing when Prepare found no source group or no target
// directory. The B depth is dropped, and periods are taken in local time.
void BKUP::ExecuteCopy() {
    if (sourceGroup == nullptr || targetDir.empty()) return;
    const int32_t depths[4] = {depth[kY], depth[kM], depth[kD], depth[kH]};
    BackupFileGroup(*this, sourceGroup, targetDir, depths, ArchiveNow(kConvLocal));
}

// Returns the previous factory, so a caller can restore it.
DbSynchroFactory SetDbSynchroFactory(DbSynchroFactory factory) {
    return g_synchro_factory.exchange(factory);
}

void TickAllBackups() {
    for (auto& b : BackupQueue()) b->Tick();
}

// Names are compared exactly, case included. The result is 0 when no definition matches.
int32_t SynchroBackups(const std::string& source, const std::string& target) {
    int32_t n = 0;
    for (auto& b : BackupQueue()) {
        if (b->sourceName == source && b->targetName == target) {
            b->RequestRun();
            ++n;
        }
    }
    return n;
}

// Only signals the jobs to stop; they are destroyed later with their definitions.
void StopBackupSynchro() {
    for (auto& b : BackupQueue()) {
        if (b->synchro) b->synchro->Stop();
    }
}

std::deque<std::unique_ptr<BKUP>>& BackupQueue() {
    // Allocated once and never freed, so the queue outlives static destruction. Definitions are
    // removed only by DeleteAllBackups.
    static auto* queue = new std::deque<std::unique_ptr<BKUP>>;
    return *queue;
}

int32_t BackupPeriod() { return g_backup_period; }
int32_t BackupPhase() { return g_backup_phase; }

// The fields are source, target, period, phase, kinds and modes. Any non-blank text after the
// sixth field is refused with message 99. All checks come before the append, so a refused line
// adds no definition.
int32_t ParseBackup(Ini& ini, int32_t kind, const std::string& text) {
    try {
        std::string rest = text;
        const std::string source = Ini::NextCommaField(&rest);
        const std::string target = Ini::NextCommaField(&rest);
        std::string period_text = Ini::NextCommaField(&rest);
        const std::string phase_text = Ini::NextCommaField(&rest);
        std::string kinds = platform::UpperCaseUtf8(Ini::NextCommaField(&rest));
        const std::string modes = platform::UpperCaseUtf8(Ini::NextCommaField(&rest));
        if (!Trim(rest).empty()) throw BackupError{99};

        bool immediate = false;
        // A leading "i" or "I" marks an immediate run and is stripped before the duration is read.
        if (!period_text.empty() && (period_text[0] == 'i' || period_text[0] == 'I')) {
            immediate = true;
            period_text = Trim(period_text.substr(1));
        }
        // For example, "I" alone gives period 0: only the immediate run and requests. An
        // unreadable period gives 0 with the immediate flag and 86400 without it.
        int32_t period = 86400;
        if (!period_text.empty() && !ini.DurationOf(period_text, &period)) period = immediate ? 0 : 86400;
        if (period_text.empty() && immediate) period = 0;
        int32_t phase = 0;
        // An unreadable phase becomes 0. It is not checked against the period here.
        if (!phase_text.empty() && !ini.DurationOf(phase_text, &phase)) phase = 0;

        // Defaults: a Synchro gets B depth 1; a Backup gets Y, M, D and H at 1 and B at -1.
        if (kinds.empty()) kinds = kind == BKUP::kSynchro ? "B" : "Y1M1D1H";
        int32_t depths[BKUP::kDepths] = {-1, -1, -1, -1, -1};
        // A letter without digits gets depth 1, and a repeated letter overrides the earlier one.
        // For example, "D7H" gives D 7 and H 1, with Y, M and B left at -1.
        for (size_t i = 0; i < kinds.size();) {
            const char letter = kinds[i++];
            int index;
            switch (letter) {
                case 'Y': index = BKUP::kY; break;
                case 'M': index = BKUP::kM; break;
                case 'D': index = BKUP::kD; break;
                case 'H': index = BKUP::kH; break;
                case 'B': index = BKUP::kB; break;
                default: throw BackupError{144};
            }
            int64_t n = 0;
            bool digits = false;
            while (i < kinds.size() && std::isdigit(static_cast<unsigned char>(kinds[i]))) {
                n = n * 10 + (kinds[i++] - '0');
                // Checked on every digit, so the 64-bit sum never overflows and the cast below
                // fits.
                if (n > 0x7FFFFFFF) throw BackupError{144};
                digits = true;
            }
            depths[index] = digits ? static_cast<int32_t>(n) : 1;
        }

        // A Synchro starts with append and update set. Words are '|'-separated and already
        // upper-cased. Empty words, as in "COPY||", are skipped.
        bool append = kind == BKUP::kSynchro, update = kind == BKUP::kSynchro, copy = false;
        std::string words = modes;
        while (!words.empty()) {
            const std::string w = Ini::NextField(&words, "|");
            if (w.empty()) continue;
            if (w == "DODAJ" || w == "APPEND") {
                append = true;
            } else if (w == "UAKTUALNIJ" || w == "UPDATE") {
                update = true;
            } else if (w == "KOPIUJ" || w == "COPY") {
                copy = true;
            } else {
                throw BackupError{146};
            }
        }
        // COPY wins over anything else. A Backup with no mode words gets kUpdateAppend.
        const int32_t mode = copy                ? BKUP::kCopy
                             : update && append  ? BKUP::kUpdateAppend
                             : update            ? BKUP::kUpdate
                             : append            ? BKUP::kAppend
                                                 : BKUP::kUpdateAppend;
        BackupQueue().push_back(std::make_unique<BKUP>(kind, source, target, period, phase,
                                                       immediate, depths, mode));
        // Marks the target group's network side as a synchronisation target, but only when that
        // group exists and has one.
        if (kind == BKUP::kSynchro) {
            if (GRP* g = ini.GetGroup(target); g != nullptr && g->Net() != nullptr)
                g->Net()->syncTarget = 1;
        }
        return 0;
    } catch (const BackupError& e) {
        ini.IniErrF(e.message, text);
    } catch (const std::exception&) {
        ini.IniErrF(146, text);
    }
    return -1;
}

// The period is stored as soon as it is read, so a bad phase still leaves the new period in
// effect. The phase is optional and must lie in [0, period). For example, period 3600 with phase
// 3600 is refused with 71 and the old phase is kept.
void BackupPeriodLine(Ini& ini) {
    if (!ini.ExpectEqual()) return;
    int32_t period = 0;
    if (ini.ReadTime(&period) != 0) {
        ini.IniErrLN(73);
        return;
    }
    g_backup_period = period;
    if (!ini.SkipComma()) return;
    int32_t phase = 0;
    if (ini.ReadTime(&phase) != 0) {
        ini.IniErrLN(72);
    } else if (phase < 0 || phase >= period) {
        ini.IniErrLN(71);
    } else {
        g_backup_phase = phase;
    }
}

// Depths Y, M, D and H are 1 and B is -1, so this definition copies files only. It reads the
// globals at call time, so "BackupPeriod" must already have been processed.
void AddStartupBackup() {
    const int32_t depths[BKUP::kDepths] = {1, 1, 1, 1, -1};
    BackupQueue().push_back(std::make_unique<BKUP>(BKUP::kBackup, "KELDA", "BACKUP",
                                                   g_backup_period, g_backup_phase, false,
                                                   depths, BKUP::kCopy));
}

void BKUP::Prepare() {
    // The file part is prepared only when at least one of Y, M, D or H has a depth of 0 or more.
    if (depth[kY] >= 0 || depth[kM] >= 0 || depth[kD] >= 0 || depth[kH] >= 0) {
        sourceGroup = FILEGRP::Find(sourceName);
        if (sourceGroup == nullptr) {
            LogMessageW(kLevelError1, texts::MsgW(54), sourceName);
        } else {
            sourceDir = sourceGroup->Directory();
            if (targetName.empty()) {
                LogMessageW(kLevelError1, texts::MsgW(55), targetName);
            } else if ((targetGroup = FILEGRP::Find(targetName)) != nullptr) {
                targetDir = targetGroup->Directory();
                // The copies keep their source's name: the target group's
                // retention manages them, or they would pile up for ever.
                targetGroup->AdoptCopies(sourceGroup->Name());
            } else {
                // A target that is not a known file group is taken as a path.
                targetDir = XExpandUNCFileName(targetName);
                // The trailing '/' lets the copy join directory and file name directly.
                if (targetDir.empty() || targetDir.back() != '/') targetDir.push_back('/');
            }
        }
    }
    // Message 55 is logged for a missing target queue, but the source is still looked up.
    if (depth[kB] >= 0) {
        targetQueue = FindDatabase(targetName);
        if (!targetQueue) LogMessageW(kLevelError1, texts::MsgW(55), targetName);
        sourceQueue = FindDatabase(sourceName);
        if (!sourceQueue) {
            // If the source is not itself a database, a read database is defined from the target's
            // declaration, under the key "source\targetkey", and then looked up again.
            const DbDeclaration* t = FindDatabaseDeclaration(targetName);
            if (t != nullptr) {
                // Under the target queue's name; the read database takes the
                // target's database name (its schema), on the source's.
                const std::string key = sourceName + "\\" + t->key;
                sourceQueue = FindDatabase(key);
                if (!sourceQueue) {
                    DefineDatabaseArchives(TheIni(), 'R', key, "VURIZ",
                                           sourceName + ", " + t->name +
                                               ", -XT -WT -VT +SV +SD");
                    sourceQueue = FindDatabase(key);
                }
            }
            if (!sourceQueue) LogMessageW(kLevelError1, texts::MsgW(54), sourceName);
        }
        // The job is created only once. Resume starts its thread.
        if (kind == kSynchro && !synchro) {
            DbSynchroFactory make = g_synchro_factory.load();
            synchro = make != nullptr ? make(*this) : std::make_unique<DbSynchroJob>();
            if (synchro) synchro->Resume();
        }
    }
}

void PrepareAllBackups() {
    for (auto& b : BackupQueue()) b->Prepare();
}

void DeleteAllBackups() {
    // Definitions are destroyed in configuration order, and each destructor waits for its own
    // worker.
    auto& q = BackupQueue();
    while (!q.empty()) q.pop_front();
}

}  // namespace kelda
