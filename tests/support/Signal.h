#pragma once
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "player/engine/sources/OpenMedia.h"
#include "player/engine/sources/LoopSource.h"
#include "player/engine/Pipeline.h"

// Measurements on interleaved stereo float audio, and the fixtures they run on.
namespace measure {

std::string fixture(const std::string& name);

// The engine's stages for sampled media on one thread, without reading ahead: what the device
// would hear.
struct Chain {
    explicit Chain(std::unique_ptr<Source> source)
        : route(Pipeline::stretchRoute(source->channels())), loop(std::move(source)), pipeline(loop, route)
    {
    }
    // Null when `path` does not open as sampled media.
    static std::unique_ptr<Chain> open(const std::string& path);
    Pipeline::Route route;
    LoopSource loop;
    Pipeline pipeline;
};

// An endless in-code signal, as a stage's input: a sum of cosines (a chord), and optionally a
// click (one sample of `click`) every `clickEvery` frames.
class ToneReader : public FrameReader {
public:
    ToneReader(int sampleRate, std::vector<double> frequencies, double amplitude, std::size_t clickEvery = 0, float click = 0.9f)
        : m_rate(sampleRate), m_frequencies(std::move(frequencies)), m_amplitude(amplitude), m_clickEvery(clickEvery), m_click(click)
    {
    }
    std::size_t read(float* out, std::size_t frames) override;
    int sampleRate() const override { return m_rate; }
    std::int64_t framesRead() const { return m_position; }

private:
    int m_rate;
    std::vector<double> m_frequencies;
    double m_amplitude;
    std::size_t m_clickEvery;
    float m_click;
    std::int64_t m_position = 0;
};

// The whole first pass of a file, as the source decodes it.
std::vector<float> decodePass(const std::string& path);

// `frames` frames of `path` through the pipeline at `rate`, output at `outputRate` (0: the
// source's own rate), by the route the engine takes for its kind, in blocks of kBlockFrames
// (Render.h). Empty when the file does not open; shorter when the loop ends.
std::vector<float> render(const std::string& path, double rate, std::size_t frames, int outputRate = 0);

// Largest difference between neighbouring samples of the left channel, from frame `from` on.
double maxStep(const std::vector<float>& audio, std::size_t from = 0);
// RMS over windows of `window` samples, taking every `stride`th sample of `x` (2: the left
// channel of interleaved stereo).
template <typename Sample>
std::vector<double> windowRms(std::span<const Sample> x, std::size_t window, std::size_t stride = 1)
{
    std::vector<double> result;
    for (std::size_t start = 0; (start + window - 1) * stride < x.size(); start += window) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i)
            sum += double(x[i * stride]) * x[i * stride];
        result.push_back(std::sqrt(sum / double(window)));
    }
    return result;
}
// RMS of the left channel over windows of `window` frames, from frame `from` on.
std::vector<double> windowRms(const std::vector<float>& audio, std::size_t window, std::size_t from = 0);
// Frequency of a tone on the left channel, from its interpolated rising zero crossings.
double frequency(const std::vector<float>& audio, int sampleRate, std::size_t from = 0);
double cents(double measured, double expected);
double median(std::vector<double> values);

// Where notes begin, in frames of the left channel: the level (RMS over windows of `window`
// frames) rises past a third of the loudest window's after it has stayed below `quiet` of it
// for `quietWindows` windows in a row (as it has before the first note). An onset is the first
// frame of its window.
struct OnsetRule {
    std::size_t window = 128;
    double quiet = 1.0 / 20;
    std::size_t quietWindows = 1;
};
std::vector<std::size_t> onsets(const std::vector<float>& audio, const OnsetRule& rule = {});

// The recording as alternating runs of sound and silence, in windows of `window` frames: a
// window sounds when its RMS (left channel) is above `threshold`. The first run may be either.
struct SoundRun {
    bool sounding;
    std::size_t windows;
};
std::vector<SoundRun> soundRuns(const std::vector<float>& audio, std::size_t window, double threshold = 0.01);

}
