/*
 * Routes trace lines to one process-wide sink guarded by a mutex and falls back to stderr when the
 * sink is empty. ReportCallStack and TraceLine copy the sink and write through the copy.
 * TraceCapture swaps in a collecting sink for its lifetime and restores the previous sink when it
 * is destroyed.
 */
#include "common/Trace.h"

#include <cstdio>

#include "platform/StackTrace.h"

namespace kelda {

namespace {

std::mutex g_sink_mutex;
TraceSink g_sink;  // empty: stderr

void WriteStderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

TraceSink CurrentSink() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return g_sink;
}

void WriteLine(const TraceSink& sink, std::string_view line) {
    if (sink) {
        sink(line);
    } else {
        WriteStderr(line);
    }
}

}  // namespace

TraceSink SetTraceSink(TraceSink sink) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // The old sink is moved out before the new one is stored, so the caller gets it back intact.
    TraceSink previous = std::move(g_sink);
    g_sink = std::move(sink);
    return previous;
}

void ReportCallStack(std::string_view title) {
    // The sink is copied out so that it runs without the lock: a sink may log,
    // and logging may report again.
    const TraceSink sink = CurrentSink();
    WriteLine(sink, title);
    // Demangled frames, starting at our caller.
    for (const std::string& frame : platform::CaptureStackTrace(1))
        WriteLine(sink, "  at " + frame);
}

void TraceLine(std::string_view line) {
    WriteLine(CurrentSink(), line);
}

TraceCapture::TraceCapture() {
    previous_ = SetTraceSink([this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    });
}

TraceCapture::~TraceCapture() {
    SetTraceSink(std::move(previous_));
}

std::vector<std::string> TraceCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> TraceCapture::LinesStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
        // Works on the copy returned by Lines, so the lock is not held while comparing. A line
        // shorter than the prefix never matches, and an empty prefix matches every line.
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

}  // namespace kelda
