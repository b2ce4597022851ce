// The test build's hook. When SKORVA_TEST_HOOK_POINT names the point
// (walked, opened, between-passes, extracting, committing, comparing,
// streamed-chunk, writing, rewound) and
// SKORVA_TEST_HOOK_NAME the member name (for committing, ARCHIVE's file
// name), it does SKORVA_TEST_HOOK_ACTION there:
//   swap:PATH   exchange the object with PATH (renameat2 RENAME_EXCHANGE)
//   exchange:A|B  exchange the paths A and B, wherever they are
//   rewrite:A|B   write A's bytes over the file B in place, cut to A's length
//   resize:N    cut or extend the open file to N bytes
//   scribble    overwrite the open file's first byte
//   scribble:N  overwrite its byte at offset N
//   kill:N      send signal N to the command itself
//   sleep:MS    wait MS milliseconds (a slow disk, for the progress line)
//   hold:PATH   make the file PATH, then wait until the test removes it (to
//               look at the process while it stands there)
// Compiled only into the test build (SKORVA_TEST_HOOKS).
#ifdef SKORVA_TEST_HOOKS

#include "test_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char *point_name(hook_point point) {
    switch (point) {
    case hook_point::walked:
        return "walked";
    case hook_point::opened:
        return "opened";
    case hook_point::between_passes:
        return "between-passes";
    case hook_point::extracting:
        return "extracting";
    case hook_point::committing:
        return "committing";
    case hook_point::comparing:
        return "comparing";
    case hook_point::streamed_chunk:
        return "streamed-chunk";
    case hook_point::writing:
        return "writing";
    case hook_point::rewound:
        return "rewound";
    }
    return "";
}

// The open file again, for writing.
int writable(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return open(self.c_str(), O_WRONLY | O_CLOEXEC);
}

// The file `to`, same inode, made to hold what `from` holds.
bool rewrite(const char *from, const char *to) {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out = open(to, O_WRONLY | O_CLOEXEC);
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0; at += n)
        ok = n > 0 && pwrite(out, buf, (size_t)n, at) == n;
    ok = ok && ftruncate(out, at) == 0;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return ok;
}

} // namespace

void test_hook(hook_point point, const std::string &name, int dirfd, const char *entry, int fd) {
    const char *at = getenv("SKORVA_TEST_HOOK_POINT");
    const char *who = getenv("SKORVA_TEST_HOOK_NAME");
    const char *action = getenv("SKORVA_TEST_HOOK_ACTION");
    if (at == nullptr || who == nullptr || action == nullptr || name != who ||
        strcmp(at, point_name(point)) != 0)
        return;
    const std::string_view what(action);
    bool ok = false;
    if (what.starts_with("kill:")) {
        ok = kill(getpid(), atoi(action + 5)) == 0;
    } else if (what.starts_with("hold:")) {
        const int made = open(action + 5, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok = made >= 0 && close(made) == 0;
        while (ok && access(action + 5, F_OK) == 0)
            usleep(1000);
    } else if (what.starts_with("sleep:")) {
        ok = usleep((useconds_t)atoi(action + 6) * 1000) == 0;
    } else if (what.starts_with("exchange:") && what.find('|') != std::string_view::npos) {
        const std::string a(what.substr(9, what.find('|') - 9));
        const std::string b(what.substr(what.find('|') + 1));
        ok = renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    } else if (what.starts_with("rewrite:") && what.find('|') != std::string_view::npos) {
        const std::string a(what.substr(8, what.find('|') - 8));
        const std::string b(what.substr(what.find('|') + 1));
        ok = rewrite(a.c_str(), b.c_str());
    } else if (what.starts_with("swap:") && entry != nullptr) {
        ok = renameat2(AT_FDCWD, action + 5, dirfd, entry, RENAME_EXCHANGE) == 0;
    } else if (fd >= 0) {
        const int w = writable(fd);
        if (w >= 0 && what.starts_with("resize:"))
            ok = ftruncate(w, (off_t)strtoll(action + 7, nullptr, 10)) == 0;
        else if (w >= 0 && what == "scribble")
            ok = pwrite(w, "!", 1, 0) == 1;
        else if (w >= 0 && what.starts_with("scribble:"))
            ok = pwrite(w, "!", 1, (off_t)strtoll(action + 9, nullptr, 10)) == 1;
        if (w >= 0)
            close(w);
    }
    if (!ok)
        fprintf(stderr, "skorva test hook: %s at %s failed\n", action, name.c_str());
}

void tree_point_hook(tree_point point, const std::string &name, int dirfd, const char *entry,
                     int fd) {
    switch (point) {
    case tree_point::walked:
        return test_hook(hook_point::walked, name, dirfd, entry, fd);
    case tree_point::opened:
        return test_hook(hook_point::opened, name, dirfd, entry, fd);
    case tree_point::between_passes:
        return test_hook(hook_point::between_passes, name, dirfd, entry, fd);
    case tree_point::streamed_chunk:
        return test_hook(hook_point::streamed_chunk, name, dirfd, entry, fd);
    }
}

#endif
