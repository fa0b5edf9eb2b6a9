// The SIP requests of a call: INVITE, re-INVITE, ACK of a 2xx, CANCEL, BYE,
// REFER, the in-dialog NOTIFY of a transfer and INFO; and the REFER and BYE
// sent again with credentials. Each builder gives 0 with a new message in
// *out, or -1 (logged) with nothing left to the caller.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>

struct alias;
struct call;
struct contact;
struct line;
struct phone;

// `call_id` and `from` are reused when given (the INVITE sent again with
// credentials); `anonymous` hides the caller. Consumes gs_dial_digits.
int build_invite_msg(osip_message_t **out, phone *p, line *l, osip_to_t *target,
                     osip_call_id_t *call_id, osip_from_t *from, int anonymous);
// For the line's current call.
int build_reinvite_msg(osip_message_t **out, phone *p, line *l, alias *a);
int build_ack_msg(osip_message_t **out, phone *p, call *c);
int build_cancel_msg(osip_message_t **out, phone *p, call *c);
int build_bye_msg(osip_message_t **out, phone *p, call *c);
// `refer_to` already carries a Replaces parameter for an attended transfer;
// `replaces` is not read. `server`, when given, is where the REFER goes.
int build_refer_msg(osip_message_t **out, phone *p, call *c, osip_to_t *refer_to,
                    const char *replaces, const char *server);
// For the line's current call; "application/dtmf-relay" without a type.
int build_info_msg(osip_message_t **out, line *l, const char *content_type);
// `sipfrag`, when given, is the body.
int build_notify_msg(osip_message_t **out, phone *p, call *c, const char *event,
                     const char *subscription_state, const char *sipfrag);

// Build the request again with credentials for the challenge of `response`
// and send it in a new non-INVITE client transaction; 0 or -1. `extra` is
// not read.
int build_refer_msg_with_auth(osip_message_t *refer, osip_message_t *response, const char *extra,
                              contact *c, call *cl);
int build_bye_msg_with_auth(osip_message_t *bye, osip_message_t *response,
                            osip_message_t *from_message, alias *a);
