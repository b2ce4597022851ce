"""What a tar user reaches for: command words, one usage line, list NAMEs,
tar's patterns (checked against GNU tar), dates and names for --mtime,
--owner and --group, --newer-mtime, -C per PATH, aligned list -l, and the
small refusals (an archive from a terminal, `--zstd 19`)."""
import os
import pty
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from clitest import SKORVA, TempDirTest, read_terminal, run, snapshot
from skorva_archive import SIGNATURE, archive, node, records

TAR = shutil.which("tar")


def names_of(data):
    return [r[2].decode() for r in records(data)[:-1]]


class CommandWords(TempDirTest):
    def test_first_words_of_tar_and_misspelt_commands(self):
        cases = [
            (["-cf", "a", "d"], "skorva takes a command word: did you mean "
                                "'skorva create ARCHIVE PATH...'?"),
            (["cvf", "a", "d"], "skorva takes a command word: did you mean "
                                "'skorva create ARCHIVE PATH...'?"),
            (["x"], "skorva takes a command word: did you mean 'skorva extract ARCHIVE'?"),
            (["-xvf", "a"], "skorva takes a command word: did you mean 'skorva extract ARCHIVE'?"),
            (["-tvf", "a"], "skorva takes a command word: did you mean 'skorva list ARCHIVE'?"),
            (["-tzf", "a"], "skorva takes a command word: did you mean 'skorva list ARCHIVE'?"),
            (["-df", "a"], "skorva takes a command word: did you mean 'skorva compare ARCHIVE'?"),
            (["crate", "a", "d"], "skorva: crate: unknown command; did you mean "
                                  "'skorva create [OPTION...] ARCHIVE PATH...'?"),
            (["lsit", "a"], "skorva: lsit: unknown command; did you mean "
                            "'skorva list [OPTION...] ARCHIVE [NAME...]'?"),
            (["extarct", "a"], "skorva: extarct: unknown command; did you mean "
                               "'skorva extract [OPTION...] ARCHIVE [NAME...]'?"),
            (["help", "verfy"], "skorva: verfy: unknown command; did you mean "
                                "'skorva verify [OPTION...] ARCHIVE'?"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.tmp)
                self.assertStatus(result, 2)
                self.assertEqual(result.stderr.decode(), message + "\n")
                self.assertEqual(os.listdir(self.tmp), [])
        # Far from every command, two tar functions at once: no guess.
        for word in ("frobnicate", "-cxf"):
            with self.subTest(word=word):
                result = run(word)
                self.assertStatus(result, 2)
                self.assertTrue(result.stderr.startswith(
                    f"skorva: {word}: unknown command\nusage: ".encode()), result.stderr)

    def test_usage_error_shows_its_command_only(self):
        cases = [
            (["list"], "list: ARCHIVE is needed", "list [OPTION...] ARCHIVE [NAME...]"),
            (["verify", "--jobs", "0", "a"], "--jobs: expected a number from 1 to 1024",
             "verify [OPTION...] ARCHIVE"),
            (["extract", "--bogus", "a"], "--bogus: unknown option",
             "extract [OPTION...] ARCHIVE [NAME...]"),
            (["compare", "--ignore", "size", "a"],
             "--ignore: expected owner, group, mtime, mode or xattrs, separated by commas",
             "compare [OPTION...] ARCHIVE [NAME...]"),
            (["create", "--mtime", "tomorrow", "a", "d"],
             "--mtime tomorrow: expected @SECONDS, YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM] or a file "
             "that starts with '/' or '.'", "create [OPTION...] ARCHIVE PATH..."),
        ]
        for args, why, synopsis in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.tmp)
                self.assertStatus(result, 2)
                self.assertEqual(result.stderr.decode(),
                                 f"skorva: {why}\nusage: skorva {synopsis}\n")


class Patterns(TempDirTest):
    """--exclude as GNU tar takes it by default, on one small tree."""

    TREE = ["t/a.c", "t/b.o", "t/sub/x", "t/sub/deep/y.c", "t/lib/sub/z", "t/subway/w",
            "t/src/a.c", "t/src/ab.c", "t/x/t/q.c"]

    def setUp(self):
        super().setUp()
        for f in self.TREE:
            os.makedirs(os.path.dirname(self.path(f)), exist_ok=True)
            with open(self.path(f), "w") as fh:
                fh.write(f)

    def skorva_names(self, *patterns):
        args = [a for p in patterns for a in ("--exclude", p)]
        result = run("create", *args, "-", "t", cwd=self.tmp)
        self.assertStatus(result, 0)
        return names_of(result.stdout)

    def tar_names(self, *patterns):
        args = [f"--exclude={p}" for p in patterns]
        made = subprocess.run([TAR, "-cf", "-", *args, "t"], cwd=self.tmp, capture_output=True,
                              check=True)
        listed = subprocess.run([TAR, "-tf", "-"], input=made.stdout, capture_output=True,
                                check=True).stdout.decode().split("\n")[:-1]
        return [n.rstrip("/") for n in listed]

    @unittest.skipIf(TAR is None, "no tar")
    def test_exclude_leaves_out_what_tar_leaves_out(self):
        cases = ["sub/*", "sub", "*.o", "t/*.c", "src/?.c", "deep", "*/sub/*", "t/sub",
                 "x", "sub*", "[ab].*", "t"]
        for pattern in cases:
            with self.subTest(pattern=pattern):
                self.assertEqual(sorted(self.skorva_names(pattern)),
                                 sorted(self.tar_names(pattern)))
        # What a user means by `sub/*`: the contents of every `sub`, not `sub`.
        left = self.skorva_names("sub/*")
        self.assertIn("t/sub", left)
        self.assertIn("t/lib/sub", left)
        self.assertNotIn("t/sub/x", left)
        self.assertNotIn("t/lib/sub/z", left)

    def test_list_and_extract_select_the_same_entries(self):
        made = run("create", self.path("a.skv"), "t", cwd=self.tmp)
        self.assertStatus(made, 0)
        everything = run("list", self.path("a.skv")).stdout.decode().split("\n")[:-1]
        cases = [
            (["sub/*"], ["t/sub/x", "t/sub/deep", "t/sub/deep/y.c", "t/lib/sub/z"]),
            (["sub"], []),  # no glob: the name from the top, which is none
            (["t/sub"], ["t/sub", "t/sub/x", "t/sub/deep", "t/sub/deep/y.c"]),
            (["./t/src/"], ["t/src", "t/src/a.c", "t/src/ab.c"]),
            (["*.c"], ["t/a.c", "t/sub/deep/y.c", "t/src/a.c", "t/src/ab.c", "t/x/t/q.c"]),
            (["src", "t/x"], ["t/x", "t/x/t", "t/x/t/q.c"]),
            ([], everything),
        ]
        for names, selected in cases:
            with self.subTest(names=names):
                listed = run("list", self.path("a.skv"), *names)
                out = self.path("out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                extracted = run("extract", "-v", "-C", out, self.path("a.skv"), *names)
                want = [n for n in everything if n in selected]
                self.assertEqual(listed.stdout.decode().split("\n")[:-1], want)
                self.assertEqual(extracted.stdout, listed.stdout)
                missing = [n for n in names if n in ("sub", "src")]
                self.assertEqual(listed.stderr, extracted.stderr)
                self.assertEqual(listed.stderr.decode(), "".join(
                    f"skorva: {n}: not found in archive\n" for n in missing))
                self.assertStatus(listed, 1 if missing else 0)


    @unittest.skipIf(TAR is None, "no tar")
    def test_no_wildcards_and_exclude_vcs_leave_out_what_tar_leaves_out(self):
        for f in ["t/x*", "t/xy", "t/a?", "t/ab", "t/.git/HEAD", "t/.gitignore", "t/sub/CVS/e",
                  "t/sub/.hg/s", "t/git", "t/RCS", "t/_darcs/p", "t/{arch}/q"]:
            os.makedirs(os.path.dirname(self.path(f)), exist_ok=True)
            with open(self.path(f), "w") as fh:
                fh.write(f)
        with open(self.path("literal"), "w") as fh:
            fh.write("a?\n")
        # Each row: the options of both, in tar's spelling.
        cases = [["--no-wildcards", "--exclude=x*"],
                 ["--exclude=x*"],
                 ["--no-wildcards", "--exclude=x*", "--wildcards", "--exclude=a?"],
                 ["--no-wildcards", "--exclude-from=literal"],
                 ["--exclude-from=literal"],
                 ["--exclude-vcs"]]
        for options in cases:
            with self.subTest(options=options):
                result = run("create", *options, "-", "t", cwd=self.tmp)
                self.assertStatus(result, 0)
                made = subprocess.run([TAR, "-cf", "-", *options, "t"], cwd=self.tmp,
                                      capture_output=True, check=True)
                listed = subprocess.run([TAR, "-tf", "-"], input=made.stdout,
                                        capture_output=True, check=True).stdout
                self.assertEqual(sorted(names_of(result.stdout)),
                                 sorted(n.rstrip("/") for n in listed.decode().split("\n")[:-1]))
        vcs = names_of(run("create", "--exclude-vcs", "-", "t", cwd=self.tmp).stdout)
        self.assertIn("t/git", vcs)
        self.assertNotIn("t/sub/.hg", vcs)


class TarSpellings(TempDirTest):
    """The options a tar user types next: each gives what its skorva
    spelling gives, or is refused with the reason."""

    def setUp(self):
        super().setUp()
        os.makedirs(self.path("t/d"))
        for name in ("t/a[1]", "t/a1", "t/d/f"):
            with open(self.path(name), "w") as f:
                f.write(name)
        self.assertStatus(run("create", "a.skv", "t", cwd=self.tmp), 0)

    def outcome(self, *args):
        """Status, output, what the command left in out/ (made afresh) and
        the archive b.skv it wrote, if any."""
        shutil.rmtree(self.path("out"), ignore_errors=True)
        os.mkdir(self.path("out"))
        result = run(*args, cwd=self.tmp)
        tree = snapshot(self.path("out"))
        del tree[self.path("out")]  # its time is the run's
        written = None
        if os.path.exists(self.path("b.skv")):
            with open(self.path("b.skv"), "rb") as f:
                written = f.read()
            os.unlink(self.path("b.skv"))
        return result.returncode, result.stdout, result.stderr, tree, written

    def test_tar_spelling_does_what_the_skorva_one_does(self):
        cases = [
            (["create", "-v", "b.skv", "t"], ["create", "--verbose", "b.skv", "t"]),
            (["create", "-v", "b.skv", "t"], ["create", "-vf", "b.skv", "t"]),
            (["create", "-v", "b.skv", "t"], ["create", "t", "-v", "--file=b.skv"]),
            (["list", "-l", "a.skv"], ["list", "-v", "a.skv"]),
            (["list", "-l", "a.skv"], ["list", "--verbose", "a.skv"]),
            (["list", "a.skv", "t/d"], ["list", "-f", "a.skv", "t/d"]),
            (["verify", "-v", "a.skv"], ["verify", "--verbose", "--file", "a.skv"]),
            (["extract", "-v", "-C", "out", "a.skv"], ["extract", "--verbose", "-C", "out",
                                                       "-f", "a.skv"]),
            (["extract", "-C", "out", "a.skv"], ["extract", "-p", "-C", "out", "a.skv"]),
            (["extract", "-C", "out", "a.skv"], ["extract", "--preserve-permissions", "-C",
                                                 "out", "a.skv"]),
            (["compare", "a.skv"], ["compare", "-f", "a.skv"]),
            (["list", "a.skv", "t/a[1]"], ["list", "--wildcards", "a.skv", "t/a[1]"]),
        ]
        for skorva_way, tar_way in cases:
            with self.subTest(tar_way=tar_way):
                expected = self.outcome(*skorva_way)
                self.assertEqual(expected[0], 0, expected[2])
                self.assertEqual(self.outcome(*tar_way), expected)

    def test_no_wildcards_takes_a_name_as_it_is(self):
        # Each row: the options, the NAME, the names listed.
        cases = [([], "t/a[1]", b"t/a1\n"),
                 (["--no-wildcards"], "t/a[1]", b"t/a[1]\n"),
                 (["--no-wildcards", "--wildcards"], "t/a[1]", b"t/a1\n"),
                 (["--no-wildcards"], "t/d", b"t/d\nt/d/f\n")]
        for options, name, listed in cases:
            with self.subTest(options=options, name=name):
                result = run("list", *options, "a.skv", name, cwd=self.tmp)
                self.assertStatus(result, 0)
                self.assertEqual(result.stdout, listed)
        os.mkdir(self.path("out"))
        extracted = run("extract", "--no-wildcards", "-C", "out", "a.skv", "t/a[1]",
                        cwd=self.tmp)
        self.assertStatus(extracted, 0)
        self.assertEqual(sorted(os.listdir(self.path("out/t"))), ["a[1]"])
        compared = run("compare", "--no-wildcards", "-C", "out", "a.skv", "t/a[1]",
                       cwd=self.tmp)
        self.assertStatus(compared, 0)
        self.assertEqual(compared.stdout, b"")

    def test_one_archive_only(self):
        for args in (["list", "-f", "a.skv", "-f", "b.skv"],
                     ["create", "-f", "a.skv", "--file", "b.skv", "t"]):
            with self.subTest(args=args):
                result = run(*args, cwd=self.tmp)
                self.assertStatus(result, 2)
                self.assertEqual(result.stderr.decode().split("\n")[0],
                                 "skorva: -f: one ARCHIVE only (given as 'a.skv' and 'b.skv')")
        result = run("verify", "-f", "a.skv", "a.skv", cwd=self.tmp)
        self.assertStatus(result, 2)
        self.assertTrue(result.stderr.startswith(b"skorva: verify: one ARCHIVE is needed\n"))

    def test_another_compressors_name_is_refused(self):
        for name, compressor in [("p.tar.gz", "gzip"), ("p.tgz", "gzip"), ("p.tar.bz2", "bzip2"),
                                 ("p.tar.xz", "xz"), ("p.tar.lz4", "lz4"), ("p.lzma", "lzma")]:
            for options in ([], ["--zstd"]):
                with self.subTest(name=name, options=options):
                    result = run("create", *options, name, "t", cwd=self.tmp)
                    self.assertStatus(result, 2)
                    self.assertEqual(
                        result.stderr.decode().split("\n")[0],
                        f"skorva: {name}: the name promises {compressor} compression, which "
                        "skorva does not write: use --zstd and a .zst name, or "
                        "--no-auto-compress to keep this name")
                    self.assertFalse(os.path.exists(self.path(name)))
        # Taken as it is: nothing compressed but what --zstd asks.
        zstd_magic = b"\x5a\x2a\x4d\x18"  # the index before the first zstd frame
        for options, name, magic in [(["--no-auto-compress"], "p.tar.gz", SIGNATURE),
                                     (["--no-auto-compress", "--zstd"], "p.gz", zstd_magic),
                                     (["--no-auto-compress"], "p.zst", SIGNATURE),
                                     ([], "p.zst", zstd_magic), ([], "gz", SIGNATURE)]:
            with self.subTest(options=options, name=name):
                self.assertStatus(run("create", *options, name, "t", cwd=self.tmp), 0)
                with open(self.path(name), "rb") as f:
                    self.assertEqual(f.read(len(magic)), magic)

    def test_extract_names_its_missing_directory_as_given(self):
        result = run("extract", "-C", "nosuchdir", "a.skv", cwd=self.tmp)
        self.assertStatus(result, 2)
        self.assertEqual(result.stderr, b"skorva: -C nosuchdir: No such file or directory\n")


class Dereference(TempDirTest):
    """create -h stores what links lead to, as tar -h does."""

    @unittest.skipIf(TAR is None, "no tar")
    def test_links_stored_as_what_they_lead_to(self):
        os.makedirs(self.path("t/d/e"))
        os.makedirs(self.path("elsewhere"))
        for name in ("t/d/f", "t/d/e/g", "elsewhere/h"):
            with open(self.path(name), "w") as f:
                f.write(name * 3)
        links = {"t/to-d": "d", "t/to-f": "d/f", "t/chain": "to-f", "t/out": "../elsewhere",
                 "t/abs": self.path("elsewhere/h"), "t/dangling": "nowhere"}
        for name, target in links.items():
            os.symlink(target, self.path(name))
        os.symlink("t/d", self.path("way"))
        made = subprocess.run([TAR, "-chf", "-", "t", "way/f"], cwd=self.tmp,
                              capture_output=True)
        listed = subprocess.run([TAR, "-tf", "-"], input=made.stdout, capture_output=True,
                                check=True).stdout.decode().split("\n")[:-1]
        # Links back to a directory the walk is in (tar -h itself never ends on them).
        os.symlink("../..", self.path("t/d/e/up"))
        os.symlink(".", self.path("t/d/self"))
        result = run("create", "-h", "a.skv", "t", "way/f", cwd=self.tmp)
        self.assertStatus(result, 1)
        loop = ": cannot archive: a symbolic link leads back to a directory it lies in"
        self.assertEqual(sorted(result.stderr.decode().split("\n")[:-1]), [
            "skorva: t/d/e/up" + loop, "skorva: t/d/self" + loop,
            "skorva: t/dangling: cannot archive: No such file or directory",
            "skorva: t/to-d/e/up" + loop, "skorva: t/to-d/self" + loop])
        with open(self.path("a.skv"), "rb") as f:
            stored = records(f.read())[:-1]
        self.assertEqual(sorted(r[2].decode() for r in stored),
                         sorted(n.rstrip("/") for n in listed))
        os.mkdir(self.path("x"))
        self.assertStatus(run("extract", "-C", "x", "a.skv", cwd=self.tmp), 0)
        self.assertEqual(subprocess.run(["find", "x", "-type", "l"], cwd=self.tmp,
                                        capture_output=True).stdout, b"")
        for copy, original in [("x/t/chain", "t/d/f"), ("x/t/abs", "elsewhere/h"),
                               ("x/t/out/h", "elsewhere/h"), ("x/t/to-d/e/g", "t/d/e/g"),
                               ("x/way/f", "t/d/f")]:
            with open(self.path(copy)) as a, open(self.path(original)) as b:
                self.assertEqual(a.read(), b.read(), copy)


class Dates(TempDirTest):
    def fields(self, *args):
        os.makedirs(self.path("t"), exist_ok=True)
        result = run("create", *args, "-", "t", cwd=self.tmp)
        self.assertStatus(result, 0)
        return records(result.stdout)[0][4]

    def test_mtime_forms(self):
        stamp = self.path("stamp")
        open(stamp, "w").close()
        os.utime(stamp, (1, 1_600_000_000))
        cases = [
            ("@1700000000", 1_700_000_000),
            ("1700000000", 1_700_000_000),
            ("@0", 0),
            ("2024-01-01", 1_704_067_200),
            ("2024-01-01T12:30", 1_704_112_200),
            ("2024-01-01T12:30:15", 1_704_112_215),
            ("2024-01-01 12:30:15Z", 1_704_112_215),
            ("2024-01-01T12:30:15+02:00", 1_704_105_015),
            ("2024-01-01T00:00-05:30", 1_704_087_000),
            ("2024-02-29", 1_709_164_800),
            ("1970-01-01", 0),
            (stamp, 1_600_000_000),
            ("./stamp", 1_600_000_000),
        ]
        for value, seconds in cases:
            with self.subTest(value=value):
                self.assertEqual(self.fields("--mtime", value)["mtime"], seconds)
        for value in ("2023-02-29", "2024-13-01", "2024-1-1", "2024-01-01T24:00", "@-1",
                      "1969-12-31T23:59:59", "2024-01-01T10:00+2", "./missing", "@", "", "1e9"):
            with self.subTest(refused=value):
                result = run("create", "--mtime", value, "-", "t", cwd=self.tmp)
                self.assertStatus(result, 2)
                self.assertTrue(result.stderr.startswith(b"skorva: --mtime "), result.stderr)

    def test_owner_and_group_by_name_or_number(self):
        import grp
        import pwd
        user, group = pwd.getpwuid(0).pw_name, grp.getgrgid(0).gr_name
        fields = self.fields("--owner", user, "--group", group)
        self.assertEqual((fields["uid"], fields["gid"]), (0, 0))
        fields = self.fields("--owner", "4000000000", "--group", "17")
        self.assertEqual((fields["uid"], fields["gid"]), (4_000_000_000, 17))
        for option, kind in (("--owner", "user"), ("--group", "group")):
            result = run("create", option, "no-such-name-here", "-", "t", cwd=self.tmp)
            self.assertStatus(result, 2)
            self.assertEqual(result.stderr.split(b"\n")[0].decode(),
                             f"skorva: {option}: no {kind} 'no-such-name-here' on this system")

    def test_newer_mtime_keeps_directories_and_new_files(self):
        for f in ("t/old", "t/new", "t/d/old", "t/d/new", "t/e/old"):
            os.makedirs(os.path.dirname(self.path(f)), exist_ok=True)
            open(self.path(f), "w").close()
        os.symlink("old", self.path("t/oldlink"))
        for f in ("t/old", "t/d/old", "t/e/old", "t/e", "t/d"):
            os.utime(self.path(f), (0, 1_000_000_000))
        os.utime(self.path("t/oldlink"), (0, 1_000_000_000), follow_symlinks=False)
        for f in ("t/new", "t/d/new"):
            os.utime(self.path(f), (0, 1_700_000_000))
        cases = [
            ("@1700000000", ["t", "t/d", "t/d/new", "t/e", "t/new"]),  # at the second itself
            ("@1700000001", ["t", "t/d", "t/e"]),
            ("2002-01-01", ["t", "t/d", "t/d/new", "t/e", "t/new"]),
            ("@0", ["t", "t/d", "t/d/new", "t/d/old", "t/e", "t/e/old", "t/new", "t/old",
                    "t/oldlink"]),
        ]
        for date, stored in cases:
            with self.subTest(date=date):
                result = run("create", "--newer-mtime", date, "-", "t", cwd=self.tmp)
                self.assertStatus(result, 0)
                self.assertEqual(names_of(result.stdout), stored)


class Paths(TempDirTest):
    def test_each_c_takes_the_paths_after_it(self):
        os.makedirs(self.path("tree/sub/deeper"))
        os.makedirs(self.path("other"))
        for f in ("tree/sub/deeper/f", "tree/top", "other/o"):
            open(self.path(f), "w").close()
        cases = [
            # A relative -C is taken from the one before it, as tar takes it.
            (["-C", "tree", "sub", "-C", "sub", "deeper"],
             ["sub", "sub/deeper", "sub/deeper/f", "deeper", "deeper/f"]),
            (["-C", "tree", "top", "-C", self.path("other"), "o"], ["top", "o"]),
            (["-C", "tree", "top", "-C", "..", "other/o"], ["top", "other/o"]),
            (["other/o", "-C", "tree", "top"], ["other/o", "top"]),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                result = run("create", "-", *args, cwd=self.tmp)
                self.assertStatus(result, 0)
                self.assertEqual(names_of(result.stdout), names)
        # The PATHs of -T take the -C in force where -T stood.
        with open(self.path("list"), "w") as f:
            f.write("o\n")
        result = run("create", "-", "-C", "tree", "top", "-C", "../other", "-T",
                     self.path("list"), cwd=self.tmp)
        self.assertEqual(names_of(result.stdout), ["top", "o"])

    def test_messages_name_c_and_paths_as_typed(self):
        os.mkdir(self.path("d"))
        with open(self.path("a.skv"), "w") as f:
            f.write("kept")
        cases = [
            (["a.skv", "-C", "nosuchdir", "x"], 2,
             "skorva: -C nosuchdir: No such file or directory\n"),
            (["a.skv", "-C", "d", "x", "-C", "nested", "y"], 2,
             "skorva: -C nested: No such file or directory\n"),
            (["b.skv", "/nonexistent-here"], 1,
             "skorva: removing leading '/' from member names\n"
             "skorva: /nonexistent-here: cannot archive: No such file or directory\n"),
            (["b.skv", "./d/../missing"], 1,
             "skorva: removing leading components up to '..' from member names\n"
             "skorva: ./d/../missing: cannot archive: No such file or directory\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = run("create", *args, cwd=self.tmp)
                self.assertStatus(result, status)
                self.assertEqual(result.stderr.decode(), message)
        with open(self.path("a.skv")) as f:
            self.assertEqual(f.read(), "kept")  # a bad -C leaves ARCHIVE as it was


class SmallEdges(TempDirTest):
    def test_list_long_columns_align(self):
        data = archive(
            node("d", "directory", 0o755, uid=0, gid=0, mtime=1_700_000_000),
            node("d/big", "regular", 0o644, uid=1000, gid=100, mtime=1_700_000_000,
                 data=b"x" * 123456),
            node("d/s", "regular", 0o600, uid=65534, gid=65534, mtime=1_700_000_000, data=b"s"),
            node("d/null", "character", 0o666, mtime=1_700_000_000, dev=(1, 3)),
            node("d/sda", "block", 0o660, gid=6, mtime=1_700_000_000, dev=(8, 16)),
            node("d/l", "softlink", 0o777, mtime=1_700_000_000, target="s"),
            node("d/h", "hardlink", 0o600, uid=65534, gid=65534, mtime=1_700_000_000,
                 target="d/s"))
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(data)
        result = run("list", "-l", path)
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout.decode(), (
            "drwxr-xr-x     0     0      0 -      2023-11-14T22:13:20Z d\n"
            "-rw-r--r--  1000   100 123456 sha256 2023-11-14T22:13:20Z d/big\n"
            "-rw------- 65534 65534      1 sha256 2023-11-14T22:13:20Z d/s\n"
            "crw-rw-rw-     0     0  1,  3 -      2023-11-14T22:13:20Z d/null\n"
            "brw-rw----     0     6  8, 16 -      2023-11-14T22:13:20Z d/sda\n"
            "lrwxrwxrwx     0     0      0 -      2023-11-14T22:13:20Z d/l -> s\n"
            "hrw------- 65534 65534      0 -      2023-11-14T22:13:20Z d/h link to d/s\n"))
        # A report of damage comes after the lines of the entries before it.
        with open(path, "wb") as f:
            f.write(data[:-30])
        result = subprocess.run([SKORVA, "list", "-l", path], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        lines = result.stdout.decode().split("\n")
        self.assertTrue(lines[-2].startswith("skorva: "), lines)
        self.assertTrue(lines[-3].endswith("d/l -> s"), lines)

    def test_archive_from_a_terminal_is_refused(self):
        for command in ("list", "verify", "extract", "compare"):
            with self.subTest(command=command):
                main, side = pty.openpty()
                try:
                    result = subprocess.run([SKORVA, command, "-"], stdin=side,
                                            capture_output=True, timeout=30, cwd=self.tmp)
                finally:
                    os.close(side)
                    os.close(main)
                self.assertStatus(result, 2)
                self.assertEqual(result.stderr, b"skorva: standard input: refusing to read "
                                                b"an archive from a terminal\n")

    def test_zstd_level_apart_is_refused(self):
        os.mkdir(self.path("tree"))
        result = run("create", "--zstd", "19", "a.skv", "tree", cwd=self.tmp)
        self.assertStatus(result, 2)
        self.assertEqual(result.stderr.decode().split("\n")[0],
                         "skorva: --zstd 19: a level is given as --zstd=LEVEL (--zstd=19)")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["tree"])
        # A level with '=', and a PATH of digits after a PATH, are as ever.
        os.mkdir(self.path("19"))
        self.assertStatus(run("create", "--zstd=19", "a.skv", "tree", cwd=self.tmp), 0)
        self.assertStatus(run("create", "--zstd", "b.skv", "19", cwd=self.tmp), 0)


class Progress(TempDirTest):
    """The progress line of every command that walks or reads a tree, on a
    terminal only."""

    labels = ("unit", "tsan")

    LINE = rb"\r\x1b\[Kskorva: (\d+) entr(?:y|ies), ([0-9.]+) MiB( of [0-9.]+ MiB \(\d+%\))?, " \
           rb"[0-9.]+ MiB/s, \d+:\d\d"

    def on_terminal(self, *args, stdin=subprocess.DEVNULL, feed=None, env=None,
                    command=SKORVA):
        """Status and everything shown with standard output and error on one
        terminal; `feed`, when given, writes the command's standard input."""
        main, side = pty.openpty()
        proc = subprocess.Popen([command, *args], stdin=stdin, stdout=side, stderr=side,
                                cwd=self.tmp, env=env)
        os.close(side)
        feeder = threading.Thread(target=feed, args=(proc,)) if feed else None
        if feeder:
            feeder.start()
        shown = read_terminal(main)
        if feeder:
            feeder.join()
        return proc.wait(), shown

    def big_archive(self):
        """The bytes of a.skv, an archive of t/big: one file of 8 MiB."""
        os.mkdir(self.path("t"))
        with open(self.path("t/big"), "wb") as f:
            f.write(os.urandom(8 << 20))
        self.assertStatus(run("create", self.path("a.skv"), "t", cwd=self.tmp), 0)
        with open(self.path("a.skv"), "rb") as f:
            return f.read()

    def test_every_command_shows_and_clears_it(self):
        os.makedirs(self.path("t/d"))
        for i in range(30):
            with open(self.path("t/d", f"f{i:02}"), "wb") as f:
                f.write(os.urandom(5000))
        self.assertStatus(run("create", self.path("a.skv"), "t", cwd=self.tmp), 0)
        os.mkdir(self.path("out"))
        cases = [
            (["create", "-v", "b.skv", "t"], False),
            (["verify", "a.skv"], True),
            (["extract", "-v", "-C", "out", "a.skv"], True),
            (["compare", "-C", "out", "a.skv"], True),
        ]
        for args, share in cases:
            with self.subTest(command=args[0]):
                status, shown = self.on_terminal(*args)
                self.assertEqual(status, 0, shown)
                drawn = re.findall(self.LINE, shown)
                self.assertTrue(drawn, shown)
                self.assertEqual(all(bool(d[2]) for d in drawn), share, shown)
                self.assertTrue(shown.endswith((b"\r\x1b[K", b"\n")), shown[-80:])
                # A name never follows the line on the same terminal row.
                self.assertNotRegex(shown, self.LINE + rb"[^\r]")
        # Not on a terminal: nothing but what the command has to say.
        for args in (["verify", "a.skv"], ["compare", "-C", "out", "a.skv"]):
            result = run(*args, cwd=self.tmp)
            self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_it_moves_while_a_big_file_is_read(self):
        """An archive of one 8 MiB file, fed in 1 MiB pieces with pauses:
        the line shows the bytes growing within the file, not only after it."""
        data = self.big_archive()

        def feed(proc):
            for at in range(0, len(data), 1 << 20):
                proc.stdin.write(data[at:at + (1 << 20)])
                proc.stdin.flush()
                time.sleep(0.3)
            proc.stdin.close()

        status, shown = self.on_terminal("verify", "-", stdin=subprocess.PIPE, feed=feed)
        self.assertEqual(status, 0, shown)
        seen = {float(d[1]) for d in re.findall(self.LINE, shown)}
        self.assertGreaterEqual(len([b for b in seen if 0 < b < 8]), 4, shown)

    def test_it_moves_while_create_writes_a_big_file(self):
        """create of one 32 MiB file into an archive file, each 1 MiB
        written slowly: the line shows the bytes growing within the file,
        which its own worker writes in place."""
        os.mkdir(self.path("t"))
        with open(self.path("t/big"), "wb") as f:
            f.write(os.urandom(32 << 20))
        slow = dict(os.environ, SKORVA_TEST_HOOK_POINT="streamed-chunk",
                    SKORVA_TEST_HOOK_NAME="t/big", SKORVA_TEST_HOOK_ACTION="sleep:60")
        status, shown = self.on_terminal("create", "a.skv", "t", env=slow,
                                         command=os.environ["SKORVA_HOOKED"])
        self.assertEqual(status, 0, shown[-200:])
        seen = {float(d[1]) for d in re.findall(self.LINE, shown)}
        self.assertGreaterEqual(len([b for b in seen if 0 < b < 32]), 4, seen)

    def test_cleared_when_extract_is_ended_by_a_signal(self):
        """SIGINT while extract waits in the middle of a big file: the command
        ends at once, and the line it showed is erased, not left behind."""
        data = self.big_archive()
        os.mkdir(self.path("out"))

        def feed(proc):
            proc.stdin.write(data[:2 << 20])
            proc.stdin.flush()
            time.sleep(1)  # the line is redrawn four times a second
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
            proc.stdin.close()

        status, shown = self.on_terminal("extract", "-C", "out", "-", stdin=subprocess.PIPE,
                                         feed=feed)
        self.assertEqual(status, 130, shown)
        self.assertTrue(re.search(self.LINE, shown), shown)
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown[-80:])


if __name__ == "__main__":
    unittest.main()
