// Answered non-INVITE server transactions wait out timer J beside the SIP
// stack's list: their retransmissions are still answered by the stack, and
// timer J still ends them.
#include "tests/vorda_phone/transport_fixture.h"

#include "vorda/phone/phone.h"
#include "vorda/phone/vorda_app.h"
#include "vorda/sip/nist_park.h"

#include <gtest/gtest.h>

#include <string>
#include <osip2/osip_time.h>

namespace {

// From the peer at `port`.
std::string bye(int port, const std::string &branch)
{
    return "BYE sip:1001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(port) + ";branch=" + branch +
           "\r\n"
           "From: <sip:p@127.0.0.1>;tag=1\r\n"
           "To: <sip:1001@127.0.0.1>;tag=2\r\n"
           "Call-ID: park@127.0.0.1\r\n"
           "CSeq: 2 BYE\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n";
}

class NistPark : public TransportPeerTest {
  protected:
    // The stack runs what arrived, then the answers go out.
    void stack_pass()
    {
        osip_transaction_loop(p_.osip);
        run_pass();
    }
    // Status lines the peer got.
    std::vector<std::string> answers()
    {
        std::vector<std::string> got;
        for (std::string m = peer_.receive(50); m != "<none>"; m = peer_.receive(50))
            got.push_back(m.substr(0, m.find("\r\n")));
        return got;
    }
    std::size_t parked() { return vorda::sip::nist_park_size(&p_.parked); }
};

TEST_F(NistPark, RetransmissionIsAnsweredAgainAndTimerJEndsTheTransaction)
{
    peer_sends(bye(peer_.port, "z9hG4bKp1"));
    stack_pass();
    EXPECT_EQ(answers(), (std::vector<std::string>{"SIP/2.0 481 Call/Transaction Does Not Exist"}));
    EXPECT_EQ(nist_count(), 0);
    EXPECT_EQ(parked(), 1u);
    EXPECT_EQ(osip_list_size(&p_.osip->osip_nist_transactions), 0);

    // The same BYE again: the stack's own transaction answers it, no new one.
    const int created = count_of(log(), "new transaction!");
    EXPECT_EQ(created, 1);
    peer_sends(bye(peer_.port, "z9hG4bKp1"));
    stack_pass();
    EXPECT_EQ(answers(), (std::vector<std::string>{"SIP/2.0 481 Call/Transaction Does Not Exist"}));
    EXPECT_EQ(count_of(log(), "new transaction!"), created);
    EXPECT_EQ(parked(), 1u);

    // Another branch is another request.
    peer_sends(bye(peer_.port, "z9hG4bKp2"));
    stack_pass();
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(parked(), 2u);

    // Timer J of both is due: back to the stack, which ends them.
    for (osip_transaction_t *tr : p_.parked.by_expiry) {
        osip_gettimeofday(&tr->nist_context->timer_j_start, nullptr);
        tr->nist_context->timer_j_start.tv_sec -= 1;
    }
    EXPECT_EQ(vorda::sip::nist_park_timeout(&p_.parked), 0);
    vorda::sip::nist_park_due(&p_.parked, p_.osip);
    EXPECT_EQ(parked(), 0u);
    osip_timers_nist_execute(p_.osip);
    osip_nist_execute(p_.osip);
    EXPECT_EQ(p_.finished.count, 2);
    while (p_.finished.count)
        phone_trans_remove(&p_);
    EXPECT_EQ(nist_count(), 0);
}

// A parked transaction handed over for freeing leaves the park first.
TEST_F(NistPark, FreedTransactionLeavesThePark)
{
    peer_sends(bye(peer_.port, "z9hG4bKp3"));
    stack_pass();
    ASSERT_EQ(parked(), 1u);
    EXPECT_GT(vorda::sip::nist_park_timeout(&p_.parked), 30000);
    klist_push_back(&p_.finished, p_.parked.by_expiry.front());
    phone_trans_remove(&p_);
    EXPECT_EQ(parked(), 0u);
    EXPECT_EQ(vorda::sip::nist_park_timeout(&p_.parked), -1);
    peer_sends(bye(peer_.port, "z9hG4bKp3"));
    stack_pass();
    EXPECT_EQ(answers().size(), 2u); // the first answer, then a new transaction's
}

} // namespace
