"""create against a tree that changes under it: objects swapped at the
moment between the walk and the open (through the test build's hook), files
that change while they are read, trees deeper than any path, big files
streamed to files and pipes, and sockets."""
import hashlib
import os
import resource
import socket
import subprocess
import unittest

from clitest import HOOKED, SKORVA, TempDirTest, run, run_hooked
from skorva_archive import records

SECRET = b"outside-secret-" * 4
MIB = 1 << 20
# Streamed in chunks into a file; into a pipe, only above 48 MiB.
STREAMED = 17 * MIB
STREAMED_TO_PIPE = 49 * MIB


def names_in(data):
    return [r[2].decode() for r in records(data)[:-1]]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class Swaps(TempDirTest):
    """Each object is swapped for another right after the walk took its
    status: the archive holds nothing of what took its place, and nothing
    hangs."""

    def make_tree(self):
        t = self.path("src", "t")
        os.makedirs(os.path.join(t, "dir"))
        write(os.path.join(t, "a"), b"a")
        write(os.path.join(t, "victim"), b"victim contents")
        write(os.path.join(t, "dir", "inner"), b"inner")
        write(os.path.join(t, "z"), b"z")
        outside = self.path("outside")
        os.makedirs(os.path.join(outside, "dir"))
        write(os.path.join(outside, "secret"), SECRET)
        write(os.path.join(outside, "dir", "secret"), SECRET)
        return outside

    def test_swapped_objects_are_left_out(self):
        cases = [
            # (object swapped, what takes its place)
            ("t/victim", lambda o: os.symlink(os.path.join(o, "secret"), self.path("with"))),
            ("t/victim", lambda o: os.mkfifo(self.path("with"))),
            ("t/victim", lambda o: os.link(os.path.join(o, "secret"), self.path("with"))),
            ("t/dir", lambda o: os.symlink(os.path.join(o, "dir"), self.path("with"))),
            ("t/dir", lambda o: os.rename(os.path.join(o, "dir"), self.path("with"))),
        ]
        for i, (name, make) in enumerate(cases):
            for to_pipe in (False, True):
                with self.subTest(case=i, name=name, to_pipe=to_pipe):
                    self.tearDown()  # every run swaps objects: a fresh tree each
                    self.setUp()
                    make(self.make_tree())
                    archive = "-" if to_pipe else self.path("a.skv")
                    result = run_hooked("create", "-C", self.path("src"), archive, "t",
                                        point="walked", name=name,
                                        action="swap:" + self.path("with"))
                    self.assertStatus(result, 1)
                    self.assertIn(f"{name}: cannot archive: changed during archiving".encode(),
                                  result.stderr)
                    data = result.stdout if to_pipe else open(archive, "rb").read()
                    self.assertNotIn(SECRET, data)
                    stored = names_in(data)
                    self.assertNotIn(name, stored)
                    self.assertFalse(any(n.startswith(name + "/") for n in stored), stored)
                    self.assertIn("t/z", stored)  # the walk went on

    def test_directory_moved_away_while_deep_below_it(self):
        """Deeper than the descriptors kept open, the walk climbs back through
        "..": when a directory on the way was moved out of the tree, its
        parent there is another directory, and the rest is left out."""
        deep = os.path.join("a", *["d"] * 70)
        os.makedirs(self.path("src", "t", deep))
        write(self.path("src", "t", deep, "leaf"), b"leaf")
        write(self.path("src", "t", "z"), b"z")
        os.makedirs(self.path("with"))
        write(self.path("with", "secret"), SECRET)
        write(self.path("beside"), SECRET)  # in the directory a is moved to
        result = run_hooked("create", "-C", self.path("src"), "-", "t", point="walked",
                            name="t/" + deep + "/leaf",
                            action=f"exchange:{self.path('src', 't', 'a')}|{self.path('with')}")
        self.assertStatus(result, 1)
        self.assertIn(b"skorva: t: cannot read directory: changed during archiving; "
                      b"the rest of it is left out\n", result.stderr)
        stored = names_in(result.stdout)
        self.assertEqual(stored[-1], "t/" + deep + "/leaf")
        self.assertNotIn("t/z", stored)
        self.assertNotIn(SECRET, result.stdout)

    def test_first_name_swapped_leaves_the_contents_to_the_next(self):
        self.make_tree()
        t = self.path("src", "t")
        os.link(os.path.join(t, "victim"), os.path.join(t, "z-link"))
        write(self.path("with"), b"other")
        result = run_hooked("create", "-C", self.path("src"), "-", "t", point="walked",
                            name="t/victim", action="swap:" + self.path("with"))
        self.assertStatus(result, 1)
        by_name = {r[2]: r for r in records(result.stdout)}
        self.assertNotIn(b"t/victim", by_name)
        self.assertEqual(by_name[b"t/z-link"][3], 0)  # stored in full, not as a link
        self.assertEqual(by_name[b"t/z-link"][4]["data"], b"victim contents")


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class ChangedWhileRead(TempDirTest):
    """A file whose length changes once it was measured is stored with
    exactly the length measured and reported; the archive stays sound."""

    def check(self, size, new_size, to_pipe, point="opened", action=None):
        src = self.path("src")
        os.makedirs(os.path.join(src, "t"))
        data = hashlib.sha256(b"seed").digest() * (size // 32 + 1)
        data = data[:size]
        write(os.path.join(src, "t", "f"), data)
        write(os.path.join(src, "t", "g"), b"after")
        archive = "-" if to_pipe else self.path("a.skv")
        result = run_hooked("create", "-C", src, archive, "t", point=point, name="t/f",
                            action=action or f"resize:{new_size}")
        self.assertStatus(result, 1)
        out = result.stdout if to_pipe else open(archive, "rb").read()
        by_name = {r[2]: r for r in records(out)}
        self.assertIn(b"t/g", by_name)  # the archive goes on after it
        return result, out, by_name[b"t/f"][4]["data"], data

    def verify(self, data):
        return subprocess.run([SKORVA, "verify", "-"], input=data, capture_output=True)

    def test_small_file(self):
        for new_size in (3, 5000):
            with self.subTest(new_size=new_size):
                self.tearDown()
                self.setUp()
                result, out, stored, data = self.check(1000, new_size, to_pipe=True)
                self.assertIn(b"t/f: file changed as it was read", result.stderr)
                self.assertEqual(stored, data[:min(1000, new_size)])
                self.assertEqual(self.verify(out).returncode, 0)

    def test_big_file_is_cut_or_padded_to_its_measured_length(self):
        for to_pipe in (False, True):
            size = (STREAMED_TO_PIPE if to_pipe else STREAMED) + 5
            for new_size in (MIB + 3, size + MIB):
                with self.subTest(to_pipe=to_pipe, new_size=new_size):
                    self.tearDown()
                    self.setUp()
                    result, out, stored, data = self.check(size, new_size, to_pipe)
                    self.assertIn(b"t/f: file changed as it was read\n", result.stderr)
                    self.assertEqual(len(stored), size)
                    kept = min(size, new_size)
                    self.assertEqual(stored, data[:kept] + bytes(size - kept))
                    # The file did not change between the passes: sound.
                    self.assertEqual(self.verify(out).returncode, 0)

    def test_big_file_changed_between_the_passes_fails_verification(self):
        # The second reading is checked piece by piece: a byte changed in
        # the first piece, inside one, at the end of one, or the very last
        # is found wherever it lies.
        for at in (0, 5 * MIB + 12345, 20 * MIB - 1, STREAMED_TO_PIPE - 1):
            with self.subTest(at=at):
                self.tearDown()
                self.setUp()
                result, out, stored, data = self.check(STREAMED_TO_PIPE, None, True,
                                                       point="between-passes",
                                                       action=f"scribble:{at}")
                self.assertIn(b"t/f: file changed as it was read; its entry fails verification",
                              result.stderr)
                self.assertEqual(stored, data[:at] + b"!" + data[at + 1:])
                checked = self.verify(out)
                self.assertEqual(checked.returncode, 1)
                self.assertIn(b"t/f", checked.stderr)


    def test_rewritten_in_place_with_the_same_length(self):
        # The length stays as it was; the file's times tell. Held whole,
        # streamed into a file only, streamed into both.
        for size in (1000, STREAMED, STREAMED_TO_PIPE):
            for to_pipe in (False, True):
                with self.subTest(size=size, to_pipe=to_pipe):
                    self.tearDown()
                    self.setUp()
                    result, out, stored, data = self.check(size, None, to_pipe,
                                                           action="scribble")
                    self.assertIn(b"t/f: file changed as it was read\n", result.stderr)
                    self.assertEqual(len(stored), size)
                    self.assertEqual(stored[1:], data[1:])
                    self.assertEqual(self.verify(out).returncode, 0)


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class ReadAhead(TempDirTest):
    """A file sent to a pipe may be read the first time by a free worker
    ahead of its turn; its job does not end before that reading does."""

    def test_a_job_left_out_while_read_ahead_ends_after_the_reading(self):
        # The first reading of t/b lingers; meanwhile the archive refuses
        # the bytes of t/a, so t/b's own work is skipped and its job ends
        # as soon as the writer comes to it: only once the reading is over.
        src = self.path("src")
        os.makedirs(os.path.join(src, "t"))
        for name in ("a", "b"):
            write(os.path.join(src, "t", name), os.urandom(MIB) * 49)
        # Which worker reads t/b first is a race: a few rounds meet both.
        for round in range(3):
            with self.subTest(round=round):
                result = run_hooked("create", "--jobs", "2", "-C", src, "/dev/full", "t",
                                    point="between-passes", name="t/b", action="sleep:300")
                self.assertStatus(result, 1)
                self.assertEqual(result.stderr,
                                 b"skorva: /dev/full: write failed: No space left on device\n")


class Streaming(TempDirTest):
    """Big files go through in chunks, to files and pipes alike."""
    labels = ("unit", "tsan")  # drives the threads

    def test_same_bytes_to_a_file_and_a_pipe_for_every_jobs(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, "t"))
        big = os.urandom(MIB) * 20 + b"tail"
        write(os.path.join(src, "t", "big"), big)
        write(os.path.join(src, "t", "huge"), big * 3)  # streamed into a pipe too
        for i in range(30):
            write(os.path.join(src, "t", f"small{i:02}"), os.urandom(i * 100))
        # Around the size from which contents are written at their place
        # rather than through the stream's buffer, and entries after a big
        # file whose heads wait for its checksum.
        for i, size in enumerate(((64 << 10) - 1, 64 << 10, (64 << 10) + 1, 3 * MIB)):
            write(os.path.join(src, "t", f"mid{i}"), os.urandom(size))
        os.makedirs(os.path.join(src, "t", "z"))
        write(os.path.join(src, "t", "z", "last"), big[:-1])  # a big file last
        outputs = set()
        for jobs in ("1", "4", "64"):
            for digest in ("sha256", "md5", "none"):
                piped = run("create", "--jobs", jobs, "--digest", digest, "-C", src, "-", "t")
                self.assertStatus(piped, 0)
                archive = self.path(f"a-{jobs}-{digest}.skv")
                self.assertStatus(run("create", "--jobs", jobs, "--digest", digest, "-C", src,
                                      archive, "t"), 0)
                with open(archive, "rb") as f:
                    self.assertEqual(f.read(), piped.stdout, f"--jobs {jobs} --digest {digest}")
                outputs.add((digest, hashlib.sha256(piped.stdout).hexdigest()))
        self.assertEqual(len(outputs), 3)  # one archive per digest
        data = open(self.path("a-4-sha256.skv"), "rb").read()
        by_name = {r[2]: r for r in records(data)}
        f = by_name[b"t/huge"][4]
        self.assertEqual(f["data"], big * 3)
        at = f["digest_at"]
        self.assertEqual(data[at:at + 32], hashlib.sha256(big * 3).digest())
        self.assertStatus(run("verify", self.path("a-4-sha256.skv")), 0)

    def test_big_files_in_a_row_into_a_pipe(self):
        # Files sent to a pipe read twice one after another, then small
        # ones: each is digested while the one before it is sent, and the
        # archive is the file's for every --jobs.
        src = self.path("src")
        os.makedirs(os.path.join(src, "t"))
        chunk = os.urandom(MIB)
        sizes = {"a": STREAMED_TO_PIPE, "b": STREAMED_TO_PIPE + 3, "c": STREAMED_TO_PIPE + MIB}
        for name, size in sizes.items():
            write(os.path.join(src, "t", name), (chunk * (size // MIB + 1))[:size])
        for i in range(20):
            write(os.path.join(src, "t", f"d{i:02}"), os.urandom(i * 5000))
        for jobs in ("1", "2", "4"):
            with self.subTest(jobs=jobs):
                piped = run("create", "--jobs", jobs, "-C", src, "-", "t")
                self.assertStatus(piped, 0)
                archive = self.path(f"a-{jobs}.skv")
                self.assertStatus(run("create", "--jobs", jobs, "-C", src, archive, "t"), 0)
                with open(archive, "rb") as f:
                    self.assertEqual(f.read(), piped.stdout)
        # An archive that refuses bytes ends the run while those files are
        # read, ahead of their turn or in it: the failure is told, once.
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs, to="/dev/full"):
                failed = run("create", "--jobs", jobs, "-C", src, "/dev/full", "t")
                self.assertStatus(failed, 1)
                self.assertEqual(failed.stderr,
                                 b"skorva: /dev/full: write failed: No space left on device\n")
        by_name = {r[2]: r[4] for r in records(piped.stdout)}
        for name, size in sizes.items():
            f = by_name[b"t/" + name.encode()]
            self.assertEqual(len(f["data"]), size)
            at = f["digest_at"]
            self.assertEqual(piped.stdout[at:at + 32], hashlib.sha256(f["data"]).digest())


class Trees(TempDirTest):
    def tearDown(self):
        # rm copes with trees deeper than Python's recursion.
        subprocess.run(["rm", "-rf", self.path("t"), self.path("out")], check=True)
        super().tearDown()

    def test_deeper_than_any_path_with_few_descriptors(self):
        """3000 levels (paths far beyond PATH_MAX) under a limit of 256 open
        files: archived whole."""
        depth = 3000
        os.mkdir(self.path("t"))
        fd = os.open(self.path("t"), os.O_RDONLY)
        for _ in range(depth):
            os.mkdir("dd", dir_fd=fd)
            nfd = os.open("dd", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(leaf, b"bottom")
        os.close(leaf)
        os.close(fd)
        # A sibling after the deep branch: the walk comes back up through "..".
        write(self.path("t", "zz"), b"after")

        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

        archive = self.path("deep.skv")
        for jobs in ("1", "4"):
            result = subprocess.run([SKORVA, "create", "--jobs", jobs, "-C", self.tmp, archive,
                                     "t"], capture_output=True, preexec_fn=few_files, timeout=300)
            self.assertStatus(result, 0)
            names = names_in(open(archive, "rb").read())
            self.assertEqual(len(names), depth + 3)
            self.assertEqual(names[-2], "t/" + "dd/" * depth + "leaf")
            self.assertEqual(names[-1], "t/zz")
            self.assertStatus(run("verify", archive), 0)
        self.deep_archive = archive

    def test_deep_tree_extracts_back(self):
        """And extracted back whole under the default limit of 1024."""
        self.test_deeper_than_any_path_with_few_descriptors()
        out = self.path("out")
        os.mkdir(out)

        def default_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

        result = subprocess.run([SKORVA, "extract", "-C", out, self.deep_archive],
                                capture_output=True, preexec_fn=default_limit, timeout=300)
        self.assertStatus(result, 0)
        found = subprocess.run(["find", ".", "-name", "leaf"], cwd=out, capture_output=True)
        self.assertEqual(found.stdout.count(b"leaf"), 1)

    def test_deeper_than_names_can_go(self):
        """A tree deeper than a name can reach: archived down to the longest
        name, what lies below reported once, and the archive extracts back."""
        # `t`, 261 components of 250 bytes, one of 2 and 10 of 1 make a name
        # of exactly 65535 bytes; five more levels lie below it.
        parts = ["d" * 250] * 261 + ["dd"] + ["d"] * (10 + 5)
        os.mkdir(self.path("t"))
        fd = os.open(self.path("t"), os.O_RDONLY)
        for part in parts:
            os.mkdir(part, dir_fd=fd)
            nfd = os.open(part, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        os.close(fd)
        archive = self.path("deep.skv")
        result = subprocess.run([SKORVA, "create", "-C", self.tmp, archive, "t"],
                                capture_output=True, timeout=600)
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr[-400:])
        self.assertIn(b"its contents are left out: their names would be longer than 65535 bytes",
                      result.stderr)
        names = names_in(open(archive, "rb").read())
        self.assertEqual(len(names), 1 + 261 + 1 + 10)
        self.assertEqual(len(names[-1]), 65535)
        self.assertStatus(run("verify", archive), 0)

        out = self.path("out")
        os.mkdir(out)
        result = subprocess.run([SKORVA, "extract", "-C", out, archive], capture_output=True,
                                timeout=600)
        self.assertStatus(result, 0)
        found = subprocess.run(["find", ".", "-type", "d"], cwd=out, capture_output=True)
        self.assertEqual(found.stdout.count(b"\n"), 1 + 1 + 261 + 1 + 10)  # `.`, `t` and below

    def test_wide_tree_with_few_descriptors(self):
        """Files held open between the walk and their reading stay within
        what the process may open."""
        os.makedirs(self.path("t"))
        for i in range(3000):
            write(self.path("t", f"f{i:04}"), b"%d" % i)

        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

        for jobs in ("1", "8"):
            result = subprocess.run([SKORVA, "create", "--jobs", jobs, "-C", self.tmp, "-", "t"],
                                    capture_output=True, preexec_fn=few_files, timeout=300)
            self.assertStatus(result, 0)
            self.assertEqual(len(names_in(result.stdout)), 3001)

    def test_sixteen_descriptors_are_enough(self):
        """Under a limit of 16 descriptors the default --jobs (and more)
        archives every entry: the files in flight, the workers and the walk's
        directories share what the process may open. The archive is the one
        made without the limit, to a file, a pipe and through zstd."""
        t = self.path("t")
        for d in range(4):
            os.makedirs(os.path.join(t, f"wide{d}"))
            for i in range(300):
                write(os.path.join(t, f"wide{d}", f"f{i:03}"), b"%d" % i * (i % 7))
        deep = os.path.join(t, *["deep"] * 40)
        os.makedirs(deep)
        write(os.path.join(deep, "leaf"), b"bottom")
        write(self.path("t", "streamed"), os.urandom(STREAMED))

        def sixteen():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

        want = run("create", "-C", self.tmp, "-", "t").stdout
        self.assertEqual(len(names_in(want)), 1 + 4 * 301 + 40 + 2)
        archive = self.path("a.skv")
        cases = [
            # (options, ARCHIVE)
            ([], archive),
            ([], "-"),
            (["--jobs", "64"], archive),
            (["--jobs", "64"], "-"),
            (["--zstd"], "-"),
        ]
        for options, target in cases:
            with self.subTest(options=options, archive=target):
                result = subprocess.run([SKORVA, "create", *options, "-C", self.tmp, target, "t"],
                                        capture_output=True, preexec_fn=sixteen, timeout=300)
                self.assertStatus(result, 0)
                self.assertEqual(result.stderr, b"")
                if target == archive:
                    with open(archive, "rb") as f:
                        got = f.read()
                elif "--zstd" in options:
                    got = subprocess.run(["zstd", "-d", "-c"], input=result.stdout,
                                         capture_output=True, check=True).stdout
                else:
                    got = result.stdout
                self.assertEqual(got, want)

    def test_socket_is_left_out_with_a_note(self):
        os.makedirs(self.path("t"))
        write(self.path("t", "f"), b"f")
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(self.path("t", "sock"))
        try:
            result = run("create", "-C", self.tmp, "-", "t")
        finally:
            sock.close()
        self.assertStatus(result, 0)
        self.assertEqual(result.stderr, b"skorva: t/sock: socket ignored\n")
        self.assertEqual(names_in(result.stdout), ["t", "t/f"])

    def test_hard_link_to_a_symbolic_link_is_a_hard_link(self):
        os.makedirs(self.path("t"))
        os.symlink("target", self.path("t", "a"))
        os.link(self.path("t", "a"), self.path("t", "b"), follow_symlinks=False)
        os.symlink("target", self.path("t", "c"))  # the same target, another object
        result = run("create", "-C", self.tmp, "-", "t")
        self.assertStatus(result, 0)
        got = [(r[2], r[3], r[4].get("target")) for r in records(result.stdout)[:-1]]
        self.assertEqual(got, [(b"t", 3, None), (b"t/a", 2, b"target"), (b"t/b", 1, b"t/a"),
                               (b"t/c", 2, b"target")])

    def test_empty_path_names_nothing(self):
        os.makedirs(self.path("t"))
        result = run("create", "-C", self.tmp, "-", "", "t")
        self.assertStatus(result, 1)
        self.assertIn(b"cannot archive: No such file or directory", result.stderr)
        self.assertEqual(names_in(result.stdout), ["t"])

    def test_symbolic_link_on_the_way_of_a_path_is_not_followed(self):
        os.makedirs(self.path("real", "d"))
        write(self.path("real", "d", "f"), b"f")
        os.symlink("real", self.path("link"))
        result = run("create", "-C", self.tmp, "-", "link/d", "real/d")
        self.assertStatus(result, 1)
        self.assertIn(b"link/d: cannot archive: symbolic links on its way are not followed",
                      result.stderr)
        self.assertEqual(names_in(result.stdout), ["real/d", "real/d/f"])


if __name__ == "__main__":
    unittest.main()
