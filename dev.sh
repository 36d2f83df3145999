#!/usr/bin/env bash
# Set-up, build, run and test on Debian 12 or 13, as root or with sudo.
#   ./dev.sh run                 install what building and running need, build, start the player
#   ./dev.sh test                install what the tests need too, build, run every test
#   ./dev.sh test here trixie    the same here, then again in a Debian 13 root made with
#                                debootstrap (any release name; "here" is this machine)
set -euo pipefail
cd "$(dirname "$0")"

# What building and running need.
run_packages=(
    g++ cmake make pkg-config qt6-base-dev
    libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
    libsdl2-dev libasound2-dev libpulse-dev libfluidsynth-dev librubberband-dev
    # a General MIDI soundfont, Japanese glyphs
    fluid-soundfont-gm fonts-ipafont-gothic
)
# What the tests need besides. Debian 12 and 13 name all of these alike.
test_packages=(
    libgtest-dev
    # media generation, a display and a sound server of the tests' own
    ffmpeg xvfb xauth pulseaudio pulseaudio-utils xdotool x11-utils x11-xserver-utils imagemagick desktop-file-utils bc valgrind
    # the other sound server, as a Debian desktop runs it; the package and its checkers
    pipewire pipewire-pulse wireplumber dbus-daemon dpkg-dev lintian appstream
    # a Wayland session (Weston with XWayland, and Qt's Wayland plugin, which the program
    # must pass over for XWayland)
    weston xwayland qt6-wayland
    # a share that stops answering, a FUSE file system of the test's own
    python3-fusepy
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# `build ON` with the tests and benchmarks, `build OFF` the program alone.
build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING="$1" >/dev/null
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

# Every test, on this machine.
test_here() {
    install_missing "${run_packages[@]}" "${test_packages[@]}"
    build ON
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
}

# Debian roots made with debootstrap, kept between runs.
roots=${PONYAPONYA_ROOTS:-/var/cache/ponyaponya/roots}

# Runs `./dev.sh test` on a copy of this checkout in a root of Debian `release`: made with
# debootstrap from Debian's registry where it is not there yet, kept under $roots afterwards,
# and its build folders with it. The host's /dev, /proc, /sys and a /tmp of its own are
# mounted in for the run (the sound servers, the display and the FUSE share of the tests run
# inside) and taken out again however the run ends.
test_in_root() {
    local release=$1 root=$roots/$1
    case $release in *[!a-z]* | "") echo "not a Debian release name: $release" >&2; return 2 ;; esac
    install_missing debootstrap rsync
    if [ ! -e "$root/.made" ]; then
        if findmnt -rn -o TARGET | grep -q "^$root"; then
            echo "$root has mounts left in it: unmount them first" >&2
            return 1
        fi
        echo "== making a Debian $release root in $root"
        as_root rm -rf "$root.new"
        as_root mkdir -p "$roots"
        as_root debootstrap --variant=minbase "$release" "$root.new" http://deb.debian.org/debian >/dev/null
        as_root touch "$root.new/.made"
        as_root rm -rf "$root"
        as_root mv "$root.new" "$root"
    fi
    # The checkout's files, but for what git ignores; a file whose content
    # changed gets the time of the copy, so that the kept build folders rebuild it.
    local copy=$root/root/ponyaponya
    as_root mkdir -p "$copy"
    as_root rsync -rlc --delete --exclude=/.git --filter=':- .gitignore' --exclude='/build*' ./ "$copy/"
    as_root cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    (
        mounted=()
        unmount() {
            local i
            for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do as_root umount -R "${mounted[i]}" || as_root umount -lR "${mounted[i]}"; done
        }
        trap unmount EXIT
        trap 'exit 130' INT TERM
        # The recursive binds are made slaves, so that taking them out again does not take
        # out the host's own mounts under them.
        mount_in() {
            as_root mount "$@"
            mounted+=("${*: -1}")
            [ "$1" != --rbind ] || as_root mount --make-rslave "${*: -1}"
        }
        mount_in --rbind /dev "$root/dev"
        mount_in -t proc proc "$root/proc"
        mount_in --rbind /sys "$root/sys"
        mount_in -t tmpfs tmpfs "$root/tmp"
        mount_in -t tmpfs tmpfs "$root/run"
        echo "== ./dev.sh test in Debian $release ($(cat "$root/etc/debian_version"))"
        as_root chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            LANG=C.UTF-8 TERM="${TERM:-dumb}" /bin/bash -c 'cd /root/ponyaponya && ./dev.sh test'
    )
}

case "${1:-}" in
run)
    install_missing "${run_packages[@]}"
    build OFF
    exec build/ponyaponya
    ;;
test)
    shift
    [ $# -gt 0 ] || set -- here
    for where in "$@"; do
        started=$SECONDS
        if [ "$where" = here ]; then test_here; else test_in_root "$where"; fi
        echo "== every test passed $([ "$where" = here ] && echo here || echo "in Debian $where") in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
    done
    ;;
*)
    echo "usage: $0 run | test [here] [RELEASE...]" >&2
    exit 2
    ;;
esac
