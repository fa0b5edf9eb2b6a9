// A call-transfer session of a line: the two calls of a transfer and where
// it stands.
#pragma once

#include "vorda/runtime/obj.h"
#include "vorda/runtime/state.h"

#include <cstdint>
#include <sys/time.h>
#include <osip2/osip.h>

struct call;
struct line;

enum : int32_t {
    CT_ROLE_TRANSFEROR = 0, // the phone sent the REFER
    CT_ROLE_TRANSFEREE = 1, // the phone received it
};

// What the SIP callbacks tell a session, numbered as posted.
enum class ct_event : int32_t {
    cte_refer_success = 0,
    cte_refer_failed = 1,
    cte_remote_ringing = 2, // 180 or 183 to the second call's INVITE
    cte_remote_busy = 3,    // the second call's INVITE failed
    cte_remote_answer = 4,  // 200 to the second call's INVITE
    cte_first_call_end = 5,
    cte_second_call_end = 6,
    cte_notify_success = 7,
    cte_notify_failed = 8,
};

// Where a session stands, numbered as stored in its record.
enum class ct_state : int32_t {
    ct_finished = 1,               // the end: every later event is ignored
    ct_waiting_refer_response = 2, // transferor: the REFER is out
    ct_waiting_notify = 3,         // the REFER was taken, the result is awaited
    ct_remote_ringing = 5,         // transferee: the target rings
    ct_connecting = 6,             // transferee: the INVITE to the target is out
};

// The session machine (no notifier).
extern const state_handle ct_session_state_handle;

// Milliseconds a finished session waits before its release.
enum : int { CT_SESSION_RELEASE_MS = 2000 };
// Credential re-sends of one session's REFER before it counts as refused.
enum : int { CT_REFER_AUTH_MAX = 5 };

// Parent: its line.
struct ct_session : obj {
    int32_t role;
    call *first_call;  // the call the REFER went on (or came on)
    call *second_call; // the line's other call, or the call to the transfer target
    int32_t state;
    int32_t refer_resends; // REFERs sent again with credentials
};

// Sets up a session of `parent` in place. 0, -1 for no session.
int ct_session_init(ct_session *s, line *parent);
// nullptr when memory runs out.
ct_session *ct_session_create(line *parent);
// Disarms its release, destroys the calls it still holds and frees a heap
// record. -1 for none.
int ct_session_destroy(ct_session *s);

// Matchers of the phone's session look-ups (0 = match): the same session; a
// call of the session has the INVITE transaction; a call's dialog matches
// the message as client / the request as server; the call is one of its two.
int ct_session_cmp_common(const ct_session *s, const ct_session *other);
int ct_session_cmp_trans(const ct_session *s, const osip_transaction_t *tr);
int ct_session_cmp_dialog_uac(const ct_session *s, const osip_message_t *message);
int ct_session_cmp_dialog_uas(const ct_session *s, const osip_message_t *request);
int ct_session_cmp_call(const ct_session *s, const call *c);

// Timer callback of a finished session: its remaining calls get BYE, the
// session leaves its line's list, which destroys it. 0, so it runs once.
int ct_session_release_timer(void *session);

// Posts `event` to the session's machine; what state_proc_event gives (0
// accepted), -1 for no session.
int ct_session_post(ct_session *s, ct_event event);
