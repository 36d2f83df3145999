#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "player/Repeat.h"
#include "player/engine/AudioOutput.h"
#include "player/engine/OpenMedia.h"
#include "player/engine/Pipeline.h"
#include "player/engine/Ring.h"

// Plays loaded media in an endless loop through an audio output.
//
// Threads:
//   - the caller's (GUI) thread: load(), play(), stop(), setRate(), setRepeatCount(), error();
//   - the worker, from play() to stop(): owns the pipeline and the output, renders into the
//     ring, opens the device and reopens it after a loss;
//   - the output's callback: reads the ring and a few atomics, nothing else.
class Engine {
public:
    // Frames the worker keeps queued beyond one device period. Small, since a new rate is
    // heard only after what is queued has played.
    static constexpr std::size_t kQueueFrames = 512;
    static constexpr std::size_t kBlockFrames = 256;
    // Length of the fade that stop() puts on the sound, at the device's rate.
    static constexpr int kFadeOutFrames = 256;

    explicit Engine(std::unique_ptr<AudioOutput> output);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Stops playback, then opens and probes `path`; empty unloads.
    void load(const std::string& path);
    MediaError error() const { return m_error; }
    // Throws Failure when nothing playable is loaded. Plays on without a device until one
    // can be opened.
    void play();
    // Fades out within one device period, then stops. The position is kept until load().
    void stop();
    bool playing() const { return m_worker.joinable(); }

    // Throws Failure for a rate outside kMinRate to kMaxRate, or not a number.
    void setRate(double rate);
    static constexpr double kMinRate = 0.1;
    static constexpr double kMaxRate = 10;
    void setRepeatCount(std::int64_t count);

    // Measurements for tests and benchmarks; any thread.
    struct Stats {
        std::uint64_t framesQueued;   // written to the ring since play()
        std::uint64_t framesPlayed;   // read from it by the device
        std::uint64_t rateChangeFrame; // the ring position where the latest rate change begins
        std::uint64_t underruns;
        bool deviceOpen;
    };
    Stats stats() const;

private:
    void run();
    // Worker: renders until the ring holds one device period, the queue beyond it, and
    // `extra` frames more.
    void fill(Pipeline& pipeline, std::uint32_t& epoch, double& lastRate, std::size_t extra = 0);
    static void render(void* self, float* out, int frames);

    std::unique_ptr<AudioOutput> m_output; // worker thread while it runs, else caller's

    // Caller's thread only; the worker borrows m_pipeline between play() and stop().
    std::unique_ptr<Pipeline> m_pipeline;
    MediaError m_error = MediaError::NothingLoaded;
    std::thread m_worker;

    // Shared.
    std::atomic<double> m_rate {1.0};
    std::atomic<std::int64_t> m_repeatCount {kEndlessRepeat};
    std::atomic<std::uint32_t> m_repeatEpoch {0};
    std::atomic<bool> m_quit {false};      // the worker ends
    std::atomic<bool> m_fadeOut {false};   // the callback fades to silence
    std::atomic<bool> m_silent {false};    // the callback has finished fading
    std::atomic<bool> m_deviceOpen {false};
    std::atomic<std::uint64_t> m_rateChangeFrame {0};
    std::atomic<std::uint64_t> m_underruns {0};
    Ring m_ring;

    // Worker only.
    std::vector<float> m_block = std::vector<float>(kBlockFrames * 2);

    // Callback only.
    float m_gain = 1.f;
};
