#include "player/engine/output/PulseQueue.h"

#include <algorithm>
#include <chrono>
#include <pulse/pulseaudio.h>

#include "player/engine/output/PulseLoop.h"

namespace {
// A new stream is taken in by the sink rewinding what it had mixed ahead; a sink whose monitor
// had already passed that on loses the stream's first milliseconds there. The stream begins
// with this much silence, so that only silence can be lost.
constexpr int kLeadInMs = 20;
// Bound of the wait for the server's timing before a retake, and of the time writing waits for
// it after a wake().
constexpr int kRefreshLimitMs = 5;
constexpr int kWakeLimitMs = 30;
// What a retake writes over the old frames at once, rendered before anything is written: far
// enough that the server has not taken all of it ahead of the listener by the time the next
// piece follows (with 30 ms, PulseAudio's null sink, a recorder on its monitor at 20 ms, now
// and then ran dry there). Then the queue is refilled a piece at a time.
constexpr int kFirstPieceMs = 40;
constexpr int kPieceMs = 20;

double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}

std::unique_ptr<PulseQueue> PulseQueue::make(pa_stream* stream, int rate, const AudioOutput::Client& client, PulseCounters& counters,
    PulseLoop& loop, bool pipeWire)
{
    if (client.retake)
        return std::make_unique<RetakingQueue>(stream, rate, client, counters, loop, !pipeWire);
    return std::make_unique<GrowingQueue>(stream, rate, client, counters, !pipeWire);
}

PulseQueue::PulseQueue(pa_stream* stream, int rate, const AudioOutput::Client& client, PulseCounters& counters)
    : m_stream(stream), m_rate(rate), m_client(client), m_counters(counters), m_leadIn(framesFor(kLeadInMs))
{
}

std::int64_t PulseQueue::unheardUs() const
{
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_stream, &latency, &negative) != 0)
        return -1;
    return negative ? 0 : std::int64_t(latency);
}

std::int64_t PulseQueue::unheardFrames() const
{
    const std::int64_t us = unheardUs();
    return us < 0 ? -1 : us * m_rate / 1000000;
}

void PulseQueue::noteLatency()
{
    const std::int64_t us = unheardUs();
    if (us >= 0)
        m_counters.latencyUs.store(std::uint64_t(us), std::memory_order_relaxed);
}

std::size_t PulseQueue::writable() const
{
    return pa_stream_writable_size(m_stream) / kFrameBytes;
}

bool PulseQueue::renderAndWrite(std::size_t frames, std::int64_t offset)
{
    while (frames > 0 && !m_ended) {
        void* data = nullptr;
        std::size_t size = frames * kFrameBytes;
        if (pa_stream_begin_write(m_stream, &data, &size) < 0 || !data) {
            m_counters.lost.store(true);
            return false;
        }
        size = std::min(size, frames * kFrameBytes) / kFrameBytes * kFrameBytes;
        float* out = static_cast<float*>(data);
        const std::size_t count = size / kFrameBytes;
        const std::size_t lead = std::min(count, m_leadIn);
        std::fill(out, out + 2 * lead, 0.f);
        m_leadIn -= lead;
        if (count > lead && !m_client.render(m_client.user, out + 2 * lead, int(count - lead)))
            m_ended = true;
        if (!writeRendered(out, count, offset))
            return false;
        offset = 0;
        frames -= count;
    }
    return !m_ended;
}

bool PulseQueue::writeRendered(const float* frames, std::size_t count, std::int64_t offset)
{
    if (pa_stream_write(m_stream, frames, count * kFrameBytes, nullptr, offset, PA_SEEK_RELATIVE) < 0) {
        m_counters.lost.store(true);
        return false;
    }
    m_writeIndex += offset / kFrameBytes + std::int64_t(count);
    return true;
}

void PulseQueue::underflowed()
{
    if (m_ended)
        return; // the sound ended: what is left is meant to run out
    m_counters.dropouts.fetch_add(1, std::memory_order_relaxed);
    strained();
}

GrowingQueue::GrowingQueue(pa_stream* stream, int rate, const AudioOutput::Client& client, PulseCounters& counters, bool aheadTells)
    : PulseQueue(stream, rate, client, counters)
{
    m_policy.restart(secondsNow(), aheadTells);
}

void GrowingQueue::requested()
{
    // What is left to be heard before this request is met: how near the stream came to running
    // dry. The server's last report, carried forward by the clock.
    const std::int64_t ahead = unheardUs();
    const std::size_t frames = writable();
    if (frames == 0 || !renderAndWrite(frames, 0))
        return;
    noteLatency();
    if (ahead >= 0)
        resize(m_policy.request(secondsNow(), double(ahead) / 1000));
}

void GrowingQueue::strained()
{
    resize(m_policy.underflow(secondsNow()));
}

void GrowingQueue::resize(int ms)
{
    const pa_buffer_attr* now = pa_stream_get_buffer_attr(m_stream);
    if (ms <= 0 || !now)
        return;
    pa_buffer_attr attr = *now;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = bytesFor(ms);
    attr.fragsize = std::uint32_t(-1);
    if (pa_operation* op = pa_stream_set_buffer_attr(m_stream, &attr, nullptr, nullptr))
        pa_operation_unref(op);
    m_counters.bufferMs.store(ms, std::memory_order_relaxed);
}

RetakingQueue::RetakingQueue(pa_stream* stream, int rate, const AudioOutput::Client& client, PulseCounters& counters, PulseLoop& loop,
    bool rewinds)
    : PulseQueue(stream, rate, client, counters)
    , m_loop(loop)
    , m_rewinds(rewinds)
    , m_cycle(std::int64_t(framesFor(kCycleMs)))
    , m_marginFrames(framesFor(kMarginMs))
    , m_firstPiece(framesFor(kFirstPieceMs))
    , m_piece(framesFor(kPieceMs))
    , m_scratch(2 * framesFor(AudioOutput::kRetakeReachMs), 0.f)
{
}

bool RetakingQueue::refilling() const
{
    return m_paced && !m_ended && writable() > 0;
}

void RetakingQueue::requested()
{
    // A change waiting is taken first, so that nothing more is rendered at the old rate; after
    // a wake() the next turn takes it, with the server's timing fresh. One that waits for the
    // spacing lets the queue be refilled meanwhile, and is not asked for here, where the
    // timing is only carried forward. Inside start() nothing is asked: the server's timing
    // is not settled yet, and a change put meanwhile is asked for at the first turn.
    if (m_refreshing)
        return;
    if (m_woken.load(std::memory_order_acquire)) {
        if (!spacing())
            return;
    } else if (m_paced) {
        retakeIfAsked(false);
    }
    if (m_ended)
        return;
    // Once playing, the queue is refilled a piece at a time, each ask of the server, so that a
    // change put meanwhile (an arrow held) takes back little and the render thread is never
    // long away from the loop.
    const std::size_t asked = writable();
    const std::size_t frames = m_paced ? std::min(asked, m_piece) : asked;
    if (frames == 0 || !renderAndWrite(frames, 0))
        return;
    noteLatency();
}

bool RetakingQueue::spacing() const
{
    return secondsNow() < m_spacedUntil;
}

void RetakingQueue::turned()
{
    if (m_woken.load(std::memory_order_acquire) && !spacing()) {
        // Where the listener is, from the server now rather than carried forward from its
        // last report: a retake lands a few milliseconds ahead of it. Until the server has
        // told, nothing is written (a stop would otherwise fade at the queue's end), for
        // kWakeLimitMs at most.
        const double now = secondsNow();
        if (m_wokenAt < 0)
            m_wokenAt = now;
        m_refreshing = true;
        m_loop.await(pa_stream_update_timing_info(m_stream, nullptr, nullptr), kRefreshLimitMs, false);
        m_refreshing = false;
        if (retakeIfAsked(now - m_wokenAt <= kWakeLimitMs / 1000.0)) {
            m_woken.store(false, std::memory_order_release);
            m_wokenAt = -1;
        }
    }
    requested();
}

std::size_t RetakingQueue::keptFrames(std::int64_t unheard) const
{
    if (m_rewinds)
        return m_marginFrames;
    // The server's reader, where its last report put it, carried forward by the report's age.
    // Without a report, the whole queue is kept.
    const pa_timing_info* timing = pa_stream_get_timing_info(m_stream);
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt)
        return std::size_t(unheard);
    const std::int64_t unread = (timing->write_index - timing->read_index) / kFrameBytes;
    const std::int64_t since = std::int64_t(pa_timeval_age(&timing->timestamp)) * m_rate / 1000000;
    const std::int64_t read = std::max<std::int64_t>(unheard - unread + since, 0);
    return std::max(m_marginFrames, std::size_t(read + 2 * m_cycle.frames()));
}

void RetakingQueue::timed()
{
    const pa_timing_info* timing = pa_stream_get_timing_info(m_stream);
    if (!m_rewinds && timing && !timing->read_index_corrupt)
        m_cycle.note(timing->read_index / kFrameBytes);
}

bool RetakingQueue::retakeIfAsked(bool mayWait)
{
    if (m_ended)
        return true;
    // Timing unknown: nothing is taken back, and the client places what waits at the end of
    // the queue, unless the caller can wait for the server's report.
    const std::int64_t unheard = std::max<std::int64_t>(unheardFrames(), mayWait ? -1 : 0);
    if (unheard < 0)
        return false;
    // The listener must not reach the first new frame before it is written: the client keeps,
    // beyond the server's own margin, what rendering the first piece takes it (timed).
    const double started = secondsNow();
    const std::size_t offered = std::min(std::size_t(unheard), framesFor(AudioOutput::kRetakeReachMs));
    const bool restart = started >= m_slowUntil;
    const std::size_t taken = std::min(m_client.retake(m_client.user, offered, keptFrames(unheard), true, restart), offered);
    if (taken == 0)
        return true;
    // The new frames go over the old in one write that ends the queue where they end: the
    // server takes back what it had of the old frames once, and what follows is appended as it
    // asks (requested()), so that a change that comes meanwhile renders only what was written
    // since. Over a queue written again piece after piece, each piece with the old frames after
    // it, the server let old frames stand here and there between the new, a click at each edge.
    // The piece reaches beyond what the server has taken ahead of the listener, so that the
    // queue does not run dry before the next piece is appended.
    const std::int64_t from = m_writeIndex - std::int64_t(taken);
    // The listener moved on while the client got ready. Where it came nearer to the first frame
    // taken back than the server can take back (the machine slowed down: the client's lead fell
    // short), the client renders the frames up to there as they were, and they are not written
    // again: the write begins where the server can still take the old frames back. Rendering
    // the first piece takes a little more, reckoned at half of what getting ready took (a fresh
    // stretcher's first window costs the most; the rest took a quarter to two fifths of it).
    std::size_t held = 0;
    const std::int64_t heard = unheardFrames();
    if (heard >= 0 && m_client.hold) {
        const auto rest = std::int64_t((secondsNow() - started) / 2 * m_rate);
        const std::int64_t reach = m_writeIndex - heard + std::int64_t(keptFrames(heard)) + rest;
        if (reach > from)
            held = m_client.hold(m_client.user, std::size_t(reach - from), std::size_t(heard));
    }
    const std::size_t first = std::min(taken, held + m_firstPiece);
    if (!m_client.render(m_client.user, m_scratch.data(), int(first)))
        m_ended = true; // a stop's fade: the sound ends with it
    if (!writeRendered(m_scratch.data() + 2 * held, first - held, (from + std::int64_t(held) - m_writeIndex) * kFrameBytes))
        return true;
    m_spacedUntil = started + kRetakeSpacing;
    const double now = secondsNow();
    if (now - started > kSlowRetake)
        m_slowUntil = now + kSlowSeconds;
    noteLatency();
    return true;
}
