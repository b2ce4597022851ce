// The walk keeps a stack of the directories it is in, each open as a
// descriptor. Only the innermost rules_.open_levels stay open; an outer one is
// closed as the walk goes deeper, and opened again through ".." of its child
// on the way back, which must give the same directory (device and inode), or
// the rest of that tree cannot be reached safely and is reported instead.
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "create.h"
#include "format.h"
#include "handles.h"
#include "io.h"
#include "member.h"
#include "stat_ahead.h"
#include "threads.h"

namespace {

constexpr size_t listing_buffer_size = 64 << 10;
// A run of entries whose status is taken ahead: shorter ones are not worth
// waking a helper for, and a longer one is cut, so that no status is taken
// long before its entry is visited.
constexpr size_t shortest_run = 16, longest_run = 1024;

// Where the symbolic link `entry` of `dirfd` leads, through every further
// link: the directory that holds the object (`dir`, or `dirfd` itself while
// `dir` is not valid), its name there, which is no link, and its status. 0,
// or an errno.
int resolve_link(int dirfd, const char *entry, Fd &dir, std::string &base, struct stat &st) {
    constexpr int max_links = 40; // as the kernel allows in one lookup
    int at = dirfd;
    std::string name = entry;
    const auto enter = [&](const char *path) {
        Fd next(openat(at, path, dir_open_path));
        if (!next.valid())
            return errno;
        dir = std::move(next);
        at = dir.get();
        return 0;
    };
    for (int links = 0; links < max_links; links++) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlinkat(at, name.c_str(), target.data(), target.size());
        if (n < 0)
            return errno;
        if ((size_t)n == target.size())
            return ENAMETOOLONG;
        target.resize((size_t)n);
        const size_t slash = target.rfind('/');
        if (slash != std::string::npos)
            if (const int err = enter(target.substr(0, slash + 1).c_str()); err != 0)
                return err;
        name = slash == std::string::npos ? target : target.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") {
            if (const int err = enter(name.empty() ? "." : name.c_str()); err != 0)
                return err;
            name = ".";
        }
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        if (!S_ISLNK(st.st_mode)) {
            base = std::move(name);
            return 0;
        }
    }
    return ELOOP;
}

// How far a walk goes on: on; stopped by the visitor; `lost`: the directory
// just left could not be opened again (not yet reported); `cut`: reported,
// and everything around it is left as well.
enum class walk_on : uint8_t { go, stop, lost, cut };

class walker {
  public:
    // `stack_room`: the bytes of stack below this point that the walk may use.
    walker(const walk_rules &rules, const std::function<bool(const walk_item &)> &visit,
           size_t stack_room)
        : rules_(rules), visit_(visit), listing_(new char[listing_buffer_size]),
          stack_top_((uintptr_t)__builtin_frame_address(0)), stack_room_(stack_room) {}

    // Visit the object `item.entry` of `item.dirfd` (already named) and,
    // for a directory, everything beneath it.
    // `taken`, when given, is the object's status taken ahead.
    walk_on object(walk_item &item, bool visit_self, const stat_result *taken = nullptr) {
        if (visit_self && excluded(item.name))
            return walk_on::go;
        if (taken != nullptr) {
            item.st = taken->st;
            item.error = taken->error;
        } else if (fstatat(item.dirfd, item.entry, &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
            item.error = errno;
        }
        // Dereferenced, a link is walked as what it leads to: `target`
        // holds that object's directory while it is visited and walked.
        Fd target_dir;
        std::string target;
        if (item.error == 0 && rules_.dereference && S_ISLNK(item.st.st_mode)) {
            item.error = resolve_link(item.dirfd, item.entry, target_dir, target, item.st);
            if (target_dir.valid()) {
                item.dirfd = target_dir.get();
                item.dir = nullptr;
            }
            item.entry = target.c_str();
        }
        if (item.error != 0)
            return visit(item);
        if (!top_dev_)
            top_dev_ = item.st.st_dev;
        if (rules_.hook != nullptr)
            rules_.hook(tree_point::walked, item.name, item.dirfd, item.entry, -1);
        if (!S_ISDIR(item.st.st_mode))
            return visit_self ? visit(item) : walk_on::go;
        Fd fd(openat(item.dirfd, item.entry, dir_open_beneath));
        if (!fd.valid()) {
            item.error = errno;
            if (item.error == ELOOP || item.error == ENOTDIR) {
                item.changed = true; // no longer a directory
                return visit(item);
            }
            if (item.error == ENOENT)
                return visit(item);
            // A directory that cannot be opened (no permission) is stored
            // all the same, and its listing reported.
            const int err = item.error;
            item.error = 0;
            if (visit_self && visit(item) == walk_on::stop)
                return walk_on::stop;
            item.error = err;
            item.listing_failed = true;
            return visit(item);
        }
        struct stat now;
        if (fstat(fd.get(), &now) != 0 || !same_object(now, item.st)) {
            item.changed = true;
            return visit(item);
        }
        item.st = now;
        if (rules_.dereference && walking(now)) {
            item.loop = true;
            return visit(item);
        }
        if (visit_self && visit(item) == walk_on::stop)
            return walk_on::stop;
        if (item.name.size() > name_max)
            return walk_on::go; // refused by the visitor, and no name beneath it can be stored
        if (rules_.one_file_system && item.st.st_dev != *top_dev_)
            return walk_on::go; // a mount point: stored, not entered
        return directory(std::move(fd), item);
    }

    // The walk of a PATH that names the working directory or the root
    // itself: only its contents, under an empty name.
    walk_on contents_of(int at, walk_item &item, const std::string &path) {
        Fd fd(openat(at, ".", dir_open_beneath));
        if (!fd.valid() || fstat(fd.get(), &item.st) != 0) {
            item.error = errno;
            item.listing_failed = true;
            item.name = path; // for the message only: nothing of its own is stored
            return visit(item);
        }
        top_dev_ = item.st.st_dev;
        return directory(std::move(fd), item);
    }

  private:
    walk_on visit(const walk_item &item) { return visit_(item) ? walk_on::go : walk_on::stop; }

    // Whether `st` is a directory the walk is in.
    bool walking(const struct stat &st) const {
        return std::any_of(stack_.begin(), stack_.end(),
                           [&](const level &l) { return l.id == identity_of(st); });
    }

    bool excluded(const std::string &name) const {
        if (name.empty())
            return false;
        for (const std::string &pattern : rules_.excludes)
            if (pattern_matches(pattern, name))
                return true;
        return false;
    }

    struct level {
        shared_dir fd; // null once closed to spare descriptors
        object_id id;
    };

    // Walk the entries of the directory `item`, open as `fd`.
    walk_on directory(Fd fd, walk_item &item) {
        if (stack_top_ - (uintptr_t)__builtin_frame_address(0) > stack_room_) {
            // A level more would overrun the stack: what lies deeper is
            // reported instead of walked.
            item.error = ENOMEM;
            item.listing_failed = true;
            return visit(item);
        }
        std::vector<std::string> names;
        std::vector<bool> subdirectory; // by the listing, which may be out of date
        if (const int err = list(fd.get(), names, subdirectory); err != 0) {
            item.error = err;
            item.listing_failed = true;
            return visit(item);
        }
        if (!names.empty() && item.name.size() + 2 > name_max) {
            // Every name beneath would be longer than a name can be: the
            // walk goes no deeper, however deep the tree.
            item.error = ENAMETOOLONG;
            item.listing_failed = true;
            return visit(item);
        }
        push(std::move(fd), item.st);
        walk_on on = walk_on::go;
        // One buffer holds the name all the way down: each child's name is
        // its parent's with the last component added, handed down and taken
        // back, so that a deep tree does not hold a name for every level.
        const size_t base = item.name.size();
        std::optional<stat_run> run; // entries [run_first, run_end) are taken ahead
        size_t run_first = 0, run_end = 0;
        for (size_t k = 0; k < names.size(); k++) {
            const std::string &child = names[k];
            walk_item sub;
            sub.dir = &stack_.back().fd;
            sub.dirfd = (*sub.dir)->get();
            sub.entry = child.c_str();
            if (k >= run_end) {
                run.reset();
                run_first = run_end = k;
                if (rules_.ahead != nullptr && rules_.ahead->enabled()) {
                    while (run_end < names.size() && run_end - k < longest_run &&
                           !subdirectory[run_end])
                        run_end++;
                    if (run_end - k >= shortest_run)
                        run.emplace(*rules_.ahead, sub.dirfd, &names[k], run_end - k);
                    else
                        run_end = k;
                }
            }
            const stat_result *taken = run ? &run->take(k - run_first) : nullptr;
            if (taken != nullptr && taken->error == 0 && S_ISDIR(taken->st.st_mode)) {
                // A directory where the listing showed none: the run ends
                // here, so that no helper works beside the walk beneath it
                // and nothing after it was taken that long before, and the
                // directory is taken afresh as any other.
                run.reset();
                run_end = k + 1;
                taken = nullptr;
            }
            if (base != 0)
                item.name += '/';
            item.name += child;
            sub.name = std::move(item.name);
            on = object(sub, true, taken);
            item.name = std::move(sub.name);
            item.name.resize(base);
            if (on == walk_on::lost) {
                // This directory was moved away during the walk: the rest
                // of it is reported and left out.
                walk_item gone;
                gone.name = item.name;
                gone.changed = gone.listing_failed = true;
                on = visit(gone) == walk_on::stop ? walk_on::stop : walk_on::cut;
            }
            if (on != walk_on::go)
                break;
        }
        // Helpers may still be taking statuses past where the walk stopped:
        // they are done before the directory's descriptor is closed.
        run.reset();
        if (!pop() && on == walk_on::go) {
            // The parent is gone from where it was: what is left of it
            // cannot be reached without following whatever took its place.
            on = walk_on::lost;
        }
        return on;
    }

    void push(Fd fd, const struct stat &st) {
        stack_.push_back(level{std::make_shared<const Fd>(std::move(fd)), identity_of(st)});
        if (stack_.size() - first_open_ > std::max<size_t>(rules_.open_levels, 1))
            stack_[first_open_++].fd.reset();
    }

    // Leave the innermost directory, opening its parent again when it was
    // closed. False when the parent could not be had back.
    bool pop() {
        bool ok = true;
        const size_t top = stack_.size() - 1;
        if (top > 0 && first_open_ == top) {
            level &parent = stack_[top - 1];
            Fd up(openat(stack_[top].fd->get(), "..", dir_open_beneath));
            struct stat st;
            if (up.valid() && fstat(up.get(), &st) == 0 && identity_of(st) == parent.id) {
                parent.fd = std::make_shared<const Fd>(std::move(up));
                first_open_--;
            } else {
                ok = false;
            }
        }
        stack_.pop_back();
        first_open_ = std::min(first_open_, stack_.size());
        return ok;
    }

    struct listed_entry {
        std::string name;
        bool directory;
    };

    // The names in the directory open as `fd`, sorted bytewise, or an errno.
    // `subdirectory[i]`: names[i] was listed as a directory.
    int list(int fd, std::vector<std::string> &names, std::vector<bool> &subdirectory) {
        std::vector<listed_entry> listed;
        for (;;) {
            const ssize_t n = getdents64(fd, listing_.get(), listing_buffer_size);
            if (n < 0)
                return errno;
            if (n == 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *d = reinterpret_cast<const dirent64 *>(listing_.get() + at);
                at += d->d_reclen;
                const std::string_view entry(d->d_name);
                if (entry != "." && entry != "..")
                    listed.push_back({std::string(entry), d->d_type == DT_DIR});
            }
        }
        std::sort(listed.begin(), listed.end(),
                  [](const listed_entry &a, const listed_entry &b) { return a.name < b.name; });
        names.reserve(listed.size());
        subdirectory.reserve(listed.size());
        for (listed_entry &e : listed) {
            names.push_back(std::move(e.name));
            subdirectory.push_back(e.directory);
        }
        return 0;
    }

    const walk_rules &rules_;
    const std::function<bool(const walk_item &)> &visit_;
    std::unique_ptr<char[]> listing_;
    std::optional<dev_t> top_dev_; // the device of the PATH's own object
    std::vector<level> stack_;
    size_t first_open_ = 0; // levels below this one have their descriptor closed
    const uintptr_t stack_top_;
    const size_t stack_room_;
};

void walk_path(const std::string &path, const std::string &name, const walk_rules &rules,
               const std::function<bool(const walk_item &)> &visit, int base, size_t stack_room) {
    walker w(rules, visit, stack_room);
    walk_item top;
    top.name = name;
    top.shown = path;
    if (path.empty()) { // names nothing, as for lstat("")
        top.error = ENOENT;
        visit(top);
        return;
    }
    Fd root;
    int at = base;
    if (!path.empty() && path[0] == '/') {
        root.reset(open("/", dir_open_beneath));
        at = root.get();
    }
    std::vector<std::string> parts; // each opened by name
    for_each_component(path, [&](std::string_view part) {
        parts.emplace_back(part);
        return true;
    });
    if (parts.empty()) {
        w.contents_of(at, top, path);
        return;
    }
    // Every directory on the way is opened without following a link, unless
    // links are dereferenced.
    const int way_flags = rules.dereference ? dir_open_named : dir_open_beneath;
    Fd step;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        Fd next(openat(at, parts[i].c_str(), way_flags));
        if (!next.valid()) {
            top.error = errno;
            struct stat st;
            if ((top.error == ENOTDIR || top.error == ELOOP) &&
                fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                top.error = ELOOP; // a link on the way, which is never followed
            top.dirfd = at;
            top.entry = parts[i].c_str();
            if (top.name.empty())
                top.name = path;
            visit(top);
            return;
        }
        step = std::move(next);
        at = step.get();
    }
    top.dirfd = at;
    top.entry = parts.back().c_str();
    if (top.name.empty()) {
        // `a/..` and the like: the contents of what it names.
        walk_item item;
        item.name = path;
        Fd fd(openat(at, top.entry, dir_open_beneath));
        if (!fd.valid()) {
            item.error = errno;
            visit(item);
            return;
        }
        item.name.clear();
        w.contents_of(fd.get(), item, path);
        return;
    }
    w.object(top, true);
}

// The walk descends by recursion, one level of it for each level of the
// tree, and names bound the depth to about 32768 levels. That takes more
// than a main thread's stack, so the walk runs on a thread of its own with a
// stack large enough for it; only the pages it touches are ever committed.
// Where the address space is limited, smaller stacks are tried (the whole
// stack of a thread is had when it starts, unlike the growth of the
// caller's), and the walker never goes deeper than its stack allows.
constexpr size_t walk_stack_sizes[] = {size_t{512} << 20, size_t{64} << 20, size_t{16} << 20,
                                       size_t{4} << 20};
// Kept free below the deepest level, for what a visit calls.
constexpr size_t stack_reserve = size_t{1} << 20;

struct walk_call {
    const std::string &path;
    const std::string &name;
    const walk_rules &rules;
    const std::function<bool(const walk_item &)> &visit;
    int at;
    size_t stack_size;
    std::exception_ptr failure; // thrown on the walk's thread, rethrown on the caller's
};

void *walk_thread(void *arg) {
    auto *call = static_cast<walk_call *>(arg);
    try {
        walk_path(call->path, call->name, call->rules, call->visit, call->at,
                  call->stack_size - stack_reserve);
    } catch (...) {
        call->failure = std::current_exception();
    }
    return nullptr;
}

bool start_walk(walk_call &call, pthread_t *thread) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    const bool started = pthread_attr_setstacksize(&attr, call.stack_size) == 0 &&
                         with_signals_blocked(helper_signals(), [&] {
                             return pthread_create(thread, &attr, walk_thread, &call) == 0;
                         });
    pthread_attr_destroy(&attr);
    return started;
}

} // namespace

void walk_tree(const std::string &path, const std::string &name, const walk_rules &rules,
               const std::function<bool(const walk_item &)> &visit, int at) {
    for (size_t stack_size : walk_stack_sizes) {
        walk_call call{path, name, rules, visit, at, stack_size, nullptr};
        pthread_t thread;
        if (!start_walk(call, &thread))
            continue;
        pthread_join(thread, nullptr);
        if (call.failure)
            std::rethrow_exception(call.failure);
        return;
    }
    // Not even the smallest stack could be had.
    throw std::system_error(EAGAIN, std::generic_category(), "no thread to walk on");
}
