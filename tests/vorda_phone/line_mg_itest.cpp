// A line's gateway connection against the real mgw: the codec list from its
// description, a gateway that comes late, goes away and comes back, and one
// whose description is refused.
#include "tests/support/capture.h"
#include "tests/support/mgw_ctl.h"
#include "tests/support/peer.h"
#include "tests/vorda_phone/line_mg_fixture.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/mgcli.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Matches may overlap, since each search resumes one character after the last hit: "aa" in "aaa"
// counts as 2. An empty `what` would match at each position and at the end, so callers pass real
// text.
std::size_t count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class LineMgwTest : public LineMgFixture {
  protected:
    peer_process mgw_;
    std::string state_ = root_.dir() + "/var/lib/mgw";

    // The base class closes the registered descriptors and destroys the line while the gateway
    // still runs; the process is stopped last.
    void TearDown() override
    {
        LineMgFixture::TearDown();
        mgw_.stop();
    }
    // Hides the free function of the same name in the fixture header and adds the codec list. A
    // failed ASSERT here returns from this helper alone, so the calling test goes on with the
    // failure recorded.
    void start_mgw(const std::string &codecs = "ulaw,alaw")
    {
        std::string why;
        ASSERT_TRUE(mgw_.start({PHONE_BUILD_DIR "/bin/mgw", "--listen", gw_path_, "--state", state_,
                                "--codecs", codecs},
                               root_.dir() + "/mgw.out", &why))
            << why;
        // Both paths must exist before a test continues: `knob` needs the control path, the line
        // needs the gateway's own.
        ASSERT_TRUE(wait_for_path(state_ + "/mgw.ctl", 5000));
        ASSERT_TRUE(wait_for_path(gw_path_, 5000));
    }
    void knob(const std::string &line) { ASSERT_TRUE(mgw_knob(state_, line)); }
    // The main loop's sockets and timers until `done` or `ms` have passed.
    template <typename F>
    void run_until(F done, int ms)
    {
        // Running out of time is not a failure here, so callers check their condition again
        // afterwards. A wait is cut to 50 ms so that `done` is looked at often: a timer due in 900
        // ms gives 50, one due in 20 ms gives 20, and a negative timeout gives 50.
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (!done() && clock_type::now() < end) {
            int wait = ktimer_get_timeout(&a_.timers);
            ksock_run(&a_.sockets, wait < 0 || wait > 50 ? 50 : wait);
            ktimer_run(&a_.timers);
        }
    }
    // A half-made connection does not count: client, watched descriptor and description must all
    // be there.
    bool connected() const { return l_.mgcli && l_.mg_fd >= 0 && l_.mg_info; }
};

// The third case shows that a repeated format keeps its first place: g729,ulaw,g729,alaw,ulaw
// becomes 18, 0, 8. Payload 101 comes last, and just when the dtmf option is 1.
TEST_F(LineMgwTest, CodecListInTheGatewaysOrderWithTelephoneEventLast)
{
    struct {
        std::string codecs;
        int dtmf;
        std::vector<std::string> want;
    } cases[] = {
        {"ulaw,alaw,g729", 0, {"0", "8", "18"}},
        {"ulaw,alaw,g729", 1, {"0", "8", "18", "101"}},
        {"g729,ulaw,g729,alaw,ulaw", 0, {"18", "0", "8"}},
    };
    for (const auto &c : cases) {
        start_mgw(c.codecs);
        gi_outband_dtmf_type = c.dtmf;
        ASSERT_EQ(line_connect_mg_timer(&l_), 0) << c.codecs;
        EXPECT_EQ(codec_payloads(l_.codec), c.want) << c.codecs;
        mgw_.stop();
        // The loop must notice the closed connection and drop its record before the next case
        // connects on the same line.
        run_until([&] { return live_records() == 0; }, 2000);
    }
}

TEST_F(LineMgwTest, GatewayLateIsFoundAtTheNextSecond)
{
    fd_capture err;
    line_connect_mg(&l_, &a_.timers);
    // The first try comes about 1000 ms after arming and the next near 2000 ms, so stopping at
    // 1300 ms sees exactly one error.
    run_until([] { return false; }, 1300);
    EXPECT_EQ(count(err.text(), "mg connect error!"), 1u);
    EXPECT_FALSE(connected());
    start_mgw();
    run_until([&] { return connected(); }, 2500);
    EXPECT_TRUE(connected());
    EXPECT_EQ(a_.timers.items.count, 0) << "the timer ends once connected";
    EXPECT_EQ(live_records(), 1);
}

TEST_F(LineMgwTest, RestartedGatewayReconnectsAfterASecondAndSessionsAreForgotten)
{
    start_mgw();
    ASSERT_EQ(line_connect_mg_timer(&l_), 0);
    // Session 0 is a valid number, so a forgotten session has to be -1 and not 0.
    call *c = new_call(mg_create_session(l_.mgcli, 0));
    ASSERT_EQ(c->session, 0);
    l_.current_call = c;

    fd_capture err;
    mgw_.stop();
    auto gone = clock_type::now();
    // The new gateway is already up when the loop first runs, so the delay measured below comes
    // from the retry timer and not from a missing socket.
    start_mgw();
    run_until([&] { return count(err.text(), "restart mg....") > 0; }, 2000);
    ASSERT_EQ(count(err.text(), "restart mg...."), 1u);
    ASSERT_EQ(a_.timers.items.count, 1) << "one connect timer";
    run_until([&] { return connected() && c->session == -1; }, 3000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - gone);
    EXPECT_TRUE(connected());
    EXPECT_EQ(c->session, -1) << "the old client's session is gone with it";
    EXPECT_GE(took.count(), 900);
    EXPECT_LE(took.count(), 2500);
    // Further passes would show a second restart if the old connection's record were handled
    // again.
    run_until([] { return false; }, 300);
    EXPECT_EQ(count(err.text(), "restart mg...."), 1u);
    EXPECT_EQ(live_records(), 1);
}

TEST_F(LineMgwTest, RefusedDescriptionLeavesNoRecordAndDoesNotSpin)
{
    start_mgw();
    knob("error 1");
    usleep(100 * 1000); // the knob is read before the next request
    fd_capture err;
    EXPECT_EQ(line_connect_mg_timer(&l_), KTIMER_AGAIN);
    EXPECT_EQ(l_.mg_fd, -1);
    EXPECT_EQ(live_records(), 0);
    // `live_records` skips records whose descriptor is negative, while `count` includes them; this
    // pass with no wait lets the loop remove such leftovers.
    ksock_run(&a_.sockets, 0);
    EXPECT_EQ(a_.sockets.count, 0) << "no stale record";
    EXPECT_EQ(count(err.text(), "mg_addr: "), 2u) << "one try: its two log lines";
    line_connect_mg(&l_, &a_.timers);
    auto start = clock_type::now();
    run_until([&] { return connected(); }, 2500);
    // The refusal covers one request, so the first timed retry succeeds. Its two log lines bring
    // the total from 2 to 4.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    EXPECT_TRUE(connected());
    EXPECT_GE(took.count(), 900) << "the retry waits its second";
    EXPECT_EQ(count(err.text(), "mg_addr: "), 4u) << "one try more, not a loop of them";
}

} // namespace
