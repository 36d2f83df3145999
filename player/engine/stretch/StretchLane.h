#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "player/engine/stretch/History.h"
#include "player/engine/stretch/Lane.h"

namespace RubberBand {
class RubberBandStretcher;
}

// One Rubber Band stretcher (the finer engine, in real-time mode) and everything about
// feeding it from the history: the start on real sound, the start delay dropped, the rate, and
// output aligned to a given stretch of the source. The stretcher is fed continuously, seams
// included, and starts afresh only when the lane does.
//
// Starting afresh takes a stretcher that was reset beforehand: Rubber Band 3.2 and later free
// and allocate in reset() (its bin classifier's queue), which the render thread must not do.
// So a lane keeps kStretchers of them: the one playing, and the others reset by a thread of the
// lane's own (the refresher) as soon as the render thread hands them over. Each stretcher's
// state says whose it is; the render thread takes a Fresh one and hands back a Used one, the
// refresher turns Used into Fresh, and neither touches a stretcher the other holds.
//
// Threads and allocation: as Lane; ready() says whether a start can be made now. Frames are
// at the source's rate.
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
    // Whether the Rubber Band loaded has the standard window's over-read at time ratios under
    // 1/8 mended (3.1.3 and later). Told by what the library exports, as no call before 3.3
    // says its version: 3.3's getProcessSizeLimit(), the first function added since the mend.
    // So 3.1.3 to 3.2 count as not mended.
    static bool standardWindowMended();
    // Source frames a stretcher may hold, fed but not yet come out, at `sampleRate`.
    static std::size_t holds(int sampleRate);
    // Most frames handed to or taken from the stretcher at once; its buffers are sized for it.
    static constexpr std::size_t kMaxFeed = 4096;
    // Stretchers per lane: the one playing, and two reset ahead, so that a second start
    // within the refresher's wake-up still finds one.
    static constexpr int kStretchers = 3;

    // `channels` 1 stretches the mean of the history's two sides once and puts it out on both;
    // 2 stretches each side.
    StretchLane(History& history, Window window, double maxRate, int channels = 2);
    ~StretchLane() override;

    double maxRate() const override { return m_maxRate; }
    // False only while the refresher has not yet reset a stretcher handed back (a run of
    // starts faster than its wake-up, on a machine that holds it off).
    bool ready() const override;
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
    enum class Owner {
        Fresh,   // reset, waiting for a start: the render thread's to take
        Playing, // the render thread's
        Used,    // handed back: the refresher's to reset
    };
    struct Slot {
        std::unique_ptr<RubberBand::RubberBandStretcher> stretcher;
        std::atomic<Owner> owner {Owner::Fresh};
    };

    // A slot whose stretcher is Fresh, or -1.
    int freshSlot() const;
    // Runs sound through a new stretcher once, then resets it.
    void warmUp(RubberBand::RubberBandStretcher& stretcher);
    // The refresher's loop: resets every Used stretcher, then sleeps until woken.
    void refresh();
    // The stretcher's own output, the start delay dropped.
    std::size_t produce(float* out, std::size_t frames, double rate);
    void feed(std::int64_t from, std::size_t frames, bool final);

    History& m_history;
    std::array<Slot, kStretchers> m_slots;
    int m_playing = 0; // the slot of m_stretcher
    RubberBand::RubberBandStretcher* m_stretcher = nullptr;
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

    std::atomic<unsigned> m_handedBack {0}; // counts hand-overs; the refresher waits on it
    std::atomic<bool> m_quit {false};
    std::thread m_refresher;
};
