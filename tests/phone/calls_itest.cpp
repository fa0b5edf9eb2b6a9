// Calls on the whole phone as a person at the desk makes and takes them:
// registration, outgoing calls by keys, dial plan and hot line, incoming
// calls answered three ways, refused and unanswered calls, and keypad digits
// reaching the far end in a call. What counts is what the person sees and
// hears and what the far end got.
#include "tests/phone/phone_set.h"
#include "tests/support/devices.h"
#include "tests/support/sipp.h"
#include "tests/support/tcp.h"
#include "tests/support/tezo.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

using settings = std::vector<std::pair<std::string, std::string>>;

// The number the web server keeps in a last-number file ("last_callout.txt"),
// "" when it keeps none.
std::string last_number(const std::string &file)
{
    std::string answer = test_http_get(80, "/pages/" + file);
    if (test_http_status_line(answer) != "HTTP/1.0 200 OK")
        return "";
    std::string body = test_http_body(answer);
    return body.substr(0, body.find('\n'));
}

// Waits for the web server's last number in `file` to become `number`.
bool last_number_is(const std::string &file, const std::string &number, int ms = 5000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (last_number(file) != number) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A table's case is named after its row.
struct row_name {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row> &info) const
    {
        return info.param.name;
    }
};

// The set with the far ends a case calls or is called by, and its settings.
phone_set_options set_of(bool answerer, bool caller, settings extra = {})
{
    phone_set_options o;
    o.answerer = answerer;
    o.caller = caller;
    o.settings = std::move(extra);
    return o;
}

class Calls : public PhoneSet {
  protected:
    // The phone turned multi-server, as a desk phone with a key per line:
    // both accounts in one group, registered each on its own (vorda
    // restarted with --mul-svr), the idle screen showing each line's key.
    void become_multi_server(const settings &extra = {})
    {
        qord_.stop(4000);
        settings s = {{"SIP_WORK_MODE", "MSVR"},
                      {"SIP_GROUP_NUM", "1"},
                      {"SIP_LINE1_GROUP", "0"},
                      {"SIP_CONTACT0_DISABLE", "1"},
                      {"SIP_CONTACT1_DISABLE", "1"}};
        // Accounts 2 and 3 are the keys of lines 1 and 2.
        for (auto [slot, number] : {std::pair{2, LINE1}, std::pair{3, LINE2}}) {
            std::string k = "SIP_CONTACT" + std::to_string(slot) + "_";
            for (const auto &[key, value] : settings{{"GROUP", "0"},
                                                     {"DIAL_DIGITS", number},
                                                     {"LOGIN", number},
                                                     {"PASSWD", password_of(number)},
                                                     {"SERVER", registrar()},
                                                     {"PROXY", registrar()}})
                s.emplace_back(k + key, value);
        }
        s.insert(s.end(), extra.begin(), extra.end());
        for (const auto &[k, v] : s)
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
        const int before[] = {granted_count(kamailio_, LINE1), granted_count(kamailio_, LINE2)};
        const int gateways = count_matches(vorda_log(), "mg_map_print");
        ASSERT_NO_FATAL_FAILURE(start_vorda("--mul-svr"));
        ASSERT_TRUE(wait_granted(kamailio_, LINE1, before[0] + 1, 10000)) << LINE1 << "\n"
                                                                          << why_not();
        ASSERT_TRUE(wait_granted(kamailio_, LINE2, before[1] + 1, 10000)) << LINE2 << "\n"
                                                                          << why_not();
        ASSERT_EQ(uisrv::wait_frame(0, registered_glyphs(true), REGISTERED_MS), 0) << why_not();
        ASSERT_NO_FATAL_FAILURE(wait_gateways(gateways + 2));
    }
    // The idle screen's glyphs of a registered phone; on the multi-server
    // phone line n's key: 251 logged in, then 250 + n - 1.
    static std::string registered_glyphs(bool multi_server)
    {
        if (!multi_server)
            return uiserver_glyph(254) + uiserver_glyph(253);
        return uiserver_glyph(251) + uiserver_glyph(250) + uiserver_glyph(251) +
               uiserver_glyph(251);
    }
    // The call screen with `peer`, its time running.
    void expect_call_screen(const std::string &peer)
    {
        std::string got;
        ASSERT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:$", 5000, &got), 0) << why_not();
        EXPECT_EQ(uisrv::wait_frame(2, peer, 1000, &got), 0) << uisrv::screen();
        EXPECT_EQ(uisrv::wait_frame(3, "^00:00:0[1-9]$", 4000, &got), 0) << uisrv::screen();
    }
    // Back on the registered idle screen, the call gone from it.
    void expect_idle(bool multi_server = false)
    {
        EXPECT_EQ(uisrv::wait_frame(0, registered_glyphs(multi_server) + "$", 5000), 0)
            << why_not();
        EXPECT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:$", 500), -1) << uisrv::screen();
    }
};

TEST_F(Calls, BothLinesRegisterAndTheIdleScreenShowsEach)
{
    ASSERT_NO_FATAL_FAILURE(become_multi_server());
    for (const char *key : {"L1_STATUS", "L2_STATUS"}) {
        const char *v = getsyscfg(key);
        EXPECT_EQ(v ? std::string(v) : "", "LOGIN") << key;
    }
    EXPECT_EQ(std::string(getsyscfg("GK_REG") ? getsyscfg("GK_REG") : ""), "REGISTERED");
}

// ---- Outgoing calls

struct outgoing_case {
    const char *name;
    settings extra;
    const char *keys; // typed after lifting the handset
};

class Outgoing : public Calls, public ::testing::WithParamInterface<outgoing_case> {
  protected:
    phone_set_options options() const override { return set_of(true, false, GetParam().extra); }
};

TEST_P(Outgoing, TheAnswererIsCalledHeardAndHungUpOn)
{
    long dev = devs::mark();
    ASSERT_EQ(devs::hook(true), 0);
    if (*GetParam().keys) {
        ASSERT_EQ(uisrv::wait_frame(0, "PHONE NO", 3000), 0) << why_not();
        EXPECT_TRUE(devs::wait("^dsp 1 tone 1 -> 0", 2000, dev)) << "no dial tone";
    }
    for (const char *k = GetParam().keys; *k; ++k)
        ASSERT_EQ(uisrv::key(std::string(1, *k)), 0);
    // Auto-dial waits 30 s: only '#', the plan or the hot line dial this soon.
    ASSERT_TRUE(answerer_.wait_for("Call established", 4000)) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(ANSWERER));
    EXPECT_TRUE(gw_heard(ANSWERER_HZ)) << read_file(mgw_state() + "/mgw.log");

    ASSERT_EQ(devs::hook(false), 0);
    EXPECT_TRUE(answerer_.wait_call_ended(5000)) << answerer_.log();
    expect_idle();
    EXPECT_TRUE(last_number_is("last_callout.txt", ANSWERER)) << why_not();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Outgoing,
    ::testing::Values(
        outgoing_case{"DigitsAndPound", {{"AUTO_DIAL_TIME", "30"}}, "2002#"},
        // The plan takes the number as complete and strips its prefix.
        outgoing_case{"DialPlan", {{"AUTO_DIAL_TIME", "30"}, {"DIAL_PLAN", "9xxxx:-9"}}, "92002"},
        outgoing_case{"HotLine", {{"ENABLE_HOT_LINE", "1"}, {"HOT_LINE_NUMBER", "2002"}}, ""}),
    row_name());

// ---- Incoming calls

enum class answer_by { handset, speaker_key, nothing };

struct incoming_case {
    const char *name;
    answer_by how;
    bool multi_server;
    settings extra;
    const char *line; // the line the caller dials
    const char *ring_screen;
};

class Incoming : public Calls, public ::testing::WithParamInterface<incoming_case> {
  protected:
    phone_set_options options() const override { return set_of(false, true); }
};

TEST_P(Incoming, TheCallerRingsIsAnsweredHeardAndHungUpOn)
{
    const incoming_case &c = GetParam();
    if (c.multi_server) {
        ASSERT_NO_FATAL_FAILURE(become_multi_server(c.extra));
    }
    long tz = tezo_ctl::mark();
    ASSERT_TRUE(far_dials_phone(caller_, c.line)) << caller_.log();
    ASSERT_EQ(uisrv::wait_frame(0, c.ring_screen, 10000), 0) << why_not();
    EXPECT_EQ(uisrv::wait_frame(0, CALLER, 1000), 0) << uisrv::screen();
    EXPECT_TRUE(tezo_ctl::wait("^cmd play music$", 3000, tz)) << "no ring";
    EXPECT_TRUE(caller_.wait_for("180 Ringing", 3000)) << caller_.log();

    auto rang = std::chrono::steady_clock::now();
    if (c.how == answer_by::handset) {
        ASSERT_EQ(devs::hook(true), 0);
    } else if (c.how == answer_by::speaker_key) {
        ASSERT_EQ(uisrv::key("R"), 0);
    }
    ASSERT_TRUE(caller_.wait_for("Call established", 5000)) << why_not();
    if (c.how == answer_by::nothing) {
        EXPECT_GE(std::chrono::steady_clock::now() - rang, 1500ms) << "answered before the ring";
    }
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(CALLER));
    EXPECT_TRUE(gw_heard(CALLER_HZ)) << read_file(mgw_state() + "/mgw.log");

    if (c.how == answer_by::handset) {
        ASSERT_EQ(devs::hook(false), 0);
    } else {
        ASSERT_EQ(uisrv::key("R"), 0);
    }
    EXPECT_TRUE(caller_.wait_call_ended(5000)) << caller_.log();
    expect_idle(c.multi_server);
    EXPECT_TRUE(last_number_is("last_reccall.txt", CALLER)) << why_not();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Incoming,
    ::testing::Values(
        incoming_case{"Handset", answer_by::handset, false, {}, "1001", "INCOMING CALL"},
        incoming_case{"SpeakerKey", answer_by::speaker_key, false, {}, "1001", "INCOMING CALL"},
        // Line 2 answers whoever calls it, on the speaker.
        incoming_case{"AutoAnswer",
                      answer_by::nothing,
                      true,
                      {{"L2_AUTO_ANSWER", "ALL"}},
                      "1002",
                      "LINE2 INCOMING CALL"}),
    row_name());

// ---- Calls that do not connect

// SIPp as a far end with an account of its own: it runs `scenario` (of
// tests/vorda_sip/sipp/, or "../../phone/sipp/NAME" of this folder) and the
// test registers its address at the registrar as `user`.
class registered_sipp {
  public:
    bool start(const std::string &dir, const std::string &scenario,
               const std::vector<std::string> &extra, const std::string &registrar,
               const std::string &user, const std::string &password, std::string *why)
    {
        auto sipp = find_program("sipp");
        if (!sipp) {
            *why = "sipp is not installed";
            return false;
        }
        std::filesystem::create_directories(dir + "/register");
        if (!sipp_.start(*sipp, dir, scenario, extra, why, 1, 30s))
            return false;
        return register_at(*sipp, dir, registrar, user, password, why);
    }
    // The callee that refuses each call with `code` (404, 486 or 503).
    bool start_refusing(const std::string &dir, int code, const std::string &registrar,
                        const std::string &user, const std::string &password, std::string *why)
    {
        std::filesystem::create_directories(dir);
        std::string codes = dir + "/refuse.csv";
        std::ofstream(codes) << "SEQUENTIAL\n" << code << ";\n";
        return start(dir, "bb_refuse", {"-inf", codes}, registrar, user, password, why);
    }
    sipp_process &sipp() { return sipp_; }

  private:
    // A REGISTER of `user` whose Contact is the scenario's SIPp, by a second
    // SIPp that answers the challenge.
    bool register_at(const std::string &sipp, const std::string &dir, const std::string &registrar,
                     const std::string &user, const std::string &password, std::string *why)
    {
        if (!reg_.start(sipp, dir + "/register", "../../phone/sipp/calls_register",
                        {"-s", user, "-au", user, "-ap", password, "-set", "contact",
                         sipp_.address(), registrar},
                        why, 1, 10s))
            return false;
        std::optional<int> status = reg_.wait_exit(10s);
        if (status != 0) {
            *why = "not registered: " + reg_.log();
            return false;
        }
        return true;
    }
    sipp_process reg_;
    sipp_process sipp_;
};

enum class refusal { sipp_code, person_rejects, nobody };

struct refused_case {
    const char *name;
    refusal by;
    int code;           // of SIPp
    const char *number; // dialled
    const char *screen;
};

class Refused : public Calls, public ::testing::WithParamInterface<refused_case> {
  protected:
    phone_set_options options() const override
    {
        // SIPp takes the caller's account when it is the far end.
        return set_of(false, GetParam().by == refusal::person_rejects);
    }
    registered_sipp sipp_;
};

TEST_P(Refused, TheRefusalIsShownWithTheBusyToneUntilHangingUp)
{
    const refused_case &c = GetParam();
    if (c.by == refusal::sipp_code) {
        std::string why;
        ASSERT_TRUE(sipp_.start_refusing(root_.dir() + "/sipp", c.code, registrar(), CALLER,
                                         password_of(CALLER), &why))
            << why;
    }
    long dev = devs::mark();
    ASSERT_NO_FATAL_FAILURE(dial(c.number));
    if (c.by == refusal::person_rejects) {
        ASSERT_TRUE(caller_.wait_for("Incoming call", 5000)) << why_not();
        EXPECT_TRUE(devs::wait("^dsp 1 tone 2 -> 0", 3000, dev)) << "no ring-back tone";
        ASSERT_TRUE(caller_.command("/hangup")) << caller_.log();
    }
    EXPECT_EQ(uisrv::wait_frame(0, c.screen, 5000), 0) << why_not();
    EXPECT_TRUE(devs::wait("^dsp 1 tone 3 -> 0", 3000, dev)) << "no busy tone\n" << why_not();
    if (c.by == refusal::sipp_code) {
        EXPECT_EQ(sipp_.sipp().received("ACK").size(), 1u) << sipp_.sipp().log();
    }
    // The screen stays until the handset goes down.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(uisrv::wait_frame(0, c.screen, 100), 0) << uisrv::screen();
    ASSERT_EQ(devs::hook(false), 0);
    expect_idle();
    EXPECT_TRUE(last_number_is("last_callout.txt", c.number)) << why_not();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Refused,
    ::testing::Values(refused_case{"Busy", refusal::sipp_code, 486, "2003", "LINE BUSY"},
                      refused_case{"Unavailable", refusal::sipp_code, 503, "2003", "LINE BUSY"},
                      refused_case{"Rejected", refusal::person_rejects, 0, "2003", "LINE BUSY"},
                      // The registrar knows no such number.
                      refused_case{"Vacant", refusal::nobody, 0, "2999", "VACANT NUMBER"}),
    row_name());

// The far end rings and nobody answers: the phone gives up after the
// no-answer time (16 s, the shortest it takes).
class NoAnswer : public Calls {
  protected:
    phone_set_options options() const override
    {
        return set_of(false, true, {{"CALLEE_UNANSWER_EXP", "16"}});
    }
};

TEST_F(NoAnswer, TheCallEndsAfterTheNoAnswerTime)
{
    long dev = devs::mark();
    ASSERT_NO_FATAL_FAILURE(dial(CALLER));
    ASSERT_TRUE(caller_.wait_for("Incoming call", 5000)) << why_not();
    dev_rec ringback;
    ASSERT_TRUE(devs::wait("^dsp 1 tone 2 -> 0", 3000, dev, &ringback)) << "no ring-back tone";
    dev_rec busy;
    ASSERT_TRUE(devs::wait("^dsp 1 tone 3 -> 0", 20000, ringback.seq, &busy)) << why_not();
    EXPECT_NEAR(busy.ms - ringback.ms, 16000, 1500);
    EXPECT_EQ(uisrv::wait_frame(0, "CALL END", 2000), 0) << why_not();
    // The far end was told: its ringing call is cancelled.
    EXPECT_TRUE(caller_.wait_for("session closed: Connection reset by peer", 5000))
        << caller_.log();
    ASSERT_EQ(devs::hook(false), 0);
    expect_idle();
}

// ---- Keypad digits in a call

struct dtmf_case {
    const char *name;
    const char *mode; // SIP_OUTBAND_DTMF_TYPE
    const char *seen; // what the far end logs for the digit %c
};

class Dtmf : public Calls, public ::testing::WithParamInterface<dtmf_case> {
  protected:
    phone_set_options options() const override
    {
        return set_of(true, false, {{"SIP_OUTBAND_DTMF_TYPE", GetParam().mode}});
    }
};

TEST_P(Dtmf, DigitsReachTheFarEnd)
{
    ASSERT_NO_FATAL_FAILURE(dial(ANSWERER));
    ASSERT_TRUE(answerer_.wait_for("Call established", 5000)) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(ANSWERER));
    for (char digit : std::string("5#")) {
        ASSERT_EQ(uisrv::key(std::string(1, digit)), 0);
        std::string seen = GetParam().seen;
        seen.replace(seen.find("%c"), 2, std::string(1, digit));
        EXPECT_TRUE(answerer_.wait_for(seen, 3000)) << seen << "\n"
                                                    << why_not() << "--- mgw\n"
                                                    << read_file(mgw_state() + "/mgw.log");
    }
    EXPECT_TRUE(gw_heard(ANSWERER_HZ)) << read_file(mgw_state() + "/mgw.log");
    ASSERT_EQ(devs::hook(false), 0);
    EXPECT_TRUE(answerer_.wait_call_ended(5000)) << answerer_.log();
}

INSTANTIATE_TEST_SUITE_P(Calls, Dtmf,
                         ::testing::Values(
                             // Telephone events in the RTP stream, sent by the gateway.
                             dtmf_case{"Rfc2833", "1", "received event: '%c'"},
                             // Each digit in an INFO of its own.
                             dtmf_case{"Info", "2", "call: received DTMF: '%c'"}),
                         row_name());

// The digit as an RFC 2833 event in the body of an INFO, seen at SIPp.
class DtmfEventInInfo : public Calls {
  protected:
    phone_set_options options() const override
    {
        return set_of(false, false, {{"SIP_OUTBAND_DTMF_TYPE", "3"}});
    }
    registered_sipp far_;
};

TEST_F(DtmfEventInInfo, EachKeyGoesAsTheFirstPacketOfItsEvent)
{
    std::string why;
    ASSERT_TRUE(far_.start(root_.dir() + "/sipp", "../../phone/sipp/calls_info_uas", {},
                           registrar(), CALLER, password_of(CALLER), &why))
        << why;
    ASSERT_NO_FATAL_FAILURE(dial(CALLER));
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(CALLER));
    // Event code, then the end bit clear with volume 7; the duration's high
    // byte is 0, where SIPp's trace of the message ends.
    const std::pair<char, std::string> keys[] = {{'5', "\x05\x07"}, {'#', "\x0B\x07"}};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        ASSERT_EQ(uisrv::key(std::string(1, keys[i].first)), 0);
        auto until = std::chrono::steady_clock::now() + 3s;
        while (far_.sipp().received("INFO").size() <= i && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        auto infos = far_.sipp().received("INFO");
        ASSERT_GT(infos.size(), i) << far_.sipp().log() << why_not();
        const std::string &info = infos[i].text;
        EXPECT_NE(info.find("Content-Type: audio/telephone-event"), std::string::npos) << info;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(info, m, std::regex("Content-Length: *4\r\n\r\n"))) << info;
        EXPECT_EQ(info.substr(m.position(0) + m.length(0), 2), keys[i].second)
            << testing::PrintToString(info);
    }
    ASSERT_EQ(devs::hook(false), 0);
    EXPECT_EQ(far_.sipp().wait_exit(5s), 0) << far_.sipp().log();
    expect_idle();
}

} // namespace
