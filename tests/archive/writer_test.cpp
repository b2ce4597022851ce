// The archive writer: files whose contents (and checksums) are written at
// their place by other threads, in any order, come out byte for byte as the
// records written whole, for every digest; writing goes on after them; and
// the seal digests the heads as they finally stand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io.h"
#include "writer.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes contents_of(FILE *f) {
    fflush(f);
    bytes out;
    rewind(f);
    for (int c; (c = getc(f)) != EOF;)
        out.push_back((uint8_t)c);
    return out;
}

// A regular file node named `name` holding `data`, digested with `algorithm`.
skorva_node file_node(const char *name, const std::string &data, skorva_algorithm algorithm) {
    skorva_node node{};
    node.name.len.val = (uint16_t)strlen(name);
    node.name.name = const_cast<char *>(name);
    node.uid.val = 1000;
    node.mtime.val = 1700000000;
    node.mode.val = 0644;
    node.filetype.tag = regular;
    node.filetype.file.len.val = data.size();
    node.filetype.file.data = (uint8_t *)const_cast<char *>(data.data());
    skorva_init_cksum(&node.filetype.file, algorithm);
    return node;
}

skorva_node dir_node(const char *name) {
    skorva_node node{};
    node.name.len.val = (uint16_t)strlen(name);
    node.name.name = const_cast<char *>(name);
    node.mode.val = 0755;
    node.filetype.tag = directory;
    return node;
}

// The archive of `entries` (dir, file, dir, ...) written whole.
bytes written_whole(const std::vector<skorva_node> &entries) {
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    {
        archive_writer w(f, true, nullptr);
        EXPECT_TRUE(w.put_signature());
        for (const skorva_node &n : entries)
            EXPECT_TRUE(w.put_node(n));
        bool signed_it = false;
        EXPECT_TRUE(w.put_seal(&signed_it));
    }
    const bytes out = contents_of(f);
    fclose(f);
    return out;
}

TEST(Writer, WholeRecordsAreTheLibrarysRecords) {
    const std::string data = "some contents";
    const skorva_node file = file_node("d/f", data, sha256);
    const skorva_node dir = dir_node("d");
    FILE *library = tmpfile();
    ASSERT_NE(library, nullptr);
    ASSERT_EQ(skorva_try_put_header(library), 0);
    ASSERT_EQ(skorva_store_node(library, &dir), 0);
    ASSERT_EQ(skorva_store_node(library, &file), 0);
    const bytes records = contents_of(library);
    fclose(library);
    const bytes a = written_whole({dir, file});
    ASSERT_GT(a.size(), records.size());
    EXPECT_EQ(bytes(a.begin(), a.begin() + (long)records.size()), records);
}

// Files whose contents, and for some the checksum, are written at their place
// later and in any order, as workers do, give the archive written whole byte
// for byte, the seal included, for every digest.
TEST(Writer, ContentsAndChecksumsWrittenInPlaceGiveTheWholeArchive) {
    struct placed_case {
        const char *what;
        bool later[3];  // each file's checksum comes after its head
        int order[3];   // the order its contents and checksum are written in
        int fill_after; // heads written before the slots are filled (3: at the seal)
    };
    const placed_case cases[] = {
        {"contents in place, digests known", {false, false, false}, {0, 1, 2}, 3},
        {"one checksum later, filled at once", {false, true, false}, {0, 1, 2}, 0},
        {"every checksum later, filled backwards", {true, true, true}, {2, 1, 0}, 3},
        {"checksums filled while heads go on", {true, false, true}, {1, 0, 2}, 1},
    };
    const std::string data[3] = {"first file's contents", "", std::string(70000, 'x')};
    for (skorva_algorithm algorithm : {md5, sha1, sha256, skip}) {
        for (const placed_case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", digest " + std::to_string(algorithm));
            const char *names[3] = {"d/a", "d/b", "d/c"};
            std::vector<skorva_node> files;
            for (int i = 0; i < 3; i++)
                files.push_back(file_node(names[i], data[i], algorithm));
            const skorva_node dir = dir_node("d");
            const bytes expected = written_whole({dir, files[0], files[1], dir, files[2], dir});

            FILE *f = tmpfile();
            ASSERT_NE(f, nullptr);
            const int fd = fileno(f);
            std::shared_ptr<cksum_slot> slots[3];
            off_t cksum_at[3], contents_at[3];
            const auto place = [&](int i) {
                ASSERT_TRUE(write_all_at(fd, files[i].filetype.file.data,
                                         files[i].filetype.file.len.val, (uint64_t)contents_at[i]));
                if (!slots[i])
                    return;
                if (cksum_at[i] >= 0) {
                    ASSERT_TRUE(write_cksum_at(fd, cksum_at[i], files[i].filetype.file.cksum));
                }
                slots[i]->fill(files[i].filetype.file.cksum);
            };
            {
                archive_writer w(f, true, nullptr);
                ASSERT_TRUE(w.put_signature());
                ASSERT_TRUE(w.put_node(dir));
                int heads = 0;
                const auto put_file = [&](int i) {
                    skorva_node head = files[i];
                    if (c.later[i]) {
                        head.filetype.file.cksum = skorva_cksum{};
                        head.filetype.file.cksum.tag = algorithm; // a placeholder
                        slots[i] = std::make_shared<cksum_slot>();
                        ASSERT_TRUE(w.put_head_later(head, slots[i], &cksum_at[i]));
                    } else {
                        ASSERT_TRUE(w.put_head(head));
                    }
                    ASSERT_TRUE(w.skip_contents(head.filetype.file.len.val, &contents_at[i]));
                    if (++heads == c.fill_after) {
                        for (int k : c.order)
                            if (k < heads)
                                place(k);
                    }
                    w.settle();
                };
                put_file(0);
                put_file(1);
                ASSERT_TRUE(w.put_node(dir));
                put_file(2);
                ASSERT_TRUE(w.put_node(dir)); // after the last room, not over it
                for (int k : c.order)
                    if (k >= c.fill_after)
                        place(k);
                bool signed_it = false;
                ASSERT_TRUE(w.put_seal(&signed_it));
            }
            EXPECT_EQ(contents_of(f), expected);
            fclose(f);
        }
    }
}

// Heads held behind a checksum beyond the writer's limit make it wait for
// that checksum; the seal comes out as if none was held.
TEST(Writer, HeadsHeldBeyondTheLimitWaitForTheChecksum) {
    const std::string data = "a big file's contents";
    const skorva_node big = file_node("big", data, sha256);
    std::vector<skorva_node> entries{big};
    std::vector<std::string> names;
    const size_t dirs = archive_writer::held_limit / 200 + 2000;
    names.reserve(dirs);
    for (size_t i = 0; i < dirs; i++)
        names.push_back(std::string(180, 'n') + std::to_string(i));
    for (const std::string &n : names)
        entries.push_back(dir_node(n.c_str()));
    const bytes expected = written_whole(entries);

    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    auto slot = std::make_shared<cksum_slot>();
    std::thread worker;
    {
        archive_writer w(f, true, nullptr);
        ASSERT_TRUE(w.put_signature());
        skorva_node head = big;
        head.filetype.file.cksum = skorva_cksum{};
        head.filetype.file.cksum.tag = sha256;
        off_t cksum_at, contents_at;
        ASSERT_TRUE(w.put_head_later(head, slot, &cksum_at));
        ASSERT_TRUE(w.skip_contents(data.size(), &contents_at));
        // The checksum comes only once the writer waits for it, or once every
        // entry was put without a wait (the fault this test is for).
        std::atomic<bool> all_put{false};
        bool waited = false;
        worker = std::thread([&, cksum_at, contents_at] {
            while (!(waited = slot->waited_on()) && !all_put.load())
                std::this_thread::yield();
            EXPECT_TRUE(write_all_at(fileno(f), big.filetype.file.data, data.size(),
                                     (uint64_t)contents_at));
            EXPECT_TRUE(write_cksum_at(fileno(f), cksum_at, big.filetype.file.cksum));
            slot->fill(big.filetype.file.cksum);
        });
        for (size_t i = 1; i < entries.size(); i++)
            ASSERT_TRUE(w.put_node(entries[i])); // waits for the slot somewhere on the way
        all_put.store(true);
        worker.join();
        EXPECT_TRUE(waited);
        bool signed_it = false;
        ASSERT_TRUE(w.put_seal(&signed_it));
    }
    EXPECT_EQ(contents_of(f), expected);
    fclose(f);
}

} // namespace
