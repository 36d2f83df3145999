#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

// How long the render callback takes, for the benchmarks: the longest call, and a histogram
// of fixed buckets from which a percentile is read. The callback records with relaxed atomics
// only (no lock, no allocation, no system call); any thread reads.
class CallbackTimes {
public:
    static constexpr std::int64_t kBucketNs = 25'000;
    static constexpr std::size_t kBuckets = 800; // up to 20 ms; longer calls land in the last

    struct Summary {
        std::uint64_t calls = 0;
        double longestMs = 0;
        double p999Ms = 0;          // 99.9% of the calls took no longer (to the bucket's top)
        double meanFrames = 0;      // frames asked a call, on average: the device's period
    };

    // The callback's thread.
    void record(std::chrono::nanoseconds took, int frames)
    {
        const std::int64_t ns = took.count();
        const std::size_t bucket = std::min<std::size_t>(std::size_t(std::max<std::int64_t>(ns, 0) / kBucketNs), kBuckets - 1);
        m_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
        if (ns > m_longestNs.load(std::memory_order_relaxed))
            m_longestNs.store(ns, std::memory_order_relaxed);
        m_calls.fetch_add(1, std::memory_order_relaxed);
        m_frames.fetch_add(std::uint64_t(std::max(frames, 0)), std::memory_order_relaxed);
    }

    // Any thread, while no call records.
    void clear()
    {
        for (auto& b : m_buckets)
            b.store(0, std::memory_order_relaxed);
        m_longestNs.store(0, std::memory_order_relaxed);
        m_calls.store(0, std::memory_order_relaxed);
        m_frames.store(0, std::memory_order_relaxed);
    }

    Summary summary() const
    {
        Summary s;
        s.calls = m_calls.load(std::memory_order_relaxed);
        s.longestMs = double(m_longestNs.load(std::memory_order_relaxed)) * 1e-6;
        s.meanFrames = s.calls ? double(m_frames.load(std::memory_order_relaxed)) / double(s.calls) : 0;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += m_buckets[i].load(std::memory_order_relaxed);
            if (s.calls && double(seen) >= 0.999 * double(s.calls)) {
                s.p999Ms = std::min(double((i + 1) * kBucketNs) * 1e-6, s.longestMs);
                break;
            }
        }
        return s;
    }

private:
    std::array<std::atomic<std::uint32_t>, kBuckets> m_buckets {};
    std::atomic<std::int64_t> m_longestNs {0};
    std::atomic<std::uint64_t> m_calls {0};
    std::atomic<std::uint64_t> m_frames {0};
};
