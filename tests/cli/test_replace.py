"""How create puts ARCHIVE in place: written under a temporary beside it and
renamed over it only when the run ends with status 0 or 1, so that wrong
usage, a failed write or a signal leaves an existing file as it was; an
existing file that is no archive is not replaced (a swapped command line);
symbolic links, pipes and devices as targets; what another user planted at
ARCHIVE in a shared directory."""
import os
import resource
import signal
import stat
import subprocess
import threading
import unittest

from clitest import CAN_SWITCH_USER, SKORVA, TempDirTest, run
from skorva_archive import records

HOOKED = os.environ.get("SKORVA_HOOKED")
SIGNATURE = b"\x89skorva"


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                          check=True).stdout


def skippable(data):
    return b"\x50\x2a\x4d\x18" + len(data).to_bytes(4, "little") + data


def names_in(data):
    return [r[2].decode() for r in records(data)[:-1]]


class Replacing(TempDirTest):
    def setUp(self):
        super().setUp()
        os.makedirs(self.path("d"))
        write(self.path("d", "f"), b"contents of f")

    def state(self, path):
        """What must not change of a file left as it was."""
        st = os.lstat(path)
        return (st.st_ino, st.st_mode, st.st_mtime_ns, read(path))

    def assertNoTemporary(self, directory):
        self.assertEqual([n for n in os.listdir(directory) if ".tmp-" in n], [])

    def test_swapped_command_lines_leave_the_file_as_it_was(self):
        cases = [
            # (command line, the file that must stay)
            (["create", "notes.txt", "backup.skorva"], "notes.txt"),
            (["create", "notes.txt", "d"], "notes.txt"),
            (["create", "f", "f"], "f"),
            (["create", "--zstd", "notes.txt", "d"], "notes.txt"),
        ]
        for args, kept in cases:
            with self.subTest(args=args):
                write(self.path("notes.txt"), b"my notes\n", 0o640)
                write(self.path("f"), b"f\n")
                before = self.state(self.path(kept))
                result = run(*args, cwd=self.tmp)
                self.assertStatus(result, 2)
                self.assertIn(b"the archive comes first", result.stderr)
                self.assertIn(b"--overwrite", result.stderr)
                self.assertEqual(self.state(self.path(kept)), before)
                self.assertFalse(os.path.exists(self.path("backup.skorva")))
                self.assertNoTemporary(self.tmp)

    def test_overwrite_replaces_a_file_that_is_no_archive(self):
        write(self.path("notes.txt"), b"my notes\n")
        result = run("create", "--overwrite", "notes.txt", "d", cwd=self.tmp)
        self.assertStatus(result, 0)
        self.assertEqual(names_in(read(self.path("notes.txt"))), ["d", "d/f"])

    def test_which_existing_files_count_as_archives(self):
        tar = subprocess.run(["tar", "-cf", "-", "-C", self.tmp, "d"], capture_output=True,
                             check=True).stdout
        cases = [
            # (first bytes of the existing file, replaced without --overwrite)
            (b"", True),
            (SIGNATURE, True),
            (SIGNATURE + b"anything after it", True),
            # Compressed, the decompressed bytes tell: a .skv.zst is an
            # archive, a .tar.zst is not.
            (zstd(SIGNATURE + b"anything after it"), True),
            (skippable(b"pzstd") + zstd(SIGNATURE), True),
            (zstd(tar), False),
            (skippable(b"pzstd") + zstd(tar), False),
            (zstd(SIGNATURE[:6]), False),
            (zstd(b"") + zstd(SIGNATURE), True),  # frames one after another are one stream
            (b"\x28\xb5\x2f\xfd" + b"\0" * 20, False),  # a damaged frame
            (b"\x50\x2a\x4d\x18" + b"\0" * 8, False),
            (SIGNATURE[:6], False),  # cut short: nothing tells it from other data
            (b"\x28\xb5\x2f", False),
            (b"\x88skorva", False),
            (b"plain text\n", False),
        ]
        for head, replaced in cases:
            with self.subTest(head=head):
                a = self.path("a.skv")
                write(a, head)
                result = run("create", "-C", self.tmp, a, "d")
                self.assertStatus(result, 0 if replaced else 2)
                self.assertEqual(read(a).startswith(SIGNATURE), replaced)
                if not replaced:
                    self.assertEqual(read(a), head)

    def test_a_failed_run_leaves_the_old_archive(self):
        big = os.urandom(1 << 20)
        write(self.path("d", "big"), big)
        old = run("create", "-C", self.tmp, "-", "d/f").stdout
        a = self.path("a.skv")
        write(a, old)
        before = self.state(a)

        def limit_file_size():
            # The command itself makes a write past the limit fail with
            # EFBIG instead of being killed by the signal.
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))

        cases = [
            ("wrong usage", ["create", "-C", self.path("missing"), a, "d"], None, 2),
            ("a failed write", ["create", "-C", self.tmp, a, "d"], limit_file_size, 1),
            ("a failed compressed write", ["create", "--zstd=1", "-C", self.tmp, a, "d"],
             limit_file_size, 1),
        ]
        for what, args, preexec, status in cases:
            with self.subTest(what):
                result = subprocess.run([SKORVA, *args], capture_output=True,
                                        preexec_fn=preexec, timeout=120)
                self.assertStatus(result, status)
                self.assertEqual(self.state(a), before)
                self.assertNoTemporary(self.tmp)

    def test_status_1_still_replaces(self):
        a = self.path("a.skv")
        write(a, SIGNATURE)
        result = run("create", "-C", self.tmp, a, "d", "missing")
        self.assertStatus(result, 1)
        self.assertEqual(names_in(read(a)), ["d", "d/f"])

    def test_mode_of_the_new_file(self):
        cases = [
            # (umask, mode of the file replaced or None, mode of the archive)
            (0o022, None, 0o644),
            (0o027, None, 0o640),
            (0o000, None, 0o666),
            # Never more open than the file it replaces, nor than the umask.
            (0o022, 0o600, 0o600),
            (0o077, 0o644, 0o600),
            (0o002, 0o4755, 0o644),
        ]
        for mask, old_mode, expected in cases:
            with self.subTest(umask=oct(mask), old=old_mode and oct(old_mode)):
                a = self.path("a.skv")
                if old_mode is None:
                    if os.path.exists(a):
                        os.unlink(a)
                else:
                    write(a, SIGNATURE, old_mode)
                result = subprocess.run([SKORVA, "create", "-C", self.tmp, a, "d"],
                                        capture_output=True, preexec_fn=lambda: os.umask(mask))
                self.assertStatus(result, 0)
                self.assertEqual(stat.S_IMODE(os.stat(a).st_mode), expected)

    def test_the_archive_and_the_file_it_replaces_are_not_stored(self):
        a = self.path("d", "a.skv")
        for existed in (False, True):
            with self.subTest(existed=existed):
                result = run("create", "-C", self.tmp, a, "d")
                self.assertStatus(result, 0)
                # One note, under the archive's own name, never its temporary's.
                self.assertEqual(result.stderr,
                                 b"skorva: d/a.skv: the archive itself is not stored\n")
                self.assertEqual(names_in(read(a)), ["d", "d/f"])
                self.assertNoTemporary(self.path("d"))

    def test_symbolic_links(self):
        os.makedirs(self.path("elsewhere"))
        target = self.path("elsewhere", "real.skv")
        write(target, SIGNATURE)
        link = self.path("link.skv")
        os.symlink(target, link)
        result = run("create", "-C", self.tmp, link, "d")
        self.assertStatus(result, 0)
        # The link stays; the file it names is replaced, in its own directory.
        self.assertEqual(os.readlink(link), target)
        self.assertEqual(names_in(read(target)), ["d", "d/f"])
        self.assertNoTemporary(self.path("elsewhere"))

        write(target, b"no archive")
        result = run("create", "-C", self.tmp, link, "d")
        self.assertStatus(result, 2)
        self.assertIn(b"the archive comes first", result.stderr)
        self.assertEqual(read(target), b"no archive")

        # A link to nothing is not followed: nothing is made where it points.
        dangling = self.path("dangling.skv")
        os.symlink(self.path("elsewhere", "new.skv"), dangling)
        result = run("create", "-C", self.tmp, dangling, "d")
        self.assertStatus(result, 2)
        self.assertIn(b"symbolic link to nothing", result.stderr)
        self.assertFalse(os.path.lexists(self.path("elsewhere", "new.skv")))
        self.assertTrue(os.path.islink(dangling))

        # A link to a device is written through, as the device itself is.
        os.symlink("/dev/null", self.path("null.skv"))
        self.assertStatus(run("create", "-C", self.tmp, self.path("null.skv"), "d"), 0)

    def test_a_named_pipe_is_written_directly(self):
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(read(fifo)))
        reader.start()
        result = run("create", "-C", self.tmp, fifo, "d")
        reader.join(60)
        self.assertStatus(result, 0)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(got, [run("create", "-C", self.tmp, "-", "d").stdout])


NOBODY = 65534


def as_nobody(*cmd):
    subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd],
                   check=True)


@unittest.skipUnless(CAN_SWITCH_USER, "needs root and setpriv, for user nobody as the neighbour")
class Planted(TempDirTest):
    """Root archives a 0700 directory into a sticky directory that others may
    write, where user nobody planted ARCHIVE first. What the kernel refuses
    with fs.protected_fifos and fs.protected_symlinks set is refused whatever
    the machine's settings: nothing reaches the neighbour, nothing is made or
    replaced where its link points, and create does not block."""

    def setUp(self):
        super().setUp()
        self.shared = self.path("shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        self.private = self.path("private")  # what root archives
        os.mkdir(self.private, 0o700)
        write(os.path.join(self.private, "key"), b"the secret\n", 0o600)
        self.secret = self.path("secret")  # where a planted link points
        os.mkdir(self.secret, 0o700)
        self.kept = os.path.join(self.secret, "old.skv")
        write(self.kept, SIGNATURE + b"old", 0o600)

    def create(self, archive, *options):
        return subprocess.run([SKORVA, "create", *options, archive, self.private],
                              capture_output=True, timeout=60, preexec_fn=lambda: os.umask(0o077))

    def test_what_another_user_planted_is_refused(self):
        shared, kept, made = self.shared, self.kept, os.path.join(self.secret, "new.skv")
        group = self.path("group")  # sticky, and its group may write it
        os.mkdir(group)
        os.chmod(group, 0o1770)
        os.chown(group, 0, NOBODY)
        at, group_at = os.path.join(shared, "nightly.skv"), os.path.join(group, "nightly.skv")
        cases = [
            # (what nobody plants, where, ARCHIVE, what the refusal says)
            (["mkfifo", "-m", "0622", at], at, at, "is a named pipe of another user"),
            (["mkfifo", "-m", "0622", group_at], group_at, group_at,
             "is a named pipe of another user"),
            (["sh", "-c", f"printf '\\211skorva' > {at}"], at, at, "is a file of another user"),
            (["ln", "-s", kept, at], at, at, "refusing to follow the symbolic link"),
            (["ln", "-s", made, at], at, at, "refusing to follow the symbolic link"),
            # A link on the way is checked as one at the end is.
            (["ln", "-s", self.secret, f"{shared}/nightly"], f"{shared}/nightly",
             f"{shared}/nightly/new.skv", "refusing to follow the symbolic link"),
            (["ln", "-s", "../secret", f"{group}/nightly"], f"{group}/nightly",
             f"{group}/nightly/old.skv", "refusing to follow the symbolic link"),
        ]
        for plant, planted, archive, why in cases:
            for options in ([], ["--overwrite"]):
                with self.subTest(planted=planted, archive=archive, options=options):
                    as_nobody(*plant)
                    try:
                        self.assertRefused(planted, archive, options, why)
                    finally:
                        os.unlink(planted)

    def assertRefused(self, planted, archive, options, why):
        before = os.lstat(planted)
        reader = None
        if stat.S_ISFIFO(before.st_mode):  # the neighbour reads the pipe
            reader = os.open(planted, os.O_RDONLY | os.O_NONBLOCK)
        try:
            result = self.create(archive, *options)
            self.assertStatus(result, 2)
            self.assertIn(why.encode(), result.stderr)
            self.assertIn(b"in a directory others may write", result.stderr)
            if reader is not None:
                self.assertEqual(os.read(reader, 1 << 16), b"")
        finally:
            if reader is not None:
                os.close(reader)
        after = os.lstat(planted)
        self.assertEqual((after.st_ino, after.st_uid, after.st_mtime_ns),
                         (before.st_ino, before.st_uid, before.st_mtime_ns))
        self.assertEqual(read(self.kept), SIGNATURE + b"old")
        self.assertEqual(os.listdir(self.secret), ["old.skv"])
        self.assertEqual(os.listdir(os.path.dirname(planted)), [os.path.basename(planted)])

    def test_a_planted_pipe_without_reader_does_not_block(self):
        fifo = os.path.join(self.shared, "nightly.skv")
        as_nobody("mkfifo", "-m", "0622", fifo)
        result = self.create(fifo)  # times out if it waits for a reader
        self.assertStatus(result, 2)
        self.assertIn(b"is a named pipe of another user", result.stderr)

    def test_what_the_caller_or_the_directory_owner_owns_is_used(self):
        """The caller's own pipe, link and file in the shared directory, and
        those of a shared directory's owner, are written, followed, replaced."""
        expected = run("create", "-", self.private).stdout
        theirs = self.path("theirs")  # a shared directory nobody owns
        os.mkdir(theirs)
        os.chmod(theirs, 0o1777)
        os.chown(theirs, NOBODY, NOBODY)
        cases = [
            # (the shared directory, the owner of what stands at ARCHIVE)
            (self.shared, 0),
            (theirs, NOBODY),
        ]
        for directory, owner in cases:
            with self.subTest(pipe_in=directory, owner=owner):
                fifo = os.path.join(directory, "nightly.skv")
                os.mkfifo(fifo, 0o622)
                os.chown(fifo, owner, owner)
                got = []
                reader = threading.Thread(target=lambda: got.append(read(fifo)))
                reader.start()
                result = self.create(fifo)
                reader.join(60)
                self.assertStatus(result, 0)
                self.assertEqual(got, [expected])
                os.unlink(fifo)
            with self.subTest(link_in=directory, owner=owner):
                link = os.path.join(directory, "link.skv")
                os.symlink(self.kept, link)
                os.lchown(link, owner, owner)
                result = self.create(link)
                self.assertStatus(result, 0)
                self.assertTrue(os.path.islink(link))
                self.assertEqual(read(self.kept), expected)
                os.unlink(link)
                write(self.kept, SIGNATURE + b"old", 0o600)
            with self.subTest(file_in=directory, owner=owner):
                a = os.path.join(directory, "a.skv")
                write(a, SIGNATURE)
                os.chown(a, owner, owner)
                result = self.create(a)
                self.assertStatus(result, 0)
                self.assertEqual(read(a), expected)
        # Without the sticky bit the kernel protects nothing: a file of the
        # neighbour's there is replaced as it always was.
        open_dir = self.path("open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        a = os.path.join(open_dir, "a.skv")
        write(a, SIGNATURE)
        os.chown(a, NOBODY, NOBODY)
        self.assertStatus(self.create(a), 0)
        self.assertEqual(read(a), expected)


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class Interrupted(TempDirTest):
    """A signal in the middle of the walk: the temporary goes, an existing
    archive stays, and the status tells the signal."""

    def test_signals_remove_the_temporary(self):
        os.makedirs(self.path("d"))
        for n in ("a", "b", "c"):
            write(self.path("d", n), n.encode() * 100)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            for existing in (None, SIGNATURE + b"old"):
                with self.subTest(signal=sig.name, existing=existing):
                    a = self.path("a.skv")
                    if existing is None:
                        if os.path.exists(a):
                            os.unlink(a)
                    else:
                        write(a, existing)
                    env = dict(os.environ, SKORVA_TEST_HOOK_POINT="walked",
                               SKORVA_TEST_HOOK_NAME="d/b",
                               SKORVA_TEST_HOOK_ACTION=f"kill:{int(sig)}")
                    result = subprocess.run([HOOKED, "create", "-C", self.tmp, a, "d"],
                                            env=env, capture_output=True, timeout=120)
                    self.assertStatus(result, 128 + sig)
                    if existing is None:
                        self.assertFalse(os.path.exists(a))
                    else:
                        self.assertEqual(read(a), existing)
                    self.assertEqual(sorted(os.listdir(self.tmp)),
                                     ["a.skv", "d"] if existing else ["d"])



@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class NeighbourSwap(TempDirTest):
    """A neighbour who may write ARCHIVE's directory renames a file of its own
    over the temporary just before it is put in place: that file never becomes
    ARCHIVE, and the existing archive stays."""

    def test_a_file_swapped_over_the_temporary_is_not_put_in_place(self):
        os.makedirs(self.path("d"))
        write(self.path("d", "f"), b"contents")
        planted = self.path("planted")
        write(planted, b"the neighbour's file")
        a = self.path("a.skv")
        write(a, SIGNATURE + b"old")
        env = dict(os.environ, SKORVA_TEST_HOOK_POINT="committing",
                   SKORVA_TEST_HOOK_NAME="a.skv", SKORVA_TEST_HOOK_ACTION=f"swap:{planted}")
        result = subprocess.run([HOOKED, "create", "-C", self.tmp, a, "d"],
                                env=env, capture_output=True, timeout=120)
        self.assertStatus(result, 1)
        self.assertIn(b"was replaced meanwhile", result.stderr)
        self.assertEqual(read(a), SIGNATURE + b"old")
        # The neighbour's file is still at the temporary's name, not removed.
        temps = [n for n in os.listdir(self.tmp) if n.startswith(".a.skv.tmp-")]
        self.assertEqual(len(temps), 1)
        self.assertEqual(read(self.path(temps[0])), b"the neighbour's file")


if __name__ == "__main__":
    unittest.main()
