# Sourced by tests and benchmarks: a sound server of the caller's own in the caller's private
# runtime folder ($XDG_RUNTIME_DIR, which must exist), its default sink a null sink named
# "loop" at 48 kHz stereo whose monitor, "loop.monitor", the tests record with parec.
#   SOUND_SERVER=pulseaudio   PulseAudio, as the sound tests have always run (the default)
#   SOUND_SERVER=pipewire     PipeWire with WirePlumber and its PulseAudio-compatible server,
#                             as a Debian 12 GNOME desktop runs them, on a session bus of its own
#   start_sound_server        starts it, sets PULSE_SERVER; returns once the sink is the default
#   kill_sound_server [SIG]   ends the server's processes with SIG (TERM), the bus stays: a crash
#                             or a restart, after which start_sound_server brings it back
#   stop_sound_server         ends everything started here
# Logs go to $SOUND_SERVER_LOGS (the runtime folder's parent unless set).

SOUND_SERVER=${SOUND_SERVER:-pulseaudio}
SOUND_SERVER_PIDS=()

_sound_log() { echo "${SOUND_SERVER_LOGS:-$(dirname "$XDG_RUNTIME_DIR")}/$1.log"; }

_start_pulseaudio() {
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse.sock"
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --high-priority=yes --realtime=yes \
        --load="module-null-sink sink_name=loop rate=48000 channels=2" \
        --load="module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse.sock auth-anonymous=1" \
        --log-target=file:"$(_sound_log pulse)" &
    SOUND_SERVER_PIDS+=($!)
}

_start_pipewire() {
    # WirePlumber ends at once without a session bus; a desktop always has one.
    if [ -z "${SOUND_SERVER_BUS:-}" ]; then
        export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
        dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
            >>"$(_sound_log dbus)" 2>&1 &
        SOUND_SERVER_BUS=$!
        local i
        for i in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.05; done
    fi
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
    # The session manager and the PulseAudio server give up at once when PipeWire does not
    # answer yet; a killed one leaves its socket behind, so only an answer will do.
    pipewire >>"$(_sound_log pipewire)" 2>&1 &
    SOUND_SERVER_PIDS+=($!)
    local i program
    for i in $(seq 100); do timeout 1 pw-cli info 0 >/dev/null 2>&1 && break; sleep 0.05; done
    for program in wireplumber pipewire-pulse; do
        "$program" >>"$(_sound_log "$program")" 2>&1 &
        SOUND_SERVER_PIDS+=($!)
    done
}

start_sound_server() {
    SOUND_SERVER_PIDS=()
    case "$SOUND_SERVER" in
    pulseaudio) _start_pulseaudio ;;
    pipewire) _start_pipewire ;;
    *)
        echo "unknown sound server: $SOUND_SERVER" >&2
        return 1
        ;;
    esac
    local i
    for i in $(seq 100); do
        if pactl info >/dev/null 2>&1; then
            break
        fi
        sleep 0.1
    done
    if [ "$SOUND_SERVER" = pipewire ]; then
        pactl load-module module-null-sink sink_name=loop rate=48000 channels=2 >/dev/null || return 1
    fi
    # The default sink is kept by WirePlumber under PipeWire, which may not be up yet.
    for i in $(seq 100); do
        pactl set-default-sink loop 2>/dev/null && [ "$(pactl get-default-sink 2>/dev/null)" = loop ] && break
        sleep 0.1
    done
    if [ "$(pactl get-default-sink 2>/dev/null)" != loop ]; then
        echo "the $SOUND_SERVER server did not come up" >&2
        return 1
    fi
    if [ "$SOUND_SERVER" = pulseaudio ]; then
        # Idle, PulseAudio's null sink sleeps in blocks of about two seconds, and the first
        # stream to play waits out the block. A low-latency reader on its monitor and a restart
        # of the sink keep its blocks short from the first sound on.
        parec -d loop.monitor --raw --latency-msec=20 >/dev/null &
        SOUND_SERVER_PIDS+=($!)
        sleep 0.1
        pactl suspend-sink loop 1 && pactl suspend-sink loop 0
    fi
    return 0
}

# end_process PID [SIGNAL]: signals a process of ours (TERM by default) and waits for it. A
# stopped process is woken too, or it would never act on the signal.
end_process() {
    [ -n "$1" ] || return 0
    kill -"${2:-TERM}" "$1" 2>/dev/null || true
    kill -CONT "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

kill_sound_server() {
    # Last started first: the clients go before the servers they hang on.
    local i
    for ((i = ${#SOUND_SERVER_PIDS[@]} - 1; i >= 0; i--)); do
        kill -"${1:-TERM}" "${SOUND_SERVER_PIDS[i]}" 2>/dev/null || true
        kill -CONT "${SOUND_SERVER_PIDS[i]}" 2>/dev/null || true
    done
    for i in "${SOUND_SERVER_PIDS[@]}"; do
        wait "$i" 2>/dev/null || true
    done
    SOUND_SERVER_PIDS=()
    return 0
}

stop_sound_server() {
    kill_sound_server
    end_process "${SOUND_SERVER_BUS:-}"
    SOUND_SERVER_BUS=
    return 0
}
