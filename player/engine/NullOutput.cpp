/*
 * Stands in for a sound device by calling the render callback with no hardware behind it. After
 * open() stores the callback, start() optionally renders a priming block, then either a thread of
 * its own pulls one period per period's worth of clock time (speed above 0) or the caller drives
 * it with step(). Both paths end in pull(), which renders interleaved stereo and, when recording
 * is on, appends the frames under a mutex so recording() can copy them from any thread. close()
 * stops and joins the thread and must precede destruction.
 */
#include "player/engine/NullOutput.h"

#include <chrono>

NullOutput::NullOutput(Config config) : m_config(config) {}

NullOutput::~NullOutput()
{
    close();
}

AudioOutput::Opened NullOutput::open(Render render, void* user)
{
    // Closing first joins any thread left from an earlier open, so reopening never leaves two
    // threads rendering.
    close();
    // A cleared presence flag makes open() answer as if no server ran.
    if (!m_present.load())
        return Opened::NoServer;
    m_lost.store(false);
    m_render = render;
    m_user = user;
    ++m_opens;
    return Opened::Yes;
}

bool NullOutput::start()
{
    // Priming runs only before the first start, so a second start() does not render it again.
    if (m_config.primeFrames > 0 && !m_running.load()) {
        std::vector<float> buffer(std::size_t(m_config.primeFrames) * 2);
        m_render(m_user, buffer.data(), m_config.primeFrames);
        m_pulled += m_config.primeFrames;
        if (m_config.record) {
            std::lock_guard lock(m_recordMutex);
            m_recording.insert(m_recording.end(), buffer.begin(), buffer.end());
        }
    }
    // The exchange lets only the first start() launch the thread; with speed 0 no thread runs and
    // only step() renders.
    if (!m_running.exchange(true) && m_config.speed > 0)
        m_thread = std::thread([this] { run(); });
    return true;
}

void NullOutput::close()
{
    {
        // Clearing the flag under the step mutex makes close() wait for a step() already
        // rendering, and any later step() then sees the output stopped.
        std::lock_guard lock(m_stepMutex);
        m_running.store(false);
    }
    if (m_thread.joinable())
        m_thread.join();
}

bool NullOutput::step(int periods)
{
    std::lock_guard lock(m_stepMutex);
    // A stopped or lost output renders nothing, and the caller learns so from false.
    if (!m_running.load() || m_lost.load())
        return false;
    std::vector<float> buffer(std::size_t(m_config.period) * 2);
    for (int i = 0; i < periods; ++i)
        pull(buffer);
    return true;
}

void NullOutput::pull(std::vector<float>& buffer)
{
    m_render(m_user, buffer.data(), m_config.period);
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
        // Deadlines advance from the previous one, not from now, so time spent rendering does not
        // add up to drift; a lost output still keeps time without rendering.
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
