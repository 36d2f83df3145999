#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

// What the last retakes took to render their first frames, by the rate they went to, and so the
// lead the next one keeps: the listener must not reach the first new frame before it is written.
// A stretcher started afresh takes in a window of sound before its first frame, so the cost
// follows the rate and the stretcher: here about 8 ms to 0.5x or 9x (a short window beyond
// the lanes' bound), 20 ms at 2x to 6x. A lead taken from the slowest change of all made every
// change wait as long as the slowest kind. A change to 1x plays the input itself and keeps no
// lead; it is not counted.
//
// Threads: the output's render thread only; no allocation.
class RetakeCosts {
public:
    // A retake is thought to take at least this long to a rate none near it has been seen at.
    static constexpr double kFirstSeconds = 0.015;
    // The lead holds this many times the slowest of the last retakes to rates near the next.
    static constexpr double kSpare = 1.1;

    // Rates are taken in half octaves, one of which ends at `edge`, where the cost changes
    // with the stretcher (Stretch::kLaneBound): no half octave holds rates either side of it.
    explicit RetakeCosts(double edge) : m_edge(edge) {}

    // A retake to `rate` took `seconds` from the ask to its first frames rendered.
    void note(double rate, double seconds)
    {
        if (rate == 1)
            return;
        Band& band = m_bands[bandOf(rate)];
        band.seconds[band.count++ % band.seconds.size()] = seconds;
    }

    // The lead for a retake to `rate`, in seconds: from the retakes to rates in its half octave,
    // or, where there was none yet, from all of them and no less than the first guess.
    double lead(double rate) const
    {
        const Band& band = m_bands[bandOf(rate)];
        if (band.count > 0)
            return kSpare * slowest(band);
        double worst = kFirstSeconds;
        for (const Band& other : m_bands) {
            if (other.count > 0)
                worst = std::max(worst, slowest(other));
        }
        return kSpare * worst;
    }

private:
    struct Band {
        std::array<double, 4> seconds {};
        std::size_t count = 0;
    };
    // Half octaves (rate / edge in (2^((k-1)/2), 2^(k/2)]) from thirteen below the edge, down
    // to 0.09x with an edge at 8x, to two above it.
    static constexpr int kBelow = 13;
    static constexpr int kBands = kBelow + 2;
    std::size_t bandOf(double rate) const
    {
        const double half = std::ceil(2 * std::log2(std::max(rate, 1e-3) / m_edge) - 1e-9);
        return std::size_t(std::clamp<long>(std::lround(half) + kBelow - 1, 0, kBands - 1));
    }
    static double slowest(const Band& band)
    {
        const std::size_t seen = std::min(band.count, band.seconds.size());
        return *std::max_element(band.seconds.begin(), band.seconds.begin() + std::ptrdiff_t(seen));
    }

    const double m_edge;
    std::array<Band, kBands> m_bands {};
};
