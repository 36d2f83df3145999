#pragma once
#include <atomic>
#include <memory>

// A request that long work on another thread (opening, decoding) give up as soon as it can.
// Set by the thread that has stopped waiting for the work, read by the thread doing it; shared,
// so that a thread left behind in a read that does not come back keeps it alive.
using Interrupt = std::shared_ptr<const std::atomic<bool>>;
