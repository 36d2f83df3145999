#pragma once
#include <atomic>
#include <chrono>

struct pa_mainloop;
struct pa_operation;

// A PulseAudio connection's main loop, run on the calling thread in bounded turns.
//
// Threads: whichever thread runs the connection at the time (the engine's worker in open(),
// start() and close(); the output's render thread in between); never two at once. wakeUp():
// any thread.
class PulseLoop {
public:
    // An interruptible wait ends once `interrupted` is true; the flag outlives the loop.
    explicit PulseLoop(const std::atomic<bool>& interrupted);
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_mainloop* get() const { return m_loop; }

    // Runs the loop until `done()` or `limitMs` has passed; false on the deadline or a failure
    // of the loop. An interruptible wait also ends, false, once interrupt(true) was called.
    template <typename Done>
    bool runUntil(Done done, int limitMs, bool interruptible = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || (interruptible && m_interrupted.load()))
                return false;
            if (!turn(10))
                return false;
        }
        return true;
    }
    // Runs the loop until `op` (null: nothing to wait for, false) has finished, within
    // `limitMs`, then lets it go; true when it finished.
    bool await(pa_operation* op, int limitMs, bool interruptible = true);
    // One turn: dispatches what is due, first waiting up to `waitMs` (-1: as long as it takes)
    // for something to be. False once the loop failed.
    bool turn(int waitMs);
    // Ends a turn that is waiting, from any thread.
    void wakeUp();

private:
    pa_mainloop* m_loop;
    const std::atomic<bool>& m_interrupted;
};
