/*
 * Checks that the search up the parent chain starts with the object itself, ignores letter case,
 * does not look downwards from `mid` to `leaf`, and gives null for an unknown name or a null
 * start.
 */
#include "vorda/runtime/obj.h"

#include <gtest/gtest.h>

namespace {

struct thing : obj {};

TEST(Obj, FindParentWalksUpIgnoringCase)
{
    thing top{}, mid{}, leaf{};
    top.name = "app";
    mid.name = "line";
    mid.parent = &top;
    leaf.name = "call";
    leaf.parent = &mid;

    struct find_case {
        obj *from;
        const char *name;
        obj *found;
    };
    const find_case cases[] = {
        {&leaf, "LINE", &mid},   {&leaf, "call", &leaf},    {&leaf, "App", &top},
        {&mid, "call", nullptr}, {&leaf, "phone", nullptr}, {nullptr, "app", nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(obj_find_parent(c.from, c.name), c.found) << c.name;
}

} // namespace
