// Query-string helpers: the pages rely on the prefix match and on an empty value ending the search.
#include "palto/browser/url.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

TEST(UrlDecode, PlusAndPercentEscapes)
{
    struct {
        const char *in, *out;
    } const cases[] = {
        {"a%2Fb+c", "a/b c"}, {"%41%62%7e", "Ab~"},
        {"100%", "100%"},   // a cut escape stays as it is
        {"%zz%4", "%zz%4"}, // so does one without two hex digits
        {"%B0", "\xB0"},      {"", ""},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(url_decode(c.in, out), 0);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(UrlGetParam, FindsByTheRulesPagesUse)
{
    struct {
        const char *query, *name;
        int rc;
        const char *value;
    } const cases[] = {
        {"x.xml?a=1&b=2", "b", 0, "2"},
        {"x.xml?a=1&b=2", "c", -1, ""},
        {"a=1&ab=2", "ab", 0, "1"}, // the earlier pair a answers ab
        {"ab=2&a=1", "a", 0, "1"},  // but ab does not answer a
        {"a=&b=2", "b", -1, ""},    // the empty value of a ends the search
        {"a=&b=2", "a", -1, ""},
        {"a&b=2", "b", -1, ""}, // so does a pair without "="
        {"x.xml?", "a", -1, ""},
        {"", "a", -1, ""},
        {"p/q.xml?t=12:30&u=v", "t", 0, "12:30"},
        {"a=1", "", -1, ""},
    };
    for (const auto &c : cases) {
        char value[32] = "";
        EXPECT_EQ(url_get_param(c.query, c.name, value, sizeof value), c.rc)
            << c.query << " " << c.name;
        EXPECT_STREQ(value, c.value) << c.query << " " << c.name;
    }
}

TEST(UrlGetParam, CutsTheValueToItsBuffer)
{
    char value[4];
    ASSERT_EQ(url_get_param("k=abcdefgh", "k", value, sizeof value), 0);
    EXPECT_STREQ(value, "abc");
}

TEST(UrlAddParam, SetsAPairInAnyFormOfUrl)
{
    struct {
        const char *url, *name, *value, *out;
    } const cases[] = {
        {"a=1&b=2", "a", "3", "b=2&a=3"}, // an earlier pair moves to the end
        {"a=1&b=2", "b", "3", "a=1&b=3"}, // the last one is replaced in place
        {"a=1&b=2", "c", "4", "a=1&b=2&c=4"},
        {"x/y.xml", "a", "5", "x/y.xml?a=5"},
        {"x/y.xml?", "a", "5", "x/y.xml?a=5"},
        {"x/y.xml?a=1&b=2", "a", "9", "x/y.xml?b=2&a=9"},
        {"", "a", "1", "a=1"},
        {"a=&b=2", "a", "3", "b=2&a=3"}, // an empty value is still a pair to set
        {"a=&b=2", "b", "5", "a=&b=5"},
        {"a=1&", "b", "2", "a=1&b=2"}, // a query a page left with a "&" at its end
        {"a=1&", "a", "5", "a=5"},
        {"a=1&b=2&", "a", "5", "b=2&a=5"},
        // An older pair of the name would shadow the new one; an empty pair
        // would end every search before it.
        {"a=1&&a=2", "a", "5", "a=5"},
        {"a=1&b=2&a=3", "a", "5", "b=2&a=5"},
        {"1&&1=b", "1", "V", "1=V"},
        {"k=v", "n", "", "k=v&n="},
    };
    for (const auto &c : cases) {
        char url[64];
        std::strcpy(url, c.url);
        EXPECT_EQ(url_add_param(url, sizeof url, c.name, c.value), 0) << c.url;
        EXPECT_STREQ(url, c.out) << c.url << " + " << c.name;
    }
}

TEST(UrlAddParam, RefusesAPairThatDoesNotFitAndLogsOnlyItsName)
{
    char url[16] = "x/y.xml?a=1";
    fd_capture err;
    EXPECT_EQ(url_add_param(url, sizeof url, "pw", "secret"), -1);
    EXPECT_STREQ(url, "x/y.xml?a=1");
    std::string log = err.text();
    EXPECT_NE(log.find("utils.c:url_add_param:line "), std::string::npos) << log;
    EXPECT_NE(log.find(":recv error:"), std::string::npos) << log;
    EXPECT_NE(log.find("pw"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;

    // Exactly full (15 characters and the terminator) still fits.
    EXPECT_EQ(url_add_param(url, sizeof url, "b", "2"), 0);
    EXPECT_STREQ(url, "x/y.xml?a=1&b=2");
}

TEST(UrlAddParam, KeepsEveryFollowingPairWhenMovingOne)
{
    // The following pairs are rebuilt whole, however long.
    std::string following;
    for (int i = 0; i < 40; ++i)
        following += "&name" + std::to_string(i) + "=value" + std::to_string(i);
    std::string url = "a=1" + following;
    std::string buf = url + std::string(32, '\0');
    ASSERT_EQ(url_add_param(buf.data(), buf.size(), "a", "2"), 0);
    EXPECT_STREQ(buf.c_str(), (following.substr(1) + "&a=2").c_str());
}

TEST(UrlParams, APairThatRunsPastWhatTheReaderSeesIsMovedOrRemovedWhole)
{
    // The reader sees 511 characters of a query; b's value runs past them.
    const std::string b = "b=" + std::string(600, 'x');
    const std::string url = "p.xml?a=1&" + b + "&c=3";
    char value[1024] = "";
    ASSERT_EQ(url_get_param(url.c_str(), "b", value, sizeof value), 0);
    EXPECT_EQ(std::strlen(value), 511u - 4 - 2);

    std::string buf = url + std::string(16, '\0');
    ASSERT_EQ(url_del_param(buf.data(), "b", value, sizeof value), 0);
    EXPECT_STREQ(buf.c_str(), "p.xml?a=1&c=3");
    EXPECT_EQ(std::string(value), std::string(600, 'x'));

    buf = url + std::string(16, '\0');
    ASSERT_EQ(url_add_param(buf.data(), buf.size(), "b", "2"), 0);
    EXPECT_STREQ(buf.c_str(), "p.xml?a=1&c=3&b=2");
}

TEST(UrlDelParam, RemovesAPairWithItsAmpersand)
{
    struct {
        const char *query, *name, *out, *value;
    } const cases[] = {
        {"a=1&b=2", "b", "a=1", "2"}, // the last pair takes the "&" before it along
        {"a=1&b=2", "a", "b=2", "1"},
        {"x.xml?a=1&b=2&c=3", "b", "x.xml?a=1&c=3", "2"},
        {"x.xml?a=1&b=2&c=3", "c", "x.xml?a=1&b=2", "3"},
        {"x.xml?a=1", "a", "x.xml?", "1"},
        {"a=1&b=2", "c", "a=1&b=2", ""},
        {"a=&b=2", "a", "b=2", ""},
    };
    for (const auto &c : cases) {
        char query[64], value[16] = "";
        std::strcpy(query, c.query);
        EXPECT_EQ(url_del_param(query, c.name, value, sizeof value), 0);
        EXPECT_STREQ(query, c.out) << c.query << " - " << c.name;
        EXPECT_STREQ(value, c.value) << c.query << " - " << c.name;
    }
}

TEST(UrlParams, AddingAndDeletingMatchTheWholeNameNotAPrefix)
{
    // Only reading keeps the prefix rule: setting ab must not touch a.
    struct {
        const char *query;
        char op; // '+' adds name=5, '-' deletes name
        const char *name, *out;
    } const cases[] = {
        {"a=1&b=2", '+', "ab", "a=1&b=2&ab=5"},
        {"a=1&ab=2", '+', "ab", "a=1&ab=5"},
        {"a=1&ab=2", '+', "a", "ab=2&a=5"},
        {"ab=2&a=1", '+', "a", "ab=2&a=5"},
        {"a=1&ab=2", '-', "ab", "a=1"},
        {"a=1&ab=2", '-', "a", "ab=2"},
        {"a=1", '-', "ab", "a=1"},
        {"ab=2", '-', "a", "ab=2"},
    };
    for (const auto &c : cases) {
        char query[64];
        std::strcpy(query, c.query);
        fd_capture err;
        if (c.op == '+')
            EXPECT_EQ(url_add_param(query, sizeof query, c.name, "5"), 0);
        else
            EXPECT_EQ(url_del_param(query, c.name, nullptr, 0), 0);
        EXPECT_STREQ(query, c.out) << c.query << " " << c.op << c.name;
    }
}

TEST(UrlParams, AQueryStaysReadableAfterDeletingTheLastPairAndAddingAgain)
{
    char query[64] = "a=1&b=2";
    char value[16] = "";
    ASSERT_EQ(url_del_param(query, "b", value, sizeof value), 0);
    ASSERT_EQ(url_add_param(query, sizeof query, "a", "5"), 0);
    EXPECT_STREQ(query, "a=5");
    ASSERT_EQ(url_add_param(query, sizeof query, "c", "3"), 0);
    ASSERT_EQ(url_del_param(query, "c", nullptr, 0), 0);
    ASSERT_EQ(url_add_param(query, sizeof query, "d", "4"), 0);
    EXPECT_STREQ(query, "a=5&d=4");
    for (auto [name, want] : {std::pair{"a", "5"}, std::pair{"d", "4"}}) {
        EXPECT_EQ(url_get_param(query, name, value, sizeof value), 0) << name;
        EXPECT_STREQ(value, want) << name;
    }
}

TEST(UrlDelParam, LogsAMissingNameAndTakesNoValueBuffer)
{
    char query[] = "a=1";
    fd_capture err;
    EXPECT_EQ(url_del_param(query, "zz", nullptr, 0), 0);
    EXPECT_EQ(err.text(), "No variable zz to delete\n");
    EXPECT_EQ(url_del_param(query, "a", nullptr, 0), 0);
    EXPECT_STREQ(query, "");
}

TEST(Strrncmp, ComparesTheEndOfATextWithTheStartOfAnother)
{
    EXPECT_EQ(strrncmp("/pages/x.xml", ".xml", 4), 0);
    EXPECT_EQ(strrncmp("/pages/x.txt", ".xml", 4), 1);
    EXPECT_EQ(strrncmp("/pages/x.xml", ".xmlfoo", 4), 0);
    EXPECT_EQ(strrncmp("ml", ".xml", 4), 1); // shorter than n
    EXPECT_EQ(strrncmp(nullptr, ".xml", 4), -1);
    EXPECT_EQ(strrncmp("x", nullptr, 1), -1);
}

} // namespace
