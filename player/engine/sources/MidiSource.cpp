#include "player/engine/sources/MidiSource.h"

#include <algorithm>
#include <cerrno>
#include <fluidsynth.h>
#include <unistd.h>

#include "player/engine/sources/MidiRepair.h"

namespace {
// Larger files take the loader longer than the window may wait; songs are far smaller.
constexpr std::size_t kMaxMidiBytes = 8 << 20;
// Frames rendered between looks at whether the song has ended: the synth's own block, so a
// new pass starts at most this late.
constexpr int kSynthBlock = 64;

// The whole file, or false when it cannot be read or is too large to be a song.
bool readAll(int fd, std::vector<unsigned char>& bytes)
{
    unsigned char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.insert(bytes.end(), buffer, buffer + got);
        if (bytes.size() > kMaxMidiBytes)
            return false;
        at += got;
    }
}
}

OpenedMedia MidiSource::open(FileHandle file)
{
    std::vector<unsigned char> bytes;
    if (!readAll(file.get(), bytes))
        return OpenedMedia::failed(bytes.size() > kMaxMidiBytes ? MediaError::NotMedia : MediaError::Unreadable);
    std::vector<unsigned char> smf = midi::repair(bytes);
    if (smf.empty())
        return OpenedMedia::failed(MediaError::NotMedia);
    if (midi::soundFontPath().empty())
        return OpenedMedia::failed(MediaError::NoSoundFont);
    if (!midi::synthAccepts(smf))
        return OpenedMedia::failed(MediaError::NotMedia);
    OpenedMedia opened;
    opened.tempo.reset(new MidiSource(std::move(smf)));
    opened.error = MediaError::None;
    return opened;
}

MidiSource::MidiSource(std::vector<unsigned char> smf) : m_smf(std::move(smf))
{
    m_division = m_smf[12] << 8 | m_smf[13]; // the repair writes ticks a beat, never SMPTE
}

MidiSource::~MidiSource()
{
    stopSong();
}

bool MidiSource::startSong()
{
    if (!m_synth)
        m_synth = midi::Synth::acquire();
    if (!m_synth)
        return false;
    m_player = new_fluid_player(m_synth->get());
    if (!m_player)
        return false;
    if (fluid_player_add_mem(m_player, m_smf.data(), m_smf.size()) != FLUID_OK) {
        stopSong();
        return false;
    }
    fluid_player_set_tempo(m_player, FLUID_PLAYER_TEMPO_INTERNAL, m_rate);
    fluid_player_play(m_player);
    m_songTicks = -1;
    return true;
}

void MidiSource::stopSong()
{
    if (!m_player)
        return;
    fluid_player_stop(m_player);
    delete_fluid_player(m_player);
    m_player = nullptr;
    fluid_synth_system_reset(m_synth->get());
}

void MidiSource::setRepeatCount(std::int64_t count)
{
    m_passesLeft = count;
    m_ended = count <= 0;
}

void MidiSource::setRate(double rate)
{
    if (rate == m_rate)
        return;
    m_rate = rate;
    if (m_player)
        fluid_player_set_tempo(m_player, FLUID_PLAYER_TEMPO_INTERNAL, rate);
}

std::size_t MidiSource::read(float* out, std::size_t frames)
{
    if (m_ended || (!m_player && !startSong()))
        return 0;
    std::size_t done = 0;
    while (done < frames) {
        const int block = int(std::min<std::size_t>(frames - done, kSynthBlock));
        float* at = out + 2 * done;
        if (fluid_synth_write_float(m_synth->get(), block, at, 0, 2, at, 1, 2) != FLUID_OK)
            break;
        done += std::size_t(block);
        // The song is loaded in the first block. It ends at its last tick (the player itself
        // would let the notes ring on for seconds): when the next block reaches it, the song
        // starts again in that block instead. Every block renders sound or silence, so a song
        // that ends at once costs a block, never a spin.
        if (m_songTicks < 0)
            m_songTicks = fluid_player_get_total_ticks(m_player);
        const double beatsPerBlock = kSynthBlock * 1e6 / kRate / std::max(1, fluid_player_get_midi_tempo(m_player));
        if (fluid_player_get_status(m_player) != FLUID_PLAYER_PLAYING
            || fluid_player_get_current_tick(m_player) + beatsPerBlock * m_division >= m_songTicks) {
            stopSong();
            if (--m_passesLeft <= 0) {
                m_ended = true;
                break;
            }
            if (!startSong())
                break;
        }
    }
    return done;
}
