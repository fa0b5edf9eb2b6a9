// A call-transfer session of a line: the two calls of a transfer and where
// it stands.
#pragma once

#include "vorda/runtime/obj.h"

#include <cstdint>

struct call;
struct line;

enum : int32_t {
    CT_ROLE_TRANSFEROR = 0, // the phone sent the REFER
    CT_ROLE_TRANSFEREE = 1, // the phone received it
};

// Parent: its line.
struct ct_session : obj {
    int32_t role;
    call *first_call;  // the call the REFER went on (or came on)
    call *second_call; // the line's other call, or the call to the transfer target
    int32_t state;
};

// Sets up a session of `parent` in place. 0, -1 for no session.
int ct_session_init(ct_session *s, line *parent);
// nullptr when memory runs out.
ct_session *ct_session_create(line *parent);
// Destroys the calls it still holds and frees a heap record. -1 for none.
int ct_session_destroy(ct_session *s);
