#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <semaphore>

#include "player/engine/sources/FrameReader.h"
#include "player/engine/sources/Ring.h"

// Decodes ahead of playback, so that decoding may be late by seconds without a sound going
// missing. The engine's decoding thread (normal priority) keeps a deep ring of the stage before
// filled and sleeps until the real-time side has taken it below half; the real-time side reads
// the ring without locking, allocating or waiting.
//
// Threads:
//   - consumer (the output's real-time thread, or a test): read(), sampleRate();
//     it must not block, so it never touches the upstream;
//   - filler (the engine's decoding thread): fill(), waitForRoom(); the only caller of the
//     upstream;
//   - any: wake(), underruns(), ended().
class ReadAhead : public FrameReader {
public:
    // Keeps up to `depth` frames decoded.
    ReadAhead(FrameReader& upstream, std::size_t depth);

    // Frames faded out before an underrun's silence, and in after it, so that neither edge
    // clicks. Until the upstream has ended, the ring keeps these back for the fade-out.
    static constexpr std::size_t kEdgeFrames = 256;

    // Consumer. Frames the ring does not hold yet come out as silence and count as an
    // underrun, so that the stages after never mistake a late decoder for the end; fewer
    // frames only once the upstream has ended and everything it gave has been read. A read
    // that would leave fewer than kEdgeFrames behind while the upstream runs fades its end out
    // and counts as an underrun, whether or not silence follows.
    std::size_t read(float* out, std::size_t frames) override;
    int sampleRate() const override { return m_sampleRate; }

    // Filler. Decodes until the ring holds `most` frames more or is full, or the upstream ends,
    // or `stop` is set (looked at between two upstream reads).
    void fill(std::size_t most = SIZE_MAX, const std::atomic<bool>* stop = nullptr);
    // Filler. Sleeps until the consumer has taken the ring below half, wake() is called, or
    // `timeout` has passed.
    void waitForRoom(std::chrono::milliseconds timeout);

    void wake() { signal(); }
    std::uint64_t underruns() const { return m_underruns.load(std::memory_order_relaxed); }
    bool ended() const { return m_ended.load(std::memory_order_acquire); }
    std::size_t buffered() const { return m_ring.readable(); }
    std::size_t depth() const { return m_ring.capacity(); }

private:
    void signal();

    FrameReader& m_upstream;
    const int m_sampleRate;
    Ring m_ring;
    std::atomic<bool> m_ended {false};
    std::atomic<bool> m_signalled {false}; // a release is pending: the semaphore stays at most 1
    std::atomic<std::uint64_t> m_underruns {0};
    std::size_t m_fadeIn = kEdgeFrames; // consumer: frames of the fade-in after an underrun done
    std::counting_semaphore<> m_room {0};
};
