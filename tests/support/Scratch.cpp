/*
 * Keeps the tests' files in one folder per process, named with the process id under the system's
 * temporary folder. folder() holds it in a function-local static: made on the first call and
 * removed with its contents by the static's destructor at normal exit. copyFixture and write put
 * files there, replacing any of the same name.
 */
#include "support/Scratch.h"

#include <fstream>
#include <system_error>
#include <unistd.h>

#include "support/Signal.h"

namespace scratch {
namespace {

struct Folder {
    // The process id keeps test processes running side by side apart.
    Folder() : path(std::filesystem::temp_directory_path() / ("ponyaponya_test_" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(path);
    }
    ~Folder()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

}

std::filesystem::path folder()
{
    static const Folder made;
    return made.path;
}

std::string copyFixture(const std::string& name, const std::string& as)
{
    // An empty `as` keeps the fixture's own name.
    const auto target = folder() / (as.empty() ? name : as);
    std::filesystem::copy_file(measure::fixture(name), target, std::filesystem::copy_options::overwrite_existing);
    return target.string();
}

std::string write(const std::string& name, const std::vector<unsigned char>& bytes)
{
    const auto target = folder() / name;
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is returned.
    std::ofstream(target, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return target.string();
}

}
