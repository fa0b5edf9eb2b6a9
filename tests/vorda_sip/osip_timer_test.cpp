/*
 * Checks SIP transaction timers in two ways. The first tests create transactions and compare timer
 * lengths and start times with four process-wide settings and the transport in the top Via. The
 * later ones run a real osip stack in real time, record when each copy of a request is sent and
 * when the transaction ends, and compare the intervals. The fixtures build on each other: one
 * saves and restores the settings, the other adds the stack, where start queues a request, deliver
 * queues an answer, and neither takes effect until run turns the state machines.
 */
#include "vorda/sip/osip_timer.h"
#include "vorda/sip/osip_message.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vorda::sip;

namespace {

// Restores the process-wide settings that a test changes.
class TimerSettings : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The order has to match the indexes used in TearDown.
        saved_ = {retransmit_t1, retransmit_t2, invite_ts_exp, non_invite_ts_exp};
    }
    void TearDown() override
    {
        retransmit_t1 = saved_[0];
        retransmit_t2 = saved_[1];
        invite_ts_exp = saved_[2];
        non_invite_ts_exp = saved_[3];
    }
    // Assigns directly, so unlike set_osip_timer_value it takes any number and prints nothing. The
    // invite length comes before the non-invite one here; set_osip_timer_value has them the other
    // way round.
    void settings(int t1, int t2, int invite, int non_invite)
    {
        retransmit_t1 = t1;
        retransmit_t2 = t2;
        invite_ts_exp = invite;
        non_invite_ts_exp = non_invite;
    }

  private:
    std::vector<int> saved_;
};

// Gives null on failure and otherwise a message that the caller has to free or hand on.
osip_message_t *parse(const std::string &text)
{
    if (parser_init() != 0)
        return nullptr;
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    // The leading :: picks the library's global function, whatever vorda::sip declares under that
    // name.
    if (::osip_message_parse(msg, text.data(), text.size()) != 0) {
        osip_message_free(msg);
        return nullptr;
    }
    return msg;
}

std::string request(const std::string &method, const std::string &proto,
                    const std::string &route = "")
{
    // The protocol goes into the top Via, where set-up reads the transport. A route has to be
    // whole header lines with their line breaks, since it is inserted as it stands.
    return method + " sip:100@registrar.example SIP/2.0\r\n" + "Via: SIP/2.0/" + proto +
           " 192.0.2.10:5060;branch=z9hG4bK77aa\r\n" + route +
           "From: <sip:100@registrar.example>;tag=11\r\n"
           "To: <sip:100@registrar.example>\r\n"
           "Call-ID: timers@192.0.2.10\r\n"
           "CSeq: 1 " +
           method + "\r\nContent-Length: 0\r\n\r\n";
}

std::string answer(int code, const std::string &method, const std::string &proto)
{
    // Branch, From tag, Call-ID and CSeq repeat those of request(); without the same branch and
    // method the stack could not assign the answer to its transaction.
    return "SIP/2.0 " + std::to_string(code) + " Whatever\r\n" + "Via: SIP/2.0/" + proto +
           " 192.0.2.10:5060;branch=z9hG4bK77aa\r\n"
           "From: <sip:100@registrar.example>;tag=11\r\n"
           "To: <sip:100@registrar.example>;tag=22\r\n"
           "Call-ID: timers@192.0.2.10\r\n"
           "CSeq: 1 " +
           method + "\r\nContent-Length: 0\r\n\r\n";
}

double ms_from_now(const struct timeval &tv)
{
    struct timeval now;
    osip_gettimeofday(&now, nullptr);
    return (tv.tv_sec - now.tv_sec) * 1000.0 + (tv.tv_usec - now.tv_usec) / 1000.0;
}

TEST_F(TimerSettings, OnlyPositiveValuesReplaceAndTheLineShowsWhatIsInForce)
{
    struct step {
        int t1, t2, non_invite, invite;
        const char *line;
    };
    // The steps build on one another. The third has only zeros and negatives, so it prints the
    // values of the second again; the fourth replaces t1 and the non-invite length and leaves the
    // other two.
    const step steps[] = {
        {-1, -1, -1, -1, "t1=500 t2=4000 iv_ts=32000 non_iv_ts=32000\n"},
        {200, 8000, 5000, 60000, "t1=200 t2=8000 iv_ts=60000 non_iv_ts=5000\n"},
        {0, -5, 0, 0, "t1=200 t2=8000 iv_ts=60000 non_iv_ts=5000\n"},
        {2000, 0, 180000, -1, "t1=2000 t2=8000 iv_ts=60000 non_iv_ts=180000\n"},
    };
    // Gives the first step, which replaces nothing, known values to print.
    settings(500, 4000, 32000, 32000);
    for (const step &s : steps) {
        fd_capture out(STDOUT_FILENO);
        set_osip_timer_value(s.t1, s.t2, s.non_invite, s.invite);
        // stdio may still hold the line in its buffer, and the capture only sees what has reached
        // the descriptor.
        std::fflush(stdout);
        EXPECT_EQ(out.text(), s.line);
    }
    EXPECT_EQ(retransmit_t1, 2000);
    EXPECT_EQ(retransmit_t2, 8000);
    EXPECT_EQ(invite_ts_exp, 60000);
    EXPECT_EQ(non_invite_ts_exp, 180000);
}

// Set-up of each kind by transport: the lengths are ours, not the library's.
TEST_F(TimerSettings, SetUpFollowsTheSettingsAndTheTopViaTransport)
{
    // Four different values, so a length found in a context tells which setting it came from.
    settings(300, 2000, 9000, 7000);
    osip_t *osip = nullptr;
    ASSERT_EQ(osip_init(&osip), 0);
    struct transport_case {
        const char *proto;
        bool reliable;
    };
    // Only a protocol that begins with TCP counts as reliable.
    const transport_case cases[] = {
        {"UDP", false}, {"TCP", true}, {"tcp", true}, {"TCPX", true}, {"TLS", false}};
    for (const transport_case &c : cases) {
        SCOPED_TRACE(c.proto);
        // One INVITE serves both the client and the server transaction. Set-up does not take the
        // message over, so the test frees it at the end of the round.
        osip_message_t *invite = parse(request("INVITE", c.proto));
        osip_message_t *options = parse(request("OPTIONS", c.proto));
        ASSERT_TRUE(invite && options);

        osip_transaction_t *ict = nullptr, *ist = nullptr, *nict = nullptr;
        ASSERT_EQ(osip_timer_transaction_init(&ict, ICT, osip, invite), 0);
        ASSERT_EQ(osip_timer_transaction_init(&ist, IST, osip, invite), 0);
        ASSERT_EQ(osip_timer_transaction_init(&nict, NICT, osip, options), 0);

        osip_ict_t *a = ict->ict_context;
        // A length of -1 together with a start of -1 marks a timer that is off. Over an unreliable
        // transport timer A gets T1 and is armed at once.
        EXPECT_EQ(a->timer_a_length, c.reliable ? -1 : 300);
        if (c.reliable)
            EXPECT_EQ(a->timer_a_start.tv_sec, -1);
        else
            EXPECT_NEAR(ms_from_now(a->timer_a_start), 300, 50);
        // Timer D has its length from the start but is not armed yet. The 32000 is fixed and does
        // not follow the settings.
        EXPECT_EQ(a->timer_d_length, c.reliable ? 0 : 32000);
        EXPECT_EQ(a->timer_d_start.tv_sec, -1);
        EXPECT_EQ(a->timer_b_length, 9000);
        // The 50 ms allow for the time that passes between set-up and this check.
        EXPECT_NEAR(ms_from_now(a->timer_b_start), 9000, 50);

        osip_ist_t *g = ist->ist_context;
        EXPECT_EQ(g->timer_g_length, c.reliable ? -1 : 300);
        EXPECT_EQ(g->timer_i_length, c.reliable ? 0 : 5000);
        // Stays at 32000 although the invite setting is 9000. None of the three server timers is
        // running after set-up.
        EXPECT_EQ(g->timer_h_length, 32000);
        EXPECT_EQ(g->timer_g_start.tv_sec, -1);
        EXPECT_EQ(g->timer_h_start.tv_sec, -1);
        EXPECT_EQ(g->timer_i_start.tv_sec, -1);

        osip_nict_t *e = nict->nict_context;
        EXPECT_EQ(e->timer_e_length, c.reliable ? -1 : 300);
        if (c.reliable)
            EXPECT_EQ(e->timer_e_start.tv_sec, -1);
        else
            EXPECT_NEAR(ms_from_now(e->timer_e_start), 300, 50);
        EXPECT_EQ(e->timer_k_length, c.reliable ? 0 : 5000);
        EXPECT_EQ(e->timer_k_start.tv_sec, -1);
        // Timer F follows the non-invite setting, as timer B follows the invite one, and both are
        // armed whatever the transport.
        EXPECT_EQ(e->timer_f_length, 7000);
        EXPECT_NEAR(ms_from_now(e->timer_f_start), 7000, 50);

        // Transactions go before the stack they were created on.
        for (osip_transaction_t *tr : {ict, ist, nict})
            osip_transaction_free(tr);
        osip_message_free(invite);
        osip_message_free(options);
    }
    osip_release(osip);
}

TEST(TimerSetUp, DestinationIsTheFirstRouteOrOnlyThePort)
{
    osip_t *osip = nullptr;
    ASSERT_EQ(osip_init(&osip), 0);
    struct route_case {
        const char *route;
        const char *host;
        int port;
    };
    // Only the first Route counts. A missing port becomes 5060, and that holds without any Route
    // too, where the host stays null.
    const route_case cases[] = {
        {"Route: <sip:proxy.example:5070;lr>\r\nRoute: <sip:second.example>\r\n", "proxy.example",
         5070},
        {"Route: <sip:proxy.example;lr>\r\n", "proxy.example", 5060},
        {"", nullptr, 5060},
    };
    for (const route_case &c : cases) {
        SCOPED_TRACE(c.route);
        osip_message_t *msg = parse(request("REGISTER", "UDP", c.route));
        ASSERT_TRUE(msg);
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(osip_timer_transaction_init(&tr, NICT, osip, msg), 0);
        if (c.host)
            EXPECT_STREQ(tr->nict_context->destination, c.host);
        else
            EXPECT_EQ(tr->nict_context->destination, nullptr);
        EXPECT_EQ(tr->nict_context->port, c.port);
        osip_transaction_free(tr);
        osip_message_free(msg);
    }
    osip_release(osip);
}

TEST(TimerSetUp, ARequestWithoutViaProtocolSetsNothingUp)
{
    osip_message_t *msg = parse(request("OPTIONS", "UDP"));
    ASSERT_TRUE(msg);
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&msg->vias, 0));
    osip_free(via->protocol);
    // Cleared after the free, because osip_via_free releases the field again further down.
    via->protocol = nullptr;
    // Zeroed contexts make a write visible: a timer F length that is still 0 shows that the
    // refused call stopped before setting it.
    osip_nict_t nict{};
    osip_ict_t ict{};
    osip_ist_t ist{};
    EXPECT_EQ(__osip_nict_init(&nict, msg), -1);
    EXPECT_EQ(__osip_ict_init(&ict, msg), -1);
    EXPECT_EQ(__osip_ist_init(&ist, msg), -1);
    EXPECT_EQ(nict.timer_f_length, 0);

    // Goes one step further and takes away the whole Via. The list is left empty but usable, so
    // the message can still be freed normally.
    osip_list_special_free(&msg->vias,
                           [](void *v) { osip_via_free(static_cast<osip_via_t *>(v)); });
    osip_t *osip = nullptr;
    ASSERT_EQ(osip_init(&osip), 0);
    // Only an address that is not null, to show that a failed set-up clears the caller's pointer
    // instead of leaving the old value.
    static osip_transaction_t stale;
    osip_transaction_t *tr = &stale;
    EXPECT_EQ(osip_timer_transaction_init(&tr, NICT, osip, msg), -1);
    EXPECT_EQ(tr, nullptr);
    osip_release(osip);
    osip_message_free(msg);
}

// A real osip stack driven like the daemon's main loop; the send callback
// records when each copy of the request goes out.
class StackRun : public TimerSettings {
  protected:
    void SetUp() override
    {
        // Runs first so that the settings are saved before a test changes them.
        TimerSettings::SetUp();
        ASSERT_EQ(osip_init(&osip_), 0);
        // The osip callbacks are plain functions without a user pointer, so they reach the running
        // fixture through this static. It is set before they are registered.
        current = this;
        osip_set_cb_send_message(osip_, &StackRun::on_send);
        for (int kind : {OSIP_ICT_KILL_TRANSACTION, OSIP_NICT_KILL_TRANSACTION})
            osip_set_kill_transaction_callback(osip_, kind, &StackRun::on_kill);
    }
    void TearDown() override
    {
        // Null after finish() or when start never got that far. The transaction has to go before
        // its stack is released.
        if (tr_)
            osip_transaction_free(tr_);
        osip_release(osip_);
        current = nullptr;
        TimerSettings::TearDown();
    }

    void start(osip_fsm_type_t type, const std::string &text)
    {
        osip_message_t *msg = parse(text);
        ASSERT_TRUE(msg);
        ASSERT_EQ(osip_timer_transaction_init(&tr_, type, osip_, msg), 0);
        // All measured times count from here, directly after set-up has armed the first timers.
        t0_ = std::chrono::steady_clock::now();
        osip_event_t *evt = osip_new_outgoing_sipmessage(msg);
        // The event is made from the message alone, so it has to be given the id of its
        // transaction.
        evt->transactionid = tr_->transactionid;
        // Only queues the request; the first copy goes out in run(). The message stays with the
        // transaction from here on and is not freed by the test.
        osip_transaction_add_event(tr_, evt);
    }

    void deliver(const std::string &text)
    {
        osip_message_t *msg = parse(text);
        ASSERT_TRUE(msg);
        // Written with its namespace to pick this function and not the library's own of the same
        // name.
        osip_event_t *evt = vorda::sip::osip_new_incoming_sipmessage(msg);
        ASSERT_EQ(osip_find_transaction_and_add_event(osip_, evt), 0);
    }

    // Runs the stack until `done` holds or `limit_ms` have passed.
    template <typename Done>
    void run(double limit_ms, Done done)
    {
        while (!done() && now_ms() < limit_ms) {
            // Queued events are handled first, then the timers are checked. An expired timer
            // queues an event of its own, which is handled on the next turn.
            osip_ict_execute(osip_);
            // Non-invite transactions run through this call instead of the library's plain one;
            // the interval tests below measure how it applies T2.
            osip_timer_execute_nict(osip_);
            osip_timers_ict_execute(osip_);
            osip_timers_nict_execute(osip_);
            struct timeval wait = {0, 0};
            osip_timers_gettimeout(osip_, &wait);
            // At least 200 microseconds, so that a due timer does not make the loop spin, and at
            // most 10 ms, so that the condition and the limit are still looked at often when the
            // next timer is seconds away.
            long us = std::clamp<long>(wait.tv_sec * 1000000L + wait.tv_usec, 200, 10000);
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        }
    }

    // Frees the transaction so the next case of a test starts afresh.
    void finish()
    {
        // Settings and stack stay as they are; the time origin is set anew by the next start().
        osip_transaction_free(tr_);
        tr_ = nullptr;
        sends_.clear();
        ended_ = -1;
    }

    double now_ms() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_)
            .count();
    }

    std::vector<double> intervals() const
    {
        // One fewer than the sends: copies at 0, 100 and 300 give 100 and 200. With no send or
        // just one the list is empty.
        std::vector<double> out;
        for (std::size_t i = 1; i < sends_.size(); ++i)
            out.push_back(sends_[i] - sends_[i - 1]);
        return out;
    }

    // Each interval at least its length, and late by no more than a loaded machine makes it.
    static void expect_intervals(const std::vector<double> &got, const std::vector<int> &want)
    {
        // Stops here when intervals are missing, since the loop would read past the end. Extra
        // intervals are allowed, so tests that need an exact number check the sends themselves.
        ASSERT_GE(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_GE(got[i], want[i] - 2) << "interval " << i;
            EXPECT_LE(got[i], want[i] + 150) << "interval " << i;
        }
    }

    osip_t *osip_ = nullptr;
    osip_transaction_t *tr_ = nullptr;
    std::vector<double> sends_;
    double ended_ = -1;

  private:
    // Nothing goes out on a network; the time is recorded and 0 reports success to the stack.
    static int on_send(osip_transaction_t *, osip_message_t *, char *, int, int)
    {
        current->sends_.push_back(current->now_ms());
        return 0;
    }
    static void on_kill(int, osip_transaction_t *) { current->ended_ = current->now_ms(); }

    static StackRun *current;
    std::chrono::steady_clock::time_point t0_;
};
StackRun *StackRun::current = nullptr;

// The stock 500/4000 shape, scaled down: T2 eight times T1.
TEST_F(StackRun, NonInviteDoublesUpToT2)
{
    settings(100, 800, 32000, 32000);
    start(NICT, request("REGISTER", "UDP"));
    // Seven copies make six intervals, 3100 ms in all, which leaves 400 ms before the limit.
    run(3500, [&] { return sends_.size() >= 7; });
    expect_intervals(intervals(), {100, 200, 400, 800, 800, 800});
}

// T2 raised to sixteen times T1 lets the doubling go past the library's
// built-in 4000 ms cap; timer F then ends the transaction.
TEST_F(StackRun, NonInviteHigherT2AndTimerF)
{
    settings(100, 1600, 32000, 6000);
    start(NICT, request("REGISTER", "UDP"));
    run(7000, [&] { return ended_ >= 0; });
    expect_intervals(intervals(), {100, 200, 400, 800, 1600, 1600});
    // Copies go out at 0, 100, 300, 700, 1500, 3100 and 4700. The next would be due at 6300, after
    // timer F has ended the transaction at 6000.
    EXPECT_EQ(sends_.size(), 7u);
    EXPECT_NEAR(ended_, 6000, 150);
}

// Below the library's cap the correction has to shorten what the library armed.
TEST_F(StackRun, NonInviteT2BelowTheLibraryCap)
{
    settings(250, 500, 32000, 32000);
    start(NICT, request("OPTIONS", "UDP"));
    run(2500, [&] { return sends_.size() >= 5; });
    // Plain doubling would give 1000 after the first 500; holding at 500 shows that T2 is applied
    // although it is far below 4000.
    expect_intervals(intervals(), {250, 500, 500, 500});
}

// The library re-arms timer E when the provisional answer comes; from then on
// every copy is 4000 ms after the last, not T2.
TEST_F(StackRun, ProvisionalAnswerSwitchesTo4000)
{
    settings(100, 1600, 32000, 20000);
    start(NICT, request("REGISTER", "UDP"));
    run(1000, [&] { return sends_.size() >= 3; }); // sent at 0, 100, 300
    ASSERT_EQ(sends_.size(), 3u);
    // The third copy has just gone out, so a wait of 400 ms is pending when the answer arrives.
    // The fourth copy is therefore measured from the answer and not from the third copy.
    deliver(answer(100, "REGISTER", "UDP"));
    double answered = now_ms();
    run(answered + 4500, [&] { return sends_.size() >= 4; });
    ASSERT_EQ(tr_->state, NICT_PROCEEDING);
    ASSERT_EQ(sends_.size(), 4u);
    EXPECT_GE(sends_[3] - answered, 4000 - 2);
    EXPECT_LE(sends_[3] - answered, 4000 + 150);
    EXPECT_EQ(tr_->nict_context->timer_e_length, 4000);
    // The timer was armed again when the fourth copy went out, so what remains is 4000 less the
    // time passed since then.
    EXPECT_NEAR(ms_from_now(tr_->nict_context->timer_e_start), 4000 - (now_ms() - sends_[3]), 20);
}

TEST_F(StackRun, InviteTimeoutEndsAnUnansweredInvite)
{
    settings(100, 1600, 3000, 32000);
    start(ICT, request("INVITE", "UDP"));
    run(4000, [&] { return ended_ >= 0; });
    // Timer A doubles without a cap until timer B ends it.
    expect_intervals(intervals(), {100, 200, 400, 800});
    // Copies go out at 0, 100, 300, 700 and 1500; the sixth would be due at 3100, after timer B at
    // 3000.
    EXPECT_EQ(sends_.size(), 5u);
    EXPECT_NEAR(ended_, 3000, 150);
}

TEST_F(StackRun, TcpGetsNoRetransmissions)
{
    struct tcp_case {
        osip_fsm_type_t type;
        const char *method;
    };
    for (const tcp_case &c : {tcp_case{NICT, "REGISTER"}, tcp_case{ICT, "INVITE"}}) {
        SCOPED_TRACE(c.method);
        // Both time limits are 1000, so one line serves both transaction types. With T1 at 100, a
        // running timer would have sent copies at 100, 300 and 700.
        settings(100, 1600, 1000, 1000);
        start(c.type, request(c.method, "TCP"));
        run(2000, [&] { return ended_ >= 0; });
        EXPECT_EQ(sends_.size(), 1u);
        EXPECT_NEAR(ended_, 1000, 150);
        // Needed before the next round, because start() overwrites the transaction pointer.
        finish();
    }
}

TEST_F(StackRun, FinalAnswerEndsAfterTimerK)
{
    struct k_case {
        const char *proto;
        int timer_k;
    };
    for (const k_case &c : {k_case{"TCP", 0}, k_case{"UDP", 5000}}) {
        SCOPED_TRACE(c.proto);
        settings(100, 1600, 32000, 32000);
        start(NICT, request("REGISTER", c.proto));
        // The condition never holds, so this runs for the full 50 ms: enough to send the request,
        // and short of the first retransmission at 100.
        run(50, [] { return false; });
        deliver(answer(200, "REGISTER", c.proto));
        double answered = now_ms();
        // The limit follows timer K: over TCP the end comes almost at once, over UDP after 5000
        // ms, a length that none of the settings above supplies.
        run(answered + c.timer_k + 500, [&] { return ended_ >= 0; });
        EXPECT_NEAR(ended_ - answered, c.timer_k, 150);
        finish();
    }
}

} // namespace
