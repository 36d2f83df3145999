// The engine playing from a share that stops answering (support/StalledDisk.h), for real: the
// media is served by a FUSE file system of the test's own (stalling_share.py) whose reads block,
// unanswered in the kernel (a killed thread waits them out too), or fail with EIO.
// stalled_read_test.cpp plays the same scenarios on a stand-in.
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

#include "support/StalledDisk.h"

using namespace std::chrono_literals;

namespace {

// The share: one file served by stalling_share.py at a mount point of its own.
class Share : public stalled::Disk {
public:
    explicit Share(const std::string& name)
    {
        m_dir = std::filesystem::temp_directory_path() / ("ponyaponya_share_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir / "mnt");
        m_state = (m_dir / "state").string();
        set("answers");
        m_server = fork();
        if (m_server == 0) {
            const std::string file = measure::fixture(name), mountpoint = (m_dir / "mnt").string();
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
    const char* kind() const override { return "share"; }
    std::string path() const override { return m_path; }
    void answer() override { set("answers"); }
    void block() override { set("blocks"); }
    void fail() override { set("fails"); }
    // Its open's stat() sits too.
    void hang() override { set("hangs"); }
    int leftBehind() const override;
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

// The engine's threads still there once it has gone: those left behind in a read or a stat().
int Share::leftBehind() const
{
    return threads(Engine::kDecoderName) + threads(OpenTask::kThreadName);
}
}

TEST(Share, NoCommandWaitsForAShareThatHangs)
{
    Share share("long.wav");
    ASSERT_TRUE(share.mounted());
    stalled::noCommandWaitsForIt(share);
}

TEST(Share, PlaysOnFromWhatWasReadThenSilenceUntilTheReadsComeBack)
{
    struct Case {
        const char* file;
        stalled::Afterwards then;
    };
    // A failed read leaves what FFmpeg had read of the packet under way: a tenth of a second
    // of sound at most.
    const Case cases[] = {
        {"long.wav", {true, MediaError::None, 0}},
        {"long.ogg", {true, MediaError::None, 0}},
        {"long.wav", {false, MediaError::Unreadable, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.then.answers ? ", then the reads come back" : ", then the reads fail"));
        Share share(c.file);
        ASSERT_TRUE(share.mounted());
        stalled::playsOnThenSilence(share, c.then);
    }
}

TEST(Share, AnOpenThatEndsLateIsTakenAtTheNextLook)
{
    Share share("long.wav");
    ASSERT_TRUE(share.mounted());
    stalled::aLateOpenIsTakenAtTheNextLook(share);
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
