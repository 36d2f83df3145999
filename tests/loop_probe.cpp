// The player and the ears of the scripts that go through a real sound server (the sound-server,
// stall and end-to-end tests, the sound and program benchmarks). A RECORDING is what
// tests/support/recording.sh makes of the sink: raw float32 stereo at 48 kHz; its level is
// read in 2 ms windows of the left channel, and a window sounds above an RMS of 0.02.
//   loop_probe play FILE SECONDS [RATE]   plays FILE looped through the engine on the desktop's
//       sound (the PulseAudio server where one answers, else SDL), then stops; prints the
//       engine's underruns, how often the server ran dry and the buffer it ended with; fails
//       when the file does not play, no device opened or the engine's own queue ran dry
//   loop_probe spin FILE SECONDS RATE     the same while an arrow is held: the rate steps by 0.05
//       every 80 ms, half a unit down from RATE and back, over and over
//   loop_probe check RECORDING RATE [strict]  checks a recording of clicks.wav played at RATE:
//       passes when it holds at least three clicks, 1/RATE s apart on average, no dropout of
//       the tone lies at a seam, and away from the seams at most two short ones (under 30 ms,
//       a busy machine's) stand. Strict: not one dropout, and every interval within one of the
//       stretcher's hops. Prints what it measured.
//   loop_probe latency FILE [LIMIT]       plays FILE and changes the rate a dozen times; prints
//       the medians of put to the change taking effect in the engine, and of put to its first
//       frame heard (what a listener waits for) as the engine and the output know it; fails
//       when the latter is over LIMIT ms
//   loop_probe gaps RECORDING             counts the gaps of 4 ms or more (below half the
//       tone's level) in a recording of a steady tone, between its first and last 50 ms of
//       sound; lists them on stderr
//   loop_probe stall MS SECONDS           stalls the whole machine: on every core, once a
//       second, a thread at the highest real-time priority spins for MS ms; for SECONDS s
//   loop_probe tail RECORDING SECONDS     how long after SECONDS into RECORDING the sound ends
//   loop_probe onset RECORDING SECONDS    how long after SECONDS into RECORDING the sound begins
//   loop_probe changes FILE SECONDS RATE...  plays FILE and every 0.4 s for SECONDS changes the
//       rate to the next of RATES, then stops; prints the rendered frame where each change
//       began ("changes: F..."), where the stop's fade began ("stop: F"), and the changes'
//       latency and the stop's as the engine and the output knew them
//   loop_probe steps RECORDING LIMIT FRAME...  the largest sample step within 5 ms of each
//       FRAME (counted from the first sounding sample) against the 99.9th percentile of the
//       recording's steps; passes when no ratio is over LIMIT
//   loop_probe seams RECORDING LIMIT EVERY     the same at every EVERY-th frame (a loop's seams)
//   loop_probe end RECORDING               where the sound ends, in frames from its first sample
//   loop_probe smooth RECORDING HZ        how cleanly a recording of a pure tone of HZ sounds:
//       the loudest click above 1.5 kHz and the deepest dip of the level (see smooth())
//   loop_probe head RECORDING             passes when the first click comes 0.1 s (within
//       10 ms) after the sound begins, as it does when clicks.wav plays from its beginning
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

#include "player/EnginePlayer.h"
#include "player/engine/output/SystemOutput.h"
#include "support/Signal.h"

using measure::median;

namespace {

// A player of FILE on the desktop's sound, playing at RATE; null, with a word on stderr, when
// the file does not load.
std::unique_ptr<EnginePlayer> playing(const char* file, double rate = 1)
{
    auto player = std::make_unique<EnginePlayer>(std::make_unique<SystemOutput>());
    player->setFileName(file);
    if (player->errorIndicator() != 0) {
        std::fprintf(stderr, "unplayable: error %d\n", player->errorIndicator());
        return nullptr;
    }
    player->setRate(rate);
    player->play();
    return player;
}

int play(const char* file, double seconds, double rate, bool spin = false)
{
    const auto player = playing(file, rate);
    if (!player)
        return 1;
    if (spin) {
        // An arrow held: a step of 0.05 every 80 ms, down from RATE by half a unit and back.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (int step = 0; std::chrono::steady_clock::now() < end; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            const int phase = step % 20;
            player->setRate(rate - 0.05 * (phase < 10 ? phase + 1 : 19 - phase));
        }
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    if (!player->engine().stats().deviceOpen) {
        std::fprintf(stderr, "no sound device was opened\n");
        return 1;
    }
    // Before stop(): closing the device ends what it knows.
    const Engine::Stats stats = player->engine().stats();
    player->stop();
    // The engine's own queue must never have run dry. The server's running dry is for the
    // recording to judge; it is told, with the buffer the output ended with.
    const auto underruns = player->engine().stats().underruns;
    std::printf("engine underruns: %llu; sound server ran dry %llu times, its buffer ended at %d ms\n",
        static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(stats.outputDropouts),
        stats.outputBufferMs);
    const CallbackTimes::Summary& calls = stats.callbacks;
    const double periodMs = stats.deviceRate > 0 ? calls.meanFrames * 1000 / stats.deviceRate : 0;
    std::printf("render callback: %llu calls, period %.2f ms on average, 99.9th percentile %.3f ms, longest %.3f ms\n",
        static_cast<unsigned long long>(calls.calls), periodMs, calls.p999Ms, calls.longestMs);
    return underruns == 0 ? 0 : 1;
}

int latency(const char* file, double limitMs)
{
    const auto player = playing(file);
    if (!player)
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> engine, heard;
    for (double rate : {2.0, 1.0, 0.5, 4.0, 1.0, 10.0, 0.25, 1.0, 3.0, 1.5, 6.0, 1.0}) {
        const std::uint64_t mark = player->engine().stats().rateChangeFrame;
        const auto t0 = std::chrono::steady_clock::now();
        player->setRate(rate);
        while (player->engine().stats().rateChangeFrame == mark)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        engine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        heard.push_back(player->engine().stats().rateChangeHeard * 1000);
        // Apart, so that each change meets the output at a different point of its cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(313));
    }
    const Engine::Stats stats = player->engine().stats();
    player->stop();
    std::printf("rate-change latency over %zu changes: engine median %.1f ms (max %.1f), heard median %.1f ms (max %.1f); "
                "%llu retakes, the output's buffer %d ms\n",
        heard.size(), median(engine), *std::max_element(engine.begin(), engine.end()), median(heard),
        *std::max_element(heard.begin(), heard.end()), static_cast<unsigned long long>(stats.retakes), stats.outputBufferMs);
    if (limitMs > 0 && median(heard) > limitMs) {
        std::printf("FAIL: over %.0f ms\n", limitMs);
        return 1;
    }
    return 0;
}

// Plays FILE, changing the rate every 0.4 s through RATES in turn, for SECONDS, then stops.
// Prints the rendered frame where each change began and where the stop's fade began: frame 0
// is the first frame of sound in a recording of it.
int changes(const char* file, double seconds, const std::vector<double>& rates)
{
    const auto player = playing(file);
    if (!player)
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<std::uint64_t> frames;
    std::vector<double> heard;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++i) {
        const std::uint64_t mark = player->engine().stats().rateChangeFrame;
        player->setRate(rates[i % rates.size()]);
        const auto put = std::chrono::steady_clock::now();
        while (player->engine().stats().rateChangeFrame == mark && std::chrono::steady_clock::now() - put < std::chrono::seconds(1))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        frames.push_back(player->engine().stats().rateChangeFrame);
        heard.push_back(player->engine().stats().rateChangeHeard * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const auto stopped = std::chrono::steady_clock::now();
    player->stop();
    const double stopMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count();
    const Engine::Stats stats = player->engine().stats();
    std::printf("changes:");
    for (std::uint64_t f : frames)
        std::printf(" %llu", static_cast<unsigned long long>(f));
    std::printf("\nstop: %llu\n", static_cast<unsigned long long>(stats.stopFrame));
    std::printf("%zu changes heard after %.1f ms (median, max %.1f); %llu retakes; the stop silent after %.1f ms; "
                "stop() took %.0f ms\n",
        heard.size(), median(heard), *std::max_element(heard.begin(), heard.end()),
        static_cast<unsigned long long>(stats.retakes), stats.stopHeard * 1000, stopMs);
    return 0;
}

constexpr int kRate = 48000;
constexpr std::size_t kWindow = kRate / 500; // 2 ms

std::vector<float> leftChannel(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<float> left;
    float frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame))
        left.push_back(frame[0]);
    return left;
}

// The samples of a channel from its first sounding one up to and including its last: [first,
// end); empty (first == end == size) when none sounds.
struct Span {
    std::size_t first, end;
};
Span soundSpan(const std::vector<float>& samples)
{
    const auto loud = [](float x) { return std::fabs(x) > 0.02f; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end())
        return {samples.size(), samples.size()};
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return {std::size_t(first - samples.begin()), std::size_t(last - samples.begin())};
}

// The largest sample step of a recording within 5 ms of each given frame (counted from its
// first sounding sample), against the 99.9th percentile of its steps over the sound: a fade
// between two renderings stays within the sound's own steps, a cut does not. With `seams`, the
// frames are every FRAMES[0] frames instead, a loop's seams. Passes when no ratio is over
// `limit`.
int steps(const char* path, double limit, const std::vector<std::uint64_t>& frames, bool seams)
{
    const std::vector<float> left = leftChannel(path);
    const auto [onset, end] = soundSpan(left);
    if (end - onset < std::size_t(kRate / 2)) {
        std::printf("FAIL: the recording holds under half a second of sound\n");
        return 1;
    }
    std::vector<double> sorted;
    for (std::size_t i = onset + 1; i < end; ++i)
        sorted.push_back(std::fabs(double(left[i]) - left[i - 1]));
    std::sort(sorted.begin(), sorted.end());
    const double typical = sorted[std::size_t(double(sorted.size() - 1) * 0.999)];
    std::vector<std::uint64_t> points = frames;
    if (seams) {
        points.clear();
        for (std::uint64_t f = frames[0]; onset + f + kRate / 200 < end; f += frames[0])
            points.push_back(f);
    }
    double worst = 0;
    int counted = 0;
    for (std::uint64_t f : points) {
        const std::size_t at = onset + std::size_t(f);
        if (at < onset + kRate / 200 || at + kRate / 200 >= end)
            continue;
        double largest = 0;
        for (std::size_t i = at - kRate / 200; i <= at + kRate / 200; ++i)
            largest = std::max(largest, std::fabs(double(left[i]) - left[i - 1]));
        worst = std::max(worst, largest / typical);
        ++counted;
    }
    const bool ok = counted > 0 && worst <= limit;
    std::printf("%d points: the largest step within 5 ms of one is %.2f times the 99.9th percentile (limit %.2f): %s\n",
        counted, worst, limit, ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

// Where the sound of a recording ends, in frames from its first sounding sample.
int soundEnd(const char* path)
{
    const auto [first, end] = soundSpan(leftChannel(path));
    if (first == end) {
        std::printf("FAIL: the recording is silent\n");
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(end - first));
    return 0;
}

// RMS of the left channel of a float32 stereo recording, in 2 ms windows.
std::vector<double> windows(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::size_t bytes = std::size_t(in.tellg());
    std::vector<float> samples(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    return measure::windowRms(samples, kWindow);
}

double seconds(std::size_t window) { return double(window) * kWindow / kRate; }
bool sounding(double rms) { return rms > 0.02; }

// How long after `at` seconds into the recording the sound ended.
int tail(const char* path, double at)
{
    const std::vector<double> rms = windows(path);
    const auto last = std::find_if(rms.rbegin(), rms.rend(), sounding);
    if (last == rms.rend()) {
        std::printf("FAIL: the recording is silent\n");
        return 1;
    }
    const double end = seconds(std::size_t(rms.rend() - last));
    std::printf("sound ends %.0f ms after %.3f s (at %.3f s of %.3f s)\n", (end - at) * 1000, at, end, seconds(rms.size()));
    return 0;
}

// How long after `at` seconds into the recording the sound began.
int onset(const char* path, double at)
{
    const std::vector<double> rms = windows(path);
    const auto first = std::find_if(rms.begin() + std::ptrdiff_t(std::min(rms.size(), std::size_t(at * 500))), rms.end(), sounding);
    if (first == rms.end()) {
        std::printf("FAIL: no sound after %.3f s\n", at);
        return 1;
    }
    std::printf("sound begins %.0f ms after %.3f s\n", (seconds(std::size_t(first - rms.begin())) - at) * 1000, at);
    return 0;
}

// Where the first click falls after the sound begins; the click track's is 0.1 s in.
int head(const char* path)
{
    const std::vector<double> rms = windows(path);
    const auto first = std::find_if(rms.begin(), rms.end(), sounding);
    const auto click = std::find_if(first, rms.end(), [](double r) { return r > 0.2; });
    if (first == rms.end() || click == rms.end()) {
        std::printf("FAIL: no sound or no click\n");
        return 1;
    }
    const double offset = seconds(std::size_t(click - first));
    const bool ok = std::fabs(offset - 0.1) < 0.01;
    std::printf("first click %.0f ms after the sound begins: %s\n", offset * 1000, ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

// The sounding span of a recording's window levels, from the first window with the tone to the
// last, and the tone's level: the median over that span.
struct Sounding {
    std::vector<double>::const_iterator first, last;
    double level = 0;
    bool enough = false; // at least 100 windows sound
};

Sounding soundingSpan(const std::vector<double>& rms)
{
    Sounding sound;
    sound.first = std::find_if(rms.begin(), rms.end(), sounding);
    sound.last = std::find_if(rms.rbegin(), rms.rend(), sounding).base();
    sound.enough = sound.last - sound.first >= 100;
    if (sound.enough)
        sound.level = median(std::vector<double>(sound.first, sound.last));
    return sound;
}

int gaps(const char* path)
{
    const std::vector<double> rms = windows(path);
    const Sounding sound = soundingSpan(rms);
    if (!sound.enough) {
        std::printf("silent recording\n");
        return 1;
    }
    const auto first = sound.first, last = sound.last;
    const double level = sound.level;
    // Two 2 ms windows in a row below half the tone's level: a gap of 4 ms or more. The first
    // and last 50 ms are left out: a stretcher starts from silence, and a stop fades.
    constexpr std::ptrdiff_t kEnds = 25;
    int count = 0, run = 0;
    double total = 0;
    for (auto it = first + kEnds; it < last - kEnds; ++it) {
        if (*it < 0.5 * level) {
            ++run;
        } else {
            if (run >= 2) {
                ++count;
                total += seconds(std::size_t(run));
                std::fprintf(stderr, "gap at %.3f s, %.0f ms\n", seconds(std::size_t(it - rms.begin() - run)), seconds(std::size_t(run)) * 1000);
            }
            run = 0;
        }
    }
    std::printf("%d gaps, %.0f ms in %.1f s\n", count, total * 1000, seconds(std::size_t(last - first)));
    return 0;
}

int check(const char* path, double rate, bool strict)
{
    const std::vector<double> rms = windows(path);
    const std::size_t sampleFrames = rms.size() * kWindow;
    const Sounding sound = soundingSpan(rms);
    if (!sound.enough) {
        std::printf("FAIL: the recording is silent\n");
        return 1;
    }
    // Levels are judged against the tone's own (the server may scale the volume): a click is
    // well above it, a gap well below it.
    const auto first = sound.first, last = sound.last;
    const double tone = sound.level;
    std::vector<double> clicks;
    // A burst already sounding when the recording began has no onset in it.
    bool inClick = *first > 1.6 * tone;
    for (auto it = first; it != last; ++it) {
        const bool loud = *it > 1.6 * tone;
        const double at = seconds(std::size_t(it - rms.begin()));
        // A stretched burst may waver about the threshold: one click a loop at most.
        if (loud && !inClick && (clicks.empty() || at - clicks.back() > 0.4 / rate))
            clicks.push_back(at);
        inClick = loud;
    }
    // Where the tone drops out, between the first and the last window (the ends may fade).
    struct Dropout {
        double at, length;
    };
    std::vector<Dropout> dropouts;
    // A stretcher starts from silence: its first few ms rise, and are no dropout.
    const std::ptrdiff_t lead = rate == 1 ? 5 : 25;
    for (auto it = first + lead; it < last - 5; ++it) {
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
    std::printf("clicks at");
    for (double c : clicks)
        std::printf(" %.3f", c);
    std::printf(" s\n");
    for (const Dropout& d : dropouts) {
        std::printf("tone drops out at %.3f s for %.1f ms\n", d.at, d.length * 1000);
        for (double c : clicks)
            atSeams += std::fabs(d.at - (c - 0.1 / rate)) < 0.02;
    }
    const double expected = 1.0 / rate;
    // A stretcher places an onset to within one of its hops (about 10 ms).
    const double tolerance = rate == 1 ? 0.005 : 0.015;
    double worst = 0;
    int outliers = 0;
    for (std::size_t i = 1; i < clicks.size(); ++i) {
        const double deviation = std::fabs(clicks[i] - clicks[i - 1] - expected);
        worst = std::max(worst, deviation);
        outliers += deviation > tolerance;
    }
    std::printf("tone %.3f; recording %.2f s, sounding %.2f s, %zu clicks, spacing %.4f s (expected %.4f, worst "
                "deviation %.1f ms), %zu dropouts, %d at a seam\n",
        tone, double(sampleFrames) / kRate, double(last - first) * kWindow / kRate, clicks.size(),
        clicks.size() > 1 ? (clicks.back() - clicks.front()) / double(clicks.size() - 1) : 0.0, expected, worst * 1000,
        dropouts.size(), atSeams);
    // A gap of the loop would stand at every seam and stretch every interval: those checks
    // are strict. This test shares a small virtual machine's CPU, where the server now and
    // then misses a period (a dropout away from the seams) or the recorder loses one (one
    // interval too short). Up to two such events of under 30 ms each are reported, not failed.
    const double mean = clicks.size() > 1 ? (clicks.back() - clicks.front()) / double(clicks.size() - 1) : 0;
    const bool shortDropouts = std::all_of(dropouts.begin(), dropouts.end(), [](const Dropout& d) { return d.length < 0.03; });
    const bool fewHiccups = dropouts.size() <= 2 && shortDropouts && std::size_t(outliers) <= dropouts.size() + 1
        && worst < tolerance + 0.03;
    const bool ok = clicks.size() >= 3 && std::fabs(mean / expected - 1) < 0.01 && atSeams == 0
        && (strict ? dropouts.empty() && worst < tolerance : fewHiccups);
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

// A biquad section (RBJ's forms), run over a signal in place.
struct Biquad {
    double b0, b1, b2, a1, a2;
    static Biquad highPass(double hz, double q)
    {
        const double w = 2 * M_PI * hz / kRate, alpha = std::sin(w) / (2 * q), c = std::cos(w), a0 = 1 + alpha;
        return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
    }
    static Biquad notch(double hz, double q)
    {
        const double w = 2 * M_PI * hz / kRate, alpha = std::sin(w) / (2 * q), c = std::cos(w), a0 = 1 + alpha;
        return {1 / a0, -2 * c / a0, 1 / a0, -2 * c / a0, (1 - alpha) / a0};
    }
    void run(std::vector<double>& x) const
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : x) {
            const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = y;
            v = y;
        }
    }
};

// How cleanly a recording of a pure tone of `hz` sounds, where its pitch is kept whatever the
// speed: whatever lies above 1.5 kHz is an artefact (a click, a cut), and a dip of its level
// is a dropout. Over the sounding span less its first and last 50 ms (a start and a stop may
// fade), it prints "smooth: HIGH OVER DIP UNDER": the loudest 2 ms window of the band above
// 1.5 kHz in dB against the tone's RMS, how many such windows are louder than -50 dB, the
// lowest 5 ms level against the median, and how many 5 ms windows fall below 0.8 of it. The
// band is an 8th-order Butterworth high-pass with a notch on the tone: the tone itself lies
// 90 dB under it.
int smooth(const char* path, double hz)
{
    const std::vector<float> left = leftChannel(path);
    const auto [onset, end] = soundSpan(left);
    constexpr std::size_t kEnds = kRate / 20, kLevelWindow = kRate / 200;
    if (end - onset < 2 * kEnds + kRate / 2) {
        std::printf("FAIL: the recording holds under half a second of sound\n");
        return 1;
    }
    std::vector<double> high(left.begin() + std::ptrdiff_t(onset), left.begin() + std::ptrdiff_t(end));
    Biquad::notch(hz, 2).run(high);
    for (const double q : {0.5098, 0.6013, 0.9000, 2.5629})
        Biquad::highPass(1500, q).run(high);
    std::vector<double> level;
    for (std::size_t at = onset + kEnds; at + kLevelWindow <= end - kEnds; at += kLevelWindow) {
        double sum = 0;
        for (std::size_t i = at; i < at + kLevelWindow; ++i)
            sum += double(left[i]) * left[i];
        level.push_back(std::sqrt(sum / kLevelWindow));
    }
    const double tone = median(level);
    double worstHigh = 0;
    int over = 0;
    for (std::size_t at = kEnds; at + kWindow <= high.size() - kEnds; at += kWindow) {
        double sum = 0;
        for (std::size_t i = at; i < at + kWindow; ++i)
            sum += high[i] * high[i];
        const double rms = std::sqrt(sum / kWindow);
        worstHigh = std::max(worstHigh, rms);
        over += rms > tone * std::pow(10, -50.0 / 20);
    }
    const double lowest = *std::min_element(level.begin(), level.end());
    const auto under = std::count_if(level.begin(), level.end(), [&](double l) { return l < 0.8 * tone; });
    std::printf("smooth: %.1f %d %.2f %ld\n", 20 * std::log10(std::max(worstHigh, 1e-12) / tone), over, lowest / tone, long(under));
    return 0;
}

// Once a second, every core is taken by a spinning thread of the highest real-time priority
// for `ms` ms: the sound server, the player and everything else wait, as on a machine
// that stalls. Bounded: the kernel's real-time throttling (5% of each second left to others)
// stays far away, and the whole run lasts `seconds` s.
int stall(double ms, double seconds)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto start = std::chrono::steady_clock::now();
    const auto spin = std::chrono::duration<double, std::milli>(ms);
    bool refused = false;
    std::vector<std::thread> threads;
    for (unsigned core = 0; core < cores; ++core) {
        threads.emplace_back([&, core] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            sched_param param {};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO);
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
                refused = true;
            for (int second = 1; second <= int(seconds); ++second) {
                std::this_thread::sleep_until(start + std::chrono::seconds(second));
                const auto until = std::chrono::steady_clock::now() + spin;
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    if (refused) {
        std::fprintf(stderr, "real-time priority refused: the stalls did not stall the machine\n");
        return 1;
    }
    std::printf("stalled %u cores for %.0f ms each second, %d times\n", cores, ms, int(seconds));
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "play") == 0)
        return play(argv[2], std::atof(argv[3]), argc > 4 ? std::atof(argv[4]) : 1.0);
    if (argc == 5 && std::strcmp(argv[1], "spin") == 0)
        return play(argv[2], std::atof(argv[3]), std::atof(argv[4]), true);
    if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "strict") == 0)) && std::strcmp(argv[1], "check") == 0)
        return check(argv[2], std::atof(argv[3]), argc == 5);
    if (argc == 3 && std::strcmp(argv[1], "gaps") == 0)
        return gaps(argv[2]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "latency") == 0)
        return latency(argv[2], argc == 4 ? std::atof(argv[3]) : 0);
    if (argc == 4 && std::strcmp(argv[1], "stall") == 0)
        return stall(std::atof(argv[2]), std::atof(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "tail") == 0)
        return tail(argv[2], std::atof(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "onset") == 0)
        return onset(argv[2], std::atof(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "head") == 0)
        return head(argv[2]);
    if (argc >= 5 && std::strcmp(argv[1], "changes") == 0) {
        std::vector<double> rates;
        for (int i = 4; i < argc; ++i)
            rates.push_back(std::atof(argv[i]));
        return changes(argv[2], std::atof(argv[3]), rates);
    }
    if (argc >= 5 && (std::strcmp(argv[1], "steps") == 0 || std::strcmp(argv[1], "seams") == 0)) {
        std::vector<std::uint64_t> frames;
        for (int i = 4; i < argc; ++i)
            frames.push_back(std::strtoull(argv[i], nullptr, 10));
        return steps(argv[2], std::atof(argv[3]), frames, argv[1][1] == 'e');
    }
    if (argc == 4 && std::strcmp(argv[1], "smooth") == 0)
        return smooth(argv[2], std::atof(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "end") == 0)
        return soundEnd(argv[2]);
    std::fprintf(stderr, "usage: loop_probe play FILE SECONDS [RATE] | check RECORDING RATE [strict] | tail RECORDING SECONDS"
                         " | onset RECORDING SECONDS | head RECORDING | gaps RECORDING | latency FILE [LIMIT] | stall MS SECONDS"
                         " | spin FILE SECONDS RATE | changes FILE SECONDS RATE... | steps RECORDING LIMIT FRAME... | seams RECORDING LIMIT EVERY"
                         " | end RECORDING | smooth RECORDING HZ\n");
    return 2;
}
