#!/usr/bin/env bash
# Round trip of a fixture tree through the examples:
#   roundtrip.sh CREATE-PROGRAM LIST-PROGRAM EXTRACT-PROGRAM SKORVA signing|unsigned
set -euo pipefail
create=$1 list=$2 extract=$3 skorva=$4 signing=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fixture: files, an empty one, a larger one with a hole, nested
# directories, a symbolic link, a hard link, a named pipe, assorted modes.
src=$work/src
mkdir -p "$src/dir/sub" "$src/empty-dir"
printf 'hello\n' >"$src/hello"
: >"$src/empty"
head -c 300000 /dev/urandom >"$src/dir/random"
truncate -s 1M "$src/dir/sub/holey"
printf 'end' >>"$src/dir/sub/holey"
ln "$src/hello" "$src/dir/hello-link"
ln -s ../hello "$src/dir/rel-link"
mkfifo "$src/dir/pipe"
chmod 0600 "$src/dir/random"
chmod 0750 "$src/dir/sub"
chmod 0444 "$src/hello"
find "$src" -mindepth 1 -exec touch -h -d @1500000000 {} +

if [ "$signing" = signing ]; then
    openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
    openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
    key=("$work/key.pem") pub=("$work/pub.pem") seal=signed verify_key=(--key "$work/pub.pem")
else
    key=() pub=() seal=sealed verify_key=()
fi
"$create" "$work/a.skv.zst" "$src" "${key[@]}"
"$skorva" verify "${verify_key[@]}" "$work/a.skv.zst"
"$list" "$work/a.skv.zst" "${pub[@]}" >"$work/listed"
[ "$(tail -n 1 "$work/listed")" = "$seal" ] || { echo "list: not $seal"; exit 1; }
diff <(head -n -1 "$work/listed" | awk '{print $4}') <("$skorva" list "$work/a.skv.zst")
mkdir "$work/out"
"$extract" "$work/a.skv.zst" "$work/out" "${pub[@]}"

describe() { (cd "$1" && find . -mindepth 1 -printf '%P %y %m %T@ %s %l\n' | sort); }
sums() { (cd "$1" && find . -type f -exec sha256sum {} + | sort -k2); }
links() { (cd "$1" && find . -type f -links +1 -printf '%i %P\n' | sort | awk '{print $2}'); }
# Sizes of directories and links are their file system's business.
diff <(describe "$src" | awk '$2 == "f" {print; next} {$5 = ""; print}') \
     <(describe "$work/out" | awk '$2 == "f" {print; next} {$5 = ""; print}')
diff <(sums "$src") <(sums "$work/out")
diff <(links "$src") <(links "$work/out")
# The hole stayed a hole.
test "$(stat -c %b "$work/out/dir/sub/holey")" -lt 64
# The command extracts what the example wrote, and the example what the command wrote.
mkdir "$work/out2" "$work/out3"
"$skorva" extract -C "$work/out2" "$work/a.skv.zst"
diff <(sums "$src") <(sums "$work/out2")
# Numbers only: this example reads no extension nodes.
(cd "$work" && "$skorva" create --numeric-owner --no-xattrs b.skv -C "$src" .)
"$extract" "$work/b.skv" "$work/out3"
diff <(sums "$src") <(sums "$work/out3")
# A flipped content byte: list refuses it, extract makes nothing of that file.
"$create" "$work/c.skv" "$src"
python3 - "$work/c.skv" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[data.index(b"hello\n")] ^= 1
open(sys.argv[1], "wb").write(data)
PY
if "$list" "$work/c.skv" >/dev/null 2>"$work/err"; then echo "list took a damaged archive"; exit 1; fi
grep -q 'dir/hello-link: damaged entry: contents differ from their digest' "$work/err"

# The Python example, through the package in the build tree (beside the command).
build=$(dirname "$(dirname "$skorva")")
mkdir "$work/out4"
# (A sanitizer build's library needs its runtimes in the interpreter.)
PYTHONPATH=$build/python LD_PRELOAD=${SKORVA_PRELOAD:-} ASAN_OPTIONS=detect_leaks=0 python3 "$(dirname "$0")/example.py" "$work/d.skv.zst" "$src" \
    "$work/out4" "${key[@]}" "${pub[@]}" >"$work/py-listed"
[ "$(tail -n 1 "$work/py-listed")" = "$seal" ] || { echo "example.py: not $seal"; exit 1; }
diff <(sums "$src") <(sums "$work/out4")
echo "examples round trip: ok"
