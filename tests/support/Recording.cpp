/*
 * Measures a recording of the sink from its left channel, read by leftChannel. The coarse checks
 * (tone, gaps, clickTrack, firstClick) work on 2 ms RMS levels from levels() and locate the sound
 * with soundSpan. The sample-level checks (steps, seamSteps, smoothness) take the raw samples and
 * locate the sound with sampleSpan, whose one-frame windows give each sample's magnitude.
 * stepsAround compares the largest sample-to-sample step near each point with the 99.9th
 * percentile of all steps. smoothness filters the sound through a notch and four high-pass
 * sections before taking levels.
 */
#include "support/Recording.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "support/Signal.h"

namespace recording {

namespace {

// Strictly above: a level equal to kSounding does not sound.
bool sounds(double level) { return level > kSounding; }

// A biquad section (RBJ's forms), run over a signal in place; frequencies in Hz at kRate.
struct Biquad {
    double b0, b1, b2, a1, a2;
    static Biquad highPass(double hz, double q)
    {
        // Every coefficient is divided by a0, so run() needs no a0 term.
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

// 48000 / 200 = 240 frames.
constexpr std::size_t kNear = kRate / 200; // 5 ms, in frames

// Steps at `points`, frames counted from the sound's first sample.
Steps stepsAround(std::span<const float> left, Span sound, const std::vector<std::uint64_t>& points)
{
    std::vector<double> sorted;
    for (std::size_t i = sound.first + 1; i < sound.end; ++i)
        sorted.push_back(std::fabs(double(left[i]) - left[i - 1]));
    std::sort(sorted.begin(), sorted.end());
    // The step at 99.9% of the sorted list: with 24000 steps, index 23999 × 0.999 → 23975.
    const double typical = sorted[std::size_t(double(sorted.size() - 1) * 0.999)];
    Steps found;
    for (std::uint64_t f : points) {
        const std::size_t at = sound.first + std::size_t(f);
        // A point too close to either end of the sound is skipped and not counted in `points`.
        if (at < sound.first + kNear || at + kNear >= sound.end)
            continue;
        double largest = 0;
        for (std::size_t i = at - kNear; i <= at + kNear; ++i)
            largest = std::max(largest, std::fabs(double(left[i]) - left[i - 1]));
        found.worst = std::max(found.worst, largest / typical);
        ++found.points;
    }
    return found;
}

// 24000 frames, or 250 levels when the span is in 2 ms windows.
bool halfASecond(Span sound) { return sound.size() >= std::size_t(kRate / 2); }

}

// Frames are read as two native floats; the first short read ends the loop, which drops a partial
// frame.
std::vector<float> leftChannel(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<float> left;
    float frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame))
        left.push_back(frame[0]);
    return left;
}

std::vector<double> levels(std::span<const float> left, std::size_t window)
{
    return measure::windowRms(left, window);
}

double seconds(std::size_t index)
{
    // Each window is 96 frames: index 500 → 500 × 96 / 48000 = 1 s.
    return double(index) * kWindow / kRate;
}

Span soundSpan(const std::vector<double>& level, std::size_t from)
{
    // A `from` past the end is clamped, so the search finds nothing and the span comes back empty
    // at the size.
    const auto first = std::find_if(level.begin() + std::ptrdiff_t(std::min(from, level.size())), level.end(), sounds);
    if (first == level.end())
        return {level.size(), level.size()};
    // base() of the reverse match is one past the last sounding level, so `end` excludes it only
    // as a half-open bound. That level lies at or after `first`, since `first` itself sounds.
    const auto last = std::find_if(level.rbegin(), level.rend(), sounds).base();
    return {std::size_t(first - level.begin()), std::size_t(last - level.begin())};
}

Span sampleSpan(std::span<const float> left)
{
    // One-frame windows, so the span is in frames.
    return soundSpan(levels(left, 1));
}

Tone tone(const std::vector<double>& level)
{
    Tone found {soundSpan(level)};
    found.enough = found.span.size() >= 100;
    if (found.enough)
        found.level = measure::median(std::vector<double>(level.begin() + std::ptrdiff_t(found.span.first),
            level.begin() + std::ptrdiff_t(found.span.end)));
    return found;
}

std::vector<Dropout> gaps(const std::vector<double>& level, const Tone& tone)
{
    constexpr std::size_t kEnds = 25; // windows: 50 ms
    std::vector<Dropout> found;
    std::size_t run = 0;
    // The loop runs only when the span holds more than 50 windows.
    for (std::size_t w = tone.span.first + kEnds; w + kEnds < tone.span.end; ++w) {
        if (level[w] < 0.5 * tone.level) {
            ++run;
        } else {
            // One low window is not a gap. The dropout starts at the run's first low window: a run
            // of 3 ending before window w is reported at seconds(w − 3), 6 ms long. A run still
            // open at the loop's end is not reported.
            if (run >= 2)
                found.push_back({seconds(w - run), seconds(run)});
            run = 0;
        }
    }
    return found;
}

ClickTrack clickTrack(const std::vector<double>& level, const Tone& tone, double rate)
{
    ClickTrack track;
    const Span sound = tone.span;
    // A burst already sounding when the recording began has no onset in it.
    bool inClick = level[sound.first] > 1.6 * tone.level;
    for (std::size_t w = sound.first; w != sound.end; ++w) {
        const bool loud = level[w] > 1.6 * tone.level;
        const double at = seconds(w);
        // A stretched burst may waver about the threshold: one click a loop at most.
        if (loud && !inClick && (track.clicks.empty() || at - track.clicks.back() > 0.4 / rate))
            track.clicks.push_back(at);
        inClick = loud;
    }
    const std::vector<double>& clicks = track.clicks;
    if (clicks.size() > 1)
        track.spacing = (clicks.back() - clicks.front()) / double(clicks.size() - 1);
    for (std::size_t i = 1; i < clicks.size(); ++i)
        track.deviations.push_back(std::fabs(clicks[i] - clicks[i - 1] - 1.0 / rate));
    // A stretcher starts from silence: its first few ms rise, and are no dropout.
    const std::size_t lead = rate == 1 ? 5 : 25;
    const double window = seconds(1);
    for (std::size_t w = sound.first + lead; w + 5 < sound.end; ++w) {
        if (level[w] >= 0.5 * tone.level)
            continue;
        const double at = seconds(w);
        // Windows merge when the next low one starts under 5 ms after the last dropout's end.
        // Adjacent low windows give 0, one loud window between gives 2 ms, two give 4 ms and
        // merge; three loud windows (6 ms) start a new dropout.
        if (!track.dropouts.empty() && at - (track.dropouts.back().at + track.dropouts.back().length) < 0.005)
            track.dropouts.back().length = at + window - track.dropouts.back().at;
        else
            track.dropouts.push_back({at, window});
    }
    // Each burst starts 0.1 s into its pass, so the seams lie 0.1 / rate before the clicks.
    for (const Dropout& d : track.dropouts)
        for (double c : clicks)
            track.atSeams += std::fabs(d.at - (c - 0.1 / rate)) < 0.02;
    return track;
}

std::optional<double> firstClick(const std::vector<double>& level)
{
    const Span sound = soundSpan(level);
    const auto first = level.begin() + std::ptrdiff_t(sound.first);
    // The threshold is absolute (0.2 of full scale), not relative to the tone. The index
    // difference from the sound's first window gives the time from the sound's start.
    const auto click = std::find_if(first, level.end(), [](double r) { return r > 0.2; });
    if (sound.empty() || click == level.end())
        return std::nullopt;
    return seconds(std::size_t(click - first));
}

std::optional<Steps> steps(std::span<const float> left, const std::vector<std::uint64_t>& frames)
{
    const Span sound = sampleSpan(left);
    if (!halfASecond(sound))
        return std::nullopt;
    return stepsAround(left, sound, frames);
}

std::optional<Steps> seamSteps(std::span<const float> left, std::uint64_t every)
{
    const Span sound = sampleSpan(left);
    if (!halfASecond(sound))
        return std::nullopt;
    std::vector<std::uint64_t> seams;
    // The `every > 0` test stops an endless loop at 0. Seams run at every, 2·every, … while 5 ms
    // of sound lie beyond them; frame 0 is never one.
    for (std::uint64_t f = every; every > 0 && sound.first + f + kNear < sound.end; f += every)
        seams.push_back(f);
    return stepsAround(left, sound, seams);
}

std::optional<Smoothness> smoothness(std::span<const float> left, double hz)
{
    // 2400 frames (50 ms) trimmed at each end; 240-frame (5 ms) level windows.
    constexpr std::size_t kEnds = kRate / 20, kLevelWindow = kRate / 200;
    const Span sound = sampleSpan(left);
    // Needs 2 × 2400 + 24000 = 28800 sounding frames.
    if (sound.size() < 2 * kEnds + kRate / 2)
        return std::nullopt;
    const std::span<const float> inner = left.subspan(sound.first + kEnds, sound.size() - 2 * kEnds);
    // The whole sound is filtered and the band is cut from 50 ms in, so the filters' start-up
    // transient lies outside what is measured.
    std::vector<double> high(left.begin() + std::ptrdiff_t(sound.first), left.begin() + std::ptrdiff_t(sound.end));
    Biquad::notch(hz, 2).run(high);
    // Four second-order sections at 1500 Hz, each with its own Q, make eighth order.
    for (const double q : {0.5098, 0.6013, 0.9000, 2.5629})
        Biquad::highPass(1500, q).run(high);
    const std::vector<double> level = measure::windowRms(inner, kLevelWindow);
    const std::vector<double> band = measure::windowRms(std::span<const double>(high).subspan(kEnds, high.size() - 2 * kEnds), kWindow);
    const double toneLevel = measure::median(level);
    Smoothness s {};
    double loudest = 0;
    for (const double b : band) {
        loudest = std::max(loudest, b);
        // −50 dB is a factor of about 0.00316.
        s.over += b > toneLevel * std::pow(10, -50.0 / 20);
    }
    // The 1e-12 floor keeps the logarithm finite when the band is all zero.
    s.highDb = 20 * std::log10(std::max(loudest, 1e-12) / toneLevel);
    s.dip = *std::min_element(level.begin(), level.end()) / toneLevel;
    s.under = long(std::count_if(level.begin(), level.end(), [&](double l) { return l < 0.8 * toneLevel; }));
    return s;
}

}
