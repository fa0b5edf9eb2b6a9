// The call screen's call information, long messages and the unread flags.
#include "palto/ui/call_record.h"
#include "palto/ui/palto.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Calls the text parsers and the flag lookup directly, with no palto process. The call-information
// cases share one static palto_struct, so call_seconds is set to 7 before each parse to make an
// untouched value visible. The message test compares whole converted strings, and the flag test
// writes its settings into a temporary phone root.
TEST(CallInfo, NamesNumbersAndCallSeconds)
{
    static palto_struct p;
    const struct {
        const char *text;
        const char *shown;
        int seconds; // -1: left as it was
    } cases[] = {
        {"555,Ann,42", "Ann 555", 42},
        {"555,Ann,0x10", "Ann 555", 16},
        {"555,Ann,010", "Ann 555", 8},
        {"555,Ann", "Ann 555", 0},
        {"555", " 555", 0},
        {"555,Ann,99999999999", "Ann 555", INT_MAX},
        {"555,Ann,-5", "Ann 555", 0},
        {"CONF(Ann,Bob)", "Ann Bob", -1},
        {"CONF(Ann", "Ann ", -1},
        {"CONF", " ", -1},
    };
    for (const auto &c : cases) {
        p.call_seconds = 7;
        char out[CALL_INFO_TEXT_LEN];
        parse_cid_and_time(&p, c.text, out);
        EXPECT_STREQ(out, c.shown) << c.text;
        EXPECT_EQ(p.call_seconds, c.seconds < 0 ? 7 : c.seconds) << c.text;
    }
    char out[CALL_INFO_TEXT_LEN];
    // The 200 letters overflow the buffer: the name is cut to leave room for the terminator, and
    // the number is lost.
    std::string long_name(200, 'n');
    parse_cid_and_time(&p, ("1," + long_name + ",1").c_str(), out);
    EXPECT_EQ(std::string(out), std::string(CALL_INFO_TEXT_LEN - 1, 'n'));
}

TEST(MessageText, LongMessagesAreConvertedWhole)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "a&\r\n";
    std::string want;
    for (int i = 0; i < 300; ++i)
        want += "a*\\n";
    EXPECT_EQ(std::string(msg_format_conver(text.c_str())), want);
    // A wide sequence cut at the end is copied as it is.
    EXPECT_STREQ(msg_format_conver("x\xEF\xBC"), "x\xEF\xBC");
    // The two characters count anywhere in the text, but only side by side.
    EXPECT_EQ(is_invalid_msg("a <? b"), 1);
    EXPECT_EQ(is_invalid_msg("a < ? b"), 0);
}

TEST(MessageFlags, AnyLineOrOne)
{
    temp_phone_root root;
    EXPECT_EQ(have_new_sms(0), 0);
    setsyscfg("L3_SMS", "1");
    setsyscfg("L2_SMS", "0");
    EXPECT_EQ(have_new_sms(0), 1);
    EXPECT_EQ(have_new_sms(3), 1);
    EXPECT_EQ(have_new_sms(2), 0);
    EXPECT_EQ(have_new_sms(5), 0);
}

} // namespace
