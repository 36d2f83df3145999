// The player and the ears of the scripts that go through a real sound server (the sound-server,
// stall and end-to-end tests, the sound and program benchmarks). A RECORDING is what
// tests/support/recording.sh makes of the sink: raw float32 stereo at 48 kHz; its level is
// read in 2 ms windows of the left channel, and a window sounds above an RMS of 0.02
// (tests/support/Recording.h measures it; the subcommands here print and judge).
//   loop_probe play FILE SECONDS [RATE]   plays FILE looped through the engine on the desktop's
//       sound (the PulseAudio server where one answers, else SDL), then stops; prints the
//       engine's underruns, how often the server ran dry and the buffer it ended with; fails
//       when the file does not play, no device opened or the engine's own queue ran dry
//   loop_probe spin FILE SECONDS RATE [MS]  the same while an arrow is held: the rate steps by
//       0.05 every MS ms (80 unless given), half a unit down from RATE and back, over and over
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
//       the loudest click above 1.5 kHz and the deepest dip of the level (recording::smoothness)
//   loop_probe head RECORDING             passes when the first click comes 0.1 s (within
//       10 ms) after the sound begins, as it does when clicks.wav plays from its beginning
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

#include "player/EnginePlayer.h"
#include "player/engine/output/SystemOutput.h"
#include "support/Recording.h"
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

int play(const char* file, double seconds, double rate, int spinMs = 0)
{
    const auto player = playing(file, rate);
    if (!player)
        return 1;
    if (spinMs > 0) {
        // An arrow held: a step of 0.05 every `spinMs`, down from RATE by half a unit and back.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (int step = 0; std::chrono::steady_clock::now() < end; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(spinMs));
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

// The analysis subcommands: recording:: measures, these print its figures and give the verdict.
using recording::seconds;

int steps(const char* path, double limit, const std::vector<std::uint64_t>& frames, bool seams)
{
    const std::vector<float> left = recording::leftChannel(path);
    const auto found = seams ? recording::seamSteps(left, frames[0]) : recording::steps(left, frames);
    if (!found) {
        std::printf("FAIL: the recording holds under half a second of sound\n");
        return 1;
    }
    const bool ok = found->points > 0 && found->worst <= limit;
    std::printf("%d points: the largest step within 5 ms of one is %.2f times the 99.9th percentile (limit %.2f): %s\n",
        found->points, found->worst, limit, ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

int soundEnd(const char* path)
{
    const recording::Span sound = recording::sampleSpan(recording::leftChannel(path));
    if (sound.empty()) {
        std::printf("FAIL: the recording is silent\n");
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(sound.size()));
    return 0;
}

int tail(const char* path, double at)
{
    const std::vector<double> level = recording::levels(recording::leftChannel(path));
    const recording::Span sound = recording::soundSpan(level);
    if (sound.empty()) {
        std::printf("FAIL: the recording is silent\n");
        return 1;
    }
    const double end = seconds(sound.end);
    std::printf("sound ends %.0f ms after %.3f s (at %.3f s of %.3f s)\n", (end - at) * 1000, at, end, seconds(level.size()));
    return 0;
}

int onset(const char* path, double at)
{
    const std::vector<double> level = recording::levels(recording::leftChannel(path));
    const recording::Span sound = recording::soundSpan(level, std::size_t(at * recording::kWindowsPerSecond));
    if (sound.empty()) {
        std::printf("FAIL: no sound after %.3f s\n", at);
        return 1;
    }
    std::printf("sound begins %.0f ms after %.3f s\n", (seconds(sound.first) - at) * 1000, at);
    return 0;
}

int head(const char* path)
{
    const std::optional<double> offset = recording::firstClick(recording::levels(recording::leftChannel(path)));
    if (!offset) {
        std::printf("FAIL: no sound or no click\n");
        return 1;
    }
    // The click track's first click is 0.1 s in.
    const bool ok = std::fabs(*offset - 0.1) < 0.01;
    std::printf("first click %.0f ms after the sound begins: %s\n", *offset * 1000, ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

int gaps(const char* path)
{
    const std::vector<double> level = recording::levels(recording::leftChannel(path));
    const recording::Tone tone = recording::tone(level);
    if (!tone.enough) {
        std::printf("silent recording\n");
        return 1;
    }
    double total = 0;
    const std::vector<recording::Dropout> found = recording::gaps(level, tone);
    for (const recording::Dropout& gap : found) {
        total += gap.length;
        std::fprintf(stderr, "gap at %.3f s, %.0f ms\n", gap.at, gap.length * 1000);
    }
    std::printf("%zu gaps, %.0f ms in %.1f s\n", found.size(), total * 1000, seconds(tone.span.size()));
    return 0;
}

int check(const char* path, double rate, bool strict)
{
    const std::vector<double> level = recording::levels(recording::leftChannel(path));
    const recording::Tone tone = recording::tone(level);
    if (!tone.enough) {
        std::printf("FAIL: the recording is silent\n");
        return 1;
    }
    // Levels are judged against the tone's own (the server may scale the volume): a click is
    // well above it, a gap well below it.
    const recording::ClickTrack track = recording::clickTrack(level, tone, rate);
    std::printf("clicks at");
    for (double c : track.clicks)
        std::printf(" %.3f", c);
    std::printf(" s\n");
    for (const recording::Dropout& d : track.dropouts)
        std::printf("tone drops out at %.3f s for %.1f ms\n", d.at, d.length * 1000);
    const double expected = 1.0 / rate;
    // A stretcher places an onset to within one of its hops (about 10 ms).
    const double tolerance = rate == 1 ? 0.005 : 0.015;
    double worst = 0;
    int outliers = 0;
    for (double deviation : track.deviations) {
        worst = std::max(worst, deviation);
        outliers += deviation > tolerance;
    }
    std::printf("tone %.3f; recording %.2f s, sounding %.2f s, %zu clicks, spacing %.4f s (expected %.4f, worst "
                "deviation %.1f ms), %zu dropouts, %d at a seam\n",
        tone.level, seconds(level.size()), seconds(tone.span.size()), track.clicks.size(), track.spacing, expected,
        worst * 1000, track.dropouts.size(), track.atSeams);
    // A gap of the loop would stand at every seam and stretch every interval: those checks
    // are strict. This test shares a small virtual machine's CPU, where the server now and
    // then misses a period (a dropout away from the seams) or the recorder loses one (one
    // interval too short). Up to two such events of under 30 ms each are reported, not failed.
    const auto& dropouts = track.dropouts;
    const bool shortDropouts = std::all_of(dropouts.begin(), dropouts.end(), [](const recording::Dropout& d) { return d.length < 0.03; });
    const bool fewHiccups = dropouts.size() <= 2 && shortDropouts && std::size_t(outliers) <= dropouts.size() + 1
        && worst < tolerance + 0.03;
    const bool ok = track.clicks.size() >= 3 && std::fabs(track.spacing / expected - 1) < 0.01 && track.atSeams == 0
        && (strict ? dropouts.empty() && worst < tolerance : fewHiccups);
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

int smooth(const char* path, double hz)
{
    const std::optional<recording::Smoothness> s = recording::smoothness(recording::leftChannel(path), hz);
    if (!s) {
        std::printf("FAIL: the recording holds under half a second of sound\n");
        return 1;
    }
    std::printf("smooth: %.1f %d %.2f %ld\n", s->highDb, s->over, s->dip, s->under);
    return 0;
}

// Once a second, for `spanMs` ms, every core is taken by a spinning thread of the highest
// real-time priority, `onMs` of every `onMs + offMs`: the sound server, the player and
// everything else wait, or run that much slower. Bounded: the kernel's real-time throttling
// (5% of each second left to others) stays far away, and the whole run lasts `seconds` s.
// How many cores were held; 0 where real-time priority is refused.
unsigned takeCores(double spanMs, double onMs, double offMs, double seconds)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto start = std::chrono::steady_clock::now();
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::duration<double, std::milli>;
    const auto span = std::chrono::duration_cast<Clock::duration>(Ms(spanMs));
    const auto on = std::chrono::duration_cast<Clock::duration>(Ms(onMs));
    const auto off = std::chrono::duration_cast<Clock::duration>(Ms(offMs));
    std::atomic<bool> refused {false};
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
                const auto end = Clock::now() + span;
                for (auto slice = Clock::now(); slice < end; slice = Clock::now()) {
                    const auto until = std::min(end, slice + on);
                    while (Clock::now() < until) {
                    }
                    if (off > Clock::duration::zero())
                        std::this_thread::sleep_for(off);
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    if (refused) {
        std::fprintf(stderr, "real-time priority refused: the machine was not held\n");
        return 0;
    }
    return cores;
}

int stall(double ms, double seconds)
{
    const unsigned cores = takeCores(ms, ms, 0, seconds);
    if (cores == 0)
        return 1;
    std::printf("stalled %u cores for %.0f ms each second, %d times\n", cores, ms, int(seconds));
    return 0;
}

// A machine that slows down now and then (another virtual machine on the host, a thermal
// limit): for the first half of each second, every core is taken `share` of each 4 ms.
int slow(double share, double seconds)
{
    if (takeCores(500, 4 * share, 4 * (1 - share), seconds) == 0)
        return 1;
    std::printf("slowed every core by %.0f%% for half of each second, %d times\n", share * 100, int(seconds));
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "play") == 0)
        return play(argv[2], std::atof(argv[3]), argc > 4 ? std::atof(argv[4]) : 1.0);
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "spin") == 0)
        return play(argv[2], std::atof(argv[3]), std::atof(argv[4]), argc == 6 ? std::atoi(argv[5]) : 80);
    if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "strict") == 0)) && std::strcmp(argv[1], "check") == 0)
        return check(argv[2], std::atof(argv[3]), argc == 5);
    if (argc == 3 && std::strcmp(argv[1], "gaps") == 0)
        return gaps(argv[2]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "latency") == 0)
        return latency(argv[2], argc == 4 ? std::atof(argv[3]) : 0);
    if (argc == 4 && std::strcmp(argv[1], "stall") == 0)
        return stall(std::atof(argv[2]), std::atof(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "slow") == 0)
        return slow(std::atof(argv[2]), std::atof(argv[3]));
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
                         " | spin FILE SECONDS RATE [MS] | changes FILE SECONDS RATE... | steps RECORDING LIMIT FRAME... | seams RECORDING LIMIT EVERY"
                         " | end RECORDING | smooth RECORDING HZ\n");
    return 2;
}
