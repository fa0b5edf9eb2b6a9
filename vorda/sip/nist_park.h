// Non-INVITE server transactions that have sent their final answer and only
// wait out timer J (64 T1 on UDP) for retransmissions of their request. The
// stack walks every transaction several times on each pass of the main
// loop; at a few calls a second thousands of such BYE transactions would cost
// more than the calls themselves. They wait here instead, out of the stack's
// list, and go back to it for a retransmission or when timer J is due, so the
// stack answers and ends them as it would have.
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <osip2/osip.h>

namespace vorda::sip {

struct nist_park {
    std::deque<osip_transaction_t *> by_expiry;                    // soonest timer J first
    std::unordered_map<osip_transaction_t *, std::string> waiting; // and the key of each
    std::unordered_multimap<std::string, osip_transaction_t *> by_branch;
};

// Parks the stack's completed NISTs that have no event queued.
void nist_park_completed(nist_park *park, osip_t *osip);
// Gives the stack back those whose timer J has come, for its timer pass.
void nist_park_due(nist_park *park, osip_t *osip);
// A retransmitted request (event `ev`) of a parked transaction: that one goes
// back to the stack with `ev` queued, 0. -1 when none waits for it.
int nist_park_take(nist_park *park, osip_t *osip, osip_event_t *ev);
// Milliseconds to the next timer J of a parked transaction; -1 with none.
long nist_park_timeout(const nist_park *park);
// Forgets `tr` when it is parked, before it is freed elsewhere.
void nist_park_forget(nist_park *park, osip_transaction_t *tr);
// Frees every parked transaction.
void nist_park_clear(nist_park *park);
// How many wait here.
inline std::size_t nist_park_size(const nist_park *park)
{
    return park->waiting.size();
}

} // namespace vorda::sip
