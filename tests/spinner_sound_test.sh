#!/usr/bin/env bash
# The real program changing speed as fast as a hand changes it, listened to: a pure tone
# (tone660.wav) loops while an arrow of the spinner is held down, by a real press and release
# of the mouse, from 1x up to about 3x, on to 9x, down to 0.3x and back to 1x, while the
# arrows are clicked in bursts 30 to 80 ms apart, and while an arrow key is held. Each stretch is recorded from the sink and
# held against steady playback at the rate it ended on, recorded in the same run: a change
# may neither click (the band above 1.5 kHz, where a pitch-kept tone has nothing) nor drop out
# (a dip of the tone's level) beyond what steady playback shows on this server.
#   spinner_sound_test.sh PROGRAM LOOP_PROBE FIXTURES
# With KEEP_RECORDINGS=DIR the recordings are kept there, to listen to or look into.
set -euo pipefail
program=$(realpath "$1")
probe=$(realpath "$2")
fixtures=$(realpath "$3")
source "$(dirname "$0")/support/desktop_session.sh"
source "$(dirname "$0")/support/steps.sh"

cleanup() {
    [ -z "${KEEP_RECORDINGS:-}" ] || { mkdir -p "$KEEP_RECORDINGS" && cp "$SESSION_DIR"/*.raw "$KEEP_RECORDINGS"/; }
    stop_session
}
trap cleanup EXIT
start_session

# The bar: no 2 ms window above 1.5 kHz louder than this against the tone, and no 5 ms window
# below this share of its level, unless steady playback in the same run (the median of its
# recordings, so that one hiccup of the server's does not lift the bar) shows as much; then
# the changes may be no worse than it by $slack dB and $dip_slack.
high_bar=-50
dip_bar=0.8
slack=6
dip_slack=0.1

start_program "$program"
up_y=$((wy + 48 + 4)) down_y=$((wy + 48 + 13))
xdotool mousemove --sync $((wx + 12)) $((wy + 8)) click 1
choose_file "$fixtures/tone660.wav"
sleep 1.5

# smooth NAME: the probe's figures for recording NAME ("HIGH OVER DIP UNDER").
smooth() { "$probe" smooth "$SESSION_DIR/$1.raw" 660 | sed -n 's/^smooth: //p'; }

# steady NAME: records 1.5 s of playback left alone, for the bar.
steady_highs=() steady_dips=()
steady() {
    sleep 0.5
    record "$1"
    sleep 1.5
    stop_recording
    read -r high over dip under <<<"$(smooth "$1")"
    echo "steady $1: loudest above 1.5 kHz ${high} dB ($over windows over -50), lowest level $dip ($under windows under 0.8)"
    steady_highs+=("$high")
    steady_dips+=("$dip")
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# hold NAME up|down SECONDS: holds the arrow down for SECONDS while recording NAME.
hold() {
    local y=$up_y
    [ "$2" = down ] && y=$down_y
    xdotool mousemove --sync $((wx + 40)) "$y"
    record "$1"
    xdotool mousedown 1
    sleep "$3"
    xdotool mouseup 1
    stop_recording 0.4
}

# burst NAME up|down COUNT DELAY_MS: COUNT clicks DELAY_MS apart while recording NAME.
burst() {
    local y=$up_y
    [ "$2" = down ] && y=$down_y
    xdotool mousemove --sync $((wx + 40)) "$y"
    record "$1"
    xdotool click --repeat "$3" --delay "$4" 1
    stop_recording 0.4
}

# keys NAME Up|Down SECONDS: holds the arrow key down for SECONDS while recording NAME; the
# spinner has the focus, and the display repeats the key as a desktop does (xset r rate: 25 a
# second after 0.6 s, faster than the mouse's repeat).
keys() {
    record "$1"
    xdotool keydown "$2"
    sleep "$3"
    xdotool keyup "$2"
    stop_recording 0.4
}

judge() { # judge NAME...: each changes recording against the steady bar
    local name high over dip under
    steady_high=$(echo "h = $(median "${steady_highs[@]}") + $slack; if (h > $high_bar) h else $high_bar" | bc)
    steady_dip=$(echo "d = $(median "${steady_dips[@]}") - $dip_slack; if (d < $dip_bar) d else $dip_bar" | bc)
    for name in "$@"; do
        read -r high over dip under <<<"$(smooth "$name")"
        expect "$name: loudest above 1.5 kHz ${high} dB (bar $steady_high), lowest level $dip (bar $steady_dip)" \
            bash -c "[ \"\$(echo '$high <= $steady_high && $dip >= $steady_dip' | bc)\" = 1 ]"
    done
}

step "steady playback: the bar"
steady steady-1x

step "an arrow held: 1 -> 3x, 3 -> 9x, 9 -> 0.3x, 0.3 -> 1x (the repeat: 0.4 s, then a step every 80 ms)"
hold held-up-to-3x up 3.55
steady steady-3x
hold held-up-to-9x up 9.95
steady steady-9x
hold held-down-to-0.3x down 14.3
steady steady-0.3x
hold held-up-to-1x up 1.45
steady steady-1x-again

step "bursts of clicks 30 to 80 ms apart"
burst clicks-30ms up 30 30
burst clicks-50ms down 24 50
burst clicks-80ms up 30 80
burst clicks-40ms down 36 40

step "an arrow key held: Up, then Down (the keyboard's repeat, a step every 40 ms)"
xset r on r rate 600 25
xdotool mousemove --sync $((wx + 40)) "$up_y" click 1
keys keys-up Up 3
keys keys-down Down 3
steady steady-end

step "the changes against the steady bar"
judge held-up-to-3x held-up-to-9x held-down-to-0.3x held-up-to-1x clicks-30ms clicks-50ms clicks-80ms clicks-40ms keys-up keys-down

[ "$failures" -eq 0 ] && echo "spinner sound: all steps passed" || echo "spinner sound: $failures steps failed"
exit $((failures > 0))
