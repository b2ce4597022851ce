// Extracting nodes beneath a directory, safely, whatever the nodes hold.
//
// An extractor is opened on a directory, its root. Entries are handed to it
// one at a time, in archive order: a node whole, or a node's head followed by
// its contents in chunks. Nothing is ever created or changed outside the root:
// - a name that is absolute, holds a `..` component or a NUL byte is refused;
// - every entry is made relative to a descriptor of its parent directory,
//   reached from the root without following any symbolic link (one stored
//   earlier, or one already present), so no link can lead a write elsewhere;
// - an entry is made under a temporary name in its directory, given its
//   owner, mode and time there through its own descriptor or without
//   following links, and renamed into place: an existing non-directory is
//   replaced, never written through; an existing directory is kept;
// - a regular file's contents go into the temporary as they arrive, and it is
//   renamed into place only when their digest checks (one of up to 64 KiB is
//   held in memory until then, and written into an unnamed file that a link
//   puts at its name): nothing stands at a file's name before it is whole;
// - a file made in a directory that someone else could move away meanwhile
//   is checked after it is made: when that directory no longer stands at its
//   place beneath the root, the file is removed and reported;
// - a hard link names an entry extracted earlier by this extractor.
// Directories get their modes and times in skorva_extractor_finish, after
// their contents. Descriptors held stay bounded however deep the tree (about
// a hundred), and the work is linear in the entries and the bytes of names.
//
// Every refused or failed entry is handed to the options' sink with a reason
// and a result code, and the call that handed the entry in returns that code:
// 1 contents cut short or differing from their digest; 2 an entry refused or
// failed (the error number, if any, in the report); -1 memory that could not
// be had. A note (result 0) tells of an entry skipped as the options ask.
//
// One thread at a time per extractor (a file detached from it is written on
// a thread of its own: see below). No call throws.
#ifndef SKORVA_EXTRACT_H
#define SKORVA_EXTRACT_H

#include <cstddef>
#include <cstdint>

#include "skorva.h"

struct skorva_extractor;

enum skorva_extract_flag : uint32_t {
    // Give entries their stored owner and group (needs the privilege to).
    // Without it they belong to the caller, and set-ID bits are cleared.
    skorva_extract_same_owner = 1u << 0,
    // Skip devices and named pipes, each with a note.
    skorva_extract_no_special = 1u << 1,
    // Plan only: touch no disk. Every entry meets the checks it would meet
    // extracted into an empty directory, and is reported with the same
    // reasons; the limits of the file system (longest component, longest
    // link target, most names of one file) are those of the directory, or
    // without one (path null) 255, 4096 and 65000 bytes and names, those of
    // Linux on ext4. What only the act can show (the privilege to make a
    // device or give an owner, room on the disk) is not foreseen.
    skorva_extract_plan_only = 1u << 2,
    // Hold: nothing beneath the root changes until skorva_extractor_commit
    // but the extractor's private directories. Each object the extractor
    // would rename into place waits under its temporary name in a private
    // directory of mode 0700; directories (an entry's, or one a name implies)
    // are only noted, and commit makes them. Only names are held (no
    // descriptors): the memory is a few dozen bytes an entry. Not with a plan.
    skorva_extract_hold = 1u << 3,
    // A symbolic link already beneath the root (not one the extractor made)
    // that leads to a directory is followed on the way to an entry, resolved
    // as if the root were `/` and never out of it; a directory entry of its
    // name keeps it, and the directory it leads to, as they are. Not with a
    // plan.
    skorva_extract_keep_directory_symlink = 1u << 4,
};

// What happens to a non-directory already at an entry's name.
enum skorva_extract_existing : uint32_t {
    skorva_existing_replace = 0, // replaced (never written through)
    skorva_existing_keep = 1,    // kept, and the entry fails with 2
    skorva_existing_skip = 2,    // kept, and the entry is skipped silently
};

// One refused, failed or skipped entry. The reason reads `why`, then
// `subject` (another name it speaks of: a component on the way, a link
// target; null when none), then `why_end`. Names are not terminated and may
// hold any byte; all pointers are valid during the sink's call only.
struct skorva_extract_report {
    const char *name; // the entry's name, normalised where it could be
    size_t name_len;
    int result; // 0 a note, otherwise the entry's result code
    int error;  // errno of the failing call, 0 when none
    const char *why;
    const char *subject;
    size_t subject_len;
    const char *why_end;
};
typedef void (*skorva_extract_sink)(const skorva_extract_report *report, void *context);

struct skorva_extract_options {
    uint32_t flags;                   // skorva_extract_flag bits
    skorva_extract_existing existing; // replace, keep or skip
    skorva_extract_sink sink;         // null: results are returned, not reported
    void *context;                    // handed to the sink
};

// Open an extractor on the directory `path`, or on `dirfd` (duplicated: the
// caller keeps its own); a plan needs none, and `path` may be null for it.
// Null options: replace, not same owner, specials too.
// 0 with *out set; 2 when the directory cannot be opened (errno says why);
// -1 without memory. Give it back with skorva_extractor_close.
int skorva_extractor_open(const char *path, const skorva_extract_options *options,
                          skorva_extractor **out);
int skorva_extractor_open_fd(int dirfd, const skorva_extract_options *options,
                             skorva_extractor **out);

// Extract a whole node; a regular file's contents are in its `data` and are
// checked against its digest first. 0 when the entry is on disk (or skipped
// as the options ask), otherwise its result code. A plan also takes a regular
// file's head: contents not in the node (`data` null) are taken as sound.
int skorva_extractor_put(skorva_extractor *ex, const skorva_node *node);

// Extract a node from its head (skorva_load_node_head). For every kind but a
// regular file this is skorva_extractor_put. For a regular file the entry is
// then open: hand its `len` content bytes to skorva_extractor_write and end it
// with skorva_extractor_end (or drop it with skorva_extractor_abandon). A
// result other than 0 means the entry was refused (reported); its contents may
// still be written, and are ignored, or skipped by the caller; end returns
// the same result.
int skorva_extractor_begin(skorva_extractor *ex, const skorva_node *head);
// Contents of the open entry, in order; fed to its digest and written (runs
// of zero blocks become holes). 0, or the entry's result once it failed.
int skorva_extractor_write(skorva_extractor *ex, const void *data, size_t len);
// Close the open entry: when exactly `len` bytes came and their digest
// checks, its metadata is set and it is renamed into place. 0 or the result.
int skorva_extractor_end(skorva_extractor *ex);
// As skorva_extractor_begin, for a caller that checks the contents against
// the head's digest itself (on another thread, say): writes are not digested,
// and the entry ends with skorva_extractor_end_checked.
int skorva_extractor_begin_unchecked(skorva_extractor *ex, const skorva_node *head);
// End the open entry with the caller's verdict on its contents: 0 when they
// match their digest; otherwise the entry fails as contents that differ (1).
// An entry begun with skorva_extractor_begin has its own digest checked too.
// In a plan, an entry begun unchecked needs none of its contents handed in:
// the verdict stands for them.
int skorva_extractor_end_checked(skorva_extractor *ex, int verdict);
// Drop the open entry, if any: its temporary is removed, nothing is reported.
void skorva_extractor_abandon(skorva_extractor *ex);

// Files written on other threads ---------------------------------------------
//
// A regular file may be begun by the extractor's thread and detached: its
// contents are then written, digested and the file closed through its own
// handle on any one other thread, while the extractor goes on with later
// entries; the extractor's thread ends each handle afterwards, in the order
// the files were begun. A file that checks is put at its name when it is
// closed (the name is free and no entry in progress concerns it) or when it
// is ended; nothing is at its name before its digest checks, and one made in
// a directory moved away from beneath the root meanwhile is removed when it
// is ended, and reported. At most
// skorva_extract_files_max handles are open at once, each holding one or two
// descriptors. Every report of a file is made by the extractor's thread (at
// begin or at end). Not in a plan.
struct skorva_extract_file;
constexpr unsigned skorva_extract_files_max = 4096;

// Whether `node` must wait for the files not yet ended: it names one of them
// or lies beneath one, or it is a hard link while any is open. 1: end them
// all before handing it in (so that it meets what archive order made); 0
// otherwise. The extractor's thread; nothing is changed.
int skorva_extractor_waits(skorva_extractor *ex, const skorva_node *node);
// Begin the regular file whose head is `head` as skorva_extractor_begin
// does, detached: 0 with *out set to its handle; otherwise the entry's result
// (reported), *out null, and its contents are skipped by the caller.
int skorva_extractor_begin_file(skorva_extractor *ex, const skorva_node *head,
                                skorva_extract_file **out);
// Contents of the file, in order (any one thread per handle). 0, or the
// file's result once it failed (reported when it is ended).
int skorva_extract_file_write(skorva_extract_file *file, const void *data, size_t len);
// Close the file after its contents (the thread that wrote them): when
// exactly its length came and their digest checks, it is given its metadata
// and, where nothing stands at its name, put there. 0 or the file's result.
int skorva_extract_file_close(skorva_extract_file *file);
// End the file on the extractor's thread, in the order begun: what is left
// of putting it in place is done and its failure, if any, reported. The
// handle is released. 0 or the result, as skorva_extractor_end returns it.
// A file never closed is ended as one cut short.
int skorva_extractor_end_file(skorva_extractor *ex, skorva_extract_file *file);
// Remove the temporaries of every file not yet ended (before finishing the
// directories of a run that stops: their removal would change a
// directory's time). Async-signal-safe; no worker may write a file then.
// The handles must still be ended or dropped (or the process exit).
void skorva_extractor_remove_file_temporaries(skorva_extractor *ex);

// Drop the file on the extractor's thread (when its contents could not be
// had, say): its temporary goes (a file already closed whole and put at its
// name stays); nothing is reported. The handle is released.
void skorva_extractor_drop_file(skorva_extractor *ex, skorva_extract_file *file);

// Tell of an entry that the caller does not extract, so that a later hard
// link to it is reported as such. Nothing is made on disk.
void skorva_extractor_pass(skorva_extractor *ex, const skorva_node *node);

// With skorva_extract_hold: put every entry held so far in place, in the
// order the entries came and through the same steps as an extraction that
// does not hold (the same tree: a later entry of a name wins, a hard link is
// made to its target's name once that is in place, missing directories are
// made on the way), each through the checks of an entry put in place at once. Every file begun
// detached must have been ended. 0, or the last failure's code (each reported). Entries handed in
// later are held again; finish after the commit.
int skorva_extractor_commit(skorva_extractor *ex);
// With skorva_extractor_hold: remove every object held so far; nothing was
// made beneath the root (do not finish afterwards). Every file begun
// detached must have been ended or dropped. Nothing is reported.
void skorva_extractor_discard(skorva_extractor *ex);

// Give every extracted directory its owner, mode and time (the last entry of
// a name wins), contents before their directory; every file begun detached
// must have been ended. 0, or the last failure's
// code (each reported). Entries may still be extracted afterwards; finish
// again then.
int skorva_extractor_finish(skorva_extractor *ex);

// Extension data -----------------------------------------------------------------
//
// An entry's extension data (its time's nanoseconds and its extended
// attributes) are handed in just before the entry, and restored with its
// metadata: the attributes after the owner and mode, the capability last
// and only with the owner, the time last; a directory's when it is
// finished. An attribute that cannot be set is reported with the entry's
// name and result 1; the entry is otherwise extracted.
struct skorva_ext;
struct skorva_xattr_filter;

// Restore attributes (`restore`) or none, keeping those `filter` keeps
// (null: all; kept by reference). Attributes the caller may not set at all
// (trusted.* and security.* when not root, the capability without the owner)
// are skipped and counted. 0; 2 for a null extractor. By default all are
// restored.
int skorva_extractor_set_xattrs(skorva_extractor *ex, bool restore,
                                const skorva_xattr_filter *filter);
// The extension data of the next entry handed in, copied, with its stored
// name for reports (`name_len` bytes); null or empty data: none. 0; -1
// without memory (the entry then goes without them).
int skorva_extractor_next_ext(skorva_extractor *ex, const skorva_ext *ext, const char *name,
                              size_t name_len);
// The number of attributes skipped so far because the caller may not set them.
size_t skorva_extractor_xattrs_skipped(const skorva_extractor *ex);

// Release the extractor (an open entry is abandoned). Finish is not implied.
// Null is ignored.
void skorva_extractor_close(skorva_extractor *ex);

// Remove the temporary of the entry in progress, if there is one, those of
// every file not yet ended, and the extractor's private directories (a file
// being written has no name until it is whole: nothing of it stays). Async-signal-safe:
// for a handler of SIGINT or SIGTERM that then exits. The extractor must not
// be used after it. 0, or -1 with errno from unlinkat of the temporary.
// Objects held (skorva_extract_hold) are not removed: discard first.
int skorva_extractor_remove_temporary(skorva_extractor *ex);

// The name under which an entry of stored name `name` (`len` bytes, any
// bytes) is extracted: its components joined by single '/'s, empty and `.`
// ones left out. 0 with that name in `out` (room for `len` bytes: it is never
// longer) and its length in *out_len; 2 when extraction refuses the name
// (absolute, a `..` component, a NUL byte, nothing left), with *why set to
// the reason it reports (a static text) when `why` is not null; -1 without
// memory.
int skorva_normalise_name(const char *name, size_t len, char *out, size_t *out_len,
                          const char **why);

// The `why_end` of the report of an entry refused for a symbolic link on its
// way that stood beneath the root already (none the extractor made): the
// same text as any such refusal's end ("'"), told apart by this very
// pointer, so that a caller can name skorva_extract_keep_directory_symlink.
const char *skorva_link_there_before();

// The reason the extractor reports for a file whose contents differ from
// their digest (a static text): a reader that checks digests itself reports
// it in these words.
const char *skorva_damaged_contents_reason();

#endif
