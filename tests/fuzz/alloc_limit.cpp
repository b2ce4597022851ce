// The allocator as the fuzz targets see it: requests above 64 MiB fail, as
// they may anywhere, and everything else goes to the real allocator. Linked
// with -Wl,--wrap=malloc,--wrap=calloc, so it stands between the library (and
// the harness) and malloc.
//
// A length field may claim any size, and a claim the allocator cannot meet
// must give the "no memory" result. Failing large claims here, quietly and at
// once, keeps every run fast and within libFuzzer's memory limits; inputs are
// far smaller than the limit, so no claim that the stream could back fails.
#include <cstddef>

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);

static constexpr std::size_t alloc_limit = std::size_t{64} << 20;

void *__wrap_malloc(std::size_t size) {
    return size > alloc_limit ? nullptr : __real_malloc(size);
}

void *__wrap_calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > alloc_limit / size)
        return nullptr;
    return __real_calloc(count, size);
}
}
