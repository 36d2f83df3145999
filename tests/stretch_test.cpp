// The stretch stage in its two rooms: one Rubber Band lane alone on an in-code signal, and the
// fade machine that chooses between the source and the lanes, frame for frame on fake lanes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "player/engine/stretch/History.h"
#include "player/engine/stretch/Stretch.h"
#include "player/engine/stretch/StretchLane.h"
#include "support/Render.h"
#include "support/Signal.h"

using namespace measure;

namespace {
constexpr int kRate = 44100;
constexpr double kTone = 441;
// Largest step of a clean cosine of amplitude 0.5 between neighbouring samples.
const double kCleanStep = 0.5 * 2 * M_PI * kTone / kRate;

// A burst of a 1 kHz tone, 20 ms long, every `every` frames from frame 0 on; silence between.
// A burst rather than a click: at 4x a click of one sample may fall between the stretcher's
// hops and be lost.
class Bursts : public FrameReader {
public:
    explicit Bursts(std::size_t every) : m_every(every) {}
    std::size_t read(float* out, std::size_t frames) override
    {
        for (std::size_t i = 0; i < frames; ++i, ++m_position) {
            const std::size_t into = m_position % m_every;
            const float x = into < kRate / 50 ? float(0.5 * std::sin(2 * M_PI * 1000.0 * double(into) / kRate)) : 0.f;
            out[2 * i] = out[2 * i + 1] = x;
        }
        return frames;
    }
    int sampleRate() const override { return kRate; }

private:
    std::size_t m_every;
    std::size_t m_position = 0;
};

// The standard-window lane, reading `source` through a history of its own.
struct StandardLane {
    explicit StandardLane(FrameReader& source)
        : history(source, 1 << 14, 1 << 16), lane(history, StretchLane::Window::Standard, 8)
    {
    }
    History history;
    StretchLane lane;
};
}

// Bursts every quarter of a second, the lane started just before one: its output begins with
// that burst (the stretcher's start delay dropped, no silence before it), and the bursts come
// 1/rate as far apart (output length = input / rate). Tolerances are the library's: it smears
// an onset by up to a window, and places each on its own hop, so single gaps vary by a few
// milliseconds and only their sum is exact.
TEST(StretchLane, TheOutputStartsAtItsPositionAndItsLengthIsTheInputOverTheRate)
{
    constexpr std::size_t kBurstEvery = kRate / 4;
    constexpr std::size_t kBursts = 8;
    for (const double rate : {0.25, 0.5, 1.5, 2.0, 4.0, 8.0}) {
        SCOPED_TRACE(rate);
        Bursts bursts(kBurstEvery);
        StandardLane s(bursts);
        const std::int64_t start = std::int64_t(kBurstEvery) - 100;
        s.lane.start(start, rate);
        const std::vector<float> out = renderBlocks(s.lane, std::size_t((double(kBursts) - 0.5) * kBurstEvery / rate), rate, 512);
        const std::size_t window = 32;
        const std::vector<std::size_t> found = onsets(out, {window, 1.0 / 20, std::size_t(0.3 * kBurstEvery / rate) / window});
        ASSERT_EQ(found.size(), kBursts);
        EXPECT_NEAR(double(found[0]), 100 / rate, 0.012 * kRate);
        const double span = double(found.back() - found.front());
        EXPECT_NEAR(span, double((kBursts - 1) * kBurstEvery) / rate, 0.01 * span + 0.005 * kRate);
    }
}

// A tone keeps its pitch and level at every rate the lane plays, and a rate changed while it
// plays goes on without a step.
TEST(StretchLane, KeepsThePitchAndStaysContinuousAcrossARateChange)
{
    ToneReader tone(kRate, {kTone}, 0.5);
    StandardLane s(tone);
    s.lane.start(kRate, 0.5);
    std::vector<float> before = renderBlocks(s.lane, kRate / 2, 0.5);
    for (const double rate : {2.0, 0.25, 8.0, 1.25}) {
        SCOPED_TRACE(rate);
        const std::vector<float> out = renderBlocks(s.lane, kRate / 2, rate);
        EXPECT_NEAR(cents(frequency(out, kRate, kRate / 10), kTone), 0, 5);
        EXPECT_NEAR(median(windowRms(out, kRate / 100, kRate / 10)), 0.5 / std::sqrt(2.0), 0.05);
        // The last frames before the change and the first after it, side by side.
        std::vector<float> seam(before.end() - 2 * 2048, before.end());
        seam.insert(seam.end(), out.begin(), out.begin() + 2 * 2048);
        EXPECT_LT(maxStep(seam), 1.5 * kCleanStep);
        before = out;
    }
}

namespace {
// The source of the fade-machine tests: a constant, so that every output frame tells how much
// of the source and of each lane it holds.
class Constant : public FrameReader {
public:
    std::size_t read(float* out, std::size_t frames) override
    {
        std::fill(out, out + 2 * frames, kValue);
        return frames;
    }
    int sampleRate() const override { return kRate; }
    static constexpr float kValue = 0.25f;
};

// A lane whose output is its own constant, and which remembers how it was started.
class FakeLane : public Lane {
public:
    FakeLane(float value, double maxRate) : m_value(value), m_maxRate(maxRate) {}
    double maxRate() const override { return m_maxRate; }
    void start(std::int64_t position, double rate) override { begin(position, rate, false); }
    void startAligned(std::int64_t position, double rate) override { begin(position, rate, true); }
    std::size_t render(float* out, std::size_t frames, double rate) override
    {
        m_rate = std::min(rate, m_maxRate);
        std::fill(out, out + 2 * frames, m_value);
        m_position += double(frames) * m_rate;
        return frames;
    }
    std::int64_t position() const override { return std::int64_t(m_position); }
    std::int64_t oldestRead() const override { return std::int64_t(m_position); }
    double rate() const override { return m_rate; }

    int starts = 0;
    bool aligned = false;
    std::int64_t startedAt = -1;

private:
    void begin(std::int64_t position, double rate, bool align)
    {
        ++starts;
        aligned = align;
        startedAt = position;
        m_position = double(position);
        m_rate = std::min(rate, m_maxRate);
    }

    float m_value;
    double m_maxRate;
    double m_position = 0;
    double m_rate = 1;
};

// The share of the incoming sound `i` frames into a fade: a raised cosine over kFadeFrames.
double fadeIn(std::size_t i)
{
    const double x = double(std::min(i, Stretch::kFadeFrames)) / double(Stretch::kFadeFrames);
    return 0.5 - 0.5 * std::cos(M_PI * x);
}

struct Rig {
    Rig()
        : stretch(source, [this](History&) {
              Stretch::Lanes lanes;
              lanes[0] = std::make_unique<FakeLane>(1.f, 8);
              lanes[1] = std::make_unique<FakeLane>(-1.f, std::numeric_limits<double>::infinity());
              first = static_cast<FakeLane*>(lanes[0].get());
              second = static_cast<FakeLane*>(lanes[1].get());
              return lanes;
          })
    {
    }
    std::vector<float> render(std::size_t frames, double rate) { return renderBlocks(stretch, frames, rate, 300); }
    Constant source;
    FakeLane* first = nullptr;
    FakeLane* second = nullptr;
    Stretch stretch;
};
}

// Each switch the rate asks for, frame for frame: the source alone at 1; a lane faded in over
// a raised cosine, started aligned where the source stands; the other lane across the bound;
// the source faded back in at 1. Blocks of 300 frames, so that switches and fades fall inside
// blocks as a device's periods make them.
TEST(Stretch, FadesBetweenTheSourceAndTheLanesFrameForFrame)
{
    constexpr float kSource = Constant::kValue;
    struct Step {
        const char* what;
        double rate;
        float from; // the sound before the step
        float to;   // after its fade (if any)
        bool fades;
    };
    const Step steps[] = {
        {"at 1 the source itself", 1.0, kSource, kSource, false},
        {"to 2: the first lane fades in", 2.0, kSource, 1.f, true},
        {"to 3: the same lane, no fade", 3.0, 1.f, 1.f, false},
        {"to 9: across the bound to the second lane", 9.0, 1.f, -1.f, true},
        {"to 1: back to the source", 1.0, -1.f, kSource, true},
        {"to 8: the first lane again", 8.0, kSource, 1.f, true},
    };
    Rig rig;
    std::int64_t sourcePosition = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int startsBefore = rig.first->starts + rig.second->starts;
        const std::vector<float> out = rig.render(3000, step.rate);
        for (std::size_t i = 0; i < 3000; ++i) {
            const double g = step.fades ? fadeIn(i) : 1.0;
            const double expected = step.from * (1 - g) + step.to * g;
            ASSERT_NEAR(out[2 * i], expected, 1e-6) << "frame " << i;
            ASSERT_EQ(out[2 * i + 1], out[2 * i]) << "frame " << i;
        }
        EXPECT_EQ(rig.first->starts + rig.second->starts - startsBefore, step.fades && step.to != kSource ? 1 : 0);
        if (step.rate != 1) {
            EXPECT_EQ(rig.stretch.firstLane(), step.rate <= 8);
        }
        if (step.rate == 1)
            sourcePosition += 3000;
        if (std::string(step.what).rfind("to 2", 0) == 0) {
            // Aligned to where the source stood when the rate changed.
            EXPECT_TRUE(rig.first->aligned);
            EXPECT_EQ(rig.first->startedAt, sourcePosition);
        }
    }
    EXPECT_TRUE(rig.second->aligned);
}

// A first block at a rate other than 1 has nothing to cross from: the lane starts at the first
// frame of the source, not aligned, and is heard from the first output frame, faded in from
// silence over a fade's length.
TEST(Stretch, StartsOnALaneFadedInFromSilenceWhenTheFirstRateIsNotOne)
{
    Rig rig;
    const std::vector<float> out = rig.render(Stretch::kFadeFrames + 600, 0.5);
    EXPECT_EQ(rig.first->starts, 1);
    EXPECT_FALSE(rig.first->aligned);
    EXPECT_EQ(rig.first->startedAt, 0);
    for (std::size_t i = 0; i < Stretch::kFadeFrames + 600; ++i)
        ASSERT_FLOAT_EQ(out[2 * i], float(fadeIn(i))) << "frame " << i;
}

// Started over up to a fraction of a second back, from any rate to any other, the stage puts
// out the source from there at once: no silence, no step larger than the tone's own, whatever
// it played before. A cut here is heard, as the engine fades it in over what it replaces.
TEST(Stretch, RestartsCleanlyAtAnEarlierPositionAtEveryRate)
{
    const std::vector<std::pair<double, double>> cases = {
        {1, 2}, {2, 1}, {1, 3}, {1, 0.25}, {0.25, 1}, {2, 10}, {10, 0.5}, {0.5, 10}, {3, 0.25}, {0.25, 3}, {10, 1}};
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(testing::Message() << before << "x, then restarted at " << after << "x");
        ToneReader tone(kRate, {kTone}, 0.5);
        Stretch stretch(tone);
        std::vector<float> out(2 * 4096);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(stretch.render(out.data(), 1024, before), 1024u);
        const std::int64_t back = stretch.position() - std::int64_t(Stretch::kRewindSeconds * 0.75 * before * kRate);
        stretch.restart(std::max<std::int64_t>(back, 0), after);
        ASSERT_EQ(stretch.render(out.data(), 4096, after), 4096u);
        double largest = 0, level = 0;
        for (std::size_t i = 1; i < 4096; ++i) {
            largest = std::max(largest, double(std::fabs(out[2 * i] - out[2 * i - 2])));
            level = std::max(level, double(std::fabs(out[2 * i])));
        }
        EXPECT_GT(std::fabs(out[0]) + std::fabs(out[2]), 0.f) << "silence at the start";
        EXPECT_GT(level, 0.4);
        EXPECT_LT(largest, 1.5 * kCleanStep);
    }
}

// A change put just after the start may go back to before the first frame of all: what lies
// before it plays as silence, then the source from its first frame, and nothing is read from
// outside what the history holds.
TEST(Stretch, ARestartBeforeTheFirstFramePlaysSilenceUpToIt)
{
    for (double after : {1.0, 2.0, 9.0}) {
        SCOPED_TRACE(testing::Message() << "restarted at " << after << "x");
        ToneReader tone(kRate, {kTone}, 0.5);
        Stretch stretch(tone);
        std::vector<float> out(2 * 8192);
        ASSERT_EQ(stretch.render(out.data(), 256, 0.5), 256u);
        stretch.restart(-512, after);
        ASSERT_EQ(stretch.render(out.data(), 8192, after), 8192u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x) && std::fabs(x) <= 1.f; }));
        const float level = *std::max_element(out.begin() + 2 * 4096, out.end());
        EXPECT_GT(level, 0.4f) << "the source after the silence";
        if (after == 1.0) {
            ToneReader again(kRate, {kTone}, 0.5);
            std::vector<float> source(2 * 1024);
            again.read(source.data(), 1024);
            EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 2 * 512, [](float x) { return x == 0.f; }));
            EXPECT_TRUE(std::equal(source.begin(), source.end(), out.begin() + 2 * 512));
        }
    }
}

// The stretch stage alone, on an in-code tone: the first lane (the standard window) up to 8x,
// the second beyond (the short window, or the standard where the library is mended), and the
// tone's pitch and level kept on either side of the crossing.
TEST(Stretch, StandardWindowUpToTheBoundShortBeyond)
{
    ToneReader tone(kRate, {kTone}, 0.5);
    Stretch stretch(tone);
    struct Step {
        double rate;
        bool standard;
    };
    for (const Step step : {Step {4, true}, Step {8, true}, Step {9, false}, Step {10, false}, Step {2, true}, Step {8.5, false}}) {
        SCOPED_TRACE(step.rate);
        const std::vector<float> out = renderBlocks(stretch, kRate / 2, step.rate);
        ASSERT_EQ(out.size(), std::size_t(kRate / 2) * 2);
        EXPECT_EQ(stretch.firstLane(), step.standard);
        // The crossing's fade is over within a tenth of a second.
        EXPECT_NEAR(cents(frequency(out, kRate, kRate / 10), kTone), 0, 5);
        EXPECT_NEAR(median(windowRms(out, kRate / 100, kRate / 10)), 0.5 / std::sqrt(2.0), 0.06);
        EXPECT_LT(maxStep(out), 1.6 * kCleanStep);
    }
}
