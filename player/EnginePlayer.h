/*
 * Adapts the MediaPlayer interface to one Engine it owns and hands each call straight to it; the
 * output passed to the constructor moves into that engine.
 */
#pragma once
#include "player/MediaPlayer.h"
#include "player/engine/Engine.h"

// The media player component on our engine; which calls throw is stated in MediaPlayer.h.
class EnginePlayer : public MediaPlayer {
public:
    explicit EnginePlayer(std::unique_ptr<AudioOutput> output) : m_engine(std::move(output)) {}

    void setFileName(const std::string& path) override { m_engine.load(path); }
    void setRate(double rate) override { m_engine.setRate(rate); }
    void setRepeatCount(std::int32_t count) override { m_engine.setRepeatCount(count); }
    // The engine's MediaError is cast as it stands, so its enumerator values are the numbers the
    // window sees.
    std::int32_t errorIndicator() override { return static_cast<std::int32_t>(m_engine.error()); }
    void play() override { m_engine.play(); }
    void stop() override { m_engine.stop(); }

    // Reaches the engine beyond the six interface operations, such as its stats().
    Engine& engine() { return m_engine; }

private:
    Engine m_engine;
};
