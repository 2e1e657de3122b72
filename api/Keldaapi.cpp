/*
 * Exports the library's C calls on read channels. It opens channels by variable name: narrow names
 * are converted from UTF-8, and aggregate channels get a copy of their codes. It closes channels,
 * and it serves sequential and timed reads in float and double, record-block and aggregate reads,
 * seeks, the time base and parameters. It also fills the KELDA_info counters and a dispatch table
 * of the calls in a fixed order. Nearly every call refuses while the library is stopping and
 * checks its handle with CHAN::ChanOk. Null outputs are logged with the call stack. Static asserts
 * tie the exported constants and layouts to the internal ones.
 */
#include "api/Keldaapi.h"

#include <cstddef>
#include <cstring>

#include "KeldaVersion.h"
#include "api/Chan.h"
#include "api/ChanNet.h"
#include "common/Bremtime.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "hostlibs/aggregator/aggregator.h"
#include "platform/CodePage.h"
#include "storage/ArcFile.h"
#include "storage/DatBuf.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Trend.h"
#include "storage/Utckelda.h"
#include "texts/Txt.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarInfo.h"
#include "variables/VarMap.h"

using kelda::CHAN;

extern "C" {
// Word 15 holds the version, major in the high byte and minor in the low one; version 5.2 gives
// 0x0502. KeldaInfoUpdate fills the counter words.
KELDA_INFO KELDA_info = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          (KELDA_VERSION_MAJOR_NUM << 8) | KELDA_VERSION_MINOR_NUM}};
}

namespace kelda {

// The names a C caller uses are the numbers the calls give and take.
static_assert(KELDA_RES_OK == kChanOk && KELDA_RES_NO_DATA == kChanNoData &&
              KELDA_RES_BEFORE_BEGIN == kChanBeforeBegin && KELDA_RES_AFTER_END == kChanAfterEnd &&
              KELDA_RES_GAP == kChanGap && KELDA_RES_NOT_READY == kChanNotReady &&
              KELDA_RES_REFRESH_DISPLAY == kChanRefreshDisplay && KELDA_RES_MORE_DATA == kChanMoreData);
static_assert(KELDA_ERR_NO_VARIABLE == kChanErrNoVariable && KELDA_ERR_STOPPING == kChanErrStopping &&
              KELDA_ERR_NULL == kChanErrNull && KELDA_ERR_RECORD_SIZE == kChanErrArg &&
              KELDA_ERR_ARG2 == kChanErrArg2 && KELDA_ERR_ARG3 == kChanErrArg3);
static_assert(KELDA_TIME_LOCAL == kConvLocal && KELDA_TIME_UTC == kConvUTC &&
              KELDA_TIME_ORIGINAL == kConvOriginal && KELDA_STATUS_UTC == kStatusUtc);
static_assert(KELDA_AGG_AVERAGE == aggregator::kAverage && KELDA_AGG_MINIMUM == aggregator::kMinimum &&
              KELDA_AGG_MAXIMUM == aggregator::kMaximum && KELDA_AGG_RANGE == aggregator::kRange &&
              KELDA_AGG_COUNT == aggregator::kCount &&
              KELDA_AGG_BAD_DURATION == aggregator::kBadDuration &&
              KELDA_AGG_GOOD_SHARE == aggregator::kGoodShare &&
              KELDA_AGG_BAD_SHARE == aggregator::kBadShare &&
              KELDA_AGG_UNCERTAIN_SHARE == aggregator::kUncertainShare &&
              KELDA_AGG_FIRST == aggregator::kFirst && KELDA_AGG_ON_SHARE == aggregator::kOnShare &&
              KELDA_AGG_OFF_SHARE == aggregator::kOffShare && KELDA_AGG_LAST == aggregator::kLast);
static_assert(KELDA_AGG_FROM_ARCHIVE == aggregator::kStatusFromArchive &&
              KELDA_AGG_NO_VALUE == aggregator::kStatusNoValue &&
              KELDA_AGG_INCOMPLETE == aggregator::kStatusIncomplete);
// Caller buffers are handed straight to the engine's types, so sizes, and below the offsets of the
// listed fields, must agree; a mismatch fails the build.
static_assert(sizeof(KELDA_REC) == sizeof(KeldaSample16) && sizeof(KELDA_REC64) == sizeof(KeldaSample64) &&
              sizeof(KELDA_AGGREC) == sizeof(aggregator::DezaRecord));
static_assert(sizeof(KELDA_VARINFO26) == sizeof(VARINFO26) && sizeof(KELDA_VARINFO36) == sizeof(VARINFO36) &&
              sizeof(KELDA_VARINFO46) == sizeof(VARINFO46) && sizeof(KELDA_VARINFO70) == sizeof(VARINFO70) &&
              sizeof(KELDA_ARCINFO) == sizeof(ARCINFO));
static_assert(offsetof(KELDA_VARINFO70, condition) == offsetof(VARINFO70, condition) &&
              offsetof(KELDA_VARINFO46, condition) == offsetof(VARINFO46, condition) &&
              offsetof(KELDA_VARINFO36, attributes) == offsetof(VARINFO36, attributes) &&
              offsetof(KELDA_VARINFO26, attributes) == offsetof(VARINFO26, attributes));

// From stop phase 1 on, new calls answer kChanErrStopping or null.
bool ApiStopping() { return StopPhase() >= 1; }

// For the old calls that return no status: an OK read of a record with quality bits 0 becomes a
// gap, and "refresh display" becomes "not ready".
int16_t OldReadResult(int16_t result, uint16_t status) {
    if (result == kChanOk && (status & 0xC0) == 0) return kChanGap;
    if (result == kChanRefreshDisplay) return kChanNotReady;
    return result;
}

void KeldaInfoUpdate() {
    // One writer at a time, as the pool writes its two words.
    DataLock data;
    // Words 2 and 3 get the same count, as do words 4 and 5.
    KELDA_info.words[2] = static_cast<uint32_t>(ARCFILE::LiveCount());
    KELDA_info.words[3] = KELDA_info.words[2];
    KELDA_info.words[4] = static_cast<uint32_t>(VAR::CreatedCount());
    KELDA_info.words[5] = KELDA_info.words[4];
    KELDA_info.words[6] = static_cast<uint32_t>(TREND::s_count.load());
    KELDA_info.words[8] = static_cast<uint32_t>(DATBUF::LiveCount());
    KELDA_info.words[10] = static_cast<uint32_t>(GRP::LiveCount());
}

// Words 0 and 12 are copied as they stand; this update does not write them.
void KeldaInfoCounters(DataCounters* out) {
    KeldaInfoUpdate();
    const uint32_t* w = KELDA_info.words;
    out->vars = w[4];
    out->chans = w[0];
    out->bufs = w[8];
    out->trends = w[6];
    out->files = w[2];
    out->groups = w[10];
    out->clients = w[12];
}

std::u16string WideOf(const char* text) { return platform::Utf8ToUtf16(text); }

// Modes 0 to 2 give an empty string. Any other mode gives message 342 filled with the call's name,
// the line and the mode.
std::string BadSeekModeText(int16_t mode) {
    if (mode >= 0 && mode <= 2) return {};
    return platform::FormatA(texts::MsgW(342), "_KELDA_seek", static_cast<uint32_t>(__LINE__),
                             static_cast<int32_t>(mode));
}

// Like KELDA_SEEK, but the mode goes unchecked to CHAN::SeekNow and nothing is traced.
int32_t SeekNum(KELDA_CHAN chan, uint32_t time, uint8_t mode) {
    if (ApiStopping()) return kChanErrStopping;
    if (CHAN::ChanOk(static_cast<CHAN*>(chan)) != 0) return kChanErrNull;
    return CHAN::SeekNow(static_cast<CHAN*>(chan), time, static_cast<int8_t>(mode));
}

namespace {

CHAN* AsChan(KELDA_CHAN handle) { return static_cast<CHAN*>(handle); }

// Only the pointer's low 32 bits, for the log line.
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// "%hs:%u <what> = <%p>?" with the call stack; always -109.
int16_t NullArg(const char* function, uint32_t line, const char16_t* what, const void* p) {
    LogErrorWithStack(u"%hs:%u %s = <%p>?", function, line, what, p);
    return kChanErrNull;
}

// Only the low byte of kind is the variable's letter. The lookup and open run under the file and
// data locks, and the counters are refreshed after both are released, whether or not the open
// worked.
CHAN* OpenWorker(const std::u16string& name, int16_t kind) {
    const uint8_t letter = static_cast<uint8_t>(kind & 0xFF);
    CHAN* chan = nullptr;
    {
        FileLock files;
        DataLock data;
        VAR* var = FindVarW(name, letter);
        if (var == nullptr) {
            LogMessage(kLevelInfo, "Open(%s,%hc)[%u/%u] No such variable",
                       platform::Utf16ToUtf8(name), static_cast<char>(letter), ChansInUse(),
                       ChansCreated());
        } else {
            chan = Open(var, 0);
        }
    }
    KeldaInfoUpdate();
    return chan;
}

CHAN* OpenAggregatesWorker(const std::u16string& name, char kind, const uint32_t* codes,
                           int32_t count) {
    FileLock files;
    DataLock data;
    VAR* var = FindVarW(name, static_cast<uint8_t>(kind));
    if (var == nullptr) {
        LogMessage(kLevelInfo, "OpenAggregates(%s,%hc)[%u/%u] No such variable",
                   platform::Utf16ToUtf8(name), kind, ChansInUse(), ChansCreated());
        return nullptr;
    }
    // With null codes or a count of 0 or less, OpenAggregates gets an empty list.
    std::vector<uint32_t> copy;
    if (codes != nullptr && count > 0) copy.assign(codes, codes + count);
    return OpenAggregates(var, copy.data(), static_cast<int32_t>(copy.size()));
}

// The common worker of the sequential reads.
int16_t ReadWorker(KELDA_CHAN handle, int16_t operation, double* value, uint32_t* time,
                   uint16_t* status, const char* function) {
    // value is checked before the stopping and handle checks, time after them; status may be null.
    if (value == nullptr) return NullArg(function, __LINE__, u"PValue", value);
    if (ApiStopping()) return kChanErrStopping;
    if (CHAN::ChanOk(AsChan(handle)) != 0) return kChanErrNull;
    if (time == nullptr) return NullArg(function, __LINE__, u"aTime", time);
    CHAN* chan = AsChan(handle);
    KeldaValue v{};
    const KeldaTypeClass* type = nullptr;
    uint16_t st = 0;
    // The time is stored whatever the result (0 where no record was read,
    // as for an illegal mode).
    uint32_t t = 0;
    // Only the low byte of the operation is passed. The value goes through the type the read
    // reports, and is 0.0 when there is none.
    const int16_t result =
        CHAN::ReadRetry(chan, static_cast<int8_t>(operation & 0xFF), &v, &type, &t, &st);
    *time = t;
    *value = type != nullptr ? type->ToDouble(v) : 0.0;
    if (status != nullptr) *status = st;
    // Logged only when TraceResult accepts the result; the time carries Z for a UTC status and L
    // otherwise.
    if (chan->TraceResult(result)) {
        if (chan->Var == nullptr) {
            LogMessage(kLevelInfo, "Read(Chan(NULL)) = %d", result);
        } else {
            LogMessage(kLevelInfo, "Read %s  Oper=%d  Time=%hs  Val=%lf  Qual=%X  Stat=%d",
                       ChanName(chan), operation,
                       ArcTimeToTextA(*time) + ((st & kStatusUtc) != 0 ? 'Z' : 'L'), *value,
                       static_cast<uint32_t>(st), result);
        }
    }
    return result;
}

int16_t ReadAtWorker(KELDA_CHAN handle, uint32_t time, double* value, uint16_t* status,
                     const char* function) {
    if (value == nullptr) return NullArg(function, __LINE__, u"PValue", value);
    if (ApiStopping()) return kChanErrStopping;
    if (CHAN::ChanOk(AsChan(handle)) != 0) return kChanErrNull;
    CHAN* chan = AsChan(handle);
    KeldaValue v{};
    const KeldaTypeClass* type = nullptr;
    // status goes to ReadAt as it stands and may be null, in which case the trace shows 0xFFFF.
    const int16_t result = CHAN::ReadAt(chan, time, &v, &type, status);
    *value = type != nullptr ? type->ToDouble(v) : 0.0;
    if (chan->TraceResult(result)) {
        LogMessage(kLevelInfo, "ReadAt(%s  Time=%hs%hs  Val=%lf  Qual=%X) = %d", ChanName(chan),
                   ArcTimeToTextA(time), std::string(1, TimeConventionChar(chan->CallerConvention)),
                   *value, status != nullptr ? static_cast<uint32_t>(*status) : 0xFFFFu, result);
    }
    return result;
}

int32_t ReadRecsWorker(KELDA_CHAN handle, void* records, int32_t format, int32_t max,
                       uint32_t* count, uint32_t begin, uint32_t end, const char* function) {
    // Unlike the single reads, the stopping and handle checks come before the argument checks
    // here.
    if (ApiStopping()) return kChanErrStopping;
    if (CHAN::ChanOk(AsChan(handle)) != 0) return kChanErrNull;
    if (records == nullptr) return NullArg(function, __LINE__, u"Recs", records);
    if (count == nullptr) return NullArg(function, __LINE__, u"Count", count);
    if (max < 1) {
        // Nothing could ever be read into it: "more data" would be the
        // answer for ever, and a caller reading while it gets 12 never ends.
        LogErrorWithStack(u"%hs:%u Max = <%d>?", function, static_cast<uint32_t>(__LINE__), max);
        *count = 0;
        return kChanErrNull;
    }
    CHAN* chan = AsChan(handle);
    int32_t n = 0;
    int32_t result = CHAN::ReadRecs(chan, records, format, max, &n, begin, end, 0);
    *count = static_cast<uint32_t>(n);
    // A set MoreData flag replaces the read result with "more data", so the caller reads again
    // from where this read stopped.
    if (chan->MoreData != 0) result = kChanMoreData;
    if (chan->ApiTrace != 0) {
        const char conv[2] = {TimeConventionChar(chan->CallerConvention), 0};
        LogMessage(kLevelInfo, "%s->ReadRecs(Recs=%d  Beg=%hs%hs  End=%hs%hs) = %d",
                   ChanName(chan), n, ArcTimeToTextA(begin), conv, ArcTimeToTextA(end), conv,
                   result);
    }
    return result;
}

// A time of the caller's convention as UTC (0 stays 0); the original
// convention is the stored one.
uint32_t CallerToUtc(const CHAN* chan, uint32_t time) {
    uint32_t out = time;
    ConvertTimeConvention(ZoneLocal(), &out, ArchiveSecond(), kConvUTC, chan->CallerView(), time);
    return out;
}

}  // namespace
}  // namespace kelda

using namespace kelda;

extern "C" {

// A null name is logged and answers null, as does any open while stopping.
KELDA_CHAN KELDA_OPEN(const char* name, int16_t kind) {
    if (ApiStopping()) return nullptr;
    if (name == nullptr) {
        NullArg("_KELDA_open", __LINE__, u"Variable aName", name);
        return nullptr;
    }
    return OpenWorker(WideOf(name), kind);
}

// The wide name is used as it stands, without conversion.
KELDA_CHAN KELDA_OPENW(const KELDA_WCHAR* name, int16_t kind) {
    if (ApiStopping()) return nullptr;
    if (name == nullptr) {
        NullArg("_KELDA_openW", __LINE__, u"Variable aName", name);
        return nullptr;
    }
    return OpenWorker(std::u16string(name), kind);
}

// A null codes array or a count of 0 or less opens the channel with no codes.
KELDA_CHAN KELDA_OPENAGGREGATES(const char* name, char kind, const uint32_t* codes,
                                int32_t count) {
    if (ApiStopping()) return nullptr;
    if (name == nullptr) {
        NullArg("_KELDA_openaggregates", __LINE__, u"Variable aName", name);
        return nullptr;
    }
    return OpenAggregatesWorker(WideOf(name), kind, codes, count);
}

KELDA_CHAN KELDA_OPENAGGREGATESW(const KELDA_WCHAR* name, char kind, const uint32_t* codes,
                                 int32_t count) {
    if (ApiStopping()) return nullptr;
    if (name == nullptr) {
        NullArg("_KELDA_openaggregatesW", __LINE__, u"Variable aName", name);
        return nullptr;
    }
    return OpenAggregatesWorker(std::u16string(name), kind, codes, count);
}

// There is no stopping check, so channels can still be closed while the library stops. The name
// and the trace flag are taken first because the channel is not read after it is closed.
int16_t KELDA_CLOSE(KELDA_CHAN handle) {
    if (CHAN::ChanOk(AsChan(handle)) != 0) return kChanErrNull;
    CHAN* chan = AsChan(handle);
    // A network channel is closed on its server first, by the network
    // client; without a client running nothing is open there.
    const std::string name = ChanName(chan);
    const bool trace = chan->ApiTrace != 0 || Settings().chan_diag.Get() != 0;
    const int16_t result = chan->Kind == 1 && TaskExists(TaskKind::kNetworkClient) ? CloseNetworkChan(chan)
                                                                                   : ChanClose(chan);
    if (trace) {
        LogMessage(kLevelInfo, "Close(%8.8X:%s)[%u/%u] = %d", Addr(chan), name, ChansInUse(),
                   ChansCreated(), result);
    }
    KeldaInfoUpdate();
    return result;
}

int16_t KELDA_READ(KELDA_CHAN chan, int16_t operation, float* value, uint32_t* time,
                   uint16_t* status) {
    // Checked here as well, since the worker only sees the local double.
    if (value == nullptr) return NullArg("_KELDA_read", __LINE__, u"PValue", value);
    double v = 0.0;
    const int16_t r = ReadWorker(chan, operation, &v, time, status, "_KELDA_read");
    *value = static_cast<float>(v);
    return r;
}

int16_t KELDA_READ64(KELDA_CHAN chan, int16_t operation, double* value, uint32_t* time,
                     uint16_t* status) {
    return ReadWorker(chan, operation, value, time, status, "_KELDA_read64");
}

// The old call has no status argument: a local one is read and folded into the result by
// OldReadResult.
int16_t KELDA_OLD_READ(KELDA_CHAN chan, int16_t operation, float* value, uint32_t* time) {
    uint16_t status = 0;
    const int16_t r = KELDA_READ(chan, operation, value, time, &status);
    return OldReadResult(r, status);
}

int16_t KELDA_READ_AT(KELDA_CHAN chan, uint32_t time, float* value, uint16_t* status) {
    if (value == nullptr) return NullArg("_KELDA_read_at", __LINE__, u"PValue", value);
    double v = 0.0;
    const int16_t r = ReadAtWorker(chan, time, &v, status, "_KELDA_read_at");
    *value = static_cast<float>(v);
    return r;
}

// Passes straight through, so the worker's own null check of value applies.
int16_t KELDA_READAT64(KELDA_CHAN chan, uint32_t time, double* value, uint16_t* status) {
    return ReadAtWorker(chan, time, value, status, "_KELDA_readat64");
}

int16_t KELDA_OLD_READ_AT(KELDA_CHAN chan, uint32_t time, float* value) {
    uint16_t status = 0;
    const int16_t r = KELDA_READ_AT(chan, time, value, &status);
    return OldReadResult(r, status);
}

int32_t KELDA_READRECS(KELDA_CHAN chan, KELDA_REC* records, int32_t max, uint32_t* count,
                       uint32_t begin, uint32_t end) {
    // Format 2 is used for KELDA_REC and format 3 for KELDA_REC64.
    return ReadRecsWorker(chan, records, 2, max, count, begin, end, "_KELDA_readrecs");
}

int32_t KELDA_READRECS64(KELDA_CHAN chan, KELDA_REC64* records, int32_t max, uint32_t* count,
                         uint32_t begin, uint32_t end) {
    return ReadRecsWorker(chan, records, 3, max, count, begin, end, "_KELDA_readrecs64");
}

int32_t KELDA_READAGGREGATE(KELDA_CHAN handle, uint32_t code, void* records, uint32_t begin,
                            uint32_t interval, int32_t count) {
    if (ApiStopping()) return kChanErrStopping;
    if (CHAN::ChanOk(AsChan(handle)) != 0) return kChanErrNull;
    // records is untyped and count is not checked here; both go to CHAN::ReadAggregate as given.
    if (records == nullptr) return NullArg("_KELDA_readaggregate", __LINE__, u"Recs", records);
    CHAN* chan = AsChan(handle);
    const int32_t result = CHAN::ReadAggregate(chan, code, records, begin, interval, count);
    if (chan->ApiTrace != 0) {
        const char conv[2] = {TimeConventionChar(chan->CallerConvention), 0};
        LogMessage(kLevelInfo, "ReadAggregate(%s  Deza=%u  Beg=%hs%hs  Period=%hs  Recs=%d) = %d",
                   ChanName(chan), code, ArcTimeToTextA(begin), conv,
                   DurationToTextA(static_cast<int32_t>(interval)), count, result);
    }
    return result;
}

int16_t KELDA_SEEK(KELDA_CHAN handle, uint32_t time, int16_t mode) {
    if (ApiStopping()) return kChanErrStopping;
    if (CHAN::ChanOk(AsChan(handle)) != 0) return kChanErrNull;
    CHAN* chan = AsChan(handle);
    // An invalid mode is reported on the panel and in the log and answers -109 without seeking.
    if (const std::string bad = BadSeekModeText(mode); !bad.empty()) {
        LogStackReport(0, StackMessage::kPanelAndLog, kLevelStack, bad);
        return kChanErrNull;
    }
    const int16_t result = CHAN::Seek(chan, time, mode);
    if (chan->ApiTrace != 0) {
        LogMessage(kLevelInfo, texts::MsgA(344), ChanName(chan), ArcTimeToTextA(time),
                   std::string(1, TimeConventionChar(chan->CallerConvention)),
                   static_cast<int32_t>(mode), result);
        // A traced seek resets LastApiResult.
        chan->LastApiResult = 0;
    }
    return result;
}

uint32_t KELDA_TELL(KELDA_CHAN handle) {
    // Errors come back as the negative codes read as an unsigned word.
    if (ApiStopping()) return static_cast<uint32_t>(static_cast<int32_t>(kChanErrStopping));
    if (CHAN::ChanOk(AsChan(handle)) != 0)
        return static_cast<uint32_t>(static_cast<int32_t>(kChanErrNull));
    const CHAN* chan = AsChan(handle);
    const uint32_t now = ArchiveSecond();
    uint32_t out = 0;
    // The original convention takes the stored time as it stands.
    const uint8_t wanted = chan->CallerConvention == kConvOriginal ? chan->StoredConvention
                                                                   : chan->CallerConvention;
    // Without a shift, the last good time goes straight from the stored convention to the wanted
    // one. With a shift it goes through UTC and gets the shift added there: a shift of 3600
    // reports a stored UTC time T as T + 3600 in the wanted convention.
    if (chan->TimeShift == 0) {
        ConvertTimeConvention(ZoneLocal(), &out, now, wanted, chan->StoredConvention,
                              chan->LastGoodTime);
        return out;
    }
    uint32_t utc = 0;
    ConvertTimeConvention(ZoneLocal(), &utc, now, kConvUTC, chan->StoredConvention,
                          chan->LastGoodTime);
    utc += static_cast<uint32_t>(chan->TimeShift);
    ConvertTimeConvention(ZoneLocal(), &out, now, wanted, kConvUTC, utc);
    return out;
}

int16_t KELDA_CHAN_PARAM(KELDA_CHAN handle, int16_t parameter) {
    if (ApiStopping()) return kChanErrStopping;
    if (CHAN::ChanOk(AsChan(handle)) != 0) return kChanErrNull;
    CHAN* chan = AsChan(handle);
    // Values 0 to 3 are taken as interpolation modes first. The three convention codes set the
    // caller's convention, and anything else answers kChanErrArg2 without changing the channel.
    if (parameter >= 0 && parameter <= 3) {
        chan->InterpolationMode = static_cast<uint8_t>(parameter);
    } else if (parameter == kConvLocal || parameter == kConvUTC || parameter == kConvOriginal) {
        chan->CallerConvention = static_cast<uint8_t>(parameter);
    } else {
        return kChanErrArg2;
    }
    return 0;
}

int16_t KELDA_TIME_BASE(KELDA_CHAN handle, uint32_t base, uint32_t new_base) {
    if (ApiStopping()) return kChanErrStopping;
    if (CHAN::ChanOk(AsChan(handle)) != 0) return kChanErrNull;
    CHAN* chan = AsChan(handle);
    const uint32_t from = CallerToUtc(chan, base);
    const uint32_t to = CallerToUtc(chan, new_base);
    // Both times are taken to UTC from the caller's convention, and their difference wraps through
    // unsigned arithmetic: base 1000 and new base 4600 give 3600, the reverse gives -3600.
    int32_t shift = static_cast<int32_t>(to - from);
    // The 'P' kind keeps its times from 1970 on.
    if (chan->Var != nullptr && chan->Var->Kind() == 'P') shift -= 315619200;
    chan->TimeShift = shift;
    if (chan->ApiTrace != 0) {
        const char conv[2] = {TimeConventionChar(chan->CallerConvention), 0};
        LogMessage(kLevelInfo, "TimeBase(%s, %hs%hs, %hs%hs)", ChanName(chan),
                   ArcTimeToTextA(base), conv, ArcTimeToTextA(new_base), conv);
    }
    return 0;
}

int16_t KELDA_REFRESH_CHAN(KELDA_CHAN handle) {
    if (ApiStopping()) return kChanErrStopping;
    if (CHAN::ChanOk(AsChan(handle)) != 0) return kChanErrNull;
    // Only a network channel has anything to refresh.
    return RefreshNetworkChan(AsChan(handle));
}

void KELDA_REFRESH(void) {
    // For the host's own use: nothing in the library waits for the event.
    if (auto event = GetGlobalEvent(GlobalEvent::kRefresh)) SetEvents({event.get()});
}

// Answers null while stopping or for a handle that fails the check.
KELDA_VARH KELDA_CHAN_TO_VAR(KELDA_CHAN handle) {
    if (ApiStopping()) return nullptr;
    if (CHAN::ChanOk(AsChan(handle)) != 0) return nullptr;
    return AsChan(handle)->Var;
}

}  // extern "C"

// ---- the dispatch table ----------------------------------------------------------


namespace {

// Turns any function pointer into void* for the table.
template <class F>
void* Slot(F* function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace

extern "C" {
// Entry 0 is the KELDA_info block itself and entries 1 to 45 are the calls. A caller that reaches
// calls by position depends on this order.
void* const DispatchTable[46] = {
    &KELDA_info,
    Slot(&KELDA_VAR),
    Slot(&KELDA_VAR_NEXT),
    Slot(&__KELDA_VAR_INFO),
    Slot(&KELDA_OPEN),
    Slot(&KELDA_CLOSE),
    Slot(&KELDA_OLD_READ),
    Slot(&KELDA_SEEK),
    Slot(&KELDA_TELL),
    Slot(&__KELDA_SETVAR),
    Slot(&KELDA_COMMAND),
    Slot(&KELDA_CHAN_TO_VAR),
    Slot(&::KELDA_REFRESH),
    Slot(&KELDA_REFRESH_CHAN),
    Slot(&KELDA_CHAN_PARAM),
    Slot(&KELDA_OLD_READ_AT),
    Slot(&KELDA_TIME_BASE),
    Slot(&KELDA_READ),
    Slot(&KELDA_READ_AT),
    Slot(&KELDA_CHGARC),
    Slot(&KELDA_ERRTEXT),
    Slot(&KELDA_PROTECT),
    Slot(&KELDA_FILL),
    Slot(&KELDA_SYNCHRO),
    Slot(&KELDA_READRECS),
    Slot(&KELDA_WRITE),
    Slot(&KELDA_OPENAGGREGATES),
    Slot(&KELDA_READAGGREGATE),
    Slot(&__KELDA_ARCINFO),
    Slot(&__KELDA_VARINFO64),
    Slot(&KELDA_WRITE64),
    Slot(&KELDA_READAT64),
    Slot(&KELDA_READ64),
    Slot(&KELDA_READRECS64),
    Slot(&KELDA_GETBREMLOG),
    Slot(&KELDA_GETFILELOG),
    Slot(&KELDA_VARW),
    Slot(&KELDA_VARNEXTW),
    Slot(&KELDA_OPENW),
    Slot(&KELDA_CHGARCW),
    Slot(&KELDA_PROTECTW),
    Slot(&KELDA_SYNCHROW),
    Slot(&KELDA_OPENAGGREGATESW),
    Slot(&__KELDA_SETVARW),
    Slot(&__KELDA_VARINFOW),
    Slot(&__KELDA_ARCINFOW),
};
}
