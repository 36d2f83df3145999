// Engine benchmarks: CPU per second of output and length per loop at each rate, the seam of
// each format, rate-change latency, and peak memory against file length. Prints tables.
//
//   engine_bench            all tables
//   engine_bench --memory F peak memory of playing F (used by the memory table)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/EngineRig.h"
#include "support/Render.h"
#include "support/Signal.h"
#include "player/engine/Engine.h"
#include "player/engine/output/NullOutput.h"
#include "player/engine/Pipeline.h"

namespace {

constexpr int kDeviceRate = 48000;

double threadSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::unique_ptr<measure::Chain> pipelineFor(const std::string& path)
{
    auto chain = measure::Chain::open(path);
    if (!chain) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    return chain;
}

// Flat out, or paced as a device's thread renders: a block each period, asleep in between.
// Paced, the same work costs more CPU (caches and the core's clock are not kept warm); the live
// program's figure is to be held against the paced one.
constexpr std::size_t kPacedBlock = 690; // what a 300 ms server queue asks for at a time
void render(measure::Chain& c, std::size_t frames, double rate, bool paced = false)
{
    if (!paced) {
        measure::renderDiscarding(c.pipeline, frames, rate);
        return;
    }
    const auto period = std::chrono::duration<double>(double(kPacedBlock) / kDeviceRate);
    for (std::size_t done = 0; done < frames; done += kPacedBlock) {
        const auto next = std::chrono::steady_clock::now() + period;
        measure::renderDiscarding(c.pipeline, std::min(kPacedBlock, frames - done), rate, kPacedBlock);
        std::this_thread::sleep_until(next);
    }
}

// Rendering `path` at `rate` for 10 s of output at kDeviceRate, after half a second to settle:
// CPU ms per second of output, and how far the source frames taken are from seconds x rate.
// Medians of 3 runs.
struct Cost {
    double cpuMs;
    double lengthError;
};
Cost renderCost(const std::string& path, double rate, bool paced = false)
{
    std::vector<double> cpu, error;
    for (int run = 0; run < 3; ++run) {
        auto p = pipelineFor(path);
        p->pipeline.setOutputRate(kDeviceRate);
        render(*p, kDeviceRate / 2, rate, paced); // settle
        const double seconds = 10;
        const std::int64_t before = p->loop.framesRead();
        const double t0 = threadSeconds();
        render(*p, std::size_t(seconds * kDeviceRate), rate, paced);
        cpu.push_back((threadSeconds() - t0) / seconds * 1000);
        const double consumed = double(p->loop.framesRead() - before);
        error.push_back(consumed / (seconds * p->loop.sampleRate() * rate) - 1);
    }
    return {measure::median(cpu), measure::median(error)};
}

void cpuAndLength()
{
    const std::string music = std::string(BENCH_MEDIA) + "/music30.wav";
    std::printf("CPU and length: 30 s music-like stereo, 44.1 kHz, output at %d Hz (median of 3)\n", kDeviceRate);
    std::printf("(CPU flat out, and paced as a device's thread renders: %zu frames each %.1f ms)\n", kPacedBlock, 1000.0 * double(kPacedBlock) / kDeviceRate);
    std::printf("%6s  %18s  %18s  %22s\n", "rate", "CPU ms per s out", "paced", "length error vs 1/rate");
    for (double rate : {0.1, 0.25, 0.5, 1.0, 2.0, 4.0, 10.0}) {
        const Cost cost = renderCost(music, rate);
        const Cost device = renderCost(music, rate, true);
        std::printf("%6.2f  %18.1f  %18.1f  %21.3f%%\n", rate, cost.cpuMs, device.cpuMs, cost.lengthError * 100);
    }
    std::printf("\n");
}

void monoAgainstStereo()
{
    const std::string mono = std::string(BENCH_MEDIA) + "/music30_mono.wav";
    const std::string stereo = std::string(BENCH_MEDIA) + "/music30_mono_as_stereo.wav";
    std::printf("Mono: the music made one channel, against the same channel on both sides of a stereo file\n");
    std::printf("(CPU ms per s of output at %d Hz, median of 3)\n", kDeviceRate);
    std::printf("%6s  %10s  %10s  %12s\n", "rate", "mono", "as stereo", "mono/stereo");
    for (double rate : {0.5, 2.0, 4.0, 10.0}) {
        const double m = renderCost(mono, rate).cpuMs;
        const double s = renderCost(stereo, rate).cpuMs;
        std::printf("%6.2f  %10.1f  %10.1f  %12.2f\n", rate, m, s, m / s);
    }
    std::printf("\n");
}

void seams()
{
    struct Format {
        const char* name;
        const char* file;
        int rate;
    };
    const Format formats[] = {
        {"WAV", "tone_s16.wav", 44100}, {"AU", "tone.au", 44100}, {"FLAC", "tone.flac", 44100},
        {"MP3 (tagged)", "tone.mp3", 44100}, {"MP3 (untagged)", "tone_untagged.mp3", 44100},
        {"MP2", "tone.mpa", 44100}, {"AAC in MOV", "video.mov", 44100}, {"AAC in M4A", "tone.m4a", 44100},
        {"MP2 in MPG", "video.mpg", 44100}, {"Ogg Vorbis", "tone.ogg", 44100}, {"Opus", "tone.opus", 48000},
        {"ADPCM WAV", "tone_adpcm.wav", 44100}, {"AC-3 in MOV", "video_ac3.mov", 44100},
    };
    std::printf("Seam: 1 s cosine of 441 Hz, looped. gap = frames a pass has beyond the 1 s it holds;\n"
                "step = largest sample step anywhere in 3 passes / largest step of the decoded pass itself\n");
    std::printf("%-16s %6s  %9s %9s %9s  %s\n", "format", "gap", "step x0.1", "step x1", "step x10", "x1 equals source");
    for (const Format& f : formats) {
        const std::string path = measure::fixture(f.file);
        const std::vector<float> pass = measure::decodePass(path);
        const std::size_t frames = pass.size() / 2;
        const double own = measure::maxStep(pass);
        double steps[3];
        bool exact = true;
        int k = 0;
        for (double rate : {0.1, 1.0, 10.0}) {
            const std::size_t n = std::size_t(3 * double(frames) / rate);
            const std::vector<float> out = measure::render(path, rate, n);
            const std::size_t settle = rate == 1 ? 0 : std::size_t(f.rate / 5) - 1;
            steps[k++] = measure::maxStep(out, settle) / own;
            if (rate == 1)
                for (std::size_t i = 0; i < out.size(); ++i)
                    exact = exact && out[i] == pass[i % pass.size()];
        }
        std::printf("%-16s %6ld  %9.2f %9.2f %9.2f  %s\n", f.name, long(frames) - f.rate, steps[0], steps[1], steps[2],
            exact ? "yes" : "no");
    }
    // MIDI: one short note a loop; the loop's length is the spacing of the notes.
    {
        const std::size_t n = 44100 * 4;
        const std::vector<float> out = measure::render(measure::fixture("pulse.mid"), 1.0, n);
        // Sample by sample: a note begins where the signal passes a third of its peak after
        // 2001 samples in a row below a fiftieth of it.
        const std::vector<std::size_t> onsets = measure::onsets(out, {1, 1.0 / 50, 2001});
        long worst = 0;
        for (std::size_t i = 1; i < onsets.size(); ++i)
            worst = std::max(worst, std::labs(long(onsets[i] - onsets[i - 1]) - 44100));
        std::printf("%-16s %6ld  (largest deviation of the loop length from 44100 frames, over %zu loops)\n",
            "MIDI", worst, onsets.size() > 0 ? onsets.size() - 1 : 0);
    }
    std::printf("\n");
}

void latency()
{
    EngineRig rig({.rate = kDeviceRate, .period = 1024, .speed = 1});
    Engine& engine = *rig.engine;
    engine.load(std::string(BENCH_MEDIA) + "/music30.wav");
    engine.play();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> ms;
    const double rates[] = {2, 1, 0.5, 4, 1, 10, 0.25, 1, 3};
    for (double rate : rates) {
        const auto t0 = std::chrono::steady_clock::now();
        engine.setRate(rate);
        // Until the worker has rendered the first frame at the new rate...
        std::uint64_t mark = engine.stats().rateChangeFrame;
        while (engine.stats().rateChangeFrame == mark)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        mark = engine.stats().rateChangeFrame;
        // ...and the device has taken it.
        while (engine.stats().framesQueued <= mark)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    engine.stop();
    std::printf("Rate-change latency, put to the device taking the first frame at the new rate\n"
                "(null device at %d Hz pulling 1024 frames at a time, %zu changes): median %.1f ms, max %.1f ms\n\n",
        kDeviceRate, ms.size(), measure::median(ms), *std::max_element(ms.begin(), ms.end()));
}

// What a retake costs the real-time thread: the stage started over 0.15 s of output back, and
// the first 5 and 40 ms rendered from there (a stretcher started afresh must take in a window
// of sound before its first frame). Medians of 5, each after a second at the rate before.
void retakeCost()
{
    std::printf("Retake: CPU ms to restart 0.15 s back and render the first 5 ms / 40 ms at the new rate\n");
    std::printf("%12s  %8s  %8s\n", "change", "5 ms", "40 ms");
    const std::pair<double, double> changes[] = {{1, 2}, {2, 1}, {1, 0.25}, {1, 3}, {2, 8}, {8, 10}, {10, 0.5}};
    for (const auto& [from, to] : changes) {
        std::vector<double> first, lead;
        for (int run = 0; run < 5; ++run) {
            auto p = pipelineFor(std::string(BENCH_MEDIA) + "/music30.wav");
            p->pipeline.setOutputRate(kDeviceRate);
            render(*p, kDeviceRate, from);
            const std::int64_t back = p->pipeline.position(from) - std::int64_t(0.15 * from * p->loop.sampleRate());
            std::vector<float> out(2 * kDeviceRate / 25);
            const double t0 = threadSeconds();
            p->pipeline.restart(back, to);
            p->pipeline.render(out.data(), kDeviceRate / 200, to);
            const double t1 = threadSeconds();
            p->pipeline.render(out.data(), kDeviceRate / 25 - kDeviceRate / 200, to);
            const double t2 = threadSeconds();
            first.push_back((t1 - t0) * 1000);
            lead.push_back((t2 - t0) * 1000);
        }
        std::printf("%5.2gx->%4.2gx  %8.2f  %8.2f\n", from, to, measure::median(first), measure::median(lead));
    }
    std::printf("\n");
}

long peakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int memoryChild(const char* path)
{
    auto p = pipelineFor(path);
    p->pipeline.setOutputRate(kDeviceRate);
    render(*p, kDeviceRate * 20, 2.0); // stretching, 40 s of the file
    render(*p, kDeviceRate * 20, 1.0);
    std::printf("%ld\n", peakKiB());
    return 0;
}

long childPeak(const std::string& self, const std::string& file)
{
    const std::string command = "'" + self + "' --memory '" + file + "'";
    FILE* pipe = popen(command.c_str(), "r");
    long kib = -1;
    if (pipe) {
        if (std::fscanf(pipe, "%ld", &kib) != 1)
            kib = -1;
        pclose(pipe);
    }
    return kib;
}

void memory(const char* self)
{
    const long shortPeak = childPeak(self, std::string(BENCH_MEDIA) + "/sine10s.flac");
    const long longPeak = childPeak(self, std::string(BENCH_MEDIA) + "/sine60m.flac");
    std::printf("Peak memory playing 40 s (20 s of output at 2x, 20 s at 1x):\n"
                "  10-second FLAC %.1f MB, 60-minute FLAC %.1f MB, difference %.1f MB\n\n",
        shortPeak / 1024.0, longPeak / 1024.0, (longPeak - shortPeak) / 1024.0);
}

}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--memory") == 0)
        return memoryChild(argv[2]);
    // One rate of one file, for a profiler or a comparison of builds: engine_bench --cpu RATE
    // [FILE [flat]]; "flat" leaves out the paced runs, which take their time in real time.
    if (argc >= 3 && argc <= 5 && std::strcmp(argv[1], "--cpu") == 0) {
        const double rate = std::atof(argv[2]);
        const std::string path = argc >= 4 ? argv[3] : std::string(BENCH_MEDIA) + "/music30.wav";
        const bool paced = argc < 5 || std::strcmp(argv[4], "flat") != 0;
        const double flat = renderCost(path, rate).cpuMs;
        const double device = paced ? renderCost(path, rate, true).cpuMs : 0;
        std::printf("%s at %.2fx, CPU ms per s out: flat out %.1f, paced as a device %.1f\n", path.c_str(), rate, flat, device);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--retake") == 0) {
        retakeCost();
        return 0;
    }
    cpuAndLength();
    monoAgainstStereo();
    retakeCost();
    seams();
    latency();
    memory(argv[0]);
    return 0;
}
