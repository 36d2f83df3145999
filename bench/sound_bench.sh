#!/usr/bin/env bash
# The engine and mpv (a benchmark-only peer) through one sound server of the benchmark's own
# (PulseAudio, or PipeWire with SOUND_SERVER=pipewire), on the same file and load:
#   - dropouts: silent gaps of 4 ms or more in the sink's recording, and for ours the engine's
#     own underruns, how often the server ran dry and the server buffer it ended with, looping
#     at 1x, 2x and 10x, under (a) a normal-priority busy loop on every core and (b) stalls of
#     the whole machine from the first second on (a real-time busy loop on every core for S ms
#     each second, S = 20, 40, 80, 100; needs root or an rtprio limit);
#   - a change of speed and a stop over the server's queue: put to the change heard, as the
#     engine and the server's timing know it; the largest sample step near each point where the
#     queue was written over, against the recording's 99.9th percentile, and the same at the
#     plain seams of a seamless tone looped; put to the stop's fade ended;
#   - CPU of player plus server, seconds of CPU per second, at 1x, 2x and 10x; mpv with its
#     default stretcher and with --af=rubberband; ours on a mono file against the same channel
#     made stereo;
#   - the render callback's longest call and 99.9th percentile against the server's period,
#     calm and busy, at 1x, 2x and 10x.
#   sound_bench.sh LOOP_PROBE MEDIA_DIR [SECONDS]
# PARTS (all unless set) picks some of: dropouts retakes cpu mono callbacks; LOADS the loads of
# the dropouts table.
set -euo pipefail
probe=$(realpath "$1")
media=$(realpath "$2")
seconds=${3:-8}
tone="$media/sine10s.flac"
music="$media/music30.wav"
# A 480 Hz tone of one second at 48 kHz, seamless: the test fixture.
seamless=${SEAMLESS:-$(dirname "$probe")/fixtures/tone48k.wav}

if ! command -v mpv >/dev/null; then
    echo "Installing mpv for the comparison (benchmark only)"
    apt-get install -y -qq --no-install-recommends mpv >/dev/null
fi

source "$(dirname "$0")/../tests/support/desktop_session.sh"
cleanup() { stop_session; }
trap cleanup EXIT
start_session
# CPU of the sound server: all of its processes (PipeWire runs three).
server_cpu() {
    local total=0 pid
    for pid in "${SOUND_SERVER_PIDS[@]}"; do total=$((total + $(cpu_ns "$pid"))); done
    echo "$total"
}
cores=$(nproc)
parts=${PARTS:-dropouts retakes cpu mono callbacks}
part() { [[ " $parts " == *" $1 "* ]]; }

# play PLAYER RATE SECONDS FILE [MPV_ARGS...]: plays in the background, sets $player_pid
play() {
    local who=$1 rate=$2 secs=$3 file=$4
    shift 4
    if [ "$who" = ours ]; then
        "$probe" play "$file" "$secs" "$rate" >"$SESSION_DIR/ours.out" 2>&1 &
    else
        # mpv's default stretcher falls silent above 4x unless told otherwise.
        [ $# -gt 0 ] || set -- --af=scaletempo2=max-speed=16
        timeout -s INT "$secs" mpv --no-config --really-quiet --no-video --ao=pulse --loop-file=inf --speed="$rate" \
            "$@" "$file" >/dev/null 2>&1 &
    fi
    player_pid=$!
}

load() { # load KIND SECONDS: busy or stallS, in the background; sets $load_pids
    local kind=$1 secs=$2 c
    load_pids=()
    if [ "$kind" = busy ]; then
        for c in $(seq "$cores"); do
            timeout "$secs" sh -c 'while :; do :; done' &
            load_pids+=($!)
        done
    else
        "$probe" stall "${kind#stall}" "$secs" >/dev/null &
        load_pids+=($!)
    fi
}

if part dropouts; then
echo "Dropouts: a 440 Hz tone looped for $seconds s; gaps of 4 ms or more in the recording (ours: engine underruns, times the server ran dry, its buffer at the end)"
printf '%-8s %5s  %-40s %-20s\n' load rate ours mpv
for kind in ${LOADS:-busy stall20 stall40 stall80 stall100}; do
    for rate in 1 2 10; do
        row=()
        for who in ours mpv; do
            record rec
            play "$who" "$rate" "$seconds" "$tone"
            # The first stall comes 1.3 s in: the first second of a stream fills its queue.
            sleep 0.3
            load "$kind" $((seconds - 1))
            wait "$player_pid" || true
            wait "${load_pids[@]}" || true
            stop_recording
            result=$("$probe" gaps "$recording" | sed 's/ in .*//' || true)
            if [ "$who" = ours ]; then
                # "engine underruns: U; sound server ran dry D times, its buffer ended at B ms"
                read -r u d b < <(grep 'engine underruns' "$SESSION_DIR/ours.out" | grep -o '[0-9]\+' | tr '\n' ' ') || true
                result="$result (${u:-?} underruns, ${d:-?} dry, ${b:-?} ms)"
            fi
            row+=("$result")
        done
        printf '%-8s %5s  %-40s %-20s\n' "$kind" "$rate" "${row[0]}" "${row[1]}"
    done
done
fi

if part retakes; then
echo
echo "A change of speed and a stop over the server's queue ($SOUND_SERVER)"
"$probe" latency "$music"
record retakes
"$probe" changes "$seamless" 8 2 1 0.5 10 1 3 0.25 1 >"$SESSION_DIR/changes.txt"
stop_recording 0.3
grep -v '^changes:\|^stop:' "$SESSION_DIR/changes.txt"
echo -n "where the queue was written over: "
"$probe" steps "$recording" 1.5 $(sed -n 's/^changes: //p' "$SESSION_DIR/changes.txt") || true
record seams
"$probe" play "$seamless" 8 1 >/dev/null
stop_recording 0.3
echo -n "at the loop's seams, the same tone at 1x: "
"$probe" seams "$recording" 1.5 48000 || true
fi

cpu_seconds=5
cpu_run() { # cpu_run WHO RATE [MPV_ARGS...] -> per cent of one core, player plus server
    local who=$1 rate=$2 t0 t1 p0 p1
    shift 2
    play "$who" "$rate" $((cpu_seconds + 2)) "$music" "$@"
    sleep 1
    local pid=$player_pid
    [ "$who" = ours ] || pid=$(pgrep -P "$player_pid" -x mpv || echo "$player_pid")
    t0=$(cpu_ns "$pid"); p0=$(server_cpu)
    sleep "$cpu_seconds"
    t1=$(cpu_ns "$pid"); p1=$(server_cpu)
    wait "$player_pid" 2>/dev/null || true
    echo "scale=1; ($t1 - $t0 + $p1 - $p0) / ($cpu_seconds * 10000000)" | bc
}
if part cpu; then
echo
echo "CPU of player plus server, % of one core, $cpu_seconds s of music each (median of 3 runs)"
printf '%5s  %8s  %8s  %14s\n' rate ours mpv mpv-rubberband
for rate in 1 2 10; do
    ours=() theirs=() rb=()
    for run in 1 2 3; do
        ours+=("$(cpu_run ours "$rate")")
        theirs+=("$(cpu_run mpv "$rate")")
        rb+=("$(cpu_run mpv "$rate" --af=rubberband)")
    done
    printf '%5s  %8s  %8s  %14s   (runs: %s | %s | %s)\n' "$rate" "$(median "${ours[@]}")" "$(median "${theirs[@]}")" \
        "$(median "${rb[@]}")" "${ours[*]}" "${theirs[*]}" "${rb[*]}"
done
fi

if part mono; then
echo
echo "CPU of player plus server, % of one core: a mono file against the same channel on both sides of a stereo one (median of 3 runs)"
printf '%5s  %8s  %10s  %6s\n' rate mono "as stereo" ratio
for rate in 0.5 2 10; do
    mono=() stereo=()
    for run in 1 2 3; do
        music="$media/music30_mono.wav"
        mono+=("$(cpu_run ours "$rate")")
        music="$media/music30_mono_as_stereo.wav"
        stereo+=("$(cpu_run ours "$rate")")
    done
    m=$(median "${mono[@]}") s=$(median "${stereo[@]}")
    printf '%5s  %8s  %10s  %6s\n' "$rate" "$m" "$s" "$(echo "scale=2; $m / $s" | bc)"
done
music="$media/music30.wav"
fi

part callbacks || exit 0
echo
echo "The render callback on the output's thread, $seconds s of music each: its longest call and its 99.9th percentile against the period the server asks for, calm and with a busy loop on every core"
printf '%-6s %5s  %10s  %12s  %12s\n' load rate "period ms" "99.9% ms" "longest ms"
for kind in calm busy; do
    for rate in 1 2 10; do
        play ours "$rate" "$seconds" "$music"
        sleep 0.5
        [ "$kind" = calm ] || load busy $((seconds - 1))
        wait "$player_pid" || true
        [ "$kind" = calm ] || wait "${load_pids[@]}" || true
        # "render callback: N calls, period P ms on average, 99.9th percentile Q ms, longest L ms"
        line=$(grep 'render callback' "$SESSION_DIR/ours.out" || true)
        period=$(sed -n 's/.*period \([0-9.]*\) ms.*/\1/p' <<<"$line")
        p999=$(sed -n 's/.*percentile \([0-9.]*\) ms.*/\1/p' <<<"$line")
        longest=$(sed -n 's/.*longest \([0-9.]*\) ms.*/\1/p' <<<"$line")
        printf '%-6s %5s  %10s  %12s  %12s\n' "$kind" "$rate" "${period:-?}" "${p999:-?}" "${longest:-?}"
    done
done
