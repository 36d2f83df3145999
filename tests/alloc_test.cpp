// Nothing the output's real-time thread runs allocates: the pipeline (Rubber Band's R3
// stretchers, libswresample, the history and the read-ahead's consumer side) through steady
// play, rate switches, window-lane crossings and loop seams, and the engine's own render
// callback on a device the test steps by hand. Each switch to a stretching lane starts it
// afresh there, on a stretcher its own thread reset beforehand: Rubber Band 3.3's reset()
// allocates, and with FFTW a transform's first use.
//
// This program replaces the C allocator: every malloc-family call made on a thread while it is
// watched is counted, and the first few callers' stacks are kept for the failure message.
// Definitions in the executable take the place of glibc's for every shared library too
// (Rubber Band, FFmpeg, libstdc++'s operator new), which the sanity cases check. That is why
// it is a program of its own, and why no sanitizer build runs it: their runtimes replace the
// allocator as well.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <future>
#include <stdexcept>
#include <malloc.h>
#include <string>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libavutil/mem.h>
}
#include <rubberband/RubberBandStretcher.h>

#include "support/Signal.h"
#include "support/Wait.h"
#include "player/engine/Engine.h"
#include "player/engine/output/NullOutput.h"
#include "player/engine/sources/ReadAhead.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// What a watched thread called, for the failure message. Written inside the allocator, so
// fixed-size and static: the first kTraced calls keep their stacks.
constexpr int kTraced = 4;
constexpr int kDepth = 24;
constexpr std::size_t kNoSize = SIZE_MAX;
struct Trace {
    const char* call;
    std::size_t size;
    int depth;
    void* frames[kDepth];
};
Trace g_traces[kTraced];
std::atomic<int> g_calls {0};

// Per thread, set by Watch. Initial-exec: reading it needs no allocation, even on a new thread.
constinit thread_local bool t_watched __attribute__((tls_model("initial-exec"))) = false;
// Set while the allocator records a stack, whose unwinder may allocate itself.
constinit thread_local bool t_recording __attribute__((tls_model("initial-exec"))) = false;

void note(const char* call, std::size_t size)
{
    if (!t_watched || t_recording)
        return;
    const int slot = g_calls.fetch_add(1, std::memory_order_relaxed);
    if (slot >= kTraced)
        return;
    t_recording = true;
    Trace& trace = g_traces[slot];
    trace.call = call;
    trace.size = size;
    trace.depth = backtrace(trace.frames, kDepth);
    t_recording = false;
}

} // namespace

// The allocator, counting. glibc's own entry points do the work.
extern "C" {
void* malloc(std::size_t size) noexcept
{
    note("malloc", size);
    return __libc_malloc(size);
}

void free(void* p) noexcept
{
    if (p)
        note("free", kNoSize);
    __libc_free(p);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    note("calloc", count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) noexcept
{
    note("realloc", size);
    return __libc_realloc(p, size);
}

void* reallocarray(void* p, std::size_t count, std::size_t size) noexcept
{
    std::size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    note("reallocarray", bytes);
    return __libc_realloc(p, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    note("memalign", size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    note("aligned_alloc", size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    note("posix_memalign", size);
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t size) noexcept
{
    note("valloc", size);
    return __libc_memalign(std::size_t(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(std::size_t size) noexcept
{
    note("pvalloc", size);
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    return __libc_memalign(page, (size + page - 1) / page * page);
}
}

namespace {

// Counts the calls of the threads it watches, from its construction to report().
class Tally {
public:
    Tally()
    {
        // backtrace() loads its unwinder on first use; not inside a watched call.
        void* frame[1];
        backtrace(frame, 1);
        g_calls.store(0);
    }
    int calls() const { return g_calls.load(); }
    // The calls and the stacks kept: for a failure message, so never called while watching.
    std::string report() const
    {
        std::string text = std::to_string(calls()) + " allocator calls while watched";
        for (int i = 0; i < std::min(calls(), kTraced); ++i) {
            const Trace& trace = g_traces[i];
            text += "\n#" + std::to_string(i + 1) + " " + trace.call;
            if (trace.size != kNoSize)
                text += "(" + std::to_string(trace.size) + " bytes)";
            text += " from:";
            char** symbols = backtrace_symbols(trace.frames, trace.depth);
            for (int f = 1; f < trace.depth; ++f) { // 0 is note() itself
                const std::string frame = demangled(symbols ? symbols[f] : "?");
                if (frame.find("testing::") != std::string::npos)
                    break; // the test framework's, below the test
                text += "\n    " + frame;
            }
            std::free(symbols);
        }
        return text;
    }

private:
    // "lib.so(_ZN3Foo3barEv+0x12) [0x...]" -> "lib.so: Foo::bar()+0x12"
    static std::string demangled(const std::string& symbol)
    {
        const auto open = symbol.find('(');
        const auto plus = symbol.find('+', open);
        if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
            return symbol;
        const std::string name = symbol.substr(open + 1, plus - open - 1);
        int status = 0;
        char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        const std::string shown = status == 0 ? readable : name;
        std::free(readable);
        const auto close = symbol.find(')', plus);
        return symbol.substr(0, open) + ": " + shown + symbol.substr(plus, close - plus);
    }
};

// The calling thread is watched while it lives.
struct Watch {
    Watch() { t_watched = true; }
    ~Watch() { t_watched = false; }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

// The counting reaches the shared libraries and the C++ runtime, or the cases below prove
// nothing: each allocates, and where the call starts in a library, a stack kept passes there.
TEST(AllocationCount, SeesEveryWayOfAllocating)
{
    struct Case {
        const char* name;
        void (*allocate)();
        const char* through; // a library a stack kept must pass through, or null
    };
    const Case cases[] = {
        {"a vector growing", [] { std::vector<int>(1).push_back(2); }, "libstdc++"},
        {"strdup", [] { std::free(strdup("x")); }, "libc.so"},
        {"posix_memalign", [] {
             void* p = nullptr;
             if (posix_memalign(&p, 64, 100) == 0)
                 std::free(p);
         }, nullptr},
        {"a Rubber Band stretcher", [] {
             RubberBand::RubberBandStretcher stretcher(44100, 2, RubberBand::RubberBandStretcher::OptionProcessRealTime
                 | RubberBand::RubberBandStretcher::OptionEngineFiner);
         }, "librubberband"},
        {"FFmpeg's av_malloc", [] { av_free(av_malloc(100)); }, "libavutil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tally tally;
        {
            Watch watch;
            c.allocate();
        }
        EXPECT_GT(tally.calls(), 0);
        if (c.through) {
            EXPECT_NE(tally.report().find(c.through), std::string::npos) << tally.report();
        }
    }
}

// The stage the pipeline reads from in the engine: a read-ahead, filled by the test between
// renders the way the engine's worker keeps it filled.
struct Input {
    virtual ~Input() = default;
    virtual ReadAhead& ahead() = 0;
    // Frames of one pass of the loop; 0 for an endless input.
    virtual std::int64_t passFrames() = 0;
    // Source frames the pipeline has taken.
    std::int64_t taken() { return upstreamRead() - std::int64_t(ahead().buffered()); }
    virtual Pipeline::Route route() { return Pipeline::Route::Stereo; }

private:
    virtual std::int64_t upstreamRead() = 0;
};

std::size_t aheadDepth(int rate)
{
    return std::size_t(Engine::kAheadSeconds * rate);
}

// A chord with a click now and then, made in code.
struct ToneInput : Input {
    explicit ToneInput(int rate) : tone(rate, {441, 554.4, 659.3}, 0.2, 10007), readAhead(tone, aheadDepth(rate)) {}
    ReadAhead& ahead() override { return readAhead; }
    std::int64_t passFrames() override { return 0; }
    std::int64_t upstreamRead() override { return tone.framesRead(); }
    measure::ToneReader tone;
    ReadAhead readAhead;
};

// Throws when the fixture does not open (the test then fails on the exception).
std::unique_ptr<Source> openFixture(const std::string& name)
{
    OpenedMedia media = openMedia(measure::fixture(name));
    if (!media.source)
        throw std::runtime_error(name + " does not open");
    return std::move(media.source);
}

// A second-long file, decoded and looped, so that renders cross its seam again and again.
struct FileInput : Input {
    FileInput(const char* name, Pipeline::Route route)
        : loop(openFixture(name)), readAhead(loop, aheadDepth(loop.sampleRate())), m_route(route)
    {
    }
    ReadAhead& ahead() override { return readAhead; }
    Pipeline::Route route() override { return m_route; }
    std::int64_t passFrames() override { return loop.sampleRate(); }
    std::int64_t upstreamRead() override { return loop.framesRead(); }
    LoopSource loop;
    ReadAhead readAhead;
    Pipeline::Route m_route;
};

// Plays `seconds` (of the device) at `rate`.
struct Step {
    double rate;
    double seconds;
};

struct PlayCase {
    const char* name;
    // Played for a tenth of a second before the watching starts, to be in its mode (stretching
    // with one window, or not) when the steps begin; 0: watched from the very first frame.
    double warmUpRate;
    std::vector<Step> steps;
};

constexpr int kDeviceRate = 48000; // the inputs are at other rates: the resampler is in the path

enum class Feed {
    Tone,
    File,
    // Rubber Band's windows, and so what a stretcher holds, grow with the rate.
    ToneAt192k,
    // One channel, stretched once.
    MonoFile,
};

std::unique_ptr<Input> makeInput(Feed feed)
{
    switch (feed) {
    case Feed::Tone:
        return std::make_unique<ToneInput>(44100);
    case Feed::File:
        return std::make_unique<FileInput>("tone_s16.wav", Pipeline::Route::Stereo);
    case Feed::MonoFile:
        return std::make_unique<FileInput>("mono.wav", Pipeline::Route::Mono);
    case Feed::ToneAt192k:
        return std::make_unique<ToneInput>(192000);
    }
    return nullptr;
}

const PlayCase kPlayCases[] = {
    {"SteadyAt1", 1, {{1, 0.5}}},
    {"SteadyAtHalf", 0.5, {{0.5, 0.5}}},
    {"SteadyAt2", 2, {{2, 0.5}}},
    {"SteadyAt10", 10, {{10, 0.3}}},
    // The standard window at its fastest: the stretcher holds the most input there.
    {"From1To8AndBackRepeated", 1, {{8, 0.1}, {1, 0.1}, {8, 0.1}, {1, 0.1}}},
    {"From1To2AndBackRepeated", 1, {{2, 0.1}, {1, 0.1}, {2, 0.1}, {1, 0.1}, {2, 0.1}, {1, 0.1}}},
    {"From4To9AcrossTheWindowBoundAndBackRepeated", 4, {{9, 0.1}, {4, 0.1}, {9, 0.1}, {4, 0.1}, {9, 0.1}, {4, 0.1}}},
    {"From1To10AndBackRepeated", 1, {{10, 0.1}, {1, 0.1}, {10, 0.1}, {1, 0.1}}},
    {"FromTenthTo10AndBackRepeated", 0.1, {{10, 0.1}, {0.1, 0.1}, {10, 0.1}, {0.1, 0.1}}},
    // More source than the history keeps behind its readers (0.4 s at 10x): it comes round.
    {"At10BeyondWhatTheHistoryKeeps", 10, {{10, 0.3}, {1, 0.1}, {10, 0.3}}},
    // A hand on the spin box: each switch lands before the last one's fade has ended.
    {"SwitchesFasterThanAFade", 1, {{2, 0.005}, {1, 0.005}, {9, 0.005}, {4, 0.005}, {1, 0.005}, {10, 0.005}, {0.1, 0.005}, {1, 0.05}}},
    // The engine's first callback: nothing played before it.
    {"StretchingFromTheFirstFrame", 0, {{2, 0.2}}},
    {"ShortWindowFromTheFirstFrame", 0, {{9, 0.2}}},
    // The file's second-long passes, stretched and not: three seams or more go by.
    {"AcrossLoopSeams", 3, {{3, 0.5}, {1, 0.5}, {3, 0.5}}},
};

void PrintTo(const PlayCase& c, std::ostream* os)
{
    *os << c.name;
}

using PlayParam = std::tuple<PlayCase, std::size_t, Feed>; // case, device block, input

class RealTimePipeline : public testing::TestWithParam<PlayParam> {};

TEST_P(RealTimePipeline, RendersWithoutAllocating)
{
    const auto& [c, block, feed] = GetParam();
    std::unique_ptr<Input> input = makeInput(feed);
    ReadAhead& ahead = input->ahead();
    Pipeline pipeline(ahead, input->route());
    pipeline.setOutputRate(kDeviceRate);
    std::vector<float> out(block * 2);

    // One device pull: the read-ahead filled first, as the worker keeps it.
    auto pull = [&](double rate) {
        ahead.fill();
        return pipeline.render(out.data(), block, rate);
    };
    for (int i = 0; c.warmUpRate > 0 && i < int(0.1 * kDeviceRate / double(block)) + 1; ++i)
        ASSERT_EQ(pull(c.warmUpRate), block);

    Tally tally;
    std::size_t shortRenders = 0;
    for (const Step& step : c.steps) {
        const int pulls = std::max(1, int(step.seconds * kDeviceRate / double(block)));
        for (int i = 0; i < pulls; ++i) {
            ahead.fill();
            std::size_t got;
            {
                Watch watch;
                got = pipeline.render(out.data(), block, step.rate);
            }
            shortRenders += got < block;
        }
    }
    EXPECT_EQ(tally.calls(), 0) << tally.report();
    EXPECT_EQ(shortRenders, 0u);
    // Real sound all along: a starved read-ahead would have fed the stretchers silence, and a
    // history too small for its readers would have lost frames a restart may go back to.
    EXPECT_EQ(ahead.underruns(), 0u);
    EXPECT_EQ(pipeline.pushedOut(), 0);
    if (input->passFrames() > 0 && std::string(c.name) == "AcrossLoopSeams") {
        EXPECT_GE(input->taken() / input->passFrames(), 3);
    }
}

std::string playName(const testing::TestParamInfo<PlayParam>& info)
{
    const auto& [c, block, feed] = info.param;
    const char* feeds[] = {"Tone", "File", "ToneAt192k", "MonoFile"};
    return std::string(c.name) + "_" + std::to_string(block) + "Frames_" + feeds[int(feed)];
}

// The block sizes devices ask for: a 5 ms period, the engine's own block, a server's large one.
INSTANTIATE_TEST_SUITE_P(Cases, RealTimePipeline,
    testing::Combine(testing::ValuesIn(kPlayCases), testing::Values(240, 1024, 4096), testing::Values(Feed::Tone, Feed::File)),
    playName);

// The cases where the readers of the source spread the farthest, on a source at 192 kHz.
std::vector<PlayCase> widestSpread()
{
    std::vector<PlayCase> cases;
    for (const PlayCase& c : kPlayCases) {
        const std::string name = c.name;
        if (name == "From1To8AndBackRepeated" || name == "From1To10AndBackRepeated" || name == "SwitchesFasterThanAFade")
            cases.push_back(c);
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Mono, RealTimePipeline,
    testing::Combine(testing::ValuesIn(kPlayCases), testing::Values(1024), testing::Values(Feed::MonoFile)), playName);
INSTANTIATE_TEST_SUITE_P(HighRate, RealTimePipeline,
    testing::Combine(testing::ValuesIn(widestSpread()), testing::Values(1024), testing::Values(Feed::ToneAt192k)), playName);

// A device on a manual clock whose render callback is watched on whatever thread runs it: the
// test's inside step(), the engine's worker for the first pull inside start().
class WatchedOutput : public AudioOutput {
public:
    explicit WatchedOutput(NullOutput::Config config) : m_device(config) {}
    Opened open(const Client& client) override
    {
        m_client = client;
        Client watched;
        watched.user = this;
        watched.render = &WatchedOutput::watched;
        if (client.retake)
            watched.retake = &WatchedOutput::watchedRetake;
        return m_device.open(watched);
    }
    bool start() override { return m_device.start(); }
    void close() override { m_device.close(); }
    bool lost() override { return m_device.lost(); }
    int rate() const override { return m_device.rate(); }
    bool retaking() const override { return m_device.retaking(); }
    void wake() override { m_device.wake(); }
    NullOutput& device() { return m_device; }

private:
    static bool watched(void* self, float* out, int frames)
    {
        auto* output = static_cast<WatchedOutput*>(self);
        Watch watch;
        return output->m_client.render(output->m_client.user, out, frames);
    }
    // Asked as a sound server's output asks, timed: the engine times each change it retakes
    // and keeps a lead by it, on this thread too.
    static std::size_t watchedRetake(void* self, std::size_t unheard, std::size_t least, bool, bool restart)
    {
        auto* output = static_cast<WatchedOutput*>(self);
        Watch watch;
        return output->m_client.retake(output->m_client.user, unheard, least, true, restart);
    }

    NullOutput m_device;
    Client m_client;
};

using namespace std::chrono_literals;

struct Device {
    int period;
    bool queued; // a sound server's deep queue, retaken at each change and at stop()
};

class EngineCallback : public testing::TestWithParam<Device> {};

// The whole callback: from the device's first pull (a sound server's whole buffer at once, as
// PulseAudio asks) through rate switches across both windows and the loop's seams, to the
// fade of stop(); behind a queue, each switch and the stop retake what it holds.
TEST_P(EngineCallback, RendersWithoutAllocating)
{
    const int period = GetParam().period;
    NullOutput::Config config {.rate = kDeviceRate, .period = period, .speed = 0, .record = false};
    config.primeFrames = kDeviceRate / 10;
    if (GetParam().queued) {
        config.queueFrames = kDeviceRate * 3 / 10;
        config.retakeLeast = kDeviceRate / 100;
    }
    auto owned = std::make_unique<WatchedOutput>(config);
    NullOutput& device = owned->device();
    Engine engine(std::move(owned));
    engine.load(measure::fixture("tone_s16.wav"));
    ASSERT_EQ(engine.error(), MediaError::None);

    Tally tally;
    engine.setRate(2);
    engine.play();
    ASSERT_TRUE(eventually([&] { return device.started(); }));
    for (const Step& step : std::initializer_list<Step> {{2, 0.3}, {1, 0.3}, {9, 0.3}, {4, 0.3}, {10, 0.3}, {0.1, 0.3}, {1, 0.3}}) {
        engine.setRate(step.rate);
        // Two periods ahead, and behind a queue what a retake renders again.
        const double need = step.rate * (2 * period + config.queueFrames) * 44100.0 / kDeviceRate + 20000;
        for (int i = 0; i < std::max(1, int(step.seconds * kDeviceRate / period)); ++i) {
            // The worker keeps up, as it does on a device's clock.
            ASSERT_TRUE(eventually([&] { return double(engine.stats().decodedAhead) > need; }));
            ASSERT_TRUE(device.step());
        }
    }
    auto stopping = std::async(std::launch::async, [&] { engine.stop(); });
    while (stopping.wait_for(0ms) != std::future_status::ready) {
        device.step();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(tally.calls(), 0) << tally.report();
    EXPECT_EQ(engine.stats().underruns, 0u);
    if (GetParam().queued) {
        EXPECT_GE(engine.stats().retakes, 7u);
    }
    // The first pull (the worker's, inside start()) and a second's worth of the test's after it.
    EXPECT_GT(engine.stats().framesQueued, std::uint64_t(config.primeFrames + kDeviceRate));
}

INSTANTIATE_TEST_SUITE_P(Periods, EngineCallback, testing::Values(Device {240, false}, Device {1024, false}, Device {4096, false}, Device {480, true}),
    [](const testing::TestParamInfo<Device>& info) { return std::to_string(info.param.period) + (info.param.queued ? "FramesQueued" : "Frames"); });

} // namespace
