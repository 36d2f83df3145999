# Sourced by tests and benchmarks: a private X display (Xvfb) and a private PulseAudio server
# whose default sink is a null sink named "loop", both stopped by stop_session. Nothing
# outside the session's own folder is touched.
#   start_session   sets DISPLAY, XDG_RUNTIME_DIR, PULSE_SERVER and SESSION_DIR
#   stop_session

start_session() {
    SESSION_DIR=$(mktemp -d /tmp/ponyaponya-session.XXXXXX)
    export XDG_RUNTIME_DIR="$SESSION_DIR/run"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    export HOME="$SESSION_DIR/home"
    mkdir -p "$HOME"

    local display
    for display in $(seq 90 130); do
        [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] || break
    done
    Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$SESSION_DIR/xvfb.log" 2>&1 &
    SESSION_XVFB=$!
    export DISPLAY=":$display"

    pulseaudio --daemonize=no --exit-idle-time=-1 -n --high-priority=yes --realtime=yes \
        --load="module-null-sink sink_name=loop rate=48000 channels=2" \
        --load="module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse.sock auth-anonymous=1" \
        --log-target=file:"$SESSION_DIR/pulse.log" &
    SESSION_PULSE=$!
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse.sock"

    local i
    for i in $(seq 100); do
        if xdpyinfo >/dev/null 2>&1 && pactl info >/dev/null 2>&1; then
            pactl set-default-sink loop
            # Idle, the null sink sleeps in blocks of about two seconds, and the first stream
            # to play waits out the block. A low-latency reader on its monitor and a restart
            # of the sink keep its blocks short from the first sound on.
            parec -d loop.monitor --raw --latency-msec=20 >/dev/null &
            SESSION_KEEPER=$!
            sleep 0.1
            pactl suspend-sink loop 1 && pactl suspend-sink loop 0
            return 0
        fi
        sleep 0.1
    done
    echo "the test session did not come up" >&2
    cat "$SESSION_DIR/xvfb.log" "$SESSION_DIR/pulse.log" >&2 || true
    return 1
}

stop_session() {
    [ -n "${SESSION_KEEPER:-}" ] && kill "$SESSION_KEEPER" 2>/dev/null && wait "$SESSION_KEEPER" 2>/dev/null
    [ -n "${SESSION_PULSE:-}" ] && kill "$SESSION_PULSE" 2>/dev/null && wait "$SESSION_PULSE" 2>/dev/null
    [ -n "${SESSION_XVFB:-}" ] && kill "$SESSION_XVFB" 2>/dev/null && wait "$SESSION_XVFB" 2>/dev/null
    SESSION_PULSE= SESSION_XVFB= SESSION_KEEPER=
    [ -n "${SESSION_DIR:-}" ] && rm -rf "$SESSION_DIR"
    return 0
}

# CPU time of a process in nanoseconds, from the scheduler's own count.
cpu_ns() {
    local pid=$1 total=0 t
    for t in /proc/"$pid"/task/*/schedstat; do
        total=$((total + $(cut -d' ' -f1 "$t")))
    done
    echo "$total"
}

# Waits until a window whose name contains $1 is mapped; prints its id.
wait_window() {
    local i id
    for i in $(seq 100); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
