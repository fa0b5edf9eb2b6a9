// Answers to the phone's INVITEs and re-INVITEs: the call's client dialog,
// the remote SDP, credentials after a challenge, redirects, and the line or
// transfer-session event each answer makes.
#pragma once

#include <sys/time.h> // osip2/osip.h needs timeval
#include <osip2/osip.h>

enum : int {
    INVITE_AUTH_MAX = 5,     // INVITEs re-sent with credentials per call
    INVITE_REDIRECT_MAX = 5, // 302s followed per dial
};

// The stack's callbacks of an INVITE client transaction, one per answer
// class (err: 5xx and 6xx).
void ict_status_1xx_received(int type, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_3xx_received(int type, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *answer);
