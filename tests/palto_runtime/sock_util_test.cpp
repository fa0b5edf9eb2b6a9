// Socket set-up over unix stream and datagram sockets and UDP/TCP on loopback.
#include "palto/runtime/sock_util.h"

#include "palto/runtime/sock_addr.h"
#include "tests/support/capture.h"
#include "tests/support/inet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Exercises the socket helpers against real kernel sockets: unix stream and datagram paths, TCP
// and UDP on loopback, descriptor passing, and the waits with a time limit. Each test makes its
// own sockets, and the fixture supplies a private directory for unix paths. Servers usually bind
// port 0 and the tests read the chosen port back, so no fixed number is needed. Leaks are found by
// comparing descriptor numbers or counts before and after a call. Timed calls are measured on a
// steady clock, with slack around the limits.
sockaddr_in loopback(int port)
{
    return ipv4_addr("127.0.0.1", port);
}

// Asks the kernel which port the socket is bound to. The address starts zeroed, so a failed query
// gives port 0, which the callers' checks on the minimum port would reject.
int port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, as_sockaddr(a), &len);
    return ntohs(a.sin_port);
}

// The descriptor the next socket would get: a failed call left nothing open.
int next_fd()
{
    // dup() returns the lowest free number, the same one a new socket would get. Equal results
    // before and after a call mean it left no lower descriptor occupied. Descriptor 0 must be open
    // for this to work.
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count());
}

// How many descriptors the process has open.
std::size_t open_fds()
{
    // Listing the directory opens a descriptor that is counted too. It adds the same one to each
    // count, so differences between two counts stay exact.
    auto fds = fs::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(fs::begin(fds), fs::end(fds)));
}

struct SockUtil : ::testing::Test {
    fs::path dir;
    SockUtil()
    {
        // mkdtemp() replaces the X characters in place, which is why it gets a writable string and
        // not a constant.
        std::string tmpl = (fs::temp_directory_path() / "sockutil-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    ~SockUtil() override { fs::remove_all(dir); }
    std::string path(const char *name) const { return (dir / name).string(); }
};

TEST_F(SockUtil, UnixStreamListenConnectAndStalePath)
{
    std::string p = path("s");
    {
        // An ordinary file already occupies the path. A plain bind() would fail with EADDRINUSE,
        // so the listener has to remove it first.
        std::ofstream(p) << "stale";
    }
    int l = unix_listen(-1, p.c_str());
    ASSERT_GE(l, 0);
    // A descriptor of -1 asks the unix helpers to make the socket themselves; any other value is
    // used as given.
    int c = unix_connect(-1, p.c_str());
    ASSERT_GE(c, 0);
    int a = ::accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    ASSERT_EQ(::write(c, "hi", 2), 2);
    char buf[4];
    EXPECT_EQ(::read(a, buf, sizeof buf), 2);
    for (int fd : {a, c, l})
        ::close(fd);
}

TEST_F(SockUtil, UnixConnectUsesDescriptorZeroAsGiven)
{
    std::string p = path("zero");
    int l = unix_listen(-1, p.c_str());
    ASSERT_GE(l, 0);
    // Keeps the real standard input so that it can be put back on descriptor 0 at the end.
    int saved_stdin = ::dup(0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Puts a genuine socket on descriptor 0. If 0 were treated like -1, the helper would make a
    // new socket and return another number.
    ASSERT_EQ(::dup2(s, 0), 0);
    ::close(s);
    EXPECT_EQ(unix_connect(0, p.c_str()), 0);
    int a = ::accept(l, nullptr, nullptr);
    EXPECT_GE(a, 0);
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(a);
    ::close(l);
}

TEST_F(SockUtil, FailedUnixConnectClosesOnlyItsOwnSocket)
{
    std::string p = path("missing");
    fd_capture err;
    // Taken after the capture is set up, so descriptors the capture holds are part of the
    // baseline.
    int before = next_fd();
    EXPECT_EQ(unix_connect(-1, p.c_str()), -1);
    EXPECT_EQ(next_fd(), before);
    EXPECT_NE(err.text().find("  SYSERROR: unix_connect(): sock_util.cpp: "), std::string::npos);
    int mine = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A socket handed in by the caller stays the caller's: the failed connect must leave it open,
    // as the fcntl() check confirms.
    EXPECT_EQ(unix_connect(mine, p.c_str()), -1);
    EXPECT_EQ(::fcntl(mine, F_GETFD) >= 0, true);
    ::close(mine);
}

TEST_F(SockUtil, UnixPathsTooLongForTheAddressAreRefusedNotCut)
{
    std::string base = (dir / "").string();
    // Pads the directory to exactly the longest path allowed, so one more character is too many.
    // The temporary directory itself must be shorter than that limit.
    std::string fits = base + std::string(UNIX_PATH_MAX_CHARS - base.size(), 'p');
    std::string too_long = fits + "q";
    // Cut, the long path would be the one that fits: another socket.
    int l = unix_listen(-1, fits.c_str());
    ASSERT_GE(l, 0);
    using call = int (*)(int, const char *);
    struct {
        const char *what;
        call fn;
    } const cases[] = {
        {"unix_listen", unix_listen},
        {"unix_connect", unix_connect},
        {"unix_datagram_listen", unix_datagram_listen},
    };
    for (const auto &c : cases) {
        fd_capture err;
        int before = next_fd();
        // Cleared in each round, so an ENAMETOOLONG from the round before cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(c.fn(-1, too_long.c_str()), -1) << c.what;
        EXPECT_EQ(errno, ENAMETOOLONG) << c.what;
        // The refusal must not leave a socket behind, even though the caller passed none in.
        EXPECT_EQ(next_fd(), before) << c.what;
        EXPECT_NE(err.text().find("SYSERROR: " + std::string(c.what)), std::string::npos)
            << err.text();
    }
    // The socket at the path that fits is still the first listener's.
    int c = unix_connect(-1, fits.c_str());
    EXPECT_GE(c, 0);
    // Accepting on the first listener shows that the connection reached it. Had a cut path been
    // used, a later listener would have replaced the socket file.
    int a = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(a, 0);
    for (int fd : {a, c, l})
        ::close(fd);

    sockaddr_un sa;
    errno = 0;
    EXPECT_EQ(unix_sockaddr(nullptr, &sa), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(unix_sockaddr("", &sa), -1);
    // Success returns the length of the path. Reading sun_path back as a C string also shows that
    // the longest path is still terminated.
    ASSERT_EQ(unix_sockaddr(fits.c_str(), &sa), static_cast<int>(UNIX_PATH_MAX_CHARS));
    EXPECT_EQ(sa.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(sa.sun_path), fits);
}

TEST_F(SockUtil, UnixDatagramListenReceives)
{
    std::string p = path("d");
    // The first listener stays open while the second binds, so the path is taken from a live
    // socket and not just from a leftover file.
    int first = unix_datagram_listen(-1, p.c_str());
    ASSERT_GE(first, 0);
    // A second listener takes the path over.
    int l = unix_datagram_listen(-1, p.c_str());
    ASSERT_GE(l, 0);
    ::close(first);
    int tx = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", p.c_str());
    ASSERT_EQ(::sendto(tx, "RSIP", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 4);
    // Returns the ready events, so POLLIN means that the datagram has arrived, while 0 would mean
    // the second ran out.
    EXPECT_EQ(wait_socket(l, POLLIN, 1000), POLLIN);
    char buf[8];
    EXPECT_EQ(::recv(l, buf, sizeof buf, 0), 4);
    ::close(tx);
    ::close(l);
}

TEST_F(SockUtil, TcpListenConnectAndRefusal)
{
    sockaddr_in any = loopback(0);
    // The TCP helpers take 0 as "make a socket", unlike the unix ones, which use descriptor 0
    // itself. The result must therefore be above 0.
    int l = tcp_listen(0, as_sockaddr(any), sizeof any);
    ASSERT_GT(l, 0);
    sockaddr_in to = loopback(port_of(l));
    int c = tcp_connect(0, as_sockaddr(to), sizeof to);
    ASSERT_GT(c, 0);
    int a = ::accept(l, nullptr, nullptr);
    EXPECT_GE(a, 0);
    ::close(a);
    ::close(c);
    ::close(l);

    fd_capture err;
    int before = next_fd();
    // The listener has just been closed, so its port refuses the connection.
    EXPECT_EQ(tcp_connect(0, as_sockaddr(to), sizeof to), -1);
    EXPECT_EQ(next_fd(), before);
    // The helper logs the descriptor it closes, and that is the number next_fd() predicted.
    EXPECT_NE(err.text().find("close " + std::to_string(before)), std::string::npos) << err.text();
    // An address that is not IPv4 is refused before any socket is made.
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(tcp_connect(0, reinterpret_cast<sockaddr *>(&u), sizeof u), -1);
    // Eight bytes are fewer than a sockaddr_in needs, so the length is rejected although the
    // address itself is good.
    EXPECT_EQ(tcp_connect(0, as_sockaddr(to), 8), -1);
}

TEST_F(SockUtil, UdpBindAndConnectOnLoopback)
{
    sockaddr_in any = loopback(0);
    int rx = udp_bind(0, as_sockaddr(any), sizeof any);
    ASSERT_GT(rx, 0);
    // With port 0 the helper picks a port itself, at or above the minimum, and does not leave the
    // choice to the kernel.
    EXPECT_GE(port_of(rx), UDP_RANDOM_PORT_MIN);
    sockaddr_in to = loopback(port_of(rx));
    int tx = udp_connect(-1, as_sockaddr(to), sizeof to);
    ASSERT_GT(tx, 0);
    ASSERT_EQ(::send(tx, "ping", 4, 0), 4);
    char buf[8];
    EXPECT_EQ(wait_socket(rx, POLLIN, 1000), POLLIN);
    EXPECT_EQ(::recv(rx, buf, sizeof buf, 0), 4);
    ::close(tx);

    // A given port is bound as given.
    int fixed = udp_bind(0, as_sockaddr(to), sizeof to);
    // The first receiver still holds this port, so the bind succeeds only if both sockets allow
    // address reuse.
    EXPECT_GT(fixed, 0) << "reuse of the same port";
    EXPECT_EQ(port_of(fixed), port_of(rx));
    ::close(fixed);
    ::close(rx);
    EXPECT_EQ(udp_bind(0, as_sockaddr(any), 8), -1);
}

TEST_F(SockUtil, UdpBindRandomPortsAreAtLeast5000)
{
    // The ports are random, so a single bind could meet the minimum by luck. Fifty rounds make a
    // missing lower bound likely to show.
    for (int i = 0; i < 50; ++i) {
        sockaddr_in any = loopback(0);
        int fd = udp_bind(-1, as_sockaddr(any), sizeof any);
        ASSERT_GT(fd, 0);
        EXPECT_GE(port_of(fd), UDP_RANDOM_PORT_MIN);
        ::close(fd);
    }
}

TEST_F(SockUtil, UdpBindTriesAnotherPortWhenOneIsTaken)
{
    const unsigned seed = 4711;
    srandom(seed);
    // Repeats the helper's own choice of port. With a minimum of 5000, a draw of 1200 becomes
    // 6200, while a draw of 40000 stays as it is.
    long first = random() & 0xffff;
    if (first < UDP_RANDOM_PORT_MIN)
        first += UDP_RANDOM_PORT_MIN;
    // The first port the bind will try, held without address reuse.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in held = loopback(static_cast<int>(first));
    // Another process may own the port, which says nothing about the helper, so the test is
    // skipped.
    if (::bind(holder, as_sockaddr(held), sizeof held) != 0)
        GTEST_SKIP() << "port " << first << " is in use here";
    // Seeding again makes the helper's first draw equal to the one above. It then meets the held
    // port and has to draw another.
    srandom(seed);
    sockaddr_in any = loopback(0);
    int fd = udp_bind(-1, as_sockaddr(any), sizeof any);
    ASSERT_GT(fd, 0);
    EXPECT_NE(port_of(fd), first);
    EXPECT_GE(port_of(fd), UDP_RANDOM_PORT_MIN);
    ::close(fd);
    ::close(holder);
}

TEST_F(SockUtil, DescriptorsTravelWithNameAndData)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    ctl_msg out{};
    std::snprintf(out.name, sizeof out.name, "%s", "audio");
    int passed[1] = {pipe_fd[1]};
    out.fds = passed;
    out.fd_count = 1;
    unsigned char payload[] = {1, 2, 3};
    out.data = payload;
    out.data_len = sizeof payload;
    // The name travels with its terminating zero: "audio" takes 6 bytes, followed by 3 bytes of
    // data.
    EXPECT_EQ(send_ctlmsg(sv[0], &out), 6 + 3);

    ctl_msg in{};
    int got[2] = {-1, -1};
    in.fds = got;
    // The counts go in as the room available and come back as what was received: two descriptors
    // of room, one filled.
    in.fd_count = 2;
    unsigned char data[2];
    in.data = data;
    in.data_len = sizeof data;
    // Returns the full message length of 9 although there was room for just two of the three data
    // bytes; data_len tells how many were stored.
    EXPECT_EQ(recv_ctlmsg(sv[1], &in), 9);
    EXPECT_STREQ(in.name, "audio");
    EXPECT_EQ(in.data_len, 2u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 2);
    ASSERT_EQ(in.fd_count, 1);
    // The received number is a new descriptor for the same pipe end, so a byte written to it comes
    // out at the original read end.
    ASSERT_EQ(::write(got[0], "z", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(pipe_fd[0], &c, 1), 1);
    EXPECT_EQ(c, 'z');
    for (int fd : {got[0], pipe_fd[0], pipe_fd[1], sv[0], sv[1]})
        ::close(fd);
}

TEST_F(SockUtil, DescriptorsBeyondTheRoomAreNotLeftOpen)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    ctl_msg out{};
    std::snprintf(out.name, sizeof out.name, "%s", "fds");
    int passed[3] = {pipe_fd[0], pipe_fd[1], pipe_fd[1]};
    out.fds = passed;
    out.fd_count = 3;
    ASSERT_EQ(send_ctlmsg(sv[0], &out), 4);

    ctl_msg in{};
    int got[1] = {-1};
    in.fds = got;
    in.fd_count = 1;
    std::size_t before = open_fds();
    EXPECT_EQ(recv_ctlmsg(sv[1], &in), 4);
    ASSERT_EQ(in.fd_count, 1);
    // Three descriptors were sent and one fits. The other two must not stay open in the process,
    // because the caller would never learn their numbers.
    EXPECT_EQ(open_fds(), before + 1);
    for (int fd : {got[0], pipe_fd[0], pipe_fd[1], sv[0], sv[1]})
        ::close(fd);
}

TEST_F(SockUtil, LongNamesAreCutOnReceipt)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    std::string long_name(40, 'n');
    // Sent raw, without send_ctlmsg(), so that a name longer than the receiver keeps can reach it.
    ASSERT_EQ(::send(sv[0], long_name.c_str(), long_name.size() + 1, 0),
              static_cast<ssize_t>(long_name.size() + 1));
    ctl_msg in{};
    unsigned char data[8];
    in.data = data;
    in.data_len = sizeof data;
    EXPECT_EQ(recv_ctlmsg(sv[1], &in), 41);
    EXPECT_EQ(std::string(in.name), std::string(CTL_MSG_NAME_MAX, 'n'));
    // The cut-off part of the name must not turn up as data: the data starts after the terminating
    // zero, and nothing follows it here.
    EXPECT_EQ(in.data_len, 0u);
    ::close(sv[0]);
    ::close(sv[1]);
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process.
void on_alarm(int) {}

TEST_F(SockUtil, AWaitRunsItsTimeThroughASignal)
{
    struct sigaction quiet {
    }, saved{};
    quiet.sa_handler = on_alarm; // no SA_RESTART: poll sees EINTR
    ASSERT_EQ(::sigaction(SIGALRM, &quiet, &saved), 0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    itimerval soon{};
    // The alarm fires at 50 ms, well inside the 300 ms wait.
    soon.it_value.tv_usec = 50 * 1000;
    ::setitimer(ITIMER_REAL, &soon, nullptr);
    auto t0 = steady::now();
    EXPECT_EQ(wait_socket(sv[0], POLLIN, 300), 0);
    // A wait that ended at the signal would return after about 50 ms. The bound is a little under
    // 300 to allow for rounding.
    EXPECT_GE(ms_since(t0), 290);
    EXPECT_LT(ms_since(t0), 1000) << "the signal must not restart the whole wait";
    ::sigaction(SIGALRM, &saved, nullptr);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST_F(SockUtil, ConnectWithinGivesUpOnAHostThatDoesNotAnswer)
{
    // A loopback listener with a full backlog drops new connection requests.
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(l, as_sockaddr(any), sizeof any), 0);
    ASSERT_EQ(::listen(l, 0), 0);
    sockaddr_in to = loopback(port_of(l));
    int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Never accepted, so this connection keeps the listener's queue full for the next attempt.
    ASSERT_EQ(connect_within(first, as_sockaddr(to), sizeof to, 1000), 0);
    EXPECT_EQ(::fcntl(first, F_GETFL) & O_NONBLOCK, 0) << "left blocking as it came";

    int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto t0 = steady::now();
    errno = 0;
    EXPECT_EQ(connect_within(second, as_sockaddr(to), sizeof to, 300), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(ms_since(t0), 900);
    // The original blocking mode must come back after a timeout as well as after a success.
    EXPECT_EQ(::fcntl(second, F_GETFL) & O_NONBLOCK, 0);
    for (int fd : {second, first, l})
        ::close(fd);

    // A refusal comes back as such.
    int third = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    errno = 0;
    // The listener is closed by now, so the refusal arrives at once and must not be reported as a
    // timeout.
    EXPECT_EQ(connect_within(third, as_sockaddr(to), sizeof to, 1000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(third);
}

TEST_F(SockUtil, GuardedWriteGivesUpOnAPeerThatStopsReading)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string text(4 << 20, 'x'); // far more than the socket holds
    auto t0 = steady::now();
    errno = 0;
    // Nobody reads the other end. Part of the text goes into the socket buffer, but an incomplete
    // write still counts as a failure.
    EXPECT_EQ(guarded_write(sv[0], text.data(), text.size(), 300), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(ms_since(t0), 900);

    // A peer that is gone is an error, not a signal.
    ::close(sv[1]);
    errno = 0;
    // Writing to a closed peer normally raises SIGPIPE, which would end the test process. Reaching
    // the next check shows that the signal was kept away.
    EXPECT_EQ(guarded_write(sv[0], "x", 1, 300), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(sv[0]);

    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Success is 0, not the number of bytes written.
    EXPECT_EQ(guarded_write(sv[0], "hello", 5, 300), 0);
    char buf[8];
    EXPECT_EQ(::recv(sv[1], buf, sizeof buf, 0), 5);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST_F(SockUtil, SmallQueries)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(wait_socket(sv[0], POLLIN, 0), 0);
    EXPECT_EQ(wait_socket(sv[0], POLLOUT, 0), POLLOUT);
    EXPECT_EQ(getsockerr(sv[0]), 0);
    // An unopened descriptor gives -1, which keeps it apart from 0, the answer for a socket with
    // no pending error.
    EXPECT_EQ(getsockerr(900), -1);
    ::close(sv[0]);
    ::close(sv[1]);

    char name[256];
    ASSERT_EQ(gethostname(name, sizeof name), 0);
    ASSERT_NE(get_hostname(), nullptr);
    EXPECT_STREQ(get_hostname(), name);

    sockaddr_in a = loopback(1234);
    // Clears the address but keeps the port. The text checked below shows that the lookup fills in
    // the one and leaves the other at 1234.
    a.sin_addr.s_addr = 0;
    ASSERT_EQ(gethostaddr("localhost", as_sockaddr(a)), 0);
    EXPECT_STREQ(sock_ntop_host(as_sockaddr(a), sizeof a), "127.0.0.1:1234");
}

} // namespace
