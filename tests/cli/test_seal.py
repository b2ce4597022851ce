"""The seal and signed archives: every head byte changed is found by list,
verify and extract; signatures made with keys from openssl genpkey; the
digests that list shows, checked by sha256sum -c."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from clitest import (HOOKED, SIGNING, SKORVA, TempDirTest, find_listing, inode_groups,
                     make_keys, run, run_hooked, sha256_listing)
from skorva_archive import archive, heads, node, records, seal_node


class Seal(TempDirTest):
    def make_tree(self):
        """One object of every kind a user can make, small enough that every
        head byte can be flipped in turn."""
        src = self.path("src")
        os.makedirs(os.path.join(src, "t", "hl"))
        for name, data in (("x1", b"one\n"), ("x2", b"two\n")):
            with open(os.path.join(src, "t", "hl", name), "wb") as f:
                f.write(data)
        os.link(os.path.join(src, "t", "hl", "x1"), os.path.join(src, "t", "hl", "y"))
        os.symlink("x1", os.path.join(src, "t", "hl", "s"))
        os.mkfifo(os.path.join(src, "t", "p"))
        for path in ("t/hl/x1", "t/hl/x2", "t/hl/s", "t/p", "t/hl", "t"):
            os.utime(os.path.join(src, path), (0, 1_700_000_000), follow_symlinks=False)
        return src

    def write(self, data, name="a.skv"):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def head_offsets(self, data):
        """Every offset of a head byte: the signature and each record but the
        contents of regular files, the seal or end node included."""
        offsets = list(range(7))
        for start, end, _, kind, fields in records(data, extensions=True):
            offsets += range(start, fields["data_at"] if kind == 0 else end)
        return offsets

    def test_a_changed_hard_link_target_is_caught(self):
        """A changed byte of a hard link's target gave the link the other
        file's contents, unnoticed."""
        src = self.make_tree()
        data = run("create", "-C", src, "-", "t").stdout
        at = data.index(b"t/hl/x1", data.index(b"t/hl/y"))
        changed = bytearray(data)
        changed[at + 6] = ord("2")
        path = self.write(bytes(changed))
        seal = (f"skorva: {path}: the records differ from the archive's seal: names, modes, "
                "owners, times or link targets were changed\n").encode()
        for command in ("list", "verify"):
            result = run(command, path)
            self.assertStatus(result, 1)
            self.assertEqual(result.stderr, seal)
        out = self.path("out")
        os.mkdir(out)
        result = run("extract", "-C", out, path)
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr, seal + f"skorva: {path}: nothing extracted\n".encode())
        self.assertEqual(os.listdir(out), [])
        # From a pipe the entries come first; the seal is checked at the end,
        # and the directories keep the modes and times they were made with.
        result = run("extract", "-C", out, "-", input=bytes(changed))
        self.assertStatus(result, 1)
        self.assertTrue(result.stderr.endswith(
            b"skorva: standard input: the entries extracted come from records that differ "
            b"from the archive's seal; directory modes and times were not set\n"), result.stderr)
        made = find_listing(out)
        self.assertEqual(find_listing(src)[b"t/hl"][1], 0o755)
        for name in (b"t", b"t/hl"):
            kind, mode, _, _, mtime, _, _ = made[name]
            self.assertEqual((kind, mode), ("d", 0o700), name)
            self.assertNotEqual(mtime, 1_700_000_000, name)

    def test_every_head_byte_flipped(self):
        """Each flip is damage of the archive, named as such (an entry's own
        complaint alone is not enough), and extraction from the file makes
        nothing."""
        src = self.make_tree()
        data = run("create", "-C", src, "-", "t").stdout
        reasons = (b"the records differ from the archive's seal: ", b"damaged seal: ",
                   b"damaged record ", b"damaged entry after ", b"damaged entry at ",
                   b"truncated archive: ", b"missing signature: ")
        for at in self.head_offsets(data):
            with self.subTest(at=at):
                changed = bytearray(data)
                changed[at] ^= 0x01
                path = self.write(bytes(changed))
                said = [f"skorva: {path}: ".encode() + why for why in reasons]
                for command in ("list", "verify"):
                    result = run(command, path)
                    self.assertStatus(result, 1)
                    lines = result.stderr.splitlines()
                    self.assertTrue(any(line.startswith(said_it) for line in lines
                                        for said_it in said), result.stderr)
                out = self.path(f"out-{at}")
                os.mkdir(out)
                result = run("extract", "-C", out, path)
                self.assertStatus(result, 1)
                self.assertTrue(result.stderr.startswith(tuple(said)), result.stderr)
                self.assertEqual(os.listdir(out), [])

    def test_plain_end_archive_as_before(self):
        """Without a seal, a changed head goes unnoticed as it did, contents
        damage is found as it was, and verify says what is not proven."""
        rec = [node("d", "directory", 0o755), node("d/f", "regular", data=b"hello")]
        data = archive(*rec)
        path = self.write(data)
        note = (f"skorva: {path}: note: the records are not sealed: names, modes, owners, "
                "times and link targets cannot be checked\n")
        out = self.path("plain-out")
        os.mkdir(out)
        # Every command that reads the records says once what they do not prove.
        for args in (["verify"], ["list"], ["list", "-l"], ["extract", "-C", out],
                     ["compare", "-C", out]):
            with self.subTest(args=args):
                result = run(*args, path)
                self.assertStatus(result, 0)
                self.assertEqual(result.stderr, note.encode())
        with open(os.path.join(out, "d", "f"), "rb") as f:
            self.assertEqual(f.read(), b"hello")
        os.mkdir(self.path("piped"))
        with open(path, "rb") as source:
            result = subprocess.run([SKORVA, "extract", "-C", self.path("piped"), "-"],
                                    stdin=source, capture_output=True)
        self.assertEqual((result.returncode, result.stderr),
                         (0, note.replace(path, "standard input").encode()))
        changed = bytearray(data)
        changed[data.index(b"hello")] ^= 1
        path = self.write(bytes(changed))
        result = run("verify", path)
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr, b"skorva: d/f: damaged entry: contents differ from "
                         b"their digest\n" + note.encode())

    def test_files_without_digest_are_counted(self):
        src = self.make_tree()
        path = self.path("none.skv")
        self.assertStatus(run("create", "--digest", "none", "-C", src, path, "t"), 0)
        result = run("verify", path)
        self.assertStatus(result, 0)
        self.assertEqual(result.stderr, f"skorva: {path}: 2 files carry no digest: their "
                         "contents are not checked\n".encode())
        listed = run("list", "-l", path).stdout.decode().splitlines()
        self.assertEqual([line.split()[4] for line in listed],
                         ["-", "-", "-", "none", "none", "-", "-"])

    def test_verify_verbose_ends_with_the_archive_digest(self):
        src = self.make_tree()
        path = self.path("a.skv")
        self.assertStatus(run("create", "-C", src, path, "t"), 0)
        result = run("verify", "-v", path)
        self.assertStatus(result, 0)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[:-1], ["t: sound", "t/hl: sound", "t/hl/s: sound",
                                      "t/hl/x1: sound", "t/hl/x2: sound", "t/hl/y: sound",
                                      "t/p: sound"])
        # The digest of the heads, worked out here with hashlib.
        with open(path, "rb") as f:
            data = f.read()
        body = data[:records(data)[-1][0]]
        self.assertEqual(lines[-1], "sha256:" + hashlib.sha256(heads(body)).hexdigest())


def flipped(data, at):
    """`data` with the lowest bit of its byte at `at` flipped."""
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def signed_archive_damage(data):
    """The ways to spoil an archive signed with a.pem that a check with a
    key must refuse: {what: (changed bytes, key to check with, words said)}."""
    seal_at = records(data)[-1][0]
    return {
        "another key": (data, "b.pub", b"the archive is signed by another key"),
        "a flipped byte of the signature": (flipped(data, len(data) - 40), "a.pub",
                                            b"signature is damaged"),
        "a flipped byte of a head": (flipped(data, 10), "a.pub",
                                     b"the records differ from the archive's seal"),
        "the seal cut off": (data[:seal_at], "a.pub", b"truncated archive"),
        "the seal replaced by the end node": (data[:seal_at] + bytes(18) + b"\xe0\x00\x07",
                                              "a.pub", b"the archive is not signed"),
    }


def signed_by(body, key):
    """`body` (the signature and records) sealed and signed with the private
    key in the PEM file `key`, by openssl: the archive a writer of any digest
    could sign."""
    message = key + ".message"
    with open(message, "wb") as f:
        f.write(records(body + seal_node(body))[-1][2])  # the unsigned seal record
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in",
                                message], capture_output=True, check=True).stdout
    public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                            capture_output=True, check=True).stdout[-32:]
    return body + seal_node(body, b"\x01" + public + signature)


class SigningAvailable(TempDirTest):
    def test_each_command_signs_exactly_where_the_build_can(self):
        """A build without libcrypto refuses every signing option before it
        reads anything; one with it reads the key."""
        refused = b"signing is not available: this build has no OpenSSL libcrypto\n"
        os.mkdir(self.path("t"))
        for args in (["create", "--sign", "/dev/null", "a.skv", "t"],
                     ["verify", "--key", "/dev/null", "/dev/null"],
                     ["extract", "--key", "/dev/null", "-C", self.tmp, "/dev/null"]):
            with self.subTest(command=args[0]):
                result = run(*args, cwd=self.tmp)
                self.assertStatus(result, 2)
                if SIGNING:
                    self.assertIn(b"/dev/null: not an Ed25519 p", result.stderr)
                else:
                    self.assertEqual(result.stderr, b"skorva: /dev/null: " + refused)
        self.assertFalse(os.path.exists(self.path("a.skv")))


class CryptoLibraryFailure(TempDirTest):
    def test_a_library_that_cannot_digest_is_named(self):
        """libcrypto configured with no provider that can digest: each
        command says so in libcrypto's words, not as memory it lacked (a
        libmd build does not read the configuration)."""
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(archive(node("f", "regular", data=b"x")))
        config = self.path("openssl.cnf")
        with open(config, "w") as f:
            f.write("openssl_conf = init\n[init]\nproviders = providers\n"
                    "[providers]\nnull = null\n[null]\nactivate = 1\n")
        os.mkdir(self.path("out"))
        made = self.path("made.skv")
        for args, status in ((["verify", path], 1), (["list", path], 1),
                             (["extract", "-C", self.path("out"), path], 1),
                             (["extract", "-O", path], 1),
                             (["create", "-C", self.tmp, made, "out"], 2)):
            with self.subTest(args=args):
                result = subprocess.run([SKORVA, *args], capture_output=True,
                                        env=dict(os.environ, OPENSSL_CONF=config))
                if not SIGNING:
                    self.assertStatus(result, 0)
                    continue
                self.assertStatus(result, status)
                label = made if args[0] == "create" else path
                self.assertRegex(result.stderr.decode(), f"^skorva: {label}: libcrypto cannot "
                                 "digest SHA256: error:[0-9A-F]+:.*unsupported\n$")
        self.assertEqual(os.path.exists(made), not SIGNING)


class Signing(TempDirTest):
    def setUp(self):
        super().setUp()
        make_keys(self)
        self.src = self.path("src")
        os.makedirs(os.path.join(self.src, "t"))
        with open(os.path.join(self.src, "t", "f"), "wb") as f:
            f.write(b"signed contents\n" * 100)
        os.symlink("f", os.path.join(self.src, "t", "l"))

    def signed(self):
        path = self.path("s.skv")
        result = run("create", "--sign", self.path("a.pem"), "-C", self.src, path, "t")
        self.assertStatus(result, 0)
        with open(path, "rb") as f:
            return path, f.read()

    def write(self, data):
        path = self.path("changed.skv")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_round_trip_and_each_refusal(self):
        path, data = self.signed()
        good = run("verify", "--key", self.path("a.pub"), path)
        self.assertStatus(good, 0)
        self.assertEqual(good.stderr, b"")
        noted = run("verify", path)
        self.assertStatus(noted, 0)
        self.assertIn(b"signature is not checked", noted.stderr)
        out = self.path("out")
        os.mkdir(out)
        self.assertStatus(run("extract", "--key", self.path("a.pub"), "-C", out, path), 0)
        with open(os.path.join(out, "t", "f"), "rb") as f:
            self.assertEqual(f.read(), b"signed contents\n" * 100)

        contents_at = records(data)[1][4]["data_at"]
        cases = signed_archive_damage(data)
        cases["a flipped byte of the contents"] = (
            flipped(data, contents_at), "a.pub",
            b"t/f: damaged entry: contents differ from their digest")
        for what, (changed, key, why) in cases.items():
            with self.subTest(what=what):
                changed_path = self.write(changed)
                result = run("verify", "--key", self.path(key), changed_path)
                self.assertStatus(result, 1)
                self.assertIn(why, result.stderr)
                if what == "a flipped byte of the signature":  # damage, whoever checks
                    result = run("verify", changed_path)
                    self.assertStatus(result, 1)
                    self.assertIn(why, result.stderr)
                out = self.path(f"out-{what}")
                os.mkdir(out)
                result = run("extract", "--key", self.path(key), "-C", out, changed_path)
                self.assertStatus(result, 1)
                # Damaged contents are the one damage that the seal leaves to
                # the file's digest: the proven entries are made, the file not.
                made = find_listing(out)
                self.assertEqual(sorted(made), [b"t", b"t/l"] if "contents" in what else [])

    def test_what_a_seal_proves_is_said(self):
        """A signature not checked, and a seal without one, are noted: the
        latter proves nothing against whoever could rewrite the archive."""
        path, _ = self.signed()
        unsigned = self.path("u.skv")
        self.assertStatus(run("create", "-C", self.src, unsigned, "t"), 0)
        signed_note = (f"skorva: {path}: note: the archive is signed; its signature is not "
                       "checked without --key PUB\n").encode()
        unsigned_note = (f"skorva: {unsigned}: note: the archive is sealed but not signed: the "
                         "seal proves it against damage, not against whoever could rewrite "
                         "it\n").encode()
        for args, said in ((["verify", path], signed_note), (["verify", "-v", path], signed_note),
                           (["verify", unsigned], b""), (["verify", "-v", unsigned], unsigned_note),
                           (["verify", "-v", "--key", self.path("a.pub"), path], b"")):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual((result.returncode, result.stderr), (0, said))

    def test_contents_under_another_digest_are_not_covered(self):
        """A signed archive whose files carry another digest than SHA-256:
        the signature proves those digests, which others can match (or none),
        so under --key each such file is refused, the others are not."""
        body = (archive(node("t", "directory", 0o755), node("t/good", "regular", data=b"g"))[:-21])
        for digest in ("md5", "sha1", "none"):
            with self.subTest(digest=digest):
                data = signed_by(body + node("t/weak", "regular", data=b"w", digest=digest) +
                                 node("t/z", "softlink", 0o777, target="good"),
                                 self.path("a.pem"))
                path = self.write(data)
                why = b"skorva: t/weak: the signature does not cover its contents\n"
                result = run("verify", "-v", "--key", self.path("a.pub"), path)
                self.assertStatus(result, 1)
                self.assertTrue(result.stderr.startswith(why), result.stderr)
                self.assertIn(b"t/weak: not covered by the signature\n", result.stdout)
                self.assertIn(b"t/good: sound\n", result.stdout)
                self.assertStatus(run("verify", path), 0)  # sound, and not signed for anyone
                for source in ("file", "pipe"):
                    out = self.path(f"out-{digest}-{source}")
                    os.mkdir(out)
                    result = run("extract", "--key", self.path("a.pub"), "-C", out,
                                 path if source == "file" else "-",
                                 input=data if source == "pipe" else None)
                    self.assertEqual((result.returncode, result.stderr), (1, why))
                    self.assertEqual(sorted(find_listing(out)), [b"t", b"t/good", b"t/z"])
                result = run("extract", "-O", "--key", self.path("a.pub"), path)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"g", why))

    def test_to_stdout_with_a_key_reads_a_file_twice(self):
        path, data = self.signed()
        result = run("extract", "-O", "--key", self.path("a.pub"), path)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"signed contents\n" * 100, b""))
        result = run("extract", "-O", "--key", self.path("a.pub"), "-", input=data)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (2, b"", b"skorva: standard input: --key with -O needs an archive that "
                          b"can be read twice (a file, not a pipe): nothing extracted\n"))

    def test_streamed_through_a_pipe_and_zstd(self):
        create = subprocess.Popen([SKORVA, "create", "--sign", self.path("a.pem"), "--zstd",
                                   "-C", self.src, "-", "t"], stdout=subprocess.PIPE)
        result = subprocess.run([SKORVA, "verify", "--key", self.path("a.pub"), "-"],
                                stdin=create.stdout, capture_output=True)
        create.stdout.close()
        self.assertEqual(create.wait(), 0)
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_weak_digests_and_wrong_keys_are_refused(self):
        for args, why in (
                (["--digest", "md5"], b"--sign: needs --digest sha256"),
                (["--digest", "sha1"], b"--sign: needs --digest sha256"),
                (["--digest", "none"], b"--sign: needs --digest sha256")):
            with self.subTest(args=args):
                result = run("create", "--sign", self.path("a.pem"), *args, self.path("x.skv"),
                             self.src)
                self.assertStatus(result, 2)
                self.assertIn(why, result.stderr)
        result = run("create", "--sign", self.path("a.pub"), self.path("x.skv"), self.src)
        self.assertStatus(result, 2)
        self.assertIn(b"signing needs the private key", result.stderr)
        self.assertFalse(os.path.exists(self.path("x.skv")))
        path, _ = self.signed()
        result = run("verify", "--key", self.path("src"), path)
        self.assertStatus(result, 2)


def tree_state(root):
    """What `root` holds, for a before-and-after comparison: every name with
    its kind, mode, owner, times and target (directories without their time,
    which the names made and removed in them change), the files' sums and the
    names that share an inode."""
    listing = {name: fields[:4] + (None if fields[0] == "d" else fields[4],) + fields[5:]
               for name, fields in find_listing(root).items()}
    return listing, sha256_listing(root), inode_groups(root)


class SignedFromAPipe(TempDirTest):
    """extract --key from a pipe: entries wait under their temporaries until
    the seal and its signature have checked at the end; then the tree is the
    one a file gives, and otherwise DIR is as it was."""
    labels = ("unit", "tsan")  # --jobs drives the threads

    def setUp(self):
        super().setUp()
        make_keys(self)
        # Every kind, and files on each path: held small, a temporary, the
        # digest on its own thread, and too big to hand to a worker.
        t = self.path("src", "t")
        os.makedirs(os.path.join(t, "sub", "deeper"))
        files = {"f": b"signed contents\n" * 100, "empty": b"", "medium": bytes(range(256)) * 800,
                 "big": b"B" * (9 << 20), "sub/x": b"x", "sub/deeper/y": b"y" * 70000}
        for name, data in files.items():
            with open(os.path.join(t, name), "wb") as f:
                f.write(data)
        os.link(os.path.join(t, "f"), os.path.join(t, "hl"))
        os.link(os.path.join(t, "big"), os.path.join(t, "sub", "big-link"))
        os.symlink("f", os.path.join(t, "l"))
        os.mkfifo(os.path.join(t, "p"))
        self.archive = self.path("s.skv")
        self.assertStatus(run("create", "--sign", self.path("a.pem"), "-C", self.path("src"),
                              self.archive, "t"), 0)
        with open(self.archive, "rb") as f:
            self.data = f.read()

    def prepared(self, name):
        """A DIR that already holds a file the archive replaces, a file where
        it has a directory, and a file it does not name."""
        out = self.path(name)
        os.makedirs(os.path.join(out, "t"))
        for rel, data in (("t/f", b"old"), ("t/sub", b"a file, not yet a directory"),
                          ("kept", b"not named")):
            with open(os.path.join(out, rel), "wb") as f:
                f.write(data)
            os.utime(os.path.join(out, rel), (1e9, 1e9))
        return out

    def extract(self, data, out, *options, key="a.pub", zstd=False):
        if zstd:
            data = subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                                  check=True).stdout
            unzstd = subprocess.Popen(["zstd", "-q", "-dc"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE)
            threading.Thread(target=lambda: (unzstd.stdin.write(data), unzstd.stdin.close()),
                             daemon=True).start()
            result = subprocess.run([SKORVA, "extract", *options, "--key", self.path(key),
                                     "-C", out, "-"], stdin=unzstd.stdout, capture_output=True,
                                    timeout=300)
            unzstd.stdout.close()
            unzstd.wait()
            return result
        return subprocess.run([SKORVA, "extract", *options, "--key", self.path(key), "-C", out,
                               "-"], input=data, capture_output=True, timeout=300)

    def test_a_proven_archive_gives_the_tree_a_file_gives(self):
        expected = self.prepared("from-file")
        self.assertStatus(run("extract", "--key", self.path("a.pub"), "-C", expected,
                              self.archive), 0)
        want = tree_state(expected)
        self.assertEqual(want[1][b"t/f"], want[1][b"t/hl"])
        for jobs in ("1", "4"):
            for zstd in (False, True):
                with self.subTest(jobs=jobs, zstd=zstd):
                    out = self.prepared(f"out-{jobs}-{zstd}")
                    result = self.extract(self.data, out, "--jobs", jobs, zstd=zstd)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(tree_state(out), want)

    def test_anything_unproven_leaves_dir_as_it_was(self):
        cases = signed_archive_damage(self.data)
        before = tree_state(self.prepared("before"))
        for what, (changed, key, why) in cases.items():
            for jobs in ("1", "4"):
                with self.subTest(what=what, jobs=jobs):
                    out = self.prepared(f"out-{len(os.listdir(self.tmp))}")
                    result = self.extract(changed, out, "--jobs", jobs, key=key)
                    self.assertStatus(result, 1)
                    self.assertIn(why, result.stderr)
                    self.assertTrue(result.stderr.endswith(b"standard input: nothing extracted\n"),
                                    result.stderr)
                    self.assertEqual(tree_state(out), before)

    def test_damaged_contents_fail_that_file_alone_as_from_a_file(self):
        """The seal and signature prove every head; a file whose contents
        differ from their digest is not made, from a pipe as from a file."""
        at = next(fields["data_at"] for _, _, name, kind, fields in records(self.data)
                  if name == b"t/medium")
        changed = flipped(self.data, at)
        path = self.path("changed.skv")
        with open(path, "wb") as f:
            f.write(changed)
        # What DIR must hold: the source tree but t/medium, beside the file
        # the archive does not name.
        listing, sums, groups = tree_state(self.path("src"))
        kept = tree_state(self.prepared("before"))
        del listing[b"t/medium"], sums[b"t/medium"]
        listing[b"kept"], sums[b"kept"] = kept[0][b"kept"], kept[1][b"kept"]
        want = (listing, sums, groups)
        why = b"skorva: t/medium: damaged entry: contents differ from their digest\n"
        for source in ("file", "pipe"):
            for jobs in ("1", "4"):
                with self.subTest(source=source, jobs=jobs):
                    out = self.prepared(f"out-{source}-{jobs}")
                    if source == "file":
                        result = run("extract", "--jobs", jobs, "--key", self.path("a.pub"),
                                     "-C", out, path)
                    else:
                        result = self.extract(changed, out, "--jobs", jobs)
                    self.assertEqual((result.returncode, result.stderr), (1, why))
                    self.assertEqual(tree_state(out), want)


class Digests(TempDirTest):
    def test_sha256sum_checks_an_extracted_tree(self):
        src = os.path.join(self.tmp, "src")
        names = ["plain", "with space", "new\nline", "back\\slash", "both\\and\nmore", "cr\rx"]
        os.makedirs(os.path.join(src, "t"))
        for i, name in enumerate(names):
            with open(os.path.join(src, "t", name), "wb") as f:
                f.write(bytes([i]) * (i * 100))
        os.link(os.path.join(src, "t", "plain"), os.path.join(src, "t", "linked"))
        archive_path = os.path.join(self.tmp, "a.skv")
        self.assertStatus(run("create", "-C", src, archive_path, "t"), 0)
        listed = run("list", "--digests", archive_path)
        self.assertStatus(listed, 0)
        sums = os.path.join(self.tmp, "sums")
        with open(sums, "wb") as f:
            f.write(listed.stdout)
        self.assertEqual(len(listed.stdout.split(b"\n")) - 1, len(names) + 1)
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        self.assertStatus(run("extract", "-C", out, archive_path), 0)
        check = subprocess.run(["sha256sum", "-c", "--strict", sums], cwd=out,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # A changed file is found by the standard tool.
        with open(os.path.join(out, "t", "new\nline"), "ab") as f:
            f.write(b"!")
        check = subprocess.run(["sha256sum", "-c", sums], cwd=out, capture_output=True)
        self.assertEqual(check.returncode, 1)

    def test_each_algorithm_for_its_tool(self):
        src = os.path.join(self.tmp, "src")
        os.makedirs(src)
        with open(os.path.join(src, "f"), "wb") as f:
            f.write(b"data")
        for digest, tool in (("md5", "md5sum"), ("sha1", "sha1sum"), ("sha256", "sha256sum")):
            with self.subTest(digest=digest):
                a = os.path.join(self.tmp, f"{digest}.skv")
                self.assertStatus(run("create", "--digest", digest, "-C", src, a, "f"), 0)
                want = subprocess.run([tool, "f"], cwd=src, capture_output=True,
                                      check=True).stdout
                self.assertEqual(run("list", "--digests", a).stdout, want)


class ManyHeads(TempDirTest):
    """An archive whose heads fill many of the reader's batches, so that
    the seal's digest runs beside the reading: the same digest, and a
    changed head found wherever it lies."""
    labels = ("unit", "tsan")  # the heads are digested on a thread of their own

    @classmethod
    def setUpClass(cls):
        # About 1.5 MB of heads: 6,000 names of some 200 bytes, with a few
        # files that hold contents between them.
        cls.src = tempfile.mkdtemp(prefix="skorva-test-")
        for d in range(3):
            os.makedirs(os.path.join(cls.src, "t", f"d{d}"))
            for i in range(2000):
                name = os.path.join(cls.src, "t", f"d{d}", f"{i:05d}-" + "n" * 190)
                with open(name, "wb") as f:
                    f.write(b"contents %d\n" % i if i % 100 == 0 else b"")
        cls.data = run("create", "-C", cls.src, "-", "t").stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.src)

    def test_the_archive_digest_is_that_of_its_heads(self):
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(self.data)
        result = run("verify", "-v", path)
        self.assertStatus(result, 0)
        covered = heads(self.data[:records(self.data)[-1][0]])
        self.assertGreater(len(covered), 1_000_000)
        last = result.stdout.decode().splitlines()[-1]
        self.assertEqual(last, "sha256:" + hashlib.sha256(covered).hexdigest())

    def test_a_changed_head_is_found_wherever_it_lies(self):
        recs = records(self.data)
        # A name in the first batch, a mode word in the middle, the last
        # entry's name just before the seal.
        middle = recs[3000]
        where = {"first": recs[10][0] + 2 + 100, "middle": middle[0] + 2 + len(middle[2]) + 16,
                 "last": recs[-2][0] + 2 + 100}
        seal = "the records differ from the archive's seal"
        for what, at in where.items():
            with self.subTest(what):
                changed = bytearray(self.data)
                changed[at] ^= 0x01
                path = self.path(f"{what}.skv")
                with open(path, "wb") as f:
                    f.write(changed)
                for args, given in ((("list", path), None), (("verify", path), None),
                                    (("list", "-"), changed), (("verify", "-"), changed)):
                    result = run(*args, input=given)
                    self.assertStatus(result, 1)
                    self.assertIn(seal, result.stderr.decode())
                out = self.path(f"out-{what}")
                os.mkdir(out)
                result = run("extract", "-C", out, path)
                self.assertStatus(result, 1)
                self.assertIn(seal, result.stderr.decode())
                self.assertEqual(os.listdir(out), [])


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class RewrittenWhileRead(TempDirTest):
    """Whoever can write the archive file rewrites it while extract reads it
    (through the test build's hook): between the reading that checks the seal
    and the one that extracts, or once the first entry is made. The rewrite
    keeps every byte but the last record, which becomes a set-user-ID file of
    root's with new contents and their SHA-256, and an unsigned seal worked
    out afresh over the heads. The first megabytes are a file, so that the
    rewritten end is still to be read when the first entry is made."""
    labels = ("unit", "tsan")  # --jobs drives the threads

    def setUp(self):
        super().setUp()
        make_keys(self)
        t = self.path("src", "t")
        os.makedirs(os.path.join(t, "d"))
        with open(os.path.join(t, "a-big"), "wb") as f:
            f.write(bytes(range(256)) * (8 << 10))
        with open(os.path.join(t, "d", "z"), "wb") as f:
            f.write(b"harmless\n")
        os.chmod(os.path.join(t, "d"), 0o750)

    def archives(self, *sign):
        """The archive as made (signed with `sign`), and as its writer rewrote it."""
        path = self.path("a.skv")
        self.assertStatus(run("create", *sign, "-C", self.path("src"), path, "t"), 0)
        with open(path, "rb") as f:
            data = f.read()
        recs = records(data)
        self.assertEqual(recs[-2][2], b"t/d/z")
        body = data[:recs[-2][0]] + node("t/d/z", "regular", 0o4755, uid=0, gid=0,
                                          data=b"#!/bin/sh\necho owned\n")
        rewritten = self.path("rewritten.skv")
        with open(rewritten, "wb") as f:
            f.write(body + seal_node(body))
        return path, rewritten

    # Where the rewrite happens: the hook's point and the name it waits for.
    moments = {"between the readings": ("rewound", None), "after the first entry": ("extracting", "t")}

    def test_with_a_key_nothing_of_it_is_extracted(self):
        path, rewritten = self.archives("--sign", self.path("a.pem"))
        for moment, (point, name) in self.moments.items():
            for jobs in ("1", "4"):
                with self.subTest(moment=moment, jobs=jobs):
                    shutil.copy(self.path("a.skv"), self.path("b.skv"))
                    victim = self.path("b.skv")
                    out = self.path(f"out-{point}-{jobs}")
                    os.mkdir(out)
                    result = run_hooked("extract", "--jobs", jobs, "--key", self.path("a.pub"),
                                        "-C", out, victim, point=point, name=name or victim,
                                        action=f"rewrite:{rewritten}|{victim}")
                    self.assertStatus(result, 1)
                    self.assertNotIn(b"test hook", result.stderr)
                    self.assertTrue(result.stderr.endswith(
                        f"skorva: {victim}: nothing extracted\n".encode()), result.stderr)
                    self.assertEqual(os.listdir(out), [])

    def test_with_a_key_and_to_stdout_no_changed_contents_are_written(self):
        """-O writes as it reads: each file's head must be the one the first
        reading proved at its place, so the first file is written whole and
        the rewritten one not at all."""
        path, rewritten = self.archives("--sign", self.path("a.pem"))
        with open(self.path("src", "t", "a-big"), "rb") as f:
            first = f.read()
        moments = {"between the readings": ("rewound", None),
                   "while the first file is written": ("extracting", "t/a-big")}
        for moment, (point, name) in moments.items():
            with self.subTest(moment=moment):
                shutil.copy(path, self.path("b.skv"))
                victim = self.path("b.skv")
                result = run_hooked("extract", "-O", "--key", self.path("a.pub"), victim,
                                    point=point, name=name or victim,
                                    action=f"rewrite:{rewritten}|{victim}")
                self.assertStatus(result, 1)
                self.assertTrue(result.stdout == first, len(result.stdout))
                self.assertEqual(result.stderr, f"skorva: {victim}: the archive changed while "
                                 "it was read: its second reading differs from the first, "
                                 "which the seal proved\n".encode())

    def test_without_a_key_a_seal_changed_between_the_readings_is_damage(self):
        path, rewritten = self.archives()
        out = self.path("out")
        os.mkdir(out)
        result = run_hooked("extract", "-C", out, path, point="rewound", name=path,
                            action=f"rewrite:{rewritten}|{path}")
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr, (
            f"skorva: {path}: the archive changed while it was read: its second reading differs "
            "from the first, which the seal proved\n"
            f"skorva: {path}: the entries extracted come from records that differ from the "
            "archive's seal; directory modes and times were not set\n").encode())
        self.assertEqual(find_listing(out)[b"t/d"][1], 0o700)  # not the 0750 stored
