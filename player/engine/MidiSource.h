#pragma once
#include <vector>

#include "player/engine/Source.h"

struct _fluid_player_t;

// A Standard MIDI File played by FluidSynth with a General MIDI soundfont. The speed is the
// sequencer's tempo, so notes keep their pitch and timbre with no time-stretching, and the
// sequencer loops the song itself without a seam.
class MidiSource : public Source {
public:
    static constexpr int kRate = 44100;

    static std::unique_ptr<MidiSource> open(const std::string& path, MediaError& error);
    ~MidiSource() override;

    int sampleRate() const override { return kRate; }
    std::size_t read(float* out, std::size_t frames) override;
    bool rewind() override;
    bool rendersRate() const override { return true; }
    void setRate(double rate) override;

    // A well-formed copy of a possibly damaged file: every track cut after its last whole
    // event and closed with an end-of-track. Empty when the bytes hold no MIDI track.
    static std::vector<unsigned char> repair(const std::vector<unsigned char>& file);
    // The first General MIDI soundfont installed, or empty.
    static std::string soundFontPath();

private:
    explicit MidiSource(std::vector<unsigned char> smf) : m_smf(std::move(smf)) {}
    bool startPlayer();
    void stopPlayer();

    std::vector<unsigned char> m_smf;
    struct Synth* m_synth = nullptr; // borrowed from the process's synth cache on first read
    _fluid_player_t* m_player = nullptr;
    double m_rate = 1;
};
