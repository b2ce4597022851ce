// The command's whole reading path on arbitrary bytes: the archive opened as
// ARCHIVE `-` on a file or on a pipe, told compressed or not by its first
// bytes, decompressed, and read record by record, contents read in chunks,
// left to be skipped, or half of each.
//
// The first byte chooses how (see `options` below); the rest is the stream.
// Each reading is checked against a second one of the same bytes from a file,
// every content read in full: the same steps, the same heads, the same
// content bytes, wherever the bytes come from and however the contents are
// taken. With bit 1 the rest is first compressed by libzstd (behind a
// skippable frame with bit 2), so the decompressed reading must match the
// plain one. Where a file's contents lie in place, pread() there gives them.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "reader.h"
#include "report.h"
#include "zstd_stream.h"

namespace {

// The options byte.
struct options {
    bool pipe;            // bit 0: the archive is a pipe, not a file
    bool compress;        // bit 1: the rest compressed by libzstd first
    bool skippable_first; // bit 2: ... behind a skippable frame
    unsigned consume;     // bits 3-4: 0 skip, 1 read all, 2 read half, 3 the two by turns
    std::size_t chunk;    // bits 5-7: reads of 1, 3, 64, 512, 4096, 65536, 1 MiB, 7 bytes
    explicit options(uint8_t b)
        : pipe(b & 1), compress(b & 2), skippable_first(b & 4), consume((b >> 3) & 3) {
        static constexpr std::size_t chunks[] = {1, 3, 64, 512, 4096, 65536, 1 << 20, 7};
        chunk = chunks[b >> 5];
    }
};

// Inputs above this are not read: they must fit one pipe buffer, so that the
// whole stream is written before it is read.
constexpr std::size_t max_stream = 256 << 10;

using bytes = std::vector<uint8_t>;

// One step of a reading, as the two readings must agree on it.
struct step {
    read_step what = read_step::entry;
    std::string name, target;
    uint32_t uid = 0, gid = 0;
    uint64_t mtime = 0;
    uint16_t mode = 0;
    skorva_filetype kind = regular;
    uint64_t size = 0;
    bytes contents; // what was read of them
    bool operator==(const step &) const = default;
};

step describe(read_step what, const skorva_node *node) {
    step s;
    s.what = what;
    if (node == nullptr)
        return s;
    s.name = node_name(*node);
    s.uid = node->uid.val;
    s.gid = node->gid.val;
    s.mtime = node->mtime.val;
    s.mode = node->mode.val;
    s.kind = node->filetype.tag;
    if (s.kind == hardlink || s.kind == softlink)
        s.target = node_target(*node);
    if (s.kind == regular)
        s.size = node->filetype.file.len.val;
    return s;
}

// Read what is to be read of one file's contents into `buf`'s chunks,
// checking the contract of entry_contents as it goes.
bytes take_contents(entry_contents &c, std::vector<uint8_t> &buf, bool half,
                    bool may_lie_in_place) {
    int fd;
    uint64_t offset;
    const bool in_place = c.place(&fd, &offset);
    FUZZ_CHECK(may_lie_in_place || !in_place);
    const uint64_t want = half ? c.size() / 2 : c.size();
    bytes got;
    while (got.size() < want && !c.cut()) {
        const std::size_t ask = (std::size_t)std::min<uint64_t>(buf.size(), want - got.size());
        const uint64_t left = c.left();
        const std::size_t n = c.read(buf.data(), ask);
        FUZZ_CHECK(n <= ask);
        FUZZ_CHECK(c.left() == left - n);
        FUZZ_CHECK(n == ask || c.cut());
        got.insert(got.end(), buf.begin(), buf.begin() + (long)n);
    }
    FUZZ_CHECK(!c.place(&fd, &offset) || got.empty());
    if (in_place && !got.empty()) {
        bytes there(got.size());
        FUZZ_CHECK(pread(fd, there.data(), there.size(), (off_t)offset) == (ssize_t)there.size());
        FUZZ_CHECK(there == got);
    }
    return got;
}

// A descriptor that gives `stream` from its start: a memory file, or a pipe
// that holds it whole. -1 when a pipe large enough cannot be had.
int source(const bytes &stream, bool pipe) {
    if (!pipe) {
        const int fd = memfd_create("archive", MFD_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(write(fd, stream.data(), stream.size()) == (ssize_t)stream.size());
        FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
        return fd;
    }
    int ends[2];
    FUZZ_CHECK(pipe2(ends, O_CLOEXEC) == 0);
    if (fcntl(ends[1], F_SETPIPE_SZ, (int)std::max<std::size_t>(stream.size(), 4096)) < 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    FUZZ_CHECK(write(ends[1], stream.data(), stream.size()) == (ssize_t)stream.size());
    close(ends[1]);
    return ends[0];
}

// The reader opened on `fd` as ARCHIVE `-` (standard input), as the command
// opens it; standard input is restored after.
int open_as_standard_input(archive_reader &reader, int fd) {
    const int saved = dup(STDIN_FILENO);
    FUZZ_CHECK(dup2(fd, STDIN_FILENO) == STDIN_FILENO);
    const int opened = reader.open("-");
    if (saved >= 0) {
        FUZZ_CHECK(dup2(saved, STDIN_FILENO) == STDIN_FILENO);
        close(saved);
    } else {
        close(STDIN_FILENO);
    }
    close(fd); // the reader holds a descriptor of its own
    return opened;
}

// Every step of reading `stream` as the command reads ARCHIVE. `reference`
// reads every content whole from a file; otherwise the stream and contents
// are taken as `o` says.
std::vector<step> read_through(const bytes &stream, const options &o, bool reference) {
    const bool pipe = o.pipe && !reference;
    const int fd = source(stream, pipe);
    if (fd < 0)
        return {};
    const bool may_lie_in_place = !pipe && !zstd_stream_begins(stream.data(), stream.size());
    std::vector<uint8_t> buf(reference ? 65536 : o.chunk);
    std::vector<step> steps;
    archive_reader reader(report);
    const int opened = open_as_standard_input(reader, fd);
    FUZZ_CHECK(opened == exit_ok || opened == exit_data);
    if (opened != exit_ok) {
        steps.emplace_back().what = read_step::damaged; // no signature
        return steps;
    }
    NodePtr node;
    bool after_end = false;
    for (std::size_t files = 0;;) {
        entry_contents *contents = nullptr;
        const read_step what = reader.next(node, &contents);
        FUZZ_CHECK(contents == nullptr ||
                   (what == read_step::entry && node->filetype.tag == regular));
        step s = describe(what, node.get());
        if (contents != nullptr) {
            FUZZ_CHECK(contents->size() == s.size && contents->left() == s.size);
            const bool skip = !reference && (o.consume == 0 || (o.consume == 3 && files % 2));
            const bool half = !reference && o.consume == 2;
            if (!skip)
                s.contents = take_contents(*contents, buf, half, may_lie_in_place);
            files++;
        }
        steps.push_back(std::move(s));
        if (what == read_step::entry || what == read_step::bad_kind)
            continue;
        if (what == read_step::end && !after_end) {
            after_end = true; // once more: does anything follow the end node?
            continue;
        }
        return steps;
    }
}

// A reading that ended before the stream did: it never met the stream's end.
bool stopped_early(read_step what) {
    return what == read_step::read_error || what == read_step::damaged ||
           what == read_step::no_memory || what == read_step::trailing;
}

// What two readings of one stream must agree on: the heads, and the
// contents, of which `taken` may have read only a part.
void check_same(const std::vector<step> &whole, const std::vector<step> &taken) {
    FUZZ_CHECK(!whole.empty() && !taken.empty());
    // A failed stream (a damaged zstd stream) hands out more or fewer of the
    // bytes before the damage with reads of other sizes: the readings agree
    // up to the step where one of them failed, and neither met a sound end.
    const bool failed =
        whole.back().what == read_step::read_error || taken.back().what == read_step::read_error;
    if (failed) {
        FUZZ_CHECK(stopped_early(whole.back().what));
        FUZZ_CHECK(stopped_early(taken.back().what));
    } else {
        FUZZ_CHECK(whole.size() == taken.size());
    }
    const std::size_t n = std::min(whole.size(), taken.size()) - (failed ? 1 : 0);
    for (std::size_t i = 0; i < n; i++) {
        step a = whole[i], b = taken[i];
        FUZZ_CHECK(failed || b.contents.size() <= a.contents.size());
        const std::size_t common = std::min(a.contents.size(), b.contents.size());
        FUZZ_CHECK(
            std::equal(b.contents.begin(), b.contents.begin() + (long)common, a.contents.begin()));
        a.contents.clear();
        b.contents.clear();
        FUZZ_CHECK(a == b);
    }
}

void put_u32(bytes &out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back((uint8_t)(v >> shift));
}

// `plain` compressed into one frame by libzstd, behind a skippable frame
// when asked. Empty when libzstd had no memory.
bytes compressed(const bytes &plain, bool skippable_first, uint8_t variant) {
    bytes out;
    if (skippable_first) {
        out = {(uint8_t)(0x50 | (variant & 15)), 0x2a, 0x4d, 0x18};
        put_u32(out, variant >> 4);
        out.insert(out.end(), variant >> 4, 0x5a);
    }
    const std::size_t at = out.size();
    out.resize(at + ZSTD_compressBound(plain.size()));
    const std::size_t n =
        ZSTD_compress(out.data() + at, out.size() - at, plain.data(), plain.size(), 1);
    if (ZSTD_isError(n))
        return {};
    out.resize(at + n);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1 || size - 1 > max_stream)
        return 0;
    const options o(data[0]);
    const bytes rest(data + 1, data + size);

    bytes stream = rest;
    if (o.compress) {
        // The plain reading must see `rest` itself: a rest that is a zstd
        // stream would be decompressed there and not here.
        if (zstd_stream_begins(rest.data(), rest.size()))
            return 0;
        stream = compressed(rest, o.skippable_first, data[0]);
        if (stream.empty())
            return 0;
    }
    const std::vector<step> whole = read_through(rest, o, true);
    const std::vector<step> taken = read_through(stream, o, false);
    if (taken.empty())
        return 0; // no pipe of that size
    check_same(whole, taken);
    return 0;
}
