// Answers to the phone's non-INVITE requests: REGISTER, SUBSCRIBE, and the
// rows the call and transfer issues add for REFER and BYE.
#pragma once

#include <sys/time.h> // osip2/osip.h needs timeval
#include <osip2/osip.h>

struct alias;
struct contact;
struct phone;

void nict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *answer);
void nict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *answer);
void nict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *answer);

// The expiry an answer grants in seconds, or -1; limit cuts REGISTER answers
// in exp-mode (0: no cut).
long long get_expires_in_response(phone *p, osip_message_t *answer, int limit);
// The From user of `message`, or nullptr.
const char *get_username_from_msg(osip_message_t *message);
// The binding of `a` named by the From user, or nullptr.
contact *get_contact_from_msg(osip_message_t *message, alias *a);
// Once: TZ=GMT+0 so that the Date of an answer reads as UTC.
void set_tz(void);
