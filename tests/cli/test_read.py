"""The reading commands beyond damage: what verify promises about
extraction, verdicts in archive order on any number of threads, names shown
escaped, output that cannot be written, and the names list --digests gives a
checker."""
import errno
import hashlib
import os
import pty
import re
import shutil
import subprocess
import unittest

from clitest import SKORVA, TempDirTest, read_terminal, run, run_measured, sha256_listing
from skorva_archive import archive, node, sealed


def strace(options, *args):
    """The command with `args` under strace with `options`; the trace is on
    standard error. The leak checker cannot run under ptrace."""
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    return subprocess.run(["strace", *options, SKORVA, *map(str, args)], capture_output=True,
                          env=env, timeout=300)


def damaged(*records):
    """An archive whose first file's contents differ from their digest."""
    data = bytearray(sealed(*records))
    data[data.index(b"good")] ^= 1
    return bytes(data)


class Reading(TempDirTest):
    def write(self, data, name="a.skv"):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def extract_into_empty(self, path):
        out = self.path("out")
        if os.path.exists(out):
            os.system(f"chmod -R u+rwx {out}; rm -rf {out}")
        os.mkdir(out)
        return run("extract", "-C", out, path)

    def test_verify_and_extract_give_the_same_reasons(self):
        """verify plans the extraction into an empty directory: for each
        hostile archive it reports exactly the lines that extract reports,
        and its status 0 means extract succeeds."""
        deep = "d/" + "n" * 256
        refused = {
            b"l/f: refusing to follow the symbolic link 'l'": sealed(
                node("l", "softlink", 0o777, target="x"), node("l/f", "regular", data=b"f")),
            b"l/d/f: refusing to follow the symbolic link 'l'": sealed(
                node("l", "softlink", 0o777, target="."), node("l/d/f", "regular", data=b"f")),
            b"k/x: refusing to follow the symbolic link 'k'": sealed(
                node("s", "softlink", 0o777, target="/tmp"), node("k", "hardlink", target="s"),
                node("k/x", "regular", data=b"x")),
            b"f/g: 'f' is not a directory": sealed(
                node("f", "regular", data=b"f"), node("f/g", "regular", data=b"g")),
            b"p/g: 'p' is not a directory": sealed(
                node("p", "fifo"), node("p/g", "directory")),
            b"d: not extracted: a directory of that name exists and is kept": sealed(
                node("d", "directory"), node("d", "regular", data=b"f")),
            b"a: not extracted: a directory of that name exists and is kept": sealed(
                node("a/b", "regular", data=b"b"), node("a", "softlink", 0o777, target="b")),
            b"h: refusing a hard link to 'd', which is a directory": sealed(
                node("d", "directory"), node("h", "hardlink", target="d")),
            b"h: refusing a hard link to 'x/y', which is no earlier entry": sealed(
                node("x/y/z", "regular", data=b"z"), node("h", "hardlink", target="x/y")),
            b"h: refusing a hard link to 'later', which is no earlier entry": sealed(
                node("h", "hardlink", target="later"), node("later", "regular", data=b"l")),
            b"h: hard link target: refusing a name with a '..' component": sealed(
                node("../x", "regular", data=b"x"), node("h", "hardlink", target="../x")),
            b"h: hard link target: refusing an absolute name": sealed(
                node("h", "hardlink", target="/etc/passwd")),
            b"/etc/x: refusing an absolute name": sealed(node("/etc/x", "regular", data=b"x")),
            b"t: refusing a link target that holds a NUL byte": sealed(
                node("t", "softlink", 0o777, target=b"a\0b")),
            b"l: a symbolic link with an empty target cannot be made": sealed(
                node("l", "softlink", 0o777, target="")),
            b"l: a symbolic link target of 4096 bytes cannot be made (at most 4095)": sealed(
                node("l", "softlink", 0o777, target="t" * 4096)),
            b"g: not extracted: its data is in 'f', which was not extracted": damaged(
                node("f", "regular", data=b"good"), node("g", "hardlink", target="f")),
            b"f: damaged entry: contents differ from their digest": damaged(
                node("f", "regular", data=b"good"), node("f/x", "regular", data=b"x")),
            deep.encode() + b"/f: a name component of 256 bytes cannot be made (at most 255)":
                sealed(node(deep + "/f", "regular", data=b"f"),
                        node(deep + "/g", "regular", data=b"g")),
        }
        for why, data in refused.items():
            with self.subTest(why=why):
                path = self.write(data)
                verified = run("verify", path)
                self.assertStatus(verified, 1)
                self.assertIn(b"skorva: " + why + b"\n", verified.stderr)
                extracted = self.extract_into_empty(path)
                self.assertStatus(extracted, 1)
                self.assertEqual(verified.stderr, extracted.stderr)
        sound = {
            "a link replaced by a directory": sealed(
                node("l", "softlink", 0o777, target="x"), node("l", "directory"),
                node("l/f", "regular", data=b"f")),
            "a file replaced by a directory": sealed(
                node("f", "regular", data=b"f"), node("f", "directory"),
                node("f/g", "regular", data=b"g")),
            "a directory stored twice, implicit parents": sealed(
                node("a/b/c", "regular", data=b"c"), node("a", "directory"),
                node("a/b", "directory"), node("a", "directory", 0o700)),
            "names and targets at the system's limits": sealed(
                node("n" * 255, "regular", data=b"n"),
                node("l", "softlink", 0o777, target="t" * 4095)),
            "links to files and links": sealed(
                node("f", "regular", data=b"f"), node("s", "softlink", 0o777, target="f"),
                node("h", "hardlink", target="f"), node("k", "hardlink", target="s"),
                node("f", "regular", data=b"again")),
        }
        for what, data in sound.items():
            with self.subTest(what=what):
                path = self.write(data)
                self.assertStatus(run("verify", path), 0)
                self.assertStatus(self.extract_into_empty(path), 0)

    def test_hard_link_limit_of_the_file_system(self):
        """verify foresees the link that ext4 refuses (65000 names of one
        file) and says so as extract says it when the file system refuses."""
        if os.pathconf(self.tmp, "PC_LINK_MAX") != 65000:
            self.skipTest("the test directory is not on a file system with ext4's limit")
        names = [node(f"l{i:05}", "hardlink", target="f") for i in range(65000)]
        path = self.write(sealed(node("f", "regular", data=b"f"), *names))
        verified = run("verify", path)
        self.assertStatus(verified, 1)
        self.assertEqual(verified.stderr, b"skorva: l64999: cannot link to 'f': "
                         + os.strerror(errno.EMLINK).encode() + b"\n")
        extracted = self.extract_into_empty(path)
        self.assertStatus(extracted, 1)
        self.assertEqual(extracted.stderr, verified.stderr)
        self.assertEqual(os.stat(self.path("out", "f")).st_nlink, 65000)

    def test_deep_names_cost_memory_by_their_length(self):
        """A name of 32767 components makes as many directories, never a copy
        of every prefix (which would be a gigabyte per name)."""
        deep = "/".join(["a"] * 32760)
        records = [node(f"{i}/{deep}", "regular", data=b"x") for i in range(4)]
        records.append(node(f"0/{deep}/under", "regular", data=b"y"))
        path = self.write(sealed(*records))
        result, peak = run_measured("verify", path)
        self.assertStatus(result, 1)
        self.assertTrue(result.stderr.endswith(b"' is not a directory\n"), result.stderr[-80:])
        self.assertLess(peak, 512 * 1024, "KiB of peak memory")

    def test_names_shown_escaped(self):
        names = {
            b"csi\x9b2J": b"csi\\2332J",
            b"c1\xc2\x9bx": b"c1\\302\\233x",
            b"latin1-\xe9": b"latin1-\\351",
            b"utf8-\xc3\xa9": b"utf8-\xc3\xa9",
            b"line\nbreak\x1b": b"line\\nbreak\\033",
        }
        data = archive(*[node(n, "regular", data=b"x") for n in names],
                       node("link", "softlink", 0o777, target=b"\xff\xc2\x85"))
        path = self.write(data)
        listed = run("list", path)
        self.assertStatus(listed, 0)
        self.assertEqual(listed.stdout, b"".join(v + b"\n" for v in names.values()) + b"link\n")
        long = run("list", "-l", path)
        self.assertTrue(long.stdout.endswith(b" link -> \\377\\302\\205\n"), long.stdout)
        bad = self.write(sealed(node(b"../\x9b\xff", "regular", data=b"x")), "bad.skv")
        result = run("verify", bad)
        self.assertEqual(result.stderr,
                         b"skorva: ../\\233\\377: refusing a name with a '..' component\n")
        out = self.path("x")
        os.mkdir(out)
        result = run("extract", "-v", "-C", out, path)
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout, listed.stdout)

    def test_write_errors_on_standard_output(self):
        os.makedirs(self.path("src", "d"))
        for i in range(3000):
            with open(self.path("src", "d", f"file-with-a-long-name-{i:05}"), "wb") as f:
                f.write(b"x")
        archive_path = self.path("a.skv")
        self.assertStatus(run("create", "-C", self.path("src"), archive_path, "d"), 0)
        cases = [["list", archive_path], ["list", "-l", archive_path],
                 ["extract", "-v", "-C", self.path("out"), archive_path],
                 ["extract", "-O", archive_path]]
        os.mkdir(self.path("out"))
        for args in cases:
            with self.subTest(args=args[:2]):
                with open("/dev/full", "wb") as full:
                    result = subprocess.run([SKORVA, *args], stdout=full,
                                            stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertEqual(result.stderr, b"skorva: standard output: write failed: "
                                                b"No space left on device\n")

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_list_seeks_over_contents_and_extract_makes_no_calls_per_entry(self):
        """list of a seekable archive reads the heads, not the 48 MiB of
        contents; extract into an empty DIR makes no unlinkat call per entry,
        and its getpid calls do not grow with the entries."""
        big = [node(f"big{i}", "regular", data=os.urandom(1 << 10) * (16 << 10))
               for i in range(3)]
        path = self.write(archive(*big))
        traced = strace(["-e", "trace=read,pread64,readv"], "list", path)
        self.assertEqual(traced.returncode, 0, traced.stderr[-400:])
        read = sum(int(n) for n in re.findall(rb"\) = (\d+)$", traced.stderr, re.M))
        self.assertLess(read, 1 << 20, "bytes read by list")
        self.assertEqual(traced.stdout, b"big0\nbig1\nbig2\n")

        def calls(count):
            records = [node(f"d/f{i}", "regular", data=b"x" * (i % 3 * 40000))
                       for i in range(count)]
            path = self.write(archive(node("d", "directory"), *records), f"{count}.skv")
            out = self.path(f"out{count}")
            os.mkdir(out)
            traced = strace(["-f", "-c", "-U", "name,calls", "-e", "trace=getpid,unlinkat"],
                            "extract", "-C", out, path)
            self.assertEqual(traced.returncode, 0, traced.stderr[-400:])
            self.assertEqual(len(os.listdir(os.path.join(out, "d"))), count)
            return dict((k.decode(), int(v)) for k, v in
                        re.findall(rb"^\s*(getpid|unlinkat)\s+(\d+)", traced.stderr, re.M))
        few, many = calls(10), calls(300)
        # One unlinkat removes the extraction's private directory at the end.
        self.assertLessEqual(many.get("unlinkat", 0), 1)
        self.assertEqual(few.get("unlinkat", 0), many.get("unlinkat", 0))
        self.assertEqual(few.get("getpid", 0), many.get("getpid", 0))

    def test_verify_usage(self):
        path = self.write(archive())
        for args in (["--jobs", "0"], ["-j", "x"], ["--bogus"], ["-j"]):
            with self.subTest(args=args):
                self.assertStatus(run("verify", *args, path), 2)
        for args in (["-j", "1"], ["--jobs=3"], ["-j8"]):
            with self.subTest(args=args):
                self.assertStatus(run("verify", *args, path), 0)


def sum_line(name, data):
    return hashlib.sha256(data).hexdigest().encode() + b"  " + name + b"\n"


class DigestNames(TempDirTest):
    """list --digests lists only what extraction into an empty directory
    makes: no line leads sha256sum -c outside the tree, through a link or
    into a named pipe; what is left out is reported by name, status 1."""

    def test_only_what_extraction_makes_is_listed(self):
        good = node("good", "regular", data=b"good")
        listed = sum_line(b"good", b"good")
        cases = [
            # (records after `good`, the lines listed, a word of each report)
            ([node("../outside", "regular", data=b"x")], [listed], [b"'..' component"]),
            ([node("/etc/hostname", "regular", data=b"x")], [listed], [b"absolute name"]),
            ([node("a/../../outside", "regular", data=b"x")], [listed], [b"'..' component"]),
            ([node("./dot", "regular", data=b"x")], [listed], [b"not in normal form"]),
            ([node("d//f", "regular", data=b"x")], [listed], [b"not in normal form"]),
            ([node("etc", "softlink", target="/etc"), node("etc/hostname", "regular", data=b"x")],
             [listed], [b"etc/hostname"]),
            ([node("./h", "hardlink", target="good")], [listed], [b"not in normal form"]),
            # A later entry takes the name over: its kind decides.
            ([node("good", "fifo")], [], []),
            ([node("good", "regular", data=b"newer")], [sum_line(b"good", b"newer")], []),
            ([node("h", "hardlink", target="good"), node("good", "fifo")],
             [sum_line(b"h", b"good")], []),
            # Escaped names stay listed, files beneath directories too.
            ([node("d", "directory", 0o755), node("d/new\nline", "regular", data=b"n")],
             [listed, b"\\" + sum_line(b"d/new\\nline", b"n")], []),
        ]
        a = self.path("a.skv")
        for records, lines, reports in cases:
            with self.subTest(records=records):
                with open(a, "wb") as f:
                    f.write(sealed(good, *records))
                result = run("list", "--digests", a)
                self.assertEqual(result.stdout, b"".join(lines))
                self.assertStatus(result, 1 if reports else 0)
                self.assertEqual(result.stderr.count(b"\n"), len(reports), result.stderr)
                for word in reports:
                    self.assertIn(word, result.stderr)

    def test_the_recipe_stays_in_the_tree(self):
        """The README's sha256sum -c recipe over an extracted hostile archive:
        nothing outside the tree is read, and no named pipe holds it up."""
        with open("/etc/hostname", "rb") as f:
            outside = f.read()
        a = self.path("a.skv")
        with open(a, "wb") as f:
            f.write(sealed(node("good", "regular", data=b"good"),
                           node("etc", "softlink", target="/etc"),
                           node("etc/hostname", "regular", data=outside),
                           node("pipe", "regular", data=b"p"),
                           node("pipe", "fifo")))
        listed = run("list", "--digests", a)
        self.assertStatus(listed, 1)
        sums = self.path("sums")
        with open(sums, "wb") as f:
            f.write(listed.stdout)
        out = self.path("out")
        os.mkdir(out)
        run("extract", "-C", out, a)
        check = subprocess.run(["sha256sum", "-c", "--strict", sums], cwd=out,
                               capture_output=True, timeout=60)
        self.assertEqual((check.returncode, check.stdout), (0, b"good: OK\n"), check.stderr)


class Options(TempDirTest):
    COMMANDS = ("create", "list", "verify", "extract")

    def test_help_for_each_command(self):
        for command in self.COMMANDS:
            with self.subTest(command=command):
                asked = run(command, "--help")
                self.assertStatus(asked, 0)
                self.assertTrue(asked.stdout.startswith(f"usage: skorva {command} ".encode()))
                self.assertEqual(run("help", command).stdout, asked.stdout)
                self.assertEqual(asked.stderr, b"")
        self.assertIn(b"-j, --jobs N", run("create", "--help").stdout)
        self.assertIn(b"-j, --jobs N", run("verify", "--help").stdout)
        self.assertIn(b"verify", run("list", "--help").stdout)
        overall = run("help")
        self.assertStatus(overall, 0)
        self.assertEqual(overall.stdout, run("--help").stdout)
        self.assertIn(b"skorva help COMMAND", overall.stdout)
        self.assertStatus(run("help", "frobnicate"), 2)

    def test_unknown_options_are_named(self):
        a = self.path("a.skv")
        with open(a, "wb") as f:
            f.write(archive())
        for command in self.COMMANDS:
            for option, shown in (("--bogus", "--bogus"), ("--bogus=1", "--bogus"),
                                  ("-Q", "-Q")):
                with self.subTest(command=command, option=option):
                    args = [command, option, a] + (["d"] if command == "create" else [])
                    result = run(*args, cwd=self.tmp)
                    self.assertStatus(result, 2)
                    self.assertTrue(result.stderr.startswith(
                        f"skorva: {shown}: unknown option\n".encode()), result.stderr)
        result = run("extract", a, "-C")
        self.assertTrue(result.stderr.startswith(b"skorva: -C: needs an argument\n"))

    def test_archive_order_said_plainly(self):
        os.mkdir(self.path("tree"))
        cases = {
            ("create", "tree"): b"create: ARCHIVE 'tree' is an existing directory",
            ("create", "a.skv"): b"create: no PATH given after ARCHIVE 'a.skv'",
            ("create", "tree", "a.skv"): b"create: ARCHIVE 'tree' is an existing directory; "
                                         b"the archive comes first",
            ("list", "tree"): b"list: ARCHIVE 'tree' is an existing directory",
            ("verify", "tree"): b"verify: ARCHIVE 'tree' is an existing directory",
            ("extract", "tree", "a.skv"): b"extract: ARCHIVE 'tree' is an existing directory",
        }
        for args, why in cases.items():
            with self.subTest(args=args):
                result = run(*args, cwd=self.tmp)
                self.assertStatus(result, 2)
                self.assertTrue(result.stderr.startswith(b"skorva: " + why), result.stderr)
        self.assertFalse(os.path.exists(self.path("a.skv")))

    def test_long_listing_sizes_in_bytes_and_human_units(self):
        """-l shows bytes and -lh units, as ls -l and ls -lh show them."""
        src = self.path("src")
        os.mkdir(src)
        sizes = [0, 1, 1023, 1024, 1025, 1536, 10239, 10241, 1048575, 1048577,
                 9437185, 10485761, 34 << 20]
        for size in sizes:
            with open(os.path.join(src, f"f{size}"), "wb") as f:
                f.truncate(size)
        a = self.path("a.skv")
        self.assertStatus(run("create", "-C", src, a, "."), 0)
        for flags, ls_flags in (("-l", "-l"), ("-lh", "-lh")):
            with self.subTest(flags=flags):
                ls = subprocess.run(["ls", ls_flags, src], capture_output=True,
                                    check=True).stdout.split(b"\n")[1:-1]
                want = {line.split()[-1]: line.split()[4] for line in ls}
                listed = run("list", flags, a)
                self.assertStatus(listed, 0)
                got = {line.split()[-1]: line.split()[3]
                       for line in listed.stdout.split(b"\n")[:-1]}
                self.assertEqual(got, want)
        self.assertEqual(run("list", "-h", a).stdout, run("list", a).stdout)


class Zstd(TempDirTest):
    def test_frames_one_after_another_split_inside_a_record(self):
        """As the zstd tool reads them: each frame in turn, whatever the
        skorva records do at the frame boundary."""
        src = self.path("src")
        os.makedirs(os.path.join(src, "t"))
        with open(os.path.join(src, "t", "random"), "wb") as f:
            f.write(os.urandom(1 << 20))
        plain = run("create", "-C", src, "-", "t").stdout
        half = len(plain) // 2
        frames = b"".join(subprocess.run(["zstd", "-q", "-c"], input=part, check=True,
                                         capture_output=True).stdout
                          for part in (plain[:half], plain[half:]))
        self.assertStatus(run("verify", "-", input=frames), 0)
        out = self.path("out")
        os.mkdir(out)
        self.assertStatus(run("extract", "-C", out, "-", input=frames), 0)
        self.assertEqual(sha256_listing(out), sha256_listing(src))


class Terminal(TempDirTest):
    def test_progress_line_cleared_before_each_name(self):
        """create -v with standard output and error on one terminal: each name
        starts a line of its own, never the end of the progress line."""
        os.makedirs(self.path("d"))
        for i in range(400):
            with open(self.path("d", f"f{i:03}"), "wb") as f:
                f.write(os.urandom(20000))
        main, side = pty.openpty()
        proc = subprocess.Popen([SKORVA, "create", "-v", "-j", "1", "-C", self.tmp,
                                 self.path("a.skv"), "d"],
                                stdin=subprocess.DEVNULL, stdout=side, stderr=side)
        os.close(side)
        shown = read_terminal(main)
        self.assertEqual(proc.wait(), 0)
        self.assertIn(b"\x1b[Kskorva: ", shown)  # the progress line was drawn
        # Each name follows a line end or the sequence that clears the line.
        names = [b"d"] + [f"d/f{i:03}".encode() for i in range(400)]  # d is only d\r\n
        for name in names:
            at = shown.index(name + b"\r\n")  # unique: the names have one length
            self.assertTrue(shown[:at].endswith((b"\n", b"\r\x1b[K")), shown[at - 40:at + 10])
        self.assertNotRegex(shown, rb"\d:\d\d[^\r]")


class ReadingJobs(TempDirTest):
    labels = ("unit", "tsan")  # drives the threads

    def test_verdicts_in_archive_order_for_every_jobs(self):
        """Damaged files of every size among sound ones, several per worker:
        the report is the same, in archive order, for every --jobs."""
        records, expected = [], []
        sizes = [0, 1, 700, 4096, 65536, 1 << 20, (1 << 20) + 1, 3 << 20, 5]
        for i in range(120):
            size = sizes[i % len(sizes)]
            data = bytes((i * 7 + k) % 251 for k in range(min(size, 4096))) * (
                size // 4096 + 1)
            data = data[:size]
            rec = bytearray(node(f"f{i:03}", "regular", data=data))
            name = f"f{i:03}"
            if i % 7 == 3:
                rec[-size - 1 if size else -1] ^= 1  # last digest byte
                expected.append(f"skorva: {name}: damaged entry: contents differ from their "
                                "digest\n")
            records.append(bytes(rec))
            if i % 11 == 5:
                records.append(node(f"{name}/under", "regular", data=b"u"))
                # A damaged file is not extracted: its name is free for the
                # directory of the entry beneath.
                if i % 7 != 3:
                    expected.append(f"skorva: {name}/under: '{name}' is not a directory\n")
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(sealed(*records))
        want = "".join(expected).encode()
        for jobs in ("1", "2", "3", "8"):
            with self.subTest(jobs=jobs):
                result = run("verify", "--jobs", jobs, path)
                self.assertStatus(result, 1)
                self.assertEqual(result.stderr, want)
        with open(path, "rb") as f:
            piped = run("verify", "-", input=f.read())
        self.assertEqual(piped.stderr, want)


if __name__ == "__main__":
    import unittest
    unittest.main()
