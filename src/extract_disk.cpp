// The disk: each entry made beneath the root where no one else can reach,
// link or swap it (a private directory, an unnamed file, or for a big file
// a temporary beside its name written through its own descriptor), given its
// owner, mode and time there, and renamed or linked into place: an existing
// non-directory is replaced, never written through; an existing directory is
// kept. A file made in a directory that someone else could move away
// meanwhile is checked after it is made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "extract_reasons.h"
#include "extract_target.h"

namespace r = extract_reason;

int disk_target::reach(place_of *at) {
    beneath_problem p;
    at->dir = ex_->dirs.reach(at->parent, true, &p);
    if (at->dir < 0)
        return report(ex_, at->name, 2, about(p));
    note_way(ex_, ex_->previous.size() - 1);
    if (ex_->hook)
        ex_->hook("parent reached");
    return 0;
}

stands disk_target::standing(const place_of &at) {
    struct stat st;
    if (fstatat(at.dir, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return stands::nothing;
    return S_ISDIR(st.st_mode) ? stands::directory : stands::other;
}

int disk_target::place(const place_of &at, int from, const char *tmp, bool linked) {
    int rc;
    if (ex_->options.existing == skorva_existing_replace) {
        rc = renameat(from, tmp, at.dir, at.base.c_str());
    } else {
        rc = renameat2(from, tmp, at.dir, at.base.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) // a file system without it
            rc = renameat(from, tmp, at.dir, at.base.c_str());
    }
    if (rc != 0) {
        const int err = errno;
        unlinkat(from, tmp, 0);
        struct stat st;
        if (err == EEXIST && ex_->options.existing != skorva_existing_replace &&
            fstatat(at.dir, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            return kept(ex_, at, false);
        if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
            return report(ex_, at.name, 2, {r::directory_kept});
        return report(ex_, at.name, 2, with_errno(r::cannot_place, err));
    }
    if (linked)
        unlinkat(from, tmp, 0);
    mark_made(ex_, at.node, false);
    return 0;
}

int disk_target::settle(const place_of &at, int from, const char *tmp) {
    return place(at, from, tmp, false);
}

int disk_target::temp_dir(const place_of &at, int *) {
    return at.dir;
}

bool disk_target::parent_may_move() const {
    return ex_->dirs.movable();
}

int private_dir(extractor_state *ex, const place_of &at, int *rc) {
    const int dir = ex->privates.for_parent(ex->root_fd, at.dir, &ex->temps);
    if (dir < 0)
        *rc = report(ex, at.name, 2, with_errno(r::cannot_make_private, errno));
    return dir;
}

// Make the object in a private directory, give it its owner, mode and time
// there, where no one else can reach, link or swap it, and settle it.
int disk_target::make_private(const place_of &at, const skorva_node &node, const new_object &what) {
    int rc = 0;
    const int dir = private_dir(ex_, at, &rc);
    if (dir < 0)
        return rc;
    ex_->temp.dir = dir;
    ex_->temp.flags = 0;
    if (!make_temp(ex_, ex_->temp.name, [&](const char *t) {
            return what.link_target != nullptr ? symlinkat(what.link_target, dir, t)
                                               : mknodat(dir, t, what.type | 0600, what.device);
        })) {
        if (errno == EPERM && what.denied != nullptr)
            return report(ex_, at.name, 2, {what.denied});
        return report(ex_, at.name, 2, with_errno(what.cannot, errno));
    }
    ex_->temp.active.store(1);
    if (ex_->hook)
        ex_->hook("made");
    meta_problem mp;
    if (!set_metadata(-1, dir, ex_->temp.name, meta_of(ex_, node), ex_->same_owner, &mp,
                      &ex_->xattrs)) {
        unlinkat(dir, ex_->temp.name, 0);
        ex_->temp.active.store(0);
        return report(ex_, at.name, 2, with_errno(mp.why, mp.error));
    }
    rc = settle(at, dir, ex_->temp.name);
    ex_->temp.active.store(0);
    return rc;
}

int disk_target::object(const place_of &at, const skorva_node &node, const new_object &what) {
    const int rc = make_private(at, node, what);
    if (rc == 0 && what.link_target != nullptr)
        ex_->names.set(at.node, name_tree::symlink);
    return rc;
}

// Directories --------------------------------------------------------------------

namespace {

// A directory already at the entry's name is kept; its identity is taken
// from that status.
void note_directory(extractor_state *ex, const place_of &at, const entry_meta &meta,
                    const struct stat &st) {
    ex->names.clear(at.node, name_tree::file | name_tree::symlink);
    ex->names.set(at.node, name_tree::directory);
    ex->names.set_meta(at.node, {meta.uid, meta.gid, meta.mtime, meta.mode, identity_of(st),
                                 st.st_uid, meta.ext, meta.nsec});
}

// Make the directory in a private directory (mode 0700, its identity taken
// there) and rename it into place, never over an existing directory: one
// that appeared meanwhile is kept instead. 0 or the result (reported).
int make_new_directory(extractor_state *ex, const place_of &at, const entry_meta &meta) {
    int rc = 0;
    const int dir = private_dir(ex, at, &rc);
    if (dir < 0)
        return rc;
    ex->temp.dir = dir;
    ex->temp.flags = AT_REMOVEDIR;
    if (!make_temp(ex, ex->temp.name, [&](const char *t) { return mkdirat(dir, t, 0700); }))
        return report(ex, at.name, 2, with_errno(r::cannot_create_directory, errno));
    ex->temp.active.store(1);
    struct stat st;
    const char *base = at.base.c_str();
    int moved = fstatat(dir, ex->temp.name, &st, AT_SYMLINK_NOFOLLOW);
    if (moved == 0) {
        moved = renameat2(dir, ex->temp.name, at.dir, base, RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) // a file system without it: an empty one is replaced
            moved = renameat(dir, ex->temp.name, at.dir, base);
    }
    const int err = errno;
    if (moved != 0)
        unlinkat(dir, ex->temp.name, AT_REMOVEDIR);
    ex->temp.active.store(0);
    if (moved == 0) {
        note_directory(ex, at, meta, st);
        ex->names.set(at.node, name_tree::made);
        return 0;
    }
    struct stat there;
    if (err == EEXIST && fstatat(at.dir, base, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(there.st_mode)) {
        note_directory(ex, at, meta, there);
        return 0;
    }
    return report(ex, at.name, 2, with_errno(r::cannot_create_directory, err));
}

} // namespace

int disk_target::directory(const place_of &at, const entry_meta &meta) {
    const char *base = at.base.c_str();
    struct stat st;
    if (fstatat(at.dir, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            note_directory(ex_, at, meta, st);
            return 0;
        }
        if (S_ISLNK(st.st_mode) && kept_directory_link(ex_, at))
            return 0;
        if (const int rc = existing(ex_, at, true); rc >= 0)
            return rc;
        if (unlinkat(at.dir, base, 0) != 0 && errno != ENOENT)
            return report(ex_, at.name, 2, with_errno(r::cannot_replace_with_directory, errno));
    } else if (errno != ENOENT) {
        return report(ex_, at.name, 2, with_errno(r::cannot_create_directory, errno));
    }
    if (ex_->dirs.top_open())
        return make_new_directory(ex_, at, meta);
    // No one else may write the parent, so no one can swap the name between
    // the mkdir and the status (and a rename across directories costs the
    // depth of the tree).
    const bool made = mkdirat(at.dir, base, 0700) == 0;
    if (!made && errno != EEXIST)
        return report(ex_, at.name, 2, with_errno(r::cannot_create_directory, errno));
    if (fstatat(at.dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return report(ex_, at.name, 2, with_errno(r::cannot_create_directory, errno));
    note_directory(ex_, at, meta, st);
    if (made)
        ex_->names.set(at.node, name_tree::made);
    return 0;
}

int disk_target::fix_up(name_tree::id dir) {
    beneath_problem p;
    const int fd = ex_->dirs.reach(dir, false, &p);
    if (fd < 0)
        return report(ex_, ex_->names.path(dir), 2, about(p));
    name_tree::dir_meta m = ex_->names.meta(dir);
    struct stat st;
    if (fstat(fd, &st) != 0 || identity_of(st) != m.met || st.st_uid != m.owner)
        return report(ex_, ex_->names.path(dir), 2, {r::replaced_meanwhile});
    int rc = 0;
    meta_problem mp;
    if (!set_metadata(fd, -1, nullptr, {m.uid, m.gid, m.mtime, m.mode, ::directory, m.ext, m.nsec},
                      ex_->same_owner, &mp, &ex_->xattrs)) {
        rc = report(ex_, ex_->names.path(dir), 2, with_errno(mp.why, mp.error));
    } else if (fstat(fd, &st) == 0 && st.st_uid != m.owner) {
        m.owner = st.st_uid; // given its stored owner: a later finish expects that one
        ex_->names.set_meta(dir, m);
    }
    ex_->dirs.refresh_top(); // its new mode may open it to others
    return rc;
}

// Hard links -----------------------------------------------------------------

int disk_target::link(const place_of &at, name_tree::id t) {
    beneath_problem p;
    const int from = ex_->link_dirs.reach(ex_->names.parent(t), false, &p);
    if (from < 0)
        return report(ex_, at.name, 2, about(p));
    const std::string from_base(ex_->names.component(t));
    char tmp[sizeof ex_->temp.name];
    if (!make_temp(ex_, tmp,
                   [&](const char *n) { return linkat(from, from_base.c_str(), at.dir, n, 0); })) {
        const int err = errno;
        return report(ex_, at.name, 2, about(r::cannot_link, ex_->names.path(t), "'", err));
    }
    const bool symlink = (ex_->names.flags(t) & name_tree::symlink) != 0;
    const int rc = place(at, at.dir, tmp, true);
    if (rc == 0 && symlink)
        ex_->names.set(at.node, name_tree::symlink);
    return rc;
}

// Regular files ----------------------------------------------------------------

void drop_file(extractor_state *ex) {
    extractor_state::open_file &f = ex->file;
    if (f.fd >= 0) {
        close(f.fd);
        f.fd = -1;
    }
    if (ex->temp.active.exchange(0) != 0) // an unnamed file has no name to remove
        unlinkat(ex->temp.dir, ex->temp.name, 0);
}

int fail_file(extractor_state *ex, int result, const reason &why) {
    drop_file(ex);
    ex->file.result = report(ex, ex->file.at.name, result, why);
    return result;
}

bool parent_stayed(extractor_state *ex, const place_of &at, const beneath::identity &was) {
    // Reached afresh, with the checks every entry meets. Only a directory on
    // the way that someone else may write lets it move.
    beneath_problem p;
    if (ex->dirs.reach(at.parent, false, &p) < 0)
        return false;
    return ex->dirs.top_identity() == was;
}

int made_elsewhere(extractor_state *ex, const place_of &at, int dir, const object_id &made) {
    struct stat st;
    if (fstatat(dir, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(st) == made)
        unlinkat(dir, at.base.c_str(), 0);
    ex->names.clear(at.node, name_tree::file | name_tree::symlink);
    return report(ex, at.name, 2, {r::moved_away});
}

namespace {

// Make a new regular file under a temporary name in `dir`, named in
// `ex->temp.name`. Its descriptor, or -1 with errno.
int make_temp_file(extractor_state *ex, int dir) {
    int fd = -1;
    if (!make_temp(ex, ex->temp.name, [&](const char *t) {
            fd = openat(dir, t, file_flags, 0600);
            return fd >= 0 ? 0 : -1;
        }))
        return -1;
    return fd;
}

// Give the open file's descriptor, its contents written, the stored
// metadata and close it; on failure the file (`ex->temp.name` in its
// directory) is removed. 0 or the result.
int seal_file(extractor_state *ex) {
    extractor_state::open_file &f = ex->file;
    meta_problem mp;
    if (!set_metadata(f.fd, -1, nullptr, f.meta, ex->same_owner, &mp, &ex->xattrs))
        return fail_file(ex, 2, with_errno(mp.why, mp.error));
    const int fd = f.fd;
    f.fd = -1;
    if (close(fd) != 0) {
        const int err = errno;
        unlinkat(ex->temp.dir, ex->temp.name, 0);
        ex->temp.active.store(0);
        return report(ex, f.at.name, 2, with_errno(r::write_failed, err));
    }
    return 0;
}

// Write the held contents into the new file `fd` (named `ex->temp.name` in
// its directory), then seal it. 0 or the result.
int write_and_close(extractor_state *ex, int fd) {
    extractor_state::open_file &f = ex->file;
    f.fd = fd;
    if (!write_all_at(fd, ex->buffer.data(), ex->buffer.size(), 0))
        return fail_file(ex, 2, with_errno(r::write_failed, errno));
    return seal_file(ex);
}

// The open file's temporary, written and closed, settled at the file's name.
int place_temporary(disk_target *target, extractor_state *ex, const extractor_state::open_file &f) {
    const int rc = target->settle(f.at, ex->temp.dir, ex->temp.name);
    ex->temp.active.store(0);
    return rc;
}

// Put the open entry's file `fd` (its contents written) in place with
// `put()`, which returns 0 or the result; then, when someone else could have
// moved its parent meanwhile, check that the parent stayed, or remove the
// file and report it.
template <class Put>
int in_stayed_parent(disk_target *target, extractor_state *ex, int fd, Put put) {
    const place_of &at = ex->file.at;
    if (!target->parent_may_move())
        return put();
    struct stat st;
    // The parent's own descriptor, which a fresh reach may close.
    const int parent = fstat(fd, &st) == 0 ? fcntl(at.dir, F_DUPFD_CLOEXEC, 0) : -1;
    if (parent < 0)
        return fail_file(ex, 2, with_errno(r::cannot_create, errno));
    const beneath::identity was = ex->dirs.top_identity();
    int rc = put();
    if (rc == 0 && !parent_stayed(ex, at, was))
        rc = made_elsewhere(ex, at, parent, identity_of(st));
    close(parent);
    return rc;
}

// The sealed unnamed file `fd` of the open entry put at its name: linked
// there when it is free, otherwise linked under a temporary and renamed as
// any other object is (which keeps what stands there when the options say
// so). Closes `fd`. 0, the result, or -3 when unnamed files cannot be linked
// here (nothing done; the caller goes another way).
int link_into_place(disk_target *target, extractor_state *ex, int fd) {
    const place_of &at = ex->file.at;
    if (link_unnamed(fd, at.dir, at.base.c_str()) == 0) {
        if (close(fd) != 0) {
            const int err = errno;
            unlinkat(at.dir, at.base.c_str(), 0);
            return report(ex, at.name, 2, with_errno(r::write_failed, err));
        }
        mark_made(ex, at.node, false);
        return 0;
    }
    if (errno == EOPNOTSUPP) {
        close(fd);
        return -3;
    }
    if (errno != EEXIST) {
        const int err = errno;
        close(fd);
        return report(ex, at.name, 2, with_errno(r::cannot_place, err));
    }
    ex->temp.dir = at.dir;
    ex->temp.flags = 0;
    const bool named =
        make_temp(ex, ex->temp.name, [&](const char *t) { return link_unnamed(fd, at.dir, t); });
    const int err = errno;
    if (named)
        ex->temp.active.store(1);
    if (close(fd) != 0 || !named) {
        const int why = named ? errno : err;
        drop_file(ex);
        return report(ex, at.name, 2, with_errno(r::cannot_place, why));
    }
    return place_temporary(target, ex, ex->file);
}

// The checked contents of the open entry into a file no one can see before
// it is whole: an unnamed one in its directory, sealed there and linked into
// place; 0, the result, or -3 when unnamed files cannot be had (nothing
// left behind).
int write_unnamed(disk_target *target, extractor_state *ex) {
    extractor_state::open_file &f = ex->file;
    const place_of &at = f.at;
    const int fd = make_unnamed(at.dir, unnamed_mode(f.meta));
    if (fd < 0)
        return errno == EOPNOTSUPP ? -3 : fail_file(ex, 2, with_errno(r::cannot_create, errno));
    f.fd = fd;
    if (!write_all_at(fd, ex->buffer.data(), ex->buffer.size(), 0))
        return fail_file(ex, 2, with_errno(r::write_failed, errno));
    meta_problem mp;
    if (!set_metadata(fd, -1, nullptr, f.meta, ex->same_owner, &mp, &ex->xattrs))
        return fail_file(ex, 2, with_errno(mp.why, mp.error));
    if (ex->hook)
        ex->hook("made");
    return in_stayed_parent(target, ex, fd, [&] {
        f.fd = -1;
        return link_into_place(target, ex, fd);
    });
}

// A held file whose digest checked: made unnamed and linked into place where
// the target allows and the file system does, otherwise through a temporary
// that is settled.
int write_held(disk_target *target, extractor_state *ex) {
    extractor_state::open_file &f = ex->file;
    const place_of &at = f.at;
    if (target->links_unnamed())
        if (const int rc = write_unnamed(target, ex); rc != -3)
            return rc;
    int rc = 0;
    const int dir = target->temp_dir(at, &rc);
    if (dir < 0)
        return rc;
    ex->temp.dir = dir;
    ex->temp.flags = 0;
    const int fd = make_temp_file(ex, dir);
    if (fd < 0)
        return fail_file(ex, 2, with_errno(r::cannot_create, errno));
    ex->temp.active.store(1);
    f.fd = fd;
    return in_stayed_parent(target, ex, fd, [&] {
        if (const int rc = write_and_close(ex, fd); rc != 0)
            return rc;
        if (ex->hook)
            ex->hook("made");
        return place_temporary(target, ex, f);
    });
}

} // namespace

int disk_target::begin_contents(extractor_state::open_file &f) {
    f.held = f.len <= held_size;
    if (f.held) {
        ex_->buffer.clear();
        return 0;
    }
    const int dir = temp_dir(f.at, &f.result);
    if (dir < 0)
        return f.result;
    ex_->temp.dir = dir;
    ex_->temp.flags = 0;
    f.fd = make_temp_file(ex_, dir);
    if (f.fd < 0)
        return fail_file(ex_, 2, with_errno(r::cannot_create, errno));
    ex_->temp.active.store(1);
    f.writer.start(f.fd);
    return 0;
}

int disk_target::add_contents(extractor_state::open_file &f, const uint8_t *data, size_t len) {
    if (f.held) {
        ex_->buffer.insert(ex_->buffer.end(), data, data + len);
        return 0;
    }
    if (!f.writer.write(data, len))
        return fail_file(ex_, 2, with_errno(r::write_failed, errno));
    return 0;
}

int disk_target::end_contents(extractor_state::open_file &f) {
    if (f.held)
        return write_held(this, ex_);
    if (!f.writer.finish())
        return fail_file(ex_, 2, with_errno(r::write_failed, errno));
    return in_stayed_parent(this, ex_, f.fd, [&] {
        if (const int rc = seal_file(ex_); rc != 0)
            return rc;
        if (ex_->hook)
            ex_->hook("made");
        return place_temporary(this, ex_, f);
    });
}
