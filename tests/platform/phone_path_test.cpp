/*
 * Runs phone_path over a table of roots and paths, setting or clearing the environment variable
 * before each call and putting its earlier state back at the end.
 */
#include "platform/root/phone_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct root_case {
    const char *root; // nullptr: PHONE_ROOT unset
    const char *path;
    const char *expected;
};

TEST(PhonePath, PrefixesTheRootOnlyWhenSet)
{
    const root_case cases[] = {
        {nullptr, "/tmp/.palto0", "/tmp/.palto0"},
        {"", "/etc/resolv.conf", "/etc/resolv.conf"},
        {"/r", "/dev/gpio", "/r/dev/gpio"},
        {"/r/", "/var/lib/nuv/phonebook.db", "/r/var/lib/nuv/phonebook.db"},
        {"/r//", "/tmp/yabo.str", "/r/tmp/yabo.str"},
        {"/", "/tmp/x", "/tmp/x"},
        {"/r", "tmp/x", "/r/tmp/x"},
    };
    const char *saved = std::getenv(PHONE_ROOT_ENV);
    // Copied to a string because the setenv calls below may overwrite the storage getenv returned;
    // after that, saved is only compared with null.
    std::string keep = saved ? saved : "";
    for (const auto &c : cases) {
        if (c.root)
            ::setenv(PHONE_ROOT_ENV, c.root, 1);
        else
            ::unsetenv(PHONE_ROOT_ENV);
        EXPECT_EQ(phone_path(c.path), c.expected)
            << "root " << (c.root ? c.root : "(unset)") << ", path " << c.path;
    }
    if (saved)
        ::setenv(PHONE_ROOT_ENV, keep.c_str(), 1);
    else
        ::unsetenv(PHONE_ROOT_ENV);
}

} // namespace
