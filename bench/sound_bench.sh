#!/usr/bin/env bash
# The engine and mpv (a benchmark-only peer) through one sound server of the benchmark's own
# (PulseAudio, or PipeWire with SOUND_SERVER=pipewire), on the same file and load:
#   - dropouts: silent gaps of 4 ms or more in the sink's recording, and for ours the engine's
#     own underruns, how often the server ran dry and the server buffer it ended with (it
#     grows on a machine that stalls), looping at 1x, 2x and 10x, under (a) a normal-priority busy loop on every core
#     and (b) stalls of the whole machine (a real-time busy loop on every core for S ms each
#     second, S = 10, 20, 40, 50, 80; needs root or an rtprio limit);
#   - rate-change latency: put to the first frame at the new rate leaving the engine, plus the
#     server's buffer;
#   - CPU of player plus server, seconds of CPU per second, at 1x, 2x and 10x; mpv with its
#     default stretcher and with --af=rubberband.
#   sound_bench.sh LOOP_PROBE MEDIA_DIR [SECONDS]
set -euo pipefail
probe=$(realpath "$1")
media=$(realpath "$2")
seconds=${3:-8}
tone="$media/sine10s.flac"
music="$media/music30.wav"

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

echo "Dropouts: a 440 Hz tone looped for $seconds s; gaps of 4 ms or more in the recording (ours: engine underruns, times the server ran dry, its buffer at the end)"
printf '%-8s %5s  %-40s %-20s\n' load rate ours mpv
for kind in busy stall10 stall20 stall40 stall50 stall80; do
    for rate in 1 2 10; do
        row=()
        for who in ours mpv; do
            record rec
            play "$who" "$rate" "$seconds" "$tone"
            sleep 0.5
            load "$kind" $((seconds - 1))
            wait "$player_pid" || true
            wait "${load_pids[@]}" || true
            stop_recording
            result=$("$probe" gaps "$recording" | sed 's/ in .*//' || true)
            if [ "$who" = ours ]; then
                # "engine underruns: U; sound server ran dry D times, its buffer ended at B ms"
                read -r u d b < <(grep -o '[0-9]\+' "$SESSION_DIR/ours.out" | tr '\n' ' ') || true
                result="$result (${u:-?} underruns, ${d:-?} dry, ${b:-?} ms)"
            fi
            row+=("$result")
        done
        printf '%-8s %5s  %-40s %-20s\n' "$kind" "$rate" "${row[0]}" "${row[1]}"
    done
done

echo
"$probe" latency "$music"

echo
cpu_seconds=5
echo "CPU of player plus server, % of one core, $cpu_seconds s of music each (median of 3 runs)"
printf '%5s  %8s  %8s  %14s\n' rate ours mpv mpv-rubberband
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
