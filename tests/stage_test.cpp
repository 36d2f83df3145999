// Each stage of the engine alone, driven by an in-code signal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/Signal.h"
#include "player/engine/stretch/History.h"
#include "player/engine/sources/LoopSource.h"
#include "player/engine/stretch/Match.h"
#include "player/engine/sources/ReadAhead.h"

using namespace measure;
using namespace std::chrono_literals;

namespace {
constexpr int kRate = 44100;

// A tone that ends after `frames` frames.
class ShortTone : public FrameReader {
public:
    explicit ShortTone(std::size_t frames) : m_left(frames) {}
    std::size_t read(float* out, std::size_t frames) override
    {
        const std::size_t n = std::min(frames, m_left);
        m_tone.read(out, n);
        m_left -= n;
        return n;
    }
    int sampleRate() const override { return kRate; }

private:
    ToneReader m_tone {kRate, {441}, 0.5};
    std::size_t m_left;
};

std::vector<float> tone(std::size_t frames)
{
    ToneReader reader(kRate, {441}, 0.5);
    std::vector<float> out(frames * 2);
    reader.read(out.data(), frames);
    return out;
}
}

// What was decoded ahead comes out unchanged; a consumer that outruns the decoder gets silence
// in place of the missing frames (counted), not an early end, faded out before it and in after
// it so that neither edge clicks; the real end comes through.
TEST(ReadAhead, PassesFramesOnAndTellsALateDecoderFromTheEnd)
{
    constexpr std::size_t kEdge = ReadAhead::kEdgeFrames;
    ShortTone input(30000);
    ReadAhead ahead(input, 9001);
    EXPECT_EQ(ahead.depth(), 9001u);
    ahead.fill(3000);
    std::vector<float> heard(4000 * 2);
    EXPECT_EQ(ahead.read(heard.data(), 4000), 4000u);
    EXPECT_EQ(ahead.underruns(), 1u);
    const std::vector<float> whole = tone(30000);
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 2 * (3000 - kEdge), heard.begin()));
    EXPECT_TRUE(std::all_of(heard.begin() + 3000 * 2, heard.end(), [](float x) { return x == 0.f; }));

    // The rest: 27000 frames, more than the ring holds at once, unchanged across its end but for
    // the fade-in.
    std::vector<float> out(4000 * 2);
    for (int i = 0; i < 8 && !(ahead.ended() && ahead.buffered() == 0); ++i) {
        ahead.fill();
        const std::size_t got = ahead.read(out.data(), 4000);
        heard.insert(heard.end(), out.begin(), out.begin() + std::ptrdiff_t(got * 2));
    }
    EXPECT_TRUE(ahead.ended());
    ASSERT_EQ(heard.size(), 2 * (4000u + 27000u));
    EXPECT_TRUE(std::equal(heard.begin() + 2 * (4000 + kEdge), heard.end(), whole.begin() + 2 * (3000 + kEdge)));
    EXPECT_EQ(ahead.underruns(), 1u);
    // No step at either edge of the silence beyond the tone's own and the fade's.
    const double toneStep = 0.5 * 2 * M_PI * 441 / kRate;
    EXPECT_LT(maxStep(heard), toneStep + 0.5 / double(kEdge));

    // Reads nearly as large as a full ring leave less than a fade behind, and are no underrun.
    ShortTone more(30000);
    ReadAhead tight(more, 4096);
    for (int i = 0; i < 4; ++i) {
        tight.fill();
        EXPECT_EQ(tight.read(out.data(), 4000), 4000u);
    }
    EXPECT_EQ(tight.underruns(), 0u);
}

// The decoding thread sleeps until the consumer has taken the ring below half, and no longer.
TEST(ReadAhead, TheFillerWakesWhenTheRingRunsBelowHalf)
{
    ToneReader input(kRate, {441}, 0.5);
    ReadAhead ahead(input, 1 << 14);
    ahead.fill();
    std::atomic<int> wakes {0};
    std::atomic<bool> quit {false};
    std::thread filler([&] {
        while (!quit.load()) {
            ahead.waitForRoom(5s);
            ++wakes;
            ahead.fill();
        }
    });
    std::vector<float> out(1024 * 2);
    // Down to just above half: no wake.
    for (int i = 0; i < 7; ++i)
        ahead.read(out.data(), 1024);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(wakes.load(), 0);
    const auto start = std::chrono::steady_clock::now();
    ahead.read(out.data(), 1024);
    ahead.read(out.data(), 1024);
    while (wakes.load() == 0 && std::chrono::steady_clock::now() - start < 2s)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(wakes.load(), 1);
    // A normal-priority thread on a busy machine may take tens of ms; seconds mean no wake.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    quit.store(true);
    ahead.wake();
    filler.join();
    EXPECT_EQ(ahead.underruns(), 0u);
}

// Readers at different positions see the same frames; what lies more than `keep` behind the
// oldest goes, what lies within it stays. Round the ring many times, a read that starts
// anywhere gets its frames in a row, across the ring's end too.
TEST(History, HoldsFramesByPositionAndReleasesWhatLiesFarBehind)
{
    constexpr std::int64_t kKeep = 1000;
    constexpr std::int64_t kFrames = 100000;
    ToneReader input(kRate, {441}, 0.5);
    History history(input, kKeep, 4096);
    const std::vector<float> expected = tone(2 * kFrames); // room for the reads beyond the loop
    const auto same = [&](const float* frames, std::int64_t position, std::size_t count) {
        return std::equal(frames, frames + 2 * count, expected.begin() + 2 * position);
    };
    std::vector<float> out(History::kSpan * 2);
    std::size_t misread = 0;
    for (std::int64_t oldest = 0; oldest + std::int64_t(History::kSpan) <= kFrames; oldest += 1237) {
        history.release(oldest);
        ASSERT_TRUE(history.fill(oldest + std::int64_t(History::kSpan)));
        ASSERT_EQ(history.begin(), std::max<std::int64_t>(0, oldest - kKeep));
        misread += !same(history.at(oldest), oldest, History::kSpan);
        const std::int64_t first = history.begin();
        misread += !same(history.at(first), first, History::kSpan);
        ASSERT_EQ(history.copy(first, out.data(), History::kSpan), History::kSpan);
        misread += !same(out.data(), first, History::kSpan);
    }
    EXPECT_EQ(misread, 0u);
    EXPECT_EQ(history.pushedOut(), 0);
    // Past what is held, copy() gives what there is; before it, silence.
    EXPECT_EQ(history.copy(history.end() - 50, out.data(), 100), 50u);
    EXPECT_TRUE(same(out.data(), history.end() - 50, 50));
    const std::int64_t first = history.begin();
    ASSERT_EQ(history.copy(first - 30, out.data(), 100), 100u);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 60, [](float x) { return x == 0.f; }));
    EXPECT_TRUE(same(out.data() + 60, first, 70));

    // The oldest reader goes back (a restart): nothing released comes back.
    history.release(first);
    EXPECT_EQ(history.begin(), first);
    // It goes past everything held: all of it may go, and reading goes on from there.
    history.release(history.end() + kKeep + 5000);
    EXPECT_EQ(history.begin(), history.end());
    ASSERT_TRUE(history.fill(history.end() + 100));
    EXPECT_TRUE(same(history.at(history.begin()), history.begin(), 100));
    // A reader that runs far beyond what was asked pushes the oldest out, and says so.
    const std::int64_t far = history.end() + 20000;
    ASSERT_TRUE(history.fill(far));
    EXPECT_GT(history.pushedOut(), 0);
    EXPECT_GT(history.begin(), far - 20000);
    EXPECT_TRUE(same(history.at(history.begin()), history.begin(), History::kSpan));
}

namespace {
// A source whose frames count up through each pass of `frames`, and whose reads fail for good
// `failAfter` frames into its first pass (where that is not negative); opened again after the
// failure, it reads whole passes if `reopens`.
class ScriptedSource : public Source {
public:
    ScriptedSource(std::size_t frames, std::int64_t failAfter, bool reopens, int& rewinds)
        : m_frames(frames), m_failAfter(failAfter), m_reopens(reopens), m_rewinds(rewinds)
    {
    }
    int sampleRate() const override { return kRate; }
    std::size_t read(float* out, std::size_t frames) override
    {
        std::size_t n = std::min(frames, m_frames - m_position);
        if (m_failAfter >= 0 && m_pass == 0)
            n = std::min(n, std::size_t(m_failAfter) - std::min(m_position, std::size_t(m_failAfter)));
        if (n == 0 && m_failAfter >= 0 && m_pass == 0)
            m_failed = true;
        for (std::size_t i = 0; i < n; ++i)
            out[2 * i] = out[2 * i + 1] = float(m_position + i);
        m_position += n;
        return n;
    }
    bool rewind() override
    {
        ++m_rewinds;
        if (m_failed && !m_reopens)
            return false;
        m_failed = false;
        m_position = 0;
        ++m_pass;
        return true;
    }
    bool failed() const override { return m_failed; }

private:
    const std::size_t m_frames;
    const std::int64_t m_failAfter;
    const bool m_reopens;
    int& m_rewinds;
    std::size_t m_position = 0;
    int m_pass = 0;
    bool m_failed = false;
};
}

// A short pass is kept after the first and played from memory; one that a failed read cut
// short is not the media and is never played again: the loop opens the media again, or ends.
TEST(LoopSource, KeepsAShortPassButNotOneCutShortByAFailedRead)
{
    const struct {
        const char* name;
        std::int64_t failAfter;
        bool reopens;
        std::size_t expectedFrames;
        int expectedRewinds;
        // Frame i of what comes out is frame `at(i)` of a pass.
        std::size_t (*at)(std::size_t);
    } cases[] = {
        {"whole passes", -1, false, 5000, 0, [](std::size_t i) { return i % 1000; }},
        {"fails 600 in, for good", 600, false, 600, 1, [](std::size_t i) { return i; }},
        {"fails 600 in, then reads again", 600, true, 5000, 5, [](std::size_t i) { return i < 600 ? i : (i - 600) % 1000; }},
        {"fails at once", 0, false, 0, 0, [](std::size_t i) { return i; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int rewinds = 0;
        LoopSource loop(std::make_unique<ScriptedSource>(1000, c.failAfter, c.reopens, rewinds));
        std::vector<float> out(5000 * 2);
        ASSERT_EQ(loop.read(out.data(), 5000), c.expectedFrames);
        EXPECT_EQ(rewinds, c.expectedRewinds);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < c.expectedFrames; ++i)
            wrong += out[2 * i] != float(c.at(i));
        EXPECT_EQ(wrong, 0u);
    }
}

// The waveform match finds where a piece of a signal was cut from, among offsets a period
// apart in size, and scores level-independently.
TEST(Match, FindsWhereAPieceContinues)
{
    // A chord, so that no offset one period of one note away matches as well.
    ToneReader chord(kRate, {261.63, 329.63, 392.0}, 0.2);
    std::vector<float> span(8192 * 2);
    chord.read(span.data(), 8192);
    std::vector<float> piece(span.begin() + 3000 * 2, span.begin() + 3512 * 2);
    for (float& x : piece)
        x *= 0.25f;
    EXPECT_EQ(bestMatch(span.data(), 2000, 4000, piece.data(), 512), 3000u);
    EXPECT_EQ(bestMatch(span.data(), 3000, 3000, piece.data(), 512), 3000u);
}
