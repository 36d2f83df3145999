#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "player/engine/output/Rendered.h"
#include "player/engine/output/Renderer.h"

// What the output's real-time thread does with the engine's frames: renders them, renders
// again what an output with a queue takes back (a retake), crosses from the taken-back frames
// to their new rendering, and fades the sound out on a stop. It knows no thread and no clock:
// the engine's callbacks hand it the rate and the stop that the caller's thread put, and the
// output's latency, and it tells its Listener where each change and each stop's fade begins.
//
// Its phase, in the order a play goes through them:
//   Playing     frames as rendered, crossing from taken-back ones after a change's retake
//   StopPlaced  the stop's fade begins at the next frame rendered (an output without retakes,
//               or one whose queue held too little to take back)
//   FadingOld   the stop's fade runs over taken-back frames: the old frames again, fading
//   Fading      the stop's fade runs over frames rendered afresh
//   Silent      the fade is over: silence until reset()
//
// Threads: open() allocates and reset() resets, while no device pulls (the engine's worker, or
// play() before it starts one); render(), retake() and hold() run on the output's thread, or a
// test's, and none of them allocates, locks or waits. rendered() and retakes(): any thread.
class Feed {
public:
    // Length of the fade that a stop puts on the sound, in device frames (4 ms at 48 kHz), a
    // raised cosine: with the margin a retake keeps ahead of the listener, a stop is silent
    // within 30 ms. A linear fade as short would end on a corner, a faint click.
    static constexpr std::size_t kFadeOutFrames = 192;
    // Length of the fade from taken-back frames to their new rendering, in device frames
    // (21 ms at 48 kHz): over half as long, a change across the two lanes' bound (8x), from one
    // window's rendering of a tone to the other's, put a faint click above 1.5 kHz.
    static constexpr std::size_t kRetakeFadeFrames = 1024;
    // How far either side of where it belongs a retake's new rendering may start, so that it
    // continues the old one in phase (device frames): a fade between two copies of a tone out
    // of phase cancels.
    static constexpr std::size_t kRetakeSearch = 512;

    enum class Phase { Playing, StopPlaced, FadingOld, Fading, Silent };

    // Told on the output's thread where the sound changes, as rendered-frame counts; `ahead`:
    // seconds from now until that frame is heard, as the output knows it.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void changeAt(std::uint64_t frame, double rate, double ahead) = 0;
        virtual void stopAt(std::uint64_t frame, double ahead) = 0;
    };

    explicit Feed(Listener& listener) : m_listener(listener) {}

    // A device of `deviceRate` opens on `renderer`, whose input runs at `sourceRate`: keeps
    // AudioOutput::kRetakeReachMs of frames, forgets what was rendered before, and numbers the
    // next frame `next`. `retaking`: the output asks for retakes before each write, and a
    // change or a stop waits for the next ask to place it.
    void open(Renderer& renderer, int deviceRate, int sourceRate, bool retaking, std::uint64_t next);
    // A play begins: Playing, no crossing under way.
    void reset();
    // Media is unloaded: the frames are counted from 0 again, and the retakes.
    void forget();

    // Fills `frames` frames at `out` as the output pulls them: `rate` and `stop` as the caller
    // put them, `latency` the output's seconds from rendered to heard. False once Silent.
    bool render(float* out, std::size_t frames, double rate, bool stop, double latency);
    // An output's ask (AudioOutput::Client::retake), with `rate`, `stop` and `latency` as for
    // render(): how many of the newest frames it takes back, 0 when nothing is due. A change
    // to a rate but 1x keeps `lead` frames more than `least`: what its first frames take to
    // render.
    std::size_t retake(std::size_t unheard, std::size_t least, std::size_t lead, double rate, bool stop, double latency);
    // Right after a retake that took frames back, before they are rendered again (an output's
    // ask, AudioOutput::Client::hold): the first `frames` of them are rendered as they were,
    // the crossing or the stop's fade after them, as many as the taken-back frames leave room
    // for; how many. The change is heard a little later, instead of breaking in where the
    // output could no longer take the old frames back; the Listener is told it again, where
    // it now begins, with `unheard` the output's queue beyond the listener now.
    std::size_t hold(std::size_t frames, std::size_t unheard);

    Phase phase() const { return m_phase; }
    // Frames rendered since the number open() gave, less those taken back.
    std::uint64_t rendered() const { return m_rendered.load(std::memory_order_acquire); }
    std::uint64_t retakes() const { return m_retakes.load(std::memory_order_relaxed); }

private:
    void changeAt(std::uint64_t frame, double rate, double ahead);
    // A retake's new rendering at `rate`, from `from` on, aligned to the old frames there.
    void renderAgain(std::uint64_t from, double rate);
    // Multiplies the fade's gain into `frames` frames from its current point; Silent at its end.
    void fade(float* out, std::size_t frames);
    // Copies `frames` taken-back frames as they were rendered, from frame `first` on.
    void copyOld(float* out, std::uint64_t first, std::size_t frames) const;

    Listener& m_listener;
    std::atomic<std::uint64_t> m_rendered {0};
    std::atomic<std::uint64_t> m_retakes {0};

    // The opener's while no device pulls, then the output thread's.
    Renderer* m_renderer = nullptr;
    Rendered m_recent;               // what was rendered lately, to retake
    int m_deviceRate = 0;
    double m_sourceStep = 1;         // input frames per device frame at 1x
    bool m_retaking = false;
    Phase m_phase = Phase::Playing;
    std::size_t m_faded = 0;         // frames of the stop's fade done
    double m_renderRate = -1;        // the rate rendered now; behind retakes, kept until an
                                     // ask places a change
    std::size_t m_crossLeft = 0;     // frames of a retake's crossing still to go
    std::size_t m_heldLeft = 0;      // taken-back frames still to render as they were (hold())
    std::size_t m_holdRoom = 0;      // the most hold() may keep of the last retake's frames
    std::size_t m_taken = 0;         // how many the last retake took back
    std::vector<float> m_aligned;    // a retake's first frames, rendered ahead to be aligned
    std::size_t m_alignedPos = 0;    // in frames; played from here up to its end
    std::vector<float> m_reference;  // the old frames a retake's new rendering is aligned to
};
