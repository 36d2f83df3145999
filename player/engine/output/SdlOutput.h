#pragma once
#include <cstdint>

#include "player/engine/output/AudioOutput.h"

// SDL2's audio subsystem: PulseAudio, PipeWire or ALSA, whichever SDL finds. Plays on the
// default device at its own rate. After a loss the subsystem is brought up afresh on the
// next open, so that a restarted sound server is found again.
//
// The device itself is opened in start() and set going at once: SDL 2.26 on PulseAudio
// stalls for about two seconds when an opened device is left paused for even a few ms.
class SdlOutput : public AudioOutput {
public:
    // SDL's server buffer is one period long, and the callback renders it all at once: about
    // 43 ms at 48 kHz, for a rate change heard within about 1.5 periods.
    static constexpr int kPeriodFrames = 2048;

    ~SdlOutput() override;
    Opened open(const Client& client) override;
    bool start() override;
    void close() override;
    bool lost() override;
    int rate() const override { return m_rate; }

private:
    static void callback(void* self, std::uint8_t* stream, int bytes);

    std::uint32_t m_device = 0;
    bool m_subsystemUp = false;
    bool m_lost = false;
    int m_rate = 0;
    Client m_client; // set before the device starts, read by the callback
    bool dropSubsystem();
};
