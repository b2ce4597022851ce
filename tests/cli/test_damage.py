"""Damaged and truncated archives: verify and extract report them and exit
1, and nothing damaged is extracted."""
import os

from clitest import TempDirTest, run
from skorva_archive import KINDS, SIGNATURE, archive, node, records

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
        self.by_name = {r[2].decode(): r for r in self.records}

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

    def test_flipped_content_and_digest_bytes(self):
        b = self.by_name["t/b"][4]
        for what, offset in (("content", b["data_at"] + 17), ("digest", b["digest_at"] + 5)):
            with self.subTest(what=what):
                data = bytearray(self.data)
                data[offset] ^= 0x20
                path = self.write(bytes(data), f"{what}.skv")
                result = run("verify", path)
                self.assertStatus(result, 1)
                self.assertEqual(result.stderr,
                                 b"skorva: t/b: damaged entry: contents differ from their digest\n")
                # The record was read whole: what follows it is still read.
                result, out = self.extract(path, f"out-{what}")
                self.assertStatus(result, 1)
                self.assertIn(b"t/b: damaged entry", result.stderr)
                self.assertExtractedExactly(out, ["t/a", "t/c"])
                self.assertTrue(os.path.islink(os.path.join(out, "t/l")))
                listed = run("list", path)
                self.assertStatus(listed, 1)
                self.assertEqual(listed.stdout, b"t\nt/a\nt/b\nt/c\nt/l\n")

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
        self.assertExtractedExactly(out, ["t/a"])

    def test_cut_at_every_offset(self):
        boundaries = {r[0] for r in self.records} | {len(self.data)}
        ends = {r[2].decode(): r[1] for r in self.records}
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
                result, out = self.extract(path, f"out-{cut}")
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
