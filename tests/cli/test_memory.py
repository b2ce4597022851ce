"""The command under a limit on its address space (ulimit -v): create,
verify and extract either do their work or end with an out-of-memory
message and status 1 or 2, never abort, and an existing archive is never
lost. Sanitizer builds reserve far more address space than they use, so the
limits mean nothing there and the suite is skipped."""
import os
import resource
import shutil
import subprocess
import unittest

from clitest import SKORVA, TempDirTest, run, sha256_listing
from test_held import exact_state, private_dirs
from test_seal import make_keys

MB = 1000 * 1000


def sanitized(binary):
    libs = subprocess.run(["ldd", binary], capture_output=True).stdout
    return any(name in libs for name in (b"libasan", b"libtsan", b"libubsan"))


def limited(limit, *args, input=None):
    def set_limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return subprocess.run([SKORVA, *map(str, args)], capture_output=True, preexec_fn=set_limit,
                          input=input, timeout=300)


@unittest.skipIf(sanitized(SKORVA), "a sanitizer build reserves more address space than it uses")
class MemoryLimits(TempDirTest):
    def make_tree(self):
        t = self.path("t")
        os.makedirs(os.path.join(t, "many"))
        for name, size in (("big30", 30 * MB), ("big8", 8 * MB)):
            with open(os.path.join(t, name), "wb") as f:
                f.write(os.urandom(size))
        for i in range(300):
            with open(os.path.join(t, "many", f"f{i:03}"), "wb") as f:
                f.write(os.urandom(60 * 1000))
        return t

    def assertOutOfMemory(self, result, command, out=None):
        """Status 0; or every message about memory, and the status the rule
        gives: 2 when the command ended for want of memory before anything
        was done (its last line `skorva: COMMAND: out of memory`), 1 when
        entries were left out for it, or (extract, into `out`) when entries
        had been extracted before it ended. `command` may carry options
        after the command's name, for the messages."""
        what = f"{command}: {result.stderr!r}"
        if result.returncode == 0:
            return
        lines = result.stderr.decode(errors="replace").splitlines()
        self.assertTrue(lines, what)
        for line in lines:
            self.assertIn("out of memory", line, what)
        self.assertIn(result.returncode, (1, 2), what)
        if result.returncode == 2:
            self.assertEqual(lines[-1], f"skorva: {command.split()[0]}: out of memory", what)
        if out is not None:
            # Any entry made counts, a directory as much as a file.
            made = subprocess.run(["find", ".", "-mindepth", "1"], cwd=out, capture_output=True,
                                  check=True).stdout.split()
            self.assertEqual(result.returncode, 1 if made else 2, f"{what}: {made[:5]}")

    def test_create_verify_and_extract_under_every_limit(self):
        t = self.make_tree()
        contents = sha256_listing(t)
        a = self.path("a.skv")
        self.assertEqual(run("create", "-C", self.tmp, a, "t").returncode, 0)
        whole = True  # the archive at `a` holds every file (status 1 leaves some out)
        for limit_mb in range(100, 1001, 50):
            limit = limit_mb * (1 << 20)
            with self.subTest(limit=f"{limit_mb} MiB"):
                for compressed in (False, True):
                    zstd = ["--zstd"] if compressed else []
                    with open(a, "rb") as f:
                        before = f.read()
                    created = limited(limit, "create", *zstd, "--jobs", 4, "-C", self.tmp, a, "t")
                    self.assertOutOfMemory(created, "create")
                    if created.returncode != 2:
                        whole = created.returncode == 0
                    if created.returncode == 2:
                        with open(a, "rb") as f:
                            self.assertEqual(f.read(), before, "the archive was lost")
                    self.assertEqual([n for n in os.listdir(self.tmp) if ".tmp-" in n], [])
                    # Whatever happened, what lies at ARCHIVE is a sound archive.
                    self.assertEqual(run("verify", a).returncode, 0)

                self.assertOutOfMemory(limited(limit, "verify", "--jobs", 4, a), "verify")

                out = self.path("out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                extracted = limited(limit, "extract", "-C", out, a)
                self.assertOutOfMemory(extracted, "extract", out)
                if extracted.returncode == 0:
                    got = sha256_listing(os.path.join(out, "t"))
                    if whole:
                        self.assertEqual(got, contents)
                    else:  # each file there as it was
                        self.assertEqual(got, {n: contents[n] for n in got})
                self.assertLessEqual(set(os.listdir(out)), {"t"}, "a temporary was left")
                shutil.rmtree(out)

    def test_a_held_extraction_under_every_limit_leaves_no_private_directory(self):
        """extract --key from a zstd pipe waits with every entry in its private
        directory: out of memory at any point, that directory goes with what
        it holds."""
        make_keys(self)
        t = self.path("t")
        os.makedirs(t)
        for i in range(3000):
            with open(os.path.join(t, f"f{i:04}"), "wb") as f:
                f.write(os.urandom(200))
        with open(os.path.join(t, "big"), "wb") as f:
            f.write(os.urandom(20 * MB))
        a = self.path("a.skv.zst")
        self.assertEqual(run("create", "--zstd", "--sign", self.path("a.pem"), "-C", self.tmp,
                             a, "t").returncode, 0)
        contents = sha256_listing(t)
        # Steps fine enough that some limits end it among the entries.
        for limit_mb in range(150, 351, 4):
            limit = limit_mb * (1 << 20)
            with self.subTest(limit=f"{limit_mb} MiB"):
                out = self.path(f"out-{limit_mb}")
                os.mkdir(out)
                with open(a, "rb") as f:
                    extracted = subprocess.run(
                        [SKORVA, "extract", "--key", self.path("a.pub"), "-C", out, "-"],
                        stdin=f, capture_output=True, timeout=300,
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
                self.assertOutOfMemory(extracted, "extract --key", out)
                left = [os.path.join(d, n) for d, dirs, files in os.walk(out)
                        for n in dirs + files if n.startswith(".skorva-")]
                self.assertEqual(left, [])
                if extracted.returncode == 0:
                    self.assertEqual(sha256_listing(os.path.join(out, "t")), contents)
                shutil.rmtree(out)


    def test_a_held_extraction_out_of_memory_leaves_dir_as_it_was(self):
        """A signed .zst archive through a pipe under limits that end the
        held extraction at every stage: either the whole tree (right key) or
        `nothing extracted` (wrong key), or out of memory with DIR as it was,
        no private directory left, and status 2, since nothing was
        extracted."""
        make_keys(self)
        t = self.path("t")
        for d in range(8):
            os.makedirs(os.path.join(t, f"d{d}"))
            for i in range(500):
                with open(os.path.join(t, f"d{d}", f"f{i:03}"), "wb") as f:
                    f.write(b"%d.%d\n" % (d, i) * 20)
        with open(os.path.join(t, "big"), "wb") as f:
            f.write(os.urandom(12 * MB))
        contents = sha256_listing(t)
        self.assertStatus(run("create", "--zstd", "--sign", self.path("b.pem"), "-C", self.tmp,
                              self.path("a.skv.zst"), "t"), 0)
        with open(self.path("a.skv.zst"), "rb") as f:
            data = f.read()
        ended = 0
        for limit_mb in range(40, 121, 4):
            for key, jobs in (("a", 1), ("b", 1), ("a", 4), ("b", 4)):
                with self.subTest(limit=f"{limit_mb} MiB", key=key, jobs=jobs):
                    out = self.path("out")
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(os.path.join(out, "t"))
                    with open(os.path.join(out, "t", "big"), "wb") as f:
                        f.write(b"precious")
                    before = exact_state(out)
                    result = limited(limit_mb << 20, "extract", "--jobs", jobs, "--key",
                                     self.path(f"{key}.pub"), "-C", out, "-", input=data)
                    self.assertEqual(private_dirs(out), [], result.stderr)
                    if result.returncode == 0 and key == "b":
                        self.assertEqual(sha256_listing(os.path.join(out, "t")), contents)
                        continue
                    self.assertEqual(exact_state(out), before, result.stderr)
                    if result.stderr.endswith(b"standard input: nothing extracted\n"):
                        self.assertStatus(result, 1)
                    else:
                        self.assertEqual(result.stderr, b"skorva: extract: out of memory\n")
                        self.assertStatus(result, 2)
                        ended += 1
        self.assertGreater(ended, 0, "no limit ended an extraction")



if __name__ == "__main__":
    unittest.main()
