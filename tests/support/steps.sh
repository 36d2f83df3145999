# Sourced by the scripts that walk the program through steps: each check is reported, and the
# failures are counted, so that one run shows every step that failed, not only the first.
#   step TEXT                  a heading for the checks that follow
#   pass TEXT, fail TEXT       report a check (fail counts it in $failures)
#   expect TEXT COMMAND...     passes when COMMAND succeeds, fails otherwise

failures=0
step() { printf '\n== %s\n' "$*"; }
pass() { printf 'ok: %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
expect() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
