#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The device frames rendered lately, by their index in the stream, and the source position
// each run of them stands for: what a sound server still holds unheard can then be rendered
// again from any of its frames, the new sound started where the listener will be and faded in
// over the old.
//
// The output's real-time thread; only reserve() allocates, before any device pulls.
class Rendered {
public:
    // Room for `frames` frames; forgets all.
    void reserve(std::size_t frames);
    // Forgets all; the next frame added is frame `next`.
    void clear(std::uint64_t next = 0);

    // Appends `frames` frames, the first of which stands for source position `position`, each
    // next one `step` source frames further.
    void add(const float* out, std::size_t frames, std::int64_t position, double step);
    // Takes back every frame from `frame` on; their samples stay readable (old()) until
    // written over.
    void takeBack(std::uint64_t frame);

    // The oldest frame held, and one past the newest.
    std::uint64_t begin() const;
    std::uint64_t end() const { return m_end; }
    // The interleaved pair of frame `frame`, also one taken back and not yet written over.
    const float* old(std::uint64_t frame) const { return m_frames.data() + 2 * (frame % m_capacity); }
    // The source position frame `frame` (held) stands for.
    std::int64_t position(std::uint64_t frame) const;

private:
    struct Mark {
        std::uint64_t frame;
        std::int64_t position;
        double step;
    };
    static constexpr std::size_t kMarks = 4096;

    std::vector<float> m_frames;
    std::size_t m_capacity = 1;
    std::vector<Mark> m_marks;
    std::uint64_t m_firstMark = 0; // index of the oldest mark, counted from the first ever
    std::uint64_t m_endMark = 0;   // one past the newest
    std::uint64_t m_end = 0;
    std::uint64_t m_top = 0; // one past the furthest frame written since clear()
};
