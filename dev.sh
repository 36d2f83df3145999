#!/usr/bin/env bash
# Set-up, build, run and test on Debian 12.
#   ./dev.sh run    install what is missing, build, start the player
#   ./dev.sh test   install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")"

packages=(
    # build
    g++ cmake make pkg-config qt6-base-dev libgtest-dev
    libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
    libsdl2-dev libasound2-dev libpulse-dev libfluidsynth-dev librubberband-dev
    # run: a General MIDI soundfont, Japanese glyphs
    fluid-soundfont-gm fonts-ipafont-gothic
    # test: media generation, a display and a sound server of the tests' own
    ffmpeg xvfb xauth pulseaudio pulseaudio-utils xdotool x11-utils x11-xserver-utils imagemagick desktop-file-utils bc valgrind
    # test: the other sound server, as a Debian desktop runs it; the package and its checkers
    pipewire pipewire-pulse wireplumber dbus-daemon dpkg-dev lintian appstream
    # test: a Wayland session (Weston with XWayland, and Qt's Wayland plugin, which the program
    # must pass over for XWayland)
    weston xwayland qt6-wayland
    # test: a share that stops answering, a FUSE file system of the test's own
    python3-fusepy
)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$(nproc)"
}

# Builds the given test programs with sanitizers in a folder of their own and runs each; the
# first report ends the run with an error. The cases judged against the real clock (label
# "clock"; their list is written by tests/CMakeLists.txt beside each program) are left out, and
# the fuzz run's Stop goes untimed: a sanitizer slows the engine several times over, and what
# such a bound would measure there is the sanitizer, not the engine.
sanitized() {
    local dir=$1 sanitizers=$2
    shift 2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPONYAPONYA_SANITIZE="$sanitizers" >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target "$@"
    local program filter
    for program in "$@"; do
        filter=
        [ ! -s "$dir/tests/$program.clock" ] || filter="--gtest_filter=-$(cat "$dir/tests/$program.clock")"
        echo "== $program with -fsanitize=$sanitizers"
        (cd "$dir" && QT_QPA_PLATFORM=offscreen PONYAPONYA_FUZZ_CASES=3000 PONYAPONYA_FUZZ_STOP_MS=0 \
            ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
            "tests/$program" --gtest_brief=1 ${filter:+"$filter"})
    done
}

case "${1:-}" in
run)
    install_missing
    build
    exec build/ponyaponya
    ;;
test)
    install_missing
    build
    # The engine, window and fuzz tests under AddressSanitizer and UndefinedBehaviorSanitizer,
    # the engine's under ThreadSanitizer, all but their real-clock cases; then every test on
    # the normal build (labels: tests/CMakeLists.txt, durations: README.md).
    sanitized build-asan address,undefined engine_test window_test fuzz_test
    sanitized build-tsan thread engine_test
    # Side by side: what needs no real clock ("unit", "long", "root").
    (cd build && ctest --output-on-failure -j"$(nproc)" -LE 'clock|realtime')
    # One at a time after them: what is judged against the real clock ("clock": the engine's
    # own threads, Qt's timers and modal boxes, the bound on Stop) and what listens to a real
    # sound server or desktop ("realtime"). They meet whatever else a shared machine runs, so
    # one that fails gets a second run; a fault that shows twice in a row fails the test.
    (cd build && ctest --output-on-failure -L 'clock|realtime' --repeat until-pass:2)
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
