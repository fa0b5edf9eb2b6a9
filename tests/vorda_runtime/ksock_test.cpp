/*
 * Checks the socket loop: which callbacks ksock_run makes, in which order, and how datagrams are
 * queued for addresses and for host names. Every callback appends its socket's letter and R, S or
 * E to the shared string trace, so one string shows a whole pass. The loop runs with a timeout of
 * 0, so a pass handles what is ready and returns. For host names the tests play the resolver
 * themselves: they take the waiting items from its list and call their callbacks by hand. The last
 * test covers the parsing of dotted addresses.
 */
#include "vorda/runtime/ksock.h"
#include "vorda/runtime/resolver.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Shared by the callbacks, which have no other way to report to the test; SetUp clears it.
std::string trace;

// Each socket's context is the letter it writes into the trace.
char tag(ksock *ks)
{
    return *static_cast<const char *>(ks->ctx);
}

// Takes the waiting data off the socket, so that it does not stay readable in the next pass.
// MSG_DONTWAIT keeps the loop from blocking, and the result is ignored because an end of stream or
// an error is as good as data here.
int on_recv(ksock *ks)
{
    trace += tag(ks);
    trace += 'R';
    char buf[64];
    ssize_t n = ::recv(ks->fd, buf, sizeof buf, MSG_DONTWAIT);
    (void)n;
    return 0;
}

// Sends nothing: it unlinks the first queued datagram and frees it. klist_pop hands the datagram
// over without destroying it, so the free is needed here.
int on_send(ksock *ks)
{
    trace += tag(ks);
    trace += 'S';
    send_buf_destroy(klist_pop(&ks->send_bufs)); // one datagram per writable event
    return 0;
}

int on_error(ksock *ks)
{
    trace += tag(ks);
    trace += 'E';
    return 0;
}

class Ksock : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trace.clear();
        ASSERT_EQ(klist_init(&list_, KLIST_ASCENDING, ksock_destroy, ksock_cmp), 0);
    }
    void TearDown() override
    {
        // The sockets leave the list before their descriptors are closed.
        klist_destroy(&list_);
        for (int fd : fds_)
            ::close(fd);
    }
    // Hands the descriptor to the fixture, which closes it in TearDown; one that a test closes
    // itself must not stay in fds_.
    int keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    int udp() { return keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }
    // The send callback comes before the receive callback in the arguments, although the loop
    // calls receive first.
    void reg(int fd, const char *name)
    {
        ASSERT_EQ(ksock_register(&list_, fd, on_send, on_recv, on_error, (void *)name), 0);
    }
    // Closes a registered socket the way its owner does.
    void close_owned(int fd)
    {
        ksock *ks = ksock_find(&list_, fd);
        ASSERT_NE(ks, nullptr);
        ::close(fd);
        // The number may be given to a new descriptor, so TearDown must not close it a second
        // time.
        std::erase(fds_, fd);
        // A descriptor of -1 marks the entry as dead. It stays in the list until a later ksock_run
        // deletes it.
        ks->fd = -1;
    }
    klist<ksock> list_{};
    std::vector<int> fds_;
};

TEST_F(Ksock, PollsForWritingOnlyWhileDatagramsAreQueued)
{
    int fd = udp();
    reg(fd, "u");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(9);
    ASSERT_EQ(ksock_run(&list_, 0), 0);
    EXPECT_EQ(trace, "") << "an idle UDP socket is writable but has nothing to send";

    for (int i = 0; i < 2; i++)
        ASSERT_EQ(ksock_sendto(&list_, fd, "hi", 2, (sockaddr *)&to, sizeof to), 0);
    ksock *ks = ksock_find(&list_, fd);
    ASSERT_EQ(ks->send_bufs.count, 2);
    send_buf *sb = klist_first(&ks->send_bufs);
    EXPECT_EQ(std::string(sb->data.begin(), sb->data.end()), "hi");
    EXPECT_EQ(sb->tolen, sizeof to);
    EXPECT_EQ(sb->parent, ks);

    // The third pass finds the queue empty, so it must not ask for writability and adds nothing to
    // the trace.
    for (int pass = 0; pass < 3; pass++)
        ASSERT_EQ(ksock_run(&list_, 0), 0);
    EXPECT_EQ(trace, "uSuS") << "two queued datagrams, two passes, then quiet";
}

TEST_F(Ksock, CallbacksRunReceiveSendErrorPerSocketInDescriptorOrder)
{
    // The low pair is opened first and so gets the smaller numbers. Registering the high socket
    // first then shows that the descriptor, not the time of registration, sets the order.
    int low[2], high[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, low), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, high), 0);
    keep(low[0]);
    keep(high[0]);
    keep(high[1]);
    ASSERT_EQ(::write(low[1], "x", 1), 1);
    ::close(low[1]); // readable, writable and hung up
    ASSERT_EQ(::write(high[1], "y", 1), 1);
    reg(high[0], "h"); // registered first, polled second
    reg(low[0], "l");
    ASSERT_EQ(ksock_send(&list_, low[0], "a", 1), 0);
    ASSERT_EQ(ksock_send(&list_, high[0], "b", 1), 0);
    ASSERT_EQ(ksock_run(&list_, 0), 0);
    // The low socket has unread data, a queued datagram and a closed peer, which gives R, S and E
    // in one pass. The peer of the high one is still open, so it gets no E.
    EXPECT_EQ(trace, "lRlSlEhRhS");
}

TEST_F(Ksock, ErrorCallbackRunsOnceForEveryKindOfFailure)
{
    int hup[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hup), 0);
    keep(hup[0]);
    ::close(hup[1]); // POLLIN | POLLHUP

    int pipe_fd[2];
    ASSERT_EQ(::pipe2(pipe_fd, O_CLOEXEC), 0);
    keep(pipe_fd[1]);
    ::close(pipe_fd[0]); // POLLERR alone

    // A port held by a socket that never listens refuses: POLLERR | POLLHUP.
    int holder = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in none{};
    none.sin_family = AF_INET;
    none.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t none_len = sizeof none;
    // Port 0 lets the system choose a free port, and getsockname reads the choice back for the
    // connect below.
    ASSERT_EQ(::bind(holder, (sockaddr *)&none, sizeof none), 0);
    ASSERT_EQ(::getsockname(holder, (sockaddr *)&none, &none_len), 0);
    int tcp = keep(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(tcp, (sockaddr *)&none, sizeof none);
    // Waits up to two seconds for the refusal to arrive, so that the single pass with a timeout of
    // 0 finds it already reported.
    pollfd wait_rst{tcp, POLLIN, 0};
    ASSERT_EQ(::poll(&wait_rst, 1, 2000), 1);

    // Made after all the other descriptors, because one opened later could take over the closed
    // number and make it valid again.
    int stale = ::dup(hup[0]);
    ::close(stale); // POLLNVAL: closed but left registered

    const struct {
        int fd;
        const char *name;
        const char *expect;
    } cases[] = {
        {hup[0], "p", "pRpE"},
        {pipe_fd[1], "e", "eE"},
        {tcp, "t", "tRtE"},
        {stale, "n", "nE"},
    };
    for (const auto &c : cases) {
        // The list is empty whenever this runs, after SetUp or after the destroy at the end of the
        // round, so starting it afresh loses nothing.
        klist_init(&list_, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        trace.clear();
        reg(c.fd, c.name);
        ASSERT_EQ(ksock_run(&list_, 0), 0);
        EXPECT_EQ(trace, c.expect) << c.name;
        klist_destroy(&list_);
    }
}

TEST_F(Ksock, DeletesOneClosedSocketPerPassInListOrder)
{
    int a = udp(), b = udp(), c = udp();
    reg(a, "a");
    reg(b, "b");
    reg(c, "c");
    // Closing c before a shows that the order of closing does not matter. The passes leave b and
    // c, then b, and the third finds nothing dead.
    close_owned(c);
    close_owned(a);
    ASSERT_EQ(list_.count, 3);
    ASSERT_EQ(ksock_run(&list_, 0), 0);
    EXPECT_EQ(list_.count, 2);
    EXPECT_EQ(klist_first(&list_)->fd, b) << "the first dead socket in list order went first";
    ASSERT_EQ(ksock_run(&list_, 0), 0);
    EXPECT_EQ(list_.count, 1);
    ASSERT_EQ(ksock_run(&list_, 0), 0);
    EXPECT_EQ(list_.count, 1);
}

TEST_F(Ksock, QueueingOnAnUnregisteredDescriptorFailsWithItsLogLine)
{
    fd_capture err;
    sockaddr_in to{};
    EXPECT_EQ(ksock_sendto(&list_, 42, "x", 1, (sockaddr *)&to, sizeof to), -1);
    EXPECT_EQ(ksock_send(&list_, 42, "x", 1), -1);
    EXPECT_EQ(ksock_dns_sendto(&list_, 42, "x", 1, "sip.example", 5060, nullptr), -1);
    // Each of the three functions has its own wording, so the messages are looked up one by one.
    std::string text = err.text();
    EXPECT_NE(text.find("\tnot found!\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tsock 42 not found!\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tsock = 42 not found!\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\033[1;32mksock.cpp:"), std::string::npos) << "the daemon's log prefix";
}

TEST_F(Ksock, HostNameDestinationsWaitForTheResolver)
{
    resolver res;
    ASSERT_EQ(resolver_init(&res, nullptr), 0);
    int fd = udp();
    reg(fd, "u");
    ksock *ks = ksock_find(&list_, fd);
    // Formats the destination of the newest datagram; the queue must not be empty.
    auto queued_to = [&]() {
        send_buf *sb = klist_last(&ks->send_bufs);
        auto *sin = reinterpret_cast<sockaddr_in *>(&sb->to);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(sin->sin_port));
    };

    // Puts a finished look-up straight into the cache, with the address in network byte order, as
    // sin_addr holds it.
    lookup_item *known = new lookup_item{};
    known->magic = OBJ_MAGIC_HEAP;
    known->name = "cached.test";
    known->addr = htonl(0x0a000001);
    klist_insert(&res.cache, known);
    ASSERT_EQ(ksock_dns_sendto(&list_, fd, "k", 1, "cached.test", 5061, &res), 0);
    ASSERT_EQ(ks->send_bufs.count, 1) << "a cached host is queued at once";
    EXPECT_EQ(queued_to(), "10.0.0.1:5061");

    ASSERT_EQ(ksock_dns_sendto(&list_, fd, "a", 1, "answered.test", 5060, &res), 0);
    ASSERT_EQ(ksock_dns_sendto(&list_, fd, "b", 1, "unanswered.test", 5060, &res), 0);
    EXPECT_EQ(ks->send_bufs.count, 1);
    ASSERT_EQ(res.waits.count, 2);
    // The items come off in the order they were asked for. Popping only unlinks them, so the test
    // must destroy them after their callbacks have run.
    wait_item *answered = klist_pop(&res.waits);
    wait_item *unanswered = klist_pop(&res.waits);
    answered->callback(0, htonl(0x0a000002), answered->data);
    // A status other than 0 means that the look-up failed; the callback then has to free the
    // datagram itself, as nothing else will.
    unanswered->callback(1, 0, unanswered->data);
    wait_item_destroy(answered);
    wait_item_destroy(unanswered);
    ASSERT_EQ(ks->send_bufs.count, 2) << "the answer queued it, the failure dropped it";
    EXPECT_EQ(queued_to(), "10.0.0.2:5060");
    EXPECT_EQ(klist_last(&ks->send_bufs)->data[0], 'a');

    // A refused look-up frees the datagram (the leak checker watches).
    EXPECT_EQ(ksock_dns_sendto(&list_, fd, "c", 1, "refused.test", 5060, nullptr), -1);
    EXPECT_EQ(ks->send_bufs.count, 2);
    resolver_destroy(&res);
}

TEST_F(Ksock, ADatagramWaitingForItsHostDiesWithItsSocket)
{
    resolver res;
    ASSERT_EQ(resolver_init(&res, nullptr), 0);
    int fd = udp();
    reg(fd, "u");
    ASSERT_EQ(ksock_dns_sendto(&list_, fd, "x", 1, "slow.test", 5060, &res), 0);
    close_owned(fd);
    ASSERT_EQ(ksock_run(&list_, 0), 0);
    ASSERT_EQ(list_.count, 0) << "the closed socket is gone";

    // The answer comes late: there is nothing left to queue on (the address
    // checker watches the freed socket, the leak checker the datagram).
    wait_item *late = klist_pop(&res.waits);
    ASSERT_NE(late, nullptr);
    // The callback still returns 0, although its socket has been deleted, and must find that out
    // without touching the freed memory.
    EXPECT_EQ(late->callback(0, htonl(0x0a000003), late->data), 0);
    wait_item_destroy(late);
    resolver_destroy(&res);
}

TEST(ParseSockaddrIn, DottedAddressWithOptionalPort)
{
    struct addr_case {
        const char *text;
        int rc;
        const char *addr;
        int port;
    };
    // Without a colon the port is 5060, but a colon with nothing after it gives port 0. Paths,
    // host names and the empty text are refused; a name is not looked up.
    const addr_case cases[] = {
        {"192.168.1.20", 0, "192.168.1.20", 5060},
        {"10.0.0.1:6221", 0, "10.0.0.1", 6221},
        {"10.0.0.1:", 0, "10.0.0.1", 0},
        {"/tmp/mg0", -1, nullptr, 0},
        {"unix:/tmp/mg0", -1, nullptr, 0},
        {"mg.example:5060", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const auto &c : cases) {
        sockaddr_in sin{};
        std::string before = c.text;
        EXPECT_EQ(parse_sockaddr_in(c.text, &sin), c.rc) << c.text;
        EXPECT_EQ(before, c.text) << "the text is not changed";
        if (c.rc != 0)
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_STREQ(text, c.addr);
        EXPECT_EQ(ntohs(sin.sin_port), c.port) << c.text;
    }
}

} // namespace
