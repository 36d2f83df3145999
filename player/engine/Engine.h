#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "player/Rate.h"
#include "player/Repeat.h"
#include "player/engine/AudioOutput.h"
#include "player/engine/CallbackTimes.h"
#include "player/engine/OpenMedia.h"
#include "player/engine/LoopSource.h"
#include "player/engine/Pipeline.h"
#include "player/engine/ReadAhead.h"

// Plays loaded media in an endless loop through an audio output.
//
// The stages are picked by the kind of media when it is loaded:
//   - sampled media: source -> loop -> read-ahead -> stretch -> resample -> output;
//   - media that renders its own tempo (MIDI): source -> read-ahead -> resample -> output,
//     the worker handing the rate to the source as it decodes.
// Decoding is the part that may take long (a file on a slow disk, a busy machine), so it runs
// seconds ahead on a thread of normal priority; the stretch and resampling run in the output's
// own real-time thread, as the device pulls, so a rate change is heard after the device's
// buffer alone.
//
// Threads:
//   - the caller's (GUI) thread: load(), play(), stop(), setRate(), setRepeatCount(), error(),
//     stats();
//   - the worker, from play() to stop(): decodes ahead (owns the loop and the source), opens
//     the device and reopens it after a loss;
//   - the output's callback (real-time): the pipeline, a few atomics; it never locks,
//     allocates, logs, does file I/O or waits for the worker.
class Engine {
public:
    // Seconds of the source decoded ahead of what is heard: a decoder held up for a good part
    // of this loses nothing. At 10x it is a tenth as long in time heard.
    static constexpr double kAheadSeconds = 4;
    // A source that renders the rate itself (MIDI) hears a change only after what was decoded
    // ahead, so it is decoded this many frames ahead only (about 90 ms at 44.1 kHz).
    static constexpr std::size_t kTempoAheadFrames = 4096;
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
    // Fades out, then stops. The position is kept until load().
    void stop();
    bool playing() const { return m_worker.joinable(); }

    // Throws Failure for a rate outside kMinRate to kMaxRate (player/Rate.h), or not a number.
    void setRate(double rate);
    void setRepeatCount(std::int64_t count);

    // Measurements for tests and benchmarks.
    struct Stats {
        std::uint64_t framesQueued;    // rendered for the device since load()
        std::uint64_t framesPlayed;    // taken by the device: the same, as it renders on demand
        std::uint64_t rateChangeFrame; // the rendered frame where the latest rate change begins
        std::uint64_t underruns;       // pulls that found the decoded frames run out
        std::size_t decodedAhead;      // source frames decoded and not yet rendered
        double outputLatency;          // seconds from rendered to heard, as the output knows it
        std::uint64_t outputDropouts;  // times the sound server ran dry (this device only)
        int outputBufferMs;            // the sound server's buffer now; 0 without a server
        bool deviceOpen;
        int stretchChannels;           // channels the stretcher runs for the loaded media; 0: none
        int deviceRate;                // of the device opened last; 0 before
        CallbackTimes::Summary callbacks; // the render callback on the output's own thread, since play()
    };
    Stats stats() const;

private:
    void run();
    void applyRepeatCount(std::uint32_t& epoch);
    // Worker: media that renders its tempo takes the rate before the frames it decodes next.
    void passRate();
    static void render(void* self, float* out, int frames);

    std::unique_ptr<AudioOutput> m_output; // worker thread while it runs (interrupt(): any), else caller's

    // Set by load() on the caller's thread while nothing plays. Then the worker owns m_loop or
    // m_tempo, whichever the media needs (through m_ahead's filling side), and the callback
    // owns m_pipeline.
    std::unique_ptr<LoopSource> m_loop;
    std::unique_ptr<TempoSource> m_tempo;
    std::unique_ptr<ReadAhead> m_ahead;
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
    std::atomic<std::uint64_t> m_rendered {0};
    std::atomic<std::uint64_t> m_rateChangeFrame {0};
    std::atomic<int> m_deviceRate {0};
    // Set by the worker once a device has started: the pulls before (the first, inside
    // start(), on the worker) are not the output thread's.
    std::atomic<bool> m_timing {false};
    CallbackTimes m_times;

    // The callback's while a device pulls; play() resets m_gain before the worker starts, when
    // none does.
    float m_gain = 1.f;        // the stop fade's level now
    double m_renderRate = -1;  // the rate of the last pull, to mark where a change begins
};
