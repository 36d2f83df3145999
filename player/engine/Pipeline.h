#pragma once
#include <memory>
#include <vector>

#include "player/engine/sources/FrameReader.h"
#include "player/engine/output/Renderer.h"
#include "player/engine/stretch/Resampler.h"
#include "player/engine/stretch/Stretch.h"

// Frames of an input (the loop, or what was decoded ahead of it) to device frames at a rate.
// The route is fixed when it is made: sampled media is stretched to the rate, then resampled
// to the device's rate, a mono source stretched as one channel; an input that renders the
// speed itself (a MIDI sequencer's tempo, given the rate where it is decoded) is resampled
// only. Frames are stereo throughout.
//
// Runs on the output's real-time thread in the engine, on a test's thread in tests. Once
// setOutputRate() has been called it neither allocates nor blocks, at rates from 0.1 to 10
// (tests/alloc_test.cpp); setOutputRate() itself allocates, so it is called while no device
// pulls.
class Pipeline : public Renderer {
public:
    // Largest block the pipeline renders in one go; larger requests are split.
    static constexpr std::size_t kMaxBlock = 1024;

    enum class Route {
        Stereo,    // the stretch stage plays the input's two sides at the rate
        Mono,      // the same for an input whose two sides are one channel: stretched once
        FromInput, // the input comes at its speed already
    };

    // The route for sampled media of `channels` channels. A file of one channel is stretched
    // once; one whose two channels happen to be equal is stretched as stereo, as only the
    // whole file could tell, and a difference that came later would be lost.
    static Route stretchRoute(int channels) { return channels == 1 ? Route::Mono : Route::Stereo; }

    explicit Pipeline(FrameReader& input, Route route = Route::Stereo);

    // Channels the stretch stage runs; 0 where the speed comes from the input.
    int stretchChannels() const { return m_stretchChannels; }
    // Source frames lost to a reader of the stretch stage that ran too far ahead (for tests).
    std::int64_t pushedOut() const { return m_stretch ? m_stretch->pushedOut() : 0; }

    // The device's rate. A change rebuilds the resampler only. False where the input's rate
    // cannot be converted to it (Resampler::failed()): the input plays at its own rate.
    bool setOutputRate(int rate);

    // Writes `frames` interleaved stereo frames at the device's rate, played at `rate` (not
    // used where the speed comes from the input). Fewer only once the input has ended.
    std::size_t render(float* out, std::size_t frames, double rate) override;

    // Whether it can start over at an earlier point of the input: where it stretches. The
    // input's own speed (a sequencer's) cannot be taken back.
    bool restarts() const { return m_stretch != nullptr; }
    // Where it restarts: the input position that the next device frame stands for, at `rate`.
    std::int64_t position(double rate) const override;
    bool canRestart(double rate) const override { return m_stretch && m_stretch->canRestart(rate); }
    // Starts over at input position `position` (as position() gave it, up to
    // Stretch::kRewindSeconds of output ago), played at `rate`, with no fade.
    void restart(std::int64_t position, double rate) override;

private:
    std::size_t renderBlock(float* out, std::size_t frames, double rate);
    // Frames at the input's rate, played at `rate`.
    std::size_t played(float* out, std::size_t frames, double rate);

    FrameReader& m_input;
    std::unique_ptr<Stretch> m_stretch; // null where the speed comes from the input
    int m_stretchChannels = 0;
    std::unique_ptr<Resampler> m_resampler;
    std::vector<float> m_scratch;
};
