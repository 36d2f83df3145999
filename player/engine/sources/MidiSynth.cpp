/*
 * Supplies FluidSynth synths for MIDI playback, and a check that FluidSynth's file loader takes a
 * song. acquire() hands out the one idle synth parked in g_kept, or builds a new one with the
 * first soundfont found; a Lease's Release resets the synth and parks it again when the slot is
 * empty, and deletes it otherwise. synthAccepts() uses a separate synth with no soundfont, built
 * once and serialised by its own mutex. Both kinds of synth get their settings from
 * makeSettings(), which also silences FluidSynth's log.
 */
#include "player/engine/sources/MidiSynth.h"

#include <fluidsynth.h>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace midi {
namespace {
std::mutex g_keptMutex;
// At most one synth waits here. acquire() empties the slot under the lock, so two callers never
// get the same synth.
Synth* g_kept = nullptr; // idle, guarded by g_keptMutex

void silenceFluidLog()
{
    // call_once sets the log functions once per process, even when settings are made on several
    // threads at the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        // A null function for every level up to LAST_LOG_LEVEL discards FluidSynth's messages.
        for (int level = 0; level < LAST_LOG_LEVEL; ++level)
            fluid_set_log_function(level, nullptr, nullptr);
    });
}

fluid_settings_t* makeSettings()
{
    silenceFluidLog();
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings)
        return nullptr;
    // This is the rate MidiSource reports as its sampleRate(), so the rendered frames need no
    // conversion.
    fluid_settings_setnum(settings, "synth.sample-rate", kSynthRate);
    fluid_settings_setint(settings, "synth.lock-memory", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    // The player follows the rendered samples, not the wall clock.
    fluid_settings_setstr(settings, "player.timing-source", "sample");
    return settings;
}
}

std::string soundFontPath()
{
    static const char* const candidates[] = {
        "/usr/share/sounds/sf2/default-GM.sf2",
        "/usr/share/sounds/sf2/FluidR3_GM.sf2",
        "/usr/share/sounds/sf3/default-GM.sf3",
        "/usr/share/sounds/sf2/TimGM6mb.sf2",
        "/usr/share/sounds/sf3/MuseScore_General.sf3",
    };
    // The candidates are tried in order and the first regular file wins. stat() follows links, so
    // a link to a soundfont counts.
    for (const char* path : candidates) {
        struct stat st {};
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
            return path;
    }
    return {};
}

Synth::~Synth()
{
    // The synth is deleted before the settings it was made from.
    if (m_synth)
        delete_fluid_synth(m_synth);
    if (m_settings)
        delete_fluid_settings(m_settings);
}

Synth::Lease Synth::acquire()
{
    {
        std::lock_guard lock(g_keptMutex);
        if (g_kept)
            return Lease(std::exchange(g_kept, nullptr));
    }
    const std::string font = soundFontPath();
    if (font.empty())
        return nullptr;
    // The Lease owns the synth from here. If the settings cannot be made, the early return hands
    // it to Release, which deletes it because it has no FluidSynth synth.
    Lease synth(new Synth);
    synth->m_settings = makeSettings();
    if (!synth->m_settings)
        return nullptr;
    fluid_settings_setint(synth->m_settings, "synth.dynamic-sample-loading", 1);
    synth->m_synth = new_fluid_synth(synth->m_settings);
    if (!synth->m_synth || fluid_synth_sfload(synth->m_synth, font.c_str(), 1) == FLUID_FAILED)
        return nullptr;
    return synth;
}

void Synth::Release::operator()(Synth* synth) const
{
    // The synth is reset before it is parked, so the next source starts with no notes sounding.
    if (synth->m_synth)
        fluid_synth_system_reset(synth->m_synth);
    std::lock_guard lock(g_keptMutex);
    // Only one synth is parked, and only one that has a FluidSynth synth; any other released synth
    // is deleted.
    if (!g_kept && synth->m_synth)
        g_kept = synth;
    else
        delete synth;
}

bool synthAccepts(const std::vector<unsigned char>& smf)
{
    // The loader runs inside the synth's rendering, so it needs a synth, but not a sound.
    struct Checker {
        fluid_settings_t* settings = makeSettings();
        fluid_synth_t* synth = nullptr;
        Checker()
        {
            if (settings) {
                // Small polyphony and no effects keep the checker cheap, since its sound is never
                // heard.
                fluid_settings_setint(settings, "synth.polyphony", 16);
                fluid_settings_setint(settings, "synth.reverb.active", 0);
                fluid_settings_setint(settings, "synth.chorus.active", 0);
                synth = new_fluid_synth(settings);
            }
        }
        ~Checker()
        {
            if (synth)
                delete_fluid_synth(synth);
            if (settings)
                delete_fluid_settings(settings);
        }
    };
    static std::mutex mutex;
    static Checker checker;
    std::lock_guard lock(mutex);
    if (!checker.synth)
        return false;
    fluid_player_t* player = new_fluid_player(checker.synth);
    if (!player)
        return false;
    // The player plays its list once (it loops only when told to), so a file its loader
    // refuses ends it instead of being retried for ever.
    bool accepted = fluid_player_add_mem(player, smf.data(), smf.size()) == FLUID_OK && fluid_player_play(player) == FLUID_OK;
    if (accepted) {
        // Rendering one block of 64 stereo frames runs the loader, which parses the song inside
        // the synth's rendering.
        float block[64 * 2];
        fluid_synth_write_float(checker.synth, 64, block, 0, 2, block, 1, 2);
        // A song the loader refused has already ended the player here; a song that is accepted is
        // still playing, with its current tick before its total.
        accepted = fluid_player_get_status(player) == FLUID_PLAYER_PLAYING
            && fluid_player_get_current_tick(player) < fluid_player_get_total_ticks(player);
    }
    delete_fluid_player(player);
    // Resetting the synth after the player is deleted means the next check starts from silence.
    fluid_synth_system_reset(checker.synth);
    return accepted;
}

}
