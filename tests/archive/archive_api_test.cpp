// The archive API: the bytes the writer makes, entries read back as they
// were written, and every way an archive can be refused, each through the
// reader's statuses and texts.
#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "extension.h"
#include "fault.h"
#include "seal.h"

namespace {

using skorva_test::bytes;
using skorva_test::hex;
using skorva_test::temp_dir;

// One file "a" holding "hi" (uid 1, gid 2, time 3, mode 0644, SHA-256), and
// the unsigned seal: made by hand from the record layout, the digests by
// Python's hashlib (golden.hex, which the Python package's tests read too).
const bytes golden = [] {
    FILE *f = fopen(SKORVA_ARCHIVE_FIXTURES "/golden.hex", "r");
    std::string text;
    for (int c; f != nullptr && (c = fgetc(f)) != EOF;)
        if (c != '\n')
            text += (char)c;
    if (f != nullptr)
        fclose(f);
    return hex(text);
}();
constexpr size_t golden_content_at = 70; // "hi"
constexpr size_t golden_name_at = 9;     // "a"
constexpr size_t golden_seal_at = 72;

const char key_one[] = "-----BEGIN PRIVATE KEY-----\n"
                       "MC4CAQAwBQYDK2VwBCIEIJLgerG55oOJ5Ynhj54mtHQbduv/VyERuVT+ZjcBsNQi\n"
                       "-----END PRIVATE KEY-----\n";
const char public_one[] = "-----BEGIN PUBLIC KEY-----\n"
                          "MCowBQYDK2VwAyEAjcGdYURoGkIIQyE3lNDE4sbWqQCW4f4hD3uGbmqQO5M=\n"
                          "-----END PUBLIC KEY-----\n";
const char public_two[] = "-----BEGIN PUBLIC KEY-----\n"
                          "MCowBQYDK2VwAyEAuPqXFpNRfaPgAVQIuissQlgRRP/yJD4SEipykI52Ot4=\n"
                          "-----END PUBLIC KEY-----\n";

struct writer_ptr {
    skorva_writer *w = skorva_writer_new();
    ~writer_ptr() { skorva_writer_free(w); }
    operator skorva_writer *() const { return w; }
};
struct reader_ptr {
    skorva_reader *r = skorva_reader_new();
    ~reader_ptr() { skorva_reader_free(r); }
    operator skorva_reader *() const { return r; }
};
struct entry_ptr {
    skorva_entry *e = skorva_entry_new();
    ~entry_ptr() { skorva_entry_free(e); }
    operator skorva_entry *() const { return e; }
};

int append(void *context, const void *buf, size_t len) {
    auto *out = static_cast<bytes *>(context);
    out->insert(out->end(), (const uint8_t *)buf, (const uint8_t *)buf + len);
    return 0;
}

// Bytes handed out by a read callback, a few at a time (as a pipe would).
struct source {
    const bytes *data;
    size_t at = 0;
};
ptrdiff_t take(void *context, void *buf, size_t len) {
    auto *s = static_cast<source *>(context);
    const size_t n = std::min({len, s->data->size() - s->at, size_t{5}});
    if (n > 0)
        memcpy(buf, s->data->data() + s->at, n);
    s->at += n;
    return (ptrdiff_t)n;
}

void golden_entry(skorva_entry *e) {
    ASSERT_EQ(skorva_entry_set_name(e, "a", 1), SKORVA_OK);
    ASSERT_EQ(skorva_entry_set_owner(e, 1, 2), SKORVA_OK);
    ASSERT_EQ(skorva_entry_set_mtime(e, 3), SKORVA_OK);
}

// The archive of `add` written through write callbacks.
bytes written(const std::function<void(skorva_writer *)> &add,
              const std::function<void(skorva_writer *)> &options = nullptr) {
    bytes out;
    writer_ptr w;
    if (options)
        options(w);
    EXPECT_EQ(skorva_writer_open_callbacks(w, append, &out), SKORVA_OK);
    add(w);
    EXPECT_EQ(skorva_writer_close(w), SKORVA_OK) << skorva_writer_error(w);
    return out;
}

void add_golden(skorva_writer *w) {
    entry_ptr e;
    golden_entry(e);
    EXPECT_EQ(skorva_writer_add(w, e, "hi", 2), SKORVA_OK);
}

// How reading `data` to its end went: the status that ended it, the
// verdict, the error text and the names read.
struct reading {
    skorva_status status;
    skorva_seal_verdict verdict;
    std::string error;
    std::vector<std::string> names;
};
reading read_all(const bytes &data, const char *key = nullptr, bool contents = true) {
    reader_ptr r;
    reading out{};
    if (key != nullptr) {
        EXPECT_EQ(skorva_reader_require_key(r, key, strlen(key)), SKORVA_OK);
    }
    source s{&data};
    out.status = skorva_reader_open_callbacks(r, take, &s);
    const skorva_entry *e = nullptr;
    while (out.status == SKORVA_OK && (out.status = skorva_reader_next(r, &e)) == SKORVA_OK) {
        out.names.push_back(skorva_entry_name(e, nullptr));
        char buf[3];
        size_t got = 0;
        while (contents &&
               (out.status = skorva_reader_read(r, buf, sizeof buf, &got)) == SKORVA_OK &&
               got > 0) {
        }
        if (out.status != SKORVA_OK)
            break;
    }
    out.verdict = skorva_reader_seal(r);
    out.error = skorva_reader_error(r);
    return out;
}

TEST(ArchiveWriter, WritesTheGoldenImageToEveryKindOfOutput) {
    EXPECT_EQ(skorva_test::to_hex(written(add_golden)), skorva_test::to_hex(golden));

    temp_dir dir;
    const std::string path = dir.file("a.skv");
    {
        writer_ptr w;
        ASSERT_EQ(skorva_writer_open_path(w, path.c_str()), SKORVA_OK);
        add_golden(w);
        ASSERT_EQ(skorva_writer_close(w), SKORVA_OK);
    }
    EXPECT_EQ(skorva_test::read_file(path), golden);
    {
        FILE *f = fopen(dir.file("b.skv").c_str(), "wb");
        writer_ptr w;
        ASSERT_EQ(skorva_writer_open_file(w, f), SKORVA_OK);
        add_golden(w);
        ASSERT_EQ(skorva_writer_close(w), SKORVA_OK);
        fclose(f);
    }
    EXPECT_EQ(skorva_test::read_file(dir.file("b.skv")), golden);
    {
        const int fd = open(dir.file("c.skv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        writer_ptr w;
        ASSERT_EQ(skorva_writer_open_fd(w, fd), SKORVA_OK);
        add_golden(w);
        ASSERT_EQ(skorva_writer_close(w), SKORVA_OK);
        close(fd);
    }
    EXPECT_EQ(skorva_test::read_file(dir.file("c.skv")), golden);
    // Nothing but the archives is left in the directory.
    size_t files = 0;
    for ([[maybe_unused]] const auto &f : std::filesystem::directory_iterator(dir.path()))
        files++;
    EXPECT_EQ(files, 3u);
}

TEST(ArchiveWriter, ContentsInPiecesGiveTheSameBytes) {
    const bytes out = written([](skorva_writer *w) {
        entry_ptr e;
        golden_entry(e);
        ASSERT_EQ(skorva_writer_begin(w, e), SKORVA_OK);
        ASSERT_EQ(skorva_writer_write(w, "h", 1), SKORVA_OK);
        ASSERT_EQ(skorva_writer_write(w, "i", 1), SKORVA_OK);
        // Nothing else may be added while a file is open.
        EXPECT_EQ(skorva_writer_add(w, e, "x", 1), SKORVA_E_USAGE);
        ASSERT_EQ(skorva_writer_end(w), SKORVA_OK);
    });
    EXPECT_EQ(out, golden);
}

TEST(ArchiveWriter, AnArchiveNotClosedLeavesThePathAsItWas) {
    temp_dir dir;
    const std::string path = dir.file("a.skv");
    skorva_test::write_file(path, {1, 2, 3});
    {
        writer_ptr w;
        ASSERT_EQ(skorva_writer_open_path(w, path.c_str()), SKORVA_OK);
        add_golden(w);
    }
    EXPECT_EQ(skorva_test::read_file(path), (bytes{1, 2, 3}));
    size_t files = 0;
    for ([[maybe_unused]] const auto &f : std::filesystem::directory_iterator(dir.path()))
        files++;
    EXPECT_EQ(files, 1u); // the temporary is gone
}

TEST(ArchiveWriter, RefusesWrongEntriesAndCallsOutOfOrder) {
    entry_ptr e;
    EXPECT_EQ(skorva_entry_set_name(e, "a\0b", 3), SKORVA_E_USAGE);
    EXPECT_EQ(skorva_entry_set_mode(e, 010000), SKORVA_E_USAGE);
    EXPECT_EQ(skorva_entry_set_mtime(e, -1), SKORVA_E_USAGE);
    EXPECT_EQ(skorva_entry_set_kind(e, (skorva_kind)7), SKORVA_E_USAGE);
    const std::string long_name(65536, 'x');
    EXPECT_EQ(skorva_entry_set_name(e, long_name.data(), long_name.size()), SKORVA_E_USAGE);

    bytes out;
    writer_ptr w;
    EXPECT_EQ(skorva_writer_add(w, e, nullptr, 0), SKORVA_E_USAGE); // not open
    EXPECT_EQ(skorva_writer_set_zstd(w, 23), SKORVA_E_USAGE);
    ASSERT_EQ(skorva_writer_open_callbacks(w, append, &out), SKORVA_OK);
    EXPECT_EQ(skorva_writer_set_digest(w, SKORVA_DIGEST_MD5), SKORVA_E_USAGE); // too late
    ASSERT_EQ(skorva_entry_set_kind(e, SKORVA_KIND_DIR), SKORVA_OK);
    EXPECT_EQ(skorva_writer_add(w, e, "x", 1), SKORVA_E_USAGE); // contents of a directory
}

// Every kind, read back field by field.
TEST(ArchiveReader, ReadsBackEveryKindAsWritten) {
    struct row {
        skorva_kind kind;
        const char *name;
        const char *target;
        uint32_t major, minor;
    };
    const row rows[] = {
        {SKORVA_KIND_DIR, "d", "", 0, 0},           {SKORVA_KIND_FILE, "d/f", "", 0, 0},
        {SKORVA_KIND_HARDLINK, "d/h", "d/f", 0, 0}, {SKORVA_KIND_SYMLINK, "d/s", "../x", 0, 0},
        {SKORVA_KIND_CHAR, "d/c", "", 1, 3},        {SKORVA_KIND_BLOCK, "d/b", "", 8, 1},
        {SKORVA_KIND_FIFO, "d/p", "", 0, 0},
    };
    const std::string contents(3 << 20, 'z'); // more than one piece
    const bytes archive = written([&](skorva_writer *w) {
        for (const row &r : rows) {
            entry_ptr e;
            ASSERT_EQ(skorva_entry_set_kind(e, r.kind), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_name(e, r.name, strlen(r.name)), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_target(e, r.target, strlen(r.target)), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_device(e, r.major, r.minor), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_mode(e, 04755), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_owner(e, 70000, 5), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_mtime(e, 4102444800), SKORVA_OK);
            const bool file = r.kind == SKORVA_KIND_FILE;
            ASSERT_EQ(skorva_writer_add(w, e, contents.data(), file ? contents.size() : 0),
                      SKORVA_OK);
        }
    });
    reader_ptr r;
    source s{&archive};
    ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
    for (const row &want : rows) {
        const skorva_entry *e = nullptr;
        ASSERT_EQ(skorva_reader_next(r, &e), SKORVA_OK) << skorva_reader_error(r);
        SCOPED_TRACE(want.name);
        EXPECT_EQ(skorva_entry_kind(e), want.kind);
        EXPECT_STREQ(skorva_entry_name(e, nullptr), want.name);
        EXPECT_STREQ(skorva_entry_target(e, nullptr), want.target);
        EXPECT_EQ(skorva_entry_dev_major(e), want.major);
        EXPECT_EQ(skorva_entry_dev_minor(e), want.minor);
        EXPECT_EQ(skorva_entry_mode(e), 04755u);
        EXPECT_EQ(skorva_entry_uid(e), 70000u);
        EXPECT_EQ(skorva_entry_gid(e), 5u);
        EXPECT_EQ(skorva_entry_mtime(e), 4102444800);
        if (want.kind == SKORVA_KIND_FILE) {
            EXPECT_EQ(skorva_entry_size(e), contents.size());
            EXPECT_EQ(skorva_entry_digest(e), SKORVA_DIGEST_SHA256);
            std::string got(contents.size() + 10, '\0');
            size_t n = 0, total = 0;
            while (skorva_reader_read(r, got.data() + total, 1 << 16, &n) == SKORVA_OK && n > 0)
                total += n;
            got.resize(total);
            EXPECT_TRUE(got == contents);
        }
    }
    const skorva_entry *e = nullptr;
    EXPECT_EQ(skorva_reader_next(r, &e), SKORVA_END);
    EXPECT_EQ(skorva_reader_seal(r), SKORVA_SEAL_SEALED);
    EXPECT_EQ(skorva_reader_next(r, &e), SKORVA_END); // and stays there
}

// Each way to spoil the golden archive, and what the reader makes of it.
TEST(ArchiveReader, RefusesEachDamageWithItsStatusAndText) {
    const auto with = [](const std::function<void(bytes &)> &change) {
        bytes b = golden;
        change(b);
        return b;
    };
    // The plain end node of an earlier writer in place of the seal.
    bytes plain(golden.begin(), golden.begin() + golden_seal_at);
    const bytes end_node = hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 e0 00 07");
    plain.insert(plain.end(), end_node.begin(), end_node.end());
    struct row {
        const char *what;
        bytes data;
        skorva_status status;
        skorva_seal_verdict verdict;
        const char *text; // in the error
    };
    const row rows[] = {
        {"sound", golden, SKORVA_END, SKORVA_SEAL_SEALED, ""},
        {"content byte", with([](bytes &b) { b[golden_content_at] ^= 1; }), SKORVA_E_DIGEST,
         SKORVA_SEAL_UNREAD, "a: "},
        {"name byte", with([](bytes &b) { b[golden_name_at] = 'b'; }), SKORVA_E_SEAL,
         SKORVA_SEAL_DAMAGED, "the records differ from the archive's seal"},
        {"seal digest", with([](bytes &b) { b[golden_seal_at + 10] ^= 1; }), SKORVA_E_SEAL,
         SKORVA_SEAL_DAMAGED, "differ from the archive's seal"},
        {"seal version", with([](bytes &b) { b[golden_seal_at + 7] = 2; }), SKORVA_E_SEAL,
         SKORVA_SEAL_DAMAGED, "damaged seal"},
        {"data after", with([](bytes &b) { b.push_back(0); }), SKORVA_E_SEAL, SKORVA_SEAL_TRAILING,
         "data after the end node"},
        {"cut in contents", bytes(golden.begin(), golden.begin() + 71), SKORVA_E_TRUNCATED,
         SKORVA_SEAL_UNREAD, "truncated archive: cut inside a record at the first entry"},
        {"no end", bytes(golden.begin(), golden.begin() + golden_seal_at), SKORVA_E_TRUNCATED,
         SKORVA_SEAL_UNREAD, "truncated archive: no end node"},
        {"kind byte", with([](bytes &b) { b[28] = 9; }), SKORVA_E_FORMAT, SKORVA_SEAL_UNREAD,
         "damaged record at the first entry"},
        {"signature", with([](bytes &b) { b[1] = 'S'; }), SKORVA_E_FORMAT, SKORVA_SEAL_UNREAD,
         "missing signature: not a skorva archive"},
        {"empty", bytes{}, SKORVA_E_FORMAT, SKORVA_SEAL_UNREAD,
         "missing signature: shorter than the signature"},
        {"plain end", plain, SKORVA_END, SKORVA_SEAL_UNSEALED, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const reading got = read_all(r.data);
        EXPECT_EQ(got.status, r.status) << got.error;
        EXPECT_EQ(got.verdict, r.verdict);
        EXPECT_NE(got.error.find(r.text), std::string::npos) << got.error;
        if (r.status == SKORVA_END) {
            EXPECT_EQ(got.error, "");
        }
    }
}

TEST(ArchiveReader, ADigestThatDiffersIsGivenOnceAndReadingGoesOn) {
    bytes two = written([](skorva_writer *w) {
        add_golden(w);
        entry_ptr e;
        ASSERT_EQ(skorva_entry_set_name(e, "b", 1), SKORVA_OK);
        ASSERT_EQ(skorva_writer_add(w, e, "yo", 2), SKORVA_OK);
    });
    two[golden_content_at] ^= 1;
    // The program reads nothing: next() checks what it left.
    reader_ptr r;
    source s{&two};
    ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
    const skorva_entry *e = nullptr;
    ASSERT_EQ(skorva_reader_next(r, &e), SKORVA_OK);
    EXPECT_EQ(skorva_reader_next(r, &e), SKORVA_E_DIGEST);
    EXPECT_STREQ(skorva_reader_error(r), "a: damaged entry: contents differ from their digest");
    ASSERT_EQ(skorva_reader_next(r, &e), SKORVA_OK);
    EXPECT_STREQ(skorva_entry_name(e, nullptr), "b");
    EXPECT_EQ(skorva_reader_next(r, &e), SKORVA_END);
    // verify tells the damage at the end, after reading everything.
    reader_ptr v;
    source t{&two};
    ASSERT_EQ(skorva_reader_open_callbacks(v, take, &t), SKORVA_OK);
    EXPECT_EQ(skorva_reader_verify(v), SKORVA_E_DIGEST);
    EXPECT_EQ(skorva_reader_seal(v), SKORVA_SEAL_SEALED);
}

TEST(ArchiveReader, HeadsOnlySeeksOverContentsAndStillChecksTheSeal) {
    temp_dir dir;
    bytes damaged = golden;
    damaged[golden_content_at] ^= 1; // contents are not read: not seen
    skorva_test::write_file(dir.file("a.skv"), damaged);
    reader_ptr r;
    ASSERT_EQ(skorva_reader_set_heads_only(r, 1), SKORVA_OK);
    ASSERT_EQ(skorva_reader_open_path(r, dir.file("a.skv").c_str()), SKORVA_OK);
    const skorva_entry *e = nullptr;
    ASSERT_EQ(skorva_reader_next(r, &e), SKORVA_OK);
    char buf[4];
    size_t got = 0;
    EXPECT_EQ(skorva_reader_read(r, buf, sizeof buf, &got), SKORVA_E_USAGE);
    EXPECT_EQ(skorva_reader_next(r, &e), SKORVA_END);
    EXPECT_EQ(skorva_reader_seal(r), SKORVA_SEAL_SEALED);
}

TEST(ArchiveReader, OpensPathsDescriptorsAndFiles) {
    temp_dir dir;
    const std::string path = dir.file("a.skv");
    skorva_test::write_file(path, golden);
    const auto ends_sealed = [](skorva_reader *r) {
        const skorva_entry *e = nullptr;
        EXPECT_EQ(skorva_reader_next(r, &e), SKORVA_OK);
        EXPECT_EQ(skorva_reader_next(r, &e), SKORVA_END) << skorva_reader_error(r);
        EXPECT_EQ(skorva_reader_seal(r), SKORVA_SEAL_SEALED);
    };
    {
        reader_ptr r;
        ASSERT_EQ(skorva_reader_open_path(r, path.c_str()), SKORVA_OK);
        ends_sealed(r);
        EXPECT_EQ(skorva_reader_open_path(r, path.c_str()), SKORVA_E_USAGE); // one archive
    }
    {
        const int fd = open(path.c_str(), O_RDONLY);
        reader_ptr r;
        ASSERT_EQ(skorva_reader_open_fd(r, fd), SKORVA_OK);
        ends_sealed(r);
        close(fd);
    }
    {
        // A FILE that has buffered the first bytes already.
        FILE *f = fopen(path.c_str(), "rb");
        ungetc(fgetc(f), f);
        reader_ptr r;
        ASSERT_EQ(skorva_reader_open_file(r, f), SKORVA_OK);
        ends_sealed(r);
        fclose(f);
    }
    reader_ptr missing;
    EXPECT_EQ(skorva_reader_open_path(missing, dir.file("none").c_str()), SKORVA_E_SYSTEM);
    EXPECT_EQ(skorva_reader_errno(missing), ENOENT);
    reader_ptr directory;
    EXPECT_EQ(skorva_reader_open_path(directory, dir.path().c_str()), SKORVA_E_USAGE);
    EXPECT_NE(std::string(skorva_reader_error(directory)).find("is a directory"),
              std::string::npos);
}

TEST(ArchiveReader, ReadsWhatItWroteCompressed) {
    const auto options = [](skorva_writer *w) {
        ASSERT_EQ(skorva_writer_set_zstd(w, 19), SKORVA_OK);
        ASSERT_EQ(skorva_writer_set_jobs(w, 2), SKORVA_OK);
    };
    const bytes compressed = written(add_golden, options);
    ASSERT_GE(compressed.size(), 4u);
    // The first frame's index: a skippable frame of magic 0x184D2A5A.
    EXPECT_EQ(skorva_test::to_hex(bytes(compressed.begin(), compressed.begin() + 4)),
              "5a 2a 4d 18");
    // A skippable frame before it is passed over.
    bytes skippable = hex("50 2a 4d 18 03 00 00 00 01 02 03");
    skippable.insert(skippable.end(), compressed.begin(), compressed.end());
    for (const bytes *data : {&compressed, (const bytes *)&skippable}) {
        const reading got = read_all(*data);
        EXPECT_EQ(got.status, SKORVA_END) << got.error;
        EXPECT_EQ(got.names, std::vector<std::string>{"a"});
        EXPECT_EQ(got.verdict, SKORVA_SEAL_SEALED);
    }
}

#ifdef SKORVA_TEST_SIGNING
TEST(ArchiveReader, AKeyRequiredMustHaveSignedTheArchive) {
    const auto signing = [](skorva_writer *w) {
        ASSERT_EQ(skorva_writer_set_key(w, key_one, strlen(key_one)), SKORVA_OK);
    };
    const bytes signed_archive = written(add_golden, signing);
    bytes plain(golden.begin(), golden.begin() + golden_seal_at);
    const bytes end_node = hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 e0 00 07");
    plain.insert(plain.end(), end_node.begin(), end_node.end());
    struct row {
        const char *what;
        const bytes *data;
        const char *key;
        skorva_status status;
        const char *text;
    };
    const row rows[] = {
        {"its key", &signed_archive, public_one, SKORVA_END, ""},
        {"its private key", &signed_archive, key_one, SKORVA_END, ""},
        {"no key required", &signed_archive, nullptr, SKORVA_END, ""},
        {"another key", &signed_archive, public_two, SKORVA_E_SEAL,
         "the archive is signed by another key"},
        {"sealed, not signed", &golden, public_one, SKORVA_E_SEAL, "the archive is not signed"},
        {"plain end", &plain, public_one, SKORVA_E_SEAL, "the archive is not signed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const reading got = read_all(*r.data, r.key);
        EXPECT_EQ(got.status, r.status) << got.error;
        EXPECT_NE(got.error.find(r.text), std::string::npos) << got.error;
    }
    // The signer is named, and a signature byte flipped is damage.
    reader_ptr r;
    source s{&signed_archive};
    ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
    EXPECT_EQ(skorva_reader_verify(r), SKORVA_END);
    EXPECT_EQ(skorva_reader_seal(r), SKORVA_SEAL_SIGNED);
    uint8_t key[32];
    ASSERT_EQ(skorva_reader_signer(r, key), SKORVA_OK);
    EXPECT_EQ(skorva_test::to_hex(bytes(key, key + 4)), "8d c1 9d 61");
    bytes forged = signed_archive;
    forged[forged.size() - 4] ^= 1; // in the signature, the last field of the seal's name
    const reading got = read_all(forged);
    EXPECT_EQ(got.status, SKORVA_E_SEAL);
    EXPECT_EQ(got.verdict, SKORVA_SEAL_DAMAGED);

    writer_ptr w;
    EXPECT_EQ(skorva_writer_set_key(w, public_one, strlen(public_one)), SKORVA_E_FORMAT);
    EXPECT_STREQ(skorva_writer_error(w), "a public key: signing needs the private key");
}

// A signed archive of a directory, a file, a link and a second file, its
// files' contents proven by `digest`.
bytes signed_with(skorva_digest_kind digest) {
    return written(
        [](skorva_writer *w) {
            entry_ptr e;
            ASSERT_EQ(skorva_entry_set_kind(e, SKORVA_KIND_DIR), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_name(e, "d", 1), SKORVA_OK);
            ASSERT_EQ(skorva_writer_add(w, e, nullptr, 0), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_kind(e, SKORVA_KIND_FILE), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_name(e, "d/f", 3), SKORVA_OK);
            ASSERT_EQ(skorva_writer_add(w, e, "hello", 5), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_kind(e, SKORVA_KIND_SYMLINK), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_name(e, "d/l", 3), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_target(e, "f", 1), SKORVA_OK);
            ASSERT_EQ(skorva_writer_add(w, e, nullptr, 0), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_kind(e, SKORVA_KIND_FILE), SKORVA_OK);
            ASSERT_EQ(skorva_entry_set_name(e, "d/g", 3), SKORVA_OK);
            ASSERT_EQ(skorva_writer_add(w, e, "x", 1), SKORVA_OK);
        },
        [digest](skorva_writer *w) {
            ASSERT_EQ(skorva_writer_set_digest(w, digest), SKORVA_OK);
            ASSERT_EQ(skorva_writer_set_key(w, key_one, strlen(key_one)), SKORVA_OK);
        });
}

// Each status of reading `data` to its end under `key` (the entry's name
// after SKORVA_OK, the error text after a failure), and the verdict.
std::vector<std::string> statuses(const bytes &data, const char *key) {
    reader_ptr r;
    EXPECT_EQ(skorva_reader_require_key(r, key, strlen(key)), SKORVA_OK);
    source s{&data};
    EXPECT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
    std::vector<std::string> out;
    const skorva_entry *e = nullptr;
    skorva_status status;
    while ((status = skorva_reader_next(r, &e)) == SKORVA_OK || status == SKORVA_E_REFUSED) {
        if (status == SKORVA_OK) {
            EXPECT_NE(e, nullptr);
            out.push_back(skorva_entry_name(e, nullptr));
        } else {
            EXPECT_EQ(e, nullptr);
            out.push_back(std::string("refused ") + skorva_reader_error(r));
        }
    }
    out.push_back(std::string(skorva_status_text(status)) + ", verdict " +
                  std::to_string(skorva_reader_seal(r)));
    return out;
}

TEST(ArchiveReader, AKeyRequiredRefusesEachFileItsSignatureCannotProve) {
    const std::vector<std::string> proven = {"d", "d/f", "d/l", "d/g",
                                             "end of the archive, verdict 3"};
    EXPECT_EQ(statuses(signed_with(SKORVA_DIGEST_SHA256), public_one), proven);
    const std::vector<std::string> refused = {
        "d", "refused d/f: the signature does not cover its contents", "d/l",
        "refused d/g: the signature does not cover its contents", "end of the archive, verdict 3"};
    for (const skorva_digest_kind digest :
         {SKORVA_DIGEST_MD5, SKORVA_DIGEST_SHA1, SKORVA_DIGEST_NONE}) {
        SCOPED_TRACE(digest);
        const bytes archive = signed_with(digest);
        EXPECT_EQ(statuses(archive, public_one), refused);
        // Without a key the same archive is read whole.
        const reading got = read_all(archive);
        EXPECT_EQ(got.status, SKORVA_END) << got.error;
        EXPECT_EQ(got.names, (std::vector<std::string>{"d", "d/f", "d/l", "d/g"}));
    }

    // verify reads on and gives the first; extract leaves out those two only.
    const bytes md5 = signed_with(SKORVA_DIGEST_MD5);
    {
        reader_ptr r;
        ASSERT_EQ(skorva_reader_require_key(r, public_one, strlen(public_one)), SKORVA_OK);
        source s{&md5};
        ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
        EXPECT_EQ(skorva_reader_verify(r), SKORVA_E_REFUSED);
        EXPECT_STREQ(skorva_reader_error(r), "d/f: the signature does not cover its contents");
        EXPECT_EQ(skorva_reader_seal(r), SKORVA_SEAL_SIGNED);
    }
    temp_dir dir;
    reader_ptr r;
    ASSERT_EQ(skorva_reader_require_key(r, public_one, strlen(public_one)), SKORVA_OK);
    source s{&md5};
    ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
    EXPECT_EQ(skorva_reader_extract(r, dir.path().c_str(), 0), SKORVA_E_REFUSED);
    EXPECT_STREQ(skorva_reader_error(r), "d/f: the signature does not cover its contents");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "d"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "d/l"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "d/f"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "d/g"));
}

TEST(ArchiveReader, AKeyIsReadFromItsFile) {
    temp_dir dir;
    const std::string path = dir.file("public.pem");
    skorva_test::write_file(path, bytes(public_one, public_one + strlen(public_one)));
    const bytes archive = signed_with(SKORVA_DIGEST_SHA256);
    reader_ptr r;
    ASSERT_EQ(skorva_reader_require_key_file(r, path.c_str()), SKORVA_OK) << skorva_reader_error(r);
    source s{&archive};
    ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
    EXPECT_EQ(skorva_reader_verify(r), SKORVA_END) << skorva_reader_error(r);

    // A file larger than any key, and one that is not there.
    const std::string large = dir.file("large.pem");
    skorva_test::write_file(large, bytes(size_t{64} << 10 | 1, 'A'));
    reader_ptr big;
    EXPECT_EQ(skorva_reader_require_key_file(big, large.c_str()), SKORVA_E_SYSTEM);
    EXPECT_EQ(skorva_reader_errno(big), EFBIG);
    reader_ptr none;
    EXPECT_EQ(skorva_reader_require_key_file(none, dir.file("none").c_str()), SKORVA_E_SYSTEM);
    EXPECT_EQ(std::string(skorva_reader_error(none)).rfind(dir.file("none") + ": ", 0), 0u);
}
#else
TEST(ArchiveReader, ThisBuildCannotSign) {
    writer_ptr w;
    EXPECT_EQ(skorva_writer_set_key(w, key_one, strlen(key_one)), SKORVA_E_UNSUPPORTED);
    reader_ptr r;
    EXPECT_EQ(skorva_reader_require_key(r, public_one, strlen(public_one)), SKORVA_E_UNSUPPORTED);
}
#endif

// Entries from memory with their extension data ----------------------------------

// Everything an entry read from an archive shows, as one line.
std::string described(const skorva_entry *e) {
    size_t len = 0;
    std::string out = skorva_entry_name(e, nullptr);
    out += " " + std::to_string(skorva_entry_uid(e)) + ":" + std::to_string(skorva_entry_gid(e));
    const char *u = skorva_entry_uname(e, &len);
    out += " u=" + (u != nullptr ? std::string(u, len) : std::string("-"));
    const char *g = skorva_entry_gname(e, &len);
    out += " g=" + (g != nullptr ? std::string(g, len) : std::string("-"));
    out += " t=" + std::to_string(skorva_entry_mtime(e)) + "." +
           std::to_string(skorva_entry_mtime_nsec(e));
    for (size_t i = 0; i < skorva_entry_xattr_count(e); i++) {
        const void *value = nullptr;
        const char *name = skorva_entry_xattr(e, i, &value, &len);
        out += std::string(" ") + name + "=" + std::string(static_cast<const char *>(value), len);
    }
    return out;
}

// A directory and two files of one owner: the names are bound once, with the
// first entry that gives them, and hold for the entries after it. With
// `big`, the last file has an attribute longer than one record holds (more
// than a file system may take).
bytes written_with_extension_data(bool big) {
    return written([big](skorva_writer *w) {
        entry_ptr d;
        ASSERT_EQ(skorva_entry_set_kind(d, SKORVA_KIND_DIR), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_name(d, "d", 1), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_mode(d, 0755), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_owner(d, 1000, 100), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_uname(d, "alice", 5), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_gname(d, "staff", 5), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_mtime(d, 1700000000), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_mtime_nsec(d, 1), SKORVA_OK);
        ASSERT_EQ(skorva_writer_add(w, d, nullptr, 0), SKORVA_OK) << skorva_writer_error(w);
        entry_ptr f;
        ASSERT_EQ(skorva_entry_set_name(f, "d/f", 3), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_owner(f, 1000, 100), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_uname(f, "alice", 5), SKORVA_OK); // bound already: no node
        ASSERT_EQ(skorva_entry_set_mtime(f, 1700000001), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_mtime_nsec(f, 999999999), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_xattr(f, "user.b", "old", 3), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_xattr(f, "user.a", "1", 1), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_xattr(f, "user.b", "2", 1), SKORVA_OK); // replaces
        ASSERT_EQ(skorva_writer_add(w, f, "hello", 5), SKORVA_OK) << skorva_writer_error(w);
        entry_ptr g;
        ASSERT_EQ(skorva_entry_set_name(g, "d/g", 3), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_owner(g, 1000, 100), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_mtime(g, 1700000002), SKORVA_OK);
        if (big) {
            ASSERT_EQ(skorva_entry_set_xattr(g, "user.big", std::string(70000, 'v').data(), 70000),
                      SKORVA_OK);
        }
        ASSERT_EQ(skorva_writer_begin(w, g), SKORVA_OK);
        ASSERT_EQ(skorva_writer_write(w, "in pieces", 9), SKORVA_OK);
        ASSERT_EQ(skorva_writer_end(w), SKORVA_OK) << skorva_writer_error(w);
    });
}

TEST(ArchiveFromMemory, EntriesCarryNanosecondsAttributesAndNames) {
    const bytes archive = written_with_extension_data(true);
    source s{&archive};
    reader_ptr r;
    ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
    std::vector<std::string> got;
    const skorva_entry *e = nullptr;
    skorva_status status;
    while ((status = skorva_reader_next(r, &e)) == SKORVA_OK) {
        std::string line = described(e);
        if (line.size() > 120)
            line = line.substr(0, 60) + "...(" + std::to_string(line.size()) + ")";
        got.push_back(line);
    }
    ASSERT_EQ(status, SKORVA_END) << skorva_reader_error(r);
    EXPECT_EQ(skorva_reader_seal(r), SKORVA_SEAL_SEALED);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "d 1000:100 u=alice g=staff t=1700000000.1",
                       "d/f 1000:100 u=alice g=staff t=1700000001.999999999 user.a=1 user.b=2",
                       "d/g 1000:100 u=alice g=staff t=1700000002.0 user.big=vvvvvvv...(70053)",
                   }));
    // Each id's binding is in the archive once, with the first entry.
    const std::string text(archive.begin(), archive.end());
    size_t bindings = 0;
    for (size_t at = 0; (at = text.find("alice", at)) != std::string::npos; at++)
        bindings++;
    EXPECT_EQ(bindings, 1u);
}

// An archive copied entry by entry through a reader and a writer is the same
// bytes: every entry keeps its nanoseconds, attributes and names.
TEST(ArchiveFromMemory, AnArchiveCopiedEntryByEntryIsTheSameBytes) {
    const bytes archive = written_with_extension_data(true);
    const bytes copy = written([&](skorva_writer *w) {
        source s{&archive};
        reader_ptr r;
        ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
        const skorva_entry *e = nullptr;
        while (skorva_reader_next(r, &e) == SKORVA_OK) {
            std::string data;
            char buf[4096];
            size_t got = 0;
            while (skorva_reader_read(r, buf, sizeof buf, &got) == SKORVA_OK && got > 0)
                data.append(buf, got);
            ASSERT_EQ(skorva_writer_add(w, e, data.data(), data.size()), SKORVA_OK)
                << skorva_writer_error(w);
        }
    });
    EXPECT_EQ(copy, archive);
}

// Extracted, the times and attributes are those of the entries, as stat and
// getfattr see them.
TEST(ArchiveFromMemory, ExtractionRestoresTheTimeToTheNanosecondAndTheAttributes) {
    const bytes archive = written_with_extension_data(false);
    temp_dir dir;
    source s{&archive};
    reader_ptr r;
    ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
    ASSERT_EQ(skorva_reader_extract(r, dir.path().c_str(), 0), SKORVA_END)
        << skorva_reader_error(r);
    struct stat st;
    ASSERT_EQ(stat(dir.file("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000001);
    EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
    ASSERT_EQ(stat(dir.file("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 1);
    const std::string command =
        "getfattr --absolute-names -d -m '^user\\.' -e text " + dir.file("d/f") + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("user.a=\"1\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("user.b=\"2\"\n"), std::string::npos) << out;
}

TEST(ArchiveFromMemory, SettersRefuseWhatAnArchiveCannotHold) {
    entry_ptr e;
    const std::string long_name(256, 'n');
    const struct {
        const char *what;
        skorva_status got;
    } cases[] = {
        {"nanoseconds of a whole second", skorva_entry_set_mtime_nsec(e, 1000000000)},
        {"an empty owner name", skorva_entry_set_uname(e, "x", 0)},
        {"an owner name with a slash", skorva_entry_set_uname(e, "a/b", 3)},
        {"an owner name with a NUL", skorva_entry_set_uname(e, "a\0b", 3)},
        {"a group name of 256 bytes", skorva_entry_set_gname(e, long_name.data(), 256)},
        {"an attribute without a name", skorva_entry_set_xattr(e, "", "v", 1)},
        {"an attribute name of 256 bytes", skorva_entry_set_xattr(e, long_name.c_str(), "v", 1)},
        {"an attribute value of no bytes", skorva_entry_set_xattr(e, "user.x", nullptr, 1)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, SKORVA_E_USAGE) << c.what;
    EXPECT_EQ(skorva_entry_set_mtime_nsec(e, 999999999), SKORVA_OK);
    EXPECT_EQ(skorva_entry_set_gname(e, long_name.data(), 255), SKORVA_OK);
    EXPECT_EQ(skorva_entry_set_uname(e, nullptr, 0), SKORVA_OK); // none
    EXPECT_EQ(skorva_entry_set_xattr(e, "user.empty", nullptr, 0), SKORVA_OK);
}

// An id bound to one name cannot be given another, and a hard link has no
// metadata of its own: such an entry is refused before anything of it is
// written, and the archive goes on sound.
TEST(ArchiveFromMemory, AnEntryThatCannotBeStoredWholeIsRefusedAndTheArchiveGoesOn) {
    const bytes archive = written([](skorva_writer *w) {
        entry_ptr a;
        ASSERT_EQ(skorva_entry_set_name(a, "a", 1), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_owner(a, 5, 6), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_uname(a, "first", 5), SKORVA_OK);
        ASSERT_EQ(skorva_writer_add(w, a, "x", 1), SKORVA_OK);
        entry_ptr b;
        ASSERT_EQ(skorva_entry_set_name(b, "b", 1), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_owner(b, 5, 6), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_uname(b, "other", 5), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_gname(b, "group", 5), SKORVA_OK);
        EXPECT_EQ(skorva_writer_add(w, b, "y", 1), SKORVA_E_USAGE);
        EXPECT_NE(std::string(skorva_writer_error(w)).find("bound to another name"),
                  std::string::npos);
        entry_ptr h;
        ASSERT_EQ(skorva_entry_set_kind(h, SKORVA_KIND_HARDLINK), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_name(h, "h", 1), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_target(h, "a", 1), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_mtime_nsec(h, 7), SKORVA_OK);
        EXPECT_EQ(skorva_writer_add(w, h, nullptr, 0), SKORVA_E_USAGE);
        ASSERT_EQ(skorva_entry_set_mtime_nsec(h, 0), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_uname(h, "first", 5), SKORVA_OK); // as a reader gives it
        EXPECT_EQ(skorva_writer_add(w, h, nullptr, 0), SKORVA_OK) << skorva_writer_error(w);
    });
    const reading got = read_all(archive);
    EXPECT_EQ(got.status, SKORVA_END) << got.error;
    EXPECT_EQ(got.names, (std::vector<std::string>{"a", "h"}));
    const std::string text(archive.begin(), archive.end());
    EXPECT_EQ(text.find("group"), std::string::npos); // nothing of b was written
}

// Entries from disk ------------------------------------------------------------

class ArchiveFromDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir.path() / "root";
        std::filesystem::create_directories(root / "t/d");
        skorva_test::write_file((root / "t/f").string(), {'x', 'y'});
        skorva_test::write_file((root / "t/d/g").string(), {});
        std::filesystem::create_symlink("f", root / "t/l");
        std::filesystem::create_hard_link(root / "t/f", root / "t/h");
        std::filesystem::create_directories(dir.path() / "outside");
        skorva_test::write_file((dir.path() / "outside/secret").string(), {'s'});
    }
    // The names of the archive of `add`.
    std::vector<std::string> names(const std::function<void(skorva_writer *)> &add) {
        const reading got = read_all(written(add));
        EXPECT_EQ(got.status, SKORVA_END) << got.error;
        return got.names;
    }
    temp_dir dir;
    std::filesystem::path root;
};

TEST_F(ArchiveFromDisk, ATreeIsWalkedInNameOrderWithItsHardLinks) {
    const std::string r = root.string();
    EXPECT_EQ(names([&](skorva_writer *w) {
                  EXPECT_EQ(skorva_writer_add_tree(w, r.c_str(), "./t/"), SKORVA_OK)
                      << skorva_writer_error(w);
              }),
              (std::vector<std::string>{"t", "t/d", "t/d/g", "t/f", "t/h", "t/l"}));
    // The directory itself: its entries at the top.
    EXPECT_EQ(names([&](skorva_writer *w) {
                  EXPECT_EQ(skorva_writer_add_tree(w, (r + "/t").c_str(), "."), SKORVA_OK);
              }),
              (std::vector<std::string>{"d", "d/g", "f", "h", "l"}));
    const bytes archive = written([&](skorva_writer *w) {
        EXPECT_EQ(skorva_writer_add_path(w, r.c_str(), "t/f"), SKORVA_OK);
        EXPECT_EQ(skorva_writer_add_path(w, r.c_str(), "t/h"), SKORVA_OK);
        EXPECT_EQ(skorva_writer_add_path(w, r.c_str(), "t/l"), SKORVA_OK);
    });
    source s{&archive};
    // After the bytes its reading thread takes from, so that it ends first.
    reader_ptr rd;
    ASSERT_EQ(skorva_reader_open_callbacks(rd, take, &s), SKORVA_OK);
    const skorva_entry *e = nullptr;
    ASSERT_EQ(skorva_reader_next(rd, &e), SKORVA_OK);
    EXPECT_EQ(skorva_entry_size(e), 2u);
    ASSERT_EQ(skorva_reader_next(rd, &e), SKORVA_OK);
    EXPECT_EQ(skorva_entry_kind(e), SKORVA_KIND_HARDLINK);
    EXPECT_STREQ(skorva_entry_target(e, nullptr), "t/f");
    ASSERT_EQ(skorva_reader_next(rd, &e), SKORVA_OK);
    EXPECT_EQ(skorva_entry_kind(e), SKORVA_KIND_SYMLINK);
    EXPECT_STREQ(skorva_entry_target(e, nullptr), "f");
}

// A tree is walked on the writer's jobs threads, and a big file is written at
// its place where the archive can seek (read once) and held or read twice
// where it cannot: the bytes are the same for every number of jobs and every
// kind of output, plain and compressed.
TEST_F(ArchiveFromDisk, ATreeIsTheSameBytesForEveryJobsAndEveryOutput) {
    bytes big(uint64_t{17} << 20); // above the size streamed in place
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 2654435761u >> 13);
    skorva_test::write_file((root / "t/big").string(), big);
    for (int i = 0; i < 40; i++)
        skorva_test::write_file((root / ("t/d/s" + std::to_string(i))).string(),
                                bytes((size_t)i * 3000, (uint8_t)i));
    const std::string r = root.string();
    // Entries from memory between trees go in order, after every file of the
    // tree before them is written in place.
    const auto add = [&](skorva_writer *w) {
        EXPECT_EQ(skorva_writer_add_tree(w, r.c_str(), "t"), SKORVA_OK) << skorva_writer_error(w);
        entry_ptr m;
        ASSERT_EQ(skorva_entry_set_name(m, "m", 1), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_mtime_nsec(m, 5), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_xattr(m, "user.k", "v", 1), SKORVA_OK);
        EXPECT_EQ(skorva_writer_add(w, m, "memory", 6), SKORVA_OK) << skorva_writer_error(w);
        EXPECT_EQ(skorva_writer_add_tree(w, r.c_str(), "t/d"), SKORVA_OK) << skorva_writer_error(w);
    };
    const auto with = [](unsigned jobs, int level) {
        return [=](skorva_writer *w) {
            ASSERT_EQ(skorva_writer_set_jobs(w, jobs), SKORVA_OK);
            ASSERT_EQ(skorva_writer_set_zstd(w, level), SKORVA_OK);
        };
    };
    for (const int level : {0, 3}) {
        const bytes want = written(add, with(1, level));
        EXPECT_EQ(read_all(want).status, SKORVA_END);
        for (const unsigned jobs : {0u, 1u, 4u}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", level " + std::to_string(level));
            EXPECT_EQ(written(add, with(jobs, level)), want) << "through callbacks";
            const std::string path = dir.file("by-path.skv");
            {
                writer_ptr w;
                with(jobs, level)(w);
                ASSERT_EQ(skorva_writer_open_path(w, path.c_str()), SKORVA_OK);
                add(w);
                ASSERT_EQ(skorva_writer_close(w), SKORVA_OK) << skorva_writer_error(w);
            }
            EXPECT_EQ(skorva_test::read_file(path), want) << "to a path";
            const std::string by_fd = dir.file("by-fd.skv");
            {
                const int fd = open(by_fd.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                writer_ptr w;
                with(jobs, level)(w);
                ASSERT_EQ(skorva_writer_open_fd(w, fd), SKORVA_OK);
                add(w);
                ASSERT_EQ(skorva_writer_close(w), SKORVA_OK) << skorva_writer_error(w);
                close(fd);
            }
            EXPECT_EQ(skorva_test::read_file(by_fd), want) << "to a descriptor";
        }
    }
}

// An archive that refuses bytes while a tree is written on the jobs threads:
// the call fails with the system's errno, every thread ends, and the writer
// takes nothing more.
TEST_F(ArchiveFromDisk, AWriteThatFailsDuringATreeFailsTheCallAndTheWriter) {
    for (int i = 0; i < 200; i++) // more than the stream holds before it writes
        skorva_test::write_file((root / ("t/d/s" + std::to_string(i))).string(),
                                bytes(40000, (uint8_t)i));
    struct budget {
        size_t left;
    } room{64 << 10};
    const auto refusing = [](void *context, const void *, size_t len) {
        auto *b = static_cast<budget *>(context);
        if (len > b->left) {
            errno = ENOSPC;
            return -1;
        }
        b->left -= len;
        return 0;
    };
    const std::string r = root.string();
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        room.left = 64 << 10;
        writer_ptr w;
        ASSERT_EQ(skorva_writer_set_jobs(w, jobs), SKORVA_OK);
        ASSERT_EQ(skorva_writer_open_callbacks(w, refusing, &room), SKORVA_OK);
        EXPECT_EQ(skorva_writer_add_tree(w, r.c_str(), "t"), SKORVA_E_SYSTEM);
        EXPECT_EQ(skorva_writer_errno(w), ENOSPC);
        EXPECT_EQ(skorva_writer_add_path(w, r.c_str(), "t/f"), SKORVA_E_USAGE);
        EXPECT_EQ(skorva_writer_close(w), SKORVA_E_USAGE);
    }
}

// A link on the way is never followed: a neighbour who made `t/d` a link to a
// directory of theirs gets nothing of it archived.
TEST_F(ArchiveFromDisk, NeverFollowsALinkOnTheWay) {
    std::filesystem::remove_all(root / "t/d");
    std::filesystem::create_directory_symlink(dir.path() / "outside", root / "t/d");
    const std::string r = root.string();
    bytes archive;
    writer_ptr w;
    ASSERT_EQ(skorva_writer_open_callbacks(w, append, &archive), SKORVA_OK);
    EXPECT_EQ(skorva_writer_add_path(w, r.c_str(), "t/d/secret"), SKORVA_E_REFUSED);
    EXPECT_EQ(skorva_writer_add_path(w, r.c_str(), "../outside/secret"), SKORVA_E_USAGE);
    EXPECT_EQ(skorva_writer_add_tree(w, r.c_str(), "t"), SKORVA_OK);
    ASSERT_EQ(skorva_writer_close(w), SKORVA_OK);
    const reading got = read_all(archive);
    EXPECT_EQ(got.names, (std::vector<std::string>{"t", "t/d", "t/f", "t/h", "t/l"}));
}

TEST_F(ArchiveFromDisk, TheArchiveIsNotAddedToItselfAndRefusalsLeaveTheRest) {
    const std::string path = (root / "t/self.skv").string();
    if (geteuid() != 0) // root reads any file whatever its mode
        chmod((root / "t/d/g").c_str(), 0);
    writer_ptr w;
    ASSERT_EQ(skorva_writer_open_path(w, path.c_str()), SKORVA_OK);
    const skorva_status added = skorva_writer_add_tree(w, root.c_str(), "t");
    EXPECT_EQ(added, geteuid() != 0 ? SKORVA_E_REFUSED : SKORVA_OK) << skorva_writer_error(w);
    ASSERT_EQ(skorva_writer_close(w), SKORVA_OK);
    reader_ptr r;
    ASSERT_EQ(skorva_reader_open_path(r, path.c_str()), SKORVA_OK);
    std::vector<std::string> got;
    const skorva_entry *e = nullptr;
    while (skorva_reader_next(r, &e) == SKORVA_OK)
        got.push_back(skorva_entry_name(e, nullptr));
    const std::vector<std::string> want =
        geteuid() != 0 ? std::vector<std::string>{"t", "t/d", "t/f", "t/h", "t/l"}
                       : std::vector<std::string>{"t", "t/d", "t/d/g", "t/f", "t/h", "t/l"};
    EXPECT_EQ(got, want);
}

} // namespace

namespace {

// Extraction from a reader: everything in place once the end is accepted,
// nothing at all when it is not.
TEST(ArchiveExtract, PutsEntriesInPlaceOnlyOnceTheSealIsAccepted) {
    const bytes archive = written([](skorva_writer *w) {
        entry_ptr d;
        ASSERT_EQ(skorva_entry_set_kind(d, SKORVA_KIND_DIR), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_name(d, "d", 1), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_mode(d, 0750), SKORVA_OK);
        ASSERT_EQ(skorva_writer_add(w, d, nullptr, 0), SKORVA_OK);
        entry_ptr f;
        ASSERT_EQ(skorva_entry_set_name(f, "d/f", 3), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_mtime(f, 1000), SKORVA_OK);
        ASSERT_EQ(skorva_writer_add(w, f, "hello", 5), SKORVA_OK);
        entry_ptr l;
        ASSERT_EQ(skorva_entry_set_kind(l, SKORVA_KIND_SYMLINK), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_name(l, "d/l", 3), SKORVA_OK);
        ASSERT_EQ(skorva_entry_set_target(l, "f", 1), SKORVA_OK);
        ASSERT_EQ(skorva_writer_add(w, l, nullptr, 0), SKORVA_OK);
    });
    // On the caller's thread, and with files written on four others.
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        const auto extract = [jobs](const bytes &data, const std::string &dir) {
            reader_ptr r;
            source s{&data};
            EXPECT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
            EXPECT_EQ(skorva_reader_set_jobs(r, jobs), SKORVA_OK);
            const skorva_status status = skorva_reader_extract(r, dir.c_str(), 0);
            return std::make_pair(status, std::string(skorva_reader_error(r)));
        };
        temp_dir dir;
        const auto [status, error] = extract(archive, dir.path().string());
        ASSERT_EQ(status, SKORVA_END) << error;
        EXPECT_EQ(skorva_test::read_file(dir.file("d/f")), (bytes{'h', 'e', 'l', 'l', 'o'}));
        EXPECT_EQ(std::filesystem::read_symlink(dir.path() / "d/l"), "f");
        struct stat st;
        ASSERT_EQ(stat(dir.file("d").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        ASSERT_EQ(stat(dir.file("d/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1000);

        // A record changed after sealing: the seal refuses it at the end, and
        // nothing of it stands at a final name.
        bytes changed = archive;
        const size_t at = std::string(changed.begin(), changed.end()).find("d/f");
        changed[at + 2] = 'g';
        temp_dir other;
        const auto [refused, why] = extract(changed, other.path().string());
        EXPECT_EQ(refused, SKORVA_E_SEAL);
        EXPECT_NE(why.find("the records differ from the archive's seal"), std::string::npos) << why;
        EXPECT_FALSE(std::filesystem::exists(other.path() / "d/g"));
        EXPECT_FALSE(std::filesystem::exists(other.path() / "d/l"));

        // A content byte flipped: that file is left out, the rest is made.
        bytes flipped = archive;
        const size_t hello = std::string(flipped.begin(), flipped.end()).find("hello");
        flipped[hello] ^= 1;
        temp_dir third;
        const auto [damaged, text] = extract(flipped, third.path().string());
        EXPECT_EQ(damaged, SKORVA_E_DIGEST);
        EXPECT_EQ(text, "d/f: damaged entry: contents differ from their digest");
        EXPECT_FALSE(std::filesystem::exists(third.path() / "d/f"));
        EXPECT_TRUE(std::filesystem::is_symlink(third.path() / "d/l"));
    }
}

// From an archive opened by its path, files above a megabyte are read by the
// workers at their offset while the reader seeks past them, smaller ones are
// read into memory: every file is whole, in its directory, and a damaged big
// one is left out as on one thread.
TEST(ArchiveExtract, WorkersReadBigFilesAtTheirOffsetInAFile) {
    std::vector<std::pair<std::string, bytes>> files;
    for (int d = 0; d < 3; d++)
        for (int i = 0; i < 6; i++) {
            const size_t size = i % 3 == 0 ? (size_t{3} << 19) + (size_t)i : (size_t)(i * 999);
            bytes data(size);
            uint32_t x = (uint32_t)(d * 6 + i + 1) * 2654435761u; // each file its own bytes
            for (uint8_t &b : data) {
                x = x * 1664525u + 1013904223u;
                b = (uint8_t)(x >> 24);
            }
            files.emplace_back("d" + std::to_string(d) + "/f" + std::to_string(i), data);
        }
    const bytes archive = written([&](skorva_writer *w) {
        for (const auto &[name, data] : files) {
            entry_ptr f;
            ASSERT_EQ(skorva_entry_set_name(f, name.data(), name.size()), SKORVA_OK);
            ASSERT_EQ(skorva_writer_add(w, f, data.data(), data.size()), SKORVA_OK);
        }
    });
    bytes damaged = archive;
    const bytes &big = files[3].second; // d0/f3
    const auto at = std::search(damaged.begin(), damaged.end(), big.begin(), big.begin() + 64);
    ASSERT_NE(at, damaged.end());
    at[100] ^= 1;
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        for (const bool sound : {true, false}) {
            temp_dir dir;
            const std::string path = dir.file("a.skv");
            skorva_test::write_file(path, sound ? archive : damaged);
            ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
            reader_ptr r;
            ASSERT_EQ(skorva_reader_open_path(r, path.c_str()), SKORVA_OK);
            ASSERT_EQ(skorva_reader_set_jobs(r, jobs), SKORVA_OK);
            const skorva_status status = skorva_reader_extract(r, dir.file("out").c_str(), 0);
            EXPECT_EQ(status, sound ? SKORVA_END : SKORVA_E_DIGEST) << skorva_reader_error(r);
            if (!sound) {
                EXPECT_STREQ(skorva_reader_error(r),
                             "d0/f3: damaged entry: contents differ from their digest");
            }
            for (const auto &[name, data] : files) {
                const std::string made = dir.file("out/" + name);
                if (!sound && name == "d0/f3") {
                    EXPECT_FALSE(std::filesystem::exists(made));
                } else {
                    EXPECT_EQ(skorva_test::read_file(made), data) << name;
                }
            }
        }
    }
}

} // namespace

// An archive whose first file carries nanoseconds, two attributes and bound
// names, whose second is of a later format, and whose third is plain; made
// with the record functions, sealed.
static bytes extended_archive() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(skorva_try_put_header(f), 0);
    skorva_heads heads{};
    EXPECT_EQ(skorva_heads_start(&heads), 0);
    struct out_t {
        FILE *f;
        skorva_heads *heads;
    } out{f, &heads};
    const auto put = [&](const skorva_node &n) {
        EXPECT_EQ(skorva_store_node(f, &n), 0);
        EXPECT_EQ(skorva_heads_add(&heads, &n), 0);
    };
    const auto emit = [](void *context, const uint8_t *record, size_t n) {
        auto *o = static_cast<out_t *>(context);
        skorva_node node;
        skorva_ext_node(record, n, &node);
        skorva_heads_add(o->heads, &node);
        return skorva_store_node(o->f, &node);
    };
    skorva_ext ext{};
    ext.nsec = 123456789;
    EXPECT_EQ(skorva_ext_add_xattr(&ext, "user.a", "\0\1", 2), 0);
    EXPECT_EQ(skorva_ext_add_xattr(&ext, "user.empty", "", 0), 0);
    const skorva_ext_binding names[] = {{skorva_ext_owner, 7, "ann", 3},
                                        {skorva_ext_group, 8, "staff", 5}};
    EXPECT_EQ(skorva_ext_encode(&ext, names, 2, emit, &out), 0);
    skorva_ext_deinit(&ext);
    char a[] = "a", b[] = "b", c[] = "c";
    skorva_node file{};
    file.name = {{1}, a};
    file.uid.val = 7;
    file.gid.val = 8;
    file.mode.val = 0644;
    file.filetype.tag = regular;
    uint8_t one = 'x';
    file.filetype.file = {{1}, {}, &one};
    skorva_init_cksum(&file.filetype.file, sha256);
    put(file);
    const uint8_t later[] = {0, 'm', 'e', 't', 'a', 1, 0x80, 0, 0};
    skorva_node later_node;
    skorva_ext_node(later, sizeof later, &later_node);
    put(later_node);
    file.name = {{1}, b};
    put(file);
    file.name = {{1}, c};
    put(file);
    skorva_seal seal;
    skorva_heads_finish(&heads, &seal);
    EXPECT_EQ(skorva_store_seal(f, &seal), 0);
    skorva_heads_deinit(&heads);
    fclose(f);
    bytes data(buf, buf + len);
    free(buf);
    return data;
}

TEST(ArchiveReader, AnEntryHasItsExtensionDataAndOneOfALaterFormatIsPassedOver) {
    const bytes data = extended_archive();
    reader_ptr r;
    source s{&data};
    ASSERT_EQ(skorva_reader_open_callbacks(r, take, &s), SKORVA_OK);
    const skorva_entry *e = nullptr;
    ASSERT_EQ(skorva_reader_next(r, &e), SKORVA_OK);
    EXPECT_EQ(skorva_entry_mtime_nsec(e), 123456789u);
    const auto text = [](const char *p, size_t n) {
        return p == nullptr ? "(none)" : std::string(p, n);
    };
    size_t len = 0;
    const char *uname = skorva_entry_uname(e, &len);
    EXPECT_EQ(text(uname, len), "ann");
    const char *gname = skorva_entry_gname(e, &len);
    EXPECT_EQ(text(gname, len), "staff");
    ASSERT_EQ(skorva_entry_xattr_count(e), 2u);
    const void *value = nullptr;
    EXPECT_STREQ(skorva_entry_xattr(e, 0, &value, &len), "user.a");
    EXPECT_EQ(std::string((const char *)value, len), std::string("\0\1", 2));
    EXPECT_STREQ(skorva_entry_xattr(e, 1, &value, &len), "user.empty");
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(skorva_entry_xattr(e, 2, &value, &len), nullptr);
    // The entry of a later format is refused alone; the next is read.
    EXPECT_EQ(skorva_reader_next(r, &e), SKORVA_E_FORMAT);
    EXPECT_NE(std::string(skorva_reader_error(r)).find("entry 'b' left out"), std::string::npos)
        << skorva_reader_error(r);
    ASSERT_EQ(skorva_reader_next(r, &e), SKORVA_OK);
    EXPECT_STREQ(skorva_entry_name(e, nullptr), "c");
    EXPECT_EQ(skorva_entry_mtime_nsec(e), 0u);
    EXPECT_EQ(skorva_entry_xattr_count(e), 0u);
    uname = skorva_entry_uname(e, &len);
    EXPECT_EQ(text(uname, len), "ann"); // bound for the whole archive
    EXPECT_EQ(skorva_reader_next(r, &e), SKORVA_END);
    EXPECT_EQ(skorva_reader_seal(r), SKORVA_SEAL_SEALED);
}
