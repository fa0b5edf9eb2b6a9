// Local web server stand-in: lighttpd with our handlers, posted to the way the phone posts.
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/sql_rows.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the webserver script, posts form data to it over HTTP, and compares the answers with the
// rows in palto.db and the files served under /pages/. The fixture's tests each talk to a server
// started in the foreground with `run` on port 80, and read its database from the state folder
// directly. The later tests drive `start` and `stop` through the shell on a free port, where the
// pid file in the state folder is the only link between the two commands.
const std::string script = std::string(PHONE_BUILD_DIR) + "/bin/webserver";

// The stand-in on port 80 of a network namespace of the test's own, its state
// in the default folder under the platform root.
class Webserver : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        // Port 80 is fixed in these tests, so the namespace comes before the start; without it the
        // server would compete with whatever listens on the host.
        REQUIRE_OWN_NETNS();
        REQUIRE_PROGRAM(lighttpd, "lighttpd");
        // The script is run without -d, so this path has to match its default folder, or db() and
        // log() look in the wrong place.
        state_ = root_.dir() + "/var/lib/webserver";
        std::string why;
        ASSERT_TRUE(server_.start({script, "run"}, root_.dir() + "/webserver.log", &why)) << why;
        // A started process may not be listening yet; the first request of a test relies on this
        // wait.
        ASSERT_TRUE(wait_for_tcp("127.0.0.1", 80, 5000)) << log();
    }
    std::string log()
    {
        // A log that does not exist yet reads as an empty string, so it can be appended to any
        // failure message.
        std::ifstream f(state_ + "/error.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string db() const { return state_ + "/palto.db"; }

    std::string state_;
    peer_process server_;
};

TEST_F(Webserver, APostedCallEntryReachesItsListAndItsLastNumberFile)
{
    struct {
        const char *type;
        const char *number;
        const char *file;
        const char *kind_line;
    } const cases[] = {
        {"call_out", "5551001", "last_callout.txt", "call_out|0"},
        {"call_in2", "5551002", "last_reccall.txt", "call_in|2"},
        {"missed_call4", "5551003", "last_miscall.txt", "missed_call|4"},
        {"call_out1", "5551004", "last_callout.txt", "call_out|1"}, // the newest number wins
    };
    for (const auto &c : cases) {
        // The body is already form encoded: "Zo%C3%AB+%26+Co" must come out as "Zoë & Co". A bare
        // & there would end the name field early.
        std::string body =
            std::string("number=") + c.number +
            "&name=Zo%C3%AB+%26+Co&time=2024-04-03+13%3A05%3A09&duration=00%3A01%3A02"
            "&type=" +
            c.type;
        EXPECT_EQ(test_http_status_line(test_http_post_form(80, "/palto/calllist_add.xml", body)),
                  "HTTP/1.0 200 OK")
            << c.type << log();
        // Reading the file after each post shows that it is replaced, not appended to: after the
        // fourth case last_callout.txt holds 5551004 alone, though 5551001 went there first.
        std::string answer = test_http_get(80, std::string("/pages/") + c.file);
        EXPECT_EQ(test_http_status_line(answer), "HTTP/1.0 200 OK") << c.file;
        EXPECT_EQ(test_http_body(answer), std::string(c.number) + "\n") << c.file;
    }
    // The table keeps every call, unlike the files: both outgoing calls are still here, in the
    // order they were posted.
    EXPECT_EQ(
        sql_rows(db(), "SELECT kind, line, number, name, time, duration FROM calllist ORDER BY id"),
        (std::vector<std::string>{
            "call_out|0|5551001|Zo\xc3\xab & Co|2024-04-03 13:05:09|00:01:02",
            "call_in|2|5551002|Zo\xc3\xab & Co|2024-04-03 13:05:09|00:01:02",
            "missed_call|4|5551003|Zo\xc3\xab & Co|2024-04-03 13:05:09|00:01:02",
            "call_out|1|5551004|Zo\xc3\xab & Co|2024-04-03 13:05:09|00:01:02",
        }));
}

TEST_F(Webserver, MessagesGoToTheBoxOfTheirLine)
{
    // Decodes to text with a quote and a DROP TABLE. Both rows coming back whole shows that it was
    // stored as data and not run as SQL.
    std::string content = "it%27s+me%3B+DROP+TABLE+messages%3B+%26+more";
    for (const char *box : {"/palto/msg2_add.xml", "/palto/msg_add.xml"}) {
        std::string body = "flag=1&cid=5552000&mid=17&time=1712149509&content=" + content;
        EXPECT_EQ(test_http_status_line(test_http_post_form(80, box, body)), "HTTP/1.0 200 OK")
            << box << log();
    }
    EXPECT_EQ(
        sql_rows(db(), "SELECT line, flag, cid, mid, time, content FROM messages ORDER BY id"),
        (std::vector<std::string>{
            "2|1|5552000|17|1712149509|it's me; DROP TABLE messages; & more",
            "0|1|5552000|17|1712149509|it's me; DROP TABLE messages; & more",
        }));
}

TEST_F(Webserver, PostsThatAreNotEntriesAreRefusedAndKeepNothing)
{
    // The type stands last so that a suffix changes nothing else: full + "x" posts call_inx, and
    // full + "123" posts call_in123.
    const std::string full = "number=1&name=n&time=t&duration=d&type=call_in";
    // The requests are sent while this table is being built; the loop below only compares the
    // answers.
    struct {
        const char *what;
        std::string answer;
        const char *status;
    } const cases[] = {
        {"not a post", test_http_get(80, "/palto/calllist_add.xml"),
         "HTTP/1.0 405 Method Not Allowed"},
        {"a field missing",
         test_http_post_form(80, "/palto/calllist_add.xml", "number=1&type=call_in"),
         "HTTP/1.0 400 Bad Request"},
        {"unknown type", test_http_post_form(80, "/palto/calllist_add.xml", full + "x"),
         "HTTP/1.0 400 Bad Request"},
        {"type with a bad line", test_http_post_form(80, "/palto/calllist_add.xml", full + "123"),
         "HTTP/1.0 400 Bad Request"},
        {"no such box", test_http_post_form(80, "/palto/msg5_add.xml", "flag=1"),
         "HTTP/1.0 404 Not Found"},
        {"time not a number",
         test_http_post_form(80, "/palto/msg1_add.xml", "flag=1&cid=2&mid=3&time=soon&content=x"),
         "HTTP/1.0 400 Bad Request"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(test_http_status_line(c.answer), c.status) << c.what;
    // A status alone would not show a handler that stores first and refuses afterwards, so the
    // tables and the last-number file are checked as well.
    EXPECT_TRUE(sql_rows(db(), "SELECT * FROM calllist").empty());
    EXPECT_TRUE(sql_rows(db(), "SELECT * FROM messages").empty());
    EXPECT_FALSE(std::filesystem::exists(state_ + "/www/pages/last_reccall.txt"));
}

TEST_F(Webserver, ServesThePagesFolderButNothingOfItsState)
{
    // This page proves that the folder is being served, which gives the 404 answers below their
    // meaning.
    EXPECT_EQ(test_http_status_line(test_http_get(80, "/pages/.keep")), "HTTP/1.0 200 OK");
    for (const char *path : {"/palto.db", "/lighttpd.pid", "/error.log", "/pages/../palto.db",
                             "/pages/last_callout.txt"})
        EXPECT_EQ(test_http_status_line(test_http_get(80, path)), "HTTP/1.0 404 Not Found") << path;
}

TEST(WebserverScript, StartsInTheBackgroundAndStopsByItsPidFile)
{
    REQUIRE_PROGRAM(lighttpd, "lighttpd");
    temp_phone_root root;
    std::string dir = root.dir() + "/web";
    int port = free_port(SOCK_STREAM);
    // Both commands must name the same folder, as `stop` finds the server by the pid file there.
    std::string start = script + " start -p " + std::to_string(port) + " -d " + dir;
    std::string stop = script + " stop -d " + dir;
    // A failed check must not leave the server running in the background.
    struct stop_at_end {
        const std::string &stop;
        // The guard is declared after `root` and `stop`, so it is destroyed before them and can
        // still use both. After a test that passed, this second stop fails, which is ignored.
        ~stop_at_end() { (void)std::system((stop + " 2>/dev/null").c_str()); }
    } guard{stop};
    // This returns only when the command ends, so the server has to have left the foreground. The
    // request below follows without a wait, so the port must be open by then.
    ASSERT_EQ(std::system((start + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/lighttpd.pid"));
    EXPECT_EQ(test_http_status_line(test_http_get(port, "/pages/.keep")), "HTTP/1.0 200 OK");
    EXPECT_NE(std::system((start + " 2>/dev/null").c_str()), 0); // already running

    // A second folder holds no pid file, which leaves the occupied port as the reason to fail.
    std::string other = root.dir() + "/other";
    std::string clash = script + " start -p " + std::to_string(port) + " -d " + other;
    EXPECT_NE(std::system((clash + " 2>/dev/null").c_str()), 0); // the port is taken

    ASSERT_EQ(std::system(stop.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/lighttpd.pid"));
    // There is no retry here: `stop` may return only when the port no longer accepts connections.
    EXPECT_EQ(test_tcp_connect("127.0.0.1", port), -1);
    EXPECT_NE(std::system((stop + " 2>/dev/null").c_str()), 0);
}

// The uid a process runs as, from /proc; -1 when it is gone.
long uid_of(const std::string &pid)
{
    std::ifstream f("/proc/" + pid + "/status");
    std::string line;
    // The line lists several ids, the real uid first; stol skips the tab and stops after that one,
    // so "Uid:\t1000\t1001" gives 1000.
    while (std::getline(f, line))
        if (line.rfind("Uid:", 0) == 0)
            return std::stol(line.substr(4));
    return -1;
}

TEST(WebserverScript, StartedAsRootRunsAsTheOwnerOfThePlatformRoot)
{
    REQUIRE_PROGRAM(lighttpd, "lighttpd");
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to start as another user";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    temp_phone_root root;
    // The owner has to change before the start, because the script takes the user to run as from
    // this folder.
    ASSERT_EQ(::chown(root.dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::string state = root.dir() + "/var/lib/webserver";
    int port = free_port(SOCK_STREAM);
    std::string stop = script + " stop";
    struct stop_at_end {
        const std::string &stop;
        ~stop_at_end() { (void)std::system((stop + " 2>/dev/null").c_str()); }
    } guard{stop};
    ASSERT_EQ(std::system((script + " start -p " + std::to_string(port) + " >/dev/null").c_str()),
              0);
    std::ifstream pid_file(state + "/lighttpd.pid");
    std::string pid;
    ASSERT_TRUE(std::getline(pid_file, pid));
    EXPECT_EQ(uid_of(pid), static_cast<long>(nobody->pw_uid));

    // A post that succeeds shows that the server can still write its state after giving up root.
    std::string body = "number=5551001&name=n&time=t&duration=d&type=call_out";
    EXPECT_EQ(test_http_status_line(test_http_post_form(port, "/palto/calllist_add.xml", body)),
              "HTTP/1.0 200 OK");
    EXPECT_EQ(test_http_body(test_http_get(port, "/pages/last_callout.txt")), "5551001\n");
    // Its files and the folders it was given are that user's, and private.
    for (const std::string &path :
         {root.dir() + "/var", state, state + "/palto.db", state + "/www/pages/last_callout.txt"}) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << path;
        // The mask keeps the group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040
        // and fails.
        EXPECT_EQ(st.st_mode & 0077, 0u) << path;
    }
}

TEST(WebserverScript, WantsAStateFolder)
{
    // The port is given, so what is lacking is a place for the state: neither -d nor PHONE_ROOT
    // names one.
    EXPECT_NE(std::system(("env -u PHONE_ROOT " + script + " start -p 1 2>/dev/null").c_str()), 0);
}

} // namespace
