# Sourced by tests and benchmarks: a private X display (Xvfb, or with DISPLAY_SERVER=weston a
# Wayland compositor with XWayland, see weston.sh) and a private sound server
# (sound_servers.sh: PulseAudio, or PipeWire with SOUND_SERVER=pipewire) whose default sink is
# a null sink named "loop", both stopped by stop_session. Nothing outside the session's own
# folder is touched. It brings the rest of the scripts' helpers with it: recording the sink
# (recording.sh), the program's boxes and file dialog (dialogs.sh), and measuring (measure.sh).
#   start_session   sets DISPLAY, XDG_RUNTIME_DIR, PULSE_SERVER and SESSION_DIR
#   stop_session    also ends the program under test, where app_pid names it
#   start_program PROGRAM...   starts it, past its start-up message, up to its window
#   wait_window NAME, wait_until SECONDS COMMAND..., unmapped WINDOW

_session_support=$(dirname "${BASH_SOURCE[0]}")
source "$_session_support/sound_servers.sh"
source "$_session_support/recording.sh"
source "$_session_support/dialogs.sh"
source "$_session_support/measure.sh"
source "$_session_support/weston.sh"
unset _session_support

start_session() {
    SESSION_DIR=$(mktemp -d /tmp/ponyaponya-session.XXXXXX)
    export XDG_RUNTIME_DIR="$SESSION_DIR/run"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    export HOME="$SESSION_DIR/home"
    mkdir -p "$HOME"

    case "${DISPLAY_SERVER:-xvfb}" in
    xvfb) _start_xvfb ;;
    weston) start_weston ;;
    *) echo "unknown DISPLAY_SERVER $DISPLAY_SERVER" >&2; false ;;
    esac && xdpyinfo >/dev/null 2>&1 && start_sound_server && return 0
    echo "the test session did not come up" >&2
    cat "$SESSION_DIR"/*.log >&2 || true
    return 1
}

_start_xvfb() {
    # Other sessions start on this machine at the same time: the server takes the first free
    # display itself, which a number picked here beforehand could not promise, and writes it
    # out once it takes connections. Without -noreset it would reset whenever its last client
    # left, losing what xrdb put on it, while a desktop's display keeps it for the session.
    Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$SESSION_DIR/display" >"$SESSION_DIR/xvfb.log" 2>&1 &
    SESSION_XVFB=$!
    local i
    for i in $(seq 100); do
        [ -s "$SESSION_DIR/display" ] && break
        sleep 0.1
    done
    export DISPLAY=":$(head -1 "$SESSION_DIR/display")"
}

stop_session() {
    [ -z "${app_pid:-}" ] || kill "$app_pid" 2>/dev/null || true
    app_pid=
    stop_sound_server
    # Run from EXIT traps under set -e: nothing here may fail half-way.
    end_process "${SESSION_XVFB:-}"
    SESSION_XVFB=
    stop_weston
    [ -z "${SESSION_DIR:-}" ] || rm -rf "$SESSION_DIR"
    return 0
}

# Starts PROGRAM... (output dropped), dismisses its start-up message and waits for its window:
# sets app_pid, window, and the window's place on the screen, wx and wy.
start_program() {
    "$@" >/dev/null 2>&1 &
    app_pid=$!
    dismiss_box
    window=$(wait_window 'メディアプレーヤ')
    eval "$(xdotool getwindowgeometry --shell "$window")"
    wx=$X wy=$Y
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

# Runs COMMAND... every 50 ms until it succeeds; fails after SECONDS.
wait_until() { # wait_until SECONDS COMMAND...
    local limit=$1 i
    shift
    for i in $(seq $((limit * 20))); do "$@" && return 0; sleep 0.05; done
    return 1
}

unmapped() { ! xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }
