#include "player/engine/sources/ReadAhead.h"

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
    if (!m_signalled.exchange(true, std::memory_order_acq_rel))
        m_room.release();
}

std::size_t ReadAhead::read(float* out, std::size_t frames)
{
    if (frames == 0)
        return 0;
    // Read the flag first: once it is set, the ring holds everything there will be.
    const bool ended = m_ended.load(std::memory_order_acquire);
    const std::size_t have = m_ring.readable();
    // What is kept back for a fade-out, within what the ring can hold besides this read.
    const std::size_t keep = std::min(kEdgeFrames, m_ring.capacity() - std::min(frames, m_ring.capacity()));
    const bool underrun = !ended && have < frames + keep;
    const std::size_t got = m_ring.read(out, std::min(frames, have));
    // The decoder is woken below half, and before the next read of this size would run short.
    if (m_ring.readable() < std::max(m_ring.capacity() / 2, frames + keep))
        signal();
    for (std::size_t i = 0; i < got && m_fadeIn < kEdgeFrames; ++i, ++m_fadeIn) {
        const float gain = float(m_fadeIn) / kEdgeFrames;
        out[2 * i] *= gain;
        out[2 * i + 1] *= gain;
    }
    if (!underrun)
        return got;
    const std::size_t fade = std::min(got, kEdgeFrames);
    for (std::size_t i = 0; i < fade; ++i) {
        const float gain = float(fade - i) / float(fade + 1);
        out[2 * (got - fade + i)] *= gain;
        out[2 * (got - fade + i) + 1] *= gain;
    }
    std::fill(out + 2 * got, out + 2 * frames, 0.f);
    m_fadeIn = 0;
    m_underruns.fetch_add(1, std::memory_order_relaxed);
    return frames;
}

void ReadAhead::fill(std::size_t most, const std::atomic<bool>* stop)
{
    static thread_local std::vector<float> chunk(kDecodeChunk * 2);
    std::size_t done = 0;
    while (!m_ended.load(std::memory_order_relaxed) && done < most && !(stop && stop->load(std::memory_order_acquire))) {
        const std::size_t room = m_ring.capacity() - m_ring.readable();
        const std::size_t want = std::min({room, kDecodeChunk, most - done});
        if (want == 0)
            return;
        const std::size_t got = m_upstream.read(chunk.data(), want);
        m_ring.write(chunk.data(), got);
        done += got;
        if (got < want)
            m_ended.store(true, std::memory_order_release);
    }
}

void ReadAhead::waitForRoom(std::chrono::milliseconds timeout)
{
    if (m_room.try_acquire_for(timeout))
        m_signalled.store(false, std::memory_order_release);
}
