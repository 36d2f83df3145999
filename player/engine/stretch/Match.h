#pragma once
#include <cstddef>

// Where a stretch of sound best continues another: the offset d in [first, last] at which the
// `length` frames of `span` from d on look most like the `length` frames of `reference`,
// both interleaved stereo, compared as left plus right. The score is the correlation divided
// by the candidate's own level, so a loud candidate does not win by loudness alone, and the
// reference's level, the same for all, does not matter. `first` when no candidate has sound.
//
// Any thread; it neither allocates nor blocks.
std::size_t bestMatch(const float* span, std::size_t first, std::size_t last, const float* reference, std::size_t length);

// How much sound is compared when one stretch of sound is aligned to another: long enough to
// hold a few periods of a low note, short enough that a rate change does not smear it.
inline constexpr std::size_t kMatchFrames = 512;
