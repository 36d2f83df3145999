#pragma once

// The speeds the player plays at: 0.1x to 10x, in steps of 0.05 from the window's arrows.
// The window clamps to these limits and compares with them for exact equality; the engine
// refuses anything outside them, as its real-time path is sized for them (the stretcher's
// buffers, the history its readers share, the look-ahead decoded before a device starts).
inline constexpr double kMinRate = 0.1;
inline constexpr double kMaxRate = 10;
inline constexpr double kRateStep = 0.05;
