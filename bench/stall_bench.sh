#!/usr/bin/env bash
# Dropouts of a looped tone while the whole machine stalls, the real program against the
# probe's players and mpv (a benchmark-only peer), through a PulseAudio server of the
# benchmark's own on a null sink. A 440 Hz tone (sine10s.flac) loops at 2x, and at 1x and 10x
# as controls; after SETTLE s (8) of playing at its rate, the sink is recorded for
# SECONDS_RECORDED s (15) while every core is held once a second for STALL_MS ms (100) by a
# real-time busy loop (loop_probe stall; needs root or an rtprio limit), and the gaps of 4 ms
# or more in the recording are counted (loop_probe gaps). The players:
#   program   the real program on a display of its own: 開, the file typed into the dialog,
#             then the spinner's up arrow clicked as a person does, 20 times (100 ms apart)
#             from 1x to 2x, 180 times (15 ms apart, the rate box takes no typing) to 10x
#   play      loop_probe play FILE SECONDS RATE: the engine set to the rate once, before it starts
#   changes   loop_probe changes FILE SECONDS RATE: the engine started at 1x, changed once to
#             the rate 0.4 s in (not at 1x)
#   mpv       mpv --ao=pulse --loop-file=inf --speed=RATE --af=scaletempo2=max-speed=16
# Turns are taken in a rotating order; each row prints the median count of gaps and every
# run's count and total length.
#   stall_bench.sh PROGRAM LOOP_PROBE MEDIA_DIR [OTHER_PROGRAM OTHER_PROBE]
# With a second build given, its program and play are measured too, in the same turns, as
# program' and play' (a change against what it changes). RUNS (3) runs at 2x and
# CONTROL_RUNS (1) at the other rates; RATES (2 1 10) and PLAYERS pick some; with
# STALL_FROM_START set, the stalls begin before the player does and go on through the clicks
# and the settling. About 8 minutes as it stands.
set -euo pipefail
program=$(realpath "$1")
probe=$(realpath "$2")
media=$(realpath "$3")
other_program=${4:+$(realpath "$4")}
other_probe=${5:+$(realpath "$5")}
tone="$media/sine10s.flac"
settle=${SETTLE:-8}
seconds=${SECONDS_RECORDED:-15}
stall_ms=${STALL_MS:-100}
runs=${RUNS:-3}
control_runs=${CONTROL_RUNS:-1}
rates=${RATES:-2 1 10}
players=${PLAYERS:-program play changes mpv}
[ -z "$other_program" ] || players=${PLAYERS:-program program\' play play\' changes mpv}

source "$(dirname "$0")/../tests/support/desktop_session.sh"
trap stop_session EXIT
start_session

# clicks RATE: the up arrow's clicks from 1x to RATE, 0.05 each.
clicks() { echo "scale=0; ($1 - 1) / 0.05" | bc; }

# turn PLAYER RATE: plays, lets it settle, records under the stalls; prints "N/T" (gaps, ms).
turn() {
    local who=$1 rate=$2 pid n
    local total=$((settle + seconds + 3)) load=
    if [ -n "${STALL_FROM_START:-}" ]; then
        "$probe" stall "$stall_ms" $((total + 10)) >/dev/null &
        load=$!
    fi
    case "$who" in
    program | program\')
        local build=$program
        [ "$who" = program ] || build=$other_program
        {
            start_program "$build"
            xdotool mousemove --sync $((wx + 12)) $((wy + 8)) click 1
            choose_file "$tone"
            sleep 1
            n=$(clicks "$rate")
            if [ "$n" -gt 0 ]; then
                xdotool mousemove --sync $((wx + 40)) $((wy + 52)) click --repeat "$n" --delay $((n > 40 ? 15 : 100)) 1
            fi
        } >&2
        pid=$app_pid
        ;;
    play) "$probe" play "$tone" "$total" "$rate" >/dev/null 2>&1 & pid=$! ;;
    play\') "$other_probe" play "$tone" "$total" "$rate" >/dev/null 2>&1 & pid=$! ;;
    changes)
        [ "$rate" != 1 ] || { echo -; return; }
        "$probe" changes "$tone" "$total" "$rate" >/dev/null 2>&1 &
        pid=$!
        ;;
    mpv)
        timeout -s INT "$total" mpv --no-config --really-quiet --no-video --ao=pulse --loop-file=inf --speed="$rate" \
            --af=scaletempo2=max-speed=16 "$tone" >/dev/null 2>&1 &
        pid=$!
        ;;
    esac
    sleep "$settle"
    {
        record "stall-$rate"
        if [ -n "$load" ]; then sleep "$seconds"; else "$probe" stall "$stall_ms" "$seconds" >/dev/null; fi
        stop_recording
    } >&2
    [ -z "$load" ] || { kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; }
    kill -INT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    app_pid=
    # "N gaps, T ms in S s"
    "$probe" gaps "$recording" 2>/dev/null | awk '/gaps/ { print $1 "/" $3 } /silent/ { print "silent" }'
}

echo "Gaps of 4 ms or more in $seconds s of a 440 Hz tone looped, after $settle s at the rate, every core held $stall_ms ms each second${STALL_FROM_START:+ (from before the start on)}"
echo "(each run: gaps/total ms; median of the counts)"
declare -A results
max_runs=$((runs > control_runs ? runs : control_runs))
read -r -a order <<<"$players"
for run in $(seq "$max_runs"); do
    for rate in $rates; do
        want=$control_runs
        [ "$rate" != 2 ] || want=$runs
        [ "$run" -le "$want" ] || continue
        count=${#order[@]}
        for i in $(seq 0 $((count - 1))); do
            who=${order[$(((i + run - 1) % count))]}
            results["$rate $who"]+="$(turn "$who" "$rate") "
        done
    done
done

printf '%5s  %-9s %7s   %s\n' rate player median runs
for rate in $rates; do
    for who in "${order[@]}"; do
        got=${results["$rate $who"]:-}
        counts=()
        for r in $got; do [ "$r" = - ] || counts+=("${r%%/*}"); done
        [ ${#counts[@]} -gt 0 ] || continue
        printf '%5s  %-9s %7s   %s\n' "$rate" "$who" "$(median "${counts[@]}")" "$got"
    done
done
