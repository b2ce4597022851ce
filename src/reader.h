// Reading an archive written by the command as a stream: the signature, node
// records, the end node. The reader hands out each record's head (a regular
// file's length and checksum, never its contents) and then lets the consumer
// read the contents in chunks, or skip them; it never holds a file's contents
// whole, so a length claim of any size is read as it comes.
//
// The reader tells apart:
// - a record whose head cannot be read (the record boundaries are lost: the
//   rest of the archive cannot be read);
// - an archive cut short, inside a record or between records;
// - a stream that failed (a read error);
// - an end node followed by more bytes.
// Whether contents match their digest is the consumer's to check (it may do
// so on other threads). describe() gives each of these the same words
// wherever it is found, and report_step() hands them to the reader's report
// function.
//
// Typical use (one thread):
//
//     archive_reader reader(report);
//     if (int status = reader.open(path); status != 0) return status;
//     auto read = reader.read_all({[&](const skorva_node &node, entry_contents *contents) {
//         if (contents)  // a regular file: read it, or leave it to be skipped
//             while (size_t n = contents->read(buf, sizeof buf)) use(buf, n);
//     }});
//     // read.damaged: something was reported; read.reached_end: the end node was read.
#ifndef SKORVA_READER_H
#define SKORVA_READER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "extension.h"
#include "handles.h"
#include "printable.h"
#include "seal.h"
#include "skorva.h"

enum class read_step {
    entry,         // a sound head; a regular file's contents follow
    bad_kind,      // a whole record of the reserved kind that is no end node; reading goes on
    bad_extension, // a damaged or misplaced extension node; reading goes on
    refused,    // an entry whose extension data this reader cannot read: left out, reading goes on
    end,        // the end node
    no_end,     // the stream ended between records without an end node
    cut,        // the stream ended inside a record (its head or its contents)
    damaged,    // a record that cannot be read; the rest is lost
    no_memory,  // a record whose name, target or metadata found no memory
    read_error, // the stream failed
    trailing,   // bytes follow the end node
};

// The name of a loaded node as a string (it may hold any byte).
std::string node_name(const skorva_node &node);
// The same name as a view of the node's own bytes, valid while the node is.
std::string_view node_name_view(const skorva_node &node);
// The target of a hardlink or softlink node.
std::string node_target(const skorva_node &node);

// What the end of an archive proved of its records.
enum class seal_state {
    unread,        // the end was not reached
    plain_end,     // the plain end node: the records are not sealed
    sound,         // the seal holds the digest of the heads read
    differs,       // the heads read differ from the seal
    damaged,       // a seal node whose record or fields are damaged
    bad_signature, // a signed seal whose signature fails with the key it names
};

class archive_input;

// The message for an archive whose sound seal fails the check against
// `key`, or empty when it is signed by that key.
std::string signature_problem(const skorva_seal &seal, const skorva_key &key);
// The message for an archive that must be signed and ends with no seal.
inline constexpr const char *unsigned_archive_text = "the archive is not signed";

// Where a reader shows its progress: `entry` once for each entry read, `bytes`
// with the archive's bytes read or skipped so far. Either may be null.
struct reader_progress {
    void (*entry)(void *context);
    void (*bytes)(void *context, uint64_t bytes);
    void *context;
};

// Where a reader's problems go: the archive's label and the text.
using reader_report = void (*)(std::string_view what, std::string_view why);

// The contents of the regular file whose head was read last. Valid from the
// moment its head is handed out until the next record is read. Reading is
// sequential; what the consumer leaves unread is skipped by the reader.
class entry_contents {
  public:
    // Bytes the head claims, and bytes not yet read or skipped.
    uint64_t size() const { return size_; }
    uint64_t left() const { return left_; }
    // Read the next min(len, left()) bytes into `buf`; the count read. Fewer
    // only when the archive is cut or the stream failed: then cut() is true
    // and nothing more can be read. 0 when nothing is left.
    size_t read(void *buf, size_t len);
    // Skip what is left: seeking on a seekable archive, reading and
    // discarding otherwise. False when the archive ends first (cut()).
    bool skip();
    // True when the contents ended before size() bytes (cut or read error).
    bool cut() const { return cut_; }
    // Where the contents lie in a seekable archive, while none was read: the
    // descriptor and the offset of their first byte, so that other threads
    // can pread() them while the reader skips them and goes on. False on a
    // pipe, a compressed archive, or once reading began.
    bool place(int *fd, uint64_t *offset) const;

  private:
    friend class archive_reader;
    void show_progress() const;

    archive_input *input_ = nullptr;
    const reader_progress *progress_ = nullptr;
    uint64_t size_ = 0;
    uint64_t left_ = 0;
    bool cut_ = false;
};

class archive_reader {
  public:
    // Problems are handed to `report` as they are met (null: kept only as
    // last_error()).
    explicit archive_reader(reader_report report = nullptr);
    ~archive_reader();
    archive_reader(const archive_reader &) = delete;
    archive_reader &operator=(const archive_reader &) = delete;

    // Where set, an allocation the reading cannot make (a sound record whose
    // name or metadata find no memory) ends in `handler`, which must not
    // return, in place of being reported as a problem of the archive.
    void on_out_of_memory(void (*handler)()) { out_of_memory_ = handler; }

    // Open ARCHIVE (`-`: standard input) and check the signature. On failure
    // a problem has been reported and the status says why (2: cannot be
    // opened or is a directory, 1: no signature or a read error).
    int open(const std::string &path);
    // The same for the archive open as `fd`, which the reader takes over,
    // named `label` in messages.
    int open_fd(int fd, const std::string &label);

    // The head of the next record. `node` is set for entry and bad_kind and,
    // when a name was read, for cut and damaged. For a regular-file entry,
    // `contents` (else null) then stands at its first content byte. After
    // end, next() checks for trailing data: it gives trailing or end again.
    read_step next(NodePtr &node, entry_contents **contents);

    // The text of a step other than entry and end; `previous` is the name of
    // the last entry read whole, to place the damage. Empty for entry and end.
    std::string describe(read_step step, const std::string &previous) const;
    // Report describe(step, previous).
    void report_step(read_step step, const std::string &previous) const;

    // What read_all hands each entry, and what it calls before it prints a
    // report (so that a consumer with work in flight, such as digests on other
    // threads, can first report that work and keep the archive's order).
    struct visitor {
        // A sound head; `contents` for a regular file, else null. Contents the
        // visitor leaves unread are skipped afterwards.
        std::function<void(const skorva_node &node, entry_contents *contents)> entry;
        std::function<void()> settle = nullptr; // may be empty
    };
    // How a whole reading went.
    struct outcome {
        bool reached_end; // the end node was read
        bool damaged;     // some problem was reported (trailing data included)
    };
    // Read every record in turn up to the end node, then check that nothing
    // follows it. Every problem the reader finds is reported as it is met,
    // after settle() and after standard output is flushed, so that the report
    // follows what was printed before it; damage that loses the record
    // boundaries, and contents cut short, end the reading. Contents that fail
    // their digest are the visitor's to report (report_bad_contents).
    outcome read_all(const visitor &visit);
    // Called by a visitor: end read_all after the current entry, reporting
    // nothing more (for instance when the output failed).
    void stop() { stopped_ = true; }

    // What the end of the archive proved, once read; the seal when there
    // was one (sound, differs, bad_signature).
    seal_state seal() const { return seal_; }
    const skorva_seal &seal_record() const { return seal_record_; }
    // The text of a seal state: empty when sound or unread, a note for the
    // plain end node, the damage otherwise.
    static const char *seal_text(seal_state state);
    // Report the seal: nothing when sound, a note for the plain end node
    // (which read_all leaves to its caller), damage otherwise (which
    // read_all reports at the end).
    void report_seal() const;
    // Whether what the end proved lets the records stand for a reader that
    // requires `key` (null: none): a sound seal, signed by `key` when one is
    // given; the plain end node only without a key. Every refusal is
    // reported, but seal damage when `damage_reported` (read_all reports it
    // where it is met).
    bool accepted(const skorva_key *key, bool damage_reported) const;
    // Whether a signature over the heads proves `node`'s contents too: for
    // every entry but a regular file whose digest is not SHA-256, the one
    // digest a signature relies on. Under a required key every other entry
    // is refused, in the words of uncovered_text.
    static bool signature_covers(const skorva_node &node);
    static constexpr const char *uncovered_text = "the signature does not cover its contents";
    // Read every head to the end, skipping contents, each entry's handed to
    // `each` (may be empty); what the end proved. Damage before the end is
    // reported, and gives unread. Then rewind() to read the archive again.
    seal_state scan_seal(const std::function<void(const skorva_node &)> &each = {});
    // On a seekable archive: read it again from its signature, on a
    // descriptor of the same open file. exit_ok, or a reported failure.
    int rewind();

    // The extension data of the entry handed out last (nanoseconds,
    // attributes), valid until the next record is read.
    const skorva_ext &extension() const { return ext_; }
    // The owner and group names bound so far; null before open.
    const skorva_ext_reader *bindings() const { return ext_reader_; }

    // Archive name for messages.
    const std::string &label() const { return label_; }
    // Errno of the last failed read, for read_error.
    int error() const;
    // True when the archive can be positioned (skips seek).
    bool seekable() const;
    // The archive's size in bytes when it can be positioned, else 0.
    uint64_t size() const;
    // Show each entry read, and the archive's bytes read or skipped so far,
    // on `progress` (which must outlive the reading).
    void show_progress(const reader_progress *progress) { contents_.progress_ = progress; }
    // The text of the last problem reported, empty when none was.
    const std::string &last_error() const { return last_error_; }
    // The input, for the library's own readers.
    archive_input *input() const { return input_.get(); }

  private:
    int start(Fd fd);
    read_step classify_head_failure(int rc);
    read_step reserved_node(const skorva_node &node);
    read_step load_head(NodePtr &node);
    read_step extension_node(const skorva_node &node);
    static size_t source_read(void *context, void *buffer, size_t n);

    void problem(std::string_view why) const;

    reader_report report_;
    void (*out_of_memory_)() = nullptr;
    mutable std::string last_error_;
    std::unique_ptr<archive_input> input_;
    static void source_mark(void *context);
    static const void *source_since_mark(void *context, size_t *len);
    skorva_span_source source_{}; // the library reads heads from input_
    skorva_heads heads_{};        // the digest of the heads read
    skorva_seal seal_record_{};
    seal_state seal_ = seal_state::unread;
    struct stat st_ {};
    off_t start_ = 0; // where the archive begins in its file
    entry_contents contents_;
    bool ended_ = false;
    bool stopped_ = false;
    std::string label_;
    skorva_ext_reader *ext_reader_ = nullptr; // the archive's bindings, fields gathered
    skorva_ext ext_{};                        // of the entry handed out last
    bool ext_noted_ = false;                  // the note on unknown fields was given
    std::string ext_why_;                     // what bad_extension and refused report
    NodePtr held_end_; // an end node met after extension nodes, handed out next
};

#endif
