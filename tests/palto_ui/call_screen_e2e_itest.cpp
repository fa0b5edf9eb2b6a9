// Whole calls through the phone's screens, on the whole phone of the test's
// own network namespace.
#include "tests/palto_ui/whole_phone_fixture.h"
#include "tests/support/devices.h"

#include <string>

namespace {

class CallScreenE2E : public WholePhone {
  protected:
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
};

TEST_F(CallScreenE2E, AKeypadDialReachesTheFarEndWhichHangsUp)
{
    ASSERT_NO_FATAL_FAILURE(start_far());
    // The first digit takes the line off hook; the dial prompt collects the rest.
    ASSERT_EQ(uisrv::key("2"), 0);
    std::string got;
    ASSERT_EQ(uisrv::wait_frame(0, "PHONE NO", 3000, &got), 0) << why_not();
    for (const char *k : {"0", "0", "2", "#"})
        ASSERT_EQ(uisrv::key(k), 0);
    ASSERT_TRUE(far_.wait_for("Call established", 5000)) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(FAR_NUMBER));
    ASSERT_TRUE(far_.command("/hangup")) << far_.log();
    // The line tells of the end and waits for the speaker to go on hook.
    ASSERT_EQ(uisrv::wait_frame(0, "CALL END", 5000, &got), 0) << why_not();
    ASSERT_EQ(uisrv::key("R"), 0);
    expect_idle();
}

TEST_F(CallScreenE2E, ACallFromTheFarEndIsAnsweredByTheHandsetAndEndedByHangingUp)
{
    ASSERT_NO_FATAL_FAILURE(start_far({dial_phone()}));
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
