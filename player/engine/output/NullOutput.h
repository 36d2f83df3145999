#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "player/engine/output/AudioOutput.h"

// A simulated device that behaves like an ideal one: a thread of its own pulls one period
// every period of its clock, or, on a manual clock, the test pulls with step() on its own
// thread, so that what the device hears does not depend on how busy the machine is.
// Tests and benchmarks run the whole engine on it, headless. Switches inject the faults a
// real device has: none present, or lost while playing.
class NullOutput : public AudioOutput {
public:
    struct Config {
        int rate = 48000;
        int period = 1024;
        double speed = 1;     // clock speed against real time: 4 pulls four periods per period;
                              // 0 is a manual clock: only step() pulls
        bool record = false;  // keep every frame pulled, for tests to inspect
        int primeFrames = 0;  // pulled at once inside start(), on its caller's thread, as a
                              // sound server's first request for its whole buffer is
        int queueFrames = 0;  // > 0: a sound server's queue of this many frames, kept full
                              // ahead of what is heard (and recorded), which a client may
                              // retake up to retakeLeast frames ahead of what is heard
        int retakeLeast = 0;
        bool restart = true;  // false: each ask tells a machine too slow to render a change
                              // again, as a server's output does after a slow retake
        // Called on the pulling thread between a retake's ask and the frames rendered after
        // it: where another thread's change lands on a busy machine.
        std::function<void()> afterAsk = nullptr;
    };

    explicit NullOutput(Config config);
    NullOutput() : NullOutput(Config {}) {}
    ~NullOutput() override;

    Opened open(const Client& client) override;
    bool start() override;
    void close() override;
    bool lost() override { return m_lost.load(); }
    bool retaking() const override { return m_client.retake != nullptr; }
    void wake() override { ++m_wakes; }
    int rate() const override { return m_config.rate; }

    // Manual clock: pulls `periods` periods now, on the caller's thread. False, pulling
    // nothing, while the device is not started (or lost).
    bool step(int periods = 1);
    bool started() const { return m_running.load(); }

    // Fault switches; any thread.
    void setPresent(bool present) { m_present.store(present); }
    void loseDevice() { m_lost.store(true); }

    // Measurements; any thread.
    int opens() const { return m_opens.load(); }
    std::int64_t framesPulled() const { return m_pulled.load(); }
    int wakes() const { return m_wakes.load(); }
    std::vector<float> recording() const;
    void clearRecording();

private:
    void run();
    void pull(std::vector<float>& buffer);
    // The queue's part of a pull, after the retake: the queue topped up, its head into `buffer`.
    void pullQueued(std::vector<float>& buffer);

    const Config m_config;
    Client m_client;
    std::thread m_thread;
    std::atomic<bool> m_running {false};
    std::atomic<bool> m_present {true};
    std::atomic<bool> m_lost {false};
    std::atomic<int> m_opens {0};
    std::atomic<int> m_wakes {0};
    std::atomic<std::int64_t> m_pulled {0};
    bool m_ended = false;   // the pulling thread's: the client said its sound has ended
    std::mutex m_stepMutex; // manual clock: a step and close() do not overlap
    mutable std::mutex m_recordMutex; // guards m_recording
    std::vector<float> m_recording;
    std::vector<float> m_queue; // the pulling thread's: rendered, not yet heard
};
