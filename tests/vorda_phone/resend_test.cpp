#include "tests/vorda_phone/app_fixture.h"
#include "tests/vorda_phone/transport_fixture.h"

#include "vorda/phone/resend.h"
#include "vorda/sip/osip_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A dialog of the peer (From tag "a") with the phone (To tag "b").
std::string message(const std::string &first_line, const std::string &cseq,
                    const std::string &to_tag = "b", const std::string &branch = "z9hG4bK1",
                    const std::string &body = "")
{
    std::string m = first_line +
                    "\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" +
                    branch +
                    "\r\n"
                    "From: <sip:p@127.0.0.1>;tag=a\r\n"
                    "To: <sip:1001@127.0.0.1>" +
                    (to_tag.empty() ? "" : ";tag=" + to_tag) +
                    "\r\n"
                    "Call-ID: d1@127.0.0.1\r\n"
                    "CSeq: " +
                    cseq + "\r\n";
    if (!body.empty())
        m += "Content-Type: application/sdp\r\n";
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string OK_200 = message("SIP/2.0 200 OK", "1 INVITE");
const std::string RINGING = message("SIP/2.0 180 Ringing", "1 INVITE");
const std::string INVITE = message("INVITE sip:1001@127.0.0.1 SIP/2.0", "1 INVITE", "");
const std::string ACK = message("ACK sip:1001@127.0.0.1 SIP/2.0", "1 ACK", "b", "z9hG4bK2");

osip_message_t *parsed(const std::string &text)
{
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(vorda::sip::osip_message_parse(m, text.c_str()), 0);
    return m;
}

// Kept for the peer on loopback `port` by `owner`, `life_sec` from now.
template <typename T>
T *keep(T *r, const std::string &text, int port, app *owner, int life_sec)
{
    r->message = parsed(text);
    r->host = "127.0.0.1";
    r->port = port;
    r->owner = owner;
    r->expiry = fake_now;
    r->expiry.tv_sec += life_sec;
    return r;
}

class Resend : public TransportPeerTest {
  protected:
    template <typename T>
    T *keep(T *r, const std::string &text, int life_sec)
    {
        return ::keep(r, text, peer_.port, &a_, life_sec);
    }

    // Kept as the sending callback keeps an answer, to the peer.
    resend_msg *keep_answer(const std::string &text, int life_sec, int interval_ms)
    {
        resend_msg *r = keep(resend_msg_create(&p_), text, life_sec);
        klist_push(&p_.resend, r);
        EXPECT_EQ(ktimer_set(&a_.timers, interval_ms, transport_resend, r), 0);
        // A timer fires once its time has passed: the steps land just after.
        advance_ms(1);
        return r;
    }

    rerecv_msg *keep_message(const std::string &text, int life_sec = RERECV_LIFE_SEC)
    {
        rerecv_msg *r = keep(rerecv_msg_create(&p_), text, life_sec);
        rerecv_keep(&p_, r);
        return r;
    }

    // Steps of `ms`, each running the due timers and sending what they
    // queued; the datagrams the peer got.
    int sent_over(int steps, int ms = RESEND_2XX_INTERVAL_MS)
    {
        int n = 0;
        for (int i = 0; i < steps; ++i) {
            advance_ms(ms);
            run_pass();
            while (peer_.receive(20) != "<none>")
                ++n;
        }
        return n;
    }
};

TEST_F(Resend, TwoHundredIsSentEveryHalfSecondUntilItsAck)
{
    keep_answer(OK_200, RESEND_2XX_LIFE_SEC, RESEND_2XX_INTERVAL_MS);
    EXPECT_EQ(sent_over(3), 3);
    peer_sends(ACK);
    EXPECT_EQ(p_.resend.count, 0);
    EXPECT_EQ(sent_over(4), 0);
    EXPECT_EQ(a_.timers.items.count, 0);
    std::string out = log();
    EXPECT_NE(out.find("tag & cseq matched!"), std::string::npos);
}

TEST_F(Resend, WithoutAckTheResendingEndsAtTenSeconds)
{
    keep_answer(OK_200, RESEND_2XX_LIFE_SEC, RESEND_2XX_INTERVAL_MS);
    // At 0.5, 1, ... 9.5 s; at 10 s the answer has expired.
    EXPECT_EQ(sent_over(19), 19);
    EXPECT_EQ(sent_over(4), 0);
    EXPECT_EQ(a_.timers.items.count, 0);
    EXPECT_NE(log().find("timeout!"), std::string::npos);
    // The entry stays until a message comes to sweep it.
    EXPECT_EQ(p_.resend.count, 1);
    peer_sends(message("OPTIONS sip:1001@127.0.0.1 SIP/2.0", "5 OPTIONS", "", "z9hG4bK9"));
    EXPECT_EQ(p_.resend.count, 0);
    EXPECT_NE(log().find("Delete 1 resend message!"), std::string::npos);
}

TEST_F(Resend, AckThatDiffersInTagOrCseqKeepsItGoing)
{
    keep_answer(OK_200, RESEND_2XX_LIFE_SEC, RESEND_2XX_INTERVAL_MS);
    for (const std::string &ack :
         {message("ACK sip:1001@127.0.0.1 SIP/2.0", "1 ACK", "other", "z9hG4bK3"),
          message("ACK sip:1001@127.0.0.1 SIP/2.0", "1 ACK", "", "z9hG4bK4"),
          message("ACK sip:1001@127.0.0.1 SIP/2.0", "2 ACK", "b", "z9hG4bK5")}) {
        peer_sends(ack);
    }
    EXPECT_EQ(p_.resend.count, 1);
    EXPECT_EQ(sent_over(2), 2);
}

TEST_F(Resend, CancelStopsTheRingingAndStillReachesTheStack)
{
    keep_answer(RINGING, 50, RESEND_180_INTERVAL_MS);
    peer_sends(message("CANCEL sip:1001@127.0.0.1 SIP/2.0", "1 CANCEL", "", "z9hG4bK1"));
    EXPECT_EQ(p_.resend.count, 0);
    EXPECT_EQ(a_.timers.items.count, 0);
    EXPECT_NE(log().find("is Cancel!"), std::string::npos);
    EXPECT_EQ(nist_count(), 1);
}

TEST_F(Resend, IdenticalInviteIsDroppedAndAChangedOneKept)
{
    keep_message(INVITE);
    peer_sends(INVITE);
    EXPECT_EQ(ist_count(), 0);
    EXPECT_NE(log().find("rerecv message filtered!"), std::string::npos);
    std::string changed = INVITE;
    changed.replace(changed.find("d1@"), 3, "d2@");
    peer_sends(changed);
    EXPECT_EQ(ist_count(), 1);
}

// Kept INVITEs of other calls are told apart without printing them, and
// that must not lose a retransmission whose Call-ID has no host part.
TEST_F(Resend, InviteRetransmissionIsFoundAmongOtherCallsWhateverItsCallId)
{
    std::string bare = INVITE;
    bare.replace(bare.find("d1@127.0.0.1"), 12, "d1");
    std::string later = bare;
    later.replace(later.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
    for (int i = 0; i < 50; ++i) {
        std::string other = INVITE;
        other.replace(other.find("d1@"), 3, "o" + std::to_string(i) + "@");
        keep_message(other);
    }
    keep_message(later);
    keep_message(bare);
    peer_sends(bare);
    EXPECT_EQ(ist_count(), 0);
    std::string third = bare;
    third.replace(third.find("CSeq: 1 INVITE"), 14, "CSeq: 3 INVITE");
    peer_sends(third);
    EXPECT_EQ(ist_count(), 1);
    // One kept past the index: the whole list is looked at, and finds it.
    klist_push_back(&p_.rerecv, keep(rerecv_msg_create(&p_), third, RERECV_LIFE_SEC));
    peer_sends(third);
    EXPECT_EQ(ist_count(), 1);
}

// Kept messages live alike and are kept oldest first: a sweep looks at the
// expired ones and the first live one, not at the whole list.
TEST_F(Resend, SweepEndsAtTheFirstLiveKeptMessage)
{
    keep_message(ACK, 1);
    keep_message(ACK, 1);
    for (int i = 0; i < 20; ++i)
        keep_message(ACK, 20);
    advance_ms(2000);
    std::size_t from = log().size();
    peer_sends(RINGING);
    EXPECT_EQ(p_.rerecv.count, 20);
    std::string swept = log().substr(from);
    std::size_t looked = 0;
    for (auto at = swept.find(std::string(41, '>')); at != std::string::npos;
         at = swept.find(std::string(41, '>'), at + 41))
        ++looked;
    EXPECT_EQ(looked, 3u) << swept;
}

TEST_F(Resend, RepeatedTwoHundredResendsTheKeptAck)
{
    keep_message(ACK);
    peer_sends(OK_200);
    EXPECT_NE(log().find("rerecv message filtered!"), std::string::npos);
    ksock_run(&a_.sockets, 200);
    std::string got = peer_.receive();
    EXPECT_EQ(got.rfind("ACK sip:1001@127.0.0.1 SIP/2.0\r\n", 0), 0u) << got;
    // Another dialog's answer goes on.
    peer_sends(message("SIP/2.0 200 OK", "1 INVITE", "zz"));
    ksock_run(&a_.sockets, 50);
    EXPECT_EQ(peer_.receive(50), "<none>");
}

TEST_F(Resend, ExpiredKeptMessagesAreSweptByTheNextMessage)
{
    keep_message(INVITE, 2);
    keep_message(ACK, 20);
    advance_ms(3000);
    peer_sends(INVITE); // no longer a retransmission
    EXPECT_EQ(p_.rerecv.count, 1);
    EXPECT_EQ(ist_count(), 1);
    EXPECT_NE(log().find("find rerecv timeout item!"), std::string::npos);
}

TEST_F(Resend, AckBodyThatIsNotSdpIsUsedUp)
{
    keep_answer(OK_200, RESEND_2XX_LIFE_SEC, RESEND_2XX_INTERVAL_MS);
    std::string ack = message("ACK sip:1001@127.0.0.1 SIP/2.0", "1 ACK", "b", "z9hG4bK2",
                              "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                              "t=0 0\r\nm=audio 4000 RTP/AVP 0\n");
    ack.replace(ack.find("application/sdp"), 15, "text/plain");
    osip_message_t *m = parsed(ack);
    EXPECT_EQ(transport_resend_filter(&a_, m), 1);
    EXPECT_NE(log().find("no sdp in message for ack!"), std::string::npos);
    osip_message_free(m);
}

TEST_F(Resend, AckWithSdpAndNoCallGoesOn)
{
    keep_answer(OK_200, RESEND_2XX_LIFE_SEC, RESEND_2XX_INTERVAL_MS);
    // The last m= line ends in a bare LF.
    osip_message_t *m =
        parsed(message("ACK sip:1001@127.0.0.1 SIP/2.0", "1 ACK", "b", "z9hG4bK2",
                       "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                       "t=0 0\r\nm=audio 4000 RTP/AVP 0\n"));
    EXPECT_EQ(transport_resend_filter(&a_, m), 0);
    EXPECT_NE(log().find("can't find call!"), std::string::npos);
    osip_message_free(m);
}

// The same answer through the daemon's own passes, started up from the store
// with the server socket as the peer.
class ResendLoop : public AppTest {
  protected:
    std::unique_ptr<fd_capture> log_;

    void SetUp() override
    {
        AppTest::SetUp();
        fake_now = {1000, 0};
        ktimer_clock = fake_clock;
        store_phone(server_.address());
        log_ = std::make_unique<fd_capture>();
        ASSERT_EQ(app_init(&a_, &config_), 0);
    }
    void TearDown() override
    {
        log_.reset();
        AppTest::TearDown();
    }

    void keep_answer()
    {
        resend_msg *r =
            keep(resend_msg_create(&a_.phone), OK_200, server_.port, &a_, RESEND_2XX_LIFE_SEC);
        klist_push(&a_.phone.resend, r);
        ASSERT_EQ(ktimer_set(&a_.timers, RESEND_2XX_INTERVAL_MS, transport_resend, r), 0);
        timeval_add_ms(&fake_now, 1);
    }

    // Steps of `ms` of the test clock, each with the passes that run its
    // timers and send what they queued; the 200s the server got.
    int answers_over(int steps, int ms = RESEND_2XX_INTERVAL_MS)
    {
        int n = 0;
        for (int i = 0; i < steps; ++i) {
            timeval_add_ms(&fake_now, ms);
            pass();
            pass();
            for (std::string got; (got = server_.receive(20)) != "<none>";)
                n += got.rfind("SIP/2.0 200 OK\r\n", 0) == 0;
        }
        return n;
    }

    void server_sends(const std::string &bytes)
    {
        server_.send_to(local_port_, bytes);
        pass(200);
    }
};

TEST_F(ResendLoop, TwoHundredEveryHalfSecondUntilItsAck)
{
    keep_answer();
    EXPECT_EQ(answers_over(1, RESEND_2XX_INTERVAL_MS / 2), 0) << "not before half a second";
    EXPECT_EQ(answers_over(1, RESEND_2XX_INTERVAL_MS / 2), 1);
    EXPECT_EQ(answers_over(3), 3);
    server_sends(ACK);
    EXPECT_EQ(a_.phone.resend.count, 0);
    EXPECT_EQ(timer_of(transport_resend), nullptr);
    EXPECT_EQ(answers_over(4), 0);
    EXPECT_NE(log_->text().find("tag & cseq matched!"), std::string::npos);
}

TEST_F(ResendLoop, WithoutAckTheResendingEndsAtTenSeconds)
{
    keep_answer();
    // At 0.5, 1, ... 9.5 s; at 10 s the answer has expired.
    EXPECT_EQ(answers_over(19), 19);
    EXPECT_EQ(answers_over(4), 0);
    EXPECT_EQ(timer_of(transport_resend), nullptr);
    EXPECT_NE(log_->text().find("timeout!"), std::string::npos);
}

} // namespace
