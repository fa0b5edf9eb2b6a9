// A call's gateway channel as mgw sees it: the session, the channel records
// programmed from the SDPs (decoded from the requests in mgw.log), the cipher
// attributes, enabling, conferencing and closing.
#include "vorda/phone/call_media.h"

#include "tests/support/capture.h"
#include "tests/support/mgw_ctl.h"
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

// SetUp skips the tests when this path is not an executable file, so a build without mgw reports
// skips and not failures.
const std::string mgw_bin = std::string(PHONE_BUILD_DIR) + "/bin/mgw";

// The value of `"key":` in one mgw.log line: a string's text or a number's digits.
std::string member(const std::string &line, const std::string &key)
{
    // The quotes and the colon are part of the search, so "op" does not match inside a longer key.
    // A space between key and colon would defeat it.
    std::string at = "\"" + key + "\":";
    std::size_t p = line.find(at);
    // An absent key and an empty string value both come back as an empty string.
    if (p == std::string::npos)
        return {};
    p += at.size();
    if (p < line.size() && line[p] == '"') {
        // The text ends at the next quote and escapes are not undone, which is enough for the hex,
        // names and flags read here.
        std::size_t end = line.find('"', p + 1);
        return line.substr(p + 1, end - p - 1);
    }
    // A number runs to the comma or closing brace after it, so `"op":5,` gives "5".
    std::size_t end = line.find_first_of(",}", p);
    return line.substr(p, end - p);
}

// Turns pairs of hex digits into bytes. An odd last digit is dropped: "0a1" gives the single byte
// 0x0a. A pair that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes an address as ip:port, with the port turned to host order, and an absent one as "-". The
// expected texts in the tables rely on that dash.
std::string endpoint(const std::optional<sockaddr_in> &ep)
{
    if (!ep)
        return "-";
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ep->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(ep->sin_port));
}

// The caller owns the result and normally hands it straight to keep(). A text that does not parse
// marks the test as failed but does not stop it, and nullptr is returned.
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
    // `m` comes without its line end, which is added here, while `attrs` must carry a CRLF after
    // every attribute line. The host serves as both origin and session-level connection address.
    return "v=0\r\no=- 1 1 IN IP4 " + host + "\r\ns=-\r\nc=IN IP4 " + host + "\r\nt=0 0\r\n" + m +
           "\r\n" + attrs;
}

// Joins the line fixture to a real mgw process. A test starts mgw, opens a call's channel, runs
// the phone functions, and then reads back from mgw's log what arrived. The log grows over the
// whole test, so tests that loop note a count first and look only at what came after it.
class CallMediaTest : public LineMgFixture {
  protected:
    peer_process mgw_;
    // root_ belongs to the base class and is therefore already built when this initializer runs.
    // mgw keeps its control file here, and the log helpers read from the same directory.
    std::string state_ = root_.dir() + "/var/lib/mgw";
    phone p_{};
    // The call that TearDown destroys. A test that destroys it itself must set this back to
    // nullptr, or it would be destroyed twice.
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
        // An address unlike those in the SDPs, so that it can be recognised when it turns up as
        // the remote RTCP address of a freshly opened channel.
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
        // Runs after the call has let go of its pointers. Every message handed to keep() is freed
        // once here, so a test must neither free one nor keep it twice.
        for (sdp_message_t *s : sdps_)
            sdp_message_free(s);
        LineMgFixture::TearDown();
        resolver_destroy(&a_.resolv);
        mgw_.stop();
    }
    // The codec list is what mgw is told to support, and the expected codecs depend on it. A
    // failed ASSERT here leaves only this helper; the test body itself goes on.
    void start_mgw(const std::string &codecs = "ulaw,alaw,g729,gsm")
    {
        std::string why;
        ASSERT_TRUE(
            mgw_.start({mgw_bin, "--listen", gw_path_, "--state", state_, "--codecs", codecs},
                       root_.dir() + "/mgw.out", &why))
            << why;
        // Both the control file and the gateway socket must exist before the line connects, since
        // mgw needs a moment after its start to create them.
        ASSERT_TRUE(wait_for_path(state_ + "/mgw.ctl", 5000));
        ASSERT_TRUE(wait_for_path(gw_path_, 5000));
        ASSERT_EQ(line_connect_mg_timer(&l_), 0) << read_file(root_.dir() + "/mgw.out");
    }
    // A call of the line with an open session and channel.
    void open_call()
    {
        // The call is stored before the channel is opened, so TearDown cleans it up even when the
        // opening fails.
        c_ = new_call(-1);
        ASSERT_EQ(phone_open_media(&p_, c_), 0);
    }
    // One line to mgw.ctl; mgw reads it before the next request.
    void knob_line(const std::string &line)
    {
        ASSERT_TRUE(mgw_knob(state_, line));
        // A fixed pause and not a handshake: mgw has 100 ms to pick up the line.
        usleep(100 * 1000);
    }
    // Takes ownership until TearDown and returns the same pointer, so it can wrap parsed_sdp() in
    // an assignment. One message may thus serve several calls.
    sdp_message_t *keep(sdp_message_t *s)
    {
        sdps_.push_back(s);
        return s;
    }
    std::vector<std::string> log_lines(const std::string &what)
    {
        return mgw_log_lines(state_, what);
    }
    // The channel records of the requests with opcode `op` that reached mgw,
    // as the phone encoded them.
    std::vector<channel_info> sent(int op)
    {
        // The result covers all matching requests since mgw started, in log order. A record that
        // cannot be decoded is left out silently and shows up only as a count that is too small.
        std::vector<channel_info> out;
        for (const std::string &line : log_lines("\"dir\":\"request\"")) {
            // member() returns the digits as text, so the opcode is compared as text too.
            if (member(line, "op") != std::to_string(op))
                continue;
            std::vector<uint8_t> b = unhex(member(line, "bytes"));
            // Setting a channel puts five bytes before the record, one of opcode and four of
            // channel id; opening one puts only the opcode there.
            int skip = op == MG_SET_CHANNEL_INFO ? 5 : 1; // opcode, channel id
            channel_info ci{};
            if (b.size() > std::size_t(skip) &&
                decode_channel_info(b.data() + skip, int(b.size()) - skip, &ci) > 0)
                out.push_back(ci);
        }
        return out;
    }
    // The flags as texts in the order mgw logged them: "1" for enabled, "2" for conference, "0"
    // for disabled.
    std::vector<std::string> enable_flags()
    {
        std::vector<std::string> out;
        for (const std::string &line : log_lines("\"ev\":\"channel enabled\""))
            out.push_back(member(line, "flag"));
        return out;
    }
    // An attribute sent with an empty value appears as "crypt=", which differs from one that was
    // not sent at all.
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

// Takes one channel through its whole life. The order matters: the later checks depend on the
// channel, and then the session, already being closed.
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
    // No SDP is known at opening, so the record has no RTP endpoints and no format. Only the
    // remote RTCP address is filled, from p_.server_addr.
    EXPECT_FALSE(opened[0].local_rtp);
    EXPECT_FALSE(opened[0].remote_rtp);
    EXPECT_EQ(endpoint(opened[0].remote_rtcp), "127.0.0.9:5060") << "the server's address";
    EXPECT_FALSE(opened[0].fmt);
    // The client keeps its own table of channels besides the one in mgw. The entry must exist now
    // and be gone after the close below.
    ASSERT_NE(mg_get_channel_info(l_.mgcli, c_->session, 1), nullptr);

    EXPECT_EQ(phone_enable_media(&p_, c_), 0);
    EXPECT_EQ(phone_enable_media_conf(&p_, c_), 0);
    EXPECT_EQ(phone_disable_media(&p_, c_), 0);
    // Four flags from three calls: enabling gives "1", the conference first disables with "0" and
    // then enables with "2", and the last call gives "0".
    EXPECT_EQ(enable_flags(), (std::vector<std::string>{"1", "0", "2", "0"}));

    EXPECT_EQ(phone_close_channel(&p_, c_), 0);
    EXPECT_EQ(mg_get_channel_info(l_.mgcli, c_->session, 1), nullptr);
    EXPECT_EQ(phone_close_channel(&p_, c_), -1) << "already closed";
    // Closing the media must still succeed when its channel is already closed. It resets the
    // call's session to -1 and empties the client's slot.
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
    // A null call must be refused with -1 by all six functions, without a crash.
    EXPECT_EQ(phone_open_media(&p_, nullptr), -1);
    EXPECT_EQ(phone_enable_media(&p_, nullptr), -1);
    EXPECT_EQ(phone_disable_media(&p_, nullptr), -1);
    EXPECT_EQ(phone_enable_media_conf(&p_, nullptr), -1);
    EXPECT_EQ(phone_close_channel(&p_, nullptr), -1);
    EXPECT_EQ(phone_close_media(&p_, nullptr), -1);

    c_ = new_call(-1);
    // With this knob the session opens but the channel is refused, so phone_open_media fails
    // halfway and leaves session 0 on the call. The open further down succeeds without another
    // knob line, so the refusal does not last.
    knob_line("error 3");
    EXPECT_EQ(phone_open_media(&p_, c_), -1);
    EXPECT_NE(err.text().find("open channel error!"), std::string::npos);
    EXPECT_EQ(c_->session, 0) << "the session stays for the caller to close";
    EXPECT_EQ(phone_close_media(&p_, c_), 0);

    ASSERT_EQ(phone_open_media(&p_, c_), 0);
    knob_line("error 7");
    EXPECT_EQ(phone_enable_media_conf(&p_, c_), -1);
    // The conference call reports a disable error because disabling is its first step. It must
    // stop there, so mgw logs no flag at all.
    EXPECT_NE(err.text().find("disable media error!"), std::string::npos);
    EXPECT_EQ(enable_flags(), std::vector<std::string>{}) << "no conference after a failed disable";

    // The client is taken off the line only for this check and put back before `other` is
    // destroyed, so that TearDown finds the line as it was.
    mgcli *client = l_.mgcli;
    l_.mgcli = nullptr;
    call other{};
    call_init(&other, &l_);
    EXPECT_EQ(phone_open_media(&p_, &other), -1) << "a line without client";
    l_.mgcli = client;
    call_destroy(&other);
}

// Each case opens a call with at most one cipher option on and compares the session attributes
// that this opening alone added.
TEST_F(CallMediaTest, CipherAttributesOfEachOption)
{
    start_mgw();
    sdp_message_t *acrypt =
        keep(parsed_sdp(audio_sdp("127.0.0.1", "m=audio 7000 RTP/AVP 0", "k=X-ACrypt\r\n")));
    sdp_message_t *other =
        keep(parsed_sdp(audio_sdp("127.0.0.1", "m=audio 7000 RTP/AVP 0", "k=clear:abc\r\n")));
    sdp_message_t *none = keep(parsed_sdp(audio_sdp("127.0.0.1", "m=audio 7000 RTP/AVP 0")));
    struct {
        // Points at the global option to switch on; nullptr leaves them all at their defaults.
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
        // The options are globals, so without this reset the option of one case would still be on
        // in the next.
        options_set_defaults();
        if (k.option)
            *k.option = 1;
        call c{};
        call_init(&c, &l_);
        c.remote_sdp = k.remote;
        // The source of the 201 expected in callReferenceValue.
        c.vos_key = 201;
        std::size_t before = attrs().size();
        ASSERT_EQ(phone_open_media(&p_, &c), 0);
        std::vector<std::string> got = attrs();
        // Drops what earlier cases logged. If two attributes were there before and one was added,
        // only the third remains.
        got.erase(got.begin(), got.begin() + before);
        EXPECT_EQ(got, k.want);
        phone_close_media(&p_, &c);
        // The remote SDPs are shared between cases and freed by TearDown, so the call must let go
        // of them before it is destroyed.
        c.remote_sdp = nullptr;
        call_destroy(&c);
        ++n;
    }
}

// What the channel record carries, as one text, for the table below.
std::string shown(const channel_info &ci)
{
    // Missing endpoints print as "-", and a record without a format ends after the endpoints, so
    // one string comparison covers absent fields too.
    std::string t = "kind " + std::to_string(ci.kind) + " local " + endpoint(ci.local_rtp) + "/" +
                    endpoint(ci.local_rtcp) + " remote " + endpoint(ci.remote_rtp) + "/" +
                    endpoint(ci.remote_rtcp);
    if (ci.fmt)
        t += " " + ci.fmt->name + " pt " + std::to_string(ci.fmt->payload_type) + " rate " +
             std::to_string(ci.fmt->clock_rate) + " bytes " + std::to_string(ci.fmt->frame_bytes) +
             " fpp " + std::to_string(ci.fmt->frames_per_packet) + " ms " +
             std::to_string(ci.fmt->frame_ms);
    return t;
}

// Port 8000 is where the 8000/8001 in the expected records comes from.
const std::string local_audio = audio_sdp("127.0.0.1", "m=audio 8000 RTP/AVP 0 8 18 3");

// The codec from the remote SDP, local endpoints from the local one, both RTCP
// ports one above; the telephone-event payload follows in a record of its own.
TEST_F(CallMediaTest, ChannelRecordFromBothSdps)
{
    start_mgw();
    const std::string te = "a=rtpmap:101 telephone-event/8000\r\n";
    // Frames per packet is ptime divided by the codec's frame length: 40/10 is 4 for g729 and 20/1
    // is 20 for ulaw. GSM's 5/20 would be 0 and is raised to 1, 70000 is held at 65535, and an SDP
    // without ptime gives 0.
    struct {
        const char *what;
        // In the last case the codec comes from the second audio m-line, while the port, 7014, is
        // still that of the first.
        std::string remote;
        std::string want; // the audio record
        int event_pt;     // -1: no telephone-event record
    } cases[] = {
        {"96 stays 96 for PCMU by rtpmap",
         audio_sdp("127.0.0.2", "m=audio 7000 RTP/AVP 96", "a=rtpmap:96 PCMU/8000\r\n"),
         "kind 3 local 127.0.0.1:8000/127.0.0.1:8001 remote 127.0.0.2:7000/127.0.0.2:7001 ulaw pt "
         "96 rate 8000 bytes 8 fpp 0 ms 1",
         -1},
        {"G729 by number, ptime 40 gives 4 frames",
         audio_sdp("127.0.0.2", "m=audio 7002 RTP/AVP 18 101", te + "a=ptime:40\r\n"),
         "kind 3 local 127.0.0.1:8000/127.0.0.1:8001 remote 127.0.0.2:7002/127.0.0.2:7003 g729 pt "
         "18 rate 8000 bytes 10 fpp 4 ms 10",
         101},
        {"GSM ptime 5 gives 1", audio_sdp("127.0.0.2", "m=audio 7004 RTP/AVP 3", "a=ptime:5\r\n"),
         "kind 3 local 127.0.0.1:8000/127.0.0.1:8001 remote 127.0.0.2:7004/127.0.0.2:7005 gsm pt 3 "
         "rate 8000 bytes 33 fpp 1 ms 20",
         -1},
        {"PCMU ptime 20 gives 20 samples' frames",
         audio_sdp("127.0.0.2", "m=audio 7006 RTP/AVP 0 8 101", te + "a=ptime:20\r\n"),
         "kind 3 local 127.0.0.1:8000/127.0.0.1:8001 remote 127.0.0.2:7006/127.0.0.2:7007 ulaw pt "
         "0 "
         "rate 8000 bytes 8 fpp 20 ms 1",
         101},
        {"frames per packet stop at 16 bits",
         audio_sdp("127.0.0.2", "m=audio 7008 RTP/AVP 0", "a=ptime:70000\r\n"),
         "kind 3 local 127.0.0.1:8000/127.0.0.1:8001 remote 127.0.0.2:7008/127.0.0.2:7009 ulaw pt "
         "0 "
         "rate 8000 bytes 8 fpp 65535 ms 1",
         -1},
        {"an rtpmap's name without case, with channels",
         audio_sdp("127.0.0.2", "m=audio 7010 RTP/AVP 97", "a=rtpmap:97 pcma/8000/1\r\n"),
         "kind 3 local 127.0.0.1:8000/127.0.0.1:8001 remote 127.0.0.2:7010/127.0.0.2:7011 alaw pt "
         "97 rate 8000 bytes 8 fpp 0 ms 1",
         -1},
        {"video first, the audio m-line's own address",
         "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
         "m=video 9000 RTP/AVP 34\r\nm=audio 7012 RTP/AVP 8\r\nc=IN IP4 127.0.0.3\r\n",
         "kind 3 local 127.0.0.1:8000/127.0.0.1:8001 remote 127.0.0.3:7012/127.0.0.3:7013 alaw pt "
         "8 "
         "rate 8000 bytes 8 fpp 0 ms 1",
         -1},
        {"an rtpmap that did not match leaves no payload type behind",
         "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
         "m=audio 7014 RTP/AVP 101\r\na=rtpmap:101 telephone-event/16000\r\n"
         "m=audio 7016 RTP/AVP 0\r\n",
         "kind 3 local 127.0.0.1:8000/127.0.0.1:8001 remote 127.0.0.2:7014/127.0.0.2:7015 ulaw pt "
         "0 "
         "rate 8000 bytes 8 fpp 0 ms 1",
         101},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The call goes into c_ and not a local variable, so that TearDown cleans it up if an
        // ASSERT leaves the loop early.
        c_ = new_call(-1);
        ASSERT_EQ(phone_open_media(&p_, c_), 0);
        c_->remote_sdp = keep(parsed_sdp(k.remote));
        c_->local_sdp = keep(parsed_sdp(local_audio));
        std::size_t before = sent(MG_SET_CHANNEL_INFO).size();
        EXPECT_EQ(phone_set_channel_info(&p_, c_), 0);
        auto set = sent(MG_SET_CHANNEL_INFO);
        // One audio record, plus a second one when the remote SDP offers telephone-event in a
        // usable form.
        ASSERT_EQ(set.size(), before + (k.event_pt >= 0 ? 2 : 1));
        EXPECT_EQ(shown(set[before]), k.want);
        if (k.event_pt >= 0) {
            // The telephone-event record carries only its payload type; kind, endpoints and sizes
            // stay empty or zero.
            EXPECT_EQ(shown(set[before + 1]), "kind 0 local -/- remote -/- rfc2833 pt " +
                                                  std::to_string(k.event_pt) +
                                                  " rate 0 bytes 0 fpp 0 ms 0");
        }
        // Programming a channel does not start it. The log spans all cases, so this also holds for
        // the earlier ones.
        EXPECT_EQ(enable_flags().size(), 0u) << "not enabled";
        phone_close_media(&p_, c_);
        c_->remote_sdp = c_->local_sdp = nullptr;
        call_destroy(c_);
        // Keeps TearDown from destroying the call again.
        c_ = nullptr;
    }
}

TEST_F(CallMediaTest, NoChannelWithoutCodecOrSdp)
{
    start_mgw();
    open_call();
    fd_capture err;
    // Telephone-event alone does not count as an audio codec, so there is nothing to program the
    // channel with.
    const std::string te_only =
        audio_sdp("127.0.0.2", "m=audio 7000 RTP/AVP 101", "a=rtpmap:101 telephone-event/8000\r\n");
    c_->remote_sdp = keep(parsed_sdp(te_only));
    c_->local_sdp = keep(parsed_sdp(local_audio));
    EXPECT_EQ(phone_set_channel_info(&p_, c_), -1);
    EXPECT_NE(err.text().find("No match codec with MG"), std::string::npos);

    // From here the remote SDP is good and the local one is taken away, then replaced by one
    // without audio; after that the remote one goes as well.
    c_->remote_sdp = keep(parsed_sdp(audio_sdp("127.0.0.2", "m=audio 7000 RTP/AVP 0")));
    c_->local_sdp = nullptr;
    EXPECT_EQ(phone_set_channel_info(&p_, c_), -1) << "no local SDP";
    c_->local_sdp =
        keep(parsed_sdp("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=image 8100 udptl t38\r\n"));
    EXPECT_EQ(phone_set_channel_info(&p_, c_), -1) << "no local audio m-line";
    c_->remote_sdp = nullptr;
    EXPECT_EQ(phone_set_channel_info(&p_, c_), -1) << "no remote SDP";

    // The local SDP chooses; the remote one has no audio to send to.
    c_->local_sdp = keep(parsed_sdp(local_audio));
    c_->remote_sdp =
        keep(parsed_sdp("v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                        "m=image 7100 udptl t38\r\n"));
    EXPECT_EQ(phone_init_media(&p_, c_, 1, 0), -1);
    c_->remote_sdp = nullptr;
    EXPECT_EQ(phone_init_media(&p_, c_, 1, 0), -1);
    c_->local_sdp = nullptr;
    EXPECT_EQ(phone_init_media(&p_, c_, 1, 0), -1);
    // Every failure above must come before the first request, so that mgw sees no half-programmed
    // channel.
    EXPECT_EQ(sent(MG_SET_CHANNEL_INFO).size(), 0u);
    EXPECT_EQ(enable_flags().size(), 0u);
    std::string text = err.text();
    std::size_t failed = 0;
    for (std::size_t at = text.find("FUNCTION FAILED"); at != std::string::npos;
         at = text.find("FUNCTION FAILED", at + 1))
        ++failed;
    // Seven calls have failed by now, but this text is expected six times; the failure for want of
    // a codec is checked above by its own message.
    EXPECT_EQ(failed, 6u) << text;
}

// This side's answer chooses (1) or an answer made now from the line's codecs
// (0); the remote SDP gives where to send; enabled unless asked not to.
TEST_F(CallMediaTest, InitMediaFromEitherAnswer)
{
    start_mgw("ulaw,alaw");
    // The offer puts alaw (8) before ulaw (0) and has ptime 30, so the chosen codec and packet
    // size reveal which SDP was used. The local answer names only ulaw and no ptime, giving "ulaw"
    // with fpp 0; an answer made now gives "alaw" with 30/1 = 30.
    const std::string offer = audio_sdp("127.0.0.2", "m=audio 7000 RTP/AVP 8 0 101",
                                        "a=rtpmap:101 telephone-event/8000\r\na=ptime:30\r\n");
    struct {
        int use_local;
        int no_enable;
        const char *local;
        std::string want;
        std::vector<std::string> flags;
    } cases[] = {
        {1,
         0,
         "m=audio 8000 RTP/AVP 0",
         "kind 3 local -/- remote 127.0.0.2:7000/127.0.0.2:7001 ulaw pt 0 rate 8000 bytes 8 fpp 0 "
         "ms 1",
         {"1"}},
        {1,
         1,
         "m=audio 8000 RTP/AVP 0",
         "kind 3 local -/- remote 127.0.0.2:7000/127.0.0.2:7001 ulaw pt 0 rate 8000 bytes 8 fpp 0 "
         "ms 1",
         {}},
        {0,
         0,
         nullptr,
         "kind 3 local -/- remote 127.0.0.2:7000/127.0.0.2:7001 alaw pt 8 rate 8000 bytes 8 fpp 30 "
         "ms 1",
         {"1"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.use_local) + std::to_string(k.no_enable));
        c_ = new_call(-1);
        l_.current_call = c_;
        ASSERT_EQ(phone_open_media(&p_, c_), 0);
        c_->remote_sdp = keep(parsed_sdp(offer));
        if (k.local)
            c_->local_sdp = keep(parsed_sdp(audio_sdp("127.0.0.1", k.local)));
        std::size_t before = sent(MG_SET_CHANNEL_INFO).size();
        std::size_t enables = enable_flags().size();
        EXPECT_EQ(phone_init_media(&p_, c_, k.use_local, k.no_enable), 0);
        auto set = sent(MG_SET_CHANNEL_INFO);
        // Both records are sent whether or not the channel is enabled afterwards. The
        // telephone-event payload comes from the offer, as the local answer does not list 101.
        ASSERT_EQ(set.size(), before + 2);
        EXPECT_EQ(shown(set[before]), k.want);
        EXPECT_EQ(shown(set[before + 1]),
                  "kind 0 local -/- remote -/- rfc2833 pt 101 rate 0 bytes 0 fpp 0 ms 0");
        // Only the flags of this round are compared; those of earlier rounds are cut off the
        // front.
        auto flags = enable_flags();
        flags.erase(flags.begin(), flags.begin() + enables);
        EXPECT_EQ(flags, k.flags);
        phone_close_media(&p_, c_);
        // The line must not go on pointing at a call that is about to be destroyed.
        l_.current_call = nullptr;
        c_->remote_sdp = c_->local_sdp = nullptr;
        call_destroy(c_);
        c_ = nullptr;
    }
}

const std::string t38_remote =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
    "m=audio 7000 RTP/AVP 0\r\nm=image 7100 udptl t38\r\nc=IN IP4 127.0.0.4\r\n"
    "a=T38FaxVersion:2\r\na=T38FaxFillBitRemoval:1\r\na=T38FaxTranscodingMMR:1\r\n"
    "a=T38FaxRateManagement:localTCF\r\na=T38FaxMaxBuffer:262\r\na=T38FaxMaxDatagram:176\r\n"
    "a=T38FaxUdpEC:t38UDPFEC\r\n";
// Differs from the remote SDP in version and leaves out the other attributes, so a record built
// from this side shows zeros.
const std::string t38_local = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                              "t=0 0\r\nm=image 8100 udptl t38\r\na=T38FaxVersion:0\r\n";

// The T.38 fields read from the SDP, of which the flag and 1 replace the
// flag word and the TCF method on the way to the gateway.
TEST_F(CallMediaTest, T38ChannelRecords)
{
    start_mgw();
    media_fmt f{};
    sdp_message_t *remote = keep(parsed_sdp(t38_remote));
    ASSERT_EQ(get_t38_fmt_from_sdp(remote, &f), 0);
    // T.38 values travel in the audio format's fields: the version 2 in payload_type, the buffer
    // size 262 in frame_bytes, the datagram size 176 in samples_per_frame, and a flag word of 32 +
    // 128 = 160 in bit_rate.
    EXPECT_EQ(f.payload_type, 2);
    EXPECT_EQ(f.bit_rate, (1 << 5) | (1 << 7));
    EXPECT_EQ(f.clock_rate, 0);
    EXPECT_EQ(f.frame_bytes, 262);
    EXPECT_EQ(f.samples_per_frame, 176);
    EXPECT_EQ(f.frames_per_packet, 1);

    open_call();
    c_->remote_sdp = remote;
    c_->local_sdp = keep(parsed_sdp(t38_local));
    // Set by hand so that the check below shows phone_set_t38_channel_info clearing it.
    c_->t38_pending = 1;
    EXPECT_EQ(phone_set_t38_channel_info(&p_, c_, 1), 0);
    EXPECT_EQ(c_->t38_pending, 0);
    // The third argument picks the SDP the fields are read from, 1 for the local and 0 for the
    // remote; the fourth is the flag that ends up in bit_rate. Hence payload type 0 with bit rate
    // 0 here, and 2 with 1 in the next call.
    EXPECT_EQ(phone_init_t38_media(&p_, c_, 1, 0), 0);
    EXPECT_EQ(phone_init_t38_media(&p_, c_, 0, 1), 0);
    auto set = sent(MG_SET_CHANNEL_INFO);
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(shown(set[0]),
              "kind 3 local 127.0.0.1:8100/127.0.0.1:8101 remote "
              "127.0.0.4:7100/127.0.0.4:7101 t38fax pt 2 rate 1 bytes 262 fpp 1 ms 0");
    EXPECT_EQ(set[0].fmt->bit_rate, 1);
    EXPECT_EQ(set[0].fmt->samples_per_frame, 176);
    EXPECT_EQ(shown(set[1]), "kind 3 local -/- remote 127.0.0.4:7100/127.0.0.4:7101 t38fax pt 0 "
                             "rate 1 bytes 0 fpp 0 ms 0");
    EXPECT_EQ(set[1].fmt->bit_rate, 0);
    EXPECT_EQ(set[2].fmt->payload_type, 2);
    EXPECT_EQ(set[2].fmt->bit_rate, 1);
    // Two flags for three records: the two init calls enable the channel, while
    // phone_set_t38_channel_info only programs it.
    EXPECT_EQ(enable_flags(), (std::vector<std::string>{"1", "1"}));

    fd_capture err;
    c_->local_sdp = nullptr;
    EXPECT_EQ(phone_set_t38_channel_info(&p_, c_, 0), -1) << "no local SDP";
    EXPECT_EQ(phone_init_t38_media(&p_, c_, 1, 0), -1);
    c_->local_sdp = keep(parsed_sdp(t38_local));
    c_->remote_sdp = keep(parsed_sdp(audio_sdp("127.0.0.2", "m=audio 7000 RTP/AVP 0")));
    EXPECT_EQ(phone_set_t38_channel_info(&p_, c_, 0), -1) << "no remote image m-line";
    EXPECT_EQ(phone_init_t38_media(&p_, c_, 1, 0), -1);
    // Still the three records from before, so none of the failed calls sent anything.
    EXPECT_EQ(sent(MG_SET_CHANNEL_INFO).size(), 3u);
    EXPECT_NE(err.text().find("FUNCTION FAILED"), std::string::npos);
}

// A remote host name that does not resolve: the account's dotted proxy.
TEST_F(CallMediaTest, UnresolvedRemoteHostGoesToTheAccountsProxy)
{
    start_mgw();
    open_call();
    alias account{};
    // Only the address is taken from here. The port stays the 7000 of the SDP and not the proxy's
    // 5060.
    account.s_proxy = "127.0.0.5:5060";
    c_->alias = &account;
    c_->remote_sdp = keep(parsed_sdp(audio_sdp("media.nowhere.invalid", "m=audio 7000 RTP/AVP 0")));
    c_->local_sdp = keep(parsed_sdp(local_audio));
    EXPECT_EQ(phone_set_channel_info(&p_, c_), 0);
    // The account lives on this test's stack while the call lives until TearDown. The pointer is
    // cleared before the ASSERT below, which could end the test early.
    c_->alias = nullptr;
    auto set = sent(MG_SET_CHANNEL_INFO);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(endpoint(set[0].remote_rtp), "127.0.0.5:7000");
    EXPECT_EQ(endpoint(set[0].remote_rtcp), "127.0.0.5:7001");
}

// The audio record, short: format, payload type, frames per packet, remote RTP.
std::string brief(const channel_info &ci)
{
    // A record without a format gives a fixed text, so the comparison fails readably and no empty
    // optional is read.
    return ci.fmt ? ci.fmt->name + " " + std::to_string(ci.fmt->payload_type) + " " +
                        std::to_string(ci.fmt->frames_per_packet) + " " + endpoint(ci.remote_rtp)
                  : "no format";
}

// The offers captured from the peers and the hand-made ones: the channel an
// answer made now programs (as for the answer to an outgoing call), and the
// one the offer itself programs when this side answered it.
TEST_F(CallMediaTest, CapturedOffersProgramTheChannel)
{
    start_mgw();
    struct {
        // The name of a file in tests/data/sdp, without its extension.
        const char *offer;
        // The two expectations differ for dynamic_pcmu: an answer made here numbers PCMU 0, while
        // the offer's own numbering gives 96.
        const char *from_answer; // phone_init_media(.., 0, ..); nullptr: fails
        const char *from_offer;  // phone_set_channel_info; nullptr: fails
        int event_pt;
    } cases[] = {
        {"baresip", "ulaw 0 20 127.0.0.1:30098", "ulaw 0 20 127.0.0.1:30098", 101},
        {"sipp_uac", "ulaw 0 0 127.0.0.1:6000", "ulaw 0 0 127.0.0.1:6000", -1},
        {"sipp_uac_pcap", "alaw 8 0 127.0.0.1:6000", "alaw 8 0 127.0.0.1:6000", 101},
        {"dynamic_pcmu", "ulaw 0 0 192.0.2.7:6000", "ulaw 96 0 192.0.2.7:6000", -1},
        {"video_first", "alaw 8 0 192.0.2.7:6000", "alaw 8 0 192.0.2.7:6000", -1},
        {"image_first", "ulaw 0 0 192.0.2.7:6000", "ulaw 0 0 192.0.2.7:6000", -1},
        {"g729_ptime40", "g729 18 4 192.0.2.7:6000", "g729 18 4 192.0.2.7:6000", -1},
        {"dtmf_only", nullptr, nullptr, -1},
        {"no_common", nullptr, nullptr, -1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.offer);
        // Each offer is run both ways, each time with a new call and channel, so that neither way
        // sees what the other programmed.
        for (bool answered_here : {false, true}) {
            SCOPED_TRACE(answered_here ? "from the offer" : "from an answer");
            const char *want = answered_here ? k.from_offer : k.from_answer;
            options_set_defaults(); // an answer's ptime follows the last offer's
            c_ = new_call(-1);
            l_.current_call = c_;
            ASSERT_EQ(phone_open_media(&p_, c_), 0);
            c_->remote_sdp = keep(parsed_sdp(
                read_file(std::string(PHONE_SOURCE_DIR) + "/tests/data/sdp/" + k.offer + ".sdp")));
            c_->local_sdp = keep(parsed_sdp(local_audio));
            std::size_t before = sent(MG_SET_CHANNEL_INFO).size();
            int r =
                answered_here ? phone_set_channel_info(&p_, c_) : phone_init_media(&p_, c_, 0, 1);
            auto set = sent(MG_SET_CHANNEL_INFO);
            if (!want) {
                EXPECT_EQ(r, -1);
                // An offer without a usable codec must fail before anything is sent to mgw.
                EXPECT_EQ(set.size(), before);
            } else {
                EXPECT_EQ(r, 0);
                ASSERT_EQ(set.size(), before + (k.event_pt >= 0 ? 2 : 1));
                EXPECT_EQ(brief(set[before]), want);
                // RTCP uses the port one above RTP. The addition has to be done in host order and
                // turned back, because sin_port is in network order.
                EXPECT_EQ(set[before].remote_rtcp->sin_port,
                          htons(ntohs(set[before].remote_rtp->sin_port) + 1));
                if (k.event_pt >= 0) {
                    EXPECT_EQ(set[before + 1].fmt->payload_type, k.event_pt);
                }
            }
            phone_close_media(&p_, c_);
            l_.current_call = nullptr;
            c_->remote_sdp = c_->local_sdp = nullptr;
            call_destroy(c_);
            c_ = nullptr;
        }
    }
}

} // namespace
