#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Hand-made Standard MIDI Files, each showing one kind of file the synth's loader cannot take
// as it is. Every song is 1 s long with two short notes, at 0 s and at `secondNote` s, so a
// recording shows both where the file puts its events and where the loop starts again.
namespace midifiles {

using Bytes = std::vector<unsigned char>;

Bytes vlq(std::uint32_t value);
// A whole file: header of `format`, `division` and the count of `tracks` (or `declared`
// where the header is to state another), then each track closed by an end-of-track after
// `endDeltas[i]` more ticks.
Bytes file(unsigned format, std::uint16_t division, const std::vector<Bytes>& tracks,
    const std::vector<std::uint32_t>& endDeltas);

struct Song {
    const char* name;
    Bytes bytes;
    double secondNote; // in seconds; the song loops after 1 s (1.001 s at drop-frame SMPTE)
    double length;
};

// SMPTE 25 fps (with a tempo event that must not count), SMPTE drop-frame 30, an escape (F7)
// event, 128 and 300 tracks, and each meta event of the wrong length.
std::vector<Song> songsTheLoaderRefuses();

}
