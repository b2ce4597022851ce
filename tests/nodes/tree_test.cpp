// A real directory tree (a copy of the system's Linux headers, with a hard
// link and a symbolic link added) archived node by node and read back. What
// comes back is compared with what sha256sum, find and stat say of the copy.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "node_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace nodes_test;

const fs::path source_tree = "/usr/include/linux";

// Standard output of a shell command that must succeed.
std::string run(const std::string &command) {
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen: " << command;
        return {};
    }
    std::string out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

std::string quoted(const fs::path &path) {
    return "'" + path.string() + "'";
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string hex_of(const uint8_t *data, std::size_t n) {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        out += digits;
    }
    return out;
}

// Relative names in archive order: a directory before its contents, the
// entries of each directory in bytewise order of their names.
void walk(const std::string &name, std::vector<std::string> &names) {
    names.push_back(name);
    if (!fs::is_directory(fs::symlink_status(name)))
        return;
    std::vector<std::string> entries;
    for (const fs::directory_entry &entry : fs::directory_iterator(name))
        entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    for (const std::string &entry : entries)
        walk(name + "/" + entry, names);
}

// Runs the test body in another working directory and comes back.
class working_directory {
  public:
    explicit working_directory(const fs::path &dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~working_directory() { fs::current_path(saved_); }
    working_directory(const working_directory &) = delete;
    working_directory &operator=(const working_directory &) = delete;

  private:
    fs::path saved_;
};

struct read_back {
    skorva_filetype kind;
    uint32_t uid, gid;
    uint64_t mtime;
    uint16_t mode;
    uint64_t size = 0;
    std::string digest; // sha256, lower-case hex
    std::string target;
};

// The end node of an archive: kind reserved, empty name, every field zero.
void store_end_node(FILE *archive) {
    node_ptr end = make_node({}, reserved);
    ASSERT_EQ(skorva_store_node(archive, end.get()), 0);
}

bool is_end_node(const skorva_node *node) {
    return node->filetype.tag == reserved && node->name.len.val == 0;
}

TEST(Tree, SystemHeadersReadBackAsSha256sumAndStatDescribeThem) {
    if (!fs::is_directory(source_tree))
        GTEST_SKIP() << source_tree << " is not there";
    skorva_test::temp_dir tmp;
    const fs::path src = tmp.path() / "src";
    const fs::path out = tmp.path() / "out";
    fs::create_directories(src);
    fs::create_directories(out);
    fs::copy(source_tree, src / "linux", fs::copy_options::recursive);
    ASSERT_EQ(::link((src / "linux/types.h").c_str(), (src / "linux/zz-hardlink.h").c_str()), 0);
    fs::create_symlink("types.h", src / "linux/zz-symlink.h");

    // Write: the signature, one node per name, the end node.
    FILE *archive = std::tmpfile();
    ASSERT_NE(archive, nullptr);
    std::vector<std::string> names;
    {
        working_directory in_src(src);
        walk("linux", names);
        ASSERT_EQ(skorva_try_put_header(archive), 0);
        registry reg;
        for (const std::string &name : names) {
            node_ptr node(skorva_create_node(name.c_str(), sha256, reg.get()));
            ASSERT_NE(node, nullptr) << name;
            // The caller names the node; nothing was there to be lost.
            ASSERT_EQ(node->name.name, nullptr) << name;
            skorva_filename_init(strdup(name.c_str()), &node->name);
            ASSERT_EQ(skorva_store_node(archive, node.get()), 0) << name;
        }
        store_end_node(archive);
    }
    ASSERT_GT(names.size(), 100u);

    // Read back, verifying every digest, and lay the contents out under out/.
    std::rewind(archive);
    ASSERT_EQ(skorva_check_header(archive), 0);
    std::map<std::string, read_back> nodes;
    std::vector<std::string> order;
    for (;;) {
        node_ptr node = empty_node();
        ASSERT_EQ(skorva_load_node(archive, node.get()), 0) << "after " << order.size();
        if (is_end_node(node.get()))
            break;
        const std::string name = name_of(node->name);
        const skorva_ftype &ft = node->filetype;
        read_back r{ft.tag, node->uid.val, node->gid.val, node->mtime.val, node->mode.val, 0, {},
                    {}};
        const fs::path dest = out / name;
        switch (ft.tag) {
        case regular:
            EXPECT_EQ(ft.file.cksum.tag, sha256) << name;
            r.size = ft.file.len.val;
            r.digest = hex_of(ft.file.cksum.sum.sha256, 32);
            skorva_test::write_file(dest.string(), data_of(ft.file));
            break;
        case directory:
            fs::create_directory(dest);
            break;
        case hardlink:
            r.target = name_of(ft.target);
            fs::create_hard_link(out / r.target, dest);
            break;
        case softlink:
            r.target = name_of(ft.target);
            fs::create_symlink(r.target, dest);
            break;
        default:
            ADD_FAILURE() << name << ": unexpected kind " << ft.tag;
        }
        EXPECT_TRUE(nodes.emplace(name, r).second) << name << " twice";
        order.push_back(name);
    }
    EXPECT_EQ(std::fgetc(archive), EOF) << "nothing after the end node";
    std::fclose(archive);
    EXPECT_EQ(order, names);

    // Contents: sha256sum of the copy and of what was read back agree.
    const std::string list_files = "find linux -type f -print0 | LC_ALL=C sort -z | xargs -0 ";
    const std::string sums = run("cd " + quoted(src) + " && " + list_files + "sha256sum");
    EXPECT_EQ(run("cd " + quoted(out) + " && " + list_files + "sha256sum"), sums);

    // The stored digests are those that sha256sum computes.
    std::size_t regular_files = 0;
    for (const std::string &line : lines_of(sums)) {
        const std::string digest = line.substr(0, 64);
        const std::string name = line.substr(66);
        const read_back &r = nodes.at(name);
        if (r.kind == hardlink) {
            EXPECT_EQ(name, "linux/zz-hardlink.h");
            EXPECT_EQ(r.target, "linux/types.h");
            continue;
        }
        ASSERT_EQ(r.kind, regular) << name;
        EXPECT_EQ(r.digest, digest) << name;
        ++regular_files;
    }
    EXPECT_GT(regular_files, 100u);

    // Owner, group, time, permissions and size as stat reports them.
    const std::string stats = run(
        "cd " + quoted(src) + " && find linux -print0 | xargs -0 stat -c '%n|%F|%s|%a|%u|%g|%Y'");
    std::size_t objects = 0;
    for (const std::string &line : lines_of(stats)) {
        std::istringstream fields(line);
        std::string name, type, size, mode, uid, gid, mtime;
        std::getline(fields, name, '|');
        std::getline(fields, type, '|');
        std::getline(fields, size, '|');
        std::getline(fields, mode, '|');
        std::getline(fields, uid, '|');
        std::getline(fields, gid, '|');
        std::getline(fields, mtime, '|');
        SCOPED_TRACE(line);
        ASSERT_EQ(nodes.count(name), 1u);
        const read_back &r = nodes.at(name);
        ++objects;
        if (type == "regular file") {
            ASSERT_TRUE(r.kind == regular || r.kind == hardlink);
            if (r.kind == regular) {
                EXPECT_EQ(r.size, std::stoull(size));
            }
        } else if (type == "directory") {
            EXPECT_EQ(r.kind, directory);
        } else if (type == "symbolic link") {
            EXPECT_EQ(r.kind, softlink);
            EXPECT_EQ(r.target, "types.h");
        } else {
            ADD_FAILURE() << "unexpected type";
        }
        EXPECT_EQ(r.mode, std::stoul(mode, nullptr, 8) & 07777);
        EXPECT_EQ(r.uid, std::stoul(uid));
        EXPECT_EQ(r.gid, std::stoul(gid));
        EXPECT_EQ(r.mtime, std::stoull(mtime));
    }
    EXPECT_EQ(objects, nodes.size());
}

} // namespace
