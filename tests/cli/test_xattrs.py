"""The whole tree: nanosecond times, extended attributes (user, trusted,
security, ACLs, capabilities) and owner names, stored by create and brought
back by extract, checked with getfattr, getfacl, getcap, stat and GNU tar;
the reading rules of extension nodes on small crafted archives."""
import grp
import os
import pwd
import shutil
import struct
import subprocess
import tempfile
import unittest

from clitest import CAN_SWITCH_USER, IS_ROOT, TempDirTest, run
from skorva_archive import binding, ext_node, node, records, sealed

BIG = bytes((i * 7 + i // 251) % 256 for i in range(65536))  # the most Linux holds


def sh(command, cwd=None):
    result = subprocess.run(command, shell=True, cwd=cwd, capture_output=True, timeout=600)
    if result.returncode != 0:
        raise AssertionError(f"{command}: {result.stderr.decode(errors='replace')}")
    return result.stdout


def attributes(root):
    """Every attribute of every object beneath `root`, as getfattr dumps
    them (links not followed), in hex, object by object in name order."""
    blocks = sh("getfattr -R -h -d -m- -e hex .", cwd=root).decode().split("\n\n")
    return "\n\n".join(sorted(b.strip() for b in blocks if b.strip()))


def times_and_owners(root):
    """Kind, mode, owner, group and nanosecond time of every object, by stat."""
    return sh("find . -mindepth 1 -exec stat -c '%n %F %a %U %G %.9Y' {} + | sort",
              cwd=root).decode()


class ShmTest(TempDirTest):
    """Trees on tmpfs, which holds every attribute namespace and values of
    64 KiB."""

    def setUp(self):
        super().setUp()
        self.shm = tempfile.mkdtemp(prefix="skorva-xattrs-", dir="/dev/shm")
        os.chmod(self.shm, 0o755)

    def tearDown(self):
        shutil.rmtree(self.shm, ignore_errors=True)
        super().tearDown()

    def shm_path(self, *parts):
        return os.path.join(self.shm, *parts)

    def make_tree(self):
        """One of everything the issue names, beneath shm/src/t."""
        t = self.shm_path("src", "t")
        os.makedirs(os.path.join(t, "d"))
        f, g, link = os.path.join(t, "f"), os.path.join(t, "d", "g"), os.path.join(t, "l")
        for path, data in ((f, b"contents\n"), (g, b"")):
            with open(path, "wb") as out:
                out.write(data)
        os.symlink("f", link)
        os.setxattr(f, "user.binary", b"\x00\xff\x01\n")
        os.setxattr(f, "user.empty", b"")
        os.setxattr(f, "user.big", BIG)
        os.setxattr(f, "trusted.mark", b"t")
        os.setxattr(link, "trusted.link", b"of the link", follow_symlinks=False)
        os.chown(g, 65534, 65534)
        sh(f"setfacl -m u:nobody:rw-,g::r--,m::rw- {f}")
        sh(f"setfacl -d -m u:nobody:rwx {t}/d && setfacl -m u:nobody:r-x {t}/d")
        sh(f"setcap cap_net_bind_service,cap_net_admin=ep {f}")
        for path, ns in ((f, 1_700_000_000_123_456_789), (g, 1_700_000_001_000_000_001),
                         (link, 1_700_000_002_999_999_999),
                         (os.path.join(t, "d"), 1_700_000_003_500_000_000),
                         (t, 1_700_000_004_000_000_007)):
            os.utime(path, ns=(ns, ns), follow_symlinks=False)
        return t


@unittest.skipUnless(IS_ROOT, "needs root to set trusted.* attributes and capabilities")
class WholeTree(ShmTest):
    def test_round_trip_as_root(self):
        self.make_tree()
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", self.shm_path("src"), archive, "t"), 0)
        self.assertStatus(run("verify", archive), 0)
        os.mkdir(self.shm_path("out"))
        result = run("extract", "-C", self.shm_path("out"), archive)
        self.assertStatus(result, 0)
        self.assertEqual(result.stderr, b"")
        src, out = self.shm_path("src"), self.shm_path("out")
        self.assertEqual(attributes(out), attributes(src))
        self.assertIn("user.big=0x" + BIG.hex(), attributes(out))
        self.assertEqual(times_and_owners(out), times_and_owners(src))
        self.assertIn(b"cap_net_bind_service,cap_net_admin=ep", sh(f"getcap {out}/t/f"))
        # The group may not write it: its ACL mask came back with it.
        self.assertIn(b"mask::rw-", sh(f"getfacl -p {out}/t/f"))
        self.assertIn(b"default:user:nobody:rwx", sh(f"getfacl -p {out}/t/d"))
        self.assertStatus(run("compare", "-C", out, archive), 0)

    def test_as_tar_keeps_a_part_of_usr_lib(self):
        """A copy of part of /usr/lib (a file capability among it), as
        `tar --xattrs --xattrs-include='*' --acls` brings it back."""
        parts = [p for p in ("apt", "dpkg", "x86_64-linux-gnu/gstreamer1.0")
                 if os.path.exists(os.path.join("/usr/lib", p))]
        self.assertTrue(parts)
        tar = "tar --xattrs --xattrs-include='*' --acls"
        src = self.shm_path("src")
        os.mkdir(src)
        sh(f"{tar} -C /usr/lib -cf - {' '.join(parts)} | {tar} -C {src} -xpf -")
        # Something of each kind of attribute, whatever this machine holds.
        top = sorted({p.split("/")[0] for p in parts})
        sh(f"setfacl -R -m u:nobody:r-X {src}/{parts[0]} && setfattr -n user.note -v x {src}/{top[0]}")
        sh(f"find {src} -type f | head -1 | xargs setcap cap_net_raw+ep")
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", src, archive, *top), 0)
        by_tar, by_us = self.shm_path("tar"), self.shm_path("skorva")
        os.mkdir(by_tar)
        os.mkdir(by_us)
        sh(f"{tar} -C {src} -cf - {' '.join(top)} | {tar} -C {by_tar} -xpf -")
        self.assertStatus(run("extract", "-C", by_us, archive), 0)
        self.assertEqual(attributes(by_us), attributes(by_tar))
        self.assertIn("security.capability", attributes(by_us))
        self.assertIn("system.posix_acl_access", attributes(by_us))
        self.assertEqual(times_and_owners(by_us), times_and_owners(by_tar))

    @unittest.skipUnless(CAN_SWITCH_USER, "needs setpriv")
    def test_unprivileged_extraction_sets_attributes_of_read_only_objects(self):
        attr = ext_node((2, bytes([6]) + b"user.k" + b"v"))
        ids = {"uid": 65534, "gid": 65534}
        archive = write(self.path("a.skv"), sealed(
            attr, node("d", "directory", 0o555, **ids), attr,
            node("d/f", "regular", 0o444, data=b"x", **ids),
            attr, node("d/big", "regular", 0o400, data=bytes(100_000), **ids)))
        os.chmod(archive, 0o644)
        out = self.shm_path("out")
        os.mkdir(out)
        os.chown(out, 65534, 65534)
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                dest = os.path.join(out, str(jobs))
                os.mkdir(dest)
                os.chown(dest, 65534, 65534)
                result = run("extract", "--jobs", jobs, "-C", dest, archive, as_nobody=True)
                self.assertStatus(result, 0)
                self.assertEqual(result.stderr, b"")
                for name, mode in (("d", 0o555), ("d/f", 0o444), ("d/big", 0o400)):
                    path = os.path.join(dest, name)
                    self.assertEqual(os.getxattr(path, "user.k"), b"v", name)
                    self.assertEqual(os.lstat(path).st_mode & 0o7777, mode, name)
                os.chmod(os.path.join(dest, "d"), 0o755)

    @unittest.skipUnless(CAN_SWITCH_USER, "needs setpriv")
    def test_unprivileged_extraction_skips_with_one_note(self):
        self.make_tree()
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", self.shm_path("src"), archive, "t"), 0)
        out = self.shm_path("out")
        os.mkdir(out)
        os.chown(out, 65534, 65534)
        os.chmod(archive, 0o644)
        result = run("extract", "-C", out, archive, as_nobody=True)
        self.assertStatus(result, 0)
        # trusted.mark, trusted.link, the capability.
        self.assertEqual(result.stderr.decode().count("\n"), 1, result.stderr)
        self.assertIn(b"3 extended attributes were not restored", result.stderr)
        got = attributes(out)
        self.assertIn("user.binary=0x00ff010a", got)
        self.assertIn("user.big=0x" + BIG.hex(), got)
        self.assertIn("system.posix_acl_access", got)
        self.assertIn("system.posix_acl_default", got)
        self.assertNotIn("trusted.", got)
        self.assertNotIn("security.capability", got)
        self.assertIn(b"mask::rw-", sh(f"getfacl -p {out}/t/f"))
        self.assertEqual(os.stat(os.path.join(out, "t", "f")).st_mtime_ns,
                         1_700_000_000_123_456_789)

    @unittest.skipUnless(CAN_SWITCH_USER, "needs setpriv")
    def test_objects_the_user_cannot_read_keep_what_can_be_read(self):
        """An empty file its owner may not read is still stored whole: its
        attributes are listed without opening it."""
        t = self.shm_path("src", "t")
        os.makedirs(t)
        with open(os.path.join(t, "empty"), "wb"):
            pass
        for name, mode in (("empty", 0o000), ("", 0o755)):
            os.chown(os.path.join(t, name), 65534, 65534)
            os.chmod(os.path.join(t, name), mode)
        os.chown(self.shm_path("src"), 65534, 65534)
        archive = self.shm_path("src", "a.skv")
        result = run("create", "-C", self.shm_path("src"), archive, "t", as_nobody=True)
        self.assertStatus(result, 0)
        self.assertEqual(result.stderr, b"")
        listed = run("list", "-l", archive).stdout.decode()
        self.assertIn("---------- nobody", listed)

    def test_no_same_owner_leaves_the_capability(self):
        self.make_tree()
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", self.shm_path("src"), archive, "t"), 0)
        os.mkdir(self.shm_path("out"))
        result = run("extract", "--no-same-owner", "-C", self.shm_path("out"), archive)
        self.assertStatus(result, 0)
        self.assertIn(b"1 extended attribute was not restored", result.stderr)
        self.assertEqual(sh(f"getcap {self.shm_path('out', 't', 'f')}"), b"")
        self.assertIn("trusted.mark", attributes(self.shm_path("out")))


class Selection(ShmTest):
    def archive_of(self, *options):
        t = self.shm_path("src", "t")
        os.makedirs(t)
        f = os.path.join(t, "f")
        with open(f, "wb") as out:
            out.write(b"x")
        for name in ("user.keep", "user.skip", "user.other"):
            os.setxattr(f, name, name.encode())
        os.utime(f, ns=(5, 1_000_000_000_000_000_042))
        archive = self.path("a.skv")
        self.assertStatus(run("create", *options, "-C", self.shm_path("src"), archive, "t"), 0)
        with open(archive, "rb") as f:
            return {r[2]: r[4] for r in records(f.read())}, archive

    def test_create_options(self):
        uid_name = pwd.getpwuid(os.geteuid()).pw_name
        cases = [
            ([], {"user.keep", "user.skip", "user.other"}, 42, uid_name),
            (["--no-xattrs"], set(), 42, uid_name),
            (["--xattrs-include=user.*", "--xattrs-exclude=*skip"], {"user.keep", "user.other"},
             42, uid_name),
            (["--xattrs-include=user.k*", "--xattrs-include=user.o*"],
             {"user.keep", "user.other"}, 42, uid_name),
            (["--mtime", "@7", "--numeric-owner"], {"user.keep", "user.skip", "user.other"},
             None, None),
        ]
        for options, names, nsec, uname in cases:
            with self.subTest(options=options):
                shutil.rmtree(self.shm_path("src"), ignore_errors=True)
                entries, _ = self.archive_of(*options)
                f = entries[b"t/f"]
                self.assertEqual(set(f.get("xattrs", {})), names)
                self.assertEqual(f.get("nsec"), nsec)
                self.assertEqual(entries[b"t"].get("uname"), uname)

    def test_extract_patterns(self):
        _, archive = self.archive_of()
        for options, names in (([], {"user.keep", "user.skip", "user.other"}),
                               (["--no-xattrs"], set()),
                               (["--xattrs-exclude=user.skip"], {"user.keep", "user.other"}),
                               (["--xattrs-include=user.keep"], {"user.keep"})):
            with self.subTest(options=options):
                out = self.shm_path("out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                self.assertStatus(run("extract", *options, "-C", out, archive), 0)
                self.assertEqual(set(os.listxattr(os.path.join(out, "t", "f"))), names)

    def test_list_shows_them(self):
        t = self.shm_path("src", "t")
        os.makedirs(t)
        f = os.path.join(t, "f")
        open(f, "wb").close()
        for name, value in (("user.text", b'say "hi" \\ ok'), ("user.bin", b"\x00\x01\xfe"),
                            ("user.nul", b"ab\x00"), ("user.empty", b"")):
            os.setxattr(f, name, value)
        sh(f"setfacl -m u:nobody:r-- {f}")
        os.utime(f, ns=(0, 1_700_000_000_000_000_001))
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", self.shm_path("src"), archive, "t"), 0)
        listed = run("list", "--xattrs", archive, "t/f").stdout.decode().splitlines()
        by_getfattr = sh("getfattr -d -m- t/f", cwd=self.shm_path("src")).decode().splitlines()
        self.assertEqual(listed[0], "t/f")
        self.assertEqual(listed[1:], ["  " + line for line in by_getfattr[1:] if line])
        long = run("list", "-l", "--full-time", archive, "t/f").stdout.decode()
        self.assertRegex(long, r"^-rw-r--r--\+ \S+ \S+ 0 sha256 2023-11-14T22:13:20.000000001Z t/f\n$")


@unittest.skipUnless(IS_ROOT, "needs root to set trusted.* attributes")
class FoundChanged(ShmTest):
    def test_compare_and_verify(self):
        self.make_tree()
        archive = self.path("a.skv")
        self.assertStatus(run("create", "-C", self.shm_path("src"), archive, "t"), 0)
        src = self.shm_path("src")
        self.assertStatus(run("compare", "-C", src, archive), 0)
        f = os.path.join(src, "t", "f")
        os.setxattr(f, "user.binary", b"\x00\xff\x02\n")
        os.utime(os.path.join(src, "t", "l"), ns=(0, 1_700_000_002_999_999_998),
                 follow_symlinks=False)
        result = run("compare", "-C", src, archive)
        self.assertStatus(result, 1)
        self.assertEqual(result.stdout.decode().splitlines(), [
            "t/f: xattr user.binary differs (archive 0sAP8BCg==, disk 0sAP8CCg==)",
            "t/l: mtime differs (archive 2023-11-14T22:13:22.999999999Z, "
            "disk 2023-11-14T22:13:22.999999998Z)",
        ])
        self.assertStatus(run("compare", "--ignore", "xattrs,mtime", "-C", src, archive), 0)
        # One flipped byte of an attribute value, found through the seal.
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        at = data.index(b"user.binary") + len(b"user.binary") + 1
        data[at] ^= 0x01
        with open(archive, "wb") as out:
            out.write(data)
        result = run("verify", archive)
        self.assertStatus(result, 1)
        self.assertIn(b"the records differ from the archive's seal", result.stderr)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


class ReadingRules(TempDirTest):
    """Crafted archives: what readers do with each kind of extension node."""

    def listing(self, *records_, options=("-l",)):
        path = write(self.path("a.skv"), sealed(*records_))
        return run("list", *options, path)

    def test_unknown_and_later_fields(self):
        a = node("a", "regular", data=b"a")
        b = node("b", "regular", data=b"b")
        cases = [
            ("skipped with one note", [ext_node((0x7f, b"?")), a, ext_node((0x70, b"")), b], 0,
             ["a", "b"], 1),
            ("a later field refuses the entry", [ext_node((0x80, b"?")), a, b], 1, ["b"], 1),
            ("another version refuses the entry",
             [node(b"\x00meta\x02\x7f", "reserved", mode=0, earlier=True), a, b], 1, ["b"], 1),
            ("nanoseconds out of range",
             [ext_node((1, struct.pack("<I", 1_000_000_000))), a, b], 1, ["a", "b"], 1),
            ("before the seal", [a, ext_node((1, struct.pack("<I", 1)))], 1, ["a"], 1),
            ("before a hard link",
             [a, ext_node((1, struct.pack("<I", 1))), node("c", "hardlink", target="a"), b], 1,
             ["a", "b"], 1),
            ("a second binding",
             [ext_node(binding(4, 7, "x")), a, ext_node(binding(4, 7, "x")), b], 1, ["a", "b"],
             1),
        ]
        for what, recs, status, names, messages in cases:
            with self.subTest(what):
                result = self.listing(*recs, options=())
                self.assertStatus(result, status)
                self.assertEqual(result.stdout.decode().split(), names)
                self.assertEqual(result.stderr.decode().count("\n"), messages, result.stderr)

    def test_names_bound_to_ids(self):
        recs = [ext_node(binding(4, 4242, "nobody"), binding(5, 4343, "nogroup"),
                         (1, struct.pack("<I", 5))),
                node("a", "regular", uid=4242, gid=4343, mtime=1, data=b"a"),
                node("b", "regular", uid=4242, gid=4343, mtime=1, data=b"b")]
        listed = self.listing(*recs).stdout.decode().splitlines()
        self.assertEqual([line.split()[1:3] for line in listed], [["nobody", "nogroup"]] * 2)
        numbers = self.listing(*recs, options=("-l", "--numeric-owner")).stdout.decode()
        self.assertEqual([line.split()[1:3] for line in numbers.splitlines()],
                         [["4242", "4343"]] * 2)
        if not IS_ROOT:
            return
        path = write(self.path("b.skv"), sealed(*recs))
        nobody, nogroup = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
        for options, ids in (([], (nobody, nogroup)), (["--numeric-owner"], (4242, 4343))):
            with self.subTest(options=options):
                out = self.path("out" + "".join(options))
                os.mkdir(out)
                self.assertStatus(run("extract", *options, "-C", out, path), 0)
                st = os.stat(os.path.join(out, "a"))
                self.assertEqual((st.st_uid, st.st_gid), ids)
                self.assertEqual(st.st_mtime_ns, 1_000_000_005)

    def test_an_attribute_that_cannot_be_set(self):
        bogus = ext_node((2, bytes([7]) + b"bogus.x" + b"v"))
        # The message names each entry as extracted, a name stored unnormalised too.
        recs = [bogus, node("a", "regular", data=b"a"), node("b", "regular", data=b"b"),
                bogus, node("./d//f", "regular", data=b"f"), bogus, node("d", "directory")]
        path = write(self.path("a.skv"), sealed(*recs))
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                out = self.path(f"out{jobs}")
                os.mkdir(out)
                result = run("extract", "--jobs", jobs, "-C", out, path)
                self.assertStatus(result, 1)
                # Workers report these as they meet them, not in archive order.
                self.assertCountEqual(result.stderr.decode().splitlines(),
                                      [f"skorva: {name}: cannot set extended attribute "
                                       "'bogus.x': Operation not supported"
                                       for name in ("a", "d/f", "d")])
                self.assertEqual(sorted(os.listdir(out)), ["a", "b", "d"])
                self.assertEqual(os.listdir(os.path.join(out, "d")), ["f"])


if __name__ == "__main__":
    unittest.main()
