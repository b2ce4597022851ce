"""The Python package over the archive API: the golden archive the C++ tests
read, a tree written and read back beside the skorva command, every failure
as skorva.Error, and the package as cmake --install puts it."""
import gc
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import skorva

SKORVA = os.environ["SKORVA"]
FIXTURES = os.environ["SKORVA_FIXTURES"]
SIGNING = os.environ.get("SKORVA_SIGNING") == "signing"


def golden():
    with open(os.path.join(FIXTURES, "golden.hex")) as f:
        return bytes.fromhex(f.read())


class Temp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def make_tree(self):
        t = self.path("src", "t")
        os.makedirs(os.path.join(t, "sub"))
        with open(os.path.join(t, "b"), "wb") as f:
            f.write(b"hello")
        with open(os.path.join(t, "sub", "big"), "wb") as f:
            f.write(os.urandom(3 << 20))
        os.link(os.path.join(t, "b"), os.path.join(t, "sub", "c"))
        os.symlink("../b", os.path.join(t, "sub", "a"))
        os.mkfifo(os.path.join(t, "sub", "p"))
        return t

    def check_tree(self, archive_path, key=None, seal="sealed"):
        t = self.path("src", "t")
        with skorva.open(archive_path, key=key) as archive:
            got = {}
            for e in archive:
                got[e.name] = (e.kind, e.target, e.read())
        self.assertEqual(archive.seal, seal)
        self.assertEqual(sorted(got), ["t", "t/b", "t/sub", "t/sub/a", "t/sub/big", "t/sub/c",
                                       "t/sub/p"])
        self.assertEqual(got["t/sub/c"][:2], ("hardlink", "t/b"))
        self.assertEqual(got["t/sub/a"][:2], ("symlink", "../b"))
        self.assertEqual(got["t/sub/p"][0], "fifo")
        with open(os.path.join(t, "sub", "big"), "rb") as f:
            self.assertEqual(got["t/sub/big"][2], f.read())
        st = os.lstat(os.path.join(t, "b"))
        with skorva.open(archive_path, key=key) as archive:
            b = next(e for e in archive if e.name == "t/b")
            self.assertEqual((b.mode, b.uid, b.gid, b.mtime, b.size),
                             (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, int(st.st_mtime),
                              5))


    def keys(self, name="key"):
        key, pub = self.path(name + ".pem"), self.path(name + ".pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True)
        return key, pub


class Golden(Temp):
    def test_reads_the_golden_archive(self):
        path = self.write("a.skv", golden())
        with skorva.open(path) as archive:
            entries = [(e.name, e.kind, e.mode, e.uid, e.gid, e.mtime, e.size, e.read())
                       for e in archive]
        self.assertEqual(entries, [("a", "file", 0o644, 1, 2, 3, 2, b"hi")])
        self.assertEqual(archive.seal, "sealed")

    def test_each_damage_raises_error_with_the_commands_text(self):
        data = golden()
        cases = [
            ("content byte", data[:70] + b"\x00" + data[71:],
             "a: damaged entry: contents differ from their digest"),
            ("name byte", data[:9] + b"b" + data[10:],
             "the records differ from the archive's seal"),
            ("cut", data[:71], "truncated archive: cut inside a record at the first entry"),
            ("data after", data + b"\x00", "data after the end node"),
            ("no archive", b"not an archive", "missing signature: not a skorva archive"),
        ]
        for what, damaged, text in cases:
            with self.subTest(what):
                path = self.write("bad.skv", damaged)
                with self.assertRaises(skorva.Error) as caught:
                    with skorva.open(path) as archive:
                        for entry in archive:
                            entry.read()
                self.assertIn(text, str(caught.exception))
                # The command says the same.
                verify = subprocess.run([SKORVA, "verify", path], capture_output=True)
                self.assertEqual(verify.returncode, 1)
                self.assertIn(text, verify.stderr.decode())


class RoundTrip(Temp):
    def test_the_same_bytes_as_the_command(self):
        self.make_tree()
        mine = self.path("api.skv")
        skorva.create(mine, ["t"], root=self.path("src"))
        theirs = subprocess.run([SKORVA, "create", "-C", self.path("src"), "-", "t"],
                                capture_output=True, check=True).stdout
        with open(mine, "rb") as f:
            self.assertEqual(f.read(), theirs)
        self.check_tree(mine)

    def test_signed_and_compressed(self):
        if not SIGNING:
            with self.assertRaises(skorva.Error):
                skorva.create(self.path("x.skv"), ["t"], root=self.path("src"), key=__file__)
            return
        self.make_tree()
        key, pub = self.keys()
        path = self.path("a.skv.zst")
        skorva.create(path, ["t"], root=self.path("src"), zstd=5, jobs=2, key=key)
        with open(path, "rb") as f:
            self.assertEqual(f.read(4), b"\x5a\x2a\x4d\x18")  # the first frame's index
        self.check_tree(path, key=pub, seal="signed")
        verify = subprocess.run([SKORVA, "verify", "--key", pub, path], capture_output=True)
        self.assertEqual(verify.returncode, 0, verify.stderr)
        # Another key is refused, at the end of the reading.
        _, other = self.keys("other")
        with self.assertRaises(skorva.Error) as caught:
            with skorva.open(path, key=other) as archive:
                list(archive)
        self.assertIn("the archive is signed by another key", str(caught.exception))

    def test_a_key_refuses_files_its_signature_cannot_prove(self):
        if not SIGNING:
            self.skipTest("this build cannot sign")
        self.make_tree()
        key, pub = self.keys()
        path = self.path("a.skv")
        skorva.create(path, ["t"], root=self.path("src"), key=key, digest="md5")
        verify = subprocess.run([SKORVA, "verify", "--key", pub, path], capture_output=True)
        self.assertEqual(verify.returncode, 1)
        first = "t/b: the signature does not cover its contents"
        self.assertIn(("skorva: " + first).encode(), verify.stderr)
        with self.assertRaises(skorva.Error) as caught:
            with skorva.open(path, key=pub) as archive:
                names = [e.name for e in archive]
        self.assertEqual(str(caught.exception), first)
        with skorva.open(path) as archive:  # without a key it is read whole
            names = [e.name for e in archive]
            self.assertEqual(archive.seal, "signed")
        self.assertIn("t/sub/big", names)
        os.makedirs(self.path("out"))
        with self.assertRaises(skorva.Error) as caught:
            skorva.extract(path, self.path("out"), key=pub)
        self.assertEqual(str(caught.exception), first)
        made = sorted(os.path.relpath(os.path.join(d, n), self.path("out"))
                      for d, dirs, names in os.walk(self.path("out")) for n in dirs + names)
        self.assertEqual(made, ["t", "t/sub", "t/sub/a", "t/sub/p"])

    def tree(self, top):
        """Every object beneath `top`: its name, kind, mode and time, a link's
        target or a file's contents, and which names share one file."""
        objects, inodes = [], {}
        for d, dirs, names in os.walk(top):
            for n in sorted(dirs + names):
                p = os.path.join(d, n)
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    what = os.readlink(p)
                elif stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        what = f.read()
                else:
                    what = None
                same = inodes.setdefault(st.st_ino, os.path.relpath(p, top))
                objects.append((os.path.relpath(p, top), stat.S_IFMT(st.st_mode),
                                stat.S_IMODE(st.st_mode), st.st_mtime_ns, what, same))
        return sorted(objects)

    def many_files(self):
        """Beside make_tree's: files small and big in several directories, so
        that the threads of an extraction share them."""
        t = self.make_tree()
        for d in range(3):
            os.makedirs(os.path.join(t, "many", str(d)))
            for i in range(40):
                with open(os.path.join(t, "many", str(d), str(i)), "wb") as f:
                    f.write(os.urandom(i * 997))
        with open(os.path.join(t, "many", "2", "huge"), "wb") as f:
            f.write(os.urandom(9 << 20))

    def test_extract_makes_the_same_tree_on_one_thread_and_on_four(self):
        self.many_files()
        for zstd in (None, 3):
            with self.subTest(zstd=zstd):
                path = self.path(f"a{zstd}.skv")
                skorva.create(path, ["t"], root=self.path("src"), zstd=zstd)
                trees = {}
                for jobs in (1, 4):
                    out = self.path(f"out-{zstd}-{jobs}")
                    os.makedirs(out)
                    skorva.extract(path, out, jobs=jobs)
                    compare = subprocess.run([SKORVA, "compare", "-C", out, path],
                                             capture_output=True)
                    self.assertEqual(compare.returncode, 0, compare.stderr)
                    trees[jobs] = self.tree(out)
                self.assertEqual(trees[4], trees[1])
        with self.assertRaises(skorva.Error):
            skorva.extract(path, self.path("out"), jobs=0)

    def test_extract_of_damaged_contents_raises_the_commands_text_on_any_threads(self):
        self.many_files()
        path = self.path("a.skv")
        skorva.create(path, ["t"], root=self.path("src"))
        with open(path, "rb") as f:
            data = f.read()
        with open(os.path.join(self.path("src"), "t", "sub", "big"), "rb") as f:
            big = f.read(64)
        os.makedirs(self.path("cmd"))
        # A small file read into memory, a big one read by a worker at its offset.
        for name, at in (("t/b", data.index(b"hello")), ("t/sub/big", data.index(big) + 9)):
            damaged = data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]
            bad = self.write("bad.skv", damaged)
            text = name + ": damaged entry: contents differ from their digest"
            for jobs in (1, 4):
                with self.subTest(name=name, jobs=jobs):
                    out = self.path(f"out-{jobs}")
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    with self.assertRaises(skorva.Error) as caught:
                        skorva.extract(bad, out, jobs=jobs)
                    self.assertIn(text, str(caught.exception))
                    # Everything else is in place.
                    self.assertTrue(os.path.exists(os.path.join(out, "t", "many", "2", "huge")))
                    self.assertFalse(os.path.lexists(os.path.join(out, name)))
                    command = subprocess.run([SKORVA, "extract", "--jobs", str(jobs), "-C",
                                              self.path("cmd"), bad], capture_output=True)
                    self.assertEqual(command.returncode, 1)
                    self.assertIn(text, command.stderr.decode())

    def test_entries_carry_nanoseconds_attributes_and_names(self):
        src = tempfile.mkdtemp(prefix="skorva-py-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, src, True)
        os.makedirs(os.path.join(src, "t"))
        f = os.path.join(src, "t", "f")
        with open(f, "wb") as out:
            out.write(b"x")
        os.setxattr(f, "user.a", b"\x00\x01")
        os.setxattr(f, "user.empty", b"")
        os.utime(f, ns=(0, 1_700_000_000_123_456_789))
        path = self.path("a.skv")
        subprocess.run([SKORVA, "create", "-C", src, path, "t"], check=True)
        with skorva.open(path) as archive:
            got = {e.name: e for e in archive}
        e = got["t/f"]
        self.assertEqual(e.mtime_ns, 1_700_000_000_123_456_789)
        self.assertEqual(e.xattrs, {"user.a": b"\x00\x01", "user.empty": b""})
        import grp
        import pwd
        self.assertEqual((e.uname, e.gname), (pwd.getpwuid(os.geteuid()).pw_name,
                                              grp.getgrgid(os.getegid()).gr_name))
        numeric = self.path("n.skv")
        subprocess.run([SKORVA, "create", "--numeric-owner", "--no-xattrs", "-C", src, numeric,
                        "t"], check=True)
        with skorva.open(numeric) as archive:
            e = next(e for e in archive if e.name == "t/f")
        self.assertEqual((e.xattrs, e.uname, e.gname), ({}, None, None))
        self.assertEqual(e.mtime_ns, 1_700_000_000_123_456_789)

    def test_extract_of_a_forged_archive_changes_nothing(self):
        self.make_tree()
        path = self.path("a.skv")
        skorva.create(path, ["t"], root=self.path("src"))
        with open(path, "rb") as f:
            data = f.read()
        forged = data.replace(b"t/sub/a", b"t/sub/x", 1)
        self.write("forged.skv", forged)
        os.makedirs(self.path("out"))
        with self.assertRaises(skorva.Error) as caught:
            skorva.extract(self.path("forged.skv"), self.path("out"))
        self.assertIn("the records differ from the archive's seal", str(caught.exception))
        made = [os.path.join(d, n) for d, _, names in os.walk(self.path("out")) for n in names]
        self.assertEqual(made, [])

    def test_a_refused_entry_raises_once_the_archive_is_written(self):
        self.make_tree()
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(self.path("src", "t", "sock"))
            path = self.path("a.skv")
            with self.assertRaises(skorva.Error) as caught:
                skorva.create(path, ["t"], root=self.path("src"))
        self.assertIn("t/sock", str(caught.exception))
        self.check_tree(path)


class Writing(Temp):
    """skorva.Writer: entries from memory with everything an entry of the
    command carries, and trees walked on `jobs` threads."""

    def test_entries_from_memory_carry_nanoseconds_attributes_and_names(self):
        path = self.path("m.skv")
        with skorva.Writer(path) as w:
            w.add("d", kind="dir", mode=0o750, uid=1000, gid=100, uname="alice", gname="staff",
                  mtime_ns=1_600_000_000_000_000_001)
            w.add("d/f", b"data", uid=1000, gid=100, mtime_ns=1_700_000_000_123_456_789,
                  xattrs={"user.b": b"\x00\x01", "user.a": b""})
            w.add("d/l", kind="symlink", target="f", mtime=5)
        verify = subprocess.run([SKORVA, "verify", path], capture_output=True)
        self.assertEqual(verify.returncode, 0, verify.stderr)
        with skorva.open(path) as archive:
            got = {e.name: e for e in archive}
        self.assertEqual(archive.seal, "sealed")
        d, f, l = got["d"], got["d/f"], got["d/l"]
        self.assertEqual((d.kind, d.mode, d.mtime_ns), ("dir", 0o750, 1_600_000_000_000_000_001))
        self.assertEqual((f.uname, f.gname), ("alice", "staff"))  # bound with d
        self.assertEqual(f.mtime_ns, 1_700_000_000_123_456_789)
        self.assertEqual(list(f.xattrs.items()), [("user.a", b""), ("user.b", b"\x00\x01")])
        self.assertEqual((l.kind, l.target, l.mtime_ns, l.xattrs), ("symlink", "f", 5 * 10**9, {}))
        out = tempfile.mkdtemp(prefix="skorva-py-", dir="/dev/shm")  # user attributes
        self.addCleanup(shutil.rmtree, out, True)
        skorva.extract(path, out)
        st = os.stat(os.path.join(out, "d", "f"))
        self.assertEqual(st.st_mtime_ns, 1_700_000_000_123_456_789)
        self.assertEqual(os.stat(os.path.join(out, "d")).st_mtime_ns, 1_600_000_000_000_000_001)
        self.assertEqual(os.getxattr(os.path.join(out, "d", "f"), "user.b"), b"\x00\x01")
        self.assertEqual(os.getxattr(os.path.join(out, "d", "f"), "user.a"), b"")

    def test_an_entry_that_cannot_be_stored_is_refused_and_the_archive_goes_on(self):
        path = self.path("m.skv")
        with skorva.Writer(path) as w:
            w.add("a", b"1", uid=7, uname="first")
            for bad, text in ((dict(uname="second"), "bound to another name"),
                              (dict(uname="a/b"), "owner or group name"),
                              (dict(mtime_ns=-1), "a time"),
                              (dict(xattrs={"": b"v"}), "attribute"),
                              (dict(kind="socket"), "no such kind")):
                with self.subTest(bad):
                    with self.assertRaises(skorva.Error) as caught:
                        w.add("b", b"2", uid=7, **bad)
                    self.assertIn(text, str(caught.exception))
            w.add("c", b"3", uid=7, uname="first")
        with skorva.open(path) as archive:
            self.assertEqual([(e.name, e.uname) for e in archive], [("a", "first"), ("c", "first")])
        self.assertEqual(archive.seal, "sealed")

    def test_an_exception_in_the_block_leaves_the_path_as_it_was(self):
        path = self.write("a.skv", b"before")
        unraisable = []  # a writer that never opened must go quietly
        self.addCleanup(setattr, sys, "unraisablehook", sys.unraisablehook)
        sys.unraisablehook = unraisable.append
        for bad in (dict(digest="crc"), dict(zstd=99)):
            with self.subTest(bad), self.assertRaises(skorva.Error):
                skorva.Writer(path, **bad)
        gc.collect()
        self.assertEqual(unraisable, [])
        with self.assertRaises(RuntimeError):
            with skorva.Writer(path) as w:
                w.add("x", b"y")
                raise RuntimeError("stop")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"before")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.skv"])

    def test_create_reads_on_jobs_threads_and_writes_the_same_bytes(self):
        t = self.make_tree()
        for d in range(4):
            os.makedirs(os.path.join(t, "many", str(d)))
            for i in range(500):
                with open(os.path.join(t, "many", str(d), str(i)), "wb") as f:
                    f.write(bytes([i % 256]) * (i * 7))
        tasks = lambda: len(os.listdir("/proc/self/task"))
        archives, most = {}, {}
        for jobs in (1, 2, 4):
            base, seen, done = tasks(), [0], threading.Event()

            def watch():
                while not done.is_set():
                    seen[0] = max(seen[0], tasks())
                    time.sleep(0.0005)

            watcher = threading.Thread(target=watch)
            watcher.start()
            path = self.path(f"j{jobs}.skv")
            try:
                skorva.create(path, ["t"], root=self.path("src"), jobs=jobs)
            finally:
                done.set()
                watcher.join()
            most[jobs] = seen[0] - base - 1  # but the watcher
            with open(path, "rb") as f:
                archives[jobs] = f.read()
        theirs = subprocess.run([SKORVA, "create", "--jobs", "3", "-C", self.path("src"), "-",
                                 "t"], capture_output=True, check=True).stdout
        for jobs, data in archives.items():
            self.assertEqual(data, theirs, f"jobs={jobs}")
        # 1: a reader, the writer and the walk; 4: four readers, the writer,
        # the walk and up to three status helpers.
        self.assertLessEqual(most[1], 3, most)
        self.assertGreaterEqual(most[4], 6, most)
        self.assertLessEqual(most[4], 9, most)
        verify = subprocess.run([SKORVA, "verify", self.path("j4.skv")], capture_output=True)
        self.assertEqual(verify.returncode, 0, verify.stderr)


class Installed(Temp):
    """cmake --install puts the package under lib/python3/dist-packages and it
    finds the library installed beside it, from wherever the tree is moved."""

    def test_installed_package_round_trips_and_refuses_a_flipped_byte(self):
        staged = self.path("staged")
        subprocess.run(["cmake", "--install", os.environ["SKORVA_BUILD"], "--prefix", staged],
                       check=True, capture_output=True)
        prefix = self.path("prefix")
        os.rename(staged, prefix)
        package = os.path.join(prefix, "lib", "python3", "dist-packages")
        self.assertTrue(os.path.exists(os.path.join(package, "skorva", "__init__.py")))
        self.make_tree()
        key, pub = self.keys() if SIGNING else (None, None)
        script = textwrap.dedent("""
            import sys, skorva
            assert skorva.__file__.startswith(sys.argv[1]), skorva.__file__
            src, key, pub, out = sys.argv[2:6]
            key = key or None; pub = pub or None
            skorva.create(out, ["t"], root=src, zstd=3, key=key)
            with skorva.open(out, key=pub) as a:
                names = [e.name for e in a if e.read() is not None]
            print(a.seal, len(names))
            plain = out + ".plain"
            skorva.create(plain, ["t"], root=src)
            data = bytearray(open(plain, "rb").read())
            data[data.index(b"hello")] ^= 1
            open(plain, "wb").write(data)
            try:
                with skorva.open(plain) as a:
                    for e in a:
                        e.read()
            except skorva.Error as e:
                print("Error:", e)
            """)
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "SKORVA_LIBRARY", "LD_LIBRARY_PATH")}
        env["PYTHONPATH"] = package
        result = subprocess.run([sys.executable, "-c", script, package, self.path("src"),
                                 key or "", pub or "", self.path("a.skv.zst")],
                                env=env, capture_output=True, text=True, cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            ("signed" if SIGNING else "sealed") + " 7",
            "Error: t/b: damaged entry: contents differ from their digest"])


if __name__ == "__main__":
    unittest.main()
