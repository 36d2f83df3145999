/*
 * Holds the measurement helpers the tests share: fixture paths, an endless tone generator for
 * feeding stages, and decoding or rendering a file through the engine's pipeline. The left-channel
 * measurements include sample steps, windowed RMS, sound runs, zero-crossing frequency, cents and
 * onsets. render picks the tempo stage's pipeline when openMedia gives one, else a Chain around
 * the opened source.
 */
#include "support/Signal.h"

#include <algorithm>
#include <cmath>

#include "support/Render.h"

namespace measure {

std::string fixture(const std::string& name)
{
    return std::string(FIXTURES) + "/" + name;
}

std::size_t ToneReader::read(float* out, std::size_t frames)
{
    // m_position persists across calls, so consecutive reads continue the cosines' phase.
    for (std::size_t i = 0; i < frames; ++i, ++m_position) {
        double x = 0;
        for (double f : m_frequencies)
            x += m_amplitude * std::cos(2 * M_PI * f * double(m_position) / m_rate);
        // The click replaces the tone's sample rather than adding to it, and frame 0 is a click
        // frame too.
        if (m_clickEvery > 0 && std::size_t(m_position) % m_clickEvery == 0)
            x = m_click;
        out[2 * i] = out[2 * i + 1] = float(x);
    }
    return frames;
}

std::vector<float> decodePass(const std::string& path)
{
    OpenedMedia media = openMedia(path);
    std::vector<float> pass;
    if (!media.source)
        return pass;
    std::vector<float> buffer(4096 * 2);
    // Reads up to 4096 frames at a time until the source gives none, appending the n interleaved
    // pairs each read returned.
    while (const std::size_t n = media.source->read(buffer.data(), 4096))
        pass.insert(pass.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(n) * 2);
    return pass;
}

std::unique_ptr<Chain> Chain::open(const std::string& path)
{
    OpenedMedia media = openMedia(path);
    return media.source ? std::make_unique<Chain>(std::move(media.source)) : nullptr;
}

std::vector<float> render(const std::string& path, double rate, std::size_t frames, int outputRate)
{
    OpenedMedia media = openMedia(path);
    std::unique_ptr<Chain> chain;
    std::unique_ptr<Pipeline> tempoPipeline;
    // Tempo media get their rate set before the pipeline is built from the stage's input; sampled
    // media go through a Chain. A file that gives neither renders as empty.
    if (media.tempo) {
        media.tempo->setRate(rate);
        tempoPipeline = std::make_unique<Pipeline>(*media.tempo, Pipeline::Route::FromInput);
    } else if (media.source) {
        chain = std::make_unique<Chain>(std::move(media.source));
    } else {
        return {};
    }
    Pipeline& pipeline = chain ? chain->pipeline : *tempoPipeline;
    if (outputRate > 0)
        pipeline.setOutputRate(outputRate);
    return renderBlocks(pipeline, frames, rate);
}

double maxStep(const std::vector<float>& audio, std::size_t from)
{
    double step = 0;
    // `i` counts frames; audio[2 * i] is frame i's left sample.
    for (std::size_t i = from + 1; i < audio.size() / 2; ++i)
        step = std::max(step, double(std::fabs(audio[2 * i] - audio[2 * i - 2])));
    return step;
}

std::vector<SoundRun> soundRuns(const std::vector<float>& audio, std::size_t window, double threshold)
{
    std::vector<SoundRun> runs;
    for (const double rms : windowRms(audio, window)) {
        const bool sounding = rms > threshold;
        // A new run starts whenever the sounding state flips.
        if (runs.empty() || runs.back().sounding != sounding)
            runs.push_back({sounding, 0});
        ++runs.back().windows;
    }
    return runs;
}

std::vector<double> windowRms(const std::vector<float>& audio, std::size_t window, std::size_t from)
{
    // A `from` past the end gives an empty span and so no windows; stride 2 takes the left
    // samples.
    return windowRms(std::span<const float>(audio).subspan(std::min(2 * from, audio.size())), window, 2);
}

double frequency(const std::vector<float>& audio, int sampleRate, std::size_t from)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = from + 1; i < audio.size() / 2; ++i) {
        const double a = audio[2 * i - 2], b = audio[2 * i];
        if (a < 0 && b >= 0) {
            // Linear interpolation: a = −0.2, b = 0.6 puts the crossing at i − 1 + 0.25.
            const double t = double(i - 1) + a / (a - b);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    // crossings − 1 whole periods lie between the first and last crossing: 11 crossings over 1000
    // frames at 48000 Hz give 480 Hz.
    return (crossings - 1) * double(sampleRate) / (last - first);
}

double cents(double measured, double expected)
{
    // Measuring 441 Hz against 440 Hz gives about 3.9 cents.
    return 1200 * std::log2(measured / expected);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    // For an even count this is the upper middle value: {1, 2, 3, 4} gives 3.
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

std::vector<std::size_t> onsets(const std::vector<float>& audio, const OnsetRule& rule)
{
    const std::vector<double> level = windowRms(audio, rule.window);
    if (level.empty())
        return {};
    const double peak = *std::max_element(level.begin(), level.end());
    std::vector<std::size_t> found;
    bool quiet = true;
    std::size_t quietRun = 0;
    for (std::size_t w = 0; w < level.size(); ++w) {
        // `quiet` starts true, so the first rise past a third of the peak is an onset.
        if (quiet && level[w] > peak / 3) {
            found.push_back(w * rule.window);
            quiet = false;
            quietRun = 0;
        } else if (level[w] < rule.quiet * peak) {
            if (++quietRun >= rule.quietWindows)
                quiet = true;
        } else {
            quietRun = 0;
        }
    }
    return found;
}

}
