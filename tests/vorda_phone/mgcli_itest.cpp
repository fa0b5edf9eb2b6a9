// The media-gateway client against mgw, the media-gateway stand-in, with
// its test knobs.
#include "vorda/phone/mgcli.h"

#include "tests/support/audio.h"
#include "tests/support/inet.h"
#include "tests/support/netns.h"
#include "tests/support/mgw_ctl.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/sipp.h"
#include "tests/vorda_phone/mg_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// SetUp looks for the program at this path and skips the test when it cannot be executed.
const std::string mgw_bin = std::string(PHONE_BUILD_DIR) + "/bin/mgw";

// Each test has its own root directory and its own mgw process. connect() starts mgw and then
// makes the client; tests that listen elsewhere call start_mgw() and create_mgcli() themselves.
class MgwClient : public PhoneRootTest {
  protected:
    peer_process mgw_;
    std::string path_ = root_.make_path("/tmp/mg0");
    std::string state_ = root_.dir() + "/var/lib/mgw";
    // Null until connect() or a test fills it. TearDown releases this client only, so a client
    // held in a local variable must be released by its test.
    mgcli *client_ = nullptr;

    void SetUp() override
    {
        if (::access(mgw_bin.c_str(), X_OK) != 0)
            GTEST_SKIP() << "mgw is not built";
    }
    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp or a failed start, when there is no client yet.
        // The client goes first, while its gateway is still running.
        if (client_)
            client_->ops->release(client_);
        mgw_.stop();
    }

    // mgw listening on `listen` (the unix path when empty).
    void start_mgw(const std::vector<std::string> &listen = {})
    {
        std::vector<std::string> argv = {mgw_bin, "--state", state_};
        // Both branches give a vector by value, and the range-for keeps that temporary alive for
        // the loop. Two addresses become `--listen a --listen b`.
        for (const std::string &l : listen.empty() ? std::vector<std::string>{path_} : listen) {
            argv.push_back("--listen");
            argv.push_back(l);
        }
        std::string why;
        ASSERT_TRUE(mgw_.start(argv, root_.dir() + "/mgw.out", &why)) << why;
        // Knobs go through this control file, so it must exist before a test can call knob(). The
        // text printed on failure is mgw's own output.
        ASSERT_TRUE(wait_for_path(state_ + "/mgw.ctl", 5000))
            << read_file(root_.dir() + "/mgw.out");
        // Only the default path is waited for here. A test that passes its own addresses must wait
        // for them before it connects, as AddressForms does.
        if (listen.empty()) {
            ASSERT_TRUE(wait_for_path(path_, 5000));
        }
    }
    void connect()
    {
        start_mgw();
        client_ = create_mgcli(path_.c_str());
        ASSERT_NE(client_, nullptr) << read_file(root_.dir() + "/mgw.out");
    }
    // One line to mgw.ctl; mgw reads it before the next request.
    void knob(const std::string &line) { ASSERT_TRUE(mgw_knob(state_, line)); }
    // The checks are EXPECT because ASSERT cannot return from a function with a value. The index
    // comes back even after a failed check, so callers that depend on it test it again.
    int session_with_channel(int id = 1)
    {
        int s = mg_create_session(client_, 0);
        EXPECT_GE(s, 0);
        channel_info ci = audio_channel(id);
        EXPECT_EQ(mg_open_channel(client_, s, &ci, 0), id);
        return s;
    }
};

TEST_F(MgwClient, ACallsLifeAtTheGateway)
{
    connect();
    media_gateway_info *info = mg_getinfo(client_);
    ASSERT_NE(info, nullptr);
    ASSERT_GE(info->ndev, 1);
    EXPECT_EQ(info->devs[0].type, "audio");
    ASSERT_EQ(info->devs[0].nfmt, 2);
    EXPECT_EQ(info->devs[0].fmts[0].name, "ulaw");
    EXPECT_EQ(info->devs[0].fmts[1].name, "alaw");
    // 8 is the fixed RTP payload type of A-law, whatever its place in the list.
    EXPECT_EQ(info->devs[0].fmts[1].payload_type, 8);

    int s = mg_create_session(client_, 0);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(mg_set_session_attr(client_, s, "crypt", "N2C"), 0);
    EXPECT_EQ(mg_set_session_attr(client_, s, "callReferenceValue", "12"), 0);
    channel_info ci = audio_channel(1);
    ASSERT_EQ(mg_open_channel(client_, s, &ci, 0), 1);
    channel_info *open = mg_get_channel_info(client_, s, 1);
    ASSERT_NE(open, nullptr);
    int rtp = port_of(open->local_rtp);
    // The usual RTP pairing: an even port for RTP and the next odd one for RTCP.
    EXPECT_EQ(rtp % 2, 0) << rtp;
    EXPECT_EQ(port_of(open->local_rtcp), rtp + 1);

    ci.remote_rtp = ipv4_addr("127.0.0.1", 40000);
    ci.remote_rtcp = ipv4_addr("127.0.0.1", 40001);
    ci.fmt = mg_builtin_codecs[0];
    ASSERT_EQ(mg_set_channel_info(client_, s, 1, &ci), 0);
    channel_info *set = mg_get_channel_info(client_, s, 1);
    // The new settings replace the stored record, but the local port must still be the one the
    // gateway gave at opening.
    EXPECT_EQ(port_of(set->local_rtp), rtp);
    EXPECT_EQ(port_of(set->remote_rtp), 40000);
    ASSERT_TRUE(set->fmt);
    EXPECT_EQ(set->fmt->name, "ulaw");

    EXPECT_EQ(mg_set_channel_enable(client_, s, 1, 1), 0);
    const uint8_t digit[2] = {101, '5'}; // payload type, key
    // The fields after the event type are session, channel, data length and data. The event only
    // points to `digit`, which must live as long as `ev` is used.
    mg_event ev{6, s, 1, 2, digit};
    EXPECT_EQ(mg_send_event(client_, &ev), 0);
    EXPECT_EQ(mg_set_channel_enable(client_, s, 1, 0), 0);
    EXPECT_EQ(mg_close_channel(client_, s, 1), 0);
    EXPECT_EQ(mg_close_session(client_, s), 0);
    // `ev` still carries the old index, which no longer names an open session.
    EXPECT_EQ(mg_send_event(client_, &ev), -1) << "DTMF on a closed session";
}

TEST_F(MgwClient, SessionAndChannelLimitsAndClosingInOrder)
{
    connect();
    for (int i = 0; i < MG_MAX_SESSIONS; ++i)
        ASSERT_EQ(mg_create_session(client_, 0), i);
    EXPECT_EQ(mg_create_session(client_, 0), -1);

    for (int id = 1; id <= MG_MAX_CHANNELS; ++id) {
        channel_info ci = audio_channel(id);
        ASSERT_EQ(mg_open_channel(client_, 0, &ci, 0), id);
    }
    // With a limit of 16, id 17 is new to this session, so the refusal comes from the count and
    // not from a repeated id.
    channel_info ci = audio_channel(17);
    EXPECT_EQ(mg_open_channel(client_, 0, &ci, 0), -1);

    // Session 0 is full by now. Opening channels in session 1 shows that the limit is counted per
    // session.
    for (int id = 1; id <= 3; ++id) {
        channel_info c = audio_channel(id);
        ASSERT_EQ(mg_open_channel(client_, 1, &c, 0), id);
    }
    ASSERT_EQ(mg_close_channel(client_, 1, 1), 0);
    mg_channel_list *list = mgcli_get_session_info(client_, 1);
    // Closing the first entry moves the others down: ids 1, 2, 3 become 2, 3 at indexes 0 and 1.
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->channels[0].id, 2);
    EXPECT_EQ(list->channels[1].id, 3);
    EXPECT_EQ(mg_set_channel_enable(client_, 1, 3, 1), 0) << "the gateway still has 3";
}

// Each knob is used by the request after it; the session works on after it
// unless the knob ends the connection.
TEST_F(MgwClient, EveryKnobFailsOnlyItsRequest)
{
    connect();
    // `op` picks the branch of the switch below and must be the request that the knob acts on.
    // `want` is the result after success has been brought to 0.
    struct {
        const char *knob;
        uint8_t op; // the request that meets it
        int want;
        bool session_survives;
    } cases[] = {
        {"error 7", MG_SET_CHANNEL_ENABLE, -1, true},
        {"error 3", MG_OPEN_CHANNEL, -1, true},
        {"error 15", MG_SET_SESSION_ATTR, -1, true},
        {"silent 7", MG_SET_CHANNEL_ENABLE, -1, true},
        {"long-reply 700", MG_SET_CHANNEL_ENABLE, 0, true},
        {"long-reply 700", MG_SET_CHANNEL_INFO, 0, true},
        {"unterminated-error", MG_SET_CHANNEL_ENABLE, -1, true},
        {"short-reply 20", MG_OPEN_CHANNEL, -1, true},
        {"short-reply 30", MG_SET_CHANNEL_INFO, -1, true},
        {"short-reply 0", MG_SET_CHANNEL_ENABLE, -1, true},
        {"short-reply -1", MG_SET_CHANNEL_ENABLE, -1, false},
        {"no-local-endpoint", MG_SET_CHANNEL_INFO, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.knob);
        // A new session for each case, so a connection ended by one knob cannot spoil the next
        // case.
        int s = session_with_channel();
        ASSERT_GE(s, 0) << read_file(root_.dir() + "/mgw.out");
        channel_info ci = audio_channel(1);
        ci.remote_rtp = ipv4_addr("127.0.0.1", 40000);
        int local = port_of(mg_get_channel_info(client_, s, 1)->local_rtp);
        knob(c.knob);
        // Started after the knob is written, so the time is that of the request alone.
        auto t0 = std::chrono::steady_clock::now();
        int r = 0;
        switch (c.op) {
        case MG_SET_CHANNEL_ENABLE:
            r = mg_set_channel_enable(client_, s, 1, 1);
            break;
        case MG_OPEN_CHANNEL: {
            channel_info two = audio_channel(2);
            // Opening returns the channel id where the other calls return 0. Id 2 is turned into 0
            // so that one comparison with `want` serves all cases.
            r = mg_open_channel(client_, s, &two, 0) == 2 ? 0 : -1;
            // A refused opening must leave no entry: the count stays 1, and becomes 2 only on
            // success.
            EXPECT_EQ(mgcli_get_session_info(client_, s)->count, r == 0 ? 2 : 1);
            break;
        }
        case MG_SET_CHANNEL_INFO:
            r = mg_set_channel_info(client_, s, 1, &ci);
            EXPECT_EQ(port_of(mg_get_channel_info(client_, s, 1)->local_rtp), local)
                << "local endpoints kept";
            break;
        default:
            r = mg_set_session_attr(client_, s, "crypt", "VOS2000");
            break;
        }
        EXPECT_EQ(r, c.want);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        // The client gives up on a reply after about two seconds; 1900 leaves room for timer
        // rounding. The other failures must be seen from the reply itself, well before that limit.
        if (std::string(c.knob).starts_with("silent"))
            EXPECT_GE(ms, 1900);
        else
            EXPECT_LT(ms, 1000);
        // A silent reply is never written, so the connection stays in step.
        EXPECT_EQ(mg_set_channel_enable(client_, s, 1, 0), c.session_survives ? 0 : -1);
        // Closing a session succeeds even when its connection has already ended, as after
        // "short-reply -1".
        EXPECT_EQ(mg_close_session(client_, s), 0);
    }
}

TEST_F(MgwClient, ClosedConnectionsFailWithoutSignal)
{
    connect();
    int s = session_with_channel();
    // A bare connection that never sends a request, which is what sets it apart from the session's
    // connection for the knob below.
    int watchdog = mg_connect(path_.c_str());
    ASSERT_GE(watchdog, 0);
    knob("close-watchdog");
    pollfd pfd{watchdog, POLLIN, 0};
    // The poll limits the wait to three seconds; recv alone would block for good if the connection
    // were not ended.
    ASSERT_EQ(::poll(&pfd, 1, 3000), 1);
    char b;
    EXPECT_EQ(::recv(watchdog, &b, 1, 0), 0) << "a connection without requests is ended";
    ::close(watchdog);
    EXPECT_EQ(mg_set_channel_enable(client_, s, 1, 1), 0) << "sessions stay";

    knob("close-all");
    pfd = {client_->sessions[s]->fd, POLLIN, 0};
    // Waiting for the end to reach this socket removes a race: a request sent earlier could still
    // be answered.
    ASSERT_EQ(::poll(&pfd, 1, 3000), 1) << "the session's connection ended";
    const uint8_t digit[2] = {101, '1'};
    mg_event ev{6, s, 1, 2, digit};
    // Writing to a closed stream raises SIGPIPE by default, which would kill the test program.
    // Repeating both calls shows that each attempt ends in -1 instead.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mg_send_event(client_, &ev), -1);
        EXPECT_EQ(mg_set_channel_enable(client_, s, 1, 0), -1);
    }
    mgcli *fresh = create_mgcli(path_.c_str());
    ASSERT_NE(fresh, nullptr) << "the gateway itself goes on";
    fresh->ops->release(fresh);
}

TEST_F(MgwClient, AddressForms)
{
    int port = free_port(SOCK_STREAM);
    std::string tcp = "127.0.0.1:" + std::to_string(port);
    // An explicit list makes start_mgw() return before the listeners are known to be up, hence the
    // two waits that follow.
    start_mgw({path_, tcp});
    ASSERT_TRUE(wait_for_path(path_, 5000));
    ASSERT_TRUE(wait_for_tcp("127.0.0.1", port, 5000));
    for (const std::string &address : {"unix:" + path_, path_, tcp, "tcp:" + tcp}) {
        mgcli *cl = create_mgcli(address.c_str());
        ASSERT_NE(cl, nullptr) << address;
        int s = mg_create_session(cl, 0);
        channel_info ci = audio_channel(1);
        EXPECT_EQ(mg_open_channel(cl, s, &ci, 0), 1) << address;
        cl->ops->release(cl);
    }
    // The prefix decides the kind of address: after "tcp:" a path is not tried as a unix socket.
    // The next address has three numbers, a short form that inet_aton would take but the client
    // refuses.
    EXPECT_EQ(create_mgcli(("tcp:" + path_).c_str()), nullptr);
    EXPECT_EQ(create_mgcli(("127.0.0:" + std::to_string(port)).c_str()), nullptr);
}

TEST_F(MgwClient, ABareAddressIsPort6221)
{
    // The default port is fixed and could be in use on the host.
    REQUIRE_OWN_NETNS();
    start_mgw({"127.0.0.1"});
    ASSERT_TRUE(wait_for_tcp("127.0.0.1", MG_DEFAULT_PORT, 5000));
    client_ = create_mgcli("127.0.0.1");
    ASSERT_NE(client_, nullptr);
    EXPECT_EQ(session_with_channel(), 0);
}

} // namespace

// What a call's channel carries: through the phone's own client, mgw sends its
// tone to an RTP peer that echoes it, and records what comes back.
TEST_F(MgwClient, AChannelHearsItsToneComeBackFromAnRtpPeer)
{
    REQUIRE_PROGRAM(sipp, "sipp");
    REQUIRE_OWN_NETNS(); // the echo peer's fixed ports
    connect();
    peer_process echo;
    std::string why;
    ASSERT_TRUE(start_rtp_echo(&echo, sipp, root_.dir() + "/sipp.out", 6000, &why)) << why;
    int s = session_with_channel();
    channel_info ci = audio_channel(1);
    ci.remote_rtp = ipv4_addr("127.0.0.1", 6000);
    ci.remote_rtcp = ipv4_addr("127.0.0.1", 6001);
    ci.fmt = mg_builtin_codecs[0]; // PCMU
    // The peer's address and the codec are set before the channel is enabled, so the sound has
    // somewhere to go from the start.
    ASSERT_EQ(mg_set_channel_info(client_, s, 1, &ci), 0);
    ASSERT_EQ(mg_set_channel_enable(client_, s, 1, 1), 0);
    // At 8000 samples a second this is about 12000 samples for the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(mg_set_channel_enable(client_, s, 1, 0), 0);
    EXPECT_EQ(mg_close_channel(client_, s, 1), 0);
    echo.stop(200);
    // One connection, one channel: its one recording.
    std::string recording;
    // Directory order is unspecified, so this is sound only while a single file matches; with
    // several, the last one visited would be taken.
    for (const auto &e : std::filesystem::directory_iterator(state_))
        if (e.path().filename().string().starts_with("rec-"))
            recording = e.path();
    auto sound = heard(wav_samples(recording));
    // Shares are compared and not exact samples, because u-law coding is lossy.
    EXPECT_GT(tone_share(sound, 1000), 0.8) << "mgw's default tone";
    EXPECT_LT(silent_share(sound), 0.05);
}
