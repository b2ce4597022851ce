// Reading an archive written by the command: the signature, node records,
// the end node. Every regular file's digest is checked by the library as its
// record is loaded. The reader tells a damaged entry whose record was read
// whole (the next record can still be read) from damage that loses the
// record boundaries, and both from an archive that was cut short.
#ifndef SKORVA_CLI_READER_H
#define SKORVA_CLI_READER_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "handles.h"

enum class read_step {
    entry,        // a sound node
    bad_contents, // a whole record whose contents fail their digest; reading goes on
    bad_kind,     // a whole record of the reserved kind that is no end node; reading goes on
    end,          // the end node
    no_end,       // the stream ended between records without an end node
    cut,          // the stream ended inside a record
    damaged,      // a record that cannot be read; the rest is lost
    no_memory,    // a record that claims more memory than can be had
    read_error,   // the stream failed
};

// The name of a loaded node as a string (it may hold any byte).
std::string node_name(const skorva_node &node);
// The target of a hardlink or softlink node.
std::string node_target(const skorva_node &node);

class archive_reader {
  public:
    archive_reader() = default;
    // The stream refers to this object; it stays where it was made.
    archive_reader(const archive_reader &) = delete;
    archive_reader &operator=(const archive_reader &) = delete;

    // Open ARCHIVE (`-`: standard input) and check the signature. On failure
    // a message has been printed and the status says why (2: cannot open,
    // 1: no signature).
    int open(const std::string &path);

    // The next record; `node` is set for entry, bad_contents, bad_kind and,
    // when a name was read, for cut and damaged.
    read_step next(NodePtr &node);

    // True when bytes follow the end node.
    bool trailing_data();

    // Report a step other than entry and end on standard error. `previous`
    // is the name of the last entry read whole, to place the damage.
    void report_step(read_step step, const skorva_node *node, const std::string &previous) const;

    // How a whole reading went.
    struct outcome {
        bool reached_end; // the end node was read
        bool damaged;     // some problem was reported
    };
    // Read every record in turn. `visit` gets each entry, and each entry read
    // whole whose contents fail their digest (`sound` false). Every other
    // problem is reported as it is met, after standard output is flushed so
    // that the report follows what was printed before it; damage that loses
    // the record boundaries ends the reading.
    outcome read_all(const std::function<void(const skorva_node &node, bool sound)> &visit);

    // Archive name for messages.
    const std::string &label() const { return label_; }
    // Errno of the last failed read, for read_error.
    int error() const { return errno_; }

  private:
    static ssize_t cookie_read(void *cookie, char *buf, size_t size);
    static int cookie_seek(void *cookie, off64_t *offset, int whence);
    read_step classify_failure(int rc, const skorva_node &node, long start);

    Fd fd_;
    std::unique_ptr<char[]> buffer_; // outlives the stream that uses it
    FilePtr stream_;
    std::string label_;
    uint64_t consumed_ = 0;
    int errno_ = 0;
};

#endif
