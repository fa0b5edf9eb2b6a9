// Start-up, its failures and the main loop's passes.
#include "vorda/phone/vorda_app.h"

#include "app_fixture.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/capture.h"
#include "tests/support/command_line.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/ui_peer.h"
#include "vorda/phone/cmdline.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/osip_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

// Gives the start-up tests their own suite name; the app, its configuration, the stored settings
// and the SIP server peer come from AppTest.
class VordaAppTest : public AppTest {};

// Where each text stands in `log`, in the order given; npos for a missing one.
std::vector<std::size_t> positions(const std::string &log, const std::vector<std::string> &texts)
{
    // Each search starts at the beginning of the log, so the result says nothing about order by
    // itself: callers compare neighbouring positions. A text that occurs twice is reported at its
    // first place.
    std::vector<std::size_t> at;
    for (const auto &t : texts)
        at.push_back(log.find(t));
    return at;
}

// A 200 to `request`, with its Via, From, To, Call-ID and CSeq.
static std::string ok_to(const std::string &request)
{
    std::string ok = "SIP/2.0 200 OK\r\n";
    // Walks the request line by line; end + 2 steps over the CR LF. The blank line after the
    // headers matches none of the names and adds nothing.
    for (std::size_t at = 0, end; (end = request.find("\r\n", at)) != std::string::npos;
         at = end + 2) {
        std::string line = request.substr(at, end - at);
        // The five headers are copied as they came, so the stack can match the answer to its
        // transaction. To also gets a tag, which the answering side has to add.
        for (const char *name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"})
            if (line.rfind(name, 0) == 0)
                ok += line + (std::string(name) == "To:" ? ";tag=srv" : "") + "\r\n";
    }
    return ok + "Expires: 300\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(VordaAppTest, StartUpRunsItsStepsInOrderAndTheLoopSendsTheKeepAlive)
{
    store_phone(server_.address());
    // One second instead of a longer interval lets the loop below reach the keep-alive within a
    // few passes.
    keepalive_exp = 1;
    // The UI peer exists before app_init runs, so the RSIP sent during start-up has a socket to
    // arrive at; it is read further down.
    ui_peer ui(0);
    fd_capture err;
    ASSERT_EQ(app_init(&a_, &config_), 0);
    std::string log = err.text();

    std::string bound = "\t127.0.0.1:" + std::to_string(local_port_) + "\n";
    const std::vector<std::string> steps = {
        "nameserver:127.0.0.1",                          // resolver started
        "SIP_LOCAL_PORT:" + std::to_string(local_port_), // store read
        "server: " + server_.address(),                  // local address
        "Server = ",                                     // the configuration's lines
        "Domain = ",
        "Proxy Server = ",
        "Stun Server = ",
        "Dial Digits = ",
        "UI = ",
        "MG = ",
        "Client = 127.0.0.1:" + std::to_string(local_port_),
        "User Name = ",
        "Display = ",
        bound, // SIP socket
    };
    auto at = positions(log, steps);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // A missing text has to stop the test before the comparison: npos is the largest value, so
        // a lost last step would otherwise count as coming after all the others.
        ASSERT_NE(at[i], std::string::npos) << steps[i] << "\n" << log;
        if (i) {
            EXPECT_LT(at[i - 1], at[i]) << steps[i - 1] << " before " << steps[i];
        }
    }
    EXPECT_EQ(log.find("pw-Zq81x"), std::string::npos) << "no password in the log";
    EXPECT_EQ(log.find("error"), std::string::npos) << log;

    EXPECT_STREQ(a_.name, "app");
    EXPECT_EQ(a_.phone.parent, &a_);
    EXPECT_EQ(a_.resolv.parent, &a_);
    // The SIP socket, the line's UI socket and the resolver's are in the registry.
    ASSERT_GE(a_.phone.sock, 0);
    EXPECT_NE(ksock_find(&a_.sockets, a_.phone.sock), nullptr);
    EXPECT_NE(ksock_find(&a_.sockets, a_.resolv.fd), nullptr);
    EXPECT_EQ(a_.sockets.count, 3);
    EXPECT_EQ(ui.read(1000), std::optional<std::string>("RSIP"));
    // The port is asked of the kernel, so this shows what the socket is bound to and not what the
    // configuration says.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(a_.phone.sock, reinterpret_cast<sockaddr *>(&sa), &len);
    EXPECT_EQ(ntohs(sa.sin_port), local_port_);
    // The first pass runs the registration, due at once; the keep-alive
    // timer is armed, and after a second of silence the passes send it.
    app_run_once(&a_);
    int wait = ktimer_get_timeout(&a_.timers);
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 1000);
    // The account's REGISTER is answered: until then its retransmissions
    // are the traffic that puts the keep-alive off.
    std::string got = "<none>";
    // Eight passes are the limit, since registration traffic can end some waits early. The length
    // of 3 takes in the literal's own NUL: the keep-alive is CR, LF and NUL, and a plain two-byte
    // string would not match.
    for (int i = 0; i < 8 && got != std::string("\r\n", 3); ++i) {
        app_run_once(&a_);
        got = server_.receive(0);
        if (got.rfind("REGISTER ", 0) == 0)
            server_.send_to(local_port_, ok_to(got));
    }
    EXPECT_EQ(got, std::string("\r\n", 3));
}

// The replacement for app_sleep gets nothing but the seconds, so the counter, the app to change
// and the address to give it are kept in globals. A test sets them before it calls app_init.
int sleeps;
vorda_app *retried_app;
std::string working_server;

// The third try finds the server.
unsigned counting_sleep(unsigned seconds)
{
    EXPECT_EQ(seconds, 2u);
    // Tries one and two fail and each is followed by a sleep. The second sleep puts the working
    // address in place, which makes two sleeps and two logged errors for three tries.
    if (++sleeps == 2)
        retried_app->phone.registrar = working_server;
    return 0;
}

// For failures that must end start-up without waiting. It returns at once, so a wrong retry is
// reported without costing real time.
unsigned forbidden_sleep(unsigned)
{
    ADD_FAILURE() << "no retry expected";
    return 0;
}

TEST_F(VordaAppTest, LocalAddressIsRetriedEveryTwoSecondsUntilItIsFound)
{
    store_phone(server_.address());
    // No broadcast permission: connecting the probe fails.
    set({{"SIP_REGISTRAR", "255.255.255.255"}});
    sleeps = 0;
    retried_app = &a_;
    working_server = server_.address();
    app_sleep = counting_sleep;
    fd_capture err;
    ASSERT_EQ(app_init(&a_, &config_), 0);
    std::string log = err.text();
    EXPECT_EQ(sleeps, 2);
    int errors = 0;
    // Each search goes on one character behind the last hit, so the loop counts the messages
    // without finding the same one again.
    for (auto at = log.find("set addr error!"); at != std::string::npos;
         at = log.find("set addr error!", at + 1))
        ++errors;
    EXPECT_EQ(errors, 2);
    EXPECT_GE(a_.phone.sock, 0);
}

// One way to make start-up fail. The setup gets the fixture as an argument and breaks one thing in
// it; log lists the expected messages in the order they must appear.
struct failed_step {
    const char *name;
    std::function<void(VordaAppTest *, start_config *)> setup;
    std::vector<std::string> log;
};

TEST_F(VordaAppTest, FailedStepEndsStartUpWithNothingBound)
{
    const failed_step cases[] = {
        {"store without group count",
         [](VordaAppTest *, start_config *) { gi_syscfg_type = 2; },
         {"group num not set!", "app init error!"}},
        {"no server: no retry",
         [](VordaAppTest *t, start_config *) { t->store_phone(""); },
         {"no proxy or server set", "set addr error!"}},
        {"no resolver configuration",
         [](VordaAppTest *t, start_config *) {
             std::remove(t->root_.make_path("/etc/resolv.conf").c_str());
         },
         {"resolver start error!"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one app, so each begins by releasing it and putting options, store,
        // resolver file and configuration back. The setup comes after that, or its change would be
        // wiped out.
        app_release(&a_);
        options_set_defaults();
        syscfg_unset("SIP_GROUP_NUM");
        // One case deletes this file; writing it anew each time keeps the cases independent of
        // their order.
        write_file(root_.make_path("/etc/resolv.conf"), "nameserver 127.0.0.1\n");
        config_ = {};
        c.setup(this, &config_);
        app_sleep = forbidden_sleep;
        fd_capture err;
        EXPECT_EQ(app_init(&a_, &config_), -1);
        std::string log = err.text();
        auto at = positions(log, c.log);
        for (std::size_t i = 0; i < c.log.size(); ++i) {
            ASSERT_NE(at[i], std::string::npos) << c.log[i] << "\n" << log;
            if (i) {
                EXPECT_LT(at[i - 1], at[i]);
            }
        }
        // The failing step may come after others that opened something, so both the descriptor and
        // the registry's count have to be back at their empty values.
        EXPECT_EQ(a_.phone.sock, -1);
        EXPECT_EQ(a_.sockets.count, 0);
    }
}

// A relay list that binds nowhere ends the process: an unresolvable entry is
// skipped, the next has the relay port and refuses.
TEST_F(VordaAppTest, NoRelayThatBindsEndsTheProcess)
{
    // Nothing listens on a port that was just found free, so a connection to it is refused at once
    // and the test needs no timeout.
    const int port = free_port(SOCK_STREAM);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    // The second entry names no port and therefore takes relay_port, which is why the expected log
    // shows the address with that port.
    config_.relay_server = "999.1.1.1,127.0.0.1";
    config_.relay_port = port;
    app_sleep = forbidden_sleep;
    // app_init runs in a child process, so its exit leaves the test and its app untouched. An exit
    // status of -1 is seen as 255, since eight bits of it are kept.
    EXPECT_EXIT(app_init(&a_, &config_), ::testing::ExitedWithCode(255),
                "use relay server.*cannot relove relay server name.*trying relay server: " + at +
                    ".*cannot bind relay socket!");
}

TEST_F(VordaAppTest, EnvironmentModeBuildsThePhoneFromTheEnvironment)
{
    const std::map<std::string, std::string> env = {
        {"SIP_GROUP_NUM", "1"},
        {"SIP_LINE0_GROUP", "0"},
        {"SIP_LOCAL_PORT", std::to_string(local_port_)},
        {"SIP_CONTACT0_GROUP", "0"},
        {"SIP_CONTACT0_DIAL_DIGITS", "1002"},
        {"SIP_CONTACT0_SERVER", server_.address()},
    };
    for (const auto &[k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
    // The store says otherwise: only the environment counts.
    set({{"SIP_GROUP_NUM", "0"}});
    // The environment is filled before the option is parsed and stays in place until app_init has
    // returned.
    command_line cmd({"--envcfg"});
    ASSERT_EQ(parse_cmd(cmd.argc(), cmd.argv(), &config_), 0);
    fd_capture quiet;
    // The result is kept and the variables are removed before anything is asserted: a failed
    // ASSERT leaves the function and would hand them on to later tests.
    int rc = app_init(&a_, &config_);
    for (const auto &kv : env)
        unsetenv(kv.first.c_str());
    ASSERT_EQ(rc, 0);
    // The store's group count of 0 would leave this list empty, so a first group shows that the
    // environment's 1 was used.
    group *g = klist_first(&a_.phone.groups);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->lines.count, 1);
    alias *al = klist_first(&g->aliases);
    ASSERT_NE(al, nullptr);
    EXPECT_EQ(al->s_server, server_.address());
    EXPECT_GE(a_.phone.sock, 0);
}

TEST_F(VordaAppTest, NoRelayServerBoundEndsTheProcess)
{
    // In this style the child starts the test program afresh and runs this test from its
    // beginning, instead of going on from a fork in the middle of it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Neither entry resolves, with or without a port of its own, so the list runs out before any
    // connection is tried.
    config_.relay_server = "999.1.1.1,999.1.1.2:1080";
    EXPECT_EXIT(app_init(&a_, &config_), testing::ExitedWithCode(255),
                "cannot relove relay server name(.|\n)*cannot bind relay socket!");
}

TEST(RelayServerList, EntriesAreCutInPlaceAndResolved)
{
    // The list must be a writable array, because the parser puts NULs into it where separators
    // stood.
    char list[] = "127.0.0.1:7000,999.1.1.1:7001,localhost,";
    char *cursor = list;
    sockaddr_in addr{};
    // A port for entries that name none. The first entry overwrites it, so localhost, the third,
    // gets 7000 and not 1080.
    addr.sin_port = htons(1080);
    // 1 means an address was found, -1 an entry to skip, and 0 the end of the list. A caller must
    // go on after -1, as good entries may follow. The trailing comma makes one empty entry, so the
    // end comes with the fifth call.
    struct {
        int rc;
        const char *ip;
        int port;
    } want[] = {
        {1, "127.0.0.1", 7000},  {-1, "127.0.0.1", 7000}, // unresolvable: untouched
        {1, "127.0.0.1", 7000},                           // no port: the one already there
        {-1, "127.0.0.1", 7000},                          // the empty entry after the last comma
        {0, "127.0.0.1", 7000},
    };
    for (const auto &w : want) {
        EXPECT_EQ(get_next_relay_server_addr(&cursor, &addr), w.rc);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        EXPECT_STREQ(ip, w.ip);
        EXPECT_EQ(ntohs(addr.sin_port), w.port);
    }
    // A null cursor marks the end, and a further call keeps returning 0. The list now reads as its
    // first address alone, since the colon behind it was overwritten.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_STREQ(list, "127.0.0.1");
    EXPECT_EQ(get_next_relay_server_addr(&cursor, &addr), 0);
}

// Sends nothing: the test looks at timers only.
int no_send(osip_transaction_t *, osip_message_t *, char *, int, int)
{
    // Zero tells the stack that the message went out, so the transaction goes on to its
    // retransmission timer instead of a transport error.
    return 0;
}

// A client OPTIONS transaction on `osip` with its request queued, or none.
osip_transaction_t *start_options(osip_t *osip)
{
    osip_message_t *request = nullptr;
    osip_message_init(&request);
    osip_transaction_t *t = nullptr;
    // The transaction is created only if the request parsed. Up to this point the request belongs
    // to this function, so either failure frees it here.
    if (vorda::sip::osip_message_parse(request,
                                       "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
                                       "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
                                       "From: <sip:1000@127.0.0.1>;tag=1\r\n"
                                       "To: <sip:1001@127.0.0.1>\r\n"
                                       "Call-ID: wait-1\r\nCSeq: 1 OPTIONS\r\n"
                                       "Content-Length: 0\r\n\r\n") != 0 ||
        vorda::sip::osip_timer_transaction_init(&t, NICT, osip, request) != 0) {
        osip_message_free(request);
        return nullptr;
    }
    // This only queues the request. It is sent, and the retransmission timer armed, when the
    // stack's non-INVITE client transactions are next executed.
    osip_transaction_add_event(t, osip_new_outgoing_sipmessage(request)); // owns it now
    return t;
}

TEST(PollWait, IdleStackIsClampedAndTheSoonerWaitWins)
{
    osip_t *osip = nullptr;
    ASSERT_EQ(osip_init(&osip), 0);
    osip_set_cb_send_message(osip, no_send);
    ktimer timers{};
    ktimer_init(&timers, nullptr);
    auto tick = [](void *) { return 0; };

    // An idle stack says one year, more ms than an int holds.
    EXPECT_EQ(app_poll_wait(osip, &timers), INT_MAX);
    ktimer_set(&timers, 1500, tick, nullptr);
    int wait = app_poll_wait(osip, &timers);
    // The lower bound leaves 100 ms for the time that passes between setting the timer and asking.
    EXPECT_GT(wait, 1400);
    EXPECT_LE(wait, 1500);

    // A client transaction's first retransmission (T1) comes before the timer.
    osip_transaction_t *t = start_options(osip);
    ASSERT_NE(t, nullptr);
    // Its request, queued as a callback queues one, goes out before any wait.
    EXPECT_EQ(app_poll_wait(osip, &timers), 0);
    // Runs the queued request through no_send and starts T1, which is 500 ms. That is sooner than
    // the timer's 1500 ms, so the wait falls to 500 or less.
    vorda::sip::osip_timer_execute_nict(osip);
    wait = app_poll_wait(osip, &timers);
    EXPECT_GE(wait, 0);
    EXPECT_LE(wait, 500);
    // Now the order is reversed: a timer that is due beats the stack's remaining wait and brings
    // the result to 0.
    ktimer_set(&timers, 0, tick, nullptr);
    EXPECT_EQ(app_poll_wait(osip, &timers), 0);

    // The transaction leaves the stack's list before it is freed, and the stack itself goes last.
    osip_remove_transaction(osip, t);
    osip_transaction_free(t);
    ktimer_destroy(&timers);
    osip_release(osip);
}

// The send callback is a plain function with no place for test data, so the times are gathered in
// a global that the test clears first.
std::vector<std::chrono::steady_clock::time_point> sends;

// Only the test's OPTIONS: the accounts register in the same passes.
int count_send(osip_transaction_t *, osip_message_t *m, char *, int, int)
{
    // A response has no method, so the kind of message and the pointer are tested before strcmp
    // reads it.
    if (MSG_IS_REQUEST(m) && m->sip_method && std::strcmp(m->sip_method, "OPTIONS") == 0)
        sends.push_back(std::chrono::steady_clock::now());
    return 0;
}

TEST_F(VordaAppTest, PassesRunTheStackAndWakeForItsRetransmission)
{
    store_phone(server_.address());
    {
        fd_capture quiet;
        ASSERT_EQ(app_init(&a_, &config_), 0);
    }
    sends.clear();
    // From here on the stack's messages end in count_send and do not reach the network. It has to
    // follow app_init, which creates the stack.
    osip_set_cb_send_message(a_.phone.osip, count_send);
    osip_transaction_t *t = start_options(a_.phone.osip);
    ASSERT_NE(t, nullptr);
    // The keep-alive timer is 10 s away: only the stack's T1 ends the wait.
    auto start = std::chrono::steady_clock::now();
    // The three seconds are looked at between passes, so they bound the loop but do not interrupt
    // a pass that is waiting.
    while (sends.size() < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        app_run_once(&a_);
    ASSERT_EQ(sends.size(), 2u) << "the request and its first retransmission";
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sends[1] - sends[0]);
    // T1 is 500 ms; 10 ms less allows for rounding, and the upper bound fails a loop that wakes
    // late.
    EXPECT_GE(gap.count(), 490);
    EXPECT_LT(gap.count(), 700);
    osip_remove_transaction(a_.phone.osip, t);
    osip_transaction_free(t);
}

// What /proc tells of a running child.
long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program's name in parentheses and may itself hold blanks or a
    // parenthesis. Reading starts two characters behind the last one, at the third field. The
    // process must still have its /proc entry.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // The count starts at 3 to keep the field numbers of the stat format, where 14 is user time
    // and 15 system time, both in clock ticks.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// Sockets of `pid` that have a local UDP or TCP address.
int bound_sockets(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid);
    // The tables below list sockets of the whole network namespace, so the process's own inode
    // numbers are gathered first and used as a filter.
    std::set<std::string> inodes;
    if (DIR *d = opendir((base + "/fd").c_str())) {
        while (dirent *e = readdir(d)) {
            // readlink adds no NUL, so the buffer is zeroed and one byte of it is held back. A
            // target such as socket:[12345] has 14 characters; less the 8 in front and the closing
            // bracket, 5 digits remain.
            char target[64] = {};
            std::string link = base + "/fd/" + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "socket:[", 8) == 0)
                inodes.insert(std::string(target + 8, std::strlen(target) - 9));
        }
        closedir(d);
    }
    int n = 0;
    for (const char *table : {"/net/udp", "/net/tcp"}) {
        std::ifstream in(base + table);
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f;
            // The inode is the tenth column, so after ten reads f holds it and the loop needs no
            // body.
            for (int i = 0; i < 10 && fields >> f; ++i) {
            }
            n += inodes.count(f) ? 1 : 0;
        }
    }
    return n;
}

TEST_F(VordaAppTest, DaemonThatCannotStartStaysAliveIdleAndUnbound)
{
    struct {
        const char *name;
        std::vector<std::string> args;
        std::map<std::string, std::string> keys;
        const char *log;
    } cases[] = {
        {"server option without argument", {"-s"}, {}, "option -s needs an argument"},
        {"store without group count", {"--syscfg"}, {}, "App init error!"},
        {"no server",
         {"--syscfg"},
         {{"SIP_GROUP_NUM", "1"}, {"SIP_LINE0_GROUP", "0"}},
         "App init error!"},
    };
    struct child {
        pid_t pid;
        std::string log_path;
    };
    std::vector<child> children;
    for (auto &c : cases) {
        // Keys of the case before are removed, or "no server" settings could turn a later missing
        // group count into another failure.
        syscfg_unset("SIP_GROUP_NUM");
        syscfg_unset("SIP_LINE0_GROUP");
        set(c.keys);
        std::string log_path = root_.make_path("/var/log/vorda-" + std::to_string(children.size()));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A forked child inherits this socket, and bound_sockets would count it as the
            // daemon's.
            close(server_.fd); // the test's own, not the daemon's
            int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The log must be in place before vorda_main starts, since the parent waits for the
            // expected message in this file.
            dup2(fd, STDERR_FILENO);
            command_line cmd(c.args);
            vorda_main(cmd.argc(), cmd.argv());
        }
        children.push_back({pid, log_path});
        // The child reads the store before the next case changes it.
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(log_path);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find(c.log) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The first reading is taken once the children have been waited for, so the work of starting
    // up is not counted as idle time.
    std::vector<long> before;
    for (const auto &ch : children)
        before.push_back(cpu_ticks(ch.pid));
    // One wait serves all the children. At the usual 100 ticks a second a busy loop would use
    // about 150 in this time, far above the 2 allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        pid_t pid = children[i].pid;
        int status = 0;
        // With WNOHANG, 0 means the child is still running; its pid would come back if it had
        // ended.
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "alive";
        EXPECT_LE(cpu_ticks(pid) - before[i], 2) << "idle";
        EXPECT_EQ(bound_sockets(pid), 0);
        std::ifstream in(children[i].log_path);
        std::string log((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(log.find(cases[i].log), std::string::npos) << log;
        // The child does not end by itself, so it is killed, and the blocking waitpid then
        // collects it and leaves no zombie.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

TEST_F(VordaAppTest, CommandLineWithoutLineExitsWith255)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Server, user and port are given but nothing that creates a line. Unlike the failures in the
    // test above, this one ends the process instead of leaving it idle.
    command_line cmd({"-s", "127.0.0.1", "-u", "1001", "--lport", std::to_string(local_port_)});
    EXPECT_EXIT(vorda_main(cmd.argc(), cmd.argv()), testing::ExitedWithCode(255),
                "no line created!");
}

} // namespace
