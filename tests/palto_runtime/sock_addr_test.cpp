// IPv4 address parsing, printing, comparison and copies.
#include "palto/runtime/sock_addr.h"

#include "tests/support/inet.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>

namespace {

// Checks the socket address helpers with tables of IPv4 inputs and uses an AF_UNIX address
// wherever a foreign family has to be told apart. Parsed addresses are compared through sockcmp
// with ones built by ipv4_addr, so the parser table also depends on the comparison, which has its
// own test further down. The printing, validity and copy functions take a length of 0 as not
// given, while a length that is given but too short is refused by the last two.
TEST(SockAton, Table)
{
    // One leading blank or tab is skipped, but two are refused. Text after the fourth number is
    // ignored unless it starts with a colon, which must be followed by a port of at most 65535.
    // Leading zeros do not count against the size of a number, so "0001" is 1.
    const struct {
        const char *text;
        int rc;
        const char *ip;
        int port;
    } cases[] = {
        {"192.168.1.10", 0, "192.168.1.10", 0},
        {" 10.0.0.1:5060", 0, "10.0.0.1", 5060},
        {"\t1.2.3.4:0", 0, "1.2.3.4", 0},
        {"255.255.255.255:65535", 0, "255.255.255.255", 65535},
        {"1.2.3.4 trailing", 0, "1.2.3.4", 0},
        {"1.2.3.4x", 0, "1.2.3.4", 0},
        {"1.2.3", -1, nullptr, 0},
        {"1.2.3.256", -1, nullptr, 0},
        {"1.2.3.4:65536", -1, nullptr, 0},
        {"1.2.3.4:", -1, nullptr, 0},
        {"1..3.4", -1, nullptr, 0},
        {"  1.2.3.4", -1, nullptr, 0},
        {"-1.2.3.4", -1, nullptr, 0},
        {"localhost", -1, nullptr, 0},
        {"", -1, nullptr, 0},
        {"0001.2.3.4", 0, "1.2.3.4", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_in got{};
        ASSERT_EQ(sock_aton(c.text, as_sockaddr(got), sizeof got), c.rc);
        // A refused text has no address to compare.
        if (c.rc != 0)
            continue;
        sockaddr_in want = ipv4_addr(c.ip, c.port);
        // Compares the port as well, so a text without one must leave it 0.
        EXPECT_EQ(sockcmp(as_sockaddr(got), as_sockaddr(want)), 0);
    }
    sockaddr_in small{};
    // The text is fine here; the 8 bytes of room are too few for the 16 of a sockaddr_in.
    EXPECT_EQ(sock_aton("1.2.3.4", as_sockaddr(small), 8), -1);
}

TEST(SockNtopHost, PrintsThePortOnlyWhenSet)
{
    const struct {
        const char *ip;
        int port;
        const char *text;
    } cases[] = {
        {"10.1.2.3", 0, "10.1.2.3"},
        {"10.1.2.3", 5060, "10.1.2.3:5060"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
    };
    for (const auto &c : cases) {
        sockaddr_in a = ipv4_addr(c.ip, c.port);
        EXPECT_STREQ(sock_ntop_host(as_sockaddr(a), sizeof a), c.text);
        // A length of 0 must print the same text as the real size.
        EXPECT_STREQ(sock_ntop_host(as_sockaddr(a), 0), c.text);
    }
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(sock_ntop_host(reinterpret_cast<sockaddr *>(&u), sizeof u), nullptr);
}

TEST(SockAddr, ValidityLogsAShortLength)
{
    sockaddr_in a = ipv4_addr("1.2.3.4", 1);
    fd_capture err;
    EXPECT_TRUE(is_valid_addr(as_sockaddr(a), 0));
    EXPECT_TRUE(is_valid_addr(as_sockaddr(a), 16));
    // Looked at before the failing call, while the log must still be empty: neither accepted
    // length may write a line.
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(is_valid_addr(as_sockaddr(a), 8));
    EXPECT_NE(err.text().find("  FAILED: is_valid_addr(): sock_addr.cpp: "), std::string::npos);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // The unspecified length does not help here, as the family alone rules the address out.
    EXPECT_FALSE(is_valid_addr(reinterpret_cast<sockaddr *>(&u), 0));
}

TEST(SockAddr, CompareTable)
{
    sockaddr_in a = ipv4_addr("10.0.0.1", 80), same = ipv4_addr("10.0.0.1", 80),
                port = ipv4_addr("10.0.0.1", 81), host = ipv4_addr("10.0.0.2", 80);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(sockcmp(as_sockaddr(a), as_sockaddr(same)), 0);
    EXPECT_NE(sockcmp(as_sockaddr(a), as_sockaddr(port)), 0);
    EXPECT_NE(sockcmp(as_sockaddr(a), as_sockaddr(host)), 0);
    // Different families must give exactly -1, while a different port or host above need only give
    // something other than 0.
    EXPECT_EQ(sockcmp(as_sockaddr(a), reinterpret_cast<sockaddr *>(&u)), -1);
    EXPECT_EQ(socklen(as_sockaddr(a)), 16u);
    // The size follows the family, so a Unix address counts with its whole structure, path
    // included.
    EXPECT_EQ(socklen(reinterpret_cast<sockaddr *>(&u)), sizeof(sockaddr_un));
}

TEST(SockAddr, CopiesNeedAValidSourceAndRoom)
{
    sockaddr_in src = ipv4_addr("192.0.2.7", 9000);
    sockaddr_in dst{};
    EXPECT_EQ(sockcpy(as_sockaddr(dst), as_sockaddr(src)), 16);
    EXPECT_EQ(sockcmp(as_sockaddr(dst), as_sockaddr(src)), 0);
    // Success returns the 16 bytes copied and not the room offered, as the row with 32 shows. Room
    // for 15 is one byte short, and a source length of 8 is too small for IPv4, but 0 is accepted.
    const struct {
        socklen_t room, source_length;
        int rc;
    } cases[] = {{16, 16, 16}, {32, 16, 16}, {15, 16, -1}, {16, 8, -1}, {16, 0, 16}};
    for (const auto &c : cases) {
        sockaddr_in out{};
        EXPECT_EQ(sockncpy(as_sockaddr(out), c.room, as_sockaddr(src), c.source_length), c.rc)
            << c.room << " " << c.source_length;
    }
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(sockcpy(as_sockaddr(dst), reinterpret_cast<sockaddr *>(&u)), -1);
}

TEST(SockAddr, PortsAndKinds)
{
    // A port of 0 to start with, so that the 5004 read back can only come from the set call.
    sockaddr_in a = ipv4_addr("224.0.0.1", 0);
    EXPECT_EQ(setsockport(as_sockaddr(a), 5004), 5004);
    EXPECT_EQ(getsockport(as_sockaddr(a)), 5004);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // -1 lies outside the range of ports, so it cannot be mistaken for one.
    EXPECT_EQ(getsockport(reinterpret_cast<sockaddr *>(&u)), -1);
    EXPECT_EQ(setsockport(reinterpret_cast<sockaddr *>(&u), 1), -1);

    const struct {
        const char *ip;
        int multicast;
        bool lan;
    } cases[] = {
        {"223.255.255.255", 0, false}, {"224.0.0.0", 1, false},   {"239.255.255.255", 1, false},
        {"240.0.0.0", 0, false},       {"127.0.0.1", 0, true},    {"10.200.1.1", 0, true},
        {"192.168.0.1", 0, true},      {"192.169.0.1", 0, false}, {"172.16.0.1", 0, false},
    };
    for (const auto &c : cases) {
        sockaddr_in x = ipv4_addr(c.ip, 0);
        EXPECT_EQ(is_multicast_addr(as_sockaddr(x), sizeof x), c.multicast) << c.ip;
        EXPECT_EQ(is_lan_addr(as_sockaddr(x)), c.lan) << c.ip;
    }
    // The answer has three values: 1 and 0 for IPv4, and -1 for another family, so a plain truth
    // test would take a Unix address for multicast.
    EXPECT_EQ(is_multicast_addr(reinterpret_cast<sockaddr *>(&u), 0), -1);
}

} // namespace
