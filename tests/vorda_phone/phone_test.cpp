// Phone: addresses, SIP socket, keep-alive, STUN requests and transactions.
#include "phone_fixture.h"

#include "vorda/sip/osip_message.h"
#include "vorda/sip/stun.h"

#include <cstring>
#include <fcntl.h>
#include <netinet/ip.h>

TEST_F(PhoneTest, InitSetsDefaultsAndListsAndDestroyEmptiesGroups)
{
    EXPECT_STREQ(p_.name, "phone");
    EXPECT_EQ(p_.parent, &a_);
    EXPECT_EQ(p_.magic, OBJ_MAGIC_EMBEDDED);
    EXPECT_NE(p_.osip, nullptr);
    EXPECT_EQ(p_.max_forwards, 30);
    EXPECT_EQ(p_.local_port, 5060);
    EXPECT_EQ(p_.mwi, 0);
    EXPECT_EQ(p_.last_traffic, 1000);
    EXPECT_TRUE(p_.registrar.empty() && p_.stun_server.empty() && p_.contact_addr.empty());
    const uint8_t zero[STUN_TRANSACTION_ID_SIZE] = {};
    EXPECT_EQ(std::memcmp(p_.stun_id, zero, sizeof zero), 0) << "no answer before a request";

    add_account("127.0.0.1");
    ASSERT_EQ(p_.groups.count, 1);
    EXPECT_EQ(phone_destroy(&p_), 0);
    EXPECT_EQ(p_.groups.count, 0);
    EXPECT_EQ(phone_destroy(nullptr), -1);
    ASSERT_EQ(phone_init(&p_, &a_), 0); // TearDown destroys it again
}

TEST(PhoneHeap, CreateMarksHeapAndDestroyFrees)
{
    app a{};
    a.name = "app";
    phone *p = phone_create(&a);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->magic, OBJ_MAGIC_HEAP);
    EXPECT_EQ(phone_destroy(p), 0);
}

TEST(PhoneText, AgentToUpper)
{
    std::string agent = "ip-Phone 2.1a";
    agent_toupper(agent);
    EXPECT_EQ(agent, "IP-PHONE 2.1A");
    agent_toupper(static_cast<char *>(nullptr));
}

struct addr_case {
    const char *outbound_proxy;
    const char *registrar;
    const char *account_server;
    int port_forward;
    const char *contact_before;
    int want_rc;
    int want_server_port;
    const char *want_contact;
};

TEST_F(PhoneTest, SetAddrPicksServerAndContact)
{
    const addr_case cases[] = {
        // A registrar port reaches server_addr; the contact keeps the local port.
        {"", "127.0.0.1:5070", "", 0, "", 0, 5070, "127.0.0.1:5060"},
        {"", "127.0.0.1", "", 0, "", 0, 5060, "127.0.0.1:5060"},
        {"127.0.0.1:6000", "127.0.0.1:5070", "", 0, "", 0, 6000, "127.0.0.1:5060"},
        {"", "", "127.0.0.1:7000", 0, "", 0, 7000, "127.0.0.1:5060"},
        // A port-forwarding gateway stays the contact.
        {"", "127.0.0.1:5070", "", 1, "10.1.1.1:6060", 0, 5070, "10.1.1.1:6060"},
        {"", "", "", 0, "", -2, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.registrar) + " / " + c.account_server);
        phone_destroy(&p_);
        ASSERT_EQ(phone_init(&p_, &a_), 0);
        p_.outbound_proxy = c.outbound_proxy;
        p_.registrar = c.registrar;
        if (*c.account_server)
            add_account(c.account_server);
        p_.port_forward = c.port_forward;
        p_.contact_addr = c.contact_before;
        ASSERT_EQ(phone_set_addr(&p_, &a_.resolv), c.want_rc);
        if (c.want_rc != 0)
            continue;
        EXPECT_EQ(ntohs(p_.server_addr.sin_port), c.want_server_port);
        EXPECT_EQ(p_.contact_addr, c.want_contact);
        EXPECT_EQ(ntohs(p_.local_addr.sin_port), 5060);
        EXPECT_EQ(p_.local_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
}

TEST_F(PhoneTest, CreateSocketBindsRegistersAndSetsTos)
{
    gi_tos = 0x10;
    udp_server server;
    open_socket(server.address());
    ASSERT_GE(p_.sock, 0);
    ksock *ks = ksock_find(&a_.sockets, p_.sock);
    ASSERT_NE(ks, nullptr);
    EXPECT_EQ(ks->ctx, &a_);
    int tos = 0;
    socklen_t len = sizeof tos;
    getsockopt(p_.sock, IPPROTO_IP, IP_TOS, &tos, &len);
    EXPECT_EQ(tos, 0x10);
    EXPECT_NE(fcntl(p_.sock, F_GETFD) & FD_CLOEXEC, 0);
    sockaddr_in bound{};
    len = sizeof bound;
    getsockname(p_.sock, reinterpret_cast<sockaddr *>(&bound), &len);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(PhoneTest, KeepAliveAfterSilenceOnlyToEveryAccountServer)
{
    keepalive_exp = 1;
    udp_server server;
    udp_server other;
    add_account(server.address());
    add_account(other.address());
    add_account(""); // no server: nothing to keep alive
    open_socket(server.address());
    ASSERT_EQ(phone_set_timer(&p_, &a_.timers), 0);

    // Traffic every 300 ms: the timer finds no silence.
    for (int i = 0; i < 10; ++i) {
        advance_ms(300);
        phone_keepalive(&p_);
        run_pass();
    }
    EXPECT_EQ(server.receive(50), "<none>");

    advance_ms(1000);
    run_pass();
    EXPECT_EQ(server.receive(), std::string("\r\n\0", 3)) << "CR LF NUL, 3 bytes";
    EXPECT_EQ(other.receive(), std::string("\r\n\0", 3));
    EXPECT_EQ(server.receive(50), "<none>") << "one per account server and run";
}

TEST_F(PhoneTest, NoKeepAliveWhenTurnedOff)
{
    keepalive_exp = 1;
    gi_no_keepalive = 1;
    udp_server server;
    add_account(server.address());
    open_socket(server.address());
    ASSERT_EQ(phone_set_timer(&p_, &a_.timers), 0);
    for (int i = 0; i < 3; ++i) {
        advance_ms(1000);
        run_pass();
    }
    EXPECT_EQ(server.receive(50), "<none>");
}

TEST_F(PhoneTest, StunRequestEveryThreeSecondsWithItsIdKept)
{
    udp_server stun;
    udp_server sip;
    add_account(sip.address());
    open_socket(sip.address());
    p_.stun_server = stun.address();
    ASSERT_EQ(phone_set_timer(&p_, &a_.timers), 0);

    advance_ms(2990);
    run_pass();
    EXPECT_EQ(stun.receive(50), "<none>");

    uint8_t first_id[STUN_TRANSACTION_ID_SIZE];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        advance_ms(round == 0 ? 20 : 3010);
        run_pass();
        std::string got = stun.receive();
        StunMsg msg{};
        ASSERT_EQ(stunParseMessage(got.data(), got.size(), msg, false), 1);
        EXPECT_EQ(msg.msgHdr.msgType, STUN_BIND_REQUEST);
        EXPECT_FALSE(msg.hasUsername);
        EXPECT_EQ(std::memcmp(msg.msgHdr.id, p_.stun_id, sizeof p_.stun_id), 0);
        EXPECT_EQ(ntohs(p_.stun_addr.sin_port), stun.port);
        if (round == 0)
            std::memcpy(first_id, p_.stun_id, sizeof first_id);
        else
            EXPECT_NE(std::memcmp(first_id, p_.stun_id, sizeof first_id), 0);
        EXPECT_EQ(stun.receive(50), "<none>");
    }
    EXPECT_EQ(sip.receive(50), "<none>") << "STUN goes to the STUN server only";
}

TEST_F(PhoneTest, StunServerWithoutPortUses3478)
{
    udp_server sip;
    open_socket(sip.address());
    p_.stun_server = "127.0.0.1";
    EXPECT_EQ(phone_stun(&p_), KTIMER_AGAIN);
    EXPECT_EQ(ntohs(p_.stun_addr.sin_port), 3478);
}

TEST_F(PhoneTest, MappedAddressWritesPortUnless5060)
{
    struct {
        const char *ip;
        int port;
        const char *want;
    } cases[] = {
        {"203.0.113.7", 5060, "203.0.113.7"},
        {"203.0.113.7", 5070, "203.0.113.7:5070"},
        {"198.51.100.1", 1024, "198.51.100.1:1024"},
    };
    for (const auto &c : cases) {
        in_addr addr{};
        inet_pton(AF_INET, c.ip, &addr);
        phone_set_mapped_addr(&p_, addr, c.port);
        EXPECT_EQ(p_.contact_addr, c.want);
        EXPECT_EQ(p_.local_port, c.port);
    }
}

TEST_F(PhoneTest, TransRemoveFreesOneFinishedTransactionPerCall)
{
    const char *options = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-%d\r\n"
                          "From: <sip:2002@127.0.0.1>;tag=1\r\n"
                          "To: <sip:1001@127.0.0.1>\r\n"
                          "Call-ID: c%d@127.0.0.1\r\n"
                          "CSeq: 1 OPTIONS\r\n"
                          "Content-Length: 0\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
        char text[512];
        std::snprintf(text, sizeof text, options, i, i);
        osip_message_t *msg;
        osip_message_init(&msg);
        ASSERT_EQ(vorda::sip::osip_message_parse(msg, text), 0);
        osip_transaction_t *t;
        ASSERT_EQ(osip_transaction_init(&t, NIST, p_.osip, msg), 0);
        osip_message_free(msg); // the transaction takes its request from an event only
        klist_push_back(&p_.finished, t);
    }
    EXPECT_EQ(phone_trans_remove(&p_), 0);
    EXPECT_EQ(p_.finished.count, 1);
    EXPECT_EQ(osip_list_size(&p_.osip->osip_nist_transactions), 1);
    EXPECT_EQ(phone_trans_remove(&p_), 0);
    EXPECT_EQ(osip_list_size(&p_.osip->osip_nist_transactions), 0);
    EXPECT_EQ(phone_trans_remove(&p_), 0) << "nothing finished";
}

TEST_F(PhoneTest, HasServerFromRegistrarOrAnyAccount)
{
    EXPECT_EQ(phone_has_server(&p_), 0);
    add_account("");
    EXPECT_EQ(phone_has_server(&p_), 0);
    add_account("127.0.0.1:5070");
    EXPECT_EQ(phone_has_server(&p_), 1);
    phone_destroy(&p_);
    ASSERT_EQ(phone_init(&p_, &a_), 0);
    p_.registrar = "127.0.0.1";
    EXPECT_EQ(phone_has_server(&p_), 1);
}
