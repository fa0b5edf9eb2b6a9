// Calls of the built daemon seen only from outside: vorda in the test's own
// network namespace on 5060, configured through the store; the test plays
// palto on line 0's UI socket, mgw is the line's gateway, and SIPp the far
// end (with a second SIPp as registrar when the call goes through a proxy).
#pragma once

#include "platform/syscfg/syscfg.h"
#include "tests/support/audio.h"
#include "tests/support/mgw_ctl.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/sipp.h"
#include "tests/support/ui_peer.h"
#include "tests/support/vorda_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <string>
#include <utility>
#include <vector>

// The account's number and credentials, as the scenarios check them.
inline constexpr const char *BB_NUMBER = "1001";
inline constexpr const char *BB_PASSWORD = "pw-Lk42";
inline constexpr int BB_SIP_PORT = 5060;

using bb_keys = std::vector<std::pair<std::string, std::string>>;
using reports = std::vector<std::string>;

// The pending-call report of a line without pending calls.
inline const reports NO_PENDING = {"SCRI", "LED:OFF"};

inline reports operator+(reports a, const reports &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An outgoing call record: any start and duration.
inline std::string cdr_out(const std::string &number)
{
    return "re:CDR O " + number + " \"\" [0-9]+ [0-9]+";
}
// The reports of an outgoing call the far end answered.
inline reports answered(const std::string &number, const reports &pending = NO_PENDING)
{
    return reports{"ss", "callstate " + number + ",,0"} + pending + reports{"CONNECTED"};
}

class CallBlackBox : public PhoneRootTest {
  protected:
    std::string vorda_;
    std::string sipp_;
    std::string mgw_state_ = root_.dir() + "/var/lib/mgw";
    peer_process mgw_;
    std::unique_ptr<ui_peer> ui_;
    std::unique_ptr<vorda_process> phone_;
    sipp_process registrar_;
    sipp_process far_;
    // Reports read so far, for failure messages.
    std::vector<std::string> seen_;

    void SetUp() override
    {
        vorda_ = vorda_process::built_program();
        if (vorda_.empty())
            GTEST_SKIP() << "vorda is not built yet (no " << vorda_process::built_path() << ")";
        auto sipp = find_program("sipp");
        if (!sipp)
            GTEST_SKIP() << "sipp is not installed; scripts/install-deps installs it";
        sipp_ = *sipp;
        if (::access(PHONE_BUILD_DIR "/bin/mgw", X_OK) != 0)
            GTEST_SKIP() << "mgw is not built";
        REQUIRE_OWN_NETNS(); // the phone on 5060
        std::string gw = root_.make_path("/tmp/mg0");
        std::string why;
        ASSERT_TRUE(mgw_.start({PHONE_BUILD_DIR "/bin/mgw", "--listen", gw, "--state", mgw_state_},
                               root_.dir() + "/mgw.out", &why))
            << why;
        ASSERT_TRUE(wait_for_path(gw, 5000)) << read_file(root_.dir() + "/mgw.out");
        ui_ = std::make_unique<ui_peer>(0);
        ASSERT_TRUE(ui_->ok());
        store({{"SIP_GROUP_NUM", "1"},
               {"SIP_LINE0_GROUP", "0"},
               {"SIP_LOCAL_PORT", std::to_string(BB_SIP_PORT)}});
    }
    void TearDown() override
    {
        if (phone_)
            phone_->stop();
        far_.stop();
        registrar_.stop();
        mgw_.stop();
    }

    void store(const bb_keys &keys)
    {
        for (const auto &[k, v] : keys)
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
    }

    // --- peers ---

    // A folder of its own for each SIPp, which keeps its traces there.
    std::string peer_dir(const std::string &name)
    {
        std::string dir = root_.dir() + "/" + name;
        std::filesystem::create_directories(dir);
        return dir;
    }
    // A SIPp callee in folder `dir`: scenario `name` of tests/vorda_sip/sipp/,
    // echoing RTP on a port of its own (the scenario's [media_port]).
    bool start_callee(sipp_process &s, const std::string &dir, const std::string &name,
                      std::vector<std::string> extra = {}, int calls = 1,
                      std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        for (std::string a : {"-rtp_echo", "-mp"})
            extra.push_back(a);
        extra.push_back(std::to_string(free_port_run(4)));
        std::string why;
        bool ok = s.start(sipp_, peer_dir(dir), name, extra, &why, calls, timeout);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // The far end, where the account's proxy is.
    bool start_far(const std::string &name, std::vector<std::string> extra = {}, int calls = 1,
                   std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        return start_callee(far_, "far", name, std::move(extra), calls, timeout);
    }
    // Per-call values for the far end's [field0]...: a SIPp injection file,
    // one call a line, fields split by ';'.
    std::vector<std::string> fields(const std::vector<std::string> &rows)
    {
        std::string path = peer_dir("far") + "/fields.csv";
        std::ofstream out(path);
        out << "SEQUENTIAL\n";
        for (const auto &r : rows)
            out << r << "\n";
        return {"-inf", path};
    }
    // A registrar that grants an hour to every REGISTER.
    bool start_registrar()
    {
        std::string why;
        bool ok = registrar_.start(sipp_, peer_dir("registrar"), "register_granted",
                                   {"-set", "granted", "3600"}, &why, 1, std::chrono::seconds(600));
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // Account 1001 registering at `server`, its calls sent to the far end.
    void store_account(const std::string &server, const bb_keys &more = {})
    {
        store(contact_settings(0, 0, BB_NUMBER, BB_PASSWORD, server, far_.address()));
        store(more);
    }
    // Runs the daemon from the store and reads its greeting.
    bool start_phone(std::vector<std::string> extra = {})
    {
        phone_ = std::make_unique<vorda_process>(vorda_);
        std::vector<std::string> args{"--syscfg"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        if (!phone_->start(args, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        auto greeting = ui_->read_report(10000);
        if (greeting != std::optional<std::string>("RSIP")) {
            ADD_FAILURE() << "greeting: " << greeting.value_or("(none)") << "\n" << phone_->log();
            return false;
        }
        // The line reaches its gateway a second after start-up; calls need it.
        if (!phone_->wait_for_log("mg_map_print", std::chrono::seconds(5))) {
            ADD_FAILURE() << "the line never reached mgw\n" << phone_->log();
            return false;
        }
        return true;
    }
    // The far end and registrar up, the daemon registered at them; the line
    // waits off hook for a number.
    bool registered_phone(const std::string &scenario, std::vector<std::string> extra = {},
                          const bb_keys &more = {}, int calls = 1)
    {
        if (!start_registrar() || !start_far(scenario, std::move(extra), calls))
            return false;
        store_account(registrar_.address(), more);
        // The account's grant, then the line's own report of it.
        if (!start_phone() || !expect_reports({"SVRD0", "SVRD0"}, 10000))
            return false;
        return true;
    }
    // Registered in operation mode `mode`, the far end playing `scenario`.
    ::testing::AssertionResult in_mode(int mode, const std::string &scenario,
                                       std::vector<std::string> extra = {})
    {
        if (!start_registrar() || !start_far(scenario, std::move(extra)))
            return ::testing::AssertionFailure() << "peers";
        store_account(registrar_.address());
        if (!start_phone({"--mode", std::to_string(mode)}))
            return ::testing::AssertionFailure() << "phone";
        return expect_reports({"SVRD0", "SVRD0"}, 10000);
    }
    // Operation mode `mode` with several servers: numbers of the ninth
    // account, never registered, are refused in DIAL one after the other.
    void expect_dial_unregistered_refused(int mode)
    {
        ASSERT_TRUE(start_registrar());
        store_account(registrar_.address());
        ASSERT_TRUE(start_phone({"--mode", std::to_string(mode), "--mul-svr"}));
        ASSERT_TRUE(expect_reports({"RSIP0", "SVRD0", "SVRD0"}, 10000)) << peers_log();
        send("hd");
        ASSERT_TRUE(expect_reports({"dial", "dl"})) << peers_log();
        for (const char *number : {"#9300", "#9301"}) {
            SCOPED_TRACE(number);
            send(number);
            ASSERT_TRUE(expect_reports({"ss", "display NOT REGISTERED", "bz"})) << peers_log();
        }
    }
    // P2P: no account, calls go to the number's own host.
    bool p2p_phone(const std::string &scenario, std::vector<std::string> extra = {},
                   const bb_keys &more = {})
    {
        if (!start_far(scenario, std::move(extra)))
            return false;
        store({{"SIP_P2P_ENABLE", "1"}});
        store(more);
        // P2P tells the UI once that it is as good as registered.
        return start_phone() && expect_reports({"SVRD2"}, 5000);
    }

    // --- the UI side ---

    bool send(const std::string &command) { return ui_->send(command); }

    // SIPp caller arguments: service `service`, each call held `hold_ms`,
    // echoing RTP on `media_port` (four free ports from there when -1).
    static std::vector<std::string> caller_args(const std::string &service, int hold_ms,
                                                int media_port = -1)
    {
        return {"-s",
                service,
                "-d",
                std::to_string(hold_ms),
                "-rtp_echo",
                "-mp",
                std::to_string(media_port < 0 ? free_port_run(4) : media_port)};
    }
    // Off hook and dial `number`; `shown` is the number as the line took it.
    // Every new call first resets the far end's out-of-band DTMF.
    ::testing::AssertionResult dial(const std::string &number, const std::string &shown = "")
    {
        send("hd");
        if (auto r = expect_reports({"dial", "dl"}); !r)
            return r;
        send(number);
        return expect_reports(
            {"T_OB_DTMF 0", "ss", "display CONNECTING " + (shown.empty() ? number : shown)});
    }
    // 2002 at the far end answered.
    ::testing::AssertionResult call_far()
    {
        if (auto r = dial("2002"); !r)
            return r;
        return expect_reports(answered("2002"));
    }
    // The next reports are `expected`, in order and nothing between them: an
    // entry "re:<ECMAScript>" matches a whole report, any other equals it.
    // `timeout_ms` bounds the wait for each.
    ::testing::AssertionResult expect_reports(const std::vector<std::string> &expected,
                                              int timeout_ms = 3000)
    {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto r = ui_->read_report(timeout_ms);
            if (!r)
                return ::testing::AssertionFailure()
                       << "missing report " << i << " \"" << expected[i] << "\"" << history();
            seen_.push_back(*r);
            if (!report_matches(expected[i], *r))
                return ::testing::AssertionFailure()
                       << "report " << i << ": expected \"" << expected[i] << "\", got \"" << *r
                       << "\"" << history();
        }
        return ::testing::AssertionSuccess();
    }
    // No report at all for `ms`.
    ::testing::AssertionResult expect_quiet(int ms)
    {
        auto r = ui_->read_report(ms);
        if (!r)
            return ::testing::AssertionSuccess();
        seen_.push_back(*r);
        return ::testing::AssertionFailure() << "unexpected report \"" << *r << "\"" << history();
    }
    static bool report_matches(const std::string &pattern, const std::string &report)
    {
        if (pattern.starts_with("re:"))
            return std::regex_match(report, std::regex(pattern.substr(3)));
        return pattern == report;
    }
    std::string history() const
    {
        std::string out = "\nreports so far:";
        for (const auto &r : seen_)
            out += "\n  " + r;
        return out;
    }
    // Everything a failure needs: the daemon's log and what the far end traced.
    std::string peers_log() const
    {
        return "\n--- vorda ---\n" + (phone_ ? phone_->log() : std::string()) +
               "\n--- far end ---\n" + far_.log() +
               read_file(root_.dir() + "/far/sipp_messages.log");
    }

    // --- the far end's side ---

    // Its exit status once it has ended (0: the scenario passed).
    std::optional<int> far_done(std::chrono::seconds timeout = std::chrono::seconds(10))
    {
        return far_.wait_exit(timeout);
    }
    // The requests of the phone that a SIPp took, by method, in order.
    std::vector<std::string> far_requests() const { return requests_of(far_); }
    static std::vector<std::string> requests_of(const sipp_process &s)
    {
        std::vector<std::string> out;
        for (const auto &m : s.messages())
            if (m.received && !m.text.starts_with("SIP/2.0"))
                out.push_back(m.text.substr(0, m.text.find(' ')));
        return out;
    }
    // The requests `s` got whose first line starts with `start`, whole.
    static std::vector<std::string> texts(const sipp_process &s, const std::string &start)
    {
        std::vector<std::string> out;
        for (const auto &m : s.received(start))
            out.push_back(m.text);
        return out;
    }
    // Waits up to 5 s until `s` got `n` requests.
    static void wait_requests(const sipp_process &s, std::size_t n)
    {
        for (int i = 0; i < 50 && requests_of(s).size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The value of header `name` in `message` ("" without it).
    static std::string header(const std::string &message, const std::string &name)
    {
        std::regex re("(^|\\r?\\n)" + name + ":[ \\t]*([^\\r\\n]*)", std::regex::icase);
        std::smatch m;
        return std::regex_search(message, m, re) ? m[2].str() : "";
    }
    static std::string tag_of(const std::string &value)
    {
        auto at = value.find(";tag=");
        if (at == std::string::npos)
            return "";
        std::string tag = value.substr(at + 5);
        return tag.substr(0, tag.find_first_of(";> "));
    }

    // --- the gateway's side ---

    // The remote RTP endpoints mgw's channels were set to, in order.
    std::vector<std::string> mgw_remotes() const { return mgw_remote_rtps(mgw_state_); }
    // mgw's recordings: what its channels received.
    std::vector<std::string> mgw_recordings() const
    {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::directory_iterator(mgw_state_))
            if (e.path().filename().string().starts_with("rec-"))
                found.push_back(e.path());
        return found;
    }
    // mgw's own tone came back through the far end's echo into its recording.
    void expect_tone_echoed()
    {
        auto recs = mgw_recordings();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_GT(tone_share(heard(wav_samples(recs[0])), 1000), 0.8) << recs[0];
    }
    // SIPp arguments for 2002 "Ann" calling `to` with a bb_in_* scenario,
    // staying `hold_ms` once answered or refused.
    static std::vector<std::string> ann_calling(const std::string &to, int hold_ms)
    {
        auto args = caller_args(BB_NUMBER, hold_ms);
        for (const auto &[k, v] : bb_keys{{"delay", "0"},
                                          {"ruri", ""},
                                          {"totag", ""},
                                          {"user", "2002"},
                                          {"name", "Ann"},
                                          {"h1", "X-Bb: 1"},
                                          {"h2", "X-Bb: 2"}})
            args.insert(args.end(), {"-set", k, v});
        args.push_back(to);
        return args;
    }
};
