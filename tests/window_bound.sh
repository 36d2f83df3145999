#!/usr/bin/env bash
# Where Rubber Band's standard window is sound on this system's library, proven with valgrind:
# the library alone is run with the standard window at rates around the engine's bound (the
# fastest rate the engine gives that window) and across the whole range, and every run at or
# below the bound must be free of memory errors. Runs above it are reported: should they come
# out clean, the library has been mended and the short window is no longer needed there. The
# engine gives the standard window every rate where it finds the library mended (its bound is
# 10x then), and at most 8x where not. Then the engine's own
# stretch stage is run through every rate the window's arrows give from 8x to 10x, where the
# short window plays unless the library is mended, and through rates on both sides of 8x.
#   window_bound.sh WINDOW_PROBE
set -euo pipefail
probe=$1
bound=$("$probe" bound)
seconds=0.3
status=0

run() { # run ARGS...: 0 when valgrind finds no error
    valgrind -q --error-exitcode=9 "$probe" "$@" >/dev/null 2>"$log"
}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "standard window, library alone, ${seconds} s of output per rate; the engine's bound is ${bound}x"
for rate in 0.1 0.5 2 4 6 7.5 8 8.01 8.5 9.5 10; do
    above=$(echo "$rate > $bound" | bc)
    if run library "$rate" "$seconds"; then
        verdict=clean
        [ "$above" -eq 1 ] && verdict="clean (above the bound: the short window may no longer be needed here)"
    else
        verdict="reads past a buffer: $(grep -m1 -o 'Invalid [a-z]* of size [0-9]*' "$log" || echo 'an error')"
        [ "$above" -eq 0 ] && status=1
    fi
    printf '  %5sx  %s\n' "$rate" "$verdict"
done

engine() { # engine RATES SECONDS WHAT
    if run engine "$1" "$2"; then
        echo "the engine's stretch stage $3: clean"
    else
        echo "the engine's stretch stage $3: ERRORS"
        cat "$log"
        status=1
    fi
}
# Every step of 0.05 from 8x to 10x, a twentieth of a second of output each.
engine "$(LC_ALL=C seq 8 0.05 10 | paste -sd,)" 0.05 "from 8x to 10x in steps of 0.05"
rates="0.1,1,4,8,9,10,8,2,8.5,1"
engine "$rates" 0.1 "through ${rates}"
exit $status
