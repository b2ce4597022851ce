#!/usr/bin/env bash
# Round trip of a fixture tree through the two examples:
#   roundtrip.sh ARCHIVE-PROGRAM EXTRACT-PROGRAM SKORVA
set -euo pipefail
archive=$1 extract=$2 skorva=$3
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

"$archive" "$src" "$work/a.skv"
"$skorva" verify "$work/a.skv"
mkdir "$work/out"
"$extract" "$work/a.skv" "$work/out"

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
"$skorva" extract -C "$work/out2" "$work/a.skv"
diff <(sums "$src") <(sums "$work/out2")
(cd "$work" && "$skorva" create b.skv -C "$src" .)
"$extract" "$work/b.skv" "$work/out3"
diff <(sums "$src") <(sums "$work/out3")
echo "examples round trip: ok"
