// The LCD icons against the device stand-in: banks written whole after their
// selection, the lamps beside the speaker and mute icons, ring levels and
// the flashing service icons.
#include "palto/ui/icon.h"
#include "tests/palto_ui/lamps_fixture.h"

#include <fcntl.h>

namespace {

class Icons : public LampTest {
  protected:
    void SetUp() override
    {
        LampTest::SetUp();
        init_lamps();
        palto_.lcd_fd = device_open("/dev/glcd", O_WRONLY);
        ASSERT_GE(palto_.lcd_fd, 0);
        // Set before the clearing calls, since with another type the icon functions write nothing
        // to the LCD.
        palto_.lcd_type = 1;
        // The banks are process-wide: each case starts from empty ones.
        set_icon(&palto_, 0xFF, 0);
        set_icon2(&palto_, 0xFF, 0);
        set_icon3(&palto_, 0xFF, 0);
    }

    void TearDown() override
    {
        // The timer goes before the descriptor, so no flash step is left to write to a closed LCD.
        destroy_timer(palto_.icon_flash_timer);
        palto_.icon_flash_timer = nullptr;
        device_close(palto_.lcd_fd);
        LampTest::TearDown();
    }
};

TEST_F(Icons, SpeakerThenMuteWriteBankOneWithTheirLamps)
{
    long m = devs::mark();
    speaker_icon(&palto_, 1);
    mute_icon(&palto_, 1);
    // The second write carries both icons: 0c from the speaker plus 02 from mute gives 0e.
    EXPECT_EQ(texts("^glcd", m),
              (std::vector<std::string>{"glcd 81 select 0x7f -> 0", "glcd 82 bank 1 -> 0",
                                        "glcd write bank 1 0c 00 -> 2", "glcd 81 select 0x7f -> 0",
                                        "glcd 82 bank 1 -> 0", "glcd write bank 1 0e 00 -> 2"}));
    EXPECT_EQ(line_value(7), "1");
    EXPECT_EQ(line_value(6), "0"); // active-low: lit
    speaker_icon(&palto_, 0);
    mute_icon(&palto_, 0);
    EXPECT_EQ(devs::state_of("glcd.bank1"), "00 00");
    EXPECT_EQ(line_value(7), "0");
    EXPECT_EQ(line_value(6), "1");
}

TEST_F(Icons, BankTwoIsWrittenWithBothBytes)
{
    ser2_icon(&palto_, 1);
    down_icon(&palto_, 1);
    // Marked with two icons already on: the single write seen must carry their bits along with the
    // bell's, because a write replaces the whole bank.
    long m = devs::mark();
    bell1_icon(&palto_, 1);
    EXPECT_EQ(texts("^glcd write", m), std::vector<std::string>{"glcd write bank 2 08 09 -> 2"});
    handset_icon(&palto_, 1);
    ser3_icon(&palto_, 1);
    // The handset adds 40 to the first byte (08 becomes 48), ser3 adds 02 to the second (09
    // becomes 0b).
    EXPECT_EQ(devs::state_of("glcd.bank2"), "48 0b");
    up_icon(&palto_, 1);
    message_icon(&palto_, 1);
    EXPECT_EQ(devs::state_of("glcd.bank1"), "11 00");
}

TEST_F(Icons, OtherLcdTypesDrawNothingButStillLightTheLamps)
{
    palto_.lcd_type = 0;
    long m = devs::mark();
    speaker_icon(&palto_, 1);
    mute_icon(&palto_, 1);
    ring_vol_icon(&palto_, 3);
    server_icons(&palto_, 1);
    EXPECT_TRUE(texts("^glcd", m).empty());
    EXPECT_EQ(line_value(7), "1");
    EXPECT_EQ(line_value(6), "0");
    // Type 1 without its device: the same.
    palto_.lcd_type = 1;
    device_close(palto_.lcd_fd);
    // Keeps TearDown from closing the same descriptor number a second time.
    palto_.lcd_fd = -1;
    m = devs::mark();
    bell1_icon(&palto_, 1);
    EXPECT_TRUE(texts("^glcd", m).empty());
}

TEST_F(Icons, RingLevelsShowTheirBells)
{
    struct row {
        // The bits add up with the level: 28, then 2c, then 3c. A level above 3 or below 0 shows
        // the same as 3.
        int level;
        const char *bank2;
    } rows[] = {{0, "00 00"}, {1, "28 00"}, {2, "2c 00"},
                {3, "3c 00"}, {5, "3c 00"}, {-1, "3c 00"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.level);
        ring_vol_icon(&palto_, r.level);
        EXPECT_EQ(devs::state_of("glcd.bank2"), r.bank2);
    }
}

TEST_F(Icons, ServiceIconsFlashWhileTheTimerRuns)
{
    palto_.icon_flash_timer = _create_timer(100, &palto_, icon_flashing, "icon_flashing");
    icon_flashing(&palto_);
    std::string first = devs::state_of("glcd.bank2");
    // Either phase will do, but the four icons must be all on or all off, not a mix.
    ASSERT_TRUE(first == "80 07" || first == "00 00") << first;
    long m = devs::mark();
    run_timers(350);
    stop_timer(palto_.icon_flash_timer);
    // Each step writes the four icons; they change together each step.
    auto writes = texts("^glcd write bank 2", m);
    // 350 ms at 100 ms a step is about three steps of four writes, so 12; the bounds leave room
    // for two to four steps.
    EXPECT_GE(writes.size(), 8u);
    EXPECT_LE(writes.size(), 16u);
    std::string now = devs::state_of("glcd.bank2");
    EXPECT_TRUE(now == "80 07" || now == "00 00") << now;
    // The registration report stops the flashing with all four on.
    server_icons(&palto_, 1);
    EXPECT_EQ(devs::state_of("glcd.bank2"), "80 07");
    palto_.lcd_type = 0;
    m = devs::mark();
    icon_flashing(&palto_);
    // The timer was stopped above, and a flash step on another LCD type must not queue it again.
    EXPECT_EQ(palto_.icon_flash_timer->entry, nullptr);
    EXPECT_TRUE(texts("^glcd", m).empty());
}

TEST_F(Icons, AFailedSelectionIsLoggedAndTheBankStillWritten)
{
    // Makes the selection request fail with EIO; the bank write must still follow it.
    ASSERT_EQ(devs::fail("glcd", "81", 1, "EIO"), 0);
    long m = devs::mark();
    up_icon(&palto_, 1);
    EXPECT_EQ(texts("^glcd write", m), std::vector<std::string>{"glcd write bank 1 01 00 -> 2"});
    EXPECT_NE(log().find("icon.cpp"), std::string::npos);
}

} // namespace
