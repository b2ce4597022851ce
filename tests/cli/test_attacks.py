"""Hostile archives, each written byte by byte: whatever they hold, nothing
outside DIR is created or changed."""
import errno
import os
import unittest

from clitest import HOOKED, TempDirTest, run, run_hooked, snapshot
from skorva_archive import archive, node


class Attacks(TempDirTest):
    """The sandbox holds `outside` (a directory with a file) and `dest`, the
    DIR of every extraction; everything but `dest` must stay as it was."""

    def setUp(self):
        super().setUp()
        self.outside = self.path("outside")
        self.dest = self.path("dest")
        os.mkdir(self.outside)
        os.mkdir(self.dest)
        with open(os.path.join(self.outside, "file"), "wb") as f:
            f.write(b"precious")
        os.chmod(os.path.join(self.outside, "file"), 0o600)

    def extract(self, *records, prepare=None):
        path = self.path("evil.skv")
        with open(path, "wb") as f:
            f.write(archive(*records))
        if prepare:
            prepare()
        before = snapshot(self.tmp, skip=self.dest)
        result = run("extract", "-C", self.dest, path)
        self.assertEqual(snapshot(self.tmp, skip=self.dest), before,
                         "something outside DIR changed")
        return result

    def in_dest(self, *parts):
        return os.path.join(self.dest, *parts)

    def test_absolute_and_dotdot_names(self):
        names = [
            self.outside + "/abs",
            "/" + self.outside.lstrip("/") + "/abs2",
            "../outside/up",
            "a/../../outside/up2",
            "a/b/../../../x",
            "..",
            ".",
            "",
            "ok\0/../../outside/nul",
        ]
        for name in names:
            with self.subTest(name=name):
                result = self.extract(node(name, "regular", data=b"evil"),
                                      node("fine", "regular", data=b"fine"))
                self.assertStatus(result, 1)
                self.assertIn(b"refusing", result.stderr)
                with open(self.in_dest("fine"), "rb") as f:
                    self.assertEqual(f.read(), b"fine")

    def test_entry_beneath_a_stored_symlink(self):
        result = self.extract(
            node("l", "softlink", 0o777, target=self.outside),
            node("l/evil", "regular", data=b"evil"),
            node("rel", "softlink", 0o777, target="../outside"),
            node("rel/evil", "regular", data=b"evil"),
            node("rel/sub/evil", "directory"))
        self.assertStatus(result, 1)
        self.assertIn(b"l/evil: refusing to follow the symbolic link 'l'", result.stderr)
        self.assertIn(b"rel/sub/evil: refusing to follow the symbolic link 'rel'", result.stderr)
        self.assertEqual(os.readlink(self.in_dest("l")), self.outside)

    def test_entry_beneath_a_symlink_already_in_dir(self):
        def prepare():
            os.symlink(self.outside, self.in_dest("pre"))
        result = self.extract(node("pre/evil", "regular", data=b"evil"),
                              node("pre/d", "directory"), prepare=prepare)
        self.assertStatus(result, 1)
        self.assertIn(b"pre/evil: refusing to follow the symbolic link 'pre'", result.stderr)

    def test_symlink_already_in_dir_replaced_by_a_stored_directory(self):
        def prepare():
            os.symlink(self.outside, self.in_dest("pre"))
        result = self.extract(node("pre", "directory", 0o700), node("pre/f", "regular", data=b"f"),
                              prepare=prepare)
        self.assertStatus(result, 0)
        self.assertFalse(os.path.islink(self.in_dest("pre")))
        self.assertTrue(os.path.isfile(self.in_dest("pre", "f")))

    def test_hard_links_out_of_dir(self):
        def prepare():
            with open(self.in_dest("present"), "wb") as f:
                f.write(b"in DIR but not in the archive")
        result = self.extract(
            node("h1", "hardlink", target=os.path.join(self.outside, "file")),
            node("h2", "hardlink", target="../outside/file"),
            node("h3", "hardlink", target="present"),
            node("h4", "hardlink", target="later"),
            node("later", "regular", data=b"later"),
            node("s", "softlink", 0o777, target=os.path.join(self.outside, "file")),
            node("h5", "hardlink", target="s"),
            node("h5", "regular", 0o777, data=b"through the link?"),
            prepare=prepare)
        self.assertStatus(result, 1)
        err = result.stderr.decode()
        self.assertIn("h1: hard link target: refusing an absolute name", err)
        self.assertIn("h2: hard link target: refusing a name with a '..' component", err)
        self.assertIn("h3: refusing a hard link to 'present', which is no earlier entry", err)
        self.assertIn("h4: refusing a hard link to 'later', which is no earlier entry", err)
        for name in ("h1", "h2", "h3", "h4"):
            self.assertFalse(os.path.lexists(self.in_dest(name)), name)
        # h5 linked the symbolic link itself, then was replaced, not written through.
        with open(self.in_dest("h5"), "rb") as f:
            self.assertEqual(f.read(), b"through the link?")

    def test_symlink_replacing_a_directory_that_later_entries_use(self):
        result = self.extract(
            node("d", "directory", 0o755),
            node("d", "softlink", 0o777, target=self.outside),
            node("d/evil", "regular", data=b"stays in DIR"),
            node("d", "directory", 0o700))
        self.assertStatus(result, 1)
        self.assertIn(b"d: not extracted: a directory of that name exists and is kept",
                      result.stderr)
        self.assertTrue(os.path.isdir(self.in_dest("d")) and not os.path.islink(self.in_dest("d")))
        self.assertTrue(os.path.isfile(self.in_dest("d", "evil")))

    def test_nothing_written_or_chmodded_through_stored_symlinks(self):
        target = os.path.join(self.outside, "file")
        result = self.extract(
            node("f", "softlink", 0o777, target=target),
            node("f", "regular", 0o4777, data=b"replaced"),
            node("g", "softlink", 0o777, target=self.outside),
            node("g", "directory", 0o777),
            node("p", "softlink", 0o777, target=target),
            node("p", "fifo", 0o777),
            node("q", "softlink", 0o777, target=target),
            node("q", "softlink", 0o777, target="elsewhere"))
        self.assertStatus(result, 0)
        with open(self.in_dest("f"), "rb") as f:
            self.assertEqual(f.read(), b"replaced")
        self.assertTrue(os.path.isdir(self.in_dest("g")) and not os.path.islink(self.in_dest("g")))
        self.assertEqual(os.readlink(self.in_dest("q")), "elsewhere")

    def test_long_and_odd_names_stay_inside(self):
        deep = "/".join(["d"] * 300) + "/f"
        result = self.extract(node(deep, "regular", data=b"deep"),
                              node("./x/./y//z", "regular", data=b"normalised"))
        self.assertStatus(result, 0)
        with open(self.in_dest(*"x/y/z".split("/")), "rb") as f:
            self.assertEqual(f.read(), b"normalised")


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class MovedOut(TempDirTest):
    """A directory of DIR moved out of it while extract works in it, a link to
    outside left in its place (through the test build's hook, right before
    an entry beneath it): that entry and the later ones go nowhere outside."""

    def test_directory_moved_out_of_dir_gets_no_entry(self):
        self.moved_out([], "refusing to follow the symbolic link 'a'")

    def test_a_link_followed_on_request_stays_in_dir(self):
        # Followed, the neighbour's link to outside is resolved within DIR,
        # where nothing stands at its target's name.
        self.moved_out(["--keep-directory-symlink"], "cannot follow the symbolic link 'a': "
                       + os.strerror(errno.ENOENT))

    def moved_out(self, options, why):
        dest, outside = self.path("dest"), self.path("outside")
        os.mkdir(dest)
        os.chmod(dest, 0o777)  # only where others may write can they move a directory away
        os.mkdir(outside)
        link = self.path("link")
        os.symlink(outside, link)
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(archive(node("a", "directory", 0o755),
                            *(node(f"a/f{i}", "regular", data=b"x") for i in range(4)),
                            node("a/sub/g", "regular", data=b"y")))
        # a/f2 comes right after the exchange: a (with f0 and f1) is now at
        # `link`, and a in DIR is the link to outside. One thread: f0 and f1
        # are whole before (files still in flight are MovedWhileInFlight's).
        result = run_hooked("extract", "--jobs", "1", *options, "-C", dest, path,
                            point="extracting", name="a/f2", action=f"exchange:{dest}/a|{link}")
        self.assertStatus(result, 1)
        for name in ("a/f2", "a/f3", "a/sub/g"):
            self.assertIn(f"skorva: {name}: {why}".encode(), result.stderr)
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(sorted(os.listdir(link)), ["f0", "f1"])
        self.assertEqual(os.listdir(dest), ["a"])


@unittest.skipUnless(HOOKED, "needs the test build of the command (SKORVA_HOOKED)")
class MovedWhileInFlight(TempDirTest):
    """A directory of DIR (one that anyone may write) moved out of it while
    files of it are in flight on the --jobs workers: the move comes, through
    the test build's hook, right before a worker writes a/f100, so that file
    is made in the directory now outside. It and any other file made there
    after the move are removed again and reported; what stays outside was made
    while the directory was in DIR, and every file is in one place only."""
    labels = ("unit", "tsan")  # drives the threads

    MOVED = "not extracted: its directory was moved away while the file was made"

    def test_files_in_flight_never_stay_in_a_directory_moved_away(self):
        names = [f"a/f{i:03}" for i in range(200)]
        data = {name: name.encode() * 40 for name in names}
        data["a/big"] = b"B" * (2 << 20)  # past the size held in memory until checked
        names.insert(100, "a/big")
        path = self.path("a.skv")
        with open(path, "wb") as f:
            f.write(archive(node("a", "directory", 0o755),
                            *(node(n, "regular", data=data[n]) for n in names)))
        for jobs in (4, 16, 64):
            with self.subTest(jobs=jobs):
                dest, away = self.path(f"dest{jobs}"), self.path(f"away{jobs}")
                os.mkdir(dest)
                os.chmod(dest, 0o777)
                os.mkdir(away)
                result = run_hooked("extract", "--jobs", jobs, "-C", dest, path,
                                    point="writing", name="a/f100",
                                    action=f"exchange:{dest}/a|{away}")
                self.assertStatus(result, 1)
                reported = {line[len(b"skorva: "):-len(self.MOVED) - 2].decode()
                            for line in result.stderr.splitlines()
                            if line.endswith(self.MOVED.encode())}
                self.assertIn("a/f100", reported)
                outside = set(os.listdir(away))  # the directory made as a, moved out
                inside = set(os.listdir(os.path.join(dest, "a")))  # the one put in its place
                self.assertEqual(sorted(outside), sorted(outside - {n[2:] for n in reported}))
                self.assertEqual(outside & inside, set())
                self.assertEqual({f"a/{n}" for n in outside | inside} | reported, set(names))
                for where, found in ((away, outside), (os.path.join(dest, "a"), inside)):
                    for n in found:
                        with open(os.path.join(where, n), "rb") as f:
                            self.assertEqual(f.read(), data[f"a/{n}"], n)
