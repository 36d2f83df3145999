#pragma once
#include <string>

#include "player/engine/MediaError.h"

// Opens and probes `path` (file system bytes) on the calling thread and picks the decoder.
// Only a regular file is opened, so the call never blocks on a FIFO or a device; the source
// reads every pass from the file opened here, so the name may be deleted, moved or replaced
// meanwhile. Never throws for bad media.
OpenedMedia openMedia(const std::string& path);
