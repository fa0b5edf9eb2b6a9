/*
 * Checks the linked list template through sorted and unsorted filling, deletion, unlinking,
 * searching, walking and destruction. The elements are plain local variables that the list points
 * to, and their one-letter tags let tags() turn the order of a list into a string to compare.
 * elem_destroy records its argument in the shared vector destroyed, which tells operations that
 * destroy an element from those that only hand it back. The fixture empties that vector before a
 * test and destroys its own list afterwards.
 */
#include "vorda/runtime/klist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct elem {
    int key;
    char tag;
};

// Looks at the key alone, so elements with different tags can compare equal; the checks on arrival
// order and first match rest on this.
int elem_cmp(const elem *a, const elem *b)
{
    return a->key < b->key ? -1 : a->key > b->key ? 1 : 0;
}

std::vector<elem *> destroyed;

// Notes the pointer and must not read through it: TearDown destroys the list after the test body
// has returned, when the elements are out of scope.
int elem_destroy(elem *e)
{
    destroyed.push_back(e);
    return 0;
}

std::string tags(klist<elem> *list)
{
    std::string out;
    for (elem *e = klist_first(list); e; e = klist_next(list, e))
        out += e->tag;
    return out;
}

class Klist : public ::testing::Test {
  protected:
    // The TearDown of an earlier test may have added pointers to this global vector.
    void SetUp() override { destroyed.clear(); }
    void TearDown() override { klist_destroy(&list_); }
    klist<elem> list_{};
};

TEST_F(Klist, SortedInsertKeepsEqualsInArrivalOrder)
{
    struct mode_case {
        int mode;
        const char *order;
    };
    // The keys are a2 b1 c2 d3 e2. In both directions the three equal keys stay as a, c, e, so a
    // new element goes behind its equals and only b and d change ends.
    const mode_case cases[] = {{KLIST_ASCENDING, "baced"}, {KLIST_DESCENDING, "daceb"}};
    for (const auto &c : cases) {
        elem in[] = {{2, 'a'}, {1, 'b'}, {2, 'c'}, {3, 'd'}, {2, 'e'}};
        klist<elem> list{};
        ASSERT_EQ(klist_init(&list, c.mode, nullptr, elem_cmp), 0);
        for (elem &e : in)
            ASSERT_EQ(klist_insert(&list, &e), 0);
        EXPECT_EQ(tags(&list), c.order) << "mode " << c.mode;
        EXPECT_EQ(list.count, 5);
        EXPECT_EQ(klist_last(&list)->tag, c.order[4]);
        klist_destroy(&list);
    }
}

TEST_F(Klist, FillingOpsRefuseTheWrongKindOfList)
{
    elem a{1, 'a'};
    klist<elem> sorted{};
    ASSERT_EQ(klist_init(&sorted, KLIST_ASCENDING, elem_destroy, elem_cmp), 0);
    EXPECT_EQ(klist_push(&sorted, &a), -1);
    EXPECT_EQ(klist_push_back(&sorted, &a), -1);
    EXPECT_EQ(sorted.count, 0);
    EXPECT_EQ(sorted.head, nullptr);

    ASSERT_EQ(klist_init(&list_, KLIST_UNSORTED, elem_destroy, elem_cmp), 0);
    EXPECT_EQ(klist_insert(&list_, &a), -1);
    EXPECT_EQ(list_.count, 0);

    // A typed null pointer lets the templates deduce their element type, which a bare nullptr
    // could not.
    klist<elem> *none = nullptr;
    EXPECT_EQ(klist_push(none, &a), -1);
    EXPECT_EQ(klist_insert(none, &a), -1);
    EXPECT_EQ(klist_delete(none, &a), -1);
    EXPECT_EQ((klist_do<elem, int>(none, nullptr, nullptr)), -1);
    EXPECT_EQ(klist_destroy(none), -1);
}

TEST_F(Klist, InitRejectsAnUnknownModeAndLeavesTheListAlone)
{
    elem a{1, 'a'};
    ASSERT_EQ(klist_init(&list_, KLIST_UNSORTED, elem_destroy, elem_cmp), 0);
    ASSERT_EQ(klist_push(&list_, &a), 0);
    // The valid modes in use here must not be confused with 3 or -1; a refused init has to return
    // before it writes any field, or the element already held would be lost.
    EXPECT_EQ(klist_init(&list_, 3, nullptr, nullptr), -1);
    EXPECT_EQ(klist_init(&list_, -1, nullptr, nullptr), -1);
    EXPECT_EQ(list_.count, 1);
    EXPECT_EQ(list_.destroy, elem_destroy);
    EXPECT_EQ(list_.mode, KLIST_UNSORTED);
}

TEST_F(Klist, DeleteKeepsHeadTailAndCountRight)
{
    elem a{1, 'a'}, b{2, 'b'}, c{3, 'c'}, d{4, 'd'};
    ASSERT_EQ(klist_init(&list_, KLIST_UNSORTED, elem_destroy, elem_cmp), 0);

    ASSERT_EQ(klist_push_back(&list_, &a), 0);
    EXPECT_EQ(klist_delete(&list_, &a), 0);
    // Removing the only element must clear both ends, or the next push would link to a node that
    // is gone.
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
    EXPECT_EQ(list_.count, 0);
    EXPECT_EQ(klist_delete(&list_, &a), -1) << "empty list";

    klist_push_back(&list_, &a);
    klist_push_back(&list_, &b);
    klist_push(&list_, &c);
    EXPECT_EQ(tags(&list_), "cab");
    EXPECT_EQ(klist_delete(&list_, &b), 0) << "the tail";
    EXPECT_EQ(klist_last(&list_), &a);
    // Appending right after the tail was deleted shows that the tail moved back to a; with a stale
    // tail, d would not appear in the walk.
    ASSERT_EQ(klist_push_back(&list_, &d), 0);
    EXPECT_EQ(tags(&list_), "cad");
    EXPECT_EQ(list_.count, 3);

    elem missing{9, 'x'};
    EXPECT_EQ(klist_delete(&list_, &missing), -1);
    // Holds a from the first deletion and b from the second; the failed deletions added nothing.
    EXPECT_EQ(destroyed, (std::vector<elem *>{&a, &b}));
}

TEST_F(Klist, UnlinkingOpsHandBackWithoutDestroying)
{
    elem a{1, 'a'}, b{2, 'b'}, c{3, 'c'};
    ASSERT_EQ(klist_init(&list_, KLIST_UNSORTED, elem_destroy, elem_cmp), 0);
    for (elem *e : {&a, &b, &c})
        klist_push_back(&list_, e);

    EXPECT_EQ(klist_pop_back(&list_), &c);
    EXPECT_EQ(klist_last(&list_), &b);
    EXPECT_EQ(klist_remove_get(&list_, &a, elem_cmp), &a);
    EXPECT_EQ(klist_pop(&list_), &b);
    EXPECT_EQ(klist_pop(&list_), nullptr);
    EXPECT_EQ(klist_pop_back(&list_), nullptr);
    EXPECT_EQ(list_.tail, nullptr);
    EXPECT_EQ(list_.count, 0);
    EXPECT_TRUE(destroyed.empty());
}

// Reports only match or no match, with 0 for a match. It gives no order, so a search that uses it
// cannot rely on the sign.
int key_is(const elem *e, const int *key)
{
    return e->key == *key ? 0 : 1;
}

TEST_F(Klist, SearchAndNextFindByKeyAndByIdentity)
{
    elem a{1, 'a'}, b{2, 'b'}, b2{2, 'B'}, stranger{2, 's'};
    ASSERT_EQ(klist_init(&list_, KLIST_ASCENDING, elem_destroy, elem_cmp), 0);
    for (elem *e : {&b, &a, &b2})
        klist_insert(&list_, e);

    EXPECT_EQ(klist_search(&list_, &stranger), &b) << "first of the equals";
    int two = 2, nine = 9;
    EXPECT_EQ(klist_search_ex(&list_, &two, key_is), &b);
    EXPECT_EQ(klist_search_ex(&list_, &nine, key_is), nullptr);
    EXPECT_EQ(klist_next(&list_, &a), &b);
    EXPECT_EQ(klist_next(&list_, &b2), nullptr) << "last element";
    EXPECT_EQ(klist_next(&list_, &stranger), nullptr) << "equal key, not in the list";

    // The list is a, b, b2 at this point, and only the first match goes, which leaves a and b2.
    EXPECT_EQ(klist_delete_ex(&list_, &two, key_is), 0);
    EXPECT_EQ(tags(&list_), "aB");
}

int stop_at_b(elem *e, std::string *seen)
{
    *seen += e->tag;
    return e->tag == 'b' ? 1 : 0;
}

TEST_F(Klist, DoStopsAtTheFirstNonZeroResult)
{
    std::string seen;
    ASSERT_EQ(klist_init(&list_, KLIST_UNSORTED, elem_destroy, elem_cmp), 0);
    EXPECT_EQ(klist_do(&list_, &seen, stop_at_b), 0) << "empty list";
    elem a{1, 'a'}, b{2, 'b'}, c{3, 'c'};
    for (elem *e : {&a, &b, &c})
        klist_push_back(&list_, e);
    // The callback returned 1, but klist_do reports any early stop as -1; c is never visited.
    EXPECT_EQ(klist_do(&list_, &seen, stop_at_b), -1);
    EXPECT_EQ(seen, "ab");
    klist_delete(&list_, &b);
    seen.clear();
    EXPECT_EQ(klist_do(&list_, &seen, stop_at_b), 0);
    EXPECT_EQ(seen, "ac");
}

TEST_F(Klist, DestroyAppliesTheDestroyCallbackToEveryElement)
{
    elem a{1, 'a'}, b{2, 'b'};
    ASSERT_EQ(klist_init(&list_, KLIST_DESCENDING, elem_destroy, elem_cmp), 0);
    klist_insert(&list_, &a);
    klist_insert(&list_, &b);
    EXPECT_EQ(klist_destroy(&list_), 0);
    // The list is descending, so b with key 2 is destroyed before a with key 1.
    EXPECT_EQ(destroyed, (std::vector<elem *>{&b, &a}));
    EXPECT_EQ(list_.head, nullptr);
}

} // namespace
