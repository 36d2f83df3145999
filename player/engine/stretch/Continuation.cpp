#include "player/engine/stretch/Continuation.h"

#include <algorithm>

#include "player/engine/stretch/Match.h"

// find() reads a match's frames and the search after them in a row.
static_assert(kMatchFrames + 2 * Continuation::kSearch <= History::kSpan);

Continuation::Continuation() : m_recent(kMatchFrames * 2, 0.f) {}

void Continuation::remember(const float* out, std::size_t frames)
{
    const std::size_t keep = std::min(frames, kMatchFrames);
    std::move(m_recent.begin() + std::ptrdiff_t(keep * 2), m_recent.end(), m_recent.begin());
    std::copy_n(out + 2 * (frames - keep), keep * 2, m_recent.end() - std::ptrdiff_t(keep * 2));
}

std::int64_t Continuation::find(History& history, std::int64_t guess) const
{
    // Candidates are the positions p whose kMatchFrames frames before them are held.
    history.fill(guess + kSearch);
    const std::int64_t lowest = history.begin() + std::int64_t(kMatchFrames);
    const std::int64_t highest = history.end();
    const std::int64_t from = std::max(lowest, guess - kSearch);
    const std::int64_t to = std::min(highest, guess + kSearch);
    if (from > to)
        return std::clamp(guess, lowest, std::max(lowest, highest));
    const float* span = history.at(from - std::int64_t(kMatchFrames));
    return from + std::int64_t(bestMatch(span, 0, std::size_t(to - from), m_recent.data(), kMatchFrames));
}
