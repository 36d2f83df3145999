// The output's side of the engine, frame for frame, on a renderer whose every frame tells what
// it stood for, with no thread and no device: the test is the output, asking and pulling.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "player/engine/output/Feed.h"
#include "player/engine/output/RetakeCosts.h"

namespace {
constexpr int kRate = 48000;

// Frames of a constant level for each rate, rising by a ten-millionth with each input frame:
// rate / 10 + position / 1e7 on both sides. A frame rendered again is the same frame; a frame
// of another rendering, another rate or another point of the input shows it.
class Ramp : public Renderer {
public:
    static float level(double rate, double position) { return float(rate / 10 + position * 1e-7); }
    std::size_t render(float* out, std::size_t frames, double rate) override
    {
        for (std::size_t i = 0; i < frames; ++i, m_position += rate)
            out[2 * i] = out[2 * i + 1] = level(rate, m_position);
        return frames;
    }
    std::int64_t position(double) const override { return std::llround(m_position); }
    bool canRestart(double) const override { return ready; }
    void restart(std::int64_t position, double) override
    {
        EXPECT_TRUE(ready) << "restarted while it cannot";
        m_position = double(position);
        ++restarts;
    }
    int restarts = 0;
    bool ready = true;

private:
    double m_position = 0;
};

struct Change {
    std::uint64_t frame;
    double rate;
    double ahead = 0;
    int restartsBefore = 0; // the renderer's restarts when the change was told
};

struct Events : Feed::Listener {
    void changeAt(std::uint64_t frame, double rate, double ahead) override
    {
        changes.push_back({frame, rate, ahead, ramp ? ramp->restarts : 0});
    }
    void stopAt(std::uint64_t frame, double) override { stops.push_back(frame); }
    std::vector<Change> changes;
    std::vector<std::uint64_t> stops;
    const Ramp* ramp = nullptr;
};

// An output with a queue, as the test plays it: what it wrote by frame index, rendered frames
// written over taken-back ones, so that `heard` holds what a listener hears in the end.
struct Rig {
    explicit Rig(bool retaking)
    {
        events.ramp = &ramp;
        feed.open(ramp, kRate, kRate, retaking, 0);
        feed.reset();
    }
    bool pull(std::size_t frames, double rate, bool stop = false)
    {
        std::vector<float> out(2 * frames);
        const bool sounding = feed.render(out.data(), frames, rate, stop, 0.05);
        heard.resize(std::size_t(feed.rendered() - frames) * 2);
        heard.insert(heard.end(), out.begin(), out.end());
        return sounding;
    }
    // The output's ask with `unheard` frames queued beyond the listener.
    std::size_t ask(std::size_t unheard, double rate, bool stop = false, std::size_t lead = 0)
    {
        const std::size_t taken = feed.retake(unheard, kLeast, lead, rate, stop, 0.05);
        heard.resize(std::size_t(feed.rendered()) * 2);
        return taken;
    }
    float at(std::size_t frame) const { return heard[2 * frame]; }
    static constexpr std::size_t kLeast = 480;

    Ramp ramp;
    Events events;
    Feed feed {events};
    std::vector<float> heard;
};

// The raised cosine of a crossing, `i` frames in.
float crossGain(std::size_t i)
{
    return float(0.5 - 0.5 * std::cos(M_PI * double(i) / double(Feed::kRetakeFadeFrames)));
}

// A stop's fade, `i` frames in: a raised cosine down to silence.
float stopGain(std::size_t i)
{
    return i < Feed::kFadeOutFrames ? float(0.5 + 0.5 * std::cos(M_PI * double(i) / double(Feed::kFadeOutFrames))) : 0.f;
}
}

// Without retakes a stop fades the next frames to silence over kFadeOutFrames, and
// the sound ends there for good; the fade begins where the stop was put.
TEST(Feed, AStopFadesTheNextFramesThenItIsSilent)
{
    Rig rig(false);
    ASSERT_TRUE(rig.pull(1000, 1));
    EXPECT_FALSE(rig.pull(600, 1, true));
    ASSERT_EQ(rig.events.stops, std::vector<std::uint64_t> {1000});
    for (std::size_t k = 0; k < 600; ++k) {
        const float fresh = Ramp::level(1, double(1000 + k));
        ASSERT_FLOAT_EQ(rig.at(1000 + k), fresh * stopGain(k)) << "frame " << 1000 + k;
    }
    EXPECT_EQ(rig.feed.phase(), Feed::Phase::Silent);
    EXPECT_FALSE(rig.pull(100, 1, true));
    EXPECT_EQ(rig.at(1650), 0.f);
}

// Behind retakes, a stop waits for the output's ask, which takes back what is queued beyond
// the least it must keep: those frames come again as they were, fading, and then silence.
// Where too little is queued to fade over, the fade begins at the next frame rendered.
TEST(Feed, AStopAtAnAskFadesTheTakenBackFramesOrTheNextOnes)
{
    struct Case {
        const char* name;
        std::size_t unheard;   // queued beyond the listener at the ask
        std::size_t fadeFrom;  // where the fade must begin
    };
    for (const Case c : {Case {"a full queue: the old frames fade from the least kept on", 2400, 4800 - 2400 + Rig::kLeast},
             Case {"too little queued: the next frames fade", Rig::kLeast + 100, 4800}}) {
        SCOPED_TRACE(c.name);
        Rig rig(true);
        ASSERT_TRUE(rig.pull(4800, 1));
        // The stop put between asks changes nothing yet.
        ASSERT_TRUE(rig.pull(0, 1, true));
        rig.ask(c.unheard, 1, true);
        while (rig.pull(480, 1, true)) {
        }
        ASSERT_EQ(rig.events.stops, std::vector<std::uint64_t> {c.fadeFrom});
        for (std::size_t k = 0; k < c.fadeFrom + Feed::kFadeOutFrames + 100; ++k) {
            const std::size_t into = k >= c.fadeFrom ? k - c.fadeFrom : 0;
            ASSERT_FLOAT_EQ(rig.at(k), Ramp::level(1, double(k)) * stopGain(into)) << "frame " << k;
        }
    }
}

// A change at an ask renders the taken-back frames again at the new rate, from the input
// position they stood for (less a search's length, to align), and crosses from the old frames
// to the new over kRetakeFadeFrames, a raised cosine: the first frame taken back is heard as
// it was, the last of the crossing is all new. Between asks the change waits.
TEST(Feed, AChangeAtAnAskCrossesFromTheOldFramesToTheNew)
{
    Rig rig(true);
    ASSERT_TRUE(rig.pull(9600, 1));
    ASSERT_TRUE(rig.pull(480, 3)); // put between asks: still 1x
    EXPECT_FLOAT_EQ(rig.at(10079), Ramp::level(1, 10079));
    const std::size_t taken = rig.ask(4800, 3);
    ASSERT_EQ(taken, 4800 - Rig::kLeast);
    const std::size_t from = 10080 - taken;
    ASSERT_EQ(rig.events.changes.back().frame, from);
    EXPECT_EQ(rig.ramp.restarts, 1);
    // Heard when the least the output keeps has been played, counted from the ask: told before
    // the new rendering, whose time the output's lead covers, so as not to count it twice.
    EXPECT_DOUBLE_EQ(rig.events.changes.back().ahead, double(Rig::kLeast) / kRate);
    EXPECT_EQ(rig.events.changes.back().restartsBefore, 0);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(rig.pull(480, 3));
    // All new after the crossing: the level of 3x, the input three frames further each frame.
    const std::size_t after = from + Feed::kRetakeFadeFrames;
    // It was started a search's length early, and kept from a whole frame of it on.
    const double restart = double(from) - 3.0 * Feed::kRetakeSearch;
    const double measured = (double(rig.at(after)) - 0.3) * 1e7 - 3.0 * double(Feed::kRetakeFadeFrames);
    const double start = restart + 3.0 * std::round((measured - restart) / 3.0);
    for (std::size_t k = after; k < after + 4000; ++k)
        ASSERT_NEAR(rig.at(k), Ramp::level(3, start + 3.0 * double(k - from)), 4e-8) << "frame " << k;
    // The new rendering starts where the old frame stood, within the search either side.
    EXPECT_NEAR(start, double(from), 3.0 * Feed::kRetakeSearch);
    for (std::size_t i = 0; i < Feed::kRetakeFadeFrames; ++i) {
        const float old = Ramp::level(1, double(from + i));
        const float fresh = Ramp::level(3, start + 3.0 * double(i));
        ASSERT_NEAR(rig.at(from + i), old * (1 - crossGain(i)) + fresh * crossGain(i), 4e-8) << "frame " << from + i;
    }
}

// A retake held (the output's listener came too near the frames taken back while they were
// got ready): the first of them come as they were, and the crossing, or the stop's fade,
// begins after them; however many are asked, no more than leave room for the crossing.
TEST(Feed, ARetakeHeldRendersItsFirstFramesAsTheyWere)
{
    constexpr std::size_t kLead = 960;
    constexpr std::size_t kChangeTaken = 4800 - Rig::kLeast - kLead;
    struct Case {
        const char* name;
        bool stop;
        std::size_t asked; // frames the output asks to hold
        std::size_t held;  // frames that must come as they were
    };
    for (const Case c : {Case {"a change, none held", false, 0, 0}, Case {"a change, 300 frames held", false, 300, 300},
             Case {"a change, far too many asked: held up to the crossing", false, 100000, kChangeTaken - Feed::kRetakeFadeFrames},
             Case {"a stop, 250 frames held", true, 250, 250}}) {
        SCOPED_TRACE(c.name);
        Rig rig(true);
        ASSERT_TRUE(rig.pull(9600, 1));
        const double rate = c.stop ? 1 : 3;
        const std::size_t taken = rig.ask(4800, rate, c.stop, kLead);
        ASSERT_EQ(taken, c.stop ? 4800 - Rig::kLeast : kChangeTaken);
        const std::size_t from = 9600 - taken;
        // The listener moved on by 200 frames meanwhile; the change, or the stop, is told where
        // it now begins, and when that is heard.
        ASSERT_EQ(rig.feed.hold(c.asked, 4800 - 200), c.held);
        const std::size_t begins = from + c.held;
        if (c.stop) {
            EXPECT_EQ(rig.events.stops.back(), begins);
        } else {
            EXPECT_EQ(rig.events.changes.back().frame, begins);
            const std::size_t ahead = c.held > 0 ? 4800 - 200 - taken + c.held : 4800 - taken;
            EXPECT_DOUBLE_EQ(rig.events.changes.back().ahead, double(ahead) / kRate);
        }
        for (int i = 0; i < 20; ++i)
            rig.pull(480, rate, c.stop);
        for (std::size_t k = from; k < from + c.held; ++k)
            ASSERT_FLOAT_EQ(rig.at(k), Ramp::level(1, double(k))) << "held frame " << k;
        if (c.stop) {
            for (std::size_t i = 0; i < Feed::kFadeOutFrames + 100; ++i)
                ASSERT_FLOAT_EQ(rig.at(begins + i), Ramp::level(1, double(begins + i)) * stopGain(i)) << "frame " << begins + i;
            continue;
        }
        // The new rendering, known from its frames after the crossing, three input frames a frame.
        const std::size_t after = begins + Feed::kRetakeFadeFrames;
        const double at = (double(rig.at(after)) - 0.3) * 1e7;
        for (std::size_t i = 0; i < Feed::kRetakeFadeFrames; ++i) {
            const std::size_t k = begins + i;
            const float fresh = Ramp::level(3, at - 3.0 * double(after - k));
            ASSERT_NEAR(rig.at(k), Ramp::level(1, double(k)) * (1 - crossGain(i)) + fresh * crossGain(i), 1e-7) << "frame " << k;
        }
    }
}

// An arrow held or clicked fast: changes every 10 to 100 ms, to rates all over the range, each
// at an ask of an output that keeps 300 ms queued and refills what a retake took back at once;
// then a stop. What is heard in the end steps nowhere: each rendering crosses from what was
// heard before it, even from one still crossing, and the fade goes to silence smoothly. So too
// where the renderer cannot start over at some of the asks (its stretcher not reset yet): it is
// not asked to, those changes are carried by the frames rendered next, and the next change
// takes them back in turn.
TEST(Feed, ChangesAsFastAsAHandMakesThemNeverStep)
{
    struct Case {
        const char* name;
        int unready; // the renderer cannot start over at every unready-th change; 0: never
    };
    for (const Case c : {Case {"every change retaken", 0}, Case {"every third change not", 3}}) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t kPeriod = 480, kQueue = 14400, kChanges = 300;
        Rig rig(true);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> periods(1, 10); // between changes
        std::uniform_int_distribution<int> step(2, 200);   // the rate in steps of 0.05
        std::uint64_t listener = 0;
        const auto refill = [&](double rate, bool stop) {
            bool sounding = true;
            while (sounding && rig.feed.rendered() - listener < kQueue)
                sounding = rig.pull(kPeriod, rate, stop);
            return sounding;
        };
        ASSERT_TRUE(refill(1, false));
        std::size_t retaken = 0;
        for (std::size_t change = 0; change < kChanges; ++change) {
            const double rate = step(random) * 0.05;
            rig.ramp.ready = c.unready == 0 || change % std::size_t(c.unready) != 0;
            retaken += rig.ask(std::size_t(rig.feed.rendered() - listener), rate) > 0;
            for (int p = periods(random); p > 0; --p) {
                ASSERT_TRUE(refill(rate, false));
                listener += kPeriod;
            }
        }
        rig.ask(std::size_t(rig.feed.rendered() - listener), 1, true);
        ASSERT_FALSE(refill(1, true));
        const std::size_t ready = c.unready == 0 ? kChanges : kChanges - kChanges / std::size_t(c.unready);
        EXPECT_GT(retaken, ready * 5 / 6);
        EXPECT_EQ(std::size_t(rig.ramp.restarts), retaken);
        // The largest step a crossing may take: between two levels as far apart as the loudest
        // frame from silence, over the steepest point of a raised cosine of kRetakeFadeFrames or
        // of a stop's fade, kFadeOutFrames.
        double peak = 0;
        for (const float x : rig.heard)
            peak = std::max(peak, double(std::fabs(x)));
        const double bound = peak * M_PI / (2.0 * double(std::min(Feed::kRetakeFadeFrames, Feed::kFadeOutFrames))) * 1.05;
        double largest = 0;
        std::size_t where = 0;
        for (std::size_t k = 1; k < rig.heard.size() / 2; ++k) {
            const double d = std::fabs(double(rig.at(k)) - rig.at(k - 1));
            if (d > largest)
                largest = d, where = k;
        }
        EXPECT_LT(largest, bound) << "a step at frame " << where;
        EXPECT_EQ(rig.at(rig.heard.size() / 2 - 1), 0.f);
    }
}

// The lead a change keeps follows what retakes to rates near it took: the slowest of the last
// few in its half octave, with room to spare, no half octave straddling the lanes' bound (the
// stretcher changes there, and its cost); a rate none near it was seen at takes the slowest of
// all, no less than a first guess. Changes to 1x keep no lead and are not counted.
TEST(RetakeCosts, TheLeadFollowsTheSlowestRecentRetakeToNearbyRates)
{
    struct Step {
        double noteRate, noteSeconds; // a retake seen (0: none)
        double rate, lead;            // then the lead for a retake to `rate`
    };
    const double spare = RetakeCosts::kSpare;
    const double first = RetakeCosts::kFirstSeconds;
    const std::vector<Step> steps {
        {0, 0, 2.2, spare * first},
        {2.2, 0.020, 2.2, spare * 0.020},
        {0, 0, 2.8, spare * 0.020},   // the same half octave
        {0, 0, 0.5, spare * 0.020},   // none seen near: the slowest of all
        {0.5, 0.008, 0.5, spare * 0.008},
        {0, 0, 2.5, spare * 0.020},   // each half octave its own
        {1, 0.001, 1, spare * 0.020}, // not counted
        {1, 0.001, 0.9, spare * 0.020},
        {8.5, 0.007, 8.5, spare * 0.007},
        {0, 0, 8, spare * 0.020},     // the other side of the bound
        {8, 0.018, 8, spare * 0.018},
        {0, 0, 6, spare * 0.018},
        {0, 0, 8.05, spare * 0.007},
        {0.1, 0.004, 0.1, spare * 0.004},
        {0, 0, 0.05, spare * 0.004},  // beyond the ends: the end bands
        {0, 0, 10, spare * 0.007},
        {2.2, 0.012, 2.2, spare * 0.020}, // the slowest of the last four
        {2.2, 0.012, 2.2, spare * 0.020},
        {2.2, 0.012, 2.2, spare * 0.020},
        {2.2, 0.012, 2.2, spare * 0.012}, // the 20 ms one is five retakes back
    };
    RetakeCosts costs(8);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (step.noteRate > 0)
            costs.note(step.noteRate, step.noteSeconds);
        EXPECT_DOUBLE_EQ(costs.lead(step.rate), step.lead) << "step " << i;
    }
}
