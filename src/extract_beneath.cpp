#include "extract_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "extract.h"
#include "extract_reasons.h"
#include "io.h"

// One object for the pointer comparison of skorva_link_there_before.
static const char link_there_before[] = "'";

const char *skorva_link_there_before() {
    return link_there_before;
}

beneath::beneath(int root_fd, const name_tree *names, bool use_openat2)
    : names_(names), openat2_(use_openat2), euid_(geteuid()) {
    chain_.push_back({name_tree::root, root_fd, {}});
    struct stat st;
    if (fstat(root_fd, &st) == 0)
        note(0, st);
}

beneath::~beneath() {
    release();
}

void beneath::release() {
    truncate(1);
}

size_t beneath::open_count() const {
    return (size_t)std::count_if(chain_.begin(), chain_.end(),
                                 [](const level &l) { return l.fd >= 0; });
}

bool beneath::keep(size_t i, size_t top) const {
    if (i == 0)
        return true;
    const size_t d = top - i;
    return d < 16 || (i % 16 == 0 && d < 256) || (i % 256 == 0 && d < 4096) || i % 4096 == 0;
}

// Level `top` was just pushed: close the descriptors that stopped being kept.
// A level's distance to the top grows by one per push, so it can only cross
// a threshold at one of these places.
void beneath::trim(size_t top) {
    for (const size_t d : {size_t{16}, size_t{256}, size_t{4096}}) {
        if (top < d)
            break;
        level &l = chain_[top - d];
        if (top - d > 0 && l.fd >= 0 && !keep(top - d, top)) {
            close(l.fd);
            l.fd = -1;
        }
    }
}

void beneath::truncate(size_t size) {
    while (chain_.size() > size) {
        if (chain_.back().fd >= 0 && chain_.size() > 1)
            close(chain_.back().fd);
        chain_.pop_back();
    }
    while (!open_levels_.empty() && open_levels_.back() >= chain_.size())
        open_levels_.pop_back();
}

// Record the identity of level `i` and whether someone else may write it:
// not the caller's, or writable by its group or others. Only such a
// directory can lose a child to another user's rename.
void beneath::note(size_t i, const struct stat &st) {
    level &l = chain_[i];
    l.met = identity_of(st);
    const bool open = st.st_uid != euid_ || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool listed = !open_levels_.empty() && open_levels_.back() == i;
    if (open && !listed)
        open_levels_.push_back(i);
    else if (!open && listed)
        open_levels_.pop_back();
}

void beneath::refresh_top() {
    struct stat st;
    if (fstat(chain_.back().fd, &st) == 0)
        note(chain_.size() - 1, st);
    else if (chain_.size() > 1)
        truncate(chain_.size() - 1); // reached afresh next time
}

void beneath::explain(int at, name_tree::id child, int err, beneath_problem *problem) const {
    const std::string component(names_->component(child));
    struct stat st;
    problem->subject = names_->path(child);
    problem->at = child;
    problem->error = 0;
    if (fstatat(at, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // The same words whoever made the link; the end tells one that was
        // there before from the extractor's own.
        const bool made = (names_->flags(child) & name_tree::symlink) != 0;
        problem->why = extract_reason::symlink_on_the_way.why;
        problem->why_end =
            made ? extract_reason::symlink_on_the_way.why_end : skorva_link_there_before();
        problem->code = ELOOP;
    } else if (err == ENOTDIR) {
        problem->why = extract_reason::not_a_directory.why;
        problem->why_end = extract_reason::not_a_directory.why_end;
        problem->code = ENOTDIR;
    } else {
        problem->why = "cannot open directory '";
        problem->why_end = "'";
        problem->error = err;
        problem->code = err;
    }
}

// Whether the extractor put a symbolic link at `path` (components from the
// root): such a link is never followed.
bool beneath::made_link(const std::vector<std::string> &path) const {
    name_tree::id n = name_tree::root;
    for (const std::string &c : path) {
        n = names_->find(n, c);
        if (n == name_tree::none)
            return false;
    }
    return (names_->flags(n) & name_tree::symlink) != 0;
}

// Open `path` (components from the root, none of them `.` or `..`) with
// `flags`, beneath the root and through no symbolic link: a descriptor, or
// -1 with errno.
int beneath::open_resolved(const std::vector<std::string> &path, int flags) const {
    std::string joined = ".";
    for (const std::string &c : path) {
        joined += '/';
        joined += c;
    }
    open_how how{};
    how.flags = (uint64_t)(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup; a neighbour who renames without end
    // gets a refusal, not a hang.
    for (int tries = 0;; tries++) {
        const long fd = syscall(SYS_openat2, chain_[0].fd, joined.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN) || tries == 64)
            return (int)fd;
    }
}

// The symbolic link at `child`, followed to a directory as the header says: a descriptor, or -1
// with `problem` set. Each component of the way is looked at from the root, one at a time, so that
// `..` climbs the directories actually crossed and every link met is seen (and read) before it is
// taken.
int beneath::follow(name_tree::id child, beneath_problem *problem) const {
    constexpr int max_links = 40; // as the kernel allows in one lookup
    std::deque<std::string> todo;
    const auto push_front = [&](std::string_view path) {
        std::vector<std::string> parts;
        for (size_t from = 0; from <= path.size();) {
            const size_t slash = std::min(path.find('/', from), path.size());
            if (slash > from)
                parts.emplace_back(path.substr(from, slash - from));
            from = slash + 1;
        }
        todo.insert(todo.begin(), parts.begin(), parts.end());
    };
    push_front(names_->path(child));
    std::vector<std::string> done; // the directory reached, from the root
    int cur = -1;                  // its descriptor; -1: the root's
    const auto here = [&] { return cur >= 0 ? cur : chain_[0].fd; };
    const auto move_to = [&](int fd) {
        if (cur >= 0)
            close(cur);
        cur = fd;
    };
    const auto refuse = [&](const char *why, const char *why_end, int err, int code) {
        move_to(-1);
        problem->why = why;
        problem->subject = names_->path(child);
        problem->why_end = why_end;
        problem->error = err;
        problem->code = code;
        return -1;
    };
    int links = 0;
    while (!todo.empty()) {
        const std::string c = std::move(todo.front());
        todo.pop_front();
        if (c == ".")
            continue;
        if (c == "..") {
            if (done.empty())
                continue; // the root is its own parent
            done.pop_back();
            move_to(done.empty() ? -1 : open_resolved(done, dir_open_path));
            if (!done.empty() && cur < 0)
                return refuse("cannot follow the symbolic link '", "'", errno, errno);
            continue;
        }
        struct stat st;
        if (fstatat(here(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return refuse("cannot follow the symbolic link '", "'", errno, errno);
        done.push_back(c);
        if (S_ISLNK(st.st_mode)) {
            if (made_link(done))
                return refuse(extract_reason::symlink_on_the_way.why,
                              "': it leads through a link the archive made", 0, ELOOP);
            if (++links > max_links)
                return refuse("cannot follow the symbolic link '", "'", ELOOP, ELOOP);
            std::string target((size_t)st.st_size + 1, '\0');
            const ssize_t n = readlinkat(here(), c.c_str(), target.data(), target.size());
            if (n < 0 || (size_t)n >= target.size())
                return refuse("cannot follow the symbolic link '", "'", n < 0 ? errno : EAGAIN,
                              n < 0 ? errno : EAGAIN);
            target.resize((size_t)n);
            done.pop_back();
            if (target.starts_with('/')) {
                done.clear(); // the root stands for '/'
                move_to(-1);
            }
            push_front(target);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return refuse("'", "' leads to no directory", ENOTDIR, ENOTDIR);
        const int next = openat(here(), c.c_str(), dir_open_path | O_NOFOLLOW);
        if (next < 0)
            return refuse("cannot follow the symbolic link '", "'", errno, errno);
        move_to(next);
    }
    move_to(-1);
    const int fd = open_resolved(done, dir_open_named);
    if (fd < 0)
        return refuse("cannot follow the symbolic link '", "'", errno, errno);
    return fd;
}

// Open `child` of level `index` (made first with `create` when missing) and
// push it as level index + 1.
bool beneath::step(size_t index, name_tree::id child, bool create, beneath_problem *problem) {
    const int at = chain_[index].fd;
    const std::string component(names_->component(child));
    chain_.reserve(chain_.size() + 1); // no allocation once the descriptor is open
    open_levels_.reserve(chain_.size() + 1);
    int fd = openat(at, component.c_str(), dir_open_beneath);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(at, component.c_str(), 0777) != 0 && errno != EEXIST) {
            problem->why = "cannot create directory '";
            problem->subject = names_->path(child);
            problem->at = child;
            problem->why_end = "'";
            problem->error = errno;
            problem->code = errno;
            return false;
        }
        if (after_mkdir)
            after_mkdir(at, component);
        fd = openat(at, component.c_str(), dir_open_beneath);
    }
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP) && follow_links_ &&
        (names_->flags(child) & name_tree::symlink) == 0) {
        const int err = errno;
        struct stat link;
        if (fstatat(at, component.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode)) {
            fd = follow(child, problem);
            if (fd < 0)
                return false;
        } else {
            errno = err;
        }
    }
    if (fd < 0) {
        explain(at, child, errno, problem);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        explain(at, child, err, problem);
        return false;
    }
    chain_.push_back({child, fd, {}});
    note(chain_.size() - 1, st);
    trim(chain_.size() - 1);
    return true;
}

// openat2 of the levels (from, to] of the chain beneath level `from`'s
// descriptor: a descriptor, or -1.
int beneath::open_span(size_t from, size_t to) {
    std::string joined;
    for (size_t i = from + 1; i <= to; i++) {
        if (i > from + 1)
            joined += '/';
        joined += names_->component(chain_[i].id);
    }
    open_how how{};
    how.flags = (uint64_t)dir_open_beneath;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = retry_eintr(
        [&] { return syscall(SYS_openat2, chain_[from].fd, joined.c_str(), &how, sizeof how); });
    if (fd >= 0)
        return (int)fd;
    if (errno == ENOSYS || errno == E2BIG || errno == EPERM)
        openat2_ = false; // no openat2, or a filter that forbids it
    return -1;
}

// Whether `fd` is the directory first met at level `i`.
bool beneath::same(int fd, size_t i) const {
    struct stat st;
    return fstat(fd, &st) == 0 && identity_of(st) == chain_[i].met;
}

// Give level `index` a descriptor again, from the nearest level above that
// has one: the directory found must be the one first met there. False when
// it is not (or cannot be opened): the chain then ends above the level where
// that was seen, and the rest is reached afresh.
bool beneath::reopen(size_t index) {
    if (chain_[index].fd >= 0)
        return true;
    size_t k = index;
    while (chain_[k].fd < 0)
        k--;
    if (openat2_ && index - k >= 2 && index - k < 1000) {
        const int fd = open_span(k, index);
        if (fd >= 0 && same(fd, index)) {
            chain_[index].fd = fd;
            return true;
        }
        if (fd >= 0)
            close(fd);
    }
    for (size_t i = k + 1; i <= index; i++) {
        const std::string component(names_->component(chain_[i].id));
        const int fd = openat(chain_[i - 1].fd, component.c_str(), dir_open_beneath);
        if (fd < 0 || !same(fd, i)) {
            if (fd >= 0)
                close(fd);
            truncate(i);
            return false;
        }
        chain_[i].fd = fd;
        if (i > k + 1 && !keep(i - 1, index)) {
            close(chain_[i - 1].fd);
            chain_[i - 1].fd = -1;
        }
    }
    return true;
}

// Check each level of the chain whose parent someone else may write: it is
// still the child of that name there. The first that is not ends the chain.
// Levels beneath a directory only the caller may write cannot be moved by
// anyone else, so the chain then still lies beneath the root.
void beneath::verify() {
    for (size_t n = 0; n < open_levels_.size(); n++) {
        const size_t j = open_levels_[n];
        if (j + 1 >= chain_.size())
            return;
        if (!reopen(j))
            return;
        const std::string component(names_->component(chain_[j + 1].id));
        struct stat st;
        if (fstatat(chain_[j].fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            identity_of(st) != chain_[j + 1].met) {
            truncate(j + 1);
            return;
        }
    }
}

int beneath::reach(name_tree::id dir, bool create, beneath_problem *problem) {
    // The deepest level of the chain that lies on the path to `dir`, checked.
    name_tree::id x = dir;
    while (names_->depth(x) >= chain_.size())
        x = names_->parent(x);
    while (chain_[names_->depth(x)].id != x)
        x = names_->parent(x);
    truncate(names_->depth(x) + 1);
    verify();
    while (!reopen(chain_.size() - 1)) {
    }

    // Go down one component at a time.
    std::vector<name_tree::id> &down = down_;
    down.clear();
    for (x = dir; names_->depth(x) >= chain_.size(); x = names_->parent(x))
        down.push_back(x);
    for (auto it = down.rbegin(); it != down.rend(); ++it)
        if (!step(chain_.size() - 1, *it, create, problem))
            return -1;
    return chain_.back().fd;
}
