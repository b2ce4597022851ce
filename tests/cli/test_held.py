"""The held extraction (extract --key from a pipe): nothing beneath DIR
changes before the seal and the signature have checked. A refused one
leaves DIR as it was, to the inode and the time; a kill at any point leaves
DIR's objects at their names and only the extraction's own private
directory, which the next extraction into DIR removes; one of an
extraction still running is left there and named."""
import os
import random
import re
import signal
import subprocess
import threading
import time

from clitest import SKORVA, TempDirTest, run, sha256_listing
from test_seal import make_keys

PRIVATE = re.compile(rb"\.skorva-[a-z2-7]{16}-[0-9]+-[0-9]+-[0-9a-f]{8}-[0-9]+")
TEMPORARY = re.compile(rb"\.skorva-[a-z2-7]{16}")


def exact_state(root):
    """Every name beneath `root` but the extraction's private directories,
    from find(1): kind, mode, owner, group, modification and change times,
    inode, links, size and target; then each file's sha256sum."""
    out = subprocess.run(
        ["find", ".", "-mindepth", "1", "-name", ".skorva-*", "-prune", "-o", "-printf",
         r"%P\0%y\0%m\0%U\0%G\0%T@\0%C@\0%i\0%n\0%s\0%l\0"],
        cwd=root, capture_output=True, check=True).stdout.split(b"\0")[:-1]
    listing = {out[i]: tuple(out[i + 1:i + 11]) for i in range(0, len(out), 11)}
    sums = {name: digest for name, digest in sha256_listing(root).items()
            if not name.startswith(b".skorva-")}
    return listing, sums


def private_dirs(root):
    return sorted(name for name in os.listdir(os.fsencode(root)) if name.startswith(b".skorva-"))


class HeldFromAPipe(TempDirTest):
    def setUp(self):
        super().setUp()
        make_keys(self)
        # What a hostile archive would plant, and a directory `top` where DIR
        # holds a file; enough small files that a slow pipe takes a while.
        src = self.path("src")
        for name, data in (("etc/cron.d/job", b"* * * * * root sh\n"),
                           ("home/x/.ssh/authorized_keys", b"ssh-ed25519 AAAA attacker\n"),
                           ("top/inner", b"inner\n"),
                           *((f"bulk/{i:04d}", b"%d\n" % i * 40) for i in range(400)),
                           ("bulk/big", b"B" * 300_000)):
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        os.symlink("job", os.path.join(src, "etc/cron.d/link"))
        os.mkfifo(os.path.join(src, "etc/pipe"))
        archive = self.path("b.skv")
        self.assertStatus(run("create", "--sign", self.path("b.pem"), "-C", src, archive,
                              "top", "etc", "home", "bulk"), 0)
        with open(archive, "rb") as f:
            self.data = f.read()

    def prepared(self, name):
        """A DIR with a file where the archive has a directory, a directory
        the archive adds to, a file it replaces, a link and two names of one
        file, all with old times."""
        out = self.path(name)
        os.makedirs(os.path.join(out, "home"))
        os.makedirs(os.path.join(out, "bulk"))
        for rel, data in (("top", b"precious"), ("bulk/0001", b"old one"), ("kept", b"k")):
            with open(os.path.join(out, rel), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(out, "top"), 0o640)
        os.link(os.path.join(out, "kept"), os.path.join(out, "kept-too"))
        os.symlink("/nowhere", os.path.join(out, "link"))
        for rel in ("top", "bulk/0001", "kept", "link", "home", "bulk"):
            os.utime(os.path.join(out, rel), (1e9, 1e9), follow_symlinks=False)
        return out

    def start(self, out, key, *options, umask=0o022):
        return subprocess.Popen([SKORVA, "extract", *options, "--key", self.path(key), "-C",
                                 out, "-"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(umask))

    def extract(self, out, key, *options, umask=0o022):
        p = self.start(out, key, *options, umask=umask)
        _, err = p.communicate(self.data, timeout=300)
        return p.returncode, err

    def test_a_refused_extraction_leaves_dir_as_it_was(self):
        for umask in (0o022, 0o000):
            for jobs in ("1", "4"):
                with self.subTest(umask=umask, jobs=jobs):
                    out = self.prepared(f"out-{umask}-{jobs}")
                    before = exact_state(out)
                    dir_mode = os.stat(out).st_mode
                    status, err = self.extract(out, "a.pub", "--jobs", jobs, umask=umask)
                    self.assertEqual(status, 1, err)
                    self.assertTrue(err.endswith(b"standard input: nothing extracted\n"), err)
                    self.assertEqual(exact_state(out), before)
                    self.assertEqual(private_dirs(out), [])
                    self.assertEqual(os.stat(out).st_mode, dir_mode)

    def kill_at(self, out, key, delay):
        """A held extraction fed slowly (about a second), killed with SIGKILL
        `delay` seconds after it started, while it still runs."""
        p = self.start(out, key)

        def feed():
            try:
                for at in range(0, len(self.data), 4096):
                    p.stdin.write(self.data[at:at + 4096])
                    p.stdin.flush()
                    time.sleep(0.01)
            except (BrokenPipeError, ValueError):
                pass
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        time.sleep(delay)
        self.assertIsNone(p.poll(), "ended before the kill")
        p.kill()
        p.wait()
        feeder.join()
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        p.stderr.close()

    def assertOnlyItsOwn(self, out):
        """What a killed extraction left: at most its private directory,
        mode 0700, holding only objects under temporary names."""
        left = private_dirs(out)
        self.assertLessEqual(len(left), 1, left)
        for name in left:
            self.assertRegex(name, PRIVATE)
            st = os.lstat(os.path.join(os.fsencode(out), name))
            self.assertEqual(st.st_mode & 0o7777, 0o700)
            for inner in os.listdir(os.path.join(os.fsencode(out), name)):
                self.assertRegex(inner, TEMPORARY)

    def test_a_kill_at_any_point_leaves_dir_and_the_next_extraction_cleans_up(self):
        rng = random.Random(26)
        for n in range(6):
            delay = rng.uniform(0.05, 0.8)
            with self.subTest(delay=delay):
                out = self.prepared(f"wrong-{n}")
                before = exact_state(out)
                self.kill_at(out, "a.pub", delay)
                self.assertEqual(exact_state(out), before)
                self.assertOnlyItsOwn(out)
                # The next extraction removes what the dead one left.
                status, err = self.extract(out, "a.pub")
                self.assertEqual(status, 1, err)
                self.assertNotIn(b".skorva-", err)
                self.assertEqual(private_dirs(out), [])
                self.assertEqual(exact_state(out), before)

    def test_after_a_kill_the_proven_archive_extracts_whole(self):
        expected = self.prepared("expected")
        self.assertEqual(self.extract(expected, "b.pub"), (0, b""))
        want = exact_state(expected)
        rng = random.Random(2027)
        for n in range(3):
            delay = rng.uniform(0.05, 0.8)
            with self.subTest(delay=delay):
                out = self.prepared(f"proven-{n}")
                self.kill_at(out, "b.pub", delay)
                self.assertOnlyItsOwn(out)
                self.assertEqual(self.extract(out, "b.pub"), (0, b""))
                self.assertEqual(private_dirs(out), [])
                got = exact_state(out)
                # The same names, kinds, modes, owners, sizes and contents
                # (not the same inodes or change times).
                strip = lambda s: ({k: v[:4] + v[7:] for k, v in s[0].items()}, s[1])
                self.assertEqual(strip(got), strip(want))

    def test_the_private_directory_of_a_running_extraction_is_left_and_named(self):
        out = self.prepared("out")
        first = self.start(out, "b.pub")
        first.stdin.write(self.data[:len(self.data) // 2])
        first.stdin.flush()
        deadline = time.monotonic() + 60
        while not private_dirs(out) and time.monotonic() < deadline:
            time.sleep(0.01)
        running = private_dirs(out)
        self.assertEqual(len(running), 1)
        status, err = self.extract(out, "a.pub")
        self.assertEqual(status, 1, err)
        self.assertIn(b"skorva: " + running[0] +
                      b": the private directory of an extraction still running: left as it is\n",
                      err)
        self.assertEqual(private_dirs(out), running)
        _, err = first.communicate(self.data[len(self.data) // 2:], timeout=300)
        self.assertEqual((first.returncode, err), (0, b""))
        self.assertEqual(private_dirs(out), [])
        with open(os.path.join(out, "top", "inner"), "rb") as f:
            self.assertEqual(f.read(), b"inner\n")
