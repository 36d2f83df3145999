// Damaged files of every format, made deterministically from small seeds (MIDI most of all),
// each loaded, played and stopped by the engine on the simulated device, as the window
// would. Every case must end in a nonzero error indicator or in a quarter of a second of
// audio rendered, with no crash, no sample that is not a number, no hang (a watchdog aborts a
// case that runs over) and Stop back within half a second. The audio is counted as sound or
// silence: a damaged song may keep its first notes for later, or lose them.
//   PONYAPONYA_FUZZ_CASES=n   how many cases (default below, about a minute on two cores)
//   PONYAPONYA_FUZZ_CASE=i    only case i, to look at one the run reported
//   PONYAPONYA_FUZZ_STOP_MS=t the bound on each Stop, in ms of the real clock (500); 0 leaves
//                             Stop untimed, as the sanitizer builds run it: there the bound
//                             would measure the sanitizer's own slowness and whatever else the
//                             machine runs, not the engine. The watchdog holds in every build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "support/EngineRig.h"
#include "player/engine/Engine.h"
#include "player/engine/output/NullOutput.h"
#include "support/MidiFiles.h"
#include "support/Scratch.h"
#include "support/Signal.h"

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

namespace {
constexpr std::uint32_t kSeed = 20261213;
constexpr int kDefaultCases = 6000;
// A case that takes longer than this is taken for a hang.
constexpr auto kCaseLimit = 10s;

struct Seed {
    std::string name; // its extension goes with every mutant, as a user's file name would
    Bytes bytes;
    bool midi;
};

std::vector<Seed> seeds()
{
    std::vector<Seed> all;
    for (const auto& entry : std::filesystem::directory_iterator(measure::fixture("seeds"))) {
        std::ifstream in(entry.path(), std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        all.push_back({entry.path().filename().string(), std::move(bytes), entry.path().extension() == ".mid"});
    }
    for (auto& song : midifiles::songsTheLoaderRefuses())
        all.push_back({std::string(song.name) + ".mid", std::move(song.bytes), true});
    // Sorted, so the run does not depend on the order the folder lists them in.
    std::sort(all.begin(), all.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return all;
}

class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : m_rng(seed) {}

    std::uint32_t below(std::uint32_t n) { return n ? std::uint32_t(m_rng() % n) : 0; }

    Bytes mutate(Bytes bytes, bool midi)
    {
        const int count = 1 + int(below(midi ? 6 : 4));
        for (int i = 0; i < count; ++i)
            mutateOnce(bytes, midi);
        return bytes;
    }

private:
    static constexpr unsigned char kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF, 0xF0, 0xF7, 0xF8, 0x2F, 0x51, 0x54,
        0x58, 0x59, 0x90, 0xE7, 0xE3};
    static constexpr std::uint32_t kWords[] = {0, 1, 2, 3, 4, 5, 6, 0x7F, 0x80, 0xFF, 0x100, 0x12C, 0x7FFF, 0x8000, 0xFFFF,
        0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

    void putWord(Bytes& bytes, std::size_t at, std::uint32_t value, bool bigEndian, int size)
    {
        for (int i = 0; i < size && at + std::size_t(i) < bytes.size(); ++i) {
            const int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
            bytes[at + std::size_t(i)] = static_cast<unsigned char>(value >> shift);
        }
    }

    std::size_t somewhere(const Bytes& bytes) { return below(std::uint32_t(bytes.size())); }

    void mutateOnce(Bytes& bytes, bool midi)
    {
        if (bytes.empty()) {
            bytes.push_back(static_cast<unsigned char>(below(256)));
            return;
        }
        switch (below(midi ? 10 : 8)) {
        case 0:
            bytes[somewhere(bytes)] ^= static_cast<unsigned char>(1u << below(8));
            break;
        case 1:
            bytes[somewhere(bytes)] = kBytes[below(sizeof kBytes)];
            break;
        case 2:
            bytes.resize(somewhere(bytes) + 1);
            break;
        case 3: {
            const std::size_t at = somewhere(bytes);
            bytes.erase(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), at + 1 + below(16))));
            break;
        }
        case 4: {
            Bytes more(1 + below(16));
            for (auto& b : more)
                b = below(2) ? kBytes[below(sizeof kBytes)] : static_cast<unsigned char>(below(256));
            bytes.insert(bytes.begin() + std::ptrdiff_t(somewhere(bytes)), more.begin(), more.end());
            break;
        }
        case 5: {
            const std::size_t from = somewhere(bytes);
            const Bytes slice(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), from + 1 + below(64))));
            bytes.insert(bytes.begin() + std::ptrdiff_t(somewhere(bytes)), slice.begin(), slice.end());
            break;
        }
        case 6:
        case 7:
            putWord(bytes, somewhere(bytes), kWords[below(sizeof kWords / sizeof *kWords)], midi || below(2), 1 + int(below(4)));
            break;
        case 8: // the header's format, track count or division
            putWord(bytes, 8 + 2 * below(3), below(2) ? kWords[below(sizeof kWords / sizeof *kWords)] : below(65536), true, 2);
            break;
        default: { // a track's length
            std::vector<std::size_t> tracks;
            for (std::size_t i = 0; i + 8 <= bytes.size(); ++i)
                if (bytes[i] == 'M' && bytes[i + 1] == 'T' && bytes[i + 2] == 'r' && bytes[i + 3] == 'k')
                    tracks.push_back(i + 4);
            if (!tracks.empty())
                putWord(bytes, tracks[below(std::uint32_t(tracks.size()))], kWords[below(sizeof kWords / sizeof *kWords)], true, 4);
        }
        }
    }

    std::mt19937 m_rng;
};

// Aborts the process, naming the case, when one case runs past kCaseLimit.
class Watchdog {
public:
    Watchdog() : m_thread([this] { run(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void begin(int index, const std::string& what)
    {
        std::lock_guard lock(m_mutex);
        m_index = index;
        m_what = what;
        m_deadline = std::chrono::steady_clock::now() + kCaseLimit;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_done) {
            m_wake.wait_for(lock, 100ms);
            if (!m_done && m_index >= 0 && std::chrono::steady_clock::now() > m_deadline) {
                std::fprintf(stderr, "fuzz case %d (%s) hangs: run it alone with PONYAPONYA_FUZZ_CASE=%d\n", m_index,
                    m_what.c_str(), m_index);
                std::abort();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    int m_index = -1;
    std::string m_what;
    std::chrono::steady_clock::time_point m_deadline;
    std::thread m_thread;
};

int envInt(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}
}

TEST(Fuzz, EveryDamagedFileIsRefusedOrPlaysAndStops)
{
    const std::vector<Seed> all = seeds();
    std::vector<const Seed*> midi, media;
    for (const Seed& seed : all)
        (seed.midi ? midi : media).push_back(&seed);
    ASSERT_GE(midi.size(), 10u);
    ASSERT_GE(media.size(), 12u);

    const int cases = envInt("PONYAPONYA_FUZZ_CASES", kDefaultCases);
    const int only = envInt("PONYAPONYA_FUZZ_CASE", -1);
    const std::chrono::milliseconds stopBound(envInt("PONYAPONYA_FUZZ_STOP_MS", 500));

    // A device with a clock 32 times real time and long periods, so a case takes milliseconds.
    EngineRig rig({.rate = 44100, .period = 4096, .speed = 32, .record = true});
    NullOutput& output = *rig.output;
    Engine& engine = *rig.engine;
    Watchdog watchdog;
    int refused = 0, audible = 0, silent = 0, midiCases = 0;
    int refusals[2][16] = {}; // by MIDI or not, and error kind
    std::chrono::steady_clock::duration slowestStop {};
    const auto start = std::chrono::steady_clock::now();
    for (int index = 0; index < cases; ++index) {
        // Each case has a generator of its own, so any one can be run alone.
        Mutator mutator(kSeed + std::uint32_t(index) * 7919u);
        // Three cases in five mutate a MIDI file.
        const bool isMidi = mutator.below(5) < 3;
        const std::vector<const Seed*>& pool = isMidi ? midi : media;
        const Seed& seed = *pool[mutator.below(std::uint32_t(pool.size()))];
        const Bytes bytes = mutator.mutate(seed.bytes, seed.midi);
        if (only >= 0 && index != only)
            continue;
        midiCases += isMidi;
        const std::string what = seed.name + ", " + std::to_string(bytes.size()) + " bytes";
        SCOPED_TRACE("case " + std::to_string(index) + ": " + what);
        watchdog.begin(index, what);

        const std::string path = scratch::write("case" + std::filesystem::path(seed.name).extension().string(), bytes);
        output.clearRecording();
        engine.load(path);
        if (engine.error() != MediaError::None) {
            ++refused;
            ++refusals[isMidi][std::size_t(engine.error())];
            continue;
        }
        engine.play();
        // A quarter of a second rendered; the watchdog ends a worker that never gets there.
        const std::uint64_t target = engine.stats().framesQueued + 11025;
        while (engine.stats().framesQueued < target)
            std::this_thread::sleep_for(1ms);
        const auto stopStart = std::chrono::steady_clock::now();
        engine.stop();
        const auto stopTook = std::chrono::steady_clock::now() - stopStart;
        slowestStop = std::max(slowestStop, stopTook);
        if (stopBound > 0ms) {
            EXPECT_LT(stopTook, stopBound);
        }

        const std::vector<float> heard = output.recording();
        bool finite = true, loud = false;
        for (float s : heard) {
            finite = finite && std::isfinite(s);
            loud = loud || std::fabs(s) > 1e-4f;
        }
        EXPECT_TRUE(finite);
        (loud ? audible : silent)++;
    }
    engine.load("");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fuzz: %d cases (%d MIDI) in %.1f s: %d refused, %d played with sound, %d played silence; "
                "slowest stop %.1f ms\n",
        only >= 0 ? 1 : cases, midiCases, seconds, refused, audible, silent,
        std::chrono::duration<double, std::milli>(slowestStop).count());
    for (int kind = 0; kind < 2; ++kind) {
        std::printf("  refused %s:", kind ? "MIDI" : "other media");
        for (int error = 1; error < 16; ++error)
            if (refusals[kind][error])
                std::printf(" %d with error %d", refusals[kind][error], error);
        std::printf("\n");
    }
}
