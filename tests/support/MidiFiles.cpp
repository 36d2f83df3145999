#include "support/MidiFiles.h"

namespace midifiles {
namespace {
// 480 ticks a beat at the default 120 beats a minute: 960 ticks a second.
constexpr std::uint16_t kDivision = 480;

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Piano on channel 0: a note of `ticksPer50ms` at tick 0, `between` after it, and another note
// at tick `at2`.
Bytes twoNotes(std::uint32_t at2, std::uint32_t ticksPer50ms, const Bytes& between = {})
{
    Bytes t = {0x00, 0xC0, 0x00, 0x00, 0x90, 0x45, 0x7F};
    append(t, vlq(ticksPer50ms));
    append(t, {0x80, 0x45, 0x40});
    append(t, between);
    append(t, vlq(at2 - ticksPer50ms));
    append(t, {0x90, 0x45, 0x7F});
    append(t, vlq(ticksPer50ms));
    append(t, {0x80, 0x45, 0x40});
    return t;
}

Song manyTracks(const char* name, unsigned count)
{
    // The first note in the first track, the second in the last; the tracks between hold a
    // controller each, as a real arrangement's would.
    std::vector<Bytes> tracks(count);
    std::vector<std::uint32_t> ends(count, 0);
    tracks.front() = {0x00, 0xC0, 0x00, 0x00, 0x90, 0x45, 0x7F, 0x30, 0x80, 0x45, 0x40};
    ends.front() = 960 - 0x30;
    for (unsigned i = 1; i + 1 < count; ++i)
        tracks[i] = {0x00, std::uint8_t(0xB0 | (i % 16 == 9 ? 1 : i % 16)), 0x07, 0x64};
    tracks.back() = {0x83, 0x60, 0x90, 0x45, 0x7F, 0x30, 0x80, 0x45, 0x40};
    return {name, file(1, kDivision, tracks, ends), 0.5, 1.0};
}

Song wrongMeta(const char* name, Bytes meta)
{
    return {name, file(0, kDivision, {twoNotes(480, 48, meta)}, {960 - 480 - 48}), 0.5, 1.0};
}
}

Bytes vlq(std::uint32_t value)
{
    Bytes out;
    out.insert(out.begin(), value & 0x7F);
    while (value >>= 7)
        out.insert(out.begin(), std::uint8_t(0x80 | (value & 0x7F)));
    return out;
}

Bytes file(unsigned format, std::uint16_t division, const std::vector<Bytes>& tracks,
    const std::vector<std::uint32_t>& endDeltas)
{
    Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, std::uint8_t(format), std::uint8_t(tracks.size() >> 8),
        std::uint8_t(tracks.size()), std::uint8_t(division >> 8), std::uint8_t(division)};
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        Bytes body = tracks[i];
        append(body, vlq(endDeltas[i]));
        append(body, {0xFF, 0x2F, 0x00});
        append(out, {'M', 'T', 'r', 'k', std::uint8_t(body.size() >> 24), std::uint8_t(body.size() >> 16),
                        std::uint8_t(body.size() >> 8), std::uint8_t(body.size())});
        append(out, body);
    }
    return out;
}

std::vector<Song> songsTheLoaderRefuses()
{
    std::vector<Song> songs;
    // 25 frames of 40 ticks: 1000 ticks a second. A tempo event (four times as fast) that
    // SMPTE timing ignores.
    Bytes smpte = {0x00, 0xFF, 0x51, 0x03, 0x01, 0xE8, 0x48};
    append(smpte, twoNotes(500, 50));
    songs.push_back({"smpte25", file(0, 0xE728, {smpte}, {500 - 50}), 0.5, 1.0});
    // Drop-frame 30 (29.97 frames a second), 100 ticks a frame: 3000 ticks are 1.001 s.
    songs.push_back({"smpte29drop", file(0, 0xE364, {twoNotes(1500, 150)}, {1500 - 150}), 0.5005, 1.001});
    // An escape event between the notes.
    songs.push_back({"escape", file(0, kDivision, {twoNotes(480, 48, {0x00, 0xF7, 0x03, 0xF3, 0x01, 0xF8})}, {960 - 480 - 48}),
        0.5, 1.0});
    songs.push_back(manyTracks("tracks128", 128));
    songs.push_back(manyTracks("tracks300", 300));
    songs.push_back(wrongMeta("tempo2bytes", {0x00, 0xFF, 0x51, 0x02, 0x03, 0xE8}));
    songs.push_back(wrongMeta("timesig3bytes", {0x00, 0xFF, 0x58, 0x03, 0x04, 0x02, 0x18}));
    songs.push_back(wrongMeta("keysig1byte", {0x00, 0xFF, 0x59, 0x01, 0x00}));
    songs.push_back(wrongMeta("smpteoffset4bytes", {0x00, 0xFF, 0x54, 0x04, 0x00, 0x00, 0x00, 0x00}));
    return songs;
}

}
