// The resolver against real DNS traffic on port 53, in a network namespace of
// the test's own: dnsmasq for answers, a scripted nameserver for forged ones.
#include "vorda/runtime/resolver.h"

#include "tests/support/capture.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/vorda_runtime/runtime_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

using std::chrono::steady_clock;

constexpr const char *DNSMASQ_ADDR = "127.0.0.53";
constexpr const char *SCRIPTED_ADDR = "127.0.0.9";

std::string dotted(in_addr_t addr)
{
    in_addr a{addr};
    return inet_ntoa(a);
}

// Runs the resolver against one nameserver per test. A test calls start_dnsmasq() or
// start_scripted(), either of which writes the two files and starts `rt_`, then drives the main
// loop through pass_until() or blocks in blocking_look_up().
class ResolverNet : public PhoneRootTest {
  protected:
    void SetUp() override { REQUIRE_OWN_NETNS(); }
    void TearDown() override
    {
        if (ns_ >= 0)
            ::close(ns_);
    }
    // The resolver's files, with `nameserver` as the only server.
    void start(const char *nameserver)
    {
        std::string conf = root_.make_path("/etc/resolv.conf");
        std::string hosts = root_.make_path("/etc/hosts");
        // Both files have to exist before rt_.start(), which fails on a missing one; the hosts
        // line also puts one static entry in the cache, which later counts include.
        write_file(conf, std::string("nameserver ") + nameserver + "\n");
        write_file(hosts, "127.0.0.1 localhost\n");
        ASSERT_EQ(rt_.start(conf, hosts), 0);
    }
    // The scripted nameserver's socket as the resolver's only nameserver.
    void start_scripted()
    {
        // Bound before the resolver starts, so a query sent before the test reads is held in this
        // socket's buffer.
        ns_ = udp_bound(SCRIPTED_ADDR, 53);
        ASSERT_GE(ns_, 0);
        start(SCRIPTED_ADDR);
    }
    // Skips or fails from inside a helper, which ends only the helper; callers therefore test
    // IsSkipped() and HasFatalFailure() before going on.
    void start_dnsmasq()
    {
        auto dnsmasq = find_program("dnsmasq");
        if (!dnsmasq)
            GTEST_SKIP() << "dnsmasq is not installed; scripts/install-deps installs it";
        std::string hosts = root_.make_path("/dns/hosts");
        write_file(hosts, "10.20.0.7 hosted.test\n");
        std::string why;
        // --no-resolv and --no-hosts cut dnsmasq off from the machine's own settings, so it knows
        // only the names given here.
        ASSERT_TRUE(dnsmasq_.start(
            {*dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--bind-interfaces", std::string("--listen-address=") + DNSMASQ_ADDR, "--port=53",
             "--user=root", "--pid-file=" + root_.make_path("/dns/pid"),
             "--host-record=alpha.test,10.20.0.1", "--host-record=sip.test,127.0.0.1",
             "--cname=www.test,alpha.test", "--addn-hosts=" + hosts, "--log-facility=-",
             "--log-queries"},
            root_.make_path("/dns/log"), &why))
            << why;
        ASSERT_TRUE(wait_for_tcp(DNSMASQ_ADDR, 53, 5000)) << "dnsmasq did not come up";
        start(DNSMASQ_ADDR);
    }
    // Main-loop passes until `done` or two seconds went by.
    template <typename F>
    void pass_until(F done)
    {
        // A time limit, not a failure: when `done` never holds, the loop just ends and the
        // caller's expectations report it. Each pass may poll for 20 ms.
        auto end = steady_clock::now() + std::chrono::seconds(2);
        while (!done() && steady_clock::now() < end)
            rt_.pass(20);
    }

    // A blocking look-up while `serve` plays the nameserver on a thread: its
    // result and the address it gave.
    template <typename F>
    std::pair<int, std::string> blocking_look_up(const char *name, int timeout_s, F serve)
    {
        // The server needs a thread of its own, since resolver_instant_go() holds this one until
        // it has an answer or gives up.
        std::thread server(serve);
        in_addr_t addr = 0;
        int rc = resolver_instant_go(res_, name, &addr, timeout_s);
        // Joined before returning, because `serve` may hold references to the caller's variables.
        server.join();
        return {rc, dotted(addr)};
    }
    using look_up_result = std::pair<int, std::string>;

    int ns_ = -1;
    peer_process dnsmasq_;
    runtime_app rt_;
    resolver *res_ = &rt_.a.resolv;
};

// Asks for each name twice, first through the main loop and then blocking on a second resolver,
// and checks after both that the answer was cached under the name that was asked.
TEST_F(ResolverNet, AnswersFromDnsmasqReachBothLookUps)
{
    start_dnsmasq();
    if (IsSkipped() || HasFatalFailure())
        return;
    struct name_case {
        const char *name;
        const char *addr;
    };
    const name_case cases[] = {
        {"alpha.test", "10.20.0.1"},
        {"www.test", "10.20.0.1"}, // a CNAME: the asked name is the answer's alias
        {"hosted.test", "10.20.0.7"},
    };
    for (const auto &c : cases) {
        outcome o;
        ASSERT_EQ(resolver_go(res_, c.name, &o, record), 0);
        pass_until([&] { return o.calls > 0; });
        EXPECT_EQ(o.calls, 1) << c.name;
        EXPECT_EQ(o.failed, 0) << c.name;
        EXPECT_EQ(dotted(o.addr), c.addr) << c.name;
        EXPECT_EQ(dotted(resolver_lookup(res_, c.name)), c.addr) << "cached: " << c.name;

        // A second resolver that gets only the nameserver list: asking `res_` again could be met
        // from its cache and prove nothing about the blocking path.
        resolver fresh;
        resolver_init(&fresh, nullptr);
        std::memcpy(fresh.ns, res_->ns, sizeof fresh.ns);
        in_addr_t addr = 0;
        EXPECT_EQ(resolver_instant_go(&fresh, c.name, &addr, 5), 0) << c.name;
        EXPECT_EQ(dotted(addr), c.addr) << c.name;
        EXPECT_EQ(dotted(resolver_lookup(&fresh, c.name)), c.addr) << c.name;
        resolver_destroy(&fresh);
    }
    EXPECT_EQ(res_->waits.count, 0);
}

int write_one(ksock *ks)
{
    return resolv_send(ks); // writes a queued datagram to its destination
}

int read_nothing(ksock *)
{
    return 0;
}

// Hands over two datagrams addressed by host name. The one for sip.test is queued on the socket
// once the name resolves and reaches `sink`; the one for nobody.test stays with its wait and goes
// when that ends.
TEST_F(ResolverNet, DatagramsToHostNamesGoOutOnlyWhenResolved)
{
    start_dnsmasq();
    if (IsSkipped() || HasFatalFailure())
        return;
    sockaddr_in sink_addr;
    int sink = udp_bound("127.0.0.1", 0, &sink_addr);
    int sip = udp_bound("127.0.0.1", 0);
    ksock_register(&rt_.a.sockets, sip, write_one, read_nothing, read_nothing, nullptr);
    ksock *ks = ksock_find(&rt_.a.sockets, sip);

    ASSERT_EQ(ksock_dns_sendto(&rt_.a.sockets, sip, "INVITE", 6, "sip.test",
                               ntohs(sink_addr.sin_port), res_),
              0);
    ASSERT_EQ(ksock_dns_sendto(&rt_.a.sockets, sip, "LOST", 4, "nobody.test", 5060, res_), 0);
    EXPECT_EQ(ks->send_bufs.count, 0) << "nothing goes out before the answer";
    char buf[16];
    ssize_t n = -1;
    pass_until([&] { return (n = ::recv(sink, buf, sizeof buf, MSG_DONTWAIT)) > 0; });
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "INVITE");

    // nobody.test gets a refusal, which answers nothing: the wait runs out.
    ASSERT_EQ(res_->waits.count, 1);
    // Five passes of up to 20 ms each give the refusal time to arrive and be read.
    for (int i = 0; i < 5; i++)
        rt_.pass(20);
    EXPECT_EQ(ks->send_bufs.count, 0);
    klist_first(&res_->waits)->deadline = 0; // as 60 s later
    rt_.pass(0);
    EXPECT_EQ(res_->waits.count, 0);
    EXPECT_EQ(ks->send_bufs.count, 0) << "the datagram was dropped";
    EXPECT_EQ(::recv(sink, buf, sizeof buf, MSG_DONTWAIT), -1);
    ::close(sink);
    ::close(sip);
}

// DNS wire helpers for the scripted nameserver.
std::string encode_name(const std::string &name)
{
    // "mixed.test" becomes 5 mixed 4 test 0: the first round finds the dot at 5, the next starts
    // at 6 and, with no dot left, takes the end at 10, giving length 4. Labels must stay under 64
    // bytes, as DNS requires.
    std::string out;
    std::size_t at = 0;
    while (at <= name.size()) {
        std::size_t dot = name.find('.', at);
        if (dot == std::string::npos)
            dot = name.size();
        out += static_cast<char>(dot - at);
        out += name.substr(at, dot - at);
        at = dot + 1;
    }
    return out + '\0';
}

// Builds a complete reply with one question and one A record for `addr`. The id and the name are
// free, so a caller can make either disagree with the real query.
std::string a_answer(uint16_t id, const std::string &qname, const char *addr)
{
    std::string m;
    m += static_cast<char>(id >> 8);
    m += static_cast<char>(id & 0xff);
    // The explicit lengths matter: built from the literal alone, the string would stop at its
    // first zero byte.
    m += std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10);
    m += encode_name(qname) + std::string("\x00\x01\x00\x01", 4);
    // The record's name is a pointer to offset 12, where the question begins after the 12-byte
    // header, so it always equals `qname`.
    m += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    in_addr a;
    ::inet_pton(AF_INET, addr, &a);
    m.append(reinterpret_cast<const char *>(&a), 4);
    return m;
}

struct query {
    uint16_t id = 0;
    sockaddr_in from{};
};

// False on a time-out and on a datagram shorter than a DNS header (12 bytes); on success `q->from`
// is where a reply has to go.
bool read_query(int fd, query *q, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1)
        return false;
    unsigned char buf[512];
    socklen_t len = sizeof q->from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&q->from, &len);
    if (n < 12)
        return false;
    q->id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    return true;
}

// Forged answers first, then the true one from the nameserver itself.
void answer_with_forgeries(int ns, const query &q, const std::string &name)
{
    // The first socket has the wrong address on the right port, the second the right address on
    // the wrong port.
    int other_host = udp_bound("127.0.0.10", 53);
    int other_port = udp_bound(SCRIPTED_ADDR, 5353);
    auto send = [&](int fd, const std::string &m) {
        ::sendto(fd, m.data(), m.size(), 0, (const sockaddr *)&q.from, sizeof q.from);
    };
    // Each forgery carries an address of its own, so a failing comparison shows which one got
    // through.
    send(other_host, a_answer(q.id, name, "10.66.0.1"));
    send(other_port, a_answer(q.id, name, "10.66.0.2"));
    send(ns, a_answer(static_cast<uint16_t>(q.id + 1), name, "10.66.0.3"));
    send(ns, a_answer(q.id, "other.test", "10.66.0.4"));
    send(ns, a_answer(q.id, name, "10.66.0.6").substr(0, 5)); // cut short
    send(ns, "");
    // Sent last, so a resolver that gave up or settled at an earlier datagram never gets to
    // 10.66.0.5.
    send(ns, a_answer(q.id, name, "10.66.0.5"));
    ::close(other_host);
    ::close(other_port);
}

TEST_F(ResolverNet, ForgedAnswersAreIgnored)
{
    ASSERT_NO_FATAL_FAILURE(start_scripted());
    int ns = ns_;

    // Asynchronous: the answers arrive on the registered socket.
    outcome o;
    ASSERT_EQ(resolver_go(res_, "victim.test", &o, record), 0);
    rt_.pass(0);
    query q;
    ASSERT_TRUE(read_query(ns, &q, 2000));
    fd_capture err;
    answer_with_forgeries(ns, q, "victim.test");
    pass_until([&] { return o.calls > 0; });
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(dotted(o.addr), "10.66.0.5");
    EXPECT_EQ(res_->cache.count, 2) << "localhost and the one true answer";
    std::string log = err.text();
    EXPECT_NE(log.find("\trecv 0 byte!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("not a nameserver"), std::string::npos) << log;

    // Blocking: the same forgeries on its own socket.
    EXPECT_EQ(blocking_look_up("blocking.test", 5,
                               [&] {
                                   query iq;
                                   if (read_query(ns, &iq, 3000))
                                       answer_with_forgeries(ns, iq, "blocking.test");
                               }),
              (look_up_result{0, "10.66.0.5"}));
}

TEST_F(ResolverNet, AnswersMatchTheirQueryWhateverTheLetterCase)
{
    ASSERT_NO_FATAL_FAILURE(start_scripted());
    int ns = ns_;
    // Nameservers may echo the question in a case of their own (0x20 mixing).
    auto answer_as = [&](const char *echoed) {
        query q;
        if (!read_query(ns, &q, 3000))
            return;
        std::string m = a_answer(q.id, echoed, "10.77.0.1");
        ::sendto(ns, m.data(), m.size(), 0, (const sockaddr *)&q.from, sizeof q.from);
    };

    outcome o;
    ASSERT_EQ(resolver_go(res_, "mixed.test", &o, record), 0);
    rt_.pass(0);
    answer_as("MiXeD.TeSt");
    pass_until([&] { return o.calls > 0; });
    EXPECT_EQ(o.calls, 1) << "the wait is answered at once, not at its deadline";
    EXPECT_EQ(o.failed, 0);
    EXPECT_EQ(dotted(o.addr), "10.77.0.1");
    EXPECT_EQ(res_->waits.count, 0);

    EXPECT_EQ(blocking_look_up("blocking.test", 2, [&] { answer_as("BLOCKING.TEST"); }),
              (look_up_result{0, "10.77.0.1"}));
}

// The stray comes about 4 s into a 5 s wait. Ending on time takes about 5 s; a wait begun anew by
// the stray would last about 9 s, beyond the 6.5 s bound.
TEST_F(ResolverNet, BlockingLookUpGivesUpAtItsDeadlineDespiteStrayDatagrams)
{
    ASSERT_NO_FATAL_FAILURE(start_scripted());
    int ns = ns_;
    // Silent but for one stray answer shortly before the time-out, which must
    // not start the wait over.
    std::thread server([&] {
        query q;
        if (!read_query(ns, &q, 3000))
            return;
        pollfd idle{ns, POLLIN, 0};
        ::poll(&idle, 1, 4000);
        // XOR with a non-zero value flips bits of the id, so this answer can never match the
        // query.
        std::string stray = a_answer(static_cast<uint16_t>(q.id ^ 0x5555), "slow.test", "10.0.0.1");
        ::sendto(ns, stray.data(), stray.size(), 0, (const sockaddr *)&q.from, sizeof q.from);
    });
    fd_capture err;
    auto begin = steady_clock::now();
    in_addr_t addr = 0;
    int rc = resolver_instant_go(res_, "slow.test", &addr, 5);
    double took = std::chrono::duration<double>(steady_clock::now() - begin).count();
    server.join();
    EXPECT_EQ(rc, 1);
    EXPECT_GT(took, 4.8);
    EXPECT_LT(took, 6.5);
    EXPECT_NE(err.text().find("\t resolve timeout\n"), std::string::npos) << err.text();
}

} // namespace
