/*
 * Turns stored names into checked components and keeps them as a tree in which each directory
 * prefix is held once. split_member_name refuses or splits a name, and skorva_normalise_name joins
 * the parts again with single slashes. In the tree, add hashes the parent's number with the
 * component and probes slots_, then appends a node, its bytes in arena_ and its table entry when
 * nothing matched. Metadata sits apart in metas_, reached through a node's index while its pending
 * flag is set, and pending_post_order gathers those nodes for a walk from the leaves up.
 */
#include "extract_names.h"

#include <cstring>
#include <new>

#include "extract.h"
#include "format.h"

const char *split_member_name(std::string_view stored, std::vector<std::string_view> *parts) {
    parts->clear();
    if (stored.find('\0') != std::string_view::npos)
        return "refusing a name that holds a NUL byte";
    if (!stored.empty() && stored.front() == '/')
        return "refusing an absolute name";
    const bool no_dotdot = for_each_component(stored, [&](std::string_view part) {
        if (part == "..")
            return false;
        parts->push_back(part);
        return true;
    });
    // The parts met before the '..' stay in the vector ("a/../b" leaves "a"), so the result must
    // be looked at before the parts.
    if (!no_dotdot)
        return "refusing a name with a '..' component";
    if (parts->empty())
        return "refusing an empty name";
    return nullptr;
}

// Returns 0, 2 for a refused name or -1 when memory runs out; out and out_len are written only on
// 0. No NUL is added, and the result is never longer than len, as it only drops bytes: "a//b/"
// becomes the 3 bytes "a/b".
int skorva_normalise_name(const char *name, size_t len, char *out, size_t *out_len,
                          const char **why) {
    std::vector<std::string_view> parts;
    const char *refused = nullptr;
    try {
        refused = split_member_name(std::string_view(name == nullptr ? "" : name, len), &parts);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (refused != nullptr) {
        if (why != nullptr)
            *why = refused;
        return 2;
    }
    size_t at = 0;
    for (const std::string_view part : parts) {
        if (at > 0)
            out[at++] = '/';
        memcpy(out + at, part.data(), part.size());
        at += part.size();
    }
    *out_len = at;
    return 0;
}

name_tree::name_tree() {
    // The root is its own parent and gets no slot, so no lookup returns it.
    nodes_.push_back(node{0, 0, none, 0, none, none, 0, 0, 0});
    // The size must stay a power of two, because size - 1 serves as the mask for probing.
    slots_.assign(64, 0);
}

uint64_t name_tree::hash_of(id parent, std::string_view component) {
    // FNV-1a over the parent's number and the bytes, then a final mix so that
    // the low bits, which pick the slot, depend on every byte.
    uint64_t h = 0xcbf29ce484222325u ^ parent;
    h *= 0x100000001b3u;
    for (const char c : component) {
        h ^= (uint8_t)c;
        h *= 0x100000001b3u;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return h;
}

bool name_tree::same(id n, id parent, std::string_view component) const {
    const node &x = nodes_[n];
    return x.parent == parent && x.length == component.size() &&
           memcmp(arena_.data() + x.offset, component.data(), component.size()) == 0;
}

name_tree::id name_tree::find(id parent, std::string_view component) const {
    return find_hashed(parent, component, hash_of(parent, component));
}

name_tree::id name_tree::find_hashed(id parent, std::string_view component, uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    // This ends only because add keeps empty slots in the table.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0)
            return none;
        // Different names may share a hash, so the bytes decide.
        if (nodes_[slot - 1].hash == h && same(slot - 1, parent, component))
            return slot - 1;
    }
}

void name_tree::grow() {
    std::vector<uint32_t> bigger(slots_.size() * 2, 0);
    const size_t mask = bigger.size() - 1;
    for (id n = 1; n < nodes_.size(); n++) {
        size_t i = nodes_[n].hash & mask;
        while (bigger[i] != 0)
            i = (i + 1) & mask;
        bigger[i] = n + 1;
    }
    slots_.swap(bigger);
}

name_tree::id name_tree::add(id parent, std::string_view component) {
    const uint64_t h = hash_of(parent, component);
    const id found = find_hashed(parent, component, h);
    if (found != none)
        return found;
    // With 64 slots the table doubles once nodes_ holds 32, root included. This comes before the
    // new node is appended, or grow would place it and the code below would place it again.
    if ((nodes_.size() + 1) * 2 > slots_.size())
        grow();
    const id n = (id)nodes_.size();
    node x{};
    x.hash = h;
    x.offset = arena_.size();
    x.parent = parent;
    x.depth = nodes_[parent].depth + 1;
    x.first_child = none;
    x.next_sibling = nodes_[parent].first_child;
    x.meta = 0;
    x.length = (uint16_t)component.size();
    x.flags = 0;
    // The arena may move here, so views got from component() do not outlive an add.
    arena_.append(component);
    nodes_.push_back(x);
    nodes_[parent].first_child = n;
    const size_t mask = slots_.size() - 1;
    size_t i = x.hash & mask;
    while (slots_[i] != 0)
        i = (i + 1) & mask;
    slots_[i] = n + 1;
    return n;
}

std::string name_tree::path(id n) const {
    std::vector<id> chain;
    for (; n != root; n = parent(n))
        chain.push_back(n);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty())
            out += '/';
        out += component(*it);
    }
    return out;
}

// The flag tells whether the node's index is its own: until it is set, meta is 0 and may lead to
// another node's record.
void name_tree::set_meta(id n, const dir_meta &meta) {
    if ((nodes_[n].flags & pending) != 0) {
        metas_[nodes_[n].meta] = meta;
        return;
    }
    nodes_[n].meta = (uint32_t)metas_.size();
    metas_.push_back(meta);
    nodes_[n].flags |= pending;
}

std::vector<name_tree::id> name_tree::pending_post_order() const {
    // Iterative: a tree may be tens of thousands of levels deep.
    std::vector<id> out;
    std::vector<std::pair<id, bool>> stack{{root, false}};
    while (!stack.empty()) {
        auto [n, expanded] = stack.back();
        stack.pop_back();
        if (expanded) {
            if (n != root && (nodes_[n].flags & pending) != 0)
                out.push_back(n);
            continue;
        }
        stack.push_back({n, true});
        // Siblings are linked newest first and the stack reverses them, so the oldest child is
        // walked first. A leaf without pending is skipped, while a node with children is entered
        // for what may wait below it.
        for (id c = nodes_[n].first_child; c != none; c = nodes_[c].next_sibling)
            if (nodes_[c].first_child != none || (nodes_[c].flags & pending) != 0)
                stack.push_back({c, false});
    }
    return out;
}
