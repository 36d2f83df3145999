#pragma once
#include <memory>
#include <vector>

#include "player/engine/FrameReader.h"

namespace RubberBand {
class RubberBandStretcher;
}

// Changes the speed of the looped stream and keeps its pitch, with Rubber Band in real-time
// mode. The stretcher is fed continuously, seams included, and is never reset while it runs.
//
// At rate 1 exactly the stretcher is out of the path and the output is the source itself,
// frame for frame. Going from 1 to another rate, the stretcher is started on the frames just
// played (so it has real history rather than silence) and cross-faded in; going back to 1,
// the source is picked up where the stretched output stands and cross-faded in. Each fade is
// kFadeFrames long, so neither switch clicks.
//
// Runs on the output's real-time thread (or a test's): once constructed it neither allocates
// nor blocks, as long as its reader does not. Frames are at the input's rate.
class Stretch {
public:
    static constexpr std::size_t kFadeFrames = 1024;
    static constexpr std::size_t kHistoryFrames = 1 << 14;
    // Going back to 1, the source is matched against this much of the last output, within
    // this many frames of where the stretcher's bookkeeping puts it.
    static constexpr std::size_t kMatchFrames = 512;
    static constexpr std::int64_t kMatchSearch = 1024;

    explicit Stretch(FrameReader& source);
    ~Stretch();

    // Writes `frames` frames played at `rate`; fewer only once the source has ended.
    std::size_t render(float* out, std::size_t frames, double rate);

private:
    enum class Mode {
        Bypass,    // the source itself
        Stretch,   // the stretcher's output only
        ToStretch, // fading from the source to the stretcher
        ToBypass,  // fading from the stretcher to the source
    };

    // Makes the source frames up to absolute position `end` available; false if the source
    // ended first (what it had is still there).
    bool fill(std::int64_t end);
    const float* at(std::int64_t position) const;
    void trim();
    std::size_t bypass(float* out, std::size_t frames);
    void startStretcher(std::int64_t position, double rate);
    // Starts the stretcher a little before `position` and keeps its output from the frame
    // that best continues the source at `position`, so that the fade does not cancel.
    void startAligned(std::int64_t position, double rate);
    // Stretched output: what startAligned() rendered ahead first, then the stretcher's.
    std::size_t stretched(float* out, std::size_t frames, double rate);
    std::size_t produce(float* out, std::size_t frames, double rate);
    void feed(std::int64_t from, std::size_t frames, bool final);
    void remember(const float* out, std::size_t frames);
    // The source position whose preceding frames best match the last output, near `guess`.
    std::int64_t matchSource(std::int64_t guess);

    FrameReader& m_source;
    std::unique_ptr<RubberBand::RubberBandStretcher> m_stretcher;
    Mode m_mode = Mode::Bypass;
    bool m_started = false;
    std::size_t m_fadePos = 0;

    // Source frames from absolute position m_bufferStart on, history behind the readers and
    // the look-ahead they need.
    std::vector<float> m_buffer;
    std::int64_t m_bufferStart = 0;
    bool m_sourceEnded = false;

    std::int64_t m_bypassPos = 0;  // next source frame of the bypass path
    std::int64_t m_feedPos = 0;    // next source frame to feed the stretcher
    double m_stretchedPos = 0;     // source position of the stretcher's next output frame
    std::size_t m_discard = 0;     // stretcher output still owed to its start delay
    double m_ratio = 1;            // time ratio the stretcher runs at
    bool m_fedFinal = false;

    std::vector<float> m_ahead;  // stretched output rendered ahead, from m_aheadPos on
    std::size_t m_aheadPos = 0;  // in frames
    std::vector<float> m_recent; // the last kMatchFrames output frames, left plus right
    std::vector<float> m_planar[2];
    std::vector<float> m_scratch;
};
