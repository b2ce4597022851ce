// The trees of one archive: the walker's objects planned (plan.h), read and
// digested by N workers, written in walk order by one writer (writer.h), and
// told to the program (tree_log). The threads are scheduled by scheduler.h.
#ifndef SKORVA_PIPELINE_H
#define SKORVA_PIPELINE_H

#include <atomic>
#include <deque>
#include <memory>
#include <unordered_set>

#include <optional>
#include <string>
#include <vector>

#include "owner_names.h"
#include "plan.h"
#include "scheduler.h"
#include "stat_ahead.h"
#include "walk.h"
#include "writer.h"
#include "xattrs.h"

// How create shares the descriptors it may have (RLIMIT_NOFILE) between the
// walk's directories and the files held open from the walk to the end of
// their reading, beside the descriptors open when the run begins (standard
// streams, the archive, the -C directories). The workers are no more than
// those files, since each works on one.
struct descriptor_budget {
    size_t walk_levels = walk_open_levels; // walk_rules::open_levels
    size_t files = 256;                    // the files in flight, at least 1
};
// The budget under the current limit, the descriptors open now set aside.
descriptor_budget share_descriptors();

// The bytes of contents that jobs read and not yet written may hold, whole
// files and streamed files' chunks: 8 MiB for each of `workers`, but room
// for two files held whole (one read while the one before it is written),
// and 96 MiB at most. A job larger than that is taken alone.
uint64_t contents_budget(unsigned workers, bool seekable);

// How the objects of a tree become entries.
struct tree_options {
    skorva_algorithm digest = sha256;
    unsigned jobs = 1;        // worker threads that read and digest contents
    bool xattrs = false;      // extended attributes, ACLs and capabilities
    bool dereference = false; // the walk follows links: attributes of what they lead to
    std::vector<std::string> xattr_include, xattr_exclude; // globs on attribute names
    std::optional<uint32_t> owner, group;                  // for every entry
    std::optional<uint64_t> mtime;                         // for every entry (nanoseconds 0)
    tree_hook hook = nullptr;                              // called at each tree_point
};

// What becomes of each object, told to the program. stored(), problem()
// and write_failed() are called on the writer's thread (or the producer's
// between drains); streamed() on any thread.
class tree_log {
  public:
    // An entry was written with `bytes` content bytes.
    virtual void stored(const std::string &name, uint64_t bytes) = 0;
    // `bytes` more of a big file were written (not counted by stored()).
    virtual void streamed(uint64_t bytes) = 0;
    // `name: why`; `counts`: it was left out or stored not as it was, else a note.
    virtual void problem(const std::string &name, const std::string &why, bool counts) = 0;
    // `name: why` for an object left out that the command only notes (a socket).
    virtual void left_out(const std::string &name, const std::string &why) = 0;
    // The archive `label` refused bytes (errno tells); nothing more is written.
    virtual void write_failed(const std::string &label) = 0;

  protected:
    ~tree_log() = default;
};

// start(), then add() every walked object in walk order (drain() between
// trees to wait for what was added), then finish(); the writer's signature
// before and seal after are the caller's.
struct stream_outcome;

class pipeline {
  public:
    // `options`, `output`, `writer`, `binder` (the ids bound to names so far
    // in the archive) and `log` outlive the pipeline.
    pipeline(const tree_options &options, const archive_output &output,
             const descriptor_budget &budget, archive_writer &writer, skorva_ext_binder &binder,
             tree_log &log);
    pipeline(const pipeline &) = delete;
    pipeline &operator=(const pipeline &) = delete;
    ~pipeline();

    // Lend the workers to take the statuses of `ahead`'s walks while they
    // have no file to read (before start()); `ahead` outlives the run.
    void help_walk(stat_ahead &ahead);
    // Start the threads; std::system_error when not one could be had.
    void start();
    // Queue one walked object (walker thread); false once the run was cancelled.
    bool add(const walk_item &item);
    // Wait until every object added was written, big files streamed into
    // place included, and told (walker thread).
    void drain();
    // The walk is over: wait for every job and end the threads.
    void finish();
    // True once a write to the archive failed: what was written is no archive.
    bool output_failed() const { return write_failed_; }

  private:
    void work(job &j, scheduler<job>::ticket &ticket);
    void stream_in(job &j, scheduler<job>::ticket &ticket);
    void stream_in_place(job &j, scheduler<job>::ticket &ticket, skorva_digest &digest);
    void read_first(job &j);
    void send_twice_read(job &j);
    void place_failed(int err);
    bool gave_up() const;
    void write(job &j);
    void override_fields(skorva_node &node) const;
    bool put_extension(job &j);
    void store(job &j);
    void store_stream(job &j);
    void store_in_place(job &j);
    void report_stream(const std::string &name, int error, bool differs, bool changed);
    void report_streamed(bool wait);
    void stored(const job &j, uint64_t bytes);
    void write_failed();

    const tree_options &options_;
    const archive_output &output_;
    planner planner_; // walker only
    scheduler<job> scheduler_;
    stat_ahead *ahead_ = nullptr; // lent the workers

    // The first error of a worker writing a streamed file in place.
    std::atomic<int> place_error_{0};
    // Files sent to a pipe whose first reading a free worker may do ahead of
    // their turn, and not yet written: no more than the workers.
    std::atomic<unsigned> read_ahead_{0};
    const unsigned read_ahead_limit_;

    // Writer only.
    archive_writer &writer_;
    tree_log &log_;
    std::unordered_set<object_id, object_id_hash> stored_firsts_;
    skorva_ext_binder &binder_;
    std::vector<const char *> xattr_include_, xattr_exclude_;
    skorva_xattr_filter xattr_filter_{};
    bool write_failed_ = false;
    // Files streamed in place whose workers may not be done, to report in order.
    struct streaming {
        std::shared_ptr<stream_outcome> outcome;
        std::string shown;
    };
    std::deque<streaming> streaming_;
};

#endif
