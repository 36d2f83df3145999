#pragma once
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
        m_active = m_pulse.open(render, user) ? static_cast<AudioOutput*>(&m_pulse)
            : m_sdl.open(render, user)         ? static_cast<AudioOutput*>(&m_sdl)
                                               : nullptr;
        return m_active != nullptr;
    }
    bool start() override { return m_active && m_active->start(); }
    void close() override
    {
        if (m_active)
            m_active->close();
    }
    bool lost() override { return m_active && m_active->lost(); }
    int rate() const override { return m_active ? m_active->rate() : 0; }
    int periodFrames() const override { return m_active ? m_active->periodFrames() : 0; }

private:
    PulseOutput m_pulse;
    SdlOutput m_sdl;
    AudioOutput* m_active = nullptr;
};
