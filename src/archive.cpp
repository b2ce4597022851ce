// The archive API over the library's own reader and writer (reader.h,
// writer.h): the handles, their statuses and texts, entries from the file
// system and from memory.
#include "archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "beneath.h"
#include "create.h"
#include "digest.h"
#include "extension.h"
#include "extract.h"
#include "extract_jobs.h"
#include "format.h"
#include "handles.h"
#include "input.h"
#include "io.h"
#include "key_file.h"
#include "linklist.h"
#include "owner_names.h"
#include "pipeline.h"
#include "printable.h"
#include "reader.h"
#include "seal.h"
#include "stat_ahead.h"
#include "stream.h"
#include "threads.h"
#include "writer.h"
#include "xattrs.h"
#include "zstd_stream.h"

static_assert(SKORVA_KIND_FILE == (int)regular && SKORVA_KIND_FIFO == (int)fifo);
static_assert(SKORVA_DIGEST_MD5 == (int)md5 && SKORVA_DIGEST_NONE == (int)skip);

// Pieces in which contents are read and digested.
static constexpr size_t piece_size = size_t{1} << 20;

struct skorva_entry {
    std::string name;
    std::string target;
    skorva_kind kind = SKORVA_KIND_FILE;
    uint32_t mode = 0644;
    uint32_t uid = 0, gid = 0;
    int64_t mtime = 0;
    uint64_t size = 0;
    uint32_t major = 0, minor = 0;
    skorva_digest_kind digest = SKORVA_DIGEST_NONE;
    // From the entry's extension nodes, when read from an archive.
    uint32_t mtime_nsec = 0;
    bool has_uname = false, has_gname = false;
    std::string uname, gname;
    std::vector<std::pair<std::string, std::string>> xattrs; // name, value
};

// Entries ------------------------------------------------------------------

static std::string filename_text(const skorva_filename &name) {
    return name.name == nullptr ? std::string() : std::string(name.name, name.len.val);
}

static void entry_from_node(const skorva_node &node, skorva_entry *entry) {
    *entry = skorva_entry{};
    entry->name = filename_text(node.name);
    entry->kind = (skorva_kind)node.filetype.tag;
    entry->mode = node.mode.val & 07777;
    entry->uid = node.uid.val;
    entry->gid = node.gid.val;
    entry->mtime = (int64_t)node.mtime.val;
    switch (node.filetype.tag) {
    case regular:
        entry->size = node.filetype.file.len.val;
        entry->digest = (skorva_digest_kind)node.filetype.file.cksum.tag;
        break;
    case hardlink:
    case softlink:
        entry->target = filename_text(node.filetype.target);
        break;
    case character:
    case block:
        entry->major = node.filetype.dev.major.val;
        entry->minor = node.filetype.dev.minor.val;
        break;
    default:
        break;
    }
}

extern "C" {

const char *skorva_status_text(skorva_status status) {
    switch (status) {
    case SKORVA_OK:
        return "success";
    case SKORVA_END:
        return "end of the archive";
    case SKORVA_E_USAGE:
        return "wrong use of the library";
    case SKORVA_E_SYSTEM:
        return "the system refused";
    case SKORVA_E_MEMORY:
        return "out of memory";
    case SKORVA_E_FORMAT:
        return "damaged archive";
    case SKORVA_E_TRUNCATED:
        return "truncated archive";
    case SKORVA_E_DIGEST:
        return "contents differ from their digest";
    case SKORVA_E_SEAL:
        return "the seal refuses the archive";
    case SKORVA_E_UNSUPPORTED:
        return "not available in this build";
    case SKORVA_E_REFUSED:
        return "entry refused";
    }
    return "unknown status";
}

skorva_entry *skorva_entry_new(void) {
    return new (std::nothrow) skorva_entry;
}

void skorva_entry_free(skorva_entry *entry) {
    delete entry;
}

const char *skorva_entry_name(const skorva_entry *entry, size_t *len) {
    if (len != nullptr)
        *len = entry->name.size();
    return entry->name.c_str();
}
skorva_kind skorva_entry_kind(const skorva_entry *entry) {
    return entry->kind;
}
uint32_t skorva_entry_mode(const skorva_entry *entry) {
    return entry->mode;
}
uint32_t skorva_entry_uid(const skorva_entry *entry) {
    return entry->uid;
}
uint32_t skorva_entry_gid(const skorva_entry *entry) {
    return entry->gid;
}
int64_t skorva_entry_mtime(const skorva_entry *entry) {
    return entry->mtime;
}
uint64_t skorva_entry_size(const skorva_entry *entry) {
    return entry->size;
}
const char *skorva_entry_target(const skorva_entry *entry, size_t *len) {
    if (len != nullptr)
        *len = entry->target.size();
    return entry->target.c_str();
}
uint32_t skorva_entry_dev_major(const skorva_entry *entry) {
    return entry->major;
}
uint32_t skorva_entry_dev_minor(const skorva_entry *entry) {
    return entry->minor;
}
skorva_digest_kind skorva_entry_digest(const skorva_entry *entry) {
    return entry->digest;
}

uint32_t skorva_entry_mtime_nsec(const skorva_entry *entry) {
    return entry->mtime_nsec;
}

static const char *bound_name(bool has, const std::string &name, size_t *len) {
    if (len != nullptr)
        *len = has ? name.size() : 0;
    return has ? name.data() : nullptr;
}

const char *skorva_entry_uname(const skorva_entry *entry, size_t *len) {
    return bound_name(entry->has_uname, entry->uname, len);
}

const char *skorva_entry_gname(const skorva_entry *entry, size_t *len) {
    return bound_name(entry->has_gname, entry->gname, len);
}

size_t skorva_entry_xattr_count(const skorva_entry *entry) {
    return entry->xattrs.size();
}

const char *skorva_entry_xattr(const skorva_entry *entry, size_t i, const void **value,
                               size_t *len) {
    if (i >= entry->xattrs.size())
        return nullptr;
    const auto &x = entry->xattrs[i];
    if (value != nullptr)
        *value = x.second.data();
    if (len != nullptr)
        *len = x.second.size();
    return x.first.c_str();
}

// The extension data the reader gave the entry just read, and the names its
// ids are bound to.
static void entry_extension(const archive_reader &core, skorva_entry *entry) {
    const skorva_ext &ext = core.extension();
    entry->mtime_nsec = ext.nsec;
    for (size_t i = 0; i < ext.count; i++)
        entry->xattrs.emplace_back(ext.attrs[i].name,
                                   std::string((const char *)ext.attrs[i].value, ext.attrs[i].len));
    if (const skorva_ext_reader *b = core.bindings(); b != nullptr) {
        size_t len = 0;
        if (const char *n = skorva_ext_reader_owner(b, entry->uid, &len); n != nullptr)
            entry->has_uname = true, entry->uname.assign(n, len);
        if (const char *n = skorva_ext_reader_group(b, entry->gid, &len); n != nullptr)
            entry->has_gname = true, entry->gname.assign(n, len);
    }
}

// A name record holds up to name_max bytes, none of them NUL.
static bool fits_name(const char *text, size_t len) {
    return len <= name_max && (len == 0 || (text != nullptr && memchr(text, 0, len) == nullptr));
}

skorva_status skorva_entry_set_name(skorva_entry *entry, const char *name, size_t len) {
    if (entry == nullptr || !fits_name(name, len))
        return SKORVA_E_USAGE;
    entry->name.assign(name, len);
    return SKORVA_OK;
}
skorva_status skorva_entry_set_kind(skorva_entry *entry, skorva_kind kind) {
    if (entry == nullptr || (int)kind < SKORVA_KIND_FILE || (int)kind > SKORVA_KIND_FIFO)
        return SKORVA_E_USAGE;
    entry->kind = kind;
    return SKORVA_OK;
}
skorva_status skorva_entry_set_mode(skorva_entry *entry, uint32_t mode) {
    if (entry == nullptr || mode > 07777)
        return SKORVA_E_USAGE;
    entry->mode = mode;
    return SKORVA_OK;
}
skorva_status skorva_entry_set_owner(skorva_entry *entry, uint32_t uid, uint32_t gid) {
    if (entry == nullptr)
        return SKORVA_E_USAGE;
    entry->uid = uid;
    entry->gid = gid;
    return SKORVA_OK;
}
skorva_status skorva_entry_set_mtime(skorva_entry *entry, int64_t mtime) {
    if (entry == nullptr || mtime < 0)
        return SKORVA_E_USAGE;
    entry->mtime = mtime;
    return SKORVA_OK;
}
skorva_status skorva_entry_set_target(skorva_entry *entry, const char *target, size_t len) {
    if (entry == nullptr || !fits_name(target, len))
        return SKORVA_E_USAGE;
    entry->target.assign(target, len);
    return SKORVA_OK;
}
skorva_status skorva_entry_set_device(skorva_entry *entry, uint32_t major, uint32_t minor) {
    if (entry == nullptr)
        return SKORVA_E_USAGE;
    entry->major = major;
    entry->minor = minor;
    return SKORVA_OK;
}
skorva_status skorva_entry_set_mtime_nsec(skorva_entry *entry, uint32_t nsec) {
    if (entry == nullptr || nsec >= skorva_ext_nsec_limit)
        return SKORVA_E_USAGE;
    entry->mtime_nsec = nsec;
    return SKORVA_OK;
}

// An owner or group name an archive can bind: 1 to 255 bytes, no NUL, no '/'.
static bool fits_binding(const char *name, size_t len) {
    return len >= 1 && len <= 255 && name != nullptr && memchr(name, 0, len) == nullptr &&
           memchr(name, '/', len) == nullptr;
}

static skorva_status set_bound_name(bool &has, std::string &text, const char *name, size_t len) {
    if (name == nullptr && len == 0) {
        has = false;
        text.clear();
        return SKORVA_OK;
    }
    if (!fits_binding(name, len))
        return SKORVA_E_USAGE;
    has = true;
    text.assign(name, len);
    return SKORVA_OK;
}
skorva_status skorva_entry_set_uname(skorva_entry *entry, const char *name, size_t len) {
    if (entry == nullptr)
        return SKORVA_E_USAGE;
    return set_bound_name(entry->has_uname, entry->uname, name, len);
}
skorva_status skorva_entry_set_gname(skorva_entry *entry, const char *name, size_t len) {
    if (entry == nullptr)
        return SKORVA_E_USAGE;
    return set_bound_name(entry->has_gname, entry->gname, name, len);
}
skorva_status skorva_entry_set_xattr(skorva_entry *entry, const char *name, const void *value,
                                     size_t len) {
    if (entry == nullptr || name == nullptr || (value == nullptr && len > 0))
        return SKORVA_E_USAGE;
    const size_t name_len = strlen(name);
    if (name_len < 1 || name_len > 255)
        return SKORVA_E_USAGE;
    std::string bytes(static_cast<const char *>(value), len);
    for (auto &[n, v] : entry->xattrs)
        if (n == name) {
            v = std::move(bytes);
            return SKORVA_OK;
        }
    entry->xattrs.emplace_back(name, std::move(bytes));
    return SKORVA_OK;
}
skorva_status skorva_entry_clear_xattrs(skorva_entry *entry) {
    if (entry == nullptr)
        return SKORVA_E_USAGE;
    entry->xattrs.clear();
    return SKORVA_OK;
}

} // extern "C"

// Failures of a handle -------------------------------------------------------

namespace {

struct failure {
    std::string text;
    int err = 0;

    skorva_status set(skorva_status status, std::string why, int errnum = 0) {
        text = std::move(why);
        err = errnum;
        return status;
    }
    skorva_status system(const std::string &what, int errnum) {
        return set(SKORVA_E_SYSTEM, what + ": " + strerror(errnum), errnum);
    }
};

// Failures of single entries, after which the reading goes on: the first is
// given once the rest of the archive is read.
struct entry_failures {
    failure first;
    skorva_status status = SKORVA_OK;

    // Whether `s` is such a failure (then kept when it is the first).
    bool note(skorva_status s, const failure &why) {
        if (s != SKORVA_E_DIGEST && s != SKORVA_E_REFUSED)
            return false;
        if (status == SKORVA_OK)
            first = why, status = s;
        return true;
    }
    // The first failure, or SKORVA_END when there was none.
    skorva_status result(failure &fail) const {
        if (status == SKORVA_OK)
            return SKORVA_END;
        fail = first;
        return status;
    }
};

// Load a PEM key into `key`; `private_part` when it must be able to sign.
skorva_status load_key(failure &fail, const void *pem, size_t len, bool private_part,
                       skorva_key *key) {
    skorva_key_deinit(key);
    *key = skorva_key{};
    switch (skorva_key_from_pem(pem, len, key)) {
    case 0:
        break;
    case 1:
        return fail.set(SKORVA_E_UNSUPPORTED,
                        "signing is not available: this build has no OpenSSL libcrypto");
    case -1:
        return fail.set(SKORVA_E_MEMORY, "out of memory");
    default:
        return fail.set(SKORVA_E_FORMAT, private_part ? "not an Ed25519 private key in PEM"
                                                      : "not an Ed25519 public key in PEM");
    }
    if (private_part && !key->has_private) {
        skorva_key_deinit(key);
        *key = skorva_key{};
        return fail.set(SKORVA_E_FORMAT, "a public key: signing needs the private key");
    }
    return SKORVA_OK;
}

skorva_status load_key_file(failure &fail, const char *path, bool private_part, skorva_key *key) {
    key_file_text pem;
    if (!pem.read(path))
        return fail.system(printable(path), errno);
    const skorva_status status = load_key(fail, pem.data(), pem.size(), private_part, key);
    if (status != SKORVA_OK)
        fail.text = printable(path) + ": " + fail.text;
    return status;
}

// Bytes of a program's read callback carried to a descriptor the reader can
// read like a pipe, by a thread of its own: the reader's input (and its
// decompressing thread) reads descriptors only.
class callback_pump {
  public:
    ~callback_pump() {
        if (thread_.joinable())
            thread_.join();
    }
    // The descriptor to read (the caller owns it), or -1 with errno.
    int start(skorva_read_fn read, void *context) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return -1;
        out_.reset(fds[1]);
        try {
            thread_ = with_no_signals(
                [&] { return std::thread([this, read, context] { run(read, context); }); });
        } catch (...) {
            close(fds[0]);
            out_.reset();
            errno = EAGAIN;
            return -1;
        }
        return fds[0];
    }
    // The errno of a failed callback, 0 when none failed.
    int error() const { return error_.load(); }

  private:
    void run(skorva_read_fn read, void *context) {
        std::unique_ptr<char[]> buf(new (std::nothrow) char[piece_size]);
        while (buf) {
            const ptrdiff_t n = read(context, buf.get(), piece_size);
            if (n < 0) {
                error_.store(errno != 0 ? errno : EIO);
                break;
            }
            if (n == 0)
                break;
            // The reader may close its side at any time: then sending fails
            // (without a signal) and the pump ends.
            for (ptrdiff_t done = 0; done < n;) {
                const ssize_t sent = retry_eintr([&] {
                    return send(out_.get(), buf.get() + done, (size_t)(n - done), MSG_NOSIGNAL);
                });
                if (sent <= 0) {
                    out_.reset();
                    return;
                }
                done += sent;
            }
        }
        out_.reset(); // the end of the bytes, for the reader
    }

    Fd out_;
    std::thread thread_;
    std::atomic<int> error_{0};
};

ptrdiff_t read_from_file(void *context, void *buf, size_t len) {
    FILE *file = static_cast<FILE *>(context);
    const size_t n = fread(buf, 1, len, file);
    if (n == 0 && ferror(file))
        return -1;
    return (ptrdiff_t)n;
}

} // namespace

// Reading --------------------------------------------------------------------

struct skorva_reader {
    archive_reader core; // reports nothing: problems are kept as texts here
    skorva_key key{};
    bool key_required = false;
    bool heads_only = false;
    bool opened = false;
    failure fail;
    skorva_status sticky = SKORVA_OK; // a failure after which nothing can be read
    skorva_seal_verdict verdict = SKORVA_SEAL_UNREAD;
    skorva_entry entry;
    NodePtr node;
    entry_contents *contents = nullptr; // of the current file, while any is left or unchecked
    bool unchecked = false;             // the current file's digest is still to be checked
    Digest digest;
    std::string previous; // the last entry read whole, to place damage
    std::unique_ptr<callback_pump> pump;
    unsigned jobs = 1; // threads an extraction writes files on

    ~skorva_reader() { skorva_key_deinit(&key); }

    std::string label; // the archive, in messages
    std::string where() const { return printable(label) + ": "; }
    skorva_status stop(skorva_status status, const std::string &why, int err = 0) {
        sticky = status;
        return fail.set(status, where() + why, err);
    }
    skorva_status step_failure(read_step step);
    skorva_status open(int fd, const std::string &label);
    skorva_status check_contents();
    skorva_status drain();
    skorva_status end();
};

skorva_status skorva_reader::step_failure(read_step step) {
    std::string why = core.describe(step, previous);
    int err = 0;
    skorva_status status = SKORVA_E_FORMAT;
    switch (step) {
    case read_step::no_end:
    case read_step::cut:
        status = SKORVA_E_TRUNCATED;
        break;
    case read_step::read_error:
        status = SKORVA_E_SYSTEM;
        err = core.error();
        if (pump && pump->error() != 0) {
            err = pump->error();
            why = std::string("read failed: ") + strerror(err);
        }
        break;
    case read_step::trailing:
        status = SKORVA_E_SEAL;
        verdict = SKORVA_SEAL_TRAILING;
        break;
    case read_step::no_memory:
        status = SKORVA_E_MEMORY;
        break;
    default:
        break;
    }
    return stop(status, why, err);
}

skorva_status skorva_reader::open(int fd, const std::string &label) {
    if (opened) {
        if (fd >= 0)
            close(fd);
        return fail.set(SKORVA_E_USAGE, "the reader has opened an archive already");
    }
    opened = true;
    this->label = label;
    if (fd < 0)
        return stop(SKORVA_E_SYSTEM, strerror(errno), errno);
    switch (core.open_fd(fd, label)) {
    case 0:
        return SKORVA_OK;
    case 2:
        return stop(SKORVA_E_USAGE, core.last_error());
    default:
        return stop(core.error() != 0 ? SKORVA_E_SYSTEM : SKORVA_E_FORMAT, core.last_error(),
                    core.error());
    }
}

// Check the current file's digest once its last byte was read.
skorva_status skorva_reader::check_contents() {
    unchecked = false;
    if (node->filetype.file.cksum.tag == skip ||
        skorva_digest_check(digest.get(), &node->filetype.file.cksum) == 0)
        return SKORVA_OK;
    return fail.set(SKORVA_E_DIGEST,
                    printable(entry.name) + ": " + skorva_damaged_contents_reason());
}

// Read and check what is left of the current file's contents.
skorva_status skorva_reader::drain() {
    if (contents == nullptr || !unchecked)
        return SKORVA_OK;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[piece_size]);
    if (!buf)
        return fail.set(SKORVA_E_MEMORY, "out of memory");
    while (contents->left() > 0) {
        const size_t n = contents->read(buf.get(), piece_size);
        skorva_digest_update(digest.get(), buf.get(), n);
        if (contents->cut())
            return step_failure(core.input()->failed() ? read_step::read_error : read_step::cut);
    }
    return check_contents();
}

// The end node or the seal was read: look for data after it, then take the
// verdict.
skorva_status skorva_reader::end() {
    NodePtr after;
    entry_contents *none = nullptr;
    if (const read_step step = core.next(after, &none); step != read_step::end)
        return step_failure(step);
    switch (core.seal()) {
    case seal_state::plain_end:
        verdict = SKORVA_SEAL_UNSEALED;
        break;
    case seal_state::sound:
        verdict = core.seal_record().scheme == skorva_seal_ed25519 ? SKORVA_SEAL_SIGNED
                                                                   : SKORVA_SEAL_SEALED;
        break;
    default:
        verdict = SKORVA_SEAL_DAMAGED;
        break;
    }
    // The command's acceptance, and its words for a refusal.
    if (!core.accepted(key_required ? &key : nullptr, false))
        return stop(SKORVA_E_SEAL, core.last_error());
    sticky = SKORVA_END;
    return SKORVA_END;
}

extern "C" {

skorva_reader *skorva_reader_new(void) {
    return new (std::nothrow) skorva_reader;
}

void skorva_reader_free(skorva_reader *reader) {
    if (reader == nullptr)
        return;
    // The reader's descriptor is closed before the pump is joined, so that a
    // pump blocked on a full socket ends.
    std::unique_ptr<callback_pump> pump = std::move(reader->pump);
    delete reader;
}

skorva_status skorva_reader_require_key(skorva_reader *reader, const void *pem, size_t len) {
    if (reader == nullptr || pem == nullptr || reader->opened)
        return SKORVA_E_USAGE;
    const skorva_status status = load_key(reader->fail, pem, len, false, &reader->key);
    reader->key_required = status == SKORVA_OK;
    return status;
}

skorva_status skorva_reader_require_key_file(skorva_reader *reader, const char *path) {
    if (reader == nullptr || path == nullptr || reader->opened)
        return SKORVA_E_USAGE;
    const skorva_status status = load_key_file(reader->fail, path, false, &reader->key);
    reader->key_required = status == SKORVA_OK;
    return status;
}

skorva_status skorva_reader_set_heads_only(skorva_reader *reader, int on) {
    if (reader == nullptr || reader->opened)
        return SKORVA_E_USAGE;
    reader->heads_only = on != 0;
    return SKORVA_OK;
}

skorva_status skorva_reader_open_path(skorva_reader *reader, const char *path) {
    if (reader == nullptr || path == nullptr)
        return SKORVA_E_USAGE;
    return reader->open(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY), path);
}

skorva_status skorva_reader_open_fd(skorva_reader *reader, int fd) {
    if (reader == nullptr || fd < 0)
        return SKORVA_E_USAGE;
    return reader->open(fcntl(fd, F_DUPFD_CLOEXEC, 0), "descriptor " + std::to_string(fd));
}

skorva_status skorva_reader_open_callbacks(skorva_reader *reader, skorva_read_fn read,
                                           void *context) {
    if (reader == nullptr || read == nullptr || reader->opened)
        return SKORVA_E_USAGE;
    reader->pump.reset(new (std::nothrow) callback_pump);
    if (!reader->pump)
        return reader->fail.set(SKORVA_E_MEMORY, "out of memory");
    return reader->open(reader->pump->start(read, context), "the archive");
}

skorva_status skorva_reader_open_file(skorva_reader *reader, FILE *file) {
    if (file == nullptr)
        return SKORVA_E_USAGE;
    return skorva_reader_open_callbacks(reader, read_from_file, file);
}

skorva_status skorva_reader_next(skorva_reader *reader, const skorva_entry **entry) {
    if (reader == nullptr || entry == nullptr || !reader->opened)
        return SKORVA_E_USAGE;
    *entry = nullptr;
    if (reader->sticky != SKORVA_OK) {
        if (reader->sticky == SKORVA_END)
            reader->fail.set(SKORVA_OK, "");
        return reader->sticky;
    }
    // What the program left of the last file: checked, or passed over.
    if (!reader->heads_only) {
        const skorva_status status = reader->drain();
        reader->unchecked = false;
        if (status != SKORVA_OK)
            return status; // a digest that differs: the next call goes on
    }
    if (reader->node)
        reader->previous = reader->entry.name;
    reader->contents = nullptr;
    reader->unchecked = false;
    const read_step step = reader->core.next(reader->node, &reader->contents);
    if (step == read_step::end)
        return reader->end();
    if (step == read_step::refused) { // passed over: the next call goes on
        reader->node.reset();
        return reader->fail.set(SKORVA_E_FORMAT, reader->core.describe(step, reader->previous));
    }
    if (step != read_step::entry) {
        reader->node.reset();
        return reader->step_failure(step);
    }
    entry_from_node(*reader->node, &reader->entry);
    entry_extension(reader->core, &reader->entry);
    if (reader->key_required && !archive_reader::signature_covers(*reader->node)) {
        // Contents the key cannot prove are never handed out; the next call
        // passes over them.
        reader->contents = nullptr;
        return reader->fail.set(SKORVA_E_REFUSED, printable(reader->entry.name) + ": " +
                                                      archive_reader::uncovered_text);
    }
    if (reader->contents != nullptr && !reader->heads_only) {
        if (skorva_digest_start(reader->digest.get(), reader->node->filetype.file.cksum.tag) != 0)
            return reader->stop(SKORVA_E_MEMORY, "out of memory");
        reader->unchecked = true;
    }
    *entry = &reader->entry;
    return SKORVA_OK;
}

skorva_status skorva_reader_read(skorva_reader *reader, void *buf, size_t len, size_t *got) {
    if (reader == nullptr || got == nullptr || (buf == nullptr && len > 0))
        return SKORVA_E_USAGE;
    *got = 0;
    if (reader->heads_only)
        return reader->fail.set(SKORVA_E_USAGE, "contents are not read in heads-only mode");
    if (reader->sticky != SKORVA_OK || reader->contents == nullptr || !reader->unchecked)
        return SKORVA_OK;
    entry_contents &contents = *reader->contents;
    *got = contents.read(buf, len);
    skorva_digest_update(reader->digest.get(), buf, *got);
    if (contents.cut())
        return reader->step_failure(reader->core.input()->failed() ? read_step::read_error
                                                                   : read_step::cut);
    if (contents.left() == 0)
        return reader->check_contents();
    return SKORVA_OK;
}

skorva_status skorva_reader_skip(skorva_reader *reader) {
    if (reader == nullptr)
        return SKORVA_E_USAGE;
    if (reader->sticky != SKORVA_OK || reader->contents == nullptr)
        return SKORVA_OK;
    reader->unchecked = false;
    if (!reader->contents->skip())
        return reader->step_failure(reader->core.input()->failed() ? read_step::read_error
                                                                   : read_step::cut);
    return SKORVA_OK;
}

skorva_status skorva_reader_verify(skorva_reader *reader) {
    if (reader == nullptr)
        return SKORVA_E_USAGE;
    entry_failures failures;
    const skorva_entry *entry = nullptr;
    for (;;) {
        const skorva_status status = skorva_reader_next(reader, &entry);
        if (status == SKORVA_OK || failures.note(status, reader->fail))
            continue;
        return status == SKORVA_END ? failures.result(reader->fail) : status;
    }
}

} // extern "C"

namespace {

// The first problem an extractor reported, as the command words it. A file
// whose contents differ from their digest is kept apart: found on a worker,
// it is the failure the reader gives for such a file on the caller's thread.
struct extract_problems {
    std::string first;
    bool any = false;
    std::string damaged;
    bool any_damaged = false;
};

void keep_first_problem(const skorva_extract_report *report, void *context) {
    auto *problems = static_cast<extract_problems *>(context);
    if (report->result == 0)
        return;
    const bool damaged = report->why == skorva_damaged_contents_reason();
    if (damaged ? problems->any_damaged : problems->any)
        return;
    std::string text =
        printable(std::string_view(report->name, report->name_len)) + ": " + report->why;
    if (report->subject != nullptr)
        text += printable(std::string_view(report->subject, report->subject_len));
    if (report->why_end != nullptr)
        text += report->why_end;
    if (report->error != 0)
        text += std::string(": ") + strerror(report->error);
    if (damaged) {
        problems->any_damaged = true;
        problems->damaged = std::move(text);
    } else {
        problems->any = true;
        problems->first = std::move(text);
    }
}

struct extractor_closer {
    void operator()(skorva_extractor *ex) const { skorva_extractor_close(ex); }
};

// The reader's extraction: every entry handed to the extractor `ex` (which
// holds), regular files written on the workers of `jobs` where there are
// any, else on the caller's thread.
class reader_extraction {
  public:
    reader_extraction(skorva_reader *reader, skorva_extractor *ex) : reader_(reader), ex_(ex) {}

    // Up to `workers` threads for files; with fewer than two, or none to be
    // had, every file is written here.
    void start_workers(unsigned workers) {
        if (workers < 2)
            return;
        try {
            jobs_ = std::make_unique<extract_jobs>(ex_, workers, &lock_, no_signals());
        } catch (const std::system_error &) {
            // no thread: the files are written here
        }
    }
    // Every entry to the end: SKORVA_END, or the failure that stopped the
    // reading. Files in flight are ended before this returns.
    skorva_status run() {
        const skorva_status status = read();
        if (jobs_)
            jobs_->end_all();
        return status;
    }
    const entry_failures &failures() const { return failures_; }

  private:
    skorva_status read();
    skorva_status put_file(const skorva_node &node);
    bool hand_over(const skorva_node &node, skorva_status *status);
    skorva_status contents_failure() {
        return reader_->step_failure(reader_->core.input()->failed() ? read_step::read_error
                                                                     : read_step::cut);
    }

    skorva_reader *reader_;
    skorva_extractor *ex_;
    std::mutex lock_; // around the workers' ends of files (no other thread calls)
    std::unique_ptr<extract_jobs> jobs_;
    std::unique_ptr<char[]> buf_;
    entry_failures failures_; // digests that differ, entries the key cannot prove
};

skorva_status reader_extraction::read() {
    const skorva_entry *entry = nullptr;
    skorva_status status;
    while ((status = skorva_reader_next(reader_, &entry)) == SKORVA_OK ||
           failures_.note(status, reader_->fail)) {
        if (status != SKORVA_OK)
            continue; // left out, and the rest goes on
        const skorva_node &node = *reader_->node;
        if (skorva_extractor_next_ext(ex_, &reader_->core.extension(), node.name.name,
                                      node.name.len.val) != 0)
            return reader_->fail.set(SKORVA_E_MEMORY, "out of memory");
        // What archive order made before the entry must be there first.
        if (jobs_ && skorva_extractor_waits(ex_, &node) != 0)
            jobs_->end_all();
        if (node.filetype.tag != regular) {
            skorva_extractor_put(ex_, &node);
            continue;
        }
        skorva_status failed = SKORVA_OK;
        if (jobs_ && hand_over(node, &failed)) {
            if (failed != SKORVA_OK)
                return failed;
            continue;
        }
        if (const skorva_status read = put_file(node); read != SKORVA_OK)
            return read;
    }
    return status;
}

// A file written here: the reader checks the contents and the extractor
// takes its verdict. SKORVA_OK, or the failure that ends the reading.
skorva_status reader_extraction::put_file(const skorva_node &node) {
    if (!buf_) {
        buf_.reset(new (std::nothrow) char[piece_size]);
        if (!buf_)
            return reader_->fail.set(SKORVA_E_MEMORY, "out of memory");
    }
    const bool begun = skorva_extractor_begin_unchecked(ex_, &node) == 0;
    size_t got = 0;
    skorva_status read;
    while ((read = skorva_reader_read(reader_, buf_.get(), piece_size, &got)) == SKORVA_OK &&
           got > 0)
        if (begun)
            skorva_extractor_write(ex_, buf_.get(), got);
    failures_.note(read, reader_->fail);
    if (read != SKORVA_OK && read != SKORVA_E_DIGEST) {
        skorva_extractor_abandon(ex_);
        return read;
    }
    if (begun)
        skorva_extractor_end_checked(ex_, read == SKORVA_OK ? 0 : 1);
    return SKORVA_OK;
}

// A file for the workers, which digest it themselves: begun detached, its
// contents read into memory, or left in a seekable archive for a worker to
// read while the reader seeks past them. False when it is too big to hold
// and the archive cannot be read at an offset (it is then written here,
// after the files in flight); *status the failure that ends the reading.
bool reader_extraction::hand_over(const skorva_node &node, skorva_status *status) {
    entry_contents &contents = *reader_->contents;
    const uint64_t size = contents.size();
    int fd = -1;
    uint64_t offset = 0;
    const extract_jobs::handing handing = extract_jobs::handing_of(contents, &fd, &offset);
    if (handing == extract_jobs::handing::here) {
        jobs_->end_all();
        return false;
    }
    const bool in_place = handing == extract_jobs::handing::place;
    jobs_->make_room(in_place ? 0 : size);
    skorva_extract_file *file = nullptr;
    skorva_extractor_begin_file(ex_, &node, &file); // refused or skipped: reported
    reader_->unchecked = false;                     // checked on the worker, or not extracted
    const std::string_view name(node.name.name, node.name.len.val);
    if (file != nullptr && in_place)
        jobs_->add_place(file, name, fd, offset, size, {});
    if (file == nullptr || in_place) {
        if (!contents.skip())
            *status = contents_failure();
        return true;
    }
    std::unique_ptr<uint8_t[]> data(new uint8_t[size > 0 ? size : 1]);
    const size_t n = size > 0 ? contents.read(data.get(), size) : 0;
    if (contents.cut() || n != size) {
        skorva_extractor_drop_file(ex_, file);
        *status = contents_failure();
        return true;
    }
    jobs_->add_data(file, name, std::move(data), size, {});
    return true;
}

} // namespace

extern "C" {

skorva_status skorva_reader_set_jobs(skorva_reader *reader, unsigned jobs) {
    if (reader == nullptr)
        return SKORVA_E_USAGE;
    reader->jobs = jobs;
    return SKORVA_OK;
}

skorva_status skorva_reader_extract(skorva_reader *reader, const char *dir, int same_owner) {
    if (reader == nullptr || dir == nullptr || !reader->opened || reader->heads_only)
        return SKORVA_E_USAGE;
    const skorva_entry *entry = nullptr;
    if (reader->sticky != SKORVA_OK)
        return skorva_reader_next(reader, &entry);
    extract_problems problems;
    skorva_extract_options options{skorva_extract_hold, skorva_existing_replace, keep_first_problem,
                                   &problems};
    if (same_owner)
        options.flags |= skorva_extract_same_owner;
    skorva_extractor *opened = nullptr;
    const int rc = skorva_extractor_open(dir, &options, &opened);
    std::unique_ptr<skorva_extractor, extractor_closer> ex(opened);
    if (rc == -1)
        return reader->fail.set(SKORVA_E_MEMORY, "out of memory");
    if (rc != 0)
        return reader->fail.system(printable(dir), errno);
    skorva_status status;
    entry_failures failures;
    try {
        reader_extraction extraction(reader, ex.get());
        extraction.start_workers(reader->jobs);
        status = extraction.run();
        failures = extraction.failures();
    } catch (const std::bad_alloc &) {
        status = reader->fail.set(SKORVA_E_MEMORY, "out of memory");
    }
    if (status != SKORVA_END) {
        // Damage, a seal refused, a key that did not sign: nothing is put in place.
        const failure why = reader->fail;
        skorva_extractor_discard(ex.get());
        reader->fail = why;
        return status;
    }
    skorva_extractor_commit(ex.get());
    skorva_extractor_finish(ex.get());
    if (failures.status != SKORVA_OK)
        return failures.result(reader->fail);
    if (problems.any_damaged)
        return reader->fail.set(SKORVA_E_DIGEST, problems.damaged);
    if (problems.any)
        return reader->fail.set(SKORVA_E_REFUSED, problems.first);
    return SKORVA_END;
}

skorva_seal_verdict skorva_reader_seal(const skorva_reader *reader) {
    return reader == nullptr ? SKORVA_SEAL_UNREAD : reader->verdict;
}

skorva_status skorva_reader_signer(const skorva_reader *reader, uint8_t key[32]) {
    if (reader == nullptr || key == nullptr || reader->verdict != SKORVA_SEAL_SIGNED)
        return SKORVA_E_USAGE;
    memcpy(key, reader->core.seal_record().public_key, 32);
    return SKORVA_OK;
}

const char *skorva_reader_error(const skorva_reader *reader) {
    return reader == nullptr ? "no reader" : reader->fail.text.c_str();
}

int skorva_reader_errno(const skorva_reader *reader) {
    return reader == nullptr ? 0 : reader->fail.err;
}

} // extern "C"

// Writing --------------------------------------------------------------------

namespace {

// Where the archive's bytes go below the compressor: a stream over a
// program's FILE or callback.
struct sink_cookie {
    FILE *file = nullptr; // borrowed, flushed at the end
    skorva_write_fn write = nullptr;
    void *context = nullptr;
    bool discard = false; // an archive abandoned: its last bytes go nowhere
};

ssize_t sink_write(void *cookie, const char *buf, size_t len) {
    auto *sink = static_cast<sink_cookie *>(cookie);
    if (sink->discard)
        return (ssize_t)len;
    if (sink->file != nullptr) {
        const size_t n = fwrite(buf, 1, len, sink->file);
        return n == len ? (ssize_t)n : -1;
    }
    return sink->write(sink->context, buf, len) == 0 ? (ssize_t)len : -1;
}

int sink_close(void *cookie) {
    std::unique_ptr<sink_cookie> sink(static_cast<sink_cookie *>(cookie));
    return sink->file != nullptr && !sink->discard && fflush(sink->file) != 0 ? -1 : 0;
}

FILE *open_sink(sink_cookie *sink) {
    cookie_io_functions_t io{};
    io.write = sink_write;
    io.close = sink_close;
    FILE *stream = fopencookie(sink, "w", io);
    if (stream == nullptr)
        delete sink;
    return stream;
}

// A node from a program's entry; a file's contents are not set.
skorva_node *node_from_entry(const skorva_entry &entry) {
    auto *node = static_cast<skorva_node *>(calloc(1, sizeof(skorva_node)));
    if (node == nullptr)
        return nullptr;
    const auto copy = [](const std::string &text, skorva_filename *name) {
        if (text.empty())
            return true;
        name->name = static_cast<char *>(malloc(text.size()));
        if (name->name == nullptr)
            return false;
        memcpy(name->name, text.data(), text.size());
        name->len.val = (uint16_t)text.size();
        return true;
    };
    node->filetype.tag = (skorva_filetype)entry.kind;
    node->uid.val = entry.uid;
    node->gid.val = entry.gid;
    node->mtime.val = (uint64_t)entry.mtime;
    node->mode.val = (uint16_t)entry.mode;
    bool ok = copy(entry.name, &node->name);
    if (entry.kind == SKORVA_KIND_HARDLINK || entry.kind == SKORVA_KIND_SYMLINK)
        ok = ok && copy(entry.target, &node->filetype.target);
    if (entry.kind == SKORVA_KIND_CHAR || entry.kind == SKORVA_KIND_BLOCK) {
        node->filetype.dev.major.val = entry.major;
        node->filetype.dev.minor.val = entry.minor;
    }
    if (!ok) {
        skorva_node_deinit(node);
        return nullptr;
    }
    return node;
}

// Entries from disk: create's pipeline on the writer's jobs threads. Made
// for the first of them and kept until the archive ends, so that a later
// name of a linked object, in whichever call, becomes a hard link.
struct disk_entries final : tree_log {
    tree_options options;
    archive_output output{};
    std::unique_ptr<stat_ahead> ahead;
    walk_rules rules;
    std::unique_ptr<pipeline> run;
    // What the current call met: the first object left out or stored not as
    // it was, and whether the archive refused bytes.
    std::string refusal;
    bool failed = false;
    int failed_errno = 0;

    ~disk_entries() {
        if (run)
            run->finish(); // every thread ends before what it uses goes
    }
    void stored(const std::string &, uint64_t) override {}
    void streamed(uint64_t) override {}
    void problem(const std::string &name, const std::string &why, bool counts) override {
        if (counts && refusal.empty())
            refusal = printable(name) + ": " + why;
    }
    void left_out(const std::string &name, const std::string &why) override {
        problem(name, why, true);
    }
    void write_failed(const std::string &) override {
        if (!failed)
            failed_errno = errno;
        failed = true;
    }
};

} // namespace

struct skorva_writer {
    enum class state { fresh, open, closed, failed } at = state::fresh;
    skorva_algorithm algorithm = sha256;
    int level = 0;
    unsigned jobs = 0;
    skorva_key key{};
    bool signing = false;
    failure fail;

    FILE *out = nullptr;         // what the records are written to
    sink_cookie *sink = nullptr; // below it, for a program's FILE or callback
    // The archive file's descriptor when contents may be written at their
    // place in it (a regular file, not appending, not compressed).
    int seek_fd = -1;
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<archive_writer> records;
    // A path: the temporary beside it, and what it becomes.
    Fd dir;
    std::string temporary, final_name;
    bool has_self = false;
    struct stat self {}; // the archive file, never added to itself

    // The ids bound to their names so far.
    std::unique_ptr<skorva_ext_binder, void (*)(skorva_ext_binder *)> binder{
        skorva_ext_binder_new(true), skorva_ext_binder_free};
    std::unique_ptr<disk_entries> disk; // after `records`, which it writes to

    // A file from memory in pieces.
    FilePtr spool;
    skorva_entry pending;
    Digest spool_digest;
    uint64_t spooled = 0;

    ~skorva_writer() {
        abandon();
        skorva_key_deinit(&key);
    }

    skorva_status fail_writing(int err) {
        at = state::failed;
        return fail.system("cannot write the archive", err);
    }
    skorva_status start(FILE *stream);
    void abandon();
    skorva_status put(const skorva_node &node);
    skorva_status check_extension(const skorva_entry &entry);
    skorva_status put_extension(const skorva_entry &entry, const skorva_node &node);
    skorva_status start_disk();
    skorva_status add_walked(const std::function<void(pipeline &)> &walk);
    skorva_status end_disk();
    skorva_status close();
};

// Remove the temporary of an archive not closed.
void skorva_writer::abandon() {
    disk.reset();
    if (spool)
        spool.reset();
    if (out != nullptr) {
        records.reset();
        if (sink != nullptr)
            sink->discard = true;
        fclose(out);
        out = nullptr;
    }
    if (!temporary.empty()) {
        unlinkat(dir.get(), temporary.c_str(), 0);
        temporary.clear();
    }
}

skorva_status skorva_writer::start(FILE *stream) {
    FILE *sink_stream = stream;
    if (sink_stream == nullptr) {
        sink = nullptr; // freed with the stream that was not made
        at = state::failed;
        return fail.system("cannot open the archive", errno);
    }
    out = sink_stream;
    if (level > 0) {
        FILE *compressed = zstd_compressing_stream(sink_stream, level, jobs);
        if (compressed == nullptr) {
            at = state::failed;
            return fail.system("cannot compress", errno);
        }
        out = compressed;
        seek_fd = -1; // compressed bytes cannot be sought back in
    }
    // A compressing stream copies each write into its frame itself.
    if (level == 0 && !buffer_stream(out, archive_buffer_size, buffer)) {
        at = state::failed;
        return fail.set(SKORVA_E_MEMORY, "out of memory");
    }
    records = std::make_unique<archive_writer>(out, seek_fd >= 0, signing ? &key : nullptr);
    at = state::open;
    if (!records->put_signature())
        return fail_writing(errno);
    return SKORVA_OK;
}

skorva_status skorva_writer::put(const skorva_node &node) {
    if (!records->put_node(node))
        return fail_writing(errno);
    return SKORVA_OK;
}

// Whether the extension data of an entry from memory can be stored before
// its node: a hard link carries no time or attributes of its own (its first
// name's stand for it), and binds no names.
skorva_status skorva_writer::check_extension(const skorva_entry &entry) {
    if (entry.kind == SKORVA_KIND_HARDLINK && (entry.mtime_nsec != 0 || !entry.xattrs.empty()))
        return fail.set(SKORVA_E_USAGE, printable(entry.name) +
                                            ": a hard link carries no time or attributes of "
                                            "its own");
    return SKORVA_OK;
}

// The extension nodes before the node of an entry from memory: its time's
// nanoseconds, its attributes in byte order of their names, and the names
// given for its ids that the archive has not bound yet. Nothing is written
// when the entry is refused.
skorva_status skorva_writer::put_extension(const skorva_entry &entry, const skorva_node &node) {
    if (const skorva_status status = check_extension(entry); status != SKORVA_OK)
        return status;
    if (!binder)
        return fail.set(SKORVA_E_MEMORY, "out of memory");
    struct ext_holder {
        skorva_ext ext{};
        ~ext_holder() { skorva_ext_deinit(&ext); }
    } held;
    held.ext.nsec = entry.mtime_nsec;
    for (const auto &[name, value] : entry.xattrs)
        if (skorva_ext_add_xattr(&held.ext, name.c_str(), value.data(), value.size()) != 0)
            return fail.set(SKORVA_E_MEMORY, "out of memory");
    skorva_ext_sort(&held.ext);
    const int rc = skorva_ext_binder_encode_given(
        binder.get(), &held.ext, &node, entry.has_uname ? entry.uname.data() : nullptr,
        entry.uname.size(), entry.has_gname ? entry.gname.data() : nullptr, entry.gname.size(),
        [](void *context, const uint8_t *record, size_t len) {
            skorva_node n;
            skorva_ext_node(record, len, &n);
            return static_cast<archive_writer *>(context)->put_node(n) ? 0 : 1;
        },
        records.get());
    switch (rc) {
    case 0:
        return SKORVA_OK;
    case 1:
        return fail_writing(errno);
    case 2:
        return fail.set(SKORVA_E_USAGE,
                        printable(entry.name) + ": a name or attribute out of range");
    case 3:
        return fail.set(SKORVA_E_USAGE, printable(entry.name) +
                                            ": its uid or gid is bound to another name already");
    default:
        return fail.set(SKORVA_E_MEMORY, "out of memory");
    }
}

// The pipeline for entries from disk, started on the writer's jobs threads
// (one at least) when the first of them comes.
skorva_status skorva_writer::start_disk() {
    if (disk)
        return SKORVA_OK;
    if (!binder)
        return fail.set(SKORVA_E_MEMORY, "out of memory");
    try {
        auto d = std::make_unique<disk_entries>();
        d->options.digest = algorithm;
        d->options.jobs = std::max(1u, jobs);
        d->options.xattrs = true;
        d->output.out = out;
        d->output.label = "the archive";
        if (has_self)
            d->output.self = identity_of(self);
        d->output.temporary = temporary;
        d->output.entry = final_name;
        d->output.seekable = seek_fd >= 0;
        d->output.signer = signing ? &key : nullptr;
        d->output.fd = seek_fd;
        const descriptor_budget budget = share_descriptors();
        d->ahead = std::make_unique<stat_ahead>();
        d->rules.ahead = d->ahead.get();
        d->rules.open_levels = budget.walk_levels;
        d->run = std::make_unique<pipeline>(d->options, d->output, budget, *records, *binder, *d);
        d->run->help_walk(*d->ahead);
        d->run->start();
        disk = std::move(d);
    } catch (const std::bad_alloc &) {
        return fail.set(SKORVA_E_MEMORY, "out of memory");
    } catch (const std::system_error &e) {
        return fail.system("cannot start a thread", e.code().value());
    }
    return SKORVA_OK;
}

// Hand the objects `walk` adds to the pipeline and wait until they are all
// written. The first object left out is the result (SKORVA_E_REFUSED) once
// the rest is in; an archive that refused bytes fails.
skorva_status skorva_writer::add_walked(const std::function<void(pipeline &)> &walk) {
    if (const skorva_status status = start_disk(); status != SKORVA_OK)
        return status;
    disk->refusal.clear();
    try {
        walk(*disk->run);
    } catch (const std::bad_alloc &) {
        disk->run->drain();
        at = state::failed;
        return fail.set(SKORVA_E_MEMORY, "out of memory");
    } catch (const std::system_error &e) {
        disk->run->drain();
        at = state::failed;
        return fail.system("cannot start a thread", e.code().value());
    }
    disk->run->drain();
    if (disk->failed)
        return fail_writing(disk->failed_errno);
    if (!disk->refusal.empty())
        return fail.set(SKORVA_E_REFUSED, disk->refusal);
    return SKORVA_OK;
}

// The pipeline's threads end; false when the archive refused bytes meanwhile.
skorva_status skorva_writer::end_disk() {
    if (!disk)
        return SKORVA_OK;
    disk->run->finish();
    const bool failed = disk->failed;
    const int err = disk->failed_errno;
    disk.reset();
    return failed ? fail_writing(err) : SKORVA_OK;
}

skorva_status skorva_writer::close() {
    if (const skorva_status status = end_disk(); status != SKORVA_OK)
        return status;
    bool signed_it = false;
    if (!records->put_seal(&signed_it))
        return fail_writing(errno);
    records.reset();
    FILE *stream = out;
    out = nullptr;
    if (fclose(stream) != 0)
        return fail_writing(errno);
    if (signing && !signed_it) {
        at = state::failed;
        return fail.set(SKORVA_E_UNSUPPORTED, "the seal could not be signed");
    }
    if (!temporary.empty()) {
        // The temporary must still be the file written: a neighbour may have
        // put another in its place.
        struct stat st;
        if (fstatat(dir.get(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !skorva_same_object(&st, &self)) {
            at = state::failed;
            temporary.clear(); // not ours to remove
            return fail.set(SKORVA_E_SYSTEM, "the archive's temporary file was replaced");
        }
        if (renameat(dir.get(), temporary.c_str(), dir.get(), final_name.c_str()) != 0) {
            const int err = errno;
            at = state::failed;
            return fail.system("cannot put the archive in place", err);
        }
        temporary.clear();
    }
    at = state::closed;
    return SKORVA_OK;
}

extern "C" {

skorva_writer *skorva_writer_new(void) {
    return new (std::nothrow) skorva_writer;
}

void skorva_writer_free(skorva_writer *writer) {
    delete writer;
}

skorva_status skorva_writer_set_digest(skorva_writer *writer, skorva_digest_kind digest) {
    if (writer == nullptr || writer->at != skorva_writer::state::fresh ||
        (int)digest < SKORVA_DIGEST_MD5 || (int)digest > SKORVA_DIGEST_NONE)
        return SKORVA_E_USAGE;
    writer->algorithm = (skorva_algorithm)digest;
    return SKORVA_OK;
}

skorva_status skorva_writer_set_zstd(skorva_writer *writer, int level) {
    if (writer == nullptr || writer->at != skorva_writer::state::fresh ||
        (level != 0 && (level < zstd_min_level || level > zstd_max_level)))
        return SKORVA_E_USAGE;
    writer->level = level;
    return SKORVA_OK;
}

skorva_status skorva_writer_set_jobs(skorva_writer *writer, unsigned jobs) {
    if (writer == nullptr || writer->at != skorva_writer::state::fresh)
        return SKORVA_E_USAGE;
    writer->jobs = jobs;
    return SKORVA_OK;
}

skorva_status skorva_writer_set_key(skorva_writer *writer, const void *pem, size_t len) {
    if (writer == nullptr || pem == nullptr || writer->at != skorva_writer::state::fresh)
        return SKORVA_E_USAGE;
    const skorva_status status = load_key(writer->fail, pem, len, true, &writer->key);
    writer->signing = status == SKORVA_OK;
    return status;
}

skorva_status skorva_writer_set_key_file(skorva_writer *writer, const char *path) {
    if (writer == nullptr || path == nullptr || writer->at != skorva_writer::state::fresh)
        return SKORVA_E_USAGE;
    const skorva_status status = load_key_file(writer->fail, path, true, &writer->key);
    writer->signing = status == SKORVA_OK;
    return status;
}

skorva_status skorva_writer_open_path(skorva_writer *writer, const char *path) {
    if (writer == nullptr || path == nullptr || *path == '\0' ||
        writer->at != skorva_writer::state::fresh)
        return SKORVA_E_USAGE;
    const std::string whole(path);
    const size_t slash = whole.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : whole.substr(0, slash);
    writer->final_name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (writer->final_name.empty() || writer->final_name == "." || writer->final_name == "..")
        return writer->fail.set(SKORVA_E_USAGE, printable(whole) + ": names no file");
    writer->dir.reset(open(parent.c_str(), dir_open_named));
    if (!writer->dir.valid()) {
        writer->at = skorva_writer::state::failed;
        return writer->fail.system(printable(whole), errno);
    }
    // A new file beside the archive, made here and never reached through a
    // name someone else chose.
    Fd fd;
    for (unsigned attempt = 0; attempt < 100 && !fd.valid(); attempt++) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".%ld.%u.%08x", (long)getpid(), attempt,
                 (unsigned)random());
        writer->temporary = "." + writer->final_name + suffix;
        fd.reset(openat(writer->dir.get(), writer->temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.valid() && errno != EEXIST)
            break;
    }
    if (!fd.valid()) {
        const int err = errno;
        writer->temporary.clear();
        writer->at = skorva_writer::state::failed;
        return writer->fail.system(printable(whole), err);
    }
    fstat(fd.get(), &writer->self);
    writer->has_self = true;
    writer->seek_fd = fd.get(); // open as long as the stream
    FILE *stream = open_file_stream(fd.get(), true);
    if (stream == nullptr) {
        writer->at = skorva_writer::state::failed;
        return writer->fail.system(printable(whole), errno);
    }
    fd.release();
    return writer->start(stream);
}

skorva_status skorva_writer_open_fd(skorva_writer *writer, int fd) {
    if (writer == nullptr || fd < 0 || writer->at != skorva_writer::state::fresh)
        return SKORVA_E_USAGE;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        writer->self = st;
        writer->has_self = true;
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_APPEND) == 0)
            writer->seek_fd = fd;
    }
    return writer->start(open_file_stream(fd, false));
}

skorva_status skorva_writer_open_file(skorva_writer *writer, FILE *file) {
    if (writer == nullptr || file == nullptr || writer->at != skorva_writer::state::fresh)
        return SKORVA_E_USAGE;
    auto *sink = new (std::nothrow) sink_cookie{file, nullptr, nullptr};
    if (sink == nullptr)
        return writer->fail.set(SKORVA_E_MEMORY, "out of memory");
    writer->sink = sink;
    return writer->start(open_sink(sink));
}

skorva_status skorva_writer_open_callbacks(skorva_writer *writer, skorva_write_fn write,
                                           void *context) {
    if (writer == nullptr || write == nullptr || writer->at != skorva_writer::state::fresh)
        return SKORVA_E_USAGE;
    auto *sink = new (std::nothrow) sink_cookie{nullptr, write, context};
    if (sink == nullptr)
        return writer->fail.set(SKORVA_E_MEMORY, "out of memory");
    writer->sink = sink;
    return writer->start(open_sink(sink));
}

// SKORVA_OK when the writer is open for another entry.
static skorva_status ready(skorva_writer *writer) {
    if (writer == nullptr)
        return SKORVA_E_USAGE;
    if (writer->at == skorva_writer::state::failed)
        return writer->fail.set(SKORVA_E_USAGE, "the archive failed: " + writer->fail.text);
    if (writer->at != skorva_writer::state::open || writer->spool)
        return writer->fail.set(SKORVA_E_USAGE, "the writer is not open for an entry");
    return SKORVA_OK;
}

// Open the directory `dir` (null: the working directory), and the one that
// holds `name` beneath it without following a link; the leaf and the
// member name in normal form.
static skorva_status reach(skorva_writer *writer, const char *dir, const char *name, Fd &root,
                           Fd &parent, std::string &leaf, std::string &member) {
    if (name == nullptr)
        return SKORVA_E_USAGE;
    root.reset(open(dir == nullptr ? "." : dir, dir_open_named));
    if (!root.valid())
        return writer->fail.system(printable(dir == nullptr ? "." : dir), errno);
    // A name that leaves the directory (absolute, a `..` component) is no
    // member name: refused before its normal form would drop the way out.
    for (size_t at = 0; name[at] != '\0';) {
        const size_t end = strcspn(name + at, "/");
        if (end == 2 && name[at] == '.' && name[at + 1] == '.')
            return writer->fail.set(SKORVA_E_USAGE,
                                    printable(name) + ": a name with `..` leaves the directory");
        at += end + (name[at + end] == '/' ? 1 : 0);
    }
    if (name[0] == '/')
        return writer->fail.set(SKORVA_E_USAGE,
                                printable(name) + ": names beneath the directory are relative");
    std::unique_ptr<char, decltype(&free)> normal(skorva_normal_name(name), free);
    if (!normal)
        return writer->fail.set(SKORVA_E_MEMORY, "out of memory");
    member = normal.get();
    if (member.empty()) { // the directory itself
        parent.reset(dup(root.get()));
        leaf = ".";
        return parent.valid() ? SKORVA_OK : writer->fail.system(".", errno);
    }
    skorva_parent where{};
    const int rc = skorva_open_parent_beneath(root.get(), member.data(), member.size(), &where);
    if (rc == -1)
        return writer->fail.set(SKORVA_E_MEMORY, "out of memory");
    if (rc == 1)
        return writer->fail.set(SKORVA_E_USAGE, printable(name) + ": " + where.why);
    if (rc == 2)
        return writer->fail.set(SKORVA_E_REFUSED, printable(name) + ": " + strerror(where.error),
                                where.error);
    parent.reset(where.fd);
    leaf = member.substr(where.entry, where.entry_len);
    return SKORVA_OK;
}

// The object `name` beneath `dir` and, with `recurse`, everything beneath it,
// walked and written by the pipeline.
static skorva_status add_from_disk(skorva_writer *writer, const char *dir, const char *name,
                                   bool recurse) {
    if (const skorva_status status = ready(writer); status != SKORVA_OK)
        return status;
    Fd root, parent;
    std::string leaf, member;
    if (const skorva_status status = reach(writer, dir, name, root, parent, leaf, member);
        status != SKORVA_OK)
        return status;
    // The directory itself has no member name: its entries stand at the top.
    if (member.empty() && !recurse)
        return writer->fail.set(SKORVA_E_USAGE, "no member name: name an object beneath the "
                                                "directory, or add the whole tree");
    return writer->add_walked([&](pipeline &run) {
        const walk_rules &rules = writer->disk->rules;
        const auto visit = [&](const walk_item &item) { return run.add(item); };
        if (member.empty()) {
            walk_tree(".", "", rules, visit, root.get());
            return;
        }
        if (recurse) { // from the top again, never following a link on the way
            walk_tree(member, member, rules, visit, root.get());
            return;
        }
        walk_item item;
        item.dirfd = parent.get();
        item.entry = leaf.c_str();
        item.name = member;
        if (fstatat(item.dirfd, item.entry, &item.st, AT_SYMLINK_NOFOLLOW) != 0)
            item.error = errno;
        run.add(item);
    });
}

skorva_status skorva_writer_add_path(skorva_writer *writer, const char *dir, const char *name) {
    return add_from_disk(writer, dir, name, false);
}

skorva_status skorva_writer_add_tree(skorva_writer *writer, const char *dir, const char *name) {
    return add_from_disk(writer, dir, name, true);
}

skorva_status skorva_writer_add(skorva_writer *writer, const skorva_entry *entry, const void *data,
                                size_t len) {
    if (const skorva_status status = ready(writer); status != SKORVA_OK)
        return status;
    if (entry == nullptr || (data == nullptr && len > 0) ||
        (entry->kind != SKORVA_KIND_FILE && len > 0))
        return writer->fail.set(SKORVA_E_USAGE, "contents belong to a file entry only");
    NodePtr node(node_from_entry(*entry));
    if (!node)
        return writer->fail.set(SKORVA_E_MEMORY, "out of memory");
    if (entry->kind == SKORVA_KIND_FILE) {
        skorva_file &file = node->filetype.file;
        file.len.val = len;
        file.data = static_cast<uint8_t *>(const_cast<void *>(data));
        skorva_init_cksum(&file, writer->algorithm);
        skorva_status status = writer->put_extension(*entry, *node);
        if (status == SKORVA_OK)
            status = writer->put(*node);
        file.data = nullptr; // the program's
        return status;
    }
    if (const skorva_status status = writer->put_extension(*entry, *node); status != SKORVA_OK)
        return status;
    return writer->put(*node);
}

skorva_status skorva_writer_begin(skorva_writer *writer, const skorva_entry *entry) {
    if (const skorva_status status = ready(writer); status != SKORVA_OK)
        return status;
    if (entry == nullptr || entry->kind != SKORVA_KIND_FILE)
        return writer->fail.set(SKORVA_E_USAGE, "contents in pieces belong to a file entry");
    writer->spool.reset(tmpfile());
    if (!writer->spool)
        return writer->fail.system("cannot hold the contents", errno);
    if (skorva_digest_start(writer->spool_digest.get(), writer->algorithm) != 0) {
        writer->spool.reset();
        return writer->fail.set(SKORVA_E_MEMORY, "out of memory");
    }
    writer->pending = *entry;
    writer->spooled = 0;
    return SKORVA_OK;
}

skorva_status skorva_writer_write(skorva_writer *writer, const void *data, size_t len) {
    if (writer == nullptr || !writer->spool || (data == nullptr && len > 0))
        return SKORVA_E_USAGE;
    if (fwrite(data, 1, len, writer->spool.get()) != len)
        return writer->fail.system("cannot hold the contents", errno);
    skorva_digest_update(writer->spool_digest.get(), data, len);
    writer->spooled += len;
    return SKORVA_OK;
}

skorva_status skorva_writer_end(skorva_writer *writer) {
    if (writer == nullptr || !writer->spool)
        return SKORVA_E_USAGE;
    FilePtr spool = std::move(writer->spool);
    NodePtr node(node_from_entry(writer->pending));
    if (!node)
        return writer->fail.set(SKORVA_E_MEMORY, "out of memory");
    skorva_file &file = node->filetype.file;
    file.len.val = writer->spooled;
    skorva_digest_finish(writer->spool_digest.get(), &file.cksum);
    if (fflush(spool.get()) != 0)
        return writer->fail.system("cannot hold the contents", errno);
    if (const skorva_status status = writer->put_extension(writer->pending, *node);
        status != SKORVA_OK)
        return status;
    if (!writer->records->put_head(*node))
        return writer->fail_writing(errno);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[piece_size]);
    if (!buf)
        return writer->fail.set(SKORVA_E_MEMORY, "out of memory");
    const int fd = fileno(spool.get());
    for (uint64_t done = 0; done < writer->spooled;) {
        const size_t want = (size_t)std::min<uint64_t>(piece_size, writer->spooled - done);
        const ssize_t n = retry_eintr([&] { return pread(fd, buf.get(), want, (off_t)done); });
        if (n <= 0) {
            // The head is written: an archive without these contents is lost.
            writer->at = skorva_writer::state::failed;
            return writer->fail.system("cannot read the contents held", n == 0 ? EIO : errno);
        }
        if (!writer->records->put_contents(buf.get(), (size_t)n))
            return writer->fail_writing(errno);
        done += (size_t)n;
    }
    return SKORVA_OK;
}

skorva_status skorva_writer_close(skorva_writer *writer) {
    if (const skorva_status status = ready(writer); status != SKORVA_OK)
        return status;
    return writer->close();
}

const char *skorva_writer_error(const skorva_writer *writer) {
    return writer == nullptr ? "no writer" : writer->fail.text.c_str();
}

int skorva_writer_errno(const skorva_writer *writer) {
    return writer == nullptr ? 0 : writer->fail.err;
}

} // extern "C"
