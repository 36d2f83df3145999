#!/usr/bin/env bash
# The real program on a desktop of its own: Xvfb for the screen, a sound server on a null sink
# for the sound (SOUND_SERVER: PulseAudio or PipeWire, see support/sound_servers.sh), xdotool
# for the hands (support/dialogs.sh), parec for the ears (support/recording.sh). Screenshots
# stay in $shots; none is taken while recording, since taking one starves the sound server on
# a small machine.
#   e2e_test.sh PROGRAM LOOP_PROBE FIXTURES SHOTS
set -euo pipefail
program=$(realpath "$1")
probe=$(realpath "$2")
fixtures=$(realpath "$3")
shots=$4
mkdir -p "$shots"
source "$(dirname "$0")/support/desktop_session.sh"
source "$(dirname "$0")/support/steps.sh"

# Whatever failed, the session goes, and the program with it.
trap stop_session EXIT
start_session

# The volume control: a stand-in on PATH that notes its start.
mkdir -p "$SESSION_DIR/bin"
printf '#!/bin/sh\necho "$0 $*" >> "%s/mixer.log"\n' "$SESSION_DIR" >"$SESSION_DIR/bin/pavucontrol"
chmod +x "$SESSION_DIR/bin/pavucontrol"
export PATH="$SESSION_DIR/bin:$PATH"

shot() { import -window root "$shots/$1.png"; }
gone() { ! visible "$1"; }

step "start-up: the message first, then the window"
"$program" &
app_pid=$!
expect "the start-up message appears" wait_until 10 visible '^ぽにゃぽにゃ$'
expect "the window is not shown before the message is dismissed" gone 'メディアプレーヤ'
shot 01-startup-message
dismiss_box
expect "the window appears" wait_until 5 visible 'メディアプレーヤ'
window=$(xdotool search --onlyvisible --name 'メディアプレーヤ' | head -1)
caption=$(xprop -id "$window" _NET_WM_NAME | sed 's/^[^"]*"//; s/"$//')
expect "the caption is exact, ending in U+FF0D" [ "$caption" = "ぽにゃぽにゃメディアプレーヤ－" ]
geometry=$(xwininfo -id "$window")
wx=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry")
wy=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry")
ww=$(awk '/Width:/ {print $NF}' <<<"$geometry")
wh=$(awk '/Height:/ {print $NF}' <<<"$geometry")
expect "the client area is 48 x 65 ($ww x $wh)" [ "$ww.$wh" = "48.65" ]
sleep 0.3
shot 02-idle
import -window root -crop "48x65+$wx+$wy" +repage "$shots/window.png"

# Each button's colour: the colour most of its middle shows (the kanji covers the rest).
button_colour() { # COLUMN ROW
    local x=$((wx + $1 * 24 + 5)) y=$((wy + $2 * 16 + 6))
    convert "$shots/02-idle.png" -crop "15x5+$x+$y" +repage -format %c histogram:info:- \
        | sort -rn | head -1 | grep -o '#[0-9A-F]\{6\}'
}
for button in "0 0 #FFFFFF 開" "1 0 #FFFF00 再" "0 1 #8080FF 速" "1 1 #00FFFF 停" "0 2 #FF8080 量" "1 2 #00FF00 終"; do
    read -r col row colour name <<<"$button"
    got=$(button_colour "$col" "$row")
    expect "$name is $colour ($got)" [ "$got" = "$colour" ]
done

# Where to click: the middle of each button, and the spinner's halves.
press() { # press COLUMN ROW
    xdotool mousemove --sync $((wx + $1 * 24 + 12)) $((wy + $2 * 16 + 8)) click 1
}
spin() { # spin up|down COUNT
    local y=$((wy + 48 + 4))
    [ "$1" = down ] && y=$((wy + 48 + 13))
    xdotool mousemove --sync $((wx + 40)) "$y"
    for _ in $(seq "$2"); do xdotool click 1; sleep 0.05; done
}

step "開 opens the dialog; the chosen file plays in a loop"
press 0 0
expect "開 opens the file dialog" wait_until 5 dialog_open
shot 03-dialog
record loop
choose_file "$fixtures/clicks.wav"
expect "the dialog closes" wait_until 5 dialog_closed
sleep 3.4
stop_recording
shot 04-playing
expect "the recording loops: clicks 1 s apart, no gap" "$probe" check "$recording" 1

step "the spinner speeds it up, 速 brings it back"
spin up 20
sleep 0.3
record fast
sleep 2.2
stop_recording
shot 05-fast
expect "after 20 up-clicks it plays at 2x: clicks 0.5 s apart" "$probe" check "$recording" 2
press 0 1
sleep 0.3
record reset
sleep 3.5
stop_recording
expect "速 brings it back to 1x" "$probe" check "$recording" 1

step "the spinner at its limits: one message per click"
boxes() { xdotool search --onlyvisible --name '^ぽにゃぽにゃ$' 2>/dev/null | wc -l; }
at_limit() { # at_limit up|down CLICKS: that many clicks reach the limit silently; one more shows one box
    local y=$((wy + 48 + 4))
    [ "$1" = down ] && y=$((wy + 48 + 13))
    xdotool mousemove --sync $((wx + 40)) "$y"
    xdotool click --repeat "$2" --delay 15 1
    sleep 0.3
    expect "$2 $1-clicks reach the limit without a message" [ "$(boxes)" = 0 ]
    xdotool click 1
    expect "one more $1-click shows the limit message" wait_until 5 visible '^ぽにゃぽにゃ$'
    expect "exactly one message ($(boxes))" [ "$(boxes)" = 1 ]
    dismiss_box
    sleep 1.5
    expect "no further message 1.5 s after it was dismissed ($(boxes))" [ "$(boxes)" = 0 ]
}
at_limit down 18
shot 06-lowest
at_limit up 198
press 0 1

step "停 stops within 100 ms; 再 plays from the beginning"
record stop
sleep 0.8
at=$(recorded_seconds)
press 1 1
sleep 0.6
stop_recording
shot 07-stopped
ms=$("$probe" tail "$recording" "$at" | grep -o -- '-\?[0-9]* ms after' | grep -o -- '-\?[0-9]*')
expect "the sound ends ${ms} ms after 停 (at most 100)" [ "${ms:-999}" -le 100 ]
record again
press 1 0
sleep 1.5
stop_recording
expect "再 starts at the file's beginning" "$probe" head "$recording"

step "K opens the dialog only while 開 is enabled"
xdotool key --window "$window" k
sleep 0.7
expect "K while playing does nothing" dialog_closed
press 1 1
sleep 0.3
xdotool key --window "$window" shift+k
expect "Shift+K while stopped opens the dialog" wait_until 5 dialog_open
focus_dialog
xdotool key Escape
expect "cancelling names the file set again" wait_until 5 visible '^ぽにゃぽにゃ$'
shot 08-set-again
dismiss_box

step "量 starts the volume control"
press 0 2
expect "the mixer was started" wait_until 5 test -s "$SESSION_DIR/mixer.log"

step "an unplayable file is reported"
printf 'not sound' >"$SESSION_DIR/unplayable.mp3"
press 0 0
choose_file "$SESSION_DIR/unplayable.mp3"
expect "a warning appears" wait_until 5 visible '^ぽにゃぽにゃ$'
shot 09-unplayable
dismiss_box
expect "and appears once more, for the second Play" wait_until 5 visible '^ぽにゃぽにゃ$'
dismiss_box

step "終 thanks and ends with status 0"
press 1 2
expect "the thank-you message appears" wait_until 5 visible '^ぽにゃぽにゃ$'
shot 10-thanks
dismiss_box
status=0
wait_until 5 bash -c "! kill -0 $app_pid 2>/dev/null" || true
wait "$app_pid" || status=$?
app_pid=
expect "the program ended with status $status" [ "$status" = 0 ]

[ "$failures" -eq 0 ] && echo "end-to-end: all steps passed" || echo "end-to-end: $failures steps failed"
exit $((failures > 0))
