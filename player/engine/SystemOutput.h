#pragma once
#include <atomic>

#include "player/engine/PulseOutput.h"
#include "player/engine/SdlOutput.h"

// The desktop's sound: a PulseAudio server (PipeWire's included) directly where one answers,
// for its buffer of a chosen length; otherwise SDL2, which finds ALSA. Each open() chooses
// afresh, so a server that appears after a loss is used again.
//
// Threads: as AudioOutput.
class SystemOutput : public AudioOutput {
public:
    bool open(Render render, void* user) override
    {
        AudioOutput* chosen = m_pulse.open(render, user) ? static_cast<AudioOutput*>(&m_pulse)
            : m_sdl.open(render, user)                   ? static_cast<AudioOutput*>(&m_sdl)
                                                         : nullptr;
        m_active.store(chosen);
        return chosen != nullptr;
    }
    bool start() override { return m_active.load() && m_active.load()->start(); }
    void close() override
    {
        if (AudioOutput* active = m_active.load())
            active->close();
    }
    bool lost() override { return m_active.load() && m_active.load()->lost(); }
    int rate() const override { return m_active.load() ? m_active.load()->rate() : 0; }
    int periodFrames() const override { return m_active.load() ? m_active.load()->periodFrames() : 0; }
    // Any thread: the choice is read atomically, and both outputs answer this from an atomic.
    double latencySeconds() const override
    {
        const AudioOutput* active = m_active.load();
        return active ? active->latencySeconds() : 0;
    }

private:
    PulseOutput m_pulse;
    SdlOutput m_sdl;
    std::atomic<AudioOutput*> m_active {nullptr}; // set by open() on the worker
};
