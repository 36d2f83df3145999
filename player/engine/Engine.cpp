#include "player/engine/Engine.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "player/Failure.h"

using namespace std::chrono_literals;

namespace {
constexpr auto kReopenInterval = 1s;
// The device takes a period (about 21 ms) at a time; the worker looks in four times as often.
constexpr auto kPoll = 5ms;
constexpr auto kStopWait = 250ms;
}

Engine::Engine(std::unique_ptr<AudioOutput> output) : m_output(std::move(output)), m_ring(1 << 15) {}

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
    OpenedMedia media = openMedia(path);
    m_error = media.error;
    if (media.source)
        m_pipeline = std::make_unique<Pipeline>(std::move(media.source));
}

void Engine::play()
{
    if (playing())
        return;
    if (!m_pipeline)
        throw Failure("no playable media is loaded");
    m_quit.store(false);
    m_fadeOut.store(false);
    m_silent.store(false);
    m_gain = 1.f;
    m_ring.discard();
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
    m_worker.join();
}

Engine::Stats Engine::stats() const
{
    return Stats {m_ring.written(), m_ring.read(), m_rateChangeFrame.load(), m_underruns.load(), m_deviceOpen.load()};
}

void Engine::render(void* self, float* out, int frames)
{
    auto* engine = static_cast<Engine*>(self);
    const std::size_t got = engine->m_ring.read(out, std::size_t(frames));
    if (got < std::size_t(frames)) {
        std::fill(out + 2 * got, out + 2 * frames, 0.f);
        if (!engine->m_fadeOut.load(std::memory_order_relaxed))
            engine->m_underruns.fetch_add(1, std::memory_order_relaxed);
    }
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
}

void Engine::fill(Pipeline& pipeline, std::uint32_t& epoch, double& lastRate, std::size_t extra)
{
    const std::size_t target = std::size_t(m_output->periodFrames()) + kQueueFrames + extra;
    while (m_ring.readable() < target && !m_quit.load()) {
        const std::uint32_t nowEpoch = m_repeatEpoch.load(std::memory_order_acquire);
        if (nowEpoch != epoch) {
            epoch = nowEpoch;
            pipeline.setRepeatCount(m_repeatCount.load(std::memory_order_relaxed));
        }
        const double rate = m_rate.load(std::memory_order_relaxed);
        if (rate != lastRate) {
            lastRate = rate;
            m_rateChangeFrame.store(m_ring.written());
        }
        const std::size_t got = pipeline.render(m_block.data(), kBlockFrames, rate);
        // After the loop's end (repeat count used up) the device plays silence.
        std::fill(m_block.begin() + std::ptrdiff_t(got) * 2, m_block.end(), 0.f);
        m_ring.write(m_block.data(), kBlockFrames);
    }
}

void Engine::run()
{
    Pipeline& pipeline = *m_pipeline;
    std::uint32_t epoch = m_repeatEpoch.load(std::memory_order_acquire) - 1;
    double lastRate = -1;
    bool open = false;
    auto nextAttempt = std::chrono::steady_clock::now();

    while (!m_quit.load()) {
        if (!open) {
            // No device yet, or it was lost: keep the playing state and try again each second.
            if (std::chrono::steady_clock::now() >= nextAttempt) {
                m_ring.discard();
                open = m_output->open(&Engine::render, this);
                if (open) {
                    pipeline.setOutputRate(m_output->rate());
                    // A starting device may take two periods at once to prime its buffer.
                    fill(pipeline, epoch, lastRate, std::size_t(m_output->periodFrames()));
                    open = m_output->start();
                    if (!open)
                        m_output->close();
                }
                if (!open)
                    nextAttempt = std::chrono::steady_clock::now() + kReopenInterval;
                m_deviceOpen.store(open);
            }
            if (!open) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
        } else if (m_output->lost()) {
            m_output->close();
            open = false;
            m_deviceOpen.store(false);
            continue;
        }

        fill(pipeline, epoch, lastRate);
        std::this_thread::sleep_for(kPoll);
    }
    m_output->close();
    m_deviceOpen.store(false);
}
