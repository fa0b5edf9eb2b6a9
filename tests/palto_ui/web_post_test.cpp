// Form posts to the local web server as the server sees them, the bound on a
// server that never answers, the name look-up's answer, and the time text
// under the zone of the TZ setting.
#include "palto/ui/web_post.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/netns.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A listening socket on 127.0.0.1:80 (of the test's own namespace), or -1.
int listen_port_80()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// A server child on port 80 that takes one request, hands it back through a
// pipe whole (the bytes after the body included), answers `answer` and closes.
class OneShotServer {
  public:
    bool start(const std::string &answer)
    {
        int listener = listen_port_80();
        if (listener < 0 || ::pipe2(pipe_, O_CLOEXEC) != 0)
            return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_[0]);
            int c = test_tcp_accept(listener, 5000);
            std::string request = test_tcp_read_request(c, 5000);
            // What the phone writes after the body: read until it stops.
            request += test_tcp_read_all(c, 200);
            (void)!::write(pipe_[1], request.data(), request.size());
            test_tcp_write(c, answer);
            ::close(c);
            std::_Exit(0);
        }
        ::close(listener);
        ::close(pipe_[1]);
        pipe_[1] = -1;
        return pid_ > 0;
    }
    // The request that the child saw.
    std::string request()
    {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return got;
    }
    ~OneShotServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : pipe_)
            if (fd >= 0)
                ::close(fd);
    }

  private:
    pid_t pid_ = -1;
    int pipe_[2] = {-1, -1};
};

std::string repeated(const std::string &piece, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

class WebPost : public PhoneRootTest {
  protected:
    void SetUp() override { REQUIRE_OWN_NETNS(); }
};

std::string expected_request(const std::string &path, const std::string &body)
{
    return "POST " + path +
           " HTTP/1.0\r\nContent-type: application/x-www-form-urlencoded\r\n"
           "Content-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n\r\n";
}

TEST_F(WebPost, EveryFieldIsFormEncodedAndTheLengthIsTheBodys)
{
    const std::string cjk = repeated("\xE4\xB8\xAD", 60); // 60 characters, 540 encoded bytes
    const std::string cjk_encoded = repeated("%E4%B8%AD", 60);
    const std::string amps = repeated("&", 1500);
    const std::string amps_encoded = repeated("%26", 1500);
    OneShotServer server;

    ASSERT_TRUE(server.start("HTTP/1.0 200 OK\r\n\r\nOK\r\n"));
    EXPECT_EQ(post_call("/palto/calllist_add.xml", "100", "A B", "1712149509", "0", "missed_call"),
              0);
    EXPECT_EQ(server.request(),
              expected_request("/palto/calllist_add.xml",
                               "number=100&name=A+B&time=1712149509&duration=0&type=missed_call"));

    // A long UTF-8 name keeps the fields after it; the name's bytes stay out
    // of the request line and headers.
    ASSERT_TRUE(server.start("HTTP/1.0 200 OK\r\n\r\n"));
    std::string name = "x\r\nHost: y&type=call_out%26+B=C " + cjk;
    EXPECT_EQ(
        post_call("/palto/calllist_add.xml", "#2", name.c_str(), "3000000000", "61", "call_in2"),
        0);
    EXPECT_EQ(server.request(),
              expected_request("/palto/calllist_add.xml",
                               "number=%232&name=x%0D%0AHost%3A+y%26type%3Dcall_out%2526%2BB%3DC+" +
                                   cjk_encoded + "&time=3000000000&duration=61&type=call_in2"));

    // The phone's own box goes without a flag; a long content is whole.
    ASSERT_TRUE(server.start("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_EQ(post_sms("/palto/msg_add.xml", nullptr, "200", "NONE", 3000000000, amps.c_str()), 0);
    EXPECT_EQ(server.request(),
              expected_request("/palto/msg_add.xml",
                               "cid=200&mid=NONE&time=3000000000&content=" + amps_encoded));

    ASSERT_TRUE(server.start("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_EQ(post_sms("/palto/msg2_add.xml", "0", "200", "m1", 1712149509, "a*b"), 0);
    EXPECT_EQ(server.request(),
              expected_request("/palto/msg2_add.xml",
                               "flag=0&cid=200&mid=m1&time=1712149509&content=a%2Ab"));
}

TEST_F(WebPost, NoServerFailsAtOnceAndASilentOneWithinTheBound)
{
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(post_call("/palto/calllist_add.xml", "1", "n", "0", "0", "call_in"), -1);
    EXPECT_EQ(post_sms("/palto/msg_add.xml", nullptr, "1", "2", 0, "x"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    // Accepted by the system, never answered: the post gives up on the
    // answer after the bound, not when the server closes.
    int listener = listen_port_80();
    ASSERT_GE(listener, 0);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(post_call("/palto/calllist_add.xml", "1", "n", "0", "0", "call_in"), 0);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(WEB_POST_WAIT_MS - 100));
    EXPECT_LT(took, std::chrono::milliseconds(WEB_POST_WAIT_MS + 1500));
    ::close(listener);
}

TEST_F(WebPost, NameLookUpTakesTheFirstLineOfTheAnswersBody)
{
    const struct {
        const char *answer;
        const char *name;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nAnn Lee  \r\nBob\r\n", "Ann Lee"},
        {"HTTP/1.0 200 OK\n\nAnn   \n", "Ann "}, // two trailing blanks at most
        {"HTTP/1.0 200 OK\r\n\r\n", ""},
        {"HTTP/1.0 200 OK\r\nno body", ""},
    };
    for (const auto &c : cases) {
        OneShotServer server;
        ASSERT_TRUE(server.start(c.answer));
        const char *name = phonebook_get_name_by_number("/palto/phonebook_name.xml", "5551 2");
        ASSERT_NE(name, nullptr) << c.answer;
        EXPECT_STREQ(name, c.name) << c.answer;
        EXPECT_EQ(server.request(), expected_request("/palto/phonebook_name.xml", "number=5551+2"));
    }
    // A long answer line is cut to the shared text.
    OneShotServer server;
    ASSERT_TRUE(server.start("HTTP/1.0 200 OK\r\n\r\n" + std::string(300, 'n')));
    EXPECT_EQ(std::string(phonebook_get_name_by_number("/p", "1")),
              std::string(WEB_NAME_TEXT_LEN - 1, 'n'));
    server.request();
    EXPECT_EQ(phonebook_get_name_by_number("/p", "1"), nullptr) << "no server";
}

// The zone comes from the TZ setting, east of Greenwich written with '+'.
TEST(TimeText, FollowsTheZoneOfTheSettingAndTheClockAroundNoon)
{
    temp_phone_root root;
    const char *saved = std::getenv("TZ");
    std::string old = saved ? saved : "";
    struct {
        const char *tz;
        int utc_hour, utc_min;
        const char *format;
        const char *text;
    } const cases[] = {
        {"GMT+8", 5, 5, nullptr, "2024-04-03 13:05:09"},
        {"GMT-5", 18, 5, "12", "2024-04-03 01:05:09PM"},
        {"GMT+0", 12, 0, "12", "2024-04-03 12:00:09PM"},
        {"GMT+0", 11, 59, "12", "2024-04-03 11:59:09AM"},
        {"GMT+0", 0, 0, "12", "2024-04-03 12:00:09AM"},
    };
    for (const auto &c : cases) {
        struct tm when {};
        when.tm_year = 2024 - 1900, when.tm_mon = 3, when.tm_mday = 3;
        when.tm_hour = c.utc_hour, when.tm_min = c.utc_min, when.tm_sec = 9;
        setsyscfg("TZ", c.tz);
        if (c.format)
            setsyscfg("TIME_FORMAT", c.format);
        else
            syscfg_unset("TIME_FORMAT");
        set_tz();
        char buffer[GETTIME_BUF_MIN];
        gettime(nullptr, timegm(&when), buffer);
        EXPECT_STREQ(buffer, c.text) << c.tz;
    }
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
