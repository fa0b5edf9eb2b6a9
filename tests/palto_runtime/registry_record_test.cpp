// Runs of the record tool, faked by a script under the platform root, and the
// fast-dial file.
#include "palto/runtime/registry_record.h"

#include "tests/support/fresh_process.h"
#include "tests/support/phone_root.h"
#include "platform/root/phone_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// Runs the record functions against a shell script that stands in for the registry tool and
// appends its path and arguments to a call log. The tests then compare that log to see which runs
// took place. The constructor writes the script and makes it executable before any test body
// starts. The script creates no record file, so a fetch leaves a missing file missing, and a test
// that needs a file writes it itself.
struct RegistryRecord : PhoneRootTest {
    std::string calls;
    RegistryRecord()
    {
        calls = root_.make_path("/tmp/registry-calls");
        std::string tool = root_.make_path("/sbin/registry");
        std::ofstream(tool) << "#!/bin/sh\necho \"$0|$*\" >> '" << calls << "'\n";
        ::chmod(tool.c_str(), 0755);
    }
    std::string log()
    {
        std::ifstream in(calls);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        // The tool's own path differs per test: keep its name only.
        std::string root = root_.dir();
        // Cuts out every occurrence of the root; this relies on a root that is not empty, since an
        // empty string would be found at 0 without end.
        for (std::size_t at; (at = s.find(root)) != std::string::npos;)
            s.erase(at, root.size());
        return s;
    }
};

TEST_F(RegistryRecord, PhonebookIsFetchedOnlyWhenMissing)
{
    EXPECT_EQ(get_phone_record(), 0);
    // With the file in place the second fetch must not run the tool, which is why the log shows a
    // single read.
    std::ofstream(phone_path("/tmp/phonebook")) << "x";
    EXPECT_EQ(get_phone_record(), 0);
    EXPECT_EQ(write_phone_record(), 0);
    EXPECT_EQ(log(), "/sbin/registry|-f -r phonebook /tmp/phonebook\n"
                     "/sbin/registry|-f -w phonebook /tmp/phonebook\n");
}

// The call counters live for the process and have no reset: the first call
// of a kind is only the first in a fresh process.
TEST_F(RegistryRecord, CallListsAreWrittenEveryThirdCall)
{
    EXPECT_IN_FRESH_PROCESS("", [this] {
        int rc = 0;
        // Of four outgoing calls the first and the fourth run the tool. The incoming list has its
        // own count, so its first call runs at once, and the unknown kind 2 runs nothing but still
        // returns 0.
        for (int i = 0; i < 4; ++i)
            rc |= write_call_record(CALL_RECORD_OUTGOING);
        rc |= write_call_record(CALL_RECORD_INCOMING);
        rc |= write_call_record(2);
        std::string runs = log();
        if (rc != 0 || runs != "/sbin/registry|-f -w call_out /tmp/call_out\n"
                               "/sbin/registry|-f -w call_out /tmp/call_out\n"
                               "/sbin/registry|-f -w call_in /tmp/call_in\n") {
            // The body reports through its return value, so the details go to stderr for whoever
            // reads the failure.
            std::fprintf(stderr, "results %d, tool runs:\n%s", rc, runs.c_str());
            return 1;
        }
        return 0;
    });
}

// Where an at-exit handler of this process leaves its mark.
std::string exit_mark;

void mark_exit()
{
    std::ofstream(exit_mark) << "ran";
}

TEST_F(RegistryRecord, AMissingToolEndsTheChildWithoutTheParentsHandlers)
{
    std::filesystem::remove(phone_path("/sbin/registry"));
    exit_mark = root_.make_path("/tmp/exit-mark");
    // The handler is registered after exit_mark was constructed, so at exit it runs before that
    // string is destroyed. It cannot be unregistered.
    std::atexit(mark_exit);
    EXPECT_EQ(write_phone_record(), 0);
    // A child that left through exit() would run its inherited copy of the handler and create this
    // file.
    EXPECT_FALSE(std::filesystem::exists(exit_mark));
    // The mark of this process's own exit goes nowhere.
    exit_mark = "/dev/null";
}

TEST_F(RegistryRecord, FastDialLines)
{
    std::string file = root_.make_path("/tmp/record");
    // Both "=" and white space part name and value, and a "#" comment, trailing blanks and the
    // carriage return are dropped. The first "home" wins over the later one.
    std::ofstream(file) << "# fast dial\n"
                           "  \t\n"
                           "home = 5551234   # comment\n"
                           "office\t5559876\r\n"
                           "lonely\n"
                           "blank =   \n"
                           "home=shadowed\n"
                           "long " +
                               std::string(100, '9') +
                               "\n"
                               "after 42\n";
    const struct {
        const char *name, *value;
    } cases[] = {{"home", "5551234"},    {"office", "5559876"}, {"lonely", "unchanged"},
                 {"blank", "unchanged"}, {"after", "42"},       {"missing", "unchanged"}};
    for (const auto &c : cases) {
        char value[32] = "unchanged";
        // The result is 0 even for a name that is absent or has no value, so only the untouched
        // buffer tells the caller that nothing was found.
        EXPECT_EQ(get_memdial_number(c.name, value), 0);
        EXPECT_STREQ(value, c.value) << c.name;
    }
    // Eight bytes hold seven of the 100 digits and the terminator.
    char cut[8];
    EXPECT_EQ(get_memdial_number("long", cut), 0);
    EXPECT_STREQ(cut, "9999999");
    // The file existed: the tool never ran.
    EXPECT_EQ(log(), "");
}

TEST_F(RegistryRecord, FastDialLineWithANulKeepsTheNextLine)
{
    std::string file = root_.make_path("/tmp/record");
    // The length is given because a plain C string would end at the NUL: 6 characters, the NUL, 4
    // more and the line end make 12.
    std::ofstream(file) << std::string("work 1\0junk\n", 12) << "next 2\n";
    char value[8] = "";
    EXPECT_EQ(get_memdial_number("next", value), 0);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(get_memdial_number("work", value), 0);
    EXPECT_STREQ(value, "1");
}

TEST_F(RegistryRecord, FastDialFileIsFetchedWhenMissing)
{
    char value[8] = "";
    // The tool is run, but the file is still not there afterwards, hence -1.
    EXPECT_EQ(get_memdial_number("home", value), -1);
    EXPECT_EQ(log(), "/sbin/registry|fastdial /tmp/record\n");
}

} // namespace
