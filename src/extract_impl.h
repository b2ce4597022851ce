// The extractor's state (part of the library, not installed; the library's
// own tests reach into it).
#ifndef SKORVA_EXTRACT_IMPL_H
#define SKORVA_EXTRACT_IMPL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "digest.h"
#include "extract.h"
#include "extract_beneath.h"
#include "extract_entry.h"
#include "extract_names.h"

// Where an entry goes: its node in the name tree, its parent's descriptor and
// its last component.
struct place_of {
    name_tree::id node = 0;
    name_tree::id parent = 0;
    std::string name; // normalised
    std::string base;
    int dir = -1;             // held by the extractor's `dirs`
    bool seen_before = false; // an earlier entry had this name
    // In a held extraction: the parent is a directory that commit makes, so
    // nothing stands at the name now; `dir` is its nearest ancestor that is
    // there (where a private directory for the entry may go).
    bool parent_fresh = false;
};

// What the file system beneath the root can hold: the longest component, the
// room for a symbolic link's target (its terminator included), the most names
// of one file. Without a root, the usual values of Linux and ext4.
struct extract_limits {
    uint64_t name_max = 255;
    uint64_t path_max = 4096;
    uint64_t link_max = 65000;
};

// The objects a plan has made: which one stands at a name, and how many names
// each has, for the file system's limit on hard links.
struct planned_objects {
    std::unordered_map<name_tree::id, uint32_t> at; // name -> object
    std::vector<uint64_t> names;                    // object -> its names
};

// Files detached from the extractor and not yet ended: their nodes, and
// the temporaries a signal handler removes (slot i belongs to one handle).
struct detached_files {
    pending_temp slots[skorva_extract_files_max];
    std::vector<unsigned> free_slots;
    std::unordered_map<name_tree::id, unsigned> open; // node -> files open at it
    size_t count = 0;
    std::vector<std::string_view> parts; // scratch
};

// An entry held in hold mode, in the order the entries came: an object
// waiting under its temporary in a private directory (one of `privates`,
// which holds the descriptor), a hard link, a directory, or the directories
// missing on an entry's way (`implied`, node the entry's parent). Commit puts
// each in place as a direct extraction would have; nothing of them stands
// beneath the root before.
struct held_object {
    enum kind_of : uint8_t { object, link, directory, implied };
    kind_of kind = object;
    bool symlink = false;     // the object is one (later hard links to it are too)
    name_tree::id node = 0;   // its final name
    name_tree::id target = 0; // a hard link's target; a directory's index in `directories`
    int dir = -1;
    char temp[32] = {};
};

struct held_objects {
    std::vector<held_object> list;       // in the order the entries came
    std::vector<entry_meta> directories; // the stored metadata of directory entries
};

class extract_target;
class disk_target;
class hold_target;

// The handle handed out as a skorva_extractor, which is never defined: its
// pointer is this object's (so no member of the public name is exported).
struct extractor_state {
    extractor_state(int root, const skorva_extract_options &o);
    ~extractor_state();

    skorva_extract_options options;
    int root_fd; // -1 for a plan without a directory
    bool same_owner;
    extract_limits limits;
    // Where entries are made (extract_target.h): `target`, the disk during
    // a commit; `maker`, the disk or the hold, null in a plan; `holding`,
    // the hold, else null.
    std::unique_ptr<extract_target> own_target;
    extract_target *target = nullptr;
    disk_target *maker = nullptr;
    hold_target *holding = nullptr;
    name_tree names;
    beneath dirs;      // parents of entries, and directories at finish
    beneath link_dirs; // directories of hard-link targets
    temp_names temps;
    private_dirs privates; // where objects are made and given their metadata
    pending_temp temp;     // the entry's object in progress, for a signal handler
    skorva_digest digest{};
    xattr_restore xattrs;
    std::shared_ptr<const entry_ext> next_ext; // attributes for the next entry handed in
    uint32_t next_nsec = 0;                    // and the nanoseconds of its time
    // Made at the first detached file; read by a signal handler.
    std::unique_ptr<detached_files> detached;
    std::atomic<detached_files *> detached_seen{nullptr};

    // The regular file in progress between begin and end.
    struct open_file {
        bool open = false;
        int result = 0; // nonzero once refused or failed: contents are ignored
        place_of at;    // its place, as begin found it
        int fd = -1;
        uint64_t len = 0;
        uint64_t written = 0;
        skorva_cksum cksum{};
        entry_meta meta{};
        sparse_writer writer;
        bool held = false;      // small: contents held in `buffer` until their digest checks
        bool unchecked = false; // the caller checks the digest and gives a verdict
    } file;
    std::vector<uint8_t> buffer; // a small file's contents

    // Called with a step's name before it runs (for tests of races).
    std::function<void(const char *step)> hook;

    // Scratch, kept between entries.
    std::vector<std::string_view> parts;
    std::vector<name_tree::id> previous; // nodes of the previous entry's components
    size_t known_dirs = 0;               // leading ones known to be directories
    std::string why;                     // a composed reason during a report
};

inline extractor_state *state_of(skorva_extractor *ex) {
    return reinterpret_cast<extractor_state *>(ex);
}
inline skorva_extractor *handle_of(extractor_state *state) {
    return reinterpret_cast<skorva_extractor *>(state);
}

#endif
