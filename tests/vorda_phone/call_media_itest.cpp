// A call's gateway channel as mgw sees it: the session, the channel records
// programmed from the SDPs (decoded from the requests in mgw.log), the cipher
// attributes, enabling, conferencing and closing.
#include "vorda/phone/call_media.h"

#include "tests/support/capture.h"
#include "tests/support/peer.h"
#include "tests/vorda_phone/line_mg_fixture.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/sdp_remote.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string mgw_bin = std::string(PHONE_BUILD_DIR) + "/bin/mgw";

// The value of `"key":` in one mgw.log line: a string's text or a number's digits.
std::string member(const std::string &line, const std::string &key)
{
    std::string at = "\"" + key + "\":";
    std::size_t p = line.find(at);
    if (p == std::string::npos)
        return {};
    p += at.size();
    if (p < line.size() && line[p] == '"') {
        std::size_t end = line.find('"', p + 1);
        return line.substr(p + 1, end - p - 1);
    }
    std::size_t end = line.find_first_of(",}", p);
    return line.substr(p, end - p);
}

std::vector<uint8_t> unhex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string endpoint(const std::optional<sockaddr_in> &ep)
{
    if (!ep)
        return "-";
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ep->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(ep->sin_port));
}

sdp_message_t *parsed_sdp(const std::string &text)
{
    sdp_message_t *s = nullptr;
    sdp_message_init(&s);
    if (vorda::sip::sdp_remote_parse(s, text.c_str()) != 0) {
        sdp_message_free(s);
        ADD_FAILURE() << "bad SDP in the test: " << text;
        return nullptr;
    }
    return s;
}

// An audio SDP from `host` whose audio m-line is `m` with attribute lines `attrs`.
std::string audio_sdp(const std::string &host, const std::string &m, const std::string &attrs = "")
{
    return "v=0\r\no=- 1 1 IN IP4 " + host + "\r\ns=-\r\nc=IN IP4 " + host + "\r\nt=0 0\r\n" + m +
           "\r\n" + attrs;
}

class CallMediaTest : public LineMgFixture {
  protected:
    peer_process mgw_;
    std::string state_ = root_.dir() + "/var/lib/mgw";
    phone p_{};
    call *c_ = nullptr;

    void SetUp() override
    {
        if (::access(mgw_bin.c_str(), X_OK) != 0)
            GTEST_SKIP() << "mgw is not built";
        LineMgFixture::SetUp();
        resolver_init(&a_.resolv, &a_);
        p_.name = "phone";
        p_.parent = &a_;
        p_.server_addr.sin_family = AF_INET;
        p_.server_addr.sin_addr.s_addr = inet_addr("127.0.0.9");
        p_.server_addr.sin_port = htons(5060);
    }
    void TearDown() override
    {
        if (c_) {
            c_->local_sdp = nullptr; // owned by the test's sdp_ holders
            c_->remote_sdp = nullptr;
            call_destroy(c_);
        }
        for (sdp_message_t *s : sdps_)
            sdp_message_free(s);
        LineMgFixture::TearDown();
        resolver_destroy(&a_.resolv);
        mgw_.stop();
    }
    void start_mgw(const std::string &codecs = "ulaw,alaw,g729,gsm")
    {
        std::string why;
        ASSERT_TRUE(
            mgw_.start({mgw_bin, "--listen", gw_path_, "--state", state_, "--codecs", codecs},
                       root_.dir() + "/mgw.out", &why))
            << why;
        ASSERT_TRUE(wait_for_path(state_ + "/mgw.ctl", 5000));
        ASSERT_TRUE(wait_for_path(gw_path_, 5000));
        ASSERT_EQ(line_connect_mg_timer(&l_), 0) << read_file(root_.dir() + "/mgw.out");
    }
    // A call of the line with an open session and channel.
    void open_call()
    {
        c_ = new_call(-1);
        ASSERT_EQ(phone_open_media(&p_, c_), 0);
    }
    // One line to mgw.ctl; mgw reads it before the next request.
    void knob_line(const std::string &line)
    {
        int fd = ::open((state_ + "/mgw.ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string text = line + "\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
        usleep(100 * 1000);
    }
    sdp_message_t *keep(sdp_message_t *s)
    {
        sdps_.push_back(s);
        return s;
    }
    std::vector<std::string> log_lines(const std::string &what)
    {
        std::vector<std::string> out;
        std::istringstream in(read_file(state_ + "/mgw.log"));
        for (std::string line; std::getline(in, line);)
            if (line.find(what) != std::string::npos)
                out.push_back(line);
        return out;
    }
    // The channel records of the requests with opcode `op` that reached mgw,
    // as the phone encoded them.
    std::vector<channel_info> sent(int op)
    {
        std::vector<channel_info> out;
        for (const std::string &line : log_lines("\"dir\":\"request\"")) {
            if (member(line, "op") != std::to_string(op))
                continue;
            std::vector<uint8_t> b = unhex(member(line, "bytes"));
            int skip = op == MG_SET_CHANNEL_INFO ? 5 : 1; // opcode, channel id
            channel_info ci{};
            if (b.size() > std::size_t(skip) &&
                decode_channel_info(b.data() + skip, int(b.size()) - skip, &ci) > 0)
                out.push_back(ci);
        }
        return out;
    }
    std::vector<std::string> enable_flags()
    {
        std::vector<std::string> out;
        for (const std::string &line : log_lines("\"ev\":\"channel enabled\""))
            out.push_back(member(line, "flag"));
        return out;
    }
    std::vector<std::string> attrs()
    {
        std::vector<std::string> out;
        for (const std::string &line : log_lines("\"ev\":\"session attr\""))
            out.push_back(member(line, "name") + "=" + member(line, "value"));
        return out;
    }

  private:
    std::vector<sdp_message_t *> sdps_;
};

TEST_F(CallMediaTest, OpenEnableConferenceDisableClose)
{
    start_mgw();
    open_call();
    EXPECT_EQ(c_->session, 0);
    EXPECT_EQ(c_->channel, 1);
    auto opened = sent(MG_OPEN_CHANNEL);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].id, 1);
    EXPECT_EQ(opened[0].second, 1);
    EXPECT_EQ(opened[0].kind, 3);
    EXPECT_FALSE(opened[0].local_rtp);
    EXPECT_FALSE(opened[0].remote_rtp);
    EXPECT_EQ(endpoint(opened[0].remote_rtcp), "127.0.0.9:5060") << "the server's address";
    EXPECT_FALSE(opened[0].fmt);
    ASSERT_NE(mg_get_channel_info(l_.mgcli, c_->session, 1), nullptr);

    EXPECT_EQ(phone_enable_media(&p_, c_), 0);
    EXPECT_EQ(phone_enable_media_conf(&p_, c_), 0);
    EXPECT_EQ(phone_disable_media(&p_, c_), 0);
    EXPECT_EQ(enable_flags(), (std::vector<std::string>{"1", "0", "2", "0"}));

    EXPECT_EQ(phone_close_channel(&p_, c_), 0);
    EXPECT_EQ(mg_get_channel_info(l_.mgcli, c_->session, 1), nullptr);
    EXPECT_EQ(phone_close_channel(&p_, c_), -1) << "already closed";
    EXPECT_EQ(phone_close_media(&p_, c_), 0);
    EXPECT_EQ(c_->session, -1);
    EXPECT_EQ(l_.mgcli->sessions[0], nullptr);
    EXPECT_EQ(phone_enable_media(&p_, c_), -1) << "no session";
    EXPECT_EQ(phone_disable_media(&p_, c_), -1);
}

TEST_F(CallMediaTest, RefusalsOfTheGatewayAndMissingPieces)
{
    start_mgw();
    fd_capture err;
    EXPECT_EQ(phone_open_media(&p_, nullptr), -1);
    EXPECT_EQ(phone_enable_media(&p_, nullptr), -1);
    EXPECT_EQ(phone_disable_media(&p_, nullptr), -1);
    EXPECT_EQ(phone_enable_media_conf(&p_, nullptr), -1);
    EXPECT_EQ(phone_close_channel(&p_, nullptr), -1);
    EXPECT_EQ(phone_close_media(&p_, nullptr), -1);

    c_ = new_call(-1);
    knob_line("error 3");
    EXPECT_EQ(phone_open_media(&p_, c_), -1);
    EXPECT_NE(err.text().find("open channel error!"), std::string::npos);
    EXPECT_EQ(c_->session, 0) << "the session stays for the caller to close";
    EXPECT_EQ(phone_close_media(&p_, c_), 0);

    ASSERT_EQ(phone_open_media(&p_, c_), 0);
    knob_line("error 7");
    EXPECT_EQ(phone_enable_media_conf(&p_, c_), -1);
    EXPECT_NE(err.text().find("disable media error!"), std::string::npos);
    EXPECT_EQ(enable_flags(), std::vector<std::string>{}) << "no conference after a failed disable";

    mgcli *client = l_.mgcli;
    l_.mgcli = nullptr;
    call other{};
    call_init(&other, &l_);
    EXPECT_EQ(phone_open_media(&p_, &other), -1) << "a line without client";
    l_.mgcli = client;
    call_destroy(&other);
}

TEST_F(CallMediaTest, CipherAttributesOfEachOption)
{
    start_mgw();
    sdp_message_t *acrypt =
        keep(parsed_sdp(audio_sdp("127.0.0.1", "m=audio 7000 RTP/AVP 0", "k=X-ACrypt\r\n")));
    sdp_message_t *other =
        keep(parsed_sdp(audio_sdp("127.0.0.1", "m=audio 7000 RTP/AVP 0", "k=clear:abc\r\n")));
    sdp_message_t *none = keep(parsed_sdp(audio_sdp("127.0.0.1", "m=audio 7000 RTP/AVP 0")));
    struct {
        int *option;
        sdp_message_t *remote;
        std::vector<std::string> want;
    } cases[] = {
        {&gi_fast_crypt, acrypt, {"crypt=X-ACrypt"}},
        {&gi_fast_crypt, other, {"crypt="}},
        {&gi_fast_crypt, none, {}},
        {&gi_fast_crypt, nullptr, {}},
        {&gi_vos_crypt, nullptr, {"callReferenceValue=201", "crypt=VOS2000"}},
        {&gi_n2c_crypt, nullptr, {"crypt=N2C"}},
        {nullptr, nullptr, {}},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(n);
        options_set_defaults();
        if (k.option)
            *k.option = 1;
        call c{};
        call_init(&c, &l_);
        c.remote_sdp = k.remote;
        c.vos_key = 201;
        std::size_t before = attrs().size();
        ASSERT_EQ(phone_open_media(&p_, &c), 0);
        std::vector<std::string> got = attrs();
        got.erase(got.begin(), got.begin() + before);
        EXPECT_EQ(got, k.want);
        phone_close_media(&p_, &c);
        c.remote_sdp = nullptr;
        call_destroy(&c);
        ++n;
    }
}

} // namespace
