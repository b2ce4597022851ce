// Every store and load operation on a stream that accepts or delivers exactly
// k bytes, for every k from 0 to the record's full size: the result that the
// field cut at k calls for, the bytes accepted so far left in the stream and
// no more, the one diagnostic exactly where contents are cut, and no block
// left behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bytes.h"
#include "inject_util.h"

namespace {

using namespace inject;
using skorva_test::alloc_window;
using skorva_test::at_limit;
using skorva_test::mem_stream;
using skorva_test::stderr_capture;

// All ones rather than 0, because 0 is a length that file_layout passes as a diagnostic when the
// contents are empty.
constexpr uint64_t no_diagnostic = ~uint64_t{0};

// One field of a record's stream image: where it ends, the result a transfer
// cut inside it gives, and for file contents the length that the short-read
// diagnostic reports as expected.
struct field {
    // Offset one past the field's last byte, counted from the start of the layout that holds the
    // field, so it has to be shifted when that layout is nested in another.
    std::size_t end;
    int code;
    uint64_t diagnostic = no_diagnostic;
};

// A record's image and its fields in stream order.
struct layout {
    bytes data;
    std::vector<field> fields;
    // What a complete transfer returns. The nested add does not carry it over, so an enclosing
    // record keeps its own value.
    int success = 0;

    layout &add(const bytes &b, int code, uint64_t diagnostic = no_diagnostic) {
        data.insert(data.end(), b.begin(), b.end());
        fields.push_back({data.size(), code, diagnostic});
        return *this;
    }
    // Appends another layout's bytes and fields, moving the ends by the bytes already present.
    // Codes and diagnostics stay as they were: behind the one kind byte of filetype_layout, a
    // length field that ended at 8 ends at 9 and still gives 1.
    layout &add(const layout &nested) {
        const std::size_t base = data.size();
        data.insert(data.end(), nested.data.begin(), nested.data.end());
        for (field f : nested.fields) {
            f.end += base;
            fields.push_back(f);
        }
        return *this;
    }
    // The field that a cut after k bytes falls into, or null when k covers all.
    const field *cut_at(std::size_t k) const {
        // The comparison is strict, so a cut on a boundary belongs to the following field. For a
        // device, k = 3 falls into major, k = 4 into minor, and k = 8 gives null. A zero-width
        // field ends where its predecessor does, so it is never the one found.
        for (const field &f : fields)
            if (k < f.end)
                return &f;
        return nullptr;
    }
    int expected(std::size_t k) const {
        const field *f = cut_at(k);
        return f != nullptr ? f->code : success;
    }
    // Fields lie back to back, so a field starts where the one before it ends. The pointer must
    // come from this layout's own vector, as cut_at returns it, because the code steps back from
    // it to the previous element.
    std::size_t start_of(const field *f) const { return f == &fields.front() ? 0 : (f - 1)->end; }
};

// Copies the first bytes of v as they lie in memory, which are its low bytes on a little-endian
// host: le(300, 2) gives 2C 01. The width must not exceed 8, the size of v.
bytes le(uint64_t v, std::size_t width) {
    bytes b(width);
    std::memcpy(b.data(), &v, width);
    return b;
}
bytes text(std::string_view s) {
    return bytes(s.begin(), s.end());
}

// Record layouts -------------------------------------------------------------

layout integer_layout(uint64_t v, std::size_t width) {
    // The integer calls return the number of bytes moved, not a status. Making each byte a field
    // whose code is its index expresses that: a u32 cut after 3 bytes expects 3, and a complete
    // one expects the width, 4.
    layout l;
    const bytes b = le(v, width);
    for (std::size_t i = 0; i < width; i++)
        l.add({b[i]}, static_cast<int>(i));
    l.success = static_cast<int>(width);
    return l;
}

// For skip the digest is empty, so the image is the tag byte alone. The chain yields a reference
// into a temporary, which is fine here because returning by value copies the layout before the
// temporary goes.
layout cksum_layout(skorva_algorithm a) {
    return layout{}.add({static_cast<uint8_t>(a)}, 1).add(hello_digest(a), 1);
}

// Length, algorithm, digest, contents. Hello with MD5 takes 8 + 1 + 16 + 5 = 30 bytes, so its
// contents start at 25. Only hello's digests are known: for other contents under a real algorithm
// the digest field stays empty and the caller has to supply the image, as file_cases does for the
// empty file.
layout file_layout(skorva_algorithm a, std::string_view contents) {
    layout l;
    l.add(le(contents.size(), 8), 1);
    l.add({static_cast<uint8_t>(a)}, 1);
    l.add(a == skip ? bytes{} : contents == hello ? hello_digest(a) : bytes{}, 1);
    return l.add(text(contents), 1, contents.size());
}

// A cut in the 16-bit length and a cut in the text give the same code. For an empty string the
// image is just the two length bytes, and the zero-width text adds no place to cut.
layout name_layout(std::string_view s, int code = 2) {
    return layout{}.add(le(s.size(), 2), code).add(text(s), code);
}

layout device_layout(uint32_t major, uint32_t minor) {
    return layout{}.add(le(major, 4), 1).add(le(minor, 4), 1);
}

// The payload of each kind: hello with MD5, a link target, a device.
layout payload_layout(skorva_filetype kind) {
    // Kinds without a payload get a layout with no fields. Its only cut is k = 0, for which cut_at
    // returns null and the expected result is success.
    switch (kind) {
    case regular:
        return file_layout(md5, hello);
    case hardlink:
        return name_layout("dir/first");
    case softlink:
        return name_layout("../target");
    case character:
        return device_layout(4, 1);
    case block:
        return device_layout(8, 16);
    default:
        return {};
    }
}

layout filetype_layout(skorva_filetype kind) {
    return layout{}.add({static_cast<uint8_t>(kind)}, 1).add(payload_layout(kind));
}

constexpr uint16_t node_mode = 04755;

// The reserved kind is the one node without a name, which brings the zero-length name into the
// node cases.
std::string node_name(skorva_filetype kind) {
    return kind == reserved ? "" : "dir/node" + std::to_string(kind);
}

// The kind appears twice, in bits 5 to 7 of the mode word and again as a byte of its own. The
// result changes along the record: for a regular node the name takes 2 + 9 bytes and the integers
// 18, so a cut at 28 gives 2, while a cut at 29, before the kind byte, gives 1. Link payloads then
// return to 2.
layout node_layout(skorva_filetype kind) {
    // 04755: bit 15, mode bits 0340 in bits 12 to 14, 04415 in place, the kind.
    const uint16_t word = static_cast<uint16_t>(0xF90D | kind << 5);
    return layout{}
        .add(name_layout(node_name(kind)))
        .add(le(1000, 4), 2)
        .add(le(100, 4), 2)
        .add(le(1700000000, 8), 2)
        .add(le(word, 2), 2)
        .add({static_cast<uint8_t>(kind)}, 1)
        .add(payload_layout(kind));
}

// In-memory records that store as the layouts above --------------------------

skorva_cksum hello_cksum(skorva_algorithm a) {
    // The digest, 16, 20 or 32 bytes long, is copied in at sum.sha256 whatever the algorithm,
    // which relies on the members of sum sharing their start. For skip there is nothing to copy
    // and the sum stays zero.
    skorva_cksum c{};
    c.tag = a;
    const bytes d = hello_digest(a);
    if (!d.empty())
        std::memcpy(c.sum.sha256, d.data(), d.size());
    return c;
}

// Fills `ft` with the payload of payload_layout(kind); its buffers are malloc'd.
void fill_payload(skorva_filetype kind, skorva_ftype *ft) {
    // Expects a zeroed record, since kinds without a payload set only the tag. The values must
    // stay equal to those in payload_layout, or the stored bytes will not match the image.
    ft->tag = kind;
    switch (kind) {
    case regular:
        ft->file.len.val = hello.size();
        ft->file.cksum = hello_cksum(md5);
        // The buffer has a terminator behind the contents that len does not count, so 5 bytes are
        // stored out of 6 allocated.
        ft->file.data = owned_bytes(hello);
        break;
    case hardlink:
        skorva_filename_init(owned_copy("dir/first"), &ft->target);
        break;
    case softlink:
        skorva_filename_init(owned_copy("../target"), &ft->target);
        break;
    case character:
        ft->dev = {{4}, {1}};
        break;
    case block:
        ft->dev = {{8}, {16}};
        break;
    default:
        break;
    }
}

// The nameless kind leaves the name zeroed as empty_node made it, and node_layout expects that to
// be stored as length 0. The mode is given unpacked; folding it and the kind into one 16-bit word
// is left to skorva_store_node.
node_ptr make_node(skorva_filetype kind) {
    node_ptr n = empty_node();
    const std::string name = node_name(kind);
    if (!name.empty())
        skorva_filename_init(owned_copy(name), &n->name);
    n->uid.val = 1000;
    n->gid.val = 100;
    n->mtime.val = 1700000000;
    n->mode.val = node_mode;
    fill_payload(kind, &n->filetype);
    return n;
}

// Releases what a loaded payload of `kind` holds.
void release_payload(skorva_filetype kind, skorva_ftype *ft) {
    // A load that was cut early may have left no target name, hence the null test. Kinds other
    // than these three own no buffers.
    if (kind == regular)
        skorva_file_deinit(&ft->file);
    if ((kind == hardlink || kind == softlink) && ft->target.name != nullptr)
        skorva_filename_deinit(&ft->target);
}

// The cases ------------------------------------------------------------------

struct transfer_case {
    // Becomes the suffix of the generated test name, so it must be unique within a suite and hold
    // only letters, digits and underscores. Either function below may be empty, which keeps the
    // case out of that suite.
    std::string name;
    layout image;
    // Writes the record to `stream`; the record lives as long as the case.
    std::function<int(FILE *)> store;
    // Reads a record from `stream` into a fresh record made beforehand (no
    // allocation may happen outside the call), then releases what it holds.
    std::function<std::function<int(FILE *)>()> load;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// case would be shown as a dump of its raw bytes.
void PrintTo(const transfer_case &c, std::ostream *os) {
    *os << c.name;
}

// Indexed by the enum's value, so the order of the strings must follow the enumerators. The same
// holds for algorithm_name.
std::string kind_name(skorva_filetype kind) {
    static const char *const names[] = {"regular",   "hardlink", "softlink", "directory",
                                        "character", "block",    "fifo",     "reserved"};
    return names[kind];
}

std::string algorithm_name(skorva_algorithm a) {
    static const char *const names[] = {"md5", "sha1", "sha256", "skip"};
    return names[a];
}

constexpr skorva_algorithm algorithms[] = {md5, sha1, sha256, skip};
constexpr skorva_filetype kinds[] = {regular,   hardlink, softlink, directory,
                                     character, block,    fifo,     reserved};

// The values are held by shared_ptr because the lambdas outlive this function and std::function
// needs copyable callables. The u64 has its highest and lowest bits set, so losing the upper half
// or reversing the bytes would change the image.
std::vector<transfer_case> integer_cases() {
    auto u16v = std::make_shared<u16>(u16{300});
    auto u32v = std::make_shared<u32>(u32{123456});
    auto u64v = std::make_shared<u64>(u64{0x8000000000000001});
    return {
        {"u16", integer_layout(300, 2), [u16v](FILE *f) { return try_put_u16(f, u16v.get()); },
         [] {
             return [](FILE *f) {
                 u16 n{};
                 return try_get_u16(f, &n);
             };
         }},
        {"u32", integer_layout(123456, 4), [u32v](FILE *f) { return try_put_u32(f, u32v.get()); },
         [] {
             return [](FILE *f) {
                 u32 n{};
                 return try_get_u32(f, &n);
             };
         }},
        {"u64", integer_layout(0x8000000000000001, 8),
         [u64v](FILE *f) { return try_put_u64(f, u64v.get()); },
         [] {
             return [](FILE *f) {
                 u64 n{};
                 return try_get_u64(f, &n);
             };
         }},
    };
}

std::vector<transfer_case> small_record_cases() {
    std::vector<transfer_case> cases;
    layout header;
    // One field of seven bytes: a header cut anywhere from 0 to 6 gives 1.
    header.add(skorva_test::hex("89 73 6b 6f 72 76 61"), 1);
    cases.push_back({"header", header, [](FILE *f) { return skorva_try_put_header(f); },
                     [] { return [](FILE *f) { return skorva_check_header(f); }; }});

    for (skorva_algorithm a : algorithms) {
        auto c = std::make_shared<skorva_cksum>(hello_cksum(a));
        cases.push_back({"cksum_" + algorithm_name(a), cksum_layout(a),
                         [c](FILE *f) { return skorva_store_cksum(f, c.get()); },
                         [] {
                             return [](FILE *f) {
                                 skorva_cksum got{};
                                 return skorva_load_cksum(f, &got);
                             };
                         }});
    }

    for (std::string_view s : {std::string_view("abc"), std::string_view("")}) {
        // The deleter works in two steps because the ownership is split: deinit releases the
        // malloc'd name, and delete releases the record that came from new.
        auto name = std::shared_ptr<skorva_filename>(new skorva_filename{}, [](skorva_filename *n) {
            skorva_filename_deinit(n);
            delete n;
        });
        skorva_filename_init(owned_copy(s), name.get());
        cases.push_back({"name_" + std::string(s.empty() ? "empty" : s), name_layout(s),
                         [name](FILE *f) { return skorva_store_filename(f, name.get()); },
                         [] {
                             return [](FILE *f) {
                                 skorva_filename got{};
                                 const int rc = skorva_load_filename(f, &got);
                                 // On failure the reader must have cleared the pointer itself. On
                                 // success the deinit below frees the name, so that Load finds no
                                 // live block in either case.
                                 if (rc != 0) {
                                     EXPECT_EQ(got.name, nullptr)
                                         << "a failed read keeps no buffer";
                                 }
                                 skorva_filename_deinit(&got);
                                 return rc;
                             };
                         }});
    }

    auto dev = std::make_shared<skorva_device>(skorva_device{{42}, {69}});
    cases.push_back({"device", device_layout(42, 69),
                     [dev](FILE *f) { return skorva_try_put_device(f, dev.get()); },
                     [] {
                         return [](FILE *f) {
                             skorva_device got{};
                             return skorva_try_get_device(f, &got);
                         };
                     }});
    return cases;
}

std::vector<transfer_case> file_cases() {
    std::vector<transfer_case> cases;
    // Builds the record, its image and both callables for one file. The by-reference capture of
    // cases is sound because the lambda is used only within this function.
    auto add = [&cases](skorva_algorithm a, std::string_view contents, std::string name) {
        auto file = std::shared_ptr<skorva_file>(new skorva_file{}, [](skorva_file *f) {
            skorva_file_deinit(f);
            delete f;
        });
        file->len.val = contents.size();
        file->data = contents.empty() ? nullptr : owned_bytes(contents);
        // Comes after the length and data are set, since the digest is computed from them. The
        // image holds the published digest, so the Store test also compares the library's result
        // with a known value.
        skorva_init_cksum(file.get(), a);
        cases.push_back({std::move(name), file_layout(a, contents),
                         [file](FILE *f) { return skorva_store_file(f, file.get()); },
                         [] {
                             return [](FILE *f) {
                                 skorva_file got{};
                                 const int rc = skorva_load_file(f, &got);
                                 if (rc != 0) {
                                     EXPECT_EQ(got.data, nullptr)
                                         << "a failed read keeps no buffer";
                                 }
                                 skorva_file_deinit(&got);
                                 return rc;
                             };
                         }});
    };
    for (skorva_algorithm a : algorithms)
        add(a, hello, "file_" + algorithm_name(a));
    // An empty payload: only the empty digest of SHA-256 is known here.
    const bytes empty_sha256 =
        skorva_test::hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    add(sha256, "", "file_empty");
    // Replaces the image from file_layout, which has no digest for empty contents. The new one is
    // 8 + 1 + 32 = 41 bytes without a contents field, so no cut of this record expects a
    // diagnostic.
    cases.back().image = layout{}.add(le(0, 8), 1).add({2}, 1).add(empty_sha256, 1);
    return cases;
}

std::vector<transfer_case> filetype_cases() {
    std::vector<transfer_case> cases;
    for (skorva_filetype kind : kinds) {
        // The deleter captures the kind because release_payload chooses what to free by it.
        auto ft = std::shared_ptr<skorva_ftype>(new skorva_ftype{}, [kind](skorva_ftype *p) {
            release_payload(kind, p);
            delete p;
        });
        fill_payload(kind, ft.get());
        // Stored with its kind byte; loaded without it, the kind given.
        cases.push_back({"filetype_" + kind_name(kind), filetype_layout(kind),
                         [ft](FILE *f) { return skorva_store_filetype(f, ft.get()); }, nullptr});
        // Shares its name with the store case above. The two do not clash, because one has no load
        // and the other no store, and each suite takes only the cases it can run.
        cases.push_back({"filetype_" + kind_name(kind), payload_layout(kind), nullptr, [kind] {
                             return [kind](FILE *f) {
                                 skorva_ftype got{};
                                 const int rc = skorva_load_filetype(f, kind, &got);
                                 // Checked for every cut: the tag must be set even when the load
                                 // fails.
                                 EXPECT_EQ(got.tag, kind);
                                 release_payload(kind, &got);
                                 return rc;
                             };
                         }});
    }
    return cases;
}

std::vector<transfer_case> node_cases() {
    std::vector<transfer_case> cases;
    for (skorva_filetype kind : kinds) {
        // The node comes from calloc, so ownership moves to a shared_ptr that keeps node_deleter;
        // a plain delete would not match the allocation.
        std::shared_ptr<skorva_node> node(make_node(kind).release(), node_deleter{});
        cases.push_back({"node_" + kind_name(kind), node_layout(kind),
                         [node](FILE *f) { return skorva_store_node(f, node.get()); },
                         [] {
                             // The empty node is made before the call, as a reader's caller does.
                             auto empty = std::make_shared<node_ptr>(empty_node());
                             return [empty](FILE *f) {
                                 const int rc = skorva_load_node(f, empty->get());
                                 // Has to happen inside the call: Load reads the count of live
                                 // blocks right after it, and anything the reader attached to the
                                 // node would still be counted.
                                 empty->reset(); // releases whatever the reader kept
                                 return rc;
                             };
                         }});
    }
    return cases;
}

std::vector<transfer_case> all_cases() {
    std::vector<transfer_case> all;
    for (auto part :
         {integer_cases(), small_record_cases(), file_cases(), filetype_cases(), node_cases()})
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Builds the whole set anew on each call, so the Store and Load suites share no records. The
// filter is a plain function pointer, which limits it to lambdas without captures.
std::vector<transfer_case> with(bool (*keep)(const transfer_case &)) {
    std::vector<transfer_case> kept;
    for (const transfer_case &c : all_cases())
        if (keep(c))
            kept.push_back(c);
    return kept;
}

class Store : public testing::TestWithParam<transfer_case> {};
class Load : public testing::TestWithParam<transfer_case> {};

// The exact text expected on stderr, final newline included. For hello cut after two bytes it
// reports length 2 and expected 5.
std::string diagnostic(std::size_t arrived, uint64_t expected) {
    return "Error reading file:\n    length: " + std::to_string(arrived) +
           "\n    expected: " + std::to_string(expected) + "\n";
}

TEST_P(Store, IntoAStreamThatAcceptsKBytes) {
    const transfer_case &c = GetParam();
    const bytes &full = c.image.data;
    // The bound is inclusive: the last pass accepts the full record and must return the layout's
    // success value.
    for (std::size_t k = 0; k <= full.size(); k++) {
        SCOPED_TRACE("the stream accepts " + std::to_string(k) + " of " +
                     std::to_string(full.size()) + " bytes");
        mem_stream out = mem_stream::writer(k);
        // Opened after the stream and the trace text are made, so that their allocations are not
        // held against the store.
        alloc_window counting;
        EXPECT_EQ(c.store(out.get()), c.image.expected(k));
        EXPECT_EQ(counting.stats().calls, 0u) << "a store allocates nothing";
        EXPECT_EQ(out.written(), bytes(full.begin(), full.begin() + k))
            << "what was accepted stays, and nothing is written after the cut";
    }
    // The record is unchanged by all those attempts.
    mem_stream out = mem_stream::writer();
    EXPECT_EQ(c.store(out.get()), c.image.success);
    EXPECT_EQ(out.written(), full);
}

TEST_P(Load, FromAStreamThatDeliversKBytes) {
    const transfer_case &c = GetParam();
    const bytes &full = c.image.data;
    // The expected result depends only on k, so a stream that ends and one that fails at the same
    // byte must give the same code and the same diagnostic.
    for (at_limit end : {at_limit::eof, at_limit::error}) {
        for (std::size_t k = 0; k <= full.size(); k++) {
            SCOPED_TRACE(std::string("the stream delivers ") + std::to_string(k) + " of " +
                         std::to_string(full.size()) + " bytes, then " +
                         (end == at_limit::eof ? "ends" : "fails"));
            mem_stream in = mem_stream::reader(full, k, end);
            // Makes the fresh record outside the window below; the function it returns does the
            // reading inside it.
            auto load = c.load();
            stderr_capture err;
            int rc;
            skorva_test::alloc_stats stats;
            {
                // The inner scope closes the window before the captured text is fetched and
                // compared, and rc and stats are declared outside it to survive.
                alloc_window w;
                rc = load(in.get());
                stats = w.stats();
            }
            const std::string printed = err.text();
            EXPECT_EQ(rc, c.image.expected(k));
            EXPECT_EQ(stats.live_blocks, 0u) << "blocks left behind";
            const field *cut = c.image.cut_at(k);
            // A cut exactly where the contents start counts too. For hello with MD5, k = 25 must
            // report length 0 and k = 27 length 2, both with 5 expected. At k = 24 the digest is
            // cut and nothing may be printed.
            if (cut != nullptr && cut->diagnostic != no_diagnostic) {
                EXPECT_EQ(printed, diagnostic(k - c.image.start_of(cut), cut->diagnostic));
            } else {
                EXPECT_EQ(printed, "");
            }
            if (cut == nullptr) {
                EXPECT_EQ(in.delivered(), full.size()) << "the whole record, and no more";
            }
        }
    }
}

// A file that reads short from disk: sysfs attributes report a size of a page
// and deliver a few bytes. The buffer goes back, the file is closed.
TEST(FileFromDisk, ThatReadsShortGives1) {
    const char *path = "/sys/devices/system/cpu/online";
    FILE *probe = std::fopen(path, "r");
    if (probe == nullptr)
        GTEST_SKIP() << path << " is not readable here";
    // Takes the size by seeking to the end, then reads what really arrives. The test needs the
    // first to exceed the second.
    std::fseek(probe, 0, SEEK_END);
    const long size = std::ftell(probe);
    std::rewind(probe);
    char buf[64];
    const std::size_t got = std::fread(buf, 1, sizeof buf, probe);
    std::fclose(probe);
    // Also covers a failed ftell: its -1 is not above any byte count, so the test is skipped.
    if (size <= static_cast<long>(got))
        GTEST_SKIP() << path << " reads as long as its size says";

    // Counted after the probe is closed, so that the comparison at the end sees only what
    // skorva_file_init opened.
    const std::size_t fds = skorva_test::open_fd_count();
    skorva_file file{};
    {
        alloc_window w;
        // A short read gives 1, the code file_layout expects for cut contents, and not the -1 of
        // an allocation failure.
        EXPECT_EQ(skorva_file_init(path, &file, sha256), 1);
        EXPECT_EQ(w.stats().live_blocks, 0u);
    }
    // No deinit follows, so the failed call must itself have released the buffer and cleared the
    // pointer.
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(skorva_test::open_fd_count(), fds);
}

std::string case_name(const testing::TestParamInfo<transfer_case> &info) {
    return info.param.name;
}

// An empty std::function converts to false, which leaves out the cases made only for loading. The
// Load suite below filters the opposite way.
INSTANTIATE_TEST_SUITE_P(EveryRecord, Store, testing::ValuesIn(with([](const transfer_case &c) {
                             return static_cast<bool>(c.store);
                         })),
                         case_name);
INSTANTIATE_TEST_SUITE_P(EveryRecord, Load, testing::ValuesIn(with([](const transfer_case &c) {
                             return static_cast<bool>(c.load);
                         })),
                         case_name);

} // namespace
