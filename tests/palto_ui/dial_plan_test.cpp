// Dial plan: the pattern matcher, the latch that lets one rule finish a
// number, the rewrites at dial time and the digit map with its file checks.
#include "palto/ui/dial_plan.h"
#include "tests/support/capture.h"
#include "tests/support/fresh_process.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(DialPattern, MatchesDigitsSetsRangesAndEndings)
{
    struct row {
        const char *pattern;
        const char *digits;
        int want;
    } rows[] = {
        {"9xx", "9", 0},
        {"9xx", "91", 0},
        {"9xx", "912", 1},
        {"9XX", "912", 1},
        {"9xx", "9123", 0}, // digits left over
        {"9xx", "812", 0},
        {"0.", "0", 2},
        {"0.", "01", 2},
        {"0.", "0123456", 2},
        {"0.", "1", 0},
        {"12T", "12", 2},
        {"12T", "123", 0},
        {"1.T", "1234", 2},
        {"[2-5]x", "27", 1},
        {"[2-5]x", "57", 1},
        {"[2-5]x", "67", 0},
        {"[5-2]x", "37", 1}, // a reversed range covers above its low bound only
        {"[5-2]x", "57", 1},
        {"[5-2]x", "27", 0},
        {"[137]x", "37", 1},
        {"[137]x", "47", 0},
        {"[1-3*]x", "*7", 1},
        {"[]x", "17", 0},
        {"[2-5x", "27", 0}, // a set that never closes matches nothing
        {"[2-5x", "[2", 0},
        {"", "", 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.want, match_dial_pattern(r.pattern, r.digits))
            << r.pattern << " / " << r.digits;
}

TEST(DialPattern, PrefixLatchesOnlyBeforeAWildcardIsConsumed)
{
    struct row {
        const char *pattern;
        const char *digits;
        int want;
    } rows[] = {
        {"01x", "01", 1},     {"011xx", "01", 0}, {"011xx", "011", 1}, {"01x", "011", 0},
        {"011xx", "0112", 0}, {"9xx", "9", 1},    {"12", "12", 1},     {"12", "13", 0},
        {"xx", "1", 0},       {"xx", "", 0},      {"0.", "0", 0},      {"[2-5]xx", "3", 1},
        {"[5-2]xx", "2", 0},  {"[25]xx", "2", 0}, // only a two-bound range counts here
    };
    for (const row &r : rows)
        EXPECT_EQ(r.want, matched_prefix(r.pattern, r.digits)) << r.pattern << " / " << r.digits;
}

// The record must exist for the per-key decision; it is never freed.
class DialRuleTest : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, create_dial_plan());
        dial_plan_buf_clearup();
    }
    void TearDown() override { dial_plan_buf_clearup(); }

    struct step {
        const char *digits;
        int want;
    };
    void key_in(const char *plan, std::vector<step> steps)
    {
        std::string rules = std::string(STAR_CMD_RULE) + "|" + plan;
        for (const step &s : steps)
            EXPECT_EQ(s.want, match_dial_rule_list(rules.c_str(), s.digits))
                << plan << " after " << s.digits;
    }
};

TEST_F(DialRuleTest, EachKeyDecidesCompleteOpenOrByTimer)
{
    key_in("9xx", {{"9", 0}, {"91", 0}, {"912", 1}});
    dial_plan_buf_clearup();
    key_in("0.", {{"0", 2}, {"01", 2}});
    dial_plan_buf_clearup();
    key_in("12T", {{"12", 2}, {"123", 0}});
    dial_plan_buf_clearup();
    key_in("", {{"1", 0}, {"12", 0}});
}

TEST_F(DialRuleTest, OnceAFixedPartIsKeyedOnlyItsRuleCompletes)
{
    key_in("011xx|01x", {{"0", 0}, {"01", 0}});
    EXPECT_STREQ("01x", create_dial_plan()->latched);
    // 01x matches 011 completely, but 011xx now holds the latch.
    key_in("011xx|01x", {{"011", 0}, {"0112", 0}});
    EXPECT_STREQ("011xx", create_dial_plan()->latched);
    key_in("011xx|01x", {{"01123", 1}});
    EXPECT_STREQ("011xx", dial_plan_matched_rule());
    EXPECT_STREQ("", create_dial_plan()->latched);

    // The matched rule with its rewrite stays for the dial; clearing ends it.
    dial_plan_buf_clearup();
    key_in("9xx:-9|8x", {{"9", 0}, {"91", 0}, {"912", 1}});
    EXPECT_STREQ("9xx:-9", dial_plan_matched_rule());
    dial_plan_buf_clearup();
    EXPECT_STREQ("", dial_plan_matched_rule());
}

TEST_F(DialRuleTest, ALatchLeftByOneNumberIsGoneAfterClearing)
{
    key_in("01x|5x", {{"01", 0}});
    key_in("01x|5x", {{"51", 0}}); // still held by 01x
    dial_plan_buf_clearup();
    key_in("01x|5x", {{"51", 1}});
}

TEST_F(DialRuleTest, ARuleOverItsLengthIsSkippedNotCut)
{
    // Cut to 127 characters this rule would become "9xx...x" and match.
    std::string long_rule = "9" + std::string(DIAL_RULE_MAX, 'x');
    std::string rules = std::string(STAR_CMD_RULE) + "|" + long_rule + "|8x";
    std::string digits = "9" + std::string(DIAL_RULE_MAX - 1, '1');
    fd_capture err;
    EXPECT_EQ(0, match_dial_rule_list(rules.c_str(), digits.c_str()));
    EXPECT_NE(std::string::npos, err.text().find("dial rule of 128 characters skipped"));
    EXPECT_EQ(1, match_dial_rule_list(rules.c_str(), "81"));
}

struct rewrite_row {
    const char *number;
    const char *plan;
    const char *matched_rule;
    int want;
    const char *want_number;
};

void expect_rewrites(const std::vector<rewrite_row> &rows)
{
    for (const rewrite_row &r : rows) {
        char number[128];
        std::snprintf(number, sizeof number, "%s", r.number);
        EXPECT_EQ(r.want, dial_plan_matching(number, r.plan, r.matched_rule))
            << r.plan << " [" << r.matched_rule << "] / " << r.number;
        EXPECT_STREQ(r.want_number, number) << r.plan << " [" << r.matched_rule << "]";
    }
}

TEST(DialPlanMatching, RewritesTheNumberByItsRule)
{
    expect_rewrites({
        {"912", "&xx:star_cmd|9xx:-9|7x", "", 0, "12"},
        {"12", "&xx:star_cmd|xx:+0|7x", "", 0, "012"},
        {"156", "&xx:star_cmd|xxx:-1+3|7x", "", 0, "356"},
        {"156", "&xx:star_cmd|xxx:+3-1|7x", "", 0, "356"},
        {"12", "&xx:star_cmd|1x:1|7x", "", 0, "12"},
        {"22", "&xx:star_cmd|1x:1|7x", "", -1, "22"},
        {"12", "&xx:star_cmd|1x:5|7x", "", -1, "12"},
        {"123", "&xx:star_cmd|12:+9|7x", "", 0, "9123"},     // a fixed pattern is a prefix
        {"254", "&xx:star_cmd|[2-3]:-2|7x", "", 0, "54"},    // a set without 'x' may be shorter
        {"354", "&xx:star_cmd|[2-3]x:-2|7x", "", -1, "354"}, // with 'x' the lengths must agree
        {"912", "&xx:star_cmd|9xx:|7x", "", 0, "912"},
        {"912", "&xx:star_cmd|9xx:x|7x", "", 0, ""},
        {"*12", "&xx:star_cmd|*xx:STAR_CMD|7x", "", 2, "*12"},
        {"912", "&xx:star_cmd|7x|9xx:-9", "", 0, "12"}, // the first rule that applies
    });
}

TEST(DialPlanMatching, AcceptsOrRefusesWhenNoRuleApplies)
{
    expect_rewrites({
        // The star-code rule and one more rule narrow nothing at dial time.
        {"555", "&xx:star_cmd|9xx", "", 0, "555"},
        {"555", "&xx:star_cmd|", "", 0, "555"},
        // With two more rules a number that neither takes is refused.
        {"555", "&xx:star_cmd|9xx:-9|7x", "", -1, "555"},
        // The search ends at an empty rule: what follows it is never tried.
        {"555", "&xx:star_cmd||5xx:+0|7x", "", 0, "555"},
        {"555", "", "", -1, "555"},
        // The matched rule alone is tried, in place of the plan.
        {"912", "&xx:star_cmd|xxx:+5|7x", "9xx:-9", 0, "12"},
        {"555", "&xx:star_cmd|xxx:+5|7x", "9xx:-9", -1, "555"},
    });
}

TEST(DialPlanMatching, ARewriteThatDoesNotFitRefusesTheNumber)
{
    // A later rule that would take the number unchanged is not tried.
    char number[8] = "123";
    fd_capture err;
    EXPECT_EQ(-1, dial_plan_matching(number, "&xx:star_cmd|xxx:+00000|7x|xxx:", ""));
    EXPECT_STREQ("123", number);
    EXPECT_NE(std::string::npos, err.text().find("does not fit"));
    // One character less fills the buffer exactly.
    EXPECT_EQ(0, dial_plan_matching(number, "&xx:star_cmd|xxx:+0000|7x", ""));
    EXPECT_STREQ("0000123", number);

    char full[128];
    std::memset(full, '1', sizeof full - 1);
    full[sizeof full - 1] = '\0';
    EXPECT_EQ(DIAL_REWRITE_TOO_LONG, digits_normal_process(full, sizeof full, "+9"));
    EXPECT_EQ(0, digits_normal_process(full, sizeof full, "-1+9"));
    EXPECT_EQ('9', full[0]);
    EXPECT_EQ(DIAL_REWRITE_NO_MATCH, digits_normal_process(full, sizeof full, "-2"));
}

TEST(DigitMap, ConvertsRangesAndCopiesOtherLines)
{
    struct row {
        const char *text;
        const char *want;
    } rows[] = {
        {"21, 4", "021xxxx:|"},
        {"021, 4", "021xxxx:|"},
        {"  21,4\n", "021xxxx:|"},
        {"21 9, 2", "021xx:|"}, // the prefix ends at its first space
        {"8, 0x3", "08xxx:|"},
        {"8, 010", "08xxxxxxxx:|"},
        {"8, -3", "08:|"},
        {"9xx\n21, 1\n", "9xx021x:|"}, // no separator after a copied line
        {"21, 1\n\n5, 1", "021x:|05x:|"},
    };
    for (const row &r : rows) {
        std::string out;
        convert_digit_map(r.text, std::strlen(r.text), out);
        EXPECT_EQ(r.want, out) << r.text;
    }
}

TEST(DigitMap, ARangeThatWouldPassTheMapsEndIsDropped)
{
    std::string out;
    fd_capture err;
    std::string text = "5, 3\n6, 9000\n7, 0x7fffffffffffffff\n8, 2";
    convert_digit_map(text.data(), text.size(), out);
    EXPECT_EQ("05xxx:|08xx:|", out);
    EXPECT_NE(std::string::npos, err.text().find("digit map rule dropped"));

    // Filled to the last byte: the rule that fits exactly stays, the next goes.
    std::string near_full = "1, " + std::to_string(DIGIT_MAP_TEXT - 1 - 4 - 5) + "\n2, 1\n3, 1";
    convert_digit_map(near_full.data(), near_full.size(), out);
    EXPECT_EQ(std::size_t(DIGIT_MAP_TEXT - 1), out.size());
    EXPECT_EQ("02x:|", out.substr(out.size() - 5));
}

// The map is read once per process: each case runs in a fresh one.
class DigitMapFileTest : public PhoneRootTest {
  protected:
    std::string write_map(const char *text, mode_t mode)
    {
        std::string path = root_.make_path(DIGIT_MAP_PATH);
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        ::chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(DigitMapFileTest, ATrustedMapIsLoadedOnce)
{
    write_map("21, 4\n", 0644);
    ASSERT_EQ(0, setsyscfg("USE_LOADED_DIGIT_MAP", "1"));
    EXPECT_IN_FRESH_PROCESS("", [this] {
        if (use_load_digit_map() != 0 || !create_dial_plan())
            return 1;
        bool first = std::string(loaded_digit_map()) == "021xxxx:|";
        write_map("5, 1\n", 0644);
        load_digit_map();
        bool kept = std::string(loaded_digit_map()) == "021xxxx:|";
        int in_use = use_load_digit_map();
        setsyscfg("USE_LOADED_DIGIT_MAP", "0");
        if (!first || !kept || in_use != 1 || use_load_digit_map() != 0) {
            std::fprintf(stderr, "map [%s], in use %d\n", loaded_digit_map(), in_use);
            return 1;
        }
        return 0;
    });
}

TEST_F(DigitMapFileTest, AnUntrustedOrOddFileIsNotRead)
{
    std::string path = root_.make_path(DIGIT_MAP_PATH);
    struct row {
        const char *name;
        const char *log;
        void (*make)(const std::string &path);
    } rows[] = {
        {"group-writable", "writable by others",
         [](const std::string &p) { ::chmod(p.c_str(), 0664); }},
        {"world-writable", "writable by others",
         [](const std::string &p) { ::chmod(p.c_str(), 0646); }},
        {"symbolic link", "Too many levels of symbolic links",
         [](const std::string &p) {
             std::string target = p + ".real";
             std::rename(p.c_str(), target.c_str());
             ::symlink(target.c_str(), p.c_str());
         }},
        {"fifo", "not a regular file",
         [](const std::string &p) {
             ::unlink(p.c_str());
             ::mkfifo(p.c_str(), 0600);
         }},
        {"directory", "not a regular file",
         [](const std::string &p) {
             ::unlink(p.c_str());
             ::mkdir(p.c_str(), 0700);
         }},
        {"empty", "No digit map loaded!", [](const std::string &p) { ::truncate(p.c_str(), 0); }},
        {"other owner", "belongs to user 65534",
         [](const std::string &p) {
             if (::chown(p.c_str(), 65534, 65534) != 0)
                 std::perror("chown");
         }},
    };
    for (const row &r : rows) {
        if (std::strcmp(r.name, "other owner") == 0 && ::geteuid() != 0) {
            std::printf("other owner: needs root to give the map away, not run\n");
            continue;
        }
        SCOPED_TRACE(r.name);
        ::unlink((path + ".real").c_str());
        ::rmdir(path.c_str());
        ::unlink(path.c_str());
        write_map("21, 4\n", 0644);
        r.make(path);
        EXPECT_IN_FRESH_PROCESS(r.log, [] {
            load_digit_map();
            if (*loaded_digit_map() || use_load_digit_map()) {
                std::fprintf(stderr, "map read: [%s]\n", loaded_digit_map());
                return 1;
            }
            return 0;
        });
    }
}

} // namespace
