// The engine with a disk that stops answering (support/StalledDisk.h), on a stand-in: a source
// whose reads block until the test lets them go, as a read of a share that has gone away sits
// in the kernel, deaf to any interrupt. share_test.cpp plays the same scenarios on a real
// blocked read, through FUSE.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "support/StalledDisk.h"

using namespace std::chrono_literals;
using stalled::kRate;

namespace {

// A stand-in disk, shared by its sources and the test: reads pass, block until the test lets
// them go (nothing else does), or fail.
class Disk : public stalled::Disk, public std::enable_shared_from_this<Disk> {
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
    int held() const
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    std::atomic<int> sources {0}; // alive now

    const char* kind() const override { return "stand-in disk"; }
    std::string path() const override { return "share/tone"; }
    OpenTask::Opener opener() const override;
    void answer() override { set(State::Answers); }
    void block() override { set(State::Blocks); }
    void fail() override { set(State::Fails); }
    int leftBehind() const override { return held(); }
    bool freed() const override { return sources == 0; }

private:
    mutable std::mutex m_mutex;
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

OpenTask::Opener Disk::opener() const
{
    // The opens and the sources hold the disk, so that a thread left in a read outlives the
    // test safely should the test end first.
    std::shared_ptr<Disk> disk = std::const_pointer_cast<Disk>(shared_from_this());
    return [disk](const std::string&, const Interrupt&) {
        if (!disk->read())
            return OpenedMedia::failed(MediaError::Unreadable);
        return OpenedMedia {std::make_unique<DiskSource>(disk), nullptr, MediaError::None};
    };
}
}

TEST(StalledDisk, NoCommandWaitsForAReadThatDoesNotComeBack)
{
    const auto disk = std::make_shared<Disk>();
    stalled::noCommandWaitsForIt(*disk);
}

TEST(StalledDisk, PlaysOnFromWhatWasDecodedThenSilenceUntilTheReadsComeBack)
{
    for (const stalled::Afterwards then : {stalled::Afterwards {true, MediaError::None, 0}, stalled::Afterwards {false, MediaError::Unreadable, 0}}) {
        SCOPED_TRACE(then.answers ? "reads come back" : "reads fail");
        const auto disk = std::make_shared<Disk>();
        stalled::playsOnThenSilence(*disk, then);
    }
}

TEST(StalledDisk, AnOpenThatEndsLateIsTakenAtTheNextLook)
{
    const auto disk = std::make_shared<Disk>();
    stalled::aLateOpenIsTakenAtTheNextLook(*disk);
}
