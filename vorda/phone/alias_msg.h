// The requests of an account rather than of a call: REGISTER, the
// message-summary SUBSCRIBE, MESSAGE, NOTIFY outside a dialog and OPTIONS.
// Every one shares its binding's registration Call-ID and CSeq counter.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>

struct alias;
struct contact;

enum : int { ALIAS_MESSAGE_BODY_MAX = 1023 };

// Each 0 with the message in *msg_out, or -1 after a log line and nothing made.
// redirect: nullptr (the registrar) or a SIP URI whose host is asked;
// digits: the binding (nullptr: the first); from: the binding's saved From.
int build_register_msg(osip_message_t **msg_out, alias *a, const char *redirect, const char *digits,
                       osip_from_t *from);
int build_subscribe_msg(osip_message_t **msg_out, alias *a, const char *event);
// c nullptr: the account's first binding; target: the recipient's user part.
int build_message_msg(osip_message_t **msg_out, alias *a, contact *c, const char *target,
                      const char *text);
// body nullptr sends none.
int build_notify_msg2(osip_message_t **msg_out, alias *a, contact *c, const char *target,
                      const char *event, const char *content_type, const char *body);
int build_options_msg(osip_message_t **msg_out, alias *a, contact *c);
// The store's "TZ" as whole hours east of UTC; 0 when absent or not -24..24.
int get_timezone(void);
