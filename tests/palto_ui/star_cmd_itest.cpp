// Service codes typed on the keypad of the running palto (not registered,
// codes on): with the UI-server, device and tone-player stand-ins, in a
// network namespace of the test's own whose veth pair is the phone's eth0
// and eth1, and the service daemon's stand-in for the configuration reset.
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/palto_ui/star_cmd_fixture.h"
#include "tests/support/devices.h"
#include "tests/support/netns.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/tezo.h"
#include "tests/support/uiserver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char *STARTED_LINE = "load_auto_answer_list\\(\\)";
constexpr const char *LAN_ADDRESS = "198.18.0.7";
constexpr const char *PC_ADDRESS = "192.0.2.9";

class StarCmdITest : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        REQUIRE_BUILT_PALTO();
        REQUIRE_OWN_NETNS();
        REQUIRE_PROGRAM(ip, "ip");
        const std::string steps[] = {
            "link add eth0 type veth peer name eth1",
            std::string("addr add ") + LAN_ADDRESS + "/24 dev eth0",
            std::string("addr add ") + PC_ADDRESS + "/24 dev eth1",
            "link set eth0 up",
            "link set eth1 up",
        };
        for (const std::string &s : steps)
            if (std::system((ip + " " + s + " 2>&1").c_str()) != 0)
                GTEST_SKIP() << "cannot set up the namespace: ip " << s;
    }
    void TearDown() override
    {
        palto_.stop();
        qord_.stop();
    }
    void start(std::vector<std::pair<std::string, std::string>> settings = {})
    {
        // The star timer clears the typed digits a second after the last key.
        settings.insert(settings.begin(), {{"USER_CMD_ENABLE", "1"}, {"STAR_CMD_TIMER", "1"}});
        std::string why;
        ASSERT_TRUE(palto_.start({.settings = settings}, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log(STARTED_LINE, 5s)) << palto_.log();
        ASSERT_TRUE(uisrv::wait_for_frame(0, "in", 'T', ".", 3000));
    }
    // Keys the digits one after the other.
    void type(const std::string &keys)
    {
        for (char k : keys)
            ASSERT_EQ(uisrv::key(std::string(1, k)), 0) << k;
    }
    bool shown(long from, const std::string &regex, int ms = 3000)
    {
        return uisrv::wait_for_frame(from, "in", 'T', regex, ms);
    }
    // Until the typed digits are forgotten.
    static void let_digits_lapse() { std::this_thread::sleep_for(1300ms); }

    palto_process palto_;
    peer_process qord_;
};

TEST_F(StarCmdITest, OwnAddressesAreShownAndSpokenAndACodeMayBeConfigured)
{
    ASSERT_NO_FATAL_FAILURE(start({{"STAR_CMD_GET_PC_IP", "*77"}}));
    long from = uisrv::mark();
    long spoken = tezo_ctl::mark();
    ASSERT_NO_FATAL_FAILURE(type("*01"));
    EXPECT_TRUE(shown(from, std::string("^IP addr:\n") + LAN_ADDRESS + "$")) << palto_.log();
    EXPECT_TRUE(tezo_ctl::wait("^cmd play digit$", 3000, spoken)) << "the address is spoken";

    // The configured code replaces *02, which now matches nothing.
    let_digits_lapse();
    from = uisrv::mark();
    ASSERT_NO_FATAL_FAILURE(type("*02"));
    EXPECT_FALSE(shown(from, "^IP addr:", 1500));
    let_digits_lapse();
    ASSERT_NO_FATAL_FAILURE(type("*77"));
    EXPECT_TRUE(shown(from, std::string("^IP addr:\n") + PC_ADDRESS + "$")) << palto_.log();
}

TEST_F(StarCmdITest, LanAddressCodeRefusesABadAddressAndStoresAGoodOne)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const long applies = syscfg_apply_count();
    long from = uisrv::mark();
    const int idles = palto_.log_count("Change channel = 1");
    ASSERT_NO_FATAL_FAILURE(type("*0312#"));
    EXPECT_TRUE(shown(from, "^ERROR IP ADDR!$")) << palto_.log();
    EXPECT_EQ(stored_setting("ETH0_IPADDR"), "(unset)");
    const long refused = uisrv::mark();

    // The refusal holds the screen for two seconds, then the phone is idle
    // again: start-up's own return to the idle channel does not count, and
    // keys reach the idle screen only once it is drawn.
    ASSERT_TRUE(palto_.wait_for_log("Change channel = 1", 4s, idles + 1)) << palto_.log();
    ASSERT_TRUE(shown(refused, ".", 4000)) << palto_.log();
    from = uisrv::mark();
    ASSERT_NO_FATAL_FAILURE(type("*03192*168*1*10#"));
    EXPECT_TRUE(shown(from, "^IP ADDR SETTED$")) << palto_.log();
    EXPECT_EQ(stored_setting("ETH0_IPADDR"), "192.168.1.10");
    EXPECT_EQ(stored_setting("ETH0_MODE"), "FIXED");
    EXPECT_EQ(syscfg_apply_count(), applies + 1);
}

TEST_F(StarCmdITest, DoNotDisturbBeepsAndNetworkResetStoresTheFactoryAddresses)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // A shown address opens the audio: the beeps are heard from then on.
    long from = uisrv::mark();
    ASSERT_NO_FATAL_FAILURE(type("*01"));
    ASSERT_TRUE(shown(from, "^IP addr:")) << palto_.log();
    let_digits_lapse();

    long dev = devs::mark();
    from = uisrv::mark();
    ASSERT_NO_FATAL_FAILURE(type("*80"));
    dev_rec beep;
    ASSERT_TRUE(devs::wait("^dsp 1 tone (0x)?3 -> 0$", 3000, dev, &beep)) << palto_.log();
    EXPECT_TRUE(devs::wait("^dsp 1 tone (0x)?0 -> 0$", 2000, beep.seq + 1));
    EXPECT_EQ(stored_setting("ENABLE_DO_NOT_DISTURB"), "1");
    EXPECT_FALSE(shown(from, ".", 500)) << "the screen stays";
    let_digits_lapse();

    const long applies = syscfg_apply_count();
    ASSERT_NO_FATAL_FAILURE(type("*07263948"));
    EXPECT_TRUE(shown(from, "^NET CFG RESTED!$")) << palto_.log();
    for (auto [key, value] : FACTORY_NETWORK)
        EXPECT_EQ(stored_setting(key), value) << key;
    EXPECT_EQ(syscfg_apply_count(), applies + 1);
}

TEST_F(StarCmdITest, ConfigurationResetZeroesThePartitionsAndTheServiceDaemonRecordsTheReboot)
{
    const std::string qord_log = root_.make_path("/var/log/qord.log");
    std::string why;
    ASSERT_TRUE(qord_.start({std::string(PHONE_BUILD_DIR) + "/bin/qord"}, qord_log, &why)) << why;
    ASSERT_TRUE(wait_for_path(phone_path("/tmp/qorctl"), 3000)) << read_file(qord_log);
    ASSERT_NO_FATAL_FAILURE(start());
    long from = uisrv::mark();
    ASSERT_NO_FATAL_FAILURE(type("*07263915"));
    EXPECT_TRUE(shown(from, "^START RESET$")) << palto_.log();
    EXPECT_TRUE(shown(from, "^REBOOTING\\.\\.\\.$")) << palto_.log();
    EXPECT_TRUE(wait_until_logged(qord_, qord_log, "reboot requested: recorded", 3s, 1))
        << read_file(qord_log);
    for (const char *part : palto_process::FLASH_PARTITIONS) {
        std::ifstream in(phone_path(part), std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(bytes, std::string(palto_process::FLASH_PARTITION_SIZE, '\0')) << part;
    }
    EXPECT_TRUE(palto_.running());
}

} // namespace
