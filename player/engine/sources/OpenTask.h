#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "player/engine/sources/DetachableThread.h"
#include "player/engine/sources/Interrupt.h"
#include "player/engine/sources/MediaError.h"

// openMedia() on a thread of its own, so that a disk that does not answer (a network share
// that has gone away, a USB stick that hangs) holds up nobody: the owner waits for it within a
// bound, and may look again later. Destroying the task before it has ended interrupts it (its
// FFmpeg work gives up at the next read that comes back) and leaves it behind.
//
// Threads: the owner's only.
class OpenTask {
public:
    // openMedia(), or a test's stand-in.
    using Opener = std::function<OpenedMedia(const std::string& path, const Interrupt& interrupt)>;
    static constexpr const char* kThreadName = "open media";

    OpenTask(std::string path, Opener open);
    ~OpenTask();
    OpenTask(const OpenTask&) = delete;
    OpenTask& operator=(const OpenTask&) = delete;

    const std::string& path() const { return m_path; }
    // Waits up to `limit`; true once the open has ended, and take() holds its result.
    bool wait(std::chrono::milliseconds limit);
    // After wait() returned true, once: the media and the interrupt its source reads.
    OpenedMedia take();
    const std::shared_ptr<std::atomic<bool>>& interrupt() const { return m_interrupt; }

private:
    struct Result {
        OpenedMedia media; // written by the task's thread before it ends
    };
    const std::string m_path;
    const std::shared_ptr<std::atomic<bool>> m_interrupt = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<Result> m_result = std::make_shared<Result>();
    DetachableThread m_thread;
};
