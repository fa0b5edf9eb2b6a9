// The phone end to end: the built SIP daemon as qord's service, registered at
// a loopback kamailio, and palto with the UI-server stand-in. A log-out
// written into the FIFO reaches the daemon, which qord then stops; a log-in
// brings it back registered.
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/kamailio.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string QORD = std::string(PHONE_BUILD_DIR) + "/bin/qord";
constexpr const char *STARTED_LINE = "load_auto_answer_list\\(\\)";
constexpr int REGISTERED_MS = 10000;

class PaltoVorda : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        vorda_ = vorda_process::built_program();
        if (vorda_.empty())
            GTEST_SKIP() << "vorda is not built yet (no " << vorda_process::built_path() << ")";
        REQUIRE_BUILT_PALTO();
        if (::access(QORD.c_str(), X_OK) != 0)
            GTEST_SKIP() << "qord is not built";
        REQUIRE_KAMAILIO();
        std::string why;
        const std::string kamailio_dir = root_.dir() + "/var/lib/kamailio";
        std::filesystem::create_directories(kamailio_dir);
        ASSERT_TRUE(kamailio_.start(kamailio_dir, {.users = {{"1001", "pw-e2e"}}}, &why)) << why;
        for (const auto &[k, v] :
             one_account_settings("1001", "pw-e2e", kamailio_.address(), free_port(SOCK_DGRAM)))
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
        vorda_process::write_root_files();
        // palto first, as phone-ctl runs them: its start-up stops any daemon.
        ASSERT_TRUE(palto_.start({}, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log(STARTED_LINE, 5s)) << palto_.log();
        ASSERT_TRUE(qord_.start({QORD, "--log-dir", root_.dir() + "/var/log", "--service",
                                 "vorda=" + vorda_ + " --syscfg"},
                                qord_log_, &why))
            << why;
    }
    void TearDown() override
    {
        qord_.stop(4000);
        palto_.stop();
        kamailio_.stop();
    }

    std::string qord_log() const { return read_file(qord_log_); }
    std::string vorda_log() const { return read_log(root_.dir() + "/var/log/vorda.log"); }
    std::string why_not() const
    {
        return "--- qord\n" + qord_log() + "--- palto\n" + palto_.log() + "--- vorda\n" +
               vorda_log() + "--- screen\n" + uisrv::screen();
    }

    // The pids of every "started vorda" line of qord's log so far.
    std::vector<pid_t> vorda_starts() const
    {
        const std::string log = qord_log();
        const std::regex started(R"(started vorda \(pid ([0-9]+)\))");
        std::vector<pid_t> pids;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), started);
             it != std::sregex_iterator(); ++it)
            pids.push_back(std::stoi((*it)[1]));
        return pids;
    }
    bool wait_qord(const std::string &pattern, int ms)
    {
        const std::regex re(pattern);
        auto until = clock_type::now() + std::chrono::milliseconds(ms);
        do {
            if (std::regex_search(qord_log(), re))
                return true;
            std::this_thread::sleep_for(20ms);
        } while (clock_type::now() < until);
        return false;
    }
    bool wait_key(const char *k, const std::string &want, int ms)
    {
        auto until = clock_type::now() + std::chrono::milliseconds(ms);
        while (stored_setting(k) != want && clock_type::now() < until)
            std::this_thread::sleep_for(20ms);
        return stored_setting(k) == want;
    }
    // A line into "/etc/nuvin" as a local tool writes it.
    static void nuvin(const std::string &line)
    {
        int fd = ::open(phone_path("/etc/nuvin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "palto does not read its FIFO";
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }
    // The registered idle screen: the server's and the account's glyphs.
    bool shows_registered(int ms)
    {
        return uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253) + "$", ms) == 0;
    }

    std::string vorda_;
    kamailio_server kamailio_;
    palto_process palto_;
    peer_process qord_;
    std::string qord_log_ = root_.make_path("/var/log/qord.log");
};

TEST_F(PaltoVorda, RegistersLogsOutWithTheDaemonStoppedAndLogsInAgain)
{
    ASSERT_TRUE(kamailio_.wait_for("granted", 1, REGISTERED_MS)) << kamailio_.log() << why_not();
    ASSERT_TRUE(shows_registered(REGISTERED_MS)) << why_not();
    EXPECT_TRUE(wait_key("GK_REG", "REGISTERED", 2000)) << stored_setting("GK_REG");
    const std::vector<pid_t> first = vorda_starts();
    ASSERT_EQ(first.size(), 1u) << qord_log();

    // The log-out goes to the daemon, whose line reports it; then qord stops it
    // for good.
    ASSERT_NO_FATAL_FAILURE(nuvin("PLOGOUT\n"));
    EXPECT_TRUE(palto_.wait_for_log("send to nuv: :logout", 2s)) << palto_.log();
    const std::string pid = std::to_string(first[0]);
    ASSERT_TRUE(
        wait_qord("vorda \\(pid " + pid + "\\) stopped|vorda: pending restart cancelled", 5000))
        << why_not();
    // Its line went to LOGOUT, and the unregistered account was reported.
    EXPECT_NE(vorda_log().find("on_idle_lue_logout()"), std::string::npos) << vorda_log();
    EXPECT_NE(vorda_log().find("send msg:logout to ui"), std::string::npos) << vorda_log();
    EXPECT_EQ(stored_setting("GK_REG"), "UNREGISTERED");
    EXPECT_EQ(stored_setting("LOGIN_LOGOUT_STATE"), "LOGOUT");
    // Without a DSP the screen says "INITIALIZING" over any log-out text: the
    // glyphs tell.
    EXPECT_EQ(0, uisrv::wait_frame(0, uiserver_glyph(253) + uiserver_glyph(252) + "$", 3000))
        << uisrv::screen();
    // Its REGISTER with expiry 0 reached the registrar before it ended.
    bool unregistered = false;
    for (const kamailio_register &r : kamailio_.registers())
        unregistered |= r.outcome == "granted" && (r.expires == 0 || r.contact_expires == 0);
    EXPECT_TRUE(unregistered) << kamailio_.log();
    // Not brought back as a daemon that ended by itself would be.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(vorda_starts().size(), 1u) << qord_log();

    // The log-in starts it again, and it registers.
    const long from = uisrv::mark();
    ASSERT_NO_FATAL_FAILURE(nuvin("PLOGIN\n"));
    ASSERT_TRUE(wait_qord("started vorda \\(pid [0-9]+\\)[^]*started vorda", 3000)) << why_not();
    EXPECT_TRUE(wait_key("LOGIN_LOGOUT_STATE", "LOGIN", 1000));
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "\xfe\xfd$", REGISTERED_MS)) << why_not();
    EXPECT_TRUE(shows_registered(1000)) << uisrv::screen();
    EXPECT_TRUE(wait_key("GK_REG", "REGISTERED", 2000)) << stored_setting("GK_REG");

    // A digit takes the line off hook: the daemon answers with its dial state.
    ASSERT_EQ(0, uisrv::key("5"));
    EXPECT_TRUE(palto_.wait_for_log("send to nuv: hd\n", 2s)) << palto_.log();
    EXPECT_TRUE(palto_.wait_for_log("received from nuv info:\\[dial\\]", 2s)) << why_not();
    EXPECT_TRUE(palto_.running());
}

} // namespace
