"""create: the exact bytes it writes, the same bytes for every --jobs, and
the command line."""
import grp
import hashlib
import os
import pty
import pwd
import resource
import signal
import subprocess
import unittest

from clitest import SKORVA, TempDirTest, inode_groups, read_terminal, run
from skorva_archive import SIGNATURE, archive, binding, ext_node, node, records, sealed


class GoldenImage(TempDirTest):
    """A small tree whose archive is known byte for byte."""

    def make_tree(self):
        t = self.path("src", "t")
        os.makedirs(os.path.join(t, "sub"))
        with open(os.path.join(t, "b"), "wb") as f:
            f.write(b"hello")
        os.chmod(os.path.join(t, "b"), 0o640)
        os.link(os.path.join(t, "b"), os.path.join(t, "sub", "c"))
        os.symlink("../b", os.path.join(t, "sub", "a"))
        os.mkfifo(os.path.join(t, "sub", "p"), 0o600)
        os.chmod(os.path.join(t, "sub", "p"), 0o600)
        os.chmod(os.path.join(t, "sub"), 0o750)
        os.chmod(t, 0o755)
        for rel, when in (("sub/a", 3), ("sub/p", 4), ("b", 2), ("sub", 5), ("", 1)):
            os.utime(os.path.join(t, rel), (0, when), follow_symlinks=False)

    def expected(self, digest, names=True):
        """The archive; with `names`, the owner's and group's names bound
        before the first entry, as create stores them by default."""
        ids = {"uid": os.geteuid(), "gid": os.getegid()}
        bound = ext_node(binding(4, ids["uid"], pwd.getpwuid(ids["uid"]).pw_name),
                         binding(5, ids["gid"], grp.getgrgid(ids["gid"]).gr_name))
        return sealed(
            *([bound] if names else []),
            node("t", "directory", 0o755, mtime=1, **ids),
            node("t/b", "regular", 0o640, mtime=2, data=b"hello", digest=digest, **ids),
            node("t/sub", "directory", 0o750, mtime=5, **ids),
            node("t/sub/a", "softlink", 0o777, mtime=3, target="../b", **ids),
            node("t/sub/c", "hardlink", 0o640, mtime=2, target="t/b", **ids),
            node("t/sub/p", "fifo", 0o600, mtime=4, **ids),
        )

    def test_bytes_for_every_digest(self):
        self.make_tree()
        for digest in ("md5", "sha1", "sha256", "none"):
            with self.subTest(digest=digest):
                result = run("create", "--digest", digest, "-C", self.path("src"), "-", "t")
                self.assertStatus(result, 0)
                self.assertEqual(result.stdout.hex(), self.expected(digest).hex())

    def test_numbers_only_and_no_attributes_as_before(self):
        self.make_tree()
        result = run("create", "--no-xattrs", "--numeric-owner", "-C", self.path("src"), "-", "t")
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout.hex(), self.expected("sha256", names=False).hex())

    def test_default_digest_is_sha256(self):
        self.make_tree()
        result = run("create", "-C", self.path("src"), "-", "t")
        self.assertEqual(result.stdout, self.expected("sha256"))
        # The digest field holds what sha256sum-compatible hashlib computes.
        data_record = records(result.stdout)[1][4]
        at = data_record["digest_at"]
        self.assertEqual(result.stdout[at:at + 32], hashlib.sha256(b"hello").digest())

    def test_mode_words(self):
        # 0755 directory 0xf16d, 0640 file 0xd100, 0750 directory 0xf168,
        # 0777 link 0xf15f; the seal keeps 0x00e0, as the end node did.
        self.make_tree()
        result = run("create", "-C", self.path("src"), "-", "t")
        self.assertStatus(result, 0)
        words = [result.stdout[start + 2 + len(name) + 16:][:2].hex()
                 for start, _, name, _, _ in records(result.stdout)]
        self.assertEqual(words, ["6df1", "00d1", "68f1", "5ff1", "20d1", "c0c1", "e000"])


class Jobs(TempDirTest):
    """The archive is the same for every number of threads."""
    labels = ("unit", "tsan")  # drives the threads

    def make_tree(self):
        root = self.path("src", "t")
        for d in range(12):
            os.makedirs(os.path.join(root, f"d{d:02}"))
            for f in range(40):
                with open(os.path.join(root, f"d{d:02}", f"f{f:02}"), "wb") as fh:
                    fh.write(os.urandom((d * 40 + f) * 37 % 5000))
        # Big files among small ones, so that workers finish out of order.
        for i in range(3):
            with open(os.path.join(root, f"d0{i}", "big"), "wb") as fh:
                fh.write(os.urandom(6 << 20))
        # Names of one file scattered over the tree: the first in walk order
        # must carry the contents whichever thread reads faster.
        for group in range(20):
            first = os.path.join(root, f"d{11 - group % 12:02}", f"f{group:02}")
            for d in range(0, 12, 3):
                os.link(first, os.path.join(root, f"d{d:02}", f"link{group:02}"))

    def test_same_bytes_for_every_jobs(self):
        self.make_tree()
        outputs = {}
        for jobs in ("1", "2", "8", "32"):
            result = run("create", "--jobs", jobs, "-C", self.path("src"), "-", "t")
            self.assertStatus(result, 0)
            outputs[jobs] = result.stdout
        default = run("create", "-C", self.path("src"), "-", "t")
        self.assertStatus(default, 0)
        for jobs, data in outputs.items():
            self.assertEqual(hashlib.sha256(data).hexdigest(),
                             hashlib.sha256(default.stdout).hexdigest(), f"--jobs {jobs}")
        # Of the names of one file (find's inode numbers), the first in walk
        # order is stored in full and each later one is a link to it.
        expected = {}
        for group in inode_groups(self.path("src", "t")):
            first, *later = sorted(group, key=lambda path: path.split(b"/"))
            expected.update({b"t/" + name: b"t/" + first for name in later})
        self.assertEqual(len(expected), 20 * 4)
        links, stored = {}, set()
        for _, _, name, kind, fields in records(default.stdout):
            if kind == 1:
                self.assertIn(fields["target"], stored, f"{name} before its target")
                links[name] = fields["target"]
            elif kind == 0:
                stored.add(name)
        self.assertEqual(links, expected)

    def test_held_whole_files_at_the_smallest_budget(self):
        # Into a file, the contents in flight may be as little as two files
        # held whole (16 MiB each, one byte more is streamed): runs of them
        # among small files, at --jobs that share that least budget and past
        # it, give the bytes a pipe gets.
        root = self.path("src", "t")
        os.makedirs(root)
        sizes = [16 << 20, 16 << 20, 100, (16 << 20) + 1, 16 << 20, 3000] + [700] * 50
        for i, size in enumerate(sizes):
            with open(os.path.join(root, f"f{i:02}"), "wb") as fh:
                fh.write(os.urandom(size))
        piped = run("create", "--jobs", "1", "-C", self.path("src"), "-", "t")
        self.assertStatus(piped, 0)
        for jobs in ("1", "4", "5"):
            target = self.path(f"a{jobs}.skv")
            result = run("create", "--jobs", jobs, "-C", self.path("src"), target, "t")
            self.assertStatus(result, 0)
            with open(target, "rb") as fh:
                self.assertEqual(hashlib.sha256(fh.read()).hexdigest(),
                                 hashlib.sha256(piped.stdout).hexdigest(), f"--jobs {jobs}")


class ArchiveFile(TempDirTest):
    """An archive written to a regular file, by name or as standard output,
    goes out in pieces: the bytes are those written to a pipe, the digest of
    a file streamed in chunks is still put back in place, and a write that
    fails partway is reported."""

    # Around the size of one write into a file (512 KiB) and the stream's
    # buffer (4 MiB); "e" is streamed in chunks, its digest written by
    # seeking back, and the small file after it is written meanwhile.
    SIZES = {"a": 0, "b": (512 << 10) - 1, "c": (512 << 10) + 1, "d": (4 << 20) + 3,
             "e": (17 << 20) + 5, "f": 100}

    def make_tree(self):
        root = self.path("src", "t")
        os.makedirs(root)
        for name, size in self.SIZES.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(os.urandom(size))

    def create_to_file(self, path, *, to_stdout, limit=None):
        """create into `path`, named or as standard output opened on it; with
        `limit`, no file may grow beyond that many bytes (and the signal that
        would end the process is ignored, so that the write fails instead)."""
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        args = [SKORVA, "create", "-C", self.path("src"), "-" if to_stdout else path, "t"]
        with open(path, "wb") if to_stdout else open(os.devnull, "wb") as out:
            return subprocess.run(args, stdout=out, stderr=subprocess.PIPE, timeout=600,
                                  preexec_fn=limited if limit else None)

    def test_same_bytes_into_a_file_as_into_a_pipe(self):
        self.make_tree()
        piped = run("create", "-C", self.path("src"), "-", "t")
        self.assertStatus(piped, 0)
        for to_stdout in (False, True):
            with self.subTest(to_stdout=to_stdout):
                path = self.path("out.skv")
                self.assertStatus(self.create_to_file(path, to_stdout=to_stdout), 0)
                with open(path, "rb") as f:
                    written = f.read()
                self.assertEqual(hashlib.sha256(written).hexdigest(),
                                 hashlib.sha256(piped.stdout).hexdigest())
                self.assertStatus(run("verify", path), 0)
                os.unlink(path)

    def test_a_write_that_fails_partway_is_reported(self):
        self.make_tree()
        # The first fails in a file held whole, the second in the contents of
        # the streamed one, which its worker writes at their place.
        for limit in ((1 << 20) + 7, 9 << 20):
            for to_stdout in (False, True):
                with self.subTest(to_stdout=to_stdout, limit=limit):
                    self.fails_at(limit, to_stdout)

    def fails_at(self, limit, to_stdout):
        path = self.path("out.skv")
        result = self.create_to_file(path, to_stdout=to_stdout, limit=limit)
        self.assertStatus(result, 1)
        # Once: what was still buffered when writing stopped is not a
        # second failure.
        self.assertEqual(result.stderr.count(b"write failed"), 1, result.stderr)
        self.assertIn(b"write failed: File too large", result.stderr)
        if to_stdout:
            self.assertLessEqual(os.path.getsize(path), limit)
            os.unlink(path)
        else:  # nothing is left at the name
            self.assertFalse(os.path.exists(path))


class CommandLine(TempDirTest):
    def test_wrong_usage_exits_2(self):
        os.mkdir(self.path("d"))
        a = self.path("a.skv")
        cases = [
            [],
            ["frobnicate"],
            ["create"],
            ["create", a],
            ["create", "--digest", "crc32", a, "d"],
            ["create", "--jobs", "0", a, "d"],
            ["create", "--jobs", "many", a, "d"],
            ["create", "--jobs", "-3", a, "d"],
            ["create", "--bogus", a, "d"],
            ["list"],
            ["list", a, a],
            ["verify"],
            ["extract"],
            ["list", self.path("no-such-archive")],
            ["create", self.path("no-such-dir", "a.skv"), "d"],
            ["create", "-C", self.path("no-such-dir"), a, "d"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.tmp)
                self.assertStatus(result, 2)
                self.assertTrue(result.stderr.startswith(b"skorva"), result.stderr)
        with open(a, "wb") as f:
            f.write(archive())
        result = run("extract", "-C", self.path("no-such-dir"), a)
        self.assertStatus(result, 2)
        # Status 2 did nothing: an existing archive is not emptied first.
        result = run("create", "-C", self.path("no-such-dir"), a, "d")
        self.assertStatus(result, 2)
        with open(a, "rb") as f:
            self.assertEqual(f.read(), archive())

    def test_help_and_version(self):
        result = run("--help")
        self.assertStatus(result, 0)
        self.assertIn(b"usage: skorva create", result.stdout)
        result = run("--version")
        self.assertStatus(result, 0)
        self.assertRegex(result.stdout, rb"^skorva \d+\.\d+\.\d+\n$")

    def test_verbose_names_and_quiet_stderr(self):
        os.makedirs(self.path("d", "e"))
        result = run("create", "-v", "-C", self.tmp, self.path("a.skv"), "d")
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout, b"d\nd/e\n")
        self.assertEqual(result.stderr, b"")  # no progress line: stderr is no terminal
        piped = run("create", "-v", "-C", self.tmp, "-", "d")
        self.assertEqual(piped.stderr, b"d\nd/e\n")
        self.assertTrue(piped.stdout.startswith(SIGNATURE))
        out = self.path("out")
        os.mkdir(out)
        result = run("extract", "-v", "-C", out, self.path("a.skv"))
        self.assertEqual(result.stdout, b"d\nd/e\n")

    def test_progress_line_only_on_a_terminal(self):
        os.makedirs(self.path("d"))
        for i in range(50):
            with open(self.path("d", f"f{i}"), "wb") as f:
                f.write(b"x" * 1000)
        main, side = pty.openpty()
        proc = subprocess.Popen([SKORVA, "create", "-C", self.tmp, self.path("a.skv"), "d"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=side)
        os.close(side)
        shown = read_terminal(main)
        self.assertEqual(proc.wait(), 0)
        self.assertRegex(shown, rb"^\r\x1b\[Kskorva: 1 entry, 0\.0 MiB, [0-9.]+ MiB/s, 0:00")
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)  # removed at the end

    def test_archive_inside_the_tree_is_left_out(self):
        os.makedirs(self.path("d"))
        with open(self.path("d", "f"), "wb") as f:
            f.write(b"f")
        result = run("create", "-C", self.tmp, self.path("d", "a.skv"), "d")
        self.assertStatus(result, 0)
        self.assertIn(b"the archive itself is not stored", result.stderr)
        self.assertEqual(run("list", self.path("d", "a.skv")).stdout, b"d\nd/f\n")


class CreateOptions(TempDirTest):
    """--exclude, --exclude-from, -T, --null, --one-file-system, --owner,
    --group and --mtime."""

    def make_tree(self, root="t"):
        t = self.path("src", root)
        for d in ("sub/deep", "build", "keep.d"):
            os.makedirs(os.path.join(t, d), exist_ok=True)
        for f in ("a.c", "b.o", "sub/c.o", "sub/deep/d.c", "build/e.c", "keep.d/f",
                  "name with space"):
            with open(os.path.join(t, f), "wb") as fh:
                fh.write(f.encode())
        return t

    def names(self, *args, input=None):
        result = run("create", "-C", self.path("src"), *args, input=input)
        self.assertStatus(result, 0)
        return [r[2].decode() for r in records(result.stdout)[:-1]]

    def test_exclude_matches_the_name_or_its_last_component(self):
        self.make_tree()
        everything = self.names("-", "t")
        cases = [
            (["*.o"], {"t/b.o", "t/sub/c.o"}),
            # A directory left out is not entered.
            (["build"], {"t/build", "t/build/e.c"}),
            (["t/sub"], {"t/sub", "t/sub/c.o", "t/sub/deep", "t/sub/deep/d.c"}),
            # `*` matches '/' as well, as tar's does.
            (["t/*.c"], {"t/a.c", "t/sub/deep/d.c", "t/build/e.c"}),
            (["*.o", "keep.?"], {"t/b.o", "t/sub/c.o", "t/keep.d", "t/keep.d/f"}),
            (["nothing*"], set()),
            (["t"], set(everything)),
        ]
        for patterns, left_out in cases:
            with self.subTest(patterns=patterns):
                args = [a for p in patterns for a in ("--exclude", p)]
                self.assertEqual(self.names(*args, "-", "t"),
                                 [n for n in everything if n not in left_out])
        with open(self.path("patterns"), "w") as f:
            f.write("*.o\n\nbuild\n")
        self.assertEqual(self.names("--exclude-from", self.path("patterns"), "-", "t"),
                         [n for n in everything if n not in {"t/b.o", "t/sub/c.o", "t/build",
                                                             "t/build/e.c"}])

    def test_files_from_adds_to_the_paths(self):
        self.make_tree()
        with open(self.path("list"), "w") as f:
            f.write("t/a.c\nt/sub/deep\n\n")
        self.assertEqual(self.names("-T", self.path("list"), "-", "t/keep.d"),
                         ["t/keep.d", "t/keep.d/f", "t/a.c", "t/sub/deep", "t/sub/deep/d.c"])
        # --null from standard input: names may hold newlines and spaces.
        os.rename(self.path("src", "t", "b.o"), self.path("src", "t", "new\nline"))
        self.assertEqual(
            self.names("--null", "--files-from", "-", "-",
                       input=b"t/new\nline\0t/name with space\0"),
            ["t/new\nline", "t/name with space"])
        self.assertEqual(self.names("-T", "-", "-", input=b"t/name with space\n"),
                         ["t/name with space"])

    def test_wrong_lists_and_values_exit_2(self):
        self.make_tree()
        empty = self.path("empty")
        open(empty, "w").close()
        missing = self.path("missing")
        dates = ("expected @SECONDS, YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM] or a file that starts "
                 "with '/' or '.'")
        # Each row: the options and operands, the reason (the first line on standard error).
        cases = [
            (["-T", missing, "-"], f"{missing}: No such file or directory"),
            (["--exclude-from", missing, "-", "t"], f"{missing}: No such file or directory"),
            (["-T", empty, "-"], "create: no PATH given, and none in the files of -T"),
            (["--owner", "no-such-user-here", "-", "t"],
             "--owner: no user 'no-such-user-here' on this system"),
            (["--group", "no-such-group-here", "-", "t"],
             "--group: no group 'no-such-group-here' on this system"),
            (["--mtime", "2024-02-30", "-", "t"], f"--mtime 2024-02-30: {dates}"),
            (["--newer-mtime", "1969-12-31", "-", "t"],
             "--newer-mtime 1969-12-31: times before 1970 cannot be stored"),
            (["--group", "-1", "-", "t"], "--group: no group '-1' on this system"),
            (["--owner", "4294967296", "-", "t"],
             "--owner: expected a user name or a number from 0 to 4294967295"),
            (["--mtime", "yesterday", "-", "t"], f"--mtime yesterday: {dates}"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                result = run("create", "-C", self.path("src"), *args)
                self.assertStatus(result, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode().split("\n")[0], f"skorva: {why}")

    def test_owner_group_and_mtime_make_archives_alike(self):
        for root, when in (("t", 1_000_000_000), ("u", 1_700_000_000)):
            t = self.make_tree(root)
            for dirpath, dirnames, filenames in os.walk(t):
                for n in dirnames + filenames + ["."]:
                    os.utime(os.path.join(dirpath, n), (when, when + 7))
        fixed = ["--owner", "4000000000", "--group", "0", "--mtime", "1234567890"]
        a = run("create", "-C", self.path("src", "t"), *fixed, "-", ".")
        b = run("create", "-C", self.path("src", "u"), *fixed, "-", ".")
        self.assertStatus(a, 0)
        self.assertEqual(a.stdout, b.stdout)
        self.assertNotEqual(run("create", "-C", self.path("src", "t"), "-", ".").stdout,
                            run("create", "-C", self.path("src", "u"), "-", ".").stdout)
        for _, _, name, _, fields in records(a.stdout)[:-1]:
            self.assertEqual((fields["uid"], fields["gid"], fields["mtime"]),
                             (4000000000, 0, 1234567890), name)

    def test_one_file_system_stores_mount_points_without_their_contents(self):
        if os.stat("/dev").st_dev == os.stat("/dev/pts").st_dev:
            self.skipTest("/dev/pts is no file system of its own here")
        os.mkdir(self.path("src"))
        names = self.names("--one-file-system", "-", "/dev")
        self.assertIn("dev/pts", names)
        self.assertFalse([n for n in names if n.startswith("dev/pts/")], names)
        self.assertTrue([n for n in self.names("-", "/dev/pts") if n.startswith("dev/pts/")])


if __name__ == "__main__":
    unittest.main()
