// Completed non-INVITE server transactions kept out of the stack's list.
#include "vorda/sip/nist_park.h"

#include <algorithm>
#include <deque>
#include <cctype>
#include <climits>
#include <cstring>
#include <osip2/osip_time.h>

namespace vorda::sip {

namespace {

// Moves completed transactions between the stack's list and three indexes that hold the same set:
// a deque ordered by timer J, a map from transaction to key, and a multimap from key to
// transactions. A transaction is either in the stack's list or parked, so each move removes it
// from one side before adding it to the other. The branch key only narrows the search for a
// retransmission; the stack's own matching decides.
constexpr const char *BRANCH_COOKIE = "z9hG4bK";

// The top Via branch of `m` in lower case; "" without one or without the
// RFC 3261 cookie, whose requests the stack matches by other headers.
std::string branch_key(osip_message_t *m)
{
    osip_via_t *via = nullptr;
    osip_generic_param_t *branch = nullptr;
    if (!m || osip_message_get_via(m, 0, &via) < 0 || !via ||
        osip_via_param_get_byname(via, const_cast<char *>("branch"), &branch) < 0 || !branch ||
        !branch->gvalue || std::strncmp(branch->gvalue, BRANCH_COOKIE, 7) != 0)
        return {};
    std::string key = branch->gvalue;
    for (char &c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

const timeval &timer_j(const osip_transaction_t *tr)
{
    return tr->nist_context->timer_j_start;
}

bool before(const timeval &a, const timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

bool parkable(const osip_transaction_t *tr)
{
    // A tv_sec of -1 marks a timer J that is not running, which would have no place in the expiry
    // order. A transaction with a queued event stays, because the stack still has to process it.
    return tr->state == NIST_COMPLETED && tr->nist_context &&
           tr->nist_context->timer_j_start.tv_sec != -1 &&
           (!tr->transactionff || osip_fifo_size(tr->transactionff) == 0);
}

// The stack's own matching, on `tr` alone.
bool matches(osip_transaction_t *tr, osip_event_t *ev)
{
    osip_list_t one;
    osip_list_init(&one);
    osip_list_add(&one, tr, 0);
    bool found = osip_transaction_find(&one, ev) == tr;
    // Frees the list's node and leaves `tr` alone; without it each call would leak one node.
    osip_list_remove(&one, 0);
    return found;
}

// Out of the park's indexes; `tr` stays with whoever holds it.
void unpark(nist_park *park, osip_transaction_t *tr, bool at_front = false)
{
    auto at = park->waiting.find(tr);
    if (at == park->waiting.end())
        return;
    // Several transactions can share one key, so the pair that holds `tr` has to be picked out.
    // The key lives in the `waiting` entry, which is therefore erased after this search.
    auto [first, last] = park->by_branch.equal_range(at->second);
    for (auto it = first; it != last; ++it)
        if (it->second == tr) {
            park->by_branch.erase(it);
            break;
        }
    park->waiting.erase(at);
    if (at_front)
        park->by_expiry.pop_front();
    else if (auto it = std::find(park->by_expiry.begin(), park->by_expiry.end(), tr);
             it != park->by_expiry.end())
        park->by_expiry.erase(it);
}

} // namespace

void nist_park_completed(nist_park *park, osip_t *osip)
{
    osip_list_t *list = &osip->osip_nist_transactions;
    // The index moves on only past a transaction that stays; a removal brings the next one to the
    // same index.
    for (int i = 0; i < osip_list_size(list);) {
        auto *tr = static_cast<osip_transaction_t *>(osip_list_get(list, i));
        std::string key = tr && parkable(tr) ? branch_key(tr->orig_request) : std::string();
        if (key.empty()) {
            ++i;
            continue;
        }
        osip_list_remove(list, i);
        // Timer J has one length, so the new one nearly always goes last.
        auto at = park->by_expiry.end();
        // Walks back past later expiries only: with 10, 20, 30 parked, a new 20 goes behind the
        // old 20 and before 30.
        while (at != park->by_expiry.begin() && before(timer_j(tr), timer_j(*(at - 1))))
            --at;
        park->by_expiry.insert(at, tr);
        park->by_branch.emplace(key, tr);
        park->waiting.emplace(tr, std::move(key));
    }
}

void nist_park_due(nist_park *park, osip_t *osip)
{
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    while (!park->by_expiry.empty()) {
        osip_transaction_t *tr = park->by_expiry.front();
        // The front is the soonest, so the first one not yet due ends the pass.
        if (before(now, timer_j(tr)))
            break;
        unpark(park, tr, true);
        osip_list_add(&osip->osip_nist_transactions, tr, -1);
    }
}

int nist_park_take(nist_park *park, osip_t *osip, osip_event_t *ev)
{
    if (!ev || ev->type != RCV_REQUEST || park->waiting.empty())
        return -1;
    osip_transaction_t *found = nullptr;
    std::string key = branch_key(ev->sip);
    if (!key.empty()) {
        auto [first, last] = park->by_branch.equal_range(key);
        for (auto it = first; it != last && !found; ++it)
            if (matches(it->second, ev))
                found = it->second;
    } else {
        // Without a key the request can only be matched by other headers, so each parked
        // transaction is tried.
        for (const auto &[tr, k] : park->waiting)
            if (matches(tr, ev)) {
                found = tr;
                break;
            }
    }
    if (!found)
        return -1;
    unpark(park, found);
    osip_list_add(&osip->osip_nist_transactions, found, -1);
    // The event now belongs to the transaction's queue; on the -1 returns it stays with the
    // caller.
    osip_transaction_add_event(found, ev);
    return 0;
}

long nist_park_timeout(const nist_park *park)
{
    if (park->by_expiry.empty())
        return -1;
    const osip_transaction_t *first = park->by_expiry.front();
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    const timeval &due = timer_j(first);
    long long us =
        (static_cast<long long>(due.tv_sec) - now.tv_sec) * 1000000LL + (due.tv_usec - now.tv_usec);
    if (us <= 0)
        return 0;
    // Rounded up so that a wait of this length does not end before the timer: 1500 microseconds
    // give 2 ms, not 1.
    long long ms = (us + 999) / 1000;
    return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

void nist_park_forget(nist_park *park, osip_transaction_t *tr)
{
    unpark(park, tr);
}

void nist_park_clear(nist_park *park)
{
    for (const auto &[tr, key] : park->waiting)
        osip_transaction_free(tr);
    park->waiting.clear();
    park->by_branch.clear();
    park->by_expiry.clear();
}

} // namespace vorda::sip
