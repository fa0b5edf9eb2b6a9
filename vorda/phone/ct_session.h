// A call-transfer session of a line; the record comes with the transfer.
#pragma once

struct ct_session;

// Frees a session. -1 for none.
int ct_session_destroy(ct_session *s);
