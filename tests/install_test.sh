#!/usr/bin/env bash
# Installs into a scratch prefix and checks that the program, its desktop entry, icon, AppStream
# metainfo, manual page and Debian documents land in the standard places, and that the entry and
# the metainfo are valid, the metainfo's latest release being the version the build makes.
#   install_test.sh BUILD VERSION
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
metainfo=share/metainfo/invalid.ponyaponya.ponyaponya.metainfo.xml
for f in bin/ponyaponya share/applications/ponyaponya.desktop share/icons/hicolor/32x32/apps/ponyaponya.xpm \
    "$metainfo" share/man/man1/ponyaponya.1.gz share/doc/ponyaponya/copyright share/doc/ponyaponya/changelog.gz; do
    [ -f "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
desktop-file-validate "$prefix/share/applications/ponyaponya.desktop"
grep -q '^Exec=ponyaponya$' "$prefix/share/applications/ponyaponya.desktop"
echo "desktop entry valid"

# Validated as a software centre's catalogue builder reads the tree, offline: the screenshot's
# host is a placeholder. Every remark fails, the pedantic and informational ones too (a missing
# content rating is only one of those), save one: the component id's first label is no known
# top-level domain, since the project owns none and the id borrows the reserved ".invalid" (as
# do the homepage and the screenshot's host). AppStream 1.0 (Debian 13) has <developer> where
# <developer_name> was; the AppStream before it (Debian 12) does not know that tag yet, and
# says so.
appstreamcli validate-tree --no-net --pedantic "$prefix" | tee "$prefix/appstream.log"
allowed=': cid-maybe-not-rdns '
! appstreamcli --version | grep -q 'version: 0\.' || allowed="$allowed|: unknown-tag developer\$"
if grep '^ *[A-Z]: ' "$prefix/appstream.log" | grep -Ev "$allowed"; then
    echo "FAIL: appstreamcli remarks on the metainfo"
    exit 1
fi
release=$(grep -o '<release version="[^"]*"' "$prefix/$metainfo" | head -1 | cut -d'"' -f2)
[ "$release" = "$version" ] || { echo "FAIL: the metainfo's latest release is $release, the build's version $version"; exit 1; }
echo "metainfo valid, release $release"

# A software centre starts the program through the desktop entry the metainfo names.
launchable=$(grep -o '<launchable type="desktop-id">[^<]*' "$prefix/$metainfo" | cut -d'>' -f2)
[ -f "$prefix/share/applications/$launchable" ] || { echo "FAIL: the metainfo launches \"$launchable\", not installed"; exit 1; }
echo "installed and valid"
