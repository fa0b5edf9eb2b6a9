// Answers that the phone sends again until they are acknowledged, and the
// messages against which received ones are checked for retransmissions: the
// SIP stack does neither for 2xx answers to INVITE.
#pragma once

#include "vorda/runtime/app.h"
#include "vorda/runtime/obj.h"

#include <cstdint>
#include <osip2/osip.h>
#include <string>
#include <sys/time.h>

enum : int {
    RESEND_2XX_INTERVAL_MS = 500,
    RESEND_180_INTERVAL_MS = 60000,
    RESEND_2XX_LIFE_SEC = 10,
    RERECV_LIFE_SEC = 10,
};

struct phone;

// One kept answer; parent: the phone.
struct resend_msg : obj {
    osip_message_t *message; // owned
    std::string host;        // dotted IPv4 or a name
    int32_t port;
    app *owner;     // its sockets, timers and resolver
    timeval expiry; // on ktimer_clock
};

// One kept message: a received INVITE or an ACK the phone sent; parent: the phone.
struct rerecv_msg : obj {
    osip_message_t *message; // owned
    std::string host;
    int32_t port;
    app *owner;
    timeval expiry;       // on ktimer_clock
    std::size_t call_key; // rerecv_call_key of the message, 0 when not known
};

// Keeps `r` (filled) at the end of the phone's list, oldest first.
void rerecv_keep(phone *p, rerecv_msg *r);

// A hash of the message's Call-ID (never 0), 0 without one: a received INVITE
// is compared with hundreds of kept messages of other calls.
std::size_t rerecv_call_key(const osip_message_t *m);

// The header alone; the creator fills the rest.
int resend_msg_init(resend_msg *r, obj *parent);
resend_msg *resend_msg_create(obj *parent);
// Cancels its timer and frees the message. -1 for none.
int resend_msg_destroy(resend_msg *r);
int rerecv_msg_init(rerecv_msg *r, obj *parent);
rerecv_msg *rerecv_msg_create(obj *parent);
int rerecv_msg_destroy(rerecv_msg *r);

// Timer callback (argument: the resend_msg): sends the answer again, 1; once
// expired, 0 and the timer ends.
int transport_resend(void *r);
// Sends the kept message again; 0, or -1 when it cannot be printed.
int rerecv_send(rerecv_msg *r);

// Non-zero when the received message is used up here: an ACK that ends the
// re-sending of a 200 and carries what the call needs. A CANCEL ends the
// re-sending of its answer and still goes on.
int transport_resend_filter(app *a, osip_message_t *message);
// 1 when the message is a retransmission: a 2xx to the phone's INVITE whose
// ACK is kept (the ACK is sent again), or an INVITE identical to a kept one.
int transport_rerecv_filter(app *a, osip_message_t *message);
// 1 when the ACK of a 200 is used up here, 0 when the SIP stack still gets it.
int transport_process_ack(app *a, osip_message_t *ack);

// Matchers, 0 on a match. The expiry ones cancel or report what they find.
int resend_msg_timeout_cmp(const resend_msg *r, const timeval *now);
int resend_msg_ack_cmp(const resend_msg *r, const osip_message_t *ack);
int resend_msg_cancel_cmp(const resend_msg *r, const osip_message_t *cancel);
int rerecv_msg_timeout_cmp(const rerecv_msg *r, const timeval *now);
int rerecv_msg_inv_resp_cmp(const rerecv_msg *r, const osip_message_t *response);
int rerecv_msg_inv_cmp(const rerecv_msg *r, const osip_message_t *invite);
