#include "player/engine/stretch/Resampler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {
// Input frames beyond the exact ratio that a request asks for: the filter holds back a few
// frames of each push for its next one, and the ratio's rounding costs one more.
constexpr std::size_t kFilterMargin = 16;
}

Resampler::Resampler(int inRate, int outRate, std::size_t maxFrames) : m_inRate(inRate), m_outRate(outRate)
{
    // What is left from the last pull, one push's output, and the filter's own delay, with
    // room to spare: the queue then never grows while playing.
    m_queue.reserve((4 * maxFrames + 1024) * 2);
    if (inRate == outRate)
        return;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&m_swr, &stereo, AV_SAMPLE_FMT_FLT, outRate, &stereo, AV_SAMPLE_FMT_FLT, inRate, 0, nullptr) < 0
        || swr_init(m_swr) < 0) {
        // Frames at the wrong speed rather than silence: what the file holds is still heard.
        swr_free(&m_swr);
        m_failed = true;
        return;
    }
    // libswresample sizes its work buffers on each conversion, to twice the largest so far:
    // the largest push, made here on silence, leaves nothing for the real-time thread to
    // allocate. Twice, since a fresh context's first conversion holds no input back and so
    // sizes its input buffer smaller than every later one needs. The filter holds back the end
    // of that silence; it comes out first and is dropped. A whole number of the rates' common
    // cycles long, the silence leaves the filter at the phase a fresh context starts at, so
    // that the first frame out is the first frame pushed, as before; only the few frames whose
    // filter reaches back before it differ (a fresh context mirrors the start instead).
    std::size_t prime = inputFor(maxFrames);
    const std::size_t cycle = std::size_t(inRate / std::gcd(inRate, outRate));
    if (cycle <= 4 * prime)
        prime = (prime + cycle - 1) / cycle * cycle;
    const std::vector<float> silence(prime * 2, 0.f);
    for (int i = 0; i < 2; ++i) {
        push(silence.data(), prime);
        m_queue.clear();
    }
    m_drop = std::size_t(std::max<std::int64_t>(0, swr_get_delay(m_swr, outRate)));
}

Resampler::~Resampler()
{
    swr_free(&m_swr);
}

void Resampler::push(const float* in, std::size_t frames)
{
    if (m_queuePos > 0) {
        m_queue.erase(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(m_queuePos * 2));
        m_queuePos = 0;
    }
    const std::size_t base = m_queue.size();
    if (!m_swr) {
        m_queue.insert(m_queue.end(), in, in + frames * 2);
        return;
    }
    const int capacity = swr_get_out_samples(m_swr, int(frames));
    m_queue.resize(base + std::size_t(std::max(capacity, 0)) * 2);
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(m_queue.data() + base)};
    const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(in)};
    const int got = swr_convert(m_swr, outPlanes, capacity, inPlanes, int(frames));
    m_queue.resize(base + std::size_t(std::max(got, 0)) * 2);
    const std::size_t dropped = std::min(m_drop, queued());
    m_queuePos += dropped;
    m_drop -= dropped;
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
    return std::size_t((std::int64_t(frames) * m_inRate + m_outRate - 1) / m_outRate) + kFilterMargin;
}

double Resampler::backlog() const
{
    const double queuedIn = double(queued()) * m_inRate / m_outRate;
    return m_swr ? queuedIn + double(swr_get_delay(m_swr, m_inRate)) : queuedIn;
}

void Resampler::clear()
{
    m_queue.clear();
    m_queuePos = 0;
    m_drop = 0;
}
