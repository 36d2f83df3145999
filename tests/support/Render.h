#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

// Driving a stage or a whole pipeline as a device would: many short calls in a row. A stage is
// anything with the stages' `std::size_t render(float* out, std::size_t frames, double rate)`
// (interleaved stereo, returning the frames it wrote).
namespace measure {

// The tests' usual call: 256 frames, a short device period (5.8 ms at 44.1 kHz), so that a
// render crosses the stages' own block boundaries at many offsets.
constexpr std::size_t kBlockFrames = 256;

// `frames` frames of `stage` at `rate`, asked for `block` frames at a time. Shorter when the
// stage stops giving (a repeat count reached): the frames it gave, never padding.
template <typename Stage>
std::vector<float> renderBlocks(Stage& stage, std::size_t frames, double rate, std::size_t block = kBlockFrames)
{
    std::vector<float> out(frames * 2);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t got = stage.render(out.data() + 2 * done, std::min(block, frames - done), rate);
        if (got == 0)
            break;
        done += got;
    }
    out.resize(done * 2);
    return out;
}

// The same work with the output thrown away, block by block into one buffer: for measuring
// what rendering costs (time, memory, a checker's findings) without holding what it made.
// Returns the frames rendered.
template <typename Stage>
std::size_t renderDiscarding(Stage& stage, std::size_t frames, double rate, std::size_t block = kBlockFrames)
{
    std::vector<float> out(block * 2);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t got = stage.render(out.data(), std::min(block, frames - done), rate);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

}
