#include "player/engine/Engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "player/Failure.h"

using namespace std::chrono_literals;

namespace {
constexpr auto kReopenInterval = 1s;
// How often the worker looks at the device when nothing else wakes it: a lost device is
// noticed within this. The decoding thread sleeps as long at most between two fills.
constexpr auto kDeviceCheck = 100ms;
// How often the worker looks at what is decoded, while it waits to start the device.
constexpr auto kPrerollCheck = 2ms;
// Bound of the wait for the fade on the caller's thread.
constexpr auto kStopWait = 250ms;
// Bound of stop()'s wait for the decoding thread, from the start of stop(). A thread that is
// not in a read ends within one chunk of decoding, long before; one in a read of a disk that
// does not answer is left behind. With the fade and load()'s wait for the open, the window's
// Stop command stays within half a second.
constexpr auto kDecoderWait = 150ms;
// The least it waits, whatever the fade took: a thread in a chunk of decoding is done in this.
constexpr auto kDecoderLeast = 20ms;
// Bound of load()'s wait for the open. A local disk opens and probes in milliseconds.
constexpr auto kOpenWait = 200ms;
// Decoded before a device starts, in seconds heard: the device's first pull (a server fills its
// whole buffer, up to 0.3 s, at once) comes before the decoding thread has had time for much
// more; that and a little, and the stretcher's look-ahead in source seconds. Little enough
// that the start is not held up by decoding the whole depth.
constexpr double kPrerollHeard = 0.35;
constexpr double kPrerollSource = 0.5;

// Seconds from a steady-clock time kept as its count to now; 0 for one in the future.
double secondsSince(const std::atomic<std::int64_t>& ns)
{
    const auto then = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns.load(std::memory_order_relaxed)));
    return std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count());
}
}

Engine::Engine(std::unique_ptr<AudioOutput> output, OpenTask::Opener open) : m_output(std::move(output)), m_open(std::move(open)) {}

Engine::~Engine()
{
    stop();
}

void Engine::setRate(double rate)
{
    // The window sends 0.1 to 10; beyond, rendering would take for ever or outrun the device.
    if (!std::isfinite(rate) || rate < kMinRate || rate > kMaxRate)
        throw Failure("the rate must be between 0.1 and 10");
    if (m_decoding)
        m_decoding->rate.store(rate, std::memory_order_relaxed);
    // The window puts the rate many times a second, mostly unchanged: only a change is timed
    // and wakes the output for a retake.
    if (m_rate.load(std::memory_order_relaxed) == rate)
        return;
    m_ratePutNs.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    m_rate.store(rate, std::memory_order_release);
    m_output->wake();
}

void Engine::setRepeatCount(std::int64_t count)
{
    m_repeatCount.store(count, std::memory_order_relaxed);
    if (m_decoding) {
        m_decoding->repeatCount.store(count, std::memory_order_relaxed);
        m_decoding->repeatEpoch.fetch_add(1, std::memory_order_release);
    }
}

void Engine::unload()
{
    m_pipeline.reset(); // it reads m_ahead
    m_ahead.reset();
    m_loop.reset();
    m_tempo.reset();
    m_interrupt.reset();
    m_feed.forget();
    m_rateChangeFrame.store(0);
}

void Engine::load(const std::string& path)
{
    stop();
    unload();
    if (path.empty()) {
        m_opening.reset();
        m_error = MediaError::NothingLoaded;
        return;
    }
    // An open of this name still under way is waited on again; one that has ended meanwhile
    // is dropped, since the name is read anew at every load.
    if (!m_opening || m_opening->path() != path || m_opening->wait(0ms))
        m_opening = std::make_unique<OpenTask>(path, m_open);
    m_error = MediaError::NotAnswering;
    takeOpened(kOpenWait);
}

void Engine::takeOpened(std::chrono::milliseconds limit)
{
    if (!m_opening || !m_opening->wait(limit))
        return;
    m_interrupt = m_opening->interrupt();
    OpenedMedia media = m_opening->take();
    m_opening.reset();
    m_error = media.error;
    m_wrongSpeed.store(false);
    if (media.tempo) {
        m_tempo = std::move(media.tempo);
        m_ahead = std::make_shared<ReadAhead>(*m_tempo, kTempoAheadFrames);
        m_pipeline = std::make_unique<Pipeline>(*m_ahead, Pipeline::Route::FromInput);
    } else if (media.source) {
        const auto route = Pipeline::stretchRoute(media.source->channels());
        m_loop = std::make_shared<LoopSource>(std::move(media.source));
        m_ahead = std::make_shared<ReadAhead>(*m_loop, std::size_t(kAheadSeconds * m_loop->sampleRate()));
        m_pipeline = std::make_unique<Pipeline>(*m_ahead, route);
    }
}

MediaError Engine::error()
{
    takeOpened(0ms);
    return m_error;
}

void Engine::play()
{
    if (playing())
        return;
    takeOpened(0ms);
    if (!m_pipeline)
        throw Failure("no playable media is loaded");
    m_quit.store(false);
    m_output->interrupt(false);
    m_fadeOut.store(false);
    m_silent.store(false);
    m_feed.reset();
    m_ratePutNs.store(std::chrono::steady_clock::now().time_since_epoch().count());
    m_timing.store(false);
    m_times.clear();
    m_decoding = std::make_shared<DecoderControl>();
    m_decoding->repeatCount.store(m_repeatCount.load());
    m_decoding->repeatEpoch.store(1);
    m_decoding->rate.store(m_rate.load());
    m_decoder = DetachableThread(kDecoderName, [media = Decoded {m_loop, m_tempo}, ahead = m_ahead, control = m_decoding] {
        decode(media, *ahead, *control);
    });
    m_worker = std::thread([this] { run(); });
}

void Engine::stop()
{
    if (!playing())
        return;
    const auto start = std::chrono::steady_clock::now();
    // The decoding thread ends after the read under way; nothing more is decoded for the fade.
    m_decoding->quit.store(true, std::memory_order_release);
    m_ahead->wake();
    if (m_deviceOpen.load()) {
        m_stopPutNs.store(start.time_since_epoch().count());
        m_fadeOut.store(true);
        m_output->wake();
        while (!m_silent.load() && std::chrono::steady_clock::now() < start + kStopWait)
            std::this_thread::sleep_for(1ms);
    }
    {
        std::lock_guard lock(m_wakeMutex);
        m_quit.store(true);
    }
    m_wake.notify_all();
    m_output->interrupt(true); // a device being opened gives up at once
    m_worker.join();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!m_decoder.finish(std::max(kDecoderLeast, kDecoderWait - waited))) {
        // A read of the media has not come back: the thread is left with the stages it reads,
        // and FFmpeg gives up as soon as the read returns. The engine starts afresh at load().
        if (m_interrupt)
            m_interrupt->store(true);
        unload();
        m_error = MediaError::NotAnswering;
    }
    m_decoding.reset();
}

Engine::Stats Engine::stats() const
{
    return Stats {
        .framesQueued = m_feed.rendered(),
        .rateChangeFrame = m_rateChangeFrame.load(),
        .rateChangeHeard = m_rateChangeHeard.load(),
        .retakes = m_feed.retakes(),
        .stopFrame = m_stopFrame.load(),
        .stopHeard = m_stopHeard.load(),
        .underruns = m_ahead ? m_ahead->underruns() : 0,
        .decodedAhead = m_ahead ? m_ahead->buffered() : 0,
        .outputLatency = m_output->latencySeconds(),
        .outputDropouts = m_output->dropouts(),
        .outputBufferMs = m_output->bufferMs(),
        .deviceOpen = m_deviceOpen.load(),
        .stretchChannels = m_pipeline ? m_pipeline->stretchChannels() : 0,
        .deviceRate = m_deviceRate.load(),
        .wrongSpeed = m_wrongSpeed.load(),
        .callbacks = m_times.summary(),
    };
}

void Engine::changeAt(std::uint64_t frame, double, double ahead)
{
    m_rateChangeFrame.store(frame, std::memory_order_relaxed);
    m_rateChangeHeard.store(secondsSince(m_ratePutNs) + ahead, std::memory_order_relaxed);
}

void Engine::stopAt(std::uint64_t frame, double ahead)
{
    m_stopFrame.store(frame, std::memory_order_relaxed);
    const double fade = double(Feed::kFadeOutFrames) / m_deviceRate.load(std::memory_order_relaxed);
    m_stopHeard.store(secondsSince(m_stopPutNs) + ahead + fade, std::memory_order_relaxed);
}

static_assert(Stretch::kRewindSeconds * 1000 >= AudioOutput::kRetakeReachMs, "what an output retakes can be rendered again");

std::size_t Engine::retake(void* self, std::size_t unheard, std::size_t least, bool timed, bool restart)
{
    auto* engine = static_cast<Engine*>(self);
    const double rate = engine->m_rate.load(std::memory_order_acquire);
    const auto asked = std::chrono::steady_clock::now();
    // Not to restart: a lead as long as the queue leaves a change nothing to take back.
    const std::size_t lead = !restart ? unheard
        : timed                       ? std::size_t(engine->m_retakeCosts.lead(rate) * engine->m_deviceRate.load(std::memory_order_relaxed))
                                      : 0;
    const std::size_t taken = engine->m_feed.retake(unheard, least, lead, rate, engine->m_fadeOut.load(std::memory_order_acquire),
        engine->m_output->latencySeconds());
    // A change retaken: its cost runs until the output's next pull, its first frames.
    if (timed && taken > 0 && engine->m_feed.phase() == Feed::Phase::Playing) {
        engine->m_retakeTimed = true;
        engine->m_retakeAsked = asked;
        engine->m_retakeRate = rate;
    }
    return taken;
}

std::size_t Engine::hold(void* self, std::size_t frames, std::size_t unheard)
{
    return static_cast<Engine*>(self)->m_feed.hold(frames, unheard);
}

bool Engine::render(void* self, float* out, int frames)
{
    auto* engine = static_cast<Engine*>(self);
    const auto began = std::chrono::steady_clock::now();
    const bool sounding = engine->m_feed.render(out, std::size_t(frames), engine->m_rate.load(std::memory_order_acquire),
        engine->m_fadeOut.load(std::memory_order_acquire), engine->m_output->latencySeconds());
    if (!sounding)
        engine->m_silent.store(true, std::memory_order_release);
    if (engine->m_retakeTimed) {
        engine->m_retakeTimed = false;
        engine->m_retakeCosts.note(engine->m_retakeRate, std::chrono::duration<double>(std::chrono::steady_clock::now() - engine->m_retakeAsked).count());
    }
    if (engine->m_timing.load(std::memory_order_relaxed))
        engine->m_times.record(std::chrono::steady_clock::now() - began, frames);
    return sounding;
}

void Engine::decode(const Decoded& media, ReadAhead& ahead, DecoderControl& control)
{
    std::uint32_t epoch = 0;
    while (!control.quit.load(std::memory_order_acquire)) {
        const std::uint32_t now = control.repeatEpoch.load(std::memory_order_acquire);
        if (now != epoch) {
            epoch = now;
            const std::int64_t count = control.repeatCount.load(std::memory_order_relaxed);
            if (media.loop)
                media.loop->setRepeatCount(count);
            else
                media.tempo->setRepeatCount(count);
        }
        // Media that renders its tempo takes the rate before the frames it decodes next.
        if (media.tempo)
            media.tempo->setRate(control.rate.load(std::memory_order_relaxed));
        ahead.fill(SIZE_MAX, &control.quit);
        ahead.waitForRoom(kDeviceCheck);
    }
}

void Engine::sleepUnlessStopped(std::chrono::milliseconds time)
{
    std::unique_lock lock(m_wakeMutex);
    m_wake.wait_for(lock, time, [this] { return m_quit.load(); });
}

bool Engine::awaitPreroll(double rate)
{
    // The decoding thread fills the ring to its depth at the start, so no more than that is
    // asked for. A disk that does not answer keeps the device waiting here, unstarted.
    const std::size_t want = std::min(m_ahead->depth(), std::size_t((kPrerollSource + kPrerollHeard * rate) * m_ahead->sampleRate()));
    while (m_ahead->buffered() < want && !m_ahead->ended() && !m_quit.load())
        sleepUnlessStopped(kPrerollCheck);
    return !m_quit.load();
}

void Engine::run()
{
    bool open = false;
    auto nextAttempt = std::chrono::steady_clock::now();

    while (!m_quit.load()) {
        if (!open) {
            // No device yet, or it was lost: keep the playing state and try again each second.
            if (std::chrono::steady_clock::now() >= nextAttempt) {
                AudioOutput::Client client;
                client.user = this;
                client.render = &Engine::render;
                // Media whose speed is decoded ahead (a sequencer's tempo) cannot be rendered
                // again: its output keeps a short queue instead.
                if (m_pipeline->restarts()) {
                    client.retake = &Engine::retake;
                    client.hold = &Engine::hold;
                }
                open = m_output->open(client) == AudioOutput::Opened::Yes;
                if (open) {
                    // No callback runs until start(): the pipeline and the feed are the
                    // worker's for now.
                    if (!m_pipeline->setOutputRate(m_output->rate()) && !m_wrongSpeed.exchange(true))
                        std::fprintf(stderr, "ponyaponya: %d Hz の音を %d Hz の装置に合わせられません。元の速さで鳴らします。\n",
                            m_ahead->sampleRate(), m_output->rate());
                    m_deviceRate.store(m_output->rate());
                    m_feed.open(*m_pipeline, m_output->rate(), m_ahead->sampleRate(), client.retake && m_output->retaking(),
                        m_feed.rendered());
                    open = awaitPreroll(m_rate.load()) && m_output->start();
                    if (!open)
                        m_output->close();
                    m_timing.store(open);
                }
                if (!open)
                    nextAttempt = std::chrono::steady_clock::now() + kReopenInterval;
                m_deviceOpen.store(open);
            }
            if (!open) {
                sleepUnlessStopped(kDeviceCheck);
                continue;
            }
        } else if (m_output->lost()) {
            m_timing.store(false);
            m_output->close();
            open = false;
            m_deviceOpen.store(false);
            continue;
        }
        sleepUnlessStopped(kDeviceCheck);
    }
    m_output->close();
    m_deviceOpen.store(false);
}
