#include "player/engine/stretch/Stretch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "player/Rate.h"
#include "player/engine/stretch/StretchLane.h"

namespace {
// Frames rendered per step of the mode machine: a switch of mode lands within this many.
constexpr std::size_t kChunk = 512;
// The history is released after every chunk, in which the readers move up to a chunk played at
// the fastest rate.
static_assert(kChunk * kMaxRate <= 2 * History::kSpan);

// How far the newest reader of the history may run ahead of the oldest. The farthest is a
// lane fading in or out at the fastest rate while the source path, at 1x, is the oldest: ahead
// of it by what the stretcher holds, a fade's worth of source, a feed and a match search. The
// same random switches spread them up to 29.6k frames at 44.1 kHz, 44.5k at 96 kHz and 79k at
// 192 kHz. Beyond this, and the slack the history adds, the newest reader would push out frames
// a restart may go back to.
std::size_t readersSpread(int sampleRate)
{
    return StretchLane::holds(sampleRate) + std::size_t(Stretch::kFadeFrames * kMaxRate) + StretchLane::kMaxFeed
        + 2 * std::size_t(Continuation::kSearch);
}

// Source frames kept behind the oldest reader: what restart() may go back to, with a stretcher's
// priming before it. The oldest reader, a lane, has fed what it holds beyond its output.
std::size_t keptBehind(int sampleRate)
{
    return std::size_t(Stretch::kRewindSeconds * kMaxRate * sampleRate) + StretchLane::holds(sampleRate);
}

Stretch::Lanes rubberBandLanes(History& history, int channels)
{
    const auto beyond = StretchLane::standardWindowMended() ? StretchLane::Window::Standard : StretchLane::Window::Short;
    return {std::make_unique<StretchLane>(history, StretchLane::Window::Standard, Stretch::kLaneBound, channels),
        std::make_unique<StretchLane>(history, beyond, std::numeric_limits<double>::infinity(), channels)};
}
}

double Stretch::standardWindowMaxRate()
{
    return StretchLane::standardWindowMended() ? kMaxRate : kLaneBound;
}

Stretch::Stretch(FrameReader& source, int channels)
    : Stretch(source, [channels](History& history) { return rubberBandLanes(history, channels); })
{
}

Stretch::Stretch(FrameReader& source, const LaneMaker& makeLanes)
    : m_history(source, keptBehind(source.sampleRate()), readersSpread(source.sampleRate())), m_lanes(makeLanes(m_history))
{
    m_lane = m_lanes[0].get();
    m_incoming = m_lanes[1].get();
    m_scratch.resize(kChunk * 2);
}

Stretch::~Stretch() = default;

void Stretch::trim()
{
    std::int64_t oldest = m_mode == Mode::Bypass ? m_bypassPos : m_lane->oldestRead();
    if (m_mode == Mode::ToStretch || m_mode == Mode::ToBypass)
        oldest = std::min(m_bypassPos, m_lane->oldestRead());
    if (m_mode == Mode::Crossing)
        oldest = std::min(m_lane->oldestRead(), m_incoming->oldestRead());
    m_history.release(oldest);
}

std::size_t Stretch::bypass(float* out, std::size_t frames)
{
    m_history.fill(m_bypassPos + std::int64_t(frames));
    const std::size_t have = m_history.copy(m_bypassPos, out, frames);
    m_bypassPos += std::int64_t(have);
    return have;
}

void Stretch::crossFade(float* into, const float* from, std::size_t frames)
{
    for (std::size_t i = 0; i < frames; ++i) {
        const double x = double(std::min(m_fadePos + i, kFadeFrames)) / double(kFadeFrames);
        const float g = float(0.5 - 0.5 * std::cos(M_PI * x));
        for (int c = 0; c < 2; ++c)
            into[2 * i + c] = from[2 * i + c] * (1.f - g) + into[2 * i + c] * g;
    }
    m_fadePos += frames;
}

void Stretch::follow(double rate)
{
    if (!m_started) {
        if (rate != 1) {
            // Nothing has played yet: the lane starts on the first frame, faded in from
            // silence, as a stretcher's first frames after silence may be a few frames of
            // noise where the sound begins at once (Rubber Band 3.3's are).
            Lane& lane = laneFor(rate);
            if (!lane.ready())
                return;
            m_lane = &lane;
            m_lane->start(m_bypassPos, rate);
            m_mode = Mode::FromSilence;
            m_fadePos = 0;
        }
        m_started = true;
    } else if (m_mode == Mode::Bypass && rate != 1 && laneFor(rate).ready()) {
        m_lane = &laneFor(rate);
        m_lane->startAligned(m_bypassPos, rate);
        m_mode = Mode::ToStretch;
        m_fadePos = 0;
    } else if (m_mode == Mode::Stretch && rate == 1) {
        m_bypassPos = m_continuation.find(m_history, m_lane->position());
        m_mode = Mode::ToBypass;
        m_fadePos = 0;
    } else if (m_mode == Mode::Stretch && &laneFor(rate) != m_lane && laneFor(rate).ready()) {
        m_incoming = &laneFor(rate);
        m_incoming->startAligned(m_continuation.find(m_history, m_lane->position()), rate);
        m_mode = Mode::Crossing;
        m_fadePos = 0;
    }
    // A switch asked while a fade runs waits for its end; one to a lane not ready(), for the
    // lane.
}

std::int64_t Stretch::position() const
{
    switch (m_mode) {
    case Mode::Bypass:
    case Mode::ToBypass:
        return m_bypassPos;
    case Mode::Stretch:
    case Mode::ToStretch:
    case Mode::FromSilence:
        return m_lane->position();
    case Mode::Crossing:
        return m_incoming->position();
    }
    return m_bypassPos;
}

bool Stretch::canRestart(double rate) const
{
    return rate == 1 || laneFor(rate).ready();
}

void Stretch::restart(std::int64_t position, double rate)
{
    if (!canRestart(rate))
        return;
    m_started = true;
    m_fadePos = 0;
    if (rate == 1) {
        m_mode = Mode::Bypass;
        m_bypassPos = position;
    } else {
        m_lane = &laneFor(rate);
        m_lane->start(position, rate);
        m_mode = Mode::Stretch;
    }
}

std::size_t Stretch::render(float* out, std::size_t frames, double rate)
{
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t n = std::min(kChunk, frames - done);
        float* chunk = out + 2 * done;
        follow(rate);

        // A lane fading out keeps the last rate other than 1.
        const double laneRate = rate != 1 ? rate : m_lane->rate();
        std::size_t got = 0;
        switch (m_mode) {
        case Mode::Bypass:
            got = bypass(chunk, n);
            break;
        case Mode::Stretch:
            got = m_lane->render(chunk, n, laneRate);
            break;
        case Mode::FromSilence:
            got = m_lane->render(chunk, n, laneRate);
            std::fill_n(m_scratch.data(), 2 * got, 0.f);
            crossFade(chunk, m_scratch.data(), got);
            if (m_fadePos >= kFadeFrames)
                m_mode = Mode::Stretch;
            break;
        case Mode::ToStretch:
        case Mode::ToBypass: {
            const std::size_t fromLane = m_lane->render(m_scratch.data(), n, laneRate);
            const std::size_t fromSource = bypass(chunk, n);
            got = std::min(fromLane, fromSource);
            if (m_mode == Mode::ToStretch) {
                // The source in the chunk fades out, the lane in.
                for (std::size_t i = 0; i < 2 * got; ++i)
                    std::swap(chunk[i], m_scratch[i]);
            }
            crossFade(chunk, m_scratch.data(), got);
            if (m_fadePos >= kFadeFrames)
                m_mode = m_mode == Mode::ToStretch ? Mode::Stretch : Mode::Bypass;
            break;
        }
        case Mode::Crossing: {
            const std::size_t fromOld = m_lane->render(m_scratch.data(), n, laneRate);
            const std::size_t fromNew = m_incoming->render(chunk, n, laneRate);
            got = std::min(fromOld, fromNew);
            crossFade(chunk, m_scratch.data(), got);
            if (m_fadePos >= kFadeFrames) {
                m_lane = m_incoming;
                m_mode = Mode::Stretch;
            }
            break;
        }
        }
        m_continuation.remember(chunk, got);
        trim();
        done += got;
        if (got < n)
            break;
    }
    return done;
}
