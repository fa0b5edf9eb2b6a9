/*
 * Drives the resolver step by step without a DNS server: configuration and hosts parsing, cache
 * expiry, queued queries, deadlines and what becomes of odd datagrams. Tests that need the socket
 * write both files first and then call rt_.start(), which reads them; several others work on the
 * lists alone. resolver_run() is one step, and a queued query goes out only when ksock_run()
 * writes it, so tests can inspect the queue in between. Time is moved by setting a deadline
 * directly or by replacing the timers' clock.
 */
#include "vorda/runtime/resolver.h"
#include "vorda/runtime/ktimer.h"

#include "tests/support/capture.h"
#include "tests/support/phone_root.h"
#include "tests/vorda_runtime/runtime_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

class Resolver : public PhoneRootTest {
  protected:
    std::string conf_ = root_.make_path("/etc/resolv.conf");
    std::string hosts_ = root_.make_path("/etc/hosts");
    runtime_app rt_;
    resolver *res_ = &rt_.a.resolv;

    // Gives the configured addresses up to the first empty slot: `ns` is a fixed-size array in
    // which address 0 marks the end, and a full array ends the loop by itself.
    std::vector<std::string> nameservers()
    {
        std::vector<std::string> out;
        for (const sockaddr_in &ns : res_->ns) {
            if (ns.sin_addr.s_addr == 0)
                break;
            EXPECT_EQ(ntohs(ns.sin_port), 53);
            out.push_back(inet_ntoa(ns.sin_addr));
        }
        return out;
    }
};

TEST_F(Resolver, ConfigurationGivesAtMostTenNameserverAddresses)
{
    std::string text = "# comment\nsearch example\nNameServer 10.0.0.1\nnameserver ns.example\n"
                       "NAMESERVER\t10.0.0.2\nnameserver 10.0.0.99 " +
                       std::string(90, 'x') + "\n";
    for (int i = 3; i <= 12; i++)
        text += "nameserver 10.0.0." + std::to_string(i) + "\n";
    write_file(conf_, text);
    write_file(hosts_, "");
    fd_capture err;
    ASSERT_EQ(rt_.start(conf_, hosts_), 0);
    EXPECT_EQ(nameservers(), (std::vector<std::string>{
                                 "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                 "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"}));
    std::string log = err.text();
    EXPECT_NE(log.find("\tline = NameServer 10.0.0.1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tNameServer:10.0.0.1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tthe config line is too long!\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("10.0.0.11"), std::string::npos) << "reading stops at ten";
    EXPECT_GE(res_->fd, 0);
}

TEST_F(Resolver, HostsFileNamesTheFirstNameOfALineForEver)
{
    write_file(conf_, "nameserver 127.0.0.1\n");
    // Only phone.local and gw.local survive: aliases after the first name, an IPv6 line, an
    // address with no name, a 104-character line and a line without a valid address all leave no
    // entry.
    write_file(hosts_, "# 10.9.9.9 commented\n"
                       "10.1.1.1 phone.local phone\n"
                       "::1 ip6-localhost\n"
                       "10.1.1.2\n"
                       "10.1.1.3 " +
                           std::string(95, 'y') +
                           "\n"
                           "bogus name.local\n"
                           "10.1.1.4\tgw.local\n");
    fd_capture err;
    ASSERT_EQ(rt_.start(conf_, hosts_), 0);
    EXPECT_EQ(resolver_lookup(res_, "phone.local"), inet_addr("10.1.1.1"));
    EXPECT_EQ(resolver_lookup(res_, "gw.local"), inet_addr("10.1.1.4"));
    for (const char *name : {"phone", "ip6-localhost", "name.local", "commented"})
        EXPECT_EQ(resolver_lookup(res_, name), 0u) << name;
    EXPECT_EQ(res_->cache.count, 2);
    EXPECT_EQ(klist_first(&res_->cache)->expire, 0) << "static names never expire";
    EXPECT_NE(err.text().find("\thosts file line too long!\n"), std::string::npos);
}

TEST_F(Resolver, StartFailsOnAMissingFile)
{
    struct file_case {
        bool conf;
        bool hosts;
        int rc;
        const char *log;
    };
    const file_case cases[] = {
        {false, true, -1, "\topen config file error:No such file or directory\n"},
        {true, false, -1, "\topen hosts file error:No such file or directory\n"},
    };
    for (const auto &c : cases) {
        std::string dir = root_.make_path(std::string("/case") + (c.conf ? "1" : "0") + "/x");
        std::string conf = dir + ".conf", hosts = dir + ".hosts";
        if (c.conf)
            write_file(conf, "nameserver 127.0.0.1\n");
        if (c.hosts)
            write_file(hosts, "");
        fd_capture err;
        EXPECT_EQ(resolver_start(res_, conf.c_str(), hosts.c_str()), c.rc);
        EXPECT_NE(err.text().find(c.log), std::string::npos) << err.text();
        EXPECT_EQ(res_->fd, -1);
    }
    write_file(conf_, "nameserver 127.0.0.1\n");
    EXPECT_EQ(resolver_start(res_, conf_.c_str(), nullptr), 0) << "no hosts file asked for";
    EXPECT_EQ(res_->fd, -1) << "and then no socket";
}

// Puts an entry straight into the cache, as if a query had been answered before. An `expire` of 0
// means never, otherwise it is a second on the timers' clock. The list keeps the item; callers do
// not free it.
lookup_item *cache_entry(resolver *res, const char *name, time_t expire)
{
    auto *item = new lookup_item{};
    item->magic = OBJ_MAGIC_HEAP;
    item->parent = res;
    // Set before klist_insert(), because the cache is kept in name order.
    item->name = name;
    item->addr = inet_addr("10.2.2.2");
    item->expire = expire;
    klist_insert(&res->cache, item);
    return item;
}

// b.old goes in first but a.old is removed first, and one run removes at most one entry; the third
// run finds nothing expired, leaving `static` and `fresh`. Until its removal an expired entry is
// still found.
TEST_F(Resolver, ExpiredCacheEntriesGoOnePerPassAndAnswerUntilThen)
{
    cache_entry(res_, "b.old", 1);
    cache_entry(res_, "a.old", 1);
    cache_entry(res_, "static", 0);
    cache_entry(res_, "fresh", INT32_MAX);
    EXPECT_NE(resolver_lookup(res_, "b.old"), 0u);
    resolver_run(res_);
    EXPECT_EQ(resolver_lookup(res_, "a.old"), 0u) << "first in name order";
    EXPECT_NE(resolver_lookup(res_, "b.old"), 0u);
    resolver_run(res_);
    EXPECT_EQ(resolver_lookup(res_, "b.old"), 0u);
    resolver_run(res_);
    EXPECT_EQ(res_->cache.count, 2);
}

// Only resolver_run() is called, so the datagrams stay in the socket's queue and can be counted:
// two names times two nameservers make 4, and the second run must add none.
TEST_F(Resolver, QueriesGoOnceToEveryNameserverAndWaitsEndAtTheirDeadline)
{
    write_file(conf_, "nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
    write_file(hosts_, "");
    ASSERT_EQ(rt_.start(conf_, hosts_), 0);
    outcome first, second;
    ASSERT_EQ(resolver_go(res_, "first.test", &first, record), 0);
    ASSERT_EQ(resolver_go(res_, "second.test", &second, record), 0);
    resolver_run(res_);
    resolver_run(res_);
    ksock *ks = ksock_find(&rt_.a.sockets, res_->fd);
    ASSERT_EQ(ks->send_bufs.count, 4) << "two names, two nameservers, sent once";
    send_buf *q = klist_first(&ks->send_bufs);
    auto *to = reinterpret_cast<sockaddr_in *>(&q->to);
    EXPECT_STREQ(inet_ntoa(to->sin_addr), "10.0.0.1");
    EXPECT_EQ(ntohs(to->sin_port), 53);
    // The head of each list belongs to first.test, so the id in the datagram's first two bytes,
    // high byte first, must be the one kept in that wait.
    wait_item *w = klist_first(&res_->waits);
    ASSERT_GE(q->data.size(), 12u);
    EXPECT_EQ((uint8_t(q->data[0]) << 8 | uint8_t(q->data[1])), w->qid);
    EXPECT_NE(std::string(q->data.begin(), q->data.end()).find("\005first\004test"),
              std::string::npos);
    EXPECT_NE(klist_next(&res_->waits, w)->qid, w->qid) << "ids drawn per query";

    // A deadline of 0 is past on any clock reading here, so this run ends only the first wait;
    // second.test keeps its own.
    klist_first(&res_->waits)->deadline = 0; // the 60 s are over
    resolver_run(res_);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(first.addr, 0u);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(res_->waits.count, 1);
    EXPECT_EQ(resolver_go(res_, "x", nullptr, nullptr), -1);
}

// A caller whose look-up was dropped silently would wait for a callback that cannot come. The
// fixture's destructor destroys the same resolver once more, so a repeated destroy must work on
// emptied lists.
TEST_F(Resolver, DestroyEndsEveryPendingLookUpAsFailed)
{
    outcome o;
    ASSERT_EQ(resolver_go(res_, "pending.test", &o, record), 0);
    resolver_run(res_);
    ASSERT_EQ(resolver_destroy(res_), 0);
    EXPECT_EQ(o.calls, 1) << "every look-up hears back exactly once";
    EXPECT_EQ(o.failed, 1);
    EXPECT_EQ(res_->waits.count, 0);
}

// The timers' clock, stepped by the test; every reading may move it on.
time_t clock_sec;
time_t clock_step;

// Hands out the current second and then moves on by clock_step: from 1000 with step 10, readings
// give 1000, 1010, 1020.
void stepping_clock(timeval *now)
{
    now->tv_sec = clock_sec;
    now->tv_usec = 0;
    clock_sec += clock_step;
}

class ResolverClock : public Resolver {
  protected:
    void SetUp() override
    {
        clock_sec = 1000;
        clock_step = 0;
        ktimer_clock = stepping_clock;
    }
    // ktimer_clock is a global: left on the stepping clock, it would govern time for the tests
    // that run later in this process.
    void TearDown() override { ktimer_clock = ktimer_monotonic; }
};

TEST_F(ResolverClock, DeadlinesFollowTheTimersClock)
{
    outcome o;
    ASSERT_EQ(resolver_go(res_, "late.test", &o, record), 0);
    EXPECT_EQ(klist_first(&res_->waits)->deadline, 1000 + RESOLVER_WAIT_SEC);
    // At exactly the deadline the wait still stands; it ends only one second later, when the clock
    // is past it.
    clock_sec = 1000 + RESOLVER_WAIT_SEC;
    resolver_run(res_);
    EXPECT_EQ(o.calls, 0) << "not before the deadline has passed";
    clock_sec++;
    resolver_run(res_);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.failed, 1);

    cache_entry(res_, "aged.test", clock_sec);
    clock_sec++;
    resolver_run(res_);
    EXPECT_EQ(resolver_lookup(res_, "aged.test"), 0u);

    // Ten seconds go by between two readings: the blocking wait is over at once.
    clock_step = 10;
    auto begin = std::chrono::steady_clock::now();
    in_addr_t addr = 0;
    fd_capture err;
    EXPECT_EQ(resolver_instant_go(res_, "silent.test", &addr, 5), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

TEST_F(Resolver, SendCallbackWritesOneQueuedDatagramPerPass)
{
    write_file(conf_, "");
    write_file(hosts_, "");
    ASSERT_EQ(rt_.start(conf_, hosts_), 0);
    sockaddr_in sink_addr;
    int sink = udp_bound("127.0.0.1", 0, &sink_addr);
    for (const char *d : {"one", "two", "three"})
        ksock_sendto(&rt_.a.sockets, res_->fd, d, 3, (sockaddr *)&sink_addr, sizeof sink_addr);
    // All three are queued beforehand; a callback that emptied the queue in one go would give 3 on
    // pass 1 and 0 after.
    for (int pass = 1; pass <= 3; pass++) {
        ksock_run(&rt_.a.sockets, 0);
        char buf[8];
        int got = 0;
        while (::recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0)
            got++;
        EXPECT_EQ(got, 1) << "pass " << pass;
    }
    ::close(sink);
}

TEST_F(Resolver, EmptyOrStrangeDatagramsAreDropped)
{
    write_file(conf_, "nameserver 127.0.0.1\n");
    write_file(hosts_, "");
    ASSERT_EQ(rt_.start(conf_, hosts_), 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to loopback fixes where the peer can reach the resolver; port 0 lets the kernel
    // choose, and getsockname() tells which.
    ASSERT_EQ(::bind(res_->fd, (sockaddr *)&self, sizeof self), 0);
    socklen_t len = sizeof self;
    ::getsockname(res_->fd, (sockaddr *)&self, &len);
    outcome o;
    // A look-up is left pending so that a wrongly accepted answer would show as a callback.
    resolver_go(res_, "x.test", &o, record);
    rt_.pass(0);

    int peer = udp_bound("127.0.0.1", 0);
    fd_capture err;
    ::sendto(peer, "", 0, 0, (sockaddr *)&self, sizeof self);
    rt_.pass(100);
    // An answer-shaped datagram from a port that is not 53.
    const unsigned char answer[] = {0, 0, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    ::sendto(peer, answer, sizeof answer, 0, (sockaddr *)&self, sizeof self);
    rt_.pass(100);
    std::string log = err.text();
    EXPECT_NE(log.find("\trecv 0 byte!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("dropped: not a nameserver"), std::string::npos) << log;
    EXPECT_EQ(o.calls, 0);
    ::close(peer);
}

} // namespace
