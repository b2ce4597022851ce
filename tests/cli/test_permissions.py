"""Permission bits through the command: every bit comes back as GNU tar gives
it back, and archives with earlier writers' mode words (which lost 0040, 0100
and 0200) still extract by the fill rule."""
import os
import shutil
import subprocess
import unittest

from clitest import IS_ROOT, TempDirTest, run
from skorva_archive import SIGNATURE, archive, node, sealed

MODES = [0o640, 0o700, 0o750, 0o444, 0o555, 0o000, 0o4755, 0o1777, 0o2750, 0o6711]


def gnu_tar():
    tar = shutil.which("tar")
    if tar is None:
        return None
    version = subprocess.run([tar, "--version"], capture_output=True).stdout
    return tar if b"GNU tar" in version else None


def stat_modes(root):
    """{relative path: (file type, octal access bits)} as stat(1) prints them."""
    paths = subprocess.run(["find", ".", "-mindepth", "1", "-print0"], cwd=root,
                           capture_output=True, check=True).stdout
    out = subprocess.run(["xargs", "-0", "stat", "--printf", r"%n\0%F\0%a\0"], cwd=root,
                         input=paths, capture_output=True, check=True).stdout.split(b"\0")[:-1]
    return {out[i]: (out[i + 1].decode(), int(out[i + 2], 8)) for i in range(0, len(out), 3)}


class umask:
    def __init__(self, mask):
        self.mask = mask

    def __enter__(self):
        self.old = os.umask(self.mask)

    def __exit__(self, *exc):
        os.umask(self.old)


@unittest.skipUnless(IS_ROOT, "tar restores set-ID bits and owners only for root")
@unittest.skipUnless(gnu_tar(), "needs GNU tar")
class AgainstTar(TempDirTest):
    def make_tree(self, root):
        """A file and a directory (holding a file) of each mode; the modes are
        set last, so closed directories still got their contents."""
        os.makedirs(root)
        chmods = []
        for mode in MODES:
            f = os.path.join(root, f"f{mode:04o}")
            with open(f, "wb") as out:
                out.write(f"{mode:o}\n".encode())
            d = os.path.join(root, f"d{mode:04o}")
            os.mkdir(d)
            with open(os.path.join(d, "inside"), "wb") as out:
                out.write(b"inside\n")
            os.chmod(os.path.join(d, "inside"), mode)
            chmods += [(f, mode), (d, mode)]
        os.mkfifo(os.path.join(root, "pipe"))
        chmods.append((os.path.join(root, "pipe"), 0o620))
        for path, mode in chmods:
            os.chmod(path, mode)

    def test_same_modes_as_gnu_tar(self):
        src = self.path("src")
        self.make_tree(os.path.join(src, "tree"))
        source = stat_modes(src)
        self.assertEqual(source[b"./tree/f4755"], ("regular file", 0o4755))
        self.assertEqual(source[b"./tree/d1777"], ("directory", 0o1777))

        tar_out, skorva_out = self.path("tar"), self.path("skorva")
        os.mkdir(tar_out)
        os.mkdir(skorva_out)
        archive_path = self.path("tree.skv")
        self.assertStatus(run("create", "-C", src, archive_path, "tree"), 0)
        # A umask that would show if either applied it.
        with umask(0o077):
            subprocess.run([gnu_tar(), "-cf", self.path("tree.tar"), "-C", src, "tree"],
                           check=True)
            subprocess.run([gnu_tar(), "-xpf", self.path("tree.tar"), "-C", tar_out],
                           check=True)
            self.assertStatus(run("extract", "-C", skorva_out, archive_path), 0)

        by_tar, by_skorva = stat_modes(tar_out), stat_modes(skorva_out)
        self.assertEqual(by_tar, source, "GNU tar as the reference")
        for path in sorted(by_tar):
            self.assertEqual(by_skorva.get(path), by_tar[path], path)
        self.assertEqual(sorted(by_skorva), sorted(by_tar))

    def test_list_shows_the_exact_bits(self):
        src = self.path("src")
        self.make_tree(os.path.join(src, "tree"))
        archive_path = self.path("tree.skv")
        self.assertStatus(run("create", "-C", src, archive_path, "tree"), 0)
        listed = run("list", "-l", archive_path)
        self.assertStatus(listed, 0)
        shown = {line.split()[-1]: line.split()[0] for line in listed.stdout.decode().splitlines()}
        ls = subprocess.run(["ls", "-ld", *sorted(shown)], cwd=src, capture_output=True,
                            check=True).stdout.decode().splitlines()
        for line in ls:
            mode, name = line.split()[0], line.split()[-1]
            self.assertEqual(shown[name], mode, name)


# (name, mode, uid, gid, size): files whose owner, group or mode the
# directory they are made in, or the umask, would give otherwise.
MADE = [("same", 0o644, 0, 0, 3), ("wider", 0o664, 0, 0, 3), ("setuid", 0o4755, 0, 0, 3),
        ("setgid", 0o2750, 65534, 65534, 3), ("owner", 0o600, 65534, 0, 3),
        ("group", 0o640, 0, 65534, 3), ("none", 0o000, 0, 0, 0),
        ("big", 0o664, 0, 0, 100_000)]  # beyond what is made unnamed


@unittest.skipUnless(IS_ROOT, "owners are restored only by root")
class WhereFilesAreMade(TempDirTest):
    """A new file takes its group from a set-group-ID directory and its bits
    from a default ACL or the umask: each file still gets exactly its stored
    owner, group and mode, at every --jobs."""

    def make_archive(self):
        records = [node("d", "directory", 0o755)]
        for where in ("", "d/"):
            records += [node(where + name, "regular", mode, uid=uid, gid=gid,
                             data=bytes(i % 251 for i in range(size)))
                        for name, mode, uid, gid, size in MADE]
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(sealed(*records))
        return path

    def test_owner_group_and_mode_are_the_stored_ones(self):
        archive_path = self.make_archive()
        expected = {f"{where}{name}": (mode, uid, gid)
                    for where in ("", "d/") for name, mode, uid, gid, _ in MADE}
        # A minimal default ACL masks the bits of new files in place of the umask.
        for dest, setup in (("plain", ""), ("inheriting", "chgrp 100 . && chmod 2777 . && "
                                                          "setfacl -d -m u::rwx,g::r-x,o::r-x .")):
            for jobs in (1, 4):
                with self.subTest(dest=dest, jobs=jobs):
                    out = self.path(f"{dest}{jobs}")
                    os.mkdir(out)
                    if setup:
                        subprocess.run(setup, shell=True, cwd=out, check=True)
                    with umask(0o027):
                        self.assertStatus(run("extract", "--jobs", jobs, "-C", out,
                                              archive_path), 0)
                    got = {}
                    for name in expected:
                        st = os.lstat(os.path.join(out, name))
                        got[name] = (st.st_mode & 0o7777, st.st_uid, st.st_gid)
                    self.assertEqual(got, expected)


class EarlierArchives(TempDirTest):
    """Archives whose words have bit 15 clear, as every writer before made them."""

    def extract(self, *records):
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(archive(*records))
        out = self.path("out")
        os.mkdir(out)
        self.assertStatus(run("extract", "-C", out, path), 0)
        return stat_modes(out)

    def test_earlier_words_get_the_fill_rule_and_new_words_their_bits(self):
        uid, gid = os.geteuid(), os.getegid()
        modes = self.extract(
            node("old", "directory", 0o755, uid=uid, gid=gid, earlier=True),
            node("old/f644", "regular", 0o644, uid=uid, gid=gid, data=b"a", earlier=True),
            node("old/f700", "regular", 0o700, uid=uid, gid=gid, data=b"b", earlier=True),
            node("old/f444", "regular", 0o444, uid=uid, gid=gid, data=b"c", earlier=True),
            node("old/d700", "directory", 0o700, uid=uid, gid=gid, earlier=True),
            node("new", "directory", 0o755, uid=uid, gid=gid),
            node("new/f404", "regular", 0o404, uid=uid, gid=gid, data=b"d"),
            node("new/f700", "regular", 0o700, uid=uid, gid=gid, data=b"e"),
            node("new/d500", "directory", 0o500, uid=uid, gid=gid))
        self.assertEqual({p.decode(): m for p, (_, m) in modes.items()}, {
            "./old": 0o755, "./old/f644": 0o644, "./old/f700": 0o600, "./old/f444": 0o644,
            "./old/d700": 0o700,
            "./new": 0o755, "./new/f404": 0o404, "./new/f700": 0o700, "./new/d500": 0o500,
        })

    def test_list_shows_earlier_words_as_read(self):
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(archive(node("f", "regular", 0o755, mtime=0, data=b"x", earlier=True),
                            node("g", "regular", 0o755, mtime=0, data=b"x")))
        listed = run("list", "-l", path)
        self.assertStatus(listed, 0)
        self.assertEqual([line.split()[0] for line in listed.stdout.decode().splitlines()],
                         ["-r----xr-x", "-rwxr-xr-x"])

    def test_both_end_nodes_end_the_archive(self):
        # The command writes 0x00e0; a writer that sets bit 15 gives 0x80e0.
        for end in (node(b"", "reserved", 0, earlier=True), node(b"", "reserved", 0)):
            with self.subTest(word=end[18:20].hex()):
                path = self.path("a.skv")
                with open(path, "wb") as f:
                    f.write(SIGNATURE + node("f", "regular", data=b"x") + end)
                self.assertStatus(run("verify", path), 0)
                self.assertStatus(run("list", path), 0)


if __name__ == "__main__":
    unittest.main()
