#pragma once
#include <cstddef>
#include <cstdint>

// One way from source frames to frames played at a rate, as the stretch stage's fade machine
// (Stretch) sees it: in the engine a Rubber Band stretcher (StretchLane), in tests a fake
// whose output is known frame for frame. A lane reads the source by absolute position from
// the history the stretch stage keeps for all its readers.
//
// The thread of its owner (the output's real-time thread in the engine). Once constructed,
// no call allocates or blocks beyond the history's own input, at rates from 0.1 to 10.
class Lane {
public:
    virtual ~Lane() = default;

    // The fastest rate it plays; a faster request plays at this one.
    virtual double maxRate() const = 0;
    // Whether start() and startAligned() can run now without allocating or blocking. While
    // not, the caller plays on as it is and asks again later.
    virtual bool ready() const { return true; }
    // Starts afresh so that its first output frame is source frame `position`, primed with
    // the real frames before it rather than silence. Only when ready().
    virtual void start(std::int64_t position, double rate) = 0;
    // Starts afresh so that its first output frame continues the source at `position` as
    // closely as its output allows: a fade from the source into it then does not cancel.
    virtual void startAligned(std::int64_t position, double rate) = 0;
    // Writes `frames` interleaved stereo frames played at `rate`; fewer only once the source
    // has ended.
    virtual std::size_t render(float* out, std::size_t frames, double rate) = 0;
    // The source position its next output frame stands for.
    virtual std::int64_t position() const = 0;
    // The oldest source frame it still reads: the history behind it may go.
    virtual std::int64_t oldestRead() const = 0;
    // The rate it plays at now: the last one asked, limited to maxRate().
    virtual double rate() const = 0;
};
