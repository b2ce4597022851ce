"""extract beyond the round trip: interrupts, owners and set-ID bits, special
files, holes, deep trees under a low descriptor limit, data after the end
node, and the options -O, -k, --skip-old-files, --strip-components and glob
NAMEs. Archives are written byte by byte with skorva_archive.py."""
import os
import resource
import shutil
import signal
import stat
import subprocess
import time
import unittest

from clitest import IS_ROOT, SKORVA, TempDirTest, find_listing, run
from skorva_archive import END, SIGNATURE, node, regular_head, sealed


class Extract(TempDirTest):
    labels = ("unit", "tsan")  # drives the threads

    def setUp(self):
        super().setUp()
        self.out = self.path("out")
        os.mkdir(self.out)

    def write(self, *records, name="a.skv", tail=b""):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(sealed(*records) + tail)
        return path

    def extract(self, path, *options, names=()):
        return run("extract", "-C", self.out, *options, path, *names)

    def temporaries(self):
        return [n for n in os.listdir(self.out) if n.startswith(".skorva-")]

    def test_interrupt_removes_the_temporary_and_finishes_directories(self):
        """SIGINT or SIGTERM while extract waits for the contents of a big
        file: its temporary goes, as does the private directory, and the
        directories made so far get their stored modes and times."""
        dirs = node("d", "directory", 0o750, mtime=1_000_000_000) + \
            node("d/sub", "directory", 0o705, mtime=1_100_000_000)
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=sig.name):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                proc = subprocess.Popen([SKORVA, "extract", "-C", self.out, "-"],
                                        stdin=subprocess.PIPE, stderr=subprocess.PIPE)
                proc.stdin.write(SIGNATURE + dirs + regular_head("d/sub/big", 1 << 30))
                proc.stdin.write(b"x" * (1 << 20))
                proc.stdin.flush()
                sub = os.path.join(self.out, "d", "sub")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not (
                        os.path.isdir(sub) and any(n.startswith(".skorva-")
                                                   for n in os.listdir(sub))):
                    time.sleep(0.01)
                self.assertTrue(os.path.isdir(sub), "no temporary appeared")
                proc.send_signal(sig)  # the command is waiting for more input
                self.assertEqual(proc.wait(timeout=30), status)
                proc.stdin.close()
                proc.stderr.close()
                self.assertEqual(os.listdir(self.out), ["d"])
                self.assertEqual(os.listdir(os.path.join(self.out, "d")), ["sub"])
                self.assertEqual(os.listdir(sub), [])
                for name, mode, mtime in (("d", 0o750, 1_000_000_000),
                                          ("d/sub", 0o705, 1_100_000_000)):
                    st = os.lstat(os.path.join(self.out, name))
                    self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), (mode, mtime), name)
                os.chmod(sub, 0o755)

    @unittest.skipUnless(IS_ROOT, "restoring owners needs root")
    def test_owners_and_set_id_bits(self):
        path = self.write(
            node("owned", "regular", 0o6755, uid=1234, gid=5678, data=b"#!"),
            node("nobody", "regular", 0o6755, uid=0xFFFFFFFF, gid=5678, data=b"#!"),
            node("dir", "directory", 0o2755, uid=1234, gid=5678))
        self.assertStatus(self.extract(path), 0)
        listing = find_listing(self.out)
        self.assertEqual(listing[b"owned"][1:4], (0o6755, 1234, 5678))
        # uid 0xFFFFFFFF restores nothing: the file stays root's, without set-ID bits.
        self.assertEqual(listing[b"nobody"][1:4], (0o755, 0, 0))
        self.assertEqual(listing[b"dir"][1:4], (0o2755, 1234, 5678))
        shutil.rmtree(self.out)
        os.mkdir(self.out)
        self.assertStatus(self.extract(path, "--no-same-owner"), 0)
        listing = find_listing(self.out)
        for name in (b"owned", b"nobody"):
            self.assertEqual(listing[name][1:4], (0o755, 0, 0), name)
        self.assertEqual(listing[b"dir"][1:4], (0o755, 0, 0))

    def test_no_special(self):
        path = self.write(node("pipe", "fifo", 0o644), node("dev", "character", dev=(1, 3)),
                          node("file", "regular", data=b"f"))
        result = self.extract(path, "--no-special")
        self.assertStatus(result, 0)
        self.assertEqual(result.stderr.decode().splitlines(), [
            "skorva: pipe: skipped: devices and named pipes are not extracted",
            "skorva: dev: skipped: devices and named pipes are not extracted"])
        self.assertEqual(sorted(os.listdir(self.out)), ["file"])

    def test_data_after_the_end_node(self):
        path = self.write(node("f", "regular", data=b"f"), tail=b"more")
        result = self.extract(path)
        self.assertStatus(result, 1)
        self.assertIn(b"after the end node", result.stderr)
        self.assertEqual(os.listdir(self.out), ["f"])

    def test_zero_runs_become_holes(self):
        """3 GiB of zeros (and a byte at the end), streamed through a pipe,
        take almost no disk."""
        size = 3 << 30
        proc = subprocess.Popen([SKORVA, "extract", "-C", self.out, "-"],
                                stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(SIGNATURE + regular_head("zeros", size))
        zeros = bytes(1 << 20)
        for _ in range((size >> 20) - 1):
            proc.stdin.write(zeros)
        proc.stdin.write(zeros[:-1] + b"!" + END)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=300), 0, proc.stderr.read())
        proc.stderr.close()
        st = os.stat(os.path.join(self.out, "zeros"))
        self.assertEqual(st.st_size, size)
        self.assertLess(st.st_blocks * 512, 1 << 20)
        with open(os.path.join(self.out, "zeros"), "rb") as f:
            f.seek(size - 2)
            self.assertEqual(f.read(), b"\0!")

    def test_big_file_damaged_or_cut(self):
        """Files above a chunk go through the digest thread: a byte changed
        near the end, or contents cut short, leave nothing behind."""
        data = bytes(range(256)) * (3 << 12) + b"tail"  # 3 MiB and a bit
        good = sealed(node("big", "regular", data=data), node("after", "regular", data=b"a"))
        bad = bytearray(good)
        bad[good.index(b"tail")] ^= 1
        for name, blob, status, files in (("good", good, 0, ["after", "big"]),
                                          ("bad", bytes(bad), 1, ["after"]),
                                          ("cut", good[:len(good) // 2], 1, [])):
            with self.subTest(name):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                result = run("extract", "-C", self.out, "-", input=blob)
                self.assertStatus(result, status)
                self.assertEqual(sorted(os.listdir(self.out)), files)
                if name == "bad":
                    self.assertIn(b"big: damaged entry: contents differ from their digest",
                                  result.stderr)
        shutil.rmtree(self.out)
        os.mkdir(self.out)
        self.assertStatus(run("extract", "-C", self.out, "-", input=good), 0)
        with open(os.path.join(self.out, "big"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_deep_tree_under_a_low_descriptor_limit(self):
        """3000 levels, and a name of 65,000 bytes, with `ulimit -n 256`."""
        records, name = [], ""
        for i in range(3000):
            name = f"{name}/d" if name else "d"
            records.append(node(name, "directory", 0o750))
        for i in range(0, 3000, 7):
            records.append(node("/".join(["d"] * (3000 - i)) + "/f", "regular", data=b"leaf"))
        long_name = "/".join(["x" * 250] * 259) + "/end"
        records.append(node(long_name[:long_name.rindex("/")], "directory"))
        records.append(node(long_name, "regular", data=b"long"))
        path = self.write(*records)

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        started = time.monotonic()
        result = subprocess.run([SKORVA, "extract", "-C", self.out, path], preexec_fn=low_limit,
                                capture_output=True, timeout=300)
        self.assertStatus(result, 0)
        self.assertLess(time.monotonic() - started, 60)
        fd = os.open(self.out, os.O_RDONLY)
        try:
            for part in ["d"] * 3000:  # the bottom, reached without long paths
                next_fd = os.open(part, os.O_RDONLY, dir_fd=fd)
                self.assertEqual(stat.S_IMODE(os.fstat(next_fd).st_mode), 0o750)
                os.close(fd)
                fd = next_fd
            self.assertEqual(os.stat("f", dir_fd=fd).st_size, 4)
        finally:
            os.close(fd)
        subprocess.run(["rm", "-rf", self.out], check=True)

    def test_to_stdout(self):
        path = self.write(node("d", "directory"), node("d/a", "regular", data=b"first\n"),
                          node("d/l", "softlink", target="a"), node("d/b", "regular", data=b"2\n"),
                          node("c", "regular", data=b"third\n"))
        result = self.extract(path, "-O")
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout, b"first\n2\nthird\n")
        self.assertEqual(os.listdir(self.out), [])
        self.assertEqual(self.extract(path, "--to-stdout", names=("d/b", "c")).stdout, b"2\nthird\n")
        # A digest that fails: the contents were written, the entry is reported.
        bad = bytearray(sealed(node("x", "regular", data=b"good"), node("y", "regular", data=b"y")))
        bad[bad.index(b"good")] ^= 1
        with open(self.path("bad.skv"), "wb") as f:
            f.write(bad)
        result = self.extract(self.path("bad.skv"), "-O")
        self.assertStatus(result, 1)
        self.assertEqual(result.stdout, b"food" + b"y")
        self.assertEqual(result.stderr, b"skorva: x: damaged entry: contents differ from their digest\n")

    def test_existing_files(self):
        path = self.write(node("f", "regular", data=b"new"), node("g", "regular", data=b"g"))
        cases = [([], 0, b"new", b""),
                 (["-k"], 1, b"old", b"skorva: f: not extracted: it exists and is kept\n"),
                 (["--keep-old-files"], 1, b"old", b"skorva: f: not extracted: it exists and is kept\n"),
                 (["--skip-old-files"], 0, b"old", b"")]
        for options, status, contents, stderr in cases:
            with self.subTest(options=options):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                with open(os.path.join(self.out, "f"), "wb") as f:
                    f.write(b"old")
                result = self.extract(path, *options)
                self.assertStatus(result, status)
                self.assertEqual(result.stderr, stderr)
                with open(os.path.join(self.out, "f"), "rb") as f:
                    self.assertEqual(f.read(), contents)
                with open(os.path.join(self.out, "g"), "rb") as f:
                    self.assertEqual(f.read(), b"g")

    def test_existing_hard_links(self):
        """With -k and --skip-old-files a hard link whose file was kept links
        to the kept file, as tar does; a name that exists is kept and, with -k,
        reported as kept."""
        path = self.write(node("f", "regular", data=b"new"), node("g", "hardlink", target="f"))
        kept_f = b"skorva: f: not extracted: it exists and is kept\n"
        kept_g = b"skorva: g: not extracted: it exists and is kept\n"
        # options, what DIR holds of g (a link of f, its own file, nothing),
        # status, messages, contents of f, whether g is then a link of f
        cases = [
            ([], "link", 0, b"", b"new", True),
            (["--skip-old-files"], "link", 0, b"", b"old", True),
            (["--skip-old-files"], "own", 0, b"", b"old", False),
            (["--skip-old-files"], "none", 0, b"", b"old", True),
            (["-k"], "link", 1, kept_f + kept_g, b"old", True),
            (["-k"], "own", 1, kept_f + kept_g, b"old", False),
            (["-k"], "none", 1, kept_f, b"old", True),
        ]
        f, g = os.path.join(self.out, "f"), os.path.join(self.out, "g")
        for options, g_is, status, stderr, contents, linked in cases:
            with self.subTest(options=options, g=g_is):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                with open(f, "wb") as out:
                    out.write(b"old")
                if g_is == "link":
                    os.link(f, g)
                elif g_is == "own":
                    with open(g, "wb") as out:
                        out.write(b"own")
                result = self.extract(path, *options)
                self.assertStatus(result, status)
                self.assertEqual(result.stderr, stderr)
                with open(f, "rb") as out:
                    self.assertEqual(out.read(), contents)
                self.assertEqual(os.stat(f).st_ino == os.stat(g).st_ino, linked)
                if not linked:
                    with open(g, "rb") as out:
                        self.assertEqual(out.read(), b"own")

    def test_hard_link_to_a_symbolic_link(self):
        """The link is made of the symbolic link itself, never of what it
        points to: one symbolic link with two names."""
        path = self.write(node("f", "regular", data=b"f"), node("s", "softlink", target="f"),
                          node("d", "directory"), node("d/k", "hardlink", target="s"),
                          node("d/dangling", "softlink", target="../nothing"),
                          node("m", "hardlink", target="d/dangling"))
        self.assertStatus(run("verify", path), 0)
        self.assertStatus(self.extract(path), 0)
        for first, second, target in (("s", "d/k", "f"), ("d/dangling", "m", "../nothing")):
            a = os.lstat(os.path.join(self.out, first))
            b = os.lstat(os.path.join(self.out, second))
            self.assertTrue(stat.S_ISLNK(b.st_mode), second)
            self.assertEqual((a.st_ino, a.st_nlink), (b.st_ino, 2), second)
            self.assertEqual(os.readlink(os.path.join(self.out, second)), target)
        self.assertEqual(os.stat(os.path.join(self.out, "f")).st_nlink, 1)

    def test_strip_components(self):
        path = self.write(node("top", "directory"), node("top/sub", "directory"),
                          node("top/sub/f", "regular", data=b"f"),
                          node("top/h", "hardlink", target="top/sub/f"),
                          node("top/l", "softlink", target="sub/f"))
        self.assertStatus(self.extract(path, "--strip-components", "1"), 0)
        self.assertEqual(sorted(find_listing(self.out)), [b"h", b"l", b"sub", b"sub/f"])
        self.assertEqual(os.stat(os.path.join(self.out, "h")).st_ino,
                         os.stat(os.path.join(self.out, "sub/f")).st_ino)
        self.assertEqual(os.readlink(os.path.join(self.out, "l")), "sub/f")
        shutil.rmtree(self.out)
        os.mkdir(self.out)
        self.assertStatus(self.extract(path, "--strip-components=2"), 0)
        self.assertEqual(sorted(find_listing(self.out)), [b"f"])
        self.assertStatus(self.extract(path, "--strip-components", "x"), 2)

    def test_glob_names(self):
        path = self.write(node("src", "directory"), node("src/a.c", "regular", data=b"a"),
                          node("src/b.h", "regular", data=b"b"), node("src/sub", "directory"),
                          node("src/sub/c.c", "regular", data=b"c"),
                          node("doc", "directory"), node("doc/x", "regular", data=b"x"))
        cases = [(["*.c"], [b"src", b"src/a.c", b"src/sub", b"src/sub/c.c"], 0),
                 (["src/?.h"], [b"src", b"src/b.h"], 0),
                 (["d[o]c"], [b"doc", b"doc/x"], 0),
                 (["*.none"], [], 1)]
        for names, want, status in cases:
            with self.subTest(names=names):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                result = self.extract(path, names=names)
                self.assertStatus(result, status)
                self.assertEqual(sorted(find_listing(self.out)), want)
        self.assertIn(b"*.none: not found in archive", result.stderr)


class KeepDirectorySymlink(TempDirTest):
    """--keep-directory-symlink: a link already in DIR that leads to a
    directory in DIR is followed (resolved as if DIR were the root), as on a
    merged-/usr system; one the archive made never is."""

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.makedirs(self.path("root/usr/lib"))
        os.chmod(self.path("root/usr/lib"), 0o755)
        os.symlink("usr/lib", self.path("root/lib"))
        os.makedirs(self.path("usr/lib"))  # where an absolute link would lead outside

    def extract(self, *records, options=("--keep-directory-symlink",)):
        with open(self.path("a.skv"), "wb") as f:
            f.write(sealed(*records))
        return run("extract", *options, "-C", self.root, self.path("a.skv"))

    def assertOnlyBeneathRoot(self, names):
        self.assertEqual(sorted(names), sorted(
            os.path.relpath(os.path.join(d, f), self.root)
            for d, _, files in os.walk(self.root) for f in files
            if not os.path.islink(os.path.join(d, f))))
        self.assertEqual(os.listdir(self.path("usr/lib")), [])
        self.assertEqual(os.readlink(self.path("root/lib")), "usr/lib")

    def test_without_it_the_refusal_names_it(self):
        result = self.extract(node("lib/libfoo.so", "regular", data=b"so"), options=())
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr, b"skorva: lib/libfoo.so: refusing to follow the symbolic "
                                        b"link 'lib' (--keep-directory-symlink follows one already "
                                        b"in DIR to a directory)\n")
        self.assertOnlyBeneathRoot([])

    def test_links_there_are_followed_within_the_root(self):
        os.symlink("/usr/lib", self.path("root/abs"))
        os.symlink("/usr/lib", self.path("root/usr/abs"))  # from beneath: still DIR/usr/lib
        os.symlink("../../../../..", self.path("root/usr/up"))
        os.symlink("lib", self.path("root/usr/lib/again"))  # relative to usr/lib: usr/lib/lib
        os.makedirs(self.path("root/usr/lib/lib"))
        result = self.extract(node("lib", "directory", mode=0o700, mtime=7),
                              node("lib/libfoo.so", "regular", data=b"so"),
                              node("abs/libbar.so", "regular", data=b"bar"),
                              node("usr/abs/libbaz.so", "regular", data=b"baz"),
                              node("usr/up/top", "regular", data=b"top"),
                              node("usr/up/usr/lib/again/deep", "regular", data=b"deep"))
        self.assertStatus(result, 0)
        self.assertEqual(result.stderr, b"")
        self.assertOnlyBeneathRoot(["usr/lib/libfoo.so", "usr/lib/libbar.so", "usr/lib/libbaz.so",
                                    "top", "usr/lib/lib/deep"])
        # The directory entry kept the link, and left the directory as it was.
        self.assertEqual(stat.S_IMODE(os.stat(self.path("root/usr/lib")).st_mode), 0o755)
        with open(self.path("root/usr/lib/libfoo.so"), "rb") as f:
            self.assertEqual(f.read(), b"so")

    def test_links_the_archive_made_are_not_followed(self):
        os.symlink("usr/lib2", self.path("root/lib2"))
        with open(self.path("root/file"), "w") as f:
            f.write("not a directory")
        os.symlink("file", self.path("root/to-file"))
        result = self.extract(node("m", "softlink", target="usr/lib"),
                              node("m/x", "regular", data=b"x"),
                              node("usr/lib2", "softlink", target="lib"),
                              node("lib2/y", "regular", data=b"y"),
                              node("to-file/z", "regular", data=b"z"),
                              node("m", "directory"))
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr.decode().split("\n")[:-1], [
            "skorva: m/x: refusing to follow the symbolic link 'm'",
            "skorva: lib2/y: refusing to follow the symbolic link 'lib2': it leads through a "
            "link the archive made",
            "skorva: to-file/z: 'to-file' leads to no directory: Not a directory"])
        # A directory entry replaces the archive's own link, as without the option.
        self.assertTrue(os.path.isdir(self.path("root/m")) and
                        not os.path.islink(self.path("root/m")))
        self.assertOnlyBeneathRoot(["file"])


if __name__ == "__main__":
    unittest.main()


HOOKED = os.environ.get("SKORVA_HOOKED")


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class InterruptedWhileBusy(TempDirTest):
    """A signal that comes while extract is busy (sent by the test build's
    hook right before an entry): the command still ends with 128 + the
    signal, leaves no temporary and no private directory, and every
    directory made has its stored mode and time."""

    def test_signal_while_extracting(self):
        entries = [node("d", "directory", 0o750, mtime=1_000_000_000)]
        for i in range(3):
            entries.append(node(f"d/s{i}", "directory", 0o705, mtime=1_100_000_000))
            entries += [node(f"d/s{i}/f{j}", "regular", data=b"x" * 100_000) for j in range(3)]
            entries.append(node(f"d/s{i}/p", "fifo", 0o600))
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(sealed(*entries))
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            for at in ("d/s1/f1", "d/s1/p", "d/s2"):
                with self.subTest(signal=sig.name, at=at):
                    out = self.path(f"out-{sig}-{at.replace('/', '-')}")
                    os.mkdir(out)
                    env = dict(os.environ, SKORVA_TEST_HOOK_POINT="extracting",
                               SKORVA_TEST_HOOK_NAME=at, SKORVA_TEST_HOOK_ACTION=f"kill:{sig}")
                    result = subprocess.run([HOOKED, "extract", "-C", out, path], env=env,
                                            capture_output=True, timeout=60)
                    self.assertEqual(result.returncode, status, result.stderr)
                    for where, dirs, files in os.walk(out):
                        for name in dirs + files:
                            self.assertFalse(name.startswith(".skorva-"),
                                             os.path.join(where, name))
                        if where == out:
                            continue
                        st = os.lstat(where)
                        name = os.path.relpath(where, out)
                        want = (0o750, 1_000_000_000) if name == "d" else (0o705, 1_100_000_000)
                        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), want, name)
                    self.assertTrue(os.path.isdir(os.path.join(out, "d", "s1")))
