/*
 * Reads an archive from a path or standard input through a stdio stream of its own that counts the
 * bytes it takes in, and turns it into a sequence of nodes. open() has to succeed first, since it
 * sets up the stream and consumes the signature. next() then loads one node per call and sorts
 * each failure into a read_step, and read_all() loops over it, passes nodes to the visitor and
 * decides which failures can be stepped over. A failed read leaves its error number in errno_ for
 * the later message.
 */
#include "reader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "report.h"
#include "stream.h"

// The archive stream is wrapped so that its position is known on pipes too:
// ftell() then counts the bytes handed out, which tells a record that was
// read whole from one that stopped in the middle.
static constexpr size_t read_buffer_size = 1 << 20;

// The length comes from the record, not from a terminator. std::string must not be built from a
// null pointer, hence the empty literal.
std::string node_name(const skorva_node &node) {
    return std::string(node.name.name == nullptr ? "" : node.name.name, node.name.len.val);
}

std::string node_target(const skorva_node &node) {
    const skorva_filename &t = node.filetype.target;
    return std::string(t.name == nullptr ? "" : t.name, t.len.val);
}

ssize_t archive_reader::cookie_read(void *cookie, char *buf, size_t size) {
    auto *self = static_cast<archive_reader *>(cookie);
    for (;;) {
        const ssize_t n = ::read(self->fd_.get(), buf, size);
        if (n >= 0) {
            self->consumed_ += (uint64_t)n;
            return n;
        }
        if (errno != EINTR) {
            // Kept here because later library calls may overwrite errno before the failure is
            // reported.
            self->errno_ = errno;
            return -1;
        }
    }
}

int archive_reader::cookie_seek(void *cookie, off64_t *offset, int whence) {
    auto *self = static_cast<archive_reader *>(cookie);
    // Only the question "where am I" is answered, which is what ftell() asks. consumed_ includes
    // bytes still waiting in the buffer, and stdio subtracts those itself.
    if (whence != SEEK_CUR || *offset != 0)
        return -1;
    *offset = (off64_t)self->consumed_;
    return 0;
}

int archive_reader::open(const std::string &path) {
    keep_freed_memory();
    label_ = path == "-" ? "standard input" : path;
    if (path == "-") {
        // A duplicate gives fd_ a descriptor of its own, separate from descriptor 0.
        fd_.reset(dup(STDIN_FILENO));
    } else {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (!fd_.valid()) {
        report_errno(label_, errno);
        return exit_usage;
    }
    // With no close function, closing the stream leaves the descriptor to fd_.
    const cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, nullptr};
    stream_.reset(fopencookie(this, "r", io));
    // The stream uses this memory until it is closed, so the buffer must outlive it. setvbuf() has
    // to come before the first read.
    buffer_.reset(new char[read_buffer_size]);
    if (!stream_ || setvbuf(stream_.get(), buffer_.get(), _IOFBF, read_buffer_size) != 0) {
        report(label_, "cannot set up the stream");
        return exit_usage;
    }
    switch (skorva_check_header(stream_.get())) {
    case 0:
        return exit_ok;
    case 1:
        // A short header can also come from a failed read, so the stream's error flag is asked
        // before the archive is called too short.
        if (ferror(stream_.get()))
            report_errno(label_, "read failed", errno_);
        else
            report(label_, "missing signature: shorter than the signature");
        return exit_data;
    default:
        report(label_, "missing signature: not a skorva archive");
        return exit_data;
    }
}

// Bytes of a regular record read whole: name length and name, uid, gid,
// mtime, mode word, kind byte, payload length, digest tag and digest, contents.
static uint64_t whole_regular_record(const skorva_node &node) {
    // Indexed by digest tag; tag 3 and anything above add no bytes. A 5-byte name, tag 2 and 100
    // bytes of contents make 2+5+4+4+8+2+1+8+1+32+100 = 167.
    static constexpr uint64_t digest_bytes[] = {16, 20, 32, 0};
    const skorva_file &f = node.filetype.file;
    const uint32_t tag = f.cksum.tag;
    const uint64_t digest = tag <= 3 ? digest_bytes[tag] : 0;
    return 2 + node.name.len.val + 4 + 4 + 8 + 2 + 1 + 8 + 1 + digest + f.len.val;
}

// Every field zero; its word may be 0x00e0 (every writer of the command so
// far) or 0x80e0, both of which carry no permission bits.
static bool is_end_node(const skorva_node &node) {
    return node.name.len.val == 0 && node.uid.val == 0 && node.gid.val == 0 &&
           node.mtime.val == 0 && (node.mode.val & ~skorva_mode_partial) == 0;
}

// The stream's state is tested before rc, because a read error or an early end explains the
// failure whatever the loader returned.
read_step archive_reader::classify_failure(int rc, const skorva_node &node, long start) {
    FILE *f = stream_.get();
    if (ferror(f))
        return read_step::read_error;
    if (feof(f))
        return read_step::cut;
    if (rc == -1)
        return read_step::no_memory;
    if (rc == 1 && node.filetype.tag == regular) {
        const long now = ftell(f);
        // An exact match means the loader consumed the whole record, so only the contents are
        // wrong and the stream stands at the next record. A start of -1, from a failed ftell(),
        // rules this out.
        if (start >= 0 && now >= 0 && (uint64_t)(now - start) == whole_regular_record(node))
            return read_step::bad_contents;
    }
    return read_step::damaged;
}

read_step archive_reader::next(NodePtr &node) {
    node.reset();
    FILE *f = stream_.get();
    // Peeking one byte separates an archive that stops between records (no_end) from one cut
    // inside a record. C guarantees that one byte can be pushed back.
    const int c = getc(f);
    if (c == EOF)
        return ferror(f) ? read_step::read_error : read_step::no_end;
    ungetc(c, f);

    const long start = ftell(f);
    // Zeroed, so that fields the loader never reached read as 0 when classify_failure() looks at
    // the node.
    node.reset(static_cast<skorva_node *>(calloc(1, sizeof(skorva_node))));
    if (!node)
        return read_step::no_memory;
    const int rc = skorva_load_node(f, node.get());
    if (rc != 0)
        return classify_failure(rc, *node, start);
    // The end node shares the reserved kind; is_end_node() tells it from a damaged entry by its
    // zero fields.
    if (node->filetype.tag == reserved)
        return is_end_node(*node) ? read_step::end : read_step::bad_kind;
    return read_step::entry;
}

archive_reader::outcome
archive_reader::read_all(const std::function<void(const skorva_node &, bool)> &visit) {
    outcome result{false, false};
    std::string previous; // the last entry read whole, to place damage
    NodePtr node;
    for (;;) {
        const read_step step = next(node);
        if (step == read_step::end) {
            result.reached_end = true;
            return result;
        }
        // The visitor also gets an entry whose contents failed their digest, with false as its
        // second argument.
        if (step == read_step::entry || step == read_step::bad_contents)
            visit(*node, step == read_step::entry);
        if (step != read_step::entry) {
            // Pushes out what the visitor printed on standard output before the message appears.
            fflush(stdout);
            report_step(step, node.get(), previous);
            result.damaged = true;
            // After these two the record was consumed whole and reading can go on. After any other
            // failure the next record's start is unknown or out of reach, so the loop ends with
            // reached_end still false.
            if (step != read_step::bad_contents && step != read_step::bad_kind)
                return result;
        }
        if (node)
            previous = node_name(*node);
    }
}

// Consumes a byte, so it belongs after the last next(), once the end node was read.
bool archive_reader::trailing_data() {
    return getc(stream_.get()) != EOF;
}

// The node may be null for steps that fail before one is allocated; only bad_contents uses it, and
// that step arises only from a loaded node.
void archive_reader::report_step(read_step step, const skorva_node *node,
                                 const std::string &previous) const {
    const std::string where =
        previous.empty() ? "at the first entry" : "after entry '" + printable(previous) + "'";
    switch (step) {
    case read_step::bad_contents:
        report(node_name(*node), "damaged entry: contents differ from their digest");
        break;
    case read_step::bad_kind:
        report(label_, "damaged entry " + where + ": a reserved kind that is no end node");
        break;
    case read_step::no_end:
        report(label_, "truncated archive: no end node");
        break;
    case read_step::cut:
        report(label_, "truncated archive: cut inside a record " + where);
        break;
    case read_step::damaged:
        report(label_, "damaged record " + where + "; nothing after it can be read");
        break;
    case read_step::no_memory:
        report(label_, "damaged record " + where + ": claims more memory than can be had");
        break;
    case read_step::read_error:
        report_errno(label_, "read failed", errno_);
        break;
    // read_all() never passes these two: an entry skips the report and the end returns first.
    case read_step::entry:
    case read_step::end:
        break;
    }
}
