#pragma once
#include <cstdint>
#include <vector>

#include "player/engine/stretch/History.h"

// The last stretch of what the stretch stage put out, and the source position that best
// continues it. Going from a lane back to the source itself, the source is picked up there,
// not where the lane's bookkeeping puts it: the stretcher's phase work may have moved its
// sound by a few hundred frames, and a fade between two copies of a tone that far apart
// cancels.
//
// The thread of its owner; it allocates only at construction.
class Continuation {
public:
    // How far either side of the guess the source is searched.
    static constexpr std::int64_t kSearch = 1024;

    Continuation();
    // Keeps the end of `frames` interleaved frames just put out.
    void remember(const float* out, std::size_t frames);
    // The source position whose preceding frames best match what was remembered, within
    // kSearch of `guess` and among the positions `history` holds (filled up to there).
    std::int64_t find(History& history, std::int64_t guess) const;

private:
    std::vector<float> m_recent; // the last kMatchFrames frames put out
};
