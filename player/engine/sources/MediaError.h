#pragma once
#include <cstdint>
#include <memory>

#include "player/engine/sources/Source.h"

// What the error indicator reports about the loaded media. 0 means playable.
enum class MediaError : std::int32_t {
    None = 0,
    NothingLoaded = 1,
    Missing = 2,        // no such file, or no permission to look
    NotRegularFile = 3, // a folder, a FIFO, a device
    Unreadable = 4,     // exists, but cannot be opened for reading
    NotMedia = 5,       // no container or MIDI file recognised, or one the synth refuses
    NoAudio = 6,        // media without a sound stream
    Undecodable = 7,    // a sound stream, but not one frame of it decodes
    NoSoundFont = 8,    // a MIDI file, but no General MIDI soundfont is installed
    NotAnswering = 9,   // the disk did not answer in time (a share gone away, a hung USB stick)
};

// What every decoder's open and the factory return: a source ready to read, or why not. Its
// kind picks the route it plays through: sampled media is looped and stretched, media that
// renders its own tempo is neither.
struct OpenedMedia {
    std::unique_ptr<Source> source;     // sampled media; null unless error is None
    std::unique_ptr<TempoSource> tempo; // or media that renders its tempo (MIDI)
    MediaError error = MediaError::NothingLoaded;

    static OpenedMedia failed(MediaError error) { return {nullptr, nullptr, error}; }
};
