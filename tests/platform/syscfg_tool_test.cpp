/*
 * Runs the built syscfg program as a child process and checks its exit status and output against
 * the store that the library calls in this process see. Each test goes through tool(), which
 * builds a quoted shell command. The child inherits PHONE_ROOT, so what one side writes the other
 * can read back, and the two have to agree.
 */
#include "platform/syscfg/syscfg.h"

#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string TOOL = PHONE_BUILD_DIR "/bin/syscfg";

// status is the exit code, or -1 when the pipe could not be opened or the command did not exit
// normally.
struct run_result {
    int status;
    std::string out;
};

std::string quote(const std::string &s)
{
    // Inside single quotes the shell expands nothing. A quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'. An empty argument becomes ''
    // and so still reaches the tool.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the tool with the test's PHONE_ROOT (or the environment that `env`
// makes of it: "env -u PHONE_ROOT"), collecting its standard output.
run_result tool(const std::vector<std::string> &args, const std::string &env = "")
{
    std::string cmd = env + " " + quote(TOOL);
    for (const auto &a : args)
        cmd += " " + quote(a);
    FILE *p = ::popen(cmd.c_str(), "r");
    run_result r{-1, ""};
    if (p == nullptr)
        return r;
    char buf[512];
    size_t n;
    // Reading to end of file before pclose keeps the child from blocking on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class SyscfgTool : public PhoneRootTest {};

TEST_F(SyscfgTool, SetGetUnset)
{
    EXPECT_EQ(tool({"get", "SIP_PROXY"}).status, 1);
    EXPECT_EQ(tool({"set", "SIP_PROXY", "sip.example.net"}).status, 0);
    run_result got = tool({"get", "SIP_PROXY"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "sip.example.net\n");
    EXPECT_STREQ(getsyscfg("SIP_PROXY"), "sip.example.net");
    // An empty value still counts as set: get prints a bare newline, whereas after unset it exits
    // with 1.
    EXPECT_EQ(tool({"set", "SIP_PROXY", ""}).status, 0);
    EXPECT_EQ(tool({"get", "SIP_PROXY"}).out, "\n");
    EXPECT_EQ(tool({"unset", "SIP_PROXY"}).status, 0);
    EXPECT_EQ(tool({"get", "SIP_PROXY"}).status, 1);
    EXPECT_EQ(tool({"set", "bad key", "x"}).status, 1);
    EXPECT_EQ(tool({"frobnicate"}).status, 2);
}

TEST_F(SyscfgTool, ExportImportRoundTrip)
{
    // Values that strain a line-based format: double spaces and an equals sign, nothing at all, a
    // byte that is not valid UTF-8, and line breaks beside a backslash.
    const syscfg_pairs values = {
        {"DISPLAY_NAME", "Front  desk = main"},
        {"EMPTY", ""},
        {"GREETING", "caf\xc3\xa9 \xe7\x94\xb5\xe8\xaf\x9d \xff"},
        {"MULTI", "one\ntwo\\n\r"},
        {"@eth0_ip", "192.0.2.7"},
        {"MAC0%-", "00-11-22-33-44-55"},
    };
    ASSERT_EQ(syscfg_set_many(values), 0);
    std::string file = root_.dir() + "/export.txt";
    ASSERT_EQ(tool({"export", file}).status, 0);
    EXPECT_EQ(tool({"export"}).out, read_file(file));
    // Emptied first, so that only the import can bring the values back.
    for (const auto &[k, v] : values)
        ASSERT_EQ(syscfg_unset(k.c_str()), 0);

    ASSERT_EQ(tool({"import", file}).status, 0);
    for (const auto &[k, v] : values) {
        const char *now = getsyscfg(k.c_str());
        ASSERT_NE(now, nullptr) << k;
        EXPECT_EQ(std::string(now), v) << k;
    }
}

TEST_F(SyscfgTool, ImportIsAllOrNothing)
{
    std::string file = root_.dir() + "/settings.txt";
    // The bad line stands after SIP_PROXY, so an import that stored lines as it read them would
    // leave that key behind.
    std::ofstream(file) << "# comment\n\nSIP_PROXY=a\r\nnot a setting line\nSIP_PORT=5060\n";
    EXPECT_EQ(tool({"import", file}).status, 1);
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    std::ofstream(file) << "# comment\n\nSIP_PROXY=a\r\nSIP_PORT=5060\n";
    EXPECT_EQ(tool({"import", file}).status, 0);
    // The carriage return before the line break is not part of the value.
    EXPECT_STREQ(getsyscfg("SIP_PROXY"), "a");
    EXPECT_STREQ(getsyscfg("SIP_PORT"), "5060");
    EXPECT_EQ(tool({"list"}).out, "SIP_PORT=5060\nSIP_PROXY=a\n");
}

TEST_F(SyscfgTool, SaveAndApply)
{
    EXPECT_EQ(tool({"applies"}).out, "0\n");
    EXPECT_EQ(tool({"apply"}).status, 0);
    EXPECT_EQ(tool({"save"}).status, 0);
    // One apply and one save together leave the count at 1, not 2.
    EXPECT_EQ(syscfg_apply_count(), 1);
    EXPECT_EQ(tool({"path"}).out, syscfg_path() + "\n");
}

TEST_F(SyscfgTool, ExportedSettingsAreTheOwnersAlone)
{
    ASSERT_EQ(setsyscfg("SIP_PASSWORD", "secret"), 0);
    std::string file = root_.dir() + "/export.txt";
    // Under this umask a file created with the usual 0666 would end up as 0644, so 0600 has to
    // come from the tool. The mask is restored before an assertion can leave the test.
    mode_t saved_umask = ::umask(022);
    run_result r = tool({"export", file});
    ::umask(saved_umask);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(file), "SIP_PASSWORD=secret\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SyscfgTool, WantsAPlatformRootUnlessOnThePhone)
{
    // The store named by hand, so that a tool that ran anyway stays in the test's root.
    std::string db = root_.dir() + "/named.db";
    // An empty PHONE_ROOT must be refused just like an unset one.
    for (std::string env : {"env -u PHONE_ROOT", "env PHONE_ROOT="}) {
        env += " SYSCFG_DB=" + quote(db);
        EXPECT_EQ(tool({"set", "SIP_PROXY", "x"}, env).status, 2) << env;
        EXPECT_EQ(tool({"path"}, env).out, "") << env;
        EXPECT_EQ(tool({"help"}, env).status, 0) << env;
        run_result host = tool({"--host", "path"}, env);
        EXPECT_EQ(host.status, 0) << env;
        EXPECT_EQ(host.out, db + "\n") << env;
    }
    // Neither the refused set nor the path queries may have created the store.
    EXPECT_NE(::access(db.c_str(), F_OK), 0);
    EXPECT_EQ(tool({"--host", "path"}).out, syscfg_path() + "\n");
}

} // namespace
