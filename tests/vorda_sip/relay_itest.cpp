// The relay client through the relay stand-in: both logins end to end,
// keep-alives against a relay that answers, does not, splits or goes away,
// and each odd reply the stand-in can give.
#include "vorda/sip/relay.h"

#include "tests/support/capture.h"
#include "tests/support/inet.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/socksrelay.h"
#include "tests/support/udp.h"
#include "tests/support/vorda_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Every test process would draw the same relay ports from an unseeded rand.
const bool rand_seeded = [] {
    // Multiplying by an odd constant modulo 2^32 keeps different process ids different and spreads
    // neighbouring ones apart. The time makes a process id that is used again give another seed.
    std::srand(static_cast<unsigned>(getpid()) * 2654435761u ^
               static_cast<unsigned>(time(nullptr)));
    return true;
}();

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Lets a unique_ptr close the handle, so a test that leaves early through an ASSERT still releases
// it.
struct relay_closer {
    void operator()(relay *r) const { relay_close(r); }
};
using relay_ptr = std::unique_ptr<relay, relay_closer>;

class RelayThroughStandIn : public ::testing::Test {
  protected:
    // The stand-in with `args`, and a client bound through it; the bind's result.
    int bind_through(const std::vector<std::string> &args, int encrypt = 0, int timeout = 2)
    {
        std::string why;
        if (!server_.start(args, &why)) {
            ADD_FAILURE() << why;
            return -2;
        }
        // The local port is drawn at random and may be another test's: drawn
        // again then, as the daemon's five tries do.
        int rc = -1;
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Each attempt gets a new handle, and the reset closes the one before, so the options
            // have to be set again.
            r_.reset(relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
            sockaddr_in sa = ipv4_addr("127.0.0.1", server_.port());
            relay_setopt(r_.get(), RELAY_OPT_SERVER, &sa);
            relay_setopt(r_.get(), RELAY_OPT_USER, "alice");
            relay_setopt(r_.get(), RELAY_OPT_PASSWD, "pw-alice");
            relay_setopt(r_.get(), RELAY_OPT_ENCRYPT, &encrypt);
            relay_setopt(r_.get(), RELAY_OPT_TIMEOUT, &timeout);
            sockaddr_in any = ipv4_addr("0.0.0.0");
            rc = relay_bind(r_.get(), as_sockaddr(any), sizeof any);
            // Only a port clash is worth another draw. Any other error leaves at once, with the
            // handle kept so that the test can read its last error.
            if (rc == 0 || relay_get_last_error(r_.get()) != EADDRINUSE)
                break;
        }
        return rc;
    }

    // The next payload on the relay socket, skipping keep-alives; "<none>" after 1 s.
    std::string receive(sockaddr_in *from)
    {
        auto deadline = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{relay_socket_no(r_.get()), POLLIN, 0};
            // Short waits let the loop look at the deadline about every 100 ms.
            if (poll(&p, 1, 100) != 1)
                continue;
            char buf[2048];
            socklen_t len = sizeof *from;
            long n = relay_recvfrom(r_.get(), buf, sizeof buf, 0, as_sockaddr(*from), &len);
            if (n >= 0)
                return std::string(buf, n);
            // RELAY_EAGAIN marks a datagram that was consumed without a payload, such as a
            // keep-alive, so the loop goes on. Any other error comes back as text, which makes a
            // failed comparison show its number.
            if (relay_get_last_error(r_.get()) != RELAY_EAGAIN)
                return "<error " + std::to_string(relay_get_last_error(r_.get())) + ">";
        }
        return "<none>";
    }

    // Runs the keep-alive passes that a relay socket's reads would see.
    void drain()
    {
        char buf[64];
        pollfd p{relay_socket_no(r_.get()), POLLIN, 0};
        // A zero timeout reads just what has already arrived. Results are thrown away, payloads
        // included, because the read is made for its handling of keep-alives.
        while (poll(&p, 1, 0) == 1)
            relay_recvfrom(r_.get(), buf, sizeof buf, 0, nullptr, nullptr);
    }

    // Declared before the client, so it is destroyed after it: the client closes while its relay
    // still runs.
    socksrelay server_;
    relay_ptr r_;
};

TEST_F(RelayThroughStandIn, BothLoginsCarrySipBothWays)
{
    for (int encrypt : {0, 1}) {
        SCOPED_TRACE(encrypt ? "digest login" : "user login");
        server_.stop();
        // Captured before the bind, so that the login itself is part of the text searched below.
        fd_capture log;
        ASSERT_EQ(bind_through({}, encrypt), 0) << relay_get_last_error(r_.get());
        udp_server far;
        sockaddr_in to = ipv4_addr("127.0.0.1", far.port);
        const std::string req = "REGISTER sip:example SIP/2.0\r\n\r\n";
        EXPECT_EQ(relay_sendto(r_.get(), req.data(), static_cast<int>(req.size()), 0,
                               as_sockaddr(to), sizeof to),
                  static_cast<long>(req.size()));
        EXPECT_EQ(far.receive(1000), req);
        EXPECT_TRUE(server_.wait_log(std::to_string(req.size()) + " bytes to", 1000));
        std::string text = log.text();
        EXPECT_EQ(text.find("pw-alice"), std::string::npos);
        EXPECT_EQ(server_.log().find("pw-alice"), std::string::npos);
        r_.reset();
    }
}

TEST_F(RelayThroughStandIn, FarEndAnswersComeBackWithTheirSource)
{
    ASSERT_EQ(bind_through({}, 1), 0);
    udp_server far;
    sockaddr_in to = ipv4_addr("127.0.0.1", far.port);
    ASSERT_EQ(relay_sendto(r_.get(), "OPTIONS", 7, 0, as_sockaddr(to), sizeof to), 7);
    pollfd p{far.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char buf[64];
    sockaddr_in relay_out{};
    socklen_t len = sizeof relay_out;
    // The far end learns here which address the relay sends from. The answer has to go back there,
    // since the far end never sees the client's own address.
    ASSERT_EQ(recvfrom(far.fd, buf, sizeof buf, 0, as_sockaddr(relay_out), &len), 7);
    sendto(far.fd, "200 OK", 6, 0, as_sockaddr(relay_out), sizeof relay_out);
    sockaddr_in from{};
    EXPECT_EQ(receive(&from), "200 OK");
    // The source reported is the far end's port and not that of the relay, from which the datagram
    // really came.
    EXPECT_EQ(ntohs(from.sin_port), far.port);
}

TEST_F(RelayThroughStandIn, AnsweredKeepalivesNeverRunOut)
{
    ASSERT_EQ(bind_through({}), 0);
    // Ten passes are more than the seven at which an unanswered association fails, so the answers
    // must have restarted the count.
    for (int pass = 0; pass < 10; ++pass) {
        // Gives the answers time to arrive before drain() reads those on the UDP socket.
        std::this_thread::sleep_for(20ms);
        drain();
        EXPECT_EQ(relay_keepalive(r_.get()), 0) << pass;
    }
}

TEST_F(RelayThroughStandIn, UnansweredKeepalivesEndAtTheSeventhPass)
{
    ASSERT_EQ(bind_through({"--no-keepalive-answer"}), 0);
    // The count starts at 2 because the bind has already made the first pass.
    for (int pass = 2; pass <= 6; ++pass)
        EXPECT_EQ(relay_keepalive(r_.get()), 0) << pass;
    EXPECT_EQ(relay_keepalive(r_.get()), -1);
}

TEST_F(RelayThroughStandIn, TheRelaysOwnRequestsAreAnsweredWholeOrSplit)
{
    // The interval of 300 ms is well inside the one second that receive() waits, so a UDP request
    // arrives during that read.
    ASSERT_EQ(bind_through({"--keepalive-ms", "300", "--split-keepalive"}), 0);
    sockaddr_in from{};
    EXPECT_EQ(receive(&from), "<none>") << "the UDP request is consumed";
    EXPECT_TRUE(server_.wait_log("udp keep-alive answer", 1000));
    // The control connection is read by relay_keepalive() and not by receive(). The pass has to
    // wait for the second piece, as a request is answered only once it is whole.
    ASSERT_TRUE(server_.wait_log("second piece", 2000));
    ASSERT_EQ(relay_keepalive(r_.get()), 0);
    EXPECT_TRUE(server_.wait_log("tcp keep-alive answer", 1000));
}

TEST_F(RelayThroughStandIn, ARelayThatGoesAwayFailsThePass)
{
    ASSERT_EQ(bind_through({}), 0);
    // The association is complete at this point, so the failure below comes from the pass and not
    // from the bind.
    server_.stop();
    EXPECT_EQ(relay_keepalive(r_.get()), -1);
    // A close with our keep-alive unread comes as a reset.
    EXPECT_THAT(relay_get_last_error(r_.get()), ::testing::AnyOf(RELAY_EPIPE, ECONNRESET));
}

TEST_F(RelayThroughStandIn, OddRepliesFailWithTheirErrors)
{
    // A refusal code in the relay's reply comes back unchanged as the error, here 5. The other
    // rows end in the client's own codes.
    struct row {
        std::vector<std::string> args;
        int error;
    } rows[] = {
        {{"--rep", "5"}, 5},
        {{"--atyp3"}, RELAY_EDOM},
        {{"--choose", "ff"}, RELAY_EACCES},
        {{"--password", "other"}, RELAY_EACCES},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.args[0]);
        server_.stop();
        EXPECT_EQ(bind_through(c.args), -1);
        EXPECT_EQ(relay_get_last_error(r_.get()), c.error);
    }
}

TEST_F(RelayThroughStandIn, ASilentRelayTimesOut)
{
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(bind_through({"--silent"}, 0, 1), -1);
    EXPECT_EQ(relay_get_last_error(r_.get()), RELAY_ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(RelayThroughStandIn, BndAnySendsToTheRelaysAddress)
{
    ASSERT_EQ(bind_through({"--bnd-any"}), 0);
    udp_server far;
    sockaddr_in to = ipv4_addr("127.0.0.1", far.port);
    ASSERT_EQ(relay_sendto(r_.get(), "INVITE", 6, 0, as_sockaddr(to), sizeof to), 6);
    EXPECT_EQ(far.receive(1000), "INVITE");
}

TEST_F(RelayThroughStandIn, AStraySourceIsDroppedUnanswered)
{
    ASSERT_EQ(bind_through({"--stray"}), 0);
    // Reading before the strays are sent would find nothing and prove nothing.
    ASSERT_TRUE(server_.wait_log("stray datagrams sent", 1000));
    sockaddr_in from{};
    EXPECT_EQ(receive(&from), "<none>");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server_.log().find("stray source got an answer"), std::string::npos);
}

} // namespace

namespace {

// vorda through the stand-in, under a platform root of its own.
class VordaThroughRelay : public PhoneRootTest {
  protected:
    std::vector<std::string> args(const std::string &servers, int sip_port,
                                  const std::string &passwd = "pw-alice")
    {
        return {"-s",
                "127.0.0.1:" + std::to_string(sip_port),
                "-u",
                "1001",
                "-l",
                "1001",
                "-p",
                "pw-of-1001",
                "--no-ui",
                "--mg",
                "/tmp/mg0",
                "--relay-server",
                servers,
                "--relay-port",
                std::to_string(relay_.port()),
                "--relay-user",
                "alice",
                "--relay-passwd",
                passwd};
    }

    socksrelay relay_;
};

TEST_F(VordaThroughRelay, SipGoesThroughTheRelayAndItsKeepalivesAreNoErrors)
{
    REQUIRE_BUILT_VORDA(program);
    std::string why;
    ASSERT_TRUE(relay_.start({"--keepalive-ms", "200"}, &why)) << why;
    udp_server registrar;
    vorda_process v(program);
    ASSERT_TRUE(v.start(args("127.0.0.1", registrar.port), &why)) << why;
    std::string reg = registrar.receive(5000);
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(reg.rfind("REGISTER ", 0), 0u) << reg << v.log();
    ASSERT_TRUE(v.wait_for_log("udp bind succeed", 1s)) << v.log();
    // The contact is the relay's address with the port of the phone's relay socket.
    std::smatch m;
    // The match holds iterators into `reg`, so that string must stay unchanged while `m` is in
    // use. Group 1 is the port.
    ASSERT_TRUE(
        std::regex_search(reg, m, std::regex("Contact: <sip:1001@127\\.0\\.0\\.1:([0-9]+)")))
        << reg;
    auto ports = v.bound_udp_ports();
    EXPECT_NE(std::find(ports.begin(), ports.end(), std::stoi(m[1])), ports.end()) << reg;
    EXPECT_TRUE(relay_.wait_log("association for 127.0.0.1:" + std::string(m[1]), 1000))
        << relay_.log();
    // Waits until keep-alives have gone through the phone's socket, as a log without "recv error"
    // says nothing before that.
    ASSERT_TRUE(relay_.wait_log("udp keep-alive answer", 3000, 2)) << relay_.log();
    EXPECT_THAT(v.log(), Not(HasSubstr("recv error")));
    EXPECT_THAT(v.log(), Not(HasSubstr("pw-alice")));
    EXPECT_TRUE(v.running());
}

TEST_F(VordaThroughRelay, NoServerThatBindsEndsItAfterFiveTriesEach)
{
    REQUIRE_BUILT_VORDA(program);
    std::string why;
    ASSERT_TRUE(relay_.start({}, &why)) << why;
    vorda_process v(program);
    // The first name cannot be resolved, and the second server refuses the password. Both kinds of
    // failure have to be passed before the program gives up. The SIP port needs no listener, since
    // the test ends at the relay.
    ASSERT_TRUE(
        v.start(args("no-such-relay.invalid,127.0.0.1", free_port(SOCK_DGRAM), "wrong"), &why))
        << why;
    auto status = v.wait_exit(10s);
    ASSERT_TRUE(status) << v.log();
    ASSERT_TRUE(WIFEXITED(*status));
    // An exit status keeps the low eight bits, so -1 is seen as 255.
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    EXPECT_THAT(v.log(), HasSubstr("\tcannot relove relay server name\n"));
    EXPECT_THAT(v.log(), HasSubstr("\tcannot bind relay socket!\n"));
    EXPECT_THAT(v.log(), HasSubstr("\ttrying relay server: 127.0.0.1:" +
                                   std::to_string(relay_.port()) + "\n"));
    // Five tries, each entering the bind at its first check point; a try whose
    // random local port another process holds never reaches the relay.
    EXPECT_EQ(v.log_count("\trelay_bind:relay\\.cpp:[0-9]+: CHECK POINT\n"), 5 * 3) << v.log();
    EXPECT_TRUE(relay_.wait_log("login of user alice refused", 1000));
    // The password is an ordinary word, so this also fails if any message of the program comes to
    // use it.
    EXPECT_THAT(v.log(), Not(HasSubstr("wrong")));
}

} // namespace
