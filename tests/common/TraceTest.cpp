/*
 * Checks TraceCapture and SetTraceSink. While an inner capture lives, it takes the report's lines;
 * when it ends, the outer capture is back in place. SetTraceSink hands back the sink it replaced,
 * so a caller can put that sink back.
 */
#include "common/Trace.h"

#include <gtest/gtest.h>

namespace {

using namespace kelda;

TEST(Trace, ReportWritesTheTitleThenTheStack) {
    TraceCapture outer;
    {
        TraceCapture inner;
        ReportCallStack("Title one");
        const std::vector<std::string> lines = inner.Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Title one");
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind("  at ", 0), 0u);
    }
    // The inner capture put the outer one back.
    EXPECT_TRUE(outer.Lines().empty());
    ReportCallStack("Title two");
    // Only "Title two" reaches the outer capture; "Title one" went to the inner one.
    EXPECT_EQ(outer.LinesStartingWith("Title").size(), 1u);
}

TEST(Trace, SetTraceSinkReturnsThePrevious) {
    std::vector<std::string> seen;
    TraceSink previous = SetTraceSink([&](std::string_view line) { seen.emplace_back(line); });
    ReportCallStack("x");
    // Putting the previous sink back returns the lambda, which is still callable.
    TraceSink mine = SetTraceSink(std::move(previous));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "x");
    EXPECT_TRUE(static_cast<bool>(mine));
}

}  // namespace
