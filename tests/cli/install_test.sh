#!/usr/bin/env bash
# cmake --install puts the libraries, headers, command, manual page, completion
# and package files in place; the installed tree works after it is moved, and
# projects elsewhere build against it with find_package and with a plain
# pkg-config line. Usage:
#   install_test.sh BUILD_DIR SOURCE_DIR SANITIZERS VERSION SONAME FILE_NAME
# (VERSION as --version prints it; SONAME and FILE_NAME those of the shared
# library, e.g. libskorva.so.0.1 and libskorva.so.0.1.0;
# a sanitizer build's library needs the same -fsanitize in its users, and an
# empty SANITIZERS is a plain build).
set -euo pipefail
build=$1
here=$2/tests/cli
flags=${3:+-fsanitize=$3}
version=$4
soname=$5
real=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Installed in one place and used from another: nothing may depend on the
# prefix it was installed to.
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
unset LD_LIBRARY_PATH

for f in bin/skorva lib/libskorva.a lib/libskorva.so "lib/$soname" "lib/$real" \
         include/skorva/skorva.h include/skorva/bytes.h include/skorva/linklist.h \
         include/skorva/hmap.h include/skorva/digest.h lib/cmake/skorva/skorvaConfig.cmake \
         lib/pkgconfig/skorva.pc \
         share/man/man1/skorva.1 share/bash-completion/completions/skorva; do
    [ -e "$prefix/$f" ] || fail "missing after install: $f"
done
# Headers live in include/skorva/ alone, so none of their generic names
# (bytes.h, hmap.h) is on a user's include path.
[ -z "$(find "$prefix/include" -maxdepth 1 -type f)" ] || fail "headers directly in include/"

# The shared library: its SONAME and its links.
dynamic() { readelf -d "$1" | sed -n "s/.*($2) *.*\[\(.*\)\]/\1/p"; }
[ "$(dynamic "$prefix/lib/$real" SONAME)" = "$soname" ] || fail "SONAME is not $soname"
[ "$(readlink "$prefix/lib/libskorva.so")" = "$soname" ] || fail "libskorva.so does not link to $soname"

# It exports exactly the functions that the installed headers declare (one
# declaration a line, its type first): no helper of the library's own sources
# becomes part of its interface, and no entry point is missing.
grep -hoE '^[A-Za-z_][A-Za-z0-9_ ]*[ *&]([a-z_][a-z0-9_]*)\(' "$prefix"/include/skorva/*.h |
    sed -E 's/.*[ *&]([a-z_][a-z0-9_]*)\($/\1/' | LC_ALL=C sort -u >"$work/declared"
nm -D --defined-only "$prefix/lib/libskorva.so" | awk '{ print $3 }' | c++filt | sed 's/(.*//' |
    LC_ALL=C sort -u >"$work/exported"
[ -s "$work/declared" ] || fail "no declarations found in the installed headers"
diff "$work/declared" "$work/exported" >"$work/exports.diff" ||
    fail "declared (<) and exported (>) differ: $(cat "$work/exports.diff")"

# Each installed header compiles on its own from include/skorva/ (so one never
# includes a header that is not installed).
for h in "$prefix"/include/skorva/*.h; do
    echo "#include <skorva/$(basename "$h")>" |
        g++ -std=c++20 -fsyntax-only -I"$prefix/include" -x c++ - || fail "header $h alone"
done

# The signature, then a directory node whose fields are all zero: its mode
# word holds the kind and bit 15 (0x8060).
expected=$({ printf '\x89skorva'; head -c 18 /dev/zero; printf '\x60\x80\x03'; } | od -An -tx1)
# check_consumer NAME BINARY LINKED: the program writes the expected bytes, and
# links libskorva.so by its SONAME exactly when LINKED is "shared".
check_consumer() {
    [ "$("$2" | od -An -tx1)" = "$expected" ] || fail "$1: wrong output"
    if dynamic "$2" NEEDED | grep -qx "$soname"; then linked=shared; else linked=static; fi
    [ "$linked" = "$3" ] || fail "$1: linked $linked, expected $3"
}

# CMake: skorva::skorva is the shared library (the build records where it is),
# skorva::skorva_static the static one with its dependencies found again.
for target in skorva::skorva skorva::skorva_static; do
    dir=$work/cmake-${target#skorva::}
    cmake -S "$here/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DSKORVA_TARGET="$target" \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
    cmake --build "$dir" >/dev/null
done
check_consumer "find_package skorva::skorva" "$work/cmake-skorva/consumer" shared
check_consumer "find_package skorva::skorva_static" "$work/cmake-skorva_static/consumer" static

# pkg-config: the plain line, without --static, links the shared library.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046 # the flags are meant to split
g++ -std=c++20 $flags "$here/consumer/consumer.cpp" -o "$work/pc-consumer" \
    $(pkg-config --cflags --libs skorva)
LD_LIBRARY_PATH=$prefix/lib check_consumer "pkg-config" "$work/pc-consumer" shared

# The installed command runs from the moved prefix with no library search path,
# and round-trips a tree. It links the static library: no libskorva is NEEDED.
! dynamic "$prefix/bin/skorva" NEEDED | grep -q libskorva || fail "the command needs libskorva.so"
"$prefix/bin/skorva" --version | grep -qx "skorva $version" || fail "skorva --version"
"$prefix/bin/skorva" create "$work/tree.skorva" -C "$here" consumer
"$prefix/bin/skorva" verify "$work/tree.skorva"
mkdir "$work/out"
"$prefix/bin/skorva" extract -C "$work/out" "$work/tree.skorva"
diff -r "$here/consumer" "$work/out/consumer" || fail "extracted tree differs"
echo "install ok"
