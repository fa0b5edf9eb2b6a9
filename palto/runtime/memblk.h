// Arena allocator: blocks of a power of two, at least 4096 bytes; allocations
// are freed all at once.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    MEMBLK_MIN_BLOCK = 4096,
    MEMBLK_MAX_ALLOC = 65528,
};

struct memblk_block {
    memblk_block *next;
    std::uint32_t room; // bytes behind the header
    std::uint32_t free;
};

constexpr std::size_t MEMBLK_HEADER = sizeof(memblk_block);

struct memblk_arena {
    memblk_block *first;
};

// Size rounded up to a multiple of 4; a size above 65528 aborts (a caller's
// error). nullptr for a null arena or when memory is short.
void *memblk_alloc(memblk_arena *arena, std::size_t size);
void memblk_free(memblk_arena *arena);
