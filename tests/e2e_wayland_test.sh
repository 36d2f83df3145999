#!/usr/bin/env bash
# The real program in a Wayland session: Weston with XWayland for the screen (support/weston.sh),
# with Qt's Wayland plugin installed, so that Qt would go native if the program let it; a sound
# server on a null sink for the sound; parec for the ears. A headless compositor has no seat, so
# the hands are key events sent to the program's windows: the start-up box, the window, K and
# the dialog, the spinner's Up key, 停 and 終 by Tab and Space. Last, the program where XWayland
# does not answer. The compositor's own screenshots stay in $shots.
#   e2e_wayland_test.sh PROGRAM LOOP_PROBE FIXTURES SHOTS
set -euo pipefail
program=$(realpath "$1")
probe=$(realpath "$2")
fixtures=$(realpath "$3")
shots=$4
mkdir -p "$shots"
source "$(dirname "$0")/support/desktop_session.sh"
source "$(dirname "$0")/support/steps.sh"

wayland_plugin=$(dpkg -L qt6-wayland 2>/dev/null | grep -m1 '/platforms/libqwayland-generic.so$' || true)
if [ -z "$wayland_plugin" ]; then
    echo "FAIL: qt6-wayland is not installed: Qt could not go native, so this test would prove nothing"
    exit 1
fi

# Whatever failed, the session goes, and the program with it.
trap stop_session EXIT
DISPLAY_SERVER=weston start_session

step "start-up in a Wayland session, with Qt's Wayland plugin installed: the message, then the window"
echo "WAYLAND_DISPLAY=$WAYLAND_DISPLAY XDG_SESSION_TYPE=$XDG_SESSION_TYPE DISPLAY=$DISPLAY (XWayland)"
"$program" &
app_pid=$!
expect "the start-up message appears, an X window through XWayland" wait_until 10 visible '^ぽにゃぽにゃ$'
expect "the window is not shown before the message is dismissed" bash -c "! xdotool search --onlyvisible --name 'メディアプレーヤ' >/dev/null 2>&1"
send_key "$(wait_window '^ぽにゃぽにゃ$')" Return
expect "the window appears" wait_until 5 visible 'メディアプレーヤ'
window=$(wait_window 'メディアプレーヤ')
geometry=$(xwininfo -id "$window")
ww=$(awk '/Width:/ {print $NF}' <<<"$geometry")
wh=$(awk '/Height:/ {print $NF}' <<<"$geometry")
expect "the client area is 48 x 65 ($ww x $wh)" [ "$ww.$wh" = "48.65" ]

# Where the window goes is the compositor's to decide; what the program can do is ask.
read -r screen_w screen_h < <(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1], d[2]}')
read -r asked_x asked_y < <(xprop -id "$window" WM_NORMAL_HINTS | awk -F'[:,]' '/user specified location/ {print $2, $3}')
# Within a pixel: Qt centres in whole pixels from the middle of the screen's last pixel.
asks_centre() {
    [ -n "${asked_x:-}" ] || return 1
    local off_x=$((2 * asked_x + ww - screen_w)) off_y=$((2 * asked_y + wh - screen_h))
    [ "${off_x#-}" -le 2 ] && [ "${off_y#-}" -le 2 ]
}
expect "it asks for the centre of the ${screen_w}x$screen_h screen: +${asked_x:-?}+${asked_y:-?}" asks_centre
# Where Weston put it: the compositor's own screenshot, 再's yellow inside its border at (25, 1).
sleep 0.3
weston_screenshot "$shots/01-window.png"
yellow=$(convert "$shots/01-window.png" -fill black +opaque '#FFFF00' -fill white -opaque '#FFFF00' -format '%@' info: || true)
[[ "$yellow" =~ ^[0-9]+x[0-9]+\+[0-9]+\+[0-9]+$ ]] || { fail "no 再 on the compositor's screenshot"; yellow=0x0+25+1; }
shown_x=$(( $(cut -d+ -f2 <<<"$yellow") - 25))
shown_y=$(( $(cut -d+ -f3 <<<"$yellow") - 1))
echo "Weston shows the client area at +$shown_x+$shown_y, the place asked for plus ($((shown_x - asked_x)), $((shown_y - asked_y))): it puts the frame's corner there, then its border and title bar"
# A frame's border is a few pixels, its title bar a few dozen.
frame_offset() {
    local dx=$((shown_x - ${asked_x:-0})) dy=$((shown_y - ${asked_y:-0}))
    [ "$dx" -ge 0 ] && [ "$dx" -le 16 ] && [ "$dy" -ge 0 ] && [ "$dy" -le 48 ]
}
expect "Weston honours the place asked for, up to its frame" frame_offset

step "K opens the dialog; the chosen file plays in a loop"
dialog() { (xdotool search --onlyvisible --name '^Open$' || xdotool search --onlyvisible --name '開く') 2>/dev/null | head -1; }
send_key "$window" k
expect "K opens the file dialog" wait_until 5 dialog_open
record loop
# The name field has the dialog's focus. Should its completer take a key, the name is typed
# again over the whole field, as support/dialogs.sh does with the pointer.
for attempt in 1 2 3; do
    send_key "$(dialog)" ctrl+a
    send_text "$(dialog)" "$fixtures/clicks.wav"
    send_key "$(dialog)" Return
    wait_until 2 dialog_closed && break
    echo "the dialog did not take the name (attempt $attempt); typing it again"
    id=$(xdotool search --onlyvisible --name '^Open$' 2>/dev/null | tail -1)
    send_key "$id" Return
done
expect "the dialog closes" wait_until 5 dialog_closed
sleep 3.4
stop_recording
expect "the recording loops: clicks 1 s apart, no gap" "$probe" check "$recording" 1

step "the spinner's Up key speeds it up"
# The spinner has the focus since start-up; the dialog gave it back.
send_key "$window" $(printf 'Up %.0s' $(seq 20))
sleep 0.3
record fast
sleep 2.2
stop_recording
expect "after 20 Up keys it plays at 2x: clicks 0.5 s apart" "$probe" check "$recording" 2
weston_screenshot "$shots/02-fast.png" || true

step "停 stops within 100 ms"
# From the spinner, Tab passes 終 (disabled while playing) and lands on 停; Space presses it.
send_key "$window" Tab
record stop
sleep 0.8
at=$(recorded_seconds)
send_key "$window" space
sleep 0.6
stop_recording
ms=$("$probe" tail "$recording" "$at" | grep -o -- '-\?[0-9]* ms after' | grep -o -- '-\?[0-9]*')
expect "the sound ends ${ms} ms after 停 (at most 100)" [ "${ms:-999}" -le 100 ]
weston_screenshot "$shots/03-stopped.png" || true

step "終 thanks and ends with status 0"
# 停, now disabled, handed the focus on to 再; back past it, 終.
send_key "$window" shift+Tab space
expect "the thank-you message appears" wait_until 5 visible '^ぽにゃぽにゃ$'
send_key "$(wait_window '^ぽにゃぽにゃ$')" Return
status=0
wait_until 5 bash -c "! kill -0 $app_pid 2>/dev/null" || true
wait "$app_pid" || status=$?
app_pid=
expect "the program ended with status $status" [ "$status" = 0 ]

step "where XWayland does not answer, the program goes on natively"
for n in $(seq 90 199); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
DISPLAY=":$n" "$program" 2>"$SESSION_DIR/native.log" &
app_pid=$!
sleep 3
expect "with DISPLAY=:$n (no server) it tried X11 first" grep -q 'could not connect to display' "$SESSION_DIR/native.log"
expect "and still runs, on Qt's Wayland plugin" kill -0 "$app_pid"
weston_screenshot "$shots/04-native.png" || true
kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=

[ "$failures" -eq 0 ] && echo "end-to-end on Weston: all steps passed" || echo "end-to-end on Weston: $failures steps failed"
exit $((failures > 0))
