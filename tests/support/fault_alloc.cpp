// The failing allocator: wrappers that the linker puts in place of malloc,
// calloc, realloc and free (-Wl,--wrap=...). Linked only into executables made
// with skorva_add_alloc_test(); see fault.h.
//
// While a window is armed every allocation call is counted, the chosen one
// fails, and each block obtained is kept in a fixed table (no allocation of its
// own) so that blocks and bytes still live can be reported. A spin lock keeps
// the table whole should a test allocate from several threads.
#include "fault.h"

#include <atomic>
#include <cstdlib>

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);
void *__real_realloc(void *ptr, std::size_t size);
void __real_free(void *ptr);
}

namespace skorva_test {
namespace {

struct block {
    void *ptr;
    std::size_t size;
};

constexpr std::size_t table_size = 16384;

struct tracker {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    bool armed = false;
    std::size_t fail_at = 0;
    fail_mode mode = fail_mode::once;
    alloc_stats stats;
    std::size_t used_end = 0; // no live entry at or past this index
    block table[table_size];
};

tracker state;

class locked {
  public:
    locked() {
        while (state.lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~locked() { state.lock.clear(std::memory_order_release); }
};

// Count one allocation call; true when it is to fail. Caller holds the lock.
bool count_call() {
    if (!state.armed)
        return false;
    std::size_t n = ++state.stats.calls;
    bool fail = state.fail_at != 0 &&
                (n == state.fail_at || (state.mode == fail_mode::from_then && n > state.fail_at));
    if (fail)
        ++state.stats.failures;
    return fail;
}

void track(void *ptr, std::size_t size) {
    if (!state.armed || ptr == nullptr)
        return;
    for (std::size_t i = 0; i < table_size; ++i) {
        if (state.table[i].ptr == nullptr) {
            state.table[i] = {ptr, size};
            if (i >= state.used_end)
                state.used_end = i + 1;
            ++state.stats.live_blocks;
            state.stats.live_bytes += size;
            return;
        }
    }
    std::fputs("skorva_test: allocation table full\n", stderr);
    std::abort();
}

void untrack(void *ptr) {
    if (!state.armed || ptr == nullptr)
        return;
    for (std::size_t i = 0; i < state.used_end; ++i) {
        if (state.table[i].ptr == ptr) {
            --state.stats.live_blocks;
            state.stats.live_bytes -= state.table[i].size;
            state.table[i] = {nullptr, 0};
            return;
        }
    }
}

} // namespace

void alloc_arm(std::size_t fail_at, fail_mode mode) {
    locked hold;
    for (std::size_t i = 0; i < state.used_end; ++i)
        state.table[i] = {nullptr, 0};
    state.used_end = 0;
    state.stats = {};
    state.fail_at = fail_at;
    state.mode = mode;
    state.armed = true;
}

void alloc_disarm() {
    locked hold;
    state.armed = false;
}

alloc_stats alloc_current() {
    locked hold;
    return state.stats;
}

} // namespace skorva_test

using skorva_test::count_call;
using skorva_test::locked;
using skorva_test::track;
using skorva_test::untrack;

extern "C" {

void *__wrap_malloc(std::size_t size) {
    locked hold;
    if (count_call())
        return nullptr;
    void *p = __real_malloc(size);
    track(p, size);
    return p;
}

void *__wrap_calloc(std::size_t count, std::size_t size) {
    locked hold;
    if (count_call())
        return nullptr;
    void *p = __real_calloc(count, size);
    track(p, count * size);
    return p;
}

void *__wrap_realloc(void *ptr, std::size_t size) {
    locked hold;
    if (count_call())
        return nullptr; // the old block stays valid, as after a real failure
    void *p = __real_realloc(ptr, size);
    if (p != nullptr || size == 0)
        untrack(ptr);
    track(p, size);
    return p;
}

void __wrap_free(void *ptr) {
    locked hold;
    untrack(ptr);
    __real_free(ptr);
}

// A request too large to satisfy returns null under AddressSanitizer too, as
// it does with glibc, instead of ending the program. Settings given in
// ASAN_OPTIONS still take precedence.
const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
}
