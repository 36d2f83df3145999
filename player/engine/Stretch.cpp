#include "player/engine/Stretch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <rubberband/RubberBandStretcher.h>

using RubberBand::RubberBandStretcher;

namespace {
// Frames rendered per step of the mode machine: a switch of mode lands within this many.
constexpr std::size_t kChunk = 512;
// Most frames handed to or taken from Rubber Band at once; its buffers are sized for it.
constexpr std::size_t kMaxFeed = 4096;
// Slowest rate the engine plays; startAligned() renders 1/rate times its match span ahead.
constexpr double kSlowestRate = 0.1;
}

Stretch::Stretch(FrameReader& source) : m_source(source)
{
    RubberBandStretcher::setDefaultDebugLevel(0);
    // The finer engine with its short window: with the standard window, Rubber Band 3.1.2
    // reads past a buffer of its own at speeds of 9x and above (valgrind shows it).
    m_stretcher = std::make_unique<RubberBandStretcher>(std::size_t(source.sampleRate()), 2,
        RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner
            | RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionChannelsTogether
            | RubberBandStretcher::OptionWindowShort);
    m_stretcher->setMaxProcessSize(kMaxFeed);
    for (auto& p : m_planar)
        p.resize(std::max<std::size_t>(kMaxFeed, kChunk));
    m_scratch.resize(kChunk * 2);
    m_recent.assign(kMatchFrames, 0.f);
    // Everything the buffers will ever hold, reserved now so that rendering never allocates:
    // the history behind the readers, the span trim() waits for, and the readers' look-ahead.
    m_buffer.reserve((3 * kHistoryFrames + 2 * kMaxFeed + 2 * std::size_t(kMatchSearch)) * 2);
    m_ahead.reserve((std::size_t(double(kMatchFrames) / kSlowestRate) + 3 * kMatchFrames) * 2);
}

void Stretch::remember(const float* out, std::size_t frames)
{
    const std::size_t keep = std::min(frames, kMatchFrames);
    std::move(m_recent.begin() + std::ptrdiff_t(keep), m_recent.end(), m_recent.begin());
    const float* from = out + 2 * (frames - keep);
    for (std::size_t i = 0; i < keep; ++i)
        m_recent[kMatchFrames - keep + i] = from[2 * i] + from[2 * i + 1];
}

std::int64_t Stretch::matchSource(std::int64_t guess)
{
    const std::int64_t lowest = m_bufferStart + std::int64_t(kMatchFrames);
    fill(guess + kMatchSearch);
    const std::int64_t highest = m_bufferStart + std::int64_t(m_buffer.size() / 2);
    std::int64_t best = std::clamp(guess, lowest, std::max(lowest, highest));
    double bestScore = -2;
    for (std::int64_t p = std::max(lowest, guess - kMatchSearch); p <= std::min(highest, guess + kMatchSearch); ++p) {
        double dot = 0, energy = 0;
        const float* src = at(p - std::int64_t(kMatchFrames));
        for (std::size_t i = 0; i < kMatchFrames; ++i) {
            const double x = double(src[2 * i]) + src[2 * i + 1];
            dot += x * m_recent[i];
            energy += x * x;
        }
        const double score = energy > 0 ? dot / std::sqrt(energy) : -1;
        if (score > bestScore) {
            bestScore = score;
            best = p;
        }
    }
    return best;
}

Stretch::~Stretch() = default;

bool Stretch::fill(std::int64_t end)
{
    while (m_bufferStart + std::int64_t(m_buffer.size() / 2) < end) {
        if (m_sourceEnded)
            return false;
        const std::size_t want = std::max<std::size_t>(kChunk, std::size_t(end - m_bufferStart) - m_buffer.size() / 2);
        const std::size_t old = m_buffer.size();
        m_buffer.resize(old + want * 2);
        const std::size_t got = m_source.read(m_buffer.data() + old, want);
        m_buffer.resize(old + got * 2);
        if (got < want)
            m_sourceEnded = true;
    }
    return true;
}

const float* Stretch::at(std::int64_t position) const
{
    return m_buffer.data() + 2 * (position - m_bufferStart);
}

void Stretch::trim()
{
    std::int64_t oldest = m_mode == Mode::Bypass ? m_bypassPos : m_feedPos;
    if (m_mode == Mode::ToStretch || m_mode == Mode::ToBypass)
        oldest = std::min(m_bypassPos, m_feedPos);
    const std::int64_t keepFrom = oldest - std::int64_t(kHistoryFrames);
    const std::int64_t drop = keepFrom - m_bufferStart;
    // Erase in large steps only: each erase moves the whole buffer.
    if (drop >= std::int64_t(kHistoryFrames)) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + drop * 2);
        m_bufferStart = keepFrom;
    }
}

std::size_t Stretch::bypass(float* out, std::size_t frames)
{
    fill(m_bypassPos + std::int64_t(frames));
    const std::size_t have = std::size_t(std::max<std::int64_t>(
        0, std::min<std::int64_t>(std::int64_t(frames), m_bufferStart + std::int64_t(m_buffer.size() / 2) - m_bypassPos)));
    std::memcpy(out, at(m_bypassPos), have * 2 * sizeof(float));
    m_bypassPos += std::int64_t(have);
    return have;
}

void Stretch::feed(std::int64_t from, std::size_t frames, bool final)
{
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int64_t pos = from + std::int64_t(i);
        const bool known = pos >= m_bufferStart && pos < m_bufferStart + std::int64_t(m_buffer.size() / 2);
        m_planar[0][i] = known ? at(pos)[0] : 0.f;
        m_planar[1][i] = known ? at(pos)[1] : 0.f;
    }
    const float* planes[2] = {m_planar[0].data(), m_planar[1].data()};
    m_stretcher->process(planes, frames, final);
}

void Stretch::startStretcher(std::int64_t position, double rate)
{
    m_stretcher->reset();
    m_ratio = 1.0 / rate;
    m_stretcher->setTimeRatio(m_ratio);
    // Prime with the frames just before `position`: the stretcher's own pad, but real sound.
    std::size_t pad = m_stretcher->getPreferredStartPad();
    std::int64_t from = position - std::int64_t(pad);
    while (pad > 0) {
        const std::size_t n = std::min(pad, kMaxFeed);
        feed(from, n, false);
        from += std::int64_t(n);
        pad -= n;
    }
    m_discard = m_stretcher->getStartDelay();
    m_feedPos = position;
    m_stretchedPos = double(position);
    m_fedFinal = false;
    m_ahead.clear();
    m_aheadPos = 0;
}

void Stretch::startAligned(std::int64_t position, double rate)
{
    const std::int64_t back = std::int64_t(kMatchFrames);
    startStretcher(position - back, rate);
    // Output frame `lead` should hold source frame `position`; the stretcher's phase work
    // may put the best continuation some way off.
    const std::size_t lead = std::size_t(double(back) / rate);
    const std::size_t search = kMatchFrames;
    const std::size_t first = lead > search ? lead - search : 0;
    const std::size_t span = lead + search + kMatchFrames;
    m_ahead.resize(span * 2);
    const std::size_t made = produce(m_ahead.data(), span, rate);
    m_ahead.resize(made * 2);
    m_aheadPos = std::min(lead, made);
    if (made < first + kMatchFrames || !fill(position + std::int64_t(kMatchFrames)))
        return;
    const float* next = at(position);
    double bestScore = -2;
    for (std::size_t d = first; d + kMatchFrames <= made; ++d) {
        double dot = 0, energy = 0;
        const float* y = m_ahead.data() + 2 * d;
        for (std::size_t i = 0; i < kMatchFrames; ++i) {
            const double a = double(y[2 * i]) + y[2 * i + 1];
            dot += a * (double(next[2 * i]) + next[2 * i + 1]);
            energy += a * a;
        }
        const double score = energy > 0 ? dot / std::sqrt(energy) : -1;
        if (score > bestScore) {
            bestScore = score;
            m_aheadPos = d;
        }
    }
}

std::size_t Stretch::stretched(float* out, std::size_t frames, double rate)
{
    const std::size_t ahead = std::min(frames, m_ahead.size() / 2 - m_aheadPos);
    std::copy_n(m_ahead.data() + 2 * m_aheadPos, ahead * 2, out);
    m_aheadPos += ahead;
    if (ahead == frames)
        return frames;
    m_ahead.clear();
    m_aheadPos = 0;
    return ahead + produce(out + 2 * ahead, frames - ahead, rate);
}

std::size_t Stretch::produce(float* out, std::size_t frames, double rate)
{
    const double ratio = 1.0 / rate;
    if (ratio != m_ratio) {
        m_ratio = ratio;
        m_stretcher->setTimeRatio(ratio);
    }
    std::size_t done = 0;
    while (done < frames) {
        int available = m_stretcher->available();
        if (available < 0)
            break; // finished after the final block
        if (available == 0) {
            if (m_fedFinal)
                break;
            std::size_t need = std::clamp<std::size_t>(m_stretcher->getSamplesRequired(), 1, kMaxFeed);
            const bool whole = fill(m_feedPos + std::int64_t(need));
            if (!whole) {
                need = std::size_t(std::max<std::int64_t>(0, m_bufferStart + std::int64_t(m_buffer.size() / 2) - m_feedPos));
                m_fedFinal = true;
            }
            feed(m_feedPos, need, m_fedFinal);
            m_feedPos += std::int64_t(need);
            continue;
        }
        std::size_t take = std::size_t(available);
        if (m_discard > 0) {
            take = std::min({take, m_discard, kMaxFeed});
            float* planes[2] = {m_planar[0].data(), m_planar[1].data()};
            m_stretcher->retrieve(planes, take);
            m_discard -= take;
            continue;
        }
        take = std::min({take, frames - done, kMaxFeed});
        float* planes[2] = {m_planar[0].data(), m_planar[1].data()};
        const std::size_t got = m_stretcher->retrieve(planes, take);
        for (std::size_t i = 0; i < got; ++i) {
            out[2 * (done + i)] = m_planar[0][i];
            out[2 * (done + i) + 1] = m_planar[1][i];
        }
        done += got;
        m_stretchedPos += double(got) * rate;
    }
    return done;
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
                startStretcher(0, rate);
                m_mode = Mode::Stretch;
            }
        } else if (m_mode == Mode::Bypass && rate != 1) {
            startAligned(m_bypassPos, rate);
            m_mode = Mode::ToStretch;
            m_fadePos = 0;
        } else if (m_mode == Mode::Stretch && rate == 1) {
            const double aheadFrames = double(m_ahead.size() / 2 - m_aheadPos);
            m_bypassPos = matchSource(std::llround(m_stretchedPos - aheadFrames / m_ratio));
            m_mode = Mode::ToBypass;
            m_fadePos = 0;
        }

        std::size_t got = 0;
        switch (m_mode) {
        case Mode::Bypass:
            got = bypass(chunk, n);
            break;
        case Mode::Stretch:
            got = stretched(chunk, n, rate == 1 ? 1.0 : rate);
            break;
        case Mode::ToStretch:
        case Mode::ToBypass: {
            // The stretcher keeps the last rate other than 1 while it fades out.
            const double stretchRate = rate != 1 ? rate : 1.0 / m_ratio;
            const std::size_t fromStretcher = stretched(m_scratch.data(), n, stretchRate);
            std::size_t fromSource = bypass(chunk, n);
            got = std::min(fromStretcher, fromSource);
            for (std::size_t i = 0; i < got; ++i) {
                const double x = double(std::min(m_fadePos + i, kFadeFrames)) / double(kFadeFrames);
                const float toStretcher = float(0.5 - 0.5 * std::cos(M_PI * x));
                const float g = m_mode == Mode::ToStretch ? toStretcher : 1.f - toStretcher;
                for (int c = 0; c < 2; ++c)
                    chunk[2 * i + c] = chunk[2 * i + c] * (1.f - g) + m_scratch[2 * i + c] * g;
            }
            m_fadePos += got;
            if (m_fadePos >= kFadeFrames)
                m_mode = m_mode == Mode::ToStretch ? Mode::Stretch : Mode::Bypass;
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
