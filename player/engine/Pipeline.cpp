/*
 * Turns input frames into device frames in stereo blocks of at most kMaxBlock: played() takes
 * input through the stretcher (or reads it directly on the FromInput route), and renderBlock()
 * feeds that through the resampler when the rates differ. position() and restart() only act where
 * a stretcher exists.
 */
#include "player/engine/Pipeline.h"

#include <algorithm>
#include <cmath>

Pipeline::Pipeline(FrameReader& input, Route route) : m_input(input)
{
    if (route != Route::FromInput) {
        m_stretchChannels = route == Route::Mono ? 1 : 2;
        m_stretch = std::make_unique<Stretch>(input, m_stretchChannels);
    }
    // Starting at the input's own rate; the device's rate is set later through setOutputRate().
    setOutputRate(input.sampleRate());
}

bool Pipeline::setOutputRate(int rate)
{
    if (!m_resampler || m_resampler->outRate() != rate) {
        m_resampler = std::make_unique<Resampler>(m_input.sampleRate(), rate, kMaxBlock);
        // Scratch holds the input frames needed for one full block of output, two floats per
        // frame.
        m_scratch.assign(m_resampler->inputFor(kMaxBlock) * 2, 0.f);
    }
    return !m_resampler->failed();
}

std::size_t Pipeline::render(float* out, std::size_t frames, double rate)
{
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t n = std::min(kMaxBlock, frames - done);
        const std::size_t got = renderBlock(out + 2 * done, n, rate);
        done += got;
        // A short block means the input has ended, so the loop stops rather than asking again.
        if (got < n)
            break;
    }
    return done;
}

std::int64_t Pipeline::position(double rate) const
{
    if (!m_stretch)
        return 0;
    // Frames still inside the resampler have not been heard; each stands for `rate` input frames,
    // so a backlog of 100 at rate 2 moves the position back 200.
    return m_stretch->position() - std::int64_t(std::llround(m_resampler->backlog() * rate));
}

void Pipeline::restart(std::int64_t position, double rate)
{
    if (!m_stretch)
        return;
    m_stretch->restart(position, rate);
    // Clearing drops output rendered from before the restart point.
    m_resampler->clear();
}

std::size_t Pipeline::played(float* out, std::size_t frames, double rate)
{
    return m_stretch ? m_stretch->render(out, frames, rate) : m_input.read(out, frames);
}

std::size_t Pipeline::renderBlock(float* out, std::size_t frames, double rate)
{
    if (m_resampler->passthrough())
        return played(out, frames, rate);

    // Frames the resampler already holds are used before any new input is read.
    std::size_t done = m_resampler->pull(out, frames);
    while (done < frames) {
        const std::size_t need = m_resampler->inputFor(frames - done);
        const std::size_t got = played(m_scratch.data(), need, rate);
        // No new input means the input has ended; the block returns short.
        if (got == 0)
            break;
        m_resampler->push(m_scratch.data(), got);
        done += m_resampler->pull(out + 2 * done, frames - done);
    }
    return done;
}
