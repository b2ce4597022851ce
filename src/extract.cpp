// The extractor's rules, which every target shares (extract_target.h): an
// entry's name is split and placed in the name tree, its parent reached
// through the target, what stands at its name decides (kept, replaced,
// refused), a hard link is resolved to an earlier entry, and the directories
// of the fix-up list get their metadata at finish, children first. Then the
// calls of extract.h, which catch what no memory ends.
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

#include "extract_private.h"
#include "extract_reasons.h"
#include "extract_target.h"
#include "format.h"
#include "io.h"

// Hands out the same text that end_file reports for a bad verdict or digest, so a caller can
// recognise that reason.
const char *skorva_damaged_contents_reason() {
    return extract_reason::damaged_contents;
}

// Returns `result` unchanged, so a caller reports and returns in one statement, with or without a
// sink. The sink gets borrowed pointers, with lengths for the name and subject; some point into
// buffers such as ex->why that a later entry overwrites, so it must copy what it wants to keep.
int report(extractor_state *ex, std::string_view name, int result, const reason &r) {
    if (ex->options.sink != nullptr) {
        const skorva_extract_report rep{name.data(), name.size(), result,        r.error,
                                        r.why,       r.subject,   r.subject_len, r.why_end};
        ex->options.sink(&rep, ex->options.context);
    }
    return result;
}

// The result is 0 without a report under skorva_existing_skip, otherwise 2 with one. Since 0 also
// means "finished, nothing to make", callers of existing() test for rc >= 0, not rc != 0.
int kept(extractor_state *ex, const place_of &at, bool directory_there) {
    // A kept non-directory is what later hard links to the name link to.
    if (!directory_there)
        ex->names.set(at.node, name_tree::file);
    if (ex->options.existing == skorva_existing_skip)
        return 0;
    return report(ex, at.name, 2, {extract_reason::kept});
}

// Returns -1 to go on with the entry, or the final result when what stands there is kept. With
// skorva_existing_replace the target is not even asked. A directory entry over a directory goes on
// too, as nothing has to give way.
int existing(extractor_state *ex, const place_of &at, bool entry_is_directory) {
    if (ex->options.existing == skorva_existing_replace)
        return -1;
    const stands there = ex->target->standing(at);
    if (there == stands::nothing || (entry_is_directory && there == stands::directory))
        return -1;
    return kept(ex, at, there == stands::directory);
}

// `n` is the component that blocks the way. Its symlink flag, which mark_made sets for links the
// extractor made, picks the wording; the result is 2 either way.
int refuse_on_the_way(extractor_state *ex, const place_of &at, name_tree::id n) {
    const extract_reason::on_the_way &r = (ex->names.flags(n) & name_tree::symlink) != 0
                                              ? extract_reason::symlink_on_the_way
                                              : extract_reason::not_a_directory;
    return report(ex, at.name, 2, about(r.why, ex->names.path(n), r.why_end));
}

bool kept_directory_link(extractor_state *ex, const place_of &at) {
    // Asked for, not one the extractor made, and leading to a directory
    // beneath the root: the link and that directory are left as they are.
    if ((ex->options.flags & skorva_extract_keep_directory_symlink) == 0 ||
        (ex->names.flags(at.node) & name_tree::symlink) != 0)
        return false;
    // Only whether the reach succeeds counts; the problem it fills in is dropped.
    beneath_problem p;
    return ex->dirs.reach(at.node, false, &p) >= 0;
}

// Clears the old kind first, because a later entry may replace an earlier one of the same name,
// and a stale flag would mislead link_target and refuse_on_the_way. A symlink also gets the file
// flag, so a later hard link may name it. The seen flag is left alone.
void mark_made(extractor_state *ex, name_tree::id n, bool symlink) {
    ex->names.clear(n, name_tree::directory | name_tree::symlink);
    ex->names.set(n, symlink ? name_tree::file | name_tree::symlink : name_tree::file);
}

// Marks components of the last placed name as directories, up to but not including `end`, which
// must not exceed the size of ex->previous. The first known_dirs were marked before and are passed
// over: for a/b/c with known_dirs 1 and end 2, only b is marked and known_dirs becomes 2. A
// smaller `end` never lowers the count.
void note_way(extractor_state *ex, size_t end) {
    const std::vector<name_tree::id> &chain = ex->previous;
    for (size_t i = ex->known_dirs; i < end; i++) {
        ex->names.clear(chain[i], name_tree::file | name_tree::symlink);
        ex->names.set(chain[i], name_tree::directory);
    }
    ex->known_dirs = std::max(ex->known_dirs, end);
}

// Picks up the pending attributes and nanoseconds as well as the node's fields, so it has to run
// before next_ext_spent clears them.
entry_meta meta_of(const extractor_state *ex, const skorva_node &node) {
    return {node.uid.val,      node.gid.val, node.mtime.val, node.mode.val,
            node.filetype.tag, ex->next_ext, ex->next_nsec};
}

// A view into the node's memory, not a copy, valid only as long as that memory. The stored length
// sets its end, so a NUL inside the bytes stays visible to later checks.
std::string_view name_of(const skorva_filename &f) {
    return {f.name == nullptr ? "" : f.name, f.len.val};
}

namespace {

constexpr skorva_extract_options default_options{0, skorva_existing_replace, nullptr, nullptr};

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
    // ex->parts must hold at least one component, since parts.back() is used below.
    const std::vector<std::string_view> &parts = ex->parts;
    std::vector<name_tree::id> &ids = ex->previous;
    name_tree::id node = name_tree::root;
    size_t i = 0;
    // After a/b/c, the name a/b/d matches two ids: the loop stops with i at 2 and `node` at b, the
    // list is cut to those two, and only d is looked up or added.
    while (i < parts.size() && i < ids.size() && ex->names.component(ids[i]) == parts[i])
        node = ids[i++];
    ids.resize(i);
    // Directories confirmed below the point where the names part belong to the previous entry.
    // Leaving the count higher would make note_way skip components of this name.
    ex->known_dirs = std::min(ex->known_dirs, i);
    for (; i < parts.size(); i++) {
        node = ex->names.add(node, parts[i]);
        ids.push_back(node);
    }
    at->node = node;
    at->parent = ex->names.parent(node);
    at->base.assign(parts.back());
    join_parts(parts, &at->name);
    // Read before the flag is set on the next line; afterwards an earlier entry of this name could
    // not be told from this one, which link_target needs for a link to its own name.
    at->seen_before = (ex->names.flags(node) & name_tree::seen) != 0;
    ex->names.set(node, name_tree::seen);
}

// Split the stored name and place it. 0, or the refusal's result (reported).
int locate_name(extractor_state *ex, std::string_view stored, place_of *at) {
    const char *why = split_member_name(stored, &ex->parts);
    if (why != nullptr)
        return report(ex, stored, 2, {why});
    // All components are checked before place_parts runs, so a name refused here adds no nodes and
    // is not marked as seen.
    for (const std::string_view part : ex->parts) {
        if (part.size() > ex->limits.name_max) {
            join_parts(ex->parts, &at->name);
            // A reason carries only a pointer, so the built text is kept in ex->why rather than in
            // a temporary. With a limit of 255, a component of 300 bytes gives "a name component
            // of 300 bytes cannot be made (at most 255)".
            ex->why = "a name component of " + std::to_string(part.size()) +
                      " bytes cannot be made (at most " + std::to_string(ex->limits.name_max) + ")";
            return report(ex, at->name, 2, {ex->why.c_str()});
        }
    }
    place_parts(ex, at);
    return 0;
}

} // namespace

// Places the name, then has the target reach its parent. The two halves are separate so that
// make_special can stop between them and skorva_extractor_pass can place a name without touching
// the target.
int locate(extractor_state *ex, std::string_view stored, place_of *at) {
    const int rc = locate_name(ex, stored, at);
    return rc != 0 ? rc : ex->target->reach(at);
}

namespace {

// Kinds ----------------------------------------------------------------------

int make_directory(extractor_state *ex, const skorva_node &node) {
    place_of at;
    if (const int rc = locate(ex, name_of(node.name), &at); rc != 0)
        return rc;
    // Unlike the other kinds, no existing() call comes first: what to do about something already
    // at the name is left to the target.
    return ex->target->directory(at, meta_of(ex, node));
}

int make_symlink(extractor_state *ex, const skorva_node &node) {
    // Copied to get a terminating NUL for link_target below; the stored bytes are delimited by
    // their length alone.
    const std::string target(name_of(node.filetype.target));
    place_of at;
    if (const int rc = locate(ex, name_of(node.name), &at); rc != 0)
        return rc;
    // A C string ends at the first NUL, so a stored target of "a", NUL, "b" would otherwise
    // silently become a link to "a".
    if (target.find('\0') != std::string::npos)
        return report(ex, at.name, 2, {extract_reason::target_nul});
    if (target.empty())
        return report(ex, at.name, 2, {extract_reason::target_empty});
    // The limit counts the terminating NUL, hence >= here and the minus one in the message: with a
    // path_max of 4096, a target of 4095 bytes passes and one of 4096 is refused.
    if (target.size() >= ex->limits.path_max) {
        ex->why = "a symbolic link target of " + std::to_string(target.size()) +
                  " bytes cannot be made (at most " + std::to_string(ex->limits.path_max - 1) + ")";
        return report(ex, at.name, 2, {ex->why.c_str()});
    }
    // The target checks come before this, so a bad target is refused even where an existing object
    // would have been kept. make_hardlink does it the other way round.
    if (const int rc = existing(ex, at, false); rc >= 0)
        return rc;
    new_object what;
    what.link_target = target.c_str();
    what.cannot = extract_reason::cannot_create_symlink;
    return ex->target->object(at, node, what);
}

// The earlier entry a hard link of target `stored` names, or none with the
// refusal reported in *rc.
name_tree::id link_target(extractor_state *ex, const place_of &at, std::string_view stored,
                          int *rc) {
    // The target name is split into its own list and only looked up with find, so no nodes are
    // added and ex->previous still describes the entry itself.
    std::vector<std::string_view> parts;
    if (const char *why = split_member_name(stored, &parts)) {
        ex->why = std::string(extract_reason::hard_link_target) + why;
        *rc = report(ex, at.name, 2, {ex->why.c_str()});
        return name_tree::none;
    }
    name_tree::id t = name_tree::root;
    for (size_t i = 0; i < parts.size() && t != name_tree::none; i++)
        t = ex->names.find(t, parts[i]);
    // The file flag means that something linkable stands there: an object the extractor made, or
    // an existing non-directory it kept.
    if (t != name_tree::none && (ex->names.flags(t) & name_tree::file) != 0)
        return t;
    std::string target; // the target's normalised name, for a report
    join_parts(parts, &target);
    // A link to its own name was seen only as itself, unless it came before.
    const bool seen = t != name_tree::none &&
                      (t == at.node ? at.seen_before : (ex->names.flags(t) & name_tree::seen) != 0);
    namespace r = extract_reason;
    // Three refusals, all with result 2: the target is a directory, its name was met but no object
    // stands for it (a skipped special file, say), or no entry of that name came before.
    if (seen && (ex->names.flags(t) & name_tree::directory) != 0)
        *rc = report(ex, at.name, 2, about(r::link_to, target, r::link_to_directory_end));
    else if (seen)
        *rc = report(ex, at.name, 2, about(r::data_in, target, r::data_in_end));
    else
        *rc = report(ex, at.name, 2, about(r::link_to, target, r::link_to_nothing_end));
    return name_tree::none;
}

int make_hardlink(extractor_state *ex, const skorva_node &node) {
    place_of at;
    if (const int rc = locate(ex, name_of(node.name), &at); rc != 0)
        return rc;
    // Kept as the options ask, whatever it would link to.
    if (const int rc = existing(ex, at, false); rc >= 0)
        return rc;
    // Read only when link_target finds nothing, and by then that call has set it to the refusal's
    // result.
    int rc = 0;
    const name_tree::id t = link_target(ex, at, name_of(node.filetype.target), &rc);
    return t == name_tree::none ? rc : ex->target->link(at, t);
}

int make_special(extractor_state *ex, const skorva_node &node) {
    place_of at;
    // Only the name is placed at first, so with skorva_extract_no_special the target is not asked
    // to reach the parent. The name still counts as seen, which gives a later hard link to it the
    // right reason.
    if (const int rc = locate_name(ex, name_of(node.name), &at); rc != 0)
        return rc;
    if ((ex->options.flags & skorva_extract_no_special) != 0)
        return report(ex, at.name, 0, {extract_reason::no_special});
    if (const int rc = ex->target->reach(&at); rc != 0)
        return rc;
    if (const int rc = existing(ex, at, false); rc >= 0)
        return rc;
    new_object what;
    what.type = file_type_of(node.filetype.tag);
    what.cannot = extract_reason::cannot_create;
    // A fifo has no device number, and the reason about needing root applies to devices only.
    if (node.filetype.tag != fifo) {
        what.device = makedev(node.filetype.dev.major.val, node.filetype.dev.minor.val);
        what.denied = extract_reason::only_root_devices;
    }
    return ex->target->object(at, node, what);
}

// Regular files: begin, write, end --------------------------------------------

int begin_file(extractor_state *ex, const skorva_node &head, bool unchecked) {
    extractor_state::open_file &f = ex->file;
    // Opened before anything can fail: after a refusal, the caller's writes and end still find an
    // open file and get the recorded result back, instead of the 2 for a call out of order.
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
        // Here 0 means that contents are still wanted, so a silent skip needs a mark of its own.
        // write_file and end_file turn -2 back into 0, and the caller sees success throughout.
        f.result = rc == 0 ? -2 : rc; // -2: skipped, contents ignored
        return rc;
    }
    if (!unchecked && skorva_digest_start(&ex->digest, f.cksum.tag) == -1)
        return fail_file(ex, -1, {extract_reason::no_digest_memory});
    return ex->target->begin_contents(f);
}

int write_file(extractor_state *ex, const void *data, size_t len) {
    extractor_state::open_file &f = ex->file;
    if (!f.open)
        return 2;
    if (f.result != 0)
        return f.result == -2 ? 0 : f.result;
    // Written as a subtraction because `written` never exceeds `len`, so it cannot wrap, while
    // written + len could. With 8 of 10 bytes written, a block of 3 is more than the 2 left and is
    // refused whole.
    if (len > f.len - f.written)
        return fail_file(ex, 2, {extract_reason::too_long});
    if (!f.unchecked)
        skorva_digest_update(&ex->digest, data, len);
    if (const int rc = ex->target->add_contents(f, static_cast<const uint8_t *>(data), len);
        rc != 0)
        return rc;
    // Counted only after the target took the bytes, so a failed write leaves the total short.
    f.written += len;
    return 0;
}

int end_file(extractor_state *ex, int verdict) {
    extractor_state::open_file &f = ex->file;
    if (!f.open)
        return 2;
    // Closed before any outcome is settled, so a second end returns 2 whatever the first one gave.
    f.open = false;
    if (f.result != 0)
        return f.result == -2 ? 0 : f.result;
    // A target that takes heads needs no contents when the caller gives the verdict.
    if (f.written != f.len && !(ex->target->takes_heads() && f.unchecked))
        return fail_file(ex, 1, {extract_reason::cut_short});
    // The length was compared first, so a short file is reported as cut short, not as damaged. The
    // caller's verdict can fail any file; the digest is checked only if begin_file started one.
    if (verdict != 0 || (!f.unchecked && skorva_digest_check(&ex->digest, &f.cksum) != 0))
        return fail_file(ex, 1, {extract_reason::damaged_contents});
    return ex->target->end_contents(f);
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
        // A head, or an empty file without a buffer, where the target takes
        // heads: the contents are taken as sound.
        const bool head = ex->target->takes_heads() && file.data == nullptr;
        const int rc = begin_file(ex, node, head);
        // After a refusal or skip the contents are passed over, and end_file both closes the file
        // and turns the recorded result into the entry's.
        if (rc != 0 || file.len.val == 0 || head)
            return end_file(ex, 0);
        if (file.data == nullptr) { // a head: its contents are not in the node
            fail_file(ex, 2, {extract_reason::not_in_node});
            return end_file(ex, 0);
        }
        // The result can be ignored: a failed write leaves `written` below the length, so end_file
        // cannot report success.
        write_file(ex, file.data, file.len.val);
        return end_file(ex, 0);
    }
    default: {
        // The name is placed even though nothing is made, so a later hard link to it is told that
        // the entry was met.
        place_of at;
        if (const int rc = locate_name(ex, name_of(node.name), &at); rc != 0)
            return rc;
        return report(ex, at.name, 2, {extract_reason::unknown_kind});
    }
    }
}

// The fix-up list: every directory entry met, given its metadata children
// first.
int finish(extractor_state *ex) {
    // One failure does not stop the others; the value returned is the last non-zero result, not
    // the gravest. Children go first because a parent given a mode without search permission could
    // bar the way to them.
    int last = 0;
    for (const name_tree::id dir : ex->names.pending_post_order())
        if (const int rc = ex->target->fix_up(dir); rc != 0)
            last = rc;
    ex->link_dirs.release(); // modes changed beneath what it holds
    return last;
}

} // namespace

// Ends a file that was begun but never ended. Does nothing when none is open, so the entry points
// call it freely before starting other work.
void abandon(extractor_state *ex) {
    if (!ex->file.open)
        return;
    drop_file(ex);
    ex->file.open = false;
}

// Reported under an empty name, because the failure may have come before the entry's name was
// worked out.
int out_of_memory(extractor_state *ex) {
    return report(ex, "", -1, {extract_reason::out_of_memory});
}

namespace {

// The private directories that extractions now gone left beneath the root
// are removed; one left there is reported (result 0) with why.
void sweep(extractor_state *ex) {
    // Without a maker (plan only) or a root there is nowhere private directories could be looked
    // for.
    if (ex->maker == nullptr || ex->root_fd < 0)
        return;
    sweep_private(ex->root_fd,
                  [ex](const std::string &name, const char *why) { report(ex, name, 0, {why}); });
}

// Takes over `fd` whatever happens: the extractor closes it when it is destroyed, and each failure
// path here closes it. *out is set only on success.
int adopt(int fd, const skorva_extract_options *options, skorva_extractor **out) {
    // Allocated with malloc and built in place, so skorva_extractor_close must run the destructor
    // itself and then call free.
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
        // Caught separately because the extractor already exists: the outer handler would free its
        // memory without running the destructor, and leave *out dangling.
        try {
            sweep(ex);
        } catch (const std::bad_alloc &) {
            // What was left stays for a later extraction.
        }
    } catch (const std::bad_alloc &) {
        // The constructor threw, so the destructor will not run and the root descriptor has to be
        // closed here.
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
    // fpathconf returns -1 both for an error and for "no limit", and only errno tells them apart:
    // still 0 means no limit. A stale errno would turn "no limit" into the fallback.
    errno = 0;
    const long value = fpathconf(dir, name);
    if (value > 0)
        return (uint64_t)value;
    return value == -1 && errno == 0 ? UINT64_MAX : fallback;
}

// Without a directory (a plan without a root) the defaults of extract_limits stand.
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
      limits(limits_of(root)), dirs(root, &names), link_dirs(root, &names) {
    // Plan only wins when skorva_extract_hold is set too. It sets no maker, so sweep and the
    // directory-link option below do nothing for it.
    if ((o.flags & skorva_extract_plan_only) != 0) {
        own_target = std::make_unique<plan_target>(this);
    } else if ((o.flags & skorva_extract_hold) != 0) {
        auto hold = std::make_unique<hold_target>(this);
        // The raw pointers are taken before the move, which leaves `hold` null. own_target owns
        // the object; holding, maker and target only point to it.
        holding = hold.get();
        maker = holding;
        own_target = std::move(hold);
    } else {
        auto disk = std::make_unique<disk_target>(this);
        maker = disk.get();
        own_target = std::move(disk);
    }
    target = own_target.get();
    if ((o.flags & skorva_extract_keep_directory_symlink) != 0 && maker != nullptr) {
        dirs.follow_directory_links();
        link_dirs.follow_directory_links();
    }
}

// An unfinished file is dropped first, while the directories it may depend on are still held, and
// the root descriptor is closed last, since the directory holders were built on it.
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
        // Only a plan can do without a root; the extractor then runs with root_fd -1.
        if (options == nullptr || (options->flags & skorva_extract_plan_only) == 0)
            return 2;
        return adopt(-1, options, out);
    }
    const int fd = open(path, dir_open_named);
    if (fd < 0)
        return 2;
    return adopt(fd, options, out);
}

int skorva_extractor_open_fd(int dirfd, const skorva_extract_options *options,
                             skorva_extractor **out) {
    if (out == nullptr)
        return 2;
    // A duplicate, so the caller keeps its own descriptor and may close it at once. Close-on-exec
    // keeps the copy out of programs started later.
    const int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return 2;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        // Closed before errno is set, because close may change errno.
        close(fd);
        errno = ENOTDIR;
        return 2;
    }
    return adopt(fd, options, out);
}

void report_xattr_failures(extractor_state *ex) {
    std::vector<xattr_restore::failure> failures;
    {
        // The list is swapped out under the lock and reported after it is released, so the
        // caller's sink never runs with the mutex held. The swap also empties the shared list, so
        // each failure is reported once.
        std::lock_guard lock(ex->xattrs.mutex);
        failures.swap(ex->xattrs.failures);
    }
    for (const xattr_restore::failure &f : failures)
        report(ex, f.name, 1, about(extract_reason::cannot_set_xattr, f.attr, "'", f.error));
}

// Pending extension data belong to one entry. They are dropped once that entry is put, begun or
// passed, whether or not it succeeded, so a refused entry's attributes cannot land on the next.
void next_ext_spent(extractor_state *ex) {
    ex->next_ext.reset();
    ex->next_nsec = 0;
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
        // Unlike begin and write, this also closes the file, as a put is complete in one call and
        // no end will follow.
        abandon(ex);
        rc = out_of_memory(ex);
    }
    next_ext_spent(ex);
    report_xattr_failures(ex);
    return rc;
}

int skorva_extractor_set_xattrs(skorva_extractor *handle, bool restore,
                                const skorva_xattr_filter *filter) {
    if (handle == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    ex->xattrs.enabled = restore;
    // Only the pointer is stored, so the filter must outlive its use by the extractor. The
    // privilege is read once here; a later change of user is not noticed.
    ex->xattrs.filter = filter;
    ex->xattrs.privileged = geteuid() == 0;
    return 0;
}

// Call it just before the entry's put or begin. A second call replaces the first, and a null `ext`
// only clears what was pending.
int skorva_extractor_next_ext(skorva_extractor *handle, const skorva_ext *ext, const char *name,
                              size_t name_len) {
    if (handle == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    next_ext_spent(ex);
    if (ext == nullptr)
        return 0;
    ex->next_nsec = ext->nsec;
    if (ext->count == 0)
        return 0; // no attributes: nothing to keep beyond the nanoseconds
    try {
        auto copy = std::make_shared<entry_ext>();
        if (!copy->assign(*ext, std::string_view(name, name_len)))
            return -1;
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
        // The file stays open with -1 recorded, so the writes and the end that follow return -1
        // instead of making a file from later blocks.
        ex->file.result = -1;
        rc = out_of_memory(ex);
    }
    next_ext_spent(ex);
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
        // end_file marks the file closed before doing any work that could throw, so only the drop
        // is left to do.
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

// For an entry the caller does not extract. Its name is still marked as seen, so a later hard link
// to it is refused as lacking its data rather than as naming nothing. The target is not involved
// and nothing is reported.
void skorva_extractor_pass(skorva_extractor *handle, const skorva_node *node) {
    if (handle == nullptr || node == nullptr)
        return;
    extractor_state *ex = state_of(handle);
    next_ext_spent(ex);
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
    // Only an extractor opened with skorva_extract_hold, and without plan only, has anything to
    // commit; for the others this succeeds at once.
    if (ex->holding == nullptr)
        return 0; // nothing waits
    try {
        return ex->holding->commit();
    } catch (const std::bad_alloc &) {
        ex->target = ex->holding; // entries handed in later are held again
        return out_of_memory(ex);
    }
}

void skorva_extractor_discard(skorva_extractor *handle) {
    if (handle == nullptr)
        return;
    extractor_state *ex = state_of(handle);
    abandon(ex);
    if (ex->holding == nullptr)
        return;
    try {
        ex->holding->discard();
    } catch (const std::bad_alloc &) {
        // What is left waits in the private directories.
    }
}

void skorva_extractor_close(skorva_extractor *handle) {
    if (handle == nullptr)
        return;
    extractor_state *ex = state_of(handle);
    // The destructor also drops a file still open, so no end or abandon is needed first.
    ex->~extractor_state();
    free(ex);
}

int skorva_extractor_remove_temporary(skorva_extractor *handle) {
    if (handle == nullptr)
        return 0;
    extractor_state *ex = state_of(handle);
    skorva_extractor_remove_file_temporaries(handle);
    int rc = 0;
    // temp.dir and temp.name are used only while the active count is non-zero. The value returned
    // tells of this removal alone.
    if (ex->temp.active.load() != 0)
        rc = unlinkat(ex->temp.dir, ex->temp.name, ex->temp.flags);
    // Saved so that removing the private directories does not overwrite the errno of a failed
    // unlinkat.
    const int err = errno;
    ex->privates.remove();
    errno = err;
    return rc;
}
