// The stand-in data-acquisition manager: a simulated plant behind the
// manager's table of entries, and the test controls of brmensim.h.
//
// One lock guards the whole manager. It is never held while a notification,
// push or history callback runs; write completions are signalled under it, so
// that a closed client can never see a completion after its close.
//
// The plant stays cheap at any size: a variable's registrations hang on the
// variable, and its next change waits in a timing wheel, so that a pass of
// the manager's thread touches only the variables due in it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brmen.h"
#include "brmensim.h"
#include "platform/ClockShift.h"

namespace {

// Subtracted from Unix seconds in SecondAt and FollowClockShift, and added back in LocalOffset, so
// archive seconds and Unix seconds always differ by exactly this amount.
constexpr int64_t kUnixTo1980 = 315532800;
// The value EVersion reports until BRMENSIM_SetVersion changes it; ResetLocked restores it on
// every reset.
constexpr int16_t kDefaultVersion = 0x508;

// ResetLocked defines each of these names as a constant variable of value type 15 (eight bytes in
// ToBytes), so they exist after every reset even when no plant file is loaded.
const char* const kSpecialNames[] = {"__PgFaultCnt__",  "__PkWrkSetSiz__", "__WrkSetSiz__",
                                     "__PagefileUsg__", "__PkPgfileUsg__", "__PrivateUsg__"};

// Upper-cases ASCII letters only. Every other byte, including the bytes of UTF-8 sequences, passes
// through unchanged, so name lookup ignores case for ASCII letters alone.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Converts a NUL-terminated UTF-16 string to UTF-8. For example, D83D DE00 gives 0x10000 + (0x3D
// << 10) + 0x200 = 0x1F600, which is written as four bytes. A surrogate without a partner is
// encoded as a three-byte sequence as it stands.
std::string FromUtf16(const char16_t* s) {
    std::string out;
    for (; *s; ++s) {
        uint32_t c = *s;
        // s[1] is read only while *s is not the terminator; if s[1] is the terminator, the
        // low-surrogate test fails, so the loop never steps past the end.
        if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[1]) - 0xDC00);
            ++s;
        }
        // Byte counts by code point: below 0x80 one byte, below 0x800 two, below 0x10000 three,
        // else four.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// FNV-1a: the same waveform for the same name from run to run.
uint32_t NameHash(const std::string& s) {
    // DefineLocked and DefineUnknownLocked hash the upper-cased key, so spellings that differ only
    // in case get the same seed and waveform.
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Maps the top two bits of a quality to the old status code. 0xC0 gives 0, 0x40 gives 3, and 0x00
// or 0x80 gives 1. For example, 0xD8 & 0xC0 = 0xC0, which gives 0.
uint16_t QualityToOld(uint16_t q) {
    const uint16_t cls = q & 0xC0;
    return cls == 0xC0 ? 0 : cls == 0x40 ? 3 : 1;
}
// Maps an old status back to a quality for writes from old clients. 0 gives 192 and 2 or 3 give
// 64; anything else gives 0. A round trip of 2 comes back as 3, and of 1 comes back as 1.
uint16_t OldToQuality(uint16_t s) {
    return s == 0 ? 192 : (s == 2 || s == 3) ? 64 : 0;
}

// Encodes a double into the 8-byte value slot in the type's own width and zero-fills the rest.
// Integer types are clamped to their range, with NaN taken as 0 first so the cast is defined. For
// example, type 3 turns 70000.7 into 65535 and -5 into 0. Type 6 is cast without clamping. Any
// type not listed, 13 included, is stored as a double.
void ToBytes(uint16_t type, double v, uint8_t out[8]) {
    std::memset(out, 0, 8);
    auto put = [&](auto x) { std::memcpy(out, &x, sizeof x); };
    auto clamp = [&](double lo, double hi) {
        if (std::isnan(v)) return 0.0;
        return v < lo ? lo : v > hi ? hi : v;
    };
    switch (type) {
        case 1: put(static_cast<uint8_t>(clamp(0, 255))); break;
        case 2: put(static_cast<int16_t>(clamp(-32768, 32767))); break;
        case 3: put(static_cast<uint16_t>(clamp(0, 65535))); break;
        case 4: put(static_cast<int32_t>(clamp(-2147483648.0, 2147483647.0))); break;
        case 5: put(static_cast<uint32_t>(clamp(0, 4294967295.0))); break;
        case 6: put(static_cast<float>(v)); break;
        case 15: put(static_cast<int64_t>(clamp(-9.2e18, 9.2e18))); break;
        default: put(v); break;
    }
}

// The reverse of ToBytes. It reads only the type's width from the front of the slot; unlisted
// types are read as a double.
double FromBytes(uint16_t type, const uint8_t in[8]) {
    auto get = [&](auto x) {
        std::memcpy(&x, in, sizeof x);
        return static_cast<double>(x);
    };
    switch (type) {
        case 1: return get(uint8_t{});
        case 2: return get(int16_t{});
        case 3: return get(uint16_t{});
        case 4: return get(int32_t{});
        case 5: return get(uint32_t{});
        case 6: return get(float{});
        case 15: return get(int64_t{});
        default: return get(double{});
    }
}

// The width of one value in the caller's history buffer; RunHistory packs values at count *
// TypeSize. Types 13, 15 and any unknown type take 8 bytes.
uint32_t TypeSize(uint16_t type) {
    switch (type) {
        case 1: return 1;
        case 2:
        case 3: return 2;
        case 4:
        case 5:
        case 6: return 4;
        default: return 8;
    }
}

// A second of 0 means the reading has no time: Record keeps nothing for it, and Present leaves it
// unconverted.
struct Reading {
    uint8_t value[8] = {};
    uint16_t quality = 0xC0;
    uint32_t second = 0;  // UTC archive second
    int16_t ticks = 0;
};

// One recorded value of a variable's history.
struct HistSample {
    uint32_t second;  // UTC archive second
    int16_t ticks;
    uint16_t quality;
    uint8_t value[8];
    // Orders by second, then ticks. The upper_bound in Record and the lower_bound in RunHistory
    // rely on hist being sorted by this order.
    bool Before(const HistSample& o) const {
        return second != o.second ? second < o.second : ticks < o.ticks;
    }
};

// The pause of the manager's thread between its passes: 20 ms, or the
// environment's BRMEN_TICK_MS (a test's busy machine, whose thread wakes late).
uint32_t DefaultTickMs() {
    // Computed once per process. ResetLocked reuses this cached value, so changing the environment
    // later has no effect. A value that is missing, non-numeric or outside 1 to 60000 gives 20.
    static const uint32_t ms = [] {
        const char* text = std::getenv("BRMEN_TICK_MS");
        const long v = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        return v >= 1 && v <= 60000 ? static_cast<uint32_t>(v) : 20u;
    }();
    return ms;
}

// The environment's BRMEN_PUSH_AT_ONCE (set and not 0): a push registration
// is answered at once with the variable's current value, on the manager's
// thread, as a manager that hands a new client what it has.
bool PushAtOnce() {
    // Read once. Any value other than empty or "0" turns it on.
    static const bool on = [] {
        const char* text = std::getenv("BRMEN_PUSH_AT_ONCE");
        return text != nullptr && *text != 0 && std::strcmp(text, "0") != 0;
    }();
    return on;
}

// The manager keeps this much history behind a variable's newest value.
constexpr uint32_t kHistoryKeepSeconds = 2 * 86400;

// One variable; the manager record comes first, as its address is the
// variable's manager address.
struct Registration;
using RegPtr = std::shared_ptr<Registration>;

// The manager record must stay the first member: Live turns a record address back into its SimVar
// with a cast, and every SimVar lives in a unique_ptr, so the record address handed to a client
// never moves while the variable exists or sits in removed.
struct SimVar {
    BrmenManagerRecord rec{};
    // What each change touches comes next, on the fewest cache lines.
    bool alive = true;
    // Stops a variable from being put into the wheel twice. Schedule checks it, and Advance clears
    // it when the variable's slot is drained.
    bool scheduled = false;  // in the timing wheel
    // Variables with BRMENSIM_CONST never enter the wheel, so they change only through writes and
    // the test setters.
    int32_t wave = BRMENSIM_CONST;
    // The machine-clock millisecond of the next grid point. It is set by DefineLocked from
    // NextOnGrid and moved forward by Advance.
    uint64_t nextChangeMs = 0;
    Reading current, previous;
    // period is in seconds, since WaveValue divides the archive second by it. DefineLocked
    // replaces a non-positive period with 60, so the division never uses zero.
    double period = 60, amplitude = 0, offset = 0;
    // Counts every change made by Change and FollowClockShift. The COUNTER wave's value is the
    // offset plus this count.
    uint64_t changes = 0;
    // The noise and the walk's steps are drawn from the name and the second,
    // so two managers simulating one plant give the same series.
    uint32_t seed = 0;
    uint32_t walkSecond = 0;  // the second the walk was last taken to (0: none)
    double walk = 0;
    // Shared pointers: Deliver's snapshot keeps each registration alive while its callback runs,
    // even after Cancel has removed it from this list.
    std::vector<RegPtr> regs;  // its live registrations, oldest first
    BrmenChannelRecord channel{};
    BrmenDriverRecord driver{};
    std::string name;
    // Returned unchanged by EStatistics.
    double statFirst = 0, statSecond = 0;
    // Record keeps it sorted with HistSample::Before and trims it to two days behind the newest
    // sample.
    std::deque<HistSample> hist;  // ascending time
};

// EOpenEx always adds bit 0x02 to the features, so an extended open never has 0. That is why
// extended() can tell the two kinds of open apart.
struct Client {
    uint32_t features = 0;  // 0: the old open
    bool utc() const { return (features & 0x08) != 0; }
    bool wide() const { return (features & 0x20) != 0; }
    bool extended() const { return features != 0; }
};

// One notification or push registration. It is shared between its variable's regs and any delivery
// in progress.
struct Registration {
    bool push = false;
    BrmenNotify* word = nullptr;
    BrmenNotifyCallback notify = nullptr;
    BrmenPushCallback pushFn = nullptr;
    void* context = nullptr;
    SimVar* var = nullptr;
    uint16_t client = 0;
    // Cleared by Cancel and ResetLocked. Deliver re-checks it before each callback, so a
    // registration cancelled by an earlier callback in the same pass is skipped.
    bool active = true;
    // One entry per thread currently inside this registration's callback. The manager thread and a
    // synchronous BRMENSIM_Fire can both be there at once, which is why this is a list.
    std::vector<std::thread::id> running;  // threads inside its callback
};

// A write completion waiting to be signalled. result points at the first item's result, so
// BRMENSIM_CompleteWrites can overwrite it before signalling.
struct HeldWrite {
    BrmenCompletion* completion;
    uint16_t client;
    uint16_t* result;  // the first item's result
};

// A history request captured with the caller's buffers. dueMs stays 0 unless a script sets a
// delay, so an unscripted job is answered on the thread's next pass.
struct HistoryJob {
    SimVar* var;
    uint16_t client;
    BrmenHistoryParams params;
    uint8_t* values;
    uint16_t* statuses;
    BrmenTimePair* times;
    BrmenHistoryCallback callback;
    bool scripted = false;
    BrmenSimHistoryScript script{};
    uint64_t dueMs = 0;
};

// The single manager, built on first use by M(). The entries reach it through Mgr(), which also
// loads the BRMEN_PLANT file once.
class Manager {
public:
    // Runs ResetLocked without the lock, because no other thread can reach the object while it is
    // being built. This defines the special names.
    Manager() { ResetLocked(); }
    // Stops the manager thread and joins it.
    ~Manager() { StopThread(); }

    // Guards every non-atomic member. The atomic ones are read by entries and test controls
    // without taking it.
    std::mutex lock;
    std::condition_variable wake;   // the manager thread's
    std::condition_variable idle;   // callbacks ending
    // Atomic so that EVersion can read it without the lock.
    std::atomic<int16_t> version{kDefaultVersion};
    // Read by KeldaStandInAbsent through M(), so checking whether the library counts as absent
    // never loads the plant.
    std::atomic<int> notLoadable{0};
    // When true, ENames invents a variable for a name it does not know. LoadPlantLocked clears it,
    // and ResetLocked sets it again.
    bool unknownSimulated = true;
    // When false, the thread still signals queued writes, answers history and delivers fires, but
    // the plant stops changing.
    std::atomic<bool> running{true};
    std::atomic<uint32_t> tickMs{DefaultTickMs()};
    // 0 signals the completion inside Write. 1 queues it in toComplete for the thread's next pass.
    // Any other value holds it in held until BRMENSIM_CompleteWrites.
    int writeMode = 0;
    std::map<std::string, std::unique_ptr<SimVar>> vars;  // by upper-cased name
    // Removed variables are kept here instead of being destroyed, so a record address a client
    // still holds points into valid memory. Live rejects such an address because it is no longer
    // in live.
    std::vector<std::unique_ptr<SimVar>> removed;         // kept: addresses stay readable
    // Live checks membership before casting, so a stale or unknown pointer is turned away rather
    // than dereferenced.
    std::unordered_set<const BrmenManagerRecord*> live;
    std::map<uint16_t, Client> clients;
    // When the counter reaches BRMEN_NO_CLIENT it goes back to 1, so that value is never handed
    // out as an id.
    uint16_t nextClient = 1;
    // Kept in step by AddRegistration and Cancel. BRMENSIM_Registrations reads it under the lock.
    size_t regCount = 0;  // live registrations of all variables
    // Timing wheel of the plant's changes: a variable waits in the slot of
    // its next change (kWheelSlotMs each); wheelAt is the first slot that the
    // manager's thread has not passed yet.
    static constexpr uint64_t kWheelSlotMs = 10;
    // 512 slots of 10 ms span 5.12 s. A change further ahead than that lands in a slot that comes
    // round early; Advance finds it not yet due and schedules it again.
    static constexpr size_t kWheelSlots = 512;
    std::vector<std::vector<SimVar*>> wheel = std::vector<std::vector<SimVar*>>(kWheelSlots);
    // Schedule never files a variable in a slot before this one, so nothing goes into a slot the
    // thread has already passed.
    uint64_t wheelAt = 0;
    std::deque<HeldWrite> held;        // mode 2
    std::deque<HeldWrite> toComplete;  // mode 1
    std::deque<HistoryJob> history;
    // These jobs are never answered. They are kept only so BRMENSIM_PendingHistory counts them and
    // EClose can drop them.
    std::deque<HistoryJob> unanswered;              // scripted never to be answered
    // Each history item EHistory queues takes the front script, in order.
    std::deque<BrmenSimHistoryScript> scripts;      // for the next requests
    BrmenHistoryParams lastHistory{};
    std::atomic<uint32_t> historyAnswers{0};
    // Pairs of a variable and a what value that the thread delivers. In Deliver, bit 1 reaches
    // notifications and bit 2 reaches pushes.
    std::deque<std::pair<SimVar*, int>> fires;  // asynchronous fires
    // When a slot's value is not 0, that slot's entry returns it straight after the prologue.
    std::atomic<int32_t> inject[BRMEN_SLOT_COUNT] = {};
    // Milliseconds Enter sleeps before returning. The sleep happens outside the lock, so other
    // entries keep running.
    std::atomic<uint32_t> delay[BRMEN_SLOT_COUNT] = {};
    std::atomic<uint32_t> calls[BRMEN_SLOT_COUNT] = {};
    BrmenSimCall lastCall[BRMEN_SLOT_COUNT] = {};
    std::atomic<uint64_t> delivered{0};
    uint32_t writes = 0;
    BrmenSimWrite lastWrite{};
    std::thread thread;
    bool stop = false;
    // The machine clock's shift as the thread last saw it (INT64_MIN: not yet).
    int64_t seenShift = INT64_MIN;
    // Names withheld by the BRMEN_HOLD file (upper-cased) and when it is read next.
    std::unordered_set<std::string> heldNames;
    // The next millisecond at which ReadHoldFile may read the file again; reads are at least 100
    // ms apart.
    uint64_t holdReadMs = 0;

    void ResetLocked();
    void StopThread();
    void EnsureThread();
    void ThreadMain();

    // The machine clock, test shift included.
    static uint64_t NowMs() {
        // System-clock milliseconds plus the platform's test shift, converted from seconds. A
        // shift of 3600 moves the result by 3,600,000.
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() +
                                     platform::ClockShiftSeconds() * 1000);
    }
    // When not 0, every archive second comes from here whatever the clock says. It is static, so
    // BRMENSIM_SetClock and ResetLocked set it for the whole process.
    static std::atomic<uint32_t> fixedClock;
    // The archive second (UTC) of a moment of the clock, or the fixed one.
    static uint32_t SecondAt(uint64_t ms) {
        const uint32_t fixed = fixedClock.load();
        // For example, ms = 1,000,000,000,000 is 1,000,000,000 Unix seconds, which gives
        // 1,000,000,000 - 315,532,800 = 684,467,200.
        return fixed ? fixed : static_cast<uint32_t>(ms / 1000 - kUnixTo1980);
    }
    static uint32_t ArchiveNow() { return SecondAt(NowMs()); }
    // The next change of a variable after ms: on the grid of whole refresh
    // periods, as a manager that polls on its period makes them. Timed from
    // the change before, the thread's lateness would add up until a period
    // (a second of a 1 s variable) passed without a value. The grid sits
    // half a second into the second: a change made on the second's edge
    // would race the archive's own pass for which second it belongs to.
    static constexpr uint64_t kGridPhaseMs = 500;
    // Returns the first grid point strictly after ms. With refresh 1000 and ms 12,345: (12,345 -
    // 500) / 1000 = 11, and (11 + 1) * 1000 + 500 = 12,500. At exactly 12,500 the result is
    // 13,500. A refresh of 0 counts as 1000 ms.
    static uint64_t NextOnGrid(uint64_t ms, uint32_t refresh) {
        const uint64_t period = refresh ? refresh : 1000;
        if (ms < kGridPhaseMs) return kGridPhaseMs;
        return ((ms - kGridPhaseMs) / period + 1) * period + kGridPhaseMs;
    }
    // The zone's offset east of UTC at that moment, taken from localtime_r's tm_gmtoff. Each
    // sample therefore gets the offset valid at its own second, daylight saving included.
    static int32_t LocalOffset(uint32_t utc) {
        const time_t t = static_cast<time_t>(utc + kUnixTo1980);
        struct tm tm{};
        localtime_r(&t, &tm);
        return static_cast<int32_t>(tm.tm_gmtoff);
    }

    // An exact match after ASCII upper-casing. Removed variables are no longer in vars, so they
    // are never found.
    SimVar* Find(const std::string& name) {
        auto it = vars.find(Upper(name));
        return it == vars.end() ? nullptr : it->second.get();
    }
    SimVar* Live(BrmenAddr addr) {
        if (addr == nullptr || live.count(addr) == 0) return nullptr;
        return const_cast<SimVar*>(reinterpret_cast<const SimVar*>(addr));
    }
    SimVar* DefineLocked(const BrmenSimVarDef& def);
    // Nothing checks for duplicates: a registration already present is added again and gets its
    // own callback.
    void AddRegistration(const RegPtr& r);
    // Puts a changing variable into the wheel at its next change.
    void Schedule(SimVar* v);
    // Changes the variables due up to now; those changed, for delivery.
    void Advance(uint64_t nowMs, std::vector<SimVar*>* changed);
    void Change(SimVar* v, uint64_t nowMs);
    // The clock set forward: the plant went on meanwhile, so every changing
    // variable records what it produced in the skipped stretch (not
    // delivered: the archive saw no time pass).
    void FollowClockShift(uint64_t nowMs);
    // Reads the BRMEN_HOLD file again when due; Held: withheld from delivery.
    void ReadHoldFile(uint64_t nowMs);
    // The empty check comes first, so a delivery does not upper-case the name when no hold file is
    // in use.
    bool Held(const SimVar* v) const { return !heldNames.empty() && heldNames.count(Upper(v->name)) != 0; }
    // The value at the archive second (UTC): a function of the name, the
    // waveform's parameters and the second alone.
    double WaveValue(SimVar* v, uint32_t second);
    // A reading as this client sees it.
    void Present(const Client& c, const SimVar& v, const Reading& r, uint8_t value[8],
                 uint16_t* status, BrmenTimePair* time);
    // Runs the callbacks of the registrations (the lock is held on entry and
    // on return, released around each callback).
    int Deliver(std::unique_lock<std::mutex>& g, SimVar* v, int what);
    void Cancel(std::unique_lock<std::mutex>& g, const RegPtr& r);
    void RunHistory(std::unique_lock<std::mutex>& g, const HistoryJob& job);
    // Adds a value to the variable's history, which keeps two days.
    void Record(SimVar* v, const Reading& r);
    // Answers the history jobs that are due (lock held, released around callbacks).
    void RunDueHistory(std::unique_lock<std::mutex>& g, uint64_t nowMs);

    // The entry's prologue: counts, records, delays; the injected status.
    int32_t Enter(int slot, uint16_t client, uint32_t word, BrmenAddr addr) {
        // The call is counted before the injected status is checked, so injected failures are
        // counted too. The last call is recorded under the lock, and the delay is slept after the
        // lock is released.
        calls[slot].fetch_add(1);
        {
            std::lock_guard<std::mutex> g(lock);
            lastCall[slot] = BrmenSimCall{client, word, addr};
        }
        const uint32_t d = delay[slot].load();
        if (d) std::this_thread::sleep_for(std::chrono::milliseconds(d));
        return inject[slot].load();
    }
};

// 0 means the archive second follows the machine clock.
std::atomic<uint32_t> Manager::fixedClock{0};

// The prologue of an entry that takes a request of items.
template <class Request>
int32_t EnterRequest(Manager& m, int slot, const Request* req, uint16_t client) {
    // The recorded word is the item count and the address is the first item's; a null request
    // records 0 and null.
    return m.Enter(slot, client, req ? req->count : 0,
                   req && req->count ? req->addrs[0] : nullptr);
}

// A function-local static, built once even when the first calls come from several threads. Unlike
// Mgr, it does not load the plant.
Manager& M() {
    static Manager m;
    return m;
}

// Redefining an existing name keeps the same SimVar, so its address, registrations and history
// stay; its settings, value and walk are replaced. A null or empty name defines nothing and
// returns null.
SimVar* Manager::DefineLocked(const BrmenSimVarDef& def) {
    if (def.name == nullptr || *def.name == 0) return nullptr;
    const std::string key = Upper(def.name);
    // operator[] creates an empty unique_ptr for a new key, which the next lines fill.
    auto& slot = vars[key];
    if (!slot) {
        slot = std::make_unique<SimVar>();
        // The address enters live only when the variable is created, so a redefinition does not
        // insert it twice.
        live.insert(&slot->rec);
    }
    SimVar* v = slot.get();
    // Keeps the caller's spelling; the map key is the upper-cased form.
    v->name = def.name;
    v->rec.valueType = def.valueType;
    v->rec.sourceType = def.sourceType;
    v->rec.elementCount = def.elementCount;
    v->rec.refresh = def.refresh;
    v->rec.infoWord = def.infoWord;
    v->channel.driverFlags = def.driverFlags;
    v->driver.flags = def.driverRecordFlags;
    // The channel and driver records are members of the SimVar itself, so these pointers stay
    // valid as long as the record does.
    v->rec.channel = def.hasChannel ? &v->channel : nullptr;
    v->rec.driver = def.hasDriver ? &v->driver : nullptr;
    v->rec.status = def.status;
    v->wave = def.wave;
    v->period = def.period > 0 ? def.period : 60;
    v->amplitude = def.amplitude;
    v->offset = def.offset;
    v->statFirst = def.statFirst;
    v->statSecond = def.statSecond;
    v->seed = NameHash(key);
    // Forces WaveValue to restart the walk from UTC midnight. The first value of a WALK then sums
    // one draw per second since midnight, which can be up to 86,399 draws.
    v->walkSecond = 0;
    v->walk = def.offset;
    const uint32_t now = ArchiveNow();
    // A CONST variable starts at its offset; every other wave starts at its value for the current
    // second.
    ToBytes(v->rec.valueType, v->wave == BRMENSIM_CONST ? def.offset : WaveValue(v, now),
            v->current.value);
    v->current.quality = 0xC0;
    v->current.second = now;
    // previous is set equal to current, so a previous-value read straight after defining returns
    // the same reading.
    v->previous = v->current;
    Record(v, v->current);
    // The first change falls on the next grid point after now, and Schedule files the variable for
    // it. Schedule does nothing for CONST.
    v->nextChangeMs = NextOnGrid(NowMs(), def.refresh);
    Schedule(v);
    return v;
}

void Manager::AddRegistration(const RegPtr& r) {
    r->var->regs.push_back(r);
    ++regCount;
}

void Manager::Schedule(SimVar* v) {
    // Skips variables that are constant, removed or already filed. Using the larger of the two
    // slots puts an overdue change into the next slot the thread will visit. For example,
    // nextChangeMs 12,500 gives slot 1250; with wheelAt at 1300 it becomes 1300, which is index
    // 1300 % 512 = 276.
    if (v->scheduled || !v->alive || v->wave == BRMENSIM_CONST) return;
    const uint64_t slot = std::max(v->nextChangeMs / kWheelSlotMs, wheelAt);
    wheel[slot % kWheelSlots].push_back(v);
    v->scheduled = true;
}

void Manager::Advance(uint64_t nowMs, std::vector<SimVar*>* changed) {
    const uint64_t nowSlot = nowMs / kWheelSlotMs;
    // The thread woke inside a slot it has already passed, or the clock went back. Nothing is
    // visited until the clock reaches wheelAt again.
    if (nowSlot < wheelAt) return;
    // After a long pause each slot is visited once: what it holds is due.
    const uint64_t first = nowSlot - wheelAt >= kWheelSlots ? nowSlot + 1 - kWheelSlots : wheelAt;
    std::vector<SimVar*> later;
    for (uint64_t slot = first; slot <= nowSlot; ++slot) {
        std::vector<SimVar*> due;
        // The slot's contents are swapped out before the loop, so the vector being iterated is
        // never the one a variable is filed into.
        due.swap(wheel[slot % kWheelSlots]);
        for (SimVar* v : due) {
            v->scheduled = false;
            if (!v->alive || v->wave == BRMENSIM_CONST) continue;
            // A variable filed a whole turn ahead is not yet due. It goes back through later
            // without changing.
            if (nowMs >= v->nextChangeMs) {
                // The periods the thread woke too late for are made and
                // recorded as a manager that kept its pace would have made
                // them; the newest, of the last grid point passed, is
                // delivered: each period gets one value, however late the
                // thread wakes. After a jump of the clock the shift's own
                // catch-up has recorded them.
                const uint64_t period = v->rec.refresh ? v->rec.refresh : 1000;
                // last is the latest grid point at or before now. For example, with now = 15,730
                // and refresh 1000, NextOnGrid gives 16,500, so last = 15,500.
                const uint64_t last = NextOnGrid(nowMs, v->rec.refresh) - period;
                // Gaps of more than two days skip the intermediate values, since history keeps
                // only two days; only the value at last is made.
                if (nowMs - v->nextChangeMs <= uint64_t{kHistoryKeepSeconds} * 1000) {
                    // With nextChangeMs 12,500 and now 15,730, the changes at 12,500, 13,500 and
                    // 14,500 are recorded, then 15,500 is made and delivered, and the next change
                    // is at 16,500. A point whose second is not newer than the current reading is
                    // skipped; this covers points already made by a clock shift, a write, or a
                    // fixed clock.
                    for (uint64_t at = v->nextChangeMs; at < last; at += period)
                        if (SecondAt(at) > v->current.second) Change(v, at);
                }
                Change(v, last);
                v->nextChangeMs = last + period;
                // Each variable appears once per pass, so each gets at most one delivery per pass.
                changed->push_back(v);
            }
            // Every live, changing variable taken from the slot is filed again after the loop,
            // whether it was due or not.
            later.push_back(v);  // a slot a whole turn ahead comes back early
        }
        // The emptied slot keeps its memory for the next turn.
        due.clear();
        // The cleared vector goes back into the slot, so it keeps its capacity.
        wheel[slot % kWheelSlots].swap(due);
    }
    wheelAt = nowSlot + 1;
    // Scheduling happens only after wheelAt has moved past nowSlot, so no variable lands in a slot
    // this pass has already drained.
    for (SimVar* v : later) Schedule(v);
}

// A number in [-1, 1) drawn from the seed and the second (splitmix64).
double Draw(uint32_t seed, uint32_t second) {
    // The seed fills the high 32 bits and the second the low 32 bits, so each pair gives its own
    // input. The top 53 bits of the mix are scaled to [0, 2) and 1 is subtracted. The same seed
    // and second always give the same number.
    uint64_t z = (uint64_t{seed} << 32 | second) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// u counts the periods elapsed at that second. For example, with period 60 and second 90, u = 1.5:
// RAMP gives offset + amplitude * 0.5, STEP gives offset + amplitude because floor(u) = 1 is odd,
// and BOOL gives 1.
double Manager::WaveValue(SimVar* v, uint32_t second) {
    const double u = static_cast<double>(second) / v->period;
    const double frac = u - std::floor(u);
    switch (v->wave) {
        case BRMENSIM_RAMP: return v->offset + v->amplitude * frac;
        case BRMENSIM_SINE:
            // A sine wave, plus noise of up to 2% of the amplitude drawn for that second.
            return v->offset + v->amplitude * std::sin(2 * std::numbers::pi * u) +
                   v->amplitude * 0.02 * Draw(v->seed, second);
        case BRMENSIM_WALK: {
            // The walk starts at the offset at each UTC midnight and adds one
            // step a second, always in the same order: taken on from the
            // last second asked for when it lies earlier that day, else
            // summed again from midnight.
            const uint32_t day = second - second % 86400;
            // The walk restarts when none has been taken yet, when an earlier second is asked for,
            // or when the last second lies before this second's UTC midnight.
            if (v->walkSecond == 0 || v->walkSecond > second || v->walkSecond < day) {
                v->walkSecond = day;
                v->walk = v->offset;
            }
            // Costs one draw per second since walkSecond, and updates the variable's own running
            // sum; this is why BRMENSIM_ValueAt works on a copy.
            for (uint32_t k = v->walkSecond + 1; k <= second; ++k) {
                v->walk += v->amplitude * 0.05 * Draw(v->seed, k);
            }
            v->walkSecond = second;
            return v->walk;
        }
        case BRMENSIM_STEP:
            return v->offset + ((static_cast<int64_t>(std::floor(u)) & 1) ? v->amplitude : 0);
        case BRMENSIM_COUNTER: return v->offset + static_cast<double>(v->changes);
        case BRMENSIM_BOOL: return (static_cast<int64_t>(std::floor(u)) & 1) ? 1 : 0;
        // CONST and any unknown wave return the current value unchanged.
        default: return FromBytes(v->rec.valueType, v->current.value);
    }
}

// previous is moved first, so the previous-value reads show the value from before this change.
void Manager::Change(SimVar* v, uint64_t nowMs) {
    ++v->changes;
    v->previous = v->current;
    const uint32_t second = SecondAt(nowMs);
    ToBytes(v->rec.valueType, WaveValue(v, second), v->current.value);
    v->current.quality = 0xC0;
    v->current.second = second;
    // Ticks count 55 ms steps within the second. For example, nowMs % 1000 = 730 gives 13.
    v->current.ticks = static_cast<int16_t>((nowMs % 1000) / 55);
    Record(v, v->current);
}

// The first call only stores a baseline. Later calls act only on a forward shift, and never while
// the clock is fixed.
void Manager::FollowClockShift(uint64_t nowMs) {
    const int64_t shift = platform::ClockShiftSeconds();
    const int64_t before = seenShift;
    seenShift = shift;
    if (before == INT64_MIN || shift <= before || fixedClock.load() != 0) return;
    const uint32_t now = static_cast<uint32_t>(nowMs / 1000 - kUnixTo1980);
    for (auto& [key, v] : vars) {
        // Skips variables that are constant, removed, or have never had a time.
        if (!v->alive || v->wave == BRMENSIM_CONST || v->current.second == 0) continue;
        // The step is the refresh in whole seconds, at least 1. A refresh of 500 ms gives 1; 5000
        // ms gives 5.
        const uint32_t step = std::max<uint32_t>(1, v->rec.refresh / 1000);
        // The catch-up starts one step after the current second and no earlier than two days back.
        // For example, current second 1000, step 5 and now 1030 record 1005, 1010, 1015, 1020 and
        // 1025. Advance then skips those seconds, because they are no longer newer than the
        // current reading.
        const uint32_t from =
            std::max(v->current.second + step, now > kHistoryKeepSeconds ? now - kHistoryKeepSeconds : 0);
        for (uint32_t t = from; t < now; t += step) {
            ++v->changes;
            v->previous = v->current;
            ToBytes(v->rec.valueType, WaveValue(v.get(), t), v->current.value);
            v->current.quality = 0xC0;
            v->current.second = t;
            v->current.ticks = 0;
            Record(v.get(), v->current);
        }
    }
}

// The path is read from the environment once per process. A file that cannot be opened leaves the
// held names as they were. Each non-blank line, trimmed and upper-cased, is a name.
void Manager::ReadHoldFile(uint64_t nowMs) {
    static const char* const path = std::getenv("BRMEN_HOLD");
    if (path == nullptr || *path == 0 || nowMs < holdReadMs) return;
    holdReadMs = nowMs + 100;
    std::ifstream in(path);
    if (!in) return;  // kept as it was
    heldNames.clear();
    std::string line;
    while (std::getline(in, line)) {
        const size_t b = line.find_first_not_of(" \t\r");
        const size_t e = line.find_last_not_of(" \t\r");
        if (b != std::string::npos) heldNames.insert(Upper(line.substr(b, e - b + 1)));
    }
}

// Appending in order is the usual case. An older sample, from BRMENSIM_SetValue or a write with an
// earlier time, is inserted after any equal samples. The trim keeps two days: if the newest is
// 200,000 and the front is 27,199, the gap of 172,801 is over 172,800, so the front is dropped.
void Manager::Record(SimVar* v, const Reading& r) {
    if (r.second == 0) return;  // no time: nothing to keep
    HistSample s{r.second, r.ticks, r.quality, {}};
    std::memcpy(s.value, r.value, 8);
    std::deque<HistSample>& h = v->hist;
    if (h.empty() || !s.Before(h.back())) {
        h.push_back(s);
    } else {
        auto at = std::upper_bound(h.begin(), h.end(), s,
                                   [](const HistSample& a, const HistSample& b) { return a.Before(b); });
        h.insert(at, s);
    }
    const uint32_t newest = h.back().second;
    while (!h.empty() && newest - h.front().second > kHistoryKeepSeconds) h.pop_front();
}

// UTC clients get the UTC second with BRMEN_STATUS_UTC added. Other clients get the second moved
// by the zone offset at that moment; for example, 1000 in a zone at +3600 becomes 4600. A second
// of 0 stays 0.
void Manager::Present(const Client& c, const SimVar& v, const Reading& r, uint8_t value[8],
                      uint16_t* status, BrmenTimePair* time) {
    (void)v;
    std::memcpy(value, r.value, 8);
    uint32_t second = r.second;
    uint16_t st = r.quality;
    if (c.utc()) {
        st = static_cast<uint16_t>(st | BRMEN_STATUS_UTC);
    } else if (second != 0) {
        second = static_cast<uint32_t>(static_cast<int64_t>(second) + LocalOffset(second));
    }
    // An old client (features 0) gets the old status code in place of the quality.
    if (!c.extended()) st = QualityToOld(r.quality);
    *status = st;
    *time = BrmenTimePair{second, r.ticks};
}

// Returns the number of callbacks that ran. With what = 3, both notifications and pushes are
// reached.
int Manager::Deliver(std::unique_lock<std::mutex>& g, SimVar* v, int what) {
    // The targets are taken first: a callback may register or cancel. A few
    // fit without an allocation.
    constexpr size_t kInline = 4;
    RegPtr inlineTargets[kInline];
    size_t inlineCount = 0;
    std::vector<RegPtr> moreTargets;
    for (const RegPtr& r : v->regs) {
        // A push registration needs bit 2 of what; a notification needs bit 1.
        if (!r->active || !(r->push ? (what & 2) : (what & 1))) continue;
        if (inlineCount < kInline)
            inlineTargets[inlineCount++] = r;
        else
            moreTargets.push_back(r);
    }
    int n = 0;
    const auto self = std::this_thread::get_id();
    const size_t total = inlineCount + moreTargets.size();
    for (size_t i = 0; i < total; ++i) {
        const RegPtr& r = i < inlineCount ? inlineTargets[i] : moreTargets[i - inlineCount];
        if (!r->active) continue;  // cancelled by an earlier callback
        auto cit = clients.find(r->client);
        // Registrations of a client that has been closed get no callback.
        if (cit == clients.end()) continue;
        uint8_t value[8];
        uint16_t status = 0;
        BrmenTimePair time{};
        // The value is copied while the lock is held, so the callback gets one consistent reading
        // even if a write lands while it runs.
        if (r->push) Present(cit->second, *v, v->current, value, &status, &time);
        // The running entry is added before unlocking, so a Cancel on another thread waits for
        // this callback to end.
        r->running.push_back(self);
        g.unlock();
        if (r->push)
            r->pushFn(value, time.second, status, r->context, 0);
        else
            r->notify(r->word, 0, 0);
        g.lock();
        // Only this thread's one entry is removed. Then idle is notified so that every waiting
        // Cancel checks again.
        r->running.erase(std::find(r->running.begin(), r->running.end(), self));
        idle.notify_all();
        delivered.fetch_add(1);
        ++n;
    }
    return n;
}

void Manager::Cancel(std::unique_lock<std::mutex>& g, const RegPtr& r) {
    if (r->active) {
        r->active = false;
        // The registration leaves its variable's list once. A second Cancel of the same
        // registration only waits and does not decrement regCount again.
        std::vector<RegPtr>& own = r->var->regs;
        auto it = std::find(own.begin(), own.end(), r);
        if (it != own.end()) {
            own.erase(it);
            --regCount;
        }
    }
    // Synchronous: wait for callbacks of this registration on other threads;
    // a cancel from inside its own callback does not wait for itself.
    const auto self = std::this_thread::get_id();
    // g must be locked on entry; the wait releases it while waiting. Entries of the calling thread
    // are ignored, so a cancel from inside the registration's own callback returns without
    // deadlocking.
    idle.wait(g, [&] {
        return std::all_of(r->running.begin(), r->running.end(),
                           [&](std::thread::id t) { return t == self; });
    });
}

// If the client has closed, Client{} is used: local times and old status codes.
void Manager::RunHistory(std::unique_lock<std::mutex>& g, const HistoryJob& job) {
    SimVar* v = job.var;
    const auto cit = clients.find(job.client);
    const Client client = cit != clients.end() ? cit->second : Client{};
    const bool utc = client.utc();
    const uint32_t nowUtc = ArchiveNow();
    const auto inConvention = [&](uint32_t second) {
        return utc ? second : static_cast<uint32_t>(static_cast<int64_t>(second) + LocalOffset(second));
    };
    const uint32_t now = inConvention(nowUtc);
    const BrmenHistoryParams& p = job.params;
    const uint32_t size = TypeSize(v->rec.valueType);
    // A day before the first second in UTC covers any zone's offset.
    const HistSample from{p.first > 86400 ? p.first - 86400 : 0, 0, 0, {}};
    auto it = std::lower_bound(v->hist.begin(), v->hist.end(), from,
                               [](const HistSample& a, const HistSample& b) { return a.Before(b); });
    uint32_t count = 0;
    int32_t result = 0;
    for (; it != v->hist.end(); ++it) {
        const uint32_t t = inConvention(it->second);
        if (t < p.first) continue;
        if (t > p.last) break;
        // If the buffer is full while more samples lie in the range, the result is 1 and the count
        // stays at maxCount.
        if (count >= p.maxCount) {
            result = 1;
            break;
        }
        // Values are packed at count * TypeSize; for example, type 3 places item 2 at byte offset
        // 4.
        if (job.values) std::memcpy(job.values + size_t{count} * size, it->value, size);
        if (job.statuses)
            job.statuses[count] = client.extended()
                                      ? static_cast<uint16_t>(it->quality | (utc ? BRMEN_STATUS_UTC : 0))
                                      : QualityToOld(it->quality);
        if (job.times) job.times[count] = BrmenTimePair{t, it->ticks};
        ++count;
    }
    // The result is 3 when the range reaches past the present and was not cut short.
    if (result == 0 && p.last > now) result = 3;
    uint32_t wait = 0;
    // A script's code and count replace the computed ones only when they are 0 or more; its wait
    // is always passed on.
    if (job.scripted) {
        if (job.script.code >= 0) result = job.script.code;
        if (job.script.count >= 0) count = static_cast<uint32_t>(job.script.count);
        wait = job.script.waitSeconds;
    }
    // The address is taken before unlocking; the callback then runs without the lock.
    BrmenAddr addr = &v->rec;
    g.unlock();
    job.callback(BRMEN_SLOT_HISTORY, result, count, p.cookie, addr, wait);
    g.lock();
    // Counted only after the callback has returned.
    historyAnswers.fetch_add(1);
}

// Jobs are answered in queue order. Jobs not yet due keep their order in later and are put back as
// the queue.
void Manager::RunDueHistory(std::unique_lock<std::mutex>& g, uint64_t nowMs) {
    std::deque<HistoryJob> later;
    while (!history.empty()) {
        HistoryJob job = history.front();
        history.pop_front();
        if (job.dueMs > nowMs) {
            later.push_back(job);
            continue;
        }
        RunHistory(g, job);
    }
    // Requests made by the callbacks meanwhile stay behind those waiting.
    for (HistoryJob& j : history) later.push_back(j);
    history.swap(later);
}

// A pass waits up to tickMs, then signals queued write completions, answers due history and
// delivers fires. Only when running is set does it follow a clock shift, reread the hold file,
// advance the wheel and deliver the changes.
void Manager::ThreadMain() {
    std::unique_lock<std::mutex> g(lock);
    std::vector<SimVar*> changed;
    while (!stop) {
        // Returns early on a notify from a write, fire, history request or stop, or spuriously;
        // the pass runs either way.
        wake.wait_for(g, std::chrono::milliseconds(tickMs.load()));
        if (stop) break;
        while (!toComplete.empty()) {
            HeldWrite w = toComplete.front();
            toComplete.pop_front();
            w.completion->signal(w.completion);
        }
        RunDueHistory(g, NowMs());
        while (!fires.empty()) {
            auto f = fires.front();
            fires.pop_front();
            // Fires queued for a variable that has since been removed are skipped.
            if (f.first->alive) Deliver(g, f.first, f.second);
        }
        if (!running.load()) continue;
        changed.clear();
        const uint64_t nowMs = NowMs();
        FollowClockShift(nowMs);
        ReadHoldFile(nowMs);
        Advance(nowMs, &changed);
        for (SimVar* v : changed) {
            // Deliver unlocks around each callback, so stop can be set in the meantime.
            if (stop) break;
            // Held names still change and are recorded in history, but get no delivery.
            if (v->alive && !Held(v)) Deliver(g, v, 3);
        }
    }
}

// Callers hold the lock. A new thread is started when none exists, including after StopThread has
// joined the old one.
void Manager::EnsureThread() {
    if (!thread.joinable()) {
        stop = false;
        thread = std::thread([this] { ThreadMain(); });
    }
}

// stop is set under the lock, so the thread cannot miss it between its check and its wait. The
// join is skipped when StopThread runs on the manager thread itself, because a thread cannot join
// itself.
void Manager::StopThread() {
    {
        std::lock_guard<std::mutex> g(lock);
        stop = true;
    }
    wake.notify_all();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

BrmenSimVarDef DefaultDef(const char* name) {
    BrmenSimVarDef d;
    BRMENSIM_DefaultDef(&d, name);
    return d;
}

// Variables move to removed instead of being destroyed, so record addresses stay readable. Their
// registrations are deactivated without waiting for running callbacks; BRMENSIM_Reset stops the
// thread first. The special names are defined again at the end.
void Manager::ResetLocked() {
    for (auto& [k, v] : vars) {
        v->alive = false;
        for (const RegPtr& r : v->regs)
            r->active = false;
        v->regs.clear();
        removed.push_back(std::move(v));
    }
    vars.clear();
    live.clear();
    clients.clear();
    regCount = 0;
    for (auto& slot : wheel) {
        for (SimVar* v : slot)
            v->scheduled = false;
        slot.clear();
    }
    // The wheel restarts at the current slot, so the first pass after a reset does not sweep a
    // whole turn.
    wheelAt = NowMs() / kWheelSlotMs;
    held.clear();
    toComplete.clear();
    history.clear();
    unanswered.clear();
    scripts.clear();
    lastHistory = BrmenHistoryParams{};
    historyAnswers = 0;
    fires.clear();
    for (int i = 0; i < BRMEN_SLOT_COUNT; ++i) {
        inject[i] = 0;
        delay[i] = 0;
        calls[i] = 0;
        lastCall[i] = BrmenSimCall{};
    }
    delivered = 0;
    writes = 0;
    lastWrite = BrmenSimWrite{};
    version = kDefaultVersion;
    notLoadable = 0;
    unknownSimulated = true;
    running = true;
    tickMs = DefaultTickMs();
    writeMode = 0;
    fixedClock = 0;
    for (const char* n : kSpecialNames) {
        BrmenSimVarDef d = DefaultDef(n);
        // The special names are 8-byte integers in both value and source type.
        d.valueType = d.sourceType = 15;
        DefineLocked(d);
    }
}

// Matching ignores ASCII case. BOOL and BYTE both give type 1, and DOUBLE gives 13.
bool ParseType(const std::string& s, uint16_t* type) {
    static const std::pair<const char*, uint16_t> types[] = {
        {"BOOL", 1}, {"BYTE", 1}, {"INT16", 2}, {"WORD", 3}, {"INT32", 4},
        {"DWORD", 5}, {"FLOAT", 6}, {"DOUBLE", 13}, {"INT64", 15}};
    for (const auto& [n, t] : types)
        if (Upper(s) == n) {
            *type = t;
            return true;
        }
    return false;
}

// The position in this list is stored as the wave number, so CONST is 0 and BOOL is 6.
bool ParseWave(const std::string& s, int32_t* wave) {
    static const char* const waves[] = {"CONST", "RAMP", "SINE", "WALK", "STEP", "COUNTER", "BOOL"};
    for (int i = 0; i < 7; ++i)
        if (Upper(s) == waves[i]) {
            *wave = i;
            return true;
        }
    return false;
}

// A plant line the stand-in cannot read, with its file and line.
void PlantLineError(const char* path, int number, const std::string& what) {
    // Flushed at once, so the message appears before any later output.
    std::fprintf(stderr, "brmen: %s:%d: %s, line ignored\n", path, number, what.c_str());
    std::fflush(stderr);
}

// Returns -1 when the file cannot be opened, and then leaves unknownSimulated as it was. Each line
// is "name type wave period amplitude [offset [refresh]]". Blank lines and lines starting with '#'
// or ';' are skipped. The result is the number of names defined, redefinitions included. For
// example, "TEMP1 float sine 120 5 20 2000" gives a FLOAT sine wave with period 120 s, amplitude
// 5, offset 20 and refresh 2000 ms.
int LoadPlantLocked(Manager& m, const char* path) {
    std::ifstream in(path);
    if (!in) return -1;
    // With a plant, a name it does not define is unknown, as in a real
    // manager: a misspelt name must not be archived as an invented wave.
    m.unknownSimulated = false;
    int n = 0;
    int number = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream f(line);
        std::string name, type, wave;
        if (!(f >> name) || name[0] == '#' || name[0] == ';') continue;
        BrmenSimVarDef d = DefaultDef(name.c_str());
        double period = 0, amplitude = 0, offset = 0;
        uint32_t refresh = 1000;
        if (!(f >> type >> wave >> period >> amplitude)) {
            PlantLineError(path, number, "needs name, type, wave, period and amplitude");
            continue;
        }
        // An absent offset stays 0 and an absent refresh stays 1000.
        f >> offset >> refresh;
        if (!ParseType(type, &d.valueType)) {
            PlantLineError(path, number, "unknown type " + type);
            continue;
        }
        if (!ParseWave(wave, &d.wave)) {
            PlantLineError(path, number, "unknown wave " + wave);
            continue;
        }
        d.sourceType = d.valueType;
        d.period = period;
        d.amplitude = amplitude;
        d.offset = offset;
        // A refresh of 0 counts as 1000 ms.
        d.refresh = refresh ? refresh : 1000;
        if (m.DefineLocked(d)) ++n;
    }
    return n;
}

// A name the plant does not define: a double with a waveform of its own.
SimVar* DefineUnknownLocked(Manager& m, const std::string& name) {
    BrmenSimVarDef d = DefaultDef(name.c_str());
    // The hash of the upper-cased name picks one of five waves, and a period from 30 to 120 s
    // through (h >> 8) % 91. The same name therefore gets the same double-typed wave, with
    // amplitude 100, in every run.
    const uint32_t h = NameHash(Upper(name));
    static const int32_t waves[] = {BRMENSIM_RAMP, BRMENSIM_SINE, BRMENSIM_WALK, BRMENSIM_STEP,
                                    BRMENSIM_COUNTER};
    d.wave = waves[h % 5];
    d.period = 30 + (h >> 8) % 91;
    d.amplitude = 100;
    return m.DefineLocked(d);
}

// BRMEN_PLANT is loaded once per process, on the first Mgr(). BRMENSIM_Reset loads it again
// through LoadEnvPlant directly.
std::once_flag g_plant_once;
void LoadEnvPlant() {
    if (const char* path = std::getenv("BRMEN_PLANT")) {
        Manager& m = M();
        std::lock_guard<std::mutex> g(m.lock);
        LoadPlantLocked(m, path);
    }
}
Manager& Mgr() {
    Manager& m = M();
    std::call_once(g_plant_once, LoadEnvPlant);
    return m;
}

// --- entries -------------------------------------------------------------------------

int32_t EVersion() {
    // The version goes out as an unsigned 16-bit value, so a version of -1 is returned as 65535.
    Manager& m = Mgr();
    const int32_t inj = m.Enter(BRMEN_SLOT_VERSION, 0, 0, nullptr);
    if (inj) return inj;
    return static_cast<uint16_t>(m.version.load());
}

// The manager thread starts with the first client opened.
int32_t OpenClient(Manager& m, uint32_t features, uint16_t* client) {
    std::lock_guard<std::mutex> g(m.lock);
    uint16_t id = m.nextClient++;
    if (m.nextClient == BRMEN_NO_CLIENT) m.nextClient = 1;
    m.clients[id] = Client{features};
    *client = id;
    m.EnsureThread();
    return 0;
}

int32_t EOpenEx(uint32_t features, uint16_t* client) {
    Manager& m = Mgr();
    const int32_t inj = m.Enter(BRMEN_SLOT_OPEN_EX, 0, features, nullptr);
    if (inj) return inj;
    // A null id pointer returns 1 and opens nothing.
    if (client == nullptr) return 1;
    return OpenClient(m, features | 0x02, client);
}

int32_t EOpenOld(uint16_t* client) {
    Manager& m = Mgr();
    const int32_t inj = m.Enter(BRMEN_SLOT_OPEN_OLD, 0, 0, nullptr);
    if (inj) return inj;
    if (client == nullptr) return 1;
    return OpenClient(m, 0, client);
}

int32_t EClose(uint16_t client) {
    Manager& m = Mgr();
    const int32_t inj = m.Enter(BRMEN_SLOT_CLOSE, client, 0, nullptr);
    if (inj) return inj;
    std::unique_lock<std::mutex> g(m.lock);
    // An id that is not open returns 1. Closing from inside one of the client's own callbacks does
    // not wait for that callback.
    if (m.clients.erase(client) == 0) return 1;
    // Registrations are collected first, because Cancel erases from the variable lists being
    // walked.
    std::vector<RegPtr> mine;
    for (const auto& [key, v] : m.vars)
        for (const RegPtr& r : v->regs)
            if (r->client == client) mine.push_back(r);
    for (const RegPtr& r : mine)
        m.Cancel(g, r);
    // Queued write completions of the closed client are dropped and never signalled.
    auto drop = [&](std::deque<HeldWrite>& q) {
        q.erase(std::remove_if(q.begin(), q.end(),
                               [&](const HeldWrite& w) { return w.client == client; }),
                q.end());
    };
    drop(m.held);
    drop(m.toComplete);
    // Pending history jobs of the client are dropped; their callbacks never run.
    for (std::deque<HistoryJob>* jobs : {&m.history, &m.unanswered})
        jobs->erase(std::remove_if(jobs->begin(), jobs->end(),
                                   [&](const HistoryJob& j) { return j.client == client; }),
                    jobs->end());
    return 0;
}

int32_t ENames(BrmenNameRequest* req, uint16_t client) {
    Manager& m = Mgr();
    // An injected status does not end the call early: each name gets that status and a null
    // address, and the call returns 0. A wide client passes UTF-16 names.
    const int32_t inj = m.Enter(BRMEN_SLOT_NAMES, client, req ? req->count : 0, nullptr);
    if (req == nullptr) return 1;
    std::lock_guard<std::mutex> g(m.lock);
    auto cit = m.clients.find(client);
    if (cit == m.clients.end()) return 1;
    for (uint16_t i = 0; i < req->count; ++i) {
        const std::string name = cit->second.wide()
                                     ? FromUtf16(static_cast<const char16_t*>(req->names[i]))
                                     : std::string(static_cast<const char*>(req->names[i]));
        SimVar* v = m.Find(name);
        // A name is invented only when no status is injected and unknown names are simulated.
        if (v == nullptr && m.unknownSimulated && inj == 0) v = DefineUnknownLocked(m, name);
        if (inj != 0 || v == nullptr) {
            *req->addrs[i] = nullptr;
            *req->statuses[i] = static_cast<uint16_t>(inj ? inj : 1);
        } else {
            *req->addrs[i] = &v->rec;
            *req->statuses[i] = 0;
        }
    }
    return 0;
}

// The slot chooses between the current and previous readings. An unknown address gets status 0 for
// extended clients and 1 for old ones, and its value and time are left untouched.
int32_t ReadList(int slot, BrmenReadRequest* req, uint16_t client) {
    Manager& m = Mgr();
    const int32_t inj = EnterRequest(m, slot, req, client);
    if (inj) return inj;
    if (req == nullptr) return 1;
    std::lock_guard<std::mutex> g(m.lock);
    auto cit = m.clients.find(client);
    if (cit == m.clients.end()) return 1;
    for (uint16_t i = 0; i < req->count; ++i) {
        SimVar* v = m.Live(req->addrs[i]);
        if (v == nullptr) {
            *req->statuses[i] = cit->second.extended() ? 0 : 1;
            continue;
        }
        m.Present(cit->second, *v, slot == BRMEN_SLOT_READ_LIST ? v->current : v->previous,
                  req->values[i], req->statuses[i], req->times[i]);
    }
    return 0;
}
int32_t EReadList(BrmenReadRequest* req, uint16_t client) {
    return ReadList(BRMEN_SLOT_READ_LIST, req, client);
}
int32_t EReadListPrev(BrmenReadRequest* req, uint16_t client) {
    return ReadList(BRMEN_SLOT_READ_LIST_PREV, req, client);
}

// An unknown address or a null record returns 2; this is checked before the client.
int32_t ReadSingle(int slot, BrmenValueRec* rec, BrmenAddr addr, uint16_t client, bool hasClient) {
    Manager& m = Mgr();
    const int32_t inj = m.Enter(slot, client, 0, addr);
    if (inj) return inj;
    std::lock_guard<std::mutex> g(m.lock);
    SimVar* v = m.Live(addr);
    if (v == nullptr || rec == nullptr) return 2;
    Client c{};
    if (hasClient) {
        auto cit = m.clients.find(client);
        if (cit == m.clients.end()) return 1;
        c = cit->second;
    } else if (!m.clients.empty()) {
        // The old single reads name no client: they answer in the form of
        // the latest client opened (a process has one archive client).
        c = m.clients.rbegin()->second;
    }
    const bool prev = slot == BRMEN_SLOT_READ_PREV_OLD || slot == BRMEN_SLOT_READ_PREV_EX;
    m.Present(c, *v, prev ? v->previous : v->current, rec->value, &rec->status, &rec->time);
    return 0;
}
int32_t EReadPrevOld(BrmenValueRec* rec, BrmenAddr addr) {
    return ReadSingle(BRMEN_SLOT_READ_PREV_OLD, rec, addr, 0, false);
}
int32_t EReadCurrOld(BrmenValueRec* rec, BrmenAddr addr) {
    return ReadSingle(BRMEN_SLOT_READ_CURR_OLD, rec, addr, 0, false);
}
int32_t EReadPrevEx(BrmenValueRec* rec, BrmenAddr addr, uint16_t client) {
    return ReadSingle(BRMEN_SLOT_READ_PREV_EX, rec, addr, client, true);
}
int32_t EReadCurrEx(BrmenValueRec* rec, BrmenAddr addr, uint16_t client) {
    return ReadSingle(BRMEN_SLOT_READ_CURR_EX, rec, addr, client, true);
}

// The callback and context are copied from the word at registration time, while the callback
// receives the word pointer itself. This requires a live address, a word with a callback, and an
// open client; otherwise the result is 1.
int32_t ERegister(BrmenNotify* word, BrmenAddr addr, uint16_t client) {
    Manager& m = Mgr();
    const int32_t inj = m.Enter(BRMEN_SLOT_REGISTER, client, 0, addr);
    if (inj) return inj;
    std::lock_guard<std::mutex> g(m.lock);
    SimVar* v = m.Live(addr);
    if (v == nullptr || word == nullptr || word->callback == nullptr || !m.clients.count(client))
        return 1;
    auto r = std::make_shared<Registration>();
    r->word = word;
    r->notify = word->callback;
    r->context = word->context;
    r->var = v;
    r->client = client;
    m.AddRegistration(r);
    return 0;
}

int32_t EUnregister(BrmenNotify* word, BrmenAddr addr, uint16_t client) {
    Manager& m = Mgr();
    const int32_t inj = m.Enter(BRMEN_SLOT_UNREGISTER, client, 0, addr);
    if (inj) return inj;
    std::unique_lock<std::mutex> g(m.lock);
    // A removed variable's registrations ended with it.
    SimVar* v = m.Live(addr);
    if (v == nullptr) return 1;
    RegPtr found;
    // If the same word was registered more than once, the newest match is cancelled, one per call.
    for (const RegPtr& r : v->regs)
        if (!r->push && r->word == word && r->client == client) found = r;
    if (!found) return 1;
    m.Cancel(g, found);
    return 0;
}

// Each item gets its own status. The variable must carry BRMEN_VARSTAT_PUSH. The call returns 0
// even when items fail.
int32_t EPushRegister(BrmenPushRequest* req, uint16_t client) {
    Manager& m = Mgr();
    const int32_t inj = EnterRequest(m, BRMEN_SLOT_PUSH_REGISTER, req, client);
    if (inj) return inj;
    if (req == nullptr) return 1;
    std::lock_guard<std::mutex> g(m.lock);
    if (!m.clients.count(client)) return 1;
    for (uint16_t i = 0; i < req->count; ++i) {
        SimVar* v = m.Live(req->addrs[i]);
        if (v == nullptr || req->callbacks[i] == nullptr ||
            (v->rec.status & BRMEN_VARSTAT_PUSH) == 0) {
            *req->statuses[i] = 1;
            continue;
        }
        auto r = std::make_shared<Registration>();
        r->push = true;
        r->pushFn = req->callbacks[i];
        r->context = req->contexts[i];
        r->var = v;
        r->client = client;
        m.AddRegistration(r);
        *req->statuses[i] = 0;
        // The fire uses what = 2, so it reaches every push registration of the variable, not only
        // the new one.
        if (PushAtOnce()) {
            m.fires.emplace_back(v, 2);
            m.wake.notify_all();
        }
    }
    return 0;
}

// A registration matches on callback, context and client. The result is 1 when any item found no
// match.
int32_t EPushCancel(BrmenPushRequest* req, uint16_t client) {
    Manager& m = Mgr();
    const int32_t inj = EnterRequest(m, BRMEN_SLOT_PUSH_CANCEL, req, client);
    if (inj) return inj;
    if (req == nullptr) return 1;
    std::unique_lock<std::mutex> g(m.lock);
    int32_t result = 0;
    for (uint16_t i = 0; i < req->count; ++i) {
        RegPtr found;
        if (SimVar* v = m.Live(req->addrs[i]))
            for (const RegPtr& r : v->regs)
                if (r->push && r->pushFn == req->callbacks[i] && r->context == req->contexts[i] &&
                    r->client == client)
                    found = r;
        *req->statuses[i] = found ? 0 : 1;
        if (found)
            m.Cancel(g, found);
        else
            result = 1;
    }
    return result;
}

// The client id is not checked. Each live address gets the variable's two stored statistics.
int32_t EStatistics(BrmenStatRequest* req, uint16_t client) {
    Manager& m = Mgr();
    const int32_t inj = EnterRequest(m, BRMEN_SLOT_STATISTICS, req, client);
    if (inj) return inj;
    if (req == nullptr) return 1;
    std::lock_guard<std::mutex> g(m.lock);
    for (uint16_t i = 0; i < req->count; ++i) {
        SimVar* v = m.Live(req->addrs[i]);
        if (v == nullptr) {
            *req->statuses[i] = 1;
            continue;
        }
        *req->results[i] = BrmenStatResult{v->statFirst, v->statSecond};
        *req->statuses[i] = 0;
    }
    return 0;
}

// Every item is counted and recorded as the last write, even one with an unknown address. Each
// live item becomes the current value and queues a fire with what = 3, so callbacks run on the
// manager thread and never inside Write. A null packet or unknown client returns 2.
int32_t Write(int slot, BrmenWritePacket* p, uint16_t client) {
    Manager& m = Mgr();
    const int32_t inj = EnterRequest(m, slot, p, client);
    if (inj) return inj;
    if (p == nullptr) return 2;
    std::lock_guard<std::mutex> g(m.lock);
    auto cit = m.clients.find(client);
    if (cit == m.clients.end()) return 2;
    const Client c = cit->second;
    for (uint16_t i = 0; i < p->count; ++i) {
        SimVar* v = m.Live(p->addrs[i]);
        const uint16_t status = *p->statuses[i];
        ++m.writes;
        m.lastWrite.addr = p->addrs[i];
        std::memcpy(m.lastWrite.value, p->values[i], 8);
        m.lastWrite.time = *p->times[i];
        m.lastWrite.status = status;
        m.lastWrite.client = client;
        if (v == nullptr) {
            *p->results[i] = 1;
            continue;
        }
        // The value becomes the variable's current value, as it would in a
        // real manager, and comes back through the notifications.
        v->previous = v->current;
        std::memcpy(v->current.value, p->values[i], 8);
        uint32_t second = p->times[i]->second;
        // For example, local second 4600 in a zone at +3600 is stored as UTC 1000.
        if (!c.utc() && second != 0) second -= static_cast<uint32_t>(m.LocalOffset(second));
        v->current.second = second;
        v->current.ticks = p->times[i]->ticks;
        // Extended clients give the quality in the status's low byte; old clients' codes go
        // through OldToQuality.
        v->current.quality = c.extended() ? static_cast<uint16_t>(status & 0xFF)
                                          : OldToQuality(status);
        *p->results[i] = 0;
        m.fires.emplace_back(v, 3);
    }
    if (p->completion != nullptr) {
        // The result pointer is null when the packet has no items.
        const HeldWrite w{p->completion, client, p->count ? p->results[0] : nullptr};
        if (m.writeMode == 0)
            p->completion->signal(p->completion);
        else if (m.writeMode == 1)
            m.toComplete.push_back(w);
        else
            m.held.push_back(w);
    }
    // Wakes the thread so fires and mode-1 completions go out without waiting for a full tick.
    m.wake.notify_all();
    return 0;
}
int32_t EWrite(BrmenWritePacket* p, uint16_t client) {
    return Write(BRMEN_SLOT_WRITE, p, client);
}
int32_t EWriteOld(BrmenWritePacket* p, uint16_t client) {
    return Write(BRMEN_SLOT_WRITE_OLD, p, client);
}

// The first bad item returns 2, and items before it stay queued. Each item consumes one script.
int32_t EHistory(BrmenHistoryRequest* req, uint16_t client) {
    Manager& m = Mgr();
    const int32_t inj = EnterRequest(m, BRMEN_SLOT_HISTORY, req, client);
    if (inj) return inj;
    if (req == nullptr) return 1;
    std::lock_guard<std::mutex> g(m.lock);
    if (!m.clients.count(client)) return 1;
    for (uint16_t i = 0; i < req->count; ++i) {
        SimVar* v = m.Live(req->addrs[i]);
        if (v == nullptr || req->callbacks[i] == nullptr || req->params[i] == nullptr) return 2;
        HistoryJob job{v, client, *req->params[i], req->values[i], req->statuses[i],
                       req->times[i], req->callbacks[i]};
        m.lastHistory = job.params;
        if (!m.scripts.empty()) {
            job.scripted = true;
            job.script = m.scripts.front();
            m.scripts.pop_front();
            // A scripted job becomes due after its delay; an unscripted one keeps dueMs 0.
            job.dueMs = Manager::NowMs() + job.script.delayMs;
        }
        // A job scripted never to answer is parked in unanswered.
        if (job.scripted && job.script.noAnswer)
            m.unanswered.push_back(job);
        else
            m.history.push_back(job);
    }
    m.wake.notify_all();
    return 0;
}

// Returns 0 for a live address, otherwise 2.
int32_t EAddrCheck(BrmenAddr addr) {
    Manager& m = Mgr();
    const int32_t inj = m.Enter(BRMEN_SLOT_ADDR_CHECK, 0, 0, addr);
    if (inj) return inj;
    std::lock_guard<std::mutex> g(m.lock);
    return m.Live(addr) ? 0 : 2;
}

template <class Fn>
BrmenEntry E(Fn f) {
    // Every entry is stored under one pointer type, so each slot must be called with the signature
    // of the function placed in it.
    return reinterpret_cast<BrmenEntry>(f);
}

const BrmenTable& Table() {
    // Built once. Slots not assigned below stay null, because t{} zero-initializes them.
    static const BrmenTable table = [] {
        BrmenTable t{};
        t.slot[BRMEN_SLOT_VERSION] = E(&EVersion);
        t.slot[BRMEN_SLOT_WRITE_OLD] = E(&EWriteOld);
        t.slot[BRMEN_SLOT_OPEN_OLD] = E(&EOpenOld);
        t.slot[BRMEN_SLOT_CLOSE] = E(&EClose);
        t.slot[BRMEN_SLOT_NAMES] = E(&ENames);
        t.slot[BRMEN_SLOT_READ_LIST] = E(&EReadList);
        t.slot[BRMEN_SLOT_REGISTER] = E(&ERegister);
        t.slot[BRMEN_SLOT_UNREGISTER] = E(&EUnregister);
        t.slot[BRMEN_SLOT_READ_LIST_PREV] = E(&EReadListPrev);
        t.slot[BRMEN_SLOT_READ_PREV_OLD] = E(&EReadPrevOld);
        t.slot[BRMEN_SLOT_READ_CURR_OLD] = E(&EReadCurrOld);
        t.slot[BRMEN_SLOT_HISTORY] = E(&EHistory);
        t.slot[BRMEN_SLOT_PUSH_REGISTER] = E(&EPushRegister);
        t.slot[BRMEN_SLOT_PUSH_CANCEL] = E(&EPushCancel);
        t.slot[BRMEN_SLOT_OPEN_EX] = E(&EOpenEx);
        t.slot[BRMEN_SLOT_READ_PREV_EX] = E(&EReadPrevEx);
        t.slot[BRMEN_SLOT_READ_CURR_EX] = E(&EReadCurrEx);
        t.slot[BRMEN_SLOT_STATISTICS] = E(&EStatistics);
        t.slot[BRMEN_SLOT_WRITE] = E(&EWrite);
        t.slot[BRMEN_SLOT_ADDR_CHECK] = E(&EAddrCheck);
        return t;
    }();
    return table;
}

}  // namespace

// --- exports ---------------------------------------------------------------------------

extern "C" {

// The argument is not used. The first call loads the plant, and every call returns the same table.
const BrmenTable* BRMEN_LINK(uint32_t argument) {
    (void)argument;
    Mgr();
    return &Table();
}

int KeldaStandInAbsent(void) {
    // Uses M() so that asking about absence never loads the plant.
    return M().notLoadable.load();
}

// Defaults: type 13 for both value and source, one element, 1000 ms refresh, channel and driver
// present, push and history allowed, CONST, period 60.
void BRMENSIM_DefaultDef(BrmenSimVarDef* def, const char* name) {
    *def = BrmenSimVarDef{};
    def->name = name;
    def->valueType = 13;
    def->sourceType = 13;
    def->elementCount = 1;
    def->refresh = 1000;
    def->hasChannel = 1;
    def->driverFlags = BRMEN_DRIVER_EXTENDED | BRMEN_DRIVER_UTC;
    def->hasDriver = 1;
    def->status = BRMEN_VARSTAT_PUSH | BRMEN_VARSTAT_HISTORY;
    def->wave = BRMENSIM_CONST;
    def->period = 60;
}

// Returns 0 when a variable was defined; returns 1 for a null definition or an empty name.
int BRMENSIM_Define(const BrmenSimVarDef* def) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    return def != nullptr && m.DefineLocked(*def) != nullptr ? 0 : 1;
}

// The variable stops being alive and leaves live, so Live rejects its address. Its registrations
// are cancelled, each waiting for callbacks on other threads. The SimVar stays readable in
// removed, and Advance drops it from the wheel because it is no longer alive.
int BRMENSIM_Remove(const char* name) {
    Manager& m = Mgr();
    std::unique_lock<std::mutex> g(m.lock);
    auto it = m.vars.find(Upper(name));
    if (it == m.vars.end()) return 1;
    SimVar* v = it->second.get();
    v->alive = false;
    m.live.erase(&v->rec);
    // A copy, because Cancel erases from v->regs.
    const std::vector<RegPtr> its = v->regs;
    for (const RegPtr& r : its)
        m.Cancel(g, r);
    m.removed.push_back(std::move(it->second));
    m.vars.erase(it);
    return 0;
}

// Only defined names are looked up; unknown names are never invented here.
BrmenAddr BRMENSIM_Address(const char* name) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    SimVar* v = m.Find(name);
    return v ? &v->rec : nullptr;
}

// which 1 sets the previous reading; any other value sets the current one, but only 0 also records
// it in history. Nothing is delivered, and the second is stored as a UTC archive second unchanged.
int BRMENSIM_SetValue(const char* name, int which, const uint8_t value[8], uint16_t quality,
                      uint32_t second, int16_t ticks) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    SimVar* v = m.Find(name);
    if (v == nullptr) return 1;
    Reading& r = which == 1 ? v->previous : v->current;
    std::memcpy(r.value, value, 8);
    r.quality = quality;
    r.second = second;
    r.ticks = ticks;
    if (which == 0) m.Record(v, r);
    return 0;
}

// The value is encoded under the lock by the variable's type; BRMENSIM_SetValue then locks again
// to store it.
int BRMENSIM_SetDouble(const char* name, int which, double value, uint16_t quality,
                       uint32_t second, int16_t ticks) {
    uint8_t bytes[8];
    {
        Manager& m = Mgr();
        std::lock_guard<std::mutex> g(m.lock);
        SimVar* v = m.Find(name);
        if (v == nullptr) return 1;
        ToBytes(v->rec.valueType, value, bytes);
    }
    return BRMENSIM_SetValue(name, which, bytes, quality, second, ticks);
}

// Returns 0 for an unknown name, which looks the same as a value of 0.
double BRMENSIM_GetDouble(const char* name) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    SimVar* v = m.Find(name);
    return v ? FromBytes(v->rec.valueType, v->current.value) : 0;
}

// Each call sums a walk again from midnight. COUNTER gives the offset, since the copy's change
// count is 0. CONST returns the current value.
double BRMENSIM_ValueAt(const char* name, uint32_t second) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    SimVar* v = m.Find(name);
    if (v == nullptr) return 0;
    // The walk's running sum is the variable's: work on a copy of it.
    SimVar copy;
    copy.name = v->name;
    copy.rec.valueType = v->rec.valueType;
    copy.wave = v->wave;
    copy.period = v->period;
    copy.amplitude = v->amplitude;
    copy.offset = v->offset;
    copy.seed = v->seed;
    copy.walk = v->offset;
    std::memcpy(copy.current.value, v->current.value, 8);
    uint8_t bytes[8] = {};
    ToBytes(copy.rec.valueType, m.WaveValue(&copy, second), bytes);
    return FromBytes(copy.rec.valueType, bytes);
}

// With sync set, callbacks run on the caller's thread, with the lock released around each, and the
// count is returned. Otherwise the fire is queued, the thread is started if needed, and 0 is
// returned. An unknown name returns 0.
int BRMENSIM_Fire(const char* name, int what, int sync) {
    Manager& m = Mgr();
    std::unique_lock<std::mutex> g(m.lock);
    SimVar* v = m.Find(name);
    if (v == nullptr) return 0;
    if (sync) return m.Deliver(g, v, what);
    m.fires.emplace_back(v, what);
    m.EnsureThread();
    m.wake.notify_all();
    return 0;
}

uint64_t BRMENSIM_Delivered(void) {
    return Mgr().delivered.load();
}

uint32_t BRMENSIM_Registrations(void) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    return static_cast<uint32_t>(m.regCount);
}

// Slots out of range are ignored.
void BRMENSIM_InjectStatus(int slot, int32_t status) {
    if (slot >= 0 && slot < BRMEN_SLOT_COUNT) Mgr().inject[slot] = status;
}

void BRMENSIM_SetSlotDelay(int slot, uint32_t ms) {
    if (slot >= 0 && slot < BRMEN_SLOT_COUNT) Mgr().delay[slot] = ms;
}

uint32_t BRMENSIM_CallCount(int slot) {
    return slot >= 0 && slot < BRMEN_SLOT_COUNT ? Mgr().calls[slot].load() : 0;
}

void BRMENSIM_LastCall(int slot, BrmenSimCall* out) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    *out = slot >= 0 && slot < BRMEN_SLOT_COUNT ? m.lastCall[slot] : BrmenSimCall{};
}

void BRMENSIM_SetVersion(int16_t version) {
    Mgr().version = version;
}

// Uses M(), so marking the library absent does not load the plant.
void BRMENSIM_SetNotLoadable(int on) {
    M().notLoadable = on;
}

void BRMENSIM_SetUnknownNames(int simulate) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    m.unknownSimulated = simulate != 0;
}

int BRMENSIM_LoadPlant(const char* path) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    return LoadPlantLocked(m, path);
}

void BRMENSIM_SetRunning(int on) {
    Mgr().running = on != 0;
}

void BRMENSIM_SetTickMs(uint32_t ms) {
    // 0 becomes 1, so the thread never waits 0 ms.
    Mgr().tickMs = ms ? ms : 1;
}

// 0 goes back to the machine clock. While the clock is fixed, clock shifts add no catch-up values,
// and every change is stamped with the fixed second.
void BRMENSIM_SetClock(uint32_t second) {
    Manager::fixedClock = second;
}

void BRMENSIM_SetWriteMode(int mode) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    m.writeMode = mode;
}

// max 0 completes all held writes. itemResult is written to each write's first item result before
// signalling. Returns the number completed.
int BRMENSIM_CompleteWrites(uint16_t itemResult, uint32_t max) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    int n = 0;
    while (!m.held.empty() && (max == 0 || static_cast<uint32_t>(n) < max)) {
        HeldWrite w = m.held.front();
        m.held.pop_front();
        if (w.result != nullptr) *w.result = itemResult;
        w.completion->signal(w.completion);
        ++n;
    }
    return n;
}

uint32_t BRMENSIM_HeldWrites(void) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    return static_cast<uint32_t>(m.held.size());
}

uint32_t BRMENSIM_LastWrite(BrmenSimWrite* out) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    if (out) *out = m.lastWrite;
    return m.writes;
}

// Returns raw UTC seconds and qualities. Every match in the range is counted, even beyond max, so
// the result can exceed max; with a null out it is only a count.
uint32_t BRMENSIM_History(const char* name, uint32_t first, uint32_t last, BrmenSimSample* out,
                          uint32_t max) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    SimVar* v = m.Find(name);
    if (v == nullptr) return 0;
    uint32_t count = 0;
    for (const HistSample& h : v->hist) {
        if (h.second < first || h.second > last) continue;
        if (out != nullptr && count < max)
            out[count] = BrmenSimSample{h.second, h.ticks, h.quality,
                                        FromBytes(v->rec.valueType, h.value)};
        ++count;
    }
    return count;
}

// The range is inclusive at both ends. Returns the number of samples removed.
uint32_t BRMENSIM_ForgetHistory(const char* name, uint32_t first, uint32_t last) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    SimVar* v = m.Find(name);
    if (v == nullptr) return 0;
    const size_t before = v->hist.size();
    v->hist.erase(std::remove_if(v->hist.begin(), v->hist.end(),
                                 [&](const HistSample& h) {
                                     return h.second >= first && h.second <= last;
                                 }),
                  v->hist.end());
    return static_cast<uint32_t>(before - v->hist.size());
}

// RunHistory overrides the result and count only when code or count is 0 or more, so this default
// answers with the computed values and no delay.
void BRMENSIM_DefaultHistoryScript(BrmenSimHistoryScript* script) {
    *script = BrmenSimHistoryScript{-1, -1, 0, 0, 0};
}

// Queued in order; each later history item takes the front script.
void BRMENSIM_ScriptHistory(const BrmenSimHistoryScript* script) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    if (script != nullptr) m.scripts.push_back(*script);
}

void BRMENSIM_LastHistory(BrmenHistoryParams* out) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    *out = m.lastHistory;
}

uint32_t BRMENSIM_PendingHistory(void) {
    Manager& m = Mgr();
    std::lock_guard<std::mutex> g(m.lock);
    return static_cast<uint32_t>(m.history.size() + m.unanswered.size());
}

uint32_t BRMENSIM_HistoryAnswers(void) {
    return Mgr().historyAnswers.load();
}

// The thread is stopped before the state is reset, so no pass runs halfway through. It starts
// again on the next open or asynchronous fire. Reloading BRMEN_PLANT clears unknownSimulated again
// when that file opens.
void BRMENSIM_Reset(void) {
    Manager& m = Mgr();
    m.StopThread();
    {
        std::lock_guard<std::mutex> g(m.lock);
        m.ResetLocked();
    }
    LoadEnvPlant();
}

}  // extern "C"
