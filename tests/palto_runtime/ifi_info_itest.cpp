// Interfaces, routes and broadcasts in a network namespace of the test's own:
// a veth pair v0 (198.18.0.1/16) and v1 (192.0.2.1/24, alias v1:1), a route
// to 198.18.5.0/24 through v1 and a default route through v1.
#include "palto/runtime/ifi_info.h"

#include "palto/runtime/sock_addr.h"
#include "palto/runtime/sock_util.h"
#include "tests/support/inet.h"
#include "tests/support/capture.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Checks interface listing, route look-up, address choice, broadcast and multicast against the
// kernel's own tables. The fixture builds the links anew for each test and opens one UDP socket,
// through which the tests query the interfaces. Whether and where a test binds that socket changes
// what the listing and address calls return, so the order of steps inside a test matters. text_of
// turns an address into text, with a dash for a null pointer or an address that cannot be printed,
// so that whole interface lists can be compared as strings.
std::string text_of(const sockaddr *a)
{
    const char *t = a ? sock_ntop_host(a, 0) : nullptr;
    return t ? t : "-";
}

struct Interfaces : ::testing::Test {
    // Stays -1 when SetUp skips before the socket is made; TearDown runs after a skip too and must
    // not close it then.
    int udp = -1;
    void SetUp() override
    {
        REQUIRE_OWN_NETNS();
        REQUIRE_PROGRAM(ip, "ip");
        const char *steps[] = {
            "link add v0 type veth peer name v1",
            "addr add 198.18.0.1/16 brd + dev v0",
            "addr add 192.0.2.1/24 brd 192.0.2.255 dev v1",
            "addr add 192.0.2.9/24 brd + label v1:1 dev v1",
            "link set v0 up",
            "link set v1 up",
            "route add 198.18.5.0/24 via 192.0.2.254 dev v1",
            "route add default via 192.0.2.254 dev v1",
        };
        for (const char *s : steps) {
            std::string cmd = ip + " " + s + " 2>&1";
            if (std::system(cmd.c_str()) != 0)
                GTEST_SKIP() << "cannot set up the namespace: ip " << s;
        }
        // Left unbound on purpose, since a test that needs a local address or port binds it
        // itself.
        udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
    void TearDown() override
    {
        if (udp >= 0)
            ::close(udp);
    }
    // Interface name -> "address broadcast netmask".
    std::map<std::string, std::string> list(int options)
    {
        // Keyed by name, so the checks do not depend on the order in which the interfaces are
        // reported.
        std::map<std::string, std::string> out;
        ifi_info *l = get_ifi_info(udp, options);
        for (ifi_info *i = l; i; i = i->next)
            out[i->name] = text_of(i->addr) + " " + text_of(i->brdaddr) + " " + text_of(i->netmask);
        // The map holds its own strings by now, so the records can go before it is returned.
        free_ifi_info(l);
        return out;
    }
};

TEST_F(Interfaces, ListFollowsTheOptions)
{
    using m = std::map<std::string, std::string>;
    // Without options the loopback and the alias are left out, and the broadcast and netmask come
    // back as dashes.
    EXPECT_EQ(list(0), (m{{"v0", "198.18.0.1 - -"}, {"v1", "192.0.2.1 - -"}}));
    // lo keeps a dash for its broadcast even though broadcasts are asked for, because it has none.
    // The value for v0 comes from "brd +", which sets all host bits of the /16.
    EXPECT_EQ(list(IFI_ALIASES | IFI_LOOPBACK | IFI_BROADCAST | IFI_NETMASK),
              (m{{"lo", "127.0.0.1 - 255.0.0.0"},
                 {"v0", "198.18.0.1 198.18.255.255 255.255.0.0"},
                 {"v1", "192.0.2.1 192.0.2.255 255.255.255.0"},
                 {"v1:1", "192.0.2.9 192.0.2.255 255.255.255.0"}}));
    // A bound socket sees only its own interface, with its own port.
    sockaddr_in own = ipv4_addr("192.0.2.1", 7000);
    ASSERT_EQ(::bind(udp, as_sockaddr(own), sizeof own), 0);
    EXPECT_EQ(list(0), (m{{"v1", "192.0.2.1:7000 - -"}}));
}

TEST_F(Interfaces, RouteLookUpPrefersTheMostSpecificRoute)
{
    const struct {
        const char *dest;
        const char *iface;
    } cases[] = {
        {"198.18.5.7", "v1"}, // the /24 through a gateway beats the direct /16
        {"198.18.9.9", "v0"},
        {"192.0.2.77", "v1"},
        {"203.0.113.1", "v1"}, // default route
    };
    for (const auto &c : cases) {
        sockaddr_in d = ipv4_addr(c.dest);
        const char *name = findsaddr(as_sockaddr(d));
        ASSERT_NE(name, nullptr) << c.dest;
        EXPECT_STREQ(name, c.iface) << c.dest;
        // The choice comes back as a list of one record, which the caller has to free like a full
        // list.
        ifi_info *chosen = ifi_select(udp, as_sockaddr(d));
        ASSERT_NE(chosen, nullptr);
        EXPECT_STREQ(chosen->name, c.iface);
        EXPECT_EQ(chosen->next, nullptr);
        free_ifi_info(chosen);
    }
    REQUIRE_PROGRAM(ip, "ip");
    ASSERT_EQ(std::system((ip + " route del default").c_str()), 0);
    sockaddr_in far = ipv4_addr("203.0.113.1");
    fd_capture err;
    EXPECT_EQ(findsaddr(as_sockaddr(far)), nullptr);
    EXPECT_NE(err.text().find("no matching route!"), std::string::npos);
}

TEST_F(Interfaces, AddressOfAnInterfaceAndOfASocket)
{
    sockaddr_in a{};
    // The length goes in as the room in the buffer and comes out as the size of the address, so it
    // is set again before later calls.
    socklen_t len = sizeof a;
    ASSERT_EQ(getifaddr("v0", as_sockaddr(a), &len), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(text_of(as_sockaddr(a)), "198.18.0.1");
    // Too little room for the 16 bytes of an IPv4 address must make the call fail, not cut the
    // address.
    len = 8;
    EXPECT_EQ(getifaddr("v0", as_sockaddr(a), &len), -1);
    len = sizeof a;
    {
        fd_capture err;
        EXPECT_EQ(getifaddr("nope0", as_sockaddr(a), &len), -1);
        EXPECT_NE(err.text().find("Bad device name: nope0 ("), std::string::npos);
    }

    // Unbound: the interface towards the destination given in the record.
    sockaddr_in dest = ipv4_addr("198.18.5.7", 5060);
    len = sizeof dest;
    ASSERT_EQ(getsockifaddr(udp, as_sockaddr(dest), &len), 0);
    EXPECT_EQ(text_of(as_sockaddr(dest)), "192.0.2.1");

    // USE_INTERFACE wins, with the socket's port.
    sockaddr_in any = ipv4_addr("0.0.0.0", 6000);
    // The wildcard address gives the socket a port but no address of its own. This has to follow
    // the unbound case, as the binding cannot be taken back.
    ASSERT_EQ(::bind(udp, as_sockaddr(any), sizeof any), 0);
    setenv("USE_INTERFACE", "v0", 1);
    fd_capture err;
    len = sizeof a;
    ASSERT_EQ(getsockifaddr(udp, as_sockaddr(a), &len), 0);
    // Cleared at once, or it would also decide the bound case below and the tests that run later
    // in this process.
    unsetenv("USE_INTERFACE");
    EXPECT_EQ(text_of(as_sockaddr(a)), "198.18.0.1:6000");
    EXPECT_NE(err.text().find("port=6000"), std::string::npos);

    // Bound to an address: that address.
    int bound = ::socket(AF_INET, SOCK_DGRAM, 0);
    // This is the alias's address, so the answer must come from the socket itself and not from the
    // first address of v1.
    sockaddr_in own = ipv4_addr("192.0.2.9", 6001);
    ASSERT_EQ(::bind(bound, as_sockaddr(own), sizeof own), 0);
    len = sizeof a;
    ASSERT_EQ(getsockifaddr(bound, as_sockaddr(a), &len), 0);
    EXPECT_EQ(text_of(as_sockaddr(a)), "192.0.2.9:6001");
    ::close(bound);
}

TEST_F(Interfaces, BroadcastReachesEveryBroadcastAddress)
{
    sockaddr_in any = ipv4_addr("0.0.0.0", 0);
    // Port 0 lets the kernel pick a free port, which getsockname reads back for the sender.
    int rx = udp_bind(-1, as_sockaddr(any), sizeof any);
    ASSERT_GT(rx, 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(rx, as_sockaddr(bound), &len);
    int port = ntohs(bound.sin_port);
    int on = 1;
    // A wildcard socket cannot otherwise tell which address a datagram was sent to; with this
    // option the kernel attaches it as a control message.
    setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // The result is the payload length of one datagram, 5, and not the 10 bytes sent over both
    // interfaces.
    EXPECT_EQ(broadcast(udp, "hello", 5, 0, port), 5);
    // One datagram to the broadcast address of v0 and one of v1; not the alias's.
    std::set<std::string> to;
    // The loop ends after 200 ms without a datagram. The set folds repeated arrivals together, so
    // only the different destinations count.
    while (wait_socket(rx, POLLIN, 200) == POLLIN) {
        char buf[8];
        char control[CMSG_SPACE(sizeof(in_pktinfo))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        EXPECT_EQ(::recvmsg(rx, &msg, 0), 5);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        ASSERT_NE(c, nullptr);
        in_pktinfo info;
        // Copied out because the control buffer is a plain char array with no promise of alignment
        // for in_pktinfo.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        char text[INET_ADDRSTRLEN];
        to.insert(inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text));
    }
    EXPECT_EQ(to, (std::set<std::string>{"198.18.255.255", "192.0.2.255"}));
    ::close(rx);
}

TEST_F(Interfaces, UdpBindJoinsAMulticastGroup)
{
    sockaddr_in group = ipv4_addr("239.1.2.3", 0);
    // The group address must carry its port before udp_bind sees it, so this socket borrows a free
    // port from the kernel and is closed again to release it.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    {
        sockaddr_in any = ipv4_addr("0.0.0.0", 0);
        ::bind(probe, as_sockaddr(any), sizeof any);
        sockaddr_in b{};
        socklen_t len = sizeof b;
        getsockname(probe, as_sockaddr(b), &len);
        port = ntohs(b.sin_port);
        ::close(probe);
    }
    group.sin_port = htons(static_cast<uint16_t>(port));
    int rx = udp_bind(-1, as_sockaddr(group), sizeof group);
    ASSERT_GT(rx, 0);
    // Sender and receiver share one host, so arrival rests on multicast loopback, which is on by
    // default, and on the group having been joined.
    ASSERT_EQ(::sendto(udp, "m", 1, 0, as_sockaddr(group), sizeof group), 1);
    EXPECT_EQ(wait_socket(rx, POLLIN, 1000), POLLIN);
    ::close(rx);
}

} // namespace
