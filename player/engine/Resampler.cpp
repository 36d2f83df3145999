/*
 * Converts interleaved stereo float frames between two rates with libswresample, queueing
 * converted frames: push() appends converted input, pull() copies out what is queued, and
 * inputFor() estimates how much input a request needs. Equal rates, or a converter that fails to
 * initialise, leave m_swr null and frames pass through unchanged.
 */
#include "player/engine/Resampler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

Resampler::Resampler(int inRate, int outRate) : m_inRate(inRate), m_outRate(outRate)
{
    if (inRate == outRate)
        return;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&m_swr, &stereo, AV_SAMPLE_FMT_FLT, outRate, &stereo, AV_SAMPLE_FMT_FLT, inRate, 0, nullptr) < 0
        || swr_init(m_swr) < 0)
        swr_free(&m_swr); // falls back to passing frames at the wrong speed rather than silence
}

Resampler::~Resampler()
{
    swr_free(&m_swr);
}

void Resampler::push(const float* in, std::size_t frames)
{
    // Consumed frames are removed before appending, so the queue holds only unread frames and
    // pull() reads from its front.
    if (m_queuePos > 0) {
        m_queue.erase(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(m_queuePos * 2));
        m_queuePos = 0;
    }
    const std::size_t base = m_queue.size();
    if (!m_swr) {
        m_queue.insert(m_queue.end(), in, in + frames * 2);
        return;
    }
    // An upper bound on output frames, counting what the converter still holds from earlier input.
    const int capacity = swr_get_out_samples(m_swr, int(frames));
    m_queue.resize(base + std::size_t(std::max(capacity, 0)) * 2);
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(m_queue.data() + base)};
    const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(in)};
    const int got = swr_convert(m_swr, outPlanes, capacity, inPlanes, int(frames));
    // Shrinking to what was really produced; a negative result from swr_convert leaves nothing
    // added.
    m_queue.resize(base + std::size_t(std::max(got, 0)) * 2);
}

std::size_t Resampler::pull(float* out, std::size_t frames)
{
    const std::size_t n = std::min(frames, queued());
    if (n == 0)
        return 0; // the queue may have no storage yet, and memcpy takes no null pointer
    std::memcpy(out, m_queue.data() + m_queuePos * 2, n * 2 * sizeof(float));
    m_queuePos += n;
    return n;
}

std::size_t Resampler::inputFor(std::size_t frames) const
{
    if (!m_swr)
        return frames;
    // Rounding up plus a margin of 16: 1024 frames at 48000 Hz from 44100 Hz need ceil(940.8) + 16
    // = 957.
    return std::size_t((std::int64_t(frames) * m_inRate + m_outRate - 1) / m_outRate) + 16;
}
