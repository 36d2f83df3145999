#pragma once
#include <cstdint>

// The repeat count that means "loop until stopped". The window renews it every second while
// playing, so it never runs out in practice; the engine starts with it too.
inline constexpr std::int32_t kEndlessRepeat = 999999;
