// The engine playing from a share that stops answering, for real: the media is served by a FUSE
// file system of the test's own (stalling_share.py) whose reads block, unanswered in the kernel
// (a killed thread waits them out too), or fail with EIO. The window's calls return within half
// a second, the sound plays on from what was decoded ahead and then is silence, and resumes or
// stays silent as the reads come back or fail. Timings are printed.
//
// Needs root and /dev/fuse; without them the program ends with 77, which ctest counts as
// skipped. On a real clock: run alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/EngineRig.h"
#include "support/Signal.h"
#include "support/Wait.h"
#include "player/Failure.h"
#include "player/engine/Engine.h"
#include "player/engine/output/NullOutput.h"

using namespace measure;
using namespace std::chrono_literals;

namespace {
// What the window's Stop, Open and Quit commands may take.
constexpr auto kCommandBound = 500ms;
constexpr int kRate = 44100;

// The share: one file served by stalling_share.py at a mount point of its own.
class Share {
public:
    explicit Share(const std::string& name)
    {
        m_dir = std::filesystem::temp_directory_path() / ("ponyaponya_share_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir / "mnt");
        m_state = (m_dir / "state").string();
        set("answers");
        m_server = fork();
        if (m_server == 0) {
            const std::string file = fixture(name), mountpoint = (m_dir / "mnt").string();
            execl("/usr/bin/python3", "python3", STALLING_SHARE, file.c_str(), mountpoint.c_str(), m_state.c_str(), nullptr);
            _exit(127);
        }
        m_path = (m_dir / "mnt" / name).string();
        m_mounted = eventually([&] { return std::filesystem::exists(m_path); }, 10000ms);
    }
    ~Share()
    {
        set("answers");
        if (m_server > 0) {
            kill(m_server, SIGTERM);
            waitpid(m_server, nullptr, 0);
        }
        umount2((m_dir / "mnt").c_str(), MNT_DETACH); // in case the server could not
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    bool mounted() const { return m_mounted; }
    const std::string& path() const { return m_path; }
    // answers, blocks, fails or hangs (see stalling_share.py); looked at on the next call.
    // Renamed into place, so that the server never reads a half-written word.
    void set(const char* state)
    {
        std::ofstream(m_state + ".new", std::ios::trunc) << state << '\n';
        std::filesystem::rename(m_state + ".new", m_state);
    }

private:
    std::filesystem::path m_dir;
    std::string m_state;
    std::string m_path;
    pid_t m_server = -1;
    bool m_mounted = false;
};

// Threads of this process with the given name.
int threads(const char* name)
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            std::string comm;
            if (entry->d_name[0] != '.' && std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), comm))
                count += comm == name;
        }
        closedir(dir);
    }
    return count;
}

// The engine's threads that may be left behind in a read.
int leftBehind()
{
    return threads(Engine::kDecoderName) + threads(OpenTask::kThreadName);
}

template <typename F>
std::chrono::milliseconds timed(F call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

long long ms(std::chrono::milliseconds time)
{
    return static_cast<long long>(time.count());
}

struct Rig : EngineRig {
    explicit Rig(NullOutput::Config config = {.rate = kRate, .period = 1024, .speed = 4}) : EngineRig(config) {}
};
}

// The window's Stop command (stop, the name again), Open command (the name; Play, Stop, Play)
// and Quit (the player goes) while the decoding thread sits in a read of the share and every
// open in a stat(); the threads left behind end once the share answers again.
TEST(Share, AShareThatHangsHoldsUpNoCommand)
{
    Share share("long.wav");
    ASSERT_TRUE(share.mounted());
    {
        Rig rig;
        rig.engine->load(share.path());
        ASSERT_EQ(rig.engine->error(), MediaError::None);
        rig.engine->play();
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > kRate; }));
        share.set("hangs");
        // The ring runs out only once the decoding thread waits in a read.
        ASSERT_TRUE(eventually([&] { return rig.engine->stats().underruns > 0; }, 10000ms));

        const auto stopping = timed([&] {
            rig.engine->stop();
            rig.engine->load(share.path());
        });
        EXPECT_LT(stopping, kCommandBound);
        EXPECT_EQ(rig.engine->error(), MediaError::NotAnswering);
        std::chrono::milliseconds opening {0};
        for (int play = 0; play < 2; ++play) {
            const auto took = timed([&] {
                rig.engine->stop();
                rig.engine->load(share.path());
                EXPECT_EQ(rig.engine->error(), MediaError::NotAnswering);
                EXPECT_THROW(rig.engine->play(), Failure);
            });
            EXPECT_LT(took, kCommandBound);
            opening = std::max(opening, took);
        }
        const auto quitting = timed([&] { rig.engine.reset(); });
        EXPECT_LT(quitting, kCommandBound);
        std::printf("share hangs: Stop %lld ms, each call of Open %lld ms at most, Quit %lld ms\n", ms(stopping),
            ms(opening), ms(quitting));
    }
    // The decoding thread, in a read, and one open, in a stat(): the later loads of the name
    // waited on that open.
    EXPECT_EQ(threads(Engine::kDecoderName), 1);
    EXPECT_EQ(threads(OpenTask::kThreadName), 1);
    share.set("answers");
    const auto ending = timed([&] { EXPECT_TRUE(eventually([&] { return leftBehind() == 0; }, 5000ms)); });
    std::printf("the threads left behind ended %lld ms after the share answered again\n", ms(ending));
}

// While the reads block, the device plays what was decoded ahead, then silence, in one span.
// Reads that come back resume the sound where it was; reads that fail leave it silent, and
// the next load reports the file unreadable.
TEST(Share, PlaysOnFromWhatWasReadThenSilenceUntilTheReadsComeBack)
{
    struct Case {
        const char* file;
        const char* after;
        bool resumes;
        MediaError reload;
    };
    const Case cases[] = {
        {"long.wav", "answers", true, MediaError::None},
        {"long.ogg", "answers", true, MediaError::None},
        {"long.wav", "fails", false, MediaError::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ", then the share " + c.after);
        Share share(c.file);
        ASSERT_TRUE(share.mounted());
        Rig rig({kRate, 1024, 4, true});
        rig.engine->load(share.path());
        ASSERT_EQ(rig.engine->error(), MediaError::None);
        rig.engine->play();
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > kRate; }));
        ASSERT_TRUE(eventually([&] { return rig.engine->stats().decodedAhead >= std::size_t(3 * kRate); }));
        share.set("blocks");
        const std::int64_t blockedAt = rig.output->framesPulled();
        ASSERT_TRUE(eventually([&] { return rig.engine->stats().underruns > 0; }, 10000ms));
        const std::int64_t silentFrom = rig.output->framesPulled();
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > silentFrom + 2 * kRate; }));
        share.set(c.after);
        const std::int64_t after = rig.output->framesPulled();
        ASSERT_TRUE(eventually([&] { return rig.output->framesPulled() > after + 2 * kRate; }));
        const auto stopping = timed([&] { rig.engine->stop(); });
        EXPECT_LT(stopping, kCommandBound);

        const std::vector<float> heard = rig.output->recording();
        const std::vector<SoundRun> runs = soundRuns(heard, 441);
        ASSERT_GE(runs.size(), 2u);
        EXPECT_TRUE(runs[0].sounding);
        EXPECT_FALSE(runs[1].sounding);
        const std::int64_t soundFrames = std::int64_t(runs[0].windows) * 441;
        // The ring held two seconds at least when the reads stopped (it is refilled at half).
        EXPECT_GE(soundFrames, blockedAt + 2 * kRate) << "blocked at " << blockedAt;
        if (c.resumes) {
            // Sound again up to the stop, then the silence after its fade.
            ASSERT_GE(runs.size(), 3u);
            EXPECT_GT(runs[2].windows, 150u);
            EXPECT_LE(runs.size(), 4u);
            // Faded into the silence and out of it: no click at either edge.
            EXPECT_LT(maxStep(heard), 1.2 * 0.5 * 2 * M_PI * 441 / kRate);
        } else {
            // Silent to the end, but for what FFmpeg had read of the packet under way when the
            // read failed: a tenth of a second at most.
            std::size_t sounding = 0;
            for (std::size_t i = 2; i < runs.size(); ++i)
                sounding += runs[i].sounding ? runs[i].windows : 0;
            EXPECT_LE(sounding, 10u);
            EXPECT_FALSE(runs.back().sounding);
        }
        std::printf("%s, then the share %s: sound for %.2f s of the device's clock (reads blocked at %.2f s), then "
                    "%.2f s of silence%s; stop %lld ms\n",
            c.file, c.after, double(soundFrames) / kRate, double(blockedAt) / kRate,
            double(runs[1].windows) * 441 / kRate, c.resumes ? ", then sound again" : "", ms(stopping));

        const auto reloading = timed([&] { rig.engine->load(share.path()); });
        EXPECT_LT(reloading, kCommandBound);
        EXPECT_EQ(rig.engine->error(), c.reload);
    }
}

// An open on a share that hangs returns within a fifth of a second; once the share answers,
// the error indicator takes what the open found.
TEST(Share, AnOpenThatEndsLateIsTakenAtTheNextLook)
{
    Share share("long.wav");
    ASSERT_TRUE(share.mounted());
    Rig rig;
    share.set("hangs");
    const auto loading = timed([&] { rig.engine->load(share.path()); });
    EXPECT_LT(loading, kCommandBound);
    EXPECT_EQ(rig.engine->error(), MediaError::NotAnswering);
    share.set("answers");
    const auto taking = timed([&] { EXPECT_TRUE(eventually([&] { return rig.engine->error() == MediaError::None; })); });
    std::printf("open on a hung share: load %lld ms; playable %lld ms after the share answered\n", ms(loading), ms(taking));
    rig.engine->play();
    EXPECT_TRUE(eventually([&] { return rig.output->framesPulled() > kRate; }));
    rig.engine->stop();
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0
        || std::system("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") != 0) {
        std::printf("skipped: mounting a FUSE file system needs root, /dev/fuse and python3-fusepy\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
