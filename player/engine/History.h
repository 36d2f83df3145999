#pragma once
#include <cstdint>
#include <vector>

#include "player/engine/FrameReader.h"

// The frames of an input by absolute position, pulled as the readers ahead need them and kept
// behind the oldest reader for as long as asked, so that several readers (the source path and
// the stretchers) can each read where they stand, back up a little, and look ahead.
//
// The thread of its owner (the output's real-time thread in the engine). It reserves what it
// will hold at construction, and then neither allocates nor blocks beyond its input's read().
class History {
public:
    // Keeps `keep` frames behind the oldest reader, and reads ahead up to `ahead` frames
    // beyond the newest at once.
    History(FrameReader& input, std::size_t keep, std::size_t ahead);

    // Makes the frames up to absolute position `end` available; false if the input ended
    // first (what it gave is still there).
    bool fill(std::int64_t end);
    int sampleRate() const { return m_input.sampleRate(); }
    // The first frame held, and one past the last.
    std::int64_t begin() const { return m_start; }
    std::int64_t end() const { return m_start + std::int64_t(m_frames.size() / 2); }
    bool holds(std::int64_t position) const { return position >= begin() && position < end(); }
    // Interleaved frames from `position` on; it must be held.
    const float* at(std::int64_t position) const { return m_frames.data() + 2 * (position - m_start); }
    // Frames from `position` on, as many as are held up to `frames`.
    std::size_t copy(std::int64_t position, float* out, std::size_t frames) const;
    // The oldest reader is at `oldest`: what lies more than `keep` frames behind it may go.
    void release(std::int64_t oldest);

private:
    FrameReader& m_input;
    const std::size_t m_keep;
    std::vector<float> m_frames;
    std::int64_t m_start = 0;
    bool m_ended = false;
};
