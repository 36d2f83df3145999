#include "player/engine/sources/DetachableThread.h"

#include <pthread.h>

DetachableThread::DetachableThread(const char* name, std::function<void()> body) : m_done(std::make_shared<Done>())
{
    m_thread = std::thread([name, done = m_done, body = std::move(body)]() mutable {
        pthread_setname_np(pthread_self(), name);
        body();
        body = nullptr; // what it owned goes before the owner hears that it has ended
        {
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->changed.notify_all();
    });
}

DetachableThread& DetachableThread::operator=(DetachableThread&& other) noexcept
{
    if (this != &other) {
        finish(std::chrono::milliseconds(0));
        m_done = std::move(other.m_done);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

bool DetachableThread::wait(std::chrono::milliseconds limit) const
{
    if (!m_done)
        return true;
    std::unique_lock lock(m_done->mutex);
    return m_done->changed.wait_for(lock, limit, [&] { return m_done->done; });
}

bool DetachableThread::finish(std::chrono::milliseconds limit)
{
    if (!m_thread.joinable())
        return true;
    const bool ended = wait(limit);
    if (ended)
        m_thread.join(); // only the thread's own last steps are left: no wait to speak of
    else
        m_thread.detach();
    m_done.reset();
    return ended;
}
