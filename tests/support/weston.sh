# Sourced by desktop_session.sh: a Wayland session's display, for DISPLAY_SERVER=weston. Weston
# (Debian's weston package) on its headless backend, drawing with pixman so that its own
# screenshots show what it composed, with XWayland (the xwayland package) for X clients, in the
# session's private runtime folder. It sets what a Wayland desktop's session sets:
# WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland and DISPLAY, XWayland's display.
#   start_weston               starts it; returns once XWayland answers on DISPLAY
#   stop_weston                ends it, and with it XWayland and its own clients
#   weston_screenshot PNG      the compositor's whole output as it shows it, into PNG
#   send_key WINDOW KEY...     key presses sent to an X window
#   send_text WINDOW TEXT      text typed into an X window
# A headless compositor has no seat: input that XTEST makes reaches no X client (nor does the
# pointer), so the hands of a test on it are key events sent to the window itself. Qt takes
# those as it takes the keyboard's.

SESSION_WESTON=

start_weston() {
    export WAYLAND_DISPLAY=wayland-ponyaponya
    export XDG_SESSION_TYPE=wayland
    # Windows appear, close and the session starts without animations, so that a screenshot
    # shows a window as it is (not half faded in) and a closed one gone.
    printf '[shell]\nanimation=none\nclose-animation=none\nstartup-animation=none\nfocus-animation=none\n' \
        >"$SESSION_DIR/weston.ini"
    # --debug lets weston-screenshooter take screenshots. XWayland starts at the first X client;
    # its display is the first free one, which Weston writes to its log.
    weston --config="$SESSION_DIR/weston.ini" --backend=headless-backend.so --use-pixman --width=1024 --height=768 \
        --xwayland --debug --idle-time=0 --socket="$WAYLAND_DISPLAY" --log="$SESSION_DIR/weston.log" \
        >"$SESSION_DIR/weston.out" 2>&1 &
    SESSION_WESTON=$!
    local i display=
    for i in $(seq 100); do
        display=$(grep -o 'xserver listening on display :[0-9]*' "$SESSION_DIR/weston.log" 2>/dev/null | grep -o ':[0-9]*$' || true)
        [ -n "$display" ] && break
        sleep 0.1
    done
    [ -n "$display" ] || return 1
    export DISPLAY=$display
    for i in $(seq 100); do
        xdpyinfo >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

stop_weston() {
    end_process "$SESSION_WESTON"
    SESSION_WESTON=
    return 0
}

weston_screenshot() {
    # weston-screenshooter writes wayland-screenshot-<time>.png into the folder it runs in.
    local dir
    dir=$(mktemp -d "$SESSION_DIR/screenshot.XXXXXX")
    (cd "$dir" && weston-screenshooter >/dev/null 2>&1) && mv "$dir"/wayland-screenshot-*.png "$1"
    local status=$?
    rm -rf "$dir"
    return $status
}

# A key that closes the window it goes to (Return on a box) leaves its release no window to go
# to, and xdotool fails on that; so they do not fail, and the caller checks what the keys did.
send_key() { # send_key WINDOW KEY...
    local window=$1
    shift
    xdotool key --window "$window" "$@" 2>/dev/null || true
}

send_text() { # send_text WINDOW TEXT
    xdotool type --window "$1" --delay 5 "$2" 2>/dev/null || true
}
