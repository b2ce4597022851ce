"""The command's threads, seen from /proc while it runs: every thread but the
main one blocks SIGINT, SIGTERM and SIGHUP, so that a signal never lands on
a helper while the main thread holds it back to put ARCHIVE in place; and
--jobs N runs the threads the manual page names, no more."""
import os
import signal
import subprocess
import time
import unittest

from clitest import HOOKED, SKORVA, TempDirTest, run

HANDLED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def blocked_signals(pid, tid):
    """The signal numbers task `tid` of `pid` blocks, from its SigBlk mask."""
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        for line in f:
            if line.startswith("SigBlk:"):
                mask = int(line.split()[1], 16)
                return {n for n in range(1, 65) if mask & (1 << (n - 1))}
    raise AssertionError(f"no SigBlk for task {tid}")


class HeldRun:
    """The test build run with `hold:` at a hook: inside the block, the
    process stands at that point, with every thread it had there alive."""

    def __init__(self, test, args, point, name, cwd=None):
        self.test, self.args, self.point, self.name, self.cwd = test, args, point, name, cwd
        self.flag = test.path("held")

    def __enter__(self):
        env = dict(os.environ, SKORVA_TEST_HOOK_POINT=self.point,
                   SKORVA_TEST_HOOK_NAME=self.name, SKORVA_TEST_HOOK_ACTION=f"hold:{self.flag}")
        self.proc = subprocess.Popen([HOOKED, *map(str, self.args)], env=env, cwd=self.cwd,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 120
        while not os.path.exists(self.flag):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                err = self.proc.communicate()[1]
                self.test.fail(f"never reached {self.point} at {self.name}: {err!r}")
            time.sleep(0.005)
        return self.proc.pid

    def __exit__(self, *exc):
        os.unlink(self.flag)
        err = self.proc.communicate(timeout=300)[1]
        if exc[0] is None:
            self.test.assertEqual(self.proc.returncode, 0, err)


def a_tree(test, dirs=4, files=40, size=3000):
    """src/t: `dirs` directories of `files` files each."""
    for d in range(dirs):
        os.makedirs(test.path("src", "t", f"d{d}"))
        for f in range(files):
            write(test.path("src", "t", f"d{d}", f"f{f}"), bytes([f]) * size)


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class HelpersBlockSignals(TempDirTest):
    """Each command, stopped while its helpers run: every thread but the
    main one blocks the signals whose handlers the main thread set."""

    def assertHelpersBlock(self, pid):
        tasks = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
        self.assertIn(pid, tasks)
        helpers = [t for t in tasks if t != pid]
        self.assertGreater(len(helpers), 1, "no helper threads were running")
        self.assertFalse(set(HANDLED) & blocked_signals(pid, pid), "the main thread blocks")
        for tid in helpers:
            missing = set(HANDLED) - blocked_signals(pid, tid)
            self.assertFalse(missing, f"thread {tid} takes {sorted(missing)}")

    def test_create(self):
        a_tree(self)
        for extra in ([], ["--zstd"]):
            with self.subTest(extra=extra):
                archive = self.path("a.skv")
                with HeldRun(self, ["create", "--jobs", "4", *extra, "-C", self.path("src"),
                                    archive, "t"], "walked", "t/d2/f5") as pid:
                    self.assertHelpersBlock(pid)

    def test_extract_and_compare(self):
        a_tree(self)
        archive = self.path("a.skv")
        self.assertEqual(run("create", "-C", self.path("src"), archive, "t").returncode, 0)
        os.makedirs(self.path("out"))
        with HeldRun(self, ["extract", "--jobs", "4", "-C", self.path("out"), archive],
                     "writing", "t/d1/f3") as pid:
            self.assertHelpersBlock(pid)
        with HeldRun(self, ["compare", "--jobs", "4", "-C", self.path("src"), archive],
                     "comparing", "t/d1/f3") as pid:
            self.assertHelpersBlock(pid)


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class ThreadsOfJobs(TempDirTest):
    """The threads that run at --jobs N, counted in /proc while the command
    stands with its helpers busy, are those the manual page names: create
    N workers (which read files and take the walk's statuses) and with
    --zstd up to N compressors (no more than the CPUs), beside the main
    thread, the walk and the writer; extract N writers beside the main and
    the interrupt thread."""

    def tasks(self, pid):
        return len(os.listdir(f"/proc/{pid}/task"))

    def test_create(self):
        a_tree(self, files=200)  # runs of statuses long enough to be taken ahead
        cpus = len(os.sched_getaffinity(0))
        for n in (1, 2, 4, 8):
            for extra in ([], ["--zstd"]):
                with self.subTest(jobs=n, extra=extra):
                    with HeldRun(self, ["create", "--jobs", n, *extra, "-C", self.path("src"),
                                        self.path("a.skv"), "t"], "walked", "t/d2/f150") as pid:
                        got = self.tasks(pid)
                    if extra:
                        self.assertLessEqual(got, 3 + n + min(n, cpus))
                        self.assertGreaterEqual(got, 3 + n)  # the workers did start
                    else:
                        self.assertEqual(got, 3 + n)

    def test_extract(self):
        a_tree(self)
        archive = self.path("a.skv")
        self.assertEqual(run("create", "-C", self.path("src"), archive, "t").returncode, 0)
        for n in (2, 4, 8):
            with self.subTest(jobs=n):
                out = self.path(f"out{n}")
                os.makedirs(out)
                with HeldRun(self, ["extract", "--jobs", n, "-C", out, archive],
                             "writing", "t/d1/f3") as pid:
                    got = self.tasks(pid)
                self.assertLessEqual(got, 2 + n)
                self.assertGreater(got, 2)  # some writer did start


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class SignalWhileCommitting(TempDirTest):
    """SIGINT while create puts ARCHIVE in place, with a tree walked on
    several threads: the signal waits until ARCHIVE is the new archive, and
    then ends create with 130; no temporary is left, and nothing else is
    removed."""

    def test_the_signal_waits_for_the_rename(self):
        a_tree(self, dirs=3, files=30, size=100)
        archive = self.path("a.skv")
        fresh = self.path("fresh.skv")
        self.assertEqual(run("create", "-C", self.path("src"), fresh, "t").returncode, 0)
        for existing in (None, b"\x89skorva"):
            with self.subTest(existing=existing):
                if existing is not None:
                    write(archive, existing)
                env = dict(os.environ, SKORVA_TEST_HOOK_POINT="committing",
                           SKORVA_TEST_HOOK_NAME="a.skv",
                           SKORVA_TEST_HOOK_ACTION=f"kill:{int(signal.SIGINT)}")
                result = subprocess.run([HOOKED, "create", "--jobs", "4", "-C",
                                         self.path("src"), archive, "t"],
                                        env=env, capture_output=True, timeout=300)
                self.assertEqual(result.returncode, 128 + signal.SIGINT, result.stderr)
                with open(archive, "rb") as got, open(fresh, "rb") as want:
                    self.assertEqual(got.read(), want.read())
                self.assertEqual(sorted(os.listdir(self.tmp)), ["a.skv", "fresh.skv", "src"])
                os.unlink(archive)


if __name__ == "__main__":
    unittest.main()
