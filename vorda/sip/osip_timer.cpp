// Transaction timer settings on top of libosip2's transaction state machines.
#include "vorda/sip/osip_timer.h"

#include "vorda/runtime/ktimer.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>
#include <vector>

namespace vorda::sip {

namespace {
// Applies configurable timer lengths to libosip2 transactions and keeps timer E on them while the
// library's own state machines run. Creation goes through the library first, then apply_settings
// picks the init function for the transaction kind and overwrites the timers the library chose.
// Later passes go through osip_timer_execute_nict, which compares timer E before and after the
// library's run and corrects the ones that fired. The four settings are shared globals without a
// lock, so they should be set before transactions are created.
enum : int {
    TIMER_OFF = -1,
    TIMER_D_UDP = 32000,
    TIMER_H = 32000,
    TIMER_I_UDP = 5000,
    TIMER_K_UDP = 5000,
    TIMER_E_PROCEEDING = 4000,
    DEFAULT_PORT = 5060,
};

// A timer the state machines do not look at until something starts it.
void timer_stop(struct timeval &tv)
{
    // A tv_sec of -1 marks the timer as not running; a zero time would instead read as an expiry
    // long past.
    tv.tv_sec = -1;
    tv.tv_usec = 0;
}

// Stores the absolute expiry, now plus length in ms, not the moment of starting;
// osip_nict_timeout_e_event relies on that when it shifts the value.
void timer_start(struct timeval &tv, int length)
{
    osip_gettimeofday(&tv, nullptr);
    timeval_add_ms(&tv, length);
}

// Top Via protocol: 1 reliable, 0 datagram, -1 none to judge by.
int request_is_reliable(osip_message_t *request)
{
    if (request == nullptr)
        return -1;
    auto *via = static_cast<osip_via_t *>(osip_list_get(&request->vias, 0));
    if (via == nullptr || via->protocol == nullptr)
        return -1;
    // Compares three characters without regard to case, so "tcp" gives 1 and "UDP" gives 0. The
    // callers treat a negative result as failure before they use it as a flag.
    return strncasecmp(via->protocol, "TCP", 3) == 0 ? 1 : 0;
}

// Next hop for the stack: the first Route when there is one, else the port alone.
template <typename Context, typename Setter>
void set_destination(Context *ctx, osip_message_t *request, Setter set)
{
    // Works for both client contexts because their setters take the same arguments. The host is
    // duplicated for the setter, so the request keeps its own string.
    auto *route = static_cast<osip_route_t *>(osip_list_get(&request->routes, 0));
    if (route != nullptr && route->url != nullptr && route->url->host != nullptr) {
        int port = route->url->port != nullptr ? osip_atoi(route->url->port) : DEFAULT_PORT;
        set(ctx, osip_strdup(route->url->host), port);
    } else {
        set(ctx, nullptr, DEFAULT_PORT);
    }
}

// State of one running timer E before the library's pass. The pointer serves for comparison; the
// id guards against a new transaction that was allocated at the same address.
struct timer_e_snapshot {
    osip_transaction_t *transaction;
    int transactionid;
    int length;
    struct timeval expiry;
};

bool timeval_equal(const struct timeval &a, const struct timeval &b)
{
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// Timer E repeats the request just in these two states; in the others there is nothing to correct.
bool nict_timer_e_running(state_t state)
{
    return state == NICT_TRYING || state == NICT_PROCEEDING;
}
} // namespace

int retransmit_t1 = 500;
int retransmit_t2 = 4000;
int invite_ts_exp = 32000;
int non_invite_ts_exp = 32000;

// Zero or a negative argument keeps the old value: (0, 0, 0, 20000) changes just the INVITE
// time-out. Mind that the non-INVITE time-out comes before the INVITE one here, while the printed
// line has them the other way round. Transactions already created keep their stored lengths, but
// retransmit_t2 is read again at each correction of timer E.
void set_osip_timer_value(int t1, int t2, int non_invite_timeout, int invite_timeout)
{
    if (t1 > 0)
        retransmit_t1 = t1;
    if (t2 > 0)
        retransmit_t2 = t2;
    if (non_invite_timeout > 0)
        non_invite_ts_exp = non_invite_timeout;
    if (invite_timeout > 0)
        invite_ts_exp = invite_timeout;
    std::printf("t1=%d t2=%d iv_ts=%d non_iv_ts=%d\n", retransmit_t1, retransmit_t2, invite_ts_exp,
                non_invite_ts_exp);
}

int __osip_ict_init(osip_ict_t *ict, osip_message_t *invite)
{
    int reliable = request_is_reliable(invite);
    if (ict == nullptr || reliable < 0)
        return -1;
    // A reliable transport repeats nothing itself, so timer A stays off and there are no late
    // response copies for timer D to wait for. On a datagram transport timer A starts at T1, 500
    // ms by default.
    if (reliable) {
        ict->timer_a_length = TIMER_OFF;
        timer_stop(ict->timer_a_start);
        ict->timer_d_length = 0;
    } else {
        ict->timer_a_length = retransmit_t1;
        timer_start(ict->timer_a_start, ict->timer_a_length);
        ict->timer_d_length = TIMER_D_UDP;
    }
    timer_stop(ict->timer_d_start);
    set_destination(ict, invite, osip_ict_set_destination);
    // Timer B limits the wait for a response on both kinds of transport, hence outside the branch.
    ict->timer_b_length = invite_ts_exp;
    timer_start(ict->timer_b_start, ict->timer_b_length);
    return 0;
}

int __osip_ist_init(osip_ist_t *ist, osip_message_t *invite)
{
    int reliable = request_is_reliable(invite);
    if (ist == nullptr || reliable < 0)
        return -1;
    ist->timer_g_length = reliable ? TIMER_OFF : retransmit_t1;
    ist->timer_i_length = reliable ? 0 : TIMER_I_UDP;
    ist->timer_h_length = TIMER_H;
    // The lengths are stored but nothing runs yet: a fresh server transaction has no final
    // response to repeat or to see acknowledged.
    timer_stop(ist->timer_g_start);
    timer_stop(ist->timer_h_start);
    timer_stop(ist->timer_i_start);
    return 0;
}

int __osip_nict_init(osip_nict_t *nict, osip_message_t *request)
{
    int reliable = request_is_reliable(request);
    if (nict == nullptr || reliable < 0)
        return -1;
    // Same split as for INVITE, with timer E for the repeats and timer K for absorbing late
    // responses.
    if (reliable) {
        nict->timer_e_length = TIMER_OFF;
        timer_stop(nict->timer_e_start);
        nict->timer_k_length = 0;
    } else {
        nict->timer_e_length = retransmit_t1;
        timer_start(nict->timer_e_start, nict->timer_e_length);
        nict->timer_k_length = TIMER_K_UDP;
    }
    timer_stop(nict->timer_k_start);
    set_destination(nict, request, osip_nict_set_destination);
    nict->timer_f_length = non_invite_ts_exp;
    timer_start(nict->timer_f_start, nict->timer_f_length);
    return 0;
}

// Works out the length from the one before the firing, because the library has already overwritten
// timer_e_length with its own choice. In Trying with T2 at 4000, 500 gives 1000 and 4000 stays
// 4000.
void osip_nict_timeout_e_event(osip_transaction_t *nict, int previous_length)
{
    if (nict == nullptr || nict->nict_context == nullptr)
        return;
    osip_nict_t *ctx = nict->nict_context;
    int length;
    if (nict->state == NICT_TRYING)
        length = std::min(previous_length * 2, retransmit_t2);
    else if (nict->state == NICT_PROCEEDING)
        length = TIMER_E_PROCEEDING;
    else
        return;
    // The library armed it from the moment it fired; keep that moment.
    timeval_add_ms(&ctx->timer_e_start, static_cast<long long>(length) - ctx->timer_e_length);
    // Stored after the shift, which needs the library's length. If that was 2000 and the new one
    // is 1500, the expiry moves 500 ms earlier.
    ctx->timer_e_length = length;
}

namespace {
// The context pointer used must match ctx_type. Other kinds, such as non-INVITE server
// transactions, keep the library's timers and count as success.
int apply_settings(osip_transaction_t *tr, osip_message_t *request)
{
    switch (tr->ctx_type) {
    case ICT:
        return __osip_ict_init(tr->ict_context, request);
    case IST:
        return __osip_ist_init(tr->ist_context, request);
    case NICT:
        return __osip_nict_init(tr->nict_context, request);
    default:
        return 0;
    }
}
} // namespace

int osip_timer_transaction_init(osip_transaction_t **transaction, osip_fsm_type_t type,
                                osip_t *osip, osip_message_t *request)
{
    if (transaction == nullptr)
        return -1;
    *transaction = nullptr;
    osip_transaction_t *tr = nullptr;
    if (osip_transaction_init(&tr, type, osip, request) != 0)
        return -1;
    // The library's set-up succeeded but the request gave no transport to judge by; the
    // transaction is freed and the caller's pointer stays null.
    if (apply_settings(tr, request) != 0) {
        osip_transaction_free(tr);
        return -1;
    }
    *transaction = tr;
    return 0;
}

osip_transaction_t *osip_timer_create_transaction(osip_t *osip, osip_event_t *event)
{
    osip_transaction_t *tr = osip_create_transaction(osip, event);
    if (tr != nullptr && apply_settings(tr, event->sip) != 0) {
        osip_transaction_free(tr);
        return nullptr;
    }
    return tr;
}

int osip_timer_execute_nict(osip_t *osip)
{
    if (osip == nullptr)
        return -1;
    // One daemon thread: the snapshot is reused from pass to pass.
    static std::vector<timer_e_snapshot> before;
    before.clear();
    osip_list_iterator_t it;
    for (auto *tr = static_cast<osip_transaction_t *>(
             osip_list_get_first(&osip->osip_nict_transactions, &it));
         osip_list_iterator_has_elem(it);
         tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it))) {
        // Copies length and expiry before the pass, since both are overwritten when the timer
        // fires.
        if (tr->nict_context != nullptr && nict_timer_e_running(tr->state))
            before.push_back({tr, tr->transactionid, tr->nict_context->timer_e_length,
                              tr->nict_context->timer_e_start});
    }

    int result = osip_nict_execute(osip);

    // Only transactions still on the list are looked at: a finished one may be gone.
    for (auto *tr = static_cast<osip_transaction_t *>(
             osip_list_get_first(&osip->osip_nict_transactions, &it));
         osip_list_iterator_has_elem(it);
         tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it))) {
        auto seen = std::find_if(before.begin(), before.end(), [tr](const timer_e_snapshot &s) {
            return s.transaction == tr && s.transactionid == tr->transactionid;
        });
        // An unchanged expiry means timer E did not fire in this pass. Transactions with no
        // snapshot were not running timer E beforehand, so there is no previous length to double.
        if (seen == before.end() || tr->nict_context == nullptr ||
            timeval_equal(seen->expiry, tr->nict_context->timer_e_start))
            continue;
        osip_nict_timeout_e_event(tr, seen->length);
    }
    return result;
}

} // namespace vorda::sip
