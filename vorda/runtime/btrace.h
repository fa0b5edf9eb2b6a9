// Stack backtrace for diagnostics: return addresses by frame-pointer walk,
// named from the function symbols of the daemon's own (ELF32) executable.
#pragma once

#include <cstdint>

// Where a frame keeps the return address and the caller's frame pointer, in
// words from the frame pointer.
struct btrace_layout {
    int ret_slot;
    int fp_slot;
};
// ARM procedure-call frames: return address at fp - 4, caller's fp at fp - 12.
inline constexpr btrace_layout BTRACE_LAYOUT_APCS{-1, -3};
// Frame records {caller's fp, return address} at fp (x86, AArch64).
inline constexpr btrace_layout BTRACE_LAYOUT_RECORD{1, 0};
#if defined(__arm__)
inline constexpr btrace_layout BTRACE_LAYOUT = BTRACE_LAYOUT_APCS;
#else
inline constexpr btrace_layout BTRACE_LAYOUT = BTRACE_LAYOUT_RECORD;
#endif

// A caller frame this far above is no frame of this stack.
inline constexpr uintptr_t BTRACE_FRAME_SPAN = 0x100000;

// Builds the symbol table from the running executable. 0, or -1 (logged).
int btrace_init(void);
// Builds the symbol table from the ELF32 executable at `path`. 0, or -1 (logged).
int btrace_load(const char *path);
// The function that holds `address`, or nullptr (also before a table was built).
const char *addr_to_name(uintptr_t address);

// Walks the frame chain from `frame` with `layout`; returns how many return
// addresses it stored.
int btrace_walk(const btrace_layout &layout, void *frame, void *lower_bound, void **addresses,
                int max);
int __btrace_from(void *frame, void *lower_bound, void **addresses, int max);
// Return addresses of the calling chain, from the frame of the caller.
int __btrace(void **addresses, int max);
int btrace(void **addresses, int max);
// The names of the calling chain's functions ("????" when unknown); the count.
int btrace_symbols(const char **names, int max);
