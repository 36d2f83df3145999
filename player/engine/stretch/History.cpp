#include "player/engine/stretch/History.h"

#include <algorithm>
#include <cstring>

namespace {
// Frames read from the input at least per fill, so that a reader that asks one frame at a time
// does not call the input for each.
constexpr std::size_t kMinRead = 512;
}

History::History(FrameReader& input, std::size_t keep, std::size_t ahead)
    // The readers look `ahead` beyond the oldest, a read may bring kMinRead more, and the oldest
    // may have moved up to 2 kSpan since release() was called last.
    : m_input(input), m_keep(keep), m_capacity(keep + ahead + kMinRead + 2 * kSpan)
{
    m_frames.resize((m_capacity + kSpan) * 2);
}

bool History::fill(std::int64_t endPosition)
{
    while (m_end < endPosition) {
        if (m_ended)
            return false;
        const std::size_t at = slot(m_end);
        const std::size_t want = std::min(std::max<std::size_t>(kMinRead, std::size_t(endPosition - m_end)), m_capacity - at);
        const std::size_t got = m_input.read(m_frames.data() + 2 * at, want);
        if (at < kSpan) {
            const std::size_t mirrored = std::min(got, kSpan - at);
            std::memcpy(m_frames.data() + 2 * (m_capacity + at), m_frames.data() + 2 * at, mirrored * 2 * sizeof(float));
        }
        m_end += std::int64_t(got);
        const std::int64_t oldestKept = m_end - std::int64_t(m_capacity);
        if (oldestKept > m_start) {
            m_pushedOut += oldestKept - m_start;
            m_start = oldestKept;
        }
        if (got < want)
            m_ended = true;
    }
    return true;
}

std::size_t History::copy(std::int64_t position, float* out, std::size_t frames) const
{
    const std::size_t before = std::size_t(std::clamp<std::int64_t>(m_start - position, 0, std::int64_t(frames)));
    std::fill_n(out, 2 * before, 0.f);
    std::size_t done = before;
    const std::size_t have = std::size_t(std::clamp<std::int64_t>(m_end - position, std::int64_t(before), std::int64_t(frames)));
    while (done < have) {
        const std::size_t at = slot(position + std::int64_t(done));
        const std::size_t run = std::min(have - done, m_capacity - at);
        std::memcpy(out + 2 * done, m_frames.data() + 2 * at, run * 2 * sizeof(float));
        done += run;
    }
    return have;
}

void History::release(std::int64_t oldest)
{
    m_start = std::clamp(oldest - std::int64_t(m_keep), m_start, m_end);
}
