#include "player/engine/sources/MidiRepair.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace midi {
namespace {
// The largest delta time a variable-length quantity of four bytes holds; the whole song is
// kept within it, so every merged delta fits.
constexpr std::uint64_t kMaxTicks = 0x0FFFFFFF;

std::uint32_t be32(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void putBe32(std::vector<unsigned char>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// Reads a variable-length quantity of at most four bytes; false when it runs past `end`.
bool readVlq(const unsigned char*& p, const unsigned char* end, std::uint32_t& value)
{
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (p >= end)
            return false;
        const unsigned char b = *p++;
        value = value << 7 | (b & 0x7F);
        if (!(b & 0x80))
            return true;
    }
    return false;
}

void putVlq(std::vector<unsigned char>& out, std::uint32_t value)
{
    unsigned char bytes[5];
    int n = 0;
    do {
        bytes[n++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value && n < 5);
    while (n > 1)
        out.push_back(bytes[--n] | 0x80);
    out.push_back(bytes[0]);
}

bool isRiffMidi(const unsigned char* p, std::size_t size)
{
    return size >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "RMID", 4) == 0;
}

// One event of the merged track: where it sits in the song, and where its bytes after the
// delta (status byte written out) lie in the song's byte store.
struct Event {
    std::uint64_t tick;
    std::size_t begin;
    std::size_t size;
};

struct Events {
    std::vector<Event> list;
    std::vector<unsigned char> store;

    void add(std::uint64_t tick, const unsigned char* begin, const unsigned char* end)
    {
        list.push_back({tick, store.size(), std::size_t(end - begin)});
        store.insert(store.end(), begin, end);
    }
};

// The length a meta event of `type` must have, or -1 where any length goes.
int metaLength(unsigned char type)
{
    switch (type) {
    case 0x51: // tempo
        return 3;
    case 0x54: // SMPTE offset
        return 5;
    case 0x58: // time signature
        return 4;
    case 0x59: // key signature
        return 2;
    default:
        return -1;
    }
}

// Appends the whole events of one track to `events`; returns the track's length in ticks,
// up to its end-of-track if it has one. `keepTempo` is false where SMPTE timing rules.
std::uint64_t readTrack(const unsigned char* p, const unsigned char* end, bool keepTempo, Events& events)
{
    std::uint64_t tick = 0;
    unsigned char running = 0;
    while (p < end) {
        std::uint32_t delta;
        if (!readVlq(p, end, delta) || p >= end)
            break;
        const unsigned char* const start = p;
        unsigned char status = *p;
        if (status & 0x80)
            ++p;
        else if (running)
            status = running;
        else
            break;
        const std::uint64_t at = tick + delta;
        if (status == 0xFF) {
            if (p >= end)
                break;
            const unsigned char type = *p++;
            std::uint32_t length;
            if (!readVlq(p, end, length) || std::size_t(end - p) < length)
                break;
            const unsigned char* data = p;
            p += length;
            running = 0;
            tick = at;
            if (type == 0x2F)
                return tick;
            const int expected = metaLength(type);
            if (expected >= 0 && length != std::uint32_t(expected))
                continue;
            if (type == 0x51 && (!keepTempo || (data[0] | data[1] | data[2]) == 0))
                continue;
            events.add(at, start, p);
        } else if (status == 0xF0 || status == 0xF7) {
            std::uint32_t length;
            if (!readVlq(p, end, length) || std::size_t(end - p) < length)
                break;
            p += length;
            running = 0;
            tick = at;
            if (status == 0xF0) // an escape (F7) is for devices, not for a synth
                events.add(at, start, p);
        } else if (status >= 0xF1) {
            break; // system common and real-time messages have no place in a file
        } else {
            const int dataBytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            if (end - p < dataBytes || (p[0] & 0x80) || (dataBytes == 2 && (p[1] & 0x80)))
                break;
            const unsigned char bytes[3] = {status, p[0], dataBytes == 2 ? p[1] : std::uint8_t(0)};
            p += dataBytes;
            running = status;
            tick = at;
            events.add(at, bytes, bytes + 1 + dataBytes);
        }
    }
    return tick;
}
}

bool looksLikeMidi(const unsigned char* head, std::size_t size)
{
    return (size >= 4 && std::memcmp(head, "MThd", 4) == 0) || isRiffMidi(head, size);
}

std::vector<unsigned char> repair(const std::vector<unsigned char>& file)
{
    const unsigned char* data = file.data();
    std::size_t size = file.size();
    // RIFF-wrapped MIDI: the file proper is the "data" chunk.
    if (size >= 20 && isRiffMidi(data, size)) {
        const std::uint32_t length = std::uint32_t(data[16]) | data[17] << 8 | data[18] << 16 | std::uint32_t(data[19]) << 24;
        data += 20;
        size = std::min<std::size_t>(size - 20, length);
    }
    if (size < 14 || std::memcmp(data, "MThd", 4) != 0)
        return {};
    const std::uint32_t headerLength = be32(data + 4);
    if (headerLength < 6 || headerLength > size - 8)
        return {};
    const unsigned format = unsigned(data[8]) << 8 | data[9];
    unsigned division = unsigned(data[12]) << 8 | data[13];
    if (format > 2 || division == 0)
        return {};

    // SMPTE timing counts frames of a second and ticks of a frame. As beats: one beat is the
    // ticks of one nominal second, and the tempo is the length of that second. Drop-frame 30
    // (written -29) runs at 30000/1001 frames a second.
    Events events;
    events.store.reserve(size);
    events.list.reserve(size / 4);
    const bool smpte = division & 0x8000;
    if (smpte) {
        const int fps = -std::int8_t(division >> 8);
        const unsigned ticksPerFrame = division & 0xFF;
        if (ticksPerFrame == 0)
            return {};
        const unsigned nominal = fps == 29 ? 30 : unsigned(fps);
        division = nominal * ticksPerFrame;
        const std::uint32_t tempo = fps == 29 ? 1001000 : 1000000;
        const unsigned char setTempo[] = {0xFF, 0x51, 0x03, static_cast<unsigned char>(tempo >> 16),
            static_cast<unsigned char>(tempo >> 8), static_cast<unsigned char>(tempo)};
        events.add(0, setTempo, setTempo + sizeof setTempo);
    }

    bool anyTrack = false;
    std::uint64_t songTicks = 0;
    std::size_t pos = 8 + headerLength;
    while (pos + 8 <= size) {
        const std::uint32_t length = be32(data + pos + 4);
        const std::size_t start = pos + 8;
        const std::size_t available = std::min<std::size_t>(length, size - start);
        if (std::memcmp(data + pos, "MTrk", 4) == 0) {
            anyTrack = true;
            songTicks = std::max(songTicks, readTrack(data + start, data + start + available, !smpte, events));
        }
        if (available < length)
            break;
        pos = start + length;
    }
    if (!anyTrack)
        return {};

    // In time order; at the same tick, tracks in file order, as the synth's player sends them.
    const auto earlier = [](const Event& a, const Event& b) { return a.tick < b.tick; };
    if (!std::is_sorted(events.list.begin(), events.list.end(), earlier))
        std::stable_sort(events.list.begin(), events.list.end(), earlier);
    // A song of no length would restart in every block: every song lasts at least a beat.
    songTicks = std::min(std::max<std::uint64_t>(songTicks, division), kMaxTicks);

    std::vector<unsigned char> track;
    std::uint64_t tick = 0;
    track.reserve(events.store.size() + 4 * events.list.size() + 4);
    for (const Event& event : events.list) {
        if (event.tick > songTicks)
            break;
        putVlq(track, std::uint32_t(event.tick - tick));
        const auto bytes = events.store.begin() + std::ptrdiff_t(event.begin);
        track.insert(track.end(), bytes, bytes + std::ptrdiff_t(event.size));
        tick = event.tick;
    }
    putVlq(track, std::uint32_t(songTicks - tick));
    track.insert(track.end(), {0xFF, 0x2F, 0x00});

    std::vector<unsigned char> out {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    out.push_back(static_cast<unsigned char>(division >> 8));
    out.push_back(static_cast<unsigned char>(division));
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    putBe32(out, std::uint32_t(track.size()));
    out.insert(out.end(), track.begin(), track.end());
    return out;
}

}
