#include "archive_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <tuple>

#include "create.h"
#include "report.h"
#include "skorva.h"
#include "test_hook.h"
#include "zstd_stream.h"

namespace {

constexpr unsigned char signature[7] = {0x89, 's', 'k', 'o', 'r', 'v', 'a'};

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

// `path` split at its last '/': the directory ("." when there is none) and
// the last component (empty when the path ends with '/').
std::pair<std::string, std::string> split_path(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string random_suffix() {
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "";
        got += (size_t)n;
    }
    char hex[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; i++)
        snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return hex;
}

// The first bytes of the regular file `entry` in `dirfd`, which must still
// be the object `st` describes; false with errno set when they cannot be had.
bool read_head(int dirfd, const char *entry, const struct stat &st, unsigned char *head,
               size_t *len) {
    int opened;
    struct stat now;
    const int rc = skorva_open_regular(dirfd, entry, &st, &opened, &now);
    const Fd fd(opened);
    if (rc == 1)
        errno = EAGAIN; // another object stands at the name now
    if (rc != 0)
        return false;
    ssize_t n;
    while ((n = pread(fd.get(), head, *len, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return false;
    *len = (size_t)n;
    return true;
}

} // namespace

bool starts_as_archive(const unsigned char *head, size_t len) {
    if (len >= sizeof signature && memcmp(head, signature, sizeof signature) == 0)
        return true;
    if (len < sizeof zstd_magic)
        return false;
    if (memcmp(head, zstd_magic, sizeof zstd_magic) == 0)
        return true;
    // A skippable frame: 50 to 5F, then 2A 4D 18.
    return (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D && head[3] == 0x18;
}

bool archive_file::open(const std::string &archive, bool overwrite) {
    label_ = archive;
    std::string dir, base;
    std::tie(dir, base) = split_path(archive);
    if (base.empty()) {
        report_errno(archive, EISDIR);
        return false;
    }
    Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dirfd.valid()) {
        report_errno(archive, errno);
        return false;
    }
    if (fstatat(dirfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            report_errno(archive, errno);
            return false;
        }
        dir_ = std::move(dirfd);
        return open_regular(std::move(dir), std::move(base), nullptr, overwrite);
    }
    if (S_ISREG(st.st_mode)) {
        dir_ = std::move(dirfd);
        return open_regular(std::move(dir), std::move(base), &st, overwrite);
    }
    if (!S_ISLNK(st.st_mode))
        return open_directly(dirfd.get(), base.c_str(), st);

    // A symbolic link: the kernel follows it (and its protections against
    // planted links apply); what it names is found again by its own name.
    const Fd target(openat(dirfd.get(), base.c_str(), O_PATH | O_CLOEXEC));
    if (!target.valid()) {
        if (errno == ENOENT)
            report(archive, "is a symbolic link to nothing; refusing to create what it names");
        else
            report_errno(archive, errno);
        return false;
    }
    if (fstat(target.get(), &st) != 0) {
        report_errno(archive, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return open_directly(dirfd.get(), base.c_str(), st);
    char real[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(target.get());
    const ssize_t n = readlink(self.c_str(), real, sizeof real - 1);
    if (n <= 0) {
        report_errno(archive, "cannot find the file its link names", n < 0 ? errno : ENOENT);
        return false;
    }
    std::tie(dir, base) = split_path(std::string(real, (size_t)n));
    struct stat there;
    dir_ = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.valid() || fstatat(dir_.get(), base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
        report(archive, "changed while it was opened");
        return false;
    }
    return open_regular(std::move(dir), std::move(base), &there, overwrite);
}

// A pipe, a device or another object that is no regular file: written in
// place, neither emptied nor replaced.
bool archive_file::open_directly(int dirfd, const char *entry, const struct stat &before) {
    fd_ = Fd(openat(dirfd, entry, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd_.valid() || fstat(fd_.get(), &st) != 0) {
        report_errno(label_, errno);
        return false;
    }
    if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        fd_.reset();
        report(label_, "changed while it was opened");
        return false;
    }
    return true;
}

// A regular file, `existing` or new, as base in dir_: written under a
// temporary that commit() renames over it.
bool archive_file::open_regular(std::string dir, std::string base, const struct stat *existing,
                                bool overwrite) {
    base_ = std::move(base);
    const std::string shown = dir == "." ? base_ : dir + "/" + base_;
    mode_t mode = 0666 & ~current_umask();
    if (existing != nullptr) {
        if (!overwrite && existing->st_size > 0) {
            unsigned char head[sizeof signature];
            size_t len = sizeof head;
            if (!read_head(dir_.get(), base_.c_str(), *existing, head, &len)) {
                report_errno(shown, "cannot tell whether it is an archive", errno);
                return false;
            }
            if (!starts_as_archive(head, len)) {
                report(label_, "exists and is no archive; the archive comes first: skorva "
                               "create ARCHIVE PATH... (--overwrite replaces it)");
                return false;
            }
        }
        // Never more open than the file it replaces was, nor than the umask
        // allows a new one.
        mode &= existing->st_mode;
        replaced_ = key_of(*existing);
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
                temp_id_ = key_of(made);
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
        key_of(there) != temp_id_) {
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
