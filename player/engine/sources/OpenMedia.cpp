/*
 * Checks that the path names a regular file that can be read, opens it, and hands the descriptor
 * to the MIDI source or to FFmpeg, chosen by the file's first bytes. Each refusal is turned into a
 * MediaError.
 */
#include "player/engine/sources/OpenMedia.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "player/engine/sources/FFmpegSource.h"
#include "player/engine/sources/MidiRepair.h"
#include "player/engine/sources/MidiSource.h"

OpenedMedia openMedia(const std::string& path, const Interrupt& interrupt)
{
    if (path.empty())
        return OpenedMedia::failed(MediaError::NothingLoaded);

    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return OpenedMedia::failed(errno == ENOENT || errno == ENOTDIR ? MediaError::Missing : MediaError::Unreadable);
    if (!S_ISREG(st.st_mode))
        return OpenedMedia::failed(MediaError::NotRegularFile);
    // O_NONBLOCK guards the window between stat() and open() against a file swapped for a FIFO.
    FileHandle file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return OpenedMedia::failed(MediaError::Unreadable);
    struct stat opened {};
    // The opened descriptor is checked again, because the name may point to another file since the
    // stat() above.
    if (fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return OpenedMedia::failed(MediaError::NotRegularFile);
    if (opened.st_size == 0)
        return OpenedMedia::failed(MediaError::NotMedia);

    unsigned char head[midi::kSniffBytes] = {};
    // A file shorter than the sniff window gives a smaller n, and looksLikeMidi() is given only
    // those n bytes.
    const ssize_t n = pread(file.get(), head, sizeof head, 0);
    if (n < 0)
        return OpenedMedia::failed(MediaError::Unreadable);
    if (midi::looksLikeMidi(head, std::size_t(n)))
        return MidiSource::open(std::move(file));
    return FFmpegSource::open(std::move(file), path, interrupt);
}
