#include "player/engine/output/PulseOutput.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <sys/resource.h>

namespace {
constexpr int kFrameBytes = 2 * sizeof(float);
// Bounds of the waits on the worker: connecting, and letting the buffer play out on close.
constexpr int kConnectLimitMs = 2000;
// Bound of the wait for the server's timing before a retake, on the render thread, and of the
// time writing waits for it after a wake().
constexpr int kRefreshLimitMs = 5;
constexpr int kWakeLimitMs = 30;
constexpr int kDrainLimitMs = PulseOutput::kQueueMs + 100;
// The render thread's priority: just below the server's own default of 5, so that the server,
// which must take what we render, goes first when both are ready.
constexpr int kRealtimePriority = 4;
// Where real-time priority is refused, the highest niceness an unprivileged desktop program
// usually gets.
constexpr int kFallbackNice = -11;
constexpr int kFallbackRate = 48000;
// A new stream is taken in by the sink rewinding what it had mixed ahead; a sink whose monitor
// had already passed that on loses the stream's first milliseconds there. The stream begins
// with this much silence, so that only silence can be lost.
constexpr int kLeadInMs = 20;
// What a retake writes over the old frames at once, rendered before anything is written: far
// enough that the server has not taken all of it ahead of the listener by the time the next
// piece follows (with 30 ms, PulseAudio's null sink, a recorder on its monitor at 20 ms, now
// and then ran dry there). Then the queue is refilled a piece at a time.
constexpr int kFirstPieceMs = 40;
constexpr int kPieceMs = 20;
// A retake's margin holds this many times what the slowest of the last retakes took to write
// its first piece.
constexpr double kCostSpare = 1.1;
// What a retake is thought to take before one was seen.
constexpr double kFirstCost = 0.015;

std::uint32_t bytesFor(int rate, int ms)
{
    return std::uint32_t(std::int64_t(rate) * ms / 1000) * kFrameBytes;
}

double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}

PulseOutput::~PulseOutput()
{
    close();
}

template <typename Done>
bool PulseOutput::pumpUntil(Done done, int limitMs, bool interruptible)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline || (interruptible && m_interrupted.load()))
            return false;
        // At most 10 ms in one poll, so that the deadline holds.
        if (pa_mainloop_prepare(m_loop, 10000) < 0 || pa_mainloop_poll(m_loop) < 0 || pa_mainloop_dispatch(m_loop) < 0)
            return false;
    }
    return true;
}

bool PulseOutput::await(pa_operation* op, int limitMs, bool interruptible)
{
    if (!op)
        return false;
    const bool done = pumpUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limitMs, interruptible);
    pa_operation_unref(op);
    return done;
}

template <typename State, typename Get>
AudioOutput::Opened PulseOutput::awaitReady(Get state, State ready, int (*good)(State))
{
    const bool settled = pumpUntil([&] { return state() == ready || !good(state()); }, kConnectLimitMs);
    if (state() == ready)
        return Opened::Yes;
    return settled ? Opened::NoServer : Opened::NotAnswering;
}

AudioOutput::Opened PulseOutput::open(const Client& client)
{
    close();
    m_client = client;
    m_lost.store(false);
    m_dropouts.store(0);
    m_bufferMs.store(0);
    m_loop = pa_mainloop_new();
    m_context = pa_context_new(pa_mainloop_get_api(m_loop), "ponyaponya");
    if (!m_context || pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        release();
        return Opened::NoServer;
    }
    const Opened connected = awaitReady([&] { return pa_context_get_state(m_context); }, PA_CONTEXT_READY, PA_CONTEXT_IS_GOOD);
    if (connected != Opened::Yes) {
        release();
        return connected;
    }

    // Play at the default sink's own rate, so that the server does not resample.
    struct Query {
        std::string server;
        std::string sink;
        int rate = 0;
    } query;
    await(pa_context_get_server_info(
              m_context,
              [](pa_context*, const pa_server_info* info, void* data) {
                  auto* q = static_cast<Query*>(data);
                  if (info && info->default_sink_name)
                      q->sink = info->default_sink_name;
                  if (info && info->server_name)
                      q->server = info->server_name;
              },
              &query),
        kConnectLimitMs);
    await(pa_context_get_sink_info_by_name(
              m_context, query.sink.c_str(),
              [](pa_context*, const pa_sink_info* info, int, void* data) {
                  if (info)
                      static_cast<Query*>(data)->rate = int(info->sample_spec.rate);
              },
              &query),
        kConnectLimitMs);
    m_rate = query.rate > 0 ? query.rate : kFallbackRate;
    // PipeWire's PulseAudio service names itself "PulseAudio (on PipeWire x.y.z)".
    m_aheadTells = query.server.find("PipeWire") == std::string::npos;
    return Opened::Yes;
}

void PulseOutput::onWrite(pa_stream*, std::size_t, void* self)
{
    static_cast<PulseOutput*>(self)->topUp();
}

std::int64_t PulseOutput::unheardUs() const
{
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_stream, &latency, &negative) != 0)
        return -1;
    return negative ? 0 : std::int64_t(latency);
}

void PulseOutput::noteLatency()
{
    const std::int64_t us = unheardUs();
    if (us >= 0)
        m_latencyUs.store(std::uint64_t(us), std::memory_order_relaxed);
}

std::int64_t PulseOutput::unheardFrames() const
{
    const std::int64_t us = unheardUs();
    return us < 0 ? -1 : us * m_rate / 1000000;
}

bool PulseOutput::renderAndWrite(std::size_t frames, std::int64_t offset)
{
    while (frames > 0 && !m_ended) {
        void* data = nullptr;
        std::size_t size = frames * kFrameBytes;
        if (pa_stream_begin_write(m_stream, &data, &size) < 0 || !data) {
            m_lost.store(true);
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

bool PulseOutput::writeRendered(const float* frames, std::size_t count, std::int64_t offset)
{
    if (pa_stream_write(m_stream, frames, count * kFrameBytes, nullptr, offset, PA_SEEK_RELATIVE) < 0) {
        m_lost.store(true);
        return false;
    }
    m_writeIndex += offset / kFrameBytes + std::int64_t(count);
    return true;
}

void PulseOutput::topUp()
{
    // A change waiting is taken first, so that nothing more is rendered at the old rate; after
    // a wake() the loop takes it, with the server's timing fresh. m_refreshing: this is the
    // write callback, called from inside the await() in run() that fetches that timing (the
    // main loop dispatches the server's requests while it waits); what is written now would
    // stand where the retake about to be made must write.
    if (m_refreshing || (m_client.retake && m_woken.load(std::memory_order_acquire)))
        return;
    retakeIfAsked(false);
    if (m_ended)
        return;
    // What is left to be heard before this request is met: how near the stream came to running
    // dry. The server's last report, carried forward by the clock.
    const std::int64_t ahead = unheardUs();
    // Behind retakes, the queue is refilled a piece at a time, each ask of the server, so that
    // a change put meanwhile (an arrow held) takes back little and the render thread is never
    // long away from the loop.
    const std::size_t asked = pa_stream_writable_size(m_stream) / kFrameBytes;
    const std::size_t frames = m_paced ? std::min(asked, m_piece) : asked;
    if (frames == 0 || !renderAndWrite(frames, 0))
        return;
    noteLatency();
    if (ahead >= 0 && !m_client.retake)
        resize(m_policy.request(secondsNow(), double(ahead) / 1000));
}

bool PulseOutput::retakeIfAsked(bool mayWait)
{
    if (!m_client.retake || m_ended)
        return true;
    // Timing unknown: nothing is taken back, and the client places what waits at the end of
    // the queue, unless the caller can wait for the server's report.
    const std::int64_t unheard = std::max<std::int64_t>(unheardFrames(), mayWait ? -1 : 0);
    if (unheard < 0)
        return false;
    // The listener must not reach the first new frame before it is written: beyond the
    // server's own margin, the time the slowest of the last retakes took to write their first
    // piece (a stretcher started afresh takes in a window of sound before its first frame),
    // with room to spare.
    const double started = secondsNow();
    const double cost = *std::max_element(m_retakeCosts.begin(), m_retakeCosts.end());
    const std::size_t lead = std::size_t(kCostSpare * cost * m_rate);
    const std::size_t offered = std::min(std::size_t(unheard), std::size_t(bytesFor(m_rate, kRetakeReachMs) / kFrameBytes));
    const std::size_t taken = std::min(m_client.retake(m_client.user, offered, m_marginFrames, lead), offered);
    if (taken == 0)
        return true;
    // The new frames go over the old in one write that ends the queue where they end: the
    // server takes back what it had of the old frames once, and what follows is appended as it
    // asks (topUp), so that a change that comes meanwhile renders only what was written since.
    // Over a queue written again piece after piece, each piece with the old frames after it,
    // the server let old frames stand here and there between the new, a click at each edge.
    // The piece reaches beyond what the server has taken ahead of the listener, so that the
    // queue does not run dry before the next piece is appended.
    const std::int64_t from = m_writeIndex - std::int64_t(taken);
    const std::size_t first = std::min(taken, m_firstPiece);
    if (!m_client.render(m_client.user, m_scratch.data(), int(first)))
        m_ended = true; // a stop's fade: the sound ends with it
    if (!writeRendered(m_scratch.data(), first, (from - m_writeIndex) * kFrameBytes))
        return true;
    m_retakeCosts[m_retakes++ % m_retakeCosts.size()] = secondsNow() - started;
    noteLatency();
    return true;
}

void PulseOutput::wake()
{
    std::lock_guard lock(m_wakeMutex);
    if (m_pulling) {
        m_woken.store(true, std::memory_order_release);
        pa_mainloop_wakeup(m_loop);
    }
}

void PulseOutput::onUnderflow(pa_stream*, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (output->m_ended)
        return; // the sound ended: what is left is meant to run out
    output->m_dropouts.fetch_add(1, std::memory_order_relaxed);
    if (!output->m_client.retake)
        output->resize(output->m_policy.underflow(secondsNow()));
}

void PulseOutput::resize(int ms)
{
    const pa_buffer_attr* now = pa_stream_get_buffer_attr(m_stream);
    if (ms <= 0 || !now)
        return;
    pa_buffer_attr attr = *now;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = bytesFor(m_rate, ms);
    attr.fragsize = std::uint32_t(-1);
    if (pa_operation* op = pa_stream_set_buffer_attr(m_stream, &attr, nullptr, nullptr))
        pa_operation_unref(op);
    m_bufferMs.store(ms, std::memory_order_relaxed);
}

bool PulseOutput::start()
{
    if (!m_context)
        return false;
    pa_sample_spec format {};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate = std::uint32_t(m_rate);
    format.channels = 2;
    m_stream = pa_stream_new(m_context, "loop", &format, nullptr);
    if (!m_stream)
        return false;
    pa_buffer_attr attr {};
    attr.maxlength = std::uint32_t(-1);
    m_policy.restart(secondsNow(), m_aheadTells);
    const int ms = m_client.retake ? kQueueMs : m_policy.ms();
    attr.tlength = bytesFor(m_rate, ms);
    m_bufferMs.store(ms);
    m_marginFrames = std::size_t(bytesFor(m_rate, kMarginMs) / kFrameBytes);
    m_retakeCosts.fill(kFirstCost);
    m_woken.store(false);
    m_wokenAt = -1;
    m_ended = false;
    m_paced = false;
    // After an underrun the server waits for this much before it plays on: one request, so
    // that a stall costs no more silence than its own length.
    attr.prebuf = bytesFor(m_rate, kRequestMs);
    attr.minreq = bytesFor(m_rate, kRequestMs);
    attr.fragsize = std::uint32_t(-1);
    m_leadIn = std::size_t(bytesFor(m_rate, kLeadInMs) / kFrameBytes);
    m_writeIndex = 0;
    m_firstPiece = bytesFor(m_rate, kFirstPieceMs) / kFrameBytes;
    m_piece = bytesFor(m_rate, kPieceMs) / kFrameBytes;
    m_scratch.assign(m_client.retake ? 2 * m_firstPiece : 0, 0.f);
    pa_stream_set_write_callback(m_stream, &PulseOutput::onWrite, this);
    pa_stream_set_underflow_callback(m_stream, &PulseOutput::onUnderflow, this);
    // The buffer's length is the whole latency, the server's own part included. The stream
    // starts paused: with the short prebuffer above, a stream that played from its first
    // request on would lose its first milliseconds to the sink's first block.
    if (pa_stream_connect_playback(m_stream, nullptr, &attr, pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE), nullptr, nullptr) < 0)
        return false;
    if (awaitReady([&] { return pa_stream_get_state(m_stream); }, PA_STREAM_READY, PA_STREAM_IS_GOOD) != Opened::Yes)
        return false;
    // The write callback fills the whole buffer at the first request; then it may play.
    pumpUntil([&] { return pa_stream_writable_size(m_stream) < attr.minreq; }, kConnectLimitMs);
    await(pa_stream_cork(m_stream, 0, nullptr, nullptr), kConnectLimitMs);
    m_quit.store(false);
    {
        std::lock_guard lock(m_wakeMutex);
        m_pulling = true;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void PulseOutput::run()
{
    sched_param param {};
    param.sched_priority = kRealtimePriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0)
        setpriority(PRIO_PROCESS, 0, kFallbackNice); // this thread only, on Linux
    // Behind retakes the queue is refilled a piece at each turn of the loop, which then only
    // looks for news (a wake, the server's timing) before the next piece.
    m_paced = m_client.retake != nullptr;
    while (!m_quit.load(std::memory_order_relaxed)) {
        const bool refilling = m_paced && !m_ended && pa_stream_writable_size(m_stream) >= kFrameBytes;
        if (pa_mainloop_iterate(m_loop, refilling ? 0 : 1, nullptr) < 0 || pa_context_get_state(m_context) != PA_CONTEXT_READY
            || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
            m_lost.store(true);
            return;
        }
        if (m_client.retake && m_woken.load(std::memory_order_acquire)) {
            // Where the listener is, from the server now rather than carried forward from its
            // last report: a retake lands a few milliseconds ahead of it. Until the server has
            // told, nothing is written (a stop would otherwise fade at the queue's end), for
            // kWakeLimitMs at most.
            const double now = secondsNow();
            if (m_wokenAt < 0)
                m_wokenAt = now;
            m_refreshing = true;
            await(pa_stream_update_timing_info(m_stream, nullptr, nullptr), kRefreshLimitMs, false);
            m_refreshing = false;
            if (retakeIfAsked(now - m_wokenAt <= kWakeLimitMs / 1000.0)) {
                m_woken.store(false, std::memory_order_release);
                m_wokenAt = -1;
            }
        }
        topUp();
    }
}

void PulseOutput::close()
{
    if (m_thread.joinable()) {
        m_quit.store(true);
        {
            std::lock_guard lock(m_wakeMutex);
            m_pulling = false;
            pa_mainloop_wakeup(m_loop);
        }
        m_thread.join();
    }
    if (m_stream && !m_lost.load() && pa_stream_get_state(m_stream) == PA_STREAM_READY) {
        // Nothing more is rendered: the drain waits for what is queued only, and the queue
        // running dry at its end is no dropout.
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
        // Not interruptible: the fade that stop() waited for is in what is queued.
        await(pa_stream_drain(m_stream, nullptr, nullptr), kDrainLimitMs, false);
    }
    release();
}

void PulseOutput::release()
{
    if (m_stream) {
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    if (m_context) {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    if (m_loop) {
        pa_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}
