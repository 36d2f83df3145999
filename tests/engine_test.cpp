// The engine as the window drives it, on the simulated device, and the error indicator for
// every kind of bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "support/EngineRig.h"
#include "support/Scratch.h"
#include "support/Signal.h"
#include "support/Wait.h"
#include "player/Failure.h"
#include "player/engine/Engine.h"
#include "player/engine/output/NullOutput.h"

using namespace measure;
using namespace std::chrono_literals;

namespace {
struct ErrorCase {
    const char* file;
    MediaError expected;
};

// A device four times real time that records what it pulls.
struct Rig : EngineRig {
    explicit Rig(NullOutput::Config config = {.rate = 44100, .period = 1024, .speed = 4, .record = true}) : EngineRig(config) {}
};

// Steps the manual clock a period at a time until `pending` is ready, calling `afterStep` with
// the frames pulled before each step.
template <typename F>
void stepUntilReady(Rig& rig, std::future<void>& pending, F afterStep)
{
    while (pending.wait_for(0ms) != std::future_status::ready) {
        const std::uint64_t before = std::uint64_t(rig.output->framesPulled());
        rig.output->step();
        afterStep(before);
        std::this_thread::sleep_for(1ms);
    }
}

// Stops the engine on another thread while this one steps a manual clock, so that the fade
// is pulled.
void stopWhileStepping(Rig& rig)
{
    auto stopping = std::async(std::launch::async, [&] { rig.engine->stop(); });
    stepUntilReady(rig, stopping, [](std::uint64_t) {});
}

// A sound server's queue of 300 ms at 48 kHz, retaken up to 10 ms ahead of the listener.
NullOutput::Config serverQueue()
{
    NullOutput::Config config {.rate = 48000, .period = 480, .speed = 0, .record = true};
    config.queueFrames = 14400;
    config.retakeLeast = 480;
    return config;
}

// Nothing in `heard` from the end of a stop's fade begun at `stopFrame` on.
void expectSilenceAfterTheFade(const std::vector<float>& heard, std::uint64_t stopFrame)
{
    ASSERT_LT(2 * (stopFrame + Feed::kFadeOutFrames), heard.size());
    for (std::size_t i = 2 * (stopFrame + Feed::kFadeOutFrames); i < heard.size(); ++i)
        ASSERT_EQ(heard[i], 0.f) << "sound after the stop's fade, frame " << i / 2;
}

// Stopped on another thread while this one steps the clock of a server's queue: the fade is
// decided at the start of a pull, from what was heard before it, and begins a period or two
// beyond the listener. Where it begins.
std::uint64_t stopAtAnAsk(Rig& rig)
{
    auto stopping = std::async(std::launch::async, [&] { rig.engine->stop(); });
    std::uint64_t heardAtStop = 0;
    stepUntilReady(rig, stopping, [&](std::uint64_t before) {
        if (heardAtStop == 0 && rig.engine->stats().stopFrame != 0)
            heardAtStop = before;
    });
    const std::uint64_t stopFrame = rig.engine->stats().stopFrame;
    EXPECT_GE(stopFrame, heardAtStop + 480);
    EXPECT_LE(stopFrame, heardAtStop + 3 * 480);
    return stopFrame;
}
}

TEST(ErrorIndicator, ReportsEachKindOfBadInput)
{
    const ErrorCase cases[] = {
        {"", MediaError::NothingLoaded},
        {"no_such_file.wav", MediaError::Missing},
        {"folder.wav", MediaError::NotRegularFile},
        {"fifo.wav", MediaError::NotRegularFile},
        {"empty.wav", MediaError::NotMedia},
        {"random.mp3", MediaError::NotMedia},
        {"text.mp3", MediaError::NotMedia},
        {"silent_video.avi", MediaError::NoAudio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(openMedia(*c.file ? fixture(c.file) : "").error, c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // a FIFO must not block
    }
}

TEST(ErrorIndicator, EveryFormatAndNameIsPlayable)
{
    for (const char* name : {"tone_s16.wav", "tone_u8.wav", "tone_s24.wav", "tone_s32.wav", "tone_f32.wav",
             "tone_mulaw.wav", "tone_adpcm.wav", "tone.au", "tone.flac", "tone.mp3", "tone_untagged.mp3", "tone.mpa",
             "tone.m4a", "tone.ogg", "tone.opus", "mono.wav", "tone48k.wav", "surround.wav", "video.avi", "video.mov",
             "video.mpg", "video_ac3.mov", "song.mid", "truncated.mid", "truncated.wav", "truncated.mp3",
             "with space ぽにゃ.wav", "latin1_\xe9.wav", "colon:name.wav"}) {
        SCOPED_TRACE(name);
        OpenedMedia media = openMedia(fixture(name));
        EXPECT_EQ(media.error, MediaError::None);
        std::vector<float> some(1024 * 2);
        if (media.tempo)
            EXPECT_GT(media.tempo->read(some.data(), 1024), 0u);
        else if (media.source)
            EXPECT_GT(media.source->read(some.data(), 1024), 0u);
        else
            ADD_FAILURE() << "nothing to read";
    }
}

// The stages are picked at load by the kind of media: a file of one channel is stretched once,
// stereo and surround as two channels, MIDI not at all (its sequencer plays the rate).
TEST(Engine, PicksTheStretchForTheMediaAtLoad)
{
    const struct {
        const char* file;
        int stretchChannels;
    } cases[] = {{"mono.wav", 1}, {"tone_s16.wav", 2}, {"surround.wav", 2}, {"tone.mp3", 2}, {"song.mid", 0}};
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        rig.engine->load(fixture(c.file));
        EXPECT_EQ(rig.engine->stats().stretchChannels, c.stretchChannels);
    }
}

TEST(Engine, RateAndRepeatPutsSucceedWithNothingLoaded)
{
    Rig rig;
    EXPECT_EQ(rig.engine->error(), MediaError::NothingLoaded);
    EXPECT_NO_THROW(rig.engine->setRate(2.5));
    EXPECT_NO_THROW(rig.engine->setRepeatCount(kEndlessRepeat));
    EXPECT_THROW(rig.engine->play(), Failure);
    EXPECT_THROW(rig.engine->setRate(std::nan("")), Failure);
    EXPECT_THROW(rig.engine->setRate(0), Failure);
}

// Play starts at the first frame, loops, and stop fades out without a click; loading the
// same name again plays from the beginning. The test steps the device's clock itself, once
// the worker has decoded ahead, so what is heard does not depend on how busy the machine is.
TEST(Engine, PlaysFromTheStartStopsWithAFadeAndRewinds)
{
    Rig rig({44100, 1024, 0, true});
    const std::vector<float> pass = decodePass(fixture("tone_s16.wav"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rig.output->clearRecording();
        rig.engine->load(fixture("tone_s16.wav"));
        ASSERT_EQ(rig.engine->error(), MediaError::None);
        rig.engine->play();
        // A second and a half, across the loop's seam, all of it decoded before it is pulled.
        constexpr int kPeriods = 65;
        ASSERT_TRUE(eventually([&] { return rig.output->started() && rig.engine->stats().decodedAhead >= kPeriods * 1024; }));
        ASSERT_TRUE(rig.output->step(kPeriods));
        stopWhileStepping(rig);
        EXPECT_FALSE(rig.engine->playing());
        EXPECT_EQ(rig.engine->stats().underruns, 0u);

        const std::vector<float> heard = rig.output->recording();
        ASSERT_GT(heard.size(), std::size_t(kPeriods * 1024 * 2));
        // Frame for frame the source, seam included, up to the fade.
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < std::size_t(kPeriods * 1024 * 2); ++i)
            mismatches += heard[i] != pass[i % pass.size()];
        EXPECT_EQ(mismatches, 0u);
        // The end: a fade to silence with no step beyond the tone's own.
        EXPECT_LT(maxStep(heard), 0.05);
        EXPECT_EQ(heard[heard.size() - 2], 0.f);
    }
}

// A rate put between two pulls applies from the next pull on, and the frames before it are
// still the source's own.
TEST(Engine, ARateChangeLandsAtTheNextPull)
{
    Rig rig({44100, 1024, 0, true});
    const std::vector<float> pass = decodePass(fixture("tone_s16.wav"));
    rig.engine->load(fixture("tone_s16.wav"));
    rig.engine->play();
    ASSERT_TRUE(eventually([&] { return rig.output->started() && rig.engine->stats().decodedAhead >= 44100; }));
    ASSERT_TRUE(rig.output->step(10));
    rig.engine->setRate(4);
    ASSERT_TRUE(rig.output->step(60));
    stopWhileStepping(rig);
    EXPECT_EQ(rig.engine->stats().rateChangeFrame, 10u * 1024);
    EXPECT_EQ(rig.engine->stats().underruns, 0u);
    const std::vector<float> heard = rig.output->recording();
    for (std::size_t i = 0; i < 10 * 1024 * 2; ++i)
        ASSERT_EQ(heard[i], pass[i]) << i;
    // At 4x the tone keeps its pitch; Rubber Band settles within a fifth of a second.
    EXPECT_NEAR(cents(frequency(heard, 44100, 10 * 1024 + 44100 / 5), 441), 0, 5);
    EXPECT_LT(maxStep(heard), 0.05);
}

// A sound server asks for its whole buffer (a tenth of a second) the moment the stream starts,
// on the thread that starts it: the engine's worker, which then cannot decode. At 10x that
// tenth needs a second of the source, decoded before.
TEST(Engine, TheFirstPullOfAFastRateFindsTheSoundDecoded)
{
    NullOutput::Config config {.rate = 44100, .period = 1024, .speed = 0, .record = true};
    config.primeFrames = 4410;
    Rig rig(config);
    rig.engine->setRate(10);
    rig.engine->load(fixture("long.wav"));
    rig.engine->play();
    ASSERT_TRUE(eventually([&] { return rig.output->started(); }));
    stopWhileStepping(rig);
    EXPECT_EQ(rig.engine->stats().underruns, 0u);
    const std::vector<float> heard = rig.output->recording();
    ASSERT_GE(heard.size(), 4410u * 2);
    EXPECT_GT(median(windowRms(std::vector<float>(heard.begin(), heard.begin() + 4410 * 2), 441)), 0.1);
}

// A change or a stop put while the output tops up its queue, after it asked for a retake and
// before it renders (another thread's, on a busy machine), is placed by the next ask, where the
// listener is, and not at the end of the queue.
TEST(Engine, AChangeOrAStopPutWhileTheQueueIsToppedUpWaitsForTheNextAsk)
{
    std::function<void()> put;
    NullOutput::Config config = serverQueue();
    config.afterAsk = [&put] {
        if (put)
            std::exchange(put, nullptr)();
    };
    Rig rig(config);
    rig.engine->load(fixture("tone48k.wav"));
    rig.engine->play();
    ASSERT_TRUE(eventually([&] { return rig.output->started(); }));
    rig.output->step(50);
    for (double rate : {2.0, 1.0}) {
        SCOPED_TRACE(rate);
        const std::uint64_t heard = std::uint64_t(rig.output->framesPulled());
        const std::uint64_t retakes = rig.engine->stats().retakes;
        put = [&] { rig.engine->setRate(rate); };
        rig.output->step(2);
        const Engine::Stats stats = rig.engine->stats();
        EXPECT_EQ(stats.retakes, retakes + 1);
        EXPECT_GE(stats.rateChangeFrame, heard + 480);
        EXPECT_LE(stats.rateChangeFrame, heard + 3 * 480);
        rig.output->step(25);
    }
    // stop() wakes the output once it has asked for the fade.
    std::future<void> stopping;
    put = [&] {
        const int wakes = rig.output->wakes();
        stopping = std::async(std::launch::async, [&] { rig.engine->stop(); });
        ASSERT_TRUE(eventually([&] { return rig.output->wakes() > wakes; }));
    };
    const std::uint64_t heard = std::uint64_t(rig.output->framesPulled());
    rig.output->step();
    stepUntilReady(rig, stopping, [](std::uint64_t) {});
    const std::uint64_t stopFrame = rig.engine->stats().stopFrame;
    EXPECT_GE(stopFrame, heard + 480);
    EXPECT_LE(stopFrame, heard + 3 * 480);
    expectSilenceAfterTheFade(rig.output->recording(), stopFrame);
}

// Where the output tells a machine too slow to render a change again (a retake took too long),
// a change is heard after the whole queue and nothing is taken back for it; a change to 1x,
// which renders nothing again, and a stop are still taken back and heard a few ms on.
TEST(Engine, OnAMachineTooSlowAChangeGoesToTheQueuesEndAStopIsStillTakenBack)
{
    NullOutput::Config config = serverQueue();
    config.restart = false;
    Rig rig(config);
    rig.engine->load(fixture("tone48k.wav"));
    rig.engine->play();
    ASSERT_TRUE(eventually([&] { return rig.output->started(); }));
    rig.output->step(50);
    struct Case {
        double rate;
        bool takenBack;
    };
    for (const Case c : {Case {2.0, false}, Case {3.0, false}, Case {1.0, true}, Case {0.5, false}}) {
        SCOPED_TRACE(c.rate);
        const std::uint64_t heard = std::uint64_t(rig.output->framesPulled());
        const std::uint64_t retakes = rig.engine->stats().retakes;
        rig.engine->setRate(c.rate);
        rig.output->step();
        const Engine::Stats stats = rig.engine->stats();
        EXPECT_EQ(stats.retakes, retakes + (c.takenBack ? 1 : 0));
        const std::uint64_t queue = std::uint64_t(config.queueFrames);
        EXPECT_GE(stats.rateChangeFrame, heard + (c.takenBack ? 480 : queue));
        EXPECT_LE(stats.rateChangeFrame, heard + (c.takenBack ? 2 * 480 : queue + 2 * 480));
        rig.output->step(25);
    }
    expectSilenceAfterTheFade(rig.output->recording(), stopAtAnAsk(rig));
}

// Behind a sound server's deep queue, a change is heard a few milliseconds on, not a queue
// later: the engine takes back what the queue holds from `retakeLeast` ahead of the listener,
// renders it again at the new rate from the source position it stood for, and fades the new
// over the old. On stop the old fades out there. The seamless 480 Hz tone shows any cut (no
// step near a retake may exceed the tone's own) and any fade between copies out of phase (the
// level may not dip).
TEST(Engine, RetakesTheQueueOnAChangeAndOnStop)
{
    Rig rig(serverQueue());
    rig.engine->load(fixture("tone48k.wav"));
    rig.engine->play();
    ASSERT_TRUE(eventually([&] { return rig.output->started(); }));
    rig.output->step(50);
    std::vector<std::uint64_t> changes;
    for (double rate : {2.0, 1.0, 0.5, 10.0, 1.0, 3.0, 0.25, 1.0}) {
        SCOPED_TRACE(rate);
        const std::uint64_t heard = std::uint64_t(rig.output->framesPulled());
        const std::uint64_t retakes = rig.engine->stats().retakes;
        rig.engine->setRate(rate);
        rig.output->step();
        const Engine::Stats stats = rig.engine->stats();
        EXPECT_EQ(stats.retakes, retakes + 1);
        EXPECT_GE(stats.rateChangeFrame, heard + 480);
        EXPECT_LE(stats.rateChangeFrame, heard + 2 * 480);
        changes.push_back(stats.rateChangeFrame);
        rig.output->step(25);
    }
    const std::uint64_t stopFrame = stopAtAnAsk(rig);

    const std::vector<float> heard = rig.output->recording();
    // The tone's level as heard, and the largest step between samples of a clean cosine of it.
    const double level = median(windowRms(heard, 96));
    const double cleanStep = level * std::sqrt(2.0) * 2 * M_PI * 480 / 48000;
    for (std::uint64_t at : changes) {
        SCOPED_TRACE(at);
        ASSERT_LT(2 * (at + 240), heard.size());
        double largest = 0;
        for (std::uint64_t i = at - 240; i < at + 240; ++i)
            largest = std::max(largest, double(std::fabs(heard[2 * i + 2] - heard[2 * i])));
        EXPECT_LT(largest, 1.3 * cleanStep);
        // 2 ms windows across the fade.
        const std::vector<float> around(heard.begin() + std::ptrdiff_t(2 * (at - 480)), heard.begin() + std::ptrdiff_t(2 * (at + 960)));
        const std::vector<double> levels = windowRms(around, 96);
        EXPECT_GT(*std::min_element(levels.begin(), levels.end()), 0.8 * level);
    }
    // None after the fade, sound up to it.
    ASSERT_NO_FATAL_FAILURE(expectSilenceAfterTheFade(heard, stopFrame));
    EXPECT_GT(std::fabs(heard[2 * (stopFrame - 24)]) + std::fabs(heard[2 * (stopFrame - 12)]), 0.05);
}

// The engine's threads against a device clock that runs by itself, 2 to 16 times faster than
// real time, so that what the device hears depends on when the worker is scheduled. They run
// one at a time after the parallel pass (label "clock"), and the sanitizer builds leave them
// out; the load they assume is a shared two-core machine's other work, with no test beside
// them: the worker must open, decode and reopen within seconds (`eventually`'s 3 s, 5 s past a
// pass), not milliseconds.
TEST(EngineOnARealClock, PlaysWithoutADeviceAndStartsWhenOneAppears)
{
    Rig rig;
    rig.output->setPresent(false);
    rig.engine->load(fixture("tone_s16.wav"));
    EXPECT_NO_THROW(rig.engine->play());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rig.engine->playing());
    EXPECT_FALSE(rig.engine->stats().deviceOpen);
    rig.output->setPresent(true);
    EXPECT_TRUE(eventually([&] { return rig.output->framesPulled() > 44100; }));

    // Lost while playing: reopened the same way.
    rig.output->loseDevice();
    EXPECT_TRUE(eventually([&] { return rig.output->opens() == 2; }));
    const std::int64_t before = rig.output->framesPulled();
    EXPECT_TRUE(eventually([&] { return rig.output->framesPulled() > before + 44100; }));
    rig.engine->stop();
}

TEST(EngineOnARealClock, RateChangesReachTheOutputWhilePlaying)
{
    Rig rig({44100, 1024, 2, true});
    rig.engine->load(fixture("tone_s16.wav"));
    rig.engine->play();
    ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > 44100 / 2; }));
    rig.engine->setRate(4);
    const std::uint64_t changed = rig.engine->stats().framesQueued;
    ASSERT_TRUE(eventually([&] { return rig.engine->stats().framesQueued > changed + 44100; }));
    rig.engine->stop();
    EXPECT_GT(rig.engine->stats().rateChangeFrame, 0u);
    const std::vector<float> heard = rig.output->recording();
    EXPECT_NEAR(cents(frequency(heard, 44100, heard.size() / 2 - 22050), 441), 0, 5);
}

// The file goes away or changes under the player: it plays on what it can read, or falls
// silent, and always stops when asked.
TEST(EngineOnARealClock, SurvivesTheFileBeingDeletedOrRewritten)
{
    for (bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite);
        Rig rig({44100, 1024, 16, false});
        const std::string path = scratch::copyFixture("long.wav");
        rig.engine->load(path);
        rig.engine->play();
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > 44100; }));
        if (rewrite)
            std::ofstream(path, std::ios::trunc) << "not sound any more";
        else
            std::filesystem::remove(path);
        // Past the end of the 7 s pass, where the file is opened again.
        EXPECT_TRUE(eventually([&] { return rig.output->framesPulled() > 44100 * 9; }, 5000ms));
        rig.engine->stop();
        EXPECT_FALSE(rig.engine->playing());
    }
}
