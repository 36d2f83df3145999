#pragma once
#include <string>

#include "player/engine/sources/Interrupt.h"
#include "player/engine/sources/MediaError.h"

// Opens and probes `path` (file system bytes) on the calling thread and picks the decoder.
// Only a regular file is opened, so the call never blocks on a FIFO or a device; the source
// reads every pass from the file opened here, so the name may be deleted, moved or replaced
// meanwhile. Never throws for bad media.
// A read of a disk that does not answer blocks the call until it answers or fails; run it where
// that holds up nobody (OpenTask). Once `interrupt` is set, FFmpeg's work gives up at its next
// read, then and in every later read of the source (it reads as ended).
OpenedMedia openMedia(const std::string& path, const Interrupt& interrupt = {});
