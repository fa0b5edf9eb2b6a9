// The media gateway against a client of its own, written here from the
// protocol's bytes: replies one above each request, channels carrying real
// RTP (to SIPp's echo, between two gateways, in a conference), RFC 2833
// events, the statistics the UI daemon reads, and every test knob.
#include "tests/support/audio.h"
#include "tests/support/netns.h"
#include "tests/support/mgw_ctl.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/sipp.h"
#include "tests/support/tcp.h"
#include "tests/support/udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string MGW = PHONE_BUILD_DIR "/bin/mgw";

using namespace std::chrono_literals;

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string le16(uint16_t v)
{
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}

uint32_t get_le32(const std::string &s, std::size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

uint16_t port_at(const std::string &s, std::size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 |
                                 static_cast<uint8_t>(s[at + 1]));
}

// An endpoint on the wire: the address and the port in network order.
std::string endpoint(const char *ip, uint16_t port)
{
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    std::string s(reinterpret_cast<const char *>(&a), 4);
    s.push_back(static_cast<char>(port >> 8));
    s.push_back(static_cast<char>(port));
    return s;
}

const std::string NO_END(6, '\0');

// A media format: name[32], pt, bit rate, a gap, clock rate, four 16-bit values, a gap.
std::string fmt_bytes(const std::string &name, int pt, uint16_t fpp = 20, uint16_t frame_ms = 1,
                      uint16_t frame_bytes = 8)
{
    std::string s = name;
    s.resize(32, '\0');
    s.push_back(static_cast<char>(pt));
    s += le32(0) + std::string(1, '\0') + le32(8000) + le16(frame_bytes) + le16(0) + le16(fpp) +
         le16(frame_ms) + std::string(1, '\0');
    return s;
}

std::string channel_bytes(uint32_t id, const std::string &remote_rtp = NO_END,
                          const std::string &fmt = "", uint8_t third = 3)
{
    return le32(id) + le32(1) + std::string(1, static_cast<char>(third)) + NO_END + NO_END +
           remote_rtp + NO_END + fmt;
}

// Bytes that arrive on `fd` within `ms`, up to `n`; fewer when it ends or stays silent.
std::string read_some(int fd, std::size_t n, int ms)
{
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) != 1)
            break;
        char buf[4096];
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// One connection to the gateway, framed as the phone frames it.
struct mg_link {
    int fd = -1;
    explicit mg_link(const std::string &path) : fd(test_unix_connect(path)) {}
    ~mg_link()
    {
        if (fd >= 0)
            ::close(fd);
    }
    mg_link(const mg_link &) = delete;
    mg_link &operator=(const mg_link &) = delete;

    void send(const std::string &payload) const
    {
        std::string frame = le16(static_cast<uint16_t>(payload.size())) + payload;
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }
    // The next reply's payload; none when nothing whole comes within `ms`.
    std::optional<std::string> reply(int ms = 2000) const
    {
        std::string head = read_some(fd, 2, ms);
        if (head.size() < 2)
            return std::nullopt;
        std::size_t len = static_cast<uint8_t>(head[0]) | static_cast<uint8_t>(head[1]) << 8;
        std::string body = read_some(fd, len, ms);
        if (body.size() < len)
            return std::nullopt;
        return body;
    }
    std::string ask(const std::string &payload) const
    {
        send(payload);
        return reply().value_or("(no reply)");
    }
    // Whether the gateway ended the connection.
    bool ended(int ms = 1000) const
    {
        pollfd p{fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, ms) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
};

// A running gateway with its own listening path and state folder.
struct mgw_run {
    peer_process proc;
    std::string listen;
    std::string state;

    bool start(const temp_phone_root &root, const std::string &name,
               std::vector<std::string> extra = {})
    {
        listen = root.dir() + "/tmp/" + name;
        state = root.dir() + "/var/lib/" + name;
        bool own_listen = std::find(extra.begin(), extra.end(), "--listen") != extra.end();
        std::vector<std::string> argv{MGW, "--state", state};
        if (!own_listen)
            argv.insert(argv.end(), {"--listen", listen});
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string why;
        ::mkdir((root.dir() + "/tmp").c_str(), 0755);
        if (!proc.start(argv, root.dir() + "/" + name + ".out", &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        return wait_for_path(own_listen ? state + "/mgw.ctl" : listen, 5000);
    }
    // One knob line into mgw.ctl.
    void knob(const std::string &line) const { ASSERT_TRUE(mgw_knob(state, line)); }
    std::string log() const { return read_file(state + "/mgw.log"); }
    // Stops it; whether it was still running and ended cleanly (no sanitizer report).
    bool stop_clean()
    {
        bool was_running = proc.running();
        proc.stop();
        return was_running && WIFEXITED(proc.status()) && WEXITSTATUS(proc.status()) == 0;
    }
};

// An opened channel as the reply gave it.
struct opened {
    uint32_t id;
    uint16_t rtp_port;
    uint16_t rtcp_port;
};

opened open_channel(const mg_link &link, uint32_t id, const std::string &remote = NO_END,
                    const std::string &fmt = "")
{
    std::string r = link.ask("\x03" + channel_bytes(id, remote, fmt));
    EXPECT_GE(r.size(), 34u) << r;
    EXPECT_EQ(r[0], 4);
    if (r.size() < 34)
        return {0, 0, 0};
    return {get_le32(r, 1), port_at(r, 1 + 13), port_at(r, 1 + 19)};
}

std::string set_channel(const mg_link &link, uint32_t id, const std::string &remote,
                        const std::string &fmt, uint8_t third = 3)
{
    return link.ask("\x05" + le32(id) + channel_bytes(id, remote, fmt, third));
}

std::string enable(const mg_link &link, uint32_t id, uint8_t flag)
{
    return link.ask("\x07" + le32(id) + std::string(1, static_cast<char>(flag)));
}

std::string close_channel(const mg_link &link, uint32_t id)
{
    return link.ask("\x09" + le32(id));
}

// The UI daemon's media socket, bound by the test.
struct mginfo_reader {
    int fd = -1;
    explicit mginfo_reader(const std::string &path)
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    ~mginfo_reader() { ::close(fd); }
    std::string next(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return "<none>";
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n < 0 ? "<none>" : std::string(buf, n);
    }
    // The next line that starts with `word`.
    std::string next_of(const std::string &word, int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            std::string l = next(50);
            if (l.compare(0, word.size(), word) == 0)
                return l;
        }
        return "<none>";
    }
};

// An "rtpstat" line read as the UI daemon reads it: from the ninth character
// a word, eight numbers and a hexadecimal address, lowest digits first byte.
struct rtpstat {
    std::string word;
    unsigned long v[8] = {};
    std::string address;
    unsigned loss() const { return v[2] == 0 ? 0 : unsigned((v[2] - v[3]) * 100 / v[2]); }
};

std::optional<rtpstat> parse_rtpstat(const std::string &line)
{
    if (line.size() < 9 || strncasecmp(line.c_str(), "rtpstat", 7) != 0)
        return std::nullopt;
    std::istringstream in(line.substr(8));
    rtpstat r;
    std::string hex;
    in >> r.word;
    for (auto &x : r.v)
        in >> x;
    in >> hex;
    if (!in || hex.size() > 8)
        return std::nullopt;
    unsigned long a = std::stoul(hex, nullptr, 16);
    r.address = std::to_string(a & 255) + "." + std::to_string(a >> 8 & 255) + "." +
                std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 24 & 255);
    return r;
}

// An RTP packet from the test: PCMU of a tone, or anything.
std::string rtp_packet(uint16_t seq, uint32_t ts, uint8_t pt, const std::string &payload)
{
    std::string p{'\x80', static_cast<char>(pt), static_cast<char>(seq >> 8),
                  static_cast<char>(seq)};
    for (int i = 3; i >= 0; --i)
        p.push_back(static_cast<char>(ts >> (8 * i)));
    p += std::string("\x12\x34\x56\x78", 4) + payload;
    return p;
}

class Mgw : public PhoneRootTest {
  protected:
    void SetUp() override { ASSERT_TRUE(gw_.start(root_, "mg0")); }
    void TearDown() override
    {
        EXPECT_TRUE(gw_.stop_clean()) << read_file(root_.dir() + "/mg0.out");
    }
    mgw_run gw_;
};

TEST_F(Mgw, DescriptionNamesOneAudioDeviceWithTheGivenCodecs)
{
    mgw_run three;
    ASSERT_TRUE(three.start(root_, "mg1", {"--codecs", "ulaw,alaw,g729"}));
    mg_link link(three.listen);
    std::string r = link.ask("\x01");
    ASSERT_EQ(r.size(), 1u + 35 + 34 + 3 * 51);
    EXPECT_EQ(r[0], 2);
    EXPECT_EQ(r.substr(1, 32), std::string("mgw") + std::string(29, '\0'));
    EXPECT_EQ(r[1 + 34], 1) << "one device";
    const std::size_t dev = 1 + 35;
    EXPECT_EQ(r[dev], 1) << "audio";
    EXPECT_EQ(r.substr(dev + 1, 32), std::string("audio") + std::string(27, '\0'));
    EXPECT_EQ(r[dev + 33], 3);
    std::string g729 = std::string("g729") + std::string(28, '\0') + "\x12" + le32(8192) +
                       std::string(1, '\0') + le32(8000) + le16(10) + le16(80) + le16(2) +
                       le16(10) + std::string(1, '\0');
    EXPECT_EQ(r.substr(dev + 34 + 2 * 51, 51), g729);
    std::string ulaw = std::string("ulaw") + std::string(28, '\0') + std::string(1, '\0') +
                       le32(65536) + std::string(1, '\0') + le32(8000) + le16(8) + le16(8) +
                       le16(20) + le16(1) + std::string(1, '\0');
    EXPECT_EQ(r.substr(dev + 34, 51), ulaw);
    EXPECT_EQ(r.substr(dev + 34 + 51, 4), "alaw");

    // Every connection answers it, the default two codecs here.
    mg_link other(gw_.listen);
    std::string d = other.ask("\x01");
    ASSERT_EQ(d.size(), 1u + 35 + 34 + 2 * 51);
    EXPECT_EQ(d[1 + 35 + 33], 2);
}

TEST_F(Mgw, UnknownCodecIsRefused)
{
    peer_process bad;
    std::string why;
    ASSERT_TRUE(bad.start({MGW, "--listen", root_.dir() + "/tmp/mgx", "--codecs", "ulaw,opus"},
                          root_.dir() + "/bad.out", &why));
    for (int i = 0; i < 50 && bad.running(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(bad.running());
    EXPECT_NE(read_file(root_.dir() + "/bad.out").find("unknown codec opus"), std::string::npos);
}

TEST_F(Mgw, EveryRequestIsAnsweredOneAbove)
{
    mg_link link(gw_.listen);
    // A session may start with its attributes: the phone's 11-byte example.
    link.send(std::string("\x0f\x05"
                          "crypt\x03"
                          "N2C"));
    EXPECT_EQ(link.reply(), std::string(1, 16));
    EXPECT_NE(gw_.log().find("\"name\":\"crypt\",\"value\":\"N2C\""), std::string::npos);

    std::string r = link.ask("\x03" + channel_bytes(7));
    ASSERT_EQ(r.size(), 34u);
    EXPECT_EQ(r[0], 4);
    EXPECT_EQ(get_le32(r, 1), 7u);
    EXPECT_EQ(r.substr(1 + 9, 4), endpoint("127.0.0.1", 0).substr(0, 4));
    uint16_t rtp = port_at(r, 1 + 13);
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(port_at(r, 1 + 19), rtp + 1);
    EXPECT_EQ(r.substr(1 + 21, 12), std::string(12, '\0')) << "no remote yet";

    // Set merges: the remote and format given; a later set without endpoints keeps them.
    std::string s = set_channel(link, 7, endpoint("127.0.0.1", 40000), fmt_bytes("ulaw", 0));
    ASSERT_EQ(s.size(), 1u + 4 + 84);
    EXPECT_EQ(s[0], 6);
    EXPECT_EQ(get_le32(s, 1), 7u);
    EXPECT_EQ(port_at(s, 5 + 13), rtp);
    EXPECT_EQ(s.substr(5 + 21, 6), endpoint("127.0.0.1", 40000));
    EXPECT_EQ(s.substr(5 + 33, 51), fmt_bytes("ulaw", 0));
    std::string kept = set_channel(link, 7, NO_END, fmt_bytes("rfc2833", 96, 0, 0, 0), 0);
    ASSERT_EQ(kept.size(), 1u + 4 + 84);
    EXPECT_EQ(kept.substr(5 + 21, 6), endpoint("127.0.0.1", 40000));
    EXPECT_EQ(kept.substr(5 + 33, 4), "ulaw") << "the event type is no audio format";
    EXPECT_NE(gw_.log().find("\"event_pt\":96"), std::string::npos);

    EXPECT_EQ(enable(link, 7, 1), std::string(1, 8));
    EXPECT_EQ(enable(link, 7, 0), std::string(1, 8));
    EXPECT_EQ(link.ask("\x0d\x06" + le32(7) + le16(2) + "\x65" + "1"), std::string(1, 14));
    EXPECT_EQ(close_channel(link, 7), std::string(1, 10));

    // Refusals: not one above, with a text after.
    struct {
        std::string request;
        const char *why;
    } refused[] = {
        {"\x09" + le32(7), "closed channel"},
        {"\x07" + le32(8) + "\x01", "no such channel"},
        {"\x05" + le32(8) + channel_bytes(8), "set of no such channel"},
        {"\x03" + channel_bytes(1).substr(0, 20), "short record"},
        {"\x03" + channel_bytes(1) + fmt_bytes("ulaw", 0).substr(0, 30), "format cut short"},
        {"\x0d\x06" + le32(7) + le16(2) + "\x65" + "1", "event on a closed channel"},
        {std::string("\x0f\x09") + "crypt", "attribute cut short"},
        {"\x0b", "opcode 11"},
    };
    for (const auto &c : refused) {
        std::string e = link.ask(c.request);
        ASSERT_FALSE(e.empty()) << c.why;
        EXPECT_EQ(static_cast<uint8_t>(e[0]), 255) << c.why;
        EXPECT_EQ(e.back(), '\0') << c.why;
    }
    // The connection still serves.
    EXPECT_EQ(link.ask("\x01")[0], 2);
}

TEST_F(Mgw, ChannelsOfASessionCloseOneByOneOrWithTheirConnection)
{
    mginfo_reader ui(root_.dir() + "/tmp/mginfo0");
    {
        mg_link link(gw_.listen);
        for (uint32_t id = 1; id <= 16; ++id)
            ASSERT_EQ(open_channel(link, id).id, id);
        std::string seventeenth = link.ask("\x03" + channel_bytes(17));
        EXPECT_EQ(static_cast<uint8_t>(seventeenth[0]), 255);
        EXPECT_EQ(static_cast<uint8_t>(link.ask("\x03" + channel_bytes(2))[0]), 255)
            << "an id already open";
        EXPECT_EQ(close_channel(link, 1), std::string(1, 10));
        EXPECT_EQ(ui.next_of("rtpstat", 1000).substr(0, 16), "rtpstat mgw 1 1 ");
        EXPECT_EQ(set_channel(link, 2, NO_END, "")[0], 6);
        EXPECT_EQ(set_channel(link, 3, NO_END, "")[0], 6);
        EXPECT_EQ(static_cast<uint8_t>(set_channel(link, 1, NO_END, "")[0]), 255);
    }
    // The other 15 end with their connection, each with its last statistics,
    // also to a reader that comes only after them all: more than its queue holds.
    for (int i = 0;
         i < 250 && gw_.log().find("\"ev\":\"disconnect\",\"conn\":1") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(gw_.log().find("\"ev\":\"disconnect\",\"conn\":1"), std::string::npos);
    int closed = 0;
    while (ui.next_of("rtpstat mgw 1 ", 1000) != "<none>")
        ++closed;
    EXPECT_EQ(closed, 15);
}

TEST_F(Mgw, KnobsShapeTheNextReply)
{
    mg_link link(gw_.listen);
    struct {
        const char *knob;
        std::string request;
        std::size_t len; // of the payload that comes
        int op;          // its first byte, -1 with none
    } cases[] = {
        {"error 3", "\x03" + channel_bytes(1), 20, 255},
        {"long-reply 300", "\x01", 300, 2},
        {"short-reply", "\x03" + channel_bytes(5), 1, 4},
        {"short-reply 0", "\x07" + le32(1) + "\x01", 0, -1},
        {"unterminated-error", "\x01", 601, 255},
        {"error 15", std::string("\x0f\x01x\x00", 4), 20, 255},
    };
    for (const auto &c : cases) {
        gw_.knob(c.knob);
        link.send(c.request);
        auto r = link.reply();
        ASSERT_TRUE(r) << c.knob;
        EXPECT_EQ(r->size(), c.len) << c.knob;
        if (c.op >= 0 && !r->empty()) {
            EXPECT_EQ(static_cast<uint8_t>((*r)[0]), c.op) << c.knob;
        }
        if (std::string(c.knob) == "unterminated-error") {
            EXPECT_EQ(r->find('\0'), std::string::npos);
        }
        // One-shot: the same request is answered as ever after it.
        if (std::string(c.knob).starts_with("error")) {
            EXPECT_EQ(link.ask(c.request)[0], c.request[0] + 1) << c.knob;
        }
    }
    EXPECT_EQ(close_channel(link, 5), std::string(1, 10)) << "the short reply's channel opened";

    // No local endpoints in the next channel reply only.
    gw_.knob("no-local-endpoint");
    std::string r = link.ask("\x03" + channel_bytes(2));
    ASSERT_EQ(r.size(), 34u);
    EXPECT_EQ(r.substr(1 + 9, 12), std::string(12, '\0'));
    EXPECT_NE(port_at(set_channel(link, 2, NO_END, ""), 5 + 13), 0);

    // A silent gateway answers nothing to that request, and the next as ever.
    gw_.knob("silent 7");
    link.send("\x07" + le32(2) + "\x01");
    EXPECT_FALSE(link.reply(500));
    EXPECT_EQ(enable(link, 2, 0), std::string(1, 8));

    // One byte of the length, and the end.
    gw_.knob("short-reply -1");
    link.send("\x01");
    EXPECT_EQ(read_some(link.fd, 2, 1000).size(), 1u);
    EXPECT_TRUE(link.ended());

    // The watchdog is the connection that never asks: only it ends.
    mg_link control(gw_.listen);
    mg_link watchdog(gw_.listen);
    EXPECT_EQ(control.ask("\x01")[0], 2);
    gw_.knob("close-watchdog");
    EXPECT_TRUE(watchdog.ended());
    EXPECT_FALSE(control.ended(300));
    gw_.knob("close-all");
    EXPECT_TRUE(control.ended());
    mg_link again(gw_.listen);
    EXPECT_EQ(again.ask("\x01")[0], 2) << "still listening";
    EXPECT_NE(gw_.log().find("\"ev\":\"knob\",\"line\":\"close-all\""), std::string::npos);
}

TEST_F(Mgw, BadFramesAreLoggedAndDropped)
{
    mg_link link(gw_.listen);
    link.send("");
    gw_.knob("frobnicate 3");
    std::string huge = "\x05" + le32(99) + std::string(3000, '\x03');
    link.send(huge);
    EXPECT_EQ(static_cast<uint8_t>(link.reply().value_or("?")[0]), 255);
    EXPECT_EQ(link.ask("\x01")[0], 2);
    std::string log = gw_.log();
    EXPECT_NE(log.find("\"why\":\"empty frame\""), std::string::npos);
    EXPECT_NE(log.find("\"ev\":\"bad knob\",\"line\":\"frobnicate 3\""), std::string::npos);
}

TEST_F(Mgw, TelephoneEventsGoOutAsRfc2833Packets)
{
    mg_link link(gw_.listen);
    udp_server peer;
    open_channel(link, 1, endpoint("127.0.0.1", static_cast<uint16_t>(peer.port)));
    // Not enabled: only the event's packets come.
    ASSERT_EQ(link.ask("\x0d\x06" + le32(1) + le16(2) + "\x65" + "5"), std::string(1, 14));
    const char *payloads[] = {"\x05\x0a\x00\xa0", "\x05\x0a\x01\x40", "\x05\x8a\x01\xe0",
                              "\x05\x8a\x01\xe0", "\x05\x8a\x01\xe0"};
    std::string first;
    for (int i = 0; i < 5; ++i) {
        std::string p = peer.receive(1000);
        ASSERT_EQ(p.size(), 16u) << i;
        EXPECT_EQ(static_cast<uint8_t>(p[1]), (i == 0 ? 0x80 : 0) | 101) << "marker on the first";
        EXPECT_EQ(p.substr(12), std::string(payloads[i], 4)) << i;
        if (i == 0)
            first = p;
        else {
            EXPECT_EQ(p.substr(4, 8), first.substr(4, 8)) << "one timestamp and source";
            EXPECT_EQ(uint16_t(port_at(p, 2) - port_at(first, 2)), i);
        }
    }
    EXPECT_EQ(peer.receive(300), "<none>");
    // Without a payload type of its own the programmed one; '#' is 11.
    set_channel(link, 1, NO_END, fmt_bytes("rfc2833", 98, 0, 0, 0), 0);
    ASSERT_EQ(link.ask("\x0d\x06" + le32(1) + le16(2) + std::string(1, '\0') + "#"),
              std::string(1, 14));
    std::string p = peer.receive(1000);
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(static_cast<uint8_t>(p[1]), 0x80 | 98);
    EXPECT_EQ(p.substr(12), std::string("\x0b\x0a\x00\xa0", 4));
    EXPECT_EQ(static_cast<uint8_t>(link.ask("\x0d\x06" + le32(1) + le16(2) + "\x65" + "x")[0]),
              255);
    // Other types are taken and not carried.
    EXPECT_EQ(link.ask("\x0d\x02" + le32(1) + le16(0)), std::string(1, 14));
}

TEST_F(Mgw, TcpAddressesAreServedToo)
{
    int port = free_port(SOCK_STREAM);
    mgw_run tcp;
    ASSERT_TRUE(tcp.start(root_, "mgt", {"--listen", "tcp:127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(wait_for_tcp("127.0.0.1", port, 5000));
    mg_link link(tcp.listen);
    ::close(link.fd);
    link.fd = test_tcp_connect("127.0.0.1", port);
    ASSERT_GE(link.fd, 0);
    EXPECT_EQ(link.ask("\x01")[0], 2);
    EXPECT_TRUE(tcp.stop_clean());
}

// A bare address is both the client's port and the watchdog's.
TEST_F(Mgw, BareAddressListensOnBothPhonePorts)
{
    REQUIRE_OWN_NETNS();
    peer_process bare;
    std::string why;
    ASSERT_TRUE(bare.start({MGW, "--listen", "127.0.0.1", "--state", root_.dir() + "/var/lib/b"},
                           root_.dir() + "/bare.out", &why));
    for (int port : {6221, 5060}) {
        ASSERT_TRUE(wait_for_tcp("127.0.0.1", port, 5000)) << port;
        mg_link link("");
        link.fd = test_tcp_connect("127.0.0.1", port);
        EXPECT_EQ(link.ask("\x01")[0], 2) << port;
    }
}

// A channel's counts: 100 packets with every tenth missing read as 10 % loss.
TEST_F(Mgw, StatisticsReadAsTheUiDaemonReadsThem)
{
    mginfo_reader ui(root_.dir() + "/tmp/mginfo0");
    mg_link link(gw_.listen);
    udp_server peer;
    opened ch = open_channel(link, 1, endpoint("127.0.0.1", static_cast<uint16_t>(peer.port)),
                             fmt_bytes("ulaw", 0));
    ASSERT_EQ(enable(link, 1, 1), std::string(1, 8));
    EXPECT_EQ(ui.next(1000), "start\n");
    for (uint16_t seq = 0; seq < 100; ++seq) {
        if (seq % 10 == 3)
            continue;
        peer.send_to(ch.rtp_port, rtp_packet(seq, seq * 160u, 0, std::string(160, '\xff')));
        if (seq % 20 == 0)
            std::this_thread::sleep_for(5ms);
    }
    // The first report of the interval comes within 5 s of the open.
    std::string line = ui.next_of("rtpstat", 6000);
    auto r = parse_rtpstat(line);
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(r->word, "mgw");
    EXPECT_EQ(r->v[0], 1u) << "session";
    EXPECT_EQ(r->v[1], 1u) << "channel";
    EXPECT_EQ(r->v[2], 100u);
    EXPECT_EQ(r->v[3], 90u);
    EXPECT_EQ(r->loss(), 10u);
    EXPECT_GT(r->v[5], 150u) << "about 250 sent in 5 s";
    EXPECT_EQ(r->v[6], 10u) << "lost";
    EXPECT_EQ(r->v[7], 90u * 160) << "octets";
    EXPECT_EQ(r->address, "127.0.0.1");
    EXPECT_NE(ui.next(100), "start\n") << "once";

    // The address's first byte in the lowest digits.
    set_channel(link, 1, endpoint("192.168.1.10", 4000), "");
    close_channel(link, 1);
    line = ui.next_of("rtpstat", 1000);
    r = parse_rtpstat(line);
    ASSERT_TRUE(r) << line;
    EXPECT_NE(line.find(" 0A01A8C0"), std::string::npos) << line;
    EXPECT_EQ(r->address, "192.168.1.10");
    EXPECT_EQ(r->v[2], 0u) << "nothing came since the last report";
}

// The tone goes out as PCMU to SIPp's echo, and what comes back is recorded.
TEST_F(Mgw, PcmuToAnEchoRecordsItsOwnTone)
{
    REQUIRE_PROGRAM(sipp, "sipp");
    REQUIRE_OWN_NETNS();
    mgw_run gw;
    ASSERT_TRUE(gw.start(root_, "mge", {"--tone", "1000"}));
    peer_process echo;
    std::string why;
    ASSERT_TRUE(start_rtp_echo(&echo, sipp, root_.dir() + "/sipp.out", 6000, &why)) << why;
    mg_link link(gw.listen);
    open_channel(link, 1, endpoint("127.0.0.1", 6000), fmt_bytes("ulaw", 0));
    ASSERT_EQ(enable(link, 1, 1), std::string(1, 8));
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(close_channel(link, 1), std::string(1, 10));
    echo.stop(200);
    auto s = wav_samples(gw.state + "/rec-1-1.wav");
    EXPECT_GT(s.size(), 8000u);
    auto sound = heard(s);
    EXPECT_GT(tone_share(sound, 1000), 0.8);
    EXPECT_LT(tone_share(sound, 440), 0.05);
    EXPECT_LT(silent_share(sound), 0.05) << "no gaps in the middle";
}

// Two gateways wired to each other: each records the other's tone, PCMA
// one way and PCMU the other, packets of 20 and 30 ms.
TEST_F(Mgw, LoopedChannelsRecordEachOthersTone)
{
    mgw_run a, b;
    ASSERT_TRUE(a.start(root_, "mga", {"--tone", "440", "--rtp-ports", "21000-21099"}));
    ASSERT_TRUE(b.start(root_, "mgb", {"--tone", "1000", "--rtp-ports", "21100-21199"}));
    mg_link la(a.listen), lb(b.listen);
    opened ca = open_channel(la, 1);
    opened cb = open_channel(lb, 1);
    set_channel(la, 1, endpoint("127.0.0.1", cb.rtp_port), fmt_bytes("alaw", 8));
    set_channel(lb, 1, endpoint("127.0.0.1", ca.rtp_port), fmt_bytes("ulaw", 0, 30));
    ASSERT_EQ(enable(la, 1, 1), std::string(1, 8));
    ASSERT_EQ(enable(lb, 1, 1), std::string(1, 8));
    std::this_thread::sleep_for(1500ms);
    close_channel(la, 1);
    close_channel(lb, 1);
    // A's channel hears B's (PCMU) and B's hears A's (PCMA), each decoded by its own format.
    auto at_a = heard(wav_samples(a.state + "/rec-1-1.wav"));
    auto at_b = heard(wav_samples(b.state + "/rec-1-1.wav"));
    EXPECT_GT(tone_share(at_a, 1000), 0.8);
    EXPECT_LT(tone_share(at_a, 440), 0.05);
    EXPECT_GT(tone_share(at_b, 440), 0.8);
    EXPECT_LT(tone_share(at_b, 1000), 0.05);
}

// A WAV to play: 0.3 s of 700 Hz, 8 kHz 16-bit mono.
void write_tone_wav(const std::string &path, double hz)
{
    std::string data;
    for (int i = 0; i < 2400; ++i)
        data += le16(
            static_cast<uint16_t>(static_cast<int16_t>(9000 * std::sin(2 * M_PI * hz * i / 8000))));
    std::string f = "RIFF" + le32(36 + data.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                    le32(8000) + le32(16000) + le16(2) + le16(16) + "data" + le32(data.size()) +
                    data;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    ::close(fd);
}

TEST_F(Mgw, PlayedWavIsWhatTheOtherSideRecords)
{
    std::string wav = root_.dir() + "/play.wav";
    write_tone_wav(wav, 700);
    mgw_run player;
    ASSERT_TRUE(player.start(root_, "mgw", {"--play", wav, "--rtp-ports", "23000-23099"}));
    mg_link from(player.listen), to(gw_.listen);
    opened rec = open_channel(to, 1, NO_END, fmt_bytes("ulaw", 0));
    open_channel(from, 1, endpoint("127.0.0.1", rec.rtp_port), fmt_bytes("ulaw", 0));
    ASSERT_EQ(enable(to, 1, 1), std::string(1, 8));
    ASSERT_EQ(enable(from, 1, 1), std::string(1, 8));
    std::this_thread::sleep_for(1000ms);
    close_channel(from, 1);
    close_channel(to, 1);
    auto got = heard(wav_samples(gw_.state + "/rec-1-1.wav"));
    EXPECT_GT(tone_share(got, 700), 0.8) << "the file, looped";
    EXPECT_LT(tone_share(got, 1000), 0.05) << "not the tone";
    EXPECT_TRUE(player.stop_clean());
}

// A conference: two calls of the phone enabled 2 on one gateway, each far
// end a gateway of its own; each far end hears the phone and the other.
TEST_F(Mgw, ConferenceMixesTheOtherPartyIn)
{
    mgw_run phone, far1, far2;
    ASSERT_TRUE(phone.start(root_, "mgp", {"--tone", "1000", "--rtp-ports", "22000-22099"}));
    ASSERT_TRUE(far1.start(root_, "mg1", {"--tone", "440", "--rtp-ports", "22100-22199"}));
    ASSERT_TRUE(far2.start(root_, "mg2", {"--tone", "1700", "--rtp-ports", "22200-22299"}));
    mg_link call1(phone.listen), call2(phone.listen), l1(far1.listen), l2(far2.listen);
    opened p1 = open_channel(call1, 1), p2 = open_channel(call2, 1);
    opened f1 = open_channel(l1, 1), f2 = open_channel(l2, 1);
    set_channel(call1, 1, endpoint("127.0.0.1", f1.rtp_port), fmt_bytes("ulaw", 0));
    set_channel(call2, 1, endpoint("127.0.0.1", f2.rtp_port), fmt_bytes("ulaw", 0));
    set_channel(l1, 1, endpoint("127.0.0.1", p1.rtp_port), fmt_bytes("ulaw", 0));
    set_channel(l2, 1, endpoint("127.0.0.1", p2.rtp_port), fmt_bytes("ulaw", 0));
    for (const mg_link *l : {&call1, &call2})
        ASSERT_EQ(enable(*l, 1, 2), std::string(1, 8));
    for (const mg_link *l : {&l1, &l2})
        ASSERT_EQ(enable(*l, 1, 1), std::string(1, 8));
    // A far end that falls silent for a moment (a busy host) and then sends
    // what it owes: the mix plays it late, with no gap to shift the tone.
    std::this_thread::sleep_for(1000ms);
    ::kill(far1.proc.pid(), SIGSTOP);
    std::this_thread::sleep_for(50ms);
    ::kill(far1.proc.pid(), SIGCONT);
    std::this_thread::sleep_for(1000ms);
    for (const mg_link *l : {&call1, &call2, &l1, &l2})
        close_channel(*l, 1);
    auto at1 = heard(wav_samples(far1.state + "/rec-1-1.wav"));
    auto at2 = heard(wav_samples(far2.state + "/rec-1-1.wav"));
    EXPECT_GT(tone_share(at1, 1000), 0.2);
    EXPECT_GT(tone_share(at1, 1700), 0.2);
    EXPECT_LT(tone_share(at1, 440), 0.05) << "not its own voice";
    EXPECT_GT(tone_share(at2, 1000), 0.2);
    EXPECT_GT(tone_share(at2, 440), 0.2);
    EXPECT_LT(tone_share(at2, 1700), 0.05);
    // Heard throughout, past the start-up (the enables, the play-out delay) and
    // before the closes: every 20 ms holds the first far end.
    auto all2 = wav_samples(far2.state + "/rec-1-1.wav");
    ASSERT_GT(all2.size(), 12000u);
    for (std::size_t at = 4000; at + 160 <= all2.size() - 2400; at += 80) {
        std::vector<int16_t> w(all2.begin() + at, all2.begin() + at + 160);
        ASSERT_GT(tone_share(w, 440), 0.2)
            << "a gap at " << at / 8 << " ms; ran dry "
            << mgw_log_lines(phone.state, "\"mix ran dry\"").size() << " times";
    }
    // The phone's own recordings hold each far end alone.
    EXPECT_GT(tone_share(heard(wav_samples(phone.state + "/rec-1-1.wav")), 440), 0.8);
    EXPECT_GT(tone_share(heard(wav_samples(phone.state + "/rec-2-1.wav")), 1700), 0.8);
}

// What stops arriving leaves silence in the recording, not a shorter file.
TEST_F(Mgw, GapsInWhatArrivesRecordAsSilence)
{
    mg_link link(gw_.listen);
    udp_server peer;
    opened ch = open_channel(link, 1, NO_END, fmt_bytes("ulaw", 0));
    ASSERT_EQ(enable(link, 1, 1), std::string(1, 8));
    // 0.2 s of sound, 0.4 s of nothing (timestamps skip it too), 0.2 s of sound.
    std::string loud(160, '\x80'); // PCMU near full scale
    uint16_t seq = 0;
    for (int i = 0; i < 10; ++i, ++seq) {
        peer.send_to(ch.rtp_port, rtp_packet(seq, seq * 160u, 0, loud));
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(400ms);
    for (int i = 0; i < 10; ++i, ++seq)
        peer.send_to(ch.rtp_port, rtp_packet(seq, (seq + 20) * 160u, 0, loud));
    std::this_thread::sleep_for(100ms);
    close_channel(link, 1);
    auto s = heard(wav_samples(gw_.state + "/rec-1-1.wav"));
    double silent = silent_share(s);
    EXPECT_GT(silent, 0.4) << "the 0.4 s between";
    EXPECT_LT(silent, 0.8);
}

} // namespace
