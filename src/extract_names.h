// The names an extractor has met, as a tree of components (part of the
// library, not installed).
//
// Node 0 is the root. Every other node is one component beneath its parent,
// found by (parent, component) in an open-addressing table of node numbers
// (at most half full, probed linearly; each node keeps its hash for growth).
// Component bytes live in one arena, so a deep tree costs the bytes of its
// components once, not once per name. Nodes are never removed; children are
// linked first-child / next-sibling for a walk in tree order.
#ifndef SKORVA_EXTRACT_NAMES_H
#define SKORVA_EXTRACT_NAMES_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"

// The components of a stored name, `.` and empty ones left out, or nullptr
// for `why` of a name that is refused: absolute, with a `..` component or a
// NUL byte, or empty. The views point into `stored`.
const char *split_member_name(std::string_view stored, std::vector<std::string_view> *parts);

class name_tree {
  public:
    using id = uint32_t;
    static constexpr id root = 0;
    static constexpr id none = UINT32_MAX;

    // What the extractor knows of a name, in its node.
    enum flag : uint8_t {
        seen = 1,    // an entry of this name was met
        file = 2,    // a non-directory was extracted at it (a hard-link target)
        pending = 4, // a directory entry whose metadata waits for finish
        // A directory stands at this name: an entry's, or (in a plan) one
        // made on the way to an entry.
        directory = 8,
        symlink = 16, // the non-directory at this name is a symbolic link
        made = 32,    // the directory at this name was made by the extractor
        // In a held extraction: what commit puts at this name is known from
        // the entries held (a directory with `directory`, else a
        // non-directory), not from what stands there now.
        held = 64,
        // In a held extraction: commit makes the directory at this name, so
        // nothing that stands beneath it now is met.
        fresh = 128,
    };
    struct dir_meta {
        uint32_t uid;
        uint32_t gid;
        uint64_t mtime;
        uint16_t mode;
        // The directory made or met for the entry: its identity, and its
        // owner as it stands (an inode number freed may come back as
        // someone else's directory).
        object_id met;
        uint32_t owner;
        std::shared_ptr<const class entry_ext> ext = nullptr; // given at finish, with the mode
        uint32_t nsec = 0;                                    // of its time
    };

    name_tree();

    // The child `component` of `parent`, added when missing.
    id add(id parent, std::string_view component);
    // The child, or none.
    id find(id parent, std::string_view component) const;

    id parent(id n) const { return nodes_[n].parent; }
    uint32_t depth(id n) const { return nodes_[n].depth; }
    std::string_view component(id n) const {
        return {arena_.data() + nodes_[n].offset, nodes_[n].length};
    }
    // The '/'-joined name of `n` (empty for the root).
    std::string path(id n) const;

    uint8_t flags(id n) const { return nodes_[n].flags; }
    void set(id n, uint8_t f) { nodes_[n].flags |= f; }
    void clear(id n, uint8_t f) { nodes_[n].flags &= (uint8_t)~f; }

    // Metadata of a directory entry, the last one of a name winning.
    void set_meta(id n, const dir_meta &meta);
    const dir_meta &meta(id n) const { return metas_[nodes_[n].meta]; }

    // Nodes in post-order (children before their parent), root excluded,
    // restricted to those with `pending`.
    std::vector<id> pending_post_order() const;

  private:
    struct node {
        uint64_t hash;
        uint64_t offset;
        uint32_t parent;
        uint32_t depth;
        uint32_t first_child;
        uint32_t next_sibling;
        uint32_t meta;
        uint16_t length;
        uint8_t flags;
    };
    static uint64_t hash_of(id parent, std::string_view component);
    bool same(id n, id parent, std::string_view component) const;
    // find, with the hash of (parent, component) already taken.
    id find_hashed(id parent, std::string_view component, uint64_t h) const;
    void grow();

    std::vector<node> nodes_;
    std::vector<dir_meta> metas_;
    std::string arena_;
    std::vector<uint32_t> slots_; // node number + 1; 0 is empty
};

#endif
