#pragma once
#include <memory>
#include <string>
#include <vector>

struct _fluid_hashtable_t;
struct _fluid_synth_t;

namespace midi {

inline constexpr int kSynthRate = 44100;

// The first General MIDI soundfont installed, or empty.
std::string soundFontPath();

// A FluidSynth synth with the General MIDI soundfont loaded, for one source at a time.
// Loading the soundfont takes far longer than opening a file should, so one synth is kept
// for the life of the process: release() hands it back, reset, for the next source; a
// second source playing at the same time gets a synth of its own.
class Synth {
public:
    struct Release {
        void operator()(Synth* synth) const;
    };
    using Lease = std::unique_ptr<Synth, Release>;

    // The kept synth, or a new one; null when no soundfont can be loaded.
    static Lease acquire();

    _fluid_synth_t* get() const { return m_synth; }
    ~Synth();

private:
    Synth() = default;
    _fluid_hashtable_t* m_settings = nullptr;
    _fluid_synth_t* m_synth = nullptr;
};

// True when FluidSynth's own MIDI file loader takes `smf` and the song is still playing after
// its first moment. Runs the loader once, on a synth with no soundfont kept for this.
bool synthAccepts(const std::vector<unsigned char>& smf);

}
