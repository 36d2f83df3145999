#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

    // A source that renders the speed itself (a MIDI sequencer's tempo) and starts its song
    // again at the end needs neither stretcher nor loop: its read() never ends a pass.
    virtual bool rendersRate() const { return false; }
    virtual void setRate(double) {}
};
