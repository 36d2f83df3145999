#pragma once
#include <cstddef>

// One stage's view of the stage before it: interleaved stereo float frames, pulled.
//
// read() writes `frames` frames and returns fewer only once the stream has ended for good.
// Which thread may call a reader is each implementation's to say.
class FrameReader {
public:
    virtual ~FrameReader() = default;
    virtual std::size_t read(float* out, std::size_t frames) = 0;
    virtual int sampleRate() const = 0;
};
