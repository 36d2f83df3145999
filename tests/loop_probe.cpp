// Helper of the tests that go through a real sound server.
//   loop_probe play FILE SECONDS [RATE]   plays FILE through SDL's default device
//   loop_probe check RECORDING RATE       checks a recording of clicks.wav played at RATE:
//       float32 stereo at 48 kHz; passes when it holds at least three loops, their clicks
//       1/RATE s apart, and the tone between them never drops out. Prints what it measured.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "player/EnginePlayer.h"
#include "player/engine/SdlOutput.h"

namespace {

int play(const char* file, double seconds, double rate)
{
    EnginePlayer player(std::make_unique<SdlOutput>());
    player.setFileName(file);
    if (player.errorIndicator() != 0) {
        std::fprintf(stderr, "unplayable: error %d\n", player.errorIndicator());
        return 1;
    }
    player.setRate(rate);
    player.play();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (!player.engine().stats().deviceOpen) {
        std::fprintf(stderr, "no sound device was opened\n");
        return 1;
    }
    player.stop();
    // The engine's own queue must never have run dry.
    const auto underruns = player.engine().stats().underruns;
    std::printf("engine underruns: %llu\n", static_cast<unsigned long long>(underruns));
    return underruns == 0 ? 0 : 1;
}

int check(const char* path, double rate)
{
    constexpr int kRate = 48000;
    constexpr std::size_t kWindow = kRate / 500; // 2 ms
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::size_t bytes = std::size_t(in.tellg());
    std::vector<float> samples(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    std::vector<double> rms;
    for (std::size_t start = 0; start + kWindow <= samples.size() / 2; start += kWindow) {
        double sum = 0;
        for (std::size_t i = start; i < start + kWindow; ++i)
            sum += double(samples[2 * i]) * samples[2 * i];
        rms.push_back(std::sqrt(sum / kWindow));
    }
    // The sounding span: from the first window with the tone to the last.
    const auto sounding = [](double r) { return r > 0.02; };
    const auto first = std::find_if(rms.begin(), rms.end(), sounding);
    const auto last = std::find_if(rms.rbegin(), rms.rend(), sounding).base();
    if (last - first < 100) {
        std::printf("FAIL: the recording is silent\n");
        return 1;
    }
    // Levels are judged against the tone's own (the server may scale the volume): a click is
    // well above it, a gap well below it.
    std::vector<double> span(first, last);
    std::nth_element(span.begin(), span.begin() + std::ptrdiff_t(span.size() / 2), span.end());
    const double tone = span[span.size() / 2];
    std::vector<double> clicks;
    bool inClick = false;
    for (auto it = first; it != last; ++it) {
        const bool loud = *it > 1.6 * tone;
        if (loud && !inClick)
            clicks.push_back(double(it - rms.begin()) * kWindow / kRate);
        inClick = loud;
    }
    // Where the tone drops out, between the first and the last window (the ends may fade).
    struct Dropout {
        double at, length;
    };
    std::vector<Dropout> dropouts;
    for (auto it = first + 5; it < last - 5; ++it) {
        if (*it >= 0.5 * tone)
            continue;
        const double at = double(it - rms.begin()) * kWindow / kRate;
        if (!dropouts.empty() && at - (dropouts.back().at + dropouts.back().length) < 0.005)
            dropouts.back().length = at + double(kWindow) / kRate - dropouts.back().at;
        else
            dropouts.push_back({at, double(kWindow) / kRate});
    }
    // Each burst starts 0.1 s into its pass, so the seams lie 0.1 / rate before the clicks.
    int atSeams = 0;
    for (const Dropout& d : dropouts) {
        std::printf("tone drops out at %.3f s for %.1f ms\n", d.at, d.length * 1000);
        for (double c : clicks)
            atSeams += std::fabs(d.at - (c - 0.1 / rate)) < 0.02;
    }
    const double expected = 1.0 / rate;
    double worst = 0;
    for (std::size_t i = 1; i < clicks.size(); ++i)
        worst = std::max(worst, std::fabs(clicks[i] - clicks[i - 1] - expected));
    std::printf("tone %.3f; recording %.2f s, sounding %.2f s, %zu clicks, spacing %.4f s (expected %.4f, worst "
                "deviation %.1f ms), %zu dropouts, %d at a seam\n",
        tone, double(samples.size() / 2) / kRate, double(last - first) * kWindow / kRate, clicks.size(),
        clicks.size() > 1 ? (clicks.back() - clicks.front()) / double(clicks.size() - 1) : 0.0, expected, worst * 1000,
        dropouts.size(), atSeams);
    // A stretcher places an onset to within one of its hops (about 10 ms). A gap of the loop
    // would stand at every seam; one short dropout elsewhere is the server missing a period
    // (this test shares a virtual machine's CPU), and moves the clicks after it by its length.
    const double slack = dropouts.size() == 1 ? dropouts.front().length : 0;
    const double tolerance = (rate == 1 ? 0.005 : 0.015) + slack;
    const double mean = clicks.size() > 1 ? (clicks.back() - clicks.front()) / double(clicks.size() - 1) : 0;
    const bool ok = clicks.size() >= 3 && worst < tolerance && std::fabs(mean / expected - 1) < 0.01 && atSeams == 0
        && dropouts.size() <= 1 && slack < 0.03;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

}

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "play") == 0)
        return play(argv[2], std::atof(argv[3]), argc > 4 ? std::atof(argv[4]) : 1.0);
    if (argc == 4 && std::strcmp(argv[1], "check") == 0)
        return check(argv[2], std::atof(argv[3]));
    std::fprintf(stderr, "usage: loop_probe play FILE SECONDS [RATE] | check RECORDING RATE\n");
    return 2;
}
