#pragma once
#include <cstddef>
#include <vector>

// Standard MIDI Files made into what FluidSynth's loader takes, with the timing the file
// states. Pure: bytes in, bytes out.
namespace midi {

// Bytes at the start of a file that tell a MIDI file (plain or RIFF-wrapped) apart.
inline constexpr std::size_t kSniffBytes = 12;
bool looksLikeMidi(const unsigned char* head, std::size_t size);

// A well-formed format 0 copy of a possibly damaged or unusual file: every track cut after
// its last whole event and merged into one in time order; SMPTE timing turned into beats
// with a tempo that keeps every event's time in seconds; escape (F7) events, meta events of
// the wrong length and a tempo of zero dropped; the song at least a beat long and no longer
// than a delta time can say. Empty when the bytes hold no MIDI track.
std::vector<unsigned char> repair(const std::vector<unsigned char>& file);

}
