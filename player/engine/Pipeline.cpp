#include "player/engine/Pipeline.h"

#include <algorithm>

Pipeline::Pipeline(std::unique_ptr<Source> source) : m_loop(std::move(source)), m_stretch(m_loop)
{
    setOutputRate(m_loop.sampleRate());
}

void Pipeline::setOutputRate(int rate)
{
    if (!m_resampler || m_resampler->outRate() != rate)
        m_resampler = std::make_unique<Resampler>(m_loop.sampleRate(), rate);
}

std::size_t Pipeline::render(float* out, std::size_t frames, double rate)
{
    // A source that renders the speed itself (MIDI tempo) gets the rate, and the stretch
    // stage stays at 1, out of the path.
    double stretchRate = rate;
    if (m_loop.source().rendersRate()) {
        m_loop.source().setRate(rate);
        stretchRate = 1;
    }
    if (m_resampler->passthrough())
        return m_stretch.render(out, frames, stretchRate);

    std::size_t done = m_resampler->pull(out, frames);
    while (done < frames) {
        const std::size_t need = m_resampler->inputFor(frames - done);
        m_scratch.resize(need * 2);
        const std::size_t got = m_stretch.render(m_scratch.data(), need, stretchRate);
        if (got == 0)
            break;
        m_resampler->push(m_scratch.data(), got);
        done += m_resampler->pull(out + 2 * done, frames - done);
    }
    return done;
}
