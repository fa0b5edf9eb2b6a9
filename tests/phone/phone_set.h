// The whole phone as a person at the desk meets it, in the case's own network
// namespace and platform root: kamailio as registrar and proxy with the
// phone's two lines and two far ends, the web server and the phonebook
// server, the media-gateway stand-in, palto with the UI-server, device and
// tone-player stand-ins, and qord running vorda as on the phone. The far end
// 2002 answers at once and plays 440 Hz; 2003 answers only when told, plays
// 660 Hz, and calls the phone when asked.
#pragma once

#include "platform/syscfg/syscfg.h"
#include "tests/palto_ui/webserver_fixture.h"
#include "tests/support/audio.h"
#include "tests/support/baresip.h"
#include "tests/support/kamailio.h"
#include "tests/support/netns.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

struct phone_set_options {
    // Store keys written before the daemons start; they win over the set's own.
    std::vector<std::pair<std::string, std::string>> settings;
    bool answerer = true;  // 2002
    bool caller = true;    // 2003
    bool webserver = true; // port 80
    bool yabo = true;
};

class PhoneSet : public PhoneRootTest {
  protected:
    static constexpr const char *LINE1 = "1001", *LINE2 = "1002";
    static constexpr const char *ANSWERER = "2002", *CALLER = "2003";
    static constexpr int ANSWERER_HZ = 440, CALLER_HZ = 660;
    static constexpr int REGISTERED_MS = 10000;

    static std::string password_of(const std::string &number) { return "pw-" + number; }

    virtual phone_set_options options() const { return {}; }

    void SetUp() override
    {
        using namespace std::chrono_literals;
        REQUIRE_BUILT_VORDA(vorda);
        vorda_ = vorda;
        REQUIRE_BUILT_PALTO();
        if (const std::string m = unbuilt_tool({"qord", "mgw", "yabo", "webserver"}); !m.empty())
            GTEST_SKIP() << m << " is not built";
        REQUIRE_KAMAILIO();
        REQUIRE_BARESIP(baresip);
        baresip_ = baresip;
        const phone_set_options o = options();
        // The web server's start enters the namespace itself.
        if (o.webserver) {
            ASSERT_NO_FATAL_FAILURE(start_webserver(www_, root_.dir()));
        } else {
            REQUIRE_OWN_NETNS();
        }

        std::string why;
        std::filesystem::create_directories(root_.dir() + "/var/lib/kamailio");
        kamailio_config kc;
        for (const char *n : {LINE1, LINE2, ANSWERER, CALLER})
            kc.users.emplace_back(n, password_of(n));
        ASSERT_TRUE(kamailio_.start(root_.dir() + "/var/lib/kamailio", kc, &why)) << why;
        std::filesystem::create_directories(root_.dir() + "/var/log");
        if (o.yabo) {
            std::string sock = root_.make_path("/tmp/yabo.str");
            ASSERT_TRUE(yabo_.start({built_tool("yabo")}, root_.dir() + "/var/log/yabo.log", &why))
                << why;
            ASSERT_TRUE(wait_for_path(sock, 5000)) << read_file(root_.dir() + "/var/log/yabo.log");
        }
        std::string gw0 = root_.make_path("/tmp/mg0"), gw1 = root_.make_path("/tmp/mg1");
        ASSERT_TRUE(mgw_.start(
            {built_tool("mgw"), "--listen", gw0, "--listen", gw1, "--state", mgw_state()},
            root_.dir() + "/var/log/mgw.out", &why))
            << why;
        ASSERT_TRUE(wait_for_path(gw0, 5000) && wait_for_path(gw1, 5000))
            << read_file(root_.dir() + "/var/log/mgw.out");

        for (const auto &[k, v] : line_settings())
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
        for (const auto &[k, v] : o.settings)
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
        vorda_process::write_root_files();
        // palto first, as phone-ctl runs them: its start-up stops any daemon.
        ASSERT_TRUE(palto_.start({}, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
        ASSERT_NO_FATAL_FAILURE(start_vorda());
        ASSERT_TRUE(wait_granted(LINE1, REGISTERED_MS) && wait_granted(LINE2, REGISTERED_MS))
            << why_not();
        ASSERT_EQ(uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253), REGISTERED_MS), 0)
            << why_not();
        ASSERT_NO_FATAL_FAILURE(wait_gateways(2));

        if (o.answerer) {
            ASSERT_NO_FATAL_FAILURE(start_far(answerer_, ANSWERER, ANSWERER_HZ, true));
        }
        if (o.caller) {
            ASSERT_NO_FATAL_FAILURE(start_far(caller_, CALLER, CALLER_HZ, false));
        }
    }
    void TearDown() override
    {
        answerer_.stop();
        caller_.stop();
        qord_.stop(4000);
        palto_.stop();
        mgw_.stop();
        yabo_.stop();
        www_.stop();
        kamailio_.stop();
    }

    // Two groups of one account each, line 0 on the first, line 1 on the second.
    std::vector<std::pair<std::string, std::string>> line_settings() const
    {
        auto s =
            one_account_settings(LINE1, password_of(LINE1), registrar(), free_port(SOCK_DGRAM));
        s.emplace_back("SIP_CONTACT0_PROXY", registrar());
        s.emplace_back("SIP_GROUP_NUM", "2");
        s.emplace_back("SIP_LINE1_GROUP", "1");
        for (auto &kv : contact_settings(1, 1, LINE2, password_of(LINE2), registrar(), registrar()))
            s.push_back(std::move(kv));
        // palto listens on two report sockets: the second line's is the plain one.
        s.emplace_back("SIP_LINE1_UI", "/tmp/.palto");
        return s;
    }

    // qord running vorda from the store with `args` more, as on the phone;
    // one already running is stopped first.
    void start_vorda(const std::string &args = "")
    {
        qord_.stop(4000);
        std::string why;
        ASSERT_TRUE(
            qord_.start({built_tool("qord"), "--log-dir", root_.dir() + "/var/log", "--service",
                         "vorda=" + vorda_ + " --syscfg" + (args.empty() ? "" : " " + args)},
                        root_.dir() + "/var/log/qord.log", &why))
            << why;
    }
    // Each line reaches its gateway a second after start-up, and calls need
    // it: waits until vorda's log holds `count` gateway maps in all.
    void wait_gateways(int count)
    {
        using namespace std::chrono;
        auto until = steady_clock::now() + 5s;
        while (count_matches(vorda_log(), "mg_map_print") < count && steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        ASSERT_GE(count_matches(vorda_log(), "mg_map_print"), count) << why_not();
    }

    // A far end registered as `number` at `at` (the set's registrar when
    // null), playing `hz`; it answers at once or waits for "/accept". Its
    // console takes commands.
    void start_far(baresip_peer &far, const char *number, int hz, bool auto_answer,
                   kamailio_server *at = nullptr)
    {
        kamailio_server &k = at ? *at : kamailio_;
        std::string dir =
            root_.dir() + "/far-" + number + (at ? "-" + std::to_string(k.port()) : "");
        std::filesystem::create_directories(dir);
        baresip_options o;
        o.source_wav = dir + "/tone.wav";
        ASSERT_TRUE(write_tone_wav(o.source_wav, hz, 30));
        o.auto_answer = auto_answer;
        o.registrar = k.address();
        o.user = number;
        o.password = password_of(number);
        o.cons_port = free_port(SOCK_DGRAM);
        std::string why;
        ASSERT_TRUE(far.start(baresip_, dir, o, &why)) << why;
        ASSERT_TRUE(wait_granted(k, number, 1, REGISTERED_MS)) << why_not() << k.log();
    }
    // REGISTERs of `user` that `k` granted so far.
    static int granted_count(const kamailio_server &k, const std::string &user)
    {
        int n = 0;
        for (const kamailio_register &r : k.registers())
            n += r.user == user && r.outcome == "granted";
        return n;
    }
    // Waits until `k` granted `count` REGISTERs of `user` in all.
    static bool wait_granted(kamailio_server &k, const std::string &user, int count, int timeout_ms)
    {
        using namespace std::chrono;
        auto until = steady_clock::now() + milliseconds(timeout_ms);
        while (granted_count(k, user) < count && steady_clock::now() < until && k.running())
            std::this_thread::sleep_for(20ms);
        return granted_count(k, user) >= count;
    }
    bool wait_granted(const std::string &user, int timeout_ms)
    {
        return wait_granted(kamailio_, user, 1, timeout_ms);
    }

    // Off hook on the hook switch, the digits and '#': an outgoing call.
    void dial(const std::string &digits)
    {
        ASSERT_EQ(devs::hook(true), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (char c : digits)
            ASSERT_EQ(uisrv::key(std::string(1, c)), 0) << c;
        ASSERT_EQ(uisrv::key("#"), 0);
    }
    // The far end calls one of the phone's lines through the registrar.
    bool far_dials_phone(const baresip_peer &far, const char *line = LINE1) const
    {
        return far.command(std::string("/dial sip:") + line + "@" + registrar());
    }
    std::string registrar() const { return kamailio_.address(); }

    std::string mgw_state() const { return root_.dir() + "/var/lib/mgw"; }
    // The gateway's recordings of what it received, one per channel.
    std::vector<std::string> mgw_recordings() const
    {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(mgw_state(), ec))
            if (e.path().filename().string().starts_with("rec-"))
                found.push_back(e.path());
        return found;
    }
    // Some recording at the gateway carries mostly `hz` (a recording grows
    // while its channel is enabled, so this may be asked mid-call).
    bool gw_heard(int hz, int timeout_ms = 5000) const
    {
        using namespace std::chrono;
        auto until = steady_clock::now() + milliseconds(timeout_ms);
        do {
            for (const auto &r : mgw_recordings()) {
                auto s = heard(wav_samples(r));
                if (s.size() >= 4000 && tone_share(s, hz) > 0.8)
                    return true;
            }
            std::this_thread::sleep_for(100ms);
        } while (steady_clock::now() < until);
        return false;
    }

    std::string vorda_log() const { return read_log(root_.dir() + "/var/log/vorda.log"); }
    std::string why_not() const
    {
        return "--- palto\n" + palto_.log() + "--- vorda\n" + vorda_log() + "--- answerer\n" +
               answerer_.log() + "--- caller\n" + caller_.log() + "--- kamailio\n" +
               kamailio_.log() + "--- screen\n" + uisrv::screen();
    }

    std::string vorda_;
    std::string baresip_;
    kamailio_server kamailio_;
    peer_process www_;
    peer_process yabo_;
    peer_process mgw_;
    palto_process palto_;
    peer_process qord_;
    baresip_peer answerer_;
    baresip_peer caller_;
};
