#!/usr/bin/env bash
# An hour of use: the whole program on a display and sound server of its own, looping a file
# at 10x while the spinner is worked every few seconds, down across the standard window's 8x
# bound and back up, by the mouse. Each minute it prints the program's resident memory, its
# peak so far, and its CPU over that minute (the server's too), so that a leak or a creeping
# cost shows as a slope.
#   soak_bench.sh PROGRAM MEDIA_FILE [SECONDS]   (3600 unless given)
set -euo pipefail
program=$(realpath "$1")
media=$(realpath "$2")
seconds=${3:-3600}
source "$(dirname "$0")/../tests/support/desktop_session.sh"
trap stop_session EXIT
start_session
start_program "$program"
xdotool mousemove --sync $((wx + 12)) $((wy + 8)) click 1
choose_file "$media"
sleep 1

# The spinner's halves, beside the rate box; a click is a step of 0.05.
up() { xdotool mousemove --sync $((wx + 40)) $((wy + 52)) click --repeat "$1" --delay 15 1; }
down() { xdotool mousemove --sync $((wx + 40)) $((wy + 61)) click --repeat "$1" --delay 15 1; }
up 180 # 1x to 10x

status() { awk -v key="$1" '$1 == key":" {printf "%.1f", $2 / 1024}' /proc/"$app_pid"/status; }
server_cpu() {
    local total=0 p
    for p in "${SOUND_SERVER_PIDS[@]}"; do total=$((total + $(cpu_ns "$p"))); done
    echo "$total"
}
echo "The program looping $(basename "$media") at 10x for $seconds s, the spinner worked every 4 s"
printf '%6s  %8s  %8s  %12s  %12s\n' minute "RSS MB" "peak MB" "program CPU" "server CPU"
start=$(date +%s)
last=$start
minute=0
cpu0=$(cpu_ns "$app_pid") server0=$(server_cpu)
printf '%6d  %8s  %8s  %12s  %12s\n' 0 "$(status VmRSS)" "$(status VmHWM)" - -
steps=(20 35 45 50 60) # down to 9, 8.25, 7.75, 7.5 and 7; back to 10
turn=0
while [ $(($(date +%s) - start)) -lt "$seconds" ]; do
    kill -0 "$app_pid" 2>/dev/null || { echo "the program ended"; exit 1; }
    n=${steps[$((turn % ${#steps[@]}))]}
    turn=$((turn + 1))
    down "$n"
    sleep 2
    up "$n"
    sleep 2
    if [ $(($(date +%s) - start)) -ge $(((minute + 1) * 60)) ]; then
        minute=$((minute + 1))
        cpu1=$(cpu_ns "$app_pid") server1=$(server_cpu)
        now=$(date +%s)
        elapsed=$((now - last))
        last=$now
        printf '%6d  %8s  %8s  %11s%%  %11s%%\n' "$minute" "$(status VmRSS)" "$(status VmHWM)" \
            "$(echo "scale=1; ($cpu1 - $cpu0) / ($elapsed * 10000000)" | bc)" \
            "$(echo "scale=1; ($server1 - $server0) / ($elapsed * 10000000)" | bc)"
        cpu0=$cpu1 server0=$server1
    fi
done
