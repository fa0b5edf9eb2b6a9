// Arena blocks, the newest first.
#include "palto/runtime/memblk.h"

#include "palto/runtime/dlog.h"

#include <cstdlib>

// Hands out zeroed pieces from the first block with enough space left and, when none has it, puts
// a new block at the head of the arena's list. Pieces are never returned singly; memblk_free
// releases the whole chain.
void *memblk_alloc(memblk_arena *arena, std::size_t size)
{
    if (arena == nullptr)
        return nullptr;
    if (size > MEMBLK_MAX_ALLOC || ((size + 3) & ~std::size_t{3}) > MEMBLK_MAX_ALLOC) {
        DLOG("requested block size exceeds the maximun limit(%d): %zu", MEMBLK_MAX_ALLOC, size);
        std::abort();
    }
    size = (size + 3) & ~std::size_t{3};
    for (memblk_block *b = arena->first; b != nullptr; b = b->next) {
        if (b->free >= size) {
            // Used space grows from the front, so the next piece starts at room minus free.
            char *at = reinterpret_cast<char *>(b + 1) + (b->room - b->free);
            b->free -= static_cast<std::uint32_t>(size);
            return at;
        }
    }
    std::size_t block = MEMBLK_MIN_BLOCK;
    // The header counts too: a request of 4096 bytes does not fit the smallest block and takes
    // 8192.
    while (block < size + MEMBLK_HEADER)
        block *= 2;
    auto *b = static_cast<memblk_block *>(std::calloc(1, block));
    if (b == nullptr)
        return nullptr;
    b->room = static_cast<std::uint32_t>(block - MEMBLK_HEADER);
    b->free = b->room - static_cast<std::uint32_t>(size);
    b->next = arena->first;
    arena->first = b;
    return b + 1;
}

void memblk_free(memblk_arena *arena)
{
    if (arena == nullptr)
        return;
    while (arena->first != nullptr) {
        memblk_block *next = arena->first->next;
        std::free(arena->first);
        arena->first = next;
    }
}
