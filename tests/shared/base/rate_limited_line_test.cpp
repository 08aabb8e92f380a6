// The limit on lines that the network can cause: what is written and what is counted,
// on a clock that the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shared/base/rate_limited_line.hpp"
#include "support/log_lines.hpp"
#include "support/stderr_capture.hpp"

namespace kavra {
namespace {

using namespace std::chrono_literals;

// One call of occur and the verdict expected from it. A line held back expects a count of 0,
// because the count is told only with the next line written.
struct Occurrence {
    std::chrono::milliseconds at;  // since the first
    bool written;
    std::uint64_t suppressedBefore;
};

struct Case {
    const char* name;
    std::vector<Occurrence> occurrences;
};

// With a 60 ms interval standing in for the minute.
const Case cases[] = {
    {"a lone line is written", {{0ms, true, 0}}},
    {"lines further apart than the interval are all written",
     {{0ms, true, 0}, {60ms, true, 0}, {500ms, true, 0}}},
    {"a burst: the first, then the count with the first after the interval",
     {{0ms, true, 0}, {0ms, false, 0}, {1ms, false, 0}, {59ms, false, 0}, {60ms, true, 3}}},
    {"a steady flood is written once per interval, each time with the count",
     {{0ms, true, 0}, {20ms, false, 0}, {40ms, false, 0}, {60ms, true, 2}, {80ms, false, 0},
      {100ms, false, 0}, {119ms, false, 0}, {120ms, true, 3}}},
    {"the interval runs from the last line written, not the last held back",
     {{0ms, true, 0}, {59ms, false, 0}, {100ms, true, 1}, {159ms, false, 0}, {160ms, true, 1}}},
    {"a count is told once", {{0ms, true, 0}, {1ms, false, 0}, {70ms, true, 1}, {200ms, true, 0}}},
};

TEST(RateLimitedLine, WritesTheFirstAndCountsTheRestPerInterval) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimitedLine line(60ms);
        // Read once and then only added to, so the verdicts do not depend on how fast the test
        // runs.
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < c.occurrences.size(); ++i) {
            const Occurrence& o = c.occurrences[i];
            const RateLimitedLine::Verdict verdict = line.occur(start + o.at);
            EXPECT_EQ(verdict.write, o.written) << "occurrence " << i;
            EXPECT_EQ(verdict.suppressed, o.suppressedBefore) << "occurrence " << i;
        }
    }
}

// The limit slides: a line is written if fewer than three were written in the 60 ms before it.
// Those at 0, 10 and 20 ms fill it, so 30 and 59 are held back. At 60 the line from 0 no longer
// counts, and the entry reports 2. 65 must wait until 70, when the line from 10 drops out; 80
// follows in the same way.
TEST(RateLimitedLine, ABurstAllowsThatManyLinesInAnySpanOfTheInterval) {
    RateLimitedLine line(60ms, 3);
    const Clock::time_point start = Clock::now();
    const Occurrence occurrences[] = {
        {0ms, true, 0},   {10ms, true, 0},  {20ms, true, 0},  {30ms, false, 0}, {59ms, false, 0},
        {60ms, true, 2},  {65ms, false, 0}, {70ms, true, 1},  {80ms, true, 0},  {81ms, false, 0},
        {200ms, true, 1}, {201ms, true, 0}, {202ms, true, 0}, {203ms, false, 0},
    };
    for (const Occurrence& o : occurrences) {
        const RateLimitedLine::Verdict verdict = line.occur(start + o.at);
        EXPECT_EQ(verdict.write, o.written) << "at " << o.at.count() << " ms";
        EXPECT_EQ(verdict.suppressed, o.suppressedBefore) << "at " << o.at.count() << " ms";
    }
}

TEST(RateLimitedLine, TheCountEndsTheNextLineWritten) {
    const Clock::time_point start = Clock::now();
    testing::StderrCapture log;
    RateLimitedLine line(1min);
    for (int i = 0; i < 1000; ++i) line.logEventAt(start + i * 1ms, "dropped a datagram from", i);
    line.logEventAt(start + 61s, "dropped a datagram from", 1000);
    line.logEventAt(start + 62s, "dropped a datagram from", 1001);
    line.logEventAt(start + 122s, "dropped a datagram from", 1002);
    line.logEventAt(start + 200s, "dropped a datagram from", 1003);
    // A line without the log's prefix would come back marked, and so differ.
    EXPECT_EQ(testing::logMessages(log.text()), (std::vector<std::string>{
                                  "dropped a datagram from 0",
                                  "dropped a datagram from 1000 (999 similar lines suppressed)",
                                  "dropped a datagram from 1002 (1 similar line suppressed)",
                                  "dropped a datagram from 1003",
                              }));
}

}  // namespace
}  // namespace kavra
