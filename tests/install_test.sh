#!/usr/bin/env bash
# Installs into a scratch prefix and checks the program, its desktop entry and its icon land
# in the standard places, and that the entry is valid.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/ponyaponya share/applications/ponyaponya.desktop share/icons/hicolor/32x32/apps/ponyaponya.xpm; do
    [ -f "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
desktop-file-validate "$prefix/share/applications/ponyaponya.desktop"
grep -q '^Exec=ponyaponya$' "$prefix/share/applications/ponyaponya.desktop"
echo "installed and valid"
