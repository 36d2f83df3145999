/*
 * Drives a pa_mainloop in bounded steps: turn() prepares, polls and dispatches once, and await()
 * runs runUntil until an operation leaves the running state.
 */
#include "player/engine/output/PulseLoop.h"

#include <pulse/pulseaudio.h>

PulseLoop::PulseLoop(const std::atomic<bool>& interrupted) : m_loop(pa_mainloop_new()), m_interrupted(interrupted) {}

PulseLoop::~PulseLoop()
{
    pa_mainloop_free(m_loop);
}

bool PulseLoop::turn(int waitMs)
{
    // The timeout is given in microseconds, and the first failing step ends the turn.
    return pa_mainloop_prepare(m_loop, waitMs < 0 ? -1 : waitMs * 1000) >= 0 && pa_mainloop_poll(m_loop) >= 0 && pa_mainloop_dispatch(m_loop) >= 0;
}

bool PulseLoop::await(pa_operation* op, int limitMs, bool interruptible)
{
    if (!op)
        return false;
    const bool done = runUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limitMs, interruptible);
    // The reference is dropped on a timeout too.
    pa_operation_unref(op);
    return done;
}

void PulseLoop::wakeUp()
{
    pa_mainloop_wakeup(m_loop);
}
