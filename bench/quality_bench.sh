#!/usr/bin/env bash
# Stretch quality against Rubber Band's own command line (R3 engine, its standard window):
# a sustained chord's purity and a click's width at 0.25, 0.5, 2, 4 and 8x, and at 8.5, 9 and
# 10x, where the engine plays the short window (the standard where the library is mended);
# those against its standard window at 8x.
#   quality_bench.sh QUALITY_BENCH
set -euo pipefail
bench=$(realpath "$1")
if ! command -v rubberband >/dev/null; then
    echo "Installing rubberband-cli for the comparison (benchmark only)"
    apt-get install -y -qq --no-install-recommends rubberband-cli >/dev/null
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" write "$dir"
echo "Chord purity (energy outside the notes, dB; lower is purer) and click width (ms within 20 dB of the peak)"
printf '%6s  %12s %12s  %12s %12s  %14s\n' rate "ours dB" "CLI dB" "ours ms" "CLI ms" "ours - ours 8x"
for rate in 0.25 0.5 2 4 8 8.5 9 10; do
    ratio=$(echo "scale=6; 1 / $rate" | bc)
    for input in chord clicks; do
        rubberband -q -3 -t "$ratio" "$dir/$input.wav" "$dir/${input}_$rate.wav" >/dev/null 2>&1
    done
    read -r _ _ _ ours_db _ _ ours_ms _ < <("$bench" ours "$rate")
    read -r _ _ _ cli_db _ _ cli_ms _ < <("$bench" file "$dir/chord_$rate.wav" "$rate")
    against=
    [ "$rate" = 8 ] && { db8=$ours_db; ms8=$ours_ms; }
    [ "$(echo "$rate > 8" | bc)" -eq 1 ] && against="$(printf '%+.1f dB %+.2f ms' "$(echo "$ours_db - $db8" | bc)" "$(echo "$ours_ms - $ms8" | bc)")"
    printf '%6s  %12s %12s  %12s %12s  %s\n' "$rate" "$ours_db" "$cli_db" "$ours_ms" "$cli_ms" "$against"
done
