// The requests a peer sends the phone outside INVITE: CANCEL and BYE, INFO,
// OPTIONS, NOTIFY (message waiting, transfer progress), MESSAGE and REFER.
// Each callback answers on its server transaction and tells the line or the
// transfer session; outside text reaches the UI only through ui_report.h.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>

struct alias;
struct app;
struct contact;
struct line;
struct phone;

// The stack's callbacks of a new server transaction, by method; REFER and
// MESSAGE come through the one for every other method.
void nist_cancel_received(int type, osip_transaction_t *tr, osip_message_t *request);
void nist_bye_received(int type, osip_transaction_t *tr, osip_message_t *request);
void nist_info_received(int type, osip_transaction_t *tr, osip_message_t *request);
void nist_options_received(int type, osip_transaction_t *tr, osip_message_t *request);
void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *request);
void nist_unknown_request_received(int type, osip_transaction_t *tr, osip_message_t *request);

// Answers `request` with `status` on server transaction `tr`. A request
// whose To has no tag gets `to_tag`, a random one when `to_tag` is "", and
// keeps its To as it is when `to_tag` is nullptr. 0, or -1 (logged) when the
// answer cannot be built or queued.
int nist_answer(phone *p, osip_transaction_t *tr, osip_message_t *request, int status,
                const char *to_tag);

// The DTMF or caller text of an INFO body to line `l`: the first line that
// says "Signal=", "calling-number:" or "stop CallWaitingTone" is reported.
// Read within body->length. 0 when a line was reported, -1 when none.
int parse_sip_body(const osip_body_t *body, line *l);

// The kind of event a request's header `name` names, its type compared up
// to ';' or a blank, case ignored: 1 "refer", 2 "message-summary", -1 for
// another or no header.
int get_header_byname(osip_message_t *request, const char *name);

// The message-waiting state of a message-summary body: *waiting 1 / 0 from
// Messages-Waiting, *count from Voice-Message or Voicemail (at most 9
// digits); -1 where not given. 0, -1 without a body.
int message_summary_read(const osip_body_t *body, int *waiting, int *count);
// The message-waiting report of a message-summary NOTIFY to the group of
// its Request-URI user. 0 when the state was read, -1 otherwise.
int process_notify_for_message_summary(int type, osip_transaction_t *tr, osip_message_t *request);

// The status of a sipfrag body ("SIP/2.0 200 OK"), 100 to 699; -1 (logged
// "bad sipfrag") when it does not parse or is longer than 64 KB.
int sipfrag_status(const osip_body_t *body);

// The Message-ID header's value, or "0".
const char *get_mid(osip_message_t *request);
// The account's binding whose dial digits are the user of the message's To
// URI, or nullptr.
contact *get_contact_from_received_msg(osip_message_t *message, alias *a);

// MESSAGE and REFER of nist_unknown_request_received: 0 when answered, -1 when the caller must
// answer 400.
int message_process(app *a, osip_message_t *request, osip_transaction_t *tr);
int refer_process(app *a, osip_message_t *request, osip_transaction_t *tr);
