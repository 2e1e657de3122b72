// Call-stack reports: a title line followed by the lines of the current call
// stack, written to the program log at level 0x4002 (call-stack level).
//
// Until the program log installs itself as the sink, reports go to stderr.
// Tests capture the lines with TraceCapture. All functions may be called from
// any thread; a sink is called on the reporting thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelda {

// Receives each line of a report, the title first.
using TraceSink = std::function<void(std::string_view line)>;

// Installs a sink and returns the previous one; an empty sink restores stderr.
TraceSink SetTraceSink(TraceSink sink);

// Writes the title and then the call-stack lines through the installed sink.
// Never fails.
void ReportCallStack(std::string_view title);

// Writes one line through the installed sink, without a call stack: for
// reports that cannot go through the program log. Never fails.
void TraceLine(std::string_view line);

// Test helper: collects the report lines written while it lives, then puts the
// previous sink back.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const;
    // Lines that begin with prefix.
    std::vector<std::string> LinesStartingWith(std::string_view prefix) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    TraceSink previous_;
};

}  // namespace kelda
