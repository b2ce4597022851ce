#include "plan.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "create.h"
#include "member.h"
#include "xattrs.h"

planner::planner(skorva_algorithm digest, const archive_output &output)
    : digest_(digest), output_(output) {}

planner::~planner() {
    skorva_linklist_drain(&links_);
    pthread_mutex_destroy(&mutex_);
}

namespace {

// Why the library left an object out.
std::string refusal_text(const skorva_plan &p) {
    switch (p.refusal) {
    case skorva_refusal_removed:
        return "cannot archive: removed before it was read";
    case skorva_refusal_changed:
        return "cannot archive: changed during archiving";
    case skorva_refusal_too_long:
        return "cannot archive: link target longer than 65535 bytes";
    case skorva_refusal_memory:
        return "cannot archive: out of memory";
    case skorva_refusal_system:
        return std::string("cannot archive: ") + strerror(p.error);
    case skorva_refusal_kind:
    case skorva_refusal_none:
        break;
    }
    return "cannot archive: unsupported file type";
}

// Why the walk could not take an object.
std::string walk_failure(const walk_item &item) {
    if (item.loop)
        return "cannot archive: a symbolic link leads back to a directory it lies in";
    if (item.changed)
        return item.listing_failed ? "cannot read directory: changed during archiving; "
                                     "the rest of it is left out"
                                   : "cannot archive: changed during archiving";
    if (item.listing_failed && item.error == ENAMETOOLONG)
        return "its contents are left out: their names would be longer than 65535 bytes";
    if (item.listing_failed && item.error == ENOMEM)
        return "its contents are left out: out of memory for a walk this deep";
    if (item.listing_failed)
        return std::string("cannot read directory: ") + strerror(item.error);
    if (item.error == ELOOP)
        return "cannot archive: symbolic links on its way are not followed";
    return std::string("cannot archive: ") + strerror(item.error);
}

} // namespace

std::unique_ptr<job> planner::make_job(const walk_item &item) {
    auto j = std::make_unique<job>();
    j->name = item.name;
    j->shown = item.shown;
    j->st = item.st;
    const auto leave_out = [&](plan how, std::string why) {
        j->how = how;
        j->failure = std::move(why);
        return std::move(j);
    };
    if (item.changed || item.loop || item.error != 0)
        return leave_out(plan::failed, walk_failure(item));
    if (j->name.size() > name_max)
        return leave_out(plan::failed, "cannot archive: name longer than 65535 bytes");
    if (S_ISSOCK(j->st.st_mode))
        return leave_out(plan::note, "socket ignored");
    if (S_ISREG(j->st.st_mode) && identity_of(j->st) == output_.self) {
        // Met under its temporary name, it is named as it will be.
        const size_t entry = j->name.rfind('/') + 1; // 0 when there is no '/'
        if (!output_.temporary.empty() &&
            j->name.compare(entry, j->name.npos, output_.temporary) == 0)
            j->name.replace(entry, j->name.npos, output_.entry);
        return leave_out(plan::itself, "the archive itself is not stored");
    }
    if (S_ISREG(j->st.st_mode) && identity_of(j->st) == output_.replaced)
        return leave_out(plan::skip, "");
    plan_object(*j, item);
    if (xattrs_)
        load_xattrs(*j, item);
    return j;
}

// The failure of reading an object's attributes, as its job tells it.
static void xattrs_failed(job &j, int rc) {
    if (rc == -1)
        j.xattr_failure = "stored without its extended attributes: out of memory";
    else if (rc != 0)
        j.xattr_failure = std::string("stored without its extended attributes: ") + strerror(errno);
}

void planner::load_file_xattrs(job &j) {
    if (j.read_xattrs && j.fd.valid())
        xattrs_failed(j, skorva_xattrs_load(j.fd.get(), false, j.xattrs_to_read, &j.ext));
}

// Through the descriptor a file's contents are read by; any other object
// through one opened on it without following it or opening its contents, on
// a worker when the walk lets its directory be kept open for it (never a
// directory).
void planner::load_xattrs(job &j, const walk_item &item) {
    if (j.fd.valid()) { // read by the worker that reads the contents, beside the walk
        j.read_xattrs = true;
        j.xattrs_to_read = xattr_filter_;
        return;
    }
    if (!j.node || j.node->filetype.tag == hardlink)
        return;
    // A directory's are read here, before the walk goes into it: later its
    // name may show another object (the directory moved away, its contents
    // still walked through the descriptor held), and it would be stored
    // without them.
    if (item.dir != nullptr && !S_ISDIR(j.st.st_mode)) {
        j.read_xattrs = true;
        j.xattrs_to_read = xattr_filter_;
        j.xattrs_dir = *item.dir;
        j.xattrs_entry = item.entry;
        j.xattrs_follow = xattr_follow_;
        return;
    }
    j.xattrs_to_read = xattr_filter_;
    j.xattrs_follow = xattr_follow_;
    read_object_xattrs(j, item.dirfd, item.entry);
}

void planner::load_object_xattrs(job &j) {
    if (!j.xattrs_dir)
        return;
    read_object_xattrs(j, j.xattrs_dir->get(), j.xattrs_entry.c_str());
    j.xattrs_dir.reset(); // the directory may close once no job needs it
}

// A regular file or a directory is opened as its contents would be (never
// blocking, never following), so that its attributes are read through the
// descriptor itself: the path of an O_PATH descriptor costs a lookup in
// /proc, most of the time of a tree of empty files. The descriptor must show
// the object whose status the job holds.
void planner::read_object_xattrs(job &j, int dirfd, const char *entry) {
    const int follow = j.xattrs_follow ? 0 : O_NOFOLLOW;
    bool opens = S_ISREG(j.st.st_mode) || S_ISDIR(j.st.st_mode);
    Fd fd(opens ? openat(dirfd, entry, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | follow) : -1);
    if (!fd.valid()) { // not to be opened, or not readable by the caller
        opens = false;
        fd = Fd(openat(dirfd, entry, O_PATH | O_CLOEXEC | follow));
    }
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !skorva_same_object(&st, &j.st)) {
        j.xattr_failure = "stored without its extended attributes: it was replaced as it was read";
        return;
    }
    xattrs_failed(j, skorva_xattrs_load(fd.get(), !opens, j.xattrs_to_read, &j.ext));
}

void planner::plan_object(job &j, const walk_item &item) {
    // The registry keeps the name of a first sighting by reference: it is
    // kept here for as long as the registry lives, unless the library
    // registered nothing under it.
    const bool may_register = !S_ISDIR(j.st.st_mode) && j.st.st_nlink > 1;
    if (may_register)
        first_names_.push_back(j.name);
    skorva_plan p;
    skorva_plan_object(item.dirfd, item.entry, &j.st, digest_, &links_,
                       may_register ? first_names_.back().c_str() : nullptr, &p);
    if (may_register && !p.registered)
        first_names_.pop_back();
    j.st = p.st;
    j.first_name = p.registered;
    switch (p.kind) {
    case skorva_plan_refused:
        j.how = plan::failed;
        j.failure = refusal_text(p);
        return;
    case skorva_plan_node:
        j.node.reset(p.node);
        j.how = p.node->filetype.tag == hardlink ? plan::link : plan::node;
        return;
    case skorva_plan_contents:
        j.fd.reset(p.fd);
        j.how = (uint64_t)j.st.st_size >
                        (output_.seekable ? stream_threshold : stream_threshold_unseekable)
                    ? plan::stream
                    : plan::read;
        if (hook_ != nullptr)
            hook_(tree_point::opened, j.name, item.dirfd, item.entry, j.fd.get());
        return;
    }
}
