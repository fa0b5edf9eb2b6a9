// A call of a line: its dialog, transactions and media. The record comes with
// the lines issue; the line's lists hold calls by pointer until then.
#pragma once

struct call;

// Frees a call and what it owns. -1 for none.
int call_destroy(call *c);
// 0 when both are the same call.
int call_cmp(const call *a, const call *b);
