#!/usr/bin/env bash
# The real program playing from a share that stops answering: a FUSE file system of the test's
# own (stalling_share.py) serves the media, and its reads are made to block, then to come back,
# then to fail. On a desktop of the test's own (support/desktop_session.sh), xdotool for the hands and
# parec for the ears. Prints its timings. Skipped (77) without root or /dev/fuse.
#   share_e2e_test.sh PROGRAM LOOP_PROBE FIXTURES
set -euo pipefail
program=$(realpath "$1")
probe=$(realpath "$2")
fixtures=$(realpath "$3")
here=$(dirname "$0")
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/fuse ] || ! /usr/bin/python3 -c 'import fusepy' 2>/dev/null; then
    echo "skipped: mounting a FUSE file system needs root, /dev/fuse and python3-fusepy"
    exit 77
fi
source "$here/support/desktop_session.sh"
source "$here/support/steps.sh"
now_ms() { echo $(($(date +%s%N) / 1000000)); }

app_pid=
share_pid=
cleanup() {
    # The share answers first, so that nothing waits on it any more.
    [ -z "${SESSION_DIR:-}" ] || share answers
    [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
    end_process "$share_pid"
    [ -z "${SESSION_DIR:-}" ] || umount -l "$SESSION_DIR/share" 2>/dev/null || true
    stop_session
}
trap cleanup EXIT
start_session

# The share: long.wav, a steady 441 Hz tone of 7 s.
share() { # share answers|blocks|fails|hangs
    echo "$1" >"$SESSION_DIR/share.state.new"
    mv "$SESSION_DIR/share.state.new" "$SESSION_DIR/share.state"
}
mkdir "$SESSION_DIR/share"
share answers
/usr/bin/python3 "$here/stalling_share.py" "$fixtures/long.wav" "$SESSION_DIR/share" "$SESSION_DIR/share.state" \
    >"$SESSION_DIR/share.log" 2>&1 &
share_pid=$!
media="$SESSION_DIR/share/long.wav"
wait_until 10 test -e "$media" || { echo "the share did not mount"; cat "$SESSION_DIR/share.log"; exit 1; }

box_shown() { visible '^ぽにゃぽにゃ$'; }
press() { # press COLUMN ROW: the button there (開 0 0, 再 1 0, 停 1 1, 終 1 2)
    xdotool mousemove --sync $((wx + $1 * 24 + 12)) $((wy + $2 * 16 + 8)) click 1
}
# Milliseconds from a click to a condition, polled every 50 ms.
until_ms() { # until_ms START COMMAND...
    local start=$1
    shift
    wait_until 10 "$@" || { echo 99999; return 0; }
    echo $(($(now_ms) - start))
}
# Figures from loop_probe: when the sound ends after, or begins after, a moment of the recording.
ends_after_ms() { "$probe" tail "$recording" "$1" | grep -o -- '-\?[0-9]* ms after' | grep -o -- '-\?[0-9]*'; }
begins_after_ms() { "$probe" onset "$recording" "$1" | grep -o -- '-\?[0-9]* ms after' | grep -o -- '-\?[0-9]*'; }
silent_for_a_second_at_the_end() { # the sound after SECONDS ends a second or more before the recording does
    "$probe" tail "$recording" "$1" | awk '{ for (i = 1; i < NF; i++) { if ($i == "(at") e = $(i + 1); if ($i == "of") l = $(i + 1) } }
        END { exit !(l - e >= 1) }'
}

step "start-up; the file plays from the share"
"$program" &
app_pid=$!
wait_until 10 box_shown
dismiss_box
window=$(wait_window 'メディアプレーヤ')
eval "$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print "wx=" $NF} /Absolute upper-left Y/ {print "wy=" $NF}')"
start=$(now_ms)
press 0 0
dialog_ms=$(until_ms "$start" dialog_open)
echo "開 to the dialog, the share answering: $dialog_ms ms"
choose_file "$media"
sleep 1.5

step "the reads block: the sound plays on from what was read ahead, then falls silent"
record blocked
sleep 0.5
blocked_at=$(recorded_seconds)
# The decoder keeps the read-ahead topped up: six seconds of it, and what FFmpeg had read.
share blocks
sleep 10
stop_recording
ends=$(ends_after_ms "$blocked_at")
echo "the sound ended ${ends} ms after the reads blocked"
expect "it played on from the read-ahead, two seconds at least (${ends} ms)" [ "${ends:-0}" -ge 2000 ]
expect "then silence to the end of the recording" silent_for_a_second_at_the_end "$blocked_at"
gaps=$("$probe" gaps "$recording" 2>/dev/null | grep -o '^[0-9]* gaps')
expect "no dropout before it fell silent ($gaps)" [ "$gaps" = "0 gaps" ]

step "停, then 開, while the reads block"
start=$(now_ms)
press 1 1
press 0 0
stop_open_ms=$(until_ms "$start" dialog_open)
echo "停 then 開 to the dialog: $stop_open_ms ms (the dialog alone took $dialog_ms ms)"
expect "the window answered: 停 took under half a second" [ "$stop_open_ms" -le $((dialog_ms + 500)) ]
choose_file "$media"
start=$(now_ms)
unplayable_ms=$(until_ms "$start" box_shown)
echo "the name put to the player, to the message: $unplayable_ms ms"
expect "the file is reported unplayable within half a second" [ "$unplayable_ms" -le 500 ]
dismiss_box
expect "and once more, for the second Play" wait_until 5 box_shown
dismiss_box

step "the reads come back: 再 plays"
share answers
sleep 0.5
record resumed
at=$(recorded_seconds)
press 1 0
sleep 2
stop_recording
begins=$(begins_after_ms "$at")
echo "the sound began ${begins} ms after 再"
expect "再 plays once the share answers (${begins} ms)" [ "${begins:-99999}" -le 1000 ]

step "while playing, the reads block, then come back: the sound resumes"
record resuming
share blocks
sleep 10
answered_at=$(recorded_seconds)
share answers
sleep 2
stop_recording
begins=$(begins_after_ms "$answered_at")
echo "the sound resumed ${begins} ms after the share answered again"
expect "it resumed within a second (${begins} ms)" [ "${begins:-99999}" -le 1000 ]
gaps=$("$probe" gaps "$recording" 2>/dev/null | grep -o '^[0-9]* gaps')
expect "one silence, no stutter around it ($gaps)" [ "$gaps" = "1 gaps" ]

step "the reads fail: silence, and the file is reported unplayable"
share fails
sleep 10
start=$(now_ms)
press 1 1
press 1 0
failed_ms=$(until_ms "$start" box_shown)
echo "停 then 再 to the message: $failed_ms ms"
expect "the file is reported unplayable" [ "$failed_ms" -le 1000 ]
dismiss_box

step "終 while an open sits in a read that does not come back"
share blocks
press 0 0
choose_file "$media"
wait_until 5 box_shown && dismiss_box
wait_until 5 box_shown && dismiss_box
press 1 2
wait_until 5 box_shown
start=$(now_ms)
dismiss_box
# The main thread has ended once the process is gone or a zombie: what is left of it waits
# in the kernel for the share's answer (FUSE waits out a request its server has taken).
main_ended() { ! [ -e "/proc/$app_pid" ] || grep -q '^State:.*Z' "/proc/$app_pid/status"; }
quit_ms=$(until_ms "$start" main_ended)
echo "the thank-you message dismissed, to the program's end: $quit_ms ms"
expect "終 ends the program within half a second" [ "$quit_ms" -le 500 ]
share answers
status=0
wait "$app_pid" || status=$?
app_pid=
expect "it ended with status $status once the share answered" [ "$status" = 0 ]

printf '\ntimings: 開 dialog %s ms; 停+開 blocked %s ms; unplayable message %s ms; 終 %s ms\n' \
    "$dialog_ms" "$stop_open_ms" "$unplayable_ms" "$quit_ms"
[ "$failures" -eq 0 ] && echo "share: all steps passed" || echo "share: $failures steps failed"
exit $((failures > 0))
