// What the output's side keeps of what it rendered (Rendered), and where the source itself
// continues a stretcher's output (Continuation): each alone, on frames the test makes.
#include <gtest/gtest.h>

#include <random>
#include <variant>
#include <vector>

#include "player/engine/stretch/Continuation.h"
#include "player/engine/stretch/Match.h"
#include "player/engine/output/Rendered.h"

namespace {

// A run of frames added: each frame's samples are its index in the stream, so that old() shows
// which frame a slot holds.
struct Add {
    std::size_t frames;
    std::int64_t position;
    double step;
};
struct TakeBack {
    std::uint64_t frame;
};
using Step = std::variant<Add, TakeBack>;

struct Held {
    std::uint64_t frame;
    std::int64_t position;
};

void run(Rendered& rendered, const std::vector<Step>& steps)
{
    std::vector<float> out;
    for (const Step& step : steps) {
        if (const auto* add = std::get_if<Add>(&step)) {
            out.resize(2 * add->frames);
            for (std::size_t i = 0; i < add->frames; ++i)
                out[2 * i] = out[2 * i + 1] = float(rendered.end() + i);
            rendered.add(out.data(), add->frames, add->position, add->step);
        } else {
            rendered.takeBack(std::get<TakeBack>(step).frame);
        }
    }
}

// Noise, the same at every run: a match in it has one place only.
class Noise : public FrameReader {
public:
    std::size_t read(float* out, std::size_t frames) override
    {
        std::uniform_real_distribution<float> level(-0.5f, 0.5f);
        for (std::size_t i = 0; i < 2 * frames; ++i)
            out[i] = level(m_random);
        return frames;
    }
    int sampleRate() const override { return 44100; }

private:
    std::mt19937 m_random {11};
};

}

// The frames held and the source position each stands for: runs of frames at their own
// steps, wrapped round the room for them, marks beyond the most it keeps, frames taken back
// and rendered again. Frames taken back stay readable until written over.
TEST(Rendered, HoldsTheLatestFramesAndWhereEachStood)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t begin, end;
        std::vector<Held> held;
        std::size_t room = 1000;
    };
    std::vector<Step> oneFrameRuns;
    for (int i = 0; i < 5000; ++i)
        oneFrameRuns.push_back(Add {1, 10 * i, 1});
    const std::vector<Case> cases = {
        {"two runs", {Add {300, 1000, 1}, Add {200, 5000, 2.5}}, 0, 500, {{0, 1000}, {299, 1299}, {300, 5000}, {499, 5498}}},
        {"wrapped: the oldest are written over", {Add {700, 0, 1}, Add {700, 9000, 0.5}}, 400, 1400,
            {{400, 400}, {699, 699}, {700, 9000}, {1399, 9350}}},
        {"a run longer than the room", {Add {2500, 100, 2}}, 1500, 2500, {{1500, 3100}, {2499, 5098}}},
        {"more runs than marks: the oldest runs go", oneFrameRuns, 5000 - 4096, 5000, {{904, 9040}, {4999, 49990}}, 10000},
        {"taken back within a run, then rendered again", {Add {600, 0, 1}, TakeBack {450}, Add {100, 7000, 3}}, 0, 550,
            {{449, 449}, {450, 7000}, {549, 7297}}},
        {"taken back over whole runs", {Add {100, 0, 1}, Add {100, 500, 1}, Add {100, 900, 1}, TakeBack {100}, Add {50, 2000, 1}}, 0, 150,
            {{99, 99}, {100, 2000}, {149, 2049}}},
        {"taken back before the oldest held: to the oldest", {Add {1500, 0, 1}, TakeBack {200}}, 500, 500, {}},
        {"wrapped, then taken back: what is taken back still fills its slots", {Add {1500, 0, 1}, TakeBack {1200}}, 500, 1200,
            {{500, 500}, {1199, 1199}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rendered rendered;
        rendered.reserve(c.room);
        run(rendered, c.steps);
        EXPECT_EQ(rendered.begin(), c.begin);
        EXPECT_EQ(rendered.end(), c.end);
        for (const Held& h : c.held) {
            EXPECT_EQ(rendered.position(h.frame), h.position) << "frame " << h.frame;
            EXPECT_EQ(rendered.old(h.frame)[0], float(h.frame)) << "frame " << h.frame;
        }
    }
}

TEST(Rendered, TakenBackFramesStayReadableUntilWrittenOverAndClearStartsAnew)
{
    Rendered rendered;
    rendered.reserve(1000);
    run(rendered, {Add {800, 0, 1}, TakeBack {500}});
    EXPECT_EQ(rendered.old(650)[1], 650.f);
    run(rendered, {Add {100, 3000, 1}});
    EXPECT_EQ(rendered.old(550)[0], 550.f); // the new frame 550, written over the old
    EXPECT_EQ(rendered.old(650)[0], 650.f); // not yet written over
    rendered.clear(40000);
    EXPECT_EQ(rendered.begin(), 40000u);
    EXPECT_EQ(rendered.end(), 40000u);
    run(rendered, {Add {10, 123, 1}});
    EXPECT_EQ(rendered.position(40005), 128);
}

// The source is picked up where its preceding frames match what was put out last, wherever
// the guess lies within the search of it; a guess further off finds a place within its own
// search, never before what the history holds a match's length of.
TEST(Continuation, FindsWhereTheSourceContinuesWhatWasPutOut)
{
    struct Case {
        const char* name;
        std::int64_t truth; // where the frames remembered end in the source
        std::int64_t guess;
        bool reached;       // the truth lies within the guess's search
    };
    constexpr std::int64_t kAt = 20000;
    const std::vector<Case> cases = {
        {"the guess right", kAt, kAt, true},
        {"the guess late", kAt, kAt + 700, true},
        {"the guess early", kAt, kAt - 1000, true},
        {"the guess at the search's edge", kAt, kAt + Continuation::kSearch, true},
        {"the guess beyond the search", kAt, kAt + 3000, false},
        {"near the history's start", 600, 100, true},
        {"the guess before the history's start", 600, -2000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Noise noise;
        History history(noise, 1 << 16, 1 << 16);
        ASSERT_TRUE(history.fill(c.truth + 4 * Continuation::kSearch));
        Continuation continuation;
        const float* played = history.at(c.truth - std::int64_t(kMatchFrames));
        continuation.remember(played, kMatchFrames);
        const std::int64_t found = continuation.find(history, c.guess);
        if (c.reached) {
            EXPECT_EQ(found, c.truth);
        } else {
            EXPECT_NE(found, c.truth);
            EXPECT_LE(found, std::max(c.guess, history.begin() + std::int64_t(kMatchFrames)) + Continuation::kSearch);
        }
        EXPECT_GE(found, std::max(c.guess - Continuation::kSearch, history.begin() + std::int64_t(kMatchFrames)));
    }
}
