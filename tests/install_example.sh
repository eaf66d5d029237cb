#!/bin/sh
# Installs the build into a fresh prefix, then builds and runs the README's library
# example exactly as printed there (its C++ block and its shell block) against that
# prefix through pkg-config, and compares the image with the one discconv writes.
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name discconv.pc)
test -n "$pc"
test -f "$work/prefix/include/discconv/discconv.hpp"
test "$(find "$work/prefix" -name 'lib*.a' | wc -l)" -eq 1

# The first cpp block and the sh block after it, in the library section.
awk '/^## Using discconv as a library/ { in_section = 1 }
     in_section && /^```cpp$/ { copying = 1; next }
     copying && /^```$/ { exit }
     copying { print }' "$source/README.md" >"$work/convert.cpp"
awk '/^## Using discconv as a library/ { in_section = 1 }
     in_section && /^```cpp$/ { seen = 1 }
     seen && /^```sh$/ { copying = 1; next }
     copying && /^```$/ { exit }
     copying { print }' "$source/README.md" >"$work/commands.sh"
test -s "$work/convert.cpp"
test -s "$work/commands.sh"

cd "$work"
"$build/make_sample_disc" sample >/dev/null
PKG_CONFIG_PATH=$(dirname "$pc") sh -eu commands.sh >/dev/null
"$build/discconv" sample/disc.gdi sample/disc.img >/dev/null
cmp sample/copy.img sample/disc.img
