// CANCEL and BYE from a peer: the answers, and what they end on the line.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>

struct phone;

// The stack's callbacks of a new CANCEL and a new BYE server transaction.
void nist_cancel_received(int type, osip_transaction_t *tr, osip_message_t *request);
void nist_bye_received(int type, osip_transaction_t *tr, osip_message_t *request);

// Answers `request` with `status` on server transaction `tr`. A request
// whose To has no tag gets `to_tag`, a random one when `to_tag` is "", and
// keeps its To as it is when `to_tag` is nullptr. 0, or -1 (logged) when the
// answer cannot be built or queued.
int nist_answer(phone *p, osip_transaction_t *tr, osip_message_t *request, int status,
                const char *to_tag);
