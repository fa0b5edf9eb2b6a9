// A call-transfer session of a line: the two calls of a transfer and where
// it stands.
#pragma once

#include "vorda/runtime/obj.h"

#include <cstdint>
#include <sys/time.h>
#include <osip2/osip.h>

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

// Matchers of the phone's session look-ups (0 = match): the same session; a
// call of the session has the INVITE transaction; a call's dialog matches
// the message as client / the request as server; the call is one of its two.
int ct_session_cmp_common(const ct_session *s, const ct_session *other);
int ct_session_cmp_trans(const ct_session *s, const osip_transaction_t *tr);
int ct_session_cmp_dialog_uac(const ct_session *s, const osip_message_t *message);
int ct_session_cmp_dialog_uas(const ct_session *s, const osip_message_t *request);
int ct_session_cmp_call(const ct_session *s, const call *c);
