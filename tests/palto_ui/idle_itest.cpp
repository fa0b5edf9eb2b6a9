// The idle screen of the running palto with the UI-server stand-in and a
// scripted SIP daemon: glyphs after a registration, keys that become
// commands or the dial prompt, an incoming call's screen and the lock.
#include "platform/syscfg/syscfg.h"
#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;

namespace {

constexpr const char *STARTED_LINE = "load_auto_answer_list\\(\\)";

class IdleITest : public PhoneRootTest {
  protected:
    void start(palto_process::options opts = {})
    {
        REQUIRE_BUILT_PALTO();
        std::string why;
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log(STARTED_LINE, 5s)) << palto_.log();
    }
    // The newest text frame from `from` on that matches `regex`.
    bool text_frame(long from, const std::string &regex, ui_frame *got = nullptr)
    {
        return uisrv::wait_for_frame(from, "in", 'T', regex, 3000, got);
    }

    static std::string dump(long from)
    {
        std::string out;
        for (const ui_frame &f : uisrv::frames(from))
            out += std::to_string(f.conn) + " " + f.dir + " " + f.letter + " [" +
                   uisrv::escape(f.payload) + "]\n";
        return out;
    }

    palto_process palto_;
};

TEST_F(IdleITest, RegistrationGlyphsThenADigitAsksForTheLine)
{
    ASSERT_NO_FATAL_FAILURE(start({.settings = {{"TITLE_ON_LCD", "Desk 7"}}}));
    // Not yet registered, no DSP: the screen says so.
    ASSERT_TRUE(text_frame(0, "INITIALIZING\\.\\.\\.\n.*\n\xfd\xfc$")) << palto_.log();
    vorda_peer vorda(0);
    ASSERT_TRUE(vorda.ok());
    long from = uisrv::mark();
    ASSERT_TRUE(vorda.report("SVRD0"));
    ui_frame got;
    ASSERT_TRUE(text_frame(from, "\xfe\xfd$", &got)) << palto_.log();
    // The audio opens with the registration: the screen no longer waits for it.
    EXPECT_EQ(got.payload.find("INITIALIZING"), std::string::npos) << got.payload;
    EXPECT_EQ(0, uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253), 2000))
        << uisrv::screen();

    from = uisrv::mark();
    ASSERT_EQ(0, uisrv::key("5"));
    EXPECT_TRUE(vorda.wait_for("hd", 2000)) << palto_.log();
    // Nothing but the clock until the daemon answers.
    for (const ui_frame &f : uisrv::frames(from)) {
        if (f.dir == "in") {
            EXPECT_EQ(f.letter, 'T') << f.payload;
        }
    }
}

TEST_F(IdleITest, UnregisteredStarOpensTheDialPrompt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(text_frame(0, "."));
    long from = uisrv::mark();
    ASSERT_EQ(0, uisrv::key("*"));
    ui_frame got;
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'I', "^PHONE NO:\n\\*$", 2000, &got))
        << palto_.log();
    EXPECT_TRUE(uisrv::wait_for_frame(got.seq, "in", 'S', "^DTMF$", 1000));
    EXPECT_TRUE(uisrv::wait_for_frame(got.seq, "in", 'L', "^1$", 1000));
}

TEST_F(IdleITest, IncomingCallOnLineTwoShowsItsScreen)
{
    ASSERT_NO_FATAL_FAILURE(start());
    vorda_peer vorda(0);
    ASSERT_TRUE(vorda.ok());
    ASSERT_TRUE(vorda.report("SVRD0"));
    ASSERT_TRUE(text_frame(0, "\xfe\xfd$"));
    long from = uisrv::mark();
    ASSERT_TRUE(vorda.report("LINE2 INCOMING 555"));
    ASSERT_TRUE(palto_.wait_for_log("emit OnIncomingCall \\[#2555,\\)\\]", 3s)) << palto_.log();
    ASSERT_TRUE(text_frame(from, "^INCOMING CALL:\n #2555$")) << dump(from);
    EXPECT_EQ(0, uisrv::wait_frame(0, "^ #2555$", 2000)) << uisrv::screen();

    // A caller longer than its field (the longest line the intake keeps) is cut.
    ASSERT_TRUE(vorda.report("idle"));
    from = uisrv::mark();
    ASSERT_TRUE(text_frame(from, "\xfe\xfd$")) << palto_.log();
    from = uisrv::mark();
    ASSERT_TRUE(vorda.report("ci(" + std::string(240, '7') + ",Ann)"));
    ui_frame got;
    ASSERT_TRUE(text_frame(from, "^INCOMING CALL:\n", &got)) << palto_.log();
    EXPECT_EQ(got.payload, "INCOMING CALL:\nAnn " + std::string(127, '7'));
    EXPECT_TRUE(palto_.running());
}

TEST_F(IdleITest, LockedPhoneStartsOnTheLockedScreenAndRefusesCalls)
{
    ASSERT_NO_FATAL_FAILURE(start({.settings = {{"PHONE_LOCK", "1"}, {"LOCK", "1"}}}));
    ASSERT_TRUE(text_frame(0, "^      LOCKED$")) << palto_.log();
    vorda_peer vorda(0);
    ASSERT_TRUE(vorda.report("ci(555,Ann)"));
    EXPECT_TRUE(vorda.wait_for("DND", 2000)) << palto_.log();
}

} // namespace
