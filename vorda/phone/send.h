// The SIP stack's send and end-of-transaction callbacks of the phone.
#pragma once

#include <sys/time.h> // osip2/osip.h needs timeval
#include <osip2/osip.h>

struct alias;
struct app;
struct phone;

// The stack's send callback: 0 once the text is queued on the SIP socket, -1
// when it cannot be printed or has no destination.
int send_msg(osip_transaction_t *tr, osip_message_t *message, char *host, int port, int socket);
// Prints `message` into a new osip_malloc'd *text; its length, or -1.
int cal_message_len(osip_message_t *message, char **text);
// Queues `length` bytes of `text` for host:port on the phone's SIP socket; 0.
int msg_send(app *a, const char *text, int length, const char *host, int port);
// The stack's end-of-transaction callback for all four kinds.
void kill_transaction(int kind, osip_transaction_t *tr);
// Every binding of the account loses its REGISTER transaction and challenges.
void clear_alias_reg_trans(alias *a);
void print_alias(osip_transaction_t *tr);
// Every account and binding pointer to `tr` is cleared, so that a later
// transaction at the same address cannot be taken for an account's own.
void phone_forget_transaction(phone *p, const osip_transaction_t *tr);

// Sends `request` in a new non-INVITE client transaction owned by `a`: the
// transaction, or nullptr ("transaction init error!") with the request freed.
osip_transaction_t *phone_send_request(app *a, osip_message_t *request);
// Puts a finished transaction on the phone's list, once; clears every account
// and binding pointer to it.
void phone_hand_over(app *a, osip_transaction_t *tr);
