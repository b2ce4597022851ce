"""Damaged and truncated archives: verify and extract report them and exit
1, and nothing damaged is extracted."""
import os
import struct
import subprocess

from clitest import SKORVA, TempDirTest, run
from skorva_archive import END, KINDS, SIGNATURE, archive, node, records

FILES = {"t/a": b"alpha " * 40, "t/b": b"bravo " * 40, "t/c": b"charlie " * 40}


class Damage(TempDirTest):
    def setUp(self):
        super().setUp()
        os.makedirs(self.path("src", "t"))
        for name, data in FILES.items():
            with open(self.path("src", name), "wb") as f:
                f.write(data)
        os.symlink("a", self.path("src", "t", "l"))
        result = run("create", "-C", self.path("src"), "-", "t")
        self.assertStatus(result, 0)
        self.data = result.stdout
        self.records = records(self.data)
        self.by_name = {r[2].decode("latin-1"): r for r in self.records}

    def write(self, data, name="damaged.skv"):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def extract(self, path, name="out"):
        out = self.path(name)
        os.mkdir(out)
        return run("extract", "-C", out, path), out

    def assertExtractedExactly(self, out, names):
        """Exactly `names` of FILES were extracted, each whole; no temporaries."""
        found = {}
        for dirpath, _, filenames in os.walk(out):
            for f in filenames:
                full = os.path.join(dirpath, f)
                rel = os.path.relpath(full, out)
                self.assertFalse(f.startswith(".skorva"), f"temporary left: {rel}")
                if not os.path.islink(full):
                    with open(full, "rb") as fh:
                        found[rel] = fh.read()
        self.assertEqual(found, {n: FILES[n] for n in names})

    def test_flipped_content_byte(self):
        b = self.by_name["t/b"][4]
        data = bytearray(self.data)
        data[b["data_at"] + 17] ^= 0x20
        path = self.write(bytes(data))
        result = run("verify", path)
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr,
                         b"skorva: t/b: damaged entry: contents differ from their digest\n")
        # The record was read whole: what follows it is still read.
        result, out = self.extract(path)
        self.assertStatus(result, 1)
        self.assertIn(b"t/b: damaged entry", result.stderr)
        self.assertExtractedExactly(out, ["t/a", "t/c"])
        self.assertTrue(os.path.islink(os.path.join(out, "t/l")))
        # list reads no contents, so it checks none: verify does.
        listed = run("list", path)
        self.assertStatus(listed, 0)
        self.assertEqual(listed.stdout, b"t\nt/a\nt/b\nt/c\nt/l\n")
        self.assertEqual(listed.stderr, b"")

    def test_flipped_digest_byte(self):
        """A file's digest is part of its head: the seal finds it changed
        whether or not the contents are read."""
        b = self.by_name["t/b"][4]
        data = bytearray(self.data)
        data[b["digest_at"] + 5] ^= 0x20
        path = self.write(bytes(data))
        seal = (f"skorva: {path}: the records differ from the archive's seal: names, modes, "
                "owners, times or link targets were changed\n").encode()
        result = run("verify", path)
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr,
                         b"skorva: t/b: damaged entry: contents differ from their digest\n" + seal)
        result, out = self.extract(path)
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr, seal + f"skorva: {path}: nothing extracted\n".encode())
        self.assertEqual(os.listdir(out), [])
        listed = run("list", path)
        self.assertStatus(listed, 1)
        self.assertEqual(listed.stdout, b"t\nt/a\nt/b\nt/c\nt/l\n")
        self.assertEqual(listed.stderr, seal)

    def test_kind_byte_that_differs_from_the_mode_word(self):
        start, _, name, _, _ = self.by_name["t/b"]
        data = bytearray(self.data)
        data[start + 2 + len(name) + 18] = KINDS["directory"]
        path = self.write(bytes(data))
        result = run("verify", path)
        self.assertStatus(result, 1)
        self.assertIn(b"damaged record after entry 't/a'; nothing after it can be read",
                      result.stderr)
        result, out = self.extract(path)
        self.assertStatus(result, 1)
        self.assertIn(b"damaged record after entry 't/a'", result.stderr)
        self.assertExtractedExactly(out, [])
        out = self.path("piped")
        os.mkdir(out)
        result = run("extract", "-C", out, "-", input=bytes(data))
        self.assertStatus(result, 1)
        self.assertExtractedExactly(out, ["t/a"])

    def test_cut_at_every_offset(self):
        boundaries = {r[0] for r in records(self.data, extensions=True)} | {len(self.data)}
        ends = {r[2].decode("latin-1"): r[1] for r in self.records}
        for cut in range(len(self.data)):
            with self.subTest(cut=cut):
                path = self.write(self.data[:cut])
                result = run("verify", path)
                self.assertStatus(result, 1)
                if cut < len(SIGNATURE):
                    why = b"missing signature"
                elif cut in boundaries:
                    why = b"truncated archive: no end node"
                else:
                    why = b"truncated archive: cut inside a record"
                self.assertIn(why, result.stderr)
                if cut % 5 and cut not in boundaries and cut - 1 not in boundaries:
                    continue  # extraction at every fifth offset and around boundaries
                # A file without its seal proves no entry: nothing is made.
                result, out = self.extract(path, f"out-{cut}")
                self.assertStatus(result, 1)
                self.assertIn(why, result.stderr)
                self.assertExtractedExactly(out, [])
                # From a pipe, entries are made as they come, up to the cut.
                out = self.path(f"piped-{cut}")
                os.mkdir(out)
                result = run("extract", "-C", out, "-", input=self.data[:cut])
                self.assertStatus(result, 1)
                self.assertExtractedExactly(out, [n for n in FILES if ends[n] <= cut])

    def test_whole_archive_with_extra_bytes(self):
        cases = {
            "data after the end node": (self.data + b"\0", 1),
            "missing signature: not a skorva archive": (b"not an archive at all", 1),
            "missing signature: shorter than the signature": (b"", 1),
        }
        for why, (data, status) in cases.items():
            with self.subTest(why=why):
                result = run("verify", self.write(data))
                self.assertStatus(result, status)
                self.assertIn(why.encode(), result.stderr)

    def test_length_claims_of_any_size(self):
        """A payload's length is read as it comes: a claim past the end is a
        cut archive, never memory sought or a digest compared; a tag that is
        no algorithm loses the record boundaries."""
        first = node("first", "regular", data=b"1")
        after = node("after", "regular", data=b"after")

        def claim(length, tag=2):
            head = node("big", "regular", data=b"")[:-41]  # up to the length field
            return head + struct.pack("<Q", length) + bytes([tag]) + bytes(32)

        tail = b"x" * 100 + after + END
        cut = b"truncated archive: cut inside a record after entry 'first'"
        lost = b"damaged record after entry 'first'; nothing after it can be read"
        cases = {
            "near 2^64": (claim(2**64 - 1) + tail, cut),
            "2^63": (claim(2**63) + tail, cut),
            "1 TiB": (claim(2**40) + tail, cut),
            "past the end by one": (claim(len(tail) + 1) + tail, cut),
            "tag 4, near 2^64": (claim(2**64 - 40, tag=4) + tail, lost),
            "tag 255, zero": (claim(0, tag=255) + tail, lost),
        }
        for what, (record, why) in cases.items():
            data = SIGNATURE + first + record
            path = self.write(data, "claim.skv")
            for how in ("file", "pipe"):
                for command in ("list", "verify", "extract"):
                    with self.subTest(what=what, how=how, command=command):
                        args = [command]
                        if command == "extract":
                            out = self.path(f"out-{command}-{how}")
                            os.makedirs(out, exist_ok=True)
                            args += ["-C", out]
                        if how == "file":
                            result = run(*args, path)
                        else:
                            result = run(*args, "-", input=data)
                        self.assertStatus(result, 1)
                        self.assertIn(why, result.stderr)
                        self.assertNotIn(b"digest", result.stderr)
                        self.assertNotIn(b"memory", result.stderr)
                        if command == "list":
                            listed = b"first\nbig\n" if why == cut else b"first\n"
                            self.assertEqual(result.stdout, listed)

    def test_data_after_the_end_node(self):
        data = self.data + b"more"
        path = self.write(data)
        for how in ("file", "pipe"):
            with self.subTest(how=how):
                source = path if how == "file" else "-"
                feed = None if how == "file" else data
                listed = run("list", source, input=feed)
                self.assertStatus(listed, 1)
                self.assertEqual(listed.stdout, b"t\nt/a\nt/b\nt/c\nt/l\n")
                self.assertEqual(listed.stderr,
                                 f"skorva: {'standard input' if feed else path}: "
                                 "data after the end node\n".encode())
                self.assertStatus(run("verify", source, input=feed), 1)
                result, out = self.extract(source, f"out-{how}")
                if feed is not None:
                    result = run("extract", "-C", out, "-", input=feed)
                self.assertStatus(result, 1)
                self.assertIn(b"data after the end node", result.stderr)
                self.assertExtractedExactly(out, list(FILES))

    def test_archive_that_is_a_directory(self):
        for command in ("list", "verify", "extract"):
            with self.subTest(command=command):
                result = run(command, self.tmp, cwd=self.tmp)
                self.assertStatus(result, 2)
                self.assertIn(b"is an existing directory", result.stderr)
                directory = os.open(self.tmp, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    result = subprocess.run([SKORVA, command, "-"], stdin=directory,
                                            capture_output=True, cwd=self.tmp)
                finally:
                    os.close(directory)
                self.assertStatus(result, 2)
                self.assertEqual(result.stderr,
                                 b"skorva: standard input: is a directory, not an archive\n")

    def test_structure_checked_by_verify(self):
        cases = {
            b"hard link to 'later', which is no earlier entry": archive(
                node("x", "hardlink", target="later"), node("later", "regular", data=b"l")),
            b"a reserved kind that is no end node": archive(
                node("odd", "reserved"), node("f", "regular", data=b"f")),
            b"../up: refusing a name with a '..' component": archive(
                node("../up", "regular", data=b"u")),
            b"a//b: name is not in normal form": archive(node("a//b", "regular", data=b"u")),
        }
        for why, data in cases.items():
            with self.subTest(why=why):
                result = run("verify", self.write(data))
                self.assertStatus(result, 1)
                self.assertIn(why, result.stderr)
        sound = archive(node("d", "directory"), node("d/f", "regular", data=b"f"),
                        node("d/g", "hardlink", target="d/f"))
        self.assertStatus(run("verify", self.write(sound)), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
