#include "player/engine/stretch/StretchLane.h"

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <rubberband/RubberBandStretcher.h>

#include "player/Rate.h"
#include "player/engine/stretch/Match.h"

using RubberBand::RubberBandStretcher;

// startAligned() matches the history's frames from one at().
static_assert(kMatchFrames <= History::kSpan);

int StretchLane::options(Window window)
{
    // Channels apart, the library's default: processed together, a click slowed to 0.25x
    // comes out 1.8 ms wide instead of 0.1 ms.
    return RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner
        | RubberBandStretcher::OptionThreadingNever
        | (window == Window::Standard ? RubberBandStretcher::OptionWindowStandard : RubberBandStretcher::OptionWindowShort);
}

bool StretchLane::standardWindowMended()
{
    static const bool mended = dlsym(RTLD_DEFAULT, "_ZNK10RubberBand19RubberBandStretcher19getProcessSizeLimitEv") != nullptr;
    return mended;
}

std::size_t StretchLane::holds(int sampleRate)
{
    // Rubber Band 3.1.2 held up to 19.2k at 44.1 kHz (with the standard window just under 8x)
    // over some 2400 random rate switches, and its windows grow with the rate above that: room
    // for two thirds more.
    return std::size_t(32768 * std::max(1.0, sampleRate / 44100.0));
}

StretchLane::StretchLane(History& history, Window window, double maxRate, int channels)
    : m_history(history), m_maxRate(maxRate), m_channels(channels == 1 ? 1 : 2)
{
    RubberBandStretcher::setDefaultDebugLevel(0);
    // startAligned() renders 1/rate times its match span ahead, and a search either side.
    m_ahead.reserve((std::size_t(double(kMatchFrames) / kMinRate) + 3 * kMatchFrames) * 2);
    for (auto& p : m_planar)
        p.resize(kMaxFeed);
    m_fed.resize(kMaxFeed * 2);
    for (Slot& slot : m_slots) {
        slot.stretcher = std::make_unique<RubberBandStretcher>(std::size_t(history.sampleRate()), std::size_t(m_channels), options(window));
        slot.stretcher->setMaxProcessSize(kMaxFeed);
        warmUp(*slot.stretcher);
    }
    m_slots[0].owner.store(Owner::Playing, std::memory_order_relaxed);
    m_stretcher = m_slots[0].stretcher.get();
    m_refresher = std::thread([this] { refresh(); });
}

StretchLane::~StretchLane()
{
    m_quit.store(true);
    m_handedBack.fetch_add(1);
    m_handedBack.notify_one();
    m_refresher.join();
}

void StretchLane::warmUp(RubberBandStretcher& stretcher)
{
    // Rubber Band built with FFTW (Debian 13's) plans each transform at its first use, which
    // allocates: a stretcher's first sound goes through here, on the thread that makes the
    // lane, until it has come out of every transform (a hop of output), and is dropped.
    std::fill(m_planar[0].begin(), m_planar[0].end(), 0.f);
    std::fill(m_planar[1].begin(), m_planar[1].end(), 0.f);
    const float* in[2] = {m_planar[0].data(), m_planar[1].data()};
    for (int fed = 0; fed < 64 && stretcher.available() <= 0; ++fed)
        stretcher.process(in, std::clamp<std::size_t>(stretcher.getSamplesRequired(), 1, kMaxFeed), false);
    float* out[2] = {m_planar[0].data(), m_planar[1].data()};
    while (stretcher.available() > 0)
        stretcher.retrieve(out, std::min(std::size_t(stretcher.available()), kMaxFeed));
    stretcher.reset();
}

void StretchLane::refresh()
{
    unsigned seen = m_handedBack.load(std::memory_order_acquire);
    while (!m_quit.load()) {
        for (Slot& slot : m_slots) {
            if (slot.owner.load(std::memory_order_acquire) == Owner::Used) {
                slot.stretcher->reset();
                slot.owner.store(Owner::Fresh, std::memory_order_release);
            }
        }
        m_handedBack.wait(seen, std::memory_order_acquire);
        seen = m_handedBack.load(std::memory_order_acquire);
    }
}

int StretchLane::freshSlot() const
{
    for (int i = 0; i < kStretchers; ++i) {
        if (m_slots[std::size_t(i)].owner.load(std::memory_order_acquire) == Owner::Fresh)
            return i;
    }
    return -1;
}

bool StretchLane::ready() const
{
    return freshSlot() >= 0;
}

void StretchLane::feed(std::int64_t from, std::size_t frames, bool final)
{
    // Frames the history does not hold go in as silence: it gives silence before its first,
    // and what lies beyond its last is filled here.
    const std::size_t held = m_history.copy(from, m_fed.data(), frames);
    std::fill(m_fed.begin() + std::ptrdiff_t(2 * held), m_fed.begin() + std::ptrdiff_t(2 * frames), 0.f);
    for (std::size_t i = 0; i < frames; ++i) {
        const float left = m_fed[2 * i];
        const float right = m_fed[2 * i + 1];
        if (m_channels == 1) {
            m_planar[0][i] = 0.5f * (left + right);
        } else {
            m_planar[0][i] = left;
            m_planar[1][i] = right;
        }
    }
    const float* planes[2] = {m_planar[0].data(), m_planar[1].data()};
    m_stretcher->process(planes, frames, final);
}

void StretchLane::start(std::int64_t position, double rate)
{
    rate = std::min(rate, m_maxRate);
    const int fresh = freshSlot();
    if (fresh < 0)
        return; // not ready(): the caller asks first
    m_slots[std::size_t(m_playing)].owner.store(Owner::Used, std::memory_order_release);
    m_slots[std::size_t(fresh)].owner.store(Owner::Playing, std::memory_order_relaxed);
    m_playing = fresh;
    m_stretcher = m_slots[std::size_t(fresh)].stretcher.get();
    // A futex wake: no lock, no allocation.
    m_handedBack.fetch_add(1, std::memory_order_release);
    m_handedBack.notify_one();
    m_rate = rate;
    m_stretcher->setTimeRatio(1.0 / rate);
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

void StretchLane::startAligned(std::int64_t position, double rate)
{
    // Started a little before `position`, the output frame `lead` should hold source frame
    // `position`; the stretcher's phase work may put the best continuation some way off, so
    // the output is rendered ahead and kept from the frame that matches the source best.
    const std::int64_t back = std::int64_t(kMatchFrames);
    start(position - back, rate);
    const std::size_t lead = std::size_t(double(back) / std::min(rate, m_maxRate));
    const std::size_t search = kMatchFrames;
    const std::size_t first = lead > search ? lead - search : 0;
    const std::size_t span = lead + search + kMatchFrames;
    m_ahead.resize(span * 2);
    const std::size_t made = produce(m_ahead.data(), span, rate);
    m_ahead.resize(made * 2);
    m_aheadPos = std::min(lead, made);
    if (made < first + kMatchFrames || !m_history.fill(position + std::int64_t(kMatchFrames)) || !m_history.holds(position))
        return;
    m_aheadPos = bestMatch(m_ahead.data(), first, made - kMatchFrames, m_history.at(position), kMatchFrames);
}

std::size_t StretchLane::render(float* out, std::size_t frames, double rate)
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

std::size_t StretchLane::produce(float* out, std::size_t frames, double rate)
{
    rate = std::min(rate, m_maxRate);
    if (rate != m_rate) {
        m_rate = rate;
        m_stretcher->setTimeRatio(1.0 / rate);
    }
    RubberBandStretcher& stretcher = *m_stretcher;
    float* planes[2] = {m_planar[0].data(), m_planar[1].data()};
    std::size_t done = 0;
    while (done < frames) {
        const int available = stretcher.available();
        if (available < 0)
            break; // finished after the final block
        if (available == 0) {
            if (m_fedFinal)
                break;
            std::size_t need = std::clamp<std::size_t>(stretcher.getSamplesRequired(), 1, kMaxFeed);
            if (!m_history.fill(m_feedPos + std::int64_t(need))) {
                need = std::size_t(std::max<std::int64_t>(0, m_history.end() - m_feedPos));
                m_fedFinal = true;
            }
            feed(m_feedPos, need, m_fedFinal);
            m_feedPos += std::int64_t(need);
            continue;
        }
        if (m_discard > 0) {
            const std::size_t take = std::min({std::size_t(available), m_discard, kMaxFeed});
            stretcher.retrieve(planes, take);
            m_discard -= take;
            continue;
        }
        const std::size_t take = std::min({std::size_t(available), frames - done, kMaxFeed});
        const std::size_t got = stretcher.retrieve(planes, take);
        const float* right = m_planar[m_channels - 1].data();
        for (std::size_t i = 0; i < got; ++i) {
            out[2 * (done + i)] = m_planar[0][i];
            out[2 * (done + i) + 1] = right[i];
        }
        done += got;
        m_stretchedPos += double(got) * rate;
    }
    return done;
}

std::int64_t StretchLane::position() const
{
    const double aheadFrames = double(m_ahead.size() / 2 - m_aheadPos);
    return std::llround(m_stretchedPos - aheadFrames * m_rate);
}
