#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// What the error indicator reports about the loaded media. 0 means playable.
enum class MediaError : std::int32_t {
    None = 0,
    NothingLoaded = 1,
    Missing = 2,        // no such file, or no permission to look
    NotRegularFile = 3, // a folder, a FIFO, a device
    Unreadable = 4,     // exists, but cannot be opened for reading
    NotMedia = 5,       // no container or MIDI file recognised
    NoAudio = 6,        // media without a sound stream
    Undecodable = 7,    // a sound stream, but not one frame of it decodes
    NoSoundFont = 8,    // a MIDI file, but no General MIDI soundfont is installed
};

// A decoded stream: interleaved stereo float frames at sampleRate(). One pass covers the
// media from its first to its last sample, with encoder delay and padding trimmed.
// Owned and called by one thread at a time (the engine's worker while playing).
class Source {
public:
    virtual ~Source() = default;

    virtual int sampleRate() const = 0;
    // Writes up to `frames` frames. Returns fewer only at the end of the pass; 0 means the
    // pass has ended.
    virtual std::size_t read(float* out, std::size_t frames) = 0;
    // Back to the first frame. False when the media can no longer be read.
    virtual bool rewind() = 0;

    // A source that renders the speed itself (a MIDI sequencer's tempo) and loops by itself
    // needs neither stretcher nor loop: its read() never ends a pass.
    virtual bool rendersRate() const { return false; }
    virtual void setRate(double) {}
};

struct OpenedMedia {
    std::unique_ptr<Source> source; // null unless error is None
    MediaError error = MediaError::NothingLoaded;
};

// Opens and probes `path` (file system bytes) on the calling thread. Only a regular file is
// opened, so the call never blocks on a FIFO or a device. Never throws for bad media.
OpenedMedia openMedia(const std::string& path);
