# Sourced with desktop_session.sh: the ears of the tests and benchmarks. The session's sink,
# "loop", is recorded from its monitor as parec gives it: raw float32, 48 kHz, stereo, 20 ms
# of latency, the format loop_probe reads.
#   record NAME            records into $SESSION_DIR/NAME.raw until stop_recording; sets
#                          $recording (the file), $recorder (parec's pid) and $recording_started
#                          (when parec was started, ns since the epoch). It returns 0.3 s later,
#                          once the recorder is connected, so that a sound started next is
#                          caught from its first frame.
#   stop_recording [S]     waits S seconds (0.2 unless given) for the last sound to pass the
#                          monitor, then stops the recorder and waits until the file is complete
#   recorded_seconds       how much $recording holds so far, in seconds

recording=
recorder=
recording_started=

record() {
    recording="$SESSION_DIR/$1.raw"
    recording_started=$(date +%s%N)
    parec -d loop.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 >"$recording" &
    recorder=$!
    sleep 0.3
}

stop_recording() {
    sleep "${1:-0.2}"
    # parec writes what it holds on SIGINT; it may have ended already if the server went away.
    kill -INT "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
    recorder=
}

# 48000 frames of 2 channels of 4 bytes each a second.
recorded_seconds() { echo "scale=3; $(stat -c %s "$recording") / 384000" | bc; }
