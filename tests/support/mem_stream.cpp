// Memory streams built on fopencookie. The cookie is the mem_stream::state,
// which the mem_stream object owns, so closing the FILE frees nothing.
#include "fault.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace skorva_test {

// The FILE holds a raw pointer to this object as its cookie, so it must stay at one address until
// the FILE is closed. Moving a mem_stream moves only the unique_ptr, which keeps that address.
struct mem_stream::state {
    bool writing = false;
    std::size_t limit = unlimited;
    at_limit end = at_limit::eof;
    bytes data;              // written bytes, or the reader's source
    std::size_t offset = 0;  // bytes delivered by a reader
    std::size_t refused = 0; // callbacks that hit the limit
};

namespace {

ssize_t cookie_write(void *cookie, const char *buf, size_t size) {
    auto *s = static_cast<mem_stream::state *>(cookie);
    // The inner min keeps the subtraction from wrapping below zero. With limit 5 and 3 bytes held,
    // room is 2, so a write of 4 takes 2 and counts as one refusal even though part of it was
    // accepted.
    std::size_t room = s->limit - std::min(s->limit, s->data.size());
    std::size_t take = std::min(room, size);
    if (take < size)
        ++s->refused;
    s->data.insert(s->data.end(), buf, buf + take);
    // glibc marks the stream in error when fewer than `size` bytes are taken;
    // 0 means nothing was.
    return static_cast<ssize_t>(take);
}

ssize_t cookie_read(void *cookie, char *buf, size_t size) {
    auto *s = static_cast<mem_stream::state *>(cookie);
    // The reader ends at the limit or at the end of the source, whichever comes first, and both
    // count as a refusal. A 5-byte source with limit 3 stops after 3 bytes; with limit 9 it stops
    // after 5.
    std::size_t stop = std::min(s->limit, s->data.size());
    std::size_t left = stop - std::min(stop, s->offset);
    if (left == 0) {
        ++s->refused;
        return s->end == at_limit::error ? -1 : 0;
    }
    std::size_t give = std::min(left, size);
    std::memcpy(buf, s->data.data() + s->offset, give);
    s->offset += give;
    return static_cast<ssize_t>(give);
}

int cookie_close(void *) {
    return 0;
}

// Only the callback for the stream's direction is set. Buffering must be switched off before the
// first transfer, since setvbuf has to come before any other operation on the stream.
FILE *open_cookie(mem_stream::state *s) {
    cookie_io_functions_t io{};
    io.close = cookie_close;
    if (s->writing)
        io.write = cookie_write;
    else
        io.read = cookie_read;
    FILE *f = fopencookie(s, s->writing ? "w" : "r", io);
    if (f == nullptr || setvbuf(f, nullptr, _IONBF, 0) != 0) {
        std::perror("skorva_test::mem_stream");
        std::abort();
    }
    return f;
}

} // namespace

mem_stream::mem_stream(std::unique_ptr<state> s) : state_(std::move(s)) {
    file_ = open_cookie(state_.get());
}

mem_stream mem_stream::writer(std::size_t limit) {
    auto s = std::make_unique<state>();
    s->writing = true;
    s->limit = limit;
    return mem_stream(std::move(s));
}

mem_stream mem_stream::reader(bytes source, std::size_t limit, at_limit end) {
    auto s = std::make_unique<state>();
    s->limit = limit;
    s->end = end;
    s->data = std::move(source);
    return mem_stream(std::move(s));
}

mem_stream::mem_stream(mem_stream &&other) noexcept
    : state_(std::move(other.state_)), file_(other.file_) {
    other.file_ = nullptr;
}

mem_stream &mem_stream::operator=(mem_stream &&other) noexcept {
    if (this != &other) {
        // Close the old FILE while its state still exists: the next assignment frees that state,
        // and the FILE's cookie points to it.
        if (file_ != nullptr)
            std::fclose(file_);
        state_ = std::move(other.state_);
        file_ = other.file_;
        other.file_ = nullptr;
    }
    return *this;
}

mem_stream::~mem_stream() {
    // Null after a move, when another object owns the FILE. This body runs before state_ is
    // destroyed, so the cookie is still valid during fclose.
    if (file_ != nullptr)
        std::fclose(file_);
}

const bytes &mem_stream::written() const {
    return state_->data;
}
std::size_t mem_stream::delivered() const {
    return state_->offset;
}
std::size_t mem_stream::refusals() const {
    return state_->refused;
}

// Hex ------------------------------------------------------------------------

namespace {
// Value of one hex digit, 0 to 15, or -1 for any other character.
int nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

bytes hex(std::string_view text) {
    bytes out;
    // The first digit of an unfinished pair, or -1 between pairs. For "2C", high becomes 2, then 2
    // << 4 | 12 gives 0x2c. Skipped spaces and newlines leave it alone, so a pair may even be
    // split by them.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n')
            continue;
        int v = nibble(c);
        if (v < 0) {
            std::fprintf(stderr, "skorva_test::hex: bad character '%c'\n", c);
            std::abort();
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        std::fprintf(stderr, "skorva_test::hex: odd number of digits\n");
        std::abort();
    }
    return out;
}

std::string to_hex(const bytes &data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0)
            out += ' ';
        // High half first: 0x2c gives digits[2] and digits[12], "2c".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

} // namespace skorva_test
