// The UI channel: every command of the table posts its event or acts on the
// line (seen through a recording line machine), commands from others than
// the line's UI are dropped, the greeting of each dialect, a UI that reads
// slowly loses no report, the console, and the client path's set-up.
#include "tests/vorda_phone/ui_channel_fixture.h"

#include "tests/support/capture.h"
#include "vorda/runtime/state.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <utility>

namespace {

// Ids 0 to 52 get an entry in the recording table.
enum { EVENT_IDS = 53 };

// Global because the operations are plain functions that get only the object; each table case
// clears it first.
std::vector<int> g_events;

// An operation is not told which event called it, so each id gets a function of its own with the
// number built in.
template <int E>
int record_event(obj *)
{
    g_events.push_back(E);
    return 0;
}

// Every event accepted in every state, the state unchanged: what the channel
// posts is what the list holds.
template <int... E>
constexpr std::array<state_op, sizeof...(E) + 1> recording_ops(std::integer_sequence<int, E...>)
{
    // Expands to {0, record_event<0>, 0}, {1, record_event<1>, 0} and so on, 53 entries, and a
    // last one without a function to end the list.
    return {state_op{E, record_event<E>, 0}..., state_op{0, nullptr, 0}};
}
// Must outlive the tests, since RECORDING_ENTRIES keeps a pointer into it.
constexpr auto RECORDING_OPS = recording_ops(std::make_integer_sequence<int, EVENT_IDS>{});
// State 0 is the only one listed, which is why SetUp sets l_.state to 0; the null entry ends the
// list.
const state_entry RECORDING_ENTRIES[] = {{0, RECORDING_OPS.data()}, {0, nullptr}};
const state_handle RECORDING_HANDLE = {RECORDING_ENTRIES, nullptr};

} // namespace

class UiChannelTest : public UiLineTest {
  protected:
    const state_handle *saved_handle_ = nullptr;

    void SetUp() override
    {
        // The base comes first: it resets the options and initialises the line, and would undo
        // settings made before it.
        UiLineTest::SetUp();
        saved_handle_ = line_state_handle;
        line_state_handle = &RECORDING_HANDLE;
        l_.state = 0;
        g_events.clear();
        gs_dial_digits.clear();
        gi_mdebug = 0;
    }
    void TearDown() override
    {
        // line_state_handle is a global, so the real machine must be back in place for whatever
        // runs next.
        line_state_handle = saved_handle_;
        gs_dial_digits.clear();
        UiLineTest::TearDown();
    }

    // The datagram from the UI, read by one poll pass.
    void ui_sends(const std::string &command)
    {
        ASSERT_TRUE(ui_->send(command));
        ksock_run(&a_.sockets, 500);
    }
};

// A case lists the events that its text must post, in order. "ced" posts 12 only with t38 set, and
// DISPATCH posts only with gi_dispatch set: numbers 1, 3 and 5 give events 13, 15 and 17, while 7
// gives none. The text with a NUL inside is built with its length, or it would end at "123".
TEST_F(UiChannelTest, EveryCommandOfTheTable)
{
    connect();
    struct {
        std::string text;
        std::vector<int> events;
        int t38 = 0, dispatch = 0;
    } cases[] = {
        {"hd\n", {0}},
        {"hdhu\n", {0}}, // the first keyword that the text begins with
        {"hu\n", {1}},
        {"hf\n", {2}},
        {"hf3\n", {2}},
        {"ssack\n", {}},
        {":hold\n", {3}},
        {":transfer..\n", {4}},
        {":conf\n", {8}},
        {":logout\n", {11}},
        {":login\n", {10}},
        {":btransfer\n", {6}},
        {":retrieve7\n", {18}},
        {":retrieve2\n", {18}},
        {"ced\n", {}},
        {"ced\n", {12}, 1},
        {"DISPATCH 3\n", {}},
        {"DISPATCH 3\n", {15}, 0, 1},
        {"DISPATCH 1\n", {13}, 0, 1},
        {"DISPATCH 5\n", {17}, 0, 1},
        {"DISPATCH 7\n", {}, 0, 1},
        {"DISPATCH", {}, 0, 1},
        {"DND\n", {19}},
        {"HWF\n", {20}},
        {"HWOK\n", {21}},
        {"mdebug\n", {}},
        {"RPID\n", {}},
        {"PNUM\n", {}},
        {"MSG", {}},
        {"NTF", {}},
        {"555\n", {7}},
        {std::string("123\0\n", 5), {7}},
        {"", {}},
        {"hd", {0}}, // a short form without its newline
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Both settings are written for every case, so a 1 from one row does not reach the next.
        l_.t38 = c.t38;
        gi_dispatch = c.dispatch;
        g_events.clear();
        ui_sends(c.text);
        EXPECT_EQ(g_events, c.events);
    }
}

TEST_F(UiChannelTest, KeysInputAndTheOneShotTexts)
{
    connect();
    struct {
        std::string text;
        int line_key;
    } keys[] = {{"hf3\n", 3}, {"hf\n", 0}, {"hf5\n", 0}, {":retrieve4\n", 4}, {":retrieve7\n", 0}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.text);
        // 9 is a value that no command here gives, so a 0 afterwards was written by the command
        // and not left over.
        l_.line_key = 9;
        ui_sends(k.text);
        EXPECT_EQ(l_.line_key, k.line_key);
    }

    ui_sends(std::string("123\0\n", 5));
    EXPECT_EQ(l_.input, "123"); // a dial string ends at its NUL
    ui_sends("55\n");
    // Without a NUL the newline belongs to the dial string and is stored as a blank.
    EXPECT_EQ(l_.input, "55 ");

    struct {
        const char *text;
        const char *rpid_name;
    } rpid[] = {{"RPID Ann Lee\n", "Ann Lee"}, {"RPID \n", ""},
                {"RPID Bob\n", "Bob"},         {"RPID", ""},
                {"RPID A\tB\n", ""},           {"RPID A\x1b[2J\n", ""}};
    for (const auto &r : rpid) {
        SCOPED_TRACE(r.text);
        // With "old" in place, an empty result shows that a name with a tab or an escape byte
        // clears the former one and does not just leave it.
        l_.rpid_name = "old";
        ui_sends(r.text);
        EXPECT_EQ(l_.rpid_name, r.rpid_name);
    }

    // Letters, digits, '%' and '_' pass. A blank inside, a control byte, '@' or angle brackets
    // void the whole number, not just the part behind them.
    struct {
        const char *text;
        const char *digits;
    } pnum[] = {{"PNUM 2001\n", "2001"},     {"PNUM \n", ""},       {"PNUM", ""},
                {"PNUM a%41_b\n", "a%41_b"}, {"PNUM 20 01\n", ""},  {"PNUM 20\x01\n", ""},
                {"PNUM 1@evil\n", ""},       {"PNUM <sip:x>\n", ""}};
    for (const auto &p : pnum) {
        SCOPED_TRACE(p.text);
        gs_dial_digits = "old";
        ui_sends(p.text);
        EXPECT_EQ(gs_dial_digits, p.digits);
    }
    ui_sends("mdebug\n");
    EXPECT_EQ(gi_mdebug, 1);
}

// Two foreign senders are tried: one bound to a path of its own, and one never bound, whose
// datagrams carry no sender path at all.
TEST_F(UiChannelTest, CommandsFromAnyoneButTheLinesUiAreDropped)
{
    connect();
    fd_capture log;
    std::string other_path = phone_path("/tmp/.intruder");
    int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    std::strcpy(me.sun_path, other_path.c_str());
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, l_.ui_cli_path.c_str());
    int unnamed = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int fd : {other, unnamed}) {
        ASSERT_EQ(sendto(fd, "hd\n", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
        ksock_run(&a_.sockets, 500);
    }
    EXPECT_TRUE(g_events.empty());
    EXPECT_NE(log.text().find("dropped"), std::string::npos);
    // The channel must still serve its own UI afterwards, and the single event shows that nothing
    // from before was posted late.
    ui_sends("hd\n");
    EXPECT_EQ(g_events, std::vector<int>{0});
    close(other);
    close(unnamed);
    // Closing a Unix socket leaves its file behind.
    unlink(other_path.c_str());
}

TEST_F(UiChannelTest, GreetingOfEachDialect)
{
    gi_old_ui = 0;
    connect(false);
    EXPECT_EQ(ui_->read(1000), std::optional<std::string>("RSIP"));
    // Taken off the list before it is closed: the next connect may be given the same descriptor
    // number, which would then stand there twice.
    ksock_unregister(&a_.sockets, l_.ui_fd);
    close(l_.ui_fd);

    gi_old_ui = 2;
    connect(false);
    EXPECT_EQ(ui_->read(1000),
              std::optional<std::string>("STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"));
    ksock_unregister(&a_.sockets, l_.ui_fd);
    close(l_.ui_fd);

    gi_old_ui = 1;
    connect(false);
    // Dialect 1 has no greeting, so 200 ms of silence is the expected result.
    EXPECT_EQ(ui_->read(200), std::nullopt);
    // Reports themselves end with their NUL.
    ASSERT_EQ(line_ui_cmd(&l_, "hu"), 0);
    flush();
    EXPECT_EQ(ui_->read(1000), std::optional<std::string>(std::string("hu\0", 3)));
}

TEST_F(UiChannelTest, ASlowUiLosesNoReportAndAStuckOneHoldsEachOnlyASecond)
{
    connect();
    int results[2];
    ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
    // The child inherits the UI socket and plays the slow reader, while the parent sends.
    pid_t reader = fork();
    if (reader == 0) {
        // Leaves the reports unread for 300 ms, so that the sender has to cope with a UI that is
        // not keeping up.
        usleep(300 * 1000);
        std::string got;
        while (auto r = ui_->read_report(1500))
            got += *r + "\n";
        ssize_t ignored = write(results[1], got.data(), got.size());
        (void)ignored;
        // Leaves without running destructors or exit handlers, which would act on the sockets and
        // files that the parent still uses.
        _exit(0);
    }
    // While the parent held this end open, the read loop below would never see the end of the
    // pipe.
    close(results[1]);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(line_ui_cmd(&l_, ("rg" + std::to_string(i)).c_str()), 0);
    flush();
    int status = 0;
    // Waiting before reading is fine here: the 30 lines come to 140 bytes, which a pipe holds
    // without blocking the child.
    waitpid(reader, &status, 0);
    std::string got;
    char buf[1024];
    for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    close(results[0]);
    std::string want;
    for (int i = 0; i < 30; ++i)
        want += "rg" + std::to_string(i) + "\n";
    EXPECT_EQ(got, want);

    // Nobody reads: once the UI's queue is full, each report waits a second.
    fd_capture log;
    // The child is gone, so these 13 reports meet no reader.
    for (int i = 0; i < 13; ++i)
        line_ui_cmd(&l_, "ss");
    auto start = std::chrono::steady_clock::now();
    flush();
    auto waited = std::chrono::steady_clock::now() - start;
    // One report held for a second would not reach 1.8 s, so at least two have to wait; the upper
    // bound shows that the sender gives up on each.
    EXPECT_GE(waited, std::chrono::milliseconds(1800));
    EXPECT_LT(waited, std::chrono::milliseconds(5000));
    EXPECT_NE(log.text().find("send error:"), std::string::npos);
}

TEST_F(UiChannelTest, ConsoleColoursReportsAndStopsReadingAtTheEndOfInput)
{
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(input[0], STDIN_FILENO);
    // Standard input now refers to the pipe, and the extra descriptor is not needed.
    close(input[0]);
    // An empty UI path makes line_connect_ui use the console, with standard input as the source of
    // commands.
    l_.ui_path.clear();
    std::string printed;
    // Both start with the value that fails the check, so a step that did not run cannot pass.
    bool reading = false, read_after_end = true;
    std::vector<int> events;
    std::chrono::steady_clock::duration idle_passes{};
    {
        // gtest prints on standard output too: nothing is checked in here.
        fd_capture out(STDOUT_FILENO);
        line_connect_ui(&l_, &a_.sockets);
        reading = ksock_find(&a_.sockets, STDIN_FILENO) != nullptr;
        line_ui_cmd(&l_, "idle");
        flush();
        // Two commands in one write: a single pass has to split them at the newline and post 0 and
        // 1.
        ssize_t ignored = write(input[1], "hd\nhu\n", 6);
        (void)ignored;
        ksock_run(&a_.sockets, 500);
        events = g_events;
        // Closes the last writing end, which the reader sees as end of input.
        close(input[1]);
        ksock_run(&a_.sockets, 500); // end of input
        ksock_run(&a_.sockets, 0);   // the registry drops standard input
        read_after_end = ksock_find(&a_.sockets, STDIN_FILENO) != nullptr;
        line_ui_cmd(&l_, "ss");
        auto start = std::chrono::steady_clock::now();
        // The first pass may return early because it has "ss" to send; the second should find
        // nothing to do.
        ksock_run(&a_.sockets, 300);
        ksock_run(&a_.sockets, 300);
        idle_passes = std::chrono::steady_clock::now() - start;
        // Pushes what stdio still buffers into the captured descriptor before the text is read.
        fflush(stdout);
        printed = out.text();
    }
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    EXPECT_TRUE(reading);
    EXPECT_EQ(events, (std::vector<int>{0, 1}));
    EXPECT_FALSE(read_after_end);
    // Nothing polls readable any more: the passes wait out their time.
    EXPECT_GE(idle_passes, std::chrono::milliseconds(250));
    // Each report stands between a colour sequence and its reset, with the newline inside; no
    // greeting is printed.
    EXPECT_EQ(printed, "\033[1;36midle\n\033[m\033[1;36mss\n\033[m");
}

// An ordinary file at the client path must survive and make the connection fail; a socket left
// there is replaced.
TEST_F(UiChannelTest, ClientPathIsReplacedOnlyWhenItIsASocket)
{
    {
        std::ofstream(l_.ui_cli_path) << "keep me";
    }
    fd_capture log;
    EXPECT_EQ(line_connect_ui(&l_, &a_.sockets), -1);
    EXPECT_NE(log.text().find("socket create error!"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(lstat(l_.ui_cli_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(l_.ui_cli_path.c_str());

    // An old socket of a previous run is removed and bound again.
    int old = create_ui_socket(l_.ui_path.c_str(), SOCK_DGRAM, l_.ui_cli_path.c_str());
    ASSERT_GE(old, 0);
    // The file stays after the close, as it would after a run that ended without removing it.
    close(old);
    connect();
    ui_sends("hd\n");
    EXPECT_EQ(g_events, std::vector<int>{0});
}

TEST_F(UiChannelTest, AnIpv4UiGetsItsReportsOnTheConnectedSocket)
{
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, which getsockname then reads back for ui_path.
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(peer, reinterpret_cast<sockaddr *>(&sa), &len);
    l_.ui_path = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    ASSERT_EQ(line_connect_ui(&l_, &a_.sockets), 0);
    auto receive = [&] {
        pollfd pfd{peer, POLLIN, 0};
        char buf[64];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = poll(&pfd, 1, 1000) == 1 ? recvfrom(peer, buf, sizeof buf, 0,
                                                        reinterpret_cast<sockaddr *>(&from), &fl)
                                             : -1;
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
    };
    EXPECT_EQ(receive(), "RSIP");
    ASSERT_EQ(line_ui_cmd(&l_, "idle"), 0);
    flush();
    // A report carries its NUL on this kind of socket too, unlike the greeting above.
    EXPECT_EQ(receive(), std::string("idle\0", 5));

    sockaddr_in vorda{};
    len = sizeof vorda;
    // Asks for the line's own address, since its port is not known beforehand. The command must
    // leave from peer, because a connected UDP socket takes datagrams only from the address it is
    // connected to.
    getsockname(l_.ui_fd, reinterpret_cast<sockaddr *>(&vorda), &len);
    ASSERT_EQ(sendto(peer, "hu\n", 3, 0, reinterpret_cast<sockaddr *>(&vorda), len), 3);
    ksock_run(&a_.sockets, 500);
    EXPECT_EQ(g_events, std::vector<int>{1});
    close(peer);
}
