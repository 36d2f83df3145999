// The engine with a disk that stops answering, on a stand-in: a source whose reads block until
// the test lets them go, as a read of a share that has gone away sits in the kernel, deaf to
// any interrupt. (share_test.cpp does the same with a real blocked read, through FUSE.) The
// calls the window makes return within half a second all the same, the sound plays on from
// what was decoded ahead, and the threads left in a read end once it comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "support/EngineRig.h"
#include "support/Signal.h"
#include "support/Wait.h"
#include "player/Failure.h"
#include "player/engine/Engine.h"
#include "player/engine/output/NullOutput.h"

using namespace measure;
using namespace std::chrono_literals;

namespace {
// What the window's Stop, Open and Quit commands may take.
constexpr auto kCommandBound = 500ms;
constexpr int kRate = 44100;

// A stand-in disk, shared by its sources and the test: reads pass, block until the test lets
// them go (nothing else does), or fail.
class Disk {
public:
    enum class State { Answers, Blocks, Fails };

    void set(State state)
    {
        {
            std::lock_guard lock(m_mutex);
            m_state = state;
        }
        m_changed.notify_all();
    }
    // One read: held while the disk blocks; false when it fails.
    bool read()
    {
        std::unique_lock lock(m_mutex);
        ++m_held;
        m_changed.wait(lock, [&] { return m_state != State::Blocks; });
        --m_held;
        return m_state == State::Answers;
    }
    int held()
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    std::atomic<int> sources {0}; // alive now

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Answers; // guarded by m_mutex
    int m_held = 0;                 // guarded by m_mutex
};

// A 441 Hz sine read from the disk in chunks: passes of 10 s, too long for the loop to keep,
// so that every pass is read again.
class DiskSource : public Source {
public:
    explicit DiskSource(std::shared_ptr<Disk> disk) : m_disk(std::move(disk)) { ++m_disk->sources; }
    ~DiskSource() override { --m_disk->sources; }

    int sampleRate() const override { return kRate; }
    std::size_t read(float* out, std::size_t frames) override
    {
        if (m_failed || !m_disk->read()) {
            m_failed = true;
            return 0;
        }
        const std::size_t n = std::min(frames, kPassFrames - m_position);
        for (std::size_t i = 0; i < n; ++i)
            out[2 * i] = out[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 441 * double(m_position + i) / kRate));
        m_position += n;
        return n;
    }
    bool failed() const override { return m_failed; }
    bool rewind() override
    {
        m_position = 0;
        m_failed = m_failed || !m_disk->read();
        return !m_failed;
    }

private:
    static constexpr std::size_t kPassFrames = 10 * kRate;
    std::shared_ptr<Disk> m_disk;
    std::size_t m_position = 0;
    bool m_failed = false;
};

OpenTask::Opener openFrom(std::shared_ptr<Disk> disk)
{
    return [disk](const std::string&, const Interrupt&) {
        if (!disk->read())
            return OpenedMedia::failed(MediaError::Unreadable);
        return OpenedMedia {std::make_unique<DiskSource>(disk), nullptr, MediaError::None};
    };
}

template <typename F>
std::chrono::milliseconds timed(F call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

struct Rig : EngineRig {
    explicit Rig(std::shared_ptr<Disk> disk, NullOutput::Config config = {.rate = kRate, .period = 1024, .speed = 4})
        : EngineRig(config, openFrom(std::move(disk)))
    {
    }
};
}

// The window's Stop command (stop, then the name again), Open command (the name, then Play,
// Stop and Play) and Quit (the engine goes) while the decoding thread and then each open sit
// in a read that does not come back.
TEST(EngineOnARealClock, AReadThatDoesNotComeBackHoldsUpNoCommand)
{
    auto disk = std::make_shared<Disk>();
    {
        Rig rig(disk);
        rig.engine->load("share/tone");
        ASSERT_EQ(rig.engine->error(), MediaError::None);
        rig.engine->play();
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > kRate; }));
        disk->set(Disk::State::Blocks);
        ASSERT_TRUE(eventually([&] { return disk->held() == 1; })); // the decoding thread

        const auto stopping = timed([&] {
            rig.engine->stop();
            rig.engine->load("share/tone");
        });
        EXPECT_LT(stopping, kCommandBound);
        EXPECT_FALSE(rig.engine->playing());
        EXPECT_EQ(rig.engine->error(), MediaError::NotAnswering);
        EXPECT_EQ(disk->held(), 2); // and the open

        // Open: each call within the bound (the command shows its boxes between them).
        std::chrono::milliseconds opening {0};
        for (int play = 0; play < 2; ++play) {
            const auto took = timed([&] {
                rig.engine->stop();
                rig.engine->load("share/tone");
                EXPECT_EQ(rig.engine->error(), MediaError::NotAnswering);
                EXPECT_THROW(rig.engine->play(), Failure);
            });
            EXPECT_LT(took, kCommandBound);
            opening = std::max(opening, took);
        }
        EXPECT_EQ(disk->held(), 2) << "a name whose open is under way is not opened again";

        const auto quitting = timed([&] { rig.engine.reset(); });
        EXPECT_LT(quitting, kCommandBound);
        std::printf("with a read that does not come back: stop %lld ms, open's calls %lld ms at most, quit %lld ms\n",
            static_cast<long long>(stopping.count()), static_cast<long long>(opening.count()),
            static_cast<long long>(quitting.count()));
    }
    // What was left behind ends once its reads come back, and frees what it held.
    disk->set(Disk::State::Answers);
    EXPECT_TRUE(eventually([&] { return disk->held() == 0 && disk->sources == 0; }));
}

// While the reads block, the device plays what was decoded ahead, then silence: one span of
// it, not a stutter. Reads that come back resume the sound where it was; reads that fail leave
// it silent, and the next load reports the file unreadable.
TEST(EngineOnARealClock, PlaysOnFromWhatWasDecodedThenSilenceUntilTheReadsComeBack)
{
    struct Case {
        const char* name;
        Disk::State after;
        bool resumes;
        MediaError reload;
    };
    const Case cases[] = {
        {"reads come back", Disk::State::Answers, true, MediaError::None},
        {"reads fail", Disk::State::Fails, false, MediaError::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = std::make_shared<Disk>();
        Rig rig(disk, {kRate, 1024, 4, true});
        rig.engine->load("share/tone");
        rig.engine->play();
        // A second into the sound, the ring refilled to three seconds at least.
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > kRate; }));
        ASSERT_TRUE(eventually([&] { return rig.engine->stats().decodedAhead >= std::size_t(3 * kRate); }));
        disk->set(Disk::State::Blocks);
        const std::int64_t blockedAt = rig.output->framesPulled();
        ASSERT_TRUE(eventually([&] { return rig.engine->stats().underruns > 0; }, 5000ms));
        // Two seconds of the device's clock in silence.
        const std::int64_t silentFrom = rig.output->framesPulled();
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > silentFrom + 2 * kRate; }));
        disk->set(c.after);
        const std::int64_t resumedAt = rig.output->framesPulled();
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > resumedAt + 2 * kRate; }));
        const auto stopping = timed([&] { rig.engine->stop(); });
        EXPECT_LT(stopping, kCommandBound);

        const std::vector<float> heard = rig.output->recording();
        const std::vector<SoundRun> runs = soundRuns(heard, 441);
        ASSERT_GE(runs.size(), 2u);
        EXPECT_TRUE(runs[0].sounding);
        const std::int64_t soundFrames = std::int64_t(runs[0].windows) * 441;
        // The ring held two seconds at least when the reads stopped (it is refilled at half).
        EXPECT_GE(soundFrames, blockedAt + 2 * kRate) << "blocked at " << blockedAt;
        EXPECT_FALSE(runs[1].sounding);
        if (c.resumes) {
            // Then sound again up to the stop, and the silence after its fade.
            ASSERT_GE(runs.size(), 3u);
            EXPECT_GT(runs[2].windows, 150u);
            EXPECT_LE(runs.size(), 4u);
            // Faded into the silence and out of it: no click at either edge.
            EXPECT_LT(maxStep(heard), 1.2 * 0.5 * 2 * M_PI * 441 / kRate);
        } else {
            EXPECT_EQ(runs.size(), 2u);
        }
        std::printf("%s: sound for %.2f s of the device's clock (reads blocked at %.2f s), then %.2f s of silence\n",
            c.name, double(soundFrames) / kRate, double(blockedAt) / kRate, double(runs[1].windows) * 441 / kRate);

        rig.engine->load("share/tone");
        EXPECT_EQ(rig.engine->error(), c.reload);
    }
}

// load() waits a fifth of a second for an open; one that ends later is taken when the error
// indicator is read next.
TEST(EngineOnARealClock, AnOpenThatEndsLateIsTakenAtTheNextLook)
{
    auto disk = std::make_shared<Disk>();
    Rig rig(disk);
    disk->set(Disk::State::Blocks);
    EXPECT_LT(timed([&] { rig.engine->load("share/tone"); }), kCommandBound);
    EXPECT_EQ(rig.engine->error(), MediaError::NotAnswering);
    disk->set(Disk::State::Answers);
    EXPECT_TRUE(eventually([&] { return rig.engine->error() == MediaError::None; }));
    rig.engine->play();
    EXPECT_TRUE(eventually([&] { return rig.output->framesPulled() > kRate; }));
    rig.engine->stop();
}
