#include "extract_entry.h"

#include "extract.h"
#include "extract_private.h"
#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

static constexpr uint32_t no_id = 0xFFFFFFFFu;

mode_t extract_mode(uint16_t stored, skorva_filetype kind, bool owned) {
    mode_t mode = stored & 07777;
    // A partial word's missing bits are inferred from those it has: low bits 0415 gain 0200, then
    // 0100 from the execute bits, then 0040 from the read bit of others, giving 0755; 0404 becomes
    // 0644.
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

// Reads errno, so it must be called straight after the failed call.
static bool fail(meta_problem *problem, const char *why) {
    problem->why = why;
    problem->error = errno;
    return false;
}

bool entry_ext::assign(const skorva_ext &from, std::string_view stored) {
    // The attribute table, then each name (NUL-terminated) and value, then
    // the entry's name.
    size_t bytes = from.count * sizeof(skorva_xattr) + stored.size();
    for (size_t i = 0; i < from.count; i++)
        bytes += strlen(from.attrs[i].name) + 1 + from.attrs[i].len;
    void *block = malloc(bytes > 0 ? bytes : 1);
    if (block == nullptr)
        return false;
    auto *attrs = static_cast<skorva_xattr *>(block);
    auto *p = reinterpret_cast<uint8_t *>(attrs + from.count);
    for (size_t i = 0; i < from.count; i++) {
        const skorva_xattr &x = from.attrs[i];
        const size_t name_len = strlen(x.name) + 1;
        attrs[i].name = reinterpret_cast<char *>(p);
        memcpy(p, x.name, name_len);
        p += name_len;
        attrs[i].value = x.len > 0 ? p : nullptr;
        attrs[i].len = x.len;
        if (x.len > 0)
            memcpy(p, x.value, x.len);
        p += x.len;
    }
    if (!stored.empty())
        memcpy(p, stored.data(), stored.size());
    free(block_);
    block_ = block;
    stored_ = {reinterpret_cast<const char *>(p), stored.size()};
    data_ = {from.nsec, attrs, from.count, from.count};
    return true;
}

std::string entry_ext::name() const {
    // Made only for a message: most entries never need it.
    std::string name(stored_.size(), '\0');
    size_t len = 0;
    if (skorva_normalise_name(stored_.data(), stored_.size(), name.data(), &len, nullptr) != 0)
        return std::string(stored_);
    name.resize(len);
    return name;
}

// Set the entry's attributes; those that fail are gathered in `xr`.
static void set_xattrs(int fd, int dir, const char *name, const entry_ext &ext, bool owned,
                       xattr_restore *xr) {
    int path_fd = -1;
    if (fd < 0) {
        // A link, device or pipe: reached without following or opening it.
        path_fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (path_fd < 0) {
            const int error = errno;
            std::string entry = ext.name();
            std::lock_guard lock(xr->mutex);
            xr->failures.push_back({std::move(entry), "(all)", error});
            return;
        }
    }
    const uint32_t flags =
        (xr->privileged ? skorva_xattr_privileged : 0u) | (owned ? skorva_xattr_owned : 0u);
    struct gather {
        xattr_restore *xr;
        const entry_ext *ext;
        static void add(void *context, const char *attr, int error) {
            auto *g = static_cast<gather *>(context);
            std::string name = g->ext->name();
            std::lock_guard lock(g->xr->mutex);
            g->xr->failures.push_back({std::move(name), attr, error});
        }
    } g{xr, &ext};
    size_t skipped = 0;
    skorva_xattrs_store(fd >= 0 ? fd : path_fd, fd < 0, &ext.data(), xr->filter, flags, &skipped,
                        gather::add, &g);
    // A counter every thread shares: touched only when there is something to count.
    if (skipped > 0)
        xr->skipped += skipped;
    if (path_fd >= 0)
        close(path_fd);
}

mode_t unnamed_mode(const entry_meta &meta) {
    return extract_mode(meta.mode, meta.kind, false) & 0777;
}

bool set_metadata(int fd, int dir, const char *name, const entry_meta &meta, bool same_owner,
                  meta_problem *problem, xattr_restore *xattrs) {
    const bool owned = same_owner && meta.uid != no_id && meta.gid != no_id;
    const mode_t mode = extract_mode(meta.mode, meta.kind, owned);
    // A file just made has no set-ID bits and no capability for a change of
    // owner to clear: an owner or mode it already has would change nothing
    // but its ctime, at the cost of an inode write each.
    struct stat made;
    const bool fresh = meta.kind == regular && fd >= 0 && fstat(fd, &made) == 0;
    const bool has_owner = fresh && made.st_uid == meta.uid && made.st_gid == meta.gid;
    const bool restores =
        meta.ext && xattrs != nullptr && xattrs->enabled && meta.ext->data().count > 0;
    // Setting an attribute needs write permission on the object, which an
    // unprivileged caller lacks without the owner's write bit: such an
    // object keeps that bit while its attributes are set, then gets its mode.
    const bool opened = restores && fd >= 0 && !xattrs->privileged && (mode & S_IWUSR) == 0;
    const mode_t first = opened ? mode | S_IWUSR : mode;
    const bool has_mode =
        fresh && (made.st_mode & 07777) == first && (first & (S_ISUID | S_ISGID)) == 0;
    // Owner first: changing it clears the set-ID bits that the mode then sets.
    if (owned && !has_owner) {
        const int rc = fd >= 0 ? fchown(fd, meta.uid, meta.gid)
                               : fchownat(dir, name, meta.uid, meta.gid, AT_SYMLINK_NOFOLLOW);
        if (rc != 0)
            return fail(problem, "cannot set owner");
    }
    if (meta.kind != softlink && !has_mode) {
        const int rc =
            fd >= 0 ? fchmod(fd, first) : fchmodat(dir, name, first, AT_SYMLINK_NOFOLLOW);
        if (rc != 0)
            return fail(problem, "cannot set permissions");
    }
    if (restores)
        set_xattrs(fd, dir, name, *meta.ext, owned, xattrs);
    // The ACL set meanwhile has the mode's bits, which this leaves as they are.
    if (opened && fchmod(fd, mode) != 0)
        return fail(problem, "cannot set permissions");
    const timespec times[2] = {{0, UTIME_OMIT}, {(time_t)meta.mtime, (long)meta.nsec}};
    const int rc = fd >= 0 ? futimens(fd, times) : utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
    if (rc != 0)
        return fail(problem, "cannot set modification time");
    return true;
}

bool temp_names::refill() {
    if (!random_bytes(pool_, sizeof pool_))
        return false;
    used_ = 0;
    return true;
}

bool temp_names::next(char *out) {
    static constexpr char prefix[] = ".skorva-";
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz234567";
    static constexpr size_t random_bytes = 10; // 16 letters of 5 bits
    // The pool holds 24 names, and used_ must land exactly on its end for the refill test to fire.
    static_assert(sizeof pool_ % random_bytes == 0);
    if (used_ == sizeof pool_ && !refill())
        return false;
    const uint8_t *r = pool_ + used_;
    used_ += random_bytes;
    memcpy(out, prefix, sizeof prefix - 1);
    char *p = out + sizeof prefix - 1;
    uint32_t bits = 0;
    int have = 0;
    for (size_t i = 0; i < random_bytes; i++) {
        bits = (bits << 8) | r[i];
        // Each byte adds 8 bits and letters leave 5 at a time: the first byte gives one letter
        // with 3 bits over, the second two with 1 over. Ten bytes end with none over, so a name
        // takes 8 + 16 + 1 = 25 bytes with its terminator.
        for (have += 8; have >= 5; have -= 5)
            *p++ = letters[(bits >> (have - 5)) & 31];
    }
    *p = '\0';
    return true;
}

int private_dirs::make(int parent, dev_t dev, temp_names *names) {
    const int n = count_.load();
    if (n == most) {
        errno = EXDEV;
        return -1;
    }
    dir &d = dirs_[n];
    static_assert(sizeof d.name == private_name_max);
    for (int tries = 0;; tries++) {
        char temp[32];
        if (!names->next(temp))
            return -1;
        private_name(temp, d.name);
        if (mkdirat(parent, d.name, 0700) == 0)
            break;
        if (errno != EEXIST || tries == 100)
            return -1;
    }
    // The name may have been swapped before the open: the directory is used
    // only when it is the caller's, and it is made private whatever it was.
    struct stat st;
    d.fd = openat(parent, d.name, dir_open_beneath);
    if (d.fd < 0)
        return -1;
    if (fstat(d.fd, &st) != 0 || st.st_uid != geteuid() || st.st_dev != dev ||
        fchmod(d.fd, 0700) != 0) {
        close(d.fd);
        d.fd = -1;
        errno = EPERM;
        return -1;
    }
    d.parent = fcntl(parent, F_DUPFD_CLOEXEC, 0);
    if (d.parent < 0) {
        const int err = errno;
        unlinkat(parent, d.name, AT_REMOVEDIR);
        close(d.fd);
        d.fd = -1;
        errno = err;
        return -1;
    }
    d.dev = dev;
    count_.store(n + 1);
    return d.fd;
}

int private_dirs::for_parent(int root, int parent, temp_names *names) {
    struct stat st;
    if (fstat(parent, &st) != 0)
        return -1;
    const int n = count_.load();
    for (int i = 0; i < n; i++)
        if (dirs_[i].dev == st.st_dev)
            return dirs_[i].fd;
    // The first one goes beneath the root when the root is on that file system
    // and the caller may write it, otherwise beneath the entry's parent.
    struct stat root_st;
    if (fstat(root, &root_st) != 0)
        return -1;
    // With `parent` equal to the root, the last line makes the directory there anyway.
    if (root_st.st_dev == st.st_dev && parent != root) {
        const int fd = make(root, st.st_dev, names);
        // Only a lack of permission or a read-only file system leads on to the parent; other
        // errors, such as a full table's EXDEV, go back to the caller.
        if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS))
            return fd;
    }
    return make(parent, st.st_dev, names);
}

void private_dirs::remove() {
    const int n = count_.exchange(0);
    for (int i = 0; i < n; i++) {
        dir &d = dirs_[i];
        // Another thread may still make objects in it (an ending out of
        // memory does not stop the others): emptied again until it is gone,
        // after which nothing can be made there.
        for (int tries = 0; tries < 1000; tries++) {
            empty_private(d.fd);
            if (unlinkat(d.parent, d.name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY)
                break;
        }
        close(d.fd);
        close(d.parent);
        d.fd = d.parent = -1;
    }
}

// How an unnamed file is linked: by its descriptor (AT_EMPTY_PATH, which
// needs CAP_DAC_READ_SEARCH on most kernels), else through /proc/self/fd;
// `none` once neither works.
enum class link_way : int { descriptor, proc, none };
static std::atomic<link_way> unnamed_link{link_way::descriptor};

int make_unnamed(int dir, mode_t mode) {
    if (unnamed_link.load(std::memory_order_relaxed) == link_way::none) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode & 0777);
    // Kernels and file systems without it say so in several ways.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL))
        errno = EOPNOTSUPP;
    return fd;
}

static int link_through_proc(int fd, int dir, const char *name) {
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW);
}

int link_unnamed(int fd, int dir, const char *name) {
    if (unnamed_link.load(std::memory_order_relaxed) == link_way::descriptor) {
        if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return -1;
        // Without the capability the kernel answers ENOENT, as it does for
        // a directory removed meanwhile: /proc tells them apart.
    }
    if (link_through_proc(fd, dir, name) == 0) {
        unnamed_link.store(link_way::proc, std::memory_order_relaxed);
        return 0;
    }
    if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
        unnamed_link.store(link_way::none, std::memory_order_relaxed);
        errno = EOPNOTSUPP;
    }
    return -1;
}

static constexpr size_t zero_run = 4096; // a hole is made of whole runs of this size

static bool zero_block(const uint8_t *p) {
    uint64_t acc = 0;
    for (size_t i = 0; i < zero_run; i += sizeof acc) {
        uint64_t word;
        // memcpy reads the word at any alignment.
        memcpy(&word, p + i, sizeof word);
        acc |= word;
    }
    return acc == 0;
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
    // Blocks are aligned to the file, not to `data`. With pos_ 1000 and len 10000 the first block
    // starts at index 3096; if it is zero, 3096 bytes go to offset 1000 and the last 2808 to
    // offset 8192. Zeros in a partial block at either end are written as data.
    if (pos_ % zero_run != 0)
        i = std::min(len, (size_t)(zero_run - pos_ % zero_run));
    for (; i + zero_run <= len; i += zero_run) {
        // A block with data just extends the run, to be written together with its neighbours.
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
    return retry_eintr([&] { return ftruncate(fd_, (off_t)pos_); }) == 0;
}
