/*
 * Reads an archive front to back as a stream of records and judges the seal at its end. open() or
 * open_fd() lead to start(), which checks the signature and resets the state of a reading; next()
 * then yields one entry at a time, with its contents as an entry_contents. Heads and contents come
 * from the same archive_input, so the contents of one entry must be used up before the next head
 * is loaded, and next() sees to that. read_all() and scan_seal() are loops over next(), the first
 * handing entries to a visitor and the second looking for the seal, and accepted() gives the
 * verdict afterwards.
 */
#include "reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "extract.h"
#include "input.h"
#include "seal.h"
#include "stream.h"

// A name whose load failed keeps its length but has no bytes: it reads as
// empty, never as `len` bytes of nothing.
static std::string name_text(const skorva_filename &name) {
    return name.name == nullptr ? std::string() : std::string(name.name, name.len.val);
}

std::string node_name(const skorva_node &node) {
    return name_text(node.name);
}

// The view borrows the node's own bytes, so it must not outlive the node or a change of its name.
std::string_view node_name_view(const skorva_node &node) {
    return node.name.name == nullptr ? std::string_view()
                                     : std::string_view(node.name.name, node.name.len.val);
}

std::string node_target(const skorva_node &node) {
    return name_text(node.filetype.target);
}

// An empty string means the signature checks with key; any other outcome, a build that cannot
// verify included, gives a text.
std::string signature_problem(const skorva_seal &seal, const skorva_key &key) {
    switch (skorva_seal_verify(&seal, &key)) {
    case skorva_signature_sound:
        return {};
    case skorva_signature_missing:
        return unsigned_archive_text;
    case skorva_signature_other_key:
        return "the archive is signed by another key";
    case skorva_signature_bad:
        return "the archive's signature is damaged: it does not check";
    case skorva_signature_unavailable:
        break;
    }
    return "signing is not available: this build has no OpenSSL libcrypto";
}

// Contents ---------------------------------------------------------------------

size_t entry_contents::read(void *buf, size_t len) {
    if (cut_ || left_ == 0)
        return 0;
    // The request is capped at what the entry has left, so a reader cannot run into the next head:
    // with 30 bytes left, a call for 64 asks the input for 30.
    const size_t want = len < left_ ? len : (size_t)left_;
    const size_t got = input_->read(buf, want);
    left_ -= got;
    // A short count is taken as the archive's end or a failed read. left_ stays above zero and
    // cut_ stays set, so the next skip() fails and next() reports it instead of taking a head from
    // the middle of contents.
    if (got < want)
        cut_ = true;
    show_progress();
    return got;
}

void entry_contents::show_progress() const {
    if (progress_ != nullptr && progress_->bytes != nullptr)
        progress_->bytes(progress_->context, input_->position());
}

// Gives the place of the contents in the file, and only while none of them have been read, since
// the input's position is their first byte only then. Nothing is consumed: left_ stands, and the
// reader still skips the contents later.
bool entry_contents::place(int *fd, uint64_t *offset) const {
    if (!input_->seekable() || cut_ || left_ != size_)
        return false;
    *fd = input_->fd();
    *offset = input_->position();
    return true;
}

bool entry_contents::skip() {
    if (cut_)
        return false;
    if (left_ == 0)
        return true;
    if (!input_->skip(left_)) {
        cut_ = true;
        return false;
    }
    left_ = 0;
    show_progress();
    return true;
}

// The record stream --------------------------------------------------------------

// The library reads heads straight from the input: its reads are the
// input's, so contents that follow a head are read or skipped from where the
// head ended.
size_t archive_reader::source_read(void *context, void *buffer, size_t n) {
    // The context of these three callbacks is the raw pointer to the archive_input that start()
    // puts in source_.
    return static_cast<archive_input *>(context)->read(buffer, n);
}

void archive_reader::source_mark(void *context) {
    static_cast<archive_input *>(context)->mark();
}

const void *archive_reader::source_since_mark(void *context, size_t *len) {
    return static_cast<archive_input *>(context)->since_mark(len);
}

archive_reader::archive_reader(reader_report report) : report_(report) {}

// The text is kept in last_error_ even when there is no report function to call.
void archive_reader::problem(std::string_view why) const {
    last_error_ = why;
    if (report_ != nullptr)
        report_(label_, why);
}
archive_reader::~archive_reader() {
    skorva_heads_deinit(&heads_);
    skorva_ext_reader_free(ext_reader_);
    skorva_ext_deinit(&ext_);
}

// Until start() has made the input there is none to ask, so this and the two getters below answer
// 0 or false.
int archive_reader::error() const {
    return input_ ? input_->error() : 0;
}

bool archive_reader::seekable() const {
    return input_ && input_->seekable();
}

uint64_t archive_reader::size() const {
    return input_ ? input_->size() : 0;
}

int archive_reader::open(const std::string &path) {
    label_ = path == "-" ? "standard input" : path;
    // Standard input is duplicated because open_fd() takes over the descriptor it gets; descriptor
    // 0 itself stays open.
    Fd fd(path == "-" ? dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        problem(strerror(errno));
        return 2;
    }
    return open_fd(fd.release(), label_);
}

// Takes ownership of descriptor, also on failure. Returns 0 when the archive can be read, 2 for a
// directory, and 1 when start() fails.
int archive_reader::open_fd(int descriptor, const std::string &label) {
    keep_freed_memory();
    Fd fd(descriptor);
    label_ = label;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        st = {};
    if (S_ISDIR(st.st_mode)) {
        problem("is a directory, not an archive");
        return 2;
    }
    st_ = st;
    // The offset now, not zero, is where the archive begins: a descriptor handed over at 512 is
    // taken back to 512 by rewind().
    start_ = lseek(fd.get(), 0, SEEK_CUR);
    return start(std::move(fd));
}

// Read from `fd` as from the start of the archive: the signature, and the
// heads digest started.
int archive_reader::start(Fd fd) {
    // contents_ and source_ hold raw pointers to the input, so both are set again whenever it is
    // replaced.
    input_ = std::make_unique<archive_input>(std::move(fd), st_);
    contents_ = entry_contents{};
    contents_.input_ = input_.get();
    source_ = skorva_span_source{skorva_source{source_read, input_.get()}, source_mark,
                                 source_since_mark};
    ended_ = stopped_ = false;
    seal_ = seal_state::unread;
    held_end_.reset();
    skorva_ext_reader_free(ext_reader_); // bindings start again with the archive
    ext_reader_ = skorva_ext_reader_new();
    if (ext_reader_ == nullptr) {
        problem("out of memory");
        return 1;
    }
    // The heads digest runs beside the reading, which only gathers the heads.
    skorva_heads_use_thread(&heads_);
    if (skorva_heads_start(&heads_) != 0) {
        problem(skorva_digest_failure());
        return 1;
    }
    const int rc = skorva_check_header_from(&source_.source);
    switch (rc) {
    case skorva_ok:
        return 0;
    case skorva_short:
        // The return code is the same for a failed read and for a file that is too short; only the
        // input can tell which it was.
        if (input_->failed())
            problem(input_->failure());
        else
            problem("missing signature: shorter than the signature");
        return 1;
    default:
        problem("missing signature: not a skorva archive");
        return 1;
    }
}

// Starts a second reading of the same archive; start() must have run before. The descriptor is
// duplicated because start() destroys the old input, and the seal state and name bindings of the
// first reading go with it.
int archive_reader::rewind() {
    Fd fd(dup(input_->fd()));
    if (!fd.valid() || lseek(fd.get(), start_, SEEK_SET) != start_) {
        problem(strerror(errno));
        return 1;
    }
    return start(std::move(fd));
}

// Reads up to the seal without using any contents, and returns unread when damage stops it
// earlier. The reader is then at the end, so the caller has to rewind() before reading entries.
// each sees an entry before its contents are skipped, so it may be called for one that turns out
// to be cut.
seal_state archive_reader::scan_seal(const std::function<void(const skorva_node &)> &each) {
    NodePtr node;
    std::string previous; // the last entry read whole, to place damage
    for (;;) {
        entry_contents *contents = nullptr;
        read_step step = next(node, &contents);
        if (step == read_step::end)
            return seal_;
        if (step == read_step::refused)
            continue; // an entry of a later format: the reading that follows tells of it
        if (step == read_step::entry && each)
            each(*node);
        if (step == read_step::entry && contents != nullptr && !contents->skip())
            step = input_->failed() ? read_step::read_error : read_step::cut;
        if (step != read_step::entry) {
            report_step(step, previous);
            return seal_state::unread;
        }
        previous = node_name(*node);
    }
}

// The seal node, a damaged seal, or any other node of the reserved kind.
read_step archive_reader::reserved_node(const skorva_node &node) {
    // The bare end node is tested first, then the seal: 0 is a readable one, 2 a damaged one. Each
    // of these sets ended_, while another reserved node leaves it unset, so that reading can go on
    // after it.
    if (skorva_is_end_node(&node)) {
        ended_ = true;
        seal_ = seal_state::plain_end;
        return read_step::end;
    }
    switch (skorva_seal_from_node(&node, &seal_record_)) {
    case 0:
        ended_ = true;
        seal_ = skorva_heads_check(&heads_, &seal_record_) == 0 ? seal_state::sound
                                                                : seal_state::differs;
        // The signature is looked at only once the records match the seal. Only an answer of bad
        // changes the state: where signatures cannot be verified, the seal stays sound here, and
        // accepted() deals with the key.
        if (seal_ == seal_state::sound && seal_record_.scheme == skorva_seal_ed25519 &&
            skorva_seal_verify_self(&seal_record_) == skorva_signature_bad)
            seal_ = seal_state::bad_signature;
        return read_step::end;
    case 2:
        ended_ = true;
        seal_ = seal_state::damaged;
        return read_step::end;
    default:
        return read_step::bad_kind;
    }
}

const char *archive_reader::seal_text(seal_state state) {
    switch (state) {
    case seal_state::plain_end:
        return "note: the records are not sealed: names, modes, owners, times and link "
               "targets cannot be checked";
    case seal_state::differs:
        return "the records differ from the archive's seal: names, modes, owners, "
               "times or link targets were changed";
    case seal_state::damaged:
        return "damaged seal: the records cannot be checked";
    case seal_state::bad_signature:
        return "the seal's signature is damaged: it does not check with the key it names";
    case seal_state::unread:
    case seal_state::sound:
        break;
    }
    return "";
}

// The verdict once reading has come to the end. Without a key, a sound seal or a plain end will
// do; with one, the seal must also be signed by it. Until an end is reached the state is unread
// and the answer is false. With damage_reported set, a bad seal that read_all() has already told
// of is not told again.
bool archive_reader::accepted(const skorva_key *key, bool damage_reported) const {
    switch (seal_) {
    case seal_state::sound:
        break;
    case seal_state::plain_end:
        if (key == nullptr)
            return true;
        problem(unsigned_archive_text);
        return false;
    case seal_state::unread:
        return false; // the damage before the end is reported where it is met
    default:
        if (!damage_reported)
            report_seal();
        return false;
    }
    if (key == nullptr)
        return true;
    const std::string why = signature_problem(seal_record_, *key);
    if (!why.empty())
        problem(why);
    return why.empty();
}

// The seal covers records, not contents, so a regular file counts only when its record carries a
// sha256 checksum; entries of other kinds have no contents to cover.
bool archive_reader::signature_covers(const skorva_node &node) {
    return node.filetype.tag != regular || node.filetype.file.cksum.tag == sha256;
}

void archive_reader::report_seal() const {
    if (const char *text = seal_text(seal_); *text != '\0')
        problem(text);
}

// The input is asked before the return code, because a failed or ended input explains a head that
// did not load better than the code does.
read_step archive_reader::classify_head_failure(int rc) {
    if (input_->failed())
        return read_step::read_error;
    if (input_->ended())
        return read_step::cut;
    if (rc == skorva_no_memory)
        return read_step::no_memory;
    return read_step::damaged;
}

// One step of the stream: an entry, an end, or the reason there is none. Contents left over from
// the entry before are skipped first. *contents is set only for a regular file that was accepted,
// and points to the reader's own contents_, so it is good only until the next call.
read_step archive_reader::next(NodePtr &node, entry_contents **contents) {
    node.reset();
    *contents = nullptr;
    // Contents of the previous entry that its consumer left.
    if (contents_.left() > 0 && !contents_.skip())
        return input_->failed() ? read_step::read_error : read_step::cut;
    contents_.size_ = contents_.left_ = 0;
    contents_.cut_ = false;
    skorva_ext_clear(&ext_);
    if (held_end_) {
        node = std::move(held_end_);
        return reserved_node(*node);
    }

    // After the end node, one more call tells a clean finish from extra data: no bytes left gives
    // end again, any byte gives trailing. No bytes left without an end node gives no_end.
    if (input_->at_end()) {
        if (input_->failed())
            return read_step::read_error;
        return ended_ ? read_step::end : read_step::no_end;
    }
    if (ended_)
        return read_step::trailing;

    read_step step;
    // Any number of extension nodes may come before an entry; each is fed to ext_reader_, and the
    // loop ends at the first other node.
    for (;;) {
        if ((step = load_head(node)) != read_step::entry)
            return step;
        if (!skorva_is_ext_node(node.get()))
            break;
        if ((step = extension_node(*node)) != read_step::entry) {
            node.reset(); // no entry to name in reports
            return step;
        }
        if (input_->at_end()) // extension nodes, and neither an entry nor an end
            return input_->failed() ? read_step::read_error : read_step::no_end;
    }
    const char *why = nullptr;
    if (node->filetype.tag == reserved) {
        // Extension nodes that no entry followed are an error at the end node. The node is held,
        // so that this call reports the error and the next one still judges the seal.
        if (skorva_ext_reader_end(ext_reader_, &why) != skorva_ext_ok) {
            ext_why_ = why;
            held_end_ = std::move(node);
            return read_step::bad_extension;
        }
        return reserved_node(*node);
    }
    // The size is set before the extensions are judged: when the entry is refused, the next call
    // still knows how many bytes to skip to reach the following head.
    if (node->filetype.tag == regular)
        contents_.size_ = contents_.left_ = node->filetype.file.len.val;
    switch (skorva_ext_reader_take(ext_reader_, node.get(), &ext_, &why)) {
    case skorva_ext_ok:
    case skorva_ext_noted:
        break;
    case skorva_ext_refused:
        ext_why_ = "entry '" + printable(node_name(*node)) + "' left out: " + why;
        return read_step::refused;
    case skorva_ext_damaged:
        ext_why_ = why;
        return read_step::bad_extension;
    case skorva_ext_no_memory:
        return read_step::no_memory;
    }
    if (node->filetype.tag == regular)
        *contents = &contents_;
    if (contents_.progress_ != nullptr) {
        if (contents_.progress_->entry != nullptr)
            contents_.progress_->entry(contents_.progress_->context);
        contents_.show_progress();
    }
    return read_step::entry;
}

// The next head, whatever its kind.
read_step archive_reader::load_head(NodePtr &node) {
    // malloc leaves the bytes undefined, so the node is zeroed before the library loads into it; a
    // load that fails partway then leaves no stray pointers.
    node.reset(static_cast<skorva_node *>(malloc(sizeof(skorva_node))));
    if (!node)
        return read_step::no_memory;
    *node = skorva_node{};
    const int rc = skorva_load_sealed_head_spans(&source_, node.get(), &heads_);
    if (rc != skorva_ok)
        return classify_head_failure(rc);
    return read_step::entry;
}

// An extension node taken in: entry to go on with the next head.
read_step archive_reader::extension_node(const skorva_node &node) {
    const char *why = nullptr;
    switch (skorva_ext_reader_feed(ext_reader_, &node, &why)) {
    case skorva_ext_noted:
        // Told once for each reader: start() does not clear the flag, so a reading after rewind()
        // does not repeat the note.
        if (!ext_noted_) {
            ext_noted_ = true;
            problem("note: fields of extension nodes that this reader does not know were "
                    "skipped (an archive of a later writer)");
        }
        return read_step::entry;
    // No entry has been read yet that could be left out, so a refusal counts as a damaged
    // extension here.
    case skorva_ext_damaged:
    case skorva_ext_refused:
        ext_why_ = why;
        return read_step::bad_extension;
    case skorva_ext_no_memory:
        return read_step::no_memory;
    case skorva_ext_ok:
        break;
    }
    return read_step::entry;
}

// Hands each entry to visit.entry and skips whatever the visitor did not read. Damage is reported
// where it is met, and reading goes on if the next record can still be found. reached_end tells
// whether an end node was seen, damaged whether anything was reported; both may be true, as with
// data after the end node.
archive_reader::outcome archive_reader::read_all(const visitor &visit) {
    outcome result{false, false};
    std::string previous; // the last entry read whole, to place damage
    NodePtr node;
    for (;;) {
        entry_contents *contents = nullptr;
        read_step step = next(node, &contents);
        if (step == read_step::end && result.reached_end)
            return result; // nothing after the end node
        if (step == read_step::end) {
            result.reached_end = true;
            // A plain end is no damage at this point; accepted() refuses it when a key is asked
            // for.
            if (seal_ != seal_state::sound && seal_ != seal_state::plain_end) {
                if (visit.settle)
                    visit.settle();
                // Flushed first, so that output about earlier entries comes before the report.
                fflush(stdout);
                report_seal();
                result.damaged = true;
            }
            continue; // once more, to look for data after it
        }
        if (step == read_step::entry) {
            visit.entry(*node, contents);
            if (stopped_)
                return result;
            // This also catches a cut the visitor ran into while reading, since skip() fails once
            // cut_ is set.
            if (contents != nullptr && !contents->skip())
                step = input_->failed() ? read_step::read_error : read_step::cut;
        }
        if (step != read_step::entry) {
            if (visit.settle)
                visit.settle();
            fflush(stdout);
            report_step(step, previous);
            result.damaged = true;
            // After these three steps the head was read whole and the size of any contents is
            // known, so the next record can be found. After any other the position is lost or the
            // input is finished.
            if (step != read_step::bad_kind && step != read_step::bad_extension &&
                step != read_step::refused)
                return result;
        }
        if (node)
            previous = node_name(*node);
    }
}

// The out-of-memory hook runs before the report. Steps that are no failure have an empty text and
// are not reported.
void archive_reader::report_step(read_step step, const std::string &previous) const {
    if (step == read_step::no_memory && out_of_memory_ != nullptr)
        out_of_memory_();
    if (const std::string text = describe(step, previous); !text.empty())
        problem(text);
}

// With previous as a/b, a bad kind reads: damaged entry after entry 'a/b': a reserved kind that is
// no end node. ext_why_ belongs to the latest next(), so the text has to be made before another
// call; for a refused entry it already holds the name, and no place is added.
std::string archive_reader::describe(read_step step, const std::string &previous) const {
    const std::string where =
        previous.empty() ? "at the first entry" : "after entry '" + printable(previous) + "'";
    switch (step) {
    case read_step::bad_kind:
        return "damaged entry " + where + ": a reserved kind that is no end node";
    case read_step::bad_extension:
        return "damaged entry " + where + ": " + ext_why_;
    case read_step::refused:
        return ext_why_;
    case read_step::no_end:
        return "truncated archive: no end node";
    case read_step::cut:
        return "truncated archive: cut inside a record " + where;
    case read_step::damaged:
        return "damaged record " + where + "; nothing after it can be read";
    case read_step::no_memory:
        return "out of memory reading the record " + where;
    case read_step::read_error:
        return input_->failure();
    case read_step::trailing:
        return "data after the end node";
    case read_step::entry:
    case read_step::end:
        break;
    }
    return "";
}
