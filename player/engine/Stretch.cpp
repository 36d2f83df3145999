#include "player/engine/Stretch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <rubberband/RubberBandStretcher.h>

#include "player/engine/Match.h"

using RubberBand::RubberBandStretcher;

namespace {
// Frames rendered per step of the mode machine: a switch of mode lands within this many.
constexpr std::size_t kChunk = 512;
// Most frames handed to or taken from Rubber Band at once; its buffers are sized for it.
constexpr std::size_t kMaxFeed = 4096;
// Slowest rate the engine plays; startAligned() renders 1/rate times its match span ahead.
constexpr double kSlowestRate = 0.1;
// Fastest rate the engine plays.
constexpr double kFastestRate = 10;

// Source frames a stretcher may hold, fed but not yet come out. Rubber Band 3.1.2 held up to
// 19.2k at 44.1 kHz (with the standard window just under 8x) over some 2400 random rate
// switches, and its windows grow with the rate above that: room for two thirds more.
std::size_t stretcherHolds(int sampleRate)
{
    return std::size_t(32768 * std::max(1.0, sampleRate / 44100.0));
}

// How far the newest reader of the history may run ahead of the oldest. The farthest is a
// lane fading in or out at the fastest rate while the source path, at 1x, is the oldest: ahead
// of it by what the stretcher holds, a fade's worth of source, a feed and a match search. The
// same random switches spread them up to 29.6k frames at 44.1 kHz, 44.5k at 96 kHz and 79k at
// 192 kHz. Beyond this the history would grow on the real-time thread.
std::size_t readersSpread(int sampleRate)
{
    return stretcherHolds(sampleRate) + std::size_t(Stretch::kFadeFrames * kFastestRate) + kMaxFeed
        + 2 * std::size_t(Stretch::kMatchSearch);
}
}

Stretch::Stretch(FrameReader& source)
    : m_history(source, kHistoryFrames, readersSpread(source.sampleRate()))
{
    RubberBandStretcher::setDefaultDebugLevel(0);
    // Channels apart, the library's default: processed together, a click slowed to 0.25x
    // comes out 1.8 ms wide instead of 0.1 ms.
    const auto options = RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner
        | RubberBandStretcher::OptionThreadingNever;
    const RubberBandStretcher::Options windows[2] = {RubberBandStretcher::OptionWindowStandard, RubberBandStretcher::OptionWindowShort};
    for (int i = 0; i < 2; ++i) {
        Lane& lane = m_lanes[i];
        lane.stretcher = std::make_unique<RubberBandStretcher>(std::size_t(source.sampleRate()), 2, options | windows[i]);
        lane.stretcher->setMaxProcessSize(kMaxFeed);
        lane.ahead.reserve((std::size_t(double(kMatchFrames) / kSlowestRate) + 3 * kMatchFrames) * 2);
    }
    m_lanes[0].maxRate = kStandardWindowMaxRate;
    for (auto& p : m_planar)
        p.resize(std::max<std::size_t>(kMaxFeed, kChunk));
    m_scratch.resize(kChunk * 2);
    m_recent.assign(kMatchFrames * 2, 0.f);
}

void Stretch::remember(const float* out, std::size_t frames)
{
    const std::size_t keep = std::min(frames, kMatchFrames);
    std::move(m_recent.begin() + std::ptrdiff_t(keep * 2), m_recent.end(), m_recent.begin());
    std::copy_n(out + 2 * (frames - keep), keep * 2, m_recent.end() - std::ptrdiff_t(keep * 2));
}

std::int64_t Stretch::matchSource(std::int64_t guess)
{
    // Candidates are the positions p whose kMatchFrames frames before them are held.
    m_history.fill(guess + kMatchSearch);
    const std::int64_t lowest = m_history.begin() + std::int64_t(kMatchFrames);
    const std::int64_t highest = m_history.end();
    const std::int64_t from = std::max(lowest, guess - kMatchSearch);
    const std::int64_t to = std::min(highest, guess + kMatchSearch);
    if (from > to)
        return std::clamp(guess, lowest, std::max(lowest, highest));
    const float* span = m_history.at(from - std::int64_t(kMatchFrames));
    return from + std::int64_t(bestMatch(span, 0, std::size_t(to - from), m_recent.data(), kMatchFrames));
}

Stretch::~Stretch() = default;

void Stretch::trim()
{
    std::int64_t oldest = m_mode == Mode::Bypass ? m_bypassPos : m_lane->feedPos;
    if (m_mode == Mode::ToStretch || m_mode == Mode::ToBypass)
        oldest = std::min(m_bypassPos, m_lane->feedPos);
    if (m_mode == Mode::Crossing)
        oldest = std::min(m_lane->feedPos, m_incoming->feedPos);
    m_history.release(oldest);
}

std::size_t Stretch::bypass(float* out, std::size_t frames)
{
    m_history.fill(m_bypassPos + std::int64_t(frames));
    const std::size_t have = m_history.copy(m_bypassPos, out, frames);
    m_bypassPos += std::int64_t(have);
    return have;
}

void Stretch::feed(Lane& lane, std::int64_t from, std::size_t frames, bool final)
{
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int64_t pos = from + std::int64_t(i);
        const bool known = m_history.holds(pos);
        m_planar[0][i] = known ? m_history.at(pos)[0] : 0.f;
        m_planar[1][i] = known ? m_history.at(pos)[1] : 0.f;
    }
    const float* planes[2] = {m_planar[0].data(), m_planar[1].data()};
    lane.stretcher->process(planes, frames, final);
}

void Stretch::startStretcher(Lane& lane, std::int64_t position, double rate)
{
    rate = std::min(rate, lane.maxRate);
    lane.stretcher->reset();
    lane.rate = rate;
    lane.stretcher->setTimeRatio(1.0 / rate);
    // Prime with the frames just before `position`: the stretcher's own pad, but real sound.
    std::size_t pad = lane.stretcher->getPreferredStartPad();
    std::int64_t from = position - std::int64_t(pad);
    while (pad > 0) {
        const std::size_t n = std::min(pad, kMaxFeed);
        feed(lane, from, n, false);
        from += std::int64_t(n);
        pad -= n;
    }
    lane.discard = lane.stretcher->getStartDelay();
    lane.feedPos = position;
    lane.stretchedPos = double(position);
    lane.fedFinal = false;
    lane.ahead.clear();
    lane.aheadPos = 0;
}

void Stretch::startAligned(Lane& lane, std::int64_t position, double rate)
{
    const std::int64_t back = std::int64_t(kMatchFrames);
    startStretcher(lane, position - back, rate);
    // Output frame `lead` should hold source frame `position`; the stretcher's phase work
    // may put the best continuation some way off.
    const std::size_t lead = std::size_t(double(back) / std::min(rate, lane.maxRate));
    const std::size_t search = kMatchFrames;
    const std::size_t first = lead > search ? lead - search : 0;
    const std::size_t span = lead + search + kMatchFrames;
    lane.ahead.resize(span * 2);
    const std::size_t made = produce(lane, lane.ahead.data(), span, rate);
    lane.ahead.resize(made * 2);
    lane.aheadPos = std::min(lead, made);
    if (made < first + kMatchFrames || !m_history.fill(position + std::int64_t(kMatchFrames)))
        return;
    lane.aheadPos = bestMatch(lane.ahead.data(), first, made - kMatchFrames, m_history.at(position), kMatchFrames);
}

std::size_t Stretch::stretched(Lane& lane, float* out, std::size_t frames, double rate)
{
    const std::size_t ahead = std::min(frames, lane.ahead.size() / 2 - lane.aheadPos);
    std::copy_n(lane.ahead.data() + 2 * lane.aheadPos, ahead * 2, out);
    lane.aheadPos += ahead;
    if (ahead == frames)
        return frames;
    lane.ahead.clear();
    lane.aheadPos = 0;
    return ahead + produce(lane, out + 2 * ahead, frames - ahead, rate);
}

std::size_t Stretch::produce(Lane& lane, float* out, std::size_t frames, double rate)
{
    rate = std::min(rate, lane.maxRate);
    if (rate != lane.rate) {
        lane.rate = rate;
        lane.stretcher->setTimeRatio(1.0 / rate);
    }
    RubberBandStretcher& stretcher = *lane.stretcher;
    std::size_t done = 0;
    while (done < frames) {
        int available = stretcher.available();
        if (available < 0)
            break; // finished after the final block
        if (available == 0) {
            if (lane.fedFinal)
                break;
            std::size_t need = std::clamp<std::size_t>(stretcher.getSamplesRequired(), 1, kMaxFeed);
            const bool whole = m_history.fill(lane.feedPos + std::int64_t(need));
            if (!whole) {
                need = std::size_t(std::max<std::int64_t>(0, m_history.end() - lane.feedPos));
                lane.fedFinal = true;
            }
            feed(lane, lane.feedPos, need, lane.fedFinal);
            lane.feedPos += std::int64_t(need);
            continue;
        }
        std::size_t take = std::size_t(available);
        if (lane.discard > 0) {
            take = std::min({take, lane.discard, kMaxFeed});
            float* planes[2] = {m_planar[0].data(), m_planar[1].data()};
            stretcher.retrieve(planes, take);
            lane.discard -= take;
            continue;
        }
        take = std::min({take, frames - done, kMaxFeed});
        float* planes[2] = {m_planar[0].data(), m_planar[1].data()};
        const std::size_t got = stretcher.retrieve(planes, take);
        for (std::size_t i = 0; i < got; ++i) {
            out[2 * (done + i)] = m_planar[0][i];
            out[2 * (done + i) + 1] = m_planar[1][i];
        }
        done += got;
        lane.stretchedPos += double(got) * rate;
    }
    return done;
}

std::int64_t Stretch::stretchedSourcePosition() const
{
    const double aheadFrames = double(m_lane->ahead.size() / 2 - m_lane->aheadPos);
    return std::llround(m_lane->stretchedPos - aheadFrames * m_lane->rate);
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

std::size_t Stretch::render(float* out, std::size_t frames, double rate)
{
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t n = std::min(kChunk, frames - done);
        float* chunk = out + 2 * done;

        if (!m_started) {
            m_started = true;
            if (rate != 1) {
                m_lane = &laneFor(rate);
                startStretcher(*m_lane, 0, rate);
                m_mode = Mode::Stretch;
            }
        } else if (m_mode == Mode::Bypass && rate != 1) {
            m_lane = &laneFor(rate);
            startAligned(*m_lane, m_bypassPos, rate);
            m_mode = Mode::ToStretch;
            m_fadePos = 0;
        } else if (m_mode == Mode::Stretch && rate == 1) {
            m_bypassPos = matchSource(stretchedSourcePosition());
            m_mode = Mode::ToBypass;
            m_fadePos = 0;
        } else if (m_mode == Mode::Stretch && &laneFor(rate) != m_lane) {
            m_incoming = &laneFor(rate);
            startAligned(*m_incoming, matchSource(stretchedSourcePosition()), rate);
            m_mode = Mode::Crossing;
            m_fadePos = 0;
        }

        // A lane fading out keeps the last rate other than 1.
        const double stretchRate = rate != 1 ? rate : m_lane->rate;
        std::size_t got = 0;
        switch (m_mode) {
        case Mode::Bypass:
            got = bypass(chunk, n);
            break;
        case Mode::Stretch:
            got = stretched(*m_lane, chunk, n, stretchRate);
            break;
        case Mode::ToStretch:
        case Mode::ToBypass: {
            const std::size_t fromStretcher = stretched(*m_lane, m_scratch.data(), n, stretchRate);
            const std::size_t fromSource = bypass(chunk, n);
            got = std::min(fromStretcher, fromSource);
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
            const std::size_t fromOld = stretched(*m_lane, m_scratch.data(), n, stretchRate);
            const std::size_t fromNew = stretched(*m_incoming, chunk, n, stretchRate);
            got = std::min(fromOld, fromNew);
            crossFade(chunk, m_scratch.data(), got);
            if (m_fadePos >= kFadeFrames) {
                m_lane = m_incoming;
                m_mode = Mode::Stretch;
            }
            break;
        }
        }
        remember(chunk, got);
        trim();
        done += got;
        if (got < n)
            break;
    }
    return done;
}
