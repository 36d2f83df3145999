#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "player/engine/sources/FrameReader.h"

// A decoded stream: interleaved stereo float frames at sampleRate(). One pass covers the
// media from its first to its last sample, with encoder delay and padding trimmed.
// Owned and called by one thread at a time (the engine's decoding thread while playing). No call
// loops without returning, whatever the bytes hold; only a disk that does not answer holds a
// read for long (see Engine).
class Source {
public:
    virtual ~Source() = default;

    virtual int sampleRate() const = 0;
    // Writes up to `frames` frames. Returns fewer only at the end of the pass; 0 means the
    // pass has ended.
    virtual std::size_t read(float* out, std::size_t frames) = 0;
    // Back to the first frame. False when the media can no longer be read.
    virtual bool rewind() = 0;
    // 1 when the media holds one channel (its frames carry it on both sides), else 2.
    virtual int channels() const { return 2; }
    // True once a read of the media failed, until rewind(): the pass under way ended early,
    // not at the media's end.
    virtual bool failed() const { return false; }
};

// Media that renders the speed itself (a MIDI sequencer's tempo, so notes keep their pitch
// and timbre) and starts itself again at its end: it needs neither the loop nor a stretcher,
// and takes the rate where it is decoded. read() returns fewer frames only once the repeat
// count is used up. Owned and called by one thread at a time, as Source.
class TempoSource : public FrameReader {
public:
    virtual void setRate(double rate) = 0;
    // Playback ends after `count` passes, counted from now (the pass under way counts).
    virtual void setRepeatCount(std::int64_t count) = 0;
};
