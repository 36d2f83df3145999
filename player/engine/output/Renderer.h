#pragma once
#include <cstddef>
#include <cstdint>

// Device frames played at a rate, that can be rendered again from an earlier point: what the
// output's side of the engine (Feed) pulls. The engine's is the Pipeline; tests hand in a
// stand-in whose frames tell what they stood for.
//
// Called on one thread at a time (the output's, or a test's); no call allocates or blocks.
class Renderer {
public:
    virtual ~Renderer() = default;
    // Writes `frames` interleaved stereo frames played at `rate`; fewer only once the input has
    // ended.
    virtual std::size_t render(float* out, std::size_t frames, double rate) = 0;
    // The input position the next frame stands for, at `rate`.
    virtual std::int64_t position(double rate) const = 0;
    // Whether restart() at `rate` can run now, without allocating or blocking. A renderer
    // may be unable for a while after the last restart (a stretcher still being reset).
    virtual bool canRestart(double) const { return true; }
    // Starts over at input position `position` (as position() gave it, within what the
    // renderer keeps behind it), played at `rate`, with no fade. Only when canRestart().
    virtual void restart(std::int64_t position, double rate) = 0;
};
