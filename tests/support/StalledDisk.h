#pragma once
// A disk that stops answering, and what the engine must do then, written once and played on
// two disks: a stand-in inside the process (stalled_read_test.cpp) and a real FUSE share whose
// reads sit in the kernel (share_test.cpp). The calls the window makes return within half a
// second, the sound plays on from what was decoded ahead, then is silence, and comes back or
// stays silent as the reads come back or fail; the threads left in a read end once it does.
// Timings are printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/EngineRig.h"
#include "support/Signal.h"
#include "support/Wait.h"
#include "player/Failure.h"
#include "player/engine/sources/OpenMedia.h"

namespace stalled {

using namespace std::chrono_literals;

// What the window's Stop, Open and Quit commands may take.
constexpr auto kCommandBound = 500ms;
constexpr int kRate = 44100;

template <typename F>
std::chrono::milliseconds timed(F call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

inline long long ms(std::chrono::milliseconds time)
{
    return static_cast<long long>(time.count());
}

// The disk as the scenarios work it.
class Disk {
public:
    virtual ~Disk() = default;
    virtual const char* kind() const = 0;
    // The name the engine loads, and how it opens it.
    virtual std::string path() const = 0;
    virtual OpenTask::Opener opener() const { return openMedia; }
    // Reads pass; sit until the disk answers or fails; fail.
    virtual void answer() = 0;
    virtual void block() = 0;
    virtual void fail() = 0;
    // Every access sits, the open's own included.
    virtual void hang() { block(); }
    // The engine's threads left sitting on the disk, once the engine has gone; and whether what
    // they held is freed once they end.
    virtual int leftBehind() const = 0;
    virtual bool freed() const { return true; }
};

// The window's Stop command (stop, then the name again), Open command (the name, then Play,
// Stop and Play) and Quit (the engine goes) while the decoding thread and then each open sit
// on a disk that hangs. Left behind: the decoding thread and one open, as a name whose open
// is under way is not opened again; they end once the disk answers.
inline void noCommandWaitsForIt(Disk& disk)
{
    {
        EngineRig rig({.rate = kRate, .period = 1024, .speed = 4}, disk.opener());
        rig.engine->load(disk.path());
        ASSERT_EQ(rig.engine->error(), MediaError::None);
        rig.engine->play();
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > kRate; }));
        disk.hang();
        // The ring runs out only once the decoding thread sits in a read.
        ASSERT_TRUE(eventually([&] { return rig.engine->stats().underruns > 0; }, 10000ms));

        const auto stopping = timed([&] {
            rig.engine->stop();
            rig.engine->load(disk.path());
        });
        EXPECT_LT(stopping, kCommandBound);
        EXPECT_FALSE(rig.engine->playing());
        EXPECT_EQ(rig.engine->error(), MediaError::NotAnswering);
        // Open: each call within the bound (the command shows its boxes between them).
        std::chrono::milliseconds opening {0};
        for (int play = 0; play < 2; ++play) {
            const auto took = timed([&] {
                rig.engine->stop();
                rig.engine->load(disk.path());
                EXPECT_EQ(rig.engine->error(), MediaError::NotAnswering);
                EXPECT_THROW(rig.engine->play(), Failure);
            });
            EXPECT_LT(took, kCommandBound);
            opening = std::max(opening, took);
        }
        const auto quitting = timed([&] { rig.engine.reset(); });
        EXPECT_LT(quitting, kCommandBound);
        std::printf("%s hangs: Stop %lld ms, each call of Open %lld ms at most, Quit %lld ms\n", disk.kind(), ms(stopping),
            ms(opening), ms(quitting));
    }
    EXPECT_EQ(disk.leftBehind(), 2);
    disk.answer();
    const auto ending = timed([&] { EXPECT_TRUE(eventually([&] { return disk.leftBehind() == 0 && disk.freed(); }, 5000ms)); });
    std::printf("the threads left behind ended %lld ms after the %s answered again\n", ms(ending), disk.kind());
}

// What the disk does after blocking, and what is heard and reported then.
struct Afterwards {
    bool answers;          // else its reads fail
    MediaError reload;     // what loading the name again reports
    std::size_t straggle;  // 10 ms windows of sound allowed after a failure: what the decoder
                           // had read of the packet under way
};

// While the reads block, the device plays what was decoded ahead, then silence: one span of
// it, not a stutter. Reads that come back resume the sound where it was, faded in; reads that
// fail leave it silent, and the next load reports the file unreadable.
inline void playsOnThenSilence(Disk& disk, const Afterwards& then)
{
    EngineRig rig({.rate = kRate, .period = 1024, .speed = 4, .record = true}, disk.opener());
    rig.engine->load(disk.path());
    ASSERT_EQ(rig.engine->error(), MediaError::None);
    rig.engine->play();
    // A second into the sound, the ring refilled to three seconds at least.
    ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > kRate; }));
    ASSERT_TRUE(eventually([&] { return rig.engine->stats().decodedAhead >= std::size_t(3 * kRate); }));
    disk.block();
    const std::int64_t blockedAt = rig.output->framesPulled();
    ASSERT_TRUE(eventually([&] { return rig.engine->stats().underruns > 0; }, 10000ms));
    // Two seconds of the device's clock in silence.
    const std::int64_t silentFrom = rig.output->framesPulled();
    ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > silentFrom + 2 * kRate; }));
    if (then.answers)
        disk.answer();
    else
        disk.fail();
    const std::int64_t after = rig.output->framesPulled();
    ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > after + 2 * kRate; }));
    const auto stopping = timed([&] { rig.engine->stop(); });
    EXPECT_LT(stopping, kCommandBound);

    const std::vector<float> heard = rig.output->recording();
    const std::vector<measure::SoundRun> runs = measure::soundRuns(heard, 441);
    ASSERT_GE(runs.size(), 2u);
    EXPECT_TRUE(runs[0].sounding);
    EXPECT_FALSE(runs[1].sounding);
    const std::int64_t soundFrames = std::int64_t(runs[0].windows) * 441;
    // The ring held two seconds at least when the reads stopped (it is refilled at half).
    EXPECT_GE(soundFrames, blockedAt + 2 * kRate) << "blocked at " << blockedAt;
    if (then.answers) {
        // Sound again up to the stop, then the silence after its fade.
        ASSERT_GE(runs.size(), 3u);
        EXPECT_GT(runs[2].windows, 150u);
        EXPECT_LE(runs.size(), 4u);
        // Faded into the silence and out of it: no click at either edge.
        EXPECT_LT(measure::maxStep(heard), 1.2 * 0.5 * 2 * M_PI * 441 / kRate);
    } else {
        std::size_t sounding = 0;
        for (std::size_t i = 2; i < runs.size(); ++i)
            sounding += runs[i].sounding ? runs[i].windows : 0;
        EXPECT_LE(sounding, then.straggle);
        EXPECT_FALSE(runs.back().sounding);
    }
    std::printf("%s, then the reads %s: sound for %.2f s of the device's clock (reads blocked at %.2f s), then %.2f s of "
                "silence%s; stop %lld ms\n",
        disk.path().c_str(), then.answers ? "come back" : "fail", double(soundFrames) / kRate, double(blockedAt) / kRate,
        double(runs[1].windows) * 441 / kRate, then.answers ? ", then sound again" : "", ms(stopping));

    const auto reloading = timed([&] { rig.engine->load(disk.path()); });
    EXPECT_LT(reloading, kCommandBound);
    EXPECT_EQ(rig.engine->error(), then.reload);
}

// An open on a disk that hangs returns within a fifth of a second; once the disk answers, the
// error indicator takes what the open found, and the file plays.
inline void aLateOpenIsTakenAtTheNextLook(Disk& disk)
{
    EngineRig rig({.rate = kRate, .period = 1024, .speed = 4}, disk.opener());
    disk.hang();
    const auto loading = timed([&] { rig.engine->load(disk.path()); });
    EXPECT_LT(loading, kCommandBound);
    EXPECT_EQ(rig.engine->error(), MediaError::NotAnswering);
    disk.answer();
    const auto taking = timed([&] { EXPECT_TRUE(eventually([&] { return rig.engine->error() == MediaError::None; })); });
    std::printf("open on a %s that hangs: load %lld ms; playable %lld ms after it answered\n", disk.kind(), ms(loading), ms(taking));
    rig.engine->play();
    EXPECT_TRUE(eventually([&] { return rig.output->framesPulled() > kRate; }));
    rig.engine->stop();
}

}
