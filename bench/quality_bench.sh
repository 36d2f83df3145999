#!/usr/bin/env bash
# Stretch quality against Rubber Band's own command line (R3 engine, its standard window):
# a sustained chord's purity and a click's width at 0.25, 0.5, 2, 4 and 8x, and at 10x where
# the engine uses the short window.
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
printf '%6s  %12s %12s  %12s %12s\n' rate "ours dB" "CLI dB" "ours ms" "CLI ms"
for rate in 0.25 0.5 2 4 8 10; do
    ratio=$(echo "scale=6; 1 / $rate" | bc)
    for input in chord clicks; do
        rubberband -q -3 -t "$ratio" "$dir/$input.wav" "$dir/${input}_$rate.wav" >/dev/null 2>&1
    done
    read -r _ _ _ ours_db _ _ ours_ms _ < <("$bench" ours "$rate")
    read -r _ _ _ cli_db _ _ cli_ms _ < <("$bench" file "$dir/chord_$rate.wav" "$rate")
    printf '%6s  %12s %12s  %12s %12s\n' "$rate" "$ours_db" "$cli_db" "$ours_ms" "$cli_ms"
done
