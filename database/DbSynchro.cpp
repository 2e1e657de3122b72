#include "database/DbSynchro.h"

#include "database/DBQueue.h"
#include "database/DbDriver.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "texts/Txt.h"

namespace kelda {

namespace {

constexpr int kMsgStart = 203;
constexpr int kMsgEnd = 204;
constexpr int kMsgProgress = 205;

bool IsOpen(const BRDB* db) { return db->openFailed == 0; }

std::unique_ptr<DbSynchroJob> MakeDbSynchro(BKUP& job) {
    return std::make_unique<DBSynchro>(job);
}

// Loads the driver of a queue made by the database layer; the default object
// for any other (or none).
BRDB* Load(const PDBQUEUE& queue, void** module) {
    auto* q = dynamic_cast<DBQUEUE*>(queue.Get());
    if (q == nullptr) return DefaultBrdb();
    return LoadDriver({q->kind, q->name, q->dbName, q->dbPath, q->driverOptions}, module);
}

}  // namespace

class DBSynchro::Thread : public MyThread {
public:
    Thread(DBSynchro* job, const std::string& name) : MyThread(name.c_str()), job_(job) {}
    // A thread never started ends at its gate (the base joins it); waiting
    // for its end here would wait for ever.
    ~Thread() override {
        if (Started()) WaitFor(platform::kInfinite);
    }
    void Execute() override { job_->SynchroThread(); }

private:
    DBSynchro* job_;
};

void DBSynchro::Install() {
    SetDbSynchroFactory(&MakeDbSynchro);
}

DBSynchro::DBSynchro(BKUP& job)
    : job_(job), sourceDriver_(DefaultBrdb()), targetDriver_(DefaultBrdb()) {
    OpenDrivers();
    thread_ = std::make_unique<Thread>(
        this, "Kelda Database Synchronization " + job.sourceName + "->" + job.targetName);
    lastError_ = thread_->LastError();
    if (thread_->Created()) {
        thread_->ApplyAffinity();
        if (!thread_->SetPriority(-1)) lastError_ = 1;
    }
}

DBSynchro::~DBSynchro() {
    stopRequest_.store(1);
    if (IsOpen(targetDriver_)) targetDriver_->CancelSynchronize();
    // The drivers go only after the thread has ended: a cancelled copy ends
    // within one transaction.
    // A thread never resumed ends at its gate without running its body.
    if (resumed_.load() != 0) {
        wakeEvent_.Set();
        thread_->WaitFor(platform::kInfinite);
    }
    thread_.reset();
    resumed_.store(0);
    CloseDrivers();
    targetQueue_ = PDBQUEUE();
    sourceQueue_ = PDBQUEUE();
}

void DBSynchro::OpenDrivers() {
    sourceQueue_ = job_.sourceQueue;
    if (sourceQueue_) sourceDriver_ = Load(sourceQueue_, &sourceModule_);
    targetQueue_ = job_.targetQueue;
    if (targetQueue_) targetDriver_ = Load(targetQueue_, &targetModule_);
}

void DBSynchro::CloseDrivers() {
    UnloadDriver(&sourceModule_, &sourceDriver_);
    UnloadDriver(&targetModule_, &targetDriver_);
}

bool DBSynchro::ResumeThread() {
    if (!thread_->Created()) {
        lastError_ = thread_->LastError();
        return false;
    }
    if (!thread_->Start()) return false;
    resumed_.store(1);
    return true;
}

void DBSynchro::Wake() {
    if (resumed_.load() != 0) wakeEvent_.Set();
}

void DBSynchro::Stop() {
    stopRequest_.store(1);
    if (IsOpen(targetDriver_)) targetDriver_->CancelSynchronize();
}

void DBSynchro::LogProgress() {
    const int64_t copied = targetDriver_->SynchroCopied();
    const int64_t remaining = targetDriver_->SynchroRemaining();
    if (remaining == 0) return;
    LogMessageW(kLevelWarning, texts::MsgW(kMsgProgress), job_.targetName, job_.sourceName, copied,
                copied + remaining);
}

void DBSynchro::SynchroThread() {
    LogThread(0, "%s <- %s synchronization start", job_.targetName, job_.sourceName);
    for (;;) {
        // Waits for good: the job's end sets the event after its stop flag.
        wakeEvent_.Wait(platform::kInfinite);
        if (stopRequest_.load() != 0) {
            LogThread(0, "%s <- %s synchronization stop", job_.targetName, job_.sourceName);
            return;
        }
        LogMessageW(kLevelWarning, texts::MsgW(kMsgStart), job_.targetName, job_.sourceName);
        Synchronize();
        LogMessageW(kLevelWarning, texts::MsgW(kMsgEnd), job_.targetName, job_.sourceName,
                    static_cast<int32_t>(targetDriver_->SynchroCopied()));
    }
}

void DBSynchro::Synchronize() {
    if (IsOpen(sourceDriver_) && IsOpen(targetDriver_))
        targetDriver_->SynchronizeFrom(sourceDriver_, 3);
}

}  // namespace kelda
