#!/usr/bin/env bash
# The engine through a real sound server on a machine that stalls: a PulseAudio server of the
# test's own on a null sink, the click track looped for 16 s while, once a second, every core
# is held for STALL_MS ms by a real-time thread of the highest priority (the server and the
# player wait too). The sink's monitor is recorded; not one dropout may be in it, and the
# engine must never have run out of decoded sound.
#   stall_test.sh LOOP_PROBE FIXTURES [STALL_MS] [RATES...]
# Needs real-time priority (root, or an rtprio limit); it is skipped (77) without it.
set -euo pipefail
probe=$1
fixtures=$2
stall_ms=${3:-40}
shift $(($# < 3 ? $# : 3))
rates=("${@:-1}")
[ ${#rates[@]} -gt 0 ] || rates=(1)
seconds=16

if ! chrt -f 1 true 2>/dev/null; then
    echo "no real-time priority here: the stalls cannot be made"
    exit 77
fi

source "$(dirname "$0")/support/desktop_session.sh"
trap stop_session EXIT
start_session
status=0
for rate in "${rates[@]}"; do
    record "stall_$rate"
    "$probe" play "$fixtures/clicks.wav" "$seconds" "$rate" &
    player=$!
    # The stalls begin once the sound has started and end before it stops.
    sleep 0.5
    "$probe" stall "$stall_ms" $((seconds - 1)) || status=1
    wait "$player" || status=1
    stop_recording 0.3
    echo "rate $rate, stalls of $stall_ms ms each second:"
    "$probe" check "$recording" "$rate" strict || status=1
done
exit $status
