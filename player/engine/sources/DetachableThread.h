#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A thread that its owner waits for only so long. A read of a disk that stops answering (a
// network share, a USB stick) sits in the kernel until the disk answers or fails, and nothing
// can interrupt it; the owner must not sit there with it. So a thread not done in time is left
// behind, to finish alone: its body must own (shared) everything it touches, and touch nothing
// of the owner's.
//
// Threads: the owner's only; the body runs on a thread of its own.
class DetachableThread {
public:
    DetachableThread() = default;
    // `name` (15 bytes at most) is what ps, top and a debugger show for the thread.
    DetachableThread(const char* name, std::function<void()> body);
    // Joins a thread that has ended; leaves one that has not.
    ~DetachableThread() { finish(std::chrono::milliseconds(0)); }
    DetachableThread(DetachableThread&&) noexcept = default;
    DetachableThread& operator=(DetachableThread&& other) noexcept;

    bool running() const { return m_thread.joinable(); }
    // Waits up to `limit` for the body to return, and for what it owned to be freed.
    bool wait(std::chrono::milliseconds limit) const;
    // Waits as wait(); true: the thread has ended and is joined; false: it is left behind.
    // Either way the object no longer has a thread.
    bool finish(std::chrono::milliseconds limit);

private:
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false; // guarded by mutex
    };
    std::shared_ptr<Done> m_done;
    std::thread m_thread;
};
