"""zstd-compressed archives, against the zstd tool: list, verify and extract
read what the tool (and pzstd) compressed, from files and from pipes, exactly
as the plain archive; a damaged or cut zstd stream fails with its reason."""
import os
import signal
import stat
import struct
import subprocess
import time

from clitest import SKORVA, TempDirTest, find_listing, run, sha256_listing
from skorva_archive import SIGNATURE, node, regular_head


def zstd(*args, input):
    return subprocess.run(["zstd", "-q", *args], input=input, capture_output=True,
                          check=True).stdout


class ZstdTree(TempDirTest):
    """A small tree and its plain archive."""

    def setUp(self):
        super().setUp()
        src = self.path("src")
        os.makedirs(os.path.join(src, "t", "sub"))
        with open(os.path.join(src, "t", "big"), "wb") as f:
            f.write(b"".join(b"line %d of a file\n" % i for i in range(200_000)))
        with open(os.path.join(src, "t", "sub", "random"), "wb") as f:
            f.write(os.urandom(300_000))
        with open(os.path.join(src, "t", "empty"), "wb"):
            pass
        os.symlink("big", os.path.join(src, "t", "link"))
        os.link(os.path.join(src, "t", "big"), os.path.join(src, "t", "hard"))
        result = run("create", "-C", src, "-", "t")
        self.assertStatus(result, 0)
        self.plain = result.stdout

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertSameTree(self, a, b):
        self.assertEqual(find_listing(a), find_listing(b))
        self.assertEqual(sha256_listing(a), sha256_listing(b))


class ZstdReading(ZstdTree):
    labels = ("unit", "tsan")  # decompression runs on a thread of its own

    def test_tool_compressed_archives_read_as_the_plain_one(self):
        plain_path = self.write("plain.skorva", self.plain)
        expected = {what: run(*what.split(), plain_path).stdout for what in ("list", "list -l")}
        # pzstd begins with a skippable frame, as parallel writers do.
        pzstd = subprocess.run(["pzstd", "-q", "-p", "4", "-c"], input=self.plain,
                               capture_output=True, check=True).stdout
        self.assertEqual(pzstd[:4], bytes.fromhex("502a4d18"))
        compressors = [(options, zstd(*options, "-c", input=self.plain))
                       for options in (["-1"], ["-19"], ["-T4", "--no-check"], ["--ultra", "-22"])]
        compressors.append((["pzstd"], pzstd))
        for options, compressed in compressors:
            path = self.write("a.skorva.zst", compressed)
            for source in ("file", "pipe"):
                with self.subTest(options=options, source=source):
                    arg, stdin = (path, None) if source == "file" else ("-", compressed)
                    for what, out in expected.items():
                        result = run(*what.split(), arg, input=stdin)
                        self.assertStatus(result, 0)
                        self.assertEqual(result.stdout, out)
                    self.assertStatus(run("verify", arg, input=stdin), 0)
                    dest = self.path(f"out-{options[0]}-{source}")
                    os.mkdir(dest)
                    self.assertStatus(run("extract", "-C", dest, arg, input=stdin), 0)
                    self.assertSameTree(self.path("src"), dest)

    def test_damaged_zstd_streams_fail_every_command(self):
        z = zstd("-3", "-c", input=self.plain)
        flipped = bytearray(z)
        flipped[-2] ^= 0x01  # inside the frame's checksum
        cases = [
            ("cut inside the frame", z[:len(z) // 2], "truncated zstd stream"),
            ("last byte missing", z[:-1], "truncated zstd stream"),
            ("checksum differs", bytes(flipped), "damaged zstd stream"),
            ("bytes after the frame", z + b"junk", "damaged zstd stream"),
            # A frame header that needs a 2 GiB window, and an empty last block.
            ("window of 2 GiB", bytes.fromhex("28b52ffd00a8010000"), "zstd frame refused"),
        ]
        for what, data, why in cases:
            path = self.write("damaged.skorva.zst", data)
            for command in (["list"], ["verify"], ["extract", "-C", self.path("x")]):
                for source in ("file", "pipe"):
                    with self.subTest(what=what, command=command[0], source=source):
                        os.makedirs(self.path("x"), exist_ok=True)
                        arg, stdin = (path, None) if source == "file" else ("-", data)
                        label = path if source == "file" else "standard input"
                        result = run(*command, arg, input=stdin)
                        self.assertStatus(result, 1)
                        self.assertIn(f"skorva: {label}: {why}".encode(), result.stderr)

    def test_what_lies_inside_a_sound_frame_is_judged_as_an_archive(self):
        cases = [
            ("nothing", b"", b"missing signature: shorter than the signature"),
            ("no archive", b"not an archive at all", b"missing signature: not a skorva archive"),
            ("a cut archive", self.plain[:len(self.plain) // 2], b"truncated archive"),
            ("data after the end node", self.plain + b"x", b"data after the end node"),
        ]
        for what, data, why in cases:
            with self.subTest(what=what):
                result = run("verify", "-", input=zstd("-c", input=data))
                self.assertStatus(result, 1)
                self.assertIn(b"skorva: standard input: " + why, result.stderr)


class ZstdPipeHeldOpen(TempDirTest):
    """A compressed archive on a pipe whose writer gives a whole frame and
    then waits: the commands act on what was decoded without waiting for
    more, end at once on damage, and extract still cleans up on a signal."""
    labels = ("unit", "tsan")  # decompression runs on a thread of its own

    def start(self, *args, data):
        proc = subprocess.Popen([SKORVA, *args, "-"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        proc.stdin.write(zstd("-c", input=data))
        proc.stdin.flush()
        self.addCleanup(proc.stdin.close)
        self.addCleanup(proc.stderr.close)
        return proc

    def test_damage_ends_the_command_while_the_pipe_stays_open(self):
        damaged = bytearray(node("a", "regular", data=b"x"))
        damaged[2 + 1 + 16 + 2] = 3  # a directory's kind byte after a regular file's mode
        data = SIGNATURE + node("d", "directory", 0o755) + bytes(damaged)
        for command in (["list"], ["verify"], ["extract", "-C", self.path("out")]):
            with self.subTest(command=command[0]):
                os.makedirs(self.path("out"), exist_ok=True)
                proc = self.start(*command, data=data)
                self.assertEqual(proc.wait(timeout=60), 1)
                self.assertIn(b"skorva: standard input: ", proc.stderr.read())

    def test_a_signal_while_extract_waits_removes_the_temporary(self):
        out = self.path("out")
        data = (SIGNATURE + node("d", "directory", 0o750, mtime=1_000_000_000)
                + regular_head("d/big", 1 << 30) + b"x" * 100_000)
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=sig.name):
                os.makedirs(out)
                proc = self.start("extract", "-C", out, data=data)
                d = os.path.join(out, "d")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not (
                        os.path.isdir(d) and any(n.startswith(".skorva-") for n in os.listdir(d))):
                    time.sleep(0.01)
                self.assertTrue(os.path.isdir(d), "no temporary appeared")
                proc.send_signal(sig)  # the command waits for more of the pipe
                self.assertEqual(proc.wait(timeout=30), status)
                self.assertEqual(os.listdir(out), ["d"])
                self.assertEqual(os.listdir(d), [])
                st = os.lstat(d)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), (0o750, 1_000_000_000))
                os.chmod(d, 0o755)
                subprocess.run(["rm", "-rf", out], check=True)


INDEX_MAGIC = bytes.fromhex("5a2a4d18")  # the skippable frame before each frame


class ZstdWriting(ZstdTree):
    labels = ("unit", "tsan")  # drives the threads

    def create(self, *args):
        result = run("create", *args, "-C", self.path("src"), "t")
        self.assertStatus(result, 0)
        return result

    def test_compressed_archive_is_the_plain_archive_compressed(self):
        cases = [
            ("--zstd", ["--zstd"], "a.skorva"),
            ("--zstd=1", ["--zstd=1"], "a.skorva"),
            ("--zstd=19", ["--zstd=19"], "a.skorva"),
            ("a .zst name", [], "a.skorva.zst"),
            ("a .zst name and a level", ["--zstd=9"], "a.skorva.zst"),
            ("standard output", ["--zstd"], "-"),
        ]
        for what, options, name in cases:
            with self.subTest(what=what):
                result = self.create(*options, "-" if name == "-" else self.path(name))
                if name == "-":
                    data = result.stdout
                else:
                    with open(self.path(name), "rb") as f:
                        data = f.read()
                self.assertEqual(data[:4], INDEX_MAGIC)
                self.assertEqual(zstd("-d", "-c", input=data), self.plain)

    def test_each_frame_is_the_tool_s_frame_of_its_part(self):
        # The archive is cut into parts of 4 MiB, each compressed as the zstd
        # tool compresses that part alone at the same level (its size known),
        # and each preceded by its index: magic 0x184D2A5A, length 12, "skvf",
        # then the frame's compressed and uncompressed sizes. The same bytes
        # for every --jobs.
        part = 4 << 20
        self.assertGreater(len(self.plain), part, "the tree makes two frames at least")
        # (At level 1 the tool's own streaming cuts its input where a whole
        # part is not cut, so its frames differ there.)
        for level, tool_options in (("--zstd", ["-3"]), ("--zstd=19", ["-19"])):
            expected = b""
            for at in range(0, len(self.plain), part):
                piece = self.write("piece", self.plain[at:at + part])
                frame = subprocess.run(["zstd", "-q", *tool_options, "-c", piece],
                                       capture_output=True, check=True).stdout
                expected += struct.pack("<I4s4sII", 0x184D2A5A, b"\x0c\0\0\0", b"skvf",
                                        len(frame), len(self.plain[at:at + part])) + frame
            for jobs in (1, 4):
                with self.subTest(level=level, jobs=jobs):
                    result = self.create(level, "-j", jobs, "-")
                    self.assertEqual(result.stdout, expected)
                    archive = self.write("a.skv.zst", result.stdout)
                    subprocess.run(["zstd", "-q", "-t", archive], check=True)

    def test_plain_names_stay_plain(self):
        self.create(self.path("a.zstd"))
        with open(self.path("a.zstd"), "rb") as f:
            self.assertEqual(f.read(), self.plain)

    def test_the_archive_inside_is_the_same_for_every_jobs(self):
        # The frames are compressed apart, so the compressed bytes are the
        # same too, and so is what they hold.
        first = None
        for jobs in (1, 3, 8):
            with self.subTest(jobs=jobs):
                out = self.create("--zstd=1", "-j", jobs, "-").stdout
                self.assertEqual(zstd("-d", "-c", input=out), self.plain)
                first = first or out
                self.assertEqual(out, first)

    def test_compressed_archive_round_trips_through_a_pipe(self):
        create = subprocess.Popen([SKORVA, "create", "--zstd", "-C", self.path("src"), "-", "t"],
                                  stdout=subprocess.PIPE)
        os.mkdir(self.path("out"))
        extract = subprocess.run([SKORVA, "extract", "-C", self.path("out"), "-"],
                                 stdin=create.stdout, capture_output=True)
        create.stdout.close()
        self.assertEqual(create.wait(), 0)
        self.assertEqual(extract.returncode, 0, extract.stderr)
        self.assertSameTree(self.path("src"), self.path("out"))

    def test_names_of_v_stay_out_of_a_compressed_standard_output(self):
        result = self.create("--zstd", "-v", "-")
        self.assertEqual(zstd("-d", "-c", input=result.stdout), self.plain)
        self.assertIn(b"t/big\n", result.stderr)

    def test_the_archive_inside_the_tree_is_left_out(self):
        self.create(self.path("src", "t", "self.skorva.zst"))
        names = run("list", self.path("src", "t", "self.skorva.zst")).stdout.split(b"\n")
        self.assertIn(b"t/big", names)
        self.assertNotIn(b"t/self.skorva.zst", names)

    def test_bad_levels_are_wrong_usage(self):
        for level in ("0", "23", "-3", "x", "", "3k"):
            with self.subTest(level=level):
                result = run("create", f"--zstd={level}", self.path("a.zst"), self.path("src"))
                self.assertStatus(result, 2)
                self.assertIn(b"skorva: --zstd: expected a level from 1 to 22\n", result.stderr)
                self.assertFalse(os.path.exists(self.path("a.zst")))

    def test_a_failed_write_is_a_failure(self):
        result = run("create", "--zstd", "/dev/full", "-C", self.path("src"), "t")
        self.assertStatus(result, 1)
        self.assertIn(b"skorva: /dev/full: write failed: No space left on device\n", result.stderr)
