#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "player/engine/output/AudioOutput.h"
#include "player/engine/output/PulseLoop.h"
#include "player/engine/output/PulseQueue.h"

struct pa_context;
struct pa_stream;

// A PulseAudio server (or PipeWire's PulseAudio service), spoken to directly, so that the
// server's buffer has the length chosen here rather than one device period.
//
// The buffer's length is the whole latency of what is written: the server keeps about half of
// it in the stream's own queue and half in the sound card's (less in the card when another
// program asks the device for a shorter latency). A stall of the whole machine shorter than
// either half is not heard, as the card plays on from its part and the server refills it from
// the queue at once after the stall. The server asks for more in pieces of kRequestMs or more.
// This class keeps the connection and the stream; what is written into the stream's queue,
// and when, is its PulseQueue's, of the kind the client calls for.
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
    Opened open(const Client& client) override;
    bool start() override;
    // Lets what the server holds play out first (bounded), so a fade just rendered is heard.
    void close() override;
    bool lost() override { return m_counters.lost.load(); }
    int rate() const override { return m_rate; }
    void interrupt(bool on) override { m_interrupted.store(on); }
    void wake() override;
    bool retaking() const override { return m_client.retake != nullptr; }
    double latencySeconds() const override { return double(m_counters.latencyUs.load(std::memory_order_relaxed)) * 1e-6; }
    std::uint64_t dropouts() const override { return m_counters.dropouts.load(std::memory_order_relaxed); }
    int bufferMs() const override { return m_counters.bufferMs.load(std::memory_order_relaxed); }

private:
    void run();
    void release();
    // Runs the main loop until `state()` is `ready` or has left the good states (`good`).
    template <typename State, typename Get>
    Opened awaitReady(Get state, State ready, int (*good)(State));
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void onUnderflow(pa_stream* stream, void* self);
    static void onTiming(pa_stream* stream, void* self);

    std::atomic<bool> m_interrupted {false}; // any thread; outlives each connection
    std::optional<PulseLoop> m_loop;         // from open() to close()
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    std::unique_ptr<PulseQueue> m_queue;     // from start() to close()
    std::thread m_thread;
    std::atomic<bool> m_quit {false};
    PulseCounters m_counters;
    Client m_client;
    int m_rate = 0;
    bool m_pipeWire = false;  // the server is PipeWire's PulseAudio service (see PulseQueue::make)
    int m_pipeWireMajor = 0;  // and its major version
    std::mutex m_wakeMutex;   // wake() against the loop's end
    bool m_pulling = false;   // guarded by m_wakeMutex: the render thread runs the loop
};
