// Gateway probe in a network namespace of the test's own: an echo server
// stand-in on loopback, and the trace over loopback's ICMP answers.
#include "palto/runtime/gateway_probe.h"

#include "palto/runtime/sock_addr.h"
#include "tests/support/inet.h"
#include "tests/support/capture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <ctime>
#include <unistd.h>

namespace {

// Answers "ECHOGWADDRRQ" with the address and port it saw. `first_from_elsewhere`
// sends the first answer from another socket, as a stranger would.
class echo_server {
  public:
    echo_server(const char *ip, int port, bool first_from_elsewhere = false,
                const char *tag = "ECHOGWADDRRP")
        : stranger_(first_from_elsewhere), tag_(tag)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = ipv4_addr(ip, port);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        other_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~echo_server()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::close(other_);
    }
    bool ok() const { return ok_; }
    int requests() const { return requests_; }

  private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n != 12 || std::memcmp(buf, "ECHOGWADDRRQ", 12) != 0)
                continue;
            int seen = ++requests_;
            unsigned char answer[18];
            std::memcpy(answer, tag_, 12);
            std::memcpy(answer + 12, &from.sin_addr, 4);
            std::memcpy(answer + 16, &from.sin_port, 2);
            int via = stranger_ && seen == 1 ? other_ : fd_;
            ::sendto(via, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    int fd_ = -1, other_ = -1;
    bool ok_ = false;
    bool stranger_;
    const char *tag_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

sockaddr_in any_destination = ipv4_addr("203.0.113.9", 0);

const sockaddr *dest()
{
    return reinterpret_cast<const sockaddr *>(&any_destination);
}

std::string text(const sockaddr *a)
{
    return a ? sock_ntop_host(a, 0) : "none";
}

struct GatewayEcho : ::testing::Test {
    void SetUp() override
    {
        REQUIRE_OWN_NETNS();
        unsetenv("ECHOSVR_ADDR");
        unsetenv("GKADDR");
    }
};

// What the checks of a fresh process found: 0 when they all held, otherwise
// 1 with the failed checks on standard error for the parent to show.
int fresh_result()
{
    const ::testing::TestResult *r =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < r->total_part_count(); ++i)
        if (r->GetTestPartResult(i).failed())
            std::fprintf(stderr, "%s\n", r->GetTestPartResult(i).message());
    return r->Failed() ? 1 : 0;
}

// An echo result is kept for a minute and nothing forgets it sooner, so every
// test that asks an echo server does so in a fresh process of its own.
TEST_F(GatewayEcho, ServerWithoutPortIsAskedAt54210AndTheAnswerIsKept)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        echo_server server("127.0.0.1", ECHO_DEFAULT_PORT);
        EXPECT_TRUE(server.ok());
        setenv("ECHOSVR_ADDR", "127.0.0.1", 1);
        fd_capture err;
        const sockaddr *got = echo_gateway_addr(dest(), 16);
        std::string first = text(got);
        EXPECT_EQ(first.rfind("127.0.0.1:", 0), 0u) << first;
        EXPECT_GE(got ? getsockport(got) : -1, 5000);
        EXPECT_NE(err.text().find("Echo addr: 127.0.0.1:54210\n"), std::string::npos);
        // Within the minute nothing is sent again.
        EXPECT_EQ(text(echo_gateway_addr(dest(), 16)), first);
        EXPECT_EQ(text(detect_gateway_addr(dest(), 16)), first);
        EXPECT_EQ(server.requests(), 1);
        return fresh_result();
    });
}

TEST_F(GatewayEcho, GatekeeperAddressWhenNoEchoServerIsSet)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        echo_server server("127.0.0.2", 6001);
        EXPECT_TRUE(server.ok());
        setenv("GKADDR", "127.0.0.2:6001", 1);
        EXPECT_NE(echo_gateway_addr(dest(), 16), nullptr);
        EXPECT_EQ(server.requests(), 1);
        return fresh_result();
    });
}

TEST_F(GatewayEcho, AnswersFromStrangersOrWithAnotherTagAreNotTaken)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        echo_server server("127.0.0.1", 6002, true);
        EXPECT_TRUE(server.ok());
        setenv("ECHOSVR_ADDR", "127.0.0.1:6002", 1);
        EXPECT_NE(echo_gateway_addr(dest(), 16), nullptr);
        EXPECT_EQ(server.requests(), 2);
        return fresh_result();
    });
}

TEST_F(GatewayEcho, WrongTagIsAskedAgainUntilTheAttemptsRunOut)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        echo_server server("127.0.0.1", 6003, false, "ECHOGWADDRRX");
        EXPECT_TRUE(server.ok());
        setenv("ECHOSVR_ADDR", "127.0.0.1:6003", 1);
        EXPECT_EQ(echo_gateway_addr(dest(), 16), nullptr);
        EXPECT_EQ(server.requests(), ECHO_ATTEMPTS);
        return fresh_result();
    });
}

// Reads what the test's own raw ICMP socket saw: the hop limit quoted by the
// first port-unreachable answer to a probe at `port`, or -1.
int quoted_hop_limit(int icmp, int port)
{
    unsigned char buf[1500];
    pollfd p{icmp, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
        ssize_t n = ::recv(icmp, buf, sizeof buf, 0);
        if (n < 20)
            continue;
        std::size_t ihl = (buf[0] & 0xf) * 4u;
        if (static_cast<std::size_t>(n) < ihl + 8 + 20 + 8 || buf[ihl] != 3 || buf[ihl + 1] != 3)
            continue;
        const unsigned char *q = buf + ihl + 8;
        std::size_t qihl = (q[0] & 0xf) * 4u;
        uint16_t dport;
        std::memcpy(&dport, q + qihl + 2, 2);
        if (q[9] == IPPROTO_UDP && ntohs(dport) == port)
            return q[8];
    }
    return -1;
}

struct GatewayTrace : ::testing::Test {
    void SetUp() override
    {
        REQUIRE_OWN_NETNS();
        unsetenv("GATE_METRIC");
        setenv("GATE_TIMEOUT", "500", 1);
    }
    void TearDown() override
    {
        unsetenv("GATE_METRIC");
        unsetenv("GATE_TIMEOUT");
    }
};

TEST_F(GatewayTrace, LoopbackAnswersTheProbeAndTheRecordedRoute)
{
    int sniff = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(sniff, 0);
    setenv("GATE_METRIC", "0", 1);
    sockaddr_in lo = ipv4_addr("127.0.0.1", 0);
    fd_capture err;
    const sockaddr *gw = trace_gateway_addr(reinterpret_cast<sockaddr *>(&lo));
    ASSERT_NE(gw, nullptr) << err.text();
    EXPECT_EQ(text(gw), "127.0.0.1");
    EXPECT_EQ(quoted_hop_limit(sniff, PROBE_PORT_BASE), 2);
    ::close(sniff);
}

TEST_F(GatewayTrace, StepsReportTheirCodes)
{
    sockaddr_in lo = ipv4_addr("127.0.0.1", 0);
    sockaddr_in hop{}, gateway{};
    timeval budget{0, 500000};
    EXPECT_EQ(get_outside_addr(&lo, 1, &budget, &hop), GATE_FOUND);
    EXPECT_EQ(text(reinterpret_cast<sockaddr *>(&hop)), "127.0.0.1");
    budget = {0, 500000};
    EXPECT_EQ(get_gate_addr_ex(&hop, 0, &budget, &gateway), GATE_FOUND);
    // A recorded route never holds this many addresses.
    budget = {0, 300000};
    EXPECT_EQ(get_gate_addr_ex(&hop, 9, &budget, &gateway), GATE_NO_ANSWER);
    EXPECT_EQ(budget.tv_sec, 0);
    EXPECT_LT(budget.tv_usec, 50000);
    EXPECT_EQ(get_gate_addr(&lo, GATE_HOP_MAX + 1, 100, &gateway), GATE_NO_ANSWER);
}

TEST_F(GatewayTrace, FirstHopBeyondTheLimitFails)
{
    setenv("GATE_METRIC", "8", 1);
    sockaddr_in lo = ipv4_addr("127.0.0.1", 0);
    fd_capture err;
    EXPECT_EQ(trace_gateway_addr(reinterpret_cast<sockaddr *>(&lo)), nullptr);
    EXPECT_NE(err.text().find("failed: 20"), std::string::npos);
}

// Probes that a listener takes draw no ICMP answer, so the trace waits out
// its whole budget. A negative setting once made that wait endless: the trace
// runs in a child that an alarm ends.
TEST_F(GatewayTrace, NonsenseTimeoutWaitsTheDefaultBudget)
{
    int swallow[PROBE_COUNT];
    for (int i = 0; i < PROBE_COUNT; ++i) {
        swallow[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = ipv4_addr("127.0.0.1", PROBE_PORT_BASE + i);
        ASSERT_EQ(::bind(swallow[i], as_sockaddr(a), sizeof a), 0);
    }
    setenv("GATE_METRIC", "7", 1); // one hop only
    setenv("GATE_TIMEOUT", "-5", 1);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(3 * GATE_TIMEOUT_DEFAULT_MS / 1000);
        sockaddr_in lo = ipv4_addr("127.0.0.1", 0);
        std::_Exit(trace_gateway_addr(as_sockaddr(lo)) == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    for (int fd : swallow)
        ::close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << "the trace did not end";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    EXPECT_GE(ms, GATE_TIMEOUT_DEFAULT_MS - 100);
    EXPECT_LT(ms, GATE_TIMEOUT_DEFAULT_MS + 1000);
}

TEST_F(GatewayTrace, DetectFallsBackToTheTraceWithoutAnEchoServer)
{
    // Fresh, so that no echo result of another test answers instead.
    EXPECT_IN_FRESH_PROCESS("", [] {
        setenv("ECHOSVR_ADDR", "127.0.0.1:6004", 1);
        sockaddr_in lo = ipv4_addr("127.0.0.1", 0);
        const sockaddr *gw = detect_gateway_addr(reinterpret_cast<sockaddr *>(&lo), sizeof lo);
        EXPECT_EQ(text(gw), "127.0.0.1");
        return fresh_result();
    });
}

} // namespace
