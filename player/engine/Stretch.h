#pragma once
#include <limits>
#include <memory>
#include <vector>

#include "player/engine/FrameReader.h"
#include "player/engine/History.h"

namespace RubberBand {
class RubberBandStretcher;
}

// Changes the speed of the looped stream and keeps its pitch, with Rubber Band's finer engine
// in real-time mode. A stretcher is fed continuously, seams included, and is never reset while
// it plays.
//
// At rate 1 exactly the stretcher is out of the path and the output is the source itself,
// frame for frame. Going from 1 to another rate, a stretcher is started on the frames just
// played (so it has real history rather than silence) and cross-faded in; going back to 1,
// the source is picked up where the stretched output stands and cross-faded in. Each fade is
// kFadeFrames long, so neither switch clicks.
//
// Two stretchers ("lanes"): one with the library's standard window, whose sound is the
// cleaner (a chord keeps its purity, a click its width), for rates up to
// kStandardWindowMaxRate; one with the short window beyond, since Rubber Band 3.1.2 reads past
// a buffer of its own with the standard window at time ratios under 1/8 (valgrind shows it:
// tests/window_bound.sh). Crossing the bound, the other lane is started where the output
// stands, aligned the same way, and cross-faded in.
//
// Runs on the output's real-time thread (or a test's): once constructed it neither allocates
// nor blocks, as long as its reader does not and the rate stays within 0.1 to 10
// (tests/alloc_test.cpp). Frames are at the input's rate.
class Stretch {
public:
    static constexpr std::size_t kFadeFrames = 1024;
    static constexpr std::size_t kHistoryFrames = 1 << 14;
    // Going back to 1, the source is matched against this much of the last output, within
    // this many frames of where the stretcher's bookkeeping puts it.
    static constexpr std::size_t kMatchFrames = 512;
    static constexpr std::int64_t kMatchSearch = 1024;
    // Fastest rate played with the standard window.
    static constexpr double kStandardWindowMaxRate = 8;

    explicit Stretch(FrameReader& source);
    ~Stretch();

    // Writes `frames` frames played at `rate`; fewer only once the source has ended.
    std::size_t render(float* out, std::size_t frames, double rate);

    // Which window the output comes from now (for tests): true for the standard one.
    bool standardWindow() const { return m_lane == &m_lanes[0]; }

private:
    enum class Mode {
        Bypass,    // the source itself
        Stretch,   // the active lane's output only
        ToStretch, // fading from the source to the active lane
        ToBypass,  // fading from the active lane to the source
        Crossing,  // fading from the active lane to the incoming one
    };

    struct Lane {
        std::unique_ptr<RubberBand::RubberBandStretcher> stretcher;
        double maxRate = std::numeric_limits<double>::infinity(); // faster rates play at this one
        std::int64_t feedPos = 0;  // next source frame to feed
        double stretchedPos = 0;   // source position of the next output frame
        std::size_t discard = 0;   // output still owed to the start delay
        double rate = 1;           // rate it runs at; Rubber Band's time ratio is its inverse
        bool fedFinal = false;
        std::vector<float> ahead;  // output rendered ahead by startAligned(), from aheadPos on
        std::size_t aheadPos = 0;  // in frames
    };

    void trim();
    std::size_t bypass(float* out, std::size_t frames);
    Lane& laneFor(double rate) { return rate > kStandardWindowMaxRate ? m_lanes[1] : m_lanes[0]; }
    void startStretcher(Lane& lane, std::int64_t position, double rate);
    // Starts `lane` a little before `position` and keeps its output from the frame that best
    // continues the source at `position`, so that a fade does not cancel.
    void startAligned(Lane& lane, std::int64_t position, double rate);
    // A lane's output: what startAligned() rendered ahead first, then the stretcher's.
    std::size_t stretched(Lane& lane, float* out, std::size_t frames, double rate);
    std::size_t produce(Lane& lane, float* out, std::size_t frames, double rate);
    void feed(Lane& lane, std::int64_t from, std::size_t frames, bool final);
    // The source position where the active lane's output stands.
    std::int64_t stretchedSourcePosition() const;
    void remember(const float* out, std::size_t frames);
    // The source position whose preceding frames best match the last output, near `guess`.
    std::int64_t matchSource(std::int64_t guess);
    // Mixes `from` into `into`, from all `from` at the fade's start to all `into` at its end.
    void crossFade(float* into, const float* from, std::size_t frames);

    // Source frames by position: history behind the readers and the look-ahead they need.
    History m_history;
    Lane m_lanes[2]; // standard window, short window
    Lane* m_lane = &m_lanes[0];     // the active lane
    Lane* m_incoming = &m_lanes[1]; // while crossing: the lane faded in
    Mode m_mode = Mode::Bypass;
    bool m_started = false;
    std::size_t m_fadePos = 0;

    std::int64_t m_bypassPos = 0; // next source frame of the bypass path
    std::vector<float> m_recent;  // the last kMatchFrames output frames
    std::vector<float> m_planar[2];
    std::vector<float> m_scratch;
};
