/*
 * Looks up SIP servers by SRV record against a real dnsmasq and checks address, port, flag and
 * second choice. The fixture starts the DNS server in a separate network namespace, and each test
 * calls getsrvadr first, because the queries for the primary and secondary server take no domain
 * and rely on what that lookup left behind.
 */
#include "vorda/sip/srv.h"

#include "tests/support/capture.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <string>

namespace {

constexpr int DNS_START_MS = 5000;

// dnsmasq on 127.0.0.1:53 of the test's own network namespace, named by the
// platform root's resolv.conf.
class SrvDnsmasq : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        auto dnsmasq = find_program("dnsmasq");
        if (!dnsmasq)
            GTEST_SKIP() << "dnsmasq is not installed; scripts/install-deps installs it";
        std::string why;
        // Must come before dnsmasq is started, since a child process inherits the namespace of its
        // parent.
        if (!enter_own_netns(&why))
            GTEST_SKIP() << "needs a network namespace of its own: " << why;
        const std::string dir = root_.dir();
        std::ofstream(root_.make_path("/etc/resolv.conf")) << "nameserver 127.0.0.1\n";
        // The record with priority 20 is listed before the one with 10, so the lookup has to sort
        // them. Only sip1 gets an address record.
        ASSERT_TRUE(
            dns_.start({*dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                        "--no-hosts", "--port=53", "--listen-address=127.0.0.1",
                        "--bind-interfaces", "--user=root", "--pid-file=" + dir + "/dnsmasq.pid",
                        "--srv-host=_sip._udp.example.test,sip2.example.test,5080,20,0",
                        "--srv-host=_sip._udp.example.test,sip1.example.test,5070,10,0",
                        "--host-record=sip1.example.test,10.1.2.3",
                        "--srv-host=_sip._udp.bare.test,sip.bare.test,5090,1,0"},
                       dir + "/dnsmasq.log", &why))
            << why;
        // dnsmasq serves TCP on the same port as UDP, so a connection shows that it is ready.
        ASSERT_TRUE(wait_for_tcp("127.0.0.1", 53, DNS_START_MS)) << "dnsmasq did not start";
    }

    peer_process dns_;
};

TEST_F(SrvDnsmasq, BestServerFirstAndTheSecondChoice)
{
    int port = 0;
    int flag = 0;
    fd_capture err;
    EXPECT_EQ(getsrvadr("example.test", &port, &flag), inet_addr("10.1.2.3"));
    EXPECT_EQ(port, 5070);
    EXPECT_EQ(flag, SRV_FOUND);
    EXPECT_NE(err.text().find("using SRV record: _sip._udp.example.test:5070"), std::string::npos);
    uint32_t address = 0;
    ASSERT_EQ(get_secondary_server(&address, &port), 0);
    // sip2 has no address record, yet its port is still known.
    EXPECT_EQ(address, SRV_NO_ADDRESS);
    EXPECT_EQ(port, 5080);
    EXPECT_EQ(*SRV_RECORD[1].name, "sip2.example.test");
}

TEST_F(SrvDnsmasq, TargetWithoutAddressRecordKeepsAllOnes)
{
    int port = 0;
    int flag = 0;
    EXPECT_EQ(getsrvadr("bare.test", &port, &flag), SRV_NO_ADDRESS);
    EXPECT_EQ(port, 5090);
    // The domain has a single record, so there is no second choice.
    EXPECT_EQ(get_secondary_server(nullptr, nullptr), -1);
}

TEST_F(SrvDnsmasq, UnknownDomainGivesNothingAndTheDefaultPort)
{
    int port = 0;
    int flag = 0;
    fd_capture err;
    // No SRV record gives 0, unlike SRV_NO_ADDRESS for a server whose address is unknown.
    EXPECT_EQ(getsrvadr("nowhere.test", &port, &flag), 0u);
    EXPECT_EQ(port, 5060);
    EXPECT_EQ(flag, 0);
    EXPECT_NE(err.text().find("ares failed: "), std::string::npos);
    EXPECT_EQ(get_primary_server(nullptr, nullptr), -1);
}

} // namespace
