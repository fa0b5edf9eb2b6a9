// Report intake of the running palto: reports from a scripted SIP daemon and
// through the FIFO, what they leave in the store, the log and the service
// requests, and which senders palto refuses.
#include "palto/ui/nuvinfo.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

class IntakeITest : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        REQUIRE_BUILT_PALTO();
        std::string qorctl = root_.make_path("/tmp/qorctl");
        ASSERT_EQ(mkfifo(qorctl.c_str(), 0600), 0);
        qord_ = open(qorctl.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(qord_, 0);
    }
    void TearDown() override
    {
        palto_.stop();
        if (qord_ >= 0)
            close(qord_);
    }
    void start(palto_process::options opts = {})
    {
        std::string why;
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        // The FIFO is opened after the sockets are bound: once it takes a
        // line, both are there.
        std::string nuvin = phone_path("/etc/nuvin");
        for (int i = 0; i < 100; ++i) {
            int fd = open(nuvin.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ASSERT_EQ(write(fd, "LED:ON\n", 7), 7);
                close(fd);
                ASSERT_TRUE(taken("LED:ON")) << palto_.log();
                return;
            }
            if (!opts.nuvin_fifo && palto_.wait_for_log("refused", 50ms))
                return;
            usleep(50 * 1000);
        }
        FAIL() << "palto never read its FIFO\n" << palto_.log();
    }
    // Waits until palto has taken `line` (trimmed) from any source.
    bool taken(const std::string &line, int count = 1)
    {
        return palto_.wait_for_log("received from nuv info:\\[" + escaped(line) + "\\]", 3s, count);
    }
    void fifo_write(const std::string &bytes)
    {
        int fd = open(phone_path("/etc/nuvin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    std::string requests()
    {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(qord_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    palto_process palto_;
    int qord_ = -1;
};

TEST_F(IntakeITest, DaemonReportsAndFifoLines)
{
    start();
    vorda_peer vorda(0);
    ASSERT_TRUE(vorda.ok());

    ASSERT_TRUE(vorda.report("RG1"));
    ASSERT_TRUE(taken("RG1"));
    EXPECT_NE(stored_setting("RING_SELECT_DISABLE"), "1");
    ASSERT_TRUE(vorda.report("rg1"));
    ASSERT_TRUE(taken("rg1"));
    ASSERT_TRUE(palto_.wait_for_log("set out put type is ring", 3s)); // the ring is under way
    EXPECT_EQ(stored_setting("RING_SELECT_DISABLE"), "1");

    int idles = palto_.log_count("emit OnIdle");
    for (const char *r : {"Idle", "idle2", "IDLE"})
        ASSERT_TRUE(vorda.report(r));
    ASSERT_TRUE(taken("IDLE"));
    EXPECT_EQ(palto_.log_count("emit OnIdle"), idles + 2);

    // 'D' is an app dial: not from the daemon
    ASSERT_TRUE(vorda.report("DISPLAY x"));
    ASSERT_TRUE(palto_.wait_for_log("\\[DISPLAY x\\] is taken only from palto itself", 3s));

    // NETDOWN with PLUG behind it, through the FIFO
    fifo_write("NETDOWN PLUG\n");
    ASSERT_TRUE(taken("PLUG"));

    // minimum lengths
    ASSERT_TRUE(vorda.report("ci"));
    ASSERT_TRUE(palto_.wait_for_log("emit OnIncomingCall \\[\\]", 3s));
    // The call screen it opened ends: INCOMING rings only in "IDLE".
    ASSERT_TRUE(vorda.report("idle"));
    for (const char *r : {"LINE1 USED", "T_OB_DTMF", "LINE5 USED 9", "PEND9123"})
        ASSERT_TRUE(vorda.report(r));
    ASSERT_TRUE(taken("PEND9123"));
    EXPECT_EQ(palto_.log_count("no line 1-4 in \\[(LINE5 USED 9|PEND9123)\\]"), 2);
    EXPECT_TRUE(vorda.drain(100).empty()); // no DISPATCH for line 9

    ASSERT_TRUE(vorda.report("LINE2 INCOMING 555"));
    ASSERT_TRUE(palto_.wait_for_log("emit OnIncomingCall \\[#2555,\\)\\]", 3s)) << palto_.log();
    EXPECT_EQ(stored_setting("L2_PENDING_NUM"), "555");
    ASSERT_TRUE(vorda.report("LINEX NOPEND"));
    ASSERT_TRUE(taken("LINEX NOPEND"));
    EXPECT_EQ(stored_setting("L2_PENDING_NUM"), "");

    // a message keeps its newline; an over-long line cannot smuggle a stop in
    ASSERT_TRUE(vorda.report("MSG 555 7 hello\nthere"));
    ASSERT_TRUE(taken("MSG 555 7 hello\nthere"));
    ASSERT_TRUE(vorda.send_raw(std::string(300, 'x') + "\nSTOP vorda"));
    ASSERT_TRUE(palto_.wait_for_log("\\[STOP vorda\\] is taken only from palto itself", 3s));
    EXPECT_EQ(palto_.log_count("received from nuv info:\\[x"), 0);

    // a FIFO line split over two writes is one line
    fifo_write("STOP vo");
    usleep(100 * 1000); // read on its own
    fifo_write("rda\n");
    ASSERT_TRUE(taken("STOP vorda"));
    usleep(100 * 1000);
    EXPECT_EQ(requests(), "stop vorda\n");
    EXPECT_TRUE(palto_.running());
}

TEST_F(IntakeITest, SendersThatMayNotDrive)
{
    start();
    // sockets and FIFO are palto's user's alone
    for (const char *path : {"/tmp/.palto", "/tmp/.palto0", "/etc/nuvin"}) {
        struct stat st;
        ASSERT_EQ(stat(phone_path(path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    // the daemon's client path sets where commands go; an unbound sender does not
    vorda_peer vorda(0);
    ASSERT_TRUE(vorda.report("SVRD"));
    ASSERT_TRUE(taken("SVRD"));
    int anon = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", vorda.palto_path().c_str());
    const char idle[] = "idle";
    ASSERT_EQ(sendto(anon, idle, sizeof idle, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof idle));
    close(anon);
    ASSERT_TRUE(taken("idle"));
    fifo_write("FD:hold\n");
    EXPECT_EQ(vorda.read_command(2000), ":hold");

    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    // Let anyone reach the socket, so that palto's own check is what drops.
    for (std::string d = phone_path("/tmp"); d.size() >= root_.dir().size();
         d = d.substr(0, d.rfind('/')))
        chmod(d.c_str(), 0755);
    chmod(phone_path("/tmp").c_str(), 0777);
    chmod(vorda.palto_path().c_str(), 0777);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        _exit(sendto(fd, "PEND2555", 9, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 9 ? 0
                                                                                              : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(
        palto_.wait_for_log("report\\(s\\) of another user dropped \\(last uid 65534\\)", 3s));
    EXPECT_EQ(palto_.log_count("PEND2555"), 0);
}

TEST_F(IntakeITest, FifoOpenToOthersIsRefused)
{
    std::string nuvin = root_.make_path("/etc/nuvin");
    ASSERT_EQ(mkfifo(nuvin.c_str(), 0600), 0);
    ASSERT_EQ(chmod(nuvin.c_str(), 0666), 0);
    palto_process::options opts;
    opts.nuvin_fifo = false;
    start(opts);
    EXPECT_GE(palto_.log_count("FIFO writable by others \\(mode 0666\\): refused"), 1);
    // nobody reads it: a writer finds no reader
    int fd = open(nuvin.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENXIO);
    if (fd >= 0)
        close(fd);
}

} // namespace
