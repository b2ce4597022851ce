// The extractor: an entry's name is split and placed in the name tree, its
// parent directory reached afresh beneath the root, the entry made under a
// temporary name, given its metadata where no one else can reach it (through
// its own descriptor, or in a private directory) and renamed into place.
// Directories get theirs at finish, walking the name tree children first,
// and only when the directory found is the one made (or met) for the entry.
//
// A plan runs the same steps up to the first call that would touch the disk;
// there the name tree answers in its place, as a directory that held nothing
// before the extraction would: what stands at a name, and whether it is a
// directory, a symbolic link or another object (and for hard links, how many
// names that object has).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "extract_impl.h"
#include "extract_private.h"

const char *skorva_damaged_contents_reason() {
    return "damaged entry: contents differ from their digest";
}

namespace {

constexpr skorva_extract_options default_options{0, skorva_existing_replace, nullptr, nullptr};
constexpr int file_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Files up to this size are held in memory until their digest checks, then
// written into an unnamed file that a link puts at their name when it is
// free: no temporary, no rename, and nothing at the name before it is whole.
constexpr uint64_t held_size = 64 * 1024;

// A reason for a report: `why`, the quoted `subject` when there is one,
// `why_end`.
struct reason {
    const char *why = "";
    int error = 0;
    const char *subject = nullptr;
    size_t subject_len = 0;
    const char *why_end = "";
};

reason with_errno(const char *why, int error) {
    return {why, error};
}

reason about(const char *why, std::string_view subject, const char *why_end, int error = 0) {
    return {why, error, subject.data(), subject.size(), why_end};
}

int report(extractor_state *ex, std::string_view name, int result, const reason &r) {
    if (ex->options.sink != nullptr) {
        const skorva_extract_report rep{name.data(), name.size(), result,        r.error,
                                        r.why,       r.subject,   r.subject_len, r.why_end};
        ex->options.sink(&rep, ex->options.context);
    }
    return result;
}

std::string_view name_of(const skorva_filename &f) {
    return {f.name == nullptr ? "" : f.name, f.len.val};
}

// The components `parts` joined by '/' into `out`: a normalised name.
void join_parts(const std::vector<std::string_view> &parts, std::string *out) {
    out->clear();
    for (const std::string_view part : parts) {
        if (!out->empty())
            *out += '/';
        *out += part;
    }
}

// Find or add the nodes of the name split into `ex->parts`, reusing the
// previous entry's while the components agree (entries come in walk order).
void place_parts(extractor_state *ex, place_of *at) {
    const std::vector<std::string_view> &parts = ex->parts;
    std::vector<name_tree::id> &ids = ex->previous;
    name_tree::id node = name_tree::root;
    size_t i = 0;
    while (i < parts.size() && i < ids.size() && ex->names.component(ids[i]) == parts[i])
        node = ids[i++];
    ids.resize(i);
    ex->known_dirs = std::min(ex->known_dirs, i);
    for (; i < parts.size(); i++) {
        node = ex->names.add(node, parts[i]);
        ids.push_back(node);
    }
    at->node = node;
    at->parent = ex->names.parent(node);
    at->base.assign(parts.back());
    join_parts(parts, &at->name);
    at->seen_before = (ex->names.flags(node) & name_tree::seen) != 0;
    ex->names.set(node, name_tree::seen);
}

// Split the stored name and place it. 0, or the refusal's result (reported).
int locate_name(extractor_state *ex, std::string_view stored, place_of *at) {
    const char *why = split_member_name(stored, &ex->parts);
    if (why != nullptr)
        return report(ex, stored, 2, {why});
    for (const std::string_view part : ex->parts) {
        if (part.size() > ex->limits.name_max) {
            join_parts(ex->parts, &at->name);
            ex->why = "a name component of " + std::to_string(part.size()) +
                      " bytes cannot be made (at most " + std::to_string(ex->limits.name_max) + ")";
            return report(ex, at->name, 2, {ex->why.c_str()});
        }
    }
    place_parts(ex, at);
    return 0;
}

// In a plan: the directories on the way to the entry, as the name tree holds
// them; missing ones are made. Leading ones already found to be directories
// stay so (a directory is never replaced), so each is looked at about once.
int plan_dir(extractor_state *ex, const place_of &at) {
    const std::vector<name_tree::id> &chain = ex->previous; // the entry's components
    for (size_t i = ex->known_dirs; i + 1 < chain.size(); i++) {
        const uint8_t f = ex->names.flags(chain[i]);
        if ((f & name_tree::symlink) != 0)
            return report(
                ex, at.name, 2,
                about("refusing to follow the symbolic link '", ex->names.path(chain[i]), "'"));
        if ((f & name_tree::file) != 0)
            return report(ex, at.name, 2,
                          about("'", ex->names.path(chain[i]), "' is not a directory"));
        ex->names.set(chain[i], name_tree::directory);
        ex->known_dirs = i + 1;
    }
    return 0;
}

// The first `end` directories on the way to the entry, just reached, marked
// as such (as a plan marks them), each about once.
void note_way(extractor_state *ex, size_t end) {
    const std::vector<name_tree::id> &chain = ex->previous;
    for (size_t i = ex->known_dirs; i < end; i++) {
        ex->names.clear(chain[i], name_tree::file | name_tree::symlink);
        ex->names.set(chain[i], name_tree::directory);
    }
    ex->known_dirs = std::max(ex->known_dirs, end);
}

// While holding: a component on the way that commit gives a non-directory
// is refused as the disk refuses it once that object is in place. The index
// of the first one commit makes a directory, or the chain's length.
int held_on_the_way(extractor_state *ex, const place_of &at, size_t *fresh) {
    const std::vector<name_tree::id> &chain = ex->previous; // the entry's components
    *fresh = chain.size();
    for (size_t i = 0; i + 1 < chain.size(); i++) {
        const uint8_t f = ex->names.flags(chain[i]);
        if ((f & name_tree::fresh) != 0 && *fresh == chain.size())
            *fresh = i;
        if ((f & name_tree::held) == 0 || (f & name_tree::directory) != 0)
            continue;
        if ((f & name_tree::symlink) != 0)
            return report(
                ex, at.name, 2,
                about("refusing to follow the symbolic link '", ex->names.path(chain[i]), "'"));
        return report(ex, at.name, 2, about("'", ex->names.path(chain[i]), "' is not a directory"));
    }
    return 0;
}

// While holding: the way to the entry as commit will meet it, nothing made.
// Directories missing on the way are marked for commit to make them (as a
// direct extraction makes them); beneath such a one nothing on disk is met,
// and the entry's `dir` is its nearest ancestor that stands. 0 or the result.
int locate_held_dir(extractor_state *ex, place_of *at) {
    const std::vector<name_tree::id> &chain = ex->previous;
    size_t fresh = 0;
    if (const int rc = held_on_the_way(ex, *at, &fresh); rc != 0)
        return rc;
    beneath_problem p;
    if (fresh == chain.size()) {
        at->dir = ex->dirs.reach(at->parent, false, &p);
        if (at->dir >= 0) {
            note_way(ex, fresh - 1);
            at->parent_fresh = false;
            return 0;
        }
        const auto missing = std::find(chain.begin(), chain.end(), p.at);
        if (p.code != ENOENT || missing == chain.end())
            return report(ex, at->name, 2, about(p.why, p.subject, p.why_end, p.error));
        fresh = (size_t)(missing - chain.begin());
    }
    note_way(ex, fresh);
    bool marked = false;
    for (size_t i = fresh; i + 1 < chain.size(); i++) {
        marked = marked || (ex->names.flags(chain[i]) & name_tree::fresh) == 0;
        ex->names.clear(chain[i], name_tree::file | name_tree::symlink);
        ex->names.set(chain[i], name_tree::directory | name_tree::held | name_tree::fresh);
    }
    if (marked) { // made at commit where a direct extraction makes them, whatever the entry
        held_object h;
        h.kind = held_object::implied;
        h.node = at->parent;
        ex->held.list.push_back(h);
    }
    at->dir = ex->dirs.reach(ex->names.parent(chain[fresh]), false, &p);
    if (at->dir < 0)
        return report(ex, at->name, 2, about(p.why, p.subject, p.why_end, p.error));
    at->parent_fresh = true;
    return 0;
}

// Reach the entry's parent, making missing directories. 0 or the result.
int locate_dir(extractor_state *ex, place_of *at) {
    if (ex->plan_only)
        return plan_dir(ex, *at);
    if (ex->holding) {
        if (const int rc = locate_held_dir(ex, at); rc != 0)
            return rc;
    } else {
        beneath_problem p;
        at->dir = ex->dirs.reach(at->parent, true, &p);
        if (at->dir < 0)
            return report(ex, at->name, 2, about(p.why, p.subject, p.why_end, p.error));
        note_way(ex, ex->previous.size() - 1);
    }
    if (ex->hook)
        ex->hook("parent reached");
    return 0;
}

int locate(extractor_state *ex, std::string_view stored, place_of *at) {
    const int rc = locate_name(ex, stored, at);
    return rc != 0 ? rc : locate_dir(ex, at);
}

// An entry not extracted because something stands at its name and the
// options keep it: 0 when skipped, otherwise reported. A kept non-directory
// is what later hard links to the name link to.
int kept(extractor_state *ex, const place_of &at, bool directory_there) {
    if (!directory_there)
        ex->names.set(at.node, name_tree::file);
    if (ex->options.existing == skorva_existing_skip)
        return 0;
    return report(ex, at.name, 2, {"not extracted: it exists and is kept"});
}

enum class stands : uint8_t { nothing, directory, other };

// What stands at the entry's name: on disk, or while holding what commit
// will have put there by the time it reaches this entry.
stands standing(extractor_state *ex, const place_of &at) {
    if (ex->holding) {
        const uint8_t f = ex->names.flags(at.node);
        if ((f & name_tree::held) != 0)
            return (f & name_tree::directory) != 0 ? stands::directory : stands::other;
        if (at.parent_fresh)
            return stands::nothing;
    }
    struct stat st;
    if (fstatat(at.dir, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return stands::nothing;
    return S_ISDIR(st.st_mode) ? stands::directory : stands::other;
}

// With keep or skip: what is already at the entry's name decides. -1 when
// nothing is (go on), otherwise the entry's result (reported when 2).
int existing(extractor_state *ex, const place_of &at, bool entry_is_directory) {
    if (ex->options.existing == skorva_existing_replace)
        return -1;
    bool directory_there;
    if (ex->plan_only) {
        const uint8_t f = ex->names.flags(at.node);
        if ((f & (name_tree::file | name_tree::directory)) == 0)
            return -1;
        directory_there = (f & name_tree::directory) != 0;
    } else {
        const stands there = standing(ex, at);
        if (there == stands::nothing)
            return -1;
        directory_there = there == stands::directory;
    }
    if (entry_is_directory && directory_there)
        return -1;
    return kept(ex, at, directory_there);
}

// The name tree after a non-directory was put at `n`.
void mark_made(extractor_state *ex, name_tree::id n, bool symlink) {
    ex->names.clear(n, name_tree::directory | name_tree::symlink);
    ex->names.set(n, symlink ? name_tree::file | name_tree::symlink : name_tree::file);
}

// In a plan: `n` no longer names the object it named, if any.
void plan_unname(extractor_state *ex, name_tree::id n) {
    planned_objects &o = ex->objects;
    const auto found = o.at.find(n);
    if (found == o.at.end())
        return;
    o.names[found->second]--;
    o.at.erase(found);
}

// In a plan: the object at `n`, counted from now on (objects are counted only
// once a hard link names them: most never are).
uint32_t plan_object(extractor_state *ex, name_tree::id n) {
    planned_objects &o = ex->objects;
    const auto [found, added] = o.at.try_emplace(n, (uint32_t)o.names.size());
    if (added)
        o.names.push_back(1);
    return found->second;
}

// In a plan: a non-directory put at `at` (another name of the object at
// `link_of` when that is not none), refused as extraction refuses it when a
// directory stands there.
int plan_place(extractor_state *ex, const place_of &at, name_tree::id link_of) {
    if ((ex->names.flags(at.node) & name_tree::directory) != 0)
        return report(ex, at.name, 2,
                      {"not extracted: a directory of that name exists and is kept"});
    bool symlink = false;
    if (link_of == name_tree::none) {
        plan_unname(ex, at.node);
    } else {
        symlink = (ex->names.flags(link_of) & name_tree::symlink) != 0;
        if (at.node != link_of) {
            const uint32_t object = plan_object(ex, link_of);
            plan_unname(ex, at.node);
            ex->objects.at.emplace(at.node, object);
            ex->objects.names[object]++;
        }
    }
    mark_made(ex, at.node, symlink);
    return 0;
}

// Make a temporary in `dir` with `make(name)`, trying fresh names while one
// is taken. The name is written to `name`; true when made.
template <class Make> bool make_temp(extractor_state *ex, char *name, Make make) {
    for (int tries = 0; tries < 100; tries++) {
        if (!ex->temps.next(name))
            return false;
        if (make(name) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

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

// Rename the finished temporary `tmp` in `from` (the entry's parent or a
// private directory) into place. The temporary is gone afterwards either way.
// `linked`: it may be another name of the file at `base`, which a rename then
// leaves in place.
int place(extractor_state *ex, const place_of &at, int from, const char *tmp, bool linked) {
    int rc;
    if (ex->options.existing == skorva_existing_replace) {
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
        if (err == EEXIST && ex->options.existing != skorva_existing_replace &&
            fstatat(at.dir, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            return kept(ex, at, false);
        if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
            return report(ex, at.name, 2,
                          {"not extracted: a directory of that name exists and is kept"});
        return report(ex, at.name, 2, with_errno("cannot put it in place", err));
    }
    if (linked)
        unlinkat(from, tmp, 0);
    mark_made(ex, at.node, false);
    return 0;
}

// Hold mode ------------------------------------------------------------------
//
// Nothing beneath the root changes before commit: objects wait in private
// directories, named by their temporaries, and directories (an entry's, or
// one a name implies) are only marked in the name tree. The name tree's
// `held` and `fresh` flags tell later entries what commit will have put at
// a name by then, so that each is refused or taken as a direct extraction
// would; commit then puts the entries in place in archive order through the
// direct extraction's own steps.

bool kept_directory_link(extractor_state *ex, const place_of &at);

// Add `h` to the entries held, and mark its name as commit will leave it.
int keep_held(extractor_state *ex, const held_object &h) {
    ex->held.list.push_back(h);
    mark_made(ex, h.node, h.symlink);
    ex->names.clear(h.node, name_tree::fresh);
    ex->names.set(h.node, name_tree::held);
    return 0;
}

// The finished object `tmp` in the private directory `dir`, held as the
// entry's at `at`. 0, or the result (reported, the object removed) when a
// directory will stand at the name: commit could not replace it.
int hold(extractor_state *ex, const place_of &at, int dir, const char *tmp) {
    if (standing(ex, at) == stands::directory) {
        unlinkat(dir, tmp, 0);
        return report(ex, at.name, 2,
                      {"not extracted: a directory of that name exists and is kept"});
    }
    held_object h;
    h.node = at.node;
    h.dir = dir;
    static_assert(sizeof h.temp >= 32);
    // A private name is under 32 bytes. Copied by its length: strncpy here
    // fails a Release build (-Wstringop-truncation).
    const size_t len = strnlen(tmp, sizeof h.temp - 1);
    memcpy(h.temp, tmp, len);
    h.temp[len] = '\0';
    return keep_held(ex, h);
}

// A directory entry, held: commit makes it (replacing a non-directory, as
// the options allow) or meets the directory there. 0 or the result.
int hold_directory(extractor_state *ex, const place_of &at, const entry_meta &meta) {
    const stands there = standing(ex, at);
    if (there == stands::other && (ex->names.flags(at.node) & name_tree::held) == 0 &&
        !at.parent_fresh) {
        struct stat st; // a link kept, as a direct extraction keeps it
        if (fstatat(at.dir, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode) && kept_directory_link(ex, at))
            return 0;
    }
    if (there == stands::other)
        if (const int rc = existing(ex, at, true); rc >= 0)
            return rc;
    held_object h;
    h.kind = held_object::directory;
    h.node = at.node;
    h.target = (name_tree::id)ex->held.directories.size();
    ex->held.directories.push_back(meta);
    ex->held.list.push_back(h);
    ex->names.clear(at.node, name_tree::file | name_tree::symlink);
    ex->names.set(at.node, name_tree::directory | name_tree::held);
    if (there != stands::directory)
        ex->names.set(at.node, name_tree::fresh);
    return 0;
}

// The entry's object, finished as `tmp` in `from`: held, or put in place.
int settle(extractor_state *ex, const place_of &at, int from, const char *tmp) {
    return ex->holding ? hold(ex, at, from, tmp) : place(ex, at, from, tmp, false);
}

entry_meta meta_of(const extractor_state *ex, const skorva_node &node) {
    return {node.uid.val,      node.gid.val, node.mtime.val, node.mode.val,
            node.filetype.tag, ex->next_ext, ex->next_nsec};
}

// The private directory for an object to be renamed into the entry's
// parent: a descriptor, or -1 with the failure reported in *rc.
int private_dir(extractor_state *ex, const place_of &at, int *rc) {
    const int dir = ex->privates.for_parent(ex->root_fd, at.dir, &ex->temps);
    if (dir < 0)
        *rc = report(ex, at.name, 2, with_errno("cannot make a private directory", errno));
    return dir;
}

// Make an object with `make(dir, name)` in a private directory, give it its
// owner, mode and time there, where no one else can reach, link or swap it,
// and rename it into place. `cannot` is the reason when it cannot be made,
// `denied` (when not null) the one for EPERM. 0 or the result (reported).
template <class Make>
int make_private(extractor_state *ex, const place_of &at, const skorva_node &node,
                 const char *cannot, const char *denied, Make make) {
    int rc = 0;
    const int dir = private_dir(ex, at, &rc);
    if (dir < 0)
        return rc;
    ex->temp.dir = dir;
    ex->temp.flags = 0;
    if (!make_temp(ex, ex->temp.name, [&](const char *t) { return make(dir, t); })) {
        if (errno == EPERM && denied != nullptr)
            return report(ex, at.name, 2, {denied});
        return report(ex, at.name, 2, with_errno(cannot, errno));
    }
    ex->temp.active.store(1);
    if (ex->hook)
        ex->hook("made");
    meta_problem mp;
    if (!set_metadata(-1, dir, ex->temp.name, meta_of(ex, node), ex->same_owner, &mp,
                      &ex->xattrs)) {
        unlinkat(dir, ex->temp.name, 0);
        ex->temp.active.store(0);
        return report(ex, at.name, 2, with_errno(mp.why, mp.error));
    }
    rc = settle(ex, at, dir, ex->temp.name);
    ex->temp.active.store(0);
    return rc;
}

// Kinds ----------------------------------------------------------------------

// A directory already at the entry's name is kept; its identity is taken
// from that status.
void note_directory(extractor_state *ex, const place_of &at, const entry_meta &meta,
                    const struct stat &st) {
    ex->names.clear(at.node, name_tree::file | name_tree::symlink);
    ex->names.set(at.node, name_tree::directory);
    ex->names.set_meta(at.node, {meta.uid, meta.gid, meta.mtime, meta.mode, (uint64_t)st.st_dev,
                                 (uint64_t)st.st_ino, st.st_uid, meta.ext, meta.nsec});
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
        return report(ex, at.name, 2, with_errno("cannot create directory", errno));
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
    return report(ex, at.name, 2, with_errno("cannot create directory", err));
}

// In a plan: a directory entry, which replaces a non-directory at its name
// (unless the options keep it) and keeps a directory.
int plan_directory(extractor_state *ex, const place_of &at) {
    if ((ex->names.flags(at.node) & name_tree::file) != 0) {
        if (const int rc = existing(ex, at, true); rc >= 0)
            return rc;
        plan_unname(ex, at.node);
    }
    ex->names.clear(at.node, name_tree::file | name_tree::symlink);
    ex->names.set(at.node, name_tree::directory);
    return 0;
}

// Whether the symbolic link at a directory entry's name is kept: asked
// for, not one the extractor made, and leading to a directory beneath the
// root. The link and that directory are left as they are.
bool kept_directory_link(extractor_state *ex, const place_of &at) {
    if ((ex->options.flags & skorva_extract_keep_directory_symlink) == 0 ||
        (ex->names.flags(at.node) & name_tree::symlink) != 0)
        return false;
    beneath_problem p;
    return ex->dirs.reach(at.node, false, &p) >= 0;
}

// The directory entry at `at`, its parent reached: a non-directory there
// replaced (as the options allow), a directory there kept. 0 or the result.
int directory_at(extractor_state *ex, const place_of &at, const entry_meta &meta) {
    const char *base = at.base.c_str();
    struct stat st;
    if (fstatat(at.dir, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            note_directory(ex, at, meta, st);
            return 0;
        }
        if (S_ISLNK(st.st_mode) && kept_directory_link(ex, at))
            return 0;
        if (const int rc = existing(ex, at, true); rc >= 0)
            return rc;
        if (unlinkat(at.dir, base, 0) != 0 && errno != ENOENT)
            return report(ex, at.name, 2, with_errno("cannot replace with a directory", errno));
    } else if (errno != ENOENT) {
        return report(ex, at.name, 2, with_errno("cannot create directory", errno));
    }
    if (ex->dirs.top_open())
        return make_new_directory(ex, at, meta);
    // No one else may write the parent, so no one can swap the name between
    // the mkdir and the status (and a rename across directories costs the
    // depth of the tree).
    const bool made = mkdirat(at.dir, base, 0700) == 0;
    if (!made && errno != EEXIST)
        return report(ex, at.name, 2, with_errno("cannot create directory", errno));
    if (fstatat(at.dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return report(ex, at.name, 2, with_errno("cannot create directory", errno));
    note_directory(ex, at, meta, st);
    if (made)
        ex->names.set(at.node, name_tree::made);
    return 0;
}

int make_directory(extractor_state *ex, const skorva_node &node) {
    place_of at;
    if (const int rc = locate(ex, name_of(node.name), &at); rc != 0)
        return rc;
    if (ex->plan_only)
        return plan_directory(ex, at);
    if (ex->holding)
        return hold_directory(ex, at, meta_of(ex, node));
    return directory_at(ex, at, meta_of(ex, node));
}

int make_symlink(extractor_state *ex, const skorva_node &node) {
    const std::string target(name_of(node.filetype.target));
    place_of at;
    if (const int rc = locate(ex, name_of(node.name), &at); rc != 0)
        return rc;
    if (target.find('\0') != std::string::npos)
        return report(ex, at.name, 2, {"refusing a link target that holds a NUL byte"});
    if (target.empty())
        return report(ex, at.name, 2, {"a symbolic link with an empty target cannot be made"});
    if (target.size() >= ex->limits.path_max) {
        ex->why = "a symbolic link target of " + std::to_string(target.size()) +
                  " bytes cannot be made (at most " + std::to_string(ex->limits.path_max - 1) + ")";
        return report(ex, at.name, 2, {ex->why.c_str()});
    }
    if (const int rc = existing(ex, at, false); rc >= 0)
        return rc;
    if (ex->plan_only) {
        const int rc = plan_place(ex, at, name_tree::none);
        if (rc == 0)
            ex->names.set(at.node, name_tree::symlink);
        return rc;
    }
    const int rc =
        make_private(ex, at, node, "cannot create symbolic link", nullptr,
                     [&](int dir, const char *t) { return symlinkat(target.c_str(), dir, t); });
    if (rc == 0) {
        ex->names.set(at.node, name_tree::symlink);
        if (ex->holding)
            ex->held.list.back().symlink = true;
    }
    return rc;
}

// In a plan: another name of the object at `t` (named by `parts`), refused as
// linkat refuses it once the object has as many names as the file system
// allows.
int plan_link(extractor_state *ex, const place_of &at, name_tree::id t,
              const std::vector<std::string_view> &parts) {
    const auto object = ex->objects.at.find(t);
    const uint64_t names = object == ex->objects.at.end() ? 1 : ex->objects.names[object->second];
    if (names >= ex->limits.link_max) {
        join_parts(parts, &ex->why);
        return report(ex, at.name, 2, about("cannot link to '", ex->why, "'", EMLINK));
    }
    return plan_place(ex, at, t);
}

// Make the entry at `at` another name of the object at `t`, through a
// temporary beside it. 0 or the result (reported).
int link_now(extractor_state *ex, const place_of &at, name_tree::id t) {
    beneath_problem p;
    const int from = ex->link_dirs.reach(ex->names.parent(t), false, &p);
    if (from < 0)
        return report(ex, at.name, 2, about(p.why, p.subject, p.why_end, p.error));
    const std::string from_base(ex->names.component(t));
    char tmp[sizeof ex->temp.name];
    if (!make_temp(ex, tmp,
                   [&](const char *n) { return linkat(from, from_base.c_str(), at.dir, n, 0); })) {
        const int err = errno;
        return report(ex, at.name, 2, about("cannot link to '", ex->names.path(t), "'", err));
    }
    const bool symlink = (ex->names.flags(t) & name_tree::symlink) != 0;
    const int rc = place(ex, at, at.dir, tmp, true);
    if (rc == 0 && symlink)
        ex->names.set(at.node, name_tree::symlink);
    return rc;
}

int make_hardlink(extractor_state *ex, const skorva_node &node) {
    place_of at;
    if (const int rc = locate(ex, name_of(node.name), &at); rc != 0)
        return rc;
    // Kept as the options ask, whatever it would link to.
    if (const int rc = existing(ex, at, false); rc >= 0)
        return rc;
    std::vector<std::string_view> parts;
    if (const char *why = split_member_name(name_of(node.filetype.target), &parts)) {
        ex->why = std::string("hard link target: ") + why;
        return report(ex, at.name, 2, {ex->why.c_str()});
    }
    name_tree::id t = name_tree::root;
    for (size_t i = 0; i < parts.size() && t != name_tree::none; i++)
        t = ex->names.find(t, parts[i]);
    std::string target; // the target's normalised name, for a report
    if (t == name_tree::none || (ex->names.flags(t) & name_tree::file) == 0) {
        join_parts(parts, &target);
        // A link to its own name was seen only as itself, unless it came before.
        const bool seen =
            t != name_tree::none &&
            (t == at.node ? at.seen_before : (ex->names.flags(t) & name_tree::seen) != 0);
        if (seen && (ex->names.flags(t) & name_tree::directory) != 0)
            return report(ex, at.name, 2,
                          about("refusing a hard link to '", target, "', which is a directory"));
        if (seen)
            return report(
                ex, at.name, 2,
                about("not extracted: its data is in '", target, "', which was not extracted"));
        return report(ex, at.name, 2,
                      about("refusing a hard link to '", target, "', which is no earlier entry"));
    }
    if (ex->plan_only)
        return plan_link(ex, at, t, parts);
    if (!ex->holding)
        return link_now(ex, at, t);
    // Made at commit, once its target is at its name.
    if (standing(ex, at) == stands::directory)
        return report(ex, at.name, 2,
                      {"not extracted: a directory of that name exists and is kept"});
    held_object h;
    h.kind = held_object::link;
    h.node = at.node;
    h.target = t;
    h.symlink = (ex->names.flags(t) & name_tree::symlink) != 0;
    return keep_held(ex, h);
}

int make_special(extractor_state *ex, const skorva_node &node) {
    place_of at;
    if (const int rc = locate_name(ex, name_of(node.name), &at); rc != 0)
        return rc;
    if ((ex->options.flags & skorva_extract_no_special) != 0)
        return report(ex, at.name, 0, {"skipped: devices and named pipes are not extracted"});
    if (const int rc = locate_dir(ex, &at); rc != 0)
        return rc;
    if (const int rc = existing(ex, at, false); rc >= 0)
        return rc;
    if (ex->plan_only)
        return plan_place(ex, at, name_tree::none);
    mode_t type = S_IFIFO;
    dev_t device = 0;
    if (node.filetype.tag != fifo) {
        type = node.filetype.tag == character ? S_IFCHR : S_IFBLK;
        device = makedev(node.filetype.dev.major.val, node.filetype.dev.minor.val);
    }
    const char *denied = type != S_IFIFO ? "not extracted: only root may create devices" : nullptr;
    return make_private(ex, at, node, "cannot create", denied, [&](int dir, const char *t) {
        return mknodat(dir, t, type | 0600, device);
    });
}

// Regular files: begin, write, end --------------------------------------------

// Where a file's temporary is made: beside its name, or while holding in the
// private directory where it waits. -1 with the failure reported in *rc.
int temp_dir(extractor_state *ex, const place_of &at, int *rc) {
    return ex->holding ? private_dir(ex, at, rc) : at.dir;
}

// Close and remove the open file's temporary.
void drop_file(extractor_state *ex) {
    extractor_state::open_file &f = ex->file;
    if (f.fd >= 0) {
        close(f.fd);
        f.fd = -1;
    }
    if (ex->temp.active.exchange(0) != 0) // an unnamed file has no name to remove
        unlinkat(ex->temp.dir, ex->temp.name, 0);
}

int fail_file(extractor_state *ex, int result, const reason &r) {
    drop_file(ex);
    ex->file.result = report(ex, ex->file.at.name, result, r);
    return result;
}

int begin_file(extractor_state *ex, const skorva_node &head, bool unchecked) {
    extractor_state::open_file &f = ex->file;
    f.open = true;
    f.unchecked = unchecked;
    f.result = 0;
    f.fd = -1;
    f.held = false;
    f.written = 0;
    f.len = head.filetype.file.len.val;
    f.cksum = head.filetype.file.cksum;
    f.meta = meta_of(ex, head);
    place_of &at = f.at;
    if (const int rc = locate(ex, name_of(head.name), &at); rc != 0)
        return f.result = rc;
    if (const int rc = existing(ex, at, false); rc >= 0) {
        f.result = rc == 0 ? -2 : rc; // -2: skipped, contents ignored
        return rc;
    }
    if (!unchecked && skorva_digest_start(&ex->digest, f.cksum.tag) == -1)
        return fail_file(ex, -1, {"not extracted: no memory for its digest"});
    if (ex->plan_only)
        return 0;
    f.held = f.len <= held_size;
    if (f.held) {
        ex->buffer.clear();
        return 0;
    }
    const int dir = temp_dir(ex, at, &f.result);
    if (dir < 0)
        return f.result;
    ex->temp.dir = dir;
    ex->temp.flags = 0;
    f.fd = make_temp_file(ex, dir);
    if (f.fd < 0)
        return fail_file(ex, 2, with_errno("cannot create", errno));
    ex->temp.active.store(1);
    f.writer.start(f.fd);
    return 0;
}

int write_file(extractor_state *ex, const void *data, size_t len) {
    extractor_state::open_file &f = ex->file;
    if (!f.open)
        return 2;
    if (f.result != 0)
        return f.result == -2 ? 0 : f.result;
    if (len > f.len - f.written)
        return fail_file(ex, 2, {"not extracted: more contents than its length"});
    if (!f.unchecked)
        skorva_digest_update(&ex->digest, data, len);
    if (ex->plan_only) {
        f.written += len;
        return 0;
    }
    if (f.held) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        ex->buffer.insert(ex->buffer.end(), bytes, bytes + len);
        f.written += len;
        return 0;
    }
    if (!f.writer.write(static_cast<const uint8_t *>(data), len))
        return fail_file(ex, 2, with_errno("write failed", errno));
    f.written += len;
    return 0;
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
        return report(ex, f.at.name, 2, with_errno("write failed", err));
    }
    return 0;
}

// Write the held contents into the new file `fd` (named `ex->temp.name` in
// its directory), then seal it. 0 or the result.
int write_and_close(extractor_state *ex, int fd) {
    extractor_state::open_file &f = ex->file;
    f.fd = fd;
    if (!write_all_at(fd, ex->buffer.data(), ex->buffer.size(), 0))
        return fail_file(ex, 2, with_errno("write failed", errno));
    return seal_file(ex);
}

// The open file's temporary, written and closed, put at the file's name.
int place_temporary(extractor_state *ex, const extractor_state::open_file &f) {
    const int rc = settle(ex, f.at, ex->temp.dir, ex->temp.name);
    ex->temp.active.store(0);
    return rc;
}

// After a file was made in its parent `dir`, whose identity `was` records
// where the extractor found it: true when that directory still stands at its
// place beneath the root (reached afresh, with the checks every entry meets).
// Only a directory on the way that someone else may write lets it move.
bool parent_stayed(extractor_state *ex, const place_of &at, const beneath::identity &was) {
    beneath_problem p;
    if (ex->dirs.reach(at.parent, false, &p) < 0)
        return false;
    return ex->dirs.top_identity() == was;
}

// The file `ino` made at `at.base` in `dir`, a directory that left the root
// meanwhile: removed (when it is still the one made) and reported.
int made_elsewhere(extractor_state *ex, const place_of &at, int dir, ino_t ino) {
    struct stat st;
    if (fstatat(dir, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == ino)
        unlinkat(dir, at.base.c_str(), 0);
    ex->names.clear(at.node, name_tree::file | name_tree::symlink);
    return report(ex, at.name, 2,
                  {"not extracted: its directory was moved away while the file was made"});
}

// Put the open entry's file `fd` (its contents written) in place with
// `put()`, which returns 0 or the result; then, when someone else could have
// moved its parent meanwhile, check that the parent stayed, or remove the
// file and report it.
template <class Put> int in_stayed_parent(extractor_state *ex, int fd, Put put) {
    const place_of &at = ex->file.at;
    if (ex->holding || !ex->dirs.movable()) // held objects reach their place afresh at commit
        return put();
    struct stat st;
    // The parent's own descriptor, which a fresh reach may close.
    const int parent = fstat(fd, &st) == 0 ? fcntl(at.dir, F_DUPFD_CLOEXEC, 0) : -1;
    if (parent < 0)
        return fail_file(ex, 2, with_errno("cannot create", errno));
    const beneath::identity was = ex->dirs.top_identity();
    int rc = put();
    if (rc == 0 && !parent_stayed(ex, at, was))
        rc = made_elsewhere(ex, at, parent, st.st_ino);
    close(parent);
    return rc;
}

// The sealed unnamed file `fd` of the open entry put at its name: linked
// there when it is free, otherwise linked under a temporary and renamed as
// any other object is (which keeps what stands there when the options say
// so). Closes `fd`. 0, the result, or -3 when unnamed files cannot be linked
// here (nothing done; the caller goes another way).
int link_into_place(extractor_state *ex, int fd) {
    const place_of &at = ex->file.at;
    if (link_unnamed(fd, at.dir, at.base.c_str()) == 0) {
        if (close(fd) != 0) {
            const int err = errno;
            unlinkat(at.dir, at.base.c_str(), 0);
            return report(ex, at.name, 2, with_errno("write failed", err));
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
        return report(ex, at.name, 2, with_errno("cannot put it in place", err));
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
        return report(ex, at.name, 2, with_errno("cannot put it in place", why));
    }
    return place_temporary(ex, ex->file);
}

// The checked contents of the open entry into a file no one can see before
// it is whole: an unnamed one in its directory, sealed there and linked into
// place; 0, the result, or -3 when unnamed files cannot be had (nothing
// left behind).
int write_unnamed(extractor_state *ex) {
    extractor_state::open_file &f = ex->file;
    const place_of &at = f.at;
    const int fd = make_unnamed(at.dir);
    if (fd < 0)
        return errno == EOPNOTSUPP ? -3 : fail_file(ex, 2, with_errno("cannot create", errno));
    f.fd = fd;
    if (!write_all_at(fd, ex->buffer.data(), ex->buffer.size(), 0))
        return fail_file(ex, 2, with_errno("write failed", errno));
    meta_problem mp;
    if (!set_metadata(fd, -1, nullptr, f.meta, ex->same_owner, &mp, &ex->xattrs))
        return fail_file(ex, 2, with_errno(mp.why, mp.error));
    if (ex->hook)
        ex->hook("made");
    return in_stayed_parent(ex, fd, [&] {
        f.fd = -1;
        return link_into_place(ex, fd);
    });
}

// A held file whose digest checked: made unnamed and linked into place where
// the file system allows, otherwise (and while holding) through a temporary
// that is renamed or held.
int write_held(extractor_state *ex) {
    extractor_state::open_file &f = ex->file;
    const place_of &at = f.at;
    if (!ex->holding)
        if (const int rc = write_unnamed(ex); rc != -3)
            return rc;
    int rc = 0;
    const int dir = temp_dir(ex, at, &rc);
    if (dir < 0)
        return rc;
    ex->temp.dir = dir;
    ex->temp.flags = 0;
    const int fd = make_temp_file(ex, dir);
    if (fd < 0)
        return fail_file(ex, 2, with_errno("cannot create", errno));
    ex->temp.active.store(1);
    f.fd = fd;
    return in_stayed_parent(ex, fd, [&] {
        if (const int rc = write_and_close(ex, fd); rc != 0)
            return rc;
        if (ex->hook)
            ex->hook("made");
        return place_temporary(ex, f);
    });
}

int end_file(extractor_state *ex, int verdict) {
    extractor_state::open_file &f = ex->file;
    if (!f.open)
        return 2;
    f.open = false;
    if (f.result != 0)
        return f.result == -2 ? 0 : f.result;
    // A plan's caller that gives the verdict need not hand the contents in.
    if (f.written != f.len && !(ex->plan_only && f.unchecked))
        return fail_file(ex, 1, {"not extracted: its contents were cut short"});
    if (verdict != 0 || (!f.unchecked && skorva_digest_check(&ex->digest, &f.cksum) != 0))
        return fail_file(ex, 1, {skorva_damaged_contents_reason()});
    if (ex->plan_only)
        return plan_place(ex, f.at, name_tree::none);
    if (f.held)
        return write_held(ex);
    if (!f.writer.finish())
        return fail_file(ex, 2, with_errno("write failed", errno));
    return in_stayed_parent(ex, f.fd, [&] {
        if (const int rc = seal_file(ex); rc != 0)
            return rc;
        if (ex->hook)
            ex->hook("made");
        return place_temporary(ex, f);
    });
}

int put(extractor_state *ex, const skorva_node &node) {
    switch (node.filetype.tag) {
    case directory:
        return make_directory(ex, node);
    case softlink:
        return make_symlink(ex, node);
    case hardlink:
        return make_hardlink(ex, node);
    case fifo:
    case character:
    case block:
        return make_special(ex, node);
    case regular: {
        const skorva_file &file = node.filetype.file;
        // A head, or an empty file without a buffer: a plan takes the
        // contents as sound.
        const bool head = ex->plan_only && file.data == nullptr;
        const int rc = begin_file(ex, node, head);
        if (rc != 0 || file.len.val == 0 || head)
            return end_file(ex, 0);
        if (file.data == nullptr) { // a head: its contents are not in the node
            fail_file(ex, 2, {"not extracted: its contents are not in the node"});
            return end_file(ex, 0);
        }
        write_file(ex, file.data, file.len.val);
        return end_file(ex, 0);
    }
    default: {
        place_of at;
        if (const int rc = locate_name(ex, name_of(node.name), &at); rc != 0)
            return rc;
        return report(ex, at.name, 2, {"not extracted: unknown kind"});
    }
    }
}

int finish(extractor_state *ex) {
    if (ex->plan_only)
        return 0;
    int last = 0;
    for (const name_tree::id dir : ex->names.pending_post_order()) {
        beneath_problem p;
        const int fd = ex->dirs.reach(dir, false, &p);
        if (fd < 0) {
            last = report(ex, ex->names.path(dir), 2, about(p.why, p.subject, p.why_end, p.error));
            continue;
        }
        name_tree::dir_meta m = ex->names.meta(dir);
        struct stat st;
        if (fstat(fd, &st) != 0 || (uint64_t)st.st_dev != m.dev || (uint64_t)st.st_ino != m.ino ||
            st.st_uid != m.owner) {
            last = report(ex, ex->names.path(dir), 2,
                          {"not given its owner, mode and time: it was replaced meanwhile"});
            continue;
        }
        meta_problem mp;
        if (!set_metadata(fd, -1, nullptr,
                          {m.uid, m.gid, m.mtime, m.mode, directory, m.ext, m.nsec}, ex->same_owner,
                          &mp, &ex->xattrs)) {
            last = report(ex, ex->names.path(dir), 2, with_errno(mp.why, mp.error));
        } else if (fstat(fd, &st) == 0 && st.st_uid != m.owner) {
            m.owner = st.st_uid; // given its stored owner: a later finish expects that one
            ex->names.set_meta(dir, m);
        }
        ex->dirs.refresh_top(); // its new mode may open it to others
    }
    ex->link_dirs.release(); // modes changed beneath what it holds
    return last;
}

void abandon(extractor_state *ex) {
    if (!ex->file.open)
        return;
    drop_file(ex);
    ex->file.open = false;
}

// Files detached from the extractor ------------------------------------------
//
// The extractor's thread places the entry and takes a slot (begin), one other
// thread writes, digests and closes it through the handle, and the
// extractor's thread ends it (end): reports, the name tree and what a rename
// must still do are that thread's alone. The handle's own descriptor of the
// parent keeps the place begin found for it.

struct detached_file {
    extractor_state *ex = nullptr;
    place_of at;  // at.dir is `dir`
    int dir = -1; // the parent, duplicated: the handle's own
    int fd = -1;  // a file not held: its temporary, open until closed; a held
                  // one: its unnamed file, sealed, when its name was taken
    unsigned slot = 0;
    bool held = false;           // small: made at its name only once its digest checks
    bool closed = false;         // by skorva_extract_file_close
    bool placed = false;         // made at its name when closed
    bool movable = false;        // someone else may move its parent away meanwhile
    beneath::identity parent_id; // its parent as begin found it
    ino_t ino = 0;               // the file made, when movable
    uint64_t len = 0;
    uint64_t written = 0;
    skorva_cksum cksum{};
    entry_meta meta{};
    skorva_digest digest{};
    sparse_writer writer;
    std::vector<uint8_t> buffer;
    int result = 0; // nonzero once failed: reported when ended
    reason failure;
};

detached_file *file_of(skorva_extract_file *f) {
    return reinterpret_cast<detached_file *>(f);
}

pending_temp &slot_of(const detached_file *f) {
    return f->ex->detached->slots[f->slot];
}

// On the file's thread: the temporary (or the unfinished file made at its
// name) goes, and the failure waits for the end.
int fail_detached(detached_file *f, int result, const reason &r) {
    pending_temp &slot = slot_of(f);
    if (f->fd >= 0) {
        close(f->fd);
        f->fd = -1;
    }
    if (slot.active.load() != 0) {
        unlinkat(slot.dir, slot.name, 0);
        slot.active.store(0);
    }
    if (f->result == 0) {
        f->result = result;
        f->failure = r;
    }
    return f->result;
}

detached_files &detached_of(extractor_state *ex) {
    if (!ex->detached) {
        ex->detached = std::make_unique<detached_files>();
        for (unsigned i = skorva_extract_files_max; i > 0; i--)
            ex->detached->free_slots.push_back(i - 1);
        ex->detached_seen.store(ex->detached.get());
    }
    return *ex->detached;
}

// Give the handle up: its slot, its descriptors, its digest.
void release_detached(detached_file *f) {
    detached_files &d = *f->ex->detached;
    if (f->fd >= 0)
        close(f->fd);
    slot_of(f).active.store(0);
    if (const auto it = d.open.find(f->at.node); it != d.open.end() && --it->second == 0)
        d.open.erase(it);
    d.count--;
    d.free_slots.push_back(f->slot);
    if (f->dir >= 0)
        close(f->dir);
    skorva_digest_deinit(&f->digest);
    delete f;
}

// Place the entry, take a slot, and for a file not held make its temporary.
// 0 with `f` ready for its contents (or f->held false and f->fd -1 when
// skipped: *skipped set), otherwise the result (reported).
int begin_detached(extractor_state *ex, const skorva_node &head, detached_file *f, bool *skipped) {
    detached_files &d = detached_of(ex);
    f->len = head.filetype.file.len.val;
    f->cksum = head.filetype.file.cksum;
    f->meta = meta_of(ex, head);
    place_of &at = f->at;
    if (const int rc = locate(ex, name_of(head.name), &at); rc != 0)
        return rc;
    if (const int rc = existing(ex, at, false); rc >= 0) {
        *skipped = rc == 0;
        return rc;
    }
    if (d.free_slots.empty())
        return report(ex, at.name, 2, {"not extracted: too many files in progress"});
    if (skorva_digest_start(&f->digest, f->cksum.tag) == -1)
        return report(ex, at.name, -1, {"not extracted: no memory for its digest"});
    f->dir = fcntl(at.dir, F_DUPFD_CLOEXEC, 0);
    if (f->dir < 0)
        return report(ex, at.name, 2, with_errno("cannot create", errno));
    at.dir = f->dir;
    f->movable = !ex->holding && ex->dirs.movable();
    f->parent_id = ex->dirs.top_identity();
    int rc = 0;
    const int dir = ex->holding ? private_dir(ex, at, &rc) : f->dir;
    if (dir < 0)
        return rc;
    f->slot = d.free_slots.back();
    pending_temp &slot = d.slots[f->slot];
    slot.active.store(0);
    slot.dir = dir;
    f->held = f->len <= held_size;
    if (f->held) {
        f->buffer.reserve((size_t)f->len);
    } else {
        if (!make_temp(ex, slot.name, [&](const char *t) {
                f->fd = openat(dir, t, file_flags, 0600);
                return f->fd >= 0 ? 0 : -1;
            }))
            return report(ex, at.name, 2, with_errno("cannot create", errno));
        slot.active.store(1);
        f->writer.start(f->fd);
    }
    d.free_slots.pop_back();
    d.open[at.node]++;
    d.count++;
    return 0;
}

int write_detached(detached_file *f, const void *data, size_t len) {
    if (f->result != 0 || f->closed)
        return f->result != 0 ? f->result : 2;
    if (len > f->len - f->written)
        return fail_detached(f, 2, {"not extracted: more contents than its length"});
    skorva_digest_update(&f->digest, data, len);
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (f->held)
        f->buffer.insert(f->buffer.end(), bytes, bytes + len);
    else if (!f->writer.write(bytes, len))
        return fail_detached(f, 2, with_errno("write failed", errno));
    f->written += len;
    return 0;
}

// The new file `fd` given the held contents. 0 or the result.
int fill_held(detached_file *f, int fd) {
    f->fd = fd;
    if (!write_all_at(fd, f->buffer.data(), f->buffer.size(), 0))
        return fail_detached(f, 2, with_errno("write failed", errno));
    return 0;
}

// Metadata on the open descriptor (and, where the parent may move away,
// the file's inode noted). 0 or the result.
int meta_detached(detached_file *f) {
    meta_problem mp;
    if (!set_metadata(f->fd, -1, nullptr, f->meta, f->ex->same_owner, &mp, &f->ex->xattrs))
        return fail_detached(f, 2, with_errno(mp.why, mp.error));
    struct stat st;
    if (f->movable) {
        if (fstat(f->fd, &st) != 0)
            return fail_detached(f, 2, with_errno("write failed", errno));
        f->ino = st.st_ino;
    }
    return 0;
}

// Metadata on the open descriptor, then close it. 0 or the result.
int seal_detached(detached_file *f) {
    if (const int rc = meta_detached(f); rc != 0)
        return rc;
    const int fd = f->fd;
    f->fd = -1;
    if (close(fd) != 0)
        return fail_detached(f, 2, with_errno("write failed", errno));
    return 0;
}

// A held file whose digest checked, made unnamed in its parent, sealed, and
// linked at its name when that is free. Otherwise it stays open and unnamed
// for the end to put in place (or, where unnamed files cannot be had, the
// end makes it). 0 or the result.
int link_detached(detached_file *f) {
    const int fd = make_unnamed(f->dir);
    if (fd < 0)
        return errno == EOPNOTSUPP ? 0 : fail_detached(f, 2, with_errno("cannot create", errno));
    if (const int rc = fill_held(f, fd); rc != 0)
        return rc;
    if (const int rc = meta_detached(f); rc != 0)
        return rc;
    if (f->ex->hook)
        f->ex->hook("made");
    const char *base = f->at.base.c_str();
    if (link_unnamed(fd, f->dir, base) != 0) {
        if (errno == EEXIST)
            return 0; // the end renames it into place, or keeps what is there
        if (errno != EOPNOTSUPP)
            return fail_detached(f, 2, with_errno("cannot put it in place", errno));
        close(fd);
        f->fd = -1;
        return 0;
    }
    f->fd = -1;
    f->placed = true;
    f->buffer = {};
    if (close(fd) != 0) {
        unlinkat(f->dir, base, 0);
        f->placed = false;
        return fail_detached(f, 2, with_errno("write failed", errno));
    }
    return 0;
}

int close_detached(detached_file *f) {
    if (f->closed)
        return f->result;
    f->closed = true;
    if (f->result != 0)
        return f->result;
    if (f->written != f->len)
        return fail_detached(f, 1, {"not extracted: its contents were cut short"});
    if (skorva_digest_check(&f->digest, &f->cksum) != 0)
        return fail_detached(f, 1, {"damaged entry: contents differ from their digest"});
    if (!f->held) {
        if (!f->writer.finish())
            return fail_detached(f, 2, with_errno("write failed", errno));
        return seal_detached(f); // the rename waits for the end
    }
    if (f->ex->holding)
        return 0; // the end makes it where it waits
    return link_detached(f);
}

// On the extractor's thread: the held file not yet at its name given a
// temporary in its slot's directory: the unnamed file linked there, or a new
// file made there with the contents. 0 or the result (reported).
int name_held(extractor_state *ex, detached_file *f) {
    pending_temp &slot = slot_of(f);
    if (f->fd >= 0) {
        if (!make_temp(ex, slot.name,
                       [&](const char *t) { return link_unnamed(f->fd, slot.dir, t); }))
            return report(ex, f->at.name, 2, with_errno("cannot put it in place", errno));
        slot.active.store(1);
        const int fd = f->fd;
        f->fd = -1;
        if (close(fd) != 0)
            return report(ex, f->at.name, fail_detached(f, 2, with_errno("write failed", errno)),
                          f->failure);
        return 0;
    }
    int fd = -1;
    if (!make_temp(ex, slot.name, [&](const char *t) {
            fd = openat(slot.dir, t, file_flags, 0600);
            return fd >= 0 ? 0 : -1;
        }))
        return report(ex, f->at.name, 2, with_errno("cannot create", errno));
    slot.active.store(1);
    if (fill_held(f, fd) != 0 || seal_detached(f) != 0)
        return report(ex, f->at.name, f->result, f->failure);
    return 0;
}

// On the extractor's thread: what is left of putting the file in place, and
// where its parent could have been moved away meanwhile, the check that it
// stayed.
int end_detached(extractor_state *ex, detached_file *f) {
    close_detached(f);
    if (f->result != 0)
        return report(ex, f->at.name, f->result, f->failure);
    if (!f->placed) {
        const bool unnamed = f->held && f->fd >= 0; // made, and met the hook, when closed
        if (f->held)
            if (const int rc = name_held(ex, f); rc != 0)
                return rc;
        if (!unnamed && ex->hook)
            ex->hook("made");
        pending_temp &slot = slot_of(f);
        const int rc = settle(ex, f->at, slot.dir, slot.name);
        slot.active.store(0);
        if (rc != 0)
            return rc;
    }
    if (f->movable && !parent_stayed(ex, f->at, f->parent_id))
        return made_elsewhere(ex, f->at, f->dir, f->ino);
    if (f->placed) // otherwise settling marked what it did
        mark_made(ex, f->at.node, false);
    return 0;
}

int waits(extractor_state *ex, const skorva_node &node) {
    if (!ex->detached || ex->detached->count == 0)
        return 0;
    if (node.filetype.tag == hardlink)
        return 1;
    detached_files &d = *ex->detached;
    if (split_member_name(name_of(node.name), &d.parts) != nullptr)
        return 0;
    name_tree::id n = name_tree::root;
    for (const std::string_view part : d.parts) {
        n = ex->names.find(n, part);
        if (n == name_tree::none)
            return 0;
        if (d.open.count(n) != 0)
            return 1;
    }
    return 0;
}

// Commit and discard ---------------------------------------------------------

// One held entry put at its name as a direct extraction puts it, its parent
// reached afresh beneath the root (missing directories made) with the checks
// every entry meets. 0 or the result (reported).
int commit_one(extractor_state *ex, const held_object &h, place_of *at) {
    beneath_problem p;
    if (h.kind == held_object::implied) { // an entry beneath reports a failure
        ex->dirs.reach(h.node, true, &p);
        return 0;
    }
    at->node = h.node;
    at->parent = ex->names.parent(h.node);
    at->base.assign(ex->names.component(h.node));
    at->name = ex->names.path(h.node);
    at->parent_fresh = false;
    at->dir = ex->dirs.reach(at->parent, true, &p);
    if (at->dir < 0) {
        if (h.kind == held_object::object)
            unlinkat(h.dir, h.temp, 0);
        return report(ex, at->name, 2, about(p.why, p.subject, p.why_end, p.error));
    }
    if (ex->hook)
        ex->hook("commit");
    switch (h.kind) {
    case held_object::link:
        return link_now(ex, *at, h.target);
    case held_object::directory:
        return directory_at(ex, *at, ex->held.directories[h.target]);
    case held_object::object:
    case held_object::implied:
        break;
    }
    const int rc = place(ex, *at, h.dir, h.temp, false);
    if (rc == 0 && h.symlink)
        ex->names.set(h.node, name_tree::symlink);
    return rc;
}

// After commit the disk, not the entries held, tells what stands at a name.
void forget_held(extractor_state *ex) {
    for (const held_object &h : ex->held.list) {
        name_tree::id n = h.node;
        ex->names.clear(n, name_tree::held | name_tree::fresh);
        if (h.kind == held_object::implied)
            for (; n != name_tree::root && (ex->names.flags(n) & name_tree::held) != 0;
                 n = ex->names.parent(n))
                ex->names.clear(n, name_tree::held | name_tree::fresh);
    }
}

int commit(extractor_state *ex) {
    ex->holding = false; // every step is the direct extraction's
    // A symbolic link is the extractor's own (never followed) from the moment
    // commit makes it, as in a direct extraction.
    for (const held_object &h : ex->held.list)
        if (h.kind == held_object::object || h.kind == held_object::link)
            ex->names.clear(h.node, name_tree::symlink);
    int last = 0;
    place_of at;
    for (const held_object &h : ex->held.list)
        if (const int rc = commit_one(ex, h, &at); rc != 0)
            last = rc;
    forget_held(ex);
    ex->held = held_objects{};
    ex->holding = true; // entries handed in later are held again
    return last;
}

// Nothing was made beneath the root but the private directories: what waits
// in them goes.
void discard(extractor_state *ex) {
    for (const held_object &h : ex->held.list)
        if (h.kind == held_object::object)
            unlinkat(h.dir, h.temp, 0);
    ex->held = held_objects{};
    ex->dirs.release();
    ex->link_dirs.release();
}

int out_of_memory(extractor_state *ex) {
    return report(ex, "", -1, {"not extracted: out of memory"});
}

// The private directories that extractions now gone left beneath the root
// are removed; one left there is reported (result 0) with why.
void sweep(extractor_state *ex) {
    if (ex->plan_only || ex->root_fd < 0)
        return;
    sweep_private(ex->root_fd,
                  [ex](const std::string &name, const char *why) { report(ex, name, 0, {why}); });
}

int adopt(int fd, const skorva_extract_options *options, skorva_extractor **out) {
    void *memory = malloc(sizeof(extractor_state));
    if (memory == nullptr) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    try {
        extractor_state *ex =
            new (memory) extractor_state(fd, options != nullptr ? *options : default_options);
        *out = handle_of(ex);
        try {
            sweep(ex);
        } catch (const std::bad_alloc &) {
            // What was left stays for a later extraction.
        }
    } catch (const std::bad_alloc &) {
        free(memory);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return 0;
}

// A limit of the file system that holds `dir`: `fallback` when it cannot be
// told, no limit when the system knows of none.
uint64_t limit_of(int dir, int name, uint64_t fallback) {
    errno = 0;
    const long value = fpathconf(dir, name);
    if (value > 0)
        return (uint64_t)value;
    return value == -1 && errno == 0 ? UINT64_MAX : fallback;
}

extract_limits limits_of(int dir) {
    extract_limits limits;
    if (dir >= 0) {
        limits.name_max = limit_of(dir, _PC_NAME_MAX, limits.name_max);
        limits.path_max = limit_of(dir, _PC_PATH_MAX, limits.path_max);
        limits.link_max = limit_of(dir, _PC_LINK_MAX, limits.link_max);
    }
    return limits;
}

} // namespace

extractor_state::extractor_state(int root, const skorva_extract_options &o)
    : options(o), root_fd(root), same_owner((o.flags & skorva_extract_same_owner) != 0),
      plan_only((o.flags & skorva_extract_plan_only) != 0),
      holding((o.flags & skorva_extract_hold) != 0 && !plan_only), limits(limits_of(root)),
      dirs(root, &names), link_dirs(root, &names) {
    if ((o.flags & skorva_extract_keep_directory_symlink) != 0 && !plan_only) {
        dirs.follow_directory_links();
        link_dirs.follow_directory_links();
    }
}

extractor_state::~extractor_state() {
    if (file.open)
        drop_file(this);
    privates.remove();
    dirs.release();
    link_dirs.release();
    skorva_digest_deinit(&digest);
    if (root_fd >= 0)
        close(root_fd);
}

int skorva_extractor_open(const char *path, const skorva_extract_options *options,
                          skorva_extractor **out) {
    if (out == nullptr)
        return 2;
    if (path == nullptr) {
        if (options == nullptr || (options->flags & skorva_extract_plan_only) == 0)
            return 2;
        return adopt(-1, options, out);
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 2;
    return adopt(fd, options, out);
}

int skorva_extractor_open_fd(int dirfd, const skorva_extract_options *options,
                             skorva_extractor **out) {
    if (out == nullptr)
        return 2;
    const int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return 2;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        errno = ENOTDIR;
        return 2;
    }
    return adopt(fd, options, out);
}

// Report the attributes that could not be set since the last call, each
// with its entry (status 1: the entry itself is in place).
static void report_xattr_failures(extractor_state *ex) {
    std::vector<xattr_restore::failure> failures;
    {
        std::lock_guard lock(ex->xattrs.mutex);
        failures.swap(ex->xattrs.failures);
    }
    for (const xattr_restore::failure &f : failures)
        report(ex, f.name, 1, about("cannot set extended attribute '", f.attr, "'", f.error));
}

int skorva_extractor_put(skorva_extractor *handle, const skorva_node *node) {
    if (handle == nullptr || node == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    abandon(ex);
    int rc;
    try {
        rc = put(ex, *node);
    } catch (const std::bad_alloc &) {
        abandon(ex);
        rc = out_of_memory(ex);
    }
    ex->next_ext.reset();
    ex->next_nsec = 0;
    report_xattr_failures(ex);
    return rc;
}

int skorva_extractor_set_xattrs(skorva_extractor *handle, bool restore,
                                const skorva_xattr_filter *filter) {
    if (handle == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    ex->xattrs.enabled = restore;
    ex->xattrs.filter = filter;
    ex->xattrs.privileged = geteuid() == 0;
    return 0;
}

int skorva_extractor_next_ext(skorva_extractor *handle, const skorva_ext *ext, const char *name,
                              size_t name_len) {
    if (handle == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    ex->next_ext.reset();
    ex->next_nsec = 0;
    if (ext == nullptr)
        return 0;
    ex->next_nsec = ext->nsec;
    if (ext->count == 0)
        return 0; // no attributes: nothing to keep beyond the nanoseconds
    try {
        auto copy = std::make_shared<entry_ext>();
        for (size_t i = 0; i < ext->count; i++)
            if (skorva_ext_add_xattr(&copy->data, ext->attrs[i].name, ext->attrs[i].value,
                                     ext->attrs[i].len) != 0)
                return -1;
        copy->name.resize(name_len);
        size_t len = 0;
        if (skorva_normalise_name(name, name_len, copy->name.data(), &len, nullptr) == 0)
            copy->name.resize(len);
        else
            copy->name.assign(name, name_len);
        ex->next_ext = std::move(copy);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

size_t skorva_extractor_xattrs_skipped(const skorva_extractor *handle) {
    return handle == nullptr
               ? 0
               : state_of(const_cast<skorva_extractor *>(handle))->xattrs.skipped.load();
}

static int begin(skorva_extractor *handle, const skorva_node *head, bool unchecked) {
    if (handle == nullptr || head == nullptr)
        return 2;
    if (head->filetype.tag != regular)
        return skorva_extractor_put(handle, head);
    extractor_state *ex = state_of(handle);
    abandon(ex);
    int rc;
    try {
        rc = begin_file(ex, *head, unchecked);
    } catch (const std::bad_alloc &) {
        drop_file(ex);
        ex->file.result = -1;
        rc = out_of_memory(ex);
    }
    ex->next_ext.reset();
    ex->next_nsec = 0;
    return rc;
}

int skorva_extractor_begin(skorva_extractor *handle, const skorva_node *head) {
    return begin(handle, head, false);
}

int skorva_extractor_begin_unchecked(skorva_extractor *handle, const skorva_node *head) {
    return begin(handle, head, true);
}

int skorva_extractor_write(skorva_extractor *handle, const void *data, size_t len) {
    if (handle == nullptr || (data == nullptr && len > 0))
        return 2;
    extractor_state *ex = state_of(handle);
    try {
        return write_file(ex, data, len);
    } catch (const std::bad_alloc &) {
        drop_file(ex);
        ex->file.result = -1;
        return out_of_memory(ex);
    }
}

int skorva_extractor_end_checked(skorva_extractor *handle, int verdict) {
    if (handle == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    int rc;
    try {
        rc = end_file(ex, verdict);
    } catch (const std::bad_alloc &) {
        drop_file(ex);
        rc = out_of_memory(ex);
    }
    report_xattr_failures(ex);
    return rc;
}

int skorva_extractor_end(skorva_extractor *handle) {
    return skorva_extractor_end_checked(handle, 0);
}

void skorva_extractor_abandon(skorva_extractor *handle) {
    if (handle != nullptr)
        abandon(state_of(handle));
}

void skorva_extractor_pass(skorva_extractor *handle, const skorva_node *node) {
    if (handle == nullptr || node == nullptr)
        return;
    extractor_state *ex = state_of(handle);
    ex->next_ext.reset();
    ex->next_nsec = 0;
    place_of at;
    try {
        if (split_member_name(name_of(node->name), &ex->parts) == nullptr)
            place_parts(ex, &at); // a refused name is not reported here
    } catch (const std::bad_alloc &) {
    }
}

int skorva_extractor_finish(skorva_extractor *handle) {
    if (handle == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    abandon(ex);
    int rc;
    try {
        rc = finish(ex);
    } catch (const std::bad_alloc &) {
        rc = out_of_memory(ex);
    }
    report_xattr_failures(ex);
    return rc;
}

int skorva_extractor_commit(skorva_extractor *handle) {
    if (handle == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    abandon(ex);
    try {
        return commit(ex);
    } catch (const std::bad_alloc &) {
        return out_of_memory(ex);
    }
}

void skorva_extractor_discard(skorva_extractor *handle) {
    if (handle == nullptr)
        return;
    extractor_state *ex = state_of(handle);
    abandon(ex);
    try {
        discard(ex);
    } catch (const std::bad_alloc &) {
        // What is left waits in the private directories.
    }
}

void skorva_extractor_close(skorva_extractor *handle) {
    if (handle == nullptr)
        return;
    extractor_state *ex = state_of(handle);
    ex->~extractor_state();
    free(ex);
}

int skorva_extractor_remove_temporary(skorva_extractor *handle) {
    if (handle == nullptr)
        return 0;
    extractor_state *ex = state_of(handle);
    skorva_extractor_remove_file_temporaries(handle);
    int rc = 0;
    if (ex->temp.active.load() != 0)
        rc = unlinkat(ex->temp.dir, ex->temp.name, ex->temp.flags);
    const int err = errno;
    ex->privates.remove();
    errno = err;
    return rc;
}

int skorva_extractor_waits(skorva_extractor *handle, const skorva_node *node) {
    if (handle == nullptr || node == nullptr)
        return 0;
    try {
        return waits(state_of(handle), *node);
    } catch (const std::bad_alloc &) {
        return 1; // waiting is always sound
    }
}

int skorva_extractor_begin_file(skorva_extractor *handle, const skorva_node *head,
                                skorva_extract_file **out) {
    if (out != nullptr)
        *out = nullptr;
    if (handle == nullptr || head == nullptr || out == nullptr || head->filetype.tag != regular)
        return 2;
    extractor_state *ex = state_of(handle);
    if (ex->plan_only)
        return 2;
    abandon(ex);
    struct next_ext_spent {
        extractor_state *ex;
        ~next_ext_spent() {
            ex->next_ext.reset();
            ex->next_nsec = 0;
        }
    } spent{ex};
    detached_file *f = nullptr;
    try {
        f = new detached_file;
        f->ex = ex;
        bool skipped = false;
        const int rc = begin_detached(ex, *head, f, &skipped);
        if (rc == 0 && !skipped) {
            *out = reinterpret_cast<skorva_extract_file *>(f);
            return 0;
        }
        if (f->fd >= 0) {
            close(f->fd);
            unlinkat(ex->detached->slots[f->slot].dir, ex->detached->slots[f->slot].name, 0);
        }
        if (f->dir >= 0)
            close(f->dir);
        skorva_digest_deinit(&f->digest);
        delete f;
        return rc;
    } catch (const std::bad_alloc &) {
        if (f != nullptr) {
            if (f->dir >= 0)
                close(f->dir);
            skorva_digest_deinit(&f->digest);
            delete f;
        }
        return out_of_memory(ex);
    }
}

int skorva_extract_file_write(skorva_extract_file *file, const void *data, size_t len) {
    if (file == nullptr || (data == nullptr && len > 0))
        return 2;
    detached_file *f = file_of(file);
    try {
        return write_detached(f, data, len);
    } catch (const std::bad_alloc &) {
        return fail_detached(f, -1, {"not extracted: out of memory"});
    }
}

int skorva_extract_file_close(skorva_extract_file *file) {
    if (file == nullptr)
        return 2;
    return close_detached(file_of(file));
}

int skorva_extractor_end_file(skorva_extractor *handle, skorva_extract_file *file) {
    if (handle == nullptr || file == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    detached_file *f = file_of(file);
    int rc;
    try {
        rc = end_detached(ex, f);
    } catch (const std::bad_alloc &) {
        fail_detached(f, -1, {"not extracted: out of memory"});
        rc = out_of_memory(ex);
    }
    release_detached(f);
    report_xattr_failures(ex);
    return rc;
}

void skorva_extractor_drop_file(skorva_extractor *handle, skorva_extract_file *file) {
    if (handle == nullptr || file == nullptr)
        return;
    detached_file *f = file_of(file);
    if (f->placed) // whole and sound already: it stays
        mark_made(state_of(handle), f->at.node, false);
    else
        fail_detached(f, 2, {""});
    release_detached(f);
}

void skorva_extractor_remove_file_temporaries(skorva_extractor *handle) {
    if (handle == nullptr)
        return;
    detached_files *d = state_of(handle)->detached_seen.load();
    if (d == nullptr)
        return;
    const int err = errno;
    for (pending_temp &slot : d->slots)
        if (slot.active.exchange(0) != 0)
            unlinkat(slot.dir, slot.name, 0);
    errno = err;
}
