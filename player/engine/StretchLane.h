#pragma once
#include <memory>
#include <vector>

#include "player/engine/History.h"
#include "player/engine/Lane.h"

namespace RubberBand {
class RubberBandStretcher;
}

// One Rubber Band stretcher (the finer engine, in real-time mode) and everything about
// feeding it from the history: the start on real sound, the start delay dropped, the rate, and
// output aligned to a given stretch of the source. The stretcher is fed continuously, seams
// included, and reset only when the lane starts afresh.
//
// Threads and allocation: as Lane. Frames are at the source's rate.
class StretchLane : public Lane {
public:
    enum class Window {
        // The library's standard window: the cleaner sound (a chord keeps its purity, a click
        // its width).
        Standard,
        // The short window: rougher, but sound at every time ratio (see Stretch).
        Short,
    };
    // The stretcher's options for `window`: the one place the engine's Rubber Band set-up is
    // written, so that the valgrind probe of its windows runs what the engine runs.
    static int options(Window window);
    // Source frames a stretcher may hold, fed but not yet come out, at `sampleRate`.
    static std::size_t holds(int sampleRate);
    // Most frames handed to or taken from the stretcher at once; its buffers are sized for it.
    static constexpr std::size_t kMaxFeed = 4096;

    // `channels` 1 stretches the mean of the history's two sides once and puts it out on both;
    // 2 stretches each side.
    StretchLane(History& history, Window window, double maxRate, int channels = 2);
    ~StretchLane() override;

    double maxRate() const override { return m_maxRate; }
    void start(std::int64_t position, double rate) override;
    void startAligned(std::int64_t position, double rate) override;
    std::size_t render(float* out, std::size_t frames, double rate) override;
    std::int64_t position() const override;
    // What it feeds next, or, should the stretcher hold more than the history keeps behind
    // it, the position its output stands for: a fade to the source or the other lane reads
    // there.
    std::int64_t oldestRead() const override { return std::min(m_feedPos, position()); }
    double rate() const override { return m_rate; }
    int channels() const { return m_channels; }

private:
    // The stretcher's own output, the start delay dropped.
    std::size_t produce(float* out, std::size_t frames, double rate);
    void feed(std::int64_t from, std::size_t frames, bool final);

    History& m_history;
    std::unique_ptr<RubberBand::RubberBandStretcher> m_stretcher;
    const double m_maxRate;
    const int m_channels;
    std::int64_t m_feedPos = 0;  // next source frame to feed
    double m_stretchedPos = 0;   // source position of the stretcher's next output frame
    std::size_t m_discard = 0;   // output still owed to the start delay
    double m_rate = 1;           // Rubber Band's time ratio is its inverse
    bool m_fedFinal = false;
    std::vector<float> m_ahead;  // output rendered ahead by startAligned(), from m_aheadPos on
    std::size_t m_aheadPos = 0;  // in frames
    std::vector<float> m_planar[2];
    std::vector<float> m_fed; // interleaved, what feed() takes from the history
};
