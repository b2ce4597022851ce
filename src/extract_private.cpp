#include "extract_private.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "format.h"
#include "io.h"

namespace {

constexpr char prefix[] = ".skorva-";
constexpr size_t random_letters = 16;

// A whole small file of /proc, NUL-terminated; false when it cannot be read.
bool read_small(const char *path, char *buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = read_full(fd, buf, size - 1);
    close(fd);
    buf[got > 0 ? got : 0] = '\0';
    return got > 0;
}

// The pid and start time of the process whose stat file is `path`. The
// command name may hold anything, so the fields are counted after its last
// ')'.
bool process_stat(const char *path, uint64_t *pid, uint64_t *start) {
    char buf[1024];
    if (!read_small(path, buf, sizeof buf))
        return false;
    const char *end = strrchr(buf, ')');
    if (end == nullptr || sscanf(buf, "%" SCNu64, pid) != 1)
        return false;
    // Fields from the third: state is the first after ')', start time the 20th.
    const char *p = end + 1;
    for (int field = 3; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (p == nullptr)
            return false;
    }
    return sscanf(p, " %" SCNu64, start) == 1;
}

bool boot_id(char out[9]) {
    char buf[64];
    if (!read_small("/proc/sys/kernel/random/boot_id", buf, sizeof buf) || strlen(buf) < 8)
        return false;
    memcpy(out, buf, 8);
    out[8] = '\0';
    return true;
}

bool pid_namespace(uint64_t *ns) {
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) != 0)
        return false;
    *ns = (uint64_t)st.st_ino;
    return true;
}

// This process as its private directories name it; false without /proc.
bool own_maker(private_maker *out) {
    static const struct own {
        bool known;
        private_maker maker;
    } self = [] {
        own o{};
        o.known = process_stat("/proc/self/stat", &o.maker.pid, &o.maker.start) &&
                  boot_id(o.maker.boot) && pid_namespace(&o.maker.ns);
        return o;
    }();
    *out = self.maker;
    return self.known;
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
}

// Digits of [p, end) as a number at `p`, up to '-' or the end; the position
// after them, or nullptr.
const char *number(const char *p, uint64_t *value) {
    if (*p < '0' || *p > '9')
        return nullptr;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v > (UINT64_MAX - 9) / 10)
            return nullptr;
        v = v * 10 + (uint64_t)(*p - '0');
    }
    *value = v;
    return p;
}

// The directory `name` beneath `root` removed with what it holds, when it
// is the caller's and mode 0700, as every private directory is: nullptr, or
// why it stays.
const char *remove_stale(int root, const char *name) {
    const int fd = openat(root, name, dir_open_beneath);
    if (fd < 0)
        return errno == ENOENT ? nullptr : "left by an extraction that ended: it cannot be opened";
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
        close(fd);
        return "left by an extraction that ended, but not the caller's with mode 0700: left as it "
               "is";
    }
    const bool emptied = empty_private(fd);
    // The name must still be the directory emptied (someone who may write
    // the root could have put another in its place).
    struct stat now;
    const bool removed = emptied && fstatat(root, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                         same_object(now, st) && unlinkat(root, name, AT_REMOVEDIR) == 0;
    close(fd);
    return removed ? nullptr : "left by an extraction that ended: it cannot be removed";
}

// Whether someone else may rename what `root` holds: a directory of the
// caller's could then have been given a private directory's name.
bool others_may_rename(int root) {
    struct stat st;
    if (fstat(root, &st) != 0)
        return true;
    const uid_t self = geteuid();
    if (st.st_uid == self && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return false;
    // With the sticky bit only an entry's owner (or the directory's) renames it.
    return (st.st_mode & S_ISVTX) == 0 || (st.st_uid != self && st.st_uid != 0);
}

} // namespace

void private_name(const char *temp, char *out) {
    private_maker self;
    if (!own_maker(&self)) {
        snprintf(out, private_name_max, "%s", temp);
        return;
    }
    snprintf(out, private_name_max, "%s-%" PRIu64 "-%" PRIu64 "-%s-%" PRIu64, temp, self.pid,
             self.start, self.boot, self.ns);
}

bool parse_private_name(const std::string &name, private_maker *maker) {
    const size_t lead = sizeof prefix - 1;
    if (name.size() <= lead + random_letters || name.compare(0, lead, prefix) != 0)
        return false;
    for (size_t i = lead; i < lead + random_letters; i++)
        if (!is_letter(name[i]))
            return false;
    const char *p = name.c_str() + lead + random_letters;
    if (*p++ != '-' || (p = number(p, &maker->pid)) == nullptr || *p++ != '-' ||
        (p = number(p, &maker->start)) == nullptr || *p++ != '-')
        return false;
    for (int i = 0; i < 8; i++, p++) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
        maker->boot[i] = *p;
    }
    maker->boot[8] = '\0';
    return *p++ == '-' && (p = number(p, &maker->ns)) != nullptr && *p == '\0';
}

maker_state state_of(const private_maker &maker) {
    private_maker self;
    if (!own_maker(&self))
        return maker_state::unknown;
    if (strcmp(self.boot, maker.boot) != 0)
        return maker_state::gone; // every process of another boot has ended
    if (self.ns != maker.ns)
        return maker_state::unknown; // its pids are not ours to look up
    char path[64];
    snprintf(path, sizeof path, "/proc/%" PRIu64 "/stat", maker.pid);
    uint64_t pid = 0, start = 0;
    if (process_stat(path, &pid, &start))
        return start == maker.start ? maker_state::running : maker_state::gone;
    return errno == ENOENT ? maker_state::gone : maker_state::unknown;
}

bool empty_private(int fd) {
    // The kernel's record of an entry: inode and offset (8 bytes each), the
    // record's length (2), its type (1), then the NUL-terminated name.
    constexpr size_t reclen_at = 16, name_at = 19;
    alignas(8) char buf[4096];
    // Entries removed while the directory is read may hide others from that
    // reading: it is read again from the start until a reading finds none.
    for (int round = 0; round < 16; round++) {
        if (lseek(fd, 0, SEEK_SET) != 0)
            return false;
        bool any = false;
        for (;;) {
            const long n =
                retry_eintr([&] { return syscall(SYS_getdents64, fd, buf, sizeof buf); });
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                unsigned short reclen;
                memcpy(&reclen, buf + at + reclen_at, sizeof reclen);
                const char *name = buf + at + name_at;
                at += reclen;
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                    continue;
                any = true;
                if (unlinkat(fd, name, 0) != 0 && (errno == EISDIR || errno == EPERM))
                    unlinkat(fd, name, AT_REMOVEDIR); // a directory in progress: empty
            }
        }
        if (!any)
            return true;
    }
    return false;
}

void sweep_private(int root, const std::function<void(const std::string &, const char *)> &left) {
    const int fd = openat(root, ".", dir_open_named);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        private_maker maker;
        if (e->d_name[0] == '.' && parse_private_name(e->d_name, &maker))
            names.emplace_back(e->d_name);
    }
    closedir(d);
    const bool renamed = others_may_rename(root);
    for (const std::string &name : names) {
        private_maker maker;
        parse_private_name(name, &maker);
        switch (state_of(maker)) {
        case maker_state::gone:
            if (renamed)
                left(name, "left by an extraction that ended; others may rename what the "
                           "directory holds, so it is left as it is");
            else if (const char *why = remove_stale(root, name.c_str()))
                left(name, why);
            break;
        case maker_state::running:
            left(name, "the private directory of an extraction still running: left as it is");
            break;
        case maker_state::unknown:
            left(name, "a private directory whose extraction cannot be told to have ended: left "
                       "as it is");
            break;
        }
    }
}
