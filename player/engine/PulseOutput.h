#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

#include "player/engine/AudioOutput.h"
#include "player/engine/BufferPolicy.h"

struct pa_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

// A PulseAudio server (or PipeWire's PulseAudio service), spoken to directly, so that the
// server's buffer has the length chosen here rather than one device period.
//
// The buffer's length is the whole latency: the server keeps about half of it in the stream's
// own queue and half in the sound card's (less in the card when another program asks the
// device for a shorter latency). A stall of the whole machine shorter than either half is not
// heard, as the card plays on from its part and the server refills it from the queue at once
// after the stall; a rate change is heard after the whole length. BufferPolicy weighs the two:
// it starts at 100 ms and grows, up to 200 ms, on a machine seen to stall. The server asks for
// more in pieces of kRequestMs or more, which the engine renders as asked.
//
// Threads: open(), start(), close(), lost(), rate() on the engine's worker, which also runs
// the connection's main loop inside them; the server's first request, for the whole buffer,
// is rendered inside start() on the worker. From start() to close() a thread of this output's
// own, raised to real-time priority where the system permits, runs the main loop and calls
// the render callback; nothing else touches the connection then. The counters are atomics,
// for any thread.
class PulseOutput : public AudioOutput {
public:
    static constexpr int kRequestMs = 5;

    ~PulseOutput() override;
    // NoServer at once when no server runs; NotAnswering when one does not answer within a
    // bound.
    Opened open(Render render, void* user) override;
    bool start() override;
    // Lets what the server holds play out first (bounded), so a fade just rendered is heard.
    void close() override;
    bool lost() override { return m_lost.load(); }
    int rate() const override { return m_rate; }
    void interrupt(bool on) override { m_interrupted.store(on); }
    double latencySeconds() const override { return double(m_latencyUs.load(std::memory_order_relaxed)) * 1e-6; }
    std::uint64_t dropouts() const override { return m_dropouts.load(std::memory_order_relaxed); }
    int bufferMs() const override { return m_bufferMs.load(std::memory_order_relaxed); }

private:
    void run();
    void release();
    // Runs the main loop on the calling thread until `done` or the deadline; false on failure.
    // An interruptible wait also ends, false, once interrupt(true) was called.
    template <typename Done>
    bool pumpUntil(Done done, int limitMs, bool interruptible = true);
    // Runs the main loop until `op` (null: nothing to wait for) has finished, within
    // `limitMs`, then lets it go; true when it finished.
    bool await(pa_operation* op, int limitMs, bool interruptible = true);
    // Runs the main loop until `state()` is `ready` or has left the good states (`good`).
    template <typename State, typename Get>
    Opened awaitReady(Get state, State ready, int (*good)(State));
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void onUnderflow(pa_stream* stream, void* self);
    // Render thread: asks the server for a buffer of `ms` when the policy changed it.
    void resize(int ms);

    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_quit {false};
    std::atomic<bool> m_lost {false};
    std::atomic<bool> m_interrupted {false}; // any thread
    std::atomic<std::uint64_t> m_latencyUs {0}; // the server's latency after the last write
    std::atomic<std::uint64_t> m_dropouts {0};  // times the server found the queue run dry
    std::atomic<int> m_bufferMs {0};            // the length asked of the server now
    BufferPolicy m_policy;                      // render thread once started
    Render m_render = nullptr;
    void* m_user = nullptr;
    int m_rate = 0;
    bool m_aheadTells = true; // the server's latency reports tell of stalls (see BufferPolicy)
    std::size_t m_leadIn = 0; // frames of silence still to write before the first rendered one
};
