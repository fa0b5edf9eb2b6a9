// An INVITE in the dialog of an existing call: the far end holds or resumes
// the call, changes its media, switches to T.38 fax or takes a waiting call.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>

struct call;

enum : int {
    // reinvite_process: no answer could be built; the transaction times out.
    REINVITE_NO_ANSWER = -2,
};

// Answers the re-INVITE of `c` (100 and the final answer) and tells the line
// what it meant. 0 when it sent the final answer itself; a status for the
// caller to send (400, 403, 606); REINVITE_NO_ANSWER.
int reinvite_process(call *c, osip_transaction_t *tr, osip_message_t *request);
