// Files of an extraction written, digested and put in place on worker
// threads, and ended on the extractor's thread in archive order (part of the
// library, not installed: the archive API's extraction and the command's
// extract --jobs run on it).
//
// The extractor's thread (the caller of every method here) begins each file
// with the library (skorva_extractor_begin_file) and hands it over with its
// contents: read already into memory, or left in a seekable archive for a
// worker to read itself. Workers write, digest and close files through their
// handles; the caller ends them in the order handed over, so that reports,
// names printed and the extractor's own state follow archive order. Anything
// the caller wants done after the files handed over so far (a message, a
// name printed) is deferred behind them.
//
// Bounds: at most `max_files()` files are between hand-over and end (each
// holds one or two descriptors), and the contents held in memory stay below
// a budget that follows the number of workers (held_budget); handing over waits, ending what is
// done, while either is reached.
//
// Files are grouped by their directory: a worker takes the oldest file of
// the oldest directory that no other worker is making files in, and only
// when every directory waiting has one does it join another. Making a name
// locks its directory in the kernel, so workers spread over directories make
// files side by side where workers in one directory would wait for each
// other.
#ifndef SKORVA_EXTRACT_JOBS_H
#define SKORVA_EXTRACT_JOBS_H

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "extract.h"
#include "reader.h"

// Descriptors this process may still open under its soft limit, those open
// now counted; SIZE_MAX when the limit is too high to matter.
size_t free_descriptors();

class extract_jobs {
  public:
    // Called on the caller's thread when a file is ended, with its result.
    using on_end = std::function<void(int result)>;

    // Called on a worker with a file's stored name just before it writes
    // the file's contents (for tests of races).
    using on_write = std::function<void(std::string_view name)>;

    // `workers` threads writing files for the extractor `ex` (borrowed),
    // whose calls are made holding `lock`, each started with the signals of
    // `blocked` blocked. std::system_error when the system gives not even
    // one thread (with fewer, the work goes on with those).
    extract_jobs(skorva_extractor *ex, unsigned workers, std::mutex *lock, const sigset_t &blocked);
    // Ends every file handed over (end_all) and joins the threads.
    ~extract_jobs();
    extract_jobs(const extract_jobs &) = delete;
    extract_jobs &operator=(const extract_jobs &) = delete;

    // Contents held in memory at most this large are handed over as data.
    static constexpr uint64_t max_held = uint64_t{8} << 20;
    // Contents larger than this are better read by a worker from a seekable
    // archive than copied through memory.
    static constexpr uint64_t read_alone = uint64_t{1} << 20;
    // The contents that files handed over may hold in memory at once with
    // `workers` threads: 4 MiB a thread, at least twice max_held, at most
    // 64 MiB.
    static uint64_t held_budget(unsigned workers);

    // How a file's `contents` go to a worker: read into memory by the caller
    // and handed over as data (small ones come from the reader's buffer at
    // no cost); left in a seekable archive for the worker to read itself, at
    // *fd and *offset (big ones); or not at all, too big to hold and in no
    // seekable archive (the caller writes it, after the files in flight).
    enum class handing : uint8_t { data, place, here };
    static handing handing_of(const entry_contents &contents, int *fd, uint64_t *offset);

    // Hand over the begun file `file` named `name` (as stored: its directory
    // groups it with its neighbours) whose `data` (its whole contents, `size`
    // bytes) are in memory.
    void add_data(skorva_extract_file *file, std::string_view name, std::unique_ptr<uint8_t[]> data,
                  uint64_t size, on_end done);
    // Hand over the begun file `file` named `name` whose `size` content bytes
    // lie at `offset` of the seekable archive `fd`, which stays open until
    // the end.
    void add_place(skorva_extract_file *file, std::string_view name, int fd, uint64_t offset,
                   uint64_t size, on_end done);
    // Run `action` after the files handed over so far are ended, or at once
    // when none is waiting (or one is being ended: its own messages).
    void defer(std::function<void()> action);
    // Whether an action now would have to be deferred.
    bool deferring() const { return !items_.empty() && !ending_; }

    // Wait for room for one more file, ending what is done meanwhile.
    void make_room(uint64_t held_bytes);
    // End the files that are done, in order, without waiting.
    void end_ready();
    // End every file handed over (waiting for them) and run what was deferred.
    void end_all();

    // Any thread, once, for a process about to exit: the files being written
    // are left unfinished where they stand (so temporaries remain to be
    // removed) and no worker touches the disk afterwards; it returns when
    // none does any more.
    void stop();

    // Set before the first file is handed over.
    on_write before_write;

  private:
    struct item;
    // The files of one directory waiting for a worker, and how many workers
    // are making files in it (under the mutex).
    struct group {
        std::deque<item *> waiting;
        unsigned busy = 0;
    };
    void add(std::unique_ptr<item> it, std::string_view name);
    item *take();
    void run();
    void work(item &it);
    void end_front();

    skorva_extractor *ex_;
    std::mutex *lock_;
    size_t max_files_;
    uint64_t held_budget_ = 0;
    uint64_t held_ = 0; // bytes of contents held by items
    size_t files_ = 0;  // items that are files
    bool ending_ = false;
    std::deque<std::unique_ptr<item>> items_;

    // Under the mutex: the groups with files waiting or being made, oldest
    // first, and the idle workers.
    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::unordered_map<uint64_t, group> groups_;
    std::deque<uint64_t> order_; // keys of groups_, oldest first
    unsigned idle_ = 0;
    unsigned unwoken_ = 0;          // files waiting since a worker was last woken
    const item *awaited_ = nullptr; // the file the caller waits for
    bool closing_ = false;
    // Held shared by a worker while it works on a file; stop() takes it whole.
    std::shared_mutex quiet_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

#endif
