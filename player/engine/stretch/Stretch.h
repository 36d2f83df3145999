#pragma once
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "player/engine/stretch/Continuation.h"
#include "player/engine/sources/FrameReader.h"
#include "player/engine/stretch/History.h"
#include "player/engine/stretch/Lane.h"

// Changes the speed of the looped stream and keeps its pitch: chooses which lane plays and
// fades between the source itself and the lanes. The lanes (Lane.h) do the stretching.
//
// At rate 1 exactly no lane is in the path and the output is the source itself, frame for
// frame. Going from 1 to another rate, a lane is started aligned to the frames just played
// (so it has real history rather than silence) and cross-faded in; going back to 1, the source
// is picked up where it best continues the lane's output (Continuation) and cross-faded in.
// Started at another rate with nothing played, the lane fades in from silence.
//
// Two lanes, the first for rates up to its maxRate(), the second beyond; crossing the bound,
// the other lane is started aligned where the output stands and cross-faded in, so a jump
// across it (10x to 0.1x) starts a stretcher afresh rather than asking one to change its ratio
// a hundredfold. In the engine the bound is kLaneBound and the first lane has Rubber Band's
// standard window, whose sound is the cleaner. The second has it too where the library loaded
// is mended; up to Rubber Band 3.1.2 the standard window reads past a buffer of its own at time
// ratios under 1/8 (valgrind shows it: tests/window_bound.sh), and the second lane has the
// short window. Every fade is kFadeFrames long, a raised cosine, so no switch clicks.
//
// Runs on the output's real-time thread (or a test's): once constructed it neither allocates
// nor blocks, as long as its reader does not and the rate stays within 0.1 to 10
// (tests/alloc_test.cpp). Frames are at the input's rate.
class Stretch {
public:
    static constexpr std::size_t kFadeFrames = 1024;
    // Output seconds that restart() may go back, at any rate: the source frames they stand for
    // are kept behind the readers.
    static constexpr double kRewindSeconds = 0.4;
    // The fastest rate of the engine's first lane.
    static constexpr double kLaneBound = 8;
    // The fastest rate played with the standard window with the Rubber Band loaded: kMaxRate
    // where the library is mended (StretchLane::standardWindowMended()), kLaneBound where not.
    static double standardWindowMaxRate();

    using Lanes = std::array<std::unique_ptr<Lane>, 2>;
    // Makes the two lanes, reading `history`.
    using LaneMaker = std::function<Lanes(History& history)>;

    // Rubber Band's lanes: the standard window up to kLaneBound, the short or standard beyond;
    // `channels` 1 for a source whose two sides are one channel, stretched once.
    explicit Stretch(FrameReader& source, int channels = 2);
    Stretch(FrameReader& source, const LaneMaker& makeLanes);
    ~Stretch();

    // Writes `frames` frames played at `rate`; fewer only once the source has ended.
    std::size_t render(float* out, std::size_t frames, double rate);

    // The source position the next output frame stands for.
    std::int64_t position() const;
    // Whether restart() at `rate` can run now: its lane is ready() (Lane.h).
    bool canRestart(double rate) const;
    // Starts over so that the next output frame is source frame `position`, played at
    // `rate`, with no fade from what was played before (the caller fades). `position` may lie
    // up to kRewindSeconds of output behind position() at any rate. Only when canRestart().
    void restart(std::int64_t position, double rate);

    // Which lane the output comes from now (for tests): true for the first.
    bool firstLane() const { return m_lane == m_lanes[0].get(); }
    // Source frames lost to a reader that ran too far ahead (for tests): 0.
    std::int64_t pushedOut() const { return m_history.pushedOut(); }

private:
    enum class Mode {
        Bypass,    // the source itself
        Stretch,   // the active lane's output only
        ToStretch, // fading from the source to the active lane
        ToBypass,  // fading from the active lane to the source
        Crossing,  // fading from the active lane to the incoming one
        FromSilence, // fading the active lane in: its first frames, with nothing played before
    };

    Lane& laneFor(double rate) const { return rate > m_lanes[0]->maxRate() ? *m_lanes[1] : *m_lanes[0]; }
    // The switch, if any, that `rate` asks for before the next chunk.
    void follow(double rate);
    std::size_t bypass(float* out, std::size_t frames);
    // Mixes `from` into `into`, from all `from` at the fade's start to all `into` at its end.
    void crossFade(float* into, const float* from, std::size_t frames);
    // Lets the history go behind the oldest reader.
    void trim();

    // Source frames by position: history behind the readers and the look-ahead they need.
    History m_history;
    Lanes m_lanes;
    Lane* m_lane = nullptr;     // the active lane
    Lane* m_incoming = nullptr; // while crossing: the lane faded in
    Mode m_mode = Mode::Bypass;
    bool m_started = false;
    std::size_t m_fadePos = 0;

    std::int64_t m_bypassPos = 0; // next source frame of the bypass path
    Continuation m_continuation;
    std::vector<float> m_scratch;
};
