// The allocator as the fuzz targets see it: a request above fuzz::alloc_limit
// fails, as a request may anywhere, and everything else goes to the real
// allocator. Linked with -Wl,--wrap=malloc,--wrap=calloc, so it stands between
// the library (and the harness) and malloc.
//
// A length field may claim any size, and a claim the allocator cannot meet
// must give the "no memory" result. Failing large claims here, quietly and at
// once, keeps every run fast, within libFuzzer's memory limits, and the same
// in every build, so the targets can tell which result each claim must give.
#include "fuzz_common.h"

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);

void *__wrap_malloc(std::size_t size) {
    return size > fuzz::alloc_limit ? nullptr : __real_malloc(size);
}

void *__wrap_calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > fuzz::alloc_limit / size)
        return nullptr;
    return __real_calloc(count, size);
}
}
