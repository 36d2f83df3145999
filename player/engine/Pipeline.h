#pragma once
#include <memory>

#include "player/engine/LoopSource.h"
#include "player/engine/Resampler.h"
#include "player/engine/Stretch.h"

// Loaded media to device frames: source -> loop -> stretch (or the source's own tempo) ->
// resample to the device's rate. Deterministic and single-threaded: the engine's worker
// drives it, and tests drive it directly.
class Pipeline {
public:
    explicit Pipeline(std::unique_ptr<Source> source);

    int sourceRate() const { return m_loop.sampleRate(); }
    // The device's rate. A change rebuilds the resampler only.
    void setOutputRate(int rate);
    void setRepeatCount(std::int64_t count) { m_loop.setRepeatCount(count); }

    // Writes `frames` interleaved stereo frames at the device's rate, played at `rate`.
    // Fewer only once the loop has ended.
    std::size_t render(float* out, std::size_t frames, double rate);

    LoopSource& loop() { return m_loop; }

private:
    LoopSource m_loop;
    Stretch m_stretch;
    std::unique_ptr<Resampler> m_resampler;
    std::vector<float> m_scratch;
};
