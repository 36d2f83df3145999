#pragma once
#include <algorithm>

// How much sound an output keeps queued in the sound server.
//
// Whatever is queued there plays on while the whole machine stalls (the player and the server
// alike), but it also delays a rate change by as much. A stall longer than about half the
// buffer is heard: half of it waits in the sound card, half in the server's queue for this
// stream, and either running dry is a gap. So the buffer starts short, for a rate change heard
// within a tenth of a second, and grows a step each time the machine is seen to stall: when
// the server asks for more and less than a third of the buffer is left to be heard (a stall
// of about 25 ms at the start length, half way to a gap), or when the queue has run dry. At
// kMostMs a stall of 80 ms is ridden out. After kCalmSeconds without a stall it steps back, so
// a single hiccup does not slow rate changes for the rest of the session.
//
// What is left to be heard tells of a stall only where the server reports it steadily
// (PulseAudio: within a millisecond from one request to the next). PipeWire's PulseAudio
// service reports it in steps of its graph's cycles, whose length depends on every other
// program playing or recording, and settles only slowly after a start; there only running dry
// counts.
//
// Pure bookkeeping, no clock of its own: the output's thread tells it the time.
class BufferPolicy {
public:
    static constexpr int kStartMs = 100;
    static constexpr int kStepMs = 50;
    static constexpr int kMostMs = 200;
    // Less than this much of the buffer left to be heard at a request is a near miss.
    static constexpr double kStrained = 1.0 / 3;
    // After a change the server fills the new length, and its requests say nothing about
    // stalls; also the first fill of a new stream.
    static constexpr double kSettleSeconds = 1;
    static constexpr double kCalmSeconds = 30;

    // A new stream at `now` (seconds on any steady clock), on a server whose reports of what
    // is left to be heard do or do not tell of stalls.
    void restart(double now, bool aheadTells)
    {
        m_ms = kStartMs;
        m_changedAt = now;
        m_strainedAt = now;
        m_aheadTells = aheadTells;
    }
    int ms() const { return m_ms; }

    // The server asks for more while `aheadMs` of sound is left to be heard. Returns the new
    // length in ms when it changes, else 0.
    int request(double now, double aheadMs)
    {
        if (now - m_changedAt < kSettleSeconds)
            return 0;
        if (m_aheadTells && aheadMs < kStrained * m_ms)
            return strained(now);
        if (m_ms > kStartMs && now - m_strainedAt >= kCalmSeconds) {
            m_strainedAt = now; // the next step back after another calm spell
            return change(now, m_ms - kStepMs);
        }
        return 0;
    }
    // The queue ran dry: some sound was lost.
    int underflow(double now) { return strained(now); }

private:
    int strained(double now)
    {
        m_strainedAt = now;
        return m_ms < kMostMs ? change(now, std::min(kMostMs, m_ms + kStepMs)) : 0;
    }
    int change(double now, int ms)
    {
        m_ms = ms;
        m_changedAt = now;
        return ms;
    }

    int m_ms = kStartMs;
    double m_changedAt = 0;
    double m_strainedAt = 0;
    bool m_aheadTells = true;
};
