#!/usr/bin/env bash
# cpack -G DEB makes a Debian package that declares the Debian libraries it
# needs; unpacked into a scratch root with dpkg, its tunepack runs there.
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/package/tunepack_*_amd64.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for library in libsdl2-2.0-0 libsndfile1 libsoxr0 libstdc++6; do
  grep -q "$library" <<<"$depends" || fail "the package does not depend on $library: $depends"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tunepack ./usr/bin/lumo ./usr/lib/lv2/tunepack.lv2/manifest.ttl ./usr/share/man/man1/tunepack.1 \
         ./usr/lib/pkgconfig/tunepack.pc ./usr/share/bash-completion/completions/tunepack; do
  grep -q " $f\$\| $f -> " <<<"$contents" || fail "the package holds no $f"
done

# A root of its own with an empty package database. Unpacking installs the
# files without running the maintainer scripts, which would need a shell
# inside the root (the package's only script calls ldconfig).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --unpack "$deb" >/dev/null ||
  fail "dpkg could not unpack the package"
dpkg --root="$root" -s tunepack | grep -q '^Status: install ok unpacked' || fail "dpkg does not list the package"
version=$("$root/usr/bin/tunepack" --version)
[ "$version" = "tunepack $(dpkg-deb -f "$deb" Version)" ] || fail "the installed tunepack says '$version'"
echo "$(basename "$deb"): $version; Depends: $depends"
