// The asynchronous program log.
//
// Any thread formats its message and queues one record per line; the log's
// own thread hands each record to up to eight sinks (BrLogOutput: files, the
// host's control panel). Messages are formatted with the typed formatter of
// the Windows printf dialect (platform/Format.h).
//
// Levels: the level without bit 0x4000 selects the file sink's first mark (1
// "?", 3 "!", else blank); bit 0x1000 marks a debug line ("DEBUG " in front);
// bit 0x4000 adds the second mark "D". The panel sink passes the level on.
//
// Thread safety: messages from any thread; sinks are attached and detached
// under a lock and called only from the log's thread, one record at a time,
// so a sink needs no lock of its own. Once RemoveOutput has returned the log
// no longer uses that sink.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/Bremtime.h"
#include "platform/Format.h"
#include "storage/Util.h"

namespace kelda {

// --- the process-wide log hook ------------------------------------------------

// The program's own logging function: level, a format in the Windows printf
// dialect and its arguments. Null until the program installs it.
using LogHookFn = void (*)(uint16_t level, const char* format, va_list args);

// Installing a hook also routes the call-stack reports of Trace.h into it;
// removing it sends them back to stderr.
void SetLogHook(LogHookFn hook);
LogHookFn GetLogHook();

// Level of the lines sent through LogHookLine.
constexpr uint16_t kLogHookLevel = 0x4002;

// Hands one line to the hook at level 0x4002 as the argument of "%s", never
// as a format, so a line holding a percent sign arrives unchanged. Does
// nothing without a hook.
void LogHookLine(std::string_view line);

// --- records and sinks --------------------------------------------------------

constexpr uint32_t kLogAllCategories = 0xFFFFFFFFu;
constexpr uint16_t kLogDebugBit = 0x1000;
constexpr uint16_t kLogMarkBit = 0x4000;

// One log line in memory.
struct VCLRec {
    VCLRec(Time64 t, uint32_t cat, uint16_t lvl, const char* src, std::u16string line);
    ~VCLRec();
    VCLRec(const VCLRec&) = delete;
    VCLRec& operator=(const VCLRec&) = delete;

    Time64 time;
    const char* source;
    std::u16string text;
    uint32_t category;
    uint16_t level;
    uint32_t sequence;

    // Process-wide: the last sequence number given (the first record gets 1)
    // and the number of live records.
    static uint32_t LastSequence();
    static int32_t LiveCount();
};

// Base of the sinks; reference counted (PBrLogOutput).
class BrLogOutput : public ReferencedClass {
public:
    explicit BrLogOutput(uint32_t mask) : mask_(mask) {}

    // Writes one record; false when it was not written. Called on the log's
    // thread only. May throw: the log retries with an error text.
    virtual bool Write(uint32_t sequence, const Time64& time, uint32_t category, uint16_t level,
                       const char* source, std::u16string_view text);
    virtual void Flush() {}

    uint32_t Mask() const { return mask_; }

protected:
    uint32_t mask_;
};
using PBrLogOutput = CountedPointer<BrLogOutput>;

// --- the log --------------------------------------------------------------------

class BrLogQueue;

// The log: a handle on its queue and thread (BrLogQueue), which it owns.
//
// Closing waits for the log's thread at most CloseWait() milliseconds
// (10000): a sink stuck in a write (a hung network disk) must not keep the
// process from ending. The records still queued then are reported through
// TraceLine (Trace.h), and the queue, its thread and its sinks are left to
// the process's end, never freed under the running thread.
class BrLog {
public:
    static constexpr uint32_t kCapacity = 10000;
    static constexpr uint32_t kMaxOutputs = 8;
    static constexpr uint32_t kValidStamp = 0xAB09;
    static constexpr uint32_t kCloseWaitMs = 10000;

    // name: kept as given (not copied); the caller keeps it alive.
    BrLog(uint32_t mask, uint16_t level, const char* name);
    // Close(), then the queue goes (or is left behind, see above).
    ~BrLog();
    BrLog(const BrLog&) = delete;
    BrLog& operator=(const BrLog&) = delete;

    // Stops accepting messages, lets the log's thread process and flush
    // everything queued, and waits up to CloseWait() ms for it to end; only
    // then are the sinks detached. A thread still busy then is given up (see
    // above; Abandoned() answers true). Idempotent.
    void Close();
    // How long Close waits for the log's thread (tests shorten it).
    void SetCloseWait(uint32_t ms) { close_wait_ms_ = ms; }
    uint32_t CloseWait() const { return close_wait_ms_; }
    // True once Close gave up on the log's thread.
    bool Abandoned() const { return abandoned_.load(); }

    // Attaches a sink (once, in the first free slot of eight); the sink, or
    // null when none was given or all slots are taken.
    BrLogOutput* AddOutput(BrLogOutput* output);
    // Detaches the sink from every slot; the sink, or null when not attached.
    BrLogOutput* RemoveOutput(BrLogOutput* output);
    void RemoveAllOutputs();
    bool HasOutputs();

    // Printf-style messages (Windows dialect) under the log's name, all
    // categories, the default level; false when the log is invalid.
    template <class F, class... A>
    bool Message(const F& format, const A&... args) {
        return MessageFrom(name_, format, args...);
    }
    template <class F, class... A>
    bool MessageFrom(const char* source, const F& format, const A&... args) {
        if (IsInvalid()) return false;
        const std::array<platform::FormatArg, sizeof...(A)> packed{platform::FormatArg(args)...};
        VMessageS(source, kLogAllCategories, default_level_, format, packed);
        return true;
    }
    template <class F, class... A>
    bool Debug(const F& format, const A&... args) {
        if (IsInvalid()) return false;
        const std::array<platform::FormatArg, sizeof...(A)> packed{platform::FormatArg(args)...};
        VMessageS(name_, kLogAllCategories, static_cast<uint16_t>(default_level_ | kLogDebugBit),
                  format, packed);
        return true;
    }
    // The wide forms: the format type decides, so these only forward.
    template <class... A>
    bool MessageW(std::u16string_view format, const A&... args) {
        return Message(format, args...);
    }
    template <class... A>
    bool MessageFromW(const char* source, std::u16string_view format, const A&... args) {
        return MessageFrom(source, format, args...);
    }
    template <class... A>
    bool DebugW(std::u16string_view format, const A&... args) {
        return Debug(format, args...);
    }

    // The core: formats, splits into lines and queues one record per line.
    // Level 0 means the default level.
    void VMessageS(const char* source, uint32_t category, uint16_t level, std::string_view format,
                   platform::FormatArgs args);
    void VMessageS(const char* source, uint32_t category, uint16_t level,
                   std::u16string_view format, platform::FormatArgs args);
    void VMessageSW(const char* source, uint32_t category, uint16_t level,
                    std::u16string_view format, platform::FormatArgs args) {
        VMessageS(source, category, level, format, args);
    }

    bool IsInvalid() const;
    const char* Name() const { return name_; }
    uint16_t DefaultLevel() const { return default_level_; }
    uint32_t ActiveMask() const;

    // The queue's settings and state: 0 flushes after every drained batch.
    void SetFlushInterval(uint32_t ms);
    // Records waiting to be written.
    uint32_t Count();

private:
    void QueueLines(const char* source, uint32_t category, uint16_t level, std::u16string body);
    // Reports the records the log's thread left and leaves the queue behind.
    void Abandon();

    std::atomic<uint32_t> stamp_{kValidStamp};
    const uint16_t default_level_;
    const char* name_;
    BrLogQueue* queue_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> overflow_{false};
    uint32_t close_wait_ms_ = kCloseWaitMs;
    std::atomic<bool> abandoned_{false};
};

// Formats into UTF-16; on failure out holds caller + ": Error in vprintf(" +
// format + ")" and the answer is false.
bool LogFormat(const char* caller, std::u16string* out, std::string_view format,
               platform::FormatArgs args);
bool LogFormat(const char* caller, std::u16string* out, std::u16string_view format,
               platform::FormatArgs args);

}  // namespace kelda
