"""Shared helpers of the command's tests: running skorva, describing trees
with independent tools (find, stat, sha256sum, readlink), snapshots."""
import atexit
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SKORVA = os.environ.get("SKORVA", "skorva")
IS_ROOT = os.geteuid() == 0


CAN_SWITCH_USER = IS_ROOT and shutil.which("setpriv") is not None
_nobody_copy = None


def _command_for_nobody():
    """A copy of the command that an unprivileged user can reach: the build
    tree may lie in a directory closed to others."""
    global _nobody_copy
    if _nobody_copy is None:
        where = tempfile.mkdtemp(prefix="skorva-bin-")
        os.chmod(where, 0o755)
        _nobody_copy = shutil.copy(SKORVA, os.path.join(where, "skorva"))
        os.chmod(_nobody_copy, 0o755)
        atexit.register(shutil.rmtree, where, True)
    return _nobody_copy


def run(*args, input=None, cwd=None, as_nobody=False):
    cmd = [SKORVA, *map(str, args)]
    if as_nobody:
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               _command_for_nobody(), *map(str, args)]
        cwd = cwd or "/"
    return subprocess.run(cmd, input=input, cwd=cwd, capture_output=True, timeout=600)


# The test build of the command (cli/test_hook.h); suites that need it skip without it.
HOOKED = os.environ.get("SKORVA_HOOKED")


def run_hooked(*args, point, name, action, cwd=None):
    """The test build, doing `action` at the hook `point` for `name`."""
    env = dict(os.environ, SKORVA_TEST_HOOK_POINT=point, SKORVA_TEST_HOOK_NAME=name,
               SKORVA_TEST_HOOK_ACTION=action)
    return subprocess.run([HOOKED, *map(str, args)], env=env, cwd=cwd, capture_output=True,
                          timeout=300)


def run_measured(*args, cwd=None):
    """(the run, as run() gives it but for standard output, and the peak
    resident memory of that process alone in KiB): os.wait4 reports the one
    child, where RUSAGE_CHILDREN is the peak of every child so far."""
    proc = subprocess.Popen([SKORVA, *map(str, args)], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = proc.stderr.read()
    proc.stderr.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return subprocess.CompletedProcess(proc.args, proc.returncode, b"", stderr), usage.ru_maxrss


# Whether the build signs, as CMake knows it (libcrypto found): where it
# should, the signing tests fail rather than skip.
SIGNING = os.environ.get("SKORVA_SIGNING", "1") == "1"


def make_keys(test):
    """Two Ed25519 key pairs made by openssl in the test's directory, a.pem
    and a.pub, b.pem and b.pub; the test is skipped by a build without
    libcrypto (whose refusal test_seal's SigningAvailable asserts)."""
    if not SIGNING:
        test.skipTest("a build without libcrypto")
    for name in ("a", "b"):
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out",
                        test.path(f"{name}.pem")], check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", test.path(f"{name}.pem"), "-pubout",
                        "-out", test.path(f"{name}.pub")], check=True, capture_output=True)


def read_terminal(main):
    """Everything shown on the pseudo-terminal whose main side is `main` until
    its other side closes; closes `main`."""
    shown = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    return shown


def extracted_mode(stored, is_dir, owned, whole=True):
    """The extraction rule, written out independently of the command: the
    bits as stored; for an earlier writer's word (not `whole`), which lost
    0040, 0100 and 0200, those filled in for the owner's use."""
    mode = stored & 0o7777
    if not whole:
        mode &= ~0o340
        mode |= 0o200
        if is_dir or mode & 0o011:
            mode |= 0o100
        if mode & 0o004:
            mode |= 0o040
    if not owned:
        mode &= ~0o6000
    return mode


def find_listing(root):
    """{relative path: (type, octal mode, uid, gid, mtime seconds, size, target)}
    from find(1); sizes of directories and links are left out."""
    out = subprocess.run(
        ["find", ".", "-mindepth", "1", "-printf", r"%P\0%y\0%m\0%U\0%G\0%T@\0%s\0%l\0"],
        cwd=root, capture_output=True, check=True).stdout.split(b"\0")[:-1]
    listing = {}
    for i in range(0, len(out), 8):
        path, kind, mode, uid, gid, mtime, size, target = out[i:i + 8]
        kind = kind.decode()
        listing[path] = (kind, int(mode, 8), int(uid), int(gid),
                         int(mtime.split(b".")[0]), int(size) if kind == "f" else 0, target)
    return listing


def sha256_listing(root):
    """{relative path: digest} of every regular file, from sha256sum(1)."""
    files = subprocess.run(["find", ".", "-type", "f", "-print0"], cwd=root,
                           capture_output=True, check=True).stdout
    if not files:
        return {}
    out = subprocess.run(["xargs", "-0", "sha256sum", "-z"], cwd=root, input=files,
                         capture_output=True, check=True).stdout.split(b"\0")[:-1]
    sums = {}
    for line in out:
        digest, path = line.split(b"  ", 1)
        sums[path[2:] if path.startswith(b"./") else path] = digest
    return sums


def inode_groups(root):
    """Sets of paths that share one inode (more than one name), from find(1)."""
    out = subprocess.run(["find", ".", "-type", "f", "-links", "+1", "-printf", r"%i %P\0"],
                         cwd=root, capture_output=True, check=True).stdout.split(b"\0")[:-1]
    groups = {}
    for line in out:
        ino, path = line.split(b" ", 1)
        groups.setdefault(ino, set()).add(path)
    return sorted(sorted(g) for g in groups.values())


def snapshot(root, skip=None):
    """Everything under root (but `skip`) with its metadata and contents."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if skip is not None:
            dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != skip]
        for name in [*dirnames, *filenames, "."]:
            path = os.path.normpath(os.path.join(dirpath, name))
            st = os.lstat(path)
            extra = None
            if stat.S_ISLNK(st.st_mode):
                extra = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    extra = f.read()
            seen[path] = (st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns, st.st_nlink, extra)
    return seen


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="skorva-test-")
        os.chmod(self.tmp, 0o755)

    def tearDown(self):
        # Extracted trees may hold directories without write permission.
        for dirpath, dirnames, _ in os.walk(self.tmp):
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(self.tmp)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def assertStatus(self, result, status, msg=None):
        self.assertEqual(result.returncode, status,
                         msg or f"stderr: {result.stderr.decode(errors='replace')}")
