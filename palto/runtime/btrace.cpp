// Frame walk. Async-signal-safe: the crash handler walks the interrupted stack.
#include "palto/runtime/btrace.h"

#include <cstdint>

namespace {

enum : std::uintptr_t { FRAME_GAP_MAX = 1048576 }; // a caller's record further up is not a frame

struct frame_record {
    const frame_record *caller;
    void *return_address;
};

// Where a frame pointer points, relative to its {caller's frame pointer,
// return address} pair: GCC on 32-bit ARM points it at the saved lr.
#if defined(__arm__) && !defined(__clang__) && !defined(__thumb__)
constexpr std::ptrdiff_t RECORD_OFFSET = -static_cast<std::ptrdiff_t>(sizeof(void *));
#else
constexpr std::ptrdiff_t RECORD_OFFSET = 0;
#endif

const frame_record *record_at(const void *frame_pointer)
{
    return reinterpret_cast<const frame_record *>(static_cast<const char *>(frame_pointer) +
                                                  RECORD_OFFSET);
}

} // namespace

namespace palto {

__attribute__((no_sanitize("address"))) int btrace_from(const void *frame, const void *lower_bound,
                                                        void **addresses, int max)
{
    if (frame == nullptr || max <= 0)
        return 0;
    auto lower = reinterpret_cast<std::uintptr_t>(lower_bound);
    const frame_record *rec = record_at(frame);
    if (reinterpret_cast<std::uintptr_t>(rec) < lower)
        return 0;
    int n = 0;
    for (;;) {
        addresses[n++] = rec->return_address;
        const void *next_fp = rec->caller;
        if (next_fp == nullptr || n >= max)
            break;
        const frame_record *next = record_at(next_fp);
        auto here = reinterpret_cast<std::uintptr_t>(rec);
        auto there = reinterpret_cast<std::uintptr_t>(next);
        if (there <= here || there - here > FRAME_GAP_MAX || there < lower)
            break;
        rec = next;
    }
    return n;
}

int __btrace_from(const void *frame, const void *lower_bound, void **addresses, int max)
{
    return btrace_from(frame, lower_bound, addresses, max);
}

__attribute__((noinline)) int btrace(void **addresses, int max)
{
    // Our own frame record links to the caller's; its pair holds the
    // return address of the caller, where the walk begins.
    const frame_record *own = record_at(__builtin_frame_address(0));
    return btrace_from(own->caller, __builtin_frame_address(0), addresses, max);
}

int btrace_init(void)
{
    return 0;
}

} // namespace palto
