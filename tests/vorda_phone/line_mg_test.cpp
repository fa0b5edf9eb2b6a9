// A line's gateway connection against a small gateway in a child process,
// and the codec list made from a gateway's description.
#include "tests/vorda_phone/line_mg_fixture.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/mg_record.h"
#include "vorda/phone/mgcli.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Appends a fixed field of 32 bytes padded with zeros: "ulaw" takes 4 bytes and 28 zeros. A name
// of 32 bytes or more fills the field and leaves no terminator.
void put_name(bytes &b, const std::string &name)
{
    std::size_t at = b.size();
    b.resize(at + 32, 0);
    std::memcpy(b.data() + at, name.data(), std::min<std::size_t>(name.size(), 32));
}

// A device record as the gateway writes it: type, name, count, formats of 51 bytes.
bytes device(uint8_t type, const std::vector<std::string> &formats)
{
    bytes b{type};
    put_name(b, "audio");
    // The count is a single byte, so a device can carry at most 255 formats.
    b.push_back(static_cast<uint8_t>(formats.size()));
    for (const std::string &f : formats) {
        put_name(b, f);
        // 32 bytes of name and 19 zeros make the 51 of one format. A device with three formats is
        // thus 1 + 32 + 1 + 3 * 51 = 187 bytes.
        b.resize(b.size() + 19, 0);
    }
    return b;
}

// The payload of a good MG_GET_INFO reply: opcode 2 and the description.
bytes description(const std::vector<bytes> &devices)
{
    bytes b{2};
    put_name(b, "test-mg");
    b.push_back(0);
    b.push_back(0);
    // With the opcode, the name and two zero bytes before it, this count ends a head of 36 bytes;
    // the device records follow without padding.
    b.push_back(static_cast<uint8_t>(devices.size()));
    for (const bytes &d : devices)
        b.insert(b.end(), d.begin(), d.end());
    return b;
}

// A stream read may return fewer bytes than asked for, so it repeats until `n` are in. End of
// stream or an error gives false, even after part of the data has arrived; `n` of 0 succeeds
// without reading.
bool read_all(int fd, uint8_t *p, std::size_t n)
{
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

// The length goes first, low byte before high, and does not count its own two bytes: a payload of
// 300 is sent as 0x2C 0x01. Two bytes limit a payload to 65535.
void write_packet(int fd, const bytes &payload)
{
    uint8_t len[2] = {uint8_t(payload.size() & 0xFF), uint8_t(payload.size() >> 8)};
    (void)!::write(fd, len, 2);
    (void)!::write(fd, payload.data(), payload.size());
}

// A gateway in a child process: answers MG_GET_INFO with `info` and every
// other request with the opcode one above; keeps each connection until its
// peer closes it or the child is stopped.
class fake_gateway {
  public:
    fake_gateway(const std::string &path, bytes info) : path_(path)
    {
        ::unlink(path.c_str());
        // Bind and listen happen before the fork, so a client can connect as soon as the
        // constructor returns, even if the child has not run yet.
        int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy leaves out the last byte, so the path stays
        // terminated even when it is cut.
        std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0) << path;
        EXPECT_EQ(::listen(lfd, 16), 0);
        // The child must never return into the test code, hence the noreturn `serve`. The parent
        // closes its copy of the listener, so that killing the child really ends the listening.
        pid_ = ::fork();
        if (pid_ == 0)
            serve(lfd, info);
        ::close(lfd);
    }
    ~fake_gateway() { stop(); }
    void stop()
    {
        // The guard matters beyond a second call: kill with -1 would signal all processes this one
        // may signal. Waiting reaps the child, whose connections are closed by then, so the line
        // can see the end of stream.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ::unlink(path_.c_str());
        }
        // Makes a later call, such as the destructor's, do nothing; it then cannot unlink a path
        // that a newer gateway has bound.
        pid_ = -1;
    }

  private:
    [[noreturn]] static void serve(int lfd, const bytes &info)
    {
        // Entry 0 stays the listener and clients follow from 1, so one thread serves them all.
        std::vector<pollfd> fds{{lfd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                // A new client enters with no events set, so the loop below passes over it until
                // the next poll.
                if (c >= 0)
                    fds.push_back({c, POLLIN, 0});
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // Hang-ups and errors are handled too: the read then fails and the entry is
                // dropped, where skipping it would make poll return at once again and again.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                uint8_t len[2];
                bytes payload;
                bool ok = read_all(fds[i].fd, len, 2);
                if (ok) {
                    // Low byte first, as in `write_packet`: 0x2C 0x01 gives 300.
                    payload.resize(std::size_t(len[0] | (len[1] << 8)));
                    ok = payload.empty() || read_all(fds[i].fd, payload.data(), payload.size());
                }
                if (!ok || payload.empty()) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + long(i));
                    // The erase moved the next client into this slot, so the index steps back to
                    // avoid skipping it. It starts at 1 and cannot go below 0.
                    --i;
                    continue;
                }
                // Opcode 1 gets `info` unchanged, which lets a test supply a bad reply; opcode 5,
                // for example, gets the single byte 6.
                write_packet(fds[i].fd, payload[0] == 1 ? info : bytes{uint8_t(payload[0] + 1)});
            }
        }
    }
    std::string path_;
    pid_t pid_ = -1;
};

using LineMgTest = LineMgFixture;

// A device of type 2 adds nothing, unknown names such as opus are passed over, and names match by
// case: "ULAW" gives no entry. Repeats count across devices too, so the third case yields 18, 0, 8
// from six formats.
TEST_F(LineMgTest, CodecListFollowsTheGatewaysAudioFormats)
{
    struct {
        std::vector<bytes> devices;
        int dtmf;
        std::vector<std::string> want;
    } cases[] = {
        {{device(1, {"ulaw", "alaw", "g729"})}, 0, {"0", "8", "18"}},
        {{device(1, {"ulaw", "alaw", "g729"})}, 1, {"0", "8", "18", "101"}},
        {{device(1, {"g729", "ulaw", "g729ab", "ulaw"}), device(1, {"alaw", "ulaw"})},
         0,
         {"18", "0", "8"}},
        {{device(2, {"ulaw"}), device(1, {"opus", "gsm"})}, 0, {"3"}},
        {{device(1, {"ULAW", "g7231"})}, 0, {"4"}},
    };
    for (const auto &c : cases) {
        bytes wire = description(c.devices);
        media_gateway_info info{};
        // The counts go into the decoder holding the array limits, not the zeros of the
        // initializer.
        info.ndev = MG_MAX_DEVICES;
        for (device_info &d : info.devs)
            d.nfmt = MG_MAX_FORMATS;
        // The decoder takes the description alone, so the opcode byte is skipped and the length is
        // one less.
        ASSERT_GT(decode_media_gateway_info(wire.data() + 1, int(wire.size() - 1), &info), 0);
        gi_outband_dtmf_type = c.dtmf;
        // The line merely borrows this local; the pointer is cleared at the end of the pass,
        // before `info` goes out of scope and before the line is destroyed. The table is rebuilt
        // for each case, as nothing from the case before may remain.
        l_.mg_info = &info;
        EXPECT_EQ(line_media_init(&l_), 0);
        EXPECT_EQ(codec_payloads(l_.codec), c.want);
        l_.mg_info = nullptr;
    }
}

TEST_F(LineMgTest, AccountCodecsFollowItsPreference)
{
    gi_syscfg_type = 1;
    gi_alias_codec = 1;
    ::setenv("P3_AUDIO_CODEC_PREFERENCE", "g729, ulaw:alaw", 1);
    alias a{};
    ASSERT_EQ(alias_init(&a, nullptr), 0);
    // The id matches the 3 in the variable's name and has to be set before `alias_media_init`. The
    // preference mixes comma, space and colon as separators, and its order gives 18, 0, 8.
    a.i_id = 3;
    gi_outband_dtmf_type = 1;
    EXPECT_EQ(alias_media_init(&a), 0);
    EXPECT_EQ(codec_payloads(a.codec), (std::vector<std::string>{"18", "0", "8", "101"}));
    ::unsetenv("P3_AUDIO_CODEC_PREFERENCE");
    alias_destroy(&a);
}

TEST_F(LineMgTest, NoGatewayRetriesWithNothingLeft)
{
    EXPECT_EQ(line_connect_mg_timer(&l_), KTIMER_AGAIN);
    EXPECT_EQ(l_.mg_fd, -1);
    // The full count is checked, not just live records: a failed connect must not register
    // anything.
    EXPECT_EQ(a_.sockets.count, 0);
    EXPECT_EQ(l_.mgcli, nullptr);
}

TEST_F(LineMgTest, ConnectsRegistersTheWatchdogAndBuildsTheCodecs)
{
    fake_gateway gw(gw_path_, description({device(1, {"ulaw", "alaw", "g729"})}));
    ASSERT_EQ(line_connect_mg_timer(&l_), 0);
    ASSERT_GE(l_.mg_fd, 0);
    ksock *ks = ksock_find(&a_.sockets, l_.mg_fd);
    ASSERT_TRUE(ks);
    // The record carries the line as its context, which ties the watched descriptor back to its
    // owner.
    EXPECT_EQ(ks->ctx, &l_);
    EXPECT_TRUE(l_.mgcli);
    EXPECT_TRUE(l_.mg_info);
    EXPECT_EQ(codec_payloads(l_.codec), (std::vector<std::string>{"0", "8", "18"}));
    // Without this flag, programs the process executes would inherit the gateway connection.
    EXPECT_NE(fcntl(l_.mg_fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(LineMgTest, BadDescriptionLeavesNoRecordAndWaitsASecond)
{
    // A reply that starts with 99 instead of opcode 2 is refused although the connection itself
    // worked.
    fake_gateway gw(gw_path_, bytes{99, 'n', 'o'});
    EXPECT_EQ(line_connect_mg_timer(&l_), KTIMER_AGAIN);
    EXPECT_EQ(l_.mg_fd, -1);
    EXPECT_EQ(live_records(), 0) << "a record with a closed descriptor would be polled";
    ksock_run(&a_.sockets, 0);
    EXPECT_EQ(a_.sockets.count, 0);
    // Armed as the gateway's start arms it: the retry comes a second later.
    line_connect_mg(&l_, &a_.timers);
    int wait = ktimer_get_timeout(&a_.timers);
    // The lower bound leaves room for the time that passes between arming the timer and asking for
    // it.
    EXPECT_GT(wait, 900);
    EXPECT_LE(wait, LINE_MG_RETRY_MS);
}

TEST_F(LineMgTest, OneConnectTimerPerLine)
{
    line_connect_mg(&l_, &a_.timers);
    line_connect_mg(&l_, &a_.timers);
    EXPECT_EQ(a_.timers.items.count, 1);
}

TEST_F(LineMgTest, GatewayGoneRestartsOnceAndTheNewClientForgetsEverySession)
{
    auto gw = std::make_unique<fake_gateway>(gw_path_, description({device(1, {"ulaw"})}));
    ASSERT_EQ(line_connect_mg_timer(&l_), 0);
    // The calls cover the places a line keeps them: current, pending, and both sides of a session.
    // Their numbers 0 to 3 all differ from -1, so each check below proves a change.
    l_.current_call = new_call(0);
    klist_push_back(&l_.pending, new_call(3));
    ct_session *s = ct_session_create(&l_);
    s->first_call = new_call(1);
    s->second_call = new_call(2);
    klist_push_back(&l_.ct_sessions, s);
    line_connect_mg(&l_, &a_.timers); // a start still pending
    gw->stop();
    // At most five passes of up to 200 ms, ending early once the watchdog has dropped the closed
    // connection.
    for (int i = 0; i < 5 && live_records() > 0; ++i)
        ksock_run(&a_.sockets, 200);
    EXPECT_EQ(live_records(), 0);
    EXPECT_EQ(a_.timers.items.count, 1) << "the restart replaces the pending timer";
    // The new gateway is built before the old object is destroyed. That works because `stop` has
    // already run, so the old destructor leaves the new socket path in place.
    gw = std::make_unique<fake_gateway>(gw_path_, description({device(1, {"alaw"})}));
    ASSERT_EQ(line_connect_mg_timer(&l_), 0);
    EXPECT_NE(l_.mgcli, nullptr);
    EXPECT_EQ(l_.current_call->session, -1);
    EXPECT_EQ(klist_first(&l_.pending)->session, -1);
    EXPECT_EQ(s->first_call->session, -1);
    EXPECT_EQ(s->second_call->session, -1);
    // A list of 8 alone shows that the old gateway's 0 was replaced and not kept in front.
    EXPECT_EQ(codec_payloads(l_.codec), std::vector<std::string>{"8"});
    EXPECT_EQ(live_records(), 1);
}

TEST_F(LineMgTest, SocketAddressForms)
{
    // Port 0 from the zeroed address lets the kernel choose a free port, which getsockname then
    // reads back.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len);
    ASSERT_EQ(::listen(lfd, 4), 0);
    std::string port = std::to_string(ntohs(sin.sin_port));
    // Refused forms: port 0, 70000 (above 65535), a trailing character after the port, a path
    // behind "tcp:", and a path of 201 characters, too long for a Unix socket address.
    struct {
        std::string address;
        bool ok;
    } cases[] = {
        {"127.0.0.1:" + port, true},
        {"tcp:127.0.0.1:" + port, true},
        {"127.0.0.1:0", false},
        {"127.0.0.1:70000", false},
        {"127.0.0.1:" + port + "x", false},
        {"tcp:/tmp/x", false},
        {"/" + std::string(200, 'p'), false},
    };
    for (const auto &c : cases) {
        // Nobody accepts here: the two good addresses complete their connections within the listen
        // backlog of 4.
        int fd = create_mg_socket(c.address.c_str(), SOCK_STREAM);
        EXPECT_EQ(fd >= 0, c.ok) << c.address;
        if (fd >= 0)
            ::close(fd);
    }
    ::close(lfd);
    fake_gateway gw(gw_path_, description({}));
    for (const std::string &a : {gw_path_, "unix:" + gw_path_}) {
        int fd = create_mg_socket(a.c_str(), SOCK_STREAM);
        EXPECT_GE(fd, 0) << a;
        ::close(fd);
    }
}

TEST_F(LineMgTest, ClientPathThatIsNoSocketIsLeftAlone)
{
    // A gateway is listening, so the failure below comes from the client's own path and not from a
    // missing peer.
    fake_gateway gw(gw_path_, description({}));
    std::string client = root_.make_path("/tmp/.mg_cli0");
    ::unlink(client.c_str());
    int f = ::open(client.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ::close(f);
    EXPECT_EQ(create_mg_socket(gw_path_.c_str(), SOCK_STREAM), -1);
    // The plain file must survive: clearing the way for a client socket may not delete something
    // that is not a socket.
    EXPECT_EQ(::access(client.c_str(), F_OK), 0);
    ::unlink(client.c_str());
}

} // namespace
