#include "player/engine/output/Feed.h"

#include <algorithm>
#include <cmath>

#include "player/engine/output/AudioOutput.h"
#include "player/engine/stretch/Match.h"

static_assert(kMatchFrames <= Feed::kRetakeFadeFrames, "a retake aligns to old frames it takes back");

void Feed::open(Renderer& renderer, int deviceRate, int sourceRate, bool retaking, std::uint64_t next)
{
    m_renderer = &renderer;
    m_deviceRate = deviceRate;
    m_sourceStep = double(sourceRate) / deviceRate;
    m_retaking = retaking;
    m_recent.reserve(std::size_t(std::int64_t(AudioOutput::kRetakeReachMs) * deviceRate / 1000));
    m_recent.clear(next);
    m_rendered.store(next, std::memory_order_release);
    m_aligned.assign(2 * (kMatchFrames + 2 * kRetakeSearch), 0.f);
    m_alignedPos = m_aligned.size() / 2;
    m_reference.assign(2 * kMatchFrames, 0.f);
    m_crossLeft = 0;
    m_heldLeft = 0;
    m_holdRoom = 0;
}

void Feed::reset()
{
    m_phase = Phase::Playing;
    m_faded = 0;
    m_crossLeft = 0;
    m_heldLeft = 0;
    m_holdRoom = 0;
    m_alignedPos = m_aligned.size() / 2;
}

void Feed::forget()
{
    m_rendered.store(0, std::memory_order_release);
    m_retakes.store(0, std::memory_order_relaxed);
}

void Feed::changeAt(std::uint64_t frame, double rate, double ahead)
{
    m_renderRate = rate;
    m_listener.changeAt(frame, rate, ahead);
}

void Feed::fade(float* out, std::size_t frames)
{
    for (std::size_t i = 0; i < frames; ++i, ++m_faded) {
        const float gain = m_faded < kFadeOutFrames ? float(0.5 + 0.5 * std::cos(M_PI * double(m_faded) / double(kFadeOutFrames))) : 0.f;
        out[2 * i] *= gain;
        out[2 * i + 1] *= gain;
    }
    if (m_faded >= kFadeOutFrames)
        m_phase = Phase::Silent;
}

void Feed::copyOld(float* out, std::uint64_t first, std::size_t frames) const
{
    for (std::size_t i = 0; i < frames; ++i) {
        const float* old = m_recent.old(first + i);
        out[2 * i] = old[0];
        out[2 * i + 1] = old[1];
    }
}

bool Feed::render(float* out, std::size_t count, double wanted, bool stop, double latency)
{
    // Behind an output that asks for retakes, a change or a stop waits for the next ask, which
    // places it where the listener is rather than at the end of the queue.
    const bool asks = m_retaking && m_renderRate > 0;
    const double rate = asks ? m_renderRate : wanted;
    const std::uint64_t rendered = m_recent.end();
    if (rate != m_renderRate)
        changeAt(rendered, rate, latency);
    if (stop && !asks && m_phase == Phase::Playing)
        m_phase = Phase::StopPlaced;
    // A retake's aligned frames come first; the renderer stands beyond them.
    const std::size_t alignedLeft = m_aligned.size() / 2 - m_alignedPos;
    const std::int64_t position
        = m_renderer->position(rate) - std::int64_t(std::llround(double(alignedLeft) * rate * m_sourceStep));

    if (m_phase == Phase::Silent) {
        std::fill(out, out + 2 * count, 0.f);
    } else if (m_phase == Phase::FadingOld) {
        // The taken-back frames fade out where the listener will be in a moment.
        copyOld(out, rendered, count);
        const std::size_t held = std::min(count, m_heldLeft);
        m_heldLeft -= held;
        fade(out + 2 * held, count - held);
    } else {
        const std::size_t fromAligned = std::min(count, alignedLeft);
        std::copy_n(m_aligned.data() + 2 * m_alignedPos, 2 * fromAligned, out);
        m_alignedPos += fromAligned;
        const std::size_t got = fromAligned + m_renderer->render(out + 2 * fromAligned, count - fromAligned, rate);
        // After the loop's end (repeat count used up) the device plays silence.
        std::fill(out + 2 * got, out + 2 * count, 0.f);
        // Taken-back frames: those held as they were, then from their old rendering to the
        // new, a raised cosine.
        const std::size_t held = std::min(count, m_heldLeft);
        copyOld(out, rendered, held);
        m_heldLeft -= held;
        const std::size_t crossing = std::min(count - held, m_crossLeft);
        for (std::size_t i = held; i < held + crossing; ++i) {
            const double x = double(kRetakeFadeFrames - m_crossLeft + i - held) / double(kRetakeFadeFrames);
            const float g = float(0.5 - 0.5 * std::cos(M_PI * x));
            const float* old = m_recent.old(rendered + i);
            out[2 * i] = old[0] * (1.f - g) + out[2 * i] * g;
            out[2 * i + 1] = old[1] * (1.f - g) + out[2 * i + 1] * g;
        }
        m_crossLeft -= crossing;
        if (m_phase == Phase::StopPlaced) {
            m_listener.stopAt(rendered, latency);
            m_phase = Phase::Fading;
        }
        if (m_phase == Phase::Fading)
            fade(out, count);
    }
    m_recent.add(out, count, position, rate * m_sourceStep);
    m_rendered.store(rendered + count, std::memory_order_release);
    return m_phase != Phase::Silent;
}

// A stop retaken fades over the taken-back frames, which a retake leaves at least a change's
// crossing of.
static_assert(Feed::kFadeOutFrames <= Feed::kRetakeFadeFrames);

std::size_t Feed::retake(std::size_t unheard, std::size_t least, std::size_t lead, double rate, bool stopWanted, double latency)
{
    m_holdRoom = 0;
    const bool stop = stopWanted && m_phase == Phase::Playing;
    const bool change = !stopWanted && rate != m_renderRate;
    if (!stop && !change)
        return 0;
    // A stop fades the old frames, at once; a change to 1x plays the input itself, at once
    // too; a change to another rate starts a stretcher afresh, which takes in a window of sound
    // before its first frame.
    if (change && rate != 1)
        least += lead;
    const std::size_t n = std::size_t(std::min<std::uint64_t>(unheard > least ? unheard - least : 0, m_recent.end() - m_recent.begin()));
    // Too little left to fade over, or a renderer that cannot start over just now: the next
    // frames rendered carry the change as they would without a queue.
    if (n < kRetakeFadeFrames || (change && !m_renderer->canRestart(rate))) {
        if (stop)
            m_phase = Phase::StopPlaced;
        else // where the output's timing is not known (nothing offered), its last figure
            changeAt(m_recent.end(), rate, unheard > 0 ? double(unheard) / m_deviceRate : latency);
        return 0;
    }
    const std::uint64_t from = m_recent.end() - n;
    m_heldLeft = 0;
    m_holdRoom = n - (stop ? kFadeOutFrames : kRetakeFadeFrames);
    m_taken = n;
    // What stays queued before the first frame taken back.
    const double ahead = double(unheard - n) / m_deviceRate;
    if (stop) {
        m_phase = Phase::FadingOld;
        m_faded = 0;
        m_listener.stopAt(from, ahead);
    } else {
        // Told before the new rendering, whose time the lead covers: `ahead` counts from the
        // moment the output read where the listener is.
        changeAt(from, rate, ahead);
        renderAgain(from, rate);
    }
    m_recent.takeBack(from);
    m_rendered.store(from, std::memory_order_release);
    m_retakes.fetch_add(1, std::memory_order_relaxed);
    return n;
}

std::size_t Feed::hold(std::size_t frames, std::size_t unheard)
{
    m_heldLeft = std::min(frames, m_holdRoom);
    m_holdRoom = 0;
    if (m_heldLeft > 0) {
        // The change, or the stop, now begins after the held frames; `unheard` counts up to the
        // end of what the retake took back, the first of which is numbered m_rendered.
        const std::uint64_t begins = m_rendered.load(std::memory_order_relaxed) + m_heldLeft;
        const std::int64_t before = std::int64_t(unheard) - std::int64_t(m_taken) + std::int64_t(m_heldLeft);
        const double ahead = double(std::max<std::int64_t>(before, 0)) / m_deviceRate;
        if (m_phase == Phase::FadingOld)
            m_listener.stopAt(begins, ahead);
        else
            m_listener.changeAt(begins, m_renderRate, ahead);
    }
    return m_heldLeft;
}

void Feed::renderAgain(std::uint64_t from, double rate)
{
    // Started a search's length early, the new rendering is kept from where it best continues
    // the old frames from `from` on.
    const std::int64_t early = std::int64_t(std::llround(double(kRetakeSearch) * rate * m_sourceStep));
    m_renderer->restart(m_recent.position(from) - early, rate);
    const std::size_t span = m_renderer->render(m_aligned.data(), m_aligned.size() / 2, rate);
    for (std::size_t i = 0; i < kMatchFrames; ++i) {
        const float* old = m_recent.old(from + i);
        m_reference[2 * i] = old[0];
        m_reference[2 * i + 1] = old[1];
    }
    m_alignedPos = span >= kMatchFrames + 2 * kRetakeSearch
        ? bestMatch(m_aligned.data(), 0, 2 * kRetakeSearch, m_reference.data(), kMatchFrames)
        : m_aligned.size() / 2;
    m_crossLeft = kRetakeFadeFrames;
}
