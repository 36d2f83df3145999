#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "player/engine/output/AudioOutput.h"
#include "player/engine/output/BufferPolicy.h"
#include "player/engine/output/ServerCycle.h"

struct pa_stream;
class PulseLoop;

// What a stream's writer tells of itself, read by any thread.
struct PulseCounters {
    std::atomic<bool> lost {false};            // the stream failed
    std::atomic<std::uint64_t> latencyUs {0};  // the server's latency after the last write
    std::atomic<std::uint64_t> dropouts {0};   // times the server found the queue run dry
    std::atomic<int> bufferMs {0};             // the length asked of the server now
};

// The writer of one playback stream's queue in the server: renders what the server asks for
// and writes it. One of two kinds, chosen once, when the stream is made, by whether the client
// retakes (make()).
//
// Threads: inside PulseOutput::start() on the engine's worker (the server's first request, for
// the whole buffer), then only on the output's render thread, inside the turns of the main
// loop and between them, until the stream is closed.
class PulseQueue {
public:
    // A frame as the stream is made: two channels of 32-bit floats.
    static constexpr int kFrameBytes = 2 * sizeof(float);
    // `pipeWire`: the server is PipeWire's PulseAudio service, whose reports do not tell of
    // stalls (BufferPolicy) and whose graph does not give back what it read of the queue.
    static std::unique_ptr<PulseQueue> make(pa_stream* stream, int rate, const AudioOutput::Client& client, PulseCounters& counters,
        PulseLoop& loop, bool pipeWire);
    virtual ~PulseQueue() = default;

    // The length of the server's buffer to ask for at the start, in ms.
    virtual int startMs() const = 0;
    // The render thread has taken the stream over from start().
    virtual void playing() {}
    // The server asks for more (its write callback).
    virtual void requested() = 0;
    // The server found the queue run dry.
    void underflowed();
    // The server's timing was reported.
    virtual void timed() {}
    // Once a turn of the render thread's loop, after the loop dispatched what was due.
    virtual void turned() { requested(); }
    // Whether the next turn must not wait: there is more to write at once.
    virtual bool refilling() const { return false; }
    // Any thread: a retake may be due.
    virtual void wake() {}
    bool ended() const { return m_ended; }
    std::size_t framesFor(int ms) const { return std::size_t(std::int64_t(m_rate) * ms / 1000); }
    std::uint32_t bytesFor(int ms) const { return std::uint32_t(framesFor(ms) * kFrameBytes); }

protected:
    PulseQueue(pa_stream* stream, int rate, const AudioOutput::Client& client, PulseCounters& counters);
    virtual void strained() {}

    // Renders `frames` frames straight into the server's memory and writes them, the first at
    // `offset` bytes from the write index; false once the stream failed or the client's sound
    // has ended.
    bool renderAndWrite(std::size_t frames, std::int64_t offset);
    // Writes `count` frames the caller rendered at `offset` bytes from the write index; false
    // once the stream failed.
    bool writeRendered(const float* frames, std::size_t count, std::int64_t offset);
    // What is written and not yet heard, as the server last told, carried forward by the
    // clock, in microseconds and in frames; -1 while it has not told.
    std::int64_t unheardUs() const;
    std::int64_t unheardFrames() const;
    // Keeps the server's latency after a write, for latencySeconds().
    void noteLatency();
    std::size_t writable() const;

    pa_stream* const m_stream;
    const int m_rate;
    const AudioOutput::Client m_client;
    PulseCounters& m_counters;
    bool m_ended = false;      // the client's sound has ended; nothing more is written
    std::int64_t m_writeIndex = 0; // the stream's write index, in frames
    std::size_t m_leadIn;      // frames of silence still to write before the first rendered one
};

// A queue that grows on a machine seen to stall (BufferPolicy), for a client that does not
// retake (MIDI): a rate change is heard after the whole buffer, so it is kept as short as the
// machine allows.
class GrowingQueue final : public PulseQueue {
public:
    GrowingQueue(pa_stream* stream, int rate, const AudioOutput::Client& client, PulseCounters& counters, bool aheadTells);
    int startMs() const override { return m_policy.ms(); }
    void requested() override;

private:
    void strained() override;
    // Asks the server for a buffer of `ms` when the policy changed it.
    void resize(int ms);
    BufferPolicy m_policy;
};

// A deep queue, for stalls of 100 ms, for a client that retakes: a change is heard sooner all
// the same. Between writes, and at once on wake(), the client may take back what is queued
// from kMarginMs ahead of the listener on (PulseAudio's sink rewinds what it had mixed of it).
// The new frames go over the old in one write that ends the queue there, and the queue is then
// refilled a piece at a time, as the server asks: an arrow held, a change every 80 ms, renders
// little more than what is heard, and each change takes back only what was written since the
// one before.
class RetakingQueue final : public PulseQueue {
public:
    static constexpr int kQueueMs = 300;
    // What a retake leaves of the queue, beyond what the client takes to render. PulseAudio
    // rewinds its sink, but only so far: on the tests' null sink, with a recorder on its
    // monitor at 20 ms, frames up to 20 ms ahead of the listener were now and then heard as
    // they had been, the new ones after them, a click. PipeWire's service can only write over
    // what its graph has not read of the queue yet: see keptFrames().
    static constexpr int kMarginMs = 25;
    // The longest cycle a stream on PipeWire asks its graph for (PulseOutput::start()); it is
    // assumed until the server's reports tell the cycle the graph runs (PipeWire rounds it
    // down to a power of two frames: 512 at 48 kHz).
    static constexpr int kCycleMs = 20;
    // A wake this soon after the last retake waits until this long after it, and the retake
    // then takes the newest rate: a key repeating every 30 to 40 ms costs a retake every
    // other step. Rendering every one again cost the render thread more than it had (a fresh
    // stretcher each time: at 4x about 15 ms of a core for every 30 ms heard), and the
    // server's queue ran dry. Until then the queue is refilled at the rate rendered so far,
    // which the retake takes back. A stop put that soon after a change waits as long.
    static constexpr double kRetakeSpacing = 0.06;
    // A retake that took longer than this from the ask to its write (twice the 15 to 20 ms one
    // takes here) tells a machine slowed down: another guest of the host, a busy
    // loop on every core. For kSlowSeconds then a change is not rendered again but goes to the
    // end of the queue, heard after it, as it comes; a stop is still taken back. Retakes spun
    // on (an arrow held) under a slowdown of half the machine left the server's queue short
    // after each, while its requests and the render thread both lagged, and it ran dry, where
    // steady playback under the same load stayed clean.
    static constexpr double kSlowRetake = 0.04;
    static constexpr double kSlowSeconds = 1;
    // The server may hold a little more than the length asked; all of it can be retaken.
    static_assert(kQueueMs + 50 <= AudioOutput::kRetakeReachMs, "a retake reaches over the whole queue");

    RetakingQueue(pa_stream* stream, int rate, const AudioOutput::Client& client, PulseCounters& counters, PulseLoop& loop, bool rewinds);
    int startMs() const override { return kQueueMs; }
    // What changed while start() filled the queue is asked for at the first turn.
    void playing() override
    {
        m_paced = true;
        m_woken.store(true, std::memory_order_release);
    }
    void requested() override;
    void turned() override;
    bool refilling() const override;
    void wake() override { m_woken.store(true, std::memory_order_release); }
    void timed() override;

private:
    // Asks the client for a retake and writes its first piece over the old frames. While the
    // server's timing is not known: false if `mayWait`, else the client is asked with nothing
    // to take back.
    bool retakeIfAsked(bool mayWait);
    // A wake now waits for the spacing after the last retake.
    bool spacing() const;
    // What a retake leaves before its first new frame, counted from the listener. Where the
    // server cannot take back what it read ahead of the listener, that too, what it read since
    // its last report, and two of its cycles: the report can lag its reader by a cycle, and
    // another may start before the write lands.
    std::size_t keptFrames(std::int64_t unheard) const;

    PulseLoop& m_loop;
    const bool m_rewinds;           // the server takes back what it read ahead of the listener
    ServerCycle m_cycle;            // where it does not: its graph's cycle
    const std::size_t m_marginFrames;
    const std::size_t m_firstPiece; // what a retake renders before it writes anything
    const std::size_t m_piece;      // what a refill writes at each ask
    std::vector<float> m_scratch;   // a retake's first piece, and what it holds before it
    bool m_paced = false;           // the queue is refilled a piece at a time (from playing())
    std::atomic<bool> m_woken {false}; // wake() was called: a retake may be due
    double m_wokenAt = -1;             // when the render thread first saw the wake
    double m_spacedUntil = 0;          // no retake after a wake before this (secondsNow())
    double m_slowUntil = 0;            // no change rendered again before this (kSlowRetake)
    // Inside turned()'s wait for the server's timing, which runs the main loop: the server's
    // requests dispatched meanwhile call requested(), which must not write there, where the
    // retake about to be made writes.
    bool m_refreshing = false;
};
