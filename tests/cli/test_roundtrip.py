"""Round trips: trees archived, listed, verified and extracted, the result
compared with the source by find, stat, sha256sum and readlink."""
import grp
import os
import pwd
import socket
import stat
import unittest

from clitest import (CAN_SWITCH_USER, IS_ROOT, TempDirTest, extracted_mode, find_listing, inode_groups, run,
                     sha256_listing)

SYSTEM_TREE = "/usr/include"


def make_fixture(root):
    """A tree with every kind the format holds, and awkward names and modes."""
    os.makedirs(os.path.join(root, "dir/sub/deeper"))
    files = {
        "empty": b"",
        "hello": b"hello\n",
        "dir/binary": bytes(range(256)) * 300,
        "dir/sub/deeper/leaf": b"leaf",
        "name with spaces": b"s",
        "new\nline": b"n",
        "caf\xc3\xa9": b"utf-8",
        "x" * 200: b"long name",
        "dir/setuid": b"#!/bin/sh\n",
        "dir/private": b"secret",
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(root, "dir/setuid"), 0o4755)
    os.chmod(os.path.join(root, "dir/private"), 0o600)
    os.chmod(os.path.join(root, "hello"), 0o444)
    os.link(os.path.join(root, "hello"), os.path.join(root, "dir/hello-link"))
    os.link(os.path.join(root, "hello"), os.path.join(root, "dir/sub/hello-link2"))
    os.symlink("../hello", os.path.join(root, "dir/rel-link"))
    os.symlink("/nonexistent/target", os.path.join(root, "dangling"))
    os.mkfifo(os.path.join(root, "dir/pipe"), 0o640)
    if IS_ROOT:
        os.mknod(os.path.join(root, "dir/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(os.path.join(root, "dir/blk"), 0o600 | stat.S_IFBLK, os.makedev(7, 200))
    os.mkdir(os.path.join(root, "sticky"), 0o1777)
    os.chmod(os.path.join(root, "sticky"), 0o1777)
    # A directory without write permission that holds files: its mode can
    # only be set after its contents.
    os.mkdir(os.path.join(root, "readonly"))
    with open(os.path.join(root, "readonly/inside"), "wb") as f:
        f.write(b"inside")
    os.chmod(os.path.join(root, "readonly"), 0o555)
    for i, (dirpath, dirnames, filenames) in enumerate(os.walk(root)):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (1_000_000_000, 1_500_000_000 + i),
                     follow_symlinks=False)
    os.utime(root, (1_000_000_000, 1_600_000_000))


def walk_order(root, prefix=b""):
    """Member names in walk order: a directory first, entries in bytewise order."""
    names = []
    for entry in sorted(os.listdir(root.encode() if isinstance(root, str) else root)):
        full = os.path.join(root.encode() if isinstance(root, str) else root, entry)
        name = prefix + b"/" + entry if prefix else entry
        names.append(name)
        if os.path.isdir(full) and not os.path.islink(full):
            names.extend(walk_order(full, name))
    return names


class RoundTrip(TempDirTest):
    labels = ("unit", "tsan")  # drives the threads

    def assertSameTree(self, src, dst, owned=IS_ROOT):
        before, after = find_listing(src), find_listing(dst)
        self.assertEqual(sorted(before), sorted(after))
        for path, (kind, mode, uid, gid, mtime, size, target) in before.items():
            want_mode = mode if kind == "l" else extracted_mode(mode, kind == "d", owned)
            want = (kind, want_mode, uid if owned else os.geteuid(),
                    gid if owned else os.getegid(), mtime, size, target)
            self.assertEqual(after[path], want, path)
        self.assertEqual(sha256_listing(src), sha256_listing(dst))
        self.assertEqual(inode_groups(src), inode_groups(dst))

    def round_trip(self, src_parent, top, *create_args):
        archive = self.path("tree.skv")
        self.assertStatus(run("create", *create_args, "-C", src_parent, archive, top), 0)
        self.assertStatus(run("verify", archive), 0)
        listed = run("list", archive)
        self.assertStatus(listed, 0)
        out = self.path("out")
        os.mkdir(out)
        self.assertStatus(run("extract", "-C", out, archive), 0)
        return archive, listed.stdout, out

    def test_fixture_with_every_kind(self):
        src = self.path("src")
        os.mkdir(src)
        make_fixture(os.path.join(src, "tree"))
        archive, listed, out = self.round_trip(src, "tree")
        self.assertSameTree(src, out)
        # List order is walk order; names are shown with escapes.
        expected = [b"tree"] + [b"tree/" + n for n in walk_order(os.path.join(src, "tree"))]
        self.assertEqual(listed.split(b"\n")[:-1],
                         [n.replace(b"\n", b"\\n") for n in expected])

    def test_every_digest(self):
        src = self.path("src")
        os.mkdir(src)
        make_fixture(os.path.join(src, "tree"))
        for digest in ("md5", "sha1", "sha256", "none"):
            with self.subTest(digest=digest):
                archive = self.path(f"{digest}.skv")
                self.assertStatus(run("create", "--digest", digest, "-C", src, archive, "tree"), 0)
                self.assertStatus(run("verify", archive), 0)
                out = self.path(f"out-{digest}")
                os.mkdir(out)
                self.assertStatus(run("extract", "-C", out, archive), 0)
                self.assertSameTree(src, out)

    def test_long_listing(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, "t"))
        os.chmod(os.path.join(src, "t"), 0o750)
        with open(os.path.join(src, "t/f"), "wb") as f:
            f.write(b"12345")
        os.chmod(os.path.join(src, "t/f"), 0o4755)
        os.symlink("f", os.path.join(src, "t/l"))
        os.link(os.path.join(src, "t/f"), os.path.join(src, "t/m"))
        for p in ("t/f", "t/l", "t"):
            os.utime(os.path.join(src, p), (0, 1_700_000_000), follow_symlinks=False)
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", src, archive, "t"), 0)
        # By the names bound in the archive; with --numeric-owner by number.
        ids = (pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name)
        for options, (uid, gid) in (([], ids), (["--numeric-owner"], (os.geteuid(), os.getegid()))):
            lines = run("list", "-l", *options, archive).stdout.decode().splitlines()
            self.assertEqual(lines, [
                f"drwxr-x--- {uid} {gid} 0 -      2023-11-14T22:13:20Z t",
                f"-rwsr-xr-x {uid} {gid} 5 sha256 2023-11-14T22:13:20Z t/f",
                f"lrwxrwxrwx {uid} {gid} 0 -      2023-11-14T22:13:20Z t/l -> f",
                f"hrwsr-xr-x {uid} {gid} 0 -      2023-11-14T22:13:20Z t/m link to t/f",
            ])

    def test_system_tree_and_pipes(self):
        if not os.path.isdir(SYSTEM_TREE):
            self.skipTest(f"no {SYSTEM_TREE}")
        parent, top = os.path.split(SYSTEM_TREE)
        archive, listed, out = self.round_trip(parent, top)
        self.assertGreater(listed.count(b"\n"), 1000)
        self.assertSameTree(parent + "/" + top, os.path.join(out, top))
        # The same bytes through standard output, and read back from standard input.
        piped = run("create", "-C", parent, "-", top)
        self.assertStatus(piped, 0)
        with open(archive, "rb") as f:
            self.assertEqual(piped.stdout, f.read())
        self.assertStatus(run("verify", "-", input=piped.stdout), 0)
        self.assertEqual(run("list", "-", input=piped.stdout).stdout, listed)

    def test_absolute_and_dot_paths(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, "t/u"))
        with open(os.path.join(src, "t/u/f"), "wb") as f:
            f.write(b"f")
        top = src.lstrip("/") + "/t"
        cases = [
            (os.path.join(src, "t"), "-C", "/", [top, top + "/u", top + "/u/f"]),
            ("./t/./u//", "-C", src, ["t/u", "t/u/f"]),
            (".", "-C", os.path.join(src, "t"), ["u", "u/f"]),
            ("t/u/..", "-C", src, ["u", "u/f"]),
        ]
        for path, opt, directory, names in cases:
            with self.subTest(path=path):
                archive = self.path("a.skv")
                result = run("create", opt, directory, archive, path)
                self.assertStatus(result, 0)
                listed = run("list", archive).stdout.decode().splitlines()
                self.assertEqual(listed, names)
                self.assertEqual(b"removing leading '/'" in result.stderr, path.startswith("/"))
                self.assertEqual(b"up to '..'" in result.stderr, ".." in path)

    def test_extract_selected_names(self):
        src = self.path("src")
        make_fixture(os.path.join(src, "tree"))
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", src, archive, "tree"), 0)
        out = self.path("out")
        os.mkdir(out)
        result = run("extract", "-C", out, archive, "tree/dir/sub", "tree/dir/binary",
                     "tree/hello", "tree/missing")
        self.assertStatus(result, 1)
        err = result.stderr.decode()
        self.assertIn("tree/missing: not found in archive", err)
        # The contents of all three names of one file are stored under the
        # first in walk order, tree/dir/hello-link, which was not selected.
        self.assertIn("tree/hello: not extracted: its data is in 'tree/dir/hello-link'", err)
        self.assertIn("tree/dir/sub/hello-link2: not extracted: its data is in", err)
        got = sorted(find_listing(out))
        self.assertEqual(got, [b"tree", b"tree/dir", b"tree/dir/binary", b"tree/dir/sub",
                               b"tree/dir/sub/deeper", b"tree/dir/sub/deeper/leaf"])
        result = run("extract", "-C", out, archive, "tree/dir/hello-link", "tree/hello")
        self.assertStatus(result, 0)
        self.assertEqual(inode_groups(out), [[b"tree/dir/hello-link", b"tree/hello"]])

    def test_existing_files_replaced_directories_kept(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, "t/d"))
        with open(os.path.join(src, "t/f"), "wb") as f:
            f.write(b"new")
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", src, archive, "t"), 0)
        out = self.path("out")
        os.makedirs(os.path.join(out, "t/d"))
        with open(os.path.join(out, "t/d/keep"), "wb") as f:
            f.write(b"kept")
        with open(os.path.join(out, "t/f"), "wb") as f:
            f.write(b"old contents")
        os.link(os.path.join(out, "t/f"), os.path.join(out, "other-name"))
        self.assertStatus(run("extract", "-C", out, archive), 0)
        with open(os.path.join(out, "t/f"), "rb") as f:
            self.assertEqual(f.read(), b"new")
        # Replaced, not written through: the old file's other name is unchanged.
        with open(os.path.join(out, "other-name"), "rb") as f:
            self.assertEqual(f.read(), b"old contents")
        self.assertTrue(os.path.exists(os.path.join(out, "t/d/keep")))
        self.assertEqual([n for n in os.listdir(os.path.join(out, "t")) if n.startswith(".skorva")],
                         [])


@unittest.skipUnless(CAN_SWITCH_USER, "needs root and setpriv to become an unprivileged user")
class Unprivileged(TempDirTest):
    def test_extract_as_user(self):
        src = self.path("src")
        make_fixture(os.path.join(src, "tree"))
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", src, archive, "tree"), 0)
        out = self.path("out")
        os.mkdir(out)
        os.chown(out, 65534, 65534)
        result = run("extract", "-C", out, archive, as_nobody=True)
        self.assertStatus(result, 1)
        self.assertIn(b"tree/dir/null: not extracted: only root may create devices", result.stderr)
        self.assertIn(b"tree/dir/blk: not extracted: only root may create devices", result.stderr)
        listing = find_listing(out)
        # Without ownership, set-user-ID is not restored; the rest is as stored.
        self.assertEqual(listing[b"tree/dir/setuid"][1], 0o755)
        self.assertEqual(listing[b"tree/dir/private"][1], 0o600)
        self.assertEqual(listing[b"tree/readonly"][1], 0o555)
        self.assertEqual(listing[b"tree/hello"][1], 0o444)
        self.assertNotIn(b"tree/dir/null", listing)
        self.assertEqual(listing[b"tree/hello"][2], 65534)

    def test_unreadable_and_socket_are_reported(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, "t"))
        for name in ("a", "secret", "z"):
            with open(os.path.join(src, "t", name), "wb") as f:
                f.write(name.encode())
        os.chmod(os.path.join(src, "t/secret"), 0o000)
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(os.path.join(src, "t/sock"))
        os.mkdir(os.path.join(src, "t/closed"), 0o700)
        with open(os.path.join(src, "t/closed/hidden"), "wb") as f:
            f.write(b"h")
        os.chmod(self.tmp, 0o777)
        archive = self.path("a.skv")
        result = run("create", "-C", src, archive, "t", "missing", as_nobody=True)
        sock.close()
        self.assertStatus(result, 1)
        err = result.stderr.decode()
        self.assertIn("t/secret: cannot archive: Permission denied", err)
        self.assertIn("t/sock: socket ignored", err)
        self.assertIn("t/closed: cannot read directory: Permission denied", err)
        self.assertIn("missing: cannot archive: No such file or directory", err)
        self.assertStatus(run("verify", archive), 0)
        self.assertEqual(run("list", archive).stdout.decode().splitlines(),
                         ["t", "t/a", "t/closed", "t/z"])


if __name__ == "__main__":
    unittest.main()
