#pragma once
#include <cstddef>
#include <vector>

struct SwrContext;

// Stereo float from the source's rate to the device's, with libswresample. Between equal
// rates it is no stage at all: frames pass untouched. One thread at a time (the output's
// real-time thread in the engine): pushes of up to inputFor(maxFrames) frames, each followed
// by pulls that leave under maxFrames queued, never allocate.
class Resampler {
public:
    Resampler(int inRate, int outRate, std::size_t maxFrames = 0);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool passthrough() const { return m_swr == nullptr; }
    // libswresample would not convert between the two rates (one out of its range): frames
    // pass at the input's rate, so the sound plays at the wrong speed and pitch. The owner
    // says so.
    bool failed() const { return m_failed; }
    int outRate() const { return m_outRate; }

    // Converts `frames` input frames and queues the result.
    void push(const float* in, std::size_t frames);
    // Output frames queued.
    std::size_t queued() const { return m_queue.size() / 2 - m_queuePos; }
    // Takes up to `frames` queued frames; returns how many it took.
    std::size_t pull(float* out, std::size_t frames);
    // Input frames that will yield at least `frames` more output frames.
    std::size_t inputFor(std::size_t frames) const;
    // Input frames pushed whose output has not been pulled: queued, or still in the filter.
    double backlog() const;
    // Drops the queued output, for input that starts over elsewhere. The few frames the
    // filter holds back still come out first, blended into the new input's start.
    void clear();

private:
    int m_inRate;
    int m_outRate;
    SwrContext* m_swr = nullptr;
    std::vector<float> m_queue;
    std::size_t m_queuePos = 0; // in frames
    std::size_t m_drop = 0;     // output frames still to drop: the silence the constructor pushed
    bool m_failed = false;
};
