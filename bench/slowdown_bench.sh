#!/usr/bin/env bash
# Changes of speed on a machine that slows down now and then, through a PulseAudio server of
# the benchmark's own on a null sink: for the first half of each second every core is held
# half of each 4 ms by real-time threads of the highest priority (loop_probe slow; needs root or
# an rtprio limit), as when another guest takes half the host, so that a change's first frames
# take twice what the changes before them took. A pure tone (tone660.wav of the tests'
# fixtures) is played steadily at 4x, then spun as an arrow held does (a step every 80 ms)
# around 4x and around 8x; each recording is measured by loop_probe smooth: the loudest 2 ms
# above 1.5 kHz against the tone (a click; steady playback shows about -77 dB) and the lowest
# 5 ms level (a dropout below 0.8). RUNS (3) turns; each row prints every run's figures.
#   slowdown_bench.sh LOOP_PROBE FIXTURES [OTHER_PROBE]
# With a second build's probe given, it plays in the same turns (probe'), and the load is
# always this build's.
set -euo pipefail
probe=$(realpath "$1")
fixtures=$(realpath "$2")
other=${3:+$(realpath "$3")}
runs=${RUNS:-3}
seconds=9

if ! chrt -f 1 true 2>/dev/null; then
    echo "no real-time priority here: the machine cannot be slowed"
    exit 77
fi
export SOUND_SERVER=pulseaudio
source "$(dirname "$0")/../tests/support/desktop_session.sh"
trap stop_session EXIT
start_session

# listen PROBE play|spin RATE: the probe's figures for the tone played or spun at RATE while
# the machine slows down ("HIGH OVER DIP UNDER").
listen() {
    record take
    "$1" "$2" "$fixtures/tone660.wav" "$seconds" "$3" $([ "$2" = spin ] && echo 80) >/dev/null &
    local player=$!
    sleep 0.7
    "$probe" slow 0.5 $((seconds - 2)) >/dev/null
    wait "$player" || true
    stop_recording 0.3
    "$probe" smooth "$recording" 660 | sed -n 's/^smooth: //p'
}

declare -A rows
players=(probe)
[ -z "$other" ] || players+=("probe'")
for run in $(seq 1 "$runs"); do
    for player in "${players[@]}"; do
        binary=$probe
        [ "$player" = probe ] || binary=$other
        for take in "play 4 played at 4x" "spin 4 spun around 4x" "spin 8 spun around 8x"; do
            read -r how rate label <<<"$take"
            read -r high _ dip _ <<<"$(listen "$binary" "$how" "$rate")"
            rows["$player $label"]+=" ${high}dB/${dip}"
        done
    done
done
echo "Each run: the loudest 2 ms above 1.5 kHz against the tone / the lowest 5 ms level"
for key in $(printf '%s\n' "${!rows[@]}" | tr ' ' '~' | sort); do
    printf '%-22s%s\n' "${key//\~/ }" "${rows[${key//\~/ }]}"
done
