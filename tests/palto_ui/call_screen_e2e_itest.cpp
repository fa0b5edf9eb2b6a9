// Whole calls through the phone's screens, in the test's own network
// namespace: the built SIP daemon as qord's service, registered at kamailio
// with the media-gateway stand-in as its gateway; palto with the UI-server
// and device stand-ins; baresip registered at the same kamailio as the far end.
#include "platform/syscfg/syscfg.h"
#include "tests/support/audio.h"
#include "tests/support/baresip.h"
#include "tests/support/devices.h"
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

using namespace std::chrono_literals;

namespace {

const std::string QORD = std::string(PHONE_BUILD_DIR) + "/bin/qord";
const std::string MGW = std::string(PHONE_BUILD_DIR) + "/bin/mgw";
constexpr const char *PHONE_NUMBER = "1001";
constexpr const char *PHONE_PASSWORD = "pw-scr1";
constexpr const char *FAR_NUMBER = "2002";
constexpr const char *FAR_PASSWORD = "pw-scr2";
constexpr int REGISTERED_MS = 10000;

class CallScreenE2E : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        vorda_ = vorda_process::built_program();
        if (vorda_.empty())
            GTEST_SKIP() << "vorda is not built yet (no " << vorda_process::built_path() << ")";
        REQUIRE_BUILT_PALTO();
        for (const std::string &p : {QORD, MGW})
            if (::access(p.c_str(), X_OK) != 0)
                GTEST_SKIP() << p << " is not built";
        REQUIRE_KAMAILIO();
        auto b = find_program("baresip");
        if (!b)
            GTEST_SKIP() << "baresip is not installed; scripts/install-deps installs it";
        baresip_ = *b;
        REQUIRE_OWN_NETNS();

        std::string why;
        std::filesystem::create_directories(root_.dir() + "/var/lib/kamailio");
        ASSERT_TRUE(kamailio_.start(
            root_.dir() + "/var/lib/kamailio",
            {.users = {{PHONE_NUMBER, PHONE_PASSWORD}, {FAR_NUMBER, FAR_PASSWORD}}}, &why))
            << why;
        std::string gw = root_.make_path("/tmp/mg0");
        ASSERT_TRUE(mgw_.start({MGW, "--listen", gw, "--state", root_.dir() + "/var/lib/mgw"},
                               root_.dir() + "/mgw.out", &why))
            << why;
        ASSERT_TRUE(wait_for_path(gw, 5000)) << read_file(root_.dir() + "/mgw.out");
        for (auto [k, v] : {std::pair<std::string, std::string>{"ENDPOINT_TYPE", "SIP"},
                            {"SIP_GROUP_NUM", "1"},
                            {"SIP_LINE0_GROUP", "0"},
                            {"SIP_CONTACT0_GROUP", "0"},
                            {"SIP_CONTACT0_DIAL_DIGITS", PHONE_NUMBER},
                            {"SIP_CONTACT0_LOGIN", PHONE_NUMBER},
                            {"SIP_CONTACT0_PASSWD", PHONE_PASSWORD},
                            {"SIP_CONTACT0_SERVER", kamailio_.address()},
                            {"SIP_CONTACT0_PROXY", kamailio_.address()},
                            {"SIP_LOCAL_PORT", std::to_string(free_port(SOCK_DGRAM))}})
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
        vorda_process::write_root_files();
        // palto first, as phone-ctl runs them: its start-up stops any daemon.
        ASSERT_TRUE(palto_.start({}, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
        ASSERT_TRUE(qord_.start({QORD, "--log-dir", root_.dir() + "/var/log", "--service",
                                 "vorda=" + vorda_ + " --syscfg"},
                                root_.dir() + "/var/log/qord.log", &why))
            << why;
        ASSERT_TRUE(kamailio_.wait_for("granted", 1, REGISTERED_MS)) << why_not();
        ASSERT_EQ(
            uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253) + "$", REGISTERED_MS), 0)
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

    // baresip registered as 2002, auto-answering; `commands` run once it is up.
    void start_far(std::vector<std::string> commands = {})
    {
        std::string tone = root_.dir() + "/tone440.wav";
        ASSERT_TRUE(write_tone_wav(tone, 440, 30));
        baresip_options o;
        o.source_wav = tone;
        o.commands = std::move(commands);
        o.registrar = kamailio_.address();
        o.user = FAR_NUMBER;
        o.password = FAR_PASSWORD;
        o.cons_port = free_port(SOCK_DGRAM);
        std::string why;
        ASSERT_TRUE(far_.start(baresip_, root_.dir(), o, &why)) << why;
    }
    std::string vorda_log() const { return read_log(root_.dir() + "/var/log/vorda.log"); }
    std::string why_not() const
    {
        return "--- palto\n" + palto_.log() + "--- vorda\n" + vorda_log() + "--- baresip\n" +
               far_.log() + "--- kamailio\n" + kamailio_.log() + "--- screen\n" + uisrv::screen();
    }
    // The call screen with its peer, its time running.
    void expect_call_screen(const std::string &peer)
    {
        std::string got;
        ASSERT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:$", 5000, &got), 0) << why_not();
        EXPECT_EQ(uisrv::wait_frame(2, peer, 1000, &got), 0) << uisrv::screen();
        EXPECT_EQ(uisrv::wait_frame(3, "^00:00:0[2-9]$", 4000, &got), 0) << uisrv::screen();
    }
    // Back on the registered idle screen.
    void expect_idle()
    {
        std::string got;
        EXPECT_EQ(uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253) + "$", 5000, &got),
                  0)
            << why_not();
        EXPECT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:$", 1500, &got), -1) << uisrv::screen();
    }

    std::string vorda_;
    std::string baresip_;
    kamailio_server kamailio_;
    peer_process mgw_;
    palto_process palto_;
    peer_process qord_;
    baresip_peer far_;
};

TEST_F(CallScreenE2E, ACallFromTheFarEndIsAnsweredByTheHandsetAndEndedByHangingUp)
{
    ASSERT_NO_FATAL_FAILURE(start_far({"/dial sip:1001@" + kamailio_.address()}));
    std::string got;
    ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 10000, &got), 0) << why_not();
    EXPECT_EQ(uisrv::wait_frame(0, FAR_NUMBER, 1000, &got), 0) << uisrv::screen();
    ASSERT_EQ(devs::ctl("hook up"), 0);
    ASSERT_TRUE(far_.wait_for("Call established", 5000)) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(FAR_NUMBER));
    ASSERT_EQ(devs::hook(false), 0);
    EXPECT_TRUE(far_.wait_for("terminated", 5000)) << why_not();
    expect_idle();
}

} // namespace
