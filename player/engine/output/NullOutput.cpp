/*
 * Simulates a device by pulling from the client's render callback in periods of stereo frames, on
 * its own paced thread (run()) or under the test's step(). Every pull goes through pull(): it asks
 * for a retake and trims the queue by what was taken back, then calls afterAsk, then renders
 * either straight into the buffer or through pullQueued(), which keeps queueFrames ahead. open()
 * must come before start(). close() stops and joins the thread before the queued frames are
 * appended to the recording.
 */
#include "player/engine/output/NullOutput.h"

#include <algorithm>
#include <chrono>

NullOutput::NullOutput(Config config) : m_config(config) {}

NullOutput::~NullOutput()
{
    close();
}

AudioOutput::Opened NullOutput::open(const Client& client)
{
    close();
    if (!m_present.load())
        return Opened::NoServer;
    m_lost.store(false);
    m_client = client;
    m_queue.clear();
    m_ended = false;
    // Two floats per frame. pullQueued() tops the queue up to at least queueFrames + period frames
    // and adds a period at a time, so it stays under queueFrames + 2 periods. Reserving that much
    // keeps the pulling thread from reallocating.
    m_queue.reserve(2 * std::size_t(m_config.queueFrames + 2 * m_config.period));
    ++m_opens;
    return Opened::Yes;
}

bool NullOutput::start()
{
    if (m_config.primeFrames > 0 && !m_running.load()) {
        std::vector<float> buffer(std::size_t(m_config.primeFrames) * 2);
        if (m_client.retake)
            m_client.retake(m_client.user, 0, 0, false, true);
        m_client.render(m_client.user, buffer.data(), m_config.primeFrames);
        m_pulled += m_config.primeFrames;
        if (m_config.record) {
            std::lock_guard lock(m_recordMutex);
            m_recording.insert(m_recording.end(), buffer.begin(), buffer.end());
        }
    }
    // exchange() makes only the first start() launch the thread; with speed 0 nothing is launched
    // and only step() pulls.
    if (!m_running.exchange(true) && m_config.speed > 0)
        m_thread = std::thread([this] { run(); });
    return true;
}

void NullOutput::close()
{
    {
        // Clearing m_running under the step mutex lets a step already under way finish first, and
        // every later step returns false.
        std::lock_guard lock(m_stepMutex);
        m_running.store(false);
    }
    if (m_thread.joinable())
        m_thread.join();
    // What was queued plays out, as a server drains its queue.
    if (m_config.record && !m_queue.empty()) {
        std::lock_guard lock(m_recordMutex);
        m_recording.insert(m_recording.end(), m_queue.begin(), m_queue.end());
    }
    m_queue.clear();
}

bool NullOutput::step(int periods)
{
    std::lock_guard lock(m_stepMutex);
    if (!m_running.load() || m_lost.load())
        return false;
    std::vector<float> buffer(std::size_t(m_config.period) * 2);
    for (int i = 0; i < periods; ++i)
        pull(buffer);
    return true;
}

void NullOutput::pullQueued(std::vector<float>& buffer)
{
    const std::size_t period = std::size_t(m_config.period);
    // Once the client's sound has ended, as a server's stream is drained: what is queued
    // plays out, then silence.
    while (m_queue.size() / 2 < std::size_t(m_config.queueFrames) + period) {
        if (m_ended)
            std::fill(buffer.begin(), buffer.end(), 0.f);
        else
            m_ended = !m_client.render(m_client.user, buffer.data(), int(period));
        m_queue.insert(m_queue.end(), buffer.begin(), buffer.end());
    }
    std::copy_n(m_queue.begin(), 2 * period, buffer.begin());
    m_queue.erase(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(2 * period));
}

void NullOutput::pull(std::vector<float>& buffer)
{
    // A retake is asked before every write; without a queue, nothing can be taken back.
    if (m_client.retake && !m_ended) {
        const std::size_t queued = m_queue.size() / 2;
        // Capping at queued keeps queued - taken from wrapping around when the client returns more
        // than is queued.
        const std::size_t taken = std::min(queued, m_client.retake(m_client.user, queued, std::size_t(m_config.retakeLeast), false, m_config.restart));
        // resize() drops the newest frames from the tail and keeps the head, which is heard next.
        m_queue.resize(2 * (queued - taken));
    }
    if (m_config.afterAsk)
        m_config.afterAsk();
    if (m_config.queueFrames > 0)
        pullQueued(buffer);
    else
        m_client.render(m_client.user, buffer.data(), m_config.period);
    m_pulled += m_config.period;
    if (m_config.record) {
        std::lock_guard lock(m_recordMutex);
        m_recording.insert(m_recording.end(), buffer.begin(), buffer.end());
    }
}

void NullOutput::run()
{
    using Clock = std::chrono::steady_clock;
    std::vector<float> buffer(std::size_t(m_config.period) * 2);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_config.period / (m_config.rate * m_config.speed)));
    auto next = Clock::now();
    while (m_running.load()) {
        if (!m_lost.load())
            pull(buffer);
        // Sleeping until a running deadline keeps a late pull from shifting the ones after it; the
        // clock keeps running while the device is lost.
        next += period;
        std::this_thread::sleep_until(next);
    }
}

std::vector<float> NullOutput::recording() const
{
    std::lock_guard lock(m_recordMutex);
    return m_recording;
}

void NullOutput::clearRecording()
{
    std::lock_guard lock(m_recordMutex);
    m_recording.clear();
}
