#!/usr/bin/env python3
"""Write the seed corpora of the fuzz targets into corpus/<target>/.

  tests/fuzz/make_seeds.py [PROGRAMS_OUTPUT_DIR]

The seeds are small valid byte images built here (digests from hashlib, zstd
streams from the zstd tool), plus the files that the check programs leave in
programs/output (run scripts/check first), each prefixed with the selector
byte of its reader. Rerunning the
script rewrites the same files; the committed corpus is its output.
"""
import hashlib
import pathlib
import struct
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SIGNATURE = b"\x89skorva"
KINDS = dict(regular=0, hardlink=1, softlink=2, directory=3,
             character=4, block=5, fifo=6, reserved=7)
DIGESTS = [hashlib.md5, hashlib.sha1, hashlib.sha256, None]
# Selector bytes of the record target.
U16, U32, U64, HEADER, CKSUM, FILE, NAME, DEVICE, FILETYPE, DIGEST = range(10)


def name(text):
    data = text.encode()
    return struct.pack("<H", len(data)) + data


def payload(contents, tag):
    digest = DIGESTS[tag](contents).digest() if DIGESTS[tag] else b""
    return struct.pack("<Q", len(contents)) + bytes([tag]) + digest + contents


def device(major, minor):
    return struct.pack("<II", major, minor)


def mode_word(mode, kind, earlier=False):
    """Bit 15, mode bits 0040/0100/0200 in bits 12-14, the kind in bits 5-7;
    an earlier writer's word has bits 12-15 zero and loses those three bits."""
    if earlier:
        return (mode & ~0xE0 & 0x0FFF) | (KINDS[kind] << 5)
    return 0x8000 | ((mode >> 5) & 7) << 12 | (KINDS[kind] << 5) | (mode & 0x0F1F)


def node(path, kind, body=b"", mode=0o644, uid=1000, gid=100, mtime=1700000000,
         earlier=False):
    word = mode_word(mode, kind, earlier)
    return (name(path) + struct.pack("<IIQH", uid, gid, mtime, word)
            + bytes([KINDS[kind]]) + body)


# The end node keeps the earlier word, 0x00e0, as the command writes it.
END = node("", "reserved", mode=0, uid=0, gid=0, mtime=0, earlier=True)


def archive(*nodes):
    return SIGNATURE + b"".join(nodes) + END


def archive_seeds():
    hello = b"hello"
    every_kind = [
        node("dir", "directory", mode=0o755),
        node("dir/hello", "regular", payload(hello, 0)),
        node("dir/again", "hardlink", name("dir/hello")),
        node("dir/link", "softlink", name("hello"), mode=0o777),
        node("dir/tty", "character", device(4, 1)),
        node("dir/disk", "block", device(8, 0), mode=0o660),
        node("dir/pipe", "fifo", mode=0o666),
    ]
    return {
        "empty_archive": archive(),
        "every_kind": archive(*every_kind),
        "regular_md5": archive(node("a", "regular", payload(hello, 0))),
        "regular_sha1": archive(node("a", "regular", payload(hello, 1))),
        "regular_sha256": archive(node("a", "regular", payload(hello, 2))),
        "regular_skip": archive(node("a", "regular", payload(hello, 3))),
        "regular_empty": archive(node("empty", "regular", payload(b"", 2))),
        "setuid": archive(node("bin/su", "regular", payload(b"\x7fELF", 1), mode=0o4755)),
        "reserved_named": archive(node("odd", "reserved")),
        "no_end_node": SIGNATURE + every_kind[0],
        "kind_byte_differs": SIGNATURE + node("d", "directory")[:-1] + b"\x06",
        "signature_only": SIGNATURE,
        "long_name": archive(node("n" * 300, "directory")),
        "every_mode_bit": archive(node("all", "directory", mode=0o7777),
                                  node("all/none", "regular", payload(b"", 3), mode=0)),
        "earlier_words": archive(*[node(n, k, b, m, earlier=True) for n, k, b, m in [
            ("dir", "directory", b"", 0o755), ("dir/f", "regular", payload(b"hi", 0), 0o644),
            ("dir/x", "regular", payload(b"", 3), 0o4755)]]),
        "new_end_node": SIGNATURE + node("", "reserved", mode=0, uid=0, gid=0, mtime=0),
    }


def record_seeds():
    hello = b"hello"
    seeds = {
        "u16": bytes([U16]) + struct.pack("<H", 300),
        "u32": bytes([U32]) + struct.pack("<I", 123456),
        "u64": bytes([U64]) + struct.pack("<Q", 1234567890),
        "header": bytes([HEADER]) + SIGNATURE,
        "cksum_md5": bytes([CKSUM, 0]) + bytes(range(16)),
        "cksum_sha1": bytes([CKSUM, 1]) + bytes(range(20)),
        "cksum_sha256": bytes([CKSUM, 2]) + bytes(range(32)),
        "cksum_skip": bytes([CKSUM, 3]),
        "file_md5": bytes([FILE]) + payload(hello, 0),
        "file_sha1": bytes([FILE]) + payload(hello, 1),
        "file_sha256": bytes([FILE]) + payload(hello, 2),
        "file_skip": bytes([FILE]) + payload(hello, 3),
        "file_empty": bytes([FILE]) + payload(b"", 0),
        "file_huge_claim": bytes([FILE]) + struct.pack("<Q", 1 << 60) + b"\x03",
        "name_abc": bytes([NAME]) + name("abc"),
        "name_empty": bytes([NAME]) + name(""),
        "device": bytes([DEVICE]) + device(42, 69),
        "digest_md5_bytewise": bytes([DIGEST, 0, 0]) + b"abc",
        "digest_sha256_blocks": bytes([DIGEST, 2, 63]) + bytes(range(200)),
    }
    bodies = {"regular": payload(hello, 1), "hardlink": name("first"),
              "softlink": name("target"), "character": device(42, 69),
              "block": device(8, 1), "directory": b"", "fifo": b"", "reserved": b""}
    for kind, body in bodies.items():
        seeds["filetype_" + kind] = bytes([FILETYPE, KINDS[kind]]) + body
    seeds["filetype_no_kind"] = bytes([FILETYPE, 9]) + b"abc"
    return seeds


# Files the check programs write, and the reader that takes each.
PROGRAM_OUTPUTS = {
    "u16": U16, "u32": U32, "u64": U64, "header": HEADER, "device": DEVICE,
    "md5": CKSUM, "sha1": CKSUM, "sha256": CKSUM,
    "try_put_file_md5": FILE, "try_put_file_sha1": FILE, "try_put_file_sha256": FILE,
}


def program_seeds(output_dir):
    seeds = {}
    for file, selector in PROGRAM_OUTPUTS.items():
        path = output_dir / file
        if path.exists():
            seeds["program_" + file] = bytes([selector]) + path.read_bytes()
    return seeds


def hmap_program(keysize_selector, ops):
    return bytes([keysize_selector]) + b"".join(ops)


def hmap_seeds():
    two = 3  # key size 2
    keys = [struct.pack("<H", i) for i in range(200)]
    fill = [b"\x00" + k for k in keys[:100]]                 # 100 inserts: grows twice
    probe = [b"\x03" + k for k in keys[:120]]                # gets, 20 absent
    drop = [b"\x05" + k for k in keys[:60:3]]                # removes
    again = [b"\x01" + k for k in keys[:40]]                 # replaces
    reuse = [b"\x0b" + bytes([i]) for i in range(0, 90, 7)]  # gets by earlier pointer
    grow = [b"\x07" + keys[0]]
    one = 1  # key size 1: all 256 keys, many shared buckets
    every_byte = [b"\x00" + bytes([i]) for i in range(256)]
    return {
        "grow_and_probe": hmap_program(two, fill + probe + drop + again + reuse + grow + probe),
        "every_one_byte_key": hmap_program(one, every_byte + [b"\x05" + bytes([i])
                                                             for i in range(0, 256, 5)]),
        "key_size_zero": hmap_program(0, [b"\x00", b"\x01", b"\x03", b"\x05", b"\x03"]),
        "chain": hmap_program(8 | two, [b"\x00" + k for k in keys[:50]]
                              + [b"\x01" + k for k in keys[:50:4]]
                              + [b"\x03" + k for k in keys[:60]]),
        "wide_keys": hmap_program(7, [b"\x00" + bytes([i]) * 16 for i in range(40)]
                                  + [b"\x06" + bytes([i]) * 16 for i in range(0, 40, 2)]),
    }


def extract_seeds():
    """An options byte (see extract_fuzz.cpp), then an archive: each archive
    seed with the default options, and hostile trees under several."""
    hello = b"hello"
    seeds = {f"plain_{n}": b"\x00" + a for n, a in archive_seeds().items()}
    hostile = archive(
        node("../up", "regular", payload(hello, 2)),
        node("/abs", "regular", payload(hello, 2)),
        node("l", "softlink", name("../outside"), mode=0o777),
        node("l/evil", "regular", payload(hello, 2)),
        node("d", "directory", mode=0o555),
        node("d/f", "regular", payload(hello, 3), mode=0o6755),
        node("d/h", "hardlink", name("d/f")),
        node("h2", "hardlink", name("../outside/file")),
        node("h3", "hardlink", name("later")),
        node("d", "softlink", name("."), mode=0o777),
        node("f", "regular", payload(hello, 2)),
        node("f", "directory", mode=0o700),
        node("p", "fifo", mode=0o600),
        node("p/x", "regular", payload(hello, 0)),
        node("./a//b/./c", "regular", payload(bytes(9000) + hello, 1)))
    deep = archive(*[node("/".join(["a"] * n), "directory", mode=0o700) for n in range(1, 60)],
                   node("/".join(["a"] * 59) + "/f", "regular", payload(hello * 100, 2)))
    for options in (0x00, 0x05, 0x0A, 0x13, 0x24, 0x40, 0x8C, 0xE1):
        seeds[f"hostile_{options:02x}"] = bytes([options]) + hostile
    seeds["deep"] = b"\x00" + deep
    seeds["deep_whole"] = b"\x10" + deep
    return seeds


def zstd_tool(*args, data):
    return subprocess.run(["zstd", "-q", *args], input=data, capture_output=True,
                          check=True).stdout


def skippable(variant, contents):
    """A skippable frame: magic 0x184D2A50 + variant, its size, its bytes."""
    return struct.pack("<II", 0x184D2A50 + variant, len(contents)) + contents


def cli_read_seeds():
    """An options byte (see cli_read_fuzz.cpp: bit 0 a pipe, bit 1 compressed
    by the harness, bit 2 behind a skippable frame, bits 3-4 how contents are
    taken, bits 5-7 the read size), then a stream: plain archives, and zstd
    streams made by the zstd tool, sound, damaged and behind skippable frames."""
    READ_ALL, HALF, TURNS = 0x08, 0x10, 0x18
    plain = archive_seeds()
    big = archive(node("d", "directory", mode=0o755),
                  node("d/big", "regular", payload(bytes(range(256)) * 160, 2)),
                  node("d/next", "regular", payload(b"after the big one", 1)),
                  node("d/last", "softlink", name("big"), mode=0o777))
    seeds = {f"file_{n}": bytes([READ_ALL | 4 << 5]) + a for n, a in plain.items()}
    for options in (0x00, 0x01, 0x02, 0x03, READ_ALL | 1 | 2 << 5, HALF | 7 << 5,
                    TURNS | 1 | 5 << 5, 0x02 | READ_ALL | 6 << 5, 0x06 | HALF | 1 << 5,
                    0x07 | TURNS | 3 << 5):
        seeds[f"big_{options:02x}"] = bytes([options]) + big
        seeds[f"every_kind_{options:02x}"] = bytes([options]) + plain["every_kind"]
    seeds["big_cut"] = bytes([READ_ALL | 1]) + big[:len(big) // 2]
    seeds["big_trailing"] = bytes([READ_ALL]) + big + b"more"
    z = zstd_tool("-3", "-c", data=big)
    damaged = bytearray(z)
    damaged[len(z) // 2] ^= 0x40
    # Contents larger than the reader's buffer, small once compressed.
    large = archive(node("zeros", "regular", payload(bytes(600_000), 2)),
                    node("ones", "regular", payload(b"\x01" * 300_000, 0)),
                    node("after", "regular", payload(b"the end", 1)))
    streams = {
        "zstd": z,
        "zstd_large": zstd_tool("-19", "-c", data=large),
        "zstd_two_frames": zstd_tool("-1", "-c", data=big[:100]) + zstd_tool("-c", data=big[100:]),
        "zstd_skippable_first": skippable(0, b"note") + z,
        "zstd_skippable_between": zstd_tool("-c", data=big[:5000]) + skippable(15, b"")
                                  + zstd_tool("-c", data=big[5000:]),
        "zstd_damaged": bytes(damaged),
        "zstd_cut": z[:len(z) - 3],
        "zstd_skippable_cut": skippable(3, b"x" * 16)[:12],
    }
    for n, data in streams.items():
        for options in (READ_ALL | 5 << 5, 0x01 | HALF | 2 << 5, TURNS | 6 << 5):
            seeds[f"{n}_{options:02x}"] = bytes([options]) + data
    return seeds


def write(target, seeds):
    directory = HERE / "corpus" / target
    directory.mkdir(parents=True, exist_ok=True)
    for file, data in seeds.items():
        (directory / file).write_bytes(data)


def main():
    output_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else \
        HERE.parent.parent / "programs" / "output"
    write("archive", archive_seeds())
    write("records", {**record_seeds(), **program_seeds(output_dir)})
    write("hmap", hmap_seeds())
    write("extract", extract_seeds())
    write("cli_read", cli_read_seeds())


if __name__ == "__main__":
    main()
