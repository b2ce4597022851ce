// Shared by the injection tests: byte images built field by field, records
// that own malloc'd buffers, and the digests of a fixed content.
#ifndef SKORVA_INJECT_UTIL_H
#define SKORVA_INJECT_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fault.h"
#include "skorva.h"

namespace inject {

using skorva_test::bytes;

// A byte image appended to field by field, integers little-endian as on the
// host.
class image {
  public:
    image &u8(uint8_t v) { return raw(&v, 1); }
    image &u16(uint16_t v) { return raw(&v, 2); }
    image &u32(uint32_t v) { return raw(&v, 4); }
    image &u64(uint64_t v) { return raw(&v, 8); }
    image &add(const bytes &b) { return raw(b.data(), b.size()); }
    image &text(std::string_view s) { return raw(s.data(), s.size()); }
    // The name record: 16-bit length, then the bytes.
    image &name(std::string_view s) { return u16(static_cast<uint16_t>(s.size())).text(s); }
    std::size_t size() const { return b_.size(); }
    const bytes &get() const { return b_; }

  private:
    image &raw(const void *p, std::size_t n) {
        const auto *c = static_cast<const uint8_t *>(p);
        b_.insert(b_.end(), c, c + n);
        return *this;
    }
    bytes b_;
};

// The contents every regular payload here carries, and their standard digests.
inline constexpr std::string_view hello = "hello";
inline bytes hello_digest(skorva_algorithm a) {
    switch (a) {
    case md5:
        return skorva_test::hex("5d41402abc4b2a76b9719d911017c592");
    case sha1:
        return skorva_test::hex("aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
    case sha256:
        return skorva_test::hex("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    default:
        return {};
    }
}

// A malloc'd, terminated copy, for records that take over a buffer.
inline char *owned_copy(std::string_view s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p == nullptr)
        std::abort();
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

inline uint8_t *owned_bytes(std::string_view s) {
    return reinterpret_cast<uint8_t *>(owned_copy(s));
}

struct node_deleter {
    void operator()(skorva_node *n) const { skorva_node_deinit(n); }
};
using node_ptr = std::unique_ptr<skorva_node, node_deleter>;

// An empty node as a reader wants it: one zeroed allocation.
inline node_ptr empty_node() {
    auto *n = static_cast<skorva_node *>(std::calloc(1, sizeof(skorva_node)));
    if (n == nullptr)
        std::abort();
    return node_ptr(n);
}

// Runs `attempt(k)` for k = 1, 2, ...: each attempt arms the failing allocator
// so that its k-th allocation fails, runs the operation, checks it, and returns
// whether an allocation was in fact failed. Stops at the first attempt in
// which none was, that is once the operation has run with all the memory it
// asked for, and returns how many allocations that run made.
template <typename Attempt> std::size_t fail_each_allocation(Attempt attempt) {
    constexpr std::size_t give_up = 1000;
    for (std::size_t k = 1; k < give_up; k++) {
        if (!attempt(k))
            return k - 1;
    }
    ADD_FAILURE() << "still failing after " << give_up << " allocations";
    return 0;
}

} // namespace inject

#endif
