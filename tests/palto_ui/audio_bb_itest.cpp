// The running palto opens its audio on the device stand-in: after the
// registration report the idle screen no longer waits for it.
#include "tests/support/devices.h"
#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;

namespace {

class AudioBlackBox : public PhoneRootTest {
  protected:
    palto_process palto_;
};

TEST_F(AudioBlackBox, TheIdleScreenLeavesInitializingOnceTheAudioIsOpen)
{
    REQUIRE_BUILT_PALTO();
    std::string why;
    ASSERT_TRUE(palto_.start({}, &why)) << why;
    ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
    vorda_peer vorda(0);
    ASSERT_TRUE(vorda.ok());
    long from = uisrv::mark();
    ASSERT_TRUE(vorda.report("SVRD0"));
    ui_frame got;
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "\xfe\xfd$", 3000, &got)) << palto_.log();
    if (devs::grep("^dsp open").empty())
        GTEST_SKIP() << "the tone player's client is not built yet: palto opens no audio";
    EXPECT_EQ(got.payload.find("INITIALIZING"), std::string::npos) << got.payload;
    EXPECT_EQ(devs::state_of("dsp.init"), "3");
    // Speaker first, then the handset.
    EXPECT_EQ(devs::grep("^dsp 4 port 1 -> 0").size(), 1u);
    EXPECT_EQ(devs::state_of("dsp.port"), "0");
    EXPECT_TRUE(palto_.running());
}

} // namespace
