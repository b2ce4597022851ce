// The library's extractor on arbitrary bytes: an options byte, then an
// archive stream, read head by head and extracted into a fresh directory.
//
// The options byte: bit 0 same owner, bit 1 no special files, bits 2-3 what
// happens to existing files (3 is taken as replace), bit 4 whole nodes
// (skorva_load_node and skorva_extract_node) instead of heads and contents,
// bit 5 contents checked by the harness (begin_unchecked and a verdict),
// bits 6-7 the size of the chunks the contents are handed in: 1, 7, 512 or
// 4096 bytes. Devices are never made when the harness runs as root, so that
// no run leaves a device node about.
//
// Checked for every input: each call answers one of its documented results,
// every report is well formed, nothing beside the directory changes (a
// directory with one file lies next to it), and no descriptor is left open.
// A plan of the same extraction meets every call beside it and must report
// each entry exactly as the extraction does, wherever only the names decide:
// devices skipped, and owners not given (or given as root).
// The input is capped at 64 KiB, which also caps the bytes written (the
// contents written are bytes of the input; a hole only extends a file the
// input filled up to its end). The directory is removed after each input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "digest.h"
#include "extract.h"
#include "fuzz_common.h"
#include "skorva.h"

namespace {

constexpr std::size_t max_input = 64 * 1024;

bool is_result(int rc) {
    return rc == -1 || rc == 0 || rc == 1 || rc == 2;
}

// The reports of one extractor for the record in progress, each in one line.
using reports = std::vector<std::string>;

void sink(const skorva_extract_report *r, void *context) {
    FUZZ_CHECK(is_result(r->result));
    FUZZ_CHECK(r->why != nullptr && r->why_end != nullptr);
    FUZZ_CHECK(r->name != nullptr || r->name_len == 0);
    FUZZ_CHECK(r->subject != nullptr || r->subject_len == 0);
    FUZZ_CHECK(r->error >= 0);
    std::string line(r->name, r->name_len);
    line += '\0';
    line += r->why;
    line.append(r->subject == nullptr ? "" : r->subject, r->subject_len);
    line += r->why_end;
    line += " " + std::to_string(r->result) + " " + std::to_string(r->error);
    static_cast<reports *>(context)->push_back(line);
}

// An extraction and its plan, driven by the same calls.
struct pair_of {
    skorva_extractor *ex;
    skorva_extractor *plan;
};

// Descriptors open in this process.
std::size_t open_fds() {
    DIR *d = opendir("/proc/self/fd");
    FUZZ_CHECK(d != nullptr);
    std::size_t n = 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// Remove the directory `name` in `parent` and all it holds, however deep,
// with one descriptor at a time beside `parent`: the chain of names is kept,
// and each level is reached again through "..". Nothing is followed.
void remove_tree(int parent, const std::string &name) {
    std::vector<std::string> chain{name};
    FUZZ_CHECK(fchmodat(parent, name.c_str(), 0700, 0) == 0);
    int at = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FUZZ_CHECK(at >= 0);
    for (;;) {
        const int listing = dup(at);
        FUZZ_CHECK(listing >= 0);
        DIR *d = fdopendir(listing);
        FUZZ_CHECK(d != nullptr);
        std::string subdirectory;
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..")
                continue;
            struct stat st;
            FUZZ_CHECK(fstatat(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
            if (S_ISDIR(st.st_mode))
                subdirectory = n;
            else
                FUZZ_CHECK(unlinkat(at, n.c_str(), 0) == 0);
            if (!subdirectory.empty())
                break;
        }
        closedir(d);
        if (!subdirectory.empty()) {
            FUZZ_CHECK(fchmodat(at, subdirectory.c_str(), 0700, 0) == 0);
            const int down =
                openat(at, subdirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            FUZZ_CHECK(down >= 0);
            close(at);
            at = down;
            chain.push_back(subdirectory);
            continue;
        }
        const std::string done = chain.back();
        chain.pop_back();
        if (chain.empty()) {
            close(at);
            FUZZ_CHECK(unlinkat(parent, done.c_str(), AT_REMOVEDIR) == 0);
            return;
        }
        const int up = openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FUZZ_CHECK(up >= 0);
        close(at);
        at = up;
        FUZZ_CHECK(unlinkat(at, done.c_str(), AT_REMOVEDIR) == 0);
    }
}

// The work directory, made once: `outside` with one file, beside each
// input's directory.
struct workspace {
    std::string base;
    int fd = -1;
    struct stat file_before {};

    workspace() {
        const char *tmp = getenv("TMPDIR");
        base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
               "/skorva-extract-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(base.data()) != nullptr);
        fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(mkdirat(fd, "outside", 0755) == 0);
        const int f = openat(fd, "outside/file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        FUZZ_CHECK(f >= 0 && write(f, "precious", 8) == 8);
        close(f);
        FUZZ_CHECK(fstatat(fd, "outside/file", &file_before, AT_SYMLINK_NOFOLLOW) == 0);
    }

    ~workspace() {
        unlinkat(fd, "outside/file", 0);
        unlinkat(fd, "outside", AT_REMOVEDIR);
        close(fd);
        rmdir(base.c_str());
    }
    workspace(const workspace &) = delete;
    workspace &operator=(const workspace &) = delete;

    void check_outside() const {
        struct stat st;
        FUZZ_CHECK(fstatat(fd, "outside/file", &st, AT_SYMLINK_NOFOLLOW) == 0);
        FUZZ_CHECK(st.st_ino == file_before.st_ino && st.st_nlink == 1 && st.st_size == 8 &&
                   st.st_mode == file_before.st_mode && st.st_uid == file_before.st_uid &&
                   st.st_mtim.tv_sec == file_before.st_mtim.tv_sec &&
                   st.st_mtim.tv_nsec == file_before.st_mtim.tv_nsec);
        const int o = openat(fd, "outside", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        FUZZ_CHECK(o >= 0);
        DIR *d = fdopendir(o);
        FUZZ_CHECK(d != nullptr);
        std::size_t entries = 0;
        while (readdir(d) != nullptr)
            entries++;
        closedir(d);
        FUZZ_CHECK(entries == 3); // ., .. and file
        // Beside it, only the directory of the input in progress.
        const int again = dup(fd);
        FUZZ_CHECK(again >= 0);
        DIR *w = fdopendir(again);
        FUZZ_CHECK(w != nullptr);
        rewinddir(w);
        entries = 0;
        while (readdir(w) != nullptr)
            entries++;
        closedir(w);
        FUZZ_CHECK(entries == 4); // ., .., outside and dest
    }
};

// Hand the contents of the regular file whose head was read to the open
// entry in chunks of `chunk` bytes; false when the stream ends first.
bool feed(const pair_of &both, FILE *in, const skorva_node &head, std::size_t chunk,
          skorva_digest *digest) {
    uint64_t left = head.filetype.file.len.val;
    char buf[4096];
    while (left > 0) {
        const std::size_t want = left < chunk ? (std::size_t)left : chunk;
        const std::size_t got = fread(buf, 1, want, in);
        if (digest != nullptr)
            skorva_digest_update(digest, buf, got);
        FUZZ_CHECK(is_result(skorva_extractor_write(both.ex, buf, got)));
        FUZZ_CHECK(is_result(skorva_extractor_write(both.plan, buf, got)));
        left -= got;
        if (got < want)
            return false;
    }
    return true;
}

// One record, head and contents, handed to both: false when the archive ends
// here.
bool extract_record(const pair_of &both, FILE *in, uint8_t options) {
    const bool whole = (options & 0x10) != 0;
    const bool unchecked = (options & 0x20) != 0;
    static constexpr std::size_t chunks[] = {1, 7, 512, 4096};
    const std::size_t chunk = chunks[options >> 6];

    auto *node = static_cast<skorva_node *>(calloc(1, sizeof(skorva_node)));
    if (node == nullptr)
        return false;
    const int rc = whole ? skorva_load_node(in, node) : skorva_load_node_head(in, node);
    bool go_on = rc == 0 && !skorva_is_end_node(node);
    if (rc != 0 || !go_on) {
        skorva_node_deinit(node);
        return false;
    }
    if (whole || node->filetype.tag != regular) {
        FUZZ_CHECK(is_result(skorva_extract_node(node, both.ex)));
        FUZZ_CHECK(is_result(skorva_extractor_put(both.plan, node)));
    } else if (!unchecked) {
        FUZZ_CHECK(is_result(skorva_extractor_begin(both.ex, node)));
        FUZZ_CHECK(is_result(skorva_extractor_begin(both.plan, node)));
        go_on = feed(both, in, *node, chunk, nullptr);
        for (skorva_extractor *ex : {both.ex, both.plan}) {
            if (go_on)
                FUZZ_CHECK(is_result(skorva_extractor_end(ex)));
            else
                skorva_extractor_abandon(ex);
        }
    } else {
        skorva_digest digest{};
        FUZZ_CHECK(is_result(skorva_extractor_begin_unchecked(both.ex, node)));
        FUZZ_CHECK(is_result(skorva_extractor_begin_unchecked(both.plan, node)));
        const bool started = skorva_digest_start(&digest, node->filetype.file.cksum.tag) == 0;
        go_on = feed(both, in, *node, chunk, started ? &digest : nullptr);
        const int verdict =
            started && skorva_digest_check(&digest, &node->filetype.file.cksum) == 0 ? 0 : 1;
        for (skorva_extractor *ex : {both.ex, both.plan}) {
            if (go_on)
                FUZZ_CHECK(is_result(skorva_extractor_end_checked(ex, verdict)));
            else
                skorva_extractor_abandon(ex);
        }
        skorva_digest_deinit(&digest);
    }
    skorva_node_deinit(node);
    return go_on;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1 || size > max_input)
        return 0;
    static workspace work;
    const std::size_t fds = open_fds();
    const uint8_t options = data[0];

    FUZZ_CHECK(mkdirat(work.fd, "dest", 0755) == 0);
    reports made, planned;
    skorva_extract_options o{};
    if ((options & 1) != 0)
        o.flags |= skorva_extract_same_owner;
    if ((options & 2) != 0 || geteuid() == 0)
        o.flags |= skorva_extract_no_special;
    const uint32_t existing = (options >> 2) & 3;
    o.existing = existing == 3 ? skorva_existing_replace : (skorva_extract_existing)existing;
    o.sink = sink;
    o.context = &made;
    skorva_extract_options plan_options = o;
    plan_options.flags |= skorva_extract_plan_only;
    plan_options.context = &planned;
    const bool names_decide = (o.flags & skorva_extract_no_special) != 0 &&
                              ((o.flags & skorva_extract_same_owner) == 0 || geteuid() == 0);
    const int dest = openat(work.fd, "dest", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(dest >= 0);
    skorva_extractor *ex = nullptr;
    const int opened = skorva_extractor_open_fd(dest, &o, &ex);
    close(dest);
    skorva_extractor *plan = nullptr;
    const int plan_opened = skorva_extractor_open(nullptr, &plan_options, &plan);
    if (opened == 0 && plan_opened == 0) {
        fuzz::input_stream in(data + 1, size - 1);
        if (skorva_check_header(in.get()) == 0) {
            for (bool go_on = true; go_on;) {
                go_on = extract_record({ex, plan}, in.get(), options);
                if (names_decide)
                    FUZZ_CHECK(planned == made);
                made.clear();
                planned.clear();
            }
        }
        FUZZ_CHECK(is_result(skorva_extractor_finish(ex)));
        FUZZ_CHECK(skorva_extractor_finish(plan) == 0);
    } else {
        // Only memory can fail them here.
        FUZZ_CHECK((opened == 0 || opened == -1) && (plan_opened == 0 || plan_opened == -1));
    }
    skorva_extractor_close(ex);
    skorva_extractor_close(plan);
    work.check_outside();
    remove_tree(work.fd, "dest");
    FUZZ_CHECK(open_fds() == fds);
    return 0;
}
