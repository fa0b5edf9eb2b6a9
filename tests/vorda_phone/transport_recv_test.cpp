/*
 * Drives the phone's SIP socket with real datagrams on loopback and checks what each leaves
 * behind: server transactions, captured log text, the traffic stamp and the address learned over
 * STUN. A test sends from the peer socket, lets one poll pass run, then reads the transaction
 * lists, the fields of p_ and the log. Two tests go the other way and read the keep-alive the
 * phone sends. Cipher, filter and STUN choices are process globals, so a test sets them before the
 * datagram they should affect.
 */
#include "tests/vorda_phone/transport_fixture.h"

#include "vorda/phone/phone.h"
#include "vorda/phone/transport.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/fast_crypt.h"
#include "vorda/sip/stun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Has no To tag, so it stands outside any dialog. The Via branch is what ties a repeat to its
// transaction, and the cipher test swaps it to get fresh ones.
const std::string OPTIONS = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK77\r\n"
                            "From: <sip:p@127.0.0.1>;tag=1\r\n"
                            "To: <sip:1001@127.0.0.1>\r\n"
                            "Call-ID: c1@127.0.0.1\r\n"
                            "CSeq: 1 OPTIONS\r\n"
                            "Max-Forwards: 70\r\n"
                            "Content-Length: 0\r\n\r\n";

// The branch belongs to no request the phone sent, so no client transaction can claim this
// response.
const std::string STRAY_200 = "SIP/2.0 200 OK\r\n"
                              "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKgone\r\n"
                              "From: <sip:1001@127.0.0.1>;tag=9\r\n"
                              "To: <sip:p@127.0.0.1>;tag=8\r\n"
                              "Call-ID: gone@127.0.0.1\r\n"
                              "CSeq: 4 OPTIONS\r\n"
                              "Content-Length: 0\r\n\r\n";

// An ACK never opens a server transaction of its own, and no INVITE came before this one.
const std::string LONE_ACK = "ACK sip:1001@127.0.0.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKack\r\n"
                             "From: <sip:p@127.0.0.1>;tag=1\r\n"
                             "To: <sip:1001@127.0.0.1>;tag=2\r\n"
                             "Call-ID: lone@127.0.0.1\r\n"
                             "CSeq: 1 ACK\r\n"
                             "Content-Length: 0\r\n\r\n";

const std::string SPAM_BYE = "BYE sip:1001@127.0.0.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKbye\r\n"
                             "From: <sip:p@127.0.0.1>;tag=1\r\n"
                             "To: <sip:1001@127.0.0.1>;tag=2\r\n"
                             "Call-ID: bye@127.0.0.1\r\n"
                             "CSeq: 2 BYE\r\n"
                             "User-Agent: RTC/1.2\r\n"
                             "Content-Length: 0\r\n\r\n";

// What the sending side of the cipher makes of `text`.
std::string wrapped(const std::string &text)
{
    // transport_wrap gets the addresses of both pointer and length, so it may change either. The
    // text therefore goes in a malloc buffer, and free is given whatever data holds after the
    // call.
    char *data = static_cast<char *>(std::malloc(text.size() + 1));
    std::memcpy(data, text.data(), text.size());
    int length = static_cast<int>(text.size());
    const char *out = transport_wrap(&data, &length);
    // Copied by length, since cipher bytes may include zeros, and before the free, since out may
    // point into data.
    std::string bytes(out, static_cast<std::size_t>(length));
    std::free(data);
    return bytes;
}

using Receive = TransportPeerTest;

TEST_F(Receive, OptionsMakesOneServerTransactionAndItsRepeatNone)
{
    peer_sends(OPTIONS);
    EXPECT_EQ(nist_count(), 1);
    auto *tr =
        static_cast<osip_transaction_t *>(osip_list_get(&p_.osip->osip_nist_transactions, 0));
    // The transaction must lead back to the application object.
    EXPECT_EQ(osip_transaction_get_your_instance(tr), &a_);
    peer_sends(OPTIONS);
    EXPECT_EQ(nist_count(), 1);
    std::string out = log();
    // Two messages received but one transaction made: the repeat was parsed and then matched to
    // the first by its branch.
    EXPECT_EQ(count_of(out, "new transaction!"), 1);
    EXPECT_EQ(count_of(out, "Receive a Message:"), 2);
    EXPECT_NE(out.find("recv " + std::to_string(OPTIONS.size()) +
                       " bytes from:127.0.0.1:" + std::to_string(peer_.port)),
              std::string::npos);
}

// Freed without a transaction: the leak check at exit sees the rest.
TEST_F(Receive, StrayResponseAndLoneAckAreFreed)
{
    peer_sends(STRAY_200);
    peer_sends(LONE_ACK);
    EXPECT_EQ(nist_count() + ist_count(), 0);
    std::string out = log();
    EXPECT_NE(out.find("no transaction found! type = " + std::to_string(RCV_STATUS_2XX)),
              std::string::npos);
    EXPECT_NE(out.find("no transaction found! type = " + std::to_string(RCV_REQACK)),
              std::string::npos);
}

TEST_F(Receive, UnparsableOrIncompleteTextsAreDropped)
{
    // From no SIP at all, through a bare line end, to a valid first line with required headers
    // missing, for a request and for a response.
    for (const std::string &bad :
         {std::string("hello"), std::string("\r\n"), std::string("OPTIONS sip:a@b SIP/2.0\r\n\r\n"),
          std::string("SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n\r\n")}) {
        peer_sends(bad);
    }
    EXPECT_EQ(nist_count() + ist_count(), 0);
    EXPECT_EQ(count_of(log(), "new transaction!"), 0);
}

// Pairs a cipher's global switch with a name that serves both as trace label and as branch suffix.
struct cipher_case {
    const char *name;
    int *on;
};

TEST_F(Receive, WrappedOptionsIsReadUnderEachCipher)
{
    gs_rc4_key = "test key";
    for (const cipher_case &c :
         {cipher_case{"fast", &gi_fast_crypt}, cipher_case{"rc4", &gi_rc4_crypt},
          cipher_case{"et263", &gi_et263_crypt}}) {
        SCOPED_TRACE(c.name);
        *c.on = 1;
        // The capture keeps growing, so cutting off the earlier length leaves only what this pass
        // logged.
        std::string before = log();
        std::string call = OPTIONS;
        // The 9 is the length of z9hG4bK77, which becomes z9hG4bKfast, for example. With the same
        // branch in each pass, the second and third would count as repeats and the final total
        // would be 1, not 3.
        call.replace(call.find("z9hG4bK77"), 9, std::string("z9hG4bK") + c.name);
        peer_sends(wrapped(call));
        std::string out = log().substr(before.size());
        EXPECT_NE(out.find("Receive a Message:"), std::string::npos);
        EXPECT_NE(out.find("new transaction!"), std::string::npos);
        *c.on = 0;
    }
    EXPECT_EQ(nist_count(), 3);
}

TEST_F(Receive, SpamIsDroppedOnlyWithTheFilterOn)
{
    // The patterns must be compiled before the filter is switched on.
    ASSERT_EQ(transport_spam_compile(), 0);
    gi_spam_filter = 1;
    peer_sends(SPAM_BYE);
    std::string out = log();
    EXPECT_NE(out.find("message filtered by spam filter!"), std::string::npos);
    EXPECT_EQ(out.find("Receive a Message:"), std::string::npos);
    EXPECT_EQ(nist_count(), 0);
    gi_spam_filter = 0;
    // The same bytes again: they can open a transaction now because the filtered copy left none
    // behind.
    peer_sends(SPAM_BYE);
    EXPECT_EQ(nist_count(), 1);
}

TEST_F(Receive, TrafficStampsTheLastTrafficTime)
{
    // Cleared first so that the stamp must come from this datagram, which need not be valid SIP to
    // count. The clock is fake, so the match is exact.
    p_.last_traffic = 0;
    peer_sends("junk");
    EXPECT_EQ(p_.last_traffic, fake_now.tv_sec);
}

TEST_F(Receive, KeepAliveLeavesUnderTheFastCipherAsOneBlock)
{
    gi_fast_crypt = 1;
    add_account(peer_.address());
    // One second past the expiry, so the keep-alive is due.
    advance_ms((keepalive_exp + 1) * 1000L);
    phone_check_keepalive(&p_);
    ksock_run(&a_.sockets, 200);
    std::string got = peer_.receive();
    ASSERT_EQ(got.size(), 8u);
    char plain[8];
    ASSERT_EQ(fast_decrypt(got.data(), 8, plain), 0);
    // Four spaces, CR, LF and two zeros fill the 8-byte block. The explicit length keeps the zeros
    // in the expected string.
    EXPECT_EQ(std::string(plain, 8), std::string("    \r\n\0\0", 8));
}

TEST_F(Receive, SendStampsTrafficUnlessStunIsUsed)
{
    for (int stun : {0, 1}) {
        gi_is_stun = stun;
        p_.last_traffic = 0;
        add_account(peer_.address());
        advance_ms((keepalive_exp + 1) * 1000L);
        phone_check_keepalive(&p_);
        // Cleared again after the check, so only the poll pass that sends the datagram can set it.
        p_.last_traffic = 0;
        ksock_run(&a_.sockets, 200);
        // Three bytes: CR, LF and the literal's closing zero.
        EXPECT_EQ(peer_.receive(), std::string("\r\n", 3));
        EXPECT_EQ(p_.last_traffic, stun ? 0 : fake_now.tv_sec) << stun;
        // Drops this pass's account, so the next one again has a single account to keep alive.
        klist_empty(&p_.groups);
    }
}

// The phone asks the peer, which plays the STUN server.
class Stun : public TransportPeerTest {
  protected:
    // The last request the peer read; answer() copies its ID.
    StunMsg request_{};

    void SetUp() override
    {
        TransportPeerTest::SetUp();
        p_.stun_server = peer_.address();
        p_.contact_addr = "10.1.1.1:5060";
        // Armed at the normal interval, so a test can tell whether an answer changed it.
        ASSERT_EQ(ktimer_set(&a_.timers, PHONE_STUN_INTERVAL_MS, phone_stun, &p_), 0);
    }

    // Calls the STUN step directly instead of waiting for its timer, then parses what reached the
    // peer into request_. It has to run before an answer can match.
    void ask()
    {
        phone_stun(&p_);
        ksock_run(&a_.sockets, 200);
        std::string got = peer_.receive();
        ASSERT_EQ(stunParseMessage(got.data(), static_cast<unsigned>(got.size()), request_, false),
                  1);
    }

    // The defaults give an acceptable answer; each argument after the port spoils one condition.
    std::string answer(int port, bool mapped = true, uint8_t family = STUN_FAMILY_IPV4,
                       bool same_id = true)
    {
        StunMsg resp{};
        resp.msgHdr.msgType = STUN_BIND_RESPONSE;
        std::memcpy(resp.msgHdr.id, request_.msgHdr.id, sizeof resp.msgHdr.id);
        if (!same_id)
            resp.msgHdr.id[5] ^= 1;
        resp.hasMappedAddress = mapped;
        resp.mappedAddress.family = family;
        // In host order: CB is 203, 00 is 0, 71 is 113 and 05 is 5.
        resp.mappedAddress.ipv4.addr = 0xCB007105; // 203.0.113.5
        resp.mappedAddress.ipv4.port = static_cast<uint16_t>(port);
        char buf[512];
        StunAtrString none{};
        unsigned n = stunEncodeMessage(resp, buf, sizeof buf, none, false);
        // The encoder writes IPv4 whatever the record says: the family
        // byte follows the header, the attribute's type and length, and a pad.
        if (mapped)
            buf[STUN_HEADER_SIZE + 5] = static_cast<char>(family);
        return std::string(buf, n);
    }

    // The answer from another socket of loopback.
    void other_sends(const std::string &bytes)
    {
        udp_server other;
        other.send_to(phone_port_, bytes);
        ksock_run(&a_.sockets, 200);
    }
};

TEST_F(Stun, FirstAnswerTakesTheAddressAndRearmsAtThirtySeconds)
{
    ask();
    peer_sends(answer(40000));
    EXPECT_EQ(p_.contact_addr, "203.0.113.5:40000");
    EXPECT_EQ(p_.local_port, 40000);
    EXPECT_EQ(g_stun_ok, 1);
    EXPECT_EQ(ktimer_get_timeout(&a_.timers), STUN_ANSWERED_INTERVAL_MS);
    std::string out = log();
    EXPECT_NE(out.find("NAT IP:203.0.113.5:40000"), std::string::npos);
    // The answer is taken out of the chain before the SIP parser sees it.
    EXPECT_NE(out.find("recv stun msg filtered!"), std::string::npos);
    EXPECT_EQ(out.find("Receive a Message:"), std::string::npos);

    // Later answers move the address only.
    ask();
    peer_sends(answer(PHONE_SIP_PORT));
    // With the standard SIP port the contact is the bare address; port 40000 above was written
    // out.
    EXPECT_EQ(p_.contact_addr, "203.0.113.5");
    EXPECT_EQ(p_.local_port, PHONE_SIP_PORT);
    // Asking and answering twice still leaves a single timer.
    EXPECT_EQ(a_.timers.items.count, 1);
}

TEST_F(Stun, AnswersThatAreNotOursChangeNothing)
{
    // Before any request the phone's ID is all zeros: an all-zero answer too.
    peer_sends(answer(40000));
    EXPECT_EQ(p_.contact_addr, "10.1.1.1:5060");
    ask();
    // From here each answer has one thing wrong: the ID, no mapped address, the family, and last
    // the sending socket.
    peer_sends(answer(40000, true, STUN_FAMILY_IPV4, false));
    EXPECT_EQ(p_.contact_addr, "10.1.1.1:5060");
    peer_sends(answer(40000, false));
    EXPECT_EQ(p_.contact_addr, "10.1.1.1:5060");
    peer_sends(answer(40000, true, STUN_FAMILY_IPV6));
    EXPECT_EQ(p_.contact_addr, "10.1.1.1:5060");
    other_sends(answer(40000));
    EXPECT_EQ(p_.contact_addr, "10.1.1.1:5060");
    EXPECT_EQ(g_stun_ok, 0);
    // A refused answer must also leave the timer at its first interval, not the answered one.
    EXPECT_EQ(ktimer_get_timeout(&a_.timers), PHONE_STUN_INTERVAL_MS);
    EXPECT_EQ(log().find("NAT IP:"), std::string::npos);
}

} // namespace
