"""Archives of file-system trees that prove every byte: the skorva library
through ctypes, in the manner of tarfile.

    import skorva
    skorva.create("site.skv.zst", ["site"], root="/srv", zstd=3, key="key.pem")
    with skorva.open("site.skv.zst", key="pub.pem") as archive:
        for entry in archive:
            print(entry.name, entry.kind, entry.size)
    print(archive.seal)                      # "signed"
    skorva.extract("site.skv.zst", "/tmp/out", key="pub.pem")

Every failure raises skorva.Error with the words the skorva command prints:
a damaged or cut archive, contents that differ from their digest, a seal that
refuses the records, a key that did not sign it, an entry refused.
"""
import ctypes
import os

from . import _location

__all__ = ["Error", "Entry", "Archive", "Writer", "create", "open", "extract"]

_OK, _END = 0, 1
_E_USAGE = -1
_E_REFUSED = -9
_KINDS = {0: "file", 1: "hardlink", 2: "symlink", 3: "dir", 4: "char", 5: "block", 6: "fifo"}
_KIND_OF = {name: number for number, name in _KINDS.items()}
_SEALS = {0: None, 1: "unsealed", 2: "sealed", 3: "signed", 4: "damaged", 5: "trailing"}
_DIGESTS = {"md5": 0, "sha1": 1, "sha256": 2, "none": 3}


class Error(Exception):
    """A failure of the library: `status` is its skorva_status, the message
    its text."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


def _load():
    candidates = []
    if os.environ.get("SKORVA_LIBRARY"):
        candidates.append(os.environ["SKORVA_LIBRARY"])
    here = os.path.dirname(os.path.abspath(__file__))
    candidates.append(os.path.normpath(os.path.join(here, _location.LIBRARY)))
    errors = []
    for path in candidates:
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("cannot load libskorva: " + "; ".join(errors))


_lib = _load()
_p, _i, _u32, _i64, _u64, _sz = (ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32,
                                ctypes.c_int64, ctypes.c_uint64, ctypes.c_size_t)
_str = ctypes.c_char_p
for _name, _res, _args in [
        ("skorva_reader_new", _p, []), ("skorva_reader_free", None, [_p]),
        ("skorva_reader_require_key_file", _i, [_p, _str]),
        ("skorva_reader_open_path", _i, [_p, _str]),
        ("skorva_reader_next", _i, [_p, ctypes.POINTER(_p)]),
        ("skorva_reader_read", _i, [_p, _p, _sz, ctypes.POINTER(_sz)]),
        ("skorva_reader_extract", _i, [_p, _str, _i]),
        ("skorva_reader_set_jobs", _i, [_p, ctypes.c_uint]),
        ("skorva_reader_seal", _i, [_p]),
        ("skorva_reader_error", _str, [_p]),
        ("skorva_entry_name", _p, [_p, ctypes.POINTER(_sz)]),
        ("skorva_entry_target", _p, [_p, ctypes.POINTER(_sz)]),
        ("skorva_entry_kind", _i, [_p]), ("skorva_entry_mode", _u32, [_p]),
        ("skorva_entry_uid", _u32, [_p]), ("skorva_entry_gid", _u32, [_p]),
        ("skorva_entry_mtime", _i64, [_p]), ("skorva_entry_size", _u64, [_p]),
        ("skorva_entry_dev_major", _u32, [_p]), ("skorva_entry_dev_minor", _u32, [_p]),
        ("skorva_entry_mtime_nsec", _u32, [_p]),
        ("skorva_entry_uname", _p, [_p, ctypes.POINTER(_sz)]),
        ("skorva_entry_gname", _p, [_p, ctypes.POINTER(_sz)]),
        ("skorva_entry_xattr_count", _sz, [_p]),
        ("skorva_entry_xattr", _p, [_p, _sz, ctypes.POINTER(_p), ctypes.POINTER(_sz)]),
        ("skorva_writer_new", _p, []), ("skorva_writer_free", None, [_p]),
        ("skorva_writer_set_digest", _i, [_p, _i]),
        ("skorva_writer_set_zstd", _i, [_p, _i]),
        ("skorva_writer_set_jobs", _i, [_p, ctypes.c_uint]),
        ("skorva_writer_set_key_file", _i, [_p, _str]),
        ("skorva_writer_open_path", _i, [_p, _str]),
        ("skorva_writer_add_tree", _i, [_p, _str, _str]),
        ("skorva_writer_add_path", _i, [_p, _str, _str]),
        ("skorva_writer_add", _i, [_p, _p, _p, _sz]),
        ("skorva_entry_new", _p, []), ("skorva_entry_free", None, [_p]),
        ("skorva_entry_set_name", _i, [_p, _p, _sz]),
        ("skorva_entry_set_kind", _i, [_p, _i]),
        ("skorva_entry_set_mode", _i, [_p, _u32]),
        ("skorva_entry_set_owner", _i, [_p, _u32, _u32]),
        ("skorva_entry_set_mtime", _i, [_p, _i64]),
        ("skorva_entry_set_mtime_nsec", _i, [_p, _u32]),
        ("skorva_entry_set_target", _i, [_p, _p, _sz]),
        ("skorva_entry_set_device", _i, [_p, _u32, _u32]),
        ("skorva_entry_set_uname", _i, [_p, _p, _sz]),
        ("skorva_entry_set_gname", _i, [_p, _p, _sz]),
        ("skorva_entry_set_xattr", _i, [_p, _str, _p, _sz]),
        ("skorva_writer_close", _i, [_p]),
        ("skorva_writer_error", _str, [_p]),
        ("skorva_status_text", _str, [_i])]:
    _fn = getattr(_lib, _name)
    _fn.restype, _fn.argtypes = _res, _args


def _path(p):
    return os.fsencode(p)


def _bytes(getter, handle):
    n = _sz()
    at = getter(handle, ctypes.byref(n))
    return ctypes.string_at(at, n.value)


def _name(getter, handle):
    """A name the archive binds to the entry's owner or group, or None."""
    n = _sz()
    at = getter(handle, ctypes.byref(n))
    return os.fsdecode(ctypes.string_at(at, n.value)) if at else None


def _xattrs(handle):
    """The entry's extended attributes: {name: value bytes}, in archive order."""
    out = {}
    for i in range(_lib.skorva_entry_xattr_count(handle)):
        value, n = _p(), _sz()
        name = _lib.skorva_entry_xattr(handle, i, ctypes.byref(value), ctypes.byref(n))
        out[os.fsdecode(ctypes.string_at(name))] = ctypes.string_at(value, n.value) if n.value else b""
    return out


def _text(raw):
    return os.fsdecode(raw) if raw else ""


class Entry:
    """One entry, as the archive holds it. Names and targets are str (bytes
    that are no UTF-8 pass as surrogates, as os.fsdecode gives them)."""

    def __init__(self, archive, handle):
        lib = _lib
        self._archive = archive
        self._serial = archive._serial
        self.name = os.fsdecode(_bytes(lib.skorva_entry_name, handle))
        self.kind = _KINDS.get(lib.skorva_entry_kind(handle), "unknown")
        self.mode = lib.skorva_entry_mode(handle)
        self.uid = lib.skorva_entry_uid(handle)
        self.gid = lib.skorva_entry_gid(handle)
        self.mtime = lib.skorva_entry_mtime(handle)
        self.size = lib.skorva_entry_size(handle)
        target = _bytes(lib.skorva_entry_target, handle)
        self.target = os.fsdecode(target) if self.kind in ("symlink", "hardlink") else None
        self.devmajor = lib.skorva_entry_dev_major(handle)
        self.devminor = lib.skorva_entry_dev_minor(handle)
        self.mtime_ns = self.mtime * 1_000_000_000 + lib.skorva_entry_mtime_nsec(handle)
        self.xattrs = _xattrs(handle)
        self.uname = _name(lib.skorva_entry_uname, handle)
        self.gname = _name(lib.skorva_entry_gname, handle)

    def read(self):
        """The whole contents of a file, checked against its digest (b"" for
        other kinds). Only while the entry is the archive's current one."""
        if self.kind != "file":
            return b""
        if self._serial != self._archive._serial:
            raise Error(f"{self.name}: contents are read while the entry is the current one")
        return self._archive._read_contents()

    def __repr__(self):
        return f"<skorva.Entry {self.name!r} {self.kind} {self.size}>"


class Archive:
    """An archive open for reading: iterate over it for its entries (once).
    After the last entry, `seal` tells what the end proved: "sealed",
    "unsealed" (an earlier writer's plain end: contents checked, records
    not) or "signed"; a seal that refuses the records raises Error."""

    def __init__(self, archive, *, key=None):
        self._handle = _lib.skorva_reader_new()
        if not self._handle:
            raise MemoryError("skorva reader")
        self._serial = 0
        self._done = False
        self.seal = None
        if key is not None:
            self._check(_lib.skorva_reader_require_key_file(self._handle, _path(key)))
        self._check(_lib.skorva_reader_open_path(self._handle, _path(archive)))

    def _check(self, status, allowed=(_OK,)):
        if status in allowed:
            return status
        text = _text(_lib.skorva_reader_error(self._handle)) or \
            _text(_lib.skorva_status_text(status))
        self.close()
        raise Error(text, status)

    def _read_contents(self):
        pieces = []
        buf = ctypes.create_string_buffer(1 << 20)
        got = _sz()
        while True:
            self._check(_lib.skorva_reader_read(self._handle, buf, len(buf), ctypes.byref(got)))
            if got.value == 0:
                return b"".join(pieces)
            pieces.append(buf.raw[:got.value])

    def __iter__(self):
        if self._handle is None:
            raise Error("the archive is closed")
        handle = _p()
        while not self._done:
            status = self._check(_lib.skorva_reader_next(self._handle, ctypes.byref(handle)),
                                 (_OK, _END))
            self._serial += 1
            if status == _END:
                self._done = True
                self.seal = _SEALS.get(_lib.skorva_reader_seal(self._handle))
                return
            yield Entry(self, handle.value)

    def extract(self, dest, *, same_owner=False, jobs=None):
        """Extract every entry not yet read beneath `dest` (see extract())."""
        if self._handle is None:
            raise Error("the archive is closed")
        if jobs is not None:
            if isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1:
                raise Error(f"jobs={jobs!r}: a number of threads, 1 or more", _E_USAGE)
            self._check(_lib.skorva_reader_set_jobs(self._handle, jobs), (_OK,))
        self._check(_lib.skorva_reader_extract(self._handle, _path(dest), int(same_owner)),
                    (_END,))
        self._done = True
        self.seal = _SEALS.get(_lib.skorva_reader_seal(self._handle))

    def close(self):
        if self._handle is not None:
            _lib.skorva_reader_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()


def open(archive, *, key=None):
    """Open `archive` (a path; zstd-compressed archives are told by their
    bytes) for reading. With `key` (a PEM public or private key file) the
    archive must be signed by that key: reading to its end raises Error
    otherwise, and a file whose digest is not SHA-256 (contents a signature
    cannot prove) raises Error where it is met."""
    return Archive(archive, key=key)


class Writer:
    """An archive being written, entries from disk and from memory in the
    order added:

        with skorva.Writer("site.skv", jobs=4) as w:
            w.add_tree("site", root="/srv")          # walked on `jobs` threads
            w.add("notes/readme", b"hello", mtime_ns=1700000000_123456789,
                  uname="alice", xattrs={"user.origin": b"memory"})

    Leaving the block closes it: the seal is written and the archive takes
    the place of a file at its path. Leaving it by an exception, or
    close(abandon=True), leaves that file as it was. `zstd` a level (1 to
    22), `key` a PEM private key file to sign the seal with, `digest`
    "sha256", "sha1", "md5" or "none", `jobs` the threads that read and
    digest files from disk (and compress)."""

    def __init__(self, archive, *, jobs=None, zstd=None, key=None, digest="sha256"):
        self._handle = None
        if digest not in _DIGESTS:
            raise Error(f"{digest}: no such digest (sha256, sha1, md5, none)", _E_USAGE)
        self._handle = _lib.skorva_writer_new()
        if not self._handle:
            raise MemoryError("skorva writer")
        try:
            self._check(_lib.skorva_writer_set_digest(self._handle, _DIGESTS[digest]))
            if zstd:
                self._check(_lib.skorva_writer_set_zstd(self._handle, int(zstd)))
            if jobs:
                self._check(_lib.skorva_writer_set_jobs(self._handle, int(jobs)))
            if key is not None:
                self._check(_lib.skorva_writer_set_key_file(self._handle, _path(key)))
            self._check(_lib.skorva_writer_open_path(self._handle, _path(archive)))
        except BaseException:
            self.close(abandon=True)
            raise

    def _check(self, status):
        if status != _OK:
            raise Error(_text(_lib.skorva_writer_error(self._handle)) or
                        _text(_lib.skorva_status_text(status)), status)

    def _open(self):
        if self._handle is None:
            raise Error("the writer is closed", _E_USAGE)
        return self._handle

    def add_tree(self, path, *, root=None):
        """Add `path` beneath the directory `root` (the working directory when
        None) with everything beneath it, as `skorva create -C root` walks it.
        An object left out raises Error once the rest is added; the archive
        goes on."""
        self._check(_lib.skorva_writer_add_tree(self._open(), None if root is None else
                                                _path(root), _path(path)))

    def add_path(self, path, *, root=None):
        """Add the one object `path` beneath `root` (see add_tree)."""
        self._check(_lib.skorva_writer_add_path(self._open(), None if root is None else
                                                _path(root), _path(path)))

    def add(self, name, data=b"", *, kind="file", mode=0o644, uid=0, gid=0, mtime=0,
            mtime_ns=None, target=None, device=(0, 0), uname=None, gname=None, xattrs=None):
        """Add an entry from memory: `name` its member name, `data` a file's
        contents, `kind` one of Entry's kinds, `target` a link's, `device`
        (major, minor) a device's. The time is `mtime` seconds, or `mtime_ns`
        nanoseconds when given; `uname` and `gname` the names bound to
        `uid` and `gid` (each id keeps the first name it is given in the
        archive); `xattrs` {name: value bytes}."""
        handle = self._open()
        if kind not in _KIND_OF:
            raise Error(f"{kind}: no such kind ({', '.join(_KIND_OF)})", _E_USAGE)
        if mtime_ns is not None:
            mtime, nsec = divmod(int(mtime_ns), 1_000_000_000)
        else:
            nsec = 0
        entry = _lib.skorva_entry_new()
        if not entry:
            raise MemoryError("skorva entry")
        try:
            def setting(status, what):
                if status != _OK:
                    raise Error(f"{name}: {what} the archive cannot hold", status)

            raw = os.fsencode(name)
            setting(_lib.skorva_entry_set_name(entry, raw, len(raw)), "a name")
            setting(_lib.skorva_entry_set_kind(entry, _KIND_OF[kind]), "a kind")
            setting(_lib.skorva_entry_set_mode(entry, mode), "a mode")
            setting(_lib.skorva_entry_set_owner(entry, uid, gid), "an owner")
            setting(_lib.skorva_entry_set_mtime(entry, mtime), "a time")
            setting(_lib.skorva_entry_set_mtime_nsec(entry, nsec), "a time")
            if target is not None:
                raw = os.fsencode(target)
                setting(_lib.skorva_entry_set_target(entry, raw, len(raw)), "a target")
            setting(_lib.skorva_entry_set_device(entry, *device), "a device")
            for setter, given in ((_lib.skorva_entry_set_uname, uname),
                                  (_lib.skorva_entry_set_gname, gname)):
                if given is not None:
                    raw = os.fsencode(given)
                    setting(setter(entry, raw, len(raw)), f"an owner or group name {given!r}")
            for attr, value in (xattrs or {}).items():
                value = bytes(value)
                setting(_lib.skorva_entry_set_xattr(entry, os.fsencode(attr), value, len(value)),
                        f"an attribute {attr!r}")
            data = bytes(data)
            self._check(_lib.skorva_writer_add(handle, entry, data, len(data)))
        finally:
            _lib.skorva_entry_free(entry)

    def close(self, *, abandon=False):
        """Write the seal and put the archive in place; with `abandon`, or
        after a failure, remove what was written instead."""
        if self._handle is None:
            return
        handle, self._handle = self._handle, None
        try:
            if not abandon:
                status = _lib.skorva_writer_close(handle)
                if status != _OK:
                    raise Error(_text(_lib.skorva_writer_error(handle)) or
                                _text(_lib.skorva_status_text(status)), status)
        finally:
            _lib.skorva_writer_free(handle)

    def __enter__(self):
        return self

    def __exit__(self, kind, *rest):
        self.close(abandon=kind is not None)
        return False

    def __del__(self):
        self.close(abandon=True)


def create(archive, paths, *, root=None, jobs=None, zstd=None, key=None, digest="sha256"):
    """Write `archive` from `paths` (each with everything beneath it), taken
    beneath the directory `root` (the working directory when None), as
    `skorva create -C root archive paths...` does, the files read and
    digested on `jobs` threads. `zstd` a level (1 to 22) to compress with,
    `key` a PEM private key file to sign the seal with, `digest` "sha256",
    "sha1", "md5" or "none". The archive takes the place of a file at its
    path only once it is whole. An object left out raises Error once the
    archive is written."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    refused = None  # an object left out: the archive is written, then it is told
    with Writer(archive, jobs=jobs, zstd=zstd, key=key, digest=digest) as w:
        for p in paths:
            try:
                w.add_tree(p, root=root)
            except Error as e:
                if e.status != _E_REFUSED:
                    raise
                refused = refused or e
    if refused is not None:
        raise refused


def extract(archive, dest, *, key=None, jobs=None):
    """Extract `archive` beneath the directory `dest`, never outside it.
    Nothing is put at a final name until the whole archive is read and its
    seal (and, with `key`, its signature by that key) accepted; an entry that
    cannot be made is left out and raises Error once the rest is in place.
    `jobs` threads (None: one) write and digest the files, as `skorva extract
    --jobs` does; the tree made is the same."""
    with Archive(archive, key=key) as a:
        a.extract(dest, jobs=jobs)
