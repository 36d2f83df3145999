#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

// What the last retakes took to render their first frames, by the rate they went to, and so the
// lead the next one keeps: the listener must not reach the first new frame before it is written.
// A stretcher started afresh takes in a window of sound before its first frame, so the cost
// follows the rate: here about 1 ms to 1x (the input itself), 8 ms to 0.5x or 10x, 20 ms at 2x
// to 6x. A lead taken from the slowest change of all made every change wait as long as the
// slowest kind.
//
// Threads: the output's render thread only; no allocation.
class RetakeCosts {
public:
    // A retake is thought to take this long to a rate none near it has been seen at.
    static constexpr double kFirstSeconds = 0.015;
    // The lead holds this many times the slowest of the last retakes to rates near the next.
    static constexpr double kSpare = 1.1;

    // A retake to `rate` took `seconds` from the ask to its first frames rendered.
    void note(double rate, double seconds)
    {
        Band& band = m_bands[bandOf(rate)];
        band.seconds[band.count++ % band.seconds.size()] = seconds;
    }

    // The lead for a retake to `rate`, in seconds: from the retakes to rates in its half octave,
    // or from all of them where there was none yet.
    double lead(double rate) const
    {
        const Band& band = m_bands[bandOf(rate)];
        if (band.count > 0)
            return kSpare * slowest(band);
        double worst = 0;
        bool seen = false;
        for (const Band& other : m_bands) {
            if (other.count > 0) {
                worst = std::max(worst, slowest(other));
                seen = true;
            }
        }
        return kSpare * (seen ? worst : kFirstSeconds);
    }

private:
    struct Band {
        std::array<double, 4> seconds {};
        std::size_t count = 0;
    };
    // Half octaves from 0.1x (band 0) to 10x (band 14).
    static constexpr int kBands = 15;
    static std::size_t bandOf(double rate)
    {
        const long half = std::lround(2 * std::log2(std::max(rate, 1e-3)));
        return std::size_t(std::clamp<long>(half + kBands / 2, 0, kBands - 1));
    }
    static double slowest(const Band& band)
    {
        const std::size_t seen = std::min(band.count, band.seconds.size());
        return *std::max_element(band.seconds.begin(), band.seconds.begin() + std::ptrdiff_t(seen));
    }

    std::array<Band, kBands> m_bands {};
};
