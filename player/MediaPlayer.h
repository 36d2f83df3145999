#pragma once
#include <cstdint>
#include <string>

#include "player/Repeat.h"

// The media player component as Form1 drives it: six operations, called from the GUI thread
// only. Each returns within half a second, whatever the media or the device is doing.
// Bad media never throws: setFileName() reports it through errorIndicator(). Failure is
// thrown only by setRate() for a rate it does not take, and by play() while nothing playable
// is loaded.
class MediaPlayer {
public:
    virtual ~MediaPlayer() = default;

    // Loads the media at `path` (file system bytes; empty unloads). Never starts playback
    // and never throws. Put again after stop(), the media plays from its beginning, read
    // anew from the name; while it plays, the file may be deleted or replaced. On a disk that
    // does not answer (a share gone away), errorIndicator() is nonzero until the open ends.
    virtual void setFileName(const std::string& path) = 0;
    // Speed factor, 1 is normal, from 0.1 to 10; anything else (or not a number) throws
    // Failure. Cheap, and succeeds also while nothing is loaded.
    virtual void setRate(double rate) = 0;
    // How many passes play before the loop ends; the window keeps renewing
    // kEndlessRepeat.
    virtual void setRepeatCount(std::int32_t count) = 0;
    // 0: the loaded media can be played. Nonzero: it cannot (or nothing is loaded). Never
    // throws.
    virtual std::int32_t errorIndicator() = 0;
    // Throws Failure when nothing playable is loaded; otherwise plays, with or without a
    // device.
    virtual void play() = 0;
    // Never throws; nothing happens when nothing plays.
    virtual void stop() = 0;
};
