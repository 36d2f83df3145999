/*
 * Opens media from a path and picks its decoder: MIDI data (a standard or RIFF-wrapped header)
 * goes to MidiSource, anything else to FFmpegSource. The path is checked with stat(), opened
 * non-blocking, and checked again with fstat() on the descriptor, so only a regular, non-empty
 * file reaches a decoder. Failures come back as a MediaError in the result instead of throwing.
 */
#include "player/engine/Source.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "player/engine/FFmpegSource.h"
#include "player/engine/MidiSource.h"

namespace {
bool startsWithMidiHeader(int fd)
{
    // Zeroed, so bytes past a short read never match a header.
    unsigned char head[12] = {};
    const ssize_t n = pread(fd, head, sizeof head, 0);
    if (n >= 4 && head[0] == 'M' && head[1] == 'T' && head[2] == 'h' && head[3] == 'd')
        return true;
    // RIFF-wrapped MIDI (.rmi)
    return n >= 12 && std::string(reinterpret_cast<char*>(head), 4) == "RIFF"
        && std::string(reinterpret_cast<char*>(head) + 8, 4) == "RMID";
}
}

OpenedMedia openMedia(const std::string& path)
{
    OpenedMedia result;
    if (path.empty())
        return result;

    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // A missing file or path component is told apart from other failures, such as lacking
        // permission.
        result.error = errno == ENOENT || errno == ENOTDIR ? MediaError::Missing : MediaError::Unreadable;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = MediaError::NotRegularFile;
        return result;
    }
    // O_NONBLOCK guards the window between stat() and open() against a file swapped for a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.error = MediaError::Unreadable;
        return result;
    }
    struct stat opened {};
    // Checking the opened descriptor again catches a path replaced by something else after stat().
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    const bool midi = regular && startsWithMidiHeader(fd);
    close(fd);
    if (!regular) {
        result.error = MediaError::NotRegularFile;
        return result;
    }
    // An empty regular file is rejected as not media before any decoder opens it.
    if (opened.st_size == 0) {
        result.error = MediaError::NotMedia;
        return result;
    }
    if (midi)
        result.source = MidiSource::open(path, result.error);
    else
        result.source = FFmpegSource::open(path, result.error);
    return result;
}
