/*
 * Checks the text frames that the CCP builders write into a caller's buffer, and where getcfg
 * reads a setting from. The frame tests compare the whole text and the returned length, then push
 * over-long input through each size limit. The getcfg tests store one key in two places with
 * different values and turn gi_syscfg_type to see which value comes back.
 */
#include "vorda/phone/ccp.h"

#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"
#include "vorda/runtime/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A frame buffer with room behind its 512 bytes, to see that nothing is written there.
struct frame_buffer {
    static constexpr std::size_t SLACK = 64;
    char bytes[CCP_MESSAGE_SIZE + SLACK];
    // The fill is not zero, so even a stray terminating NUL past the frame would show up in
    // tail_untouched.
    frame_buffer() { std::memset(bytes, 'Z', sizeof bytes); }
    bool tail_untouched() const
    {
        for (std::size_t i = CCP_MESSAGE_SIZE; i < sizeof bytes; ++i)
            if (bytes[i] != 'Z')
                return false;
        return true;
    }
};

TEST(Ccp, RegisterStateIsFourLines)
{
    frame_buffer b;
    const std::string want = "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n";
    // The returned length counts the characters without the NUL.
    EXPECT_EQ(build_register_state(b.bytes, "LOGIN"), static_cast<int>(want.size()));
    EXPECT_EQ(std::string(b.bytes), want);
}

TEST(Ccp, CallRecordAndStateFrames)
{
    frame_buffer b;
    build_cdr(b.bytes, "IN", "1002", "Bob", 1700000000L, 42L);
    EXPECT_STREQ(b.bytes, "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 1002\n"
                          "name: Bob\nstart: 1700000000\nduration: 42\n\n");
    build_state_message(b.bytes, "RINGING", "line: 1\ncall-id: a");
    EXPECT_STREQ(b.bytes, "STATE CCP/1.0\nphone-state: RINGING\nline: 1\ncall-id: a\n\n");
    // A missing text is written as empty rather than read.
    build_state_message(b.bytes, "IDLE", nullptr);
    // Of the three line ends, the first closes the phone-state line, the second follows the empty
    // text and the third closes the frame.
    EXPECT_STREQ(b.bytes, "STATE CCP/1.0\nphone-state: IDLE\n\n\n");
}

TEST(Ccp, LongTextsAreCutAt512And256)
{
    // The frame itself: 511 characters and the NUL, the full length returned.
    frame_buffer b;
    const std::string body(600, 'x');
    // The result is the length the frame would need: 10 for the first line, 600 for the body and 1
    // for the line end make 611, although just 511 characters are stored. A caller must not take
    // it as the number of bytes in the buffer.
    int whole = static_cast<int>(std::string("K CCP/1.0\n").size() + body.size() + 1);
    EXPECT_EQ(build_ccp_message(b.bytes, "K", body.c_str()), whole);
    EXPECT_EQ(std::strlen(b.bytes), CCP_MESSAGE_SIZE - 1);
    EXPECT_TRUE(b.tail_untouched());

    // A call record's body is cut at 255 characters before it is framed.
    frame_buffer c;
    const std::string name(300, 'n');
    std::string full_body =
        "info-type: CDR\ndirection: IN\nnumber: 1\nname: " + name + "\nstart: 1\nduration: 2\n";
    // The four labels and short values before the name take 45 characters, so 210 of the 300 n's
    // survive and the start and duration lines are lost. The frame's closing line end is added
    // after the cut, giving 13 + 255 + 1 = 269.
    std::string want = "INFO CCP/1.0\n" + full_body.substr(0, CCP_BODY_SIZE - 1) + "\n";
    EXPECT_EQ(build_cdr(c.bytes, "IN", "1", name.c_str(), 1, 2), static_cast<int>(want.size()));
    EXPECT_EQ(std::string(c.bytes), want);

    // A state body is cut at 511, and the frame around it at 511 again.
    frame_buffer d;
    const std::string headers(700, 'h');
    // Two cuts follow each other. The body keeps 511 characters, so the returned length is 14 +
    // 511 + 1 = 526; the buffer then holds the first 511 of those, without the closing line end.
    std::string state_body = ("phone-state: S\n" + headers).substr(0, CCP_STATE_BODY_SIZE - 1);
    std::string frame = "STATE CCP/1.0\n" + state_body + "\n";
    EXPECT_EQ(build_state_message(d.bytes, "S", headers.c_str()), static_cast<int>(frame.size()));
    EXPECT_EQ(std::string(d.bytes), frame.substr(0, CCP_MESSAGE_SIZE - 1));
    EXPECT_TRUE(d.tail_untouched());
}

// The key has one value in the syscfg store and another in the environment, so the text returned
// tells which source was read.
class GetcfgTest : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(setsyscfg("SIP_LINE0_MG", "/store/mg"), 0);
        ::setenv("SIP_LINE0_MG", "/env/mg", 1);
    }
    // The environment and the switch belong to the whole process and would otherwise carry over
    // into later tests.
    void TearDown() override
    {
        ::unsetenv("SIP_LINE0_MG");
        gi_syscfg_type = 0;
    }
};

TEST_F(GetcfgTest, SourceFollowsTheSwitch)
{
    struct source_case {
        int type;
        const char *key;
        const char *expected;
    };
    // 1 reads the environment and 2 the store. 0 and 3 read neither, so they give null even for a
    // key that both sources hold, and a key absent from the chosen source gives null as well.
    const source_case cases[] = {
        {0, "SIP_LINE0_MG", nullptr},     {1, "SIP_LINE0_MG", "/env/mg"},
        {2, "SIP_LINE0_MG", "/store/mg"}, {3, "SIP_LINE0_MG", nullptr},
        {1, "SIP_LINE1_MG", nullptr},     {2, "SIP_LINE1_MG", nullptr},
    };
    for (const source_case &c : cases) {
        SCOPED_TRACE(c.type);
        gi_syscfg_type = c.type;
        const char *got = getcfg(c.key);
        if (c.expected == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.expected);
    }
}

} // namespace
