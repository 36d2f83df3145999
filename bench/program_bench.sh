#!/usr/bin/env bash
# The whole program on a display and sound server of its own: start-up time, time from the
# dialog's accept to the first sound, CPU idle and while playing at 1x and 10x, peak memory.
#   program_bench.sh PROGRAM LOOP_PROBE MEDIA_FILE
set -euo pipefail
program=$(realpath "$1")
probe=$(realpath "$2")
media=$(realpath "$3")
source "$(dirname "$0")/../tests/support/desktop_session.sh"
trap stop_session EXIT
start_session

now_ms() { echo $(($(date +%s%N) / 1000000)); }
cpu_percent() { # cpu_percent PID SECONDS -> thousandths of a per cent of one core
    local t0 t1
    t0=$(cpu_ns "$1")
    sleep "$2"
    t1=$(cpu_ns "$1")
    echo $(((t1 - t0) / ($2 * 10000)))
}
show() { printf '%d.%03d%%' $(($1 / 1000)) $(($1 % 1000)); }

startups=()
for run in 1 2 3; do
    t0=$(now_ms)
    "$program" >/dev/null 2>&1 &
    app_pid=$!
    wait_window '^ぽにゃぽにゃ$' >/dev/null
    startups+=($(($(now_ms) - t0)))
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
done
echo "Start-up, process start to the start-up message shown: median $(median "${startups[@]}") ms (${startups[*]})"

start_program "$program"
sleep 1
idle=()
for run in 1 2 3; do idle+=($(cpu_percent "$app_pid" 10)); done
echo "Idle CPU, window shown, nothing playing: median $(show "$(median "${idle[@]}")") of one core (3 runs of 10 s)"

# 開, the path, Enter; the recording shows when the sound began, counted from the Return that
# the dialog took.
record start
xdotool mousemove --sync $((wx + 12)) $((wy + 8)) click 1
accepting() { at=$(recorded_seconds); }
choose_file "$media" accepting
stop_recording 1.5
echo "Dialog accept to the first sound: $("$probe" onset "$recording" "$at" | grep -o '[0-9-]* ms') (from the recording)"

sleep 2
playing1=()
for run in 1 2 3; do playing1+=($(cpu_percent "$app_pid" 5)); done
echo "CPU while playing at 1x: median $(show "$(median "${playing1[@]}")") of one core (3 runs of 5 s)"
xdotool mousemove --sync $((wx + 40)) $((wy + 52)) click --repeat 180 --delay 15 1
sleep 1
playing10=()
for run in 1 2 3; do playing10+=($(cpu_percent "$app_pid" 5)); done
echo "CPU while playing at 10x: median $(show "$(median "${playing10[@]}")") of one core (3 runs of 5 s)"
echo "Peak memory of the program after playing at 1x and 10x: $(awk '/VmHWM/ {printf "%.1f MB", $2 / 1024}' /proc/"$app_pid"/status)"
