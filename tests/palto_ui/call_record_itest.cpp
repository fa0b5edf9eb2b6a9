// Call records and messages of the running palto: "CDR" and "MSG" reports of
// a scripted SIP daemon become rows of the web server stand-in (on port 80 of
// the test's own network namespace), the missed-call counters and message
// flags land in the store, and messages from local tools reach the daemon.
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/palto_ui/webserver_fixture.h"
#include "tests/support/kamailio.h"
#include "tests/support/netns.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/sql_rows.h"
#include "tests/support/sipp.h"
#include "tests/support/tcp.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_process.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Feeds a running palto with reports from a scripted daemon and lines in its FIFO, then checks the
// resulting table rows, stored settings, daemon commands and log lines. The base fixture starts
// the web server and leaves palto to start(), so that settings can be chosen first. Effects arrive
// asynchronously: the row helpers poll for a count, and taken() waits for the intake's log line.
// Where nothing should happen, a later line or a pause gives the unwanted effect time to show. The
// derived fixture replaces the scripted reports with a real daemon, registrar and SIP far end.
constexpr const char *STARTED_LINE = "load_auto_answer_list\\(\\)";

// The stand-in web server and palto with its scripted SIP daemon.
class CallRecords : public PhoneRootTest {
  protected:
    // palto is not started here: its settings have to be in the store before it runs, so a test or
    // a derived SetUp calls start() afterwards.
    void SetUp() override
    {
        REQUIRE_BUILT_PALTO();
        ASSERT_NO_FATAL_FAILURE(start_webserver(www_, root_.dir()));
    }
    void TearDown() override
    {
        // palto goes first, so it never runs without its web server. This also runs after a failed
        // or skipped SetUp, when palto may not have been started.
        palto_.stop();
        www_.stop();
    }
    // palto with `settings` in the store first.
    void start(std::vector<std::pair<std::string, std::string>> settings = {})
    {
        palto_process::options opts;
        opts.settings = std::move(settings);
        std::string why;
        // A fatal assertion leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log(STARTED_LINE, 5s)) << palto_.log();
        ASSERT_TRUE(vorda_.ok());
    }
    // Multi-server: line numbers travel as '#' and a digit.
    void start_multi() { start({{"ENDPOINT_TYPE", "SIP"}, {"SIP_WORK_MODE", "MSVR"}}); }
    std::string www_log() const { return webserver_log(root_.dir()); }
    std::string db() const { return root_.dir() + "/var/lib/webserver/palto.db"; }
    // The rows of `sql` once there are `count` of them (3 s at most).
    std::vector<std::string> wait_rows(const std::string &sql, std::size_t count)
    {
        // Up to 150 polls, 20 ms apart. On a timeout the last, shorter result is returned without
        // a failure, and rows beyond `count` are kept, so callers must check the size or compare
        // the whole result.
        std::vector<std::string> got;
        for (int i = 0; i < 150 && (got = sql_rows(db(), sql)).size() < count; ++i)
            std::this_thread::sleep_for(20ms);
        return got;
    }
    std::vector<std::string> calls(std::size_t count)
    {
        return wait_rows(
            "SELECT kind, line, number, name, time, duration FROM calllist ORDER BY id", count);
    }
    std::vector<std::string> messages(std::size_t count)
    {
        return wait_rows("SELECT line, flag, cid, mid, content FROM messages ORDER BY id", count);
    }
    // Waits until palto has read `report` (its line as the intake logs it).
    bool taken(const std::string &text)
    {
        // wait_for_log takes a regular expression, so the report's own special characters need a
        // backslash. Unescaped, "%26+B" would ask for one or more sixes before the B and miss the
        // literal plus sign.
        std::string escaped;
        for (char c : text) {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
                escaped += '\\';
            escaped += c;
        }
        return palto_.wait_for_log("received from nuv info:\\[" + escaped + "\\]", 3s);
    }
    static void nuvin(const std::string &line)
    {
        // With O_NONBLOCK, opening a FIFO for writing fails at once if nobody reads it; without it
        // the test would hang here. The caller supplies the line end.
        int fd = ::open(phone_path("/etc/nuvin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "palto does not read its FIFO";
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }
    std::string why_not() const { return "--- palto\n" + palto_.log() + "--- www\n" + www_log(); }

    peer_process www_;
    palto_process palto_;
    vorda_peer vorda_{0};
};

// A time palto stamped: within the seconds around the report.
bool stamped_now(const std::string &text, time_t before)
{
    // Text that is not a number gives 0 and fails the lower bound. With `before` at 1000 and the
    // clock now at 1003, 1000 to 1004 pass.
    long long t = std::atoll(text.c_str());
    return t >= before && t <= std::time(nullptr) + 1;
}

TEST_F(CallRecords, EachRecordBecomesOneEntryByteForByte)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Sixty characters of three bytes each make a 180-byte name, which must arrive uncut.
    const std::string cjk = [] {
        std::string s;
        for (int i = 0; i < 60; ++i)
            s += "\xE4\xB8\xAD";
        return s;
    }();
    // One palto and one table serve all cases, so row i belongs to case i and each case must yield
    // exactly one row. An incoming record with both numbers zero or absent is a missed call and
    // gets palto's own time. Numbers follow C prefixes: 0x10 is 16 and 010 is 8. In a name, a
    // quote followed by a slash stands for a plain quote. In the case of 110 the name ends at "a",
    // the leftover text reads as time 0, and 3 becomes the duration.
    struct {
        std::string report;
        std::string row; // "now" in place of a time palto stamps
    } const cases[] = {
        {"CDR I 100 \"Ann\" 0 0", "missed_call|0|100|Ann|now|0"},
        {"CDR I 101 \"a\"/b\" 1712149509 61", "call_in|0|101|a\"b|1712149509|61"},
        {"CDR I 102 \"A&type=call_out%26+B=C \xC3\xA9\" 1712149509 5",
         "call_in|0|102|A&type=call_out%26+B=C \xC3\xA9|1712149509|5"},
        {"CDR I 103 \"" + cjk + "\" 1 2", "call_in|0|103|" + cjk + "|1|2"},
        {"CDR I 104 \"x\ry\" 0x10 010", "call_in|0|104|x\ry|16|8"},
        {"CDR I <<unknown>> \"\" 0 0", "missed_call|0|||now|0"},
        {"CDR O 105 \"Bob\" 3000000000 7", "call_out|0|105|Bob|3000000000|7"},
        {"CDR O 106 \"Bob\" 0 0", "call_out|0|106|Bob|now|0"},
        // Cut records read nothing past their end.
        {"CDR I 107 \"open", "missed_call|0|107|open|now|0"},
        {"CDR I 108", "missed_call|0|108||now|0"},
        {"CDR O 109 \"q\" 5", "call_out|0|109|q|now|0"},
        // A bare quote ends the name, as the daemon writes it raw.
        {"CDR I 110 \"a\"b\" 3 4", "call_in|0|110|a|0|3"},
    };
    time_t before = std::time(nullptr);
    for (const auto &c : cases) {
        ASSERT_TRUE(vorda_.report(c.report));
        ASSERT_TRUE(taken(c.report)) << palto_.log();
    }
    std::vector<std::string> got = calls(std::size(cases));
    ASSERT_EQ(got.size(), std::size(cases)) << why_not();
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::string want = cases[i].row;
        std::size_t at = want.find("|now|");
        if (at != std::string::npos) {
            // kind|line|number|name|time|duration: the time is the fifth column.
            std::size_t t = got[i].rfind('|');
            // Counting bars from the right keeps the name's bytes out of the search. In
            // "missed_call|0|100|Ann|1712149509|0", t is 32 and s is 21, so the time is the ten
            // characters from 22. It then replaces the three letters of "now", and the whole row
            // can be compared.
            std::size_t s = got[i].rfind('|', t - 1);
            EXPECT_TRUE(stamped_now(got[i].substr(s + 1, t - s - 1), before)) << got[i];
            want.replace(at + 1, 3, got[i].substr(s + 1, t - s - 1));
        }
        EXPECT_EQ(got[i], want) << cases[i].report;
    }
    EXPECT_TRUE(palto_.running());
}

TEST_F(CallRecords, MissedCallsCountPerLineUpToThirtyAndReadClearsALine)
{
    ASSERT_NO_FATAL_FAILURE(start_multi());
    ASSERT_TRUE(vorda_.report("CDR I #2100 \"Ann\" 0 0"));
    ASSERT_TRUE(vorda_.report("CDR O #3200 \"Bob\" 1712149509 9"));
    ASSERT_TRUE(vorda_.report("CDR I #0300 \"Cy\" 1712149509 9")); // below 1 counts as line 1
    std::vector<std::string> got = calls(3);
    ASSERT_EQ(got.size(), 3u) << why_not();
    // Cuts the last two columns, time and duration, because palto stamps the time of a missed
    // call.
    EXPECT_EQ(got[0].substr(0, got[0].rfind('|', got[0].rfind('|') - 1)), "missed_call|2|100|Ann");
    EXPECT_EQ(got[1], "call_out|3|200|Bob|1712149509|9");
    EXPECT_EQ(got[2], "call_in|1|300|Cy|1712149509|9");
    EXPECT_EQ(stored_setting("L2_MISS_CALL"), "1");

    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE(vorda_.report("CDR I #4400 \"Di\" 0 0"));
    // Three earlier rows and 31 new ones: the limit of 30 holds for the counter, not for the list.
    // The counter is read once without polling, so this wait has to come first.
    ASSERT_EQ(calls(34).size(), 34u) << why_not();
    EXPECT_EQ(stored_setting("L4_MISS_CALL"), "30");
    EXPECT_EQ(stored_setting("L2_MISS_CALL"), "1");

    ASSERT_NO_FATAL_FAILURE(nuvin("READ2\n"));
    ASSERT_TRUE(taken("READ2"));
    EXPECT_EQ(stored_setting("L2_MISS_CALL"), "");
    EXPECT_EQ(stored_setting("L4_MISS_CALL"), "30");
}

TEST_F(CallRecords, MessagesGoToTheirLinesBoxConverted)
{
    ASSERT_NO_FATAL_FAILURE(start_multi());
    // In the rows, "\\n" is a backslash and an n, not a line end; "\r\r" and "\r\n" each shrink to
    // one. Ampersands become asterisks, angle brackets become round ones, and the wide punctuation
    // turns into ASCII while the last wide character stays. An empty row marks a report that must
    // be dropped, so it adds nothing to the expected count.
    struct {
        std::string report;
        std::string row; // line|flag|cid|mid|content, "" for none
    } const cases[] = {
        {"MSG#1 200 m1 a&b <c>", "1|0|200|m1|a*b (c)"},
        {"MSG#4 201 m2 x\ry\r\rz", "4|0|201|m2|x\\ny\\nz"},
        {"MSG#3 202 m3 one\ntwo\r\nthree", "3|0|202|m3|one\\ntwo\\nthree"},
        {"MSG#2 203 m4 \xEF\xBC\x8C\xEF\xBC\x9B\xEF\xBC\x9A\xE3\x80\x82\xE2\x80\x98\xE2\x80\x99"
         "\xE2\x80\x9C\xE2\x80\x9D\xEF\xBC\x88\xEF\xBC\x89\xE4\xB8\xAD",
         "2|0|203|m4|,;:.''\"\"()\xE4\xB8\xAD"},
        {"MSG#2 204 m5 <?xml version=\"1.0\"?><a/>", ""},
        {"MSG#9 205 m6 far line", ""},
        // The phone's own box takes no flag.
        {"MSG 206 m7 own box", "0||206|m7|own box"},
        // One blank: the word behind it is dropped.
        {"MSG 207 word", "0||207|NONE|207"},
        {"MSG lonely", "0||NONE|NONE|lonely"},
    };
    std::vector<std::string> want;
    for (const auto &c : cases) {
        ASSERT_TRUE(vorda_.report(c.report));
        if (!c.row.empty())
            want.push_back(c.row);
    }
    ASSERT_TRUE(vorda_.report("RSIP")); // a report behind them: they are all read
    ASSERT_TRUE(taken("RSIP")) << palto_.log();
    EXPECT_EQ(messages(want.size()), want) << why_not();
    for (const char *k : {"L1_SMS", "L3_SMS", "L4_SMS"})
        EXPECT_EQ(stored_setting(k), "1") << k;
    EXPECT_EQ(stored_setting("L2_SMS"), "1") << "from the punctuation, not from the dropped XML";
    EXPECT_TRUE(palto_.running());
}

TEST_F(CallRecords, XmlMessageLeavesNoTrace)
{
    ASSERT_NO_FATAL_FAILURE(start_multi());
    const std::string speaker = "set out put type is speaker"; // the indication tone's way out
    // Lets start-up's own speaker lines reach the log before they are counted; a late one would
    // pass for an indication tone.
    std::this_thread::sleep_for(200ms);
    int tones = palto_.log_count(speaker);
    ASSERT_TRUE(vorda_.report("MSG#2 204 m5 <?XML version=\"1.0\"?><a/>"));
    // The "<?" drops a message wherever it stands, not just at the start.
    ASSERT_TRUE(vorda_.report("MSG#3 204 m5 x<?y"));
    ASSERT_NO_FATAL_FAILURE(nuvin("LED:ON\n")); // read after them
    ASSERT_TRUE(taken("LED:ON")) << palto_.log();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(sql_rows(db(), "SELECT * FROM messages").empty());
    EXPECT_EQ(stored_setting("L2_SMS"), "(unset)");
    EXPECT_EQ(stored_setting("L3_SMS"), "(unset)");
    // No indication tone either; a message that is kept rings it.
    EXPECT_EQ(palto_.log_count(speaker), tones) << palto_.log();
    ASSERT_TRUE(vorda_.report("MSG#3 204 m6 plain"));
    // Shows that the counted line does appear for a kept message; without this, the unchanged
    // count above would prove nothing.
    EXPECT_TRUE(palto_.wait_for_log(speaker, 3s, tones + 1)) << palto_.log();
}

TEST_F(CallRecords, LocalToolsSendMessagesAndReadNoticesThroughTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(start_multi());
    ASSERT_TRUE(vorda_.report("RSIP")); // commands go to the last reporter
    ASSERT_TRUE(taken("RSIP"));
    // Discards what palto has sent so far, so the next read_command() returns the answer to the
    // SMS line.
    vorda_.drain();

    // The blank after the line number goes and the one after the phone number becomes a line end:
    // "#2 1234 hello there" turns into "#21234", then "hello there".
    ASSERT_NO_FATAL_FAILURE(nuvin("SMS #2 1234 hello there\n"));
    EXPECT_EQ(vorda_.read_command(2000), std::optional<std::string>("MSG #21234\nhello there"));
    ASSERT_NO_FATAL_FAILURE(nuvin("NTF #3 1234 m7\n"));
    EXPECT_EQ(vorda_.read_command(2000), std::optional<std::string>("NTF #31234 m7"));
    ASSERT_NO_FATAL_FAILURE(nuvin("SMS 5678 no line\n"));
    EXPECT_EQ(vorda_.read_command(2000), std::optional<std::string>("MSG 5678\nno line"));

    // A line end inside would be a second command; no blank, no message.
    ASSERT_NO_FATAL_FAILURE(nuvin("SMS 1234 a\rhd\n"));
    ASSERT_NO_FATAL_FAILURE(nuvin("NTF 1234\rhd x\n"));
    ASSERT_NO_FATAL_FAILURE(nuvin("SMS #21234\n"));
    ASSERT_NO_FATAL_FAILURE(nuvin("NTF\n"));
    // The last rejected line has been read, so the ones before it have been too. The brackets in
    // taken()'s pattern keep the longer NTF lines from matching.
    ASSERT_TRUE(taken("NTF")) << palto_.log();
    EXPECT_EQ(vorda_.drain(300), std::vector<std::string>{}) << palto_.log();
    EXPECT_TRUE(palto_.running());
}

// The whole phone: vorda as qord's service, registered at kamailio as 1001,
// with palto, the web server and SIPp as the far end.
class CallRecordsE2E : public CallRecords {
  protected:
    void SetUp() override
    {
        CallRecords::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be tested here.
        if (IsSkipped() || HasFatalFailure())
            return;
        vorda_bin_ = vorda_process::built_program();
        if (vorda_bin_.empty())
            GTEST_SKIP() << "vorda is not built yet (no " << vorda_process::built_path() << ")";
        if (::access(QORD.c_str(), X_OK) != 0)
            GTEST_SKIP() << "qord is not built";
        REQUIRE_KAMAILIO();
        auto sipp_found = find_program("sipp");
        if (!sipp_found)
            GTEST_SKIP() << "sipp is not installed; scripts/install-deps installs it";
        sipp_ = *sipp_found;
        if (::access(PHONE_BUILD_DIR "/bin/mgw", X_OK) != 0)
            GTEST_SKIP() << "mgw is not built";
        std::string why;
        // Calls need the line's media gateway.
        std::string gw = root_.make_path("/tmp/mg0");
        ASSERT_TRUE(mgw_.start(
            {PHONE_BUILD_DIR "/bin/mgw", "--listen", gw, "--state", root_.dir() + "/var/lib/mgw"},
            root_.dir() + "/mgw.out", &why))
            << why;
        // The gateway's path must exist before qord launches vorda, which needs it for calls.
        ASSERT_TRUE(wait_for_path(gw, 5000)) << read_file(root_.dir() + "/mgw.out");
        const std::string kamailio_dir = root_.dir() + "/var/lib/kamailio";
        std::filesystem::create_directories(kamailio_dir);
        ASSERT_TRUE(kamailio_.start(kamailio_dir, {.users = {{"1001", "pw-e2e"}}}, &why)) << why;
        sip_port_ = free_port(SOCK_DGRAM);
        ASSERT_NO_FATAL_FAILURE(
            start(one_account_settings("1001", "pw-e2e", kamailio_.address(), sip_port_)));
        // The files and the account settings stored by start() must be in place before qord
        // launches vorda with --syscfg.
        vorda_process::write_root_files();
        ASSERT_TRUE(qord_.start({QORD, "--log-dir", root_.dir() + "/var/log", "--service",
                                 "vorda=" + vorda_bin_ + " --syscfg"},
                                root_.make_path("/var/log/qord.log"), &why))
            << why;
        ASSERT_TRUE(kamailio_.wait_for("granted", 1, 10000)) << kamailio_.log() << e2e_why_not();
        // The line reaches its gateway a second after start-up.
        for (int i = 0; i < 250 && vorda_log().find("mg_map_print") == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        // The loop above ends silently after five seconds, so the log is checked once more.
        ASSERT_NE(vorda_log().find("mg_map_print"), std::string::npos) << e2e_why_not();
    }
    std::string vorda_log() const { return read_log(root_.dir() + "/var/log/vorda.log"); }
    void TearDown() override
    {
        // Callers stop before what they talk to: the far end, then qord with its service, then
        // palto and the web server, and last the registrar and gateway.
        far_.stop();
        qord_.stop(4000);
        CallRecords::TearDown();
        kamailio_.stop();
        mgw_.stop();
    }
    std::string e2e_why_not() const
    {
        return why_not() + "--- vorda\n" + vorda_log() + "--- sipp\n" + far_.log();
    }
    bool run_far(const std::string &scenario, const std::string &to,
                 const std::vector<std::pair<std::string, std::string>> &vars, int hold_ms = 0)
    {
        std::vector<std::string> extra = {"-s", "1001", "-d", std::to_string(hold_ms)};
        // Each pair becomes three arguments, such as -set user 2002, which fill the scenario's
        // variables; the target address comes last. This only starts SIPp, so callers wait for its
        // exit themselves.
        for (const auto &[k, v] : vars)
            extra.insert(extra.end(), {"-set", k, v});
        extra.push_back(to);
        std::string why;
        std::filesystem::create_directories(root_.dir() + "/sipp");
        bool ok = far_.start(sipp_, root_.dir() + "/sipp", scenario, extra, &why, 1,
                             std::chrono::seconds(20));
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    static inline const std::string QORD = std::string(PHONE_BUILD_DIR) + "/bin/qord";
    std::string vorda_bin_, sipp_;
    kamailio_server kamailio_;
    peer_process qord_, mgw_;
    sipp_process far_;
    int sip_port_ = -1;
};

TEST_F(CallRecordsE2E, CancelledCallIsOneMissedCallShownAsText)
{
    // Each of '&', '=', '%26' and '+' has a meaning in a form body. Posted unencoded, the name
    // would end at "A" and the rest would read as a type field.
    const std::string name = "A&type=call_out%26+B=C \xC3\xA9";
    ASSERT_TRUE(run_far("bb_in_cancel", kamailio_.address(),
                        {{"delay", "0"},
                         {"ruri", ""},
                         {"totag", ""},
                         {"user", "2002"},
                         {"name", name},
                         {"h1", "X-Bb: 1"},
                         {"h2", "X-Bb: 2"}},
                        500));
    ASSERT_EQ(far_.wait_exit(15s), std::optional<int>(0)) << e2e_why_not();
    std::vector<std::string> got = wait_rows("SELECT kind, line, number, name FROM calllist", 1);
    std::this_thread::sleep_for(500ms); // no second row behind it
    // wait_rows() returns as soon as one row exists, so a duplicate would show only in this second
    // query.
    got = sql_rows(db(), "SELECT kind, line, number, name FROM calllist");
    EXPECT_EQ(got, std::vector<std::string>{"missed_call|0|2002|" + name}) << e2e_why_not();

    // The missed-call list of the browser shows the name as text, one item.
    long m = uisrv::mark();
    ASSERT_EQ(uisrv::key("M"), 0);
    ASSERT_TRUE(uisrv::wait_for_frame(m, "in", 'M', "^Call lists\n", 3000)) << e2e_why_not();
    m = uisrv::mark();
    ASSERT_EQ(uisrv::choose(1), 0);
    ASSERT_TRUE(uisrv::wait_for_frame(m, "in", 'M', "^Received\nMissed\n", 3000)) << e2e_why_not();
    m = uisrv::mark();
    ASSERT_EQ(uisrv::choose(2), 0);
    ui_frame shown;
    ASSERT_TRUE(uisrv::wait_for_frame(m, "in", 'R', ".", 3000, &shown)) << e2e_why_not();
    EXPECT_EQ(shown.payload, name + " 2002");
}

TEST_F(CallRecordsE2E, ReceivedSipMessageIsPostedToThePhonesBox)
{
    // Goes straight to the phone's own UDP port, not through the registrar as the cancelled call
    // does. The text passes the same conversion as scripted messages, and the flag column stays
    // empty.
    ASSERT_TRUE(run_far("message_in", "127.0.0.1:" + std::to_string(sip_port_),
                        {{"user", "2002"}, {"mid", "77"}, {"text", "hi & <bye>"}}));
    ASSERT_EQ(far_.wait_exit(15s), std::optional<int>(0)) << e2e_why_not();
    EXPECT_EQ(messages(1), std::vector<std::string>{"0||2002|77|hi * (bye)"}) << e2e_why_not();
}

} // namespace
