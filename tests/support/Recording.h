#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Measurements of a recording of the sound server's sink, as tests/support/recording.sh makes
// it: raw float32 stereo at 48 kHz. Only the left channel is measured. Its level is an RMS
// over windows of frames (2 ms unless a function says otherwise), and one threshold says
// where it sounds, whatever the window: down to a single sample, where the level is the
// sample's magnitude.
namespace recording {

constexpr int kRate = 48000;                           // frames per second
constexpr std::size_t kWindow = kRate / 500;           // frames: the level's 2 ms window
constexpr std::size_t kWindowsPerSecond = kRate / kWindow;
constexpr double kSounding = 0.02;                     // a level above this sounds (full scale 1)

// The left channel of the recording at `path`, one sample a frame; a partial last frame is
// dropped, and a file that does not open reads as empty.
std::vector<float> leftChannel(const std::string& path);

// The RMS of `left` over consecutive windows of `window` frames, from its first frame; a
// partial last window is dropped. A window of one frame gives each sample's magnitude.
std::vector<double> levels(std::span<const float> left, std::size_t window = kWindow);

// The start of window `index`, in seconds, for 2 ms windows.
double seconds(std::size_t index);

// Where a recording sounds: indices [first, end) into a sequence of levels, from the first
// level above kSounding at or after `from` up to and including the last one above it. Empty,
// with first == end == the sequence's size, when none at or after `from` sounds.
struct Span {
    std::size_t first, end;
    bool empty() const { return first == end; }
    std::size_t size() const { return end - first; }
};
Span soundSpan(const std::vector<double>& level, std::size_t from = 0);

// The same to the sample: frames [first, end) of `left`.
Span sampleSpan(std::span<const float> left);

// A steady tone, from its 2 ms levels: where it sounds and its level, the median window over
// that span. The level is measured only when at least 100 windows (0.2 s) sound: `enough`.
struct Tone {
    Span span;
    double level = 0;
    bool enough = false;
};
Tone tone(const std::vector<double>& level);

// A stretch of a recording where the tone falls away: where it begins and how long it lasts,
// in seconds.
struct Dropout {
    double at, length;
};

// The gaps in a steady tone: two or more 2 ms windows in a row below half its level, between
// the first and the last 50 ms of its sound (a stretcher starts from silence, and a stop
// fades).
std::vector<Dropout> gaps(const std::vector<double>& level, const Tone& tone);

// A recording of the click track (a quiet tone with a loud 50 ms burst 0.1 s into each pass of
// its loop) played at `rate`, from its 2 ms levels. Times are in seconds from the recording's start.
struct ClickTrack {
    // Where each click begins: the level rising past 1.6 times the tone's, at most one a loop.
    std::vector<double> clicks;
    // The mean interval between the clicks (0 with fewer than two), and how far each interval
    // lies from 1/rate.
    double spacing = 0;
    std::vector<double> deviations;
    // The windows below half the tone's level, those under 5 ms apart joined, from a little
    // after the sound begins (a stretcher's start rises from silence) to 10 ms before it ends.
    std::vector<Dropout> dropouts;
    // Pairs of a dropout and a click where the dropout lies within 20 ms of the seam the click
    // follows (0.1 s / rate before it), where a gap of the loop itself would stand.
    int atSeams = 0;
};
ClickTrack clickTrack(const std::vector<double>& level, const Tone& tone, double rate);

// How long after the sound begins its first click (a 2 ms level over 0.2) comes, in seconds;
// none when the recording is silent or holds no click.
std::optional<double> firstClick(const std::vector<double>& level);

// The largest step between neighbouring samples within 5 ms of each point, against the 99.9th
// percentile of the steps over the whole sound: a fade between two renderings stays within
// the sound's own steps, a cut does not.
struct Steps {
    int points = 0;    // the points measured: those 5 ms or more inside the sound
    double worst = 0;  // the largest ratio among them
};
// At each of `frames`, counted from the first sounding sample. None when under half a second
// sounds.
std::optional<Steps> steps(std::span<const float> left, const std::vector<std::uint64_t>& frames);
// The same at every `every`-th frame of the sound (a loop's seams), up to 5 ms before its end.
std::optional<Steps> seamSteps(std::span<const float> left, std::uint64_t every);

// How cleanly a recording of a pure tone of `hz` sounds, where its pitch is kept whatever the
// speed: whatever lies above 1.5 kHz is an artefact (a click, a cut), and a dip of its level
// is a dropout. Measured over the sound less its first and last 50 ms (a start and a stop may
// fade); the band is an 8th-order Butterworth high-pass with a notch on the tone, which puts
// the tone itself 90 dB under it. None when under half a second remains.
struct Smoothness {
    double highDb;  // the loudest 2 ms window of the band, in dB against the tone's RMS
    int over;       // the 2 ms windows of the band louder than -50 dB against the tone
    double dip;     // the lowest 5 ms level, as a fraction of the median one
    long under;     // the 5 ms windows below 0.8 of the median level
};
std::optional<Smoothness> smoothness(std::span<const float> left, double hz);

}
