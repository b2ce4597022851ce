// The extractor's three targets: every archive below is extracted into an
// empty directory, held there and committed, and planned, and all three must
// report the same entries with the same reasons and results; the held
// extraction commits without a report and leaves the same tree, and the plan
// touches nothing on disk. Then the system's limits in a plan, and the name
// normaliser that every caller shares.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "../nodes/node_test_util.h"
#include "extract.h"
#include "extract_impl.h"
#include "fault.h"
#include "skorva.h"

namespace {

using nodes_test::empty_node;
using nodes_test::node_ptr;
using nodes_test::owned_copy;
using skorva_test::temp_dir;

// One entry of an archive built in memory: a kind letter as `ls -l` shows it
// (`-` regular, `d`, `l` symbolic link, `h` hard link, `p` named pipe), the
// name, and the target of a link or the contents of a file.
struct entry {
    char kind;
    // Held as a std::string because some cases put a NUL byte inside a name; node_of passes the
    // full size on, not the length up to the NUL.
    std::string name;
    // Used for regular files and both kinds of link; node_of ignores it for directories and pipes,
    // which leave it empty.
    std::string payload;
};

// Builds a complete node in memory, owning its own copies of the name and of the target or
// contents, so the entry it came from need not outlive it.
node_ptr node_of(const entry &e) {
    node_ptr n = empty_node();
    n->name.name = owned_copy(e.name);
    // The cast keeps 16 bits, so a name over 65535 bytes would wrap; the longest string used here,
    // a link target, has 4096.
    n->name.len.val = (uint16_t)e.name.size();
    // The entry belongs to whoever runs the test, so restoring its owner asks for no privilege and
    // results do not depend on the account.
    n->uid.val = geteuid();
    n->gid.val = getegid();
    n->mtime.val = 1'500'000'000;
    n->mode.val = e.kind == 'd' ? 0755 : 0644;
    switch (e.kind) {
    case '-': {
        n->filetype.tag = regular;
        skorva_file &f = n->filetype.file;
        f.len.val = e.payload.size();
        // The extra byte keeps the request above zero for empty contents, since malloc(0) may
        // return null and a regular file with null data is treated as a head without contents. It
        // is not counted in the length.
        f.data = static_cast<uint8_t *>(malloc(e.payload.size() + 1));
        memcpy(f.data, e.payload.data(), e.payload.size());
        // The digest covers the data and length as they stand, so both must be set first. A test
        // that wants damaged contents changes the data after this call.
        skorva_init_cksum(&f, sha256);
        break;
    }
    case 'l':
    case 'h':
        // Both links store their target in the same field; the tag alone tells a path to be stored
        // from the name of an earlier entry.
        n->filetype.tag = e.kind == 'l' ? softlink : hardlink;
        n->filetype.target.name = owned_copy(e.payload);
        n->filetype.target.len.val = (uint16_t)e.payload.size();
        break;
    case 'd':
        n->filetype.tag = directory;
        break;
    // Every letter not handled above lands here, not only 'p', so a mistyped kind becomes a named
    // pipe without an error.
    default:
        n->filetype.tag = fifo;
        break;
    }
    return n;
}

// What one entry came to: its result, and each report as NAME: WHY (errno).
struct outcome {
    // In the tests below 0 is success, 1 is contents that were damaged or cut short, and 2 is a
    // refused entry.
    int result;
    std::vector<std::string> reports;
    // Memberwise equality makes a plan and an extraction differ if the result, the wording, the
    // number or the order of reports differs.
    bool operator==(const outcome &) const = default;
};

void PrintTo(const outcome &o, std::ostream *os) {
    *os << o.result;
    for (const std::string &r : o.reports)
        *os << " [" << r << "]";
}

// Report callback; context must point to the vector of strings named in the options. It joins the
// parts into one line, such as "c: cannot link to 'f' (...)", and the copy outlives the pointers
// in the report.
void collect(const skorva_extract_report *r, void *context) {
    std::string line(r->name, r->name_len);
    line += ": ";
    line += r->why;
    // The subject is optional, but why_end is appended either way, so it has to be a valid string
    // even when there is no subject.
    if (r->subject != nullptr)
        line.append(r->subject, r->subject_len);
    line += r->why_end;
    // An error of zero means the refusal did not come from a system error, so no errno text
    // follows.
    if (r->error != 0)
        line += " (" + std::string(strerror(r->error)) + ")";
    static_cast<std::vector<std::string> *>(context)->push_back(line);
}

enum class target_of : uint8_t { disk, hold, plan };

// Every entry handed to an extractor opened on `dir` making its entries on
// `target` (null `dir`: a plan without a directory), and what each came to. A
// held extraction is committed after the last entry, without a report.
std::vector<outcome> run(const std::vector<entry> &entries, const char *dir, target_of target,
                         skorva_extract_existing existing = skorva_existing_replace) {
    std::vector<std::string> reports;
    const uint32_t flags = target == target_of::plan   ? (uint32_t)skorva_extract_plan_only
                           : target == target_of::hold ? (uint32_t)skorva_extract_hold
                                                       : 0u;
    const skorva_extract_options o{flags, existing, collect, &reports};
    skorva_extractor *ex = nullptr;
    EXPECT_EQ(skorva_extractor_open(dir, &o, &ex), 0);
    std::vector<outcome> out;
    if (ex == nullptr)
        return out;
    for (const entry &e : entries) {
        reports.clear();
        const int rc = skorva_extractor_put(ex, node_of(e).get());
        out.push_back({rc, reports});
    }
    reports.clear();
    EXPECT_EQ(skorva_extractor_commit(ex), 0);
    EXPECT_EQ(skorva_extractor_finish(ex), 0);
    EXPECT_EQ(reports, std::vector<std::string>{});
    skorva_extractor_close(ex);
    return out;
}

// The tree beneath `dir` (from `under`, a relative name), a line an object:
// its name, its kind, and a link's target or a file's contents and number of
// names. No link is followed.
void list_tree(const std::string &dir, const std::string &under, std::vector<std::string> *lines) {
    namespace fs = std::filesystem;
    for (const fs::directory_entry &e : fs::directory_iterator(dir + "/" + under)) {
        const std::string name = under + e.path().filename().string();
        const fs::file_status st = e.symlink_status();
        if (fs::is_symlink(st)) {
            lines->push_back(name + " -> " + fs::read_symlink(e.path()).string());
        } else if (fs::is_directory(st)) {
            lines->push_back(name + "/");
            list_tree(dir, name + "/", lines);
        } else if (fs::is_regular_file(st)) {
            std::string contents(fs::file_size(e.path()), '\0');
            FILE *f = fopen(e.path().c_str(), "rb");
            EXPECT_NE(f, nullptr) << name;
            if (f != nullptr) {
                EXPECT_EQ(fread(contents.data(), 1, contents.size(), f), contents.size());
                fclose(f);
            }
            lines->push_back(name + " = " + contents + " (" +
                             std::to_string(fs::hard_link_count(e.path())) + ")");
        } else {
            lines->push_back(name + " |");
        }
    }
}

std::vector<std::string> tree_of(const std::string &dir) {
    std::vector<std::string> lines;
    list_tree(dir, "", &lines);
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool empty_directory(const std::string &dir) {
    return std::filesystem::is_empty(dir);
}

// One archive, its entries in stored order; the order matters because later entries meet the names
// that earlier ones left.
struct plan_case {
    const char *what;
    std::vector<entry> entries;
};

// Archives that extraction refuses in part, and sound ones: the plan must say
// of each exactly what extraction says.
const plan_case plan_cases[] = {
    {"a stored link on the way", {{'l', "l", "x"}, {'-', "l/f", "f"}}},
    {"a link to the directory itself", {{'l', "l", "."}, {'-', "l/d/f", "f"}}},
    {"a file on the way", {{'-', "f", "f"}, {'-', "f/g", "g"}, {'-', "f/g/h", "h"}}},
    {"a named pipe on the way", {{'p', "p", ""}, {'d', "p/d", ""}}},
    {"a hard link to a symbolic link on the way",
     {{'-', "f", "f"}, {'l', "s", "f"}, {'h', "k", "s"}, {'-', "k/x", "x"}}},
    {"a directory kept under a file", {{'d', "d", ""}, {'-', "d", "f"}}},
    {"a directory made on the way kept under a link",
     {{'-', "a/b", "b"}, {'l', "a", "b"}, {'p', "a", ""}, {'h', "a", "a/b"}}},
    {"hard links to directories and to no entry",
     {{'d', "d", ""},
      {'h', "h", "d"},
      {'-', "x/y/z", "z"},
      {'h', "h", "x/y"},
      {'h', "h", "later"},
      {'-', "later", "l"},
      {'h', "self", "self"},
      {'h', "self", "./self"}}},
    {"unsafe names and targets",
     {{'-', "../x", "x"},
      {'h', "h", "../x"},
      {'h', "h", "/etc/passwd"},
      {'-', "/abs", "a"},
      {'-', std::string("n\0ul", 4), "n"},
      {'-', "./.", "e"},
      {'l', "t", std::string("a\0b", 3)}}},
    {"symbolic links the system cannot make",
     {{'l', "empty", ""}, {'l', "long", std::string(4096, 't')}}},
    {"a component longer than a name can be",
     {{'-', "d/" + std::string(256, 'n') + "/f", "f"}, {'-', std::string(256, 'm'), "g"}}},
    {"names at the system's limits",
     {{'-', std::string(255, 'n'), "n"}, {'l', "l", std::string(4095, 't')}}},
    {"names that are not in normal form", {{'-', "./a//b/", "b"}, {'-', "a/./c", "c"}}},
    {"objects replaced at one name",
     {{'l', "x", "y"},
      {'d', "x", ""},
      {'-', "x/f", "f"},
      {'-', "g", "g"},
      {'l', "g", "x"},
      {'-', "g", "again"},
      {'-', "g/under", "u"},
      {'p', "q", ""},
      {'d', "q", ""},
      {'d', "q/r", ""}}},
    {"links to files and links, the file then replaced",
     {{'-', "f", "f"},
      {'l', "s", "f"},
      {'h', "h", "f"},
      {'h', "k", "s"},
      {'h', "m", "h"},
      {'-', "f", "again"},
      {'h', "f", "k"}}},
    {"a directory stored twice, parents made first",
     {{'-', "a/b/c", "c"}, {'d', "a", ""}, {'d', "a/b", ""}, {'d', "a", ""}}},
};

TEST(Targets, SayWhatExtractionIntoAnEmptyDirectorySays) {
    for (const plan_case &c : plan_cases) {
        SCOPED_TRACE(c.what);
        temp_dir tmp;
        const std::string planned_on = tmp.file("planned"), made_in = tmp.file("made"),
                          held_in = tmp.file("held");
        for (const std::string &d : {planned_on, made_in, held_in})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        const std::vector<outcome> extracted = run(c.entries, made_in.c_str(), target_of::disk);
        EXPECT_EQ(run(c.entries, held_in.c_str(), target_of::hold), extracted);
        EXPECT_EQ(tree_of(held_in), tree_of(made_in));
        EXPECT_EQ(run(c.entries, nullptr, target_of::plan), extracted);
        EXPECT_EQ(run(c.entries, planned_on.c_str(), target_of::plan), extracted);
        EXPECT_TRUE(empty_directory(planned_on));
    }
}

// Keep and skip, held and planned, meet the names of earlier entries as
// extraction meets them on disk.
TEST(Targets, KeepAndSkipAsExtractionDoes) {
    const std::vector<entry> entries = {
        {'-', "f", "one"}, {'-', "f", "two"}, {'h', "g", "f"},    {'h', "g", "f"}, {'l', "s", "f"},
        {'d', "s", ""},    {'-', "d/x", "x"}, {'-', "d", "file"}, {'d', "d", ""},
    };
    for (const skorva_extract_existing existing : {skorva_existing_keep, skorva_existing_skip}) {
        SCOPED_TRACE(existing);
        temp_dir tmp;
        const std::string made_in = tmp.file("made"), held_in = tmp.file("held");
        ASSERT_EQ(mkdir(made_in.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(held_in.c_str(), 0755), 0);
        const std::vector<outcome> extracted =
            run(entries, made_in.c_str(), target_of::disk, existing);
        EXPECT_EQ(run(entries, held_in.c_str(), target_of::hold, existing), extracted);
        EXPECT_EQ(tree_of(held_in), tree_of(made_in));
        EXPECT_EQ(run(entries, nullptr, target_of::plan, existing), extracted);
    }
}

TEST(Plan, StreamedContentsAreCheckedAndNothingIsWritten) {
    temp_dir tmp;
    std::vector<std::string> reports;
    const skorva_extract_options o{skorva_extract_plan_only, skorva_existing_replace, collect,
                                   &reports};
    skorva_extractor *ex = nullptr;
    ASSERT_EQ(skorva_extractor_open(tmp.path().c_str(), &o, &ex), 0);
    const node_ptr sound = node_of({'-', "big", std::string(200000, 'b')});
    ASSERT_EQ(skorva_extractor_begin(ex, sound.get()), 0);
    // The contents arrive in two halves of 100000 bytes, so the digest must carry over from one
    // write to the next.
    EXPECT_EQ(skorva_extractor_write(ex, sound->filetype.file.data, 100000), 0);
    EXPECT_EQ(skorva_extractor_write(ex, sound->filetype.file.data + 100000, 100000), 0);
    EXPECT_EQ(skorva_extractor_end(ex), 0);
    const node_ptr damaged = node_of({'-', "bad", "contents"});
    // Flips one bit after the digest was computed; the length still matches, so only the digest
    // can reveal the damage.
    damaged->filetype.file.data[0] ^= 1;
    ASSERT_EQ(skorva_extractor_begin(ex, damaged.get()), 0);
    EXPECT_EQ(skorva_extractor_write(ex, damaged->filetype.file.data, 8), 0);
    // A bad entry fails here, not at the write, and leaves the extractor usable: the next begin
    // must succeed.
    EXPECT_EQ(skorva_extractor_end(ex), 1);
    const node_ptr cut = node_of({'-', "cut", "contents"});
    ASSERT_EQ(skorva_extractor_begin(ex, cut.get()), 0);
    // No write came between begin and end, so 0 of the 8 promised bytes arrived; this is reported
    // as cut short rather than as a digest mismatch.
    EXPECT_EQ(skorva_extractor_end(ex), 1);
    // A head alone is taken as sound, and later links reach it.
    node_ptr head = node_of({'-', "head", "unseen"});
    // Freed by hand because clearing the pointer would otherwise leak the buffer; the length and
    // digest stay in the node.
    free(head->filetype.file.data);
    head->filetype.file.data = nullptr;
    EXPECT_EQ(skorva_extractor_put(ex, head.get()), 0);
    EXPECT_EQ(skorva_extractor_put(ex, node_of({'h', "link", "head"}).get()), 0);
    // The failed "bad" is remembered with its name, so a link to it is refused with a reason of
    // its own instead of being treated as a link to no entry.
    EXPECT_EQ(skorva_extractor_put(ex, node_of({'h', "bad2", "bad"}).get()), 2);
    EXPECT_EQ(skorva_extractor_finish(ex), 0);
    skorva_extractor_close(ex);
    // Compared after finish and close, so the list also proves that they, the sound file, the head
    // and its link reported nothing.
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "bad: damaged entry: contents differ from their digest",
                           "cut: not extracted: its contents were cut short",
                           "bad2: not extracted: its data is in 'bad', which was not extracted",
                       }));
    EXPECT_TRUE(empty_directory(tmp.path()));
}

// The file system's limit on the names of one file, here made small: the link
// past it is refused as linkat refuses it, and a name that stops naming the
// file gives one back.
TEST(Plan, HardLinksUpToTheFileSystemsLimit) {
    std::vector<std::string> reports;
    const skorva_extract_options o{skorva_extract_plan_only, skorva_existing_replace, collect,
                                   &reports};
    skorva_extractor *ex = nullptr;
    ASSERT_EQ(skorva_extractor_open(nullptr, &o, &ex), 0);
    EXPECT_EQ(state_of(ex)->limits.link_max, 65000u);
    // Lowered before the first entry, once the default has been checked, so that three names reach
    // the limit instead of 65000.
    state_of(ex)->limits.link_max = 3;
    // The names of the first file count f 1, a 2, b 3, so c is refused. Replacing a brings it back
    // to 2, c through b makes it 3 again, and d is refused. The new file at a then goes from 1 to
    // 2.
    const std::vector<std::pair<entry, int>> steps = {
        {{'-', "f", "f"}, 0},
        {{'h', "a", "f"}, 0},
        {{'h', "b", "a"}, 0},
        // a fourth name
        {{'h', "c", "f"}, 2},
        {{'-', "a", "new"}, 0},
        {{'h', "c", "b"}, 0},
        {{'h', "d", "f"}, 2},
        // the new file at a has one name
        {{'h', "d", "a"}, 0},
    };
    for (const auto &[e, want] : steps)
        EXPECT_EQ(skorva_extractor_put(ex, node_of(e).get()), want) << e.name;
    skorva_extractor_close(ex);
    // The text for an errno varies between systems, so it is taken from strerror, as collect does.
    const std::string too_many = strerror(EMLINK);
    EXPECT_EQ(reports, (std::vector<std::string>{"c: cannot link to 'f' (" + too_many + ")",
                                                 "d: cannot link to 'f' (" + too_many + ")"}));
}

TEST(Plan, NeedsNoDirectoryButAnExtractionDoes) {
    skorva_extractor *ex = nullptr;
    const skorva_extract_options extract{0, skorva_existing_replace, nullptr, nullptr};
    EXPECT_EQ(skorva_extractor_open(nullptr, &extract, &ex), 2);
    // Null options count as an extraction, so they too need a directory.
    EXPECT_EQ(skorva_extractor_open(nullptr, nullptr, &ex), 2);
    // A refused open leaves the pointer null, so there is nothing to close.
    EXPECT_EQ(ex, nullptr);
}

TEST(NormaliseName, RefusesWhatCouldLeaveTheDirectory) {
    // The name with a NUL is given its length of 8, or it would end at "a" and be accepted. It
    // also holds '..' components, yet the NUL is the reason reported.
    const std::pair<std::string, const char *> refused[] = {
        {"/etc/passwd", "refusing an absolute name"},
        {"//x", "refusing an absolute name"},
        {"..", "refusing a name with a '..' component"},
        {"a/../../x", "refusing a name with a '..' component"},
        {"a/..", "refusing a name with a '..' component"},
        {std::string("a\0/../..", 8), "refusing a name that holds a NUL byte"},
        {"", "refusing an empty name"},
        {".", "refusing an empty name"},
        {".//./", "refusing an empty name"},
    };
    for (const auto &[name, why] : refused) {
        char out[16];
        // A marker value: a refusal must leave the length untouched, which the last check in the
        // loop confirms.
        size_t len = 99;
        const char *got = nullptr;
        EXPECT_EQ(skorva_normalise_name(name.data(), name.size(), out, &len, &got), 2) << name;
        EXPECT_STREQ(got, why) << name;
        EXPECT_EQ(len, 99u);
    }
}

TEST(NormaliseName, KeepsOrdinaryNamesAndDropsDots) {
    const std::pair<const char *, const char *> cases[] = {{"a", "a"},
                                                           {"a/b", "a/b"},
                                                           {"./a//b/.", "a/b"},
                                                           {"a/", "a"},
                                                           {"...", "..."},
                                                           {"a/..b", "a/..b"},
                                                           {"a b/\xc3\xa9", "a b/\xc3\xa9"}};
    for (const auto &[stored, want] : cases) {
        const size_t len = strlen(stored);
        // Dropping dots and repeated slashes never lengthens a name: "./a//b/." goes from 8 bytes
        // to 3.
        std::vector<char> out(len); // exactly the room the contract asks for
        size_t out_len = 0;
        // A caller that does not want the reason may pass null for it.
        ASSERT_EQ(skorva_normalise_name(stored, len, out.data(), &out_len, nullptr), 0) << stored;
        // The output carries no terminator; for "a" the buffer has one byte and no room for one,
        // so the returned length bounds the string.
        EXPECT_EQ(std::string(out.data(), out_len), want);
    }
}

} // namespace
