#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>

// How many frames a server's graph reads of the queue at each of its cycles, from where its
// reports put its reader: PipeWire's graph reads whole cycles, so the steps between two
// reports are whole multiples of a cycle, and a few steps share no other factor. Where the
// steps say nothing sure (fewer than two, or no common factor of a plausible length, as when
// the server resamples the stream), the cycle the stream asked for is assumed.
//
// Threads: the output's render thread only; no allocation.
class ServerCycle {
public:
    // A cycle shorter than this is not one: steps that share no larger factor are not whole
    // cycles. PipeWire's shortest default cycle is 32 frames.
    static constexpr std::int64_t kShortest = 32;

    // `assumed`: the cycle until the steps tell, in frames.
    explicit ServerCycle(std::int64_t assumed) : m_assumed(assumed) {}

    // A report put the reader at `read` frames.
    void note(std::int64_t read)
    {
        if (m_last >= 0 && read > m_last)
            m_steps[m_count++ % m_steps.size()] = read - m_last;
        m_last = read;
    }

    std::int64_t frames() const
    {
        const std::size_t seen = std::min(m_count, m_steps.size());
        if (seen < 2)
            return m_assumed;
        std::int64_t common = 0;
        for (std::size_t i = 0; i < seen; ++i)
            common = std::gcd(common, m_steps[i]);
        return common < kShortest ? m_assumed : common;
    }

private:
    const std::int64_t m_assumed;
    // The last steps only: after the server's cycle changed, the old ones soon leave.
    std::array<std::int64_t, 4> m_steps {};
    std::size_t m_count = 0;
    std::int64_t m_last = -1;
};
