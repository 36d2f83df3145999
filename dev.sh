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
    libsdl2-dev libasound2-dev libfluidsynth-dev librubberband-dev
    # run: a General MIDI soundfont, Japanese glyphs
    fluid-soundfont-gm fonts-ipafont-gothic
    # test: media generation, a display and a sound server of the tests' own
    ffmpeg xvfb xauth pulseaudio pulseaudio-utils xdotool x11-utils imagemagick desktop-file-utils bc
    # test: the other sound server, as a Debian desktop runs it; the package and its checkers
    pipewire pipewire-pulse wireplumber dbus-daemon dpkg-dev lintian appstream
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

case "${1:-}" in
run)
    install_missing
    build
    exec build/ponyaponya
    ;;
test)
    install_missing
    build
    cd build && ctest --output-on-failure -j"$(nproc)"
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
