#pragma once
#include <cstdint>
#include <vector>

#include "player/engine/sources/FrameReader.h"

// The frames of an input by absolute position, pulled as the readers ahead need them and kept
// behind the oldest reader for as long as asked, so that several readers (the source path and
// the stretchers) can each read where they stand, back up a little, and look ahead.
//
// A ring: a frame stays where it was written until the ring comes round to it again, so
// nothing is moved as the readers go on. The first kSpan frames of the ring are mirrored past
// its end, so that at() gives kSpan frames in a row wherever it points.
//
// The thread of its owner (the output's real-time thread in the engine). It allocates at
// construction only, and then never blocks beyond its input's read().
class History {
public:
    // Frames that at() gives in a row.
    static constexpr std::size_t kSpan = 4096;

    // Keeps `keep` frames behind the oldest reader; `ahead` is how far the newest reader may
    // stand beyond the oldest. The owner calls release() before the oldest reader has moved
    // 2 kSpan frames since the last call.
    History(FrameReader& input, std::size_t keep, std::size_t ahead);

    // Makes the frames up to absolute position `end` available; false if the input ended
    // first (what it gave is still there). A reader that runs further ahead than `ahead`
    // pushes the oldest frames out (pushedOut()).
    bool fill(std::int64_t end);
    int sampleRate() const { return m_input.sampleRate(); }
    // The first frame held, and one past the last.
    std::int64_t begin() const { return m_start; }
    std::int64_t end() const { return m_end; }
    bool holds(std::int64_t position) const { return position >= begin() && position < end(); }
    // Interleaved frames from `position` on, up to kSpan of them held; `position` must be held.
    const float* at(std::int64_t position) const { return m_frames.data() + 2 * slot(position); }
    // Frames from `position` on, as many as are held up to `frames`; frames before begin()
    // come out as silence, as they are fed to a lane (a restart may go back to before the
    // first frame of all).
    std::size_t copy(std::int64_t position, float* out, std::size_t frames) const;
    // Frames that fill() pushed out before release() let them go: 0 while the owner keeps to
    // what it said at construction.
    std::int64_t pushedOut() const { return m_pushedOut; }
    // The oldest reader is at `oldest`: what lies more than `keep` frames behind it may go.
    void release(std::int64_t oldest);

private:
    std::size_t slot(std::int64_t position) const { return std::size_t(position % std::int64_t(m_capacity)); }

    FrameReader& m_input;
    const std::size_t m_keep;
    const std::size_t m_capacity; // frames the ring holds
    std::vector<float> m_frames;  // the ring, then its first kSpan frames again
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    std::int64_t m_pushedOut = 0;
    bool m_ended = false;
};
