/*
 * Keeps rendered stereo frames in a ring indexed by an ever-growing stream frame count, with a
 * ring of marks giving each add()'s first frame, source position and step. takeBack() cuts the end
 * and its marks; position() maps a held frame through the newest mark at or before it. reserve()
 * must precede add().
 */
#include "player/engine/output/Rendered.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void Rendered::reserve(std::size_t frames)
{
    // At least one slot keeps the modulo in add() and old() from dividing by zero.
    m_capacity = std::max<std::size_t>(1, frames);
    m_frames.assign(m_capacity * 2, 0.f);
    m_marks.assign(kMarks, Mark {});
    clear();
}

void Rendered::clear(std::uint64_t next)
{
    m_firstMark = m_endMark = 0;
    m_end = m_top = next;
}

void Rendered::add(const float* out, std::size_t frames, std::int64_t position, double step)
{
    if (frames == 0)
        return;
    // A full mark ring drops its oldest mark, which can raise begin().
    if (m_endMark - m_firstMark == kMarks)
        ++m_firstMark;
    m_marks[m_endMark % kMarks] = Mark {m_end, position, step};
    ++m_endMark;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t slot = (m_end + done) % m_capacity;
        const std::size_t n = std::min(frames - done, m_capacity - slot);
        std::memcpy(m_frames.data() + 2 * slot, out + 2 * done, n * 2 * sizeof(float));
        done += n;
    }
    m_end += frames;
    m_top = std::max(m_top, m_end);
}

void Rendered::takeBack(std::uint64_t frame)
{
    frame = std::clamp(frame, begin(), m_end);
    // Drops marks starting at or past the cut; m_top stays, so old() still reads those samples.
    while (m_endMark > m_firstMark && m_marks[(m_endMark - 1) % kMarks].frame >= frame)
        --m_endMark;
    m_end = frame;
}

std::uint64_t Rendered::begin() const
{
    // Frames taken back stay in their slots until written over, so the slots hold the room's
    // worth below the furthest frame ever written, not below the end.
    const std::uint64_t byFrames = m_top > m_capacity ? m_top - m_capacity : 0;
    const std::uint64_t byMarks = m_endMark > m_firstMark ? m_marks[m_firstMark % kMarks].frame : m_end;
    return std::min(m_end, std::max(byFrames, byMarks));
}

std::int64_t Rendered::position(std::uint64_t frame) const
{
    // The newest mark at or before the frame.
    std::uint64_t i = m_endMark;
    while (i > m_firstMark && m_marks[(i - 1) % kMarks].frame > frame)
        --i;
    if (i == m_firstMark)
        return 0;
    const Mark& mark = m_marks[(i - 1) % kMarks];
    // Example: a mark at frame 100 with position 5000 and step 2 maps frame 110 to 5020.
    return mark.position + std::int64_t(std::llround(double(frame - mark.frame) * mark.step));
}
