// Backtraces by walking the chain of frame records (built with frame pointers).
#pragma once

#include <cstddef>

// vorda's runtime has its own backtrace under the same names.
namespace palto {

// Return addresses of the calling chain, from the return address of the
// caller on; how many were stored (at most `max`).
int btrace(void **addresses, int max);
// The same from the frame record at `frame`; records below `lower_bound`
// (the stack's current end) are never read.
int btrace_from(const void *frame, const void *lower_bound, void **addresses, int max);
int __btrace_from(const void *frame, const void *lower_bound, void **addresses, int max);
int btrace_init(void);

} // namespace palto
