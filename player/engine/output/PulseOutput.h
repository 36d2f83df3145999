#pragma once
#include <array>
#include <atomic>
#include <mutex>
#include <cstdint>
#include <thread>
#include <vector>

#include "player/engine/output/AudioOutput.h"
#include "player/engine/output/BufferPolicy.h"

struct pa_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

// A PulseAudio server (or PipeWire's PulseAudio service), spoken to directly, so that the
// server's buffer has the length chosen here rather than one device period.
//
// The buffer's length is the whole latency of what is written: the server keeps about half of
// it in the stream's own queue and half in the sound card's (less in the card when another
// program asks the device for a shorter latency). A stall of the whole machine shorter than
// either half is not heard, as the card plays on from its part and the server refills it from
// the queue at once after the stall. The server asks for more in pieces of kRequestMs or more.
//
// A client that retakes (AudioOutput::Client::retake) gets a deep buffer, kQueueMs, for stalls
// of 100 ms, and hears a change sooner all the same: between writes, and at once on wake(), the
// client may take back what is queued from kMarginMs ahead of the listener on (PulseAudio's
// sink rewinds what it had mixed of it). The new frames go over the old in one write that ends
// the queue there, and the queue is then refilled a piece at a time, as the server asks: an
// arrow held, a change every 80 ms, renders little more than what is heard, and each change
// takes back only what was written since the one before. Without retakes, a rate change is
// heard after the whole buffer, and BufferPolicy weighs the two: it starts at 100 ms and grows,
// up to 200 ms, on a machine seen to stall.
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
    static constexpr int kQueueMs = 300;
    // What a retake leaves of the queue, beyond what the client takes to render. PulseAudio
    // rewinds its sink, but only so far: on the tests' null sink, with a recorder on its
    // monitor at 20 ms, frames up to 20 ms ahead of the listener were now and then heard as
    // they had been, the new ones after them, a click. PipeWire's service can only write over
    // its own queue of the stream, behind what its graph took, a cycle or two.
    static constexpr int kMarginMs = 25;
    // The server may hold a little more than the length asked; all of it can be retaken.
    static_assert(kQueueMs + 50 <= AudioOutput::kRetakeReachMs, "a retake reaches over the whole queue");

    ~PulseOutput() override;
    // NoServer at once when no server runs; NotAnswering when one does not answer within a
    // bound.
    Opened open(const Client& client) override;
    bool start() override;
    // Lets what the server holds play out first (bounded), so a fade just rendered is heard.
    void close() override;
    bool lost() override { return m_lost.load(); }
    int rate() const override { return m_rate; }
    void interrupt(bool on) override { m_interrupted.store(on); }
    void wake() override;
    bool retaking() const override { return m_client.retake != nullptr; }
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
    // Render thread (and start()): renders and writes what the server has room for, up to the
    // pace of a refill after a retake.
    void topUp();
    // Render thread: asks the client for a retake, and writes it over the old frames. While
    // the server's timing is not known: false if `mayWait`, else the client is asked with
    // nothing to take back.
    bool retakeIfAsked(bool mayWait);
    // Renders `frames` frames and writes them, the first at `offset` bytes from the write
    // index; false once the stream failed or the client's sound has ended.
    bool renderAndWrite(std::size_t frames, std::int64_t offset);
    // Writes `count` frames already rendered at `offset` bytes from the write index; false
    // once the stream failed.
    bool writeRendered(const float* frames, std::size_t count, std::int64_t offset);
    // What is written and not yet heard, as the server last told, carried forward by the
    // clock, in microseconds and in frames; -1 while it has not told.
    std::int64_t unheardUs() const;
    std::int64_t unheardFrames() const;
    // Render thread: keeps the server's latency after a write, for latencySeconds().
    void noteLatency();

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
    Client m_client;
    int m_rate = 0;
    std::mutex m_wakeMutex;   // wake() against the loop's end
    bool m_pulling = false;   // guarded by m_wakeMutex: the render thread runs the loop
    bool m_ended = false;     // render thread: the client's sound has ended; nothing more is written
    bool m_paced = false;     // render thread: the queue is refilled a piece at a time (retakes)
    std::atomic<bool> m_woken {false}; // wake() was called: a retake may be due
    double m_wokenAt = -1;             // render thread: when it first saw the wake
    bool m_refreshing = false; // render thread: inside the await() for the server's timing, where the write callback must not write (topUp())
    std::size_t m_marginFrames = 0;
    // Render thread: the stream's write index in frames; a retake's first piece, rendered
    // before it is written; the sizes of that piece and of a refill's.
    std::int64_t m_writeIndex = 0;
    std::vector<float> m_scratch;
    std::size_t m_firstPiece = 0;
    std::size_t m_piece = 0;
    // Render thread: seconds the last retakes took to write their first piece.
    std::array<double, 8> m_retakeCosts {};
    std::size_t m_retakes = 0;
    bool m_aheadTells = true; // the server's latency reports tell of stalls (see BufferPolicy)
    std::size_t m_leadIn = 0; // frames of silence still to write before the first rendered one
};
