// Stretch quality: a sustained chord's purity and a click's width after stretching, through
// the engine's pipeline and, for comparison, in files Rubber Band's own command line made.
//
//   quality_bench write DIR                 writes chord.wav and clicks.wav (the inputs) to DIR
//   quality_bench ours RATE                 measures the pipeline's output at RATE
//   quality_bench file PATH RATE            measures a stretched file made from those inputs
//       (PATH names chord or clicks; the other is found beside it by the same pattern)
// Purity: the energy more than about 20 Hz from the chord's three notes, against all the
// energy, in dB: lower is purer. Click width: the span around each
// click's peak where the level is within 20 dB of the peak, in ms, median over the clicks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/Render.h"
#include "support/Signal.h"

namespace {
constexpr int kRate = 44100;
const std::vector<double> kChord = {261.63, 329.63, 392.0};
constexpr double kNoteLevel = 0.16;
constexpr std::size_t kClickEvery = kRate / 2;
constexpr double kInputSeconds = 20;
// Stretchers settle within a fraction of a second; measurements start after this.
constexpr double kSettleSeconds = 1;

measure::ToneReader chordReader() { return measure::ToneReader(kRate, kChord, kNoteLevel); }
measure::ToneReader clickReader() { return measure::ToneReader(kRate, {}, 0, kClickEvery, 0.9f); }

void writeWav(const std::string& path, measure::ToneReader reader)
{
    const std::size_t frames = std::size_t(kInputSeconds * kRate);
    std::vector<float> data(frames * 2);
    reader.read(data.data(), frames);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = std::uint32_t(data.size() * sizeof(float));
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(2);
    u32(kRate);
    u32(kRate * 8);
    u16(8);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(bytes));
}

// Energy outside the chord's notes over `length` frames from `from`: a Blackman-Harris window
// (side lobes under -92 dB, so that a note's own leakage does not count as impurity), the
// energy within kBand bins of each note from a direct transform at those bins, the rest by
// Parseval's theorem.
double impurityDb(const std::vector<float>& x, std::size_t from, std::size_t length)
{
    constexpr int kBand = 8; // bins either side of a note: the window's main lobe and a little
    std::vector<double> w(length);
    double total = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const double t = 2 * M_PI * double(i) / double(length);
        w[i] = (0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t)) * x[2 * (from + i)];
        total += w[i] * w[i];
    }
    total *= double(length); // Parseval: the sum of |X_k|^2 over all k
    double inBand = 0;
    for (double f : kChord) {
        const long centre = std::lround(f * double(length) / kRate);
        for (long k = centre - kBand; k <= centre + kBand; ++k) {
            double re = 0, im = 0;
            for (std::size_t i = 0; i < length; ++i) {
                const double phase = 2 * M_PI * double(k) * double(i) / double(length);
                re += w[i] * std::cos(phase);
                im -= w[i] * std::sin(phase);
            }
            inBand += 2 * (re * re + im * im); // the bin and its mirror at -f
        }
    }
    return 10 * std::log10(std::max(total - inBand, 1e-30 * total) / total);
}

double purity(const std::vector<float>& x)
{
    std::vector<double> values;
    const std::size_t window = 1 << 14;
    for (std::size_t from = std::size_t(kSettleSeconds * kRate); from + window <= x.size() / 2 && values.size() < 6; from += window)
        values.push_back(impurityDb(x, from, window));
    return measure::median(values);
}

double clickWidthMs(const std::vector<float>& x, double rate)
{
    const std::size_t frames = x.size() / 2;
    const std::size_t spacing = std::size_t(double(kClickEvery) / rate);
    const std::size_t reach = kRate / 50; // 20 ms either side
    std::vector<double> widths;
    for (std::size_t start = std::size_t(kSettleSeconds * kRate); start + spacing < frames; start += spacing) {
        // The loudest sample in this click's period, then the span within 20 dB of it.
        std::size_t peak = start;
        for (std::size_t i = start; i < start + spacing; ++i)
            if (std::fabs(x[2 * i]) > std::fabs(x[2 * peak]))
                peak = i;
        const double floor = 0.1 * std::fabs(x[2 * peak]);
        if (floor <= 0 || peak < reach || peak + reach >= frames)
            continue;
        std::size_t first = peak, last = peak;
        for (std::size_t i = peak - reach; i < peak; ++i)
            if (std::fabs(x[2 * i]) >= floor) {
                first = i;
                break;
            }
        for (std::size_t i = peak + reach; i > peak; --i)
            if (std::fabs(x[2 * i]) >= floor) {
                last = i;
                break;
            }
        widths.push_back(double(last - first + 1) * 1000 / kRate);
        // Next period starts after this click, whatever the stretcher's latency.
        start = peak + spacing / 2 - spacing;
    }
    return measure::median(widths);
}

std::vector<float> throughPipeline(measure::ToneReader reader, double rate)
{
    Pipeline pipeline(reader);
    // As long as the command line's output of the 20 s inputs, at least 3 s.
    const std::size_t frames = std::size_t(std::max(3.0, kInputSeconds / rate) * kRate);
    return measure::renderBlocks(pipeline, frames, rate, 512);
}

void report(const char* who, double rate, const std::vector<float>& chord, const std::vector<float>& clicks)
{
    std::printf("%s %.2f purity %.1f dB click %.2f ms\n", who, rate, purity(chord), clickWidthMs(clicks, rate));
}
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
        writeWav(std::string(argv[2]) + "/chord.wav", chordReader());
        writeWav(std::string(argv[2]) + "/clicks.wav", clickReader());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "ours") == 0) {
        const double rate = std::atof(argv[2]);
        report("ours", rate, throughPipeline(chordReader(), rate), throughPipeline(clickReader(), rate));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "file") == 0) {
        const std::string chord = argv[2];
        std::string clicks = chord;
        clicks.replace(clicks.rfind("chord"), 5, "clicks");
        report("cli ", std::atof(argv[3]), measure::decodePass(chord), measure::decodePass(clicks));
        return 0;
    }
    std::fprintf(stderr, "usage: quality_bench write DIR | ours RATE | file CHORD_PATH RATE\n");
    return 2;
}
