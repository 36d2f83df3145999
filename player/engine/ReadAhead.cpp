/*
 * Decouples a slow upstream reader from a real-time consumer through a ring. A filling thread
 * calls fill() to decode into the ring and waitForRoom() to sleep; read() takes from the ring and
 * signals room when it falls below half. read() never blocks: when too little is buffered and the
 * upstream has not ended, it fades out what it has, pads with silence and fades in again later.
 * m_ended, set by fill() on a short upstream read, tells read() that a short ring means the end,
 * not an underrun.
 */
#include "player/engine/ReadAhead.h"

#include <algorithm>
#include <vector>

namespace {
// Frames decoded per upstream call: large enough that a call's overhead is small, small
// enough that the consumer sees new frames soon after a wake.
constexpr std::size_t kDecodeChunk = 4096;
}

ReadAhead::ReadAhead(FrameReader& upstream, std::size_t depth)
    : m_upstream(upstream), m_sampleRate(upstream.sampleRate()), m_ring(depth)
{
}

void ReadAhead::signal()
{
    // Only the first signal since the last wake releases the semaphore, so its count never builds
    // up across many reads.
    if (!m_signalled.exchange(true, std::memory_order_acq_rel))
        m_room.release();
}

std::size_t ReadAhead::read(float* out, std::size_t frames)
{
    // Read the flag first: once it is set, the ring holds everything there will be.
    const bool ended = m_ended.load(std::memory_order_acquire);
    // Keeping kEdgeFrames in reserve beyond the request, so a full read leaves room for the fade
    // an underrun would need.
    const bool underrun = !ended && m_ring.readable() < frames + kEdgeFrames;
    const std::size_t got = m_ring.read(out, underrun ? std::min(frames, m_ring.readable()) : frames);
    if (m_ring.readable() < m_ring.capacity() / 2)
        signal();
    // A fade-in runs after construction and after each underrun, as m_fadeIn is reset there; gain
    // rises linearly from 0.
    for (std::size_t i = 0; i < got && m_fadeIn < kEdgeFrames; ++i, ++m_fadeIn) {
        const float gain = float(m_fadeIn) / kEdgeFrames;
        out[2 * i] *= gain;
        out[2 * i + 1] *= gain;
    }
    if (!underrun)
        return got;
    // Gains fall to above zero: with 3 frames left they are 3/4, 2/4, 1/4.
    const std::size_t fade = std::min(got, kEdgeFrames);
    for (std::size_t i = 0; i < fade; ++i) {
        const float gain = float(fade - i) / float(fade + 1);
        out[2 * (got - fade + i)] *= gain;
        out[2 * (got - fade + i) + 1] *= gain;
    }
    // The full count is returned with silence padding, so the consumer never takes an underrun for
    // the end of the input.
    std::fill(out + 2 * got, out + 2 * frames, 0.f);
    m_fadeIn = 0;
    m_underruns.fetch_add(1, std::memory_order_relaxed);
    return frames;
}

void ReadAhead::fill(std::size_t most, const std::atomic<bool>* stop)
{
    // One chunk per thread, allocated once, so fill() allocates nothing per call.
    static thread_local std::vector<float> chunk(kDecodeChunk * 2);
    std::size_t done = 0;
    while (!m_ended.load(std::memory_order_relaxed) && done < most && !(stop && stop->load(std::memory_order_acquire))) {
        const std::size_t room = m_ring.capacity() - m_ring.readable();
        const std::size_t want = std::min({room, kDecodeChunk, most - done});
        // No room in the ring: wait for the consumer to drain it.
        if (want == 0)
            return;
        const std::size_t got = m_upstream.read(chunk.data(), want);
        m_ring.write(chunk.data(), got);
        done += got;
        // A short upstream read marks the end; read() then hands out the rest without treating it
        // as an underrun.
        if (got < want)
            m_ended.store(true, std::memory_order_release);
    }
}

void ReadAhead::waitForRoom(std::chrono::milliseconds timeout)
{
    // The flag is cleared only on a wake, so a signal while the filler sleeps is not lost.
    if (m_room.try_acquire_for(timeout))
        m_signalled.store(false, std::memory_order_release);
}
