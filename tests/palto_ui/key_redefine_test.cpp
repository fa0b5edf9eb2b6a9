// Key numbers from the key event's text and the refusals of function texts
// that never reach the daemon.
#include "palto/ui/key_redefine.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KeyRedefine, KeyNumberIsOneToTenExactly)
{
    for (int k = 1; k <= 10; ++k)
        EXPECT_EQ(redefine_key_number(std::to_string(k).c_str()), k);
    for (const char *bad :
         {"0", "11", "01", "010", "1a", "10x", " 1", "+1", "-1", "", "99", "4294967297"})
        EXPECT_EQ(redefine_key_number(bad), -1) << "[" << bad << "]";
    EXPECT_EQ(redefine_key_number(nullptr), -1);
}

class KeyRedefineTexts : public PhoneRootTest {};

// Texts that would be two commands, that would be cut, or a nesting without
// its ')' are refused before anything is sent or shown (no UI record is
// needed: a refusal touches none of it).
TEST_F(KeyRedefineTexts, RefusedTextsDoNothing)
{
    const std::string too_long(KEY_FUNCTION_MAX, '1');
    const std::string too_long_call(CALL_KEY_FUNCTION_MAX, '1');
    for (const char *text :
         std::initializer_list<const char *>{":hold\n:conf", "20\r01", "hu\n", nullptr}) {
        EXPECT_EQ(key_redefine_in_idle_state(nullptr, "", text), -1) << text;
        EXPECT_EQ(key_redefine_press_in_dial_state(nullptr, "", text), -1) << text;
        EXPECT_EQ(key_redefine_in_calling_state(nullptr, "", text), -1) << text;
    }
    EXPECT_EQ(key_redefine_in_idle_state(nullptr, "", too_long.c_str()), -1);
    EXPECT_EQ(key_redefine_press_in_dial_state(nullptr, "", too_long.c_str()), -1);
    EXPECT_EQ(key_redefine_in_calling_state(nullptr, "", too_long_call.c_str()), -1);
}

} // namespace
