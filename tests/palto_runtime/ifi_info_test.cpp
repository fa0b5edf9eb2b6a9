// Interface scores and printing, on interface records made by hand.
#include "palto/runtime/ifi_info.h"

#include "tests/support/inet.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

namespace {

// Feeds hand-made interface records to the scoring, printing and address matching functions, so no
// real interface is needed. made_ifi holds the socket addresses itself and points the record at
// them, which ties the record to its object: a copy would still point into the source. The
// broadcast address is filled in but not linked, and a test that wants it printed sets that
// pointer itself.
struct made_ifi {
    sockaddr_in addr, mask, brd;
    ifi_info ifi{};
    made_ifi(const char *ip, const char *netmask)
    {
        addr = ipv4_addr(ip);
        mask = ipv4_addr(netmask);
        brd = ipv4_addr("10.255.255.255");
        std::snprintf(ifi.name, sizeof ifi.name, "eth0");
        ifi.addr = reinterpret_cast<sockaddr *>(&addr);
        ifi.netmask = reinterpret_cast<sockaddr *>(&mask);
    }
};

TEST(IfiDestMatch, Scores)
{
    const struct {
        const char *ifaddr, *mask, *dest;
        int score;
    } cases[] = {
        {"192.168.1.5", "255.255.255.0", "192.168.1.77", 5}, // same subnet
        {"192.168.1.5", "255.255.255.0", "192.168.2.77", 2}, // LAN interface: shared octets
        {"192.168.1.5", "255.255.255.0", "8.8.8.8", 0},
        {"10.1.2.3", "255.255.255.0", "10.1.9.9", 2},
        {"81.2.3.4", "255.255.255.0", "81.2.9.9", 4}, // public to public: +2
        {"81.2.3.4", "255.255.255.0", "10.2.9.9", 0}, // public to LAN
        {"81.2.3.4", "255.255.255.0", "82.2.3.4", 2}, // no octet shared
        {"81.2.3.4", "255.255.255.248", "81.2.3.9", 5},
    };
    for (const auto &c : cases) {
        made_ifi m(c.ifaddr, c.mask);
        sockaddr_in d = ipv4_addr(c.dest);
        EXPECT_EQ(ifi_dest_match(&m.ifi, reinterpret_cast<sockaddr *>(&d)), c.score)
            << c.ifaddr << " -> " << c.dest;
    }
    made_ifi m("10.0.0.1", "255.0.0.0");
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    fd_capture err;
    // The numbers in the message are the address families: 2 is AF_INET and 1 is AF_UNIX.
    EXPECT_EQ(ifi_dest_match(&m.ifi, reinterpret_cast<sockaddr *>(&u)), -1);
    EXPECT_NE(err.text().find("matching interface: eth0(2) not the same family(1)"),
              std::string::npos);
}

TEST(IfiInfo, PrintsFlagsAndAddresses)
{
    made_ifi m("10.0.0.1", "255.0.0.0");
    m.ifi.flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
    m.ifi.brdaddr = reinterpret_cast<sockaddr *>(&m.brd);
    fd_capture out(STDOUT_FILENO);
    print_ifi_info(&m.ifi);
    EXPECT_EQ(out.text(), "eth0: < UP BCAST MCAST >\n"
                          "\tIP addr: 10.0.0.1\n"
                          "\tBroadcast addr: 10.255.255.255\n"
                          "\tSubnet mask: 255.0.0.0\n");
}

TEST(IfiInfo, AddressMatch)
{
    sockaddr_in any = ipv4_addr("0.0.0.0"), own = ipv4_addr("10.0.0.1"),
                other = ipv4_addr("10.0.0.2");
    auto *a = reinterpret_cast<sockaddr *>(&any);
    auto *o = reinterpret_cast<sockaddr *>(&own);
    auto *x = reinterpret_cast<sockaddr *>(&other);
    EXPECT_TRUE(ifaddr_match(a, x));
    EXPECT_TRUE(ifaddr_match(o, o));
    EXPECT_FALSE(ifaddr_match(o, x));
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_FALSE(ifaddr_match(reinterpret_cast<sockaddr *>(&u), x));
}

} // namespace
