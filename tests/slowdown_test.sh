#!/usr/bin/env bash
# Changes of speed through a real sound server on a machine that slows down now and then: for
# half of each second every core is taken half the time by real-time threads of the highest
# priority (as when another guest takes the host), so that a change's first frames take twice
# what the changes before them took, and the listener comes nearer to them than the player
# reckoned. A pure tone (tone660.wav) is spun as an arrow held does, a step every 80 ms around
# 4x and around 8x, and held against steady playback at 4x under the same load: no click (the
# band above 1.5 kHz) and no dropout (a dip of the tone's level) beyond what it shows.
#   slowdown_test.sh LOOP_PROBE FIXTURES
# Needs real-time priority (root, or an rtprio limit); it is skipped (77) without it.
set -euo pipefail
probe=$1
fixtures=$2
seconds=9

if ! chrt -f 1 true 2>/dev/null; then
    echo "no real-time priority here: the machine cannot be slowed"
    exit 77
fi

source "$(dirname "$0")/support/desktop_session.sh"
source "$(dirname "$0")/support/steps.sh"
trap stop_session EXIT
start_session

# The bar, as the arrow test's: -50 dB above 1.5 kHz and 0.8 of the level, or steady playback's
# own figures under the load, less 6 dB and 0.1.
high_bar=-50
dip_bar=0.8

# listen NAME play|spin RATE: the tone played or spun at RATE while the machine slows down;
# prints the probe's figures ("HIGH OVER DIP UNDER").
listen() {
    record "$1"
    "$probe" "$2" "$fixtures/tone660.wav" "$seconds" "$3" $([ "$2" = spin ] && echo 80) >/dev/null &
    local player=$!
    sleep 0.7
    local slowed=0
    "$probe" slow 0.5 $((seconds - 2)) >/dev/null || slowed=1
    wait "$player"
    stop_recording 0.3
    [ "$slowed" -eq 0 ] || { echo "the machine could not be slowed" >&2; return 1; }
    "$probe" smooth "$recording" 660 | sed -n 's/^smooth: //p'
}
# figures NAME play|spin RATE: listen's figures into high, over, dip and under; the test ends
# where there are none.
figures() {
    local line
    line=$(listen "$@") && [ -n "$line" ] || { echo "no figures for $1"; exit 1; }
    read -r high over dip under <<<"$line"
}

step "steady playback at 4x on a machine that slows down: the bar"
figures steady play 4
echo "loudest above 1.5 kHz $high dB ($over windows over -50), lowest level $dip ($under windows under 0.8)"
high_bar=$(echo "h = $high + 6; if (h > $high_bar) h else $high_bar" | bc)
dip_bar=$(echo "d = $dip - 0.1; if (d < $dip_bar) d else $dip_bar" | bc)

step "an arrow held around 4x and around 8x, the machine slowing down"
for rate in 4 8; do
    figures "spun-$rate" spin "$rate"
    expect "around ${rate}x: loudest above 1.5 kHz $high dB (bar $high_bar), lowest level $dip (bar $dip_bar)" \
        bash -c "[ \"\$(echo '$high <= $high_bar && $dip >= $dip_bar' | bc)\" = 1 ]"
done

[ "$failures" -eq 0 ] && echo "slowdown: all steps passed" || echo "slowdown: $failures steps failed"
exit $((failures > 0))
