// The pipeline of create: N worker threads make the nodes, one writer thread
// writes them in walk order. See pipeline.cpp for how it keeps the archive
// the same for every N and the memory it holds bounded.
#ifndef SKORVA_CLI_PIPELINE_H
#define SKORVA_CLI_PIPELINE_H

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands.h"
#include "handles.h"
#include "linklist.h"
#include "progress.h"
#include "report.h"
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

// What becomes of a walked object: read by a worker; a further name of an
// object met before, resolved by the writer; reported and left out (status
// 1); or left out with a note only (the archive itself).
enum class plan : uint8_t { read, link, failed, note };

// One walked object on its way to the archive.

struct job {
    std::unique_ptr<char[]> owned_path; // moved to the registry's keeping when registered
    const char *path = nullptr;
    std::string name;
    struct stat st {};
    plan how = plan::read;
    std::string failure; // why the object was not stored
    uint64_t reserved = 0;
    NodePtr node;
    bool done = false;
};

// The hard-link registry of one archive, with the paths it refers to.
class registry {
  public:
    registry() { pthread_mutex_init(&mutex_, nullptr); }
    registry(const registry &) = delete;
    registry &operator=(const registry &) = delete;
    ~registry() {
        skorva_linklist_drain(&links_);
        pthread_mutex_destroy(&mutex_);
    }

    // A node for the job's path through the shared registry. A path the
    // registry now refers to is kept until the registry is drained.
    NodePtr create(job &j, skorva_algorithm algorithm) {
        const skorva_link *before = head();
        NodePtr node(skorva_create_node(j.path, algorithm, &links_));
        if (j.owned_path && registered_since(before, j.path)) {
            std::lock_guard lock(kept_mutex_);
            kept_.push_back(std::move(j.owned_path));
        }
        return node;
    }

    // A full node for `path` whatever other names of it were met: a registry
    // of its own, drained at once.
    static NodePtr create_alone(const char *path, skorva_algorithm algorithm) {
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        skorva_linklist alone{&mutex, nullptr};
        NodePtr node(skorva_create_node(path, algorithm, &alone));
        skorva_linklist_drain(&alone);
        pthread_mutex_destroy(&mutex);
        return node;
    }

  private:
    const skorva_link *head() {
        pthread_mutex_lock(&mutex_);
        const skorva_link *h = links_.head;
        pthread_mutex_unlock(&mutex_);
        return h;
    }

    // Whether an element added after `before` refers to `path`. Elements are
    // only ever added at the front and stay until drained.
    bool registered_since(const skorva_link *before, const char *path) {
        pthread_mutex_lock(&mutex_);
        bool found = false;
        for (const skorva_link *l = links_.head; l != before && l != nullptr; l = l->next)
            found = found || l->path == path;
        pthread_mutex_unlock(&mutex_);
        return found;
    }

    pthread_mutex_t mutex_;
    skorva_linklist links_{&mutex_, nullptr};
    std::mutex kept_mutex_;
    std::vector<std::unique_ptr<char[]>> kept_;
};

// One archive being written. start(), then add() every walked object in walk
// order, then finish().
class pipeline {
  public:
    // `archive`: the archive's own inode when it is a file that the walk may meet.
    pipeline(const create_options &options, FILE *out, const std::string &label,
             std::optional<inode_key> archive)
        : options_(options), out_(out), label_(label),
          verbose_out_(out == stdout ? stderr : stdout), archive_(archive) {}
    pipeline(const pipeline &) = delete;
    pipeline &operator=(const pipeline &) = delete;
    ~pipeline() { join(); }

    void start();
    // Queue one walked object; false once the run was cancelled.
    bool add(const walk_item &item);
    // The walk is over: wait for every job and the end node. The exit status.
    int finish();

  private:
    void join();
    std::unique_ptr<job> make_job(const walk_item &item);
    void hand_over();
    void announce_finished(bool now);
    bool fits(const job &j) const;
    void work();
    void write();
    void store(job &j);
    NodePtr resolve_link(job &j);
    void fail(const job &j, bool counts);
    void write_failed();

    const create_options &options_;
    FILE *out_;
    const std::string &label_;
    FILE *verbose_out_;
    std::optional<inode_key> archive_;
    registry registry_;

    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_, space_cv_;
    std::deque<job *> todo_;
    std::deque<std::unique_ptr<job>> order_;
    uint64_t reserved_ = 0;
    bool walk_done_ = false;
    std::atomic<bool> cancelled_{false};
    std::vector<std::thread> workers_;
    std::thread writer_;

    // Read by the walker without the lock, to hand over its batch early.
    std::atomic<int> idle_workers_{0};
    std::atomic<bool> writer_starved_{false}; // waiting with nothing to write
    size_t unannounced_ = 0;                  // finished jobs not yet told to the writer

    std::vector<std::unique_ptr<job>> pending_;                     // walker only
    std::unordered_set<inode_key, inode_hash> seen_;                // walker only
    std::unordered_map<inode_key, std::string, inode_hash> stored_; // writer only
    progress_line progress_;                                        // writer only
    int status_ = exit_ok;                                          // writer only
};

#endif
