#pragma once
#include <cstdint>
#include <string>

#include "player/Repeat.h"

// The media player component as Form1 drives it: six operations, called from the GUI thread
// only. Any of them may throw Failure.
class MediaPlayer {
public:
    virtual ~MediaPlayer() = default;

    // Loads the media at `path` (file system bytes; empty unloads). Never starts playback.
    // Put again after stop(), the media plays from its beginning.
    virtual void setFileName(const std::string& path) = 0;
    // Speed factor, 1 is normal. Cheap, and must succeed also while nothing is loaded.
    virtual void setRate(double rate) = 0;
    // How many passes play before the loop ends; the window keeps renewing
    // kEndlessRepeat.
    virtual void setRepeatCount(std::int32_t count) = 0;
    // 0: the loaded media can be played. Nonzero: it cannot (or nothing is loaded).
    virtual std::int32_t errorIndicator() = 0;
    virtual void play() = 0;
    virtual void stop() = 0;
};
