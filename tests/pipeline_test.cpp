// Properties of the decode -> loop -> stretch -> resample path, measured on generated media:
// a 1 s cosine of 441 Hz at amplitude 0.5 that loops without a step when nothing is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "support/Render.h"
#include "support/Signal.h"

using namespace measure;

namespace {
constexpr int kRate = 44100;
constexpr double kTone = 441;
// Largest step of the clean cosine between neighbouring samples.
const double kCleanStep = 0.5 * 2 * M_PI * kTone / kRate;
// Rubber Band needs a moment to settle at the start; measurements begin after it.
constexpr std::size_t kSettle = kRate / 5;
}

// At rate 1 the output is the decoded source itself, looped frame for frame.
TEST(Pipeline, AtRateOneTheOutputIsTheSourceRepeated)
{
    for (const char* name : {"tone_s16.wav", "tone.au", "tone.flac", "tone.mp3", "tone.m4a", "tone.ogg", "long.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<float> pass = decodePass(fixture(name));
        ASSERT_FALSE(pass.empty());
        const std::size_t passFrames = pass.size() / 2;
        const std::vector<float> out = render(fixture(name), 1.0, passFrames * 5 / 2);
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < out.size(); ++i)
            mismatches += out[i] != pass[i % pass.size()];
        EXPECT_EQ(mismatches, 0u);
    }
}

struct SeamCase {
    const char* file;
    double rate;
    // AAC cannot rebuild the first milliseconds of a file exactly (its encoder primed on
    // silence), and at 4x and more the stretcher answers that blemish at every seam with a
    // short dip. The step check still holds there.
    bool steadyLevel = true;
};

class Seam : public testing::TestWithParam<SeamCase> {};

// Passes join without a gap or a break at every rate: the step between neighbouring samples
// never grows beyond what the tone itself has, and the level never dips.
TEST_P(Seam, LoopsWithoutGapOrBreak)
{
    const auto [file, rate, steadyLevel] = GetParam();
    const std::vector<float> pass = decodePass(fixture(file));
    const std::size_t passFrames = pass.size() / 2;
    // The clean signal: the decoded pass on its own. A lossy codec's noise makes its steps
    // larger than the cosine's.
    const double cleanStep = std::max(kCleanStep, maxStep(pass));
    // Enough output for two seams.
    const std::size_t frames = kSettle + std::size_t(2.2 * double(passFrames) / rate);
    const std::vector<float> out = render(fixture(file), rate, frames);
    ASSERT_EQ(out.size(), frames * 2);
    // The stretcher's phase work adds a little; a gap or a jump at the seam is of the order
    // of the amplitude, 0.5.
    EXPECT_LT(maxStep(out, kSettle), 1.6 * cleanStep);
    const std::vector<double> rms = windowRms(out, kRate / 100, kSettle);
    const double typical = median(rms);
    EXPECT_NEAR(typical, 0.5 / std::sqrt(2.0), 0.06);
    if (steadyLevel) {
        EXPECT_GT(*std::min_element(rms.begin(), rms.end()), 0.8 * typical);
    }
}

INSTANTIATE_TEST_SUITE_P(FormatsAndRates, Seam,
    testing::ValuesIn(std::vector<SeamCase> {
        {"tone_s16.wav", 1}, {"tone_s16.wav", 0.1}, {"tone_s16.wav", 0.25}, {"tone_s16.wav", 0.5},
        {"tone_s16.wav", 2}, {"tone_s16.wav", 4}, {"tone_s16.wav", 10},
        {"tone.au", 0.5}, {"tone.au", 4}, {"tone.flac", 0.25}, {"tone.flac", 10},
        {"tone.mp3", 1}, {"tone.mp3", 0.1}, {"tone.mp3", 2},
        {"tone.m4a", 1}, {"tone.m4a", 0.5}, {"tone.m4a", 10, false}, {"tone.ogg", 1}, {"tone.ogg", 2},
        {"tone.opus", 1}, {"tone.opus", 0.5},
        {"video.mov", 1}, {"video.mov", 4, false},
        {"long.wav", 2}, {"long.wav", 10},
    }),
    [](const testing::TestParamInfo<SeamCase>& info) {
        std::string name = std::string(info.param.file) + "_x" + std::to_string(int(info.param.rate * 100));
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// The stream moves through the source at `rate` source frames per output frame; the seam
// costs nothing.
TEST(Pipeline, OutputLengthFollowsTheRate)
{
    for (double rate : {0.1, 0.25, 0.5, 2.0, 4.0, 10.0}) {
        SCOPED_TRACE(rate);
        const auto chain = Chain::open(fixture("tone_s16.wav"));
        Pipeline& pipeline = chain->pipeline;
        renderDiscarding(pipeline, kSettle, rate, kSettle);
        const std::int64_t before = chain->loop.framesRead();
        // Several passes at the fast rates, a fraction of one at the slow ones: at least 1 s of
        // source, over which the stretcher's fixed latency is under 1%.
        const std::size_t frames = std::size_t(std::max(1.0, 1.0 / rate) * kRate * 1.5);
        ASSERT_EQ(renderDiscarding(pipeline, frames, rate, kRate), frames);
        const double consumed = double(chain->loop.framesRead() - before);
        EXPECT_NEAR(consumed / double(frames), rate, 0.01 * rate);
    }
}

// A tone keeps its pitch however slow or fast it plays.
TEST(Pipeline, PitchIsKept)
{
    for (double rate : {0.1, 0.5, 2.0, 10.0}) {
        SCOPED_TRACE(rate);
        const std::vector<float> out = render(fixture("tone_s16.wav"), rate, kSettle + kRate);
        EXPECT_NEAR(cents(frequency(out, kRate, kSettle), kTone), 0, 5);
    }
}

// Rate changes while playing, to and from 1 and across the bound between the stretcher's
// windows (8x), neither click nor dip.
TEST(Pipeline, ChangingTheRateIsClickFree)
{
    const auto chain = Chain::open(fixture("tone_s16.wav"));
    Pipeline& pipeline = chain->pipeline;
    std::vector<float> out;
    for (double rate : {1.0, 2.0, 1.0, 0.5, 0.45, 1.0, 10.0, 0.1, 1.0, 7.5, 9.0, 6.0, 10.0, 8.0, 8.5, 1.0}) {
        const std::vector<float> part = renderBlocks(pipeline, kRate / 2, rate);
        ASSERT_EQ(part.size(), std::size_t(kRate / 2) * 2);
        out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_LT(maxStep(out), 1.6 * kCleanStep);
    const std::vector<double> rms = windowRms(out, kRate / 100);
    EXPECT_GT(*std::min_element(rms.begin(), rms.end()), 0.8 * median(rms));
}

// One sample loops like any other file, and quickly: it is decoded once and kept.
TEST(Pipeline, AFileOfOneSampleLoopsWithoutSpinning)
{
    ASSERT_EQ(decodePass(fixture("one_sample.wav")).size(), 2u);
    const auto start = std::chrono::steady_clock::now();
    for (double rate : {1.0, 2.0}) {
        SCOPED_TRACE(rate);
        const std::vector<float> out = render(fixture("one_sample.wav"), rate, kRate * 2);
        ASSERT_EQ(out.size(), std::size_t(kRate * 4));
        EXPECT_NEAR(median(windowRms(out, kRate / 10, kSettle)), 0.5, 0.02);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Pipeline, ResamplesToTheDeviceRate)
{
    const std::vector<float> out = render(fixture("tone_s16.wav"), 1.0, 48000 * 2, 48000);
    EXPECT_NEAR(cents(frequency(out, 48000, 4800), kTone), 0, 1);
    EXPECT_LT(maxStep(out, 4800), 1.1 * 0.5 * 2 * M_PI * kTone / 48000);
}

// A source rate the converter will not take (out of libswresample's range) is said, not hidden;
// the sound still plays, at the source's own rate, rather than not at all.
TEST(Pipeline, SaysWhenTheSourceRateCannotBeConverted)
{
    struct Case {
        const char* name;
        int sourceRate, deviceRate;
        bool converts;
    } const cases[] = {
        {"equal rates pass untouched", 48000, 48000, true},
        {"44.1 to 48 kHz", 44100, 48000, true},
        {"a rate of 1 Hz", 1, 48000, true},
        {"a rate out of range", std::numeric_limits<int>::max(), 48000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToneReader tone(c.sourceRate, {441}, 0.5);
        Pipeline pipeline(tone, Pipeline::Route::FromInput);
        EXPECT_EQ(pipeline.setOutputRate(c.deviceRate), c.converts);
        std::vector<float> out(2 * 4800);
        EXPECT_EQ(pipeline.render(out.data(), 4800, 1.0), std::size_t(4800));
    }
}

// A finite repeat count ends the loop after that many passes, by either route: sampled media
// in the loop stage, MIDI in its own sequencer (each pass within a synth block of the song's
// length).
TEST(Pipeline, RepeatCountEndsTheLoop)
{
    const auto chain = Chain::open(fixture("tone_s16.wav"));
    chain->loop.setRepeatCount(2);
    std::vector<float> out(kRate * 3 * 2);
    EXPECT_EQ(chain->pipeline.render(out.data(), kRate * 3, 1.0), std::size_t(kRate * 2));

    OpenedMedia song = openMedia(fixture("pulse.mid")); // one second long
    ASSERT_TRUE(song.tempo);
    song.tempo->setRepeatCount(2);
    const int songRate = song.tempo->sampleRate();
    Pipeline tempo(*song.tempo, Pipeline::Route::FromInput);
    out.assign(std::size_t(songRate) * 3 * 2, 0.f);
    EXPECT_NEAR(double(tempo.render(out.data(), std::size_t(songRate) * 3, 1.0)), 2.0 * songRate, 2 * 64);
}

TEST(Pipeline, MonoIsDoubledAndSurroundIsFoldedDown)
{
    const std::vector<float> mono = decodePass(fixture("mono.wav"));
    ASSERT_EQ(mono.size(), std::size_t(kRate * 2));
    for (std::size_t i = 0; i < mono.size(); i += 2)
        ASSERT_EQ(mono[i], mono[i + 1]);
    EXPECT_FLOAT_EQ(mono[0], 0.5f);
    const std::vector<float> surround = decodePass(fixture("surround.wav"));
    ASSERT_EQ(surround.size(), std::size_t(kRate * 2));
    EXPECT_GT(median(windowRms(surround, 441)), 0.1);
}

// A mono file, stretched as one channel, plays the same on both sides, with its pitch and
// level, at rates on both sides of 1 and with either window.
TEST(Pipeline, AMonoFileStretchedOncePlaysOnBothSides)
{
    for (const double rate : {0.5, 2.0, 10.0}) {
        SCOPED_TRACE(rate);
        const std::vector<float> out = render(fixture("mono.wav"), rate, kRate);
        for (std::size_t i = 0; i < out.size(); i += 2)
            ASSERT_EQ(out[i], out[i + 1]) << "frame " << i / 2;
        EXPECT_NEAR(cents(frequency(out, kRate, kSettle), kTone), 0, 5);
        EXPECT_NEAR(median(windowRms(out, kRate / 100, kSettle)), 0.5 / std::sqrt(2.0), 0.05);
    }
}

// MIDI plays at the sequencer's tempo: one note a loop, so the notes' spacing is the loop's
// length, 1 s of song divided by the rate.
TEST(Pipeline, MidiLoopsAtTheTempoOfTheRate)
{
    for (double rate : {0.5, 1.0, 3.0}) {
        SCOPED_TRACE(rate);
        const std::size_t loop = std::size_t(kRate / rate);
        const std::vector<float> out = render(fixture("pulse.mid"), rate, loop * 3 + loop / 2);
        const std::vector<double> rms = windowRms(out, 128);
        ASSERT_GT(*std::max_element(rms.begin(), rms.end()), 0.01);
        const OnsetRule rule;
        const std::vector<std::size_t> at = onsets(out, rule);
        ASSERT_EQ(at.size(), 4u);
        for (std::size_t i = 1; i < at.size(); ++i)
            EXPECT_NEAR(double(at[i] - at[i - 1]), double(loop), std::max(0.01 * double(loop), 2.0 * double(rule.window)));
    }
}

// At rate 1 and the input's own rate, the stages after the loop pass the signal untouched.
TEST(Pipeline, AtRateOneAnInCodeSignalPassesUntouched)
{
    ToneReader input(kRate, {261.63, 329.63, 392.0}, 0.2, 1000);
    Pipeline pipeline(input);
    std::vector<float> out(30000 * 2);
    EXPECT_EQ(pipeline.render(out.data(), 30000, 1.0), 30000u);
    ToneReader same(kRate, {261.63, 329.63, 392.0}, 0.2, 1000);
    std::vector<float> expected(30000 * 2);
    same.read(expected.data(), 30000);
    EXPECT_EQ(out, expected);
}
