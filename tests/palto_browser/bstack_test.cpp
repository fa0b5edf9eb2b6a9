// Page history: pushes cut back to a page seen before, pops step back by name or by one.
#include "palto/browser/bstack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the page history, a ring with a fixed number of nodes of which the first `depth`, counted
// from `first`, are in use. A push of a new name takes the next node, a push of a known name drops
// the entries after it, and a pop makes an earlier entry current and returns its data. Nodes are
// reused and not freed, so the tests also read the ring directly to see that no neighbour was
// overwritten. This deleter frees the whole ring when a test ends, also after a failed ASSERT.
struct stack_deleter {
    void operator()(bstack *s) const { bstack_free(s); }
};
using stack_ptr = std::unique_ptr<bstack, stack_deleter>;

// The pointer is empty when the ring could not be created, and unique_ptr then does not call the
// deleter.
stack_ptr make(int capacity = 16, int data_size = 1024)
{
    return stack_ptr(bstack_create(capacity, data_size));
}

// Names of the entries in use, first to current.
std::vector<std::string> entries(const bstack *s)
{
    // The walk is counted by `depth`, since a ring has no null end. Nodes cut off earlier may
    // still hold old names and are left out; depth 0 gives an empty list.
    std::vector<std::string> names;
    const bstack_node *node = s->first;
    for (int k = 0; k < s->depth; ++k, node = node->next)
        names.push_back(node->name);
    return names;
}

// The names must differ from each other and from those in the ring, since a known one cuts back
// instead of adding. Data is derived from the name: "a" gets "data of a".
void push_all(bstack *s, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        ASSERT_EQ(bstack_push_data(s, n, (std::string("data of ") + n).c_str()), 0) << n;
}

using names = std::vector<std::string>;

TEST(Bstack, CreateGivesAnEmptyRing)
{
    auto s = make(3, 8);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->depth, 0);
    // `current` equals `first` with no entry and also with one, so only `depth` tells the two
    // apart.
    EXPECT_EQ(s->current, s->first);
    EXPECT_EQ(s->first->next->next->next, s->first);
    EXPECT_EQ(s->first->prev, s->first->next->next);
    EXPECT_STREQ(bstack_current_data(s.get()), "");
    EXPECT_FALSE(make(0, 8));
    EXPECT_FALSE(make(3, 0));
}

TEST(Bstack, PushRecordsNewPagesAndCutsBackToAKnownOne)
{
    auto s = make();
    push_all(s.get(), {"a", "b", "c"});
    EXPECT_EQ(entries(s.get()), (names{"a", "b", "c"}));
    // b is known: c is dropped, depth goes from 3 to 2, and b takes the new data.
    ASSERT_EQ(bstack_push_data(s.get(), "b", "new b"), 0);
    EXPECT_EQ(entries(s.get()), (names{"a", "b"}));
    EXPECT_STREQ(bstack_current_name(s.get()), "b");
    EXPECT_STREQ(bstack_current_data(s.get()), "new b");
    // The node after b is reused with its old contents cleared.
    ASSERT_EQ(bstack_push_data(s.get(), "d", "d"), 0);
    EXPECT_EQ(entries(s.get()), (names{"a", "b", "d"}));
    EXPECT_STREQ(bstack_current_data(s.get()), "d");
}

TEST(Bstack, AFullHistoryRefusesANewPageButStillCutsBack)
{
    auto s = make();
    for (int i = 1; i <= 16; ++i)
        ASSERT_EQ(bstack_push_data(s.get(), ("p" + std::to_string(i)).c_str(), "x"), 0);
    // The next node of a full ring is p1 again. The push must fail rather than overwrite it, which
    // the check of the first node's data confirms.
    EXPECT_EQ(bstack_push_data(s.get(), "p17", "x"), -1);
    EXPECT_EQ(s->depth, 16);
    EXPECT_STREQ(bstack_current_name(s.get()), "p16");
    EXPECT_STREQ(s->first->data, "x");

    // A known name needs no free node, so it works in a full ring: p4 to p16 are dropped.
    ASSERT_EQ(bstack_push_data(s.get(), "p3", "back at 3"), 0);
    EXPECT_EQ(s->depth, 3);
    EXPECT_STREQ(bstack_current_data(s.get()), "back at 3");
}

TEST(Bstack, PopStepsBackByNameOrByOne)
{
    // An empty name steps back by one. A known name becomes current and stays in the history, so
    // p3 at depth 3 changes nothing. An unknown name gives null and leaves the depth alone.
    struct {
        const char *name;
        int depth_before;
        const char *result; // null: no data
        int depth_after;
        const char *current;
    } const cases[] = {
        {"", 3, "data of p2", 2, "p2"},   {"", 1, nullptr, 0, ""},
        {"p1", 3, "data of p1", 1, "p1"}, {"p3", 3, "data of p3", 3, "p3"},
        {"nowhere", 3, nullptr, 3, "p3"}, {"nowhere", 2, nullptr, 2, "p2"},
        {"p1", 1, nullptr, 0, ""}, // below depth 2 the history is emptied
    };
    for (const auto &c : cases) {
        // A fresh ring for each row, filled with p1 up to `depth_before`, so no row depends on the
        // one before.
        auto s = make();
        for (int i = 1; i <= c.depth_before; ++i)
            bstack_push_data(s.get(), ("p" + std::to_string(i)).c_str(),
                             ("data of p" + std::to_string(i)).c_str());
        const char *got = bstack_pop_data(s.get(), c.name);
        if (c.result)
            EXPECT_STREQ(got, c.result) << c.name << " from " << c.depth_before;
        else
            EXPECT_EQ(got, nullptr) << c.name << " from " << c.depth_before;
        EXPECT_EQ(s->depth, c.depth_after) << c.name << " from " << c.depth_before;
        if (c.depth_after > 0)
            EXPECT_STREQ(bstack_current_name(s.get()), c.current);
        else
            EXPECT_EQ(s->current, s->first);
    }
}

TEST(Bstack, PushAfterEmptyingStartsAgainAtTheFirstNode)
{
    auto s = make(4, 16);
    push_all(s.get(), {"a", "b", "c"});
    EXPECT_EQ(bstack_pop_data(s.get(), ""), std::string("data of b"));
    EXPECT_EQ(bstack_pop_data(s.get(), ""), std::string("data of a"));
    // The last entry has nothing before it: the pop gives null and empties the history.
    EXPECT_EQ(bstack_pop_data(s.get(), ""), nullptr);
    ASSERT_EQ(bstack_push_data(s.get(), "z", "z"), 0);
    EXPECT_EQ(entries(s.get()), (names{"z"}));
    EXPECT_EQ(s->current, s->first);
    // Clearing must have the same effect as popping everything: y starts at the first node and z
    // is gone.
    bstack_clear(s.get());
    push_all(s.get(), {"y"});
    EXPECT_EQ(entries(s.get()), (names{"y"}));
}

TEST(Bstack, SetDataReplacesOnlyAnEntryOfThatName)
{
    auto s = make(3, 16);
    push_all(s.get(), {"a", "b"});
    EXPECT_EQ(bstack_set_data(s.get(), "a", "new a"), 0);
    EXPECT_STREQ(s->first->data, "new a");
    // An unknown name is no error: the call gives 0 and stores nothing.
    EXPECT_EQ(bstack_set_data(s.get(), "zz", "lost"), 0);
    EXPECT_EQ(entries(s.get()), (names{"a", "b"}));

    // In a full ring the node after the last entry is entry 1: it must stay.
    push_all(s.get(), {"c"});
    EXPECT_EQ(bstack_set_data(s.get(), "zz", "lost"), 0);
    EXPECT_STREQ(s->first->data, "new a");
    EXPECT_STREQ(s->first->next->data, "data of b");
    EXPECT_STREQ(s->first->next->next->data, "data of c");
}

TEST(Bstack, NamesAndDataAreCutToTheirFields)
{
    auto s = make(2, 8);
    std::string long_name(300, 'n');
    ASSERT_EQ(bstack_push_data(s.get(), long_name.c_str(), "0123456789abcdef"), 0);
    // A name keeps 127 characters. The data size of 8 includes the ending zero, which leaves 7.
    EXPECT_EQ(std::string(bstack_current_name(s.get())), long_name.substr(0, 127));
    EXPECT_STREQ(bstack_current_data(s.get()), "0123456");
    // The cut name is the one that is found again.
    ASSERT_EQ(bstack_push_data(s.get(), long_name.substr(0, 127).c_str(), "again"), 0);
    EXPECT_EQ(s->depth, 1);
}

TEST(Bstack, APageWithALongNameIsKnownAgainByThatName)
{
    auto s = make();
    // 207 characters, stored as 127. Comparing the full name with the stored one would never
    // match, so the lookup has to compare names as cut.
    std::string long_a = "/pages/" + std::string(200, 'a');
    std::string long_b = long_a + "b"; // the same once cut: the same page in the history
    push_all(s.get(), {long_a.c_str(), "x"});
    ASSERT_EQ(bstack_push_data(s.get(), long_a.c_str(), "again"), 0);
    EXPECT_EQ(s->depth, 1) << "the same page stacked twice";
    ASSERT_EQ(bstack_push_data(s.get(), long_b.c_str(), "as b"), 0);
    EXPECT_EQ(s->depth, 1);
    EXPECT_STREQ(bstack_current_data(s.get()), "as b");

    push_all(s.get(), {"y", "z"});
    EXPECT_EQ(bstack_set_data(s.get(), long_a.c_str(), "set"), 0);
    EXPECT_STREQ(s->first->data, "set");
    // Set and pop find the entry by the uncut name as well: the pop goes from depth 3 back to 1
    // and returns the data just set.
    EXPECT_STREQ(bstack_pop_data(s.get(), long_a.c_str()), "set");
    EXPECT_EQ(s->depth, 1);
}

TEST(Bstack, StrcmpComparesLastPathComponents)
{
    // Only what follows the last slash counts, and a name without a slash counts whole. The sign
    // gives the order, as with strcmp.
    EXPECT_EQ(bstack_strcmp("/pages/a/x.xml", "other/x.xml"), 0);
    EXPECT_EQ(bstack_strcmp("x.xml", "/x.xml"), 0);
    EXPECT_LT(bstack_strcmp("/p/a.xml", "/p/b.xml"), 0);
}

} // namespace
