// Auto-answer lists and the dispatch of a waiting call, against the store
// under a fresh platform root.
#include "palto/ui/auto_answer.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class AutoAnswer : public PhoneRootTest {
  protected:
    static void set(const std::string &key, const std::string &value)
    {
        ASSERT_EQ(setsyscfg(key.c_str(), value.c_str()), 0) << key;
    }
    static std::string entry_key(int line, int k)
    {
        return "L" + std::to_string(line) + "_AUTO_ANSWER_NUM_" + std::to_string(k);
    }
    // "100" listed on every line, in a slot among empty ones.
    void SetUp() override
    {
        for (int line = 1; line <= AUTO_ANSWER_LINES; ++line)
            set(entry_key(line, 7), "100");
        load_auto_answer_list();
    }
};

struct dispatch_cell {
    int current_line;
    bool current_listed;
    int incoming_line;
    bool incoming_listed;
    int expected;
};

TEST_F(AutoAnswer, DispatchByTheLinesOrderAndTheTwoMatches)
{
    const dispatch_cell cells[] = {
        // current line below the incoming line
        {1, true, 3, true, 1},
        {1, true, 3, false, 2},
        {1, false, 3, true, 4},
        {1, false, 3, false, 2},
        // the same line
        {2, true, 2, true, 3},
        {2, true, 2, false, 2},
        {2, false, 2, true, 4},
        {2, false, 2, false, 3},
        // current line above the incoming line
        {3, true, 1, true, 5},
        {3, true, 1, false, 2},
        {3, false, 1, true, 4},
        {3, false, 1, false, 5},
    };
    for (const dispatch_cell &c : cells)
        EXPECT_EQ(dispatching(c.current_line, c.current_listed ? "100" : "555", c.incoming_line,
                              c.incoming_listed ? "100" : "666"),
                  c.expected)
            << "current " << c.current_line << (c.current_listed ? " listed" : "") << ", incoming "
            << c.incoming_line << (c.incoming_listed ? " listed" : "");
}

TEST_F(AutoAnswer, AutoAnswerOffAnswersNoLineAndDispatchesNothing)
{
    set("AUTO_ANSWER", "0");
    set("L1_AUTO_ANSWER", "ALL");
    EXPECT_EQ(match_num_by_line(1, "100"), -1);
    EXPECT_EQ(match_num_by_line(0, "100"), -1);
    for (int current = 1; current <= 3; ++current)
        EXPECT_EQ(dispatching(current, "100", 2, "100"), 0);
    set("AUTO_ANSWER", "1");
    EXPECT_EQ(match_num_by_line(1, "100"), 1);
}

TEST_F(AutoAnswer, LineModesAllDisableAndList)
{
    set("L2_AUTO_ANSWER", "ALL");
    set("L3_AUTO_ANSWER", "DISABLE");
    set("L4_AUTO_ANSWER", "LIST");
    load_auto_answer_list();
    EXPECT_EQ(match_num_by_line(2, "555"), 1);
    EXPECT_EQ(match_num_by_line(2, ""), 1);
    EXPECT_EQ(match_num_by_line(3, "100"), 0);
    EXPECT_EQ(match_num_by_line(4, "100"), 1);
    EXPECT_EQ(match_num_by_line(4, "555"), 0);
    // Only whole numbers match.
    EXPECT_EQ(match_num_by_line(4, "10"), 0);
    EXPECT_EQ(match_num_by_line(4, "1000"), 0);
    // An incoming call on an ALL line from an unlisted current caller.
    EXPECT_EQ(dispatching(1, "555", 2, "666"), 4);
    EXPECT_EQ(dispatching(3, "555", 2, "666"), 4);
}

TEST_F(AutoAnswer, AnEmptyNumberMatchesNoUnusedSlot)
{
    // Nineteen of line 1's twenty slots are empty.
    EXPECT_EQ(match_num_by_line(1, ""), 0);
    EXPECT_EQ(match_num_by_line(1, nullptr), 0);
    // An anonymous waiting caller is not listed: the current call's number decides.
    EXPECT_EQ(dispatching(1, "555", 2, ""), 2);
    EXPECT_EQ(dispatching(1, "100", 2, nullptr), 2);
    // A stored empty entry stays unused too.
    set(entry_key(1, 1), "");
    load_auto_answer_list();
    EXPECT_EQ(match_num_by_line(1, ""), 0);
}

TEST_F(AutoAnswer, LinesOutsideOneToFourAreNoLine)
{
    for (int line : {0, 5, -1}) {
        EXPECT_EQ(match_num_by_line(line, "100"), 0) << line;
        EXPECT_EQ(match_num_by_line(line, ""), 0) << line;
    }
    // No current line: the current call counts as not listed.
    EXPECT_EQ(dispatching(0, "100", 2, "100"), 4);
    EXPECT_EQ(dispatching(0, "100", 2, "666"), 2);
    // An incoming line out of range is never listed.
    EXPECT_EQ(dispatching(2, "100", 5, "100"), 2);
    EXPECT_EQ(dispatching(2, "555", 5, "100"), 2);
    EXPECT_EQ(dispatching(5, "555", 2, "666"), 5);
    // Loading a line out of range touches nothing.
    load_list_by_line(0);
    load_list_by_line(5);
    EXPECT_EQ(match_num_by_line(1, "100"), 1);
}

TEST_F(AutoAnswer, AnOverLongEntryIsRefusedNotCut)
{
    std::string longest(AUTO_ANSWER_NUM_MAX, '1');
    std::string too_long = longest + "2";
    set(entry_key(1, 1), too_long);
    set(entry_key(1, 2), longest);
    set(entry_key(2, 1), too_long);
    load_auto_answer_list();
    EXPECT_EQ(match_num_by_line(1, longest.c_str()), 1);
    EXPECT_EQ(match_num_by_line(1, too_long.c_str()), 0);
    // The cut copy would have matched the caller with the first 31 digits.
    EXPECT_EQ(match_num_by_line(2, longest.c_str()), 0);
    EXPECT_EQ(match_num_by_line(2, too_long.c_str()), 0);
    // The other entries of the line still load.
    EXPECT_EQ(match_num_by_line(2, "100"), 1);
}

TEST_F(AutoAnswer, AReloadStartsFromEmptyLists)
{
    set(entry_key(1, 20), "200");
    load_auto_answer_list();
    EXPECT_EQ(match_num_by_line(1, "200"), 1);
    ASSERT_EQ(syscfg_unset(entry_key(1, 20).c_str()), 0);
    ASSERT_EQ(syscfg_unset(entry_key(1, 7).c_str()), 0);
    load_auto_answer_list();
    EXPECT_EQ(match_num_by_line(1, "200"), 0);
    EXPECT_EQ(match_num_by_line(1, "100"), 0);
    EXPECT_EQ(match_num_by_line(2, "100"), 1);
    // A line switched away from its list loses it at the reload.
    set("L2_AUTO_ANSWER", "DISABLE");
    load_auto_answer_list();
    set("L2_AUTO_ANSWER", "LIST");
    EXPECT_EQ(match_num_by_line(2, "100"), 0);
    // Entry 21 is not part of the list.
    set(entry_key(3, 21), "300");
    load_auto_answer_list();
    EXPECT_EQ(match_num_by_line(3, "300"), 0);
}

} // namespace
