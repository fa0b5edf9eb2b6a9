// The far end changes an answered call by re-INVITE, or calls in to take one
// over with Replaces, against the built daemon: SIPp (or baresip) calls in,
// the test answers on the UI socket, mgw carries the media.
#include "tests/support/baresip.h"
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

class Reinvite : public CallBlackBox {
  protected:
    // The far end's echoing media port, known before the call for its sets.
    int media_port_ = free_port_run(4);

    // P2P: every call rings line 1.
    bool p2p(std::vector<std::string> options = {})
    {
        store({{"SIP_P2P_ENABLE", "1"}});
        return start_phone(std::move(options)) && expect_reports({"SVRD2"}, 5000);
    }
    // The far end calls the phone with `scenario` of tests/vorda_sip/sipp/
    // and its -set values `sets`, echoing RTP on media_port_.
    bool call(const std::string &scenario, const bb_keys &sets, int hold_ms = 800)
    {
        std::vector<std::string> extra = caller_args(BB_NUMBER, hold_ms, media_port_);
        for (const auto &[k, v] : sets)
            extra.insert(extra.end(), {"-set", k, v});
        extra.push_back("127.0.0.1:" + std::to_string(BB_SIP_PORT));
        std::string why;
        bool ok = far_.start(sipp_, peer_dir("far"), scenario, extra, &why, 1, 20s);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // The call rings; the test answers it.
    ::testing::AssertionResult answer()
    {
        if (!ui_->wait_for("rg1", 5000, &seen_))
            return ::testing::AssertionFailure() << "no ringing" << history() << peers_log();
        send("hd");
        return report("CONNECTED", 5000);
    }
    // Reads reports until one matches `pattern` (report_matches).
    ::testing::AssertionResult report(const std::string &pattern, int ms = 3000)
    {
        while (auto r = ui_->read_report(ms)) {
            seen_.push_back(*r);
            if (report_matches(pattern, *r))
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "no \"" << pattern << "\"" << history() << peers_log();
    }
    // The final answer of the phone to the far end's INVITE with CSeq `cseq`.
    std::string final_to(int cseq) const
    {
        std::string last = "(none)";
        for (const auto &m : far_.received("SIP/2.0 "))
            if (header(m.text, "CSeq") == std::to_string(cseq) + " INVITE" &&
                !m.text.starts_with("SIP/2.0 1"))
                last = m.text;
        return last;
    }
    static std::string body_of(const std::string &m)
    {
        auto at = m.find("\r\n\r\n");
        return at == std::string::npos ? "" : m.substr(at + 4);
    }
    // mgw's enable requests by flag ("1" on, "0" off), in order.
    std::vector<std::string> enables() const
    {
        std::vector<std::string> out;
        static const std::regex flag("\"flag\":([0-9])");
        std::smatch m;
        for (const auto &line : mgw_log_lines(mgw_state_, "\"ev\":\"channel enabled\""))
            if (std::regex_search(line, m, flag))
                out.push_back(m[1].str());
        return out;
    }
    std::string port(int offset = 0) const { return std::to_string(media_port_ + offset); }
    std::string endpoint(int offset = 0) const { return "127.0.0.1:" + port(offset); }
    // -set values of bb_reinvite: one re-INVITE, or a second one when c2 is
    // given.
    static bb_keys sdp(const std::string &c1, const std::string &port1, const std::string &m1,
                       const std::string &c2 = "", const std::string &port2 = "",
                       const std::string &m2 = "a=sendrecv")
    {
        return {{"c1", c1},
                {"port1", port1},
                {"m1", m1},
                {"c2", c2},
                {"port2", port2},
                {"m2", m2},
                {"two", c2.empty() ? "0" : "1"}};
    }
    // The far end hung up and its scenario passed.
    void ends()
    {
        ASSERT_TRUE(report("bz", 5000));
        ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    }
    // An offer with an image m-line beside the audio one, on a line that
    // takes T.38 or not.
    void fax_offer(bool fax_line)
    {
        ASSERT_TRUE(p2p(fax_line ? std::vector<std::string>{"--t38"} : std::vector<std::string>{}));
        ASSERT_TRUE(
            call("bb_reinvite", sdp("127.0.0.1", port(), "m=image " + port(2) + " udptl t38")));
        ASSERT_TRUE(answer());
        if (fax_line) {
            ASSERT_TRUE(report("T38"));
        }
        ends();
        std::string ok = final_to(2);
        EXPECT_THAT(ok, HasSubstr("SIP/2.0 200"));
        // An audio line refuses the image stream with port 0.
        EXPECT_EQ(std::regex_search(body_of(ok), std::regex("m=image [1-9]")), fax_line) << ok;
        EXPECT_EQ(!mgw_log_lines(mgw_state_, "t38fax").empty(), fax_line) << peers_log();
    }
    // A re-INVITE without a body: our offer in the 200, or none with
    // link-test.
    void offerless(bool link_test)
    {
        ASSERT_TRUE(
            p2p(link_test ? std::vector<std::string>{"--link-test"} : std::vector<std::string>{}));
        ASSERT_TRUE(call("bb_reinvite_other", {{"bad", "0"}}));
        ASSERT_TRUE(answer());
        ends();
        std::string ok = final_to(2);
        EXPECT_THAT(ok, HasSubstr("SIP/2.0 200"));
        EXPECT_EQ(body_of(ok).find("m=audio ") != std::string::npos, !link_test) << ok;
        if (link_test) {
            EXPECT_EQ(header(ok, "Content-Length"), "0");
        }
    }
};

TEST_F(Reinvite, HoldIsHeldWithMusicAndTheChannelOff)
{
    ASSERT_TRUE(p2p());
    ASSERT_TRUE(call("bb_reinvite", sdp("0.0.0.0", port(), "a=sendonly")));
    ASSERT_TRUE(answer());
    ASSERT_TRUE(report("music"));
    ends();
    std::string ok = final_to(2);
    EXPECT_THAT(ok, HasSubstr("SIP/2.0 200"));
    EXPECT_THAT(body_of(ok), HasSubstr("m=audio "));
    EXPECT_EQ(tag_of(header(ok, "To")), tag_of(header(final_to(1), "To")));
    // On when answered, off when held.
    EXPECT_THAT(enables(), ::testing::ElementsAre("1", "0")) << peers_log();
}

TEST_F(Reinvite, NewEndpointInACallReprogramsTheChannel)
{
    ASSERT_TRUE(p2p());
    ASSERT_TRUE(call("bb_reinvite", sdp("127.0.0.1", port(2), "a=sendrecv")));
    ASSERT_TRUE(answer());
    // The refresh after the new media reports the call again.
    ASSERT_TRUE(report("re:callstate 2002,Ann,[0-9]+"));
    ASSERT_TRUE(report("re:callstate 2002,Ann,[0-9]+"));
    ends();
    EXPECT_THAT(final_to(2), HasSubstr("SIP/2.0 200"));
    auto remotes = mgw_remotes();
    ASSERT_FALSE(remotes.empty());
    EXPECT_EQ(remotes.front(), endpoint());
    EXPECT_EQ(remotes.back(), endpoint(2));
}

TEST_F(Reinvite, HeldCallResumesWhereTheFarEndSaysAndCarriesAudio)
{
    ASSERT_TRUE(p2p());
    ASSERT_TRUE(
        call("bb_reinvite", sdp("0.0.0.0", port(), "a=sendonly", "127.0.0.1", port()), 1500));
    ASSERT_TRUE(answer());
    ASSERT_TRUE(report("music"));
    // Taken back: the hold music stops.
    ASSERT_TRUE(report("ss"));
    ends();
    EXPECT_THAT(final_to(3), HasSubstr("SIP/2.0 200"));
    EXPECT_THAT(enables(), ::testing::ElementsAre("1", "0", "1")) << peers_log();
    expect_tone_echoed();
}

TEST_F(Reinvite, FaxOfferSwitchesAFaxLineToT38)
{
    fax_offer(true);
}

TEST_F(Reinvite, FaxOfferKeepsAnAudioLineOnAudio)
{
    fax_offer(false);
}

TEST_F(Reinvite, OfferlessReinviteGetsOurOffer)
{
    offerless(false);
}

TEST_F(Reinvite, OfferlessReinviteWithLinkTestGetsNoBody)
{
    offerless(true);
}

TEST_F(Reinvite, BrokenOfferIsRefusedAndTheCallEnds)
{
    ASSERT_TRUE(p2p());
    ASSERT_TRUE(call("bb_reinvite_other", {{"bad", "1"}}));
    ASSERT_TRUE(answer());
    ASSERT_TRUE(report("display CALL END"));
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(final_to(2), HasSubstr("SIP/2.0 400"));
    EXPECT_THAT(requests_of(far_), Contains("BYE"));
}

class Replaces : public Reinvite {
  protected:
    sipp_process second_;

    void TearDown() override
    {
        second_.stop();
        Reinvite::TearDown();
    }
    // The answered first call as the phone sees it: "Call-ID;to-tag=<the
    // phone's>;from-tag=<the caller's>".
    std::string first_call()
    {
        // The phone reports the call before the caller has taken its 200:
        // its ACK shows it has.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (far_.sent("ACK").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        auto ok = far_.received("SIP/2.0 200");
        if (ok.empty())
            return "(no 200)";
        const std::string &m = ok.front().text;
        return header(m, "Call-ID") + ";to-tag=" + tag_of(header(m, "To")) +
               ";from-tag=" + tag_of(header(m, "From"));
    }
    // A second caller, 3003, with the header line `h1`.
    bool second_call(const std::string &scenario, const std::string &h1)
    {
        std::vector<std::string> extra{"-s",  BB_NUMBER, "-d",
                                       "300", "-mp",     std::to_string(free_port_run(4))};
        for (const auto &[k, v] : bb_keys{{"delay", "0"},
                                          {"ruri", ""},
                                          {"totag", ""},
                                          {"user", "3003"},
                                          {"name", "Bob"},
                                          {"h1", h1},
                                          {"h2", "X-Bb: 2"}})
            extra.insert(extra.end(), {"-set", k, v});
        extra.push_back("127.0.0.1:" + std::to_string(BB_SIP_PORT));
        std::string why;
        bool ok = second_.start(sipp_, peer_dir("second"), scenario, extra, &why, 1, 20s);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    std::string both_logs() const { return peers_log() + "\n--- second ---\n" + second_.log(); }
    // The answers to its INVITE.
    std::vector<int> second_codes() const
    {
        std::vector<int> out;
        for (const auto &m : second_.received("SIP/2.0 "))
            if (header(m.text, "CSeq") == "1 INVITE")
                out.push_back(std::stoi(m.text.substr(8, 3)));
        return out;
    }
};

TEST_F(Replaces, NamingTheAnsweredCallInFullTakesItOver)
{
    ASSERT_TRUE(p2p());
    ASSERT_TRUE(call("bb_in_replaced", {}));
    ASSERT_TRUE(answer());
    // Names reordered and in capitals, as another phone may write them.
    std::string value = first_call();
    auto to = value.find(";to-tag="), from = value.find(";from-tag=");
    std::string swapped_order = value.substr(0, to) + ";FROM-TAG=" + value.substr(from + 10) +
                                ";To-Tag=" + value.substr(to + 8, from - to - 8);
    ASSERT_TRUE(second_call("bb_in_call", "Replaces: " + swapped_order));
    ASSERT_EQ(far_done(), std::optional<int>(0)) << both_logs();
    EXPECT_THAT(requests_of(far_), Contains("BYE"));
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << both_logs();
    // Answered at once: no ringing for the user.
    EXPECT_THAT(second_codes(), ::testing::ElementsAre(100, 180, 200));
    EXPECT_THAT(seen_, Not(Contains("ci(3003,Bob)")));
}

TEST_F(Replaces, EarlyOnlyForAnAnsweredCallIsBusy)
{
    ASSERT_TRUE(p2p());
    ASSERT_TRUE(call("bb_in_replaced", {}));
    ASSERT_TRUE(answer());
    ASSERT_TRUE(second_call("bb_in_refused", "Replaces: " + first_call() + ";early-only"));
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << both_logs();
    EXPECT_THAT(second_codes(), ::testing::ElementsAre(486));
    // The first call went on until its caller hung up.
    ASSERT_EQ(far_done(), std::optional<int>(0)) << both_logs();
    EXPECT_THAT(requests_of(far_), Not(Contains("BYE")));
}

} // namespace

namespace {

// baresip calls the phone, puts the call on hold and takes it back through
// its console: the call goes on and its tone reaches mgw after the resume.
class ReinviteReal : public Reinvite {
  protected:
    baresip_peer ua_;

    void TearDown() override
    {
        ua_.stop();
        Reinvite::TearDown();
    }
};

TEST_F(ReinviteReal, BaresipHoldsAndResumesAndIsHeardAfter)
{
    auto b = find_program("baresip");
    if (!b)
        GTEST_SKIP() << "baresip is not installed; scripts/install-deps installs it";
    ASSERT_TRUE(p2p());
    std::string tone = root_.dir() + "/tone440.wav";
    ASSERT_TRUE(write_tone_wav(tone, 440, 30));
    baresip_options o;
    o.source_wav = tone;
    o.cons_port = free_port(SOCK_DGRAM);
    o.commands = {"/dial sip:1001@127.0.0.1:5060"};
    std::string why;
    ASSERT_TRUE(ua_.start(*b, root_.dir(), o, &why)) << why;
    ASSERT_TRUE(answer()) << ua_.log();
    ASSERT_TRUE(ua_.wait_for("Call established", 3000)) << ua_.log();
    const std::string enabled = "\"ev\":\"channel enabled\"";
    std::size_t before = mgw_log_lines(mgw_state_, enabled).size();
    ASSERT_TRUE(ua_.command("/hold"));
    // Its offer to send only is a hold: the channel rests until the resume.
    ASSERT_TRUE(phone_->wait_for_log("SDP has hold message", 3s)) << ua_.log() << peers_log();
    ASSERT_TRUE(ua_.command("/resume"));
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (mgw_log_lines(mgw_state_, enabled).size() < before + 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    auto toggles = mgw_log_lines(mgw_state_, enabled);
    ASSERT_GE(toggles.size(), before + 2) << ua_.log() << peers_log();
    EXPECT_THAT(toggles[before], HasSubstr("\"flag\":0"));
    EXPECT_THAT(toggles.back(), HasSubstr("\"flag\":1"));
    std::this_thread::sleep_for(1500ms);
    send("hu");
    ASSERT_TRUE(report("idle")) << ua_.log();
    auto recs = mgw_recordings();
    ASSERT_EQ(recs.size(), 1u) << peers_log();
    auto samples = wav_samples(recs[0]);
    // The last second: what came after the resume.
    ASSERT_GT(samples.size(), 8000u);
    std::vector<int16_t> tail(samples.end() - 8000, samples.end());
    EXPECT_GT(tone_share(heard(tail), 440), 0.8) << recs[0];
}

} // namespace
