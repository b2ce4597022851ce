// Every allocation of the archive records, node creation and the hard-link
// registry failed in turn: each failing run gives its documented result,
// leaves alone what it must not change, and leaks nothing; the run that gets
// all its memory succeeds. The number of allocations each operation makes is
// pinned, so a new allocation site cannot go untested.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "inject_util.h"
#include "linklist.h"

namespace {

using namespace inject;
using skorva_test::alloc_window;
using skorva_test::mem_stream;
using skorva_test::stderr_capture;
using skorva_test::temp_dir;

// Pattern written over a record before a call, so that a field the call leaves alone still holds
// these bytes afterwards and a null pointer found there must have been stored by the call.
constexpr uint8_t fill = 0xA5;
char sentinel_byte;
// Non-null address that no allocator hands out: a name pointer still equal to it after a failed
// call was neither replaced nor cleared.
char *const sentinel = &sentinel_byte;

bytes hello_bytes() {
    return bytes(hello.begin(), hello.end());
}

// The payload as stored: eight bytes of length, one byte for the algorithm, the digest, then the
// contents. The digest comes from hello_digest whatever the contents are, so pass hello, as the
// callers here do.
bytes payload_image(skorva_algorithm a, std::string_view contents) {
    const bytes digest = hello_digest(a);
    return image{}
        .u64(contents.size())
        .u8(static_cast<uint8_t>(a))
        .add(digest)
        .text(contents)
        .get();
}

// Name records ------------------------------------------------------------

TEST(FailEachAllocation, LoadFilename) {
    // Two bytes of count and three of name. A reader that stops for want of a buffer has therefore
    // taken exactly two bytes from the stream.
    const bytes record = image{}.name("abc").get();
    const std::size_t allocations = fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        mem_stream in = mem_stream::reader(record);
        skorva_filename name{{0}, sentinel};
        // Opened after the stream and the name are set up, so that only the call under test can
        // meet the failure. With k past the last allocation nothing fails, and the run takes the
        // success branch.
        alloc_window w(k);
        const int rc = skorva_load_filename(in.get(), &name);
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(name.len.val, 3) << "the count is set";
            EXPECT_EQ(name.name, sentinel) << "no buffer acquired";
            EXPECT_EQ(in.delivered(), 2u) << "no name byte read";
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(name.name, name.len.val), "abc");
            // Released inside the window: the check for live blocks follows for both outcomes and
            // would count the name buffer as a leak.
            skorva_filename_deinit(&name);
        }
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    EXPECT_EQ(allocations, 1u);
}

TEST(FailEachAllocation, LoadFilenameOfNoBytesNeedsNoMemory) {
    mem_stream in = mem_stream::reader(image{}.name("").get());
    skorva_filename name{};
    // In this mode every allocation from the first on would fail, so success already shows that
    // none was needed; the call count of zero confirms it.
    alloc_window w(1, skorva_test::fail_mode::from_then);
    EXPECT_EQ(skorva_load_filename(in.get(), &name), 0);
    EXPECT_EQ(name.len.val, 0);
    EXPECT_EQ(w.stats().calls, 0u);
}

// File payloads -------------------------------------------------------------

class FileInit : public testing::TestWithParam<skorva_algorithm> {};

TEST_P(FileInit, FailEachAllocation) {
    temp_dir dir;
    const std::string path = dir.file("hello");
    skorva_test::write_file(path, hello_bytes());
    // Baseline taken once the input file is written and closed; each run must come back to it,
    // whether the call succeeds or fails.
    const std::size_t fds = skorva_test::open_fd_count();
    const std::size_t allocations = fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        skorva_file file;
        // Neither zero nor null to begin with, so the checks after a failure can tell a stored
        // length and a stored null from fields that were not touched.
        std::memset(&file, fill, sizeof file);
        const skorva_cksum before = file.cksum;
        alloc_window w(k);
        const int rc = skorva_file_init(path.c_str(), &file, GetParam());
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(file.len.val, hello.size()) << "the length is set";
            EXPECT_EQ(file.data, nullptr);
            // Compared as raw memory with the copy taken before the call: the filled bytes must
            // all be there still, the tag included.
            EXPECT_EQ(std::memcmp(&file.cksum, &before, sizeof before), 0)
                << "no digest without contents";
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(file.cksum.tag, GetParam());
            EXPECT_EQ(bytes(file.data, file.data + file.len.val), hello_bytes());
            skorva_file_deinit(&file);
        }
        EXPECT_EQ(skorva_test::open_fd_count(), fds) << "the file is closed on every path";
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    // The one allocation is the buffer for the contents; neither opening the file nor computing a
    // digest may add another.
    EXPECT_EQ(allocations, 1u);
}

class LoadFile : public testing::TestWithParam<skorva_algorithm> {};

TEST_P(LoadFile, FailEachAllocation) {
    const skorva_algorithm a = GetParam();
    const bytes record = payload_image(a, hello);
    const std::size_t allocations = fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        mem_stream in = mem_stream::reader(record);
        skorva_file file;
        std::memset(&file, fill, sizeof file);
        // Started before the window, so that setting up the capture is not part of what is counted
        // or failed.
        stderr_capture err;
        alloc_window w(k);
        const int rc = skorva_load_file(in.get(), &file);
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(file.len.val, hello.size());
            EXPECT_EQ(file.cksum.tag, a);
            EXPECT_EQ(file.data, nullptr);
            // All that precedes the contents has been read by then: eight bytes of length, the
            // algorithm byte and the digest. The buffer is requested only after that, once the
            // length is known.
            EXPECT_EQ(in.delivered(), record.size() - hello.size()) << "no content byte read";
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(bytes(file.data, file.data + file.len.val), hello_bytes());
            skorva_file_deinit(&file);
        }
        EXPECT_EQ(w.stats().live_blocks, 0u);
        EXPECT_EQ(err.text(), "") << "only a short read prints";
        return failed;
    });
    EXPECT_EQ(allocations, 1u);
}

// skip is listed beside the real algorithms, so the count of one allocation must hold with and
// without a digest.
INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, FileInit, testing::Values(md5, sha1, sha256, skip));
INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, LoadFile, testing::Values(md5, sha1, sha256, skip));

TEST(FailEachAllocation, EmptyPayloadsNeedNoMemory) {
    temp_dir dir;
    const std::string path = dir.file("empty");
    skorva_test::write_file(path, {});
    // One window spans both calls, so the zero at the end covers storing an empty file as well as
    // loading one. As nothing is allocated, neither record has to be released.
    alloc_window w(1, skorva_test::fail_mode::from_then);
    skorva_file file{};
    EXPECT_EQ(skorva_file_init(path.c_str(), &file, sha1), 0);
    mem_stream in = mem_stream::reader(image{}.u64(0).u8(skip).get());
    skorva_file loaded{};
    EXPECT_EQ(skorva_load_file(in.get(), &loaded), 0);
    EXPECT_EQ(w.stats().calls, 0u);
}

// A length field that claims more than any allocator gives: the real
// allocator refuses, and the reader says so instead of reading.
TEST(FailEachAllocation, LoadFileClaimingAnExabyte) {
    // The length field says 2 to the power of 60 bytes while a single content byte follows, so
    // only the refused allocation can account for data being null.
    mem_stream in = mem_stream::reader(image{}.u64(uint64_t{1} << 60).u8(skip).text("x").get());
    skorva_file file{};
    stderr_capture err;
    // Without arguments the window makes nothing fail; it is here to count the blocks still live.
    alloc_window w;
    EXPECT_EQ(skorva_load_file(in.get(), &file), -1);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(w.stats().live_blocks, 0u);
    // AddressSanitizer may warn about the request; the library prints nothing.
    EXPECT_EQ(err.text().find("Error reading file"), std::string::npos);
}

// Nodes from a stream ----------------------------------------------------------

struct load_node_case {
    std::string name;
    bytes record;
    std::size_t allocations; // the name buffer, then the payload's
};

// Found by googletest through argument-dependent lookup; a failing case is then reported by its
// name and not as a dump of the structure's bytes.
void PrintTo(const load_node_case &c, std::ostream *os) {
    *os << c.name;
}

// Bits 5 to 7 of the mode carry the kind. They are cleared first, because 0644 is 0x1A4 and has
// two of them set: 0x104 remains, and the kind is put in on top. The same kind follows in a byte
// of its own before the payload.
bytes node_image(std::string_view name, skorva_filetype kind, const bytes &payload) {
    return image{}
        .name(name)
        .u32(1000)
        .u32(100)
        .u64(1700000000)
        .u16(static_cast<uint16_t>((0644 & ~0xE0) | kind << 5))
        .u8(static_cast<uint8_t>(kind))
        .add(payload)
        .get();
}

// The expected count is one for a name that is not empty plus one for contents or a link target. A
// regular file with a name takes 2 and without one 1; device numbers need no buffer, so the
// character device takes 1 for its name; the end node has neither and takes 0, so its very first
// run succeeds.
std::vector<load_node_case> load_node_cases() {
    const bytes file = payload_image(sha256, hello);
    return {
        {"regular", node_image("dir/file", regular, file), 2},
        {"regular_unnamed", node_image("", regular, file), 1},
        {"hardlink", node_image("dir/again", hardlink, image{}.name("dir/file").get()), 2},
        {"softlink", node_image("dir/link", softlink, image{}.name("../t").get()), 2},
        {"directory", node_image("dir", directory, {}), 1},
        {"character", node_image("tty", character, image{}.u32(4).u32(1).get()), 1},
        {"end_node", node_image("", reserved, {}), 0},
    };
}

class LoadNode : public testing::TestWithParam<load_node_case> {};

TEST_P(LoadNode, FailEachAllocation) {
    const load_node_case &c = GetParam();
    const std::size_t allocations = fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        mem_stream in = mem_stream::reader(c.record);
        // Made before the window, so the count covers only the buffers that loading attaches to
        // the node.
        node_ptr node = empty_node();
        alloc_window w(k);
        const int rc = skorva_load_node(in.get(), node.get());
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(rc, -1);
            // For a record with a name, the first allocation is the name buffer. In the unnamed
            // case it is the contents buffer, and the name is null all the same because an empty
            // name gets no buffer.
            if (k == 1) {
                EXPECT_EQ(node->name.name, nullptr) << "no name buffer acquired";
            } else {
                EXPECT_NE(node->name.name, nullptr) << "the name read so far stays";
                EXPECT_EQ(node->uid.val, 1000u);
            }
            // The tag selects which payload pointer to look at. It has to be null, since the node
            // is released below after a failure too and must not free a buffer it never got.
            skorva_ftype &ft = node->filetype;
            if (ft.tag == regular) {
                EXPECT_EQ(ft.file.data, nullptr);
            }
            if (ft.tag == hardlink || ft.tag == softlink) {
                EXPECT_EQ(ft.target.name, nullptr);
            }
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(in.delivered(), c.record.size());
        }
        node.reset(); // the caller releases the node after any result
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    EXPECT_EQ(allocations, c.allocations);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, LoadNode, testing::ValuesIn(load_node_cases()),
                         [](const testing::TestParamInfo<load_node_case> &info) {
                             // Becomes part of the test's name, so it must be unique within the
                             // suite and made of letters, digits and underscores only.
                             return info.param.name;
                         });

// The hard-link registry ----------------------------------------------------------

// A registry with its own mutex, drained at the end.
class registry {
  public:
    registry() { pthread_mutex_init(&mutex_, nullptr); }
    ~registry() {
        // The list holds a pointer to the mutex, so it is emptied while the mutex still exists.
        // Tests that drain earlier, to count live blocks, make this a second drain of an empty
        // list.
        drain();
        pthread_mutex_destroy(&mutex_);
    }
    // A copy would hold the address of the other object's mutex and share its elements, which both
    // destructors would then drain.
    registry(const registry &) = delete;
    registry &operator=(const registry &) = delete;

    skorva_linklist *get() { return &links_; }
    void drain() { skorva_linklist_drain(&links_); }
    // Walks the list without taking the mutex, so no other thread may change it meanwhile.
    std::size_t size() const {
        std::size_t n = 0;
        for (const skorva_link *l = links_.head; l != nullptr; l = l->next)
            n++;
        return n;
    }

  private:
    // Declared ahead of links_, whose initialiser takes its address; it becomes usable once the
    // constructor body has run.
    pthread_mutex_t mutex_;
    skorva_linklist links_{&mutex_, nullptr, nullptr};
};

TEST(FailEachAllocation, LinklistGetOrPut) {
    static const char first[] = "a/first";
    static const char later[] = "a/later";
    const std::size_t allocations = fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        registry links;
        // An entry registered before the window gives the list a head to compare with, and keeps
        // whatever the first entry of a list costs out of the count of one.
        EXPECT_EQ(skorva_linklist_get_or_put(links.get(), 1, 7, "other"), nullptr);
        skorva_link *const head = links.get()->head;
        alloc_window w(k);
        // Null is the answer both for a newly registered object and for one that could not be
        // registered, so the outcome has to be read from the list itself.
        EXPECT_EQ(skorva_linklist_get_or_put(links.get(), 1, 42, first), nullptr);
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(links.get()->head, head) << "nothing registered";
            EXPECT_EQ(skorva_linklist_get(links.get(), 1, 42), nullptr);
        } else {
            EXPECT_EQ(links.size(), 2u);
            // Compares addresses, not text: the registry hands back the very pointer it was given
            // for the first path, and the later path is dropped.
            EXPECT_EQ(skorva_linklist_get_or_put(links.get(), 1, 42, later), first);
        }
        links.drain();
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    EXPECT_EQ(allocations, 1u);
}

TEST(FailEachAllocation, LinklistGetOrPutOfAKnownObjectNeedsNoMemory) {
    registry links;
    static const char first[] = "first";
    ASSERT_EQ(skorva_linklist_get_or_put(links.get(), 3, 9, first), nullptr);
    alloc_window w(1, skorva_test::fail_mode::from_then);
    // Device 3 and inode 9 are known already, so the lookup answers before any element is needed
    // and the new path is ignored.
    EXPECT_EQ(skorva_linklist_get_or_put(links.get(), 3, 9, "second"), first);
    EXPECT_EQ(w.stats().calls, 0u);
}

// Node creation -------------------------------------------------------------------

// A tree with one object of each kind that node creation reads.
class tree {
  public:
    tree() {
        skorva_test::write_file(path("file"), hello_bytes());
        skorva_test::write_file(path("empty"), {});
        skorva_test::write_file(path("linked"), hello_bytes());
        // The second name raises the file's link count to two, which is what makes node creation
        // turn to the registry.
        EXPECT_EQ(link(path("linked").c_str(), path("linked2").c_str()), 0);
        EXPECT_EQ(symlink("../some/target", path("symlink").c_str()), 0);
        EXPECT_EQ(mkdir(path("dir").c_str(), 0755), 0);
        EXPECT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    }
    std::string path(std::string_view name) const { return dir_.file(name); }

  private:
    temp_dir dir_;
};

struct create_case {
    std::string name;
    std::string path; // in the tree, or absolute
    skorva_filetype kind;
    std::size_t allocations; // the node and its payload's (the caller names it)
};

void PrintTo(const create_case &c, std::ostream *os) {
    *os << c.name;
}

class CreateNode : public testing::TestWithParam<create_case> {};

TEST_P(CreateNode, FailEachAllocation) {
    const create_case &c = GetParam();
    tree t;
    // The path must not be empty, as front() is undefined on an empty string.
    const std::string path = c.path.front() == '/' ? c.path : t.path(c.path);
    const std::size_t fds = skorva_test::open_fd_count();
    const std::size_t allocations = fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        registry links;
        alloc_window w(k);
        node_ptr node(skorva_create_node(path.c_str(), md5, links.get()));
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(node, nullptr);
        } else {
            EXPECT_NE(node, nullptr);
            // The check before it does not end the test, so a null node is mapped to reserved here
            // instead of being dereferenced.
            EXPECT_EQ(node ? node->filetype.tag : reserved, c.kind);
        }
        EXPECT_EQ(links.size(), 0u) << "one link only: the registry is not consulted";
        node.reset();
        EXPECT_EQ(w.stats().live_blocks, 0u);
        EXPECT_EQ(skorva_test::open_fd_count(), fds);
        return failed;
    });
    EXPECT_EQ(allocations, c.allocations);
}

// Each count is one for the node plus one for contents or a link target: a file with contents and
// a symbolic link take 2, while the empty file, directory, fifo and device take 1. /dev/null
// serves as the device because making one takes privileges.
INSTANTIATE_TEST_SUITE_P(EveryKind, CreateNode,
                         testing::Values(create_case{"regular", "file", regular, 2},
                                         create_case{"empty_regular", "empty", regular, 1},
                                         create_case{"softlink", "symlink", softlink, 2},
                                         create_case{"directory", "dir", directory, 1},
                                         create_case{"fifo", "fifo", fifo, 1},
                                         create_case{"character", "/dev/null", character, 1}),
                         [](const testing::TestParamInfo<create_case> &info) {
                             return info.param.name;
                         });

// The first sighting of an object with two links: registry element and
// index, node, contents. Failing the element is no failure of the call:
// the object is stored in full and nothing is registered; failing the index
// only makes lookups walk. Any other failure gives no node and leaves nothing
// registered, so that no later name links to an entry that was not stored.
TEST(FailEachAllocation, CreateNodeFirstSightingOfALinkedFile) {
    tree t;
    const std::string path = t.path("linked");
    const std::string later = t.path("linked2");
    struct stat st {};
    // Both names lead to the same inode, so the device and inode numbers read through the second
    // name are the key under which the first was registered.
    ASSERT_EQ(::lstat(later.c_str(), &st), 0);
    // Gathered over all runs: at least one of them must yield a node with an empty registry, which
    // is the case where the element's allocation failed.
    bool stored_unregistered = false;
    const std::size_t allocations = fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        registry links;
        alloc_window w(k);
        node_ptr node(skorva_create_node(path.c_str(), sha1, links.get()));
        const bool failed = w.stats().failures > 0;
        // Branches on the node and not on failed, because a failure may still give a node: losing
        // the element leaves a node and 0 links, losing the index a node and 1 link, losing the
        // node or its contents no node and 0 links.
        if (node == nullptr) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(links.size(), 0u) << "a failed sighting stays registered";
        } else {
            EXPECT_EQ(node->filetype.tag, regular);
            EXPECT_EQ(node->filetype.file.len.val, hello.size());
            stored_unregistered = stored_unregistered || links.size() == 0;
            if (links.size() == 1) {
                // An address comparison: the registry keeps the caller's pointer, so the path
                // string has to outlive the registration, as it does here by being declared
                // outside the runs.
                EXPECT_EQ(links.get()->head->path, path.c_str());
                EXPECT_NE(skorva_linklist_get(links.get(), st.st_dev, st.st_ino), nullptr)
                    << "a registered sighting is found again";
            }
        }
        node.reset();
        links.drain();
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    EXPECT_TRUE(stored_unregistered);
    // A lower bound, made up of the element, the index, the node and the contents.
    EXPECT_GE(allocations, 4u);
}

// A later sighting: the node and the first path in normal form.
TEST(FailEachAllocation, CreateNodeLaterSightingOfALinkedFile) {
    tree t;
    const std::string first = t.path("linked");
    const std::string later = t.path("linked2");
    const std::size_t allocations = fail_each_allocation([&](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        registry links;
        // The temporary releases the node at the end of this statement, while the registration
        // stays. It happens outside the window, so only the second sighting is counted and failed.
        node_ptr(skorva_create_node(first.c_str(), md5, links.get()));
        EXPECT_EQ(links.size(), 1u);
        alloc_window w(k);
        node_ptr node(skorva_create_node(later.c_str(), md5, links.get()));
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(node, nullptr);
        } else if (node == nullptr) {
            ADD_FAILURE() << "no node with all memory given";
        } else {
            EXPECT_EQ(node->filetype.tag, hardlink);
            const skorva_filename &target = node->filetype.target;
            EXPECT_EQ(first.front(), '/');
            // The normal form drops the leading slash: a first path of /tmp/x/linked is stored as
            // tmp/x/linked.
            EXPECT_EQ(std::string(target.name, target.len.val), first.substr(1))
                << "the first path in normal form";
            EXPECT_NE(target.name, first.c_str()) << "the node owns a copy";
        }
        EXPECT_EQ(links.size(), 1u) << "a later sighting registers nothing";
        node.reset();
        links.drain();
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    // The node and its copy of the target path; a hard link takes no buffer for contents.
    EXPECT_EQ(allocations, 2u);
}

} // namespace
