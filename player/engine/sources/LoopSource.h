#pragma once
#include <vector>

#include "player/Repeat.h"
#include "player/engine/sources/FrameReader.h"
#include "player/engine/sources/Source.h"

// Joins the passes of a source end to start, so that what follows sees one unbroken stream:
// the seam is the last frame of a pass followed directly by the first frame of the next.
// A pass short enough to keep is kept in memory after it was decoded once, so that a tiny
// file loops without reopening or seeking thousands of times a second.
// The engine's decoding thread only (see ReadAhead), or a test's thread.
class LoopSource : public FrameReader {
public:
    // Passes up to this many frames are kept (about 6 s at 44.1 kHz, 2 MiB).
    static constexpr std::size_t kKeepFrames = 1 << 18;

    explicit LoopSource(std::unique_ptr<Source> source);

    int sampleRate() const override { return m_source->sampleRate(); }

    // Writes `frames` frames, fewer only once the loop has ended (the repeat count is used
    // up, or a whole pass gave nothing).
    std::size_t read(float* out, std::size_t frames) override;

    // Playback will end after `count` passes, counted from now (the pass under way counts).
    void setRepeatCount(std::int64_t count);

    std::int64_t framesRead() const { return m_framesRead; }

private:
    bool nextPass();

    std::unique_ptr<Source> m_source;
    std::vector<float> m_kept;   // the whole pass, once known to be short
    bool m_keeping = true;       // still recording the first pass
    bool m_fromKept = false;     // passes are served from m_kept
    std::size_t m_keptPos = 0;   // in frames
    std::int64_t m_passFrames = 0;
    std::int64_t m_framesRead = 0;
    std::int64_t m_passesLeft = kEndlessRepeat;
    bool m_ended = false;
};
