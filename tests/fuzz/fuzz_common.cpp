// What every fuzz target and replay links: sanitizer defaults and the report
// of a failed check.
#include "fuzz_common.h"

#include <unistd.h>

namespace {

// Where failed checks are reported. libFuzzer's -close_fd_mask=2 silences the
// library's diagnostic on standard error; a copy of the descriptor taken
// before that keeps the reports visible.
int report_fd = 2;

} // namespace

void fuzz::check_failed(const char *file, int line, const char *condition) {
    dprintf(report_fd, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

extern "C" {

int LLVMFuzzerInitialize(int *, char ***) {
    const int copy = dup(2);
    if (copy >= 0)
        report_fd = copy;
    return 0;
}

// ASAN_OPTIONS given at run time still take precedence. An allocation that
// cannot be had returns null under AddressSanitizer too, as it does with the
// plain allocator (alloc_limit.cpp fails the large claims before they get
// here).
const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
}
