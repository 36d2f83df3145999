// The sound server's buffer length as the output's thread sees the machine: requests that say
// how much sound was still left to be heard, and the queue running dry.
#include <gtest/gtest.h>

#include <vector>

#include "player/engine/output/BufferPolicy.h"

namespace {
constexpr double kDry = -1;

struct Event {
    double at;      // seconds after the stream started
    double aheadMs; // left to be heard at a request; kDry for the queue running dry
    int expectedMs; // the length afterwards
};

struct Case {
    const char* name;
    std::vector<Event> events;
    bool aheadTells = true;
};

// PulseAudio's requests on a calm machine, every 20 ms, with about 54% of a 100 ms buffer
// still to be heard (as measured on a null sink), and more of a longer one.
std::vector<Event> calm(double from, double to, int expectedMs)
{
    std::vector<Event> events;
    for (double t = from; t < to; t += 0.02)
        events.push_back({t, expectedMs - 46.0, expectedMs});
    return events;
}

// PipeWire's, once per graph cycle of 43 ms, with a report that starts near nothing and
// creeps up over the first seconds.
std::vector<Event> inCycles(double from, double to, int expectedMs)
{
    std::vector<Event> events;
    for (double t = from; t < to; t += 0.043)
        events.push_back({t, std::min(80.0, 14 + 8 * t), expectedMs});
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
        {"a calm machine keeps the short buffer", calm(0, 120, P::kStartMs)},
        {"the first fill of a new stream is no stall", {{0.0, 0, P::kStartMs}, {0.5, 10, P::kStartMs}}},
        {"a hiccup of 10 ms is no stall", join({calm(1, 2, P::kStartMs), {{2.0, 44, P::kStartMs}}})},
        {"a stall of 30 ms grows a step",
            join({calm(1, 2, P::kStartMs), {{2.0, 24, 150}}, calm(2.02, 5, 150)})},
        {"the refill after a change is not taken for a stall",
            join({calm(1, 2, P::kStartMs), {{2.0, 20, 150}, {2.01, 5, 150}, {2.5, 30, 150}, {3.1, 30, 200}}})},
        {"at 150 ms, a stall of 40 ms is ridden out; one of 80 ms grows a step",
            join({{{2.0, kDry, 150}}, calm(3, 4, 150), {{4.0, 64, 150}}, calm(4.02, 5, 150), {{5.0, 24, 200}}})},
        {"running dry grows at once, even while settling", {{2.0, kDry, 150}, {2.1, kDry, 200}}},
        {"never beyond the most", {{2, kDry, 150}, {4, kDry, 200}, {6, kDry, 200}, {8, 0, 200}}},
        {"a calm half minute steps back, one step at a time",
            join({{{2.0, kDry, 150}, {3.5, kDry, 200}}, calm(4, 33.4, 200), calm(33.6, 63.4, 150),
                calm(63.6, 100, P::kStartMs)})},
        {"a stall restarts the calm spell",
            join({{{2.0, kDry, 150}}, calm(3, 31.9, 150), {{32.0, 20, 200}}, calm(33, 61.9, 200), calm(62.1, 70, 150)})},
        {"where the server's reports say nothing, only running dry grows it",
            join({inCycles(0, 10, P::kStartMs), {{10.0, kDry, 150}}, inCycles(10.1, 20, 150)}), false},
    };
    for (const Case& c : cases) {
        BufferPolicy policy;
        policy.restart(1000, c.aheadTells);
        EXPECT_EQ(policy.ms(), P::kStartMs) << c.name;
        for (const Event& e : c.events) {
            const double now = 1000 + e.at;
            const int changed = e.aheadMs == kDry ? policy.underflow(now) : policy.request(now, e.aheadMs);
            ASSERT_EQ(policy.ms(), e.expectedMs) << c.name << ", at " << e.at << " s";
            ASSERT_TRUE(changed == 0 || changed == policy.ms()) << c.name;
        }
    }
}
