// The archive policy of create: what each walked object becomes, which name
// of an object with several links carries it, and what is reported. The
// work itself is scheduled by scheduler.h: N workers read and digest files,
// one writer writes the nodes in walk order.
#ifndef SKORVA_CLI_PIPELINE_H
#define SKORVA_CLI_PIPELINE_H

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands.h"
#include "handles.h"
#include "progress.h"
#include "report.h"
#include "scheduler.h"
#include "walk.h"

// An object's identity: device and inode number.
struct inode_key {
    uint64_t dev;
    uint64_t ino;
    bool operator==(const inode_key &) const = default;
};
struct inode_hash {
    size_t operator()(const inode_key &k) const {
        return std::hash<uint64_t>()(k.ino ^ (k.dev * 0x9E3779B97F4A7C15ull));
    }
};

inline inode_key key_of(const struct stat &st) {
    return {(uint64_t)st.st_dev, (uint64_t)st.st_ino};
}

// Files above this size are streamed in chunks instead of being held whole.
inline constexpr uint64_t stream_threshold = uint64_t{16} << 20;

// The archive stream as the writer may use it.
struct archive_output {
    FILE *out;
    std::string label;
    std::optional<inode_key> self; // the archive's own inode when the walk may meet it
    // The file it replaces, left out silently: the note on the archive names it.
    std::optional<inode_key> replaced;
    // The archive's temporary name in its directory, and the name it gets
    // there: the note on the archive shows the latter.
    std::string temporary, entry;
    bool seekable; // a regular file, not opened for appending
};

struct stream_state;

// What becomes of a walked object: a node made by the walker, a file a
// worker reads whole, a file streamed in chunks, a further name of a linked
// object, an object reported and left out (status 1), left out with a note
// only, or left out silently.
enum class plan : uint8_t { node, read, stream, link, failed, note, skip };

// One walked object on its way to the archive.
struct job {
    job();
    ~job(); // where stream_state is complete
    job(const job &) = delete;
    job &operator=(const job &) = delete;

    std::string name;
    struct stat st {};
    plan how = plan::node;
    std::string failure; // why it is left out; for a stored one, what went wrong while read
    NodePtr node;
    Fd fd;                   // the open file of read and stream
    bool first_name = false; // the first name of an object with several links
    std::unique_ptr<stream_state> stream;
};

// One archive being written. start(), then add() every walked object in walk
// order, then finish().
class pipeline {
  public:
    pipeline(const create_options &options, const archive_output &output);
    pipeline(const pipeline &) = delete;
    pipeline &operator=(const pipeline &) = delete;
    ~pipeline();

    void start() { scheduler_.start(); }
    // Queue one walked object (walker thread); false once the run was cancelled.
    bool add(const walk_item &item);
    // The walk is over: wait for every job and the end node. The exit status.
    int finish();
    // True once a write to the archive failed: what was written is no archive.
    bool output_failed() const { return write_failed_; }

  private:
    std::unique_ptr<job> make_job(const walk_item &item);
    void plan_regular(job &j, const walk_item &item);
    void work(job &j, scheduler<job>::ticket &ticket);
    void stream_in(job &j, scheduler<job>::ticket &ticket);
    void write(job &j);
    void override_fields(skorva_node &node) const;
    void store(job &j);
    void store_stream(job &j);
    void stored(const job &j, uint64_t bytes);
    void report_job(const job &j, bool counts);
    void write_failed();

    const create_options &options_;
    const archive_output &output_;
    FILE *verbose_out_;
    scheduler<job> scheduler_;

    // Walker only: the first member name of each object with several links.
    std::unordered_map<inode_key, std::string, inode_hash> first_names_;
    // Writer only.
    std::unordered_set<inode_key, inode_hash> stored_firsts_;
    progress_line progress_;
    int status_ = exit_ok;
    bool write_failed_ = false;
};

#endif
