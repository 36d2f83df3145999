/*
 * Runs the opener on a DetachableThread. The thread holds its own copies of the path and the
 * interrupt, and a shared pointer to the result, so a thread left behind never touches a destroyed
 * task.
 */
#include "player/engine/sources/OpenTask.h"

OpenTask::OpenTask(std::string path, Opener open) : m_path(std::move(path))
{
    m_thread = DetachableThread(kThreadName, [path = m_path, open = std::move(open), interrupt = Interrupt(m_interrupt), result = m_result] {
        result->media = open(path, interrupt);
    });
}

OpenTask::~OpenTask()
{
    // The interrupt is set only while the thread is still running.
    if (!m_thread.wait(std::chrono::milliseconds(0)))
        m_interrupt->store(true);
}

bool OpenTask::wait(std::chrono::milliseconds limit)
{
    return m_thread.wait(limit);
}

OpenedMedia OpenTask::take()
{
    m_thread.finish(std::chrono::milliseconds(0));
    return std::move(m_result->media);
}
