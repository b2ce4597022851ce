// The plan: nothing touches the disk. Every entry meets the rules it would
// meet extracted into an empty directory; where the disk would be asked, the
// name tree answers as a directory that held nothing before the extraction
// would: what stands at a name, and whether it is a directory, a symbolic
// link or another object (and for hard links, how many names that object
// has).
#include "extract_reasons.h"
#include "extract_target.h"

namespace r = extract_reason;

// The directories on the way to the entry, as the name tree holds them;
// missing ones are made. Leading ones already found to be directories stay
// so (a directory is never replaced), so each is looked at about once.
int plan_target::reach(place_of *at) {
    const std::vector<name_tree::id> &chain = ex_->previous; // the entry's components
    for (size_t i = ex_->known_dirs; i + 1 < chain.size(); i++) {
        if ((ex_->names.flags(chain[i]) & (name_tree::symlink | name_tree::file)) != 0)
            return refuse_on_the_way(ex_, *at, chain[i]);
        ex_->names.set(chain[i], name_tree::directory);
        ex_->known_dirs = i + 1;
    }
    return 0;
}

stands plan_target::standing(const place_of &at) {
    const uint8_t f = ex_->names.flags(at.node);
    if ((f & name_tree::directory) != 0)
        return stands::directory;
    return (f & name_tree::file) != 0 ? stands::other : stands::nothing;
}

// `n` no longer names the object it named, if any.
void plan_target::unname(name_tree::id n) {
    const auto found = objects_.at.find(n);
    if (found == objects_.at.end())
        return;
    objects_.names[found->second]--;
    objects_.at.erase(found);
}

// The object at `n`, counted from now on (objects are counted only once a
// hard link names them: most never are).
uint32_t plan_target::object_at(name_tree::id n) {
    const auto [found, added] = objects_.at.try_emplace(n, (uint32_t)objects_.names.size());
    if (added)
        objects_.names.push_back(1);
    return found->second;
}

// A non-directory put at `at` (another name of the object at `link_of` when
// that is not none), refused as the disk refuses it when a directory stands
// there.
int plan_target::put(const place_of &at, name_tree::id link_of) {
    if ((ex_->names.flags(at.node) & name_tree::directory) != 0)
        return report(ex_, at.name, 2, {r::directory_kept});
    bool symlink = false;
    if (link_of == name_tree::none) {
        unname(at.node);
    } else {
        symlink = (ex_->names.flags(link_of) & name_tree::symlink) != 0;
        if (at.node != link_of) {
            const uint32_t object = object_at(link_of);
            unname(at.node);
            objects_.at.emplace(at.node, object);
            objects_.names[object]++;
        }
    }
    mark_made(ex_, at.node, symlink);
    return 0;
}

// A directory entry replaces a non-directory at its name (unless the
// options keep it) and keeps a directory.
int plan_target::directory(const place_of &at, const entry_meta &) {
    if ((ex_->names.flags(at.node) & name_tree::file) != 0) {
        if (const int rc = existing(ex_, at, true); rc >= 0)
            return rc;
        unname(at.node);
    }
    ex_->names.clear(at.node, name_tree::file | name_tree::symlink);
    ex_->names.set(at.node, name_tree::directory);
    return 0;
}

int plan_target::object(const place_of &at, const skorva_node &, const new_object &what) {
    const int rc = put(at, name_tree::none);
    if (rc == 0 && what.link_target != nullptr)
        ex_->names.set(at.node, name_tree::symlink);
    return rc;
}

// Another name of the object at `t`, refused as linkat refuses it once the
// object has as many names as the file system allows.
int plan_target::link(const place_of &at, name_tree::id t) {
    const auto object = objects_.at.find(t);
    const uint64_t names = object == objects_.at.end() ? 1 : objects_.names[object->second];
    if (names >= ex_->limits.link_max)
        return report(ex_, at.name, 2, about(r::cannot_link, ex_->names.path(t), "'", EMLINK));
    return put(at, t);
}

int plan_target::begin_contents(extractor_state::open_file &) {
    return 0;
}

int plan_target::add_contents(extractor_state::open_file &, const uint8_t *, size_t) {
    return 0; // digested only
}

int plan_target::end_contents(extractor_state::open_file &f) {
    return put(f.at, name_tree::none);
}

int plan_target::fix_up(name_tree::id) {
    return 0; // a plan notes no directory to fix up
}
