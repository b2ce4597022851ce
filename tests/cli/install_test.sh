#!/usr/bin/env bash
# cmake --install puts the library, headers, command and package files in
# place, and a project elsewhere builds against them with find_package and
# with pkg-config. Usage: install_test.sh BUILD_DIR SOURCE_DIR [SANITIZERS]
# (a sanitizer build's library needs the same -fsanitize in its users).
set -euo pipefail
build=$1
here=$2/tests/cli
flags=${3:+-fsanitize=$3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/skorva lib/libskorva.a include/skorva/skorva.h include/skorva/bytes.h \
         include/skorva/linklist.h include/skorva/hmap.h lib/cmake/skorva/skorvaConfig.cmake \
         lib/pkgconfig/skorva.pc; do
    [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
"$prefix/bin/skorva" --version

# The signature, then a directory node whose fields are all zero: its mode
# word holds the kind and bit 15 (0x8060).
expected=$({ printf '\x89skorva'; head -c 18 /dev/zero; printf '\x60\x80\x03'; } | od -An -tx1)

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/consumer" >/dev/null
[ "$("$work/consumer/consumer" | od -An -tx1)" = "$expected" ] || { echo "find_package build wrong"; exit 1; }

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
g++ -std=c++20 $flags "$here/consumer/consumer.cpp" -o "$work/pc-consumer" \
    $(pkg-config --cflags skorva) $(pkg-config --libs --static skorva)
[ "$("$work/pc-consumer" | od -An -tx1)" = "$expected" ] || { echo "pkg-config build wrong"; exit 1; }
echo "install ok"
