// The check programs as their users see them: run in a scratch working
// directory with its own output/, the files they leave and the statuses and
// messages with which they end on damaged or missing files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fault.h"

#ifndef SKORVA_PROGRAM_DIR
#error "SKORVA_PROGRAM_DIR: the directory of the built check programs"
#endif
#ifndef SKORVA_PROGRAM_SOURCES
#error "SKORVA_PROGRAM_SOURCES: the directory of the check programs' sources"
#endif

namespace {

using namespace skorva_test;
namespace fs = std::filesystem;

// The default values describe a run that never happened: not exited and signal 0. None of the
// three checks below accepts that state, so a failed fork cannot pass as a result.
struct outcome {
    bool exited = false;
    int status = -1; // exit status when exited
    int signal = 0;  // terminating signal otherwise
    std::string out, err;
};

// Lets the checks below put an outcome straight into their failure text. Standard output is left
// out, and passed() adds it where it matters.
std::ostream &operator<<(std::ostream &os, const outcome &o) {
    if (o.exited)
        os << "exit " << o.status;
    else
        os << "signal " << o.signal;
    return os << ", stderr \"" << o.err << "\"";
}

// A working directory as the programs expect it: output/ and the two input
// files beside it.
class workdir {
  public:
    // The flags leave out the inputs or output/, for the tests on missing files.
    explicit workdir(bool with_inputs = true, bool with_output = true) {
        if (with_output)
            fs::create_directory(dir_.path() / "output");
        if (with_inputs) {
            // The digest programs read check_header.cpp and the payload writers read
            // try_get_device.cpp. They are copies, so a test may change them without touching the
            // sources.
            for (const char *name : {"check_header.cpp", "try_get_device.cpp"})
                fs::copy_file(fs::path(SKORVA_PROGRAM_SOURCES) / name, dir_.path() / name);
        }
    }
    std::string path(std::string_view name) const { return dir_.file(name); }
    std::string output(std::string_view name) const {
        return dir_.file("output/" + std::string(name));
    }

    // Runs one program to its end in dir_ and returns its status and both outputs. The child sets
    // up its descriptors and directory and then becomes the program, while the parent waits and
    // reads the logs. Files left in output/ stay there for the next run, so a reader can follow
    // its writer.
    outcome run(const std::string &program) const {
        const std::string out = logs_.file("out"), err = logs_.file("err");
        const std::string exe = std::string(SKORVA_PROGRAM_DIR) + "/" + program;
        // The child inherits a copy of the stdio buffers, so they are emptied first and pending
        // output exists once.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // O_TRUNC matters because all runs of a workdir share the two log names, and a shorter
            // output must not keep the tail of an earlier one.
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // A program that reads standard input gets an immediate end of file instead of waiting
            // on a terminal.
            int in = open("/dev/null", O_RDONLY);
            // If the set-up fails the child ends with 127, as a shell does for a command it cannot
            // run. No test expects that status, so it shows as a failure.
            if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0 ||
                chdir(dir_.path().c_str()) != 0)
                _exit(127);
            // Under AddressSanitizer a request too large to satisfy gives null,
            // as it does with glibc, rather than a sanitizer report.
            const char *asan = std::getenv("ASAN_OPTIONS");
            // Options already in the environment are kept and this one is joined to them with a
            // colon.
            const std::string options =
                std::string(asan != nullptr ? asan : "") + ":allocator_may_return_null=1";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
            // This runs after chdir, so SKORVA_PROGRAM_DIR has to be an absolute path, or it would
            // be looked up inside the scratch directory. The bare program name is passed as
            // argv[0].
            execl(exe.c_str(), program.c_str(), static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that
            // the child shares with the test process.
            _exit(127);
        }
        outcome r;
        int st = 0;
        // When fork or waitpid fails, the default outcome is returned and the logs are not read.
        if (pid < 0 || waitpid(pid, &st, 0) != pid)
            return r;
        r.exited = WIFEXITED(st);
        r.status = r.exited ? WEXITSTATUS(st) : -1;
        r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        // The program has ended by now, so the logs are complete.
        const bytes o = read_file(out), e = read_file(err);
        r.out.assign(o.begin(), o.end());
        r.err.assign(e.begin(), e.end());
        return r;
    }

  private:
    // The captured output has a directory of its own, so the programs do not find log files in
    // their working directory.
    temp_dir dir_, logs_;
};

::testing::AssertionResult passed(const outcome &o) {
    // Success also means silence: a status of 0 with anything printed counts as a failure.
    if (o.exited && o.status == 0 && o.out.empty() && o.err.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << o << ", stdout \"" << o.out << "\"";
}

// Ended by the assertion facility at the expectation with this text.
::testing::AssertionResult failed_at(const outcome &o, const std::string &expectation) {
    // glibc prints a failed assertion as `text' failed and then aborts, so both the signal and the
    // message are required. The text must match the program's source exactly, spaces included, and
    // the programs must be built without NDEBUG.
    if (!o.exited && o.signal == SIGABRT &&
        o.err.find("`" + expectation + "' failed") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << o << ", wanted the assertion `" << expectation << "'";
}

::testing::AssertionResult exited_with(const outcome &o, int status) {
    // Output is not judged here. Tests that care about a message compare o.err themselves.
    if (o.exited && o.status == status)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << o << ", wanted exit " << status;
}

// A checksum record that is easy to predict: the tag, then 0, 1, 2 and so on. counting(0, 16) has
// 17 bytes, from 00 00 01 to 0f.
bytes counting(uint8_t tag, std::size_t n) {
    bytes b{tag};
    for (std::size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(i));
    return b;
}

// Gives the first word the tool prints, which is the digest in hex. The result is empty if the
// tool could not run, so callers must check its size. The path stands in single quotes in a shell
// command and must contain none itself.
std::string tool_digest(const char *tool, const std::string &path) {
    FILE *p = popen((std::string(tool) + " -- '" + path + "'").c_str(), "r");
    char line[256] = {};
    std::string out = p != nullptr && std::fgets(line, sizeof line, p) != nullptr ? line : "";
    if (p != nullptr)
        pclose(p);
    return out.substr(0, out.find(' '));
}

// The payload record of `content` under a tag and a digest.
bytes payload_image(const bytes &content, uint8_t tag, const bytes &digest) {
    // The length is copied in host byte order, which is the low byte first that the format needs
    // on a little-endian machine. Content therefore starts at 8 + 1 + digest size: offset 25 for
    // MD5 and 29 for SHA-1.
    uint64_t len = content.size();
    bytes out(8);
    std::memcpy(out.data(), &len, 8);
    out.push_back(tag);
    out.insert(out.end(), digest.begin(), digest.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The reader is null where the table has no program to read the file back, and file is a name
// below output/.
struct writer_case {
    const char *writer, *reader, *file;
    bytes image;
};

const writer_case record_writers[] = {
    {"try_put_u16", "try_get_u16", "u16", hex("2c 01")},
    {"try_put_u32", "try_get_u32", "u32", hex("40 e2 01 00")},
    {"try_put_u64", "try_get_u64", "u64", hex("d2 02 96 49 00 00 00 00")},
    {"try_put_header", nullptr, "header", hex("89 73 6b 6f 72 76 61")},
    {"try_put_device", "try_get_device", "device", hex("2a 00 00 00 45 00 00 00")},
    {"try_put_cksum_md5", "try_get_cksum_md5", "md5", counting(0, 16)},
    {"try_put_cksum_sha1", "try_get_cksum_sha1", "sha1", counting(1, 20)},
    {"try_put_cksum_sha256", "try_get_cksum_sha256", "sha256", counting(2, 32)},
};

// Every writer leaves its image, again the same when run twice; its reader
// accepts it.
TEST(Programs, WritersLeaveTheirImagesAndReadersAcceptThem) {
    workdir w;
    for (const auto &c : record_writers) {
        SCOPED_TRACE(c.writer);
        // The second round meets the file of the first. A writer that appended instead of
        // replacing would leave twice the bytes.
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(passed(w.run(c.writer)));
            EXPECT_EQ(to_hex(read_file(w.output(c.file))), to_hex(c.image));
        }
        if (c.reader != nullptr) {
            EXPECT_TRUE(passed(w.run(c.reader)));
        }
    }
}

TEST(Programs, PayloadWritersLeaveTheirImages) {
    workdir w;
    // The expected content comes from the copy in the working directory, the same file that the
    // writers read.
    const bytes content = read_file(w.path("try_get_device.cpp"));
    const bytes md5 = hex(tool_digest("md5sum", w.path("try_get_device.cpp")));
    const bytes sha1 = hex(tool_digest("sha1sum", w.path("try_get_device.cpp")));
    // If a tool is absent its digest is empty, and the images built below would be too short.
    // Stopping here gives the real cause.
    ASSERT_EQ(md5.size(), 16u);
    ASSERT_EQ(sha1.size(), 20u);
    const struct {
        const char *writer, *reader;
        bytes image;
    } rows[] = {
        {"try_put_file_md5", "try_get_file_md5", payload_image(content, 0, md5)},
        {"try_put_file_sha1", "try_get_file_sha1", payload_image(content, 1, sha1)},
        // Digests with SHA-1 too: its file is that of try_put_file_sha1.
        {"try_put_file_sha256", "try_get_file_sha256", payload_image(content, 1, sha1)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.writer);
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(passed(w.run(r.writer)));
            // Payload files bear the name of their writer, unlike the short record files such as
            // u16 or md5.
            const bytes got = read_file(w.output(r.writer));
            EXPECT_EQ(got.size(), r.image.size());
            // Compared as one truth value, so a mismatch does not print two whole source files.
            // The size check before it gives a first hint.
            EXPECT_TRUE(got == r.image);
        }
        EXPECT_TRUE(passed(w.run(r.reader)));
    }
    EXPECT_EQ(read_file(w.output("try_put_file_md5")).size(), 25 + content.size());
    EXPECT_EQ(read_file(w.output("try_put_file_sha1")).size(), 29 + content.size());
}

// Any payload reader accepts the file of any payload writer.
TEST(Programs, PayloadReadersAcceptEveryWriter) {
    workdir w;
    const char *writers[] = {"try_put_file_md5", "try_put_file_sha1", "try_put_file_sha256"};
    for (const char *writer : writers)
        ASSERT_TRUE(passed(w.run(writer)));
    for (const char *source : writers) {
        const bytes image = read_file(w.output(source));
        for (const char *target : writers) {
            SCOPED_TRACE(std::string(source) + " read as " + target);
            write_file(w.output(target), image);
            std::string reader = target;
            // Positions 4 to 6 hold "put", so try_put_file_md5 becomes try_get_file_md5. This
            // relies on each name starting with "try_put".
            reader.replace(4, 3, "get");
            EXPECT_TRUE(passed(w.run(reader)));
        }
    }
}

TEST(Programs, DigestProgramsPassOnTheirInput) {
    workdir w;
    for (const char *p : {"try_digest_md5", "try_digest_sha1", "try_digest_sha256"}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(passed(w.run(p)));
    }
}

TEST(Programs, DigestProgramsFailOnAChangedInput) {
    workdir w;
    bytes changed = read_file(w.path("check_header.cpp"));
    // One bit of the last byte is flipped, so the length stays the same and just the digest can
    // differ.
    changed.back() ^= 0x20;
    write_file(w.path("check_header.cpp"), changed);
    // The expected assertion is the digest comparison, which also shows that the changed file was
    // still opened and read.
    EXPECT_TRUE(failed_at(w.run("try_digest_md5"), "memcmp(buf, hf.cksum.sum.md5, 16) == 0"));
    EXPECT_TRUE(failed_at(w.run("try_digest_sha1"), "memcmp(buf, hf.cksum.sum.sha1, 20) == 0"));
    EXPECT_TRUE(failed_at(w.run("try_digest_sha256"), "memcmp(buf, hf.cksum.sum.sha256, 32) == 0"));
}

// Without their input the payload writers fail at once and make no file.
TEST(Programs, MissingInputFiles) {
    // The inputs are missing but output/ exists, so the absent result file below cannot be
    // explained by an absent directory.
    workdir w(false);
    EXPECT_TRUE(failed_at(w.run("try_digest_sha1"), "skorva_file_init(f, &hf, sha1) == 0"));
    const struct {
        const char *writer, *expectation;
    } rows[] = {
        {"try_put_file_md5", "skorva_file_init(f, &hf, md5) == 0"},
        {"try_put_file_sha1", "skorva_file_init(f, &hf, sha1) == 0"},
        {"try_put_file_sha256", "skorva_file_init(f, &hf, sha1) == 0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.writer);
        EXPECT_TRUE(failed_at(w.run(r.writer), r.expectation));
        // The program stopped at the input, before it created its output file.
        EXPECT_FALSE(fs::exists(w.output(r.writer)));
    }
}

// A reader whose file is missing, or a writer without output/, ends with
// status 2 and one line naming the file, and never reaches the library.
TEST(Programs, UnopenableFiles) {
    // The inputs are present and output/ is not, so readers and writers both fail at opening their
    // file.
    workdir no_output(true, false);
    // The file is listed apart from the program because it cannot be derived from it:
    // try_get_file_md5 opens try_put_file_md5.
    const struct {
        const char *program, *file;
    } rows[] = {
        {"try_get_u16", "u16"},
        {"try_get_u64", "u64"},
        {"try_get_device", "device"},
        {"try_get_cksum_sha256", "sha256"},
        {"try_get_file_md5", "try_put_file_md5"},
        {"try_put_u32", "u32"},
        {"try_put_header", "header"},
        {"try_put_cksum_md5", "md5"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.program);
        const outcome o = no_output.run(r.program);
        EXPECT_TRUE(exited_with(o, 2));
        // The whole of stderr is compared, so a second line would fail. The last part is the
        // system's text for ENOENT in the C locale.
        EXPECT_EQ(o.err,
                  std::string(r.program) + ": output/" + r.file + ": No such file or directory\n");
    }
    // A fresh directory with output/ but no u32 file: it is the file that is missing here, not the
    // directory.
    EXPECT_TRUE(exited_with(workdir().run("try_get_u32"), 2)) << "reader before its writer";
}

// When expectation is set it decides the check and status is not looked at. Otherwise status is
// the wanted exit status.
struct damaged_case {
    const char *label, *program, *file;
    bytes contents;
    int status;              // exit status, or -1 for an assertion
    const char *expectation; // the failed assertion, if any
};

std::vector<damaged_case> damaged_cases() {
    bytes md5_byte7 = counting(0, 16);
    // Index 0 is the tag, so digest byte 7 lies at index 8. It changes from 07 to 08, and the
    // seven digest bytes before it still match.
    md5_byte7[1 + 7] = 0x08;
    bytes sha256_longer = counting(2, 32);
    sha256_longer.push_back(0x99);
    // Tag 4 is just above the highest valid tag, 3, and the digest bytes after it are complete, so
    // the tag alone causes the refusal.
    bytes md5_bad_tag = counting(4, 16);
    // The integer readers assert the byte count, so a short file ends in an assertion. The device
    // and checksum readers end with status 1 when a record is cut short or its tag is invalid. A
    // whole record with the wrong content fails an assertion in both groups, and extra bytes after
    // a good record are accepted.
    return {
        {"u64 of four bytes", "try_get_u64", "u64", hex("d2 02 96 49"), -1,
         "try_get_u64(fd, &n) == 8"},
        {"empty u16", "try_get_u16", "u16", {}, -1, "try_get_u16(fd, &n) == 2"},
        {"u16 followed by more", "try_get_u16", "u16", hex("2c 01 ff ff"), 0, nullptr},
        {"u32 reversed", "try_get_u32", "u32", hex("00 01 e2 40"), -1, "n.val == 123456"},
        {"device numbers exchanged", "try_get_device", "device", hex("45 00 00 00 2a 00 00 00"), -1,
         "dev.major.val == 42"},
        {"device minor differs", "try_get_device", "device", hex("2a 00 00 00 46 00 00 00"), -1,
         "dev.minor.val == 69"},
        {"device of seven bytes", "try_get_device", "device", hex("2a 00 00 00 45 00 00"), 1,
         nullptr},
        {"device of three bytes", "try_get_device", "device", hex("2a 00 00"), 1, nullptr},
        {"sha1 record read as md5", "try_get_cksum_md5", "md5", counting(1, 20), -1,
         "cksum.tag == md5"},
        {"skip record read as md5", "try_get_cksum_md5", "md5", hex("03"), -1, "cksum.tag == md5"},
        {"md5 digest byte 7 differs", "try_get_cksum_md5", "md5", md5_byte7, -1,
         "cksum.sum.md5[i] == (uint8_t)i"},
        {"tag byte above 3", "try_get_cksum_md5", "md5", md5_bad_tag, 1, nullptr},
        {"empty checksum file", "try_get_cksum_sha1", "sha1", {}, 1, nullptr},
        {"sha1 with ten digest bytes", "try_get_cksum_sha1", "sha1", counting(1, 10), 1, nullptr},
        {"sha256 followed by more", "try_get_cksum_sha256", "sha256", sha256_longer, 0, nullptr},
        {"md5 record read as sha256", "try_get_cksum_sha256", "sha256", counting(0, 16), -1,
         "cksum.tag == sha256"},
    };
}

TEST(Programs, ReadersOnDamagedFiles) {
    workdir w;
    for (const auto &c : damaged_cases()) {
        SCOPED_TRACE(c.label);
        // Each case replaces the file its program reads, so one working directory serves them all.
        write_file(w.output(c.file), c.contents);
        const outcome o = w.run(c.program);
        if (c.expectation != nullptr) {
            EXPECT_TRUE(failed_at(o, c.expectation));
        } else if (c.status == 0) {
            EXPECT_TRUE(passed(o));
        } else {
            EXPECT_TRUE(exited_with(o, c.status));
        }
    }
}

TEST(Programs, PayloadReadersOnDamagedFiles) {
    workdir w;
    ASSERT_TRUE(passed(w.run("try_put_file_md5")));
    ASSERT_TRUE(passed(w.run("try_put_file_sha1")));
    const bytes md5_image = read_file(w.output("try_put_file_md5"));
    const bytes sha1_image = read_file(w.output("try_put_file_sha1"));
    // 29 is 8 for the length, 1 for the tag and 20 for the digest. Both payloads have the same
    // content, so len also holds for the MD5 image.
    const std::size_t len = sha1_image.size() - 29;

    // One content byte changed: status 1, nothing printed.
    bytes changed = md5_image;
    // MD5 content starts at 25, so this is a byte in the middle of it. Length and stored digest
    // stay intact, and just the comparison of digests can fail.
    changed[25 + len / 2] ^= 0x01;
    write_file(w.output("try_put_file_md5"), changed);
    outcome o = w.run("try_get_file_md5");
    EXPECT_TRUE(exited_with(o, 1));
    EXPECT_EQ(o.err, "");

    // One digest byte changed: the same.
    changed = md5_image;
    // Offset 8 is the tag and 9 the first digest byte, so the content is whole but no longer
    // matches.
    changed[9] ^= 0x01;
    write_file(w.output("try_put_file_md5"), changed);
    o = w.run("try_get_file_md5");
    EXPECT_TRUE(exited_with(o, 1));
    EXPECT_EQ(o.err, "");

    // The last content byte cut off: the library's diagnostic, then status 1.
    write_file(w.output("try_put_file_sha1"), bytes(sha1_image.begin(), sha1_image.end() - 1));
    o = w.run("try_get_file_sha1");
    EXPECT_TRUE(exited_with(o, 1));
    // The first number is what arrived and the second what the length field promised.
    EXPECT_EQ(o.err, "Error reading file:\n    length: " + std::to_string(len - 1) +
                         "\n    expected: " + std::to_string(len) + "\n");

    // Cut inside the checksum record: status 1, nothing printed.
    write_file(w.output("try_put_file_sha1"), bytes(sha1_image.begin(), sha1_image.begin() + 20));
    // Twenty bytes are the length, the tag and 11 of the 20 digest bytes. The load fails before
    // any content is read, so the diagnostic with the two counts does not appear.
    o = w.run("try_get_file_sha1");
    EXPECT_TRUE(exited_with(o, 1));
    EXPECT_EQ(o.err, "");

    // A length no allocator can give: -1, which the parent sees as 255.
    bytes huge = sha1_image;
    const uint64_t too_much = 1ull << 62;
    // Just the length field is replaced. The tag and digest after it stay valid, so the load gets
    // as far as asking for memory.
    std::memcpy(huge.data(), &too_much, 8);
    write_file(w.output("try_put_file_sha256"), huge);
    // In a build with AddressSanitizer this needs the option that run() sets, since the sanitizer
    // would otherwise stop the program with its own report.
    EXPECT_TRUE(exited_with(w.run("try_get_file_sha256"), 255));
}

// The stream accepts the seven bytes into its buffer; the error shows only
// at the flush, whose result the writer does not look at.
TEST(Programs, WriterIgnoresAFailedFlush) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    workdir w;
    // Opening output/header follows the link to a device on which each write fails for lack of
    // space, while the opening itself succeeds.
    fs::create_symlink("/dev/full", w.output("header"));
    EXPECT_TRUE(exited_with(w.run("try_put_header"), 0));
}

} // namespace
