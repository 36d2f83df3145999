#include "player/engine/Engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "player/Failure.h"

using namespace std::chrono_literals;

namespace {
constexpr auto kReopenInterval = 1s;
// How often the worker looks at the device when nothing else wakes it: a lost device is
// noticed within this.
constexpr auto kDeviceCheck = 100ms;
// Bound of the wait for the fade on the caller's thread.
constexpr auto kStopWait = 250ms;
// Decoded before a device starts, in seconds heard: the device's first pull (a server fills its
// whole buffer, a tenth of a second, at once) may come on the worker's own thread, before it
// can decode more; twice that, and the stretcher's look-ahead in source seconds. Little
// enough that the start is not held up by decoding the whole depth.
constexpr double kPrerollHeard = 0.2;
constexpr double kPrerollSource = 0.5;
}

Engine::Engine(std::unique_ptr<AudioOutput> output) : m_output(std::move(output)) {}

Engine::~Engine()
{
    stop();
}

void Engine::setRate(double rate)
{
    // The window sends 0.1 to 10; beyond, rendering would take for ever or outrun the device.
    if (!std::isfinite(rate) || rate < kMinRate || rate > kMaxRate)
        throw Failure("the rate must be between 0.1 and 10");
    m_rate.store(rate, std::memory_order_relaxed);
}

void Engine::setRepeatCount(std::int64_t count)
{
    m_repeatCount.store(count, std::memory_order_relaxed);
    m_repeatEpoch.fetch_add(1, std::memory_order_release);
}

void Engine::load(const std::string& path)
{
    stop();
    m_pipeline.reset();
    m_ahead.reset();
    m_loop.reset();
    m_tempo.reset();
    m_rendered.store(0);
    m_rateChangeFrame.store(0);
    OpenedMedia media = openMedia(path);
    m_error = media.error;
    if (media.tempo) {
        m_tempo = std::move(media.tempo);
        m_ahead = std::make_unique<ReadAhead>(*m_tempo, kTempoAheadFrames);
        m_pipeline = std::make_unique<Pipeline>(*m_ahead, Pipeline::Route::FromInput);
    } else if (media.source) {
        const auto route = Pipeline::stretchRoute(media.source->channels());
        m_loop = std::make_unique<LoopSource>(std::move(media.source));
        m_ahead = std::make_unique<ReadAhead>(*m_loop, std::size_t(kAheadSeconds * m_loop->sampleRate()));
        m_pipeline = std::make_unique<Pipeline>(*m_ahead, route);
    }
}

void Engine::play()
{
    if (playing())
        return;
    if (!m_pipeline)
        throw Failure("no playable media is loaded");
    m_quit.store(false);
    m_output->interrupt(false);
    m_fadeOut.store(false);
    m_silent.store(false);
    m_gain = 1.f;
    m_timing.store(false);
    m_times.clear();
    m_worker = std::thread([this] { run(); });
}

void Engine::stop()
{
    if (!playing())
        return;
    if (m_deviceOpen.load()) {
        m_fadeOut.store(true);
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        while (!m_silent.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    m_quit.store(true);
    m_output->interrupt(true); // a device being opened gives up at once
    m_ahead->wake();
    m_worker.join();
}

Engine::Stats Engine::stats() const
{
    const std::uint64_t rendered = m_rendered.load();
    return Stats {rendered, rendered, m_rateChangeFrame.load(), m_ahead ? m_ahead->underruns() : 0,
        m_ahead ? m_ahead->buffered() : 0, m_output->latencySeconds(), m_output->dropouts(), m_output->bufferMs(),
        m_deviceOpen.load(), m_pipeline ? m_pipeline->stretchChannels() : 0, m_deviceRate.load(), m_times.summary()};
}

void Engine::render(void* self, float* out, int frames)
{
    auto* engine = static_cast<Engine*>(self);
    const auto began = std::chrono::steady_clock::now();
    const double rate = engine->m_rate.load(std::memory_order_relaxed);
    const std::uint64_t rendered = engine->m_rendered.load(std::memory_order_relaxed);
    if (rate != engine->m_renderRate) {
        engine->m_renderRate = rate;
        engine->m_rateChangeFrame.store(rendered, std::memory_order_relaxed);
    }
    const std::size_t got = engine->m_pipeline->render(out, std::size_t(frames), rate);
    // After the loop's end (repeat count used up) the device plays silence.
    std::fill(out + 2 * got, out + 2 * frames, 0.f);
    if (engine->m_fadeOut.load(std::memory_order_acquire)) {
        const float step = 1.f / kFadeOutFrames;
        for (int i = 0; i < frames; ++i) {
            out[2 * i] *= engine->m_gain;
            out[2 * i + 1] *= engine->m_gain;
            engine->m_gain = std::max(0.f, engine->m_gain - step);
        }
        if (engine->m_gain == 0.f)
            engine->m_silent.store(true, std::memory_order_release);
    }
    engine->m_rendered.store(rendered + std::uint64_t(frames), std::memory_order_release);
    if (engine->m_timing.load(std::memory_order_relaxed))
        engine->m_times.record(std::chrono::steady_clock::now() - began, frames);
}

void Engine::applyRepeatCount(std::uint32_t& epoch)
{
    const std::uint32_t now = m_repeatEpoch.load(std::memory_order_acquire);
    if (now != epoch) {
        epoch = now;
        const std::int64_t count = m_repeatCount.load(std::memory_order_relaxed);
        if (m_loop)
            m_loop->setRepeatCount(count);
        else
            m_tempo->setRepeatCount(count);
    }
}

void Engine::passRate()
{
    if (m_tempo)
        m_tempo->setRate(m_rate.load(std::memory_order_relaxed));
}

void Engine::run()
{
    std::uint32_t epoch = m_repeatEpoch.load(std::memory_order_acquire) - 1;
    bool open = false;
    auto nextAttempt = std::chrono::steady_clock::now();

    while (!m_quit.load()) {
        applyRepeatCount(epoch);
        if (!open) {
            // No device yet, or it was lost: keep the playing state and try again each second.
            if (std::chrono::steady_clock::now() >= nextAttempt) {
                open = m_output->open(&Engine::render, this) == AudioOutput::Opened::Yes;
                if (open) {
                    // No callback runs until start(): the pipeline is the worker's for now.
                    m_pipeline->setOutputRate(m_output->rate());
                    m_deviceRate.store(m_output->rate());
                    const double rate = m_rate.load();
                    passRate();
                    m_ahead->fill(std::size_t((kPrerollSource + kPrerollHeard * rate) * m_ahead->sampleRate()));
                    open = m_output->start();
                    if (!open)
                        m_output->close();
                    m_timing.store(open);
                }
                if (!open)
                    nextAttempt = std::chrono::steady_clock::now() + kReopenInterval;
                m_deviceOpen.store(open);
            }
            if (!open) {
                m_ahead->waitForRoom(kDeviceCheck);
                continue;
            }
        } else if (m_output->lost()) {
            m_timing.store(false);
            m_output->close();
            open = false;
            m_deviceOpen.store(false);
            continue;
        }
        passRate();
        m_ahead->fill();
        m_ahead->waitForRoom(kDeviceCheck);
    }
    m_output->close();
    m_deviceOpen.store(false);
}
