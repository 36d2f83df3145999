#!/usr/bin/env bash
# The engine through a real sound server: a PulseAudio server of the test's own on a null
# sink, the click track played at two speeds, the sink's monitor recorded and checked for the
# loop (every click one loop apart, the tone never dropping out).
set -euo pipefail
probe=$1
fixtures=$2
source "$(dirname "$0")/desktop_session.sh"
trap stop_session EXIT
start_session
status=0
for rate in 1 2; do
    recording="$SESSION_DIR/rec_$rate.raw"
    parec -d loop.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 >"$recording" &
    recorder=$!
    sleep 0.3
    "$probe" play "$fixtures/clicks.wav" 3.6 "$rate" || status=1
    sleep 0.5
    kill -INT "$recorder"
    wait "$recorder" 2>/dev/null || true
    echo "rate $rate:"
    "$probe" check "$recording" "$rate" || status=1
done
exit $status
