/*
 * Implements the asynchronous log. BrLog formats a message on the caller's thread, splits it into
 * lines and pushes one VCLRec per line into BrLogQueue. BrLogQueue is a BrSyncQueue whose thread
 * calls Process for each record and hands it to every attached sink under outputs_lock_. The
 * active mask is the configured mask while any of the eight slots is filled and 0 otherwise. Close
 * stops the queue and waits; if the thread does not end in time, the queue is kept alive until the
 * process ends.
 */
#include "common/Log.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/Mycriticalsection.h"
#include "common/Squeue.h"
#include "common/Trace.h"
#include "platform/CodePage.h"

namespace kelda {

// --- hook ---------------------------------------------------------------------

namespace {

std::atomic<LogHookFn> g_log_hook{nullptr};
// Each record takes fetch_add + 1, so the first gets 1 and LastSequence reads the newest; the
// counter wraps modulo 2^32.
std::atomic<uint32_t> g_sequence{0};
// Raised in the VCLRec constructor and lowered in its destructor, so LiveCount covers queued
// records and those being written.
std::atomic<int32_t> g_live_records{0};

}  // namespace

void SetLogHook(LogHookFn hook) {
    g_log_hook.store(hook);
    // Call-stack reports follow the hook: into the program log while there is
    // one, to stderr otherwise.
    if (hook)
        SetTraceSink([](std::string_view line) { LogHookLine(line); });
    else
        SetTraceSink({});
}

LogHookFn GetLogHook() {
    return g_log_hook.load();
}

namespace {

// Builds a va_list from its own variadic arguments, so a line can reach the va_list hook as the
// single argument of "%s".
void CallHook(LogHookFn hook, uint16_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    hook(level, format, args);
    va_end(args);
}

}  // namespace

void LogHookLine(std::string_view line) {
    LogHookFn hook = g_log_hook.load();
    if (!hook) return;
    const std::string text(line);  // the hook reads a terminated text
    CallHook(hook, kLogHookLevel, "%s", text.c_str());
}

// --- records and sinks --------------------------------------------------------

VCLRec::VCLRec(Time64 t, uint32_t cat, uint16_t lvl, const char* src, std::u16string line)
    : time(t),
      source(src),
      text(std::move(line)),
      category(cat),
      level(lvl),
      sequence(g_sequence.fetch_add(1) + 1) {
    g_live_records.fetch_add(1);
}

VCLRec::~VCLRec() {
    g_live_records.fetch_sub(1);
}

uint32_t VCLRec::LastSequence() {
    return g_sequence.load();
}

int32_t VCLRec::LiveCount() {
    return g_live_records.load();
}

bool BrLogOutput::Write(uint32_t, const Time64&, uint32_t, uint16_t, const char*,
                        std::u16string_view) {
    // The base sink writes nothing and answers false.
    return false;
}

bool LogFormat(const char* caller, std::u16string* out, std::string_view format,
               platform::FormatArgs args) {
    // Any exception from formatting is caught here, so a bad format never escapes the logging
    // call; VMessageS then lowers the level to 1.
    try {
        *out = platform::VFormatW(format, args);
        return true;
    } catch (...) {
        *out = platform::Utf8ToUtf16(std::string(caller ? caller : "") + ": Error in vprintf(" +
                                     std::string(format) + ")");
        return false;
    }
}

bool LogFormat(const char* caller, std::u16string* out, std::u16string_view format,
               platform::FormatArgs args) {
    try {
        *out = platform::VFormatW(format, args);
        return true;
    } catch (...) {
        *out = platform::Utf8ToUtf16(std::string(caller ? caller : "") + ": Error in vprintf(") +
               std::u16string(format) + u")";
        return false;
    }
}

// --- the log --------------------------------------------------------------------

// The log's queue and thread, with the sinks it writes to.
class BrLogQueue final : public BrSyncQueue<VCLRec> {
public:
    BrLogQueue(const char* name, uint32_t mask)
        : BrSyncQueue<VCLRec>((std::string("BrLog ") + (name ? name : "")).c_str(),
                              platform::kPriorityNormal, BrLog::kCapacity),
          configured_mask_(mask) {
        // Only now is the whole object in place for the queue thread.
        Start();
    }
    ~BrLogQueue() override { StopAndDrain(); }

    // Removes the sink first, so adding it twice still fills only one slot. The sink takes the
    // first empty slot and switches the mask on; null comes back only when other sinks hold all
    // eight slots.
    BrLogOutput* AddOutput(BrLogOutput* output) {
        MyLock guard(outputs_lock_);
        RemoveOutput(output);
        for (PBrLogOutput& slot : outputs_) {
            if (!slot) {
                slot = output;
                active_mask_.store(configured_mask_);
                return output;
            }
        }
        return nullptr;
    }

    BrLogOutput* RemoveOutput(BrLogOutput* output) {
        MyLock guard(outputs_lock_);
        bool found = false;
        bool any = false;
        // Scans every slot rather than stopping at the first match, and notes whether any sink
        // remains, so the mask drops to 0 when the last one goes.
        for (PBrLogOutput& slot : outputs_) {
            if (slot.Get() == output) {
                slot.Reset();
                found = true;
            }
            any = any || static_cast<bool>(slot);
        }
        if (!any) active_mask_.store(0);
        return found ? output : nullptr;
    }

    void RemoveAllOutputs() {
        MyLock guard(outputs_lock_);
        for (PBrLogOutput& slot : outputs_)
            slot.Reset();
        active_mask_.store(0);
    }

    bool HasOutputs() {
        MyLock guard(outputs_lock_);
        for (PBrLogOutput& slot : outputs_)
            if (slot) return true;
        return false;
    }

    uint32_t ActiveMask() const { return active_mask_.load(); }

protected:
    // Each record goes to every filled slot in slot order. Each sink applies its own mask; the
    // record is destroyed on return.
    void Process(std::unique_ptr<VCLRec> record) override {
        MyLock guard(outputs_lock_);
        for (PBrLogOutput& slot : outputs_)
            if (slot) WriteCurrent(slot.Get(), *record);
    }

    void Flush() override {
        MyLock guard(outputs_lock_);
        for (PBrLogOutput& slot : outputs_)
            if (slot) slot->Flush();
    }

private:
    // Three tries: the real text, then a fixed error text, then also a fixed source, in case the
    // source or text is what the sink fails on. A third failure is swallowed, so one record never
    // stops the thread.
    static void WriteCurrent(BrLogOutput* output, const VCLRec& r) {
        try {
            output->Write(r.sequence, r.time, r.category, r.level, r.source, r.text);
            return;
        } catch (...) {
        }
        try {
            output->Write(r.sequence, r.time, r.category, r.level, r.source,
                          u"!!! MESSAGE ERROR !!!");
            return;
        } catch (...) {
        }
        try {
            output->Write(r.sequence, r.time, r.category, r.level, "???", u"!!! MESSAGE ERROR !!!");
        } catch (...) {
        }
    }

    std::atomic<uint32_t> active_mask_{0};
    const uint32_t configured_mask_;
    // Guards the slots; held while a record is written, so a sink detached
    // is no longer in use.
    MyCriticalSection outputs_lock_{"BrLog Outputs", 0, 0};
    PBrLogOutput outputs_[BrLog::kMaxOutputs];
};

namespace {

// Queues whose thread did not end when their log was closed: they stay
// until the process ends, since their thread may still use them.
void KeepAbandoned(BrLogQueue* queue) {
    static std::mutex mutex;
    // Allocated and never freed, so the list outlives static destruction while abandoned threads
    // may still run.
    static auto* kept = new std::vector<BrLogQueue*>;
    std::lock_guard<std::mutex> guard(mutex);
    kept->push_back(queue);
}

}  // namespace

BrLog::BrLog(uint32_t mask, uint16_t level, const char* name)
    : default_level_(level), name_(name), queue_(new BrLogQueue(name, mask)) {}

BrLog::~BrLog() {
    // After a timed-out Close, queue_ goes to KeepAbandoned instead of being deleted, since its
    // thread may still be inside a sink.
    Close();
    if (abandoned_.load()) {
        KeepAbandoned(queue_);
    } else {
        delete queue_;
    }
}

void BrLog::Close() {
    // exchange lets only the first caller proceed. Later calls return at once, and messages stop
    // being queued because they check closing_.
    if (closing_.exchange(true)) return;
    queue_->Stop();
    queue_->WaitFor(close_wait_ms_);
    // The thread is still running after close_wait_ms_: the sinks stay attached, because the
    // thread may be using them.
    if (!queue_->Finished()) {
        Abandon();
        return;
    }
    // Reached only once the thread has ended, so every queued record was handed to the sinks
    // before they are detached.
    queue_->RemoveAllOutputs();
}

void BrLog::Abandon() {
    abandoned_.store(true);
    queue_->Detach();
    // The thread is inside a sink and may stay there: what it has not taken
    // yet is taken here (the ring has its own lock; the sinks' lock is held
    // by the thread) and reported, so that the lines are not lost unseen.
    std::vector<std::unique_ptr<VCLRec>> left;
    // Records still queued are taken here and reported below; each is destroyed when left goes out
    // of scope.
    while (std::unique_ptr<VCLRec> record = queue_->Pop())
        left.push_back(std::move(record));
    TraceLine("! BrLog " + std::string(name_ ? name_ : "") +
              ": the log's thread did not end within " + std::to_string(close_wait_ms_) +
              " ms (a sink does not return); " + std::to_string(left.size()) +
              " records not written" + (left.empty() ? "" : ":"));
    for (const auto& r : left)
        TraceLine("  " + std::string(r->source ? r->source : "") + ": " +
                  platform::Utf16ToUtf8(r->text));
}

bool BrLog::IsInvalid() const {
    // A message is refused once the stamp was overwritten or Close has begun.
    return stamp_.load() != kValidStamp || closing_.load();
}

BrLogOutput* BrLog::AddOutput(BrLogOutput* output) {
    // No attaching once Close has begun. Detaching is refused only after abandonment, since the
    // stuck thread then holds outputs_lock_ and would block the caller.
    if (!output || closing_.load()) return nullptr;
    return queue_->AddOutput(output);
}

BrLogOutput* BrLog::RemoveOutput(BrLogOutput* output) {
    if (!output || abandoned_.load()) return nullptr;
    return queue_->RemoveOutput(output);
}

void BrLog::RemoveAllOutputs() {
    if (!abandoned_.load()) queue_->RemoveAllOutputs();
}

bool BrLog::HasOutputs() {
    return !abandoned_.load() && queue_->HasOutputs();
}

uint32_t BrLog::ActiveMask() const {
    return queue_->ActiveMask();
}

void BrLog::SetFlushInterval(uint32_t ms) {
    queue_->SetFlushInterval(ms);
}

uint32_t BrLog::Count() {
    return queue_->Count();
}

void BrLog::VMessageS(const char* source, uint32_t category, uint16_t level,
                      std::string_view format, platform::FormatArgs args) {
    // Checked before formatting: with no sink attached the mask is 0, so nothing is formatted, and
    // a category outside the configured mask is dropped the same way.
    if (closing_.load() || (ActiveMask() & category) == 0) return;
    std::u16string body;
    if (!LogFormat("BrLog::VMessageS", &body, format, args)) level = 1;
    QueueLines(source, category, level, std::move(body));
}

void BrLog::VMessageS(const char* source, uint32_t category, uint16_t level,
                      std::u16string_view format, platform::FormatArgs args) {
    if (closing_.load() || (ActiveMask() & category) == 0) return;
    std::u16string body;
    if (!LogFormat("BrLog::VMessageSW", &body, format, args)) level = 1;
    QueueLines(source, category, level, std::move(body));
}

void BrLog::QueueLines(const char* source, uint32_t category, uint16_t level, std::u16string body) {
    const Time64 now = Time64::Now();  // every line of a message carries it
    const std::u16string prefix = (level & kLogDebugBit) ? u"DEBUG " : u"";
    // Carriage returns are removed so that CRLF and LF end lines alike: "a\r\nb" gives "a" and
    // "b".
    std::erase(body, u'\r');
    size_t begin = 0;
    // begin <= size lets the last piece after the final newline be examined. Empty pieces make no
    // record, so "a\n\nb" queues two records and "" queues none.
    while (begin <= body.size()) {
        size_t end = body.find(u'\n', begin);
        if (end == std::u16string::npos) end = body.size();
        if (end > begin) {
            // After a refused push, the next line starts with "(...) " to show the gap. overflow_
            // is per log, so the mark may land on another thread's line.
            std::u16string line = overflow_.load() ? u"(...) " : u"";
            line += prefix;
            line.append(body, begin, end - begin);
            // Level 0 becomes default_level_; the DEBUG prefix above was chosen from the level as
            // passed.
            auto record = std::make_unique<VCLRec>(now, category, level ? level : default_level_,
                                                   source, std::move(line));
            // A refused record is deleted by Push; the next line carries the mark.
            overflow_.store(!queue_->Push(std::move(record)));
        }
        begin = end + 1;
    }
}

}  // namespace kelda
