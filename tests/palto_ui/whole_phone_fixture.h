// The whole phone in the test's own network namespace: the built SIP daemon
// as qord's service, registered at kamailio with the media-gateway stand-in
// as its gateway; palto with the UI-server, device and tone-player stand-ins;
// baresip registered at the same kamailio as the far end.
#pragma once

#include "platform/syscfg/syscfg.h"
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

class WholePhone : public PhoneRootTest {
  protected:
    static constexpr const char *PHONE_NUMBER = "1001";
    static constexpr const char *PHONE_PASSWORD = "pw-phone1";
    static constexpr const char *FAR_NUMBER = "2002";
    static constexpr const char *FAR_PASSWORD = "pw-phone2";
    static constexpr int REGISTERED_MS = 10000;

    void SetUp() override
    {
        using namespace std::chrono_literals;
        REQUIRE_BUILT_VORDA(vorda);
        vorda_ = vorda;
        REQUIRE_BUILT_PALTO();
        if (const std::string m = unbuilt_tool({"qord", "mgw"}); !m.empty())
            GTEST_SKIP() << m << " is not built";
        REQUIRE_KAMAILIO();
        REQUIRE_BARESIP(baresip);
        baresip_ = baresip;
        REQUIRE_OWN_NETNS();

        std::string why;
        std::filesystem::create_directories(root_.dir() + "/var/lib/kamailio");
        ASSERT_TRUE(kamailio_.start(
            root_.dir() + "/var/lib/kamailio",
            {.users = {{PHONE_NUMBER, PHONE_PASSWORD}, {FAR_NUMBER, FAR_PASSWORD}}}, &why))
            << why;
        std::string gw = root_.make_path("/tmp/mg0");
        ASSERT_TRUE(mgw_.start({built_tool("mgw"), "--listen", gw, "--state", mgw_state()},
                               root_.dir() + "/mgw.out", &why))
            << why;
        ASSERT_TRUE(wait_for_path(gw, 5000)) << read_file(root_.dir() + "/mgw.out");
        auto settings = one_account_settings(PHONE_NUMBER, PHONE_PASSWORD, kamailio_.address(),
                                             free_port(SOCK_DGRAM));
        settings.emplace_back("SIP_CONTACT0_PROXY", kamailio_.address());
        for (const auto &[k, v] : settings)
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
        vorda_process::write_root_files();
        // palto first, as phone-ctl runs them: its start-up stops any daemon.
        ASSERT_TRUE(palto_.start({}, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
        ASSERT_TRUE(qord_.start({built_tool("qord"), "--log-dir", root_.dir() + "/var/log",
                                 "--service", "vorda=" + vorda_ + " --syscfg"},
                                root_.dir() + "/var/log/qord.log", &why))
            << why;
        ASSERT_TRUE(kamailio_.wait_for("granted", 1, REGISTERED_MS)) << why_not();
        ASSERT_EQ(uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253), REGISTERED_MS), 0)
            << why_not();
        // The line reaches its gateway a second after start-up; calls need it.
        auto until = std::chrono::steady_clock::now() + 5s;
        while (vorda_log().find("mg_map_print") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(vorda_log().find("mg_map_print"), std::string::npos) << why_not();
    }
    void TearDown() override
    {
        far_.stop();
        qord_.stop(4000);
        palto_.stop();
        mgw_.stop();
        kamailio_.stop();
    }

    // baresip registered as the far number, auto-answering and playing a
    // 440 Hz tone; `commands` run once it is up.
    void start_far(std::vector<std::string> commands = {})
    {
        baresip_options o = baresip_tone_options(root_.dir(), std::move(commands));
        ASSERT_FALSE(o.source_wav.empty());
        o.registrar = kamailio_.address();
        o.user = FAR_NUMBER;
        o.password = FAR_PASSWORD;
        o.cons_port = free_port(SOCK_DGRAM);
        std::string why;
        ASSERT_TRUE(far_.start(baresip_, root_.dir(), o, &why)) << why;
    }
    // What dials the phone from the far end.
    std::string dial_phone() const
    {
        return std::string("/dial sip:") + PHONE_NUMBER + "@" + kamailio_.address();
    }
    std::string mgw_state() const { return root_.dir() + "/var/lib/mgw"; }
    // The gateway's recordings of what it received, one per channel.
    std::vector<std::string> mgw_recordings() const
    {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::directory_iterator(mgw_state()))
            if (e.path().filename().string().starts_with("rec-"))
                found.push_back(e.path());
        return found;
    }
    std::string vorda_log() const { return read_log(root_.dir() + "/var/log/vorda.log"); }
    std::string why_not() const
    {
        return "--- palto\n" + palto_.log() + "--- vorda\n" + vorda_log() + "--- baresip\n" +
               far_.log() + "--- kamailio\n" + kamailio_.log() + "--- screen\n" + uisrv::screen();
    }

    std::string vorda_;
    std::string baresip_;
    kamailio_server kamailio_;
    peer_process mgw_;
    palto_process palto_;
    peer_process qord_;
    baresip_peer far_;
};
