#include "player/engine/History.h"

#include <algorithm>
#include <cstring>

namespace {
// Frames read from the input at least per fill, so that a reader that asks one frame at a time
// does not call the input for each.
constexpr std::size_t kMinRead = 512;
}

History::History(FrameReader& input, std::size_t keep, std::size_t ahead) : m_input(input), m_keep(keep)
{
    // release() waits until twice `keep` lies behind the oldest reader; the readers look
    // `ahead` beyond it, and a read may bring kMinRead more.
    m_frames.reserve((2 * keep + ahead + kMinRead) * 2);
}

bool History::fill(std::int64_t endPosition)
{
    while (end() < endPosition) {
        if (m_ended)
            return false;
        const std::size_t want = std::max<std::size_t>(kMinRead, std::size_t(endPosition - end()));
        const std::size_t old = m_frames.size();
        m_frames.resize(old + want * 2);
        const std::size_t got = m_input.read(m_frames.data() + old, want);
        m_frames.resize(old + got * 2);
        if (got < want)
            m_ended = true;
    }
    return true;
}

std::size_t History::copy(std::int64_t position, float* out, std::size_t frames) const
{
    const std::size_t have = std::size_t(std::clamp<std::int64_t>(end() - position, 0, std::int64_t(frames)));
    if (have > 0)
        std::memcpy(out, at(position), have * 2 * sizeof(float));
    return have;
}

void History::release(std::int64_t oldest)
{
    const std::int64_t keepFrom = oldest - std::int64_t(m_keep);
    const std::int64_t drop = keepFrom - m_start;
    // Erase in large steps only: each erase moves everything held.
    if (drop >= std::int64_t(m_keep)) {
        m_frames.erase(m_frames.begin(), m_frames.begin() + drop * 2);
        m_start = keepFrom;
    }
}
