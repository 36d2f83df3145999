#pragma once
#include <stdexcept>
#include <string>

// The program's one failure signal. Every outside piece (the media player, the file dialog,
// the process launcher, a drop) throws it when a call fails; commands catch it only where a
// failure path is armed.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& what) : std::runtime_error(what) {}
};
