/*
 * Folds the Polish letters of configuration keys to plain letters, and runs the diagnostics thread
 * that watches the clock and the data-path watchdogs. Folding tries UTF-8 first: a valid
 * multi-byte sequence is replaced only when it is one of kLetters, and every other byte goes
 * through a 128-entry table built once from the same list. The thread's Execute sleeps to the next
 * 100 ms slot and then calls Check, which logs clock jumps and overdue watchdogs. The start and
 * stop functions create and delete the single DiagnosticsTask under a mutex.
 */
#include "engine/Pol.h"

#include <memory>
#include <mutex>

#include "engine/Settings.h"

#include "common/Threadinformationblock.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"

namespace kelda {

namespace {

struct Letter {
    char32_t wide;    // the letter's code point
    uint8_t cp1250;   // its byte in code page 1250
    char plain;       // its plain letter
};

constexpr Letter kLetters[] = {
    {U'Ą', 0xA5, 'A'}, {U'Ć', 0xC6, 'C'}, {U'Ę', 0xCA, 'E'}, {U'Ł', 0xA3, 'L'}, {U'Ń', 0xD1, 'N'},
    {U'Ó', 0xD3, 'O'}, {U'Ś', 0x8C, 'S'}, {U'Ź', 0x8F, 'Z'}, {U'Ż', 0xAF, 'Z'}, {U'ą', 0xB9, 'a'},
    {U'ć', 0xE6, 'c'}, {U'ę', 0xEA, 'e'}, {U'ł', 0xB3, 'l'}, {U'ń', 0xF1, 'n'}, {U'ó', 0xF3, 'o'},
    {U'ś', 0x9C, 's'}, {U'ź', 0x9F, 'z'}, {U'ż', 0xBF, 'z'},
};

// Index i first holds byte 0x80 + i, so every byte maps to itself; then the entry at index byte -
// 0x80 for each letter's code-page byte is overwritten with its plain letter.
FoldTable MakeFold() {
    FoldTable t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(0x80 + i);
    for (const Letter& l : kLetters)
        t[l.cp1250 - 0x80] = static_cast<uint8_t>(l.plain);
    return t;
}

}  // namespace

const FoldTable& PolishFold() {
    // Built on first use; a function-local static is initialized once even when several threads
    // call at the same time.
    static const FoldTable table = MakeFold();
    return table;
}

uint8_t FoldChar(const FoldTable& table, uint8_t byte) {
    return byte < 0x80 ? byte : table[byte - 0x80];
}

std::string FoldPolish(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const FoldTable& table = PolishFold();
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const size_t n = platform::DecodeUtf8(text.substr(i), &cp);
        if (n >= 2) {
            // A valid sequence: fold it only when it is one of the letters.
            char plain = 0;
            for (const Letter& l : kLetters) {
                if (l.wide == cp) plain = l.plain;
            }
            // No letter's plain value is 0, so 0 means no match, and the whole sequence of n bytes
            // is copied unchanged.
            if (plain != 0) {
                out.push_back(plain);
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
            continue;
        }
        // ASCII, or a byte outside any valid sequence: the code-page table.
        out.push_back(static_cast<char>(FoldChar(table, static_cast<uint8_t>(text[i]))));
        ++i;
    }
    return out;
}

}  // namespace kelda

// ---- the diagnostics thread ----

namespace kelda {

namespace {

// The system clock against the tick count: a setting of the clock moves it.
int64_t ClockOffsetMs() {
    // File time counts 100 ns units, so dividing by 10000 gives milliseconds. While the clock runs
    // freely, the difference from the tick count stays constant.
    return platform::GetSystemTimeAsFileTime() / 10000 -
           static_cast<int64_t>(platform::GetTickCount64());
}

// The wait-chain reporter of one report; its output hooks stay silent.
class KeldaWaitChainTraversal : public WaitChainTraversal {};

}  // namespace

DiagnosticsTask::DiagnosticsTask() : MyThread("Kelda Diagnostics") {}

DiagnosticsTask::~DiagnosticsTask() {
    StopAndWait();
}

void DiagnosticsTask::TakeClockReference() {
    offset_ms_ = ClockOffsetMs();
}

uint64_t DiagnosticsTask::Check() {
    const int64_t offset = ClockOffsetMs();
    const int64_t jump = offset - offset_ms_;
    // Past ±500 ms the reference moves to the new offset, so a single setting of the clock is
    // logged once rather than every round.
    if (jump < -kClockJumpMs || jump > kClockJumpMs) {
        LogMessage(kLevelWarning, "! Time change: %d ms", static_cast<int32_t>(jump));
        offset_ms_ = offset;
    }
    const uint64_t tick = platform::GetTickCount64();
    // The next round falls on a 100 ms boundary at least 50 ms away. At tick 12345, next is 12400,
    // 55 ms ahead, and is kept. At tick 12360, 12400 is only 40 ms ahead, so next becomes 12500.
    uint64_t next = (tick / kSlotMs + 1) * kSlotMs;
    if (next - tick < kSlotMs / 2) next += kSlotMs;

    ShortWatchDog& data = DataPathWatchdog(DataPathDog::kDataTask);
    if (const uint32_t ms = data.Expired()) {
        const uint32_t watched = data.ThreadId();
        LogThreadStack(watched, u"! %hs is running for %u ms", data.Name(), ms);
        auto chain = std::make_unique<KeldaWaitChainTraversal>();
        chain->Open();
        if (chain->IsOpen() && watched != 0) {
            uint32_t blocker = 0;
            // A failed traversal counts as no blocker, and the round goes on.
            try {
                blocker = chain->BlockingThread(watched);
            } catch (...) {
                blocker = 0;
            }
            if (blocker != 0 && blocker != watched) {
                LogThreadStack(blocker, u"! %hs is waiting for thread #%u", data.Name(), blocker);
            }
        }
        data.TickNow();
    }
    for (DataPathDog which :
         {DataPathDog::kClientSendData, DataPathDog::kServerSendData, DataPathDog::kReadLastBlk}) {
        ShortWatchDog& dog = DataPathWatchdog(which);
        if (const uint32_t ms = dog.Expired()) {
            LogThreadStack(dog.ThreadId(), u"! %hs is waiting for %u ms", dog.Name(), ms);
            dog.TickNow();
        }
    }
    return next;
}

namespace {
std::mutex g_diag_mutex;
std::unique_ptr<DiagnosticsTask> g_diag;
}  // namespace

// With AutoTest at 0, no thread is made and the call still succeeds; while a thread exists, a
// second call does nothing. An object whose thread could not be created is deleted, so a later
// call may try again.
bool StartDiagnosticsTask(int priority) {
    if (Settings().auto_test.Get() == 0) return true;
    std::lock_guard<std::mutex> guard(g_diag_mutex);
    if (g_diag) return true;
    g_diag = std::make_unique<DiagnosticsTask>();
    if (!g_diag->Created()) {
        g_diag.reset();
        return false;
    }
    g_diag->Start();
    g_diag->SetPriority(priority);
    return true;
}

bool StopDiagnosticsTask(uint32_t wait_ms) {
    std::lock_guard<std::mutex> guard(g_diag_mutex);
    if (!g_diag) return true;
    g_diag->Stop();
    g_diag->WaitFor(wait_ms);
    // If the thread outlives wait_ms, the object is kept and false is returned, so a later call
    // can wait for it again.
    if (!g_diag->Finished()) return false;
    g_diag.reset();
    return true;
}

DiagnosticsTask* TheDiagnosticsTask() {
    std::lock_guard<std::mutex> guard(g_diag_mutex);
    return g_diag.get();
}

void DiagnosticsTask::Execute() {
    // The file-close wrapper times each close against this watchdog while
    // the thread runs.
    const int32_t close_dog = ShortWatchdogCreate("Close File");
    if (close_dog != 0) SetCloseFileWatchdog(close_dog);
    TakeClockReference();
    uint64_t next = platform::GetTickCount64();
    while (!StopRequested()) {
        const uint64_t tick = platform::GetTickCount64();
        if (tick < next) BoostAndSleep(static_cast<uint32_t>(next - tick), 15);
        // Checked again after the sleep, so no round runs once a stop has been requested.
        if (StopRequested()) break;
        next = Check();
    }
    if (close_dog != 0) SetCloseFileWatchdog(0);
}

}  // namespace kelda
