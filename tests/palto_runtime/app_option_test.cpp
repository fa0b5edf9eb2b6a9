// Options from the command line, settings files and the configuration store.
#include "palto/runtime/app_option.h"

#include "tests/support/capture.h"
#include "tests/support/phone_root.h"
#include "platform/syscfg/syscfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Every test reads options through this one table, unless it passes its own, and the app_option
// calls keep what they find in state shared by the whole process. Values come from parse() first,
// then app_read_conf_files, then app_read_syscfg_options, and an option that already has a value
// keeps it, so the order of these calls decides the result. The third field is the key in the
// configuration store, null where the store is not asked. The last row, without a name, ends the
// table, and its flags say whether positional arguments are accepted.
const app_option TABLE[] = {
    {"level", 'l', "OPT_LEVEL", OPT_INT},
    {"verbose", 'v', nullptr, OPT_FLAG},
    {"name", 'n', "OPT_NAME", 1},
    {"tags", 't', nullptr, OPT_LIST | 1},
    {"ports", 'p', nullptr, OPT_INT_LIST},
    {"debug", 'd', nullptr, OPT_COUNTER},
    {"config", 'c', nullptr, OPT_CONF_FILE},
    {nullptr, 0, nullptr, 1},
};

struct parsed {
    int rc;
    std::string err;
};

// Clears the options on both sides of a test, since they outlive the fixture object and a value
// left set would block later sources.
struct AppOption : PhoneRootTest {
    AppOption() { app_options_clear(); }
    ~AppOption() override { app_options_clear(); }
    // Runs one command line and returns the result with what it printed. The strings in args die
    // on return while tests read options afterwards, so the parser must not leave pointers into
    // argv behind.
    parsed parse(std::vector<std::string> args, const app_option *table = TABLE)
    {
        // The program name goes in before any pointer is taken, because inserting moves the
        // strings and would leave argv dangling.
        args.insert(args.begin(), "palto");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        fd_capture err;
        // The count includes "palto" but not the closing null pointer.
        int rc = app_parse_cmdline(static_cast<int>(args.size()), argv.data(), table);
        return {rc, err.text()};
    }
    std::string opt(const char *name, int flags = 0, int index = 0)
    {
        const char *v = app_getopt(name, flags, index);
        return v ? v : "<none>";
    }
};

// The number is kept beside its text: 0x10 gives 16 in values and "0x10" from app_getopt. A given
// flag holds an empty text, so app_opt_isset is false for it and its presence shows only in
// app_getopt.
TEST_F(AppOption, IntegerAndFlag)
{
    ASSERT_EQ(parse({"--level=0x10", "-v"}).rc, 0);
    ASSERT_NE(app_getoptv("level"), nullptr);
    EXPECT_EQ(app_getoptv("level")->values.at(0), 16);
    EXPECT_EQ(opt("level"), "0x10");
    EXPECT_EQ(opt("verbose"), "");
    EXPECT_FALSE(app_opt_isset("verbose"));
    EXPECT_TRUE(app_opt_isset("level"));
    EXPECT_EQ(opt("name"), "<none>");
}

TEST_F(AppOption, IsSetReadsTrueOrANonZeroNumber)
{
    const struct {
        const char *value;
        bool set;
    } cases[] = {{"true", true}, {"TRUE", true}, {"1", true}, {"0x0", false}, {"010", true},
                 {"0", false},   {"no", false},  {"", false}, {"-3", true}};
    for (const auto &c : cases) {
        // Without this the value of the previous case would still be there.
        app_options_clear();
        ASSERT_EQ(parse({std::string("--name=") + c.value}).rc, 0) << c.value;
        // Opened after the parse, so it holds just the log of app_opt_isset.
        fd_capture err;
        EXPECT_EQ(app_opt_isset("name"), c.set) << c.value;
        EXPECT_NE(err.text().find(c.set ? "name is set" : "name not set"), std::string::npos);
    }
}

// A following word that starts with "-" and a letter is no value, and "-lv 3" fails because l is
// not the last letter of its group. A value that is present but is no number fails too, without a
// message.
TEST_F(AppOption, MissingValuesFail)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--level"}, "option \"level\" require an argument\n"},
        {{"--level", "-v"}, "option \"level\" require an argument\n"},
        {{"-l"}, "option \"-l\" require an argument\n"},
        {{"-lv", "3"}, "option \"-l\" require an argument\n"},
        {{"--level=abc"}, ""},
        {{"--ports=1,x"}, ""},
    };
    for (const auto &c : cases) {
        app_options_clear();
        parsed p = parse(c.args);
        EXPECT_EQ(p.rc, -1) << c.args[0];
        EXPECT_EQ(p.err, c.message) << c.args[0];
    }
}

// A lone "-" and a negative number do count as values, and l may take the next word because it
// ends the group "-vl". List values add up over repeats: "a,b" and then "c" give indexes 0 to 2.
TEST_F(AppOption, ValueForms)
{
    ASSERT_EQ(parse({"--name", "-", "-vl", "-5", "--tags=a,b", "-t", "c", "--ports", "1, 0x2 ,010",
                     "-dd", "--debug"})
                  .rc,
              0);
    EXPECT_EQ(opt("name"), "-");
    EXPECT_EQ(opt("level"), "-5");
    EXPECT_EQ(opt("tags"), "a");
    EXPECT_EQ(opt("tags", OPT_BY_INDEX, 1), "b");
    EXPECT_EQ(opt("tags", OPT_BY_INDEX, 2), "c");
    EXPECT_EQ(opt("tags", OPT_BY_INDEX, 3), "<none>");
    EXPECT_EQ(opt("level", OPT_BY_INDEX, 1), "<none>");
    EXPECT_EQ(opt("tags", OPT_BY_INDEX, -1), "<none>");
    // Without the index flag the index is not looked at.
    EXPECT_EQ(opt("tags", 0, -1), "a");
    EXPECT_EQ(opt("tags", 0, 7), "a");
    EXPECT_EQ(opt("level", 0, -1), "-5");
    const app_optval *ports = app_getoptv("ports");
    ASSERT_NE(ports, nullptr);
    // Spaces around the commas are dropped and the C prefixes apply: 0x2 is 2 and 010 is octal 8.
    EXPECT_EQ(ports->values, (std::vector<long long>{1, 2, 8}));
    // Two from "-dd" and one from "--debug".
    EXPECT_EQ(app_getoptv("debug")->count, 3);
}

// What stood before the unknown option stays set and what follows is not looked at, also when the
// unknown letter is inside a group.
TEST_F(AppOption, UnknownOptionEndsTheParseAsSuccess)
{
    ASSERT_EQ(parse({"-v", "--unknown", "--level=1"}).rc, 0);
    EXPECT_EQ(opt("verbose"), "");
    EXPECT_EQ(opt("level"), "<none>");
    app_options_clear();
    ASSERT_EQ(parse({"-vx", "--level=1"}).rc, 0);
    EXPECT_EQ(opt("level"), "<none>");
}

TEST_F(AppOption, PositionalArguments)
{
    parsed p = parse({"first", "--", "--level", "-"});
    ASSERT_EQ(p.rc, 0);
    // After "--" even "--level" is positional, and the last of the three positional words wins.
    EXPECT_EQ(opt(nullptr), "-");
    EXPECT_EQ(opt("level"), "<none>");

    // OPT_FLAG in the closing row means that no positional argument is wanted, so "stray" brings a
    // warning.
    const app_option flag_last[] = {{"x", 'x', nullptr, OPT_FLAG}, {nullptr, 0, nullptr, OPT_FLAG}};
    app_options_clear();
    EXPECT_EQ(parse({"stray"}, flag_last).err, "Warning: no argument needed!\n");

    app_options_clear();
    EXPECT_EQ(parse({"--verbose=1"}).err, "Warning: option \"--verbose\" should not have an "
                                          "argument\n");
    // The unwanted value is dropped, but the flag is set all the same.
    EXPECT_EQ(opt("verbose"), "");
}

// Level is in all three sources and keeps the 3 of the command line; name is in the file and the
// store and keeps the file's text. In the file, spaces around key and value are trimmed, a bare
// name sets a flag but not a list, and an unknown name is logged without ending the read.
TEST_F(AppOption, LaterSourcesFillOnlyWhatIsUnset)
{
    std::string etc = root_.make_path("/etc/palto.conf");
    std::ofstream(etc) << "# settings\n"
                          "  level = 7  \n"
                          "name=from file\n"
                          "bogus=1\n"
                          "verbose\n"
                          "tags\n"
                          "\n";
    ASSERT_EQ(setsyscfg("OPT_LEVEL", "9"), 0);
    ASSERT_EQ(setsyscfg("OPT_NAME", "from store"), 0);
    // Keeps a settings file in the home of whoever runs the tests out of the result.
    unsetenv("HOME");
    ASSERT_EQ(parse({"--level=3"}).rc, 0);
    fd_capture err;
    app_read_conf_files(TABLE, "palto");
    app_read_syscfg_options(TABLE);
    EXPECT_EQ(opt("level"), "3");
    EXPECT_EQ(opt("name"), "from file");
    EXPECT_EQ(opt("verbose"), "");
    EXPECT_EQ(opt("tags"), "<none>");
    EXPECT_NE(err.text().find("unknown option \"bogus\""), std::string::npos) << err.text();

    // With nothing set before it, the store now supplies both values.
    app_options_clear();
    app_read_syscfg_options(TABLE);
    EXPECT_EQ(opt("level"), "9");
    EXPECT_EQ(opt("name"), "from store");
}

// A bad value in the file must not count as set, or the store could not supply its 9 afterwards.
// The list is dropped whole: the good 1 before the x is not kept.
TEST_F(AppOption, ValueThatDoesNotReadLeavesTheOptionUnset)
{
    std::ofstream(root_.make_path("/etc/palto.conf")) << "level=abc\nports=1,x\n";
    ASSERT_EQ(setsyscfg("OPT_LEVEL", "9"), 0);
    unsetenv("HOME");
    app_read_conf_files(TABLE, "palto");
    EXPECT_EQ(opt("level"), "<none>");
    EXPECT_EQ(app_getoptv("ports"), nullptr);
    app_read_syscfg_options(TABLE);
    EXPECT_EQ(opt("level"), "9");
}

// The home file is read first, so its name wins and /etc adds only the level. A file given with -c
// replaces both, which is why name is unset in the second half.
TEST_F(AppOption, HomeFileBeforeEtcAndAGivenFileInstead)
{
    std::string home = root_.dir() + "/home";
    std::string given = root_.dir() + "/given.conf";
    std::filesystem::create_directories(home);
    std::ofstream(home + "/.paltorc") << "name=home\n";
    std::ofstream(root_.make_path("/etc/palto.conf")) << "name=etc\nlevel=2\n";
    std::ofstream(given) << "level=5\n";
    setenv("HOME", home.c_str(), 1);
    app_read_conf_files(TABLE, "palto");
    EXPECT_EQ(opt("name"), "home");
    EXPECT_EQ(opt("level"), "2");

    app_options_clear();
    ASSERT_EQ(parse({"-c", given}).rc, 0);
    app_read_conf_files(TABLE, "palto");
    EXPECT_EQ(opt("level"), "5");
    EXPECT_EQ(opt("name"), "<none>");
}

TEST_F(AppOption, OverlongSettingsLineIsNotReadTwice)
{
    std::string etc = root_.make_path("/etc/palto.conf");
    std::ofstream(etc) << "name=" << std::string(OPT_CONF_LINE_MAX, 'x') << "level=4\n";
    unsetenv("HOME");
    fd_capture err;
    app_read_conf_files(TABLE, "palto");
    EXPECT_EQ(opt("level"), "<none>");
    // The first OPT_CONF_LINE_MAX characters of the line count: 5 for "name=" and the rest for the
    // value. The tail with "level=4" sets nothing.
    EXPECT_EQ(opt("name").size(), static_cast<std::size_t>(OPT_CONF_LINE_MAX - 5));
}

TEST_F(AppOption, NulInsideASettingsLineKeepsTheNextLine)
{
    std::string etc = root_.make_path("/etc/palto.conf");
    // The NUL is streamed as a single char because a string literal would end at it. The value
    // stops there, "cd" is lost, and the next line must still be read as a line of its own.
    std::ofstream(etc) << "name=ab" << '\0' << "cd\nlevel=4\n";
    unsetenv("HOME");
    fd_capture err;
    app_read_conf_files(TABLE, "palto");
    EXPECT_EQ(opt("level"), "4");
    EXPECT_EQ(opt("name"), "ab");
}

} // namespace
