#pragma once
#include <string>
#include <vector>

#include "player/engine/OpenMedia.h"
#include "player/engine/Pipeline.h"

// Measurements on interleaved stereo float audio, and the fixtures they run on.
namespace measure {

std::string fixture(const std::string& name);

// The whole first pass of a file, as the source decodes it.
std::vector<float> decodePass(const std::string& path);

// `frames` frames of `path` through the pipeline at `rate`, output at `outputRate` (0: the
// source's own rate).
std::vector<float> render(const std::string& path, double rate, std::size_t frames, int outputRate = 0);

// Largest difference between neighbouring samples of the left channel, from frame `from` on.
double maxStep(const std::vector<float>& audio, std::size_t from = 0);
// RMS of the left channel over windows of `window` frames, from frame `from` on.
std::vector<double> windowRms(const std::vector<float>& audio, std::size_t window, std::size_t from = 0);
// Frequency of a tone on the left channel, from its interpolated rising zero crossings.
double frequency(const std::vector<float>& audio, int sampleRate, std::size_t from = 0);
double cents(double measured, double expected);
double median(std::vector<double> values);

}
