/*
 * Scans every offset from first to last, scores each window's left-plus-right sum against the
 * reference's as the dot product over the root of the window's energy, and returns the earliest
 * offset with the highest score.
 */
#include "player/engine/stretch/Match.h"

#include <cmath>

std::size_t bestMatch(const float* span, std::size_t first, std::size_t last, const float* reference, std::size_t length)
{
    std::size_t best = first;
    double bestScore = -2;
    for (std::size_t d = first; d <= last; ++d) {
        double dot = 0, energy = 0;
        const float* candidate = span + 2 * d;
        for (std::size_t i = 0; i < length; ++i) {
            const double x = double(candidate[2 * i]) + candidate[2 * i + 1];
            dot += x * (double(reference[2 * i]) + reference[2 * i + 1]);
            energy += x * x;
        }
        const double score = energy > 0 ? dot / std::sqrt(energy) : -1;
        // Strict comparison keeps the earlier offset on ties; a silent window scores -1.
        if (score > bestScore) {
            bestScore = score;
            best = d;
        }
    }
    return best;
}
