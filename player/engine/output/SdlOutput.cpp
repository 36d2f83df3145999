#include "player/engine/output/SdlOutput.h"

#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <alsa/asoundlib.h>

namespace {
// With no sound server SDL falls back to ALSA, whose library prints every failed open to
// stderr; the engine retries each second, so that would be a line a second.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
}

SdlOutput::~SdlOutput()
{
    close();
    if (m_subsystemUp)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void SdlOutput::callback(void* self, std::uint8_t* stream, int bytes)
{
    auto* output = static_cast<SdlOutput*>(self);
    output->m_client.render(output->m_client.user, reinterpret_cast<float*>(stream), bytes / int(2 * sizeof(float)));
}

AudioOutput::Opened SdlOutput::open(const Client& client)
{
    close();
    if (!m_subsystemUp) {
        snd_lib_error_set_handler(&quietAlsa);
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "ponyaponya");
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "loop");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
            return Opened::NoServer;
        m_subsystemUp = true;
    }
    SDL_AudioSpec preferred {};
    char* name = nullptr;
    m_rate = SDL_GetDefaultAudioInfo(&name, &preferred, 0) == 0 && preferred.freq > 0 ? preferred.freq : 48000;
    SDL_free(name);
    m_client = client;
    m_lost = false;
    return Opened::Yes;
}

bool SdlOutput::dropSubsystem()
{
    // Perhaps the server went away since the subsystem came up: start it afresh next time.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    m_subsystemUp = false;
    return false;
}

bool SdlOutput::start()
{
    if (!m_subsystemUp)
        return false;
    SDL_AudioSpec want {};
    want.freq = m_rate; // SDL converts, should the device run at another rate after all
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = kPeriodFrames;
    want.callback = &SdlOutput::callback;
    want.userdata = this;
    SDL_AudioSpec have {};
    m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (m_device == 0)
        return dropSubsystem();
    SDL_PauseAudioDevice(m_device, 0);
    return true;
}

void SdlOutput::close()
{
    if (m_device != 0) {
        SDL_CloseAudioDevice(m_device);
        m_device = 0;
    }
    if (m_lost && m_subsystemUp) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_subsystemUp = false;
    }
}

bool SdlOutput::lost()
{
    if (m_device != 0 && SDL_GetAudioDeviceStatus(m_device) == SDL_AUDIO_STOPPED)
        m_lost = true;
    return m_lost;
}
