// CANCEL and BYE from the peer of an incoming call: the answers, and which
// call of the line each ends.
#include "tests/vorda_phone/incoming_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/request_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class RequestInTest : public IncomingTest {
  protected:
    line *l1() { return lines_[0]; }
    // An incoming call with Call-ID `id`; the To tag of its 180.
    std::string ring(const std::string &id)
    {
        auto answers = deliver(invite("1001", "", offer(), id));
        EXPECT_EQ(statuses(answers), (std::vector<int>{100, 180})) << id;
        return answers.size() > 1 ? to_tag(answers[1]) : "";
    }
    bool reported(int i, const std::string &text)
    {
        auto got = reports(i);
        return std::find(got.begin(), got.end(), text) != got.end();
    }
};

TEST_F(RequestInTest, CancelOfTheRingingCall)
{
    std::string tag = ring("c1");
    call *c = l1()->current_call;
    ASSERT_NE(c, nullptr);
    auto answers = deliver(in_dialog("CANCEL", "c1", "", 1));
    ASSERT_EQ(statuses(answers), (std::vector<int>{200, 487}));
    EXPECT_EQ(to_tag(answers[0]), "");
    EXPECT_EQ(to_tag(answers[1]), tag);
    EXPECT_EQ(l1()->current_call, nullptr);
    // Nothing is left to cancel.
    EXPECT_EQ(statuses(deliver(in_dialog("CANCEL", "c1", "", 1))), (std::vector<int>{481}));
}

TEST_F(RequestInTest, CancelOfAWaitingCallIsAMissedCall)
{
    busy(0);
    busy(1);
    std::string tag = ring("w1");
    ASSERT_EQ(l1()->pending.count, 1);
    reports(0);
    auto answers = deliver(in_dialog("CANCEL", "w1", "", 1));
    ASSERT_EQ(statuses(answers), (std::vector<int>{200, 487}));
    EXPECT_EQ(to_tag(answers[1]), tag);
    EXPECT_EQ(l1()->pending.count, 0);
    EXPECT_TRUE(reported(0, "CDR I 2002 \"Bob\" 0 0"));
}

TEST_F(RequestInTest, ByeOfTheCurrentCallLeavesThePendingList)
{
    std::string tag = ring("b1");
    call *c = l1()->current_call;
    ASSERT_NE(c, nullptr);
    klist_push_back(&l1()->pending, c);
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "b1", tag, 2))), (std::vector<int>{200}));
    EXPECT_EQ(l1()->pending.count, 0);
}

// Two held calls: the BYE of one ends that one, the other stays held.
TEST_F(RequestInTest, ByeOfAHeldCallEndsThatOne)
{
    busy(0);
    busy(1);
    gi_max_pending_call = 5;
    std::string tag1 = ring("h1");
    std::string tag2 = ring("h2"); // on line 2, which had fewer
    std::string tag3 = ring("h3");
    ASSERT_EQ(l1()->pending.count, 2);
    call *kept = klist_last(&l1()->pending);
    l1()->state = static_cast<int32_t>(line_state::LS_HOLDING);
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "h1", tag1, 2))), (std::vector<int>{200}));
    ASSERT_EQ(l1()->pending.count, 1);
    EXPECT_EQ(klist_first(&l1()->pending), kept);
    EXPECT_EQ(kept->bye_received, 0);
    EXPECT_GE(kept->session, 0);
    EXPECT_EQ(l1()->state, static_cast<int32_t>(line_state::LS_CALL_END));

    // Outside HOLDING a waiting call goes at once.
    line *l2 = lines_[1];
    ASSERT_EQ(l2->pending.count, 1);
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "h2", tag2, 2))), (std::vector<int>{200}));
    EXPECT_EQ(l2->pending.count, 0);
    (void)tag3;
}

TEST_F(RequestInTest, ByeOutsideAnyCall)
{
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "none", "t", 2))), (std::vector<int>{481}));
    gi_pmode = 1;
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "none", "t", 3))), (std::vector<int>{200}));
}

} // namespace
