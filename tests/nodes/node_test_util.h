// Helpers shared by the node tests: owned nodes, nodes built in memory, a
// registry with its own mutex, and whole records written to or read from
// memory.
#ifndef SKORVA_TESTS_NODES_NODE_TEST_UTIL_H
#define SKORVA_TESTS_NODES_NODE_TEST_UTIL_H

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fault.h"
#include "linklist.h"
#include "skorva.h"

namespace nodes_test {

using skorva_test::bytes;

struct node_deleter {
    void operator()(skorva_node *node) const { skorva_node_deinit(node); }
};
using node_ptr = std::unique_ptr<skorva_node, node_deleter>;

// An empty node as the reader expects it: one allocation, every member zero.
inline node_ptr empty_node() {
    return node_ptr(static_cast<skorva_node *>(std::calloc(1, sizeof(skorva_node))));
}

// A malloc'd, NUL-terminated copy of `text`, for records that take ownership.
inline char *owned_copy(std::string_view text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

inline void set_name(skorva_node *node, std::string_view name) {
    skorva_filename_init(owned_copy(name), &node->name);
}

inline std::string name_of(const skorva_filename &name) {
    return name.len.val == 0 ? std::string() : std::string(name.name, name.len.val);
}

inline bytes data_of(const skorva_file &file) {
    return file.len.val == 0 ? bytes() : bytes(file.data, file.data + file.len.val);
}

// Node fields common to every kind.
struct fields {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t mtime = 0;
    uint16_t mode = 0;
};

inline node_ptr make_node(const fields &f, skorva_filetype kind) {
    node_ptr node = empty_node();
    if (!f.name.empty())
        set_name(node.get(), f.name);
    node->uid.val = f.uid;
    node->gid.val = f.gid;
    node->mtime.val = f.mtime;
    node->mode.val = f.mode;
    node->filetype.tag = kind;
    return node;
}

// A regular node holding `contents`, digested with `algorithm`.
inline node_ptr make_regular(const fields &f, const bytes &contents, skorva_algorithm algorithm) {
    node_ptr node = make_node(f, regular);
    skorva_file &file = node->filetype.file;
    file.len.val = contents.size();
    if (!contents.empty()) {
        file.data = static_cast<uint8_t *>(std::malloc(contents.size()));
        std::memcpy(file.data, contents.data(), contents.size());
    }
    skorva_init_cksum(&file, algorithm);
    return node;
}

// A hardlink or softlink node naming `target`.
inline node_ptr make_link(const fields &f, skorva_filetype kind, std::string_view target) {
    node_ptr node = make_node(f, kind);
    skorva_filename_init(owned_copy(target), &node->filetype.target);
    return node;
}

inline node_ptr make_device(const fields &f, skorva_filetype kind, uint32_t major, uint32_t minor) {
    node_ptr node = make_node(f, kind);
    node->filetype.dev.major.val = major;
    node->filetype.dev.minor.val = minor;
    return node;
}

// The bytes skorva_store_node writes for `node`; `result` gets its code.
inline bytes stored_node(const skorva_node *node, int *result = nullptr) {
    skorva_test::mem_stream out = skorva_test::mem_stream::writer();
    int rc = skorva_store_node(out.get(), node);
    if (result != nullptr)
        *result = rc;
    return out.written();
}

// A registry with a mutex of its own, drained when it goes away. Declare the
// path strings handed to it before it, so that they outlive it.
class registry {
  public:
    registry() : list_{&mutex_, nullptr, nullptr} {}
    ~registry() {
        skorva_linklist_drain(&list_);
        pthread_mutex_destroy(&mutex_);
    }
    registry(const registry &) = delete;
    registry &operator=(const registry &) = delete;

    skorva_linklist *get() { return &list_; }
    std::size_t size() const {
        std::size_t n = 0;
        for (const skorva_link *link = list_.head; link != nullptr; link = link->next)
            ++n;
        return n;
    }

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    skorva_linklist list_;
};

} // namespace nodes_test

#endif
