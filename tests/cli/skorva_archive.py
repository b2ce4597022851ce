"""A small, independent writer and reader of skorva archives for the tests.

Written from the byte layout alone (no code shared with the library), so
that tests can build any archive byte by byte, damaged or hostile ones
included, and check what the command wrote.
"""
import hashlib
import struct

SIGNATURE = bytes([0x89, 0x73, 0x6B, 0x6F, 0x72, 0x76, 0x61])
KINDS = {"regular": 0, "hardlink": 1, "softlink": 2, "directory": 3,
         "character": 4, "block": 5, "fifo": 6, "reserved": 7}
DIGESTS = {"md5": (0, 16), "sha1": (1, 20), "sha256": (2, 32), "none": (3, 0)}


def checksum(algorithm, data):
    tag, _ = DIGESTS[algorithm]
    if algorithm == "none":
        return bytes([tag])
    return bytes([tag]) + hashlib.new(algorithm, data).digest()


def mode_word(mode, kind, earlier=False):
    """The kind in bits 5 to 7; mode bits 0040, 0100, 0200 in bits 12 to 14
    and bit 15 set. An earlier writer's word (`earlier`) has bits 12 to 15
    zero and loses those three bits."""
    if earlier:
        return (mode & ~0o340 & 0o7777) | (KINDS[kind] << 5)
    moved = ((mode >> 5) & 7) << 12
    return 0x8000 | moved | (KINDS[kind] << 5) | (mode & 0o7437)


def mode_of_word(word):
    """(permission bits, whole): whole is False for an earlier writer's word."""
    if word & 0x8000:
        return (word & 0o7437) | ((word >> 12) & 7) << 5, True
    return word & ~0xE0, False


def node(name, kind, mode=0o644, uid=0, gid=0, mtime=0, data=b"", target=b"",
         dev=(0, 0), digest="sha256", earlier=False):
    """The bytes of one node record."""
    if isinstance(name, str):
        name = name.encode()
    if isinstance(target, str):
        target = target.encode()
    out = struct.pack("<H", len(name)) + name
    out += struct.pack("<IIQH", uid, gid, mtime, mode_word(mode, kind, earlier))
    out += bytes([KINDS[kind]])
    if kind == "regular":
        out += struct.pack("<Q", len(data)) + checksum(digest, data) + data
    elif kind in ("hardlink", "softlink"):
        out += struct.pack("<H", len(target)) + target
    elif kind in ("character", "block"):
        out += struct.pack("<II", *dev)
    return out


def regular_head(name, size, digest="none", mode=0o644):
    """A regular file's record up to its contents: its head, for a test that
    writes (or never writes) the contents itself."""
    name = name.encode()
    return (struct.pack("<H", len(name)) + name
            + struct.pack("<IIQH", 0, 0, 0, mode_word(mode, "regular"))
            + bytes([KINDS["regular"]]) + struct.pack("<Q", size) + checksum(digest, b""))


# The command writes its end node with the earlier word, 0x00e0.
END = node(b"", "reserved", mode=0, earlier=True)


def archive(*records):
    """An archive as earlier writers and library users end it: the plain end node."""
    return SIGNATURE + b"".join(records) + END


SEAL_MAGIC = b"\x00seal\x01"


def heads(body):
    """The heads of `body` (the signature and records): every byte but the
    contents of regular files."""
    out = body[:7]
    for start, end, _, kind, fields in records(body, extensions=True):
        out += body[start:fields["data_at"] if kind == 0 else end]
    return out


def seal_node(body, signature=b""):
    """The seal that ends `body`: the SHA-256 of its heads, and `signature`
    (b"\x01" + public key + signature, or nothing)."""
    record = SEAL_MAGIC + bytes([2]) + hashlib.sha256(heads(body)).digest() + signature
    return node(record, "reserved", mode=0, earlier=True)


def sealed(*records):
    """An archive as the command writes it: its records, then their seal."""
    body = SIGNATURE + b"".join(records)
    return body + seal_node(body)


EXT_MAGIC = b"\x00meta\x01"


def ext_node(*fields):
    """An extension node of `fields`: (tag, value bytes) pairs."""
    record = EXT_MAGIC + b"".join(bytes([tag]) + struct.pack("<H", len(value)) + value
                                  for tag, value in fields)
    return node(record, "reserved", mode=0, earlier=True)


def binding(tag, id_, name):
    """An owner (tag 4) or group (tag 5) binding field."""
    return (tag, struct.pack("<I", id_) + name.encode())


def ext_fields(record):
    """The fields of an extension record: [(tag, value)]."""
    assert record[:6] == EXT_MAGIC
    pos, out = 6, []
    while pos < len(record):
        tag = record[pos]
        (length,) = struct.unpack_from("<H", record, pos + 1)
        out.append((tag, record[pos + 3:pos + 3 + length]))
        pos += 3 + length
    return out


def fold_extension(fields, record, bindings):
    """Add the fields of one extension record to an entry's `fields`:
    "mtime_ns", "xattrs" {name: value}; bindings to `bindings`."""
    for tag, value in ext_fields(record):
        if tag == 1:
            (fields["nsec"],) = struct.unpack("<I", value)
        elif tag == 2:
            k = value[0]
            fields["last_xattr"] = value[1:1 + k].decode("utf-8", "surrogateescape")
            fields.setdefault("xattrs", {})[fields["last_xattr"]] = value[1 + k:]
        elif tag == 3:
            fields["xattrs"][fields["last_xattr"]] += value
        elif tag in (4, 5):
            (uid,) = struct.unpack_from("<I", value)
            bindings[(tag, uid)] = value[4:].decode("utf-8", "surrogateescape")
    fields.pop("last_xattr", None)


def records(data, extensions=False):
    """[(start, end, name, kind, fields)] of a well-formed archive, its end
    node or seal included (or of the records alone, without either).
    Extension nodes are folded into the entry they stand before (its fields
    "nsec", "xattrs", "uname" and "gname"), unless `extensions`, which lists
    them as records of their own."""
    if not extensions:
        out, pending, bindings = [], {}, {}
        for start, end, name, kind, fields in records(data, extensions=True):
            if kind == 7 and name[:6] == EXT_MAGIC:
                fold_extension(pending, name, bindings)
                continue
            if kind == 7 and name[:5] == EXT_MAGIC[:5]:
                continue  # another version: nothing of it can be read
            fields.update(pending)
            pending = {}
            if kind != 7:
                for tag, key, id_ in ((4, "uname", fields["uid"]), (5, "gname", fields["gid"])):
                    if (tag, id_) in bindings:
                        fields[key] = bindings[(tag, id_)]
            out.append((start, end, name, kind, fields))
        return out
    assert data[:7] == SIGNATURE
    pos, out = 7, []
    while pos < len(data):
        start = pos
        (n,) = struct.unpack_from("<H", data, pos)
        name = data[pos + 2:pos + 2 + n]
        pos += 2 + n
        uid, gid, mtime, word = struct.unpack_from("<IIQH", data, pos)
        pos += 18
        kind = data[pos]
        pos += 1
        mode, whole = mode_of_word(word)
        fields = {"uid": uid, "gid": gid, "mtime": mtime, "mode": mode, "whole": whole}
        if kind == 0:
            (length,) = struct.unpack_from("<Q", data, pos)
            tag = data[pos + 8]
            size = {0: 16, 1: 20, 2: 32, 3: 0}[tag]
            fields["digest_at"] = pos + 9
            fields["data_at"] = pos + 9 + size
            fields["data"] = data[pos + 9 + size:pos + 9 + size + length]
            pos += 9 + size + length
        elif kind in (1, 2):
            (length,) = struct.unpack_from("<H", data, pos)
            fields["target"] = data[pos + 2:pos + 2 + length]
            pos += 2 + length
        elif kind in (4, 5):
            fields["dev"] = struct.unpack_from("<II", data, pos)
            pos += 8
        out.append((start, pos, name, kind, fields))
        if kind == 7 and (n == 0 or name[:1] == b"\x00") and name[:5] != EXT_MAGIC[:5]:
            break
    return out
