// A server's graph cycle as the output learns it from the reader's place in its reports.
#include <gtest/gtest.h>

#include <vector>

#include "player/engine/output/ServerCycle.h"

namespace {
constexpr std::int64_t kAssumed = 960;

struct Case {
    const char* name;
    std::vector<std::int64_t> reads; // the reader's place at each report, in frames
    std::int64_t expected;
};
}

TEST(ServerCycle, WholeCyclesBetweenReportsTellTheCycle)
{
    const std::vector<Case> cases = {
        {"no report", {}, kAssumed},
        {"one step says nothing sure", {0, 3072}, kAssumed},
        // What PipeWire 1.4's service reported with a recorder at 20 ms: cycles of 512.
        {"steps of 6 and 7 cycles", {241152, 244224, 247296, 250368, 253440, 256512, 259584, 262656, 266240}, 512},
        {"the stream alone, cycles of 2048", {0, 2048 * 9, 2048 * 23, 2048 * 24}, 2048},
        {"a report with no step between", {0, 1024, 1024, 3072}, 1024},
        {"steps all even multiples of the cycle: twice it, on the safe side", {0, 1024, 3072, 4096}, 1024},
        {"a cycle longer than the one assumed is believed", {0, 4096 * 3, 4096 * 5}, 4096},
        {"the server resamples: steps of no common factor", {0, 3071, 6145, 9217}, kAssumed},
        {"the reader went back (a new stream)", {9000, 100, 612, 1124}, 512},
        // The graph went from 2048 to 256 frames a cycle: the old steps leave.
        {"a shorter cycle at once", {0, 4096, 8192, 8192 + 768}, 256},
        {"a longer cycle after four steps", {0, 256 * 3, 256 * 5, 256 * 6, 256 * 6 + 2048 * 3, 256 * 6 + 2048 * 5, 256 * 6 + 2048 * 6,
                                                256 * 6 + 2048 * 8},
            2048},
    };
    for (const Case& c : cases) {
        ServerCycle cycle(kAssumed);
        for (std::int64_t read : c.reads)
            cycle.note(read);
        EXPECT_EQ(cycle.frames(), c.expected) << c.name;
    }
}
