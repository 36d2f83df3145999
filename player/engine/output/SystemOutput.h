#pragma once
#include <atomic>

#include "player/engine/output/PulseOutput.h"
#include "player/engine/output/SdlOutput.h"

// The desktop's sound: a PulseAudio server (PipeWire's included) directly where one answers,
// for its buffer of a chosen length; where no server runs, SDL2, which finds ALSA. Each open() chooses
// afresh, so a server that appears after a loss is used again.
//
// Threads: as AudioOutput.
class SystemOutput : public AudioOutput {
public:
    Opened open(const Client& client) override
    {
        // A server that is there but does not answer would hold SDL's own PulseAudio
        // connection, or ALSA's, without a time limit: then nothing is opened, and the engine
        // tries again later.
        Opened opened = m_pulse.open(client);
        AudioOutput* chosen = opened == Opened::Yes ? &m_pulse : nullptr;
        if (opened == Opened::NoServer) {
            opened = m_sdl.open(client);
            chosen = opened == Opened::Yes ? &m_sdl : nullptr;
        }
        m_active.store(chosen);
        return opened;
    }
    bool start() override { return m_active.load() && m_active.load()->start(); }
    void close() override
    {
        if (AudioOutput* active = m_active.load())
            active->close();
    }
    void interrupt(bool on) override
    {
        m_pulse.interrupt(on);
        m_sdl.interrupt(on);
    }
    void wake() override
    {
        if (AudioOutput* active = m_active.load())
            active->wake();
    }
    bool retaking() const override { return m_active.load() && m_active.load()->retaking(); }
    bool lost() override { return m_active.load() && m_active.load()->lost(); }
    int rate() const override { return m_active.load() ? m_active.load()->rate() : 0; }
    // Any thread: the choice is read atomically, and both outputs answer this from an atomic.
    double latencySeconds() const override
    {
        const AudioOutput* active = m_active.load();
        return active ? active->latencySeconds() : 0;
    }
    std::uint64_t dropouts() const override
    {
        const AudioOutput* active = m_active.load();
        return active ? active->dropouts() : 0;
    }
    int bufferMs() const override
    {
        const AudioOutput* active = m_active.load();
        return active ? active->bufferMs() : 0;
    }

private:
    PulseOutput m_pulse;
    SdlOutput m_sdl;
    std::atomic<AudioOutput*> m_active {nullptr}; // set by open() on the worker
};
