#!/usr/bin/env bash
# Builds the Debian packages and checks them with Debian's and freedesktop's own checkers:
# lintian (no error or warning), and on the files the package installs appstreamcli,
# desktop-file-validate, systemd-analyze verify and man's warnings. Also checks that the package
# is small, lists its manual pages and documents, and carries one version everywhere.
# Usage: scripts/check-package.sh [BUILD_DIR]   (default build/product)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/product}
deb=$("$top/scripts/package.sh" "$dir" | tail -n 1)
ddeb=$(ls "$dir"/roduvera-dbgsym_*.ddeb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failed=0
fail() {
    echo "check-package: $*" >&2
    failed=1
}
# Runs a checker; anything it prints counts as a finding.
quiet() {
    local out
    if ! out=$("$@" 2>&1) || [ -n "$out" ]; then
        fail "$* says:"
        printf '%s\n' "$out" >&2
    fi
}

lintian --fail-on error,warning --tag-display-limit 0 "$deb" "$ddeb" 2>/dev/null ||
    fail "lintian found errors or warnings (above)"

size=$(stat -c %s "$deb")
((size < 2 * 1024 * 1024)) || fail "$deb is $size bytes, not under 2 MB"

listing=$(dpkg -c "$deb" | awk '{print $6}')
for f in ./usr/share/man/man1/roduvera.1.gz ./usr/share/man/man8/roduvera-helper.8.gz \
    ./usr/share/doc/roduvera/copyright ./usr/share/doc/roduvera/changelog.Debian.gz \
    ./usr/share/metainfo/it.ruvev.roduvera.metainfo.xml; do
    grep -qxF "$f" <<<"$listing" || fail "the package does not install $f"
done

dpkg-deb -x "$deb" "$root"
metainfo="$root/usr/share/metainfo/it.ruvev.roduvera.metainfo.xml"
# Not even a pedantic hint or an info (a missing content rating is only an info).
if ! out=$(appstreamcli validate --pedantic --no-net --no-color "$metainfo" 2>&1) ||
    grep -q '^[EWIP]: ' <<<"$out"; then
    fail "appstreamcli validate: $out"
fi
for entry in "$root"/usr/share/applications/*.desktop; do
    quiet desktop-file-validate "$entry"
done

# systemd resolves the unit against the unpacked package, with this machine's own units for
# the targets and sockets it pulls in.
units=$(find "$root" -path '*/systemd/system/*.service' -printf '/%P\n')
[ -n "$units" ] || fail "the package installs no systemd unit"
for unit in $units; do
    unitdir=$(dirname "$root$unit")
    cp -a --no-clobber /lib/systemd/system/. "$unitdir/"
    quiet systemd-analyze verify --man=no --root="$root" "$unit"
    # The manual pages the unit names are in the package.
    for doc in $(sed -n 's/^Documentation=//p' "$root$unit"); do
        page=$(sed -n 's/^man:\(.*\)(\(.*\))$/\2 \1/p' <<<"$doc")
        [ -n "$page" ] || continue
        read -r section name <<<"$page"
        [ -f "$root/usr/share/man/man$section/$name.$section.gz" ] ||
            fail "$unit names $doc, which the package does not install"
    done
done
# groff's warnings on the manual pages, as lintian reads them.
for page in "$root"/usr/share/man/man*/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
        man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || true
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# One version: the package's upstream version is the metainfo's newest release and the
# manual pages' version.
version=$(dpkg-deb -f "$deb" Version)
version=${version%-*}
grep -q "<release version=\"$version\"" "$metainfo" ||
    fail "the metainfo's release is not $version"
for page in "$root"/usr/share/man/man*/*.gz; do
    zcat "$page" | head -n 1 | grep -qF "\"roduvera $version\"" ||
        fail "$(basename "$page") is not of version $version"
done

((failed == 0)) && echo "check-package: $(basename "$deb") passes"
exit "$failed"
