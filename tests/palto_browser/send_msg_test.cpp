// Message senders: one text to a unix or IP socket, made and closed per message.
#include "palto/browser/send_msg.h"

#include "tests/support/capture.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A bound socket of `type` at a unix path, listening when it is a stream.
int unix_bound(const std::string &path, int type)
{
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte is kept back, and sa starts out as zeros, so the path stays terminated even when it
    // is cut.
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    ::unlink(path.c_str());
    // bind fails when the path already exists, and a socket file stays behind after its socket is
    // closed. That is why the path is unlinked first.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int udp_bound(int *port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one; getsockname then reads it back for
    // the caller.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

std::string datagram(int fd)
{
    // The wait is limited to two seconds, so a message that never arrives gives "(none)" and a
    // failed comparison instead of a test that hangs in recv.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1)
        return "(none)";
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, static_cast<std::size_t>(n));
}

std::string stream_text(int listen_fd)
{
    // The accept may come after the sender has finished: the listen queue holds the connection,
    // and its data waits in the socket buffer.
    int fd = test_tcp_accept(listen_fd, 2000);
    if (fd < 0)
        return "(no connection)";
    std::string text = test_tcp_read_all(fd, 2000);
    ::close(fd);
    return text;
}

class SendMsg : public PhoneRootTest {};

TEST_F(SendMsg, DatagramKindToAPathReachesTheUnixSocketUnderThePlatformRoot)
{
    // The test binds under the root directory, while browser_send_msg is given the bare path and
    // has to add the root itself.
    int fd = unix_bound(root_.make_path("/tmp/.page_dgram"), SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(browser_send_msg("UDP:/tmp/.page_dgram", "hello", 5), 0);
    EXPECT_EQ(datagram(fd), "hello");
    // When a path follows the address and port, the message goes to the unix socket and the
    // address is not used. The kind may be written in lower case.
    EXPECT_EQ(browser_send_msg("dgram:127.0.0.1:80/tmp/.page_dgram", "again", 5), 0);
    EXPECT_EQ(datagram(fd), "again");
    ::close(fd);
}

TEST_F(SendMsg, StreamKindToAPathWritesTheWholeTextToTheUnixSocket)
{
    int fd = unix_bound(root_.make_path("/tmp/.page_stream"), SOCK_STREAM);
    ASSERT_GE(fd, 0);
    // Sending and reading happen one after the other on this thread, so the whole text must fit in
    // the kernel's socket buffer. A much larger text would make the send wait for a reader that
    // has not started.
    std::string text(100000, 'x'); // more than one write takes
    EXPECT_EQ(browser_send_msg("Stream:/tmp/.page_stream", text.c_str(), text.size()), 0);
    EXPECT_EQ(stream_text(fd), text);
    ::close(fd);
}

TEST_F(SendMsg, TcpAndUdpKindsWithAnAddressAndPortGoOverIp)
{
    int port = 0;
    int listen_fd = test_tcp_listen(&port);
    ASSERT_GE(listen_fd, 0);
    std::string target = "TCP:127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(browser_send_msg(target.c_str(), "over tcp", 8), 0);
    EXPECT_EQ(stream_text(listen_fd), "over tcp");
    ::close(listen_fd);

    int udp = udp_bound(&port);
    target = "udp:127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(browser_send_msg(target.c_str(), "over udp", 8), 0);
    EXPECT_EQ(datagram(udp), "over udp");
    ::close(udp);
}

TEST_F(SendMsg, BadTargetsFailWithALogLine)
{
    // A unix socket address holds 108 bytes of path on Linux, and this path has 121 before the
    // root is added. The string has to outlive the table, which keeps only a pointer to it.
    std::string long_path = "UDP:/" + std::string(120, 'p');
    struct {
        const char *target;
    } const cases[] = {
        {"no colon at all"},
        {"FTP:/tmp/x"},
        {"TC:/tmp/x"},                // fewer characters than the kind compares
        {"TCP:127.0.0.1:99999/x"},    // no such port
        {"TCP:not-an-address:5000"},  // the senders take dotted addresses only
        {"UDP:/tmp/.nobody_listens"}, // nobody bound there
        {long_path.c_str()},          // too long for a unix socket
    };
    for (const auto &c : cases) {
        // A new capture for each case keeps the log line of one case from counting for the next.
        fd_capture err;
        EXPECT_EQ(browser_send_msg(c.target, "x", 1), -1) << c.target;
        EXPECT_NE(err.text().find("utils.c:"), std::string::npos) << c.target;
    }
}

TEST_F(SendMsg, APeerThatIsGoneIsAFailureNotASignal)
{
    int port = 0;
    // Listening and closing again is a way to get a port number on which nobody listens.
    int listen_fd = test_tcp_listen(&port);
    ::close(listen_fd); // refused from now on
    std::string target = "TCP:127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(browser_send_msg(target.c_str(), "x", 1), -1);

    // A reader that hangs up in the middle: the rest of the text meets EPIPE.
    int fd = unix_bound(root_.make_path("/tmp/.page_gone"), SOCK_STREAM);
    ASSERT_GE(fd, 0);
    // The reader takes up to 16 bytes and then closes, which makes sure that the sender is already
    // writing when the peer goes away.
    std::thread reader([fd] {
        int conn = test_tcp_accept(fd, 2000);
        char buf[16];
        if (conn >= 0 && ::recv(conn, buf, sizeof buf, 0) > 0)
            ::close(conn);
    });
    // 8 MiB is far more than a socket buffer holds by default, so the send is still under way when
    // the reader closes. If the write raised SIGPIPE, its default action would end the whole test
    // program.
    std::string text(8 << 20, 'x');
    EXPECT_EQ(browser_send_msg("STREAM:/tmp/.page_gone", text.c_str(), text.size()), -1);
    reader.join();
    ::close(fd);
}

// Runs the send and, once `patience_ms` has passed, calls `let_go` to free
// it from what it may hang on: how long the send took.
long send_timed(const char *target, const std::string &text, int patience_ms,
                const std::function<void()> &let_go, int *rc)
{
    auto t0 = std::chrono::steady_clock::now();
    // A thread's join has no time limit, but a future can be waited on for a limited time, so the
    // result comes back through a promise.
    std::promise<int> done;
    auto result = done.get_future();
    std::thread sender(
        [&] { done.set_value(browser_send_msg(target, text.c_str(), text.size())); });
    // If the send still hangs, let_go breaks what it waits for, so that the get and the join below
    // can finish. The test then fails on the measured time and does not block the whole run.
    if (result.wait_for(std::chrono::milliseconds(patience_ms)) != std::future_status::ready)
        let_go();
    *rc = result.get();
    sender.join();
    auto ms = std::chrono::steady_clock::now() - t0;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(ms).count());
}

TEST_F(SendMsg, AStreamPeerThatNeverReadsDoesNotHoldTheSender)
{
    int fd = unix_bound(root_.make_path("/tmp/.page_deaf"), SOCK_STREAM);
    ASSERT_GE(fd, 0);
    // The acceptor thread writes this and let_go may read it from the main thread, hence the
    // atomic.
    std::atomic<int> conn{-1};
    std::thread acceptor([&] { conn = test_tcp_accept(fd, 2000); });
    fd_capture err;
    int rc = 0;
    // Nobody reads, so the buffer fills and the send can end in time only through a limit of its
    // own. The patience of 6000 ms lies above the 5000 ms checked below, so a send that had to be
    // freed cannot pass.
    long ms = send_timed(
        "STREAM:/tmp/.page_deaf", std::string(8 << 20, 'x'), 6000,
        [&] { ::shutdown(conn, SHUT_RDWR); }, &rc);
    acceptor.join();
    EXPECT_EQ(rc, -1);
    EXPECT_LT(ms, 5000);
    EXPECT_NE(err.text().find("utils.c:unix_stream_send_msg:"), std::string::npos) << err.text();
    ::close(conn);
    ::close(fd);
}

TEST_F(SendMsg, ATcpHostThatDropsTheConnectionRequestDoesNotHoldTheSender)
{
    // A loopback listener with a full backlog drops further connection requests.
    int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // On Linux a backlog of 0 still lets one finished connection wait. The connection made below
    // takes that place and is never accepted, so the sender's own request gets no answer.
    ASSERT_EQ(::listen(listen_fd, 0), 0);
    ::getsockname(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len);
    int port = ntohs(sa.sin_port);
    int queued = test_tcp_connect("127.0.0.1", port);
    ASSERT_GE(queued, 0);

    std::string target = "TCP:127.0.0.1:" + std::to_string(port);
    int rc = 0;
    long ms = send_timed(
        target.c_str(), "x", 6000, [&] { ::close(listen_fd); }, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_LT(ms, 5000);
    ::close(queued);
    ::close(listen_fd);
}

TEST_F(SendMsg, ADatagramPeerWithAFullQueueLosesTheMessageWithoutHoldingTheSender)
{
    int fd = unix_bound(root_.make_path("/tmp/.page_full"), SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    root_.make_path("/tmp/.page_full").copy(to.sun_path, sizeof to.sun_path - 1);
    // MSG_DONTWAIT makes the call fail once the queue is full, where a blocking send would hang
    // here.
    while (::sendto(filler, "fill", 4, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                    sizeof to) == 4) {
    }
    // errno is checked before another call can change it. EAGAIN proves that the loop ended on a
    // full queue and not, for example, on a wrong path.
    ASSERT_EQ(errno, EAGAIN);
    int rc = 0;
    // Closing the receiver would wake a sender that blocks on the full queue. A sender that gives
    // up by itself returns -1 well before that, and the message is lost.
    long ms = send_timed(
        "DGRAM:/tmp/.page_full", "lost", 6000, [&] { ::close(fd); }, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_LT(ms, 5000);
    ::close(filler);
    ::close(fd);
}

} // namespace
