// CANCEL and BYE from a peer: the answers, and what they end on the line.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>

struct phone;

// The stack's callbacks of a new CANCEL and a new BYE server transaction.
void nist_cancel_received(int type, osip_transaction_t *tr, osip_message_t *request);
void nist_bye_received(int type, osip_transaction_t *tr, osip_message_t *request);

// Answers `request` with `status` on its server transaction; `random_tag` 1
// gives the answer a random To tag when the request's To has none. 0, or -1
// ("something wrong!" when the answer cannot be queued).
int nist_answer(phone *p, osip_transaction_t *tr, osip_message_t *request, int status,
                int random_tag);
