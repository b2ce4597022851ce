"""skorva compare: a tree of every kind of entry, extracted, matches its
archive exactly; one change of each field gives exactly one line; lines come
in archive order for every --jobs; symbolic links on disk are not followed;
the archive's own contents are checked against their digests and compared
with the disk byte for byte (--digests-only: the disk against the digests)."""
import os
import resource
import shutil
import stat
import subprocess
import time
import unittest

from clitest import IS_ROOT, SKORVA, TempDirTest, run
from skorva_archive import archive, checksum, node, records, sealed

WHEN = 1_600_000_000
HOOKED = os.environ.get("SKORVA_HOOKED")


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class Compare(TempDirTest):
    labels = ("unit", "tsan")
    def setUp(self):
        super().setUp()
        t = self.path("src", "t")
        os.makedirs(os.path.join(t, "d", "e"))
        files = {"f": b"hello", "empty": b"", "d/x": b"x" * 1000,
                 "d/e/big": os.urandom(3 << 20)}
        for name, data in files.items():
            with open(os.path.join(t, name), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(t, "d", "x"), 0o751)
        os.link(os.path.join(t, "f"), os.path.join(t, "h"))
        os.symlink("f", os.path.join(t, "l"))
        os.mkfifo(os.path.join(t, "p"))
        if IS_ROOT:
            os.mknod(os.path.join(t, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.mknod(os.path.join(t, "blk"), 0o660 | stat.S_IFBLK, os.makedev(7, 200))
        for dirpath, dirnames, filenames in os.walk(t, topdown=False):
            for n in filenames + dirnames:
                os.utime(os.path.join(dirpath, n), (WHEN, WHEN), follow_symlinks=False)
        os.utime(t, (WHEN, WHEN))
        self.archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", self.path("src"), self.archive, "t"), 0)

    def fresh(self):
        """A new extraction of the archive; its directory."""
        out = self.path("out")
        if os.path.exists(out):
            shutil.rmtree(out)
        os.mkdir(out)
        self.assertStatus(run("extract", "-C", out, self.archive), 0)
        return out

    def compare(self, out, *args):
        return run("compare", "-C", out, *args, self.archive)

    def test_an_extraction_matches_exactly(self):
        out = self.fresh()
        for jobs in ("1", "4"):
            result = self.compare(out, "-j", jobs)
            self.assertStatus(result, 0)
            self.assertEqual((result.stdout, result.stderr), (b"", b""))
        # The tree it was made from matches as well.
        self.assertStatus(self.compare(self.path("src")), 0)

    def test_one_change_of_each_field(self):
        def chmod(o):
            os.chmod(os.path.join(o, "t/f"), 0o600)

        def chown(o):
            os.lchown(os.path.join(o, "t/f"), 1234, -1)

        def chgrp(o):
            os.lchown(os.path.join(o, "t/d/x"), -1, 4321)

        def touch(o):
            os.utime(os.path.join(o, "t/d"), (WHEN, WHEN + 61))

        def append(o):
            with open(os.path.join(o, "t/d/x"), "ab") as f:
                f.write(b"y")

        def overwrite(o, name="t/d/x", at=500):
            # The byte there flipped: a fixed one may be what a random file holds.
            with open(os.path.join(o, name), "r+b") as f:
                f.seek(at)
                byte = f.read(1)
                f.seek(at)
                f.write(bytes([byte[0] ^ 0x20]))

        def relink(o):
            os.unlink(os.path.join(o, "t/l"))
            os.symlink("g", os.path.join(o, "t/l"))

        def break_link(o):
            os.unlink(os.path.join(o, "t/h"))
            shutil.copy(os.path.join(o, "t/f"), os.path.join(o, "t/h"))

        def pipe_to_file(o):
            os.unlink(os.path.join(o, "t/p"))
            open(os.path.join(o, "t/p"), "w").close()

        def remove(o):
            os.unlink(os.path.join(o, "t/p"))

        def remove_dir(o):
            shutil.rmtree(os.path.join(o, "t/d/e"))

        def file_for_dir(o):
            shutil.rmtree(os.path.join(o, "t/d/e"))
            with open(os.path.join(o, "t/d/e"), "wb"):
                pass

        def other_device(o):
            os.unlink(os.path.join(o, "t/null"))
            os.mknod(os.path.join(o, "t/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))

        cases = [
            ("mode", chmod, [], ["t/f: mode differs (archive 0644, disk 0600)",
                                 "t/h: mode differs (archive 0644, disk 0600)"]),
            ("owner", chown, [], ["t/f: owner differs (archive 0, disk 1234)",
                                  "t/h: owner differs (archive 0, disk 1234)"]),
            ("group", chgrp, [], ["t/d/x: group differs (archive 0, disk 4321)"]),
            ("mtime", touch, [], [f"t/d: mtime differs (archive {iso(WHEN)}, "
                                  f"disk {iso(WHEN + 61)})"]),
            ("size", append, [], ["t/d/x: size differs (archive 1000, disk 1001)"]),
            ("contents", overwrite, [], ["t/d/x: contents differ"]),
            ("big contents", lambda o: overwrite(o, "t/d/e/big", 2 << 20), [],
             ["t/d/e/big: contents differ"]),
            ("target", relink, [], ["t/l: target differs (archive f, disk g)"]),
            ("link", break_link, [], ["t/h: link differs (archive link to t/f, disk another "
                                      "object than t/f)"]),
            ("kind", pipe_to_file, [], ["t/p: kind differs (archive named pipe, disk regular "
                                        "file)"]),
            ("missing", remove, [], ["t/p: missing on disk"]),
            ("missing tree", remove_dir, [], ["t/d/e: missing on disk",
                                              "t/d/e/big: missing on disk"]),
            ("file for a directory", file_for_dir, [],
             ["t/d/e: kind differs (archive directory, disk regular file)",
              "t/d/e/big: missing on disk"]),
            ("device", other_device, [], ["t/null: device differs (archive 1,3, disk 1,5)"]),
            ("ignored mode", chmod, ["--ignore", "mode"], []),
            ("ignored owner", chown, ["--ignore", "owner,group"], []),
            ("ignored mtime", touch, ["--ignore=mtime"], []),
            ("ignored, and more", chmod, ["--ignore", "owner,group,mtime"],
             ["t/f: mode differs (archive 0644, disk 0600)",
              "t/h: mode differs (archive 0644, disk 0600)"]),
        ]
        for what, change, options, lines in cases:
            if not IS_ROOT and what in ("owner", "group", "device", "ignored owner"):
                continue
            with self.subTest(what=what):
                out = self.fresh()
                # Only the field at stake changes: times of the object and
                # its directory are put back after the change.
                times = {p: os.lstat(os.path.join(out, p)).st_mtime_ns
                         for p in ("t", "t/d", "t/d/e", "t/f", "t/d/x", "t/d/e/big", "t/l", "t/h",
                                   "t/p", "t/null")
                         if os.path.lexists(os.path.join(out, p))}
                change(out)
                if what not in ("mtime", "ignored mtime"):
                    for p, ns in times.items():
                        if os.path.lexists(os.path.join(out, p)):
                            os.utime(os.path.join(out, p), ns=(ns, ns), follow_symlinks=False)
                for jobs in ("1", "3"):
                    result = self.compare(out, "-j", jobs, *options)
                    self.assertEqual(result.stdout.decode().split("\n")[:-1], lines)
                    self.assertEqual(result.stderr, b"")
                    self.assertStatus(result, 1 if lines else 0)

    def test_names_select_and_pipes_read_alike(self):
        out = self.fresh()
        os.chmod(os.path.join(out, "t/d/x"), 0o600)
        os.unlink(os.path.join(out, "t/p"))
        os.utime(os.path.join(out, "t"), (WHEN, WHEN))
        result = run("compare", "-C", out, self.archive, "t/d", "*/p", "nothing")
        self.assertEqual(result.stdout.decode(), "t/d/x: mode differs (archive 0751, disk 0600)\n"
                                                 "t/p: missing on disk\n")
        self.assertEqual(result.stderr, b"skorva: nothing: not found in archive\n")
        self.assertStatus(result, 1)
        whole = run("compare", "-C", out, self.archive)
        with open(self.archive, "rb") as f:
            piped = subprocess.run([SKORVA, "compare", "-C", out, "-"], stdin=f,
                                   capture_output=True)
        zstd = run("create", "--zstd", "-C", self.path("src"), self.path("a.skv.zst"), "t")
        self.assertStatus(zstd, 0)
        compressed = run("compare", "-C", out, self.path("a.skv.zst"))
        self.assertEqual(piped.stdout, whole.stdout)
        self.assertEqual(compressed.stdout, whole.stdout)
        self.assertEqual(whole.stdout.count(b"\n"), 2)

    def test_disk_is_digested_with_the_entrys_algorithm(self):
        """Contents are known by their digest, whatever algorithm was stored;
        an entry without one is compared byte by byte, also by the
        digest-only check."""
        disk = self.path("disk")
        os.mkdir(disk)
        with open(os.path.join(disk, "f"), "wb") as f:
            f.write(b"on disk")
        os.utime(os.path.join(disk, "f"), (0, 0))
        for digest in ("md5", "sha1", "sha256", "none"):
            for stored, differs in ((b"on disk", False), (b"on dusk", True)):
                with self.subTest(digest=digest, stored=stored):
                    path = self.path("one.skv")
                    with open(path, "wb") as f:
                        f.write(archive(node("f", "regular", 0o644, uid=os.geteuid(),
                                             gid=os.getegid(), data=stored, digest=digest)))
                    for options in ([], ["--digests-only"]):
                        result = run("compare", *options, "-C", disk, path)
                        self.assertEqual(result.stdout,
                                         b"f: contents differ\n" if differs else b"")
                        self.assertStatus(result, 1 if differs else 0)
        # Archived bytes that differ from their digest, whose digest the disk
        # file matches: the archive is damaged, the disk file is the original.
        record = bytearray(node("f", "regular", 0o644, uid=os.geteuid(), gid=os.getegid(),
                                data=b"on dusk"))
        digest = checksum("sha256", b"on disk")
        record[-7 - len(digest):-7] = digest
        path = self.path("skip.skv")
        with open(path, "wb") as f:
            f.write(archive(bytes(record)))
        result = run("compare", "-C", disk, path)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"skorva: f: damaged entry: contents differ from their digest\n",
                      result.stderr)
        self.assertStatus(result, 1)
        self.assertStatus(run("verify", path), 1)
        # Only the digest-only check takes them for a match.
        self.assertStatus(run("compare", "--digests-only", "-C", disk, path), 0)

    def test_symbolic_links_on_disk_are_not_followed(self):
        out = self.fresh()
        # t/d becomes a link to an identical copy elsewhere.
        shutil.move(os.path.join(out, "t/d"), self.path("elsewhere"))
        os.symlink(self.path("elsewhere"), os.path.join(out, "t/d"))
        os.utime(os.path.join(out, "t"), (WHEN, WHEN))
        result = self.compare(out, "--ignore", "mtime")
        lines = result.stdout.decode().split("\n")[:-1]
        self.assertEqual(lines[0], "t/d: kind differs (archive directory, disk symbolic link)")
        for name in ("t/d/e", "t/d/e/big", "t/d/x"):
            self.assertIn(f"{name}: cannot compare: refusing to follow the symbolic link "
                          "'t/d'", lines)
        self.assertEqual(len(lines), 4, lines)
        self.assertStatus(result, 1)
        # A link in the place of a file is a kind that differs, never read through.
        out = self.fresh()
        os.unlink(os.path.join(out, "t/f"))
        os.symlink(self.path("src/t/f"), os.path.join(out, "t/f"))
        result = run("compare", "-C", out, "--ignore", "mtime", self.archive, "t/f")
        self.assertEqual(result.stdout,
                         b"t/f: kind differs (archive regular file, disk symbolic link)\n")

    def test_many_files_across_directories(self):
        # More files than are handed ahead at once, in directories entered,
        # left and re-entered in archive order: every change is found, in
        # archive order, for one worker and for several.
        src = self.path("many")
        names = []
        for d in ("a", "a/b", "a/b/c", "a/z", "m", "m/n"):
            os.makedirs(os.path.join(src, "w", d), exist_ok=True)
            for i in range(40):
                name = f"w/{d}/f{i:02}"
                with open(os.path.join(src, name), "wb") as f:
                    f.write(os.urandom((i * 97) % 3000))
                names.append(name)
        path = self.path("many.skv")
        self.assertStatus(run("create", "-C", src, path, "w"), 0)
        order = run("list", path).stdout.decode().split("\n")
        expected = {}
        for k, name in enumerate(names):
            full = os.path.join(src, name)
            if k % 11 == 3:
                os.unlink(full)
                expected[name] = f"{name}: missing on disk"
            elif k % 7 == 2 and os.path.getsize(full) > 0:
                with open(full, "r+b") as f:
                    byte = f.read(1)
                    f.seek(0)
                    f.write(bytes([byte[0] ^ 1]))
                expected[name] = f"{name}: contents differ"
        lines = [expected[n] for n in order if n in expected]
        with open(path, "rb") as f:
            data = f.read()
        # Under a limit of 16 descriptors too: the files held open at once
        # stay within it, whatever --jobs asks for.
        for jobs, limit, pipe, *only in (("1", None, False), ("4", None, False),
                                         (None, 16, False), (None, 16, True), ("64", 16, False),
                                         ("64", 16, True, "--digests-only")):
            with self.subTest(jobs=jobs, limit=limit, pipe=pipe, only=only):
                result = subprocess.run(
                    [SKORVA, "compare", "-C", src, *(["-j", jobs] if jobs else []), *only,
                     "--ignore", "mtime", "-" if pipe else path],
                    input=data if pipe else None, capture_output=True, timeout=300,
                    preexec_fn=lambda: limit and resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                    (limit, limit)))
                self.assertEqual(result.stdout.decode().split("\n")[:-1], lines)
                self.assertEqual(result.stderr, b"")
                self.assertStatus(result, 1)

    @unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
    def test_directory_swapped_for_a_link_between_two_entries(self):
        # Right before t/d/x, a neighbour who may write t exchanges t/d with a
        # link to an identical copy outside: the entries after it are refused,
        # never compared through the directory reached for the ones before.
        out = self.fresh()
        os.chmod(os.path.join(out, "t"), 0o777)
        shutil.copytree(os.path.join(out, "t/d"), self.path("copy"), symlinks=True)
        os.symlink(self.path("copy"), self.path("link"))
        env = dict(os.environ, SKORVA_TEST_HOOK_POINT="comparing", SKORVA_TEST_HOOK_NAME="t/d/x",
                   SKORVA_TEST_HOOK_ACTION=f"exchange:{out}/t/d|{self.path('link')}")
        result = subprocess.run([HOOKED, "compare", "-C", out, "--ignore", "mtime,mode",
                                 self.archive, "t/d", "t/d/e", "t/d/x"],
                                env=env, capture_output=True, timeout=120)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout,
                         b"t/d/x: cannot compare: refusing to follow the symbolic link 't/d'\n")
        self.assertStatus(result, 1)

    @unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
    def test_directory_swapped_for_another_between_two_files(self):
        # Right before t/d/x, a neighbour who may write t exchanges t/d with
        # another directory whose x differs: t/d/x is compared in the
        # directory now at t/d, never in the one reached for t/d/a before it.
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                src = self.path(f"swapped{jobs}")
                os.makedirs(os.path.join(src, "t", "d"))
                for name in ("a", "x"):
                    with open(os.path.join(src, "t", "d", name), "wb") as f:
                        f.write(name.encode() * 1000)
                path = self.path(f"swapped{jobs}.skv")
                self.assertStatus(run("create", "-C", src, path, "t"), 0)
                os.chmod(os.path.join(src, "t"), 0o777)
                other = self.path(f"other{jobs}")
                shutil.copytree(os.path.join(src, "t", "d"), other)
                with open(os.path.join(other, "x"), "r+b") as f:
                    f.write(b"y")
                env = dict(os.environ, SKORVA_TEST_HOOK_POINT="comparing",
                           SKORVA_TEST_HOOK_NAME="t/d/x",
                           SKORVA_TEST_HOOK_ACTION=f"exchange:{src}/t/d|{other}")
                result = subprocess.run([HOOKED, "compare", "-j", jobs, "-C", src, "--ignore",
                                         "mtime", path, "t/d/a", "t/d/x"],
                                        env=env, capture_output=True, timeout=120)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.stdout, b"t/d/x: contents differ\n")
                self.assertStatus(result, 1)

    def test_usage(self):
        cases = [
            (["compare"], "compare: ARCHIVE is needed"),
            (["compare", "--ignore", "owner,size", "a"],
             "--ignore: expected owner, group, mtime, mode or xattrs, separated by commas"),
            (["compare", "-C", self.path("nowhere"), self.archive],
             f"-C {self.path('nowhere')}: No such file or directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertStatus(result, 2)
                self.assertEqual(result.stderr.split(b"\n")[0].decode(), f"skorva: {message}")


def flipped(data, name, at, field="data_at"):
    """`data` with one bit flipped in byte `at` of the contents (or, with
    field "digest_at", of the stored digest) of the regular file `name`."""
    for _, _, stored, kind, fields in records(data):
        if stored == name.encode() and kind == 0:
            out = bytearray(data)
            out[fields[field] + at] ^= 0x20
            return bytes(out)
    raise KeyError(name)


class ArchiveContents(TempDirTest):
    """The archive's contents are read too: damage in them is reported as
    verify reports it, whatever the disk holds, and each disk file is
    compared with them byte for byte; --digests-only checks the disk files
    against the stored digests alone, as compare did before."""
    labels = ("unit", "tsan")

    SMALL = b"a small file, read into the workers' buffers\n" * 40
    # From 1 MiB on, a worker reads the file where it lies in a seekable archive.
    BIG = bytes(range(256)) * (9 << 12)

    def setUp(self):
        super().setUp()
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        owner = dict(uid=os.geteuid(), gid=os.getegid(), mode=0o644)
        self.archived = sealed(node("a", "regular", data=self.SMALL, **owner),
                               node("big", "regular", data=self.BIG, **owner),
                               node("e", "regular", data=b"", **owner))
        self.assertEqual(len(self.BIG), 9 << 20)

    def put_tree(self):
        for name, data in (("a", self.SMALL), ("big", self.BIG), ("e", b"")):
            full = os.path.join(self.disk, name)
            if os.path.exists(full):
                os.unlink(full)
            with open(full, "wb") as f:
                f.write(data)
            os.chmod(full, 0o644)
            os.utime(full, (0, 0))

    def change_disk(self, name, at):
        full = os.path.join(self.disk, name)
        with open(full, "r+b") as f:
            f.seek(at)
            byte = f.read(1)
            f.seek(at)
            f.write(bytes([byte[0] ^ 0x20]))
        os.utime(full, (0, 0))

    def append_disk(self, name):
        full = os.path.join(self.disk, name)
        with open(full, "ab") as f:
            f.write(b"!")
        os.utime(full, (0, 0))

    def compare_all_ways(self, data, options=()):
        """compare of `data` from a file and from a pipe, with one worker and
        with four: the results, which must all be the same."""
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(data)
        results = []
        for jobs in ("1", "4"):
            args = [SKORVA, "compare", "-j", jobs, *options, "-C", self.disk]
            results.append(subprocess.run(args + [path], capture_output=True, timeout=120))
            results.append(subprocess.run(args + ["-"], input=data, capture_output=True,
                                          timeout=120))
        for r in results:
            r.stderr = r.stderr.replace(path.encode(), b"ARCHIVE").replace(b"standard input",
                                                                          b"ARCHIVE")
        for r in results[1:]:
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (results[0].returncode, results[0].stdout, results[0].stderr))
        return results[0]

    def test_damage_and_differences(self):
        damaged = "damaged entry: contents differ from their digest"
        mid = len(self.BIG) // 2 + 3
        # (what, archive bytes flipped, disk changes, stdout, stderr, stdout of --digests-only)
        cases = [
            ("sound", [], [], [], [], []),
            ("small file damaged", [("a", 5)], [], [], [f"a: {damaged}"], []),
            ("big file damaged", [("big", mid)], [], [], [f"big: {damaged}"], []),
            ("small file differs on disk", [], [("a", 7)], ["a: contents differ"], [],
             ["a: contents differ"]),
            ("big file differs on disk", [], [("big", len(self.BIG) - 1)],
             ["big: contents differ"], [], ["big: contents differ"]),
            ("both, in one file", [("a", 5)], [("a", 90)], ["a: contents differ"],
             [f"a: {damaged}"], ["a: contents differ"]),
            ("both, in one big file", [("big", 10)], [("big", mid)], ["big: contents differ"],
             [f"big: {damaged}"], ["big: contents differ"]),
            ("both, in two files", [("big", mid)], [("a", 0)], ["a: contents differ"],
             [f"big: {damaged}"], ["a: contents differ"]),
            # The disk file holds the archive's very bytes: it is not said to
            # differ from them, though the digest fails both.
            ("the same damage on disk", [("a", 5)], [("a", 5)], [], [f"a: {damaged}"],
             ["a: contents differ"]),
            # A digest is part of the head: the seal finds it changed too.
            ("the digest damaged", [("a", 3, "digest_at")], [], [],
             [f"a: {damaged}", "ARCHIVE: the records differ from the archive's seal: names, "
              "modes, owners, times or link targets were changed"], ["a: contents differ"]),
            ("damaged, missing on disk", [("big", mid)], ["remove big"],
             ["big: missing on disk"], [f"big: {damaged}"], ["big: missing on disk"]),
            ("damaged, larger on disk", [("a", 5)], ["append a"],
             [f"a: size differs (archive {len(self.SMALL)}, disk {len(self.SMALL) + 1})"],
             [f"a: {damaged}"],
             [f"a: size differs (archive {len(self.SMALL)}, disk {len(self.SMALL) + 1})"]),
        ]
        for what, flips, changes, out, err, digests_only_out in cases:
            with self.subTest(what=what):
                data = self.archived
                for flip in flips:
                    data = flipped(data, *flip)
                self.put_tree()
                for change in changes:
                    if change == "remove big":
                        os.unlink(os.path.join(self.disk, "big"))
                    elif change == "append a":
                        self.append_disk("a")
                    else:
                        self.change_disk(*change)
                result = self.compare_all_ways(data)
                self.assertEqual(result.stdout.decode().split("\n")[:-1], out)
                self.assertEqual(result.stderr.decode().split("\n")[:-1],
                                 [f"skorva: {line}" for line in err])
                self.assertStatus(result, 1 if out or err else 0)
                # The damage is told in verify's words, and verify finds the same.
                path = self.path("a.skv")
                verify = run("verify", path)
                self.assertEqual(verify.stderr.replace(path.encode(), b"ARCHIVE"),
                                 result.stderr)
                self.assertStatus(verify, 1 if err else 0)
                # The digest-only check does not read the archive's contents;
                # the heads it reads are checked all the same.
                heads = [line for line in err if line.startswith("ARCHIVE: ")]
                result = self.compare_all_ways(data, ["--digests-only"])
                self.assertEqual(result.stdout.decode().split("\n")[:-1], digests_only_out)
                self.assertEqual(result.stderr.decode().split("\n")[:-1],
                                 [f"skorva: {line}" for line in heads])
                self.assertStatus(result, 1 if digests_only_out or heads else 0)

    def test_an_archive_cut_in_contents(self):
        # Cut inside the big file's contents: the reader reports the cut, and
        # no verdict on contents the archive does not hold is given.
        data = self.archived
        at = [f["data_at"] for _, _, n, _, f in records(data) if n == b"big"][0]
        self.put_tree()
        for options in ([], ["--digests-only"]):
            result = self.compare_all_ways(data[:at + 12345], options)
            self.assertEqual(result.stdout, b"")
            self.assertEqual(result.stderr, b"skorva: ARCHIVE: truncated archive: cut inside a "
                             b"record after entry 'a'\n")
            self.assertStatus(result, 1)

    def test_an_entry_without_a_digest_is_compared_byte_by_byte(self):
        owner = dict(uid=os.geteuid(), gid=os.getegid(), mode=0o644)
        data = sealed(node("a", "regular", data=self.SMALL, digest="none", **owner),
                      node("big", "regular", data=self.BIG, digest="none", **owner))
        for change, out in ((None, b""), (("a", 100), b"a: contents differ\n"),
                            (("big", len(self.BIG) // 3), b"big: contents differ\n")):
            with self.subTest(change=change):
                self.put_tree()
                if change:
                    self.change_disk(*change)
                for options in ([], ["--digests-only"]):
                    result = self.compare_all_ways(data, options)
                    self.assertEqual(result.stdout, out)
                    self.assertStatus(result, 1 if out else 0)
                    self.assertEqual(result.stderr, b"")

    @unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
    def test_a_disk_file_changed_once_opened(self):
        # A neighbour who may write the file changes it after its size was
        # taken: what the opened file holds is compared, never taken as a match.
        cases = [
            ("resize:100", "a: contents differ (disk file shorter)",
             "a: contents differ (the disk file could not be read whole)"),
            ("scribble", "a: contents differ", "a: contents differ"),
        ]
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(self.archived)
        for action, line, digests_only_line in cases:
            for options, expected in (([], line), (["--digests-only"], digests_only_line)):
                with self.subTest(action=action, options=options):
                    self.put_tree()
                    env = dict(os.environ, SKORVA_TEST_HOOK_POINT="opened",
                               SKORVA_TEST_HOOK_NAME="a", SKORVA_TEST_HOOK_ACTION=action)
                    result = subprocess.run([HOOKED, "compare", *options, "-C", self.disk, path],
                                            env=env, capture_output=True, timeout=120)
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(result.stdout, f"{expected}\n".encode())
                    self.assertStatus(result, 1)

    def test_help_names_the_faster_check(self):
        result = run("compare", "--help")
        self.assertStatus(result, 0)
        text = " ".join(result.stdout.decode().split())
        self.assertIn("--digests-only", text)
        self.assertIn("do not read the archive's contents, so damage to them is not found",
                      text)


if __name__ == "__main__":
    unittest.main()
