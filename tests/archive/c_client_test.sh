#!/usr/bin/env bash
# The archive API as a C program sees it after cmake --install: c_client.c,
# which includes <skorva/archive.h> alone and names its own u64, skip and
# regular, compiles with gcc -std=c11 -Wall -Werror and reads, writes and
# verifies a sealed, signed, zstd archive through the installed libskorva.so;
# the library exports the API unmangled and no test seam. Usage:
#   c_client_test.sh BUILD_DIR HERE SANITIZERS signing|unsigned
set -euo pipefail
build=$1
here=$2
flags=${3:+-fsanitize=$3}
signing=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(find "$work/prefix" -name libskorva.so -print -quit)
[ -n "$lib" ] || fail "no libskorva.so installed"
libdir=$(dirname "$lib")

# shellcheck disable=SC2086
gcc -std=c11 -Wall -Wextra -Werror -pedantic $flags -I"$work/prefix/include" \
    "$here/c_client.c" -o "$work/c_client" -L"$libdir" -lskorva -Wl,-rpath,"$libdir" ||
    fail "c_client.c does not compile as C11 against <skorva/archive.h>"
# The header compiles as C++20 too, with the same names of the program's own.
g++ -std=c++20 -Wall -Werror -fsyntax-only -I"$work/prefix/include" -x c++ "$here/c_client.c" ||
    fail "c_client.c does not compile as C++20"

mkdir -p "$work/tree/sub/d"
printf 'one\n' >"$work/tree/sub/f"
printf 'two\n' >"$work/tree/sub/d/g"
ln -s f "$work/tree/sub/l"
if [ "$signing" = signing ]; then
    openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
    openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
    "$work/c_client" "$work" "$work/key.pem" "$work/pub.pem" || fail "c_client (signed)"
else
    "$work/c_client" "$work" || fail "c_client (unsigned)"
fi
# What it wrote is a zstd archive that the zstd tool itself decompresses.
zstd -q -t "$work/a.skv.zst" || fail "zstd -t refuses the archive"

# Exported: the API by its C names; nothing of the tests' hooks.
exported=$(nm -D --defined-only "$lib" | awk '{ print $3 }')
for name in skorva_reader_new skorva_reader_next skorva_reader_verify skorva_writer_open_path \
    skorva_writer_close skorva_entry_name skorva_status_text; do
    grep -qx "$name" <<<"$exported" || fail "$name is not exported unmangled"
done
if grep -Eqi 'test|hook|seam' <<<"$(c++filt <<<"$exported")"; then
    fail "a test seam is exported: $(c++filt <<<"$exported" | grep -Ei 'test|hook|seam')"
fi
echo "c_client: ok"
