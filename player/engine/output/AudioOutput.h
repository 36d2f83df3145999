#pragma once
#include <cstdint>

// A pull-model audio output of interleaved stereo float frames.
//
// Threads: open(), start(), close(), lost() and rate() are called from one thread only (the
// engine's worker). The client's callbacks may first run inside start(), on that thread (a
// sound server asks for its whole buffer before it starts playing), then on the backend's own
// thread, until close() returns; wherever they run, they must not lock, allocate, log, or call
// back into the output. latencySeconds(), dropouts(), bufferMs(), wake() and interrupt(): any
// thread.
class AudioOutput {
public:
    // What the output calls back, on its render thread.
    struct Client {
        void* user = nullptr;
        // Fills `frames` frames at `out`. False once the sound has ended for good (a stop's
        // fade is in): what follows is silence, and the output need not ask for more.
        bool (*render)(void* user, float* out, int frames) = nullptr;
        // An output that keeps a queue it can write over (a sound server's) asks, between
        // writes, how many of the newest frames to render again: of the `unheard` frames
        // written and not yet heard, the oldest `least` must stay. `timed`: the listener moves
        // on while the client renders (a server's clock), so the client keeps, beyond `least`,
        // what rendering the first new frames takes it. The output takes back as many as the
        // answer says, and renders them again from the first taken on: the first of them at
        // once, the rest as it would have rendered them. Null: never.
        // An output whose retaking() is true asks before each write, with `unheard` 0 where
        // nothing can be taken back: its client may leave a change, or a stop, for the next
        // ask to place. `restart` false: the output's machine is too slow just now to render
        // a change again, and a change but to 1x goes to the end of the queue; a stop is
        // still taken back.
        std::size_t (*retake)(void* user, std::size_t unheard, std::size_t least, bool timed, bool restart) = nullptr;
        // Right after a retake that took frames back, before any of them is rendered again:
        // the listener came so near them while the client got ready that the output can no
        // longer take the first `frames` back. The client renders as many as it can of them as
        // they were, its change or its stop after them, and answers how many; the output need
        // not write those again. `unheard`: what the output has queued beyond the listener now,
        // up to the end of what it had before the retake. Null: nothing is held.
        std::size_t (*hold)(void* user, std::size_t frames, std::size_t unheard) = nullptr;
    };

    // The most an output offers to retake, in ms of its frames: a client that retakes keeps
    // what it rendered this long (and what it stood for) to render it again.
    static constexpr int kRetakeReachMs = 400;

    // What open() came to.
    enum class Opened {
        Yes,
        NoServer,     // nothing to play to right now: no sound server answers, no device
        NotAnswering, // a server is there but did not answer in time, or interrupt() ended the wait
    };

    virtual ~AudioOutput() = default;

    // Gets ready to play: after it, rate() holds. Nothing is pulled yet. Unless Yes, the
    // caller tries again later.
    virtual Opened open(const Client& client) = 0;
    // Starts pulling, once the caller has sound ready for the first pulls. False when the
    // device cannot start after all; the caller closes and tries again later.
    virtual bool start() = 0;
    // Stops pulling and releases the device. Safe to call when not open.
    virtual void close() = 0;
    // True once the open device has gone away (server ended, device removed).
    virtual bool lost() = 0;
    // The device's rate; valid while open.
    virtual int rate() const = 0;
    // Seconds from a frame leaving the render callback to its being heard, as the output last
    // knew it: the sound server's and the device's buffers. 0 where unknown.
    virtual double latencySeconds() const { return 0; }
    // How often the sound server found nothing to play since open(), and the length of its
    // buffer now in ms; 0 where the output has no server between it and the device.
    virtual std::uint64_t dropouts() const { return 0; }
    virtual int bufferMs() const { return 0; }
    // A pending or later open() or start() gives up within a few milliseconds instead of
    // waiting out a server that does not answer, until interrupt(false). Lets the engine's
    // stop() return promptly whatever the worker is doing.
    virtual void interrupt(bool) {}
    // A retake may be due (the rate changed, or a stop began): an output that asks for them
    // asks at once rather than at its next write.
    virtual void wake() {}
    // While open, on the thread that opened it: the client's retake is asked before each
    // write, as Client::retake says.
    virtual bool retaking() const { return false; }
};
