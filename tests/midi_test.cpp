// MIDI files the synth's own loader cannot take as they are: each is repaired into one it
// takes, plays with its events where the file puts them and loops; what cannot be saved is
// refused when it is opened; nothing spins, and Stop returns at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/EngineRig.h"
#include "player/engine/Engine.h"
#include "player/engine/sources/MidiRepair.h"
#include "player/engine/sources/MidiSynth.h"
#include "player/engine/output/NullOutput.h"
#include "support/MidiFiles.h"
#include "support/Scratch.h"
#include "support/Signal.h"

using namespace measure;
using namespace std::chrono_literals;
using midifiles::Bytes;

namespace {
constexpr int kRate = 44100;
}

// The fixtures show the fault: FluidSynth's loader refuses each as it is, and takes it once
// repaired. The real loader, not a model of it.
TEST(MidiRepair, TheSynthsLoaderTakesWhatItRefusedBefore)
{
    for (const auto& song : midifiles::songsTheLoaderRefuses()) {
        SCOPED_TRACE(song.name);
        EXPECT_FALSE(midi::synthAccepts(song.bytes));
        const Bytes repaired = midi::repair(song.bytes);
        ASSERT_FALSE(repaired.empty());
        EXPECT_TRUE(midi::synthAccepts(repaired));
        // One track, whatever the file had.
        EXPECT_EQ(repaired[10], 0);
        EXPECT_EQ(repaired[11], 1);
    }
    // A song that ends before anything of it plays is refused, not looped in one call.
    const Bytes empty = midifiles::file(0, 480, {{}}, {0});
    EXPECT_FALSE(midi::synthAccepts(empty));
    EXPECT_TRUE(midi::synthAccepts(midi::repair(empty))); // made a beat long
}

// The notes sound where the file puts them, in seconds, and the song starts again at its end.
TEST(MidiSource, RepairedSongsPlayWithTheirTiming)
{
    for (const auto& song : midifiles::songsTheLoaderRefuses()) {
        SCOPED_TRACE(song.name);
        const std::string path = scratch::write(std::string(song.name) + ".mid", song.bytes);
        ASSERT_EQ(openMedia(path).error, MediaError::None);
        const std::vector<float> out = render(path, 1.0, std::size_t(kRate * (song.length * 2 - 0.25)));
        const std::vector<std::size_t> at = onsets(out);
        ASSERT_EQ(at.size(), 4u);
        const double expected[] = {0, song.secondNote, song.length, song.length + song.secondNote};
        // Two windows of the onset search, and the synth block at which a pass starts again.
        for (std::size_t i = 1; i < 4; ++i)
            EXPECT_NEAR(double(at[i] - at[0]) / kRate, expected[i], 0.010) << i;
    }
}

TEST(MidiSource, BytesNothingCanBeSavedFromAreRefusedAtOnce)
{
    const Bytes header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0};
    const Bytes track = {'M', 'T', 'r', 'k', 0, 0, 0, 4, 0x00, 0xFF, 0x2F, 0x00};
    auto with = [](Bytes bytes, std::size_t at, unsigned char value) {
        bytes[at] = value;
        return bytes;
    };
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"header cut short", Bytes(header.begin(), header.begin() + 10)},
        {"no track", header},
        {"format 3", join(with(header, 9, 3), track)},
        {"division 0", join(with(with(header, 12, 0), 13, 0), track)},
        {"SMPTE without ticks", join(with(with(header, 12, 0xE7), 13, 0), track)},
        {"RIFF around nothing", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'R', 'M', 'I', 'D', 'd', 'a', 't', 'a', 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(openMedia(scratch::write("refused.mid", c.bytes)).error, MediaError::NotMedia);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

// A beat of 1 µs: the song ends inside every block the synth renders. Each restart still
// renders a block, so the source keeps pace instead of spinning.
TEST(MidiSource, ASongShorterThanABlockLoopsWithoutSpinning)
{
    const Bytes song = midifiles::file(0, 480, {{0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x01, 0x00, 0x90, 0x45, 0x7F}}, {480});
    const std::string path = scratch::write("tiny.mid", song);
    ASSERT_EQ(openMedia(path).error, MediaError::None);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<float> out = render(path, 1.0, kRate);
    EXPECT_EQ(out.size(), std::size_t(kRate) * 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Through the engine at the device's own pace: each plays, and Stop returns within half a
// second, as the window needs it to.
TEST(MidiEngine, EachSongSoundsAndStopsAtOnce)
{
    EngineRig rig({.rate = 44100, .period = 1024, .speed = 1, .record = true});
    NullOutput* output = rig.output;
    Engine& engine = *rig.engine;
    std::vector<midifiles::Song> songs = midifiles::songsTheLoaderRefuses();
    for (const auto& song : songs) {
        SCOPED_TRACE(song.name);
        output->clearRecording();
        const auto loadStart = std::chrono::steady_clock::now();
        engine.load(scratch::write(std::string(song.name) + ".mid", song.bytes));
        EXPECT_LT(std::chrono::steady_clock::now() - loadStart, 500ms);
        ASSERT_EQ(engine.error(), MediaError::None);
        engine.play();
        const std::int64_t before = output->framesPulled();
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (output->framesPulled() < before + kRate * 3 / 10 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        const auto stopStart = std::chrono::steady_clock::now();
        engine.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 500ms);
        const std::vector<float> heard = output->recording();
        float loudest = 0;
        for (float s : heard)
            loudest = std::max(loudest, std::fabs(s));
        EXPECT_GT(loudest, 0.05f);
    }
}

TEST(Midi, RepairClosesATruncatedTrackAndRejectsOtherBytes)
{
    const unsigned char song[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xe0, 'M', 'T', 'r', 'k', 0, 0, 0, 12,
        0x00, 0x90, 0x3c, 0x64, 0x83, 0x60, 0x80, 0x3c, 0x40, 0x00, 0xff, 0x2f};
    // Cut in the middle of the note-off: the note-on stays, and an end-of-track one beat
    // (480 ticks) later closes the track, since a song of no length cannot loop.
    std::vector<unsigned char> cut(song, song + 27);
    const std::vector<unsigned char> repaired = midi::repair(cut);
    ASSERT_EQ(repaired.size(), 14u + 8u + 4u + 5u);
    EXPECT_EQ(std::vector<unsigned char>(repaired.end() - 9, repaired.end()),
        (std::vector<unsigned char> {0x00, 0x90, 0x3c, 0x64, 0x83, 0x60, 0xff, 0x2f, 0x00}));
    // A whole song keeps its own length: the end-of-track lands where the file put it.
    const std::vector<unsigned char> whole(song, song + sizeof song);
    std::vector<unsigned char> closed = whole;
    closed.push_back(0x00);
    closed[21] = 13;
    EXPECT_EQ(midi::repair(closed), closed);
    EXPECT_TRUE(midi::repair({'M', 'T', 'h', 'd', 0, 0}).empty());
    EXPECT_TRUE(midi::repair(std::vector<unsigned char>(100, 0x42)).empty());
}

TEST(Midi, TruncatedFilePlaysWhatItHolds)
{
    const std::vector<float> out = render(fixture("truncated.mid"), 1.0, kRate);
    EXPECT_GT(median(windowRms(out, 441)), 0.001);
}
