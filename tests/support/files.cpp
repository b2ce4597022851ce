// Temporary directories, whole-file helpers and stderr capture.
#include "fault.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace skorva_test {

namespace {
// Reads errno, so call it straight after the failed call, before anything else can change it.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "skorva_test: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}
} // namespace

temp_dir::temp_dir() {
    const char *base = std::getenv("TMPDIR");
    // mkdtemp overwrites the X's in place, so this must be a writable string, and it holds the
    // real name afterwards. An empty TMPDIR counts as unset; otherwise the directory would land
    // directly under the root.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/skorva-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        die("mkdtemp " + pattern);
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The error_code overload does not throw on filesystem errors; an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path_, ignored);
}

// Builds the name only and creates nothing. Pass a relative name: operator/ drops path_ when the
// right side is absolute.
std::string temp_dir::file(std::string_view name) const {
    return (path_ / name).string();
}

void write_file(const std::string &path, const bytes &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        die("open " + path);
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
        die("write " + path);
    // Buffered bytes may reach the file only at close, so a full disk can first show here.
    if (std::fclose(f) != 0)
        die("close " + path);
}

bytes read_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        die("open " + path);
    bytes out;
    uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    // fread returns 0 both at end of file and on error; ferror tells them apart.
    if (std::ferror(f))
        die("read " + path);
    std::fclose(f);
    return out;
}

std::string tool_digest(const char *tool, const std::string &path) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char *const argv[] = {const_cast<char *>(tool), const_cast<char *>("--"),
                          const_cast<char *>(path.c_str()), nullptr};
    pid_t pid;
    const int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading, or the loop below would never see end of
    // file.
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // After a failed spawn there is no child and pid is not usable, so waitpid must not be
    // reached.
    if (spawned != 0)
        return "";
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    return text.substr(0, text.find_first_of(" \n"));
}

std::size_t open_fd_count() {
    // The iterator's own descriptor on the directory is counted too, so compare two calls instead
    // of relying on one absolute number.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

stderr_capture::stderr_capture() {
    std::fflush(stderr);
    sink_ = std::tmpfile();
    if (sink_ == nullptr)
        die("tmpfile");
    saved_fd_ = dup(STDERR_FILENO);
    if (saved_fd_ < 0 || dup2(fileno(sink_), STDERR_FILENO) < 0)
        die("dup2");
}

stderr_capture::~stderr_capture() {
    stop();
}

void stderr_capture::stop() {
    // saved_fd_ doubles as the "still capturing" flag, so text() followed by the destructor
    // restores and reads only once.
    if (saved_fd_ < 0)
        return;
    std::fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;
    std::rewind(sink_);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, sink_)) > 0)
        text_.append(chunk, n);
    std::fclose(sink_);
    sink_ = nullptr;
}

std::string stderr_capture::text() {
    stop();
    return text_;
}

} // namespace skorva_test
