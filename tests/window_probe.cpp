// Runs Rubber Band's finer engine, set up as the engine sets it up, on an in-code chord, for
// the valgrind bound of its windows.
//   window_probe library RATE SECONDS   the library alone, standard window, at RATE
//   window_probe engine RATES SECONDS   the engine's stretch stage, SECONDS at each of the
//       comma-separated RATES in turn (crossing between its windows as it goes)
//   window_probe bound                  prints the fastest rate the engine gives the standard window
// Under valgrind, a read past a buffer shows as an error; the program itself only renders.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <rubberband/RubberBandStretcher.h>
#include <sstream>
#include <vector>

#include "player/engine/stretch/StretchLane.h"
#include "support/Render.h"
#include "support/Signal.h"

namespace {
constexpr int kRate = 44100;
constexpr std::size_t kBlock = 512;
// A C major triad at half a full scale in all.
const std::vector<double> kChord = {261.63, 329.63, 392.0};
constexpr double kAmplitude = 0.16;

int library(double rate, double seconds)
{
    using RubberBand::RubberBandStretcher;
    RubberBandStretcher::setDefaultDebugLevel(0);
    RubberBandStretcher stretcher(kRate, 2, StretchLane::options(StretchLane::Window::Standard));
    stretcher.setMaxProcessSize(kBlock);
    stretcher.setTimeRatio(1.0 / rate);
    measure::ToneReader chord(kRate, kChord, kAmplitude);
    std::vector<float> interleaved(kBlock * 2), left(kBlock), right(kBlock);
    float* planes[2] = {left.data(), right.data()};
    std::size_t produced = 0;
    while (produced < std::size_t(seconds * kRate)) {
        chord.read(interleaved.data(), kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
            left[i] = interleaved[2 * i];
            right[i] = interleaved[2 * i + 1];
        }
        stretcher.process(planes, kBlock, false);
        while (stretcher.available() > 0)
            produced += stretcher.retrieve(planes, std::min<std::size_t>(kBlock, std::size_t(stretcher.available())));
    }
    return 0;
}

int engine(const char* rates, double seconds)
{
    measure::ToneReader chord(kRate, kChord, kAmplitude);
    Pipeline pipeline(chord);
    std::stringstream list(rates);
    std::string item;
    while (std::getline(list, item, ',')) {
        const double rate = std::atof(item.c_str());
        measure::renderDiscarding(pipeline, std::size_t(seconds * kRate), rate, kBlock);
    }
    return 0;
}
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "library") == 0)
        return library(std::atof(argv[2]), std::atof(argv[3]));
    if (argc == 2 && std::strcmp(argv[1], "bound") == 0)
        return std::printf("%g\n", Stretch::standardWindowMaxRate()) < 0;
    if (argc == 4 && std::strcmp(argv[1], "engine") == 0)
        return engine(argv[2], std::atof(argv[3]));
    std::fprintf(stderr, "usage: window_probe library RATE SECONDS | engine RATE[,RATE...] SECONDS | bound\n");
    return 2;
}
