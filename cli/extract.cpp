// `skorva extract`: recreate the entries of an archive beneath DIR.
//
// Safety does not rest on the names alone. Every entry is created relative to
// a descriptor of its parent directory, and that descriptor is reached from
// DIR one component at a time with O_NOFOLLOW | O_DIRECTORY, so no symbolic
// link, whether stored earlier in the archive or already present in DIR, can
// lead a write elsewhere. Entries are made under a temporary name in their
// directory, given their owner, mode and time there, and renamed into place:
// an existing non-directory is replaced (never written through), an existing
// directory is kept. Metadata goes through descriptors or *at calls with
// AT_SYMLINK_NOFOLLOW, never through a link. Directories get their final
// modes and times after all their contents, in reverse archive order.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "commands.h"
#include "digest.h"
#include "handles.h"
#include "member.h"
#include "reader.h"
#include "report.h"

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> split(const std::string &name) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

struct pending_dir {
    std::string name;
    uint16_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t mtime;
};

// A failure to extract one entry: what went wrong, and the errno if any.
struct failure {
    std::string why;
    int err = 0;
};

class extractor {
  public:
    explicit extractor(const extract_options &options)
        : options_(options), root_user_(geteuid() == 0) {}

    // Open DIR; false (reported) when it cannot be.
    bool open_root();
    // Extract one entry if it is selected; `contents` for a regular file.
    void entry(const skorva_node &node, entry_contents *contents);
    // Give directories their modes and times; report unmatched NAMEs.
    void finish();

    int status = exit_ok;

  private:
    bool selected(const std::string &name);
    void extract(const skorva_node &node, entry_contents *contents, const std::string &name);
    bool parent_of(const std::string &name, int *fd, std::string *base, failure *f);
    bool open_beneath(const std::vector<std::string> &parts, size_t count, bool create, Fd *out,
                      failure *f);
    bool make_directory(const skorva_node &node, const std::string &name, int dir,
                        const std::string &base, failure *f);
    bool make_file(const skorva_node &node, entry_contents &contents, int dir,
                   const std::string &base, failure *f);
    bool make_symlink(const skorva_node &node, int dir, const std::string &base, failure *f);
    bool make_hardlink(const skorva_node &node, int dir, const std::string &base, failure *f);
    bool make_special(const skorva_node &node, int dir, const std::string &base, failure *f);
    bool set_owner_and_time(const skorva_node &node, int dir, const std::string &tmp, failure *f);
    bool place(int dir, const std::string &tmp, const std::string &base, failure *f);
    std::string temp_name();
    template <class Make> std::string make_temp(Make make);
    void apply_directory(const pending_dir &d);
    void fail(const std::string &name, const failure &f);

    const extract_options &options_;
    const bool root_user_;
    Fd root_;
    // Descriptors of the directories on the path to the last parent used:
    // entries come in walk order, so most share it. Directories are never
    // removed during extraction, so these stay what their names say.
    std::vector<std::pair<std::string, Fd>> stack_;
    std::unordered_set<std::string> extracted_; // non-directories, for hard links
    std::unordered_set<std::string> seen_;      // every safe name met so far
    std::vector<pending_dir> dirs_;
    std::vector<std::string> selections_;
    std::vector<bool> matched_;
    unsigned long temp_counter_ = 0;
};

bool extractor::open_root() {
    const std::string dir = options_.directory.empty() ? "." : options_.directory;
    root_.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.valid()) {
        report_errno(dir, errno);
        return false;
    }
    for (const std::string &n : options_.names)
        selections_.push_back(name_for_path(n).name);
    matched_.assign(selections_.size(), false);
    return true;
}

bool extractor::selected(const std::string &name) {
    if (selections_.empty())
        return true;
    bool any = false;
    for (size_t i = 0; i < selections_.size(); i++) {
        if (selections_[i].empty() || name_selected(name, selections_[i])) {
            matched_[i] = true;
            any = true;
        }
    }
    return any;
}

void extractor::fail(const std::string &name, const failure &f) {
    if (f.why.empty()) // contents cut short: the reader reports the archive
        status = exit_data;
    else if (f.err != 0)
        report_errno(name, f.why, f.err);
    else
        report(name, f.why);
    status = exit_data;
}

void extractor::entry(const skorva_node &node, entry_contents *contents) {
    const std::string stored = node_name(node);
    const char *why = nullptr;
    const std::optional<std::string> name = safe_member_name(stored, &why);
    if (!name) {
        fail(stored, {why});
        return;
    }
    if (selected(*name))
        extract(node, contents, *name);
    seen_.insert(*name);
}

void extractor::extract(const skorva_node &node, entry_contents *contents,
                        const std::string &name) {
    failure f;
    int dir = -1;
    std::string base;
    if (!parent_of(name, &dir, &base, &f)) {
        fail(name, f);
        return;
    }
    bool ok = false;
    switch (node.filetype.tag) {
    case directory:
        ok = make_directory(node, name, dir, base, &f);
        break;
    case regular:
        ok = make_file(node, *contents, dir, base, &f);
        break;
    case softlink:
        ok = make_symlink(node, dir, base, &f);
        break;
    case hardlink:
        ok = make_hardlink(node, dir, base, &f);
        break;
    case fifo:
    case character:
    case block:
        ok = make_special(node, dir, base, &f);
        break;
    default:
        f.why = "not extracted: unknown kind";
        break;
    }
    if (!ok) {
        fail(name, f);
        return;
    }
    if (node.filetype.tag != directory)
        extracted_.insert(name);
    if (options_.verbose)
        printf("%s\n", printable(name).c_str());
}

// Open directory `component` of the directory `at` without following a
// symbolic link; with `create`, make it when it is missing. `prefix` names it
// in messages.
bool open_step(int at, const std::string &component, const std::string &prefix, bool create,
               Fd *out, failure *f) {
    Fd next(openat(at, component.c_str(), dir_flags));
    if (!next.valid() && errno == ENOENT && create) {
        if (mkdirat(at, component.c_str(), 0777) != 0 && errno != EEXIST) {
            *f = {"cannot create directory '" + printable(prefix) + "'", errno};
            return false;
        }
        next.reset(openat(at, component.c_str(), dir_flags));
    }
    if (!next.valid()) {
        const int err = errno;
        struct stat st;
        if (fstatat(at, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            *f = {"refusing to follow the symbolic link '" + printable(prefix) + "'"};
        else if (err == ENOTDIR)
            *f = {"'" + printable(prefix) + "' is not a directory"};
        else
            *f = {"cannot open directory '" + printable(prefix) + "'", err};
        return false;
    }
    *out = std::move(next);
    return true;
}

// Open the first `count` components of `parts` beneath DIR, one at a time.
bool extractor::open_beneath(const std::vector<std::string> &parts, size_t count, bool create,
                             Fd *out, failure *f) {
    Fd current;
    std::string prefix;
    for (size_t i = 0; i < count; i++) {
        prefix = join_name(prefix, parts[i]);
        Fd next;
        if (!open_step(i == 0 ? root_.get() : current.get(), parts[i], prefix, create, &next, f))
            return false;
        current = std::move(next);
    }
    *out = std::move(current);
    return true;
}

// The directory that holds `name` (missing ones are made), reusing the
// descriptors of the previous entry's path where the two paths agree.
bool extractor::parent_of(const std::string &name, int *fd, std::string *base, failure *f) {
    std::vector<std::string> parts = split(name);
    *base = parts.back();
    parts.pop_back();
    size_t common = 0;
    while (common < stack_.size() && common < parts.size() && stack_[common].first == parts[common])
        common++;
    stack_.resize(common);
    std::string prefix;
    for (size_t i = 0; i < parts.size(); i++) {
        prefix = join_name(prefix, parts[i]);
        if (i < common)
            continue;
        Fd next;
        if (!open_step(i == 0 ? root_.get() : stack_[i - 1].second.get(), parts[i], prefix, true,
                       &next, f))
            return false;
        stack_.emplace_back(parts[i], std::move(next));
    }
    *fd = parts.empty() ? root_.get() : stack_.back().second.get();
    return true;
}

std::string extractor::temp_name() {
    return ".skorva-" + std::to_string(getpid()) + "-" + std::to_string(temp_counter_++);
}

// Run `make` on fresh temporary names until one is free (an archive may hold
// an entry of such a name). The name made, or empty with errno set.
template <class Make> std::string extractor::make_temp(Make make) {
    for (int tries = 0; tries < 100; tries++) {
        std::string tmp = temp_name();
        if (make(tmp.c_str()) == 0)
            return tmp;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// Rename the finished temporary into place; an existing directory is kept.
bool extractor::place(int dir, const std::string &tmp, const std::string &base, failure *f) {
    if (renameat(dir, tmp.c_str(), dir, base.c_str()) != 0) {
        const int err = errno;
        unlinkat(dir, tmp.c_str(), 0);
        if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
            *f = {"not extracted: a directory of that name exists and is kept"};
        else
            *f = {"cannot put it in place", err};
        return false;
    }
    // Renaming onto another name of the same file does nothing at all.
    unlinkat(dir, tmp.c_str(), 0);
    return true;
}

bool extractor::set_owner_and_time(const skorva_node &node, int dir, const std::string &tmp,
                                   failure *f) {
    if (root_user_ &&
        fchownat(dir, tmp.c_str(), node.uid.val, node.gid.val, AT_SYMLINK_NOFOLLOW) != 0) {
        *f = {"cannot set owner", errno};
        return false;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {(time_t)node.mtime.val, 0}};
    if (utimensat(dir, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        *f = {"cannot set modification time", errno};
        return false;
    }
    return true;
}

bool extractor::make_directory(const skorva_node &node, const std::string &name, int dir,
                               const std::string &base, failure *f) {
    if (mkdirat(dir, base.c_str(), 0700) != 0) {
        struct stat st;
        if (errno != EEXIST || fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *f = {"cannot create directory", errno};
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dir, base.c_str(), 0) != 0 || mkdirat(dir, base.c_str(), 0700) != 0) {
                *f = {"cannot replace with a directory", errno};
                return false;
            }
        }
    }
    dirs_.push_back({name, node.mode.val, node.uid.val, node.gid.val, node.mtime.val});
    return true;
}

bool write_all(int fd, const uint8_t *data, uint64_t len) {
    while (len > 0) {
        const size_t chunk = len < (uint64_t{1} << 30) ? (size_t)len : size_t{1} << 30;
        const ssize_t n = write(fd, data, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= (uint64_t)n;
    }
    return true;
}

// Write the contents into the temporary as they arrive, digesting them; the
// file is put in place only when the digest checks.
bool write_contents(int fd, entry_contents &contents, const skorva_cksum &expected, failure *f) {
    static constexpr size_t chunk_size = size_t{1} << 20;
    static const std::unique_ptr<uint8_t[]> chunk(new uint8_t[chunk_size]);
    struct digest_owner {
        skorva_digest d{};
        ~digest_owner() { skorva_digest_deinit(&d); }
    } digest;
    skorva_digest_start(&digest.d, expected.tag);
    while (contents.left() > 0) {
        const size_t n = contents.read(chunk.get(), chunk_size);
        if (contents.cut()) {
            *f = {};
            return false;
        }
        skorva_digest_update(&digest.d, chunk.get(), n);
        if (!write_all(fd, chunk.get(), n)) {
            *f = {"write failed", errno};
            return false;
        }
    }
    if (skorva_digest_check(&digest.d, &expected) != skorva_ok) {
        *f = {"damaged entry: contents differ from their digest"};
        return false;
    }
    return true;
}

bool extractor::make_file(const skorva_node &node, entry_contents &contents, int dir,
                          const std::string &base, failure *f) {
    Fd fd;
    const std::string tmp = make_temp([&](const char *t) {
        fd.reset(openat(dir, t, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return fd.valid() ? 0 : -1;
    });
    if (tmp.empty()) {
        *f = {"cannot create", errno};
        return false;
    }
    bool ok = write_contents(fd.get(), contents, node.filetype.file.cksum, f);
    bool owned = root_user_;
    if (ok && root_user_ && fchown(fd.get(), node.uid.val, node.gid.val) != 0) {
        *f = {"cannot set owner", errno};
        ok = owned = false;
    }
    if (ok && fchmod(fd.get(), extracted_mode(node.mode.val, regular, owned)) != 0) {
        *f = {"cannot set permissions", errno};
        ok = false;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {(time_t)node.mtime.val, 0}};
    if (ok && futimens(fd.get(), times) != 0) {
        *f = {"cannot set modification time", errno};
        ok = false;
    }
    if (close(fd.release()) != 0 && ok) {
        *f = {"write failed", errno};
        ok = false;
    }
    if (!ok) {
        unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    return place(dir, tmp, base, f);
}

bool extractor::make_symlink(const skorva_node &node, int dir, const std::string &base,
                             failure *f) {
    const std::string target = node_target(node);
    if (target.find('\0') != std::string::npos) {
        *f = {"refusing a link target that holds a NUL byte"};
        return false;
    }
    const std::string tmp =
        make_temp([&](const char *t) { return symlinkat(target.c_str(), dir, t); });
    if (tmp.empty()) {
        *f = {"cannot create symbolic link", errno};
        return false;
    }
    if (!set_owner_and_time(node, dir, tmp, f)) {
        unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    return place(dir, tmp, base, f);
}

bool extractor::make_hardlink(const skorva_node &node, int dir, const std::string &base,
                              failure *f) {
    const char *why = nullptr;
    const std::optional<std::string> target = safe_member_name(node_target(node), &why);
    if (!target) {
        *f = {std::string("hard link target: ") + why};
        return false;
    }
    if (extracted_.count(*target) == 0) {
        *f = {seen_.count(*target) != 0 ? "not extracted: its data is in '" + printable(*target) +
                                              "', which was not extracted"
                                        : "refusing a hard link to '" + printable(*target) +
                                              "', which is no earlier entry"};
        return false;
    }
    // The target's directory, opened afresh so the cached stack stays as it is.
    std::vector<std::string> parts = split(*target);
    const std::string target_base = parts.back();
    Fd target_dir;
    if (!open_beneath(parts, parts.size() - 1, false, &target_dir, f))
        return false;
    const int at = parts.size() == 1 ? root_.get() : target_dir.get();
    const std::string tmp =
        make_temp([&](const char *t) { return linkat(at, target_base.c_str(), dir, t, 0); });
    if (tmp.empty()) {
        *f = {"cannot link to '" + printable(*target) + "'", errno};
        return false;
    }
    return place(dir, tmp, base, f);
}

bool extractor::make_special(const skorva_node &node, int dir, const std::string &base,
                             failure *f) {
    mode_t type = S_IFIFO;
    dev_t device = 0;
    if (node.filetype.tag != fifo) {
        if (!root_user_) {
            *f = {"not extracted: only root may create devices"};
            return false;
        }
        type = node.filetype.tag == character ? S_IFCHR : S_IFBLK;
        device = makedev(node.filetype.dev.major.val, node.filetype.dev.minor.val);
    }
    const std::string tmp =
        make_temp([&](const char *t) { return mknodat(dir, t, type | 0600, device); });
    if (tmp.empty()) {
        *f = {"cannot create", errno};
        return false;
    }
    bool ok = set_owner_and_time(node, dir, tmp, f);
    if (ok &&
        fchmodat(dir, tmp.c_str(), extracted_mode(node.mode.val, node.filetype.tag, root_user_),
                 AT_SYMLINK_NOFOLLOW) != 0) {
        *f = {"cannot set permissions", errno};
        ok = false;
    }
    if (!ok) {
        unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    return place(dir, tmp, base, f);
}

void extractor::apply_directory(const pending_dir &d) {
    const std::vector<std::string> parts = split(d.name);
    Fd fd;
    failure f;
    if (!open_beneath(parts, parts.size(), false, &fd, &f)) {
        fail(d.name, f);
        return;
    }
    bool owned = root_user_;
    if (root_user_ && fchown(fd.get(), d.uid, d.gid) != 0) {
        fail(d.name, {"cannot set owner", errno});
        owned = false;
    }
    if (fchmod(fd.get(), extracted_mode(d.mode, directory, owned)) != 0)
        fail(d.name, {"cannot set permissions", errno});
    const timespec times[2] = {{0, UTIME_OMIT}, {(time_t)d.mtime, 0}};
    if (futimens(fd.get(), times) != 0)
        fail(d.name, {"cannot set modification time", errno});
}

void extractor::finish() {
    stack_.clear();
    // Reverse order: contents before their directory, and of several entries
    // for one directory the last one wins.
    std::unordered_set<std::string> done;
    for (auto d = dirs_.rbegin(); d != dirs_.rend(); ++d)
        if (done.insert(d->name).second)
            apply_directory(*d);
    for (size_t i = 0; i < selections_.size(); i++) {
        if (!matched_[i]) {
            report(options_.names[i], "not found in archive");
            status = exit_data;
        }
    }
}

} // namespace

int run_extract(const extract_options &options) {
    archive_reader reader;
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    extractor out(options);
    if (!out.open_root())
        return exit_usage;

    const auto read = reader.read_all(
        {[&](const skorva_node &node, entry_contents *contents) { out.entry(node, contents); }});
    if (read.damaged)
        out.status = exit_data;
    out.finish();
    if (!finish_standard_output())
        out.status = exit_data;
    return out.status;
}
