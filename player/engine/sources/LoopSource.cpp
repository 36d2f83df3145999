#include "player/engine/sources/LoopSource.h"

#include <algorithm>
#include <cstring>

LoopSource::LoopSource(std::unique_ptr<Source> source) : m_source(std::move(source))
{
    // Reserved whole, so that the copy never moves while it grows (the old and the new block
    // would be held together), and pages it never reaches are never touched.
    m_kept.reserve(kKeepFrames * 2);
}

void LoopSource::setRepeatCount(std::int64_t count)
{
    m_passesLeft = count;
    if (count <= 0)
        m_ended = true;
}

bool LoopSource::nextPass()
{
    if (m_passFrames == 0 || --m_passesLeft <= 0)
        return false; // a pass that gave nothing would only spin
    m_passFrames = 0;
    if (m_keeping) {
        m_keeping = false;
        // A pass that a failed read cut short is not the media, and is not played again: the
        // media is opened again, or the loop ends there.
        if (m_source->failed())
            std::vector<float>().swap(m_kept);
        else
            m_fromKept = true;
    }
    if (m_fromKept) {
        m_keptPos = 0;
        return true;
    }
    return m_source->rewind();
}

std::size_t LoopSource::read(float* out, std::size_t frames)
{
    std::size_t done = 0;
    while (done < frames && !m_ended) {
        std::size_t got;
        if (m_fromKept) {
            got = std::min(frames - done, m_kept.size() / 2 - m_keptPos);
            std::memcpy(out + 2 * done, m_kept.data() + 2 * m_keptPos, got * 2 * sizeof(float));
            m_keptPos += got;
        } else {
            got = m_source->read(out + 2 * done, frames - done);
            if (m_keeping) {
                if (m_kept.size() / 2 + got <= kKeepFrames)
                    m_kept.insert(m_kept.end(), out + 2 * done, out + 2 * (done + got));
                else {
                    m_keeping = false;
                    std::vector<float>().swap(m_kept);
                }
            }
        }
        done += got;
        m_passFrames += std::int64_t(got);
        if (got == 0 && !nextPass())
            m_ended = true;
    }
    m_framesRead += std::int64_t(done);
    return done;
}
