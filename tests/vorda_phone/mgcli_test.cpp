// The media-gateway client against a scripted gateway in a child process,
// and the watchdog connection's callbacks.
#include "vorda/phone/mgcli.h"

#include "tests/support/inet.h"
#include "tests/support/netns.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"
#include "tests/vorda_phone/mg_fixture.h"
#include "vorda/phone/line.h"
#include "vorda/phone/mg_watchdog.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/byte_order.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::string;

// Puts the two-byte little-endian length before a payload: three bytes become 03 00 and the three
// bytes. The length has 16 bits, so a payload must stay under 65536 bytes.
bytes frame(const bytes &payload)
{
    uint8_t len[2];
    put_le16(len, static_cast<uint16_t>(payload.size()));
    return bytes(reinterpret_cast<char *>(len), 2) + payload;
}

// Always 32 bytes: "ulaw" is followed by 28 zeros. A name of 32 letters would have no final zero,
// and a longer one is cut.
bytes name_field(const std::string &name)
{
    bytes b = name;
    b.resize(32, '\0');
    return b;
}

// 32 bytes of name, one of payload type and 18 zeros make 51 bytes, the size of the format at the
// end of a channel record.
bytes fmt_field(const std::string &name, uint8_t pt)
{
    return name_field(name) + static_cast<char>(pt) + bytes(18, '\0');
}

// "fake": one audio device "audio" with ulaw and alaw, written out by hand.
bytes info_reply()
{
    // Literals that contain zero bytes need an explicit length, since a string built from a plain
    // pointer stops at the first zero. The 02 before the formats is their number and must match
    // the fields that follow.
    return "\x02" + name_field("fake") + bytes("\0\0\x01", 3) + "\x01" + name_field("audio") +
           "\x02" + fmt_field("ulaw", 0) + fmt_field("alaw", 8);
}

// What the scripted gateway does with one request.
struct answer {
    // Framing is left to the test so that broken frames can be written too. Empty with `close`
    // false means silence: nothing is sent and the connection stays open.
    bytes raw;          // written as it stands (already framed)
    bool close = false; // then closes the connection
};
using script = std::function<answer(const bytes &request)>;

// Replies as a sound gateway does: the opcode above, an opened channel with
// local endpoints 127.0.0.1:(20000 + 2 id) and +1, settings echoed.
answer sound(const bytes &req)
{
    // Reading the first byte is allowed because serve() passes on no empty request.
    uint8_t op = static_cast<uint8_t>(req[0]);
    if (op == MG_GET_INFO)
        return {frame(info_reply())};
    // 34 bytes are the opcode, 9 bytes of channel header and four 6-byte endpoints. The
    // replacements below reach byte 21 of the record, so a shorter request falls through to the
    // bare reply.
    if (op == MG_OPEN_CHANNEL && req.size() >= 34) {
        bytes rec = req.substr(1);
        uint32_t id = get_le32(reinterpret_cast<const uint8_t *>(rec.data()));
        for (int i = 0; i < 2; ++i) {
            uint8_t ep[6] = {127, 0, 0, 1};
            // For channel 2 the ports are 20004 and 20005. Ports are big-endian inside an
            // endpoint, unlike the little-endian numbers around them. The two endpoints start at
            // bytes 9 and 15 of the record.
            put_be16(ep + 4, static_cast<uint16_t>(20000 + 2 * id + i));
            rec.replace(9 + 6 * i, 6, reinterpret_cast<char *>(ep), 6);
        }
        return {frame("\x04" + rec)};
    }
    // The request body is the 4-byte channel id and the record, and the reply has the same layout.
    if (op == MG_SET_CHANNEL_INFO)
        return {frame("\x06" + req.substr(1))};
    // A reply's opcode is the request's plus one, for example 07 is answered by 08 and 0f by 10.
    return {frame(bytes(1, static_cast<char>(op + 1)))};
}

// Only `op` gets `a`; the rest as sound.
script on(uint8_t op, answer a)
{
    // Both captures are copies, since the returned script outlives this call.
    return [op, a](const bytes &req) { return uint8_t(req[0]) == op ? a : sound(req); };
}

// A stream may deliver fewer bytes than asked for, so it reads until `n` are there. An end or an
// error before that gives false, with the bytes read so far left in `buf`.
bool read_full(int fd, char *buf, std::size_t n)
{
    while (n > 0) {
        ssize_t r = ::read(fd, buf, n);
        if (r <= 0)
            return false;
        buf += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A gateway in a child process on a unix listener. Every request it reads
// is copied, framed, to a pipe that the test reads back.
class scripted_gateway {
  public:
    // The socket is bound and listening before the fork, so a client may connect as soon as the
    // constructor returns: the connection waits in the backlog until the child accepts it.
    scripted_gateway(const std::string &path, script s) : path_(path)
    {
        ::unlink(path.c_str());
        int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << path;
        EXPECT_EQ(::listen(lfd, 32), 0);
        // The child writes requests to p[1] and the test reads them from p[0]. The test closes its
        // own write end, so that a dead child shows as end of file and not as endless silence.
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            // serve() loops without an exit; the child runs until the destructor kills it. _Exit
            // would keep it from going on into the test program's own code and destructors.
            serve(lfd, p[1], s);
            std::_Exit(0);
        }
        ::close(lfd);
        ::close(p[1]);
        seen_ = p[0];
    }
    ~scripted_gateway()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(seen_);
        ::unlink(path_.c_str());
    }

    // The next request the gateway read, "" when none came within 3 s.
    bytes next_request()
    {
        // Requests from all connections come out in the order the child read them. A test must
        // take earlier ones out before it compares the next. An end of the pipe also gives "".
        pollfd pfd{seen_, POLLIN, 0};
        if (::poll(&pfd, 1, 3000) != 1)
            return {};
        uint8_t len[2];
        if (!read_full(seen_, reinterpret_cast<char *>(len), 2))
            return {};
        bytes req(get_le16(len), '\0');
        read_full(seen_, req.data(), req.size());
        return req;
    }
    // Whether a request came within `ms`.
    bool quiet_for(int ms)
    {
        pollfd pfd{seen_, POLLIN, 0};
        // poll returns 0 only on a timeout, so true means that no request was waiting or arrived.
        // A request left unread from an earlier step gives false.
        return ::poll(&pfd, 1, ms) == 0;
    }

  private:
    static void serve(int lfd, int seen, const script &s)
    {
        // A client may close before its answer is written. The signal would end the child, and all
        // later connections with it.
        std::signal(SIGPIPE, SIG_IGN);
        // Index 0 stays the listener; accepted connections follow from index 1.
        std::vector<pollfd> fds{{lfd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            // The new entry has no events set, so the loop below passes over it until the next
            // poll.
            if (fds[0].revents & POLLIN)
                fds.push_back({::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // Hang-ups and errors are let through as well; the read then fails and the
                // connection is removed.
                if (!fds[i].revents)
                    continue;
                uint8_t len[2];
                bytes req;
                // These reads block, so one request is taken whole before another connection is
                // served.
                bool ok = read_full(fds[i].fd, reinterpret_cast<char *>(len), 2);
                if (ok) {
                    req.assign(get_le16(len), '\0');
                    ok = read_full(fds[i].fd, req.data(), req.size()) && !req.empty();
                }
                answer a;
                if (ok) {
                    // The copy goes into the pipe before the answer is written. When a client call
                    // returns with a reply, its request is therefore already there for
                    // next_request().
                    bytes copy = frame(req);
                    (void)!::write(seen, copy.data(), copy.size());
                    a = s(req);
                    (void)!::write(fds[i].fd, a.raw.data(), a.raw.size());
                }
                if (!ok || a.close) {
                    ::close(fds[i].fd);
                    // Erasing moves the next entry into this place, so `i` steps back first. After
                    // erasing index 2, `i` is 1 and the loop's increment returns to 2, the former
                    // index 3.
                    fds.erase(fds.begin() + static_cast<long>(i--));
                }
            }
        }
    }

    std::string path_;
    pid_t pid_ = -1;
    int seen_ = -1;
};

class MgcliTest : public PhoneRootTest {
  protected:
    std::string path_ = root_.make_path("/tmp/mg0");
    std::unique_ptr<scripted_gateway> gw_;
    mgcli *client_ = nullptr;

    void start(script s = sound)
    {
        // The gateway must exist first, because create_mgcli() asks for the description at once.
        // When start() is called a second time, the old client and gateway must be gone already:
        // the old gateway's destructor would unlink the new listener's path.
        gw_ = std::make_unique<scripted_gateway>(path_, s);
        client_ = create_mgcli(path_.c_str());
        ASSERT_NE(client_, nullptr);
        // Checks the first request and also takes it out of the pipe, so that each test begins
        // with nothing pending.
        ASSERT_EQ(gw_->next_request(), bytes(1, MG_GET_INFO));
    }
    void TearDown() override
    {
        if (client_)
            client_->ops->release(client_);
        gw_.reset();
    }
    // A session with channel 1 open.
    int session_with_channel()
    {
        int s = mg_create_session(client_, 0);
        EXPECT_GE(s, 0);
        channel_info ci = audio_channel(1);
        EXPECT_EQ(mg_open_channel(client_, s, &ci, 0), 1);
        // Drops the opening request, so the caller's next_request() gives the one it sends itself.
        gw_->next_request();
        return s;
    }
};

TEST_F(MgcliTest, ReadsTheGatewayDescription)
{
    start();
    media_gateway_info *info = mg_getinfo(client_);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "fake");
    ASSERT_EQ(info->ndev, 1);
    EXPECT_EQ(info->devs[0].type, "audio");
    ASSERT_EQ(info->devs[0].nfmt, 2);
    EXPECT_EQ(info->devs[0].fmts[1].name, "alaw");
    EXPECT_EQ(info->devs[0].fmts[1].payload_type, 8);
    EXPECT_EQ(client_->address, path_);
}

TEST_F(MgcliTest, ABadDescriptionMakesNoClient)
{
    // Literals with zero bytes carry their length here too. The last two cases close the
    // connection, so the client meets an end of file in the middle of the length or before it.
    const answer bad[] = {
        {frame("\x07nope")},                   // another opcode, its text printed
        {frame("\x02" + name_field("short"))}, // description cut short
        {frame("\xff" + bytes(1000, 'A'))},    // unterminated error text
        {bytes("\x00\x00", 2)},                // empty payload
        {bytes("\x05", 1), true},              // one byte of length
        {{}, true},                            // closed
    };
    for (const answer &a : bad) {
        // Made anew for each case and destroyed at the end of the pass, which frees the path for
        // the next one.
        scripted_gateway gw(path_, on(MG_GET_INFO, a));
        EXPECT_EQ(create_mgcli(path_.c_str()), nullptr) << testing::PrintToString(a.raw);
    }
    EXPECT_EQ(create_mgcli("unix:/nonexistent/mg0"), nullptr);
}

TEST_F(MgcliTest, SessionAttributeAndEventBytes)
{
    start();
    int s = mg_create_session(client_, 0);
    ASSERT_EQ(s, 0);
    EXPECT_TRUE(gw_->quiet_for(50)) << "a session is only a connection";
    ASSERT_EQ(mg_set_session_attr(client_, s, "crypt", "N2C"), 0);
    // Opcode, name length 5, "crypt", value length 3, "N2C": 1 + 1 + 5 + 1 + 3 = 11 bytes, with no
    // final zeros. The size check guards the literal, where a hex escape would swallow a following
    // hex digit.
    bytes want = bytes("\x0f\x05", 2) + "crypt\x03N2C";
    ASSERT_EQ(want.size(), 11u);
    EXPECT_EQ(gw_->next_request(), want);

    const uint8_t digit[2] = {101, '5'}; // payload type, key
    mg_event ev{6, s, 1, 2, digit};
    ASSERT_EQ(mg_send_event(client_, &ev), 0);
    // Opcode, event type 6, channel 1 in four bytes, length 2 in two bytes, then 101 and '5' as 65
    // and 35. The session is not in the bytes: the connection used stands for it.
    EXPECT_EQ(gw_->next_request(), bytes("\x0d\x06\x01\x00\x00\x00\x02\x00\x65\x35", 10));

    // Channel 1 was never opened here, yet the request goes out, and the value 2 is sent as given.
    ASSERT_EQ(mg_set_channel_enable(client_, s, 1, 2), 0) << "not looked up in the list";
    EXPECT_EQ(gw_->next_request(), bytes("\x07\x01\x00\x00\x00\x02", 6));

    // What cannot fit the 256-byte request is refused before anything is sent.
    EXPECT_EQ(mg_set_session_attr(client_, s, std::string(200, 'n').c_str(),
                                  std::string(54, 'v').c_str()),
              -1);
    // 256 is also one more than the single length byte can express.
    EXPECT_EQ(mg_set_session_attr(client_, s, "n", std::string(256, 'v').c_str()), -1);
    // 1 + 1 + 200 + 1 + 53 = 256, the largest request; the 54-byte value above made 257.
    ASSERT_EQ(mg_set_session_attr(client_, s, std::string(200, 'n').c_str(),
                                  std::string(53, 'v').c_str()),
              0)
        << "exactly 256 bytes";
    EXPECT_EQ(gw_->next_request().size(), 256u);
    // An event has 8 bytes before its data, so 249 bytes make 257, one too many.
    std::vector<uint8_t> big(249, 1);
    mg_event long_ev{6, s, 1, 249, big.data()};
    EXPECT_EQ(mg_send_event(client_, &long_ev), -1);
    // Any refused request that had been sent would still be waiting in the pipe.
    EXPECT_TRUE(gw_->quiet_for(50));
}

TEST_F(MgcliTest, SixteenSessionsAndSixteenChannels)
{
    start();
    for (int i = 0; i < MG_MAX_SESSIONS; ++i)
        ASSERT_EQ(mg_create_session(client_, 0), i);
    EXPECT_EQ(mg_create_session(client_, 0), -1);
    ASSERT_EQ(mg_close_session(client_, 5), 0);
    EXPECT_EQ(mg_close_session(client_, 5), -1);
    EXPECT_EQ(mg_close_session(client_, 16), -1);
    EXPECT_EQ(mg_close_session(client_, -1), -1);
    // A new session takes the free slot 5, so an index can come to mean another session after a
    // close.
    EXPECT_EQ(mg_create_session(client_, 0), 5);

    for (int id = 1; id <= MG_MAX_CHANNELS; ++id) {
        channel_info ci = audio_channel(id);
        ASSERT_EQ(mg_open_channel(client_, 3, &ci, 0), id);
    }
    // Id 17 is not open yet, so only the full list can refuse it. The count below shows that the
    // refusal added nothing.
    channel_info ci = audio_channel(17);
    EXPECT_EQ(mg_open_channel(client_, 3, &ci, 0), -1);
    EXPECT_EQ(mgcli_get_session_info(client_, 3)->count, MG_MAX_CHANNELS);
}

TEST_F(MgcliTest, ClosingTheFirstOfThreeChannelsKeepsTheOrder)
{
    start();
    int s = mg_create_session(client_, 0);
    for (int id = 1; id <= 3; ++id) {
        channel_info ci = audio_channel(id);
        ASSERT_EQ(mg_open_channel(client_, s, &ci, 0), id);
        gw_->next_request();
    }
    ASSERT_EQ(mg_close_channel(client_, s, 1), 0);
    EXPECT_EQ(gw_->next_request(), bytes("\x09\x01\x00\x00\x00", 5));
    mg_channel_list *list = mgcli_get_session_info(client_, s);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->channels[0].id, 2);
    EXPECT_EQ(list->channels[1].id, 3);
    // 20000 + 2 * 2: the whole record moved with its id, not the id alone.
    EXPECT_EQ(port_of(list->channels[0].local_rtp), 20004);
    EXPECT_EQ(mg_get_channel_info(client_, s, 1), nullptr);
    // Closing looks the channel up in the list first, unlike enabling, which sends any id.
    EXPECT_EQ(mg_close_channel(client_, s, 1), -1);
    EXPECT_TRUE(gw_->quiet_for(50)) << "an unknown channel sends nothing";
}

TEST_F(MgcliTest, SettingAChannelKeepsLocalEndpointsTheGatewayLeftOut)
{
    start();
    int s = session_with_channel();
    // This record has no local endpoints, and the scripted gateway echoes it without adding them.
    channel_info set = audio_channel(1);
    set.remote_rtp = ipv4_addr("10.0.0.2", 40000);
    set.fmt = mg_builtin_codecs[0];
    ASSERT_EQ(mg_set_channel_info(client_, s, 1, &set), 0);
    // Opcode, 4-byte id and the 84-byte record: 9 of header, 24 of endpoints, 51 of format.
    EXPECT_EQ(gw_->next_request().size(), 1u + 4 + 84);
    channel_info *stored = mg_get_channel_info(client_, s, 1);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(port_of(stored->local_rtp), 20002);
    EXPECT_EQ(port_of(stored->local_rtcp), 20003);
    EXPECT_EQ(port_of(stored->remote_rtp), 40000);
    ASSERT_TRUE(stored->fmt);
    EXPECT_EQ(stored->fmt->name, "ulaw");

    // Once the reply has a local RTP address, the stored pair is taken from the reply. The RTCP
    // address it lacks becomes empty and does not stay 20003.
    set.local_rtp = ipv4_addr("127.0.0.1", 30000);
    ASSERT_EQ(mg_set_channel_info(client_, s, 1, &set), 0);
    EXPECT_EQ(port_of(mg_get_channel_info(client_, s, 1)->local_rtp), 30000);
    EXPECT_FALSE(mg_get_channel_info(client_, s, 1)->local_rtcp);

    EXPECT_EQ(mg_set_channel_info(client_, s, 2, &set), -1) << "not opened";
}

TEST_F(MgcliTest, ARefusedOrShortReplyLeavesTheSessionAsItWas)
{
    // `op` names both the request that gets the bad answer and the branch of the switch below. The
    // 40-byte record passes the 34-byte minimum, but holds only 7 of the format's 51 bytes.
    struct {
        uint8_t op;
        answer a;
    } cases[] = {
        {MG_OPEN_CHANNEL, {frame("\x04" + bytes(20, '\1'))}},     // under 34 bytes
        {MG_OPEN_CHANNEL, {frame("\x04" + bytes(40, '\1'))}},     // format cut short
        {MG_OPEN_CHANNEL, {frame("\x63unknown channel kind")}},   // refused
        {MG_SET_CHANNEL_INFO, {frame("\x06" + bytes(32, '\1'))}}, // under 38 bytes
        {MG_SET_CHANNEL_INFO, {frame("\xff" + bytes(255, 'E'))}}, // unterminated text
        {MG_SET_CHANNEL_ENABLE, {bytes("\x00\x00", 2)}},          // empty payload
        {MG_CLOSE_CHANNEL, {bytes("\x01", 1), true}},             // one length byte
        {MG_SET_SESSION_ATTR, {frame("\x10"), true}},             // then gone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a.raw));
        gw_.reset(); // its end unlinks the path
        gw_ = std::make_unique<scripted_gateway>(path_, on(c.op, c.a));
        mgcli *cl = create_mgcli(path_.c_str());
        ASSERT_NE(cl, nullptr);
        int s = mg_create_session(cl, 0);
        channel_info ci = audio_channel(1);
        if (c.op != MG_OPEN_CHANNEL) {
            ASSERT_EQ(mg_open_channel(cl, s, &ci, 0), 1);
        }
        // A copy, because the request under test could change the entry itself. When opening is
        // under test the slot is still unused and the copy is not looked at.
        channel_info before = cl->sessions[s]->list.channels[0];
        int r = 0;
        switch (c.op) {
        case MG_OPEN_CHANNEL:
            r = mg_open_channel(cl, s, &ci, 0);
            EXPECT_EQ(cl->sessions[s]->list.count, 0);
            break;
        case MG_SET_CHANNEL_INFO:
            ci.remote_rtp = ipv4_addr("10.0.0.2", 40000);
            r = mg_set_channel_info(cl, s, 1, &ci);
            // The address was sent, but without a good reply it must not enter the stored record.
            EXPECT_FALSE(cl->sessions[s]->list.channels[0].remote_rtp);
            EXPECT_EQ(port_of(cl->sessions[s]->list.channels[0].local_rtp),
                      port_of(before.local_rtp));
            break;
        case MG_SET_CHANNEL_ENABLE:
            r = mg_set_channel_enable(cl, s, 1, 1);
            break;
        case MG_CLOSE_CHANNEL:
            r = mg_close_channel(cl, s, 1);
            // The channel leaves the list only after a good reply.
            EXPECT_EQ(cl->sessions[s]->list.count, 1);
            break;
        default:
            // The first attribute is answered before the gateway closes, so it succeeds; the
            // second finds the connection gone.
            EXPECT_EQ(mg_set_session_attr(cl, s, "crypt", ""), 0);
            r = mg_set_session_attr(cl, s, "crypt", "VOS2000") == -1 ? -1 : 0;
            break;
        }
        EXPECT_EQ(r, -1);
        cl->ops->release(cl);
    }
}

TEST_F(MgcliTest, AReplyOver256BytesIsReadWhole)
{
    // The 256-byte limit is for requests only. If part of this 701-byte reply stayed unread, two
    // of its 'x' bytes would be taken as the next length, 0x7878, and closing the channel would
    // fail.
    start(on(MG_SET_CHANNEL_ENABLE, {frame("\x08" + bytes(700, 'x'))}));
    int s = session_with_channel();
    ASSERT_EQ(mg_set_channel_enable(client_, s, 1, 1), 0);
    ASSERT_EQ(mg_close_channel(client_, s, 1), 0) << "the next reply starts where it should";

    client_->ops->release(client_);
    // Cleared at once, so that TearDown does not release the old client again if the second
    // start() fails early.
    client_ = nullptr;
    gw_.reset();
    // Id 7, the rest of the 9-byte header, four empty endpoints and the format: a full 84-byte
    // record. The 500 bytes after it must be read but have no effect.
    bytes rec = bytes("\x07\0\0\0\x01\0\0\0\x03", 9) + bytes(24, '\0') + fmt_field("ulaw", 0);
    start(on(MG_OPEN_CHANNEL, {frame("\x04" + rec + bytes(500, '\xee'))}));
    s = mg_create_session(client_, 0);
    channel_info ci = audio_channel(7);
    ASSERT_EQ(mg_open_channel(client_, s, &ci, 0), 7);
    channel_info *stored = mg_get_channel_info(client_, s, 7);
    ASSERT_TRUE(stored && stored->fmt);
    EXPECT_EQ(stored->fmt->name, "ulaw");
    EXPECT_EQ(mg_close_channel(client_, s, 7), 0);
}

TEST_F(MgcliTest, ASilentGatewayFailsTheRequestAfterTwoSeconds)
{
    // The empty answer keeps the connection open, so only the client's own time limit can end the
    // wait.
    start(on(MG_SET_CHANNEL_ENABLE, {}));
    int s = session_with_channel();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mg_set_channel_enable(client_, s, 1, 1), -1);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 3500);
}

TEST_F(MgcliTest, EventsOnAClosedOrBrokenSessionFail)
{
    // The gateway reads the event and closes without a reply, so the first call fails on end of
    // file and the later ones on the dead connection.
    start(on(MG_SEND_EVENT, {{}, true}));
    int s = session_with_channel();
    const uint8_t digit[2] = {101, '1'};
    mg_event ev{6, s, 1, 2, digit};
    EXPECT_EQ(mg_send_event(client_, &ev), -1) << "closed without an answer";
    // The connection is gone: writing to it must not raise SIGPIPE.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mg_send_event(client_, &ev), -1);
    ASSERT_EQ(mg_close_session(client_, s), 0);
    EXPECT_EQ(mg_send_event(client_, &ev), -1);
    // Indexes run from 0 to 15, so 16 is the first one outside the table.
    mg_event no_session{6, 16, 1, 2, digit};
    EXPECT_EQ(mg_send_event(client_, &no_session), -1);
}

TEST(MgcliNone, WrappersOfNoClient)
{
    channel_info ci{};
    mg_event ev{};
    // Without a client, the wrappers that return a pointer give null and the others -1.
    EXPECT_EQ(mg_getinfo(nullptr), nullptr);
    EXPECT_EQ(mg_create_session(nullptr, 0), -1);
    EXPECT_EQ(mg_close_session(nullptr, 0), -1);
    EXPECT_EQ(mg_open_channel(nullptr, 0, &ci, 0), -1);
    EXPECT_EQ(mg_close_channel(nullptr, 0, 1), -1);
    EXPECT_EQ(mg_get_channel_info(nullptr, 0, 1), nullptr);
    EXPECT_EQ(mg_set_channel_info(nullptr, 0, 1, &ci), -1);
    EXPECT_EQ(mg_set_channel_enable(nullptr, 0, 1, 1), -1);
    EXPECT_EQ(mg_send_event(nullptr, &ev), -1);
    EXPECT_EQ(mg_set_session_attr(nullptr, 0, "crypt", ""), -1);
}

// A listening socket of the test; connections stay in its backlog.
int listen_unix(const std::string &path)
{
    ::unlink(path.c_str());
    // Nothing accepts here: connecting to a stream listener succeeds once the connection is in the
    // backlog, so one thread can play both sides.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed address supplies the final zero, which holds for paths up to 107 bytes.
    std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << path;
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

int listen_tcp(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = ipv4_addr("127.0.0.1", port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << port;
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

class MgConnect : public PhoneRootTest {};

TEST_F(MgConnect, AddressForms)
{
    std::string path = root_.make_path("/tmp/mg0");
    int ufd = listen_unix(path);
    int tcp_port = 0;
    int tfd = test_tcp_listen(&tcp_port);
    std::string port = std::to_string(tcp_port);
    // A path of 107 bytes is the longest a unix address holds.
    std::string longest = root_.make_path("/d/");
    // sun_path has 108 bytes with its final zero. This listener also covers the path one byte
    // longer: cut to 107 bytes, that path would connect here, so it has to be refused.
    longest += std::string(107 - longest.size(), 'p');
    ASSERT_EQ(longest.size(), 107u);
    int lfd = listen_unix(longest);
    // Bad addresses with the listener's port are refused for their form, since something does
    // listen there. Port numbers must lie in 1 to 65535: 65536 cut to 16 bits would be 0.
    struct {
        std::string address;
        bool connects;
    } cases[] = {
        {"unix:" + path, true},
        {path, true},
        {longest, true},
        {longest + "q", false},
        {"unix:", false},
        {"127.0.0.1:" + port, true},
        {"tcp:127.0.0.1:" + port, true},
        {"127.0.0:" + port, false},
        {"127.0.0.1.1:" + port, false},
        {"127.0.0.256:" + port, false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:" + port + "x", false},
        {"127.0.0.1:", false},
        {"127.0.0.1 ", false},
        {"-1.0.0.1", false},
        {"localhost:" + port, false},
        {"tcp:" + path, false},
        {"", false},
    };
    for (const auto &c : cases) {
        int fd = mg_connect(c.address.c_str());
        EXPECT_EQ(fd >= 0, c.connects) << c.address;
        if (fd >= 0) {
            // Without this flag, programs started later would inherit the connection and keep it
            // open.
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.address;
            ::close(fd);
        }
    }
    ::close(ufd);
    ::close(tfd);
    ::close(lfd);
}

TEST_F(MgConnect, ADottedAddressWithoutPortIsPort6221)
{
    REQUIRE_OWN_NETNS();
    int tfd = listen_tcp(MG_DEFAULT_PORT);
    int fd = mg_connect("127.0.0.1");
    EXPECT_GE(fd, 0);
    // Accepting on the default port proves that the connection went there and gives the peer end
    // to close.
    int peer = ::accept4(tfd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(peer, 0);
    // Zeroed first, so that a failed getsockopt cannot pass the two checks.
    linger lg{};
    socklen_t len = sizeof lg;
    ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 5);
    ::close(peer);
    ::close(fd);
    ::close(tfd);
}

TEST_F(MgConnect, AUnixGatewayOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    std::string path = root_.make_path("/tmp/mg1");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The socket file is bound by root in the parent and only the listening is done by the child,
    // so the refusal rests on the listener's user.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The listener's credentials are those at listen().
        if (::setuid(65534) == 0 && ::listen(fd, 4) == 0)
            (void)!::write(ready[1], "r", 1);
        ::pause();
        std::_Exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The byte arrives after listen(). Without this wait, mg_connect() could fail simply because
    // nobody was listening yet.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(mg_connect(path.c_str()), -1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(fd);
}

// The watchdog connection of a line whose parent chain reaches the app.
class MgWatchdog : public ::testing::Test {
  protected:
    app a_{};
    line l_{};
    int peer_ = -1;
    int fd_ = -1;

    void SetUp() override
    {
        a_.name = "app";
        klist_init(&a_.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&a_.timers, nullptr);
        l_.name = "line";
        // The callbacks get the line and climb this link to reach the app's timers.
        l_.parent = &a_;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // sv[0] is the watched end; the test keeps sv[1] and plays the gateway with it.
        fd_ = sv[0];
        peer_ = sv[1];
        l_.mg_fd = fd_;
        ASSERT_EQ(
            ksock_register(&a_.sockets, fd_, mg_trans_send, mg_trans_recv, mg_trans_error, &l_), 0);
    }
    void TearDown() override
    {
        if (peer_ >= 0)
            ::close(peer_);
        // A callback that ended the connection has already closed the descriptor, so it is closed
        // here only while the registry still holds it open.
        ksock *ks = ksock_find(&a_.sockets, fd_);
        if (ks && ks->fd >= 0)
            ::close(ks->fd);
        klist_destroy(&a_.sockets);
        ktimer_destroy(&a_.timers);
    }
    // The number of pending timers, here the reconnects that the callbacks asked for.
    int armed() { return a_.timers.items.count; }
};

TEST_F(MgWatchdog, DataIsDroppedAndTheEndRestartsOnce)
{
    ASSERT_EQ(::write(peer_, "noise", 5), 5);
    ksock_run(&a_.sockets, 100);
    ksock *ks = ksock_find(&a_.sockets, fd_);
    ASSERT_NE(ks, nullptr) << "still registered after data";
    EXPECT_EQ(ks->fd, fd_);
    EXPECT_EQ(armed(), 0);
    // Called directly with nothing to read. It must neither block nor take the lack of data for an
    // end.
    EXPECT_EQ(mg_trans_recv(ks), 0) << "a wake-up without data";
    EXPECT_EQ(ks->fd, fd_);

    ::close(peer_);
    peer_ = -1;
    ksock_run(&a_.sockets, 100);
    // Another pass without waiting shows that the end is handled once: a second handling would arm
    // a second timer.
    ksock_run(&a_.sockets, 0);
    EXPECT_EQ(ksock_find(&a_.sockets, fd_), nullptr) << "the registry dropped the record";
    EXPECT_EQ(armed(), 1);
    int due = ktimer_get_timeout(&a_.timers);
    // The reconnect is due one second after the end; the lower limit allows 100 ms to have passed
    // since.
    EXPECT_GT(due, 900);
    EXPECT_LE(due, 1000);
    EXPECT_EQ(l_.mg_fd, -1);
    EXPECT_EQ(::fcntl(fd_, F_GETFD), -1) << "closed";
}

TEST_F(MgWatchdog, AnErrorAfterTheEndDoesNothing)
{
    ksock *ks = ksock_find(&a_.sockets, fd_);
    // Called directly and not through ksock_run(), so the record stays in the registry and `ks`
    // can be used for the later calls.
    ASSERT_EQ(mg_trans_error(ks), 0);
    EXPECT_EQ(ks->fd, -1);
    EXPECT_EQ(armed(), 1);
    // The descriptor of -1 marks the connection as ended, and both callbacks then return 0 without
    // arming anything.
    EXPECT_EQ(mg_trans_error(ks), 0);
    EXPECT_EQ(mg_trans_send(ks), 0);
    EXPECT_EQ(armed(), 1) << "one connect timer per line";
}

} // namespace
