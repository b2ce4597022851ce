// The extractor's rules and the targets they make entries on (part of the
// library, not installed).
//
// The rules (extract.cpp) run once for every extraction: they place an
// entry's name in the name tree, ask what already stands there and decide
// (kept, replaced, refused), resolve a hard link to an earlier entry, and
// give the directories of the fix-up list their metadata at finish. What
// stands at a name and how an object is made is a target's:
// - the disk (extract_disk.cpp): each object made where no one else can
//   reach it and renamed into place beneath the root;
// - the hold (extract_hold.cpp): each object made as on the disk but left
//   waiting in a private directory, and directories only noted, until
//   commit puts them in place through the disk's own steps;
// - the plan (extract_plan.cpp): nothing made; the name tree answers as a
//   directory that held nothing before the extraction would.
// Every reason a target reports comes from extract_reasons.h.
#ifndef SKORVA_EXTRACT_TARGET_H
#define SKORVA_EXTRACT_TARGET_H

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extract_impl.h"

// A reason for a report: `why`, the quoted `subject` when there is one,
// `why_end`.
struct reason {
    const char *why = "";
    int error = 0;
    const char *subject = nullptr;
    size_t subject_len = 0;
    const char *why_end = "";
};

inline reason with_errno(const char *why, int error) {
    return {why, error};
}

inline reason about(const char *why, std::string_view subject, const char *why_end, int error = 0) {
    return {why, error, subject.data(), subject.size(), why_end};
}

inline reason about(const beneath_problem &p) {
    return about(p.why, p.subject, p.why_end, p.error);
}

// Hand the report of the entry `name` to the sink; `result` is returned.
int report(extractor_state *ex, std::string_view name, int result, const reason &r);

enum class stands : uint8_t { nothing, directory, other };

// A symbolic link, device or named pipe to make.
struct new_object {
    const char *link_target = nullptr; // a symbolic link's; null: a node of `type`
    mode_t type = 0;
    dev_t device = 0;
    const char *cannot = "";      // the reason when it cannot be made
    const char *denied = nullptr; // the reason for EPERM, when not null
};

// Where entries are made. Every call reports what it refuses or fails and
// returns 0 or the entry's result.
class extract_target {
  public:
    explicit extract_target(extractor_state *ex) : ex_(ex) {}
    virtual ~extract_target() = default;
    extract_target(const extract_target &) = delete;
    extract_target &operator=(const extract_target &) = delete;

    // Reach the entry's parent, the directories missing on its way made (or
    // noted), and refuse a non-directory on the way.
    virtual int reach(place_of *at) = 0;
    // What stands at the entry's name by the time the entry is made.
    virtual stands standing(const place_of &at) = 0;
    // A directory entry: a directory there kept, a symbolic link kept as
    // the options ask, another non-directory replaced as they allow.
    virtual int directory(const place_of &at, const entry_meta &meta) = 0;
    // A symbolic link, device or named pipe at a name where nothing kept stands.
    virtual int object(const place_of &at, const skorva_node &node, const new_object &what) = 0;
    // `at` another name of the object at `target`, an earlier entry's.
    virtual int link(const place_of &at, name_tree::id target) = 0;

    // Whether a regular file's head alone stands for it: its contents not
    // handed in are taken as sound.
    virtual bool takes_heads() const { return false; }
    // The open file, placed: ready for its contents.
    virtual int begin_contents(extractor_state::open_file &f) = 0;
    // Contents of the open file, in order, already digested.
    virtual int add_contents(extractor_state::open_file &f, const uint8_t *data, size_t len) = 0;
    // The open file whole and its digest checked: put in place.
    virtual int end_contents(extractor_state::open_file &f) = 0;

    // The directory `dir` of the fix-up list given its stored metadata.
    virtual int fix_up(name_tree::id dir) = 0;

  protected:
    extractor_state *ex_;
};

// The disk: objects made in private directories (or, for a file, unnamed or
// under a temporary beside its name), given their metadata there and
// renamed (or linked) into place.
class disk_target : public extract_target {
  public:
    using extract_target::extract_target;

    int reach(place_of *at) override;
    stands standing(const place_of &at) override;
    int directory(const place_of &at, const entry_meta &meta) override;
    int object(const place_of &at, const skorva_node &node, const new_object &what) override;
    int link(const place_of &at, name_tree::id target) override;
    int begin_contents(extractor_state::open_file &f) override;
    int add_contents(extractor_state::open_file &f, const uint8_t *data, size_t len) override;
    int end_contents(extractor_state::open_file &f) override;
    int fix_up(name_tree::id dir) override;

    // The directory a file's temporary is made in: its parent, or the
    // private directory where it waits. -1 with the failure reported in *rc.
    virtual int temp_dir(const place_of &at, int *rc);
    // The finished object `tmp` in `from` (the entry's parent or a private
    // directory) put at its name, or left to wait there. The temporary is
    // gone from `from` on failure.
    virtual int settle(const place_of &at, int from, const char *tmp);
    // Whether a small file is made unnamed and linked at its name.
    virtual bool links_unnamed() const { return true; }
    // Whether someone else may move the entry's parent away while its file
    // is made: the file is then checked to have stayed beneath the root.
    virtual bool parent_may_move() const;

    // Rename `tmp` in `from` to the entry's name; `linked`: it may be
    // another name of the file there, which a rename leaves in place.
    int place(const place_of &at, int from, const char *tmp, bool linked);

  protected:
    int make_private(const place_of &at, const skorva_node &node, const new_object &what);
};

// The hold: nothing beneath the root changes before commit.
class hold_target final : public disk_target {
  public:
    using disk_target::disk_target;

    int reach(place_of *at) override;
    stands standing(const place_of &at) override;
    int directory(const place_of &at, const entry_meta &meta) override;
    int object(const place_of &at, const skorva_node &node, const new_object &what) override;
    int link(const place_of &at, name_tree::id target) override;
    int temp_dir(const place_of &at, int *rc) override;
    int settle(const place_of &at, int from, const char *tmp) override;
    bool links_unnamed() const override { return false; }
    bool parent_may_move() const override { return false; }

    // Every entry held put in place, in order, as the disk puts it.
    int commit();
    // Every object held removed.
    void discard();

  private:
    int held_on_the_way(const place_of &at, size_t *fresh);
    int keep_held(const held_object &h);
    held_objects held_;
};

// The plan: the name tree stands for the disk.
class plan_target final : public extract_target {
  public:
    using extract_target::extract_target;

    int reach(place_of *at) override;
    stands standing(const place_of &at) override;
    int directory(const place_of &at, const entry_meta &meta) override;
    int object(const place_of &at, const skorva_node &node, const new_object &what) override;
    int link(const place_of &at, name_tree::id target) override;
    bool takes_heads() const override { return true; }
    int begin_contents(extractor_state::open_file &f) override;
    int add_contents(extractor_state::open_file &f, const uint8_t *data, size_t len) override;
    int end_contents(extractor_state::open_file &f) override;
    int fix_up(name_tree::id dir) override;

  private:
    int put(const place_of &at, name_tree::id link_of);
    void unname(name_tree::id n);
    uint32_t object_at(name_tree::id n);
    planned_objects objects_;
};

// Rules the targets share (extract.cpp) ----------------------------------------

std::string_view name_of(const skorva_filename &f);
// Place the entry's stored name and reach its parent through the target.
// 0, or the refusal's result (reported).
int locate(extractor_state *ex, std::string_view stored, place_of *at);
// Drop the open entry, if any (its temporary removed, nothing reported).
void abandon(extractor_state *ex);
// The report of memory that could not be had: -1.
int out_of_memory(extractor_state *ex);
// Report the attributes that could not be set since the last call, each
// with its entry (result 1: the entry itself is in place).
void report_xattr_failures(extractor_state *ex);
// The extension data handed in for an entry, spent on it.
void next_ext_spent(extractor_state *ex);

// An entry not made because something stands at its name and the options
// keep it: 0 when skipped, otherwise reported.
int kept(extractor_state *ex, const place_of &at, bool directory_there);
// With keep or skip: what stands at the entry's name decides. -1 when
// nothing does (go on), otherwise the entry's result.
int existing(extractor_state *ex, const place_of &at, bool entry_is_directory);
// The component `n` on the way to the entry, a non-directory, refused.
int refuse_on_the_way(extractor_state *ex, const place_of &at, name_tree::id n);
// Whether the symbolic link at a directory entry's name is kept.
bool kept_directory_link(extractor_state *ex, const place_of &at);
// The name tree after a non-directory was put at `n`.
void mark_made(extractor_state *ex, name_tree::id n, bool symlink);
// The first `end` directories on the way to the entry marked as reached.
void note_way(extractor_state *ex, size_t end);
// The stored metadata of `node`, with the extension data handed in for it.
entry_meta meta_of(const extractor_state *ex, const skorva_node &node);

// Making on the disk (extract_disk.cpp) ----------------------------------------

constexpr int file_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Files up to this size are held in memory until their digest checks, then
// written into an unnamed file that a link puts at their name when it is
// free: no temporary, no rename, and nothing at the name before it is whole.
constexpr uint64_t held_size = 64 * 1024;

// Make a temporary with `make(name)`, trying fresh names while one is
// taken. The name is written to `name`; true when made.
template <class Make> bool make_temp(extractor_state *ex, char *name, Make make) {
    for (int tries = 0; tries < 100; tries++) {
        if (!ex->temps.next(name))
            return false;
        if (make(name) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The private directory for an object to be renamed into the entry's
// parent: a descriptor, or -1 with the failure reported in *rc.
int private_dir(extractor_state *ex, const place_of &at, int *rc);
// Close and remove the open file's temporary.
void drop_file(extractor_state *ex);
// The open file failed: its temporary goes and the failure is reported.
int fail_file(extractor_state *ex, int result, const reason &r);
// Whether the entry's parent, whose identity `was` records, still stands at
// its place beneath the root.
bool parent_stayed(extractor_state *ex, const place_of &at, const beneath::identity &was);
// The file `made` made at `at.base` in `dir`, a directory that left the root
// meanwhile: removed (when it is still the one made) and reported.
int made_elsewhere(extractor_state *ex, const place_of &at, int dir, const object_id &made);

#endif
