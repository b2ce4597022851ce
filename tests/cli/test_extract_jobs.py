"""extract --jobs: files are written on many threads, yet every entry takes
effect in archive order. The same archive, extracted with --jobs 1, 4 and 64
from a file and from a pipe, must give the same tree (find, sha256sum, the
inodes shared), the same messages, names printed and exit status."""
import hashlib
import os
import random
import resource
import shutil
import subprocess
import time
import unittest

from clitest import (SKORVA, TempDirTest, find_listing, inode_groups, make_keys, run,
                     sha256_listing)
from skorva_archive import SEAL_MAGIC, heads, node, records, seal_node, sealed

JOBS = (1, 4, 64)


def ordered_archive():
    """Entries whose effects depend on archive order, among enough files to
    keep many in flight: each pair of lines below would come out differently
    if a file were put in place out of order."""
    many = [node(f"many/f{i:04d}", "regular", data=bytes([i % 251]) * (i % 700), mtime=i)
            for i in range(1500)]
    return sealed(
        node("a", "regular", data=b"first"),
        node("a", "regular", data=b"second, which wins", mode=0o600),
        node("d", "directory", mode=0o750, mtime=7),
        node("d/f", "regular", data=b"f" * 100),
        node("link", "hardlink", target="d/f"),  # the file just begun
        node("d/medium", "regular", data=bytes(range(256)) * 800),  # past the small size
        node("d/large", "regular", data=b"L" * (9 << 20)),  # too big to hold for a pipe
        node("d/large-link", "hardlink", target="d/large"),
        node("a/under", "regular", data=b"x"),  # "a" is a file: refused
        node("s", "regular", data=b"becomes a directory"),
        node("s", "directory", mode=0o700),
        node("s/in", "regular", data=b"in"),
        node("sym", "softlink", target="d"),
        node("sym/through", "regular", data=b"refused"),
        node("bad", "regular", data=b"damaged", digest="sha1")[:-1] + b"D",
        node("after-bad", "regular", data=b"still extracted"),
        node("many", "directory", mtime=5),
        *many,
        node("many/f0003", "regular", data=b"the last of its name"),
        node("many/late-link", "hardlink", target="many/f1499"),
        node("empty", "regular", data=b""),
    )


def there_before(*names):
    """A step that fills an output directory before extraction: `many/`, and
    each of `names` a file saying "there before", with times 1 and 2."""
    def prepare(out):
        os.mkdir(os.path.join(out, "many"))
        for name in names:
            with open(os.path.join(out, name), "wb") as f:
                f.write(b"there before")
            os.utime(os.path.join(out, name), (1, 2))
    return prepare


class ExtractJobs(TempDirTest):
    labels = ("unit", "tsan")  # drives the threads

    def setUp(self):
        super().setUp()
        self.archive = self.path("ordered.skv")
        with open(self.archive, "wb") as f:
            f.write(ordered_archive())

    def extract(self, jobs, *options, pipe=False, prepare=None, limit=None):
        """(tree, messages, names printed, status) of one extraction."""
        out = self.path(f"out-{jobs}-{'pipe' if pipe else 'file'}-{len(os.listdir(self.tmp))}")
        os.mkdir(out)
        if prepare is not None:
            prepare(out)

        def lower_limit():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        with open(self.archive, "rb") as source:
            proc = subprocess.run(
                [SKORVA, "extract", "-v", "--jobs", str(jobs), *options, "-C", out,
                 "-" if pipe else self.archive],
                stdin=source if pipe else subprocess.DEVNULL, capture_output=True,
                preexec_fn=lower_limit, timeout=300)
        temporaries = [os.path.join(d, n) for d, _, names in os.walk(out) for n in names
                       if n.startswith(".skorva-")]
        self.assertEqual(temporaries, [])
        tree = (find_listing(out), sha256_listing(out), inode_groups(out))
        return tree, proc.stderr.decode(), proc.stdout.decode(), proc.returncode

    def assertSameForEveryJobs(self, *options, **kwargs):
        results = {(jobs, pipe): self.extract(jobs, *options, pipe=pipe, **kwargs)
                   for jobs in JOBS for pipe in (False, True)}
        first = results[(1, False)]
        for key, result in results.items():
            with self.subTest(jobs=key[0], pipe=key[1]):
                self.assertEqual(result[0], first[0])
                self.assertEqual(result[1:], first[1:])
        return first

    def test_archive_order_holds_for_every_jobs(self):
        (listing, sums, groups), messages, printed, status = self.assertSameForEveryJobs()
        self.assertEqual(status, 1)
        # What archive order gives, checked once against the serial result.
        with open(self.path(f"out-1-file-1", "a"), "rb") as f:
            self.assertEqual(f.read(), b"second, which wins")
        self.assertEqual(listing[b"s"][0], "d")
        self.assertIn(b"s/in", listing)
        self.assertNotIn(b"bad", listing)
        self.assertIn(b"after-bad", listing)
        self.assertIn([b"d/f", b"link"], groups)
        self.assertIn([b"d/large", b"d/large-link"], groups)
        self.assertIn([b"many/f1499", b"many/late-link"], groups)
        self.assertEqual(len([p for p in sums if p.startswith(b"many/")]), 1501)
        for refused in ("a/under", "sym/through", "bad"):
            self.assertIn(refused, messages)
        # Names printed keep archive order.
        names = printed.split("\n")
        self.assertLess(names.index("many/f0000"), names.index("many/f1499"))
        self.assertLess(names.index("many/f1499"), names.index("many/late-link"))

    def test_existing_files_kept_or_skipped_for_every_jobs(self):
        prepare = there_before("a", "many/f0003", "many/f0100", "d")
        kept = ["a", "a", "d", "s", "many/f0003", "many/f0100", "many/f0003"]
        # Each row: the option, the entries reported as kept, in archive order.
        for option, reported in (("-k", kept), ("--skip-old-files", [])):
            with self.subTest(option=option):
                (_, sums, _), messages, _, status = self.assertSameForEveryJobs(
                    option, prepare=prepare)
                self.assertEqual(status, 1)  # a/under, bad and the rest, either way
                self.assertEqual([line[len("skorva: "):line.index(": not extracted")]
                                  for line in messages.split("\n")
                                  if line.endswith(": not extracted: it exists and is kept")],
                                 reported)
                before = hashlib.sha256(b"there before").hexdigest().encode()
                for name in (b"a", b"many/f0003", b"many/f0100"):
                    self.assertEqual(sums[name], before, name)

    def sign(self):
        """Sign the archive's seal with a key made by openssl; its public key."""
        make_keys(self)
        key, pub = self.path("a.pem"), self.path("a.pub")
        with open(self.archive, "rb") as f:
            data = f.read()
        body = data[:records(data)[-1][0]]
        signed = SEAL_MAGIC + bytes([2]) + hashlib.sha256(heads(body)).digest()
        raw = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout[-32:]
        with open(self.path("seal"), "wb") as f:
            f.write(signed)
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin",
                                    "-in", self.path("seal")], check=True,
                                   capture_output=True).stdout
        with open(self.archive, "wb") as f:
            f.write(body + seal_node(body, b"\x01" + raw + signature))
        return pub

    def test_signed_from_a_pipe_everything_waits_then_lands_in_archive_order(self):
        """With --key from a pipe every entry waits for the signature, and
        is then put in place: the tree, messages and names are those of the
        file, which is checked first and extracted at once."""
        pub = self.sign()
        (listing, _, _), _, _, status = self.assertSameForEveryJobs("--key", pub)
        self.assertEqual(status, 1)  # the damaged file
        self.assertEqual(listing[b"s"][0], "d")

        prepare = there_before("a", "many/f0003", "s", "d")
        for options in ([], ["-k"], ["--skip-old-files"]):
            with self.subTest(options=options):
                self.assertSameForEveryJobs("--key", pub, *options, prepare=prepare)

    def test_few_descriptors_are_enough_for_every_jobs(self):
        # Fewer files in flight and workers, never a failure for want of one.
        for limit in (16, 64):
            with self.subTest(limit=limit):
                (_, sums, _), messages, _, status = self.assertSameForEveryJobs(limit=limit)
                self.assertNotIn("Too many open files", messages)
                self.assertIn(b"many/f1499", sums)


def leftovers(root):
    """Everything beneath `root` named like a temporary or private directory."""
    return [os.path.join(d, n) for d, dirs, files in os.walk(root) for n in dirs + files
            if n.startswith(".skorva-")]


class WholeFiles(TempDirTest):
    """A file stands at its name only whole and checked, whatever stops its
    writing: a file size limit, SIGKILL at any moment."""
    labels = ("unit", "tsan")  # drives the threads

    def test_file_size_limit_fails_the_file_and_leaves_nothing(self):
        """Under `ulimit -f 16` a file past 16 KiB fails with a message and
        status 1 (SIGXFSZ does not end the command): nothing at its name, no
        temporary, no private directory (the link made one), the files before
        and after it extracted; extracting again without the limit, with
        --skip-old-files, makes it whole."""
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (16 << 10, resource.RLIM_INFINITY))

        for size in (60_000, 3_000_000):
            big = bytes(range(256)) * (size // 256)
            path = self.path(f"a{size}.skv")
            with open(path, "wb") as f:
                f.write(sealed(node("link", "softlink", target="big"),
                               node("before", "regular", data=b"before"),
                               node("big", "regular", data=big),
                               node("after", "regular", data=b"after")))
            for jobs in (1, 8):
                with self.subTest(size=size, jobs=jobs):
                    out = self.path(f"out-{size}-{jobs}")
                    os.mkdir(out)
                    proc = subprocess.run([SKORVA, "extract", "--jobs", str(jobs), "-C", out,
                                           path], capture_output=True, preexec_fn=limit,
                                          timeout=120)
                    self.assertEqual((proc.returncode, proc.stderr),
                                     (1, b"skorva: big: write failed: File too large\n"))
                    self.assertEqual(sorted(os.listdir(out)), ["after", "before", "link"])
                    self.assertEqual(leftovers(out), [])
                    again = run("extract", "--jobs", jobs, "--skip-old-files", "-C", out, path)
                    self.assertStatus(again, 0)
                    with open(os.path.join(out, "big"), "rb") as f:
                        self.assertEqual(hashlib.sha256(f.read()).digest(),
                                         hashlib.sha256(big).digest())

    def test_sigkill_at_any_moment_leaves_only_whole_files(self):
        """extract --jobs 8 of 2,000 files of up to 64 KiB, killed at points
        spread over its run: every file at a name is whole and has its
        digest, and nothing else stands in DIR (but for the temporaries that a
        file system without unnamed files leaves: none is a file's name)."""
        rng = random.Random(26)
        pool = rng.randbytes(1 << 17)
        files = {}
        for i in range(2000):
            n = rng.randint(1, 64 << 10)
            at = rng.randrange(len(pool) - n)
            files[f"d{i % 8}/f{i:04}".encode()] = pool[at:at + n]
        path = self.path("many.skv")
        with open(path, "wb") as f:
            f.write(sealed(*(node(name, "regular", data=data) for name, data in files.items())))
        digests = {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}

        started = time.monotonic()
        self.assertStatus(run("extract", "--jobs", 8, "-C", self.path(), path), 0)
        whole_run = time.monotonic() - started
        shutil.rmtree(self.path("d0"))  # only for the timing; the rest is cleaned below
        partway = False
        for k, at in enumerate((0.1, 0.3, 0.5, 0.7, 0.9)):
            out = self.path(f"out{k}")
            os.mkdir(out)
            proc = subprocess.Popen([SKORVA, "extract", "--jobs", "8", "-C", out, path],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(whole_run * at * rng.uniform(0.8, 1.2))
            proc.kill()
            proc.communicate(timeout=60)
            found = {}
            for d, _, names in os.walk(out):
                for n in names:
                    if n.startswith(".skorva-"):
                        continue
                    full = os.path.join(d, n)
                    with open(full, "rb") as f:
                        found[os.path.relpath(full, out).encode()] = \
                            hashlib.sha256(f.read()).hexdigest()
            broken = sorted(n for n, digest in found.items() if digests.get(n) != digest)
            self.assertEqual(broken[:5], [], f"killed at {at}: {len(broken)} files not whole")
            partway |= 0 < len(found) < len(files)
        self.assertTrue(partway, "no kill came while files were being made")


if __name__ == "__main__":
    unittest.main()
