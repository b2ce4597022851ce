#include "extract_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

static constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A path handed to openat2 at once stays well below PATH_MAX.
static constexpr size_t max_segment = 4000;

beneath::beneath(int root_fd, const name_tree *names, bool use_openat2)
    : names_(names), openat2_(use_openat2) {
    chain_.push_back({name_tree::root, root_fd});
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
}

void beneath::explain(int at, name_tree::id child, int err, beneath_problem *problem) const {
    const std::string component(names_->component(child));
    struct stat st;
    problem->subject = names_->path(child);
    problem->error = 0;
    if (fstatat(at, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        problem->why = "refusing to follow the symbolic link '";
        problem->why_end = "'";
    } else if (err == ENOTDIR) {
        problem->why = "'";
        problem->why_end = "' is not a directory";
    } else {
        problem->why = "cannot open directory '";
        problem->why_end = "'";
        problem->error = err;
    }
}

// Open `child` of level `index` (made first with `create` when missing) and
// push it as level index + 1.
bool beneath::step(size_t index, name_tree::id child, bool create, beneath_problem *problem) {
    const int at = chain_[index].fd;
    const std::string component(names_->component(child));
    chain_.reserve(chain_.size() + 1); // no allocation once the descriptor is open
    int fd = openat(at, component.c_str(), dir_flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(at, component.c_str(), 0777) != 0 && errno != EEXIST) {
            problem->why = "cannot create directory '";
            problem->subject = names_->path(child);
            problem->why_end = "'";
            problem->error = errno;
            return false;
        }
        if (after_mkdir)
            after_mkdir(at, component);
        fd = openat(at, component.c_str(), dir_flags);
    }
    if (fd < 0) {
        explain(at, child, errno, problem);
        return false;
    }
    chain_.push_back({child, fd});
    trim(chain_.size() - 1);
    return true;
}

// openat2 of the components path[from, to) beneath `at`: a descriptor, or -1.
int beneath::open_many(int at, const std::vector<name_tree::id> &path, size_t from, size_t to) {
    std::string joined;
    for (size_t i = from; i < to; i++) {
        if (i > from)
            joined += '/';
        joined += names_->component(path[i]);
    }
    open_how how{};
    how.flags = (uint64_t)dir_flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, at, joined.c_str(), &how, sizeof how);
        if (fd >= 0)
            return (int)fd;
        if (errno == EINTR)
            continue;
        if (errno == ENOSYS || errno == E2BIG || errno == EPERM)
            openat2_ = false; // no openat2, or a filter that forbids it
        return -1;
    }
}

int beneath::reach(name_tree::id dir, bool create, beneath_problem *problem) {
    // From the root every time: a directory reached earlier may have been
    // moved out from beneath it since.
    truncate(1);
    std::vector<name_tree::id> &down = down_;
    down.clear();
    for (name_tree::id x = dir; x != name_tree::root; x = names_->parent(x))
        down.push_back(x);
    std::reverse(down.begin(), down.end());

    // Go down: several components at once where openat2 may, else one by one.
    size_t i = 0;
    while (i < down.size()) {
        size_t j = i;
        size_t bytes = 0;
        while (j < down.size() && bytes + names_->component(down[j]).size() + 1 <= max_segment)
            bytes += names_->component(down[j++]).size() + 1;
        if (openat2_ && j - i >= 2) {
            chain_.reserve(chain_.size() + (j - i)); // as in step()
            const int fd = open_many(chain_.back().fd, down, i, j);
            if (fd >= 0) {
                for (; i + 1 < j; i++) {
                    chain_.push_back({down[i], -1});
                    trim(chain_.size() - 1);
                }
                chain_.push_back({down[i++], fd});
                trim(chain_.size() - 1);
                continue;
            }
        }
        // One by one up to the end of this segment (missing, refused, or short).
        for (const size_t end = std::max(j, i + 1); i < end; i++)
            if (!step(chain_.size() - 1, down[i], create, problem))
                return -1;
    }
    return chain_.back().fd;
}
