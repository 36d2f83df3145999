// The file under a playing loop changes: it is deleted, or another file is renamed over its
// name. The loop goes on from the file the player opened; putting the name again reads the
// name anew. And the rates the engine takes, and FFmpeg giving up when interrupted.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "support/EngineRig.h"
#include "player/Failure.h"
#include "player/engine/Engine.h"
#include "player/engine/output/NullOutput.h"
#include "support/Render.h"
#include "support/Scratch.h"
#include "support/Signal.h"

using namespace measure;
using namespace std::chrono_literals;

namespace {
constexpr int kRate = 44100;
// Long enough that the loop keeps no pass in memory: every pass is read from the file.
constexpr std::size_t kPassFrames = 7 * kRate;

// The level and pitch of the last second recorded.
struct Heard {
    double rms;
    double hertz;
};
Heard lastSecond(const std::vector<float>& recording)
{
    const std::size_t from = recording.size() / 2 - kRate;
    const std::vector<float> tail(recording.begin() + std::ptrdiff_t(from) * 2, recording.end());
    return {median(windowRms(tail, 441)), frequency(tail, kRate)};
}
}

TEST(OpenFile, TheLoopGoesOnWhenTheFileIsDeletedOrReplaced)
{
    enum class Change { Delete, RenameOver };
    const struct {
        const char* file;
        Change change;
    } cases[] = {
        {"long.wav", Change::Delete},
        {"long.ogg", Change::Delete},
        {"long.wav", Change::RenameOver},
        {"long.ogg", Change::RenameOver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.change == Change::Delete ? " deleted" : " replaced"));
        const std::string path = scratch::copyFixture(c.file, std::string("playing") + std::filesystem::path(c.file).extension().string());
        OpenedMedia media = openMedia(path);
        ASSERT_EQ(media.error, MediaError::None);
        Chain chain(std::move(media.source));
        Pipeline& pipeline = chain.pipeline;
        renderBlocks(pipeline, kRate, 1.0);
        if (c.change == Change::Delete) {
            std::filesystem::remove(path);
        } else {
            const std::string other = scratch::copyFixture("long480.wav", "other.wav");
            std::filesystem::rename(other, path);
        }
        // Into the third pass: two passes read since the change.
        const std::vector<float> later = renderBlocks(pipeline, 2 * kPassFrames, 1.0);
        ASSERT_EQ(later.size(), 2 * kPassFrames * 2) << "the loop ended";
        const Heard heard = lastSecond(later);
        EXPECT_GT(heard.rms, 0.3); // the cosine of 0.5 has an RMS of 0.35
        EXPECT_NEAR(cents(heard.hertz, 441), 0, 5);
        // The name put again: what is under it now.
        EXPECT_EQ(openMedia(path).error, c.change == Change::Delete ? MediaError::Missing : MediaError::None);
        if (c.change == Change::RenameOver) {
            EXPECT_NEAR(cents(frequency(decodePass(path), kRate), 480), 0, 5);
        }
    }
}

// The same through the engine, the way the window plays: the device keeps hearing the loop.
TEST(OpenFile, TheEngineKeepsPlayingADeletedFile)
{
    EngineRig rig({.rate = kRate, .period = 1024, .speed = 16, .record = true});
    NullOutput& output = *rig.output;
    Engine& engine = *rig.engine;
    const std::string path = scratch::copyFixture("long.wav", "engine.wav");
    engine.load(path);
    ASSERT_EQ(engine.error(), MediaError::None);
    engine.play();
    auto queuedPast = [&](std::uint64_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (engine.stats().framesQueued < frames && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return engine.stats().framesQueued >= frames;
    };
    ASSERT_TRUE(queuedPast(kRate));
    std::filesystem::remove(path);
    EXPECT_TRUE(queuedPast(2 * kPassFrames + kRate));
    EXPECT_TRUE(engine.playing());
    const auto start = std::chrono::steady_clock::now();
    engine.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // Sound in the second before the fade. The simulated device runs fast, so it may also
    // hear gaps the worker did not fill in time; an ended loop would be all silence.
    const std::vector<float> heard = output.recording();
    ASSERT_GT(heard.size(), std::size_t(4 * kRate));
    float loudest = 0;
    for (std::size_t i = heard.size() - 3 * kRate; i < heard.size() - kRate; ++i)
        loudest = std::max(loudest, std::fabs(heard[i]));
    EXPECT_GT(loudest, 0.4f);
}

TEST(EngineRate, TakesPointOneToTenAndRefusesTheRest)
{
    Engine engine(std::make_unique<NullOutput>());
    for (double rate : {0.1, 0.5, 1.0, 9.99, 10.0})
        EXPECT_NO_THROW(engine.setRate(rate)) << rate;
    const double inf = std::numeric_limits<double>::infinity();
    for (double rate : {0.0999, 1e-6, 0.0, -1.0, 10.01, 1000.0, inf, -inf, std::nan("")})
        EXPECT_THROW(engine.setRate(rate), Failure) << rate;
}

// FFmpeg's work gives up at its next look at the interrupt: an open that is interrupted finds
// nothing, and a source reads as ended once interrupted, and does not open the file again.
TEST(FFmpegSource, GivesUpOnceInterrupted)
{
    for (const char* name : {"long.wav", "tone.mp3", "tone.m4a", "video.mov"}) {
        SCOPED_TRACE(name);
        auto interrupt = std::make_shared<std::atomic<bool>>(true);
        EXPECT_NE(openMedia(fixture(name), interrupt).error, MediaError::None);

        interrupt->store(false);
        OpenedMedia media = openMedia(fixture(name), interrupt);
        ASSERT_EQ(media.error, MediaError::None);
        std::vector<float> some(std::size_t(kRate) * 2);
        EXPECT_EQ(media.source->read(some.data(), 1024), 1024u);
        interrupt->store(true);
        EXPECT_LT(media.source->read(some.data(), kRate), std::size_t(kRate)); // what was decoded, at most
        EXPECT_EQ(media.source->read(some.data(), kRate), 0u);
        EXPECT_FALSE(media.source->rewind());
    }
}
