#include "extract_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

static constexpr uint32_t no_id = 0xFFFFFFFFu;

mode_t extract_mode(uint16_t stored, skorva_filetype kind, bool owned) {
    mode_t mode = stored & 07777;
    if ((stored & skorva_mode_partial) != 0) {
        mode |= S_IWUSR;
        if (kind == directory || (mode & (S_IXGRP | S_IXOTH)) != 0)
            mode |= S_IXUSR;
        if ((mode & S_IROTH) != 0)
            mode |= S_IRGRP;
    }
    if (!owned)
        mode &= ~(mode_t)(S_ISUID | S_ISGID);
    return mode;
}

static bool fail(meta_problem *problem, const char *why) {
    problem->why = why;
    problem->error = errno;
    return false;
}

bool set_metadata(int fd, int dir, const char *name, const entry_meta &meta, bool same_owner,
                  meta_problem *problem) {
    // Owner first: changing it clears the set-ID bits that the mode then sets.
    const bool owned = same_owner && meta.uid != no_id && meta.gid != no_id;
    if (owned) {
        const int rc = fd >= 0 ? fchown(fd, meta.uid, meta.gid)
                               : fchownat(dir, name, meta.uid, meta.gid, AT_SYMLINK_NOFOLLOW);
        if (rc != 0)
            return fail(problem, "cannot set owner");
    }
    if (meta.kind != softlink) {
        const mode_t mode = extract_mode(meta.mode, meta.kind, owned);
        const int rc = fd >= 0 ? fchmod(fd, mode) : fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW);
        if (rc != 0)
            return fail(problem, "cannot set permissions");
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {(time_t)meta.mtime, 0}};
    const int rc = fd >= 0 ? futimens(fd, times) : utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
    if (rc != 0)
        return fail(problem, "cannot set modification time");
    return true;
}

temp_names::temp_names() : pid_((unsigned long)getpid()) {}

void temp_names::next(char *out) {
    static constexpr char prefix[] = ".skorva-";
    memcpy(out, prefix, sizeof prefix - 1);
    char *p = out + sizeof prefix - 1;
    p = std::to_chars(p, out + 46, pid_).ptr;
    *p++ = '-';
    p = std::to_chars(p, out + 47, counter_++, 36).ptr;
    *p = '\0';
}

static constexpr size_t zero_run = 4096; // a hole is made of whole runs of this size

static bool zero_block(const uint8_t *p) {
    uint64_t acc = 0;
    for (size_t i = 0; i < zero_run; i += sizeof acc) {
        uint64_t word;
        memcpy(&word, p + i, sizeof word);
        acc |= word;
    }
    return acc == 0;
}

bool write_all_at(int fd, const uint8_t *data, size_t len, uint64_t at) {
    while (len > 0) {
        const ssize_t n = pwrite(fd, data, len, (off_t)at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        len -= (size_t)n;
        at += (uint64_t)n;
    }
    return true;
}

bool sparse_writer::put(const uint8_t *data, size_t len, uint64_t at) {
    if (!write_all_at(fd_, data, len, at))
        return false;
    end_ = at + len;
    return true;
}

bool sparse_writer::write(const uint8_t *data, size_t len) {
    // Runs of data between whole zero blocks, each written with one call.
    size_t run = 0; // start of the data run not yet written
    size_t i = 0;
    if (pos_ % zero_run != 0)
        i = std::min(len, (size_t)(zero_run - pos_ % zero_run));
    for (; i + zero_run <= len; i += zero_run) {
        if (!zero_block(data + i))
            continue;
        if (i > run && !put(data + run, i - run, pos_ + run))
            return false;
        run = i + zero_run;
    }
    if (len > run && !put(data + run, len - run, pos_ + run))
        return false;
    pos_ += len;
    return true;
}

bool sparse_writer::finish() {
    if (end_ == pos_)
        return true;
    while (ftruncate(fd_, (off_t)pos_) != 0)
        if (errno != EINTR)
            return false;
    return true;
}
