#!/usr/bin/env python3
"""Compares the library's FNV-1a-64 with this implementation over random input.

Usage: fnv_crosscheck.py PATH_TO_hmap_fnv_dump
"""
import random
import subprocess
import sys

OFFSET_BASIS = 0xCBF29CE484222325
PRIME = 0x100000001B3


def fnv1a_64(data: bytes) -> int:
    h = OFFSET_BASIS
    for byte in data:
        h = ((h ^ byte) * PRIME) % 2**64
    return h


def inputs(rng: random.Random) -> list:
    cases = [b"", b"\x00", b"\x80", b"\xff", b"\xe9", b"ab\x00", b"\x00ab", b"a\x00b"]
    for _ in range(3000):
        length = rng.choice([rng.randrange(0, 9), rng.randrange(0, 70), rng.randrange(0, 2000)])
        cases.append(bytes(rng.randrange(256) for _ in range(length)))
    # Mostly high bytes, and zero bytes placed inside the range.
    for _ in range(500):
        data = bytearray(rng.randrange(0x80, 256) for _ in range(rng.randrange(1, 40)))
        data[rng.randrange(len(data))] = 0
        cases.append(bytes(data))
    return cases


def main() -> int:
    rng = random.Random(0x5C0A7A)
    cases = inputs(rng)
    text = "".join(case.hex() + "\n" for case in cases)
    out = subprocess.run([sys.argv[1]], input=text, capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    if len(lines) != len(cases):
        print(f"expected {len(cases)} lines, got {len(lines)}", file=sys.stderr)
        return 1
    failures = 0
    for case, line in zip(cases, lines):
        want_range = fnv1a_64(case)
        want_str = fnv1a_64(case.split(b"\x00", 1)[0])
        got_range, got_str = (int(field, 16) for field in line.split())
        if (got_range, got_str) != (want_range, want_str):
            failures += 1
            if failures <= 5:
                print(f"input {case.hex() or '(empty)'}: range {got_range:016x} want "
                      f"{want_range:016x}, string {got_str:016x} want {want_str:016x}",
                      file=sys.stderr)
    if failures:
        print(f"{failures} of {len(cases)} inputs differ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
