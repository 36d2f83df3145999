#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

// Single-producer single-consumer ring of interleaved stereo float frames. One thread writes,
// one thread reads; neither locks nor allocates. A call that cannot be served in full
// returns the count it did serve.
class Ring {
public:
    explicit Ring(std::size_t frames) : m_capacity(std::max<std::size_t>(frames, 1)) { m_data.assign(m_capacity * 2, 0.f); }

    std::size_t capacity() const { return m_capacity; }
    std::size_t readable() const { return std::size_t(m_written.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire)); }

    // Producer only.
    std::size_t write(const float* in, std::size_t frames)
    {
        const std::uint64_t w = m_written.load(std::memory_order_relaxed);
        const std::size_t space = capacity() - std::size_t(w - m_read.load(std::memory_order_acquire));
        const std::size_t n = std::min(frames, space);
        const std::size_t start = std::size_t(w % m_capacity);
        const std::size_t first = std::min(n, capacity() - start);
        std::memcpy(m_data.data() + 2 * start, in, first * 2 * sizeof(float));
        std::memcpy(m_data.data(), in + 2 * first, (n - first) * 2 * sizeof(float));
        m_written.store(w + n, std::memory_order_release);
        return n;
    }

    // Consumer only.
    std::size_t read(float* out, std::size_t frames)
    {
        const std::uint64_t r = m_read.load(std::memory_order_relaxed);
        const std::size_t n = std::min(frames, std::size_t(m_written.load(std::memory_order_acquire) - r));
        const std::size_t start = std::size_t(r % m_capacity);
        const std::size_t first = std::min(n, capacity() - start);
        std::memcpy(out, m_data.data() + 2 * start, first * 2 * sizeof(float));
        std::memcpy(out + 2 * first, m_data.data(), (n - first) * 2 * sizeof(float));
        m_read.store(r + n, std::memory_order_release);
        return n;
    }

private:
    std::vector<float> m_data;
    const std::size_t m_capacity;
    // Total frames ever written and read.
    alignas(64) std::atomic<std::uint64_t> m_written {0};
    alignas(64) std::atomic<std::uint64_t> m_read {0};
};
