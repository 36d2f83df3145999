#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/Rate.h"
#include "player/Repeat.h"
#include "player/engine/output/AudioOutput.h"
#include "player/engine/output/CallbackTimes.h"
#include "player/engine/sources/DetachableThread.h"
#include "player/engine/output/Feed.h"
#include "player/engine/output/RetakeCosts.h"
#include "player/engine/sources/OpenMedia.h"
#include "player/engine/sources/OpenTask.h"
#include "player/engine/sources/LoopSource.h"
#include "player/engine/Pipeline.h"
#include "player/engine/sources/ReadAhead.h"

// Plays loaded media in an endless loop through an audio output.
//
// The stages are picked by the kind of media when it is loaded:
//   - sampled media: source -> loop -> read-ahead -> stretch -> resample -> output, a source
//     of one channel stretched as one;
//   - media that renders its own tempo (MIDI): source -> read-ahead -> resample -> output,
//     the decoding thread handing the rate to the source as it decodes.
// Decoding is the part that may take long (a file on a slow disk, a busy machine), so it runs
// seconds ahead on a thread of normal priority; the stretch and resampling run in the output's
// own real-time thread, as the device pulls. An output that queues much (a sound server's
// queue, deep enough to ride out a stall of the machine) lets the engine retake what it holds
// unheard: on a rate change the frames from a few milliseconds ahead of the listener on are
// rendered again at the new rate, from the source position they stood for, and faded in over
// the old ones; on stop() the old ones fade out there. Elsewhere a change is heard after the
// output's buffer.
//
// Threads:
//   - the caller's (GUI) thread: load(), play(), stop(), setRate(), setRepeatCount(), error(),
//     stats();
//   - the opening thread of each load(): opens and probes the media (an OpenTask);
//   - the decoding thread, from play() to stop(): decodes ahead (owns the loop or the tempo
//     source through shared pointers), the only thread that reads the media while it plays;
//   - the worker, from play() to stop(): opens the device, starts it once enough is decoded,
//     reopens it after a loss; it never reads the media;
//   - the output's callback (real-time): the pipeline, a few atomics; it never locks,
//     allocates, logs, does file I/O or waits for another thread.
//
// A disk that stops answering (a network share gone away, a hung USB stick) holds a read in
// the kernel until it answers or fails, and nothing can interrupt the read. So no call on the
// caller's thread waits for a read: load(), stop() and the destructor return within half a
// second whatever the disk does. An open or a decoding thread that is still in a read by then
// is left behind, owning what it touches, and ends when the read comes back; FFmpeg then gives
// up at once (its interrupt). Meanwhile the sound plays on from what was decoded ahead, then
// is silence, and goes on where it was if the reads come back.
class Engine : private Feed::Listener {
public:
    // Seconds of the source decoded ahead of what is heard: a decoder held up for a good part
    // of this loses nothing. At 10x it is a tenth as long in time heard.
    static constexpr double kAheadSeconds = 4;
    // A source that renders the rate itself (MIDI) hears a change only after what was decoded
    // ahead, so it is decoded this many frames ahead only (about 90 ms at 44.1 kHz).
    static constexpr std::size_t kTempoAheadFrames = 4096;
    // The decoding thread's name (OpenTask::kThreadName is the opening thread's).
    static constexpr const char* kDecoderName = "decode ahead";

    // `open` opens the media on the opening thread; tests may hand in a stand-in.
    explicit Engine(std::unique_ptr<AudioOutput> output, OpenTask::Opener open = openMedia);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Stops playback, then opens and probes `path`; empty unloads. An open that has not ended
    // within a fifth of a second (a disk slow to answer, or not answering) goes on on its own:
    // error() says NotAnswering until it has ended, and then what it found. A load() of the same
    // name meanwhile waits on that open instead of starting another.
    void load(const std::string& path);
    MediaError error();
    // Throws Failure when nothing playable is loaded. Plays on without a device until one
    // can be opened.
    void play();
    // Fades out, then stops. The position is kept until load(), unless a read of the media did
    // not come back in time: then the media is unloaded, and error() says NotAnswering.
    void stop();
    bool playing() const { return m_worker.joinable(); }

    // Throws Failure for a rate outside kMinRate to kMaxRate (player/Rate.h), or not a number.
    void setRate(double rate);
    void setRepeatCount(std::int64_t count);

    // Measurements for tests and benchmarks.
    struct Stats {
        std::uint64_t framesQueued;    // rendered for the device since load(): what it took,
                                       // as it renders on demand
        std::uint64_t rateChangeFrame; // the rendered frame where the latest rate change begins
        double rateChangeHeard;        // seconds from its setRate() to its first frame heard, as
                                       // the engine and the output knew it
        std::uint64_t retakes;         // times queued frames were rendered again
        std::uint64_t stopFrame;       // the rendered frame where the latest stop's fade begins
        double stopHeard;              // seconds from that stop() to the end of its fade heard, as
                                       // the engine and the output knew it
        std::uint64_t underruns;       // pulls that found the decoded frames run out
        std::size_t decodedAhead;      // source frames decoded and not yet rendered
        double outputLatency;          // seconds from rendered to heard, as the output knows it
        std::uint64_t outputDropouts;  // times the sound server ran dry (this device only)
        int outputBufferMs;            // the sound server's buffer now; 0 without a server
        bool deviceOpen;
        int stretchChannels;           // channels the stretcher runs for the loaded media; 0: none
        int deviceRate;                // of the device opened last; 0 before
        bool wrongSpeed;               // the file's rate could not be converted to the device's:
                                       // it plays at its own (said once on stderr)
        CallbackTimes::Summary callbacks; // the render callback on the output's own thread, since play()
    };
    Stats stats() const;

private:
    // What the caller's thread tells a decoding thread. Shared with it, as the thread may
    // outlive the engine.
    struct DecoderControl {
        std::atomic<bool> quit {false};
        std::atomic<std::int64_t> repeatCount {kEndlessRepeat};
        std::atomic<std::uint32_t> repeatEpoch {0}; // bumped after each new repeatCount
        std::atomic<double> rate {1.0};              // for media that renders its tempo
    };
    // What a decoding thread fills the read-ahead from: the loop of sampled media, or media
    // that renders its tempo; the other is null. Shared with the thread, as m_loop and m_tempo.
    struct Decoded {
        std::shared_ptr<LoopSource> loop;
        std::shared_ptr<TempoSource> tempo;
    };

    void run();
    // Worker: waits until enough is decoded to start the device; false when stopped first.
    bool awaitPreroll(double rate);
    // Worker: sleeps for `time`, or until stop().
    void sleepUnlessStopped(std::chrono::milliseconds time);
    // The decoding thread's body; it touches what it is handed and nothing of the engine's.
    static void decode(const Decoded& media, ReadAhead& ahead, DecoderControl& control);
    // Caller's thread: builds the stages on the media the open found, once it has ended.
    void takeOpened(std::chrono::milliseconds limit);
    void unload();
    // The output's callbacks (AudioOutput::Client): m_feed's, with what the caller put.
    static bool render(void* self, float* out, int frames);
    static std::size_t retake(void* self, std::size_t unheard, std::size_t least, bool timed, bool restart);
    static std::size_t hold(void* self, std::size_t frames, std::size_t unheard);
    // Feed::Listener, on the output's thread: the measurements of stats().
    void changeAt(std::uint64_t frame, double rate, double ahead) override;
    void stopAt(std::uint64_t frame, double ahead) override;

    std::unique_ptr<AudioOutput> m_output; // worker thread while it runs (interrupt(): any), else caller's
    const OpenTask::Opener m_open;

    // Caller's thread. An open that load() stopped waiting for; taken by error() or play() once
    // it has ended, dropped (and interrupted) by the next load() of another name.
    std::unique_ptr<OpenTask> m_opening;

    // Set by load() on the caller's thread while nothing plays. Then the decoding thread owns
    // m_loop or m_tempo, whichever the media needs (through m_ahead's filling side), and the
    // callback owns m_pipeline. The decoding thread holds them as well, so that a thread left
    // behind in a read keeps them alive; the engine then drops its own.
    std::shared_ptr<LoopSource> m_loop;
    std::shared_ptr<TempoSource> m_tempo;
    std::shared_ptr<ReadAhead> m_ahead;
    std::unique_ptr<Pipeline> m_pipeline;
    std::shared_ptr<std::atomic<bool>> m_interrupt; // the loaded source's (OpenTask::interrupt())
    MediaError m_error = MediaError::NothingLoaded;
    std::thread m_worker;
    DetachableThread m_decoder;
    std::shared_ptr<DecoderControl> m_decoding; // the running decoder's; caller's thread

    // Shared.
    std::atomic<double> m_rate {1.0};
    std::atomic<std::int64_t> m_repeatCount {kEndlessRepeat};
    std::mutex m_wakeMutex;                // with m_wake: the worker's sleep, cut short by stop()
    std::condition_variable m_wake;
    std::atomic<bool> m_quit {false};      // the worker ends; set under m_wakeMutex
    std::atomic<bool> m_fadeOut {false};   // stop() asks the callback to fade to silence
    std::atomic<bool> m_silent {false};    // the callback has finished fading
    std::atomic<bool> m_deviceOpen {false};
    std::atomic<std::uint64_t> m_rateChangeFrame {0};
    std::atomic<std::int64_t> m_ratePutNs {0};     // steady clock of the latest setRate()
    std::atomic<double> m_rateChangeHeard {0};
    std::atomic<std::uint64_t> m_stopFrame {0};
    std::atomic<std::int64_t> m_stopPutNs {0};
    std::atomic<double> m_stopHeard {0};
    std::atomic<int> m_deviceRate {0};
    std::atomic<bool> m_wrongSpeed {false}; // the worker's, since the load; Stats::wrongSpeed
    // Set by the worker once a device has started: the pulls before (the first, inside
    // start(), on the worker) are not the output thread's.
    std::atomic<bool> m_timing {false};
    CallbackTimes m_times;

    // The output's side: the worker's while no device pulls (opened at each open of one), then
    // the callback's; play() resets it before the worker starts.
    Feed m_feed {*this};
    // The output's thread, like m_feed: what retakes cost, and the ask of a change retaken on a
    // clock whose first frames are being rendered (m_retakeTimed) until the next render().
    RetakeCosts m_retakeCosts {Stretch::kLaneBound};
    std::chrono::steady_clock::time_point m_retakeAsked {};
    double m_retakeRate = 1;
    bool m_retakeTimed = false;
};
