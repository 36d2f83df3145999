#!/usr/bin/env bash
# CPU the whole program uses with its window shown and nothing playing, over 10 s, on a
# display and sound server of its own.
set -euo pipefail
program=$(realpath "${1:-build/ponyaponya}")
source "$(dirname "$0")/../tests/desktop_session.sh"
trap stop_session EXIT
start_session
"$program" >/dev/null 2>&1 &
pid=$!
wait_window "ぽにゃぽにゃ" >/dev/null # the start-up message
xdotool key Return
wait_window "メディアプレーヤ" >/dev/null
sleep 1
samples=()
for run in 1 2 3; do
    t0=$(cpu_ns "$pid")
    sleep 10
    t1=$(cpu_ns "$pid")
    samples+=("$(( (t1 - t0) / 100000 ))") # per mille of one core x 10 -> 0.001 %
done
kill "$pid"
sorted=($(printf '%s\n' "${samples[@]}" | sort -n))
printf 'Idle CPU, window shown, nothing playing: median %d.%03d%% of one core (3 runs of 10 s: %s, in 0.001%%)\n' \
    $((sorted[1] / 1000)) $((sorted[1] % 1000)) "${samples[*]}"
