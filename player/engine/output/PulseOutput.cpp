#include "player/engine/output/PulseOutput.h"

#include <cstdlib>
#include <string>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <sys/resource.h>

namespace {
// Bounds of the waits on the worker: connecting, and letting the buffer play out on close.
constexpr int kConnectLimitMs = 2000;
constexpr int kDrainLimitMs = RetakingQueue::kQueueMs + 100;
// The render thread's priority: just below the server's own default of 5, so that the server,
// which must take what we render, goes first when both are ready.
constexpr int kRealtimePriority = 4;
// Where real-time priority is refused, the highest niceness an unprivileged desktop program
// usually gets.
constexpr int kFallbackNice = -11;
constexpr int kFallbackRate = 48000;
}

PulseOutput::~PulseOutput()
{
    close();
}

template <typename State, typename Get>
AudioOutput::Opened PulseOutput::awaitReady(Get state, State ready, int (*good)(State))
{
    const bool settled = m_loop->runUntil([&] { return state() == ready || !good(state()); }, kConnectLimitMs);
    if (state() == ready)
        return Opened::Yes;
    return settled ? Opened::NoServer : Opened::NotAnswering;
}

AudioOutput::Opened PulseOutput::open(const Client& client)
{
    close();
    m_client = client;
    m_counters.lost.store(false);
    m_counters.dropouts.store(0);
    m_counters.bufferMs.store(0);
    m_loop.emplace(m_interrupted);
    m_context = pa_context_new(pa_mainloop_get_api(m_loop->get()), "ponyaponya");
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
    m_loop->await(pa_context_get_server_info(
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
    m_loop->await(pa_context_get_sink_info_by_name(
                      m_context, query.sink.c_str(),
                      [](pa_context*, const pa_sink_info* info, int, void* data) {
                          if (info)
                              static_cast<Query*>(data)->rate = int(info->sample_spec.rate);
                      },
                      &query),
        kConnectLimitMs);
    m_rate = query.rate > 0 ? query.rate : kFallbackRate;
    // PipeWire's PulseAudio service names itself "PulseAudio (on PipeWire x.y.z)".
    const std::size_t pipeWire = query.server.find("PipeWire ");
    m_pipeWire = pipeWire != std::string::npos;
    m_pipeWireMajor = m_pipeWire ? std::atoi(query.server.c_str() + pipeWire + 9) : 0;
    return Opened::Yes;
}

void PulseOutput::onWrite(pa_stream*, std::size_t, void* self)
{
    static_cast<PulseOutput*>(self)->m_queue->requested();
}

void PulseOutput::onUnderflow(pa_stream*, void* self)
{
    static_cast<PulseOutput*>(self)->m_queue->underflowed();
}

void PulseOutput::onTiming(pa_stream*, void* self)
{
    static_cast<PulseOutput*>(self)->m_queue->timed();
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
    m_queue = PulseQueue::make(m_stream, m_rate, m_client, m_counters, *m_loop, m_pipeWire);
    pa_buffer_attr attr {};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = m_queue->bytesFor(m_queue->startMs());
    m_counters.bufferMs.store(m_queue->startMs());
    // After an underrun the server waits for this much before it plays on: one request, so
    // that a stall costs no more silence than its own length.
    attr.prebuf = m_queue->bytesFor(kRequestMs);
    attr.minreq = m_queue->bytesFor(kRequestMs);
    attr.fragsize = std::uint32_t(-1);
    // PipeWire's graph reads the queue a cycle at a time, and cannot give back what it read
    // (RetakingQueue::keptFrames()), so a retaking stream asks for cycles of kCycleMs at most.
    // Asked to adjust the latency, its service asks the graph for (buffer - 2 requests) / 2 and
    // keeps the rest in the queue: for the whole buffer in the queue and short cycles, requests
    // of nearly half the buffer. Asked for early requests, it asks for cycles of one request and
    // queues the whole buffer. Each dropped whole cycles of the stream now and then on one
    // version, unreported as underruns: in the arrow test on a null sink with a recorder, early
    // requests passed on PipeWire 1.4 in 5 runs of 9 and on 0.3 in none of 3, the adjusted
    // latency on 0.3 in 2 of 2 (on 1.4, with a buffer's adjusted latency, 1 of 6).
    pa_stream_flags_t latency = PA_STREAM_ADJUST_LATENCY;
    if (m_client.retake && m_pipeWireMajor >= 1) {
        attr.minreq = m_queue->bytesFor(RetakingQueue::kCycleMs);
        latency = PA_STREAM_EARLY_REQUESTS;
    } else if (m_client.retake && m_pipeWire) {
        const int queue = m_queue->startMs(), cycle = RetakingQueue::kCycleMs;
        attr.tlength = m_queue->bytesFor(queue + cycle);
        attr.minreq = m_queue->bytesFor((queue - cycle) / 2);
    }
    pa_stream_set_write_callback(m_stream, &PulseOutput::onWrite, this);
    pa_stream_set_underflow_callback(m_stream, &PulseOutput::onUnderflow, this);
    pa_stream_set_latency_update_callback(m_stream, &PulseOutput::onTiming, this);
    // The buffer's length is the whole latency, the server's own part included. The stream
    // starts paused: with the short prebuffer above, a stream that played from its first
    // request on would lose its first milliseconds to the sink's first block.
    if (pa_stream_connect_playback(m_stream, nullptr, &attr, pa_stream_flags_t(latency | PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE), nullptr, nullptr) < 0)
        return false;
    if (awaitReady([&] { return pa_stream_get_state(m_stream); }, PA_STREAM_READY, PA_STREAM_IS_GOOD) != Opened::Yes)
        return false;
    // The write callback fills the whole buffer at the first request; then it may play.
    m_loop->runUntil([&] { return pa_stream_writable_size(m_stream) < attr.minreq; }, kConnectLimitMs);
    m_loop->await(pa_stream_cork(m_stream, 0, nullptr, nullptr), kConnectLimitMs);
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
    m_queue->playing();
    while (!m_quit.load(std::memory_order_relaxed)) {
        if (!m_loop->turn(m_queue->refilling() ? 0 : -1) || pa_context_get_state(m_context) != PA_CONTEXT_READY
            || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
            m_counters.lost.store(true);
            return;
        }
        m_queue->turned();
    }
}

void PulseOutput::wake()
{
    std::lock_guard lock(m_wakeMutex);
    if (m_pulling) {
        m_queue->wake();
        m_loop->wakeUp();
    }
}

void PulseOutput::close()
{
    if (m_thread.joinable()) {
        m_quit.store(true);
        {
            std::lock_guard lock(m_wakeMutex);
            m_pulling = false;
            m_loop->wakeUp();
        }
        m_thread.join();
    }
    if (m_stream && !m_counters.lost.load() && pa_stream_get_state(m_stream) == PA_STREAM_READY) {
        // Nothing more is rendered: the drain waits for what is queued only, and the queue
        // running dry at its end is no dropout.
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
        // Not interruptible: the fade that stop() waited for is in what is queued.
        m_loop->await(pa_stream_drain(m_stream, nullptr, nullptr), kDrainLimitMs, false);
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
    m_queue.reset();
    if (m_context) {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    m_loop.reset();
}
