#include "archive_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <string_view>

#include "create.h"
#include "format.h"
#include "io.h"
#include "report.h"
#include "skorva.h"
#include "test_hook.h"
#include "zstd_stream.h"

namespace {

// The temporary a signal handler removes: its directory (-1: none) and name.
std::atomic<int> pending_dir{-1};
char pending_name[NAME_MAX + 1];

constexpr int removal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction previous[std::size(removal_signals)];

void remove_pending() {
    const int dir = pending_dir.load();
    if (dir >= 0)
        unlinkat(dir, pending_name, 0);
}

extern "C" void remove_pending_and_exit(int sig) {
    remove_pending();
    _exit(128 + sig);
}

void set_removal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = remove_pending_and_exit;
    sigemptyset(&sa.sa_mask);
    for (int sig : removal_signals)
        sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < std::size(removal_signals); i++)
        sigaction(removal_signals[i], &sa, &previous[i]);
}

void restore_handlers() {
    for (size_t i = 0; i < std::size(removal_signals); i++)
        sigaction(removal_signals[i], &previous[i], nullptr);
}

// The removal signals held back while the temporary changes hands, so that a
// handler never removes a name that is no longer ours.
class signals_blocked {
  public:
    signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : removal_signals)
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

  private:
    sigset_t old_;
};

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string random_suffix() {
    unsigned char bytes[8];
    if (!random_bytes(bytes, sizeof bytes))
        return "";
    char hex[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; i++)
        snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return hex;
}

// Whether the regular file `entry` in `dirfd`, which must still be the
// object `st` describes, starts as an archive (starts_as_archive); -1 with
// errno set when that cannot be told.
int read_head(int dirfd, const char *entry, const struct stat &st) {
    int opened;
    struct stat now;
    const int rc = skorva_open_regular(dirfd, entry, &st, &opened, &now);
    const Fd fd(opened);
    if (rc == 1)
        errno = EAGAIN; // another object stands at the name now
    if (rc != 0)
        return -1;
    return starts_as_archive(fd.get());
}

// The components of `path` that the walk takes, in order: empty and `.`
// ones left out.
void push_components(std::deque<std::string> &parts, std::string_view path) {
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
}

// Whether `object`, found in the directory `dir`, may have been planted
// there by another user, as the kernel's protected_fifos, protected_regular
// and protected_symlinks rules see it: the directory is sticky and others
// (its group or everyone) may write it, and the object belongs neither to
// the caller nor to the directory's owner.
bool planted(const struct stat &object, const struct stat &dir) {
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return shared && object.st_uid != geteuid() && object.st_uid != dir.st_uid;
}

} // namespace

int starts_as_archive(int fd) {
    zstd_input input;
    unsigned char head[sizeof archive_signature];
    size_t got = 0;
    for (bool open = input.open(fd, false); open && got < sizeof head;) {
        const ssize_t n = input.read(head + got, sizeof head - got);
        if (n <= 0)
            break; // the end, or a stream that does not decompress that far
        got += (size_t)n;
    }
    if (input.error() != 0) {
        errno = input.error();
        return -1;
    }
    return got == sizeof head && memcmp(head, archive_signature, sizeof head) == 0;
}

bool archive_file::open(const std::string &archive, bool overwrite) {
    label_ = archive;
    if (archive.empty() || archive.back() == '/') {
        report_errno(archive, archive.empty() ? ENOENT : EISDIR);
        return false;
    }
    located at;
    if (!locate(archive, at))
        return false;
    dir_ = std::move(at.dir);
    const std::string shown = at.dir_shown.empty() ? at.base : at.dir_shown + at.base;
    if (!at.exists)
        return open_regular(shown, std::move(at.base), nullptr, overwrite);
    const mode_t kind = at.st.st_mode & S_IFMT;
    const bool writable_kind =
        kind == S_IFREG || kind == S_IFIFO || kind == S_IFCHR || kind == S_IFBLK;
    if (writable_kind && planted(at.st, at.dir_st)) {
        report(label_, kind == S_IFREG
                           ? "is a file of another user in a directory others may write; "
                             "refusing to replace it"
                           : std::string(kind == S_IFIFO ? "is a named pipe" : "is a device") +
                                 " of another user in a directory others may write; refusing "
                                 "to write to it");
        return false;
    }
    if (kind == S_IFREG)
        return open_regular(shown, std::move(at.base), &at.st, overwrite);
    return open_directly(at);
}

// ARCHIVE's path, walked one component at a time from the root or the
// working directory, each held open with O_PATH | O_NOFOLLOW so that what is
// checked is what is used. A symbolic link on the way or at the end is
// followed only when the kernel's protected_symlinks rule would follow it:
// in a sticky directory that others may write, only a link of the caller or
// of the directory's owner. The procfs links that name an open file (as
// /dev/stdout does) are taken from the kernel. False, reported, when the
// path cannot be had or a link is refused.
bool archive_file::locate(const std::string &archive, located &at) {
    std::deque<std::string> parts;
    push_components(parts, archive);
    if (!start_at(archive, at))
        return false;
    bool final_link = false;           // the last component came from a link at the end
    std::optional<object_id> expected; // the file an open-file link of procfs names
    for (int links = 0; !parts.empty();) {
        const std::string part = std::move(parts.front());
        parts.pop_front();
        const bool last = parts.empty();
        Fd object(openat(at.dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!object.valid() || fstat(object.get(), &st) != 0) {
            if (errno == ENOENT && last && !expected) {
                if (final_link) {
                    report(label_, "is a symbolic link to nothing; refusing to create what it "
                                   "names");
                    return false;
                }
                at.base = part;
                return true;
            }
            if (expected)
                report(label_, "changed while it was opened");
            else
                report_errno(label_, errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) {
                report_errno(label_, ELOOP);
                return false;
            }
            if (planted(st, at.dir_st)) {
                report(label_, "refusing to follow the symbolic link '" + at.dir_shown + part +
                                   "': another user's link in a directory others may write");
                return false;
            }
            final_link = last;
            const int followed = follow(at, object, part, parts, expected);
            if (followed != 0)
                return followed > 0;
            if (parts.empty()) { // the link names a directory, as `/` does
                report_errno(label_, EISDIR);
                return false;
            }
            continue;
        }
        if (last) {
            if (expected && identity_of(st) != *expected) {
                report(label_, "changed while it was opened");
                return false;
            }
            at.base = part;
            at.exists = true;
            at.st = st;
            at.object = std::move(object);
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            report_errno(label_, ENOTDIR);
            return false;
        }
        at.dir = std::move(object);
        at.dir_st = st;
        at.dir_shown += part + "/";
    }
    report_errno(label_, EISDIR); // nothing but `.` components
    return false;
}

// The walk's start: the root for an absolute path, else the working directory.
bool archive_file::start_at(const std::string &path, located &at) {
    const bool absolute = !path.empty() && path[0] == '/';
    at.dir = Fd(::open(absolute ? "/" : ".", dir_open_path));
    if (!at.dir.valid() || fstat(at.dir.get(), &at.dir_st) != 0) {
        report_errno(label_, errno);
        return false;
    }
    at.dir_shown = absolute ? "/" : "";
    return true;
}

// The link `link`, named `name` in at.dir and allowed to be followed: its
// target's components go before `parts`, and an absolute one starts the walk
// again at the root. A procfs link that names an open file or directory is
// followed by the kernel: a directory is walked on from, a file is found
// again by the path the kernel gives (and must be the same file), and any
// other object (a pipe, a socket) ends the walk. 0 to walk on; 1 when the
// walk ended at the object, in `at`; -1 when it failed (reported).
int archive_file::follow(located &at, const Fd &link, const std::string &name,
                         std::deque<std::string> &parts, std::optional<object_id> &expected) {
    char target[PATH_MAX];
    const ssize_t n = readlinkat(link.get(), "", target, sizeof target);
    if (n <= 0 || (size_t)n >= sizeof target) {
        report_errno(label_, n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG);
        return -1;
    }
    const std::string text(target, (size_t)n);
    struct statfs fs;
    if (fstatfs(at.dir.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
        Fd object(openat(at.dir.get(), name.c_str(), O_PATH | O_CLOEXEC));
        struct stat st;
        if (!object.valid() || fstat(object.get(), &st) != 0) {
            report_errno(label_, errno);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            at.dir = std::move(object);
            at.dir_st = st;
            at.dir_shown = text + "/";
            return 0;
        }
        if (!S_ISREG(st.st_mode) || text[0] != '/') {
            if (!parts.empty()) {
                report_errno(label_, ENOTDIR);
                return -1;
            }
            at.base = name;
            at.exists = true;
            at.st = st;
            at.object = std::move(object);
            return 1;
        }
        expected = identity_of(st);
    }
    std::deque<std::string> inner;
    push_components(inner, text);
    parts.insert(parts.begin(), inner.begin(), inner.end());
    if (text[0] == '/' && !start_at(text, at))
        return -1;
    return 0;
}
// A pipe, a device or another object that is no regular file: written in
// place, neither emptied nor replaced. The object checked is the one opened,
// through its O_PATH descriptor, so that no open by name can reach another
// (or block on a pipe that another user put in its place).
bool archive_file::open_directly(const located &at) {
    const std::string self = "/proc/self/fd/" + std::to_string(at.object.get());
    fd_ = Fd(::open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd_.valid() && errno == ENOENT) // no procfs: by name, then the same check
        fd_ = Fd(openat(dir_.get(), at.base.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_.valid() || fstat(fd_.get(), &st) != 0) {
        report_errno(label_, errno);
        return false;
    }
    if (identity_of(st) != identity_of(at.st)) {
        fd_.reset();
        report(label_, "changed while it was opened");
        return false;
    }
    return true;
}

// A regular file, `existing` or new, as base in dir_ (`shown` in messages):
// written under a temporary that commit() renames over it.
bool archive_file::open_regular(const std::string &shown, std::string base,
                                const struct stat *existing, bool overwrite) {
    base_ = std::move(base);
    mode_t mode = 0666 & ~current_umask();
    if (existing != nullptr) {
        if (!overwrite && existing->st_size > 0) {
            const int archive = read_head(dir_.get(), base_.c_str(), *existing);
            if (archive < 0) {
                report_errno(shown, "cannot tell whether it is an archive", errno);
                return false;
            }
            if (archive == 0) {
                report(label_, "exists and is no archive; the archive comes first: skorva "
                               "create ARCHIVE PATH... (--overwrite replaces it)");
                return false;
            }
        }
        // Never more open than the file it replaces was, nor than the umask
        // allows a new one.
        mode &= existing->st_mode;
        replaced_ = identity_of(*existing);
    }
    if (!make_temporary(mode)) {
        report_errno(shown, "cannot create a temporary beside it", errno);
        return false;
    }
    return true;
}

bool archive_file::make_temporary(mode_t mode) {
    const std::string stem = base_.size() + 22 <= NAME_MAX ? "." + base_ : ".skorva";
    for (int attempt = 0; attempt < 16; attempt++) {
        const std::string suffix = random_suffix();
        if (suffix.empty())
            return false;
        const std::string name = stem + ".tmp-" + suffix;
        // The handlers are set and the name published before it exists, so
        // that no signal can leave it behind.
        if (!signals_) {
            set_removal_handlers();
            set_emergency_cleanup(remove_pending);
            signals_ = true;
        }
        memcpy(pending_name, name.c_str(), name.size() + 1);
        pending_dir.store(dir_.get());
        fd_ = Fd(openat(dir_.get(), name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat made;
        if (fd_.valid()) {
            temp_ = name;
            if (fchmod(fd_.get(), mode) == 0 && fstat(fd_.get(), &made) == 0) {
                temp_id_ = identity_of(made);
                return true;
            }
            const int err = errno;
            discard();
            fd_.reset();
            errno = err;
            return false;
        }
        pending_dir.store(-1);
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool archive_file::commit() {
    if (temp_.empty())
        return true;
    const signals_blocked blocked;
    test_hook(hook_point::committing, base_, dir_.get(), temp_.c_str(), -1);
    // Another user who may write the directory could have renamed a file of
    // its own over the temporary's name: that file must not become ARCHIVE,
    // and the name is no longer ours to remove.
    struct stat there;
    if (fstatat(dir_.get(), temp_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        identity_of(there) != temp_id_) {
        report(label_, "not put in place: its temporary '" + temp_ + "' was replaced meanwhile");
        pending_dir.store(-1);
        temp_.clear();
        return false;
    }
    if (renameat(dir_.get(), temp_.c_str(), dir_.get(), base_.c_str()) != 0) {
        report_errno(label_, "cannot put the archive in place", errno);
        unlinkat(dir_.get(), temp_.c_str(), 0);
        pending_dir.store(-1);
        temp_.clear();
        return false;
    }
    pending_dir.store(-1);
    temp_.clear();
    return true;
}

void archive_file::discard() {
    if (temp_.empty())
        return;
    const signals_blocked blocked;
    unlinkat(dir_.get(), temp_.c_str(), 0);
    pending_dir.store(-1);
    temp_.clear();
}

archive_file::~archive_file() {
    discard();
    if (signals_) {
        restore_handlers();
        set_emergency_cleanup(nullptr);
    }
}
