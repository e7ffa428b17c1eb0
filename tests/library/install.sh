#!/usr/bin/env bash
# cmake --install into a scratch prefix puts every part where it belongs, and
# a program built outside the tree against the installed library (through
# pkg-config and through find_package) renders a song exactly as the
# installed tunepack does.
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/tunepack bin/lumo share/man/man1/tunepack.1 share/man/man1/lumo.1 \
         share/bash-completion/completions/tunepack lib/lv2/tunepack.lv2/manifest.ttl \
         lib/lv2/tunepack.lv2/tunepack.ttl lib/lv2/tunepack.lv2/tunepack.so share/doc/tunepack/README.md \
         share/doc/tunepack/patches.md lib/libtunepack.so include/tunepack/Tunepack.h \
         include/tunepack/player/SongPlayer.h lib/pkgconfig/tunepack.pc lib/cmake/Tunepack/TunepackConfig.cmake; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
"$prefix/bin/tunepack" --version | grep -q '^tunepack ' || fail "the installed tunepack gives no version"

# Only the interface leaves the library: the engine's insides stay hidden.
if nm -DC --defined-only "$prefix/lib/libtunepack.so" | grep -E ' (SynthEngine|Voice|Reverb|SpeechSynth)::' >/dev/null; then
  fail "libtunepack exports the engine's insides"
fi
nm -DC --defined-only "$prefix/lib/libtunepack.so" | grep -q 'SongPlayer::render' || fail "SongPlayer::render is not exported"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++20 -o "$work/with-pkg-config" "$source/tests/library/consumer/RenderSong.cpp" \
    $(pkg-config --cflags --libs tunepack) -Wl,-rpath,"$prefix/lib" || fail "no build with pkg-config"
cmake -S "$source/tests/library/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null || fail "find_package(Tunepack) failed"
cmake --build "$work/consumer" >/dev/null || fail "no build with find_package(Tunepack)"

image=$build/app/fixture-song.img
"$prefix/bin/tunepack" render "$image" --seconds 2 --seed 7 --bits 32f --format raw -o "$work/tool.raw" -q
"$work/with-pkg-config" "$image" 2 7 "$work/pkg-config.raw"
"$work/consumer/RenderSong" "$image" 2 7 "$work/cmake.raw"
[ "$(stat -c %s "$work/tool.raw")" -eq $((2 * 44100 * 8)) ] || fail "tunepack rendered $(stat -c %s "$work/tool.raw") bytes"
! cmp -s "$work/tool.raw" <(head -c $((2 * 44100 * 8)) /dev/zero) || fail "the fixture song rendered silent"
cmp -s "$work/tool.raw" "$work/pkg-config.raw" || fail "the pkg-config build renders other samples than tunepack"
cmp -s "$work/tool.raw" "$work/cmake.raw" || fail "the find_package build renders other samples than tunepack"
echo "installed; both outside builds render the fixture song as tunepack does ($(stat -c %s "$work/tool.raw") bytes)"
