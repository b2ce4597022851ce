// What each walked object becomes in the archive being created.
//
// The walker (one thread) plans every object the moment it meets it, in walk
// order, so that nothing depends on thread timing. What an object of the file
// system becomes is the library's decision (skorva_plan_object: a finished
// node, a regular file opened and checked for reading, or a refusal); the
// planner adds what belongs to one archive: objects the walk could not take,
// names too long for a record, the archive itself and the file it replaces,
// sockets (a note only),
// further names of linked objects (through the library's registry), and
// files big enough to be streamed rather than held whole.
#ifndef SKORVA_PLAN_H
#define SKORVA_PLAN_H

#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "extension.h"
#include "format.h"
#include "handles.h"
#include "linklist.h"
#include "seal.h"
#include "skorva.h"
#include "walk.h"

// Files above this size are streamed in chunks instead of being held whole.
inline constexpr uint64_t stream_threshold = uint64_t{16} << 20;
// The same for an archive that cannot be sought back in (a pipe, zstd):
// there a streamed file is read and digested twice, since its digest comes
// before its contents, so files up to this size are read once and held
// whole instead. Two of them fit in the job budget.
inline constexpr uint64_t stream_threshold_unseekable = uint64_t{48} << 20;

// The archive stream as create writes it.
struct archive_output {
    FILE *out;
    std::string label;
    std::optional<object_id> self; // the archive's own inode when the walk may meet it
    // The file it replaces, left out silently: the note on the archive names it.
    std::optional<object_id> replaced;
    // The archive's temporary name in its directory, and the name it gets
    // there: the note on the archive shows the latter.
    std::string temporary, entry;
    bool seekable;                      // a regular file, not opened for appending
    const skorva_key *signer = nullptr; // signs the seal when set
    // The descriptor `out` writes to, when seekable: contents may be written
    // at their place in it by other threads.
    int fd = -1;
};

struct stream_state;

// What becomes of a walked object: a node made by the walker, a file a
// worker reads whole, a file streamed in chunks, a further name of a linked
// object, an object reported and left out (status 1), left out with a note
// only, the archive itself (a note), or left out silently.
enum class plan : uint8_t { node, read, stream, link, failed, note, itself, skip };

// One walked object on its way to the archive.
struct job {
    job();
    ~job(); // where stream_state is complete
    job(const job &) = delete;
    job &operator=(const job &) = delete;

    std::string name;
    std::string shown; // the PATH as typed, for a PATH's own object; messages name it so
    struct stat st {};
    plan how = plan::node;
    std::string failure; // why it is left out; for a stored one, what went wrong while read
    NodePtr node;
    Fd fd;                   // the open file of read and stream
    bool first_name = false; // the first name of an object with several links
    std::unique_ptr<stream_state> stream;
    skorva_ext ext{};          // its extended attributes, when they are stored
    std::string xattr_failure; // why they could not be read, if so (stored without them)
    // Set: a worker reads the attributes, kept by this filter: the one that
    // reads the contents, through `fd`, or for an object without contents
    // to read, through one it opens on `entry` of `dir` (xattrs_dir set).
    bool read_xattrs = false;
    const struct skorva_xattr_filter *xattrs_to_read = nullptr;
    shared_dir xattrs_dir;
    std::string xattrs_entry;
    bool xattrs_follow = false; // `entry` is opened following a final link (-h)

    // Whether a worker has to do with it before the writer.
    bool needs_work() const { return how == plan::read || how == plan::stream || xattrs_dir; }
};

// The planner of one archive. Walker thread only.
class planner {
  public:
    // `output` (the archive, and the file it replaces) outlives the planner.
    planner(skorva_algorithm digest, const archive_output &output);
    ~planner();
    planner(const planner &) = delete;
    planner &operator=(const planner &) = delete;

    // The job for one walked object (never null). A job that reads holds its
    // open file; every other holds its node, or says why there is none.
    std::unique_ptr<job> make_job(const walk_item &item);
    // Read each object's extended attributes that `filter` keeps (null:
    // all; kept by reference) into its job; with `follow`, those of what a
    // symbolic link leads to (-h).
    void read_xattrs(const struct skorva_xattr_filter *filter, bool follow) {
        xattrs_ = true;
        xattr_filter_ = filter;
        xattr_follow_ = follow;
    }

    // Call `hook` at tree_point::opened.
    void look_in(tree_hook hook) { hook_ = hook; }

    // A worker's part: the attributes of a file whose contents it reads,
    // through the descriptor it reads them by.
    static void load_file_xattrs(job &j);
    // A worker's part: the attributes of an object without contents to
    // read, through a descriptor it opens on the object and checks.
    static void load_object_xattrs(job &j);

  private:
    void plan_object(job &j, const walk_item &item);
    void load_xattrs(job &j, const walk_item &item);
    static void read_object_xattrs(job &j, int dirfd, const char *entry);

    const skorva_algorithm digest_;
    const archive_output &output_;
    // The first member name of each object with several links; the registry
    // keeps them by reference, so they live as long as the planner.
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    skorva_linklist links_{&mutex_, nullptr, nullptr};
    std::deque<std::string> first_names_;
    bool xattrs_ = false;
    const struct skorva_xattr_filter *xattr_filter_ = nullptr;
    bool xattr_follow_ = false;
    tree_hook hook_ = nullptr;
};

#endif
