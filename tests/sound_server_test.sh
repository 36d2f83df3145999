#!/usr/bin/env bash
# The engine through a real sound server of the test's own on a null sink (SOUND_SERVER:
# pulseaudio, or pipewire as a Debian desktop runs it; see support/sound_servers.sh), the
# sink's monitor recorded and checked for the loop (every click one loop apart, the tone never
# dropping out):
#   - the click track played at two speeds;
#   - changes of speed and a stop, heard within tens of milliseconds over the server's deep
#     queue, without a click where what it held is written over;
#   - the server killed mid-play and started again: the sound is back within two seconds of
#     the start, and loops as before.
# Under PipeWire the program goes through its PulseAudio server, not SDL's PipeWire backend:
# SDL 2.26's PipeWire backend keeps reporting a device whose server went away as playing, so
# the engine never reopens it and the sound does not come back after a restart. Which one SDL
# took is checked while the probe plays.
#   sound_server_test.sh LOOP_PROBE FIXTURES
set -euo pipefail
probe=$1
fixtures=$2
source "$(dirname "$0")/support/desktop_session.sh"
trap stop_session EXIT
start_session
echo "sound server: $SOUND_SERVER ($(pactl info | sed -n 's/^Server Name: //p'))"
status=0

# The protocol the probe's stream came in by, as the server lists its clients.
client_api() {
    pactl list clients | awk '
        function report() { if (probe) print (api == "" ? "pipewire-native" : api) }
        /^Client #/ { report(); api = ""; probe = 0 }
        /client.api = / { api = $3 }
        /application.process.binary = "loop_probe"/ { probe = 1 }
        END { report() }' | tr -d '"' | sort -u | paste -sd' '
}

for rate in 1 2; do
    record "rate_$rate"
    "$probe" play "$fixtures/clicks.wav" 3.6 "$rate" &
    player=$!
    if [ "$SOUND_SERVER" = pipewire ] && [ "$rate" = 1 ]; then
        sleep 1
        api=$(client_api)
        echo "SDL plays through: ${api:-nothing}"
        [ "$api" = pipewire-pulse ] || { echo "FAIL: not through PipeWire's PulseAudio server"; status=1; }
    fi
    wait "$player" || status=1
    stop_recording 0.5
    echo "rate $rate:"
    "$probe" check "$recording" "$rate" || status=1
done

# What the server holds unheard is rendered again at the new speed and written over, the new
# faded in over the old: heard soon (as the output and the server's timing say: PulseAudio
# rewinds its sink; PipeWire's service keeps what its graph took, so it takes longer), and on a
# seamless tone no step where it happens beyond the tone's own (a cut is many times it). A
# stop fades out there, and the recording's sound ends just where the engine put the fade.
echo "changes of speed and a stop over the server's queue:"
[ "$SOUND_SERVER" = pipewire ] && limit=70 || limit=50
"$probe" latency "$fixtures/long.wav" "$limit" || status=1
record retakes
"$probe" changes "$fixtures/tone48k.wav" 4 2 1 0.5 10 1 3 0.25 1 >"$SESSION_DIR/changes.txt" || status=1
stop_recording 0.3
cat "$SESSION_DIR/changes.txt"
"$probe" steps "$recording" 1.5 $(sed -n 's/^changes: //p' "$SESSION_DIR/changes.txt") || status=1
stop_frame=$(sed -n 's/^stop: //p' "$SESSION_DIR/changes.txt")
silent=$(sed -n 's/.*the stop silent after \([0-9.]*\) ms.*/\1/p' "$SESSION_DIR/changes.txt")
end=$("$probe" end "$recording")
echo "the sound ends at frame $end, the stop's fade began at $stop_frame and lasts 192"
[ "$end" -ge "$stop_frame" ] && [ "$end" -le $((stop_frame + 192 + 48)) ] || { echo "FAIL: not where the fade is"; status=1; }
[ "$(echo "$silent <= $limit" | bc)" = 1 ] || { echo "FAIL: the stop is heard after more than $limit ms"; status=1; }

echo "server restart:"
"$probe" play "$fixtures/clicks.wav" 9 1 &
player=$!
sleep 2
# As a crash leaves it: nothing shut down in order. For a second no server runs.
kill_sound_server KILL
sleep 1
started=$(date +%s%N)
start_sound_server
record restart
recording_from=$((recording_started - started))
sleep 4
stop_recording
# The probe's own verdict counts the queue running dry at any time; a device reopened under
# PipeWire's server now and then finds it short once. What a listener hears after the restart
# is judged from the recording instead.
wait "$player" || true
# From the server's start: the wait for it to answer and for the recorder to be started (a few
# ms of the recorder's own connection are not counted), then the silence at the recording's head.
onset=$("$probe" onset "$recording" 0 | grep -o -- '^sound begins [0-9]* ms' | grep -o '[0-9]*' || true)
if [ -z "$onset" ]; then
    echo "FAIL: no sound after the restart"
    status=1
else
    back=$((recording_from / 1000000 + onset))
    echo "sound back ${back} ms after the server was started (at most 2000)"
    [ "$back" -le 2000 ] || status=1
    "$probe" check "$recording" 1 || status=1
fi

# A server that is there but answers nothing (stopped, or stuck): no device opens, and the player
# must still stop at once: 0.5 s of play, then the stop, within 1.5 s in all.
echo "a server that does not answer:"
for pid in "${SOUND_SERVER_PIDS[@]}"; do kill -STOP "$pid"; done
started=$(date +%s%N)
timeout 30 "$probe" play "$fixtures/clicks.wav" 0.5 1 >/dev/null 2>&1 || true
took=$((($(date +%s%N) - started) / 1000000))
for pid in "${SOUND_SERVER_PIDS[@]}"; do kill -CONT "$pid"; done
echo "play and stop took ${took} ms while the server hung (at most 1500)"
[ "$took" -le 1500 ] || status=1
exit $status
