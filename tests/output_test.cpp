// The sound server's buffer length as the output's thread sees the machine: requests that say
// how empty the queue was, and the queue running dry.
#include <gtest/gtest.h>

#include <vector>

#include "player/engine/BufferPolicy.h"

namespace {
struct Event {
    double at;       // seconds after the stream started
    double missing;  // how empty the queue was at a request; < 0 for "ran dry"
    int expectedMs;  // the length afterwards
};

struct Case {
    const char* name;
    std::vector<Event> events;
    bool requestsTell = true;
};

// Steady requests in the way PulseAudio makes them: a fifth to a third of the queue each time.
std::vector<Event> steady(double from, double to, int expectedMs)
{
    std::vector<Event> events;
    for (double t = from; t < to; t += 0.02)
        events.push_back({t, t - int(t) < 0.5 ? 0.2 : 0.36, expectedMs});
    return events;
}

// PipeWire's: one graph cycle of 43 ms at a time, three quarters of the queue, and now and
// then all of it.
std::vector<Event> inCycles(double from, double to, int expectedMs)
{
    std::vector<Event> events;
    int n = 0;
    for (double t = from; t < to; t += 0.043)
        events.push_back({t, ++n % 10 == 0 ? 1.0 : 0.77, expectedMs});
    return events;
}

std::vector<Event> join(std::initializer_list<std::vector<Event>> parts)
{
    std::vector<Event> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
}

TEST(BufferPolicy, GrowsOnAStallingMachineAndStepsBackWhenCalm)
{
    using P = BufferPolicy;
    const Case cases[] = {
        {"a calm machine keeps the short buffer", steady(0, 120, P::kStartMs)},
        {"the first fill of a new stream is no stall", {{0.0, 1.0, P::kStartMs}, {0.5, 0.9, P::kStartMs}}},
        {"a queue more than half empty grows a step",
            join({steady(1, 2, P::kStartMs), {{2.0, 0.6, 150}}, steady(2.1, 5, 150)})},
        {"the refill after a change is not taken for a stall",
            join({steady(1, 2, P::kStartMs), {{2.0, 0.6, 150}, {2.01, 0.9, 150}, {2.5, 0.7, 150}, {3.1, 0.7, 200}}})},
        {"a server that takes most of the queue each cycle grows only when it runs dry",
            join({inCycles(0, 10, P::kStartMs), {{10.0, -1, 150}}, inCycles(10.1, 20, 150)}), false},
        {"running dry grows at once, even while settling", {{2.0, -1, 150}, {2.1, -1, 200}}},
        {"never beyond the most", {{2, -1, 150}, {4, -1, 200}, {6, -1, 200}, {8, 0.9, 200}}},
        {"a calm half minute steps back, one step at a time",
            join({{{2.0, -1, 150}, {3.5, -1, 200}}, steady(4, 33.4, 200), steady(33.6, 63.4, 150),
                steady(63.6, 100, P::kStartMs)})},
        {"a stall restarts the calm spell",
            join({{{2.0, -1, 150}}, steady(3, 31.9, 150), {{32.0, 0.55, 200}}, steady(33, 61.9, 200),
                steady(62.1, 70, 150)})},
    };
    for (const Case& c : cases) {
        BufferPolicy policy;
        policy.restart(1000, c.requestsTell);
        EXPECT_EQ(policy.ms(), P::kStartMs) << c.name;
        for (const Event& e : c.events) {
            const double now = 1000 + e.at;
            const int changed = e.missing < 0 ? policy.underflow(now) : policy.request(now, e.missing);
            ASSERT_EQ(policy.ms(), e.expectedMs) << c.name << ", at " << e.at << " s";
            ASSERT_TRUE(changed == 0 || changed == policy.ms()) << c.name;
        }
    }
}
