/*
 * Turns a standard MIDI file into interleaved stereo float frames through FluidSynth. open() reads
 * the file whole under a size cap, and repair() unwraps a RIFF container, checks the header, keeps
 * only the whole events of each track, gives every track a fresh end-of-track and pads a song too
 * short to loop. The first read() takes a synth from a one-slot, process-wide cache (or makes one)
 * and starts a looping player on the repaired bytes; rewind() drops the player so the next read
 * starts the song again. The destructor hands the synth back to the slot, or deletes it when the
 * slot is already taken.
 */
#include "player/engine/MidiSource.h"

#include <fluidsynth.h>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <sys/stat.h>

// One synth with its soundfont loaded is kept for the life of the process: loading a
// General MIDI soundfont takes far longer than opening a file should. Only one source renders
// at a time in the player; a second concurrent one gets a synth of its own.
struct Synth {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    ~Synth()
    {
        // The synth is deleted before the settings it was made from.
        if (synth)
            delete_fluid_synth(synth);
        if (settings)
            delete_fluid_settings(settings);
    }
};

namespace {
// Once the bytes read pass this (16 MiB), open() stops reading and reports NotMedia.
constexpr std::size_t kMaxMidiBytes = 16 << 20;

std::mutex g_cacheMutex;
// acquireSynth() empties this slot and releaseSynth() fills it only while it is empty, so at most
// one idle synth is kept.
Synth* g_cached = nullptr; // idle, guarded by g_cacheMutex

void silenceFluidLog()
{
    static std::once_flag once;
    // call_once makes this run once per process, even when synths are made on several threads at
    // once.
    std::call_once(once, [] {
        for (int level = 0; level < LAST_LOG_LEVEL; ++level)
            fluid_set_log_function(level, nullptr, nullptr);
    });
}

Synth* makeSynth()
{
    silenceFluidLog();
    // Returns null without a soundfont, or when the synth or the soundfont fails; deleting the
    // partly built Synth frees whatever was made.
    const std::string font = MidiSource::soundFontPath();
    if (font.empty())
        return nullptr;
    auto* s = new Synth;
    s->settings = new_fluid_settings();
    // Renders at MidiSource::kRate, the source's own rate.
    fluid_settings_setnum(s->settings, "synth.sample-rate", MidiSource::kRate);
    fluid_settings_setint(s->settings, "synth.dynamic-sample-loading", 1);
    fluid_settings_setint(s->settings, "synth.lock-memory", 0);
    fluid_settings_setint(s->settings, "synth.cpu-cores", 1);
    // The player follows the rendered samples, not the wall clock.
    fluid_settings_setstr(s->settings, "player.timing-source", "sample");
    s->synth = new_fluid_synth(s->settings);
    if (!s->synth || fluid_synth_sfload(s->synth, font.c_str(), 1) == FLUID_FAILED) {
        delete s;
        return nullptr;
    }
    return s;
}

Synth* acquireSynth()
{
    {
        // The lock covers only taking the slot; makeSynth(), with its slow soundfont load, runs
        // unlocked.
        std::lock_guard lock(g_cacheMutex);
        if (g_cached)
            return std::exchange(g_cached, nullptr);
    }
    return makeSynth();
}

void releaseSynth(Synth* synth)
{
    // Reset before caching, so the next user starts with no notes or controllers left over; the
    // reset runs outside the lock.
    fluid_synth_system_reset(synth->synth);
    std::lock_guard lock(g_cacheMutex);
    if (!g_cached)
        g_cached = synth;
    else
        delete synth;
}

// Big-endian: bytes 00 00 01 E0 give 480.
std::uint32_t be32(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void putBe32(std::vector<unsigned char>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// Reads a variable-length quantity; false when it runs past `end`.
bool readVlq(const unsigned char*& p, const unsigned char* end, std::uint32_t& value)
{
    // Seven bits per byte, most significant first, at most four bytes: 0x81 0x00 gives 128. A
    // fourth byte still flagged as continued fails.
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
    // Collects 7-bit groups from the low end, then writes them high first with the top bit set on
    // all but the last: 200 becomes 0x81 0x48.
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

// The whole events at the start of a track, without its end-of-track.
struct TrackEvents {
    std::size_t bytes = 0;       // their length
    std::uint64_t ticks = 0;     // the track's length, up to its end-of-track if it has one
    std::uint32_t endDelta = 0;  // the delta of its own end-of-track
};

TrackEvents wholeEvents(const unsigned char* begin, const unsigned char* end)
{
    // Stops at the first event that is cut off or malformed, so `bytes` covers only whole events;
    // the ticks of the events kept are summed as it goes.
    TrackEvents events;
    const unsigned char* p = begin;
    unsigned char running = 0;
    while (p < end) {
        std::uint32_t delta;
        if (!readVlq(p, end, delta) || p >= end)
            break;
        unsigned char status = *p;
        // A data byte where a status is expected reuses the last channel status; meta and
        // system-exclusive events clear it, so a data byte right after them ends the walk.
        if (status & 0x80)
            ++p;
        else if (running)
            status = running;
        else
            break;
        if (status == 0xFF) {
            if (p >= end)
                break;
            const unsigned char type = *p++;
            std::uint32_t length;
            if (!readVlq(p, end, length) || std::size_t(end - p) < length)
                break;
            p += length;
            running = 0;
            if (type == 0x2F) {
                events.endDelta = delta;
                events.ticks += delta;
                // The end-of-track's own bytes are not counted, as `bytes` is only advanced after
                // other events; repair() appends a new one.
                return events;
            }
        } else if (status == 0xF0 || status == 0xF7) {
            std::uint32_t length;
            if (!readVlq(p, end, length) || std::size_t(end - p) < length)
                break;
            p += length;
            running = 0;
        } else if (status >= 0xF1) {
            break; // system common and real-time messages have no place in a file
        } else {
            // Program change and channel pressure carry one data byte, the other channel messages
            // two; a data byte with its top bit set ends the walk.
            const int dataBytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            if (end - p < dataBytes || (p[0] & 0x80) || (dataBytes == 2 && (p[1] & 0x80)))
                break;
            p += dataBytes;
            running = status;
        }
        events.bytes = std::size_t(p - begin);
        events.ticks += delta;
    }
    return events;
}
}

std::string MidiSource::soundFontPath()
{
    static const char* const candidates[] = {
        "/usr/share/sounds/sf2/default-GM.sf2",
        "/usr/share/sounds/sf2/FluidR3_GM.sf2",
        "/usr/share/sounds/sf3/default-GM.sf3",
        "/usr/share/sounds/sf2/TimGM6mb.sf2",
        "/usr/share/sounds/sf3/MuseScore_General.sf3",
    };
    for (const char* path : candidates) {
        struct stat st {};
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
            return path;
    }
    return {};
}

std::vector<unsigned char> MidiSource::repair(const std::vector<unsigned char>& file)
{
    const unsigned char* data = file.data();
    std::size_t size = file.size();
    // RIFF-wrapped MIDI: the file proper is the "data" chunk.
    if (size >= 20 && std::string(reinterpret_cast<const char*>(data), 4) == "RIFF"
        && std::string(reinterpret_cast<const char*>(data) + 8, 4) == "RMID") {
        // The RIFF chunk length is little-endian; the MIDI data is clipped to it.
        const std::uint32_t length = std::uint32_t(data[16]) | data[17] << 8 | data[18] << 16 | std::uint32_t(data[19]) << 24;
        data += 20;
        size = std::min<std::size_t>(size - 20, length);
    }
    if (size < 14 || std::string(reinterpret_cast<const char*>(data), 4) != "MThd")
        return {};
    const std::uint32_t headerLength = be32(data + 4);
    // The header must fit inside the file; size is at least 14 here, so size - 8 cannot wrap.
    if (headerLength < 6 || headerLength > size - 8)
        return {};
    const unsigned format = unsigned(data[8]) << 8 | data[9];
    const unsigned division = unsigned(data[12]) << 8 | data[13];
    if (format > 2 || division == 0)
        return {};

    std::vector<unsigned char> out;
    std::vector<std::pair<std::vector<unsigned char>, TrackEvents>> tracks;
    std::size_t pos = 8 + headerLength;
    // Chunks other than MTrk are skipped; a chunk cut off by the file's end still gives its whole
    // events, then ends the walk.
    while (pos + 8 <= size) {
        const std::uint32_t length = be32(data + pos + 4);
        const bool isTrack = std::string(reinterpret_cast<const char*>(data) + pos, 4) == "MTrk";
        const std::size_t start = pos + 8;
        const std::size_t available = std::min<std::size_t>(length, size - start);
        if (isTrack) {
            const TrackEvents events = wholeEvents(data + start, data + start + available);
            tracks.emplace_back(std::vector<unsigned char>(data + start, data + start + events.bytes), events);
        }
        if (available < length)
            break;
        pos = start + length;
    }
    // The track count must fit the header's 16-bit field.
    if (tracks.empty() || tracks.size() > 0xFFFF)
        return {};

    // The sequencer loops the song by itself, and a song of no length would loop without
    // end inside one call: every song lasts at least a beat (a second with SMPTE timing).
    const std::uint64_t minTicks = division & 0x8000 ? std::uint64_t(-std::int8_t(division >> 8)) * (division & 0xFF) : division;
    // With division 480 a song must last 480 ticks; with SMPTE division 0xE728 the high byte is
    // -25, so 25 × 40 = 1000 ticks. A single 100-tick track at 480 gets 380 more ticks before its
    // end-of-track.
    std::uint64_t songTicks = 0;
    for (const auto& track : tracks)
        songTicks = std::max(songTicks, track.second.ticks);
    if (songTicks < minTicks)
        tracks.front().second.endDelta += std::uint32_t(minTicks - songTicks);
    for (auto& [bytes, events] : tracks) {
        putVlq(bytes, events.endDelta);
        bytes.insert(bytes.end(), {0xFF, 0x2F, 0x00});
    }

    // The header is always written with length 6 and the file's own format and division; any extra
    // header bytes are dropped.
    out.insert(out.end(), {'M', 'T', 'h', 'd', 0, 0, 0, 6});
    out.push_back(static_cast<unsigned char>(format >> 8));
    out.push_back(static_cast<unsigned char>(format));
    out.push_back(static_cast<unsigned char>(tracks.size() >> 8));
    out.push_back(static_cast<unsigned char>(tracks.size()));
    out.push_back(static_cast<unsigned char>(division >> 8));
    out.push_back(static_cast<unsigned char>(division));
    for (const auto& [bytes, events] : tracks) {
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        putBe32(out, std::uint32_t(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

std::unique_ptr<MidiSource> MidiSource::open(const std::string& path, MediaError& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = MediaError::Unreadable;
        return nullptr;
    }
    std::vector<unsigned char> file;
    file.reserve(4096);
    char buffer[65536];
    // The condition also takes the last, partial read, where read() fails yet gcount() is above
    // zero.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        file.insert(file.end(), buffer, buffer + in.gcount());
        if (file.size() > kMaxMidiBytes) {
            error = MediaError::NotMedia;
            return nullptr;
        }
    }
    std::vector<unsigned char> smf = repair(file);
    if (smf.empty()) {
        error = MediaError::NotMedia;
        return nullptr;
    }
    // Checked after parsing, so a file that is not MIDI reports NotMedia even where no soundfont
    // is installed.
    if (soundFontPath().empty()) {
        error = MediaError::NoSoundFont;
        return nullptr;
    }
    error = MediaError::None;
    return std::unique_ptr<MidiSource>(new MidiSource(std::move(smf)));
}

MidiSource::~MidiSource()
{
    stopPlayer();
    if (m_synth)
        releaseSynth(m_synth);
}

bool MidiSource::startPlayer()
{
    // The synth is kept across stopPlayer(), so a rewind reuses it; only the player is made again.
    if (!m_synth)
        m_synth = acquireSynth();
    if (!m_synth)
        return false;
    m_player = new_fluid_player(m_synth->synth);
    if (!m_player)
        return false;
    // On failure stopPlayer() deletes the player just made, and the next read() tries again.
    if (fluid_player_add_mem(m_player, m_smf.data(), m_smf.size()) != FLUID_OK) {
        stopPlayer();
        return false;
    }
    // Loops the song without end; the tempo is m_rate, as set before or during play.
    fluid_player_set_loop(m_player, -1);
    fluid_player_set_tempo(m_player, FLUID_PLAYER_TEMPO_INTERNAL, m_rate);
    fluid_player_play(m_player);
    return true;
}

void MidiSource::stopPlayer()
{
    if (!m_player)
        return;
    fluid_player_stop(m_player);
    delete_fluid_player(m_player);
    m_player = nullptr;
    // Resets the synth so notes held by the old player do not sound on into a restart.
    fluid_synth_system_reset(m_synth->synth);
}

bool MidiSource::rewind()
{
    stopPlayer();
    return true; // the next read starts the song from its beginning
}

void MidiSource::setRate(double rate)
{
    if (rate == m_rate)
        return;
    // Stored even without a player; startPlayer() applies it.
    m_rate = rate;
    if (m_player)
        fluid_player_set_tempo(m_player, FLUID_PLAYER_TEMPO_INTERNAL, rate);
}

std::size_t MidiSource::read(float* out, std::size_t frames)
{
    // Gives 0 frames when no synth or player can be made.
    if (!m_player && !startPlayer())
        return 0;
    std::size_t done = 0;
    while (done < frames) {
        // Renders in blocks of at most 4096 frames, left at offset 0 and right at offset 1 with
        // stride 2: 10000 frames go as 4096, 4096, 1808. A failed write ends the read short.
        const int block = int(std::min<std::size_t>(frames - done, 4096));
        float* at = out + 2 * done;
        if (fluid_synth_write_float(m_synth->synth, block, at, 0, 2, at, 1, 2) != FLUID_OK)
            break;
        done += std::size_t(block);
    }
    return done;
}
