// Start-up of palto under its own platform root with the UI-server stand-in.
#include "palto/ui/palto_init.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The last start-up step has run.
constexpr const char *STARTED_LINE = "load_auto_answer_list\\(\\)";

class PaltoInitTest : public PhoneRootTest {
  protected:
    void start(palto_process::options opts)
    {
        std::string why;
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
    }
    void start_and_wait(palto_process::options opts)
    {
        // A failed ASSERT inside start() returns from start() alone. The wrapper ends this helper
        // as well, so the log is not awaited from a process that did not start.
        ASSERT_NO_FATAL_FAILURE(start(std::move(opts)));
        ASSERT_TRUE(palto_.wait_for_log(STARTED_LINE, 5s)) << palto_.log();
    }
    // The path is one inside the phone, and phone_path() maps it under the test's root. An error
    // from stat() counts as absence, whatever its cause.
    static bool exists(const char *path)
    {
        struct stat st;
        return stat(phone_path(path).c_str(), &st) == 0;
    }
    static unsigned mode_of(const char *path)
    {
        // Zeroed first, so a failed stat() gives mode 0, which cannot pass for 0600.
        struct stat st {};
        stat(phone_path(path).c_str(), &st);
        // Drops the file type and keeps the permission bits: a socket with st_mode 0140600 gives
        // 0600.
        return st.st_mode & 07777;
    }
    // The signal's bit in the ignored set of /proc/PID/status.
    bool ignores(int sig) const
    {
        std::string status = read_file("/proc/" + std::to_string(palto_.pid()) + "/status");
        std::size_t at = status.find("SigIgn:\t");
        if (at == std::string::npos)
            return false;
        // "SigIgn:" and its tab are 8 characters, followed by the mask as 16 hex digits.
        unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
        // Signal n is bit n - 1, so SIGPIPE, number 13 on Linux, is bit 12 or 0x1000.
        return (mask >> (sig - 1)) & 1;
    }
    palto_process palto_;
};

TEST_F(PaltoInitTest, LcdTypeDecidesWhetherDaemonSocketsAreMade)
{
    REQUIRE_BUILT_PALTO();
    struct row {
        const char *lcd;
        bool sockets;
    } rows[] = {{"0", true}, {"5", true}, {"1", false}, {"3", false}, {"4", false}, {"7", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.lcd);
        // A fresh root per row, since sockets left by a row that makes them would fail the next
        // row that expects none. It is declared before palto and so outlives it when the pass
        // ends.
        temp_phone_root root;
        palto_process palto;
        std::string why;
        palto_process::options opts;
        opts.settings = {{"LCD", r.lcd}};
        ASSERT_TRUE(palto.start(opts, &why)) << why;
        ASSERT_TRUE(palto.wait_for_log(STARTED_LINE, 5s)) << palto.log();
        for (const char *path : {PALTO_SOCK_PATH, PALTO_SOCK0_PATH, PALTO_MGINFO_PATH}) {
            EXPECT_EQ(r.sockets, exists(path)) << path;
            // The mode is asked for only where the path should exist; for a missing one mode_of()
            // gives 0.
            if (r.sockets) {
                EXPECT_EQ(0600u, mode_of(path)) << path;
            }
        }
        EXPECT_TRUE(palto.running());
    }
}

TEST_F(PaltoInitTest, WithoutUiServerOrHookDeviceEndsWithStatusZero)
{
    REQUIRE_BUILT_PALTO();
    // Exactly one of the two parts is missing per pass: true takes away the server and keeps the
    // hook device, false does the reverse.
    for (bool no_server : {true, false}) {
        SCOPED_TRACE(no_server ? "no UI server" : "no hook device");
        temp_phone_root root;
        palto_process palto;
        std::string why;
        palto_process::options opts;
        opts.ui_server = !no_server;
        opts.hook_device = no_server;
        ASSERT_TRUE(palto.start(opts, &why)) << why;
        auto status = palto.wait_exit(5s);
        ASSERT_TRUE(status.has_value());
        // WEXITSTATUS means something only after a normal exit, so death by a signal has to be
        // ruled out here.
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(0, WEXITSTATUS(*status));
        // The exit came before the last start-up step, not after a complete start.
        EXPECT_EQ(0, palto.log_count(STARTED_LINE));
    }
}

TEST_F(PaltoInitTest, WithoutFifoKeepsRunningThroughKeysAndReports)
{
    REQUIRE_BUILT_PALTO();
    palto_process::options opts;
    opts.nuvin_fifo = false;
    start(opts);
    ASSERT_TRUE(palto_.wait_for_log(STARTED_LINE, 5s)) << palto_.log();
    EXPECT_FALSE(exists(PALTO_MGINFO_PATH)); // start-up stopped at the FIFO
    for (const char *k : {"5", "R", "M", "S", "u", "F1"})
        EXPECT_EQ(0, uisrv::key(k)) << k;
    palto_.write_hook("RQ");
    std::this_thread::sleep_for(600ms); // the speaker-key filter ran out
    // Keys and the hook report are handled in palto's own time, so this check means something only
    // after the sleep above.
    EXPECT_TRUE(palto_.running()) << palto_.log();
}

// The padding follows the width the UI server reports, not the length of the title: (20 - 9) / 2
// gives 5 spaces, though the 12 letters alone would give 4.
TEST_F(PaltoInitTest, TitleOfWidthNineGetsFiveSpaces)
{
    REQUIRE_BUILT_PALTO();
    palto_process::options opts;
    opts.text_width = 9;
    opts.settings = {{"TITLE_ON_LCD", "ABCDEFGHIJKL"}};
    start_and_wait(opts);
    ASSERT_EQ(0, palto_.signal(SIGHUP));
    EXPECT_TRUE(palto_.wait_for_log("title=\\[     ABCDEFGHIJKL\\]", 3s)) << palto_.log();
}

TEST_F(PaltoInitTest, BurstOfHangupsReloadsOnceWithTheNewTitle)
{
    REQUIRE_BUILT_PALTO();
    palto_process::options opts;
    opts.settings = {{"TITLE_ON_LCD", "OLD"}};
    start_and_wait(opts);
    // The width query of the first reload waits its full second: the burst
    // comes while palto is busy.
    ASSERT_EQ(0, uisrv::width("0"));
    ASSERT_EQ(0, palto_.signal(SIGHUP));
    // Waiting for this line makes sure the first reload has begun before the setting changes. The
    // \b keeps "reload 10" from matching.
    ASSERT_TRUE(palto_.wait_for_log("reload 1\\b", 2s)) << palto_.log();
    // Stored before the burst, so the reload that the burst causes has to pick up the new title.
    ASSERT_EQ(0, setsyscfg("TITLE_ON_LCD", "NEW TITLE"));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, palto_.signal(SIGHUP));
    // Lets the next width query be answered again, so the second reload is not held up like the
    // first.
    ASSERT_EQ(0, uisrv::width("auto"));
    ASSERT_TRUE(palto_.wait_for_log("title=\\[ +NEW TITLE\\]", 4s)) << palto_.log();
    // Leaves time for a surplus third reload to reach the log before the count. Two are expected:
    // the one in progress and one for the three signals together.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(2, palto_.log_count("reload [0-9]+")) << palto_.log();
    EXPECT_TRUE(palto_.running());
}

TEST_F(PaltoInitTest, DroppedUiServerConnectionIsFoundAgainAndRedrawn)
{
    REQUIRE_BUILT_PALTO();
    start_and_wait({});
    ASSERT_TRUE(uisrv::wait_for_frame(0, "in", 'T', ".+", 3000));
    EXPECT_TRUE(ignores(SIGPIPE)); // a server gone mid-write must not end palto
    // Marked before the drop, so a frame drawn earlier cannot pass for the redraw.
    long from = uisrv::mark();
    long cpu_before = palto_.cpu_ms();
    ASSERT_EQ(0, uisrv::drop());
    ui_frame redraw;
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', ".+", 2000, &redraw)) << palto_.log();
    EXPECT_GT(redraw.seq, from);

    // A server that is gone for a while: retried every second, without spinning.
    palto_.stop_ui_server();
    std::this_thread::sleep_for(1500ms);
    // Covers the drop, the redraw and 1.5 seconds without a server. A loop that retried without
    // sleeping would burn well over 400 ms of processor time in that span.
    EXPECT_LT(palto_.cpu_ms() - cpu_before, 400);
    std::string why;
    ASSERT_TRUE(palto_.restart_ui_server(&why)) << why;
    ASSERT_TRUE(uisrv::wait_for_frame(0, "in", 'T', ".+", 2000)) << palto_.log();
    EXPECT_TRUE(palto_.running());
}

} // namespace
