// Transaction timer settings of the SIP stack: T1, the non-INVITE cap T2 and
// the INVITE and non-INVITE time-outs, applied around libosip2's own
// transaction set-up and timer-E handling.
#pragma once

#include <sys/time.h>
#include <cstdlib>
#include <osip2/osip.h>

namespace vorda::sip {

// Milliseconds; start-up replaces them once with set_osip_timer_value().
extern int retransmit_t1;
extern int retransmit_t2;
extern int invite_ts_exp;
extern int non_invite_ts_exp;

// Each argument above 0 replaces its setting; prints the settings in force.
void set_osip_timer_value(int t1, int t2, int non_invite_timeout, int invite_timeout);

// Timer part of a transaction that libosip2 has just set up; -1 for a request
// without top Via or Via protocol.
int __osip_ict_init(osip_ict_t *ict, osip_message_t *invite);
int __osip_ist_init(osip_ist_t *ist, osip_message_t *invite);
int __osip_nict_init(osip_nict_t *nict, osip_message_t *request);

// Timer E that the library has just re-armed after `previous_length` ms:
// doubling capped at retransmit_t2 while Trying, 4000 ms once Proceeding.
void osip_nict_timeout_e_event(osip_transaction_t *nict, int previous_length);

// What creates transactions calls these instead of the library's own, so the
// settings above reach every client transaction and INVITE server transaction.
int osip_timer_transaction_init(osip_transaction_t **transaction, osip_fsm_type_t type,
                                osip_t *osip, osip_message_t *request);
osip_transaction_t *osip_timer_create_transaction(osip_t *osip, osip_event_t *event);

// osip_nict_execute() followed by the timer-E correction of every
// transaction whose timer E fired in it.
int osip_timer_execute_nict(osip_t *osip);

} // namespace vorda::sip
