#pragma once
#include <vector>

#include "player/Repeat.h"
#include "player/engine/sources/FileHandle.h"
#include "player/engine/sources/MediaError.h"
#include "player/engine/sources/MidiSynth.h"

struct _fluid_player_t;

// A Standard MIDI File played by FluidSynth with a General MIDI soundfont. The speed is the
// sequencer's tempo, so notes keep their pitch and timbre with no time-stretching. The song
// is repaired and read into memory once at open; the sequencer plays it once, and the source
// starts it again at its end, within the block that reaches it, until the repeat count is used
// up.
class MidiSource : public TempoSource {
public:
    static constexpr int kRate = midi::kSynthRate;

    // Reads the whole file; refuses what the repair cannot save or the synth's loader
    // still does not take.
    static OpenedMedia open(FileHandle file);
    ~MidiSource() override;

    int sampleRate() const override { return kRate; }
    std::size_t read(float* out, std::size_t frames) override;
    void setRate(double rate) override;
    void setRepeatCount(std::int64_t count) override;

private:
    explicit MidiSource(std::vector<unsigned char> smf);
    bool startSong();
    void stopSong();

    std::vector<unsigned char> m_smf;
    midi::Synth::Lease m_synth; // taken on the first read
    _fluid_player_t* m_player = nullptr;
    int m_songTicks = -1; // the song's length, once the player has loaded it
    int m_division = 0;   // ticks a beat
    double m_rate = 1;
    std::int64_t m_passesLeft = kEndlessRepeat;
    bool m_ended = false;
};
