#!/usr/bin/env bash
# The Debian package as a user gets it: made by CPack from the build, checked by lintian,
# installed with apt-get (which pulls what it depends on), its /usr/bin/ponyaponya started on a
# display of its own until the window shows, then purged. The package is made in a scratch
# folder, so the build folder gains nothing; a ponyaponya already installed is left alone.
#   package_test.sh BUILD
set -euo pipefail
build=$(realpath "$1")
source "$(dirname "$0")/support/desktop_session.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "installing a package needs root; skipped"
    exit 77
fi
if dpkg-query -W -f='${Status}' ponyaponya 2>/dev/null | grep -q "ok installed"; then
    echo "FAIL: ponyaponya is installed already, and this test would remove it: apt-get purge ponyaponya, then run it again"
    exit 1
fi

scratch=$(mktemp -d /tmp/ponyaponya-package.XXXXXX)
app_pid=
installed=
cleanup() {
    stop_session
    rm -rf "$scratch"
    if [ -n "$installed" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 ponyaponya >/dev/null
    fi
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$scratch" >"$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
deb=$(echo "$scratch"/ponyaponya_*_amd64.deb)
[ -f "$deb" ] || { echo "FAIL: no ponyaponya_<version>_amd64.deb"; ls "$scratch"; exit 1; }
echo "made $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends"
# The program runs on Qt's X11 platform plugin, in a Wayland session too (through XWayland): the
# package must depend on the package that holds it, whichever that is.
xcb_package=$(dpkg -S '*/qt6/plugins/platforms/libqxcb.so' | head -1 | cut -d: -f1)
if ! grep -Eq "(^|, )$xcb_package( |,|$)" <<<"$depends"; then
    echo "FAIL: Qt's X11 platform plugin is in $xcb_package, which the package does not depend on"
    exit 1
fi
echo "Qt's X11 platform plugin comes with $xcb_package, a dependency"

# No errors and no warnings; the informational tags are printed for the record. Of those, the
# hardening ones (hardening-no-bindnow, hardening-no-fortify-functions, ...) fail the test too:
# the build takes its flags from dpkg-buildflags, as a Debian package's does.
lintian -I --show-overrides --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log"; echo "FAIL: lintian"; exit 1; }
grep -v "root privileges" "$scratch/lintian.log" || true
if grep -q '^[EWIP]: .* hardening-' "$scratch/lintian.log"; then
    echo "FAIL: lintian notes the binary is built without some of Debian's hardening"
    exit 1
fi
echo "lintian: no errors, no warnings, no hardening notes"

# Without recommended packages, so that the window comes up on what the package depends on alone.
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" >"$scratch/apt.log" 2>&1 ||
    { cat "$scratch/apt.log"; exit 1; }
[ "$(dpkg-query -S /usr/bin/ponyaponya)" = "ponyaponya: /usr/bin/ponyaponya" ] || { echo "FAIL: /usr/bin/ponyaponya is not the package's"; exit 1; }

start_session
/usr/bin/ponyaponya &
app_pid=$!
wait_window '^ぽにゃぽにゃ$' >/dev/null || { echo "FAIL: the installed program showed no start-up message"; exit 1; }
dismiss_box
wait_window 'メディアプレーヤ' >/dev/null || { echo "FAIL: the installed program's window did not appear"; exit 1; }
echo "the installed /usr/bin/ponyaponya shows its window"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 ponyaponya >/dev/null
installed=
if dpkg-query -W -f='${Status}' ponyaponya 2>/dev/null | grep -q "ok installed" || [ -e /usr/bin/ponyaponya ]; then
    echo "FAIL: the package did not go away"
    exit 1
fi
echo "purged"
