// The call screen's pieces that a black box cannot see: the service-code
// digits collected during a call stay within their buffer, and what counts
// as a dial digit.
#include "palto/ui/in_calling_state.h"
#include "palto/ui/palto.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using InCallingState = PhoneRootTest;

TEST_F(InCallingState, CallServiceDigitsStopOneBeforeTheirBufferEnds)
{
    ASSERT_EQ(setsyscfg("USER_CMD_ENABLE", "1"), 0);
    auto palto = std::make_unique<palto_struct>();
    std::memset(palto.get(), 0, sizeof *palto);
    palto->reply_sock = -1; // no service codes: the digits only collect
    std::memset(palto->idle_key_buf, 'Z', sizeof palto->idle_key_buf - 1);
    const std::string after(palto->idle_key_buf);
    for (std::size_t i = 0; i < 2 * sizeof palto->call_star_buf; ++i)
        calling_key_press(palto.get(), "OnKeyPress", "7");
    EXPECT_EQ(std::strlen(palto->call_star_buf), sizeof palto->call_star_buf - 1);
    EXPECT_EQ(std::string(palto->idle_key_buf), after) << "the next field was written";
    // The service-code timer empties both buffers.
    calling_star_cmd_timeout(palto.get());
    EXPECT_STREQ(palto->call_star_buf, "");
    EXPECT_STREQ(palto->idle_key_buf, "");
}

TEST_F(InCallingState, DialDigits)
{
    const struct {
        const char *text;
        int digits;
    } cases[] = {
        {"1", 1},  {"*70#", 1}, {"1234567890*#", 1}, {"", 0}, {nullptr, 0}, {"5a", 0},
        {"+1", 0}, {"S", 0},    {"1 2", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_dial_digits(c.text), c.digits) << (c.text ? c.text : "(none)");
}

} // namespace
