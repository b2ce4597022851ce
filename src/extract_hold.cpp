// The hold: nothing beneath the root changes before commit. Objects are made
// as on the disk but wait in private directories, named by their
// temporaries, and directories (an entry's, or one a name implies) are only
// marked in the name tree. The name tree's `held` and `fresh` flags tell
// later entries what commit will have put at a name by then, so that each is
// refused or taken as on the disk; commit then puts the entries in place in
// archive order through the disk's own steps.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "extract_reasons.h"
#include "extract_target.h"

namespace r = extract_reason;

// A component on the way that commit gives a non-directory is refused as
// the disk refuses it once that object is in place. The index of the first
// one commit makes a directory, or the chain's length, in *fresh.
int hold_target::held_on_the_way(const place_of &at, size_t *fresh) {
    const std::vector<name_tree::id> &chain = ex_->previous; // the entry's components
    *fresh = chain.size();
    for (size_t i = 0; i + 1 < chain.size(); i++) {
        const uint8_t f = ex_->names.flags(chain[i]);
        if ((f & name_tree::fresh) != 0 && *fresh == chain.size())
            *fresh = i;
        if ((f & name_tree::held) != 0 && (f & name_tree::directory) == 0)
            return refuse_on_the_way(ex_, at, chain[i]);
    }
    return 0;
}

// The way to the entry as commit will meet it, nothing made. Directories
// missing on the way are marked for commit to make them (as the disk makes
// them); beneath such a one nothing on disk is met, and the entry's `dir`
// is its nearest ancestor that stands.
int hold_target::reach(place_of *at) {
    const std::vector<name_tree::id> &chain = ex_->previous;
    size_t fresh = 0;
    if (const int rc = held_on_the_way(*at, &fresh); rc != 0)
        return rc;
    beneath_problem p;
    if (fresh == chain.size()) {
        at->dir = ex_->dirs.reach(at->parent, false, &p);
        if (at->dir >= 0) {
            note_way(ex_, fresh - 1);
            at->parent_fresh = false;
            if (ex_->hook)
                ex_->hook("parent reached");
            return 0;
        }
        const auto missing = std::find(chain.begin(), chain.end(), p.at);
        if (p.code != ENOENT || missing == chain.end())
            return report(ex_, at->name, 2, about(p));
        fresh = (size_t)(missing - chain.begin());
    }
    note_way(ex_, fresh);
    bool marked = false;
    for (size_t i = fresh; i + 1 < chain.size(); i++) {
        marked = marked || (ex_->names.flags(chain[i]) & name_tree::fresh) == 0;
        ex_->names.clear(chain[i], name_tree::file | name_tree::symlink);
        ex_->names.set(chain[i], name_tree::directory | name_tree::held | name_tree::fresh);
    }
    if (marked) { // made at commit where the disk makes them, whatever the entry
        held_object h;
        h.kind = held_object::implied;
        h.node = at->parent;
        held_.list.push_back(h);
    }
    at->dir = ex_->dirs.reach(ex_->names.parent(chain[fresh]), false, &p);
    if (at->dir < 0)
        return report(ex_, at->name, 2, about(p));
    at->parent_fresh = true;
    if (ex_->hook)
        ex_->hook("parent reached");
    return 0;
}

// What commit will have put at the entry's name by the time it reaches it.
stands hold_target::standing(const place_of &at) {
    const uint8_t f = ex_->names.flags(at.node);
    if ((f & name_tree::held) != 0)
        return (f & name_tree::directory) != 0 ? stands::directory : stands::other;
    if (at.parent_fresh)
        return stands::nothing;
    return disk_target::standing(at);
}

// Add `h` to the entries held, and mark its name as commit will leave it.
int hold_target::keep_held(const held_object &h) {
    held_.list.push_back(h);
    mark_made(ex_, h.node, h.symlink);
    ex_->names.clear(h.node, name_tree::fresh);
    ex_->names.set(h.node, name_tree::held);
    return 0;
}

// The finished object `tmp` in the private directory `dir`, held as the
// entry's. Refused (the object removed) when a directory will stand at the
// name: commit could not replace it.
int hold_target::settle(const place_of &at, int dir, const char *tmp) {
    if (standing(at) == stands::directory) {
        unlinkat(dir, tmp, 0);
        return report(ex_, at.name, 2, {r::directory_kept});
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
    return keep_held(h);
}

int hold_target::temp_dir(const place_of &at, int *rc) {
    return private_dir(ex_, at, rc);
}

// A directory entry, held: commit makes it (replacing a non-directory, as
// the options allow) or meets the directory there.
int hold_target::directory(const place_of &at, const entry_meta &meta) {
    const stands there = standing(at);
    if (there == stands::other && (ex_->names.flags(at.node) & name_tree::held) == 0 &&
        !at.parent_fresh) {
        struct stat st; // a link kept, as the disk keeps it
        if (fstatat(at.dir, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode) && kept_directory_link(ex_, at))
            return 0;
    }
    if (there == stands::other)
        if (const int rc = existing(ex_, at, true); rc >= 0)
            return rc;
    held_object h;
    h.kind = held_object::directory;
    h.node = at.node;
    h.target = (name_tree::id)held_.directories.size();
    held_.directories.push_back(meta);
    held_.list.push_back(h);
    ex_->names.clear(at.node, name_tree::file | name_tree::symlink);
    ex_->names.set(at.node, name_tree::directory | name_tree::held);
    if (there != stands::directory)
        ex_->names.set(at.node, name_tree::fresh);
    return 0;
}

int hold_target::object(const place_of &at, const skorva_node &node, const new_object &what) {
    const int rc = disk_target::object(at, node, what);
    if (rc == 0 && what.link_target != nullptr)
        held_.list.back().symlink = true;
    return rc;
}

// Made at commit, once its target is at its name.
int hold_target::link(const place_of &at, name_tree::id t) {
    if (standing(at) == stands::directory)
        return report(ex_, at.name, 2, {r::directory_kept});
    held_object h;
    h.kind = held_object::link;
    h.node = at.node;
    h.target = t;
    h.symlink = (ex_->names.flags(t) & name_tree::symlink) != 0;
    return keep_held(h);
}

// Commit and discard ---------------------------------------------------------

namespace {

// One held entry put at its name as the disk puts it, its parent reached
// afresh beneath the root (missing directories made) with the checks every
// entry meets. 0 or the result (reported).
int commit_one(extractor_state *ex, disk_target &disk, const held_objects &held,
               const held_object &h, place_of *at) {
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
        return report(ex, at->name, 2, about(p));
    }
    if (ex->hook)
        ex->hook("commit");
    switch (h.kind) {
    case held_object::link:
        return disk.link(*at, h.target);
    case held_object::directory:
        return disk.directory(*at, held.directories[h.target]);
    case held_object::object:
    case held_object::implied:
        break;
    }
    const int rc = disk.place(*at, h.dir, h.temp, false);
    if (rc == 0 && h.symlink)
        ex->names.set(h.node, name_tree::symlink);
    return rc;
}

// After commit the disk, not the entries held, tells what stands at a name.
void forget_held(extractor_state *ex, const held_objects &held) {
    for (const held_object &h : held.list) {
        name_tree::id n = h.node;
        ex->names.clear(n, name_tree::held | name_tree::fresh);
        if (h.kind == held_object::implied)
            for (; n != name_tree::root && (ex->names.flags(n) & name_tree::held) != 0;
                 n = ex->names.parent(n))
                ex->names.clear(n, name_tree::held | name_tree::fresh);
    }
}

} // namespace

int hold_target::commit() {
    disk_target disk(ex_);
    ex_->target = &disk; // every step is the disk's
    // A symbolic link is the extractor's own (never followed) from the moment
    // commit makes it, as on the disk.
    for (const held_object &h : held_.list)
        if (h.kind == held_object::object || h.kind == held_object::link)
            ex_->names.clear(h.node, name_tree::symlink);
    int last = 0;
    place_of at;
    for (const held_object &h : held_.list)
        if (const int rc = commit_one(ex_, disk, held_, h, &at); rc != 0)
            last = rc;
    forget_held(ex_, held_);
    held_ = held_objects{};
    ex_->target = this; // entries handed in later are held again
    return last;
}

// Nothing was made beneath the root but the private directories: what waits
// in them goes.
void hold_target::discard() {
    for (const held_object &h : held_.list)
        if (h.kind == held_object::object)
            unlinkat(h.dir, h.temp, 0);
    held_ = held_objects{};
    ex_->dirs.release();
    ex_->link_dirs.release();
}
