#include "player/engine/NullOutput.h"

#include <chrono>

NullOutput::NullOutput(Config config) : m_config(config) {}

NullOutput::~NullOutput()
{
    close();
}

bool NullOutput::open(Render render, void* user)
{
    close();
    if (!m_present.load())
        return false;
    m_lost.store(false);
    m_render = render;
    m_user = user;
    ++m_opens;
    return true;
}

bool NullOutput::start()
{
    if (!m_running.exchange(true))
        m_thread = std::thread([this] { run(); });
    return true;
}

void NullOutput::close()
{
    m_running.store(false);
    if (m_thread.joinable())
        m_thread.join();
}

void NullOutput::run()
{
    using Clock = std::chrono::steady_clock;
    std::vector<float> buffer(std::size_t(m_config.period) * 2);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_config.period / (m_config.rate * m_config.speed)));
    auto next = Clock::now();
    while (m_running.load()) {
        if (!m_lost.load()) {
            m_render(m_user, buffer.data(), m_config.period);
            m_pulled += m_config.period;
            if (m_config.record) {
                std::lock_guard lock(m_recordMutex);
                m_recording.insert(m_recording.end(), buffer.begin(), buffer.end());
            }
        }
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
