// What the line handlers, the SIP handlers and the transfer session do to
// calls: answer and refuse, hang up, place, re-INVITE, call a REFER target,
// acknowledge, cancel, REFER, DTMF and flash hook.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>
#include <osipparser2/sdp_message.h>
#include <string>

struct call;
struct line;
struct phone;
struct rerecv_msg;

// Sends `message` in a new client transaction of `type` (ICT or NICT) owned
// by the phone's app: the transaction, or nullptr (logged) with the message
// freed.
osip_transaction_t *phone_send_in_transaction(phone *p, osip_message_t *message,
                                              osip_fsm_type_t type);
// Hands an answer to its server transaction; 0, or -1 with the answer freed.
int answer_in_transaction(osip_transaction_t *tr, osip_message_t *answer);

// Keeps `m` (owned from here on; freed on failure) 10 s in the phone's list
// of kept messages, against which retransmissions are checked; sent again to
// `host`:`port` when asked. The entry, or nullptr.
rerecv_msg *keep_message(phone *p, line *l, osip_message_t *m, const char *host, int port);

// `sdp` printed as the message's only body, with its type and length; 0 or
// -1.
int message_set_sdp_body(osip_message_t *m, sdp_message_t *sdp);

// 200 with the local SDP to the line's current incoming call; 0 or -1.
int phone_connect(phone *p, line *l);
// A response `code` without body to the current call's INVITE; 0 or -1.
int phone_unanswer(phone *p, line *l, int code);
// The line holds the call nowhere any more: current call, pending list,
// transfer sessions.
void line_forget_call(line *l, call *c);
// The call's media closed, the call forgotten by its line and destroyed.
void call_end(phone *p, call *c);
// BYE / CANCEL, then the call is closed, taken out of its line and destroyed.
int phone_bye(phone *p, call *c);
int phone_cancel(phone *p, call *c);
// The ACK of the call's 2xx, kept 10 s for repeated 2xx; 0 or -1.
int phone_ack(phone *p, call *c);
// Places a call to `number` (changed in place: the '_' and "#d" prefixes go).
// 0, -1, or -2 when no usable registered account exists.
int phone_invite(phone *p, line *l, std::string &number);
// re-INVITE of the current call: mode 0 hold, 1 retrieve, 2 conference, 3 T.38.
int phone_reinvite(phone *p, line *l, int mode);
// Calls the Refer-To `target` of a received REFER in a new transfer session.
int phone_transfer_invite(phone *p, line *l, const char *target);
int phone_refer(phone *p, call *c, const char *target, const char *replaces, const char *extra);
// The first digit of the line's input, as the call's DTMF mode says.
int phone_dtmf(phone *p, line *l);
// INFO with the digit: "Signal=" text, or an RFC 2833 payload with a type.
int dtmf_with_sip_info(phone *p, line *l, const char *content_type);
int phone_flashhook(phone *p, line *l);
// 1 when every character is one of "1234567890*#", else 0.
int is_dial_digits(const char *text);
