/*
 * Keeps the installed error sink in an atomic pointer. Each report loads it once and forwards to
 * that sink, or drops the error when none is installed.
 */
#include "variables/IniErrSink.h"

#include <atomic>

namespace kelda {

namespace {
std::atomic<IniErrSink*> g_sink{nullptr};
}  // namespace

IniErrSink* SetIniErrSink(IniErrSink* sink) {
    return g_sink.exchange(sink);
}

void ReportIniErr(int message, std::u16string_view argument) {
    if (IniErrSink* sink = g_sink.load()) sink->IniErr(message, argument);
}

void ReportIniErrLN(int message, std::u16string_view argument) {
    if (IniErrSink* sink = g_sink.load()) sink->IniErrLN(message, argument);
}

}  // namespace kelda
