// Report intake: lines cut from datagrams and the FIFO, who may send which
// rule, and what each report does to the record, the store, the UI state
// and the commands back.
#include "palto/runtime/sock_registry.h"
#include "palto/ui/nuv_rules.h"
#include "palto/ui/nuvinfo.h"
#include "palto/ui/palto.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Events raised by the code under test, in order, each as "name|argument". The handlers in
// recording_table append here, reset() empties it, and the tests compare the whole list, so an
// unexpected event fails as surely as a missing one.
std::vector<std::string> g_events;

int record_event(void *, const char *event, const char *argument)
{
    // A null argument is written as "(none)", so an expected "OnIdle|" means an empty string was
    // passed, not a null pointer.
    g_events.push_back(std::string(event) + "|" + (argument ? argument : "(none)"));
    return 0;
}

// Stands in for the UI state's handler table and ends with a null pair. An event without a row
// here leaves no trace in g_events.
const ui_event_handler recording_table[] = {
    {"OnIncomingCall", record_event},
    {"OnIdle", record_event},
    {"OnDisplay", record_event},
    {"OnAppDial", record_event},
    {"OnDialTone", record_event},
    {"OnHolding", record_event},
    {"OnUpdateCallInfo", record_event},
    {"OnCallRelease", record_event},
    {"OnDialOut", record_event},
    {"OnDND", record_event},
    {nullptr, nullptr},
};

int bind_dgram(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // bind fails if the name already exists, and a socket's name outlives the process that bound
    // it, so a leftover from an earlier sender is removed first.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_to(int fd, const std::string &path, const std::string &bytes)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
}

// Gathers what arrives until the descriptor stays quiet for timeout_ms. An empty result therefore
// costs one full wait when a writer still holds the FIFO open.
std::string read_all(int fd, int timeout_ms = 100)
{
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0) {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        // Once the last writer has closed, poll keeps reporting the hang-up and read returns 0.
        // Without this break the loop would spin.
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Runs the intake inside the test process. peer_sends and self_sends go through the real socket
// and the read callback, while line() skips both and hands one line to the rules with a chosen
// source. Effects are read from the record, the store, g_events and the service request FIFO.
class IntakeTest : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        reset();
        sock_path_ = phone_path("/tmp/.palto0");
        root_.make_path("/tmp/.palto0");
        sock_ = bind_dgram(sock_path_);
        ASSERT_GE(sock_, 0);
        nuvinfo_sock_init(sock_);
        std::string qorctl = root_.make_path("/tmp/qorctl");
        ASSERT_EQ(mkfifo(qorctl.c_str(), 0600), 0);
        // Non-blocking, so the open succeeds with no writer yet. The read end must exist before a
        // request is made, because a non-blocking writer finds no reader otherwise.
        qord_ = open(qorctl.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(qord_, 0);
        nuvinfo_fifo_reset();
    }
    void TearDown() override
    {
        close(sock_);
        close(qord_);
    }
    palto_struct &p() { return *palto_; }

    // A fresh record and store, as at the start.
    void reset()
    {
        g_events.clear();
        palto_ = std::make_unique<palto_struct>();
        p().client.socket = -1;
        p().client.overlay_socket = -1;
        // Incoming calls ring in "IDLE", so this is the default state and a row that needs another
        // one sets it in its before step.
        p().client.state_name = "IDLE";
        p().client.state_table = recording_table;
        // -1 means no reply target yet, which lets tests see whether a report has set one.
        p().reply_sock = -1;
        p().network_up = 1;
        p().cable_plugged = 1;
        syscfg_pairs all;
        // The settings are listed into a copy first, so that unsetting them does not disturb the
        // loop.
        syscfg_list(all);
        for (auto &kv : all)
            syscfg_unset(kv.first.c_str());
    }

    // Reports as another process sends them: bound at `from` unless empty.
    void peer_sends(const std::string &from, const std::string &bytes)
    {
        // The child gives the datagram a process ID other than the test's own, which is the one
        // self_sends sends with.
        pid_t pid = fork();
        if (pid == 0) {
            int fd = from.empty() ? socket(AF_UNIX, SOCK_DGRAM, 0) : bind_dgram(from);
            // _exit leaves the child without running the test framework's cleanup or flushing
            // output buffers copied from the parent.
            _exit(fd >= 0 && send_to(fd, sock_path_, bytes) ? 0 : 1);
        }
        int status = 0;
        // Waiting for the child means the datagram is already queued when receive() runs. It stays
        // queued after its sender has exited.
        waitpid(pid, &status, 0);
        ASSERT_EQ(status, 0);
        receive();
    }
    void self_sends(const std::string &bytes)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_TRUE(send_to(fd, sock_path_, bytes));
        close(fd);
        receive();
    }
    void receive() { nuvinfo_callback(palto_.get(), SOCK_EV_READ, sock_); }
    void line(const std::string &text, nuv_source source)
    {
        // The rules take a mutable char pointer, so they get a private copy and not the caller's
        // text.
        std::string copy = text;
        process_nuv_info_from(palto_.get(), copy.data(), source);
    }
    std::string daemon_path(int n) { return phone_path("/tmp/.palto_cli" + std::to_string(n)); }

    std::unique_ptr<palto_struct> palto_;
    std::string sock_path_;
    int sock_ = -1;
    int qord_ = -1;
};

// Report lines and what they leave behind; each starts from the fixture.
struct report_case {
    const char *line;
    nuv_source source;
    // The complete expected list, in order. Empty means that no event may be raised.
    std::vector<std::string> events;
    // Runs after reset() and before the line is processed. Null when the fresh record will do.
    std::function<void(palto_struct &)> before;
    // Looks at the record and store afterwards. Null when the events say enough.
    std::function<void(palto_struct &)> check;
};

TEST_F(IntakeTest, RulesTakeTheirLinesInOrder)
{
    const report_case cases[] = {
        // rule 1 rings and testing goes on; capitals do not ring
        {"rg1",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &) { EXPECT_EQ(stored_setting("RING_SELECT_DISABLE"), "1"); }},
        {"RG1",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &) { EXPECT_EQ(stored_setting("RING_SELECT_DISABLE"), "(unset)"); }},
        {"idle", NUV_FROM_PEER, {"OnIdle|"}, nullptr, nullptr},
        {"Idle", NUV_FROM_PEER, {"OnIdle|"}, nullptr, nullptr},
        {"IDLE", NUV_FROM_PEER, {"OnIdle|"}, nullptr, nullptr},
        {"idle2", NUV_FROM_PEER, {}, nullptr, nullptr},
        // 'D' is an app dial, which only palto itself may start
        {"DISPLAY x",
         NUV_FROM_PEER,
         {},
         [](palto_struct &p) { p.registered = 1; },
         [](palto_struct &p) { EXPECT_EQ(p.app_dial, 0); }},
        {"DISPLAY x",
         NUV_FROM_LOCAL,
         {"OnAppDial|ISPLAY x"},
         [](palto_struct &p) { p.registered = 1; },
         [](palto_struct &p) { EXPECT_EQ(p.app_dial, 1); }},
        {"display x", NUV_FROM_PEER, {"OnDisplay|x"}, nullptr, nullptr},
        {"display CONNECTING 123", NUV_FROM_PEER, {"OnDisplay|CALLING:\n123"}, nullptr, nullptr},
        {"display HOLDING", NUV_FROM_PEER, {"OnHolding|"}, nullptr, nullptr},
        // the tail of a network report is a line of its own
        {"NETDOWN PLUG",
         NUV_FROM_LOCAL,
         {"OnIdle|"},
         nullptr,
         [](palto_struct &p) {
             // The record keeps the whole line as netdown_text, tail included, even though PLUG is
             // also handled by itself.
             EXPECT_EQ(p.network_up, 0);
             EXPECT_EQ(p.cable_plugged, 1);
             EXPECT_STREQ(p.netdown_text, "NETDOWN PLUG");
         }},
        {"NETDOWN PLUG",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) { EXPECT_EQ(p.network_up, 1); }},
        // minimum lengths: the text after the keyword is empty, never past the end
        {"ci", NUV_FROM_PEER, {"OnIncomingCall|"}, nullptr, nullptr},
        {"callstate", NUV_FROM_PEER, {"OnUpdateCallInfo|"}, nullptr, nullptr},
        {"display", NUV_FROM_PEER, {"OnDisplay|"}, nullptr, nullptr},
        {"LINE1 USED",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) {
             // The caller number starts with '#' and the line digit. Nothing follows USED here, so
             // only "#1" remains.
             EXPECT_STREQ(p.caller_number, "#1");
             EXPECT_EQ(p.line_used, 1);
         }},
        {"T_OB_DTMF",
         NUV_FROM_PEER,
         {},
         [](palto_struct &p) { p.peer_oob_dtmf = 1; },
         [](palto_struct &p) { EXPECT_EQ(p.peer_oob_dtmf, 0); }},
        {"T_OB_DTMF 1",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) { EXPECT_EQ(p.peer_oob_dtmf, 1); }},
        {"dnd",
         NUV_FROM_LOCAL,
         {},
         [](palto_struct &p) { p.dnd = 1; },
         [](palto_struct &p) { EXPECT_EQ(p.dnd, 0); }},
        {"dnd on",
         NUV_FROM_LOCAL,
         {"OnDND|"},
         nullptr,
         [](palto_struct &p) { EXPECT_EQ(p.dnd, 1); }},
        // line digits outside 1-4 are ignored
        {"LINE5 USED 123",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) { EXPECT_EQ(p.line_used, 0); }},
        {"LINE0 INCOMING 555",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) { EXPECT_EQ(p.incoming_mask, 0u); }},
        {"LINE", NUV_FROM_PEER, {}, nullptr, nullptr},
        {"PEND9123",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) { EXPECT_EQ(p.line_used, 0); }},
        {"LINEX NOPEND",
         NUV_FROM_PEER,
         {},
         [](palto_struct &p) {
             p.i_hf = 2;
             setsyscfg("L3_PENDING_NUM_2", "777");
         },
         [](palto_struct &p) {
             EXPECT_EQ(p.i_hf, 0);
             EXPECT_EQ(stored_setting("L3_PENDING_NUM_2"), "");
         }},
        // an incoming call on line 2 rings in IDLE
        {"LINE2 INCOMING 555",
         NUV_FROM_PEER,
         {"OnIncomingCall|#2555,)"},
         nullptr,
         [](palto_struct &p) {
             EXPECT_EQ(p.i_hf, 2);
             EXPECT_EQ(p.incoming_mask, 1u << 2);
             EXPECT_STREQ(p.status, " 555 incoming");
             EXPECT_EQ(stored_setting("L2_PENDING_NUM"), "555");
             EXPECT_EQ(stored_setting("L2_PENDING_TYPE"), "INCOMING");
         }},
        {"LINE2 INCOMING 555",
         NUV_FROM_PEER,
         {},
         [](palto_struct &p) { p.client.state_name = "IN CALLING STATE"; },
         [](palto_struct &p) {
             // Outside IDLE the same report raises no event and leaves i_hf alone. The user gets
             // the indication tone instead.
             EXPECT_EQ(p.i_hf, 0);
             EXPECT_EQ(p.indication_tone_on, 1);
         }},
        {"LINE3 MWI4",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) {
             EXPECT_EQ(p.voice_mails[2], 4);
             EXPECT_EQ(stored_setting("L3_MSG"), "4");
             EXPECT_EQ(p.mwi, 1);
         }},
        // registration
        {"SVRD3",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) {
             EXPECT_EQ(p.registered, 1);
             EXPECT_EQ(p.line_login[1], 1);
             EXPECT_EQ(stored_setting("L2_STATUS"), "LOGIN");
             EXPECT_EQ(stored_setting("GK_REG"), "REGISTERED");
         }},
        {"RSIP3",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) {
             // A line that loses its registration goes to -1 and reads LOGOUT. 0 is a different
             // state, stored as NO CONFIG.
             EXPECT_EQ(p.line_login[1], -1);
             EXPECT_EQ(stored_setting("L2_STATUS"), "LOGOUT");
         }},
        {"RSIP",
         NUV_FROM_PEER,
         {"OnCallRelease|"},
         [](palto_struct &p) {
             // Two lines in different states, because RSIP without a digit treats them
             // differently: the one at -1 is stored as LOGOUT, the one at 1 drops to 0 and is
             // stored as NO CONFIG.
             p.registered = 1;
             p.line_login[0] = -1;
             p.line_login[1] = 1;
         },
         [](palto_struct &p) {
             EXPECT_EQ(p.registered, 0);
             EXPECT_EQ(p.line_login[1], 0);
             EXPECT_EQ(stored_setting("L1_STATUS"), "LOGOUT");
             EXPECT_EQ(stored_setting("L2_STATUS"), "NO CONFIG");
         }},
        {"SCRI PICK UP TO RECONNECT 12",
         NUV_FROM_PEER,
         {},
         [](palto_struct &p) { p.lcd_type = 5; },
         [](palto_struct &p) {
             // The text after "SCRI " is kept without padding here, whereas the shorter one in the
             // next row gains five leading blanks.
             EXPECT_EQ(p.reconnect, 1);
             EXPECT_STREQ(p.status, "PICK UP TO RECONNECT 12");
         }},
        {"SCRI 12 pending",
         NUV_FROM_PEER,
         {},
         nullptr,
         [](palto_struct &p) { EXPECT_STREQ(p.status, "     12 pending"); }},
        {"BANNER  Acme",
         NUV_FROM_LOCAL,
         {},
         nullptr,
         [](palto_struct &p) { EXPECT_STREQ(p.banner, "        Acme"); }},
        {"tonef5", NUV_FROM_PEER, {}, nullptr, nullptr},
        {"LED:ON", NUV_FROM_PEER, {}, nullptr, nullptr},
    };
    for (const report_case &c : cases) {
        // The source is part of the label because the same text appears with both sources and
        // different outcomes.
        SCOPED_TRACE(std::string(c.line) + (c.source == NUV_FROM_LOCAL ? " (local)" : " (peer)"));
        // The reset has to come before the row's own before step, or it would wipe that setup. It
        // also keeps rows independent of their order.
        reset();
        if (c.before)
            c.before(p());
        line(c.line, c.source);
        EXPECT_EQ(g_events, c.events);
        if (c.check)
            c.check(p());
    }
}

TEST(IntakeLines, TailNeverPassesTheEnd)
{
    // Skipping 3 characters of a 2-character string would step over its terminator, so tail stops
    // at the end and gives "". "ci(" has exactly 3 and gives the same.
    EXPECT_STREQ(tail("ci", 3), "");
    EXPECT_STREQ(tail("ci(", 3), "");
    EXPECT_STREQ(tail("ci(1,a)", 3), "1,a)");
    char blank[] = "  \t ";
    EXPECT_STREQ(chop(blank), "");
    // Blanks go from both ends, and a carriage return counts as one.
    char padded[] = "  idle \r";
    EXPECT_STREQ(chop(padded), "idle");
}

void collect(void *argument, char *line)
{
    // Copies the text into a string, so the vector does not depend on the splitter's buffer after
    // the call.
    static_cast<std::vector<std::string> *>(argument)->push_back(line);
}

TEST(IntakeLines, DatagramsAreCutIntoLines)
{
    const std::string over(NUV_LINE_MAX + 1, 'x');
    // The end of a datagram ends its last line, as "bz" shows. A NUL ends a line too, and what
    // follows it is discarded up to the next newline, so STOP is lost but bz is taken. A MSG line
    // runs through newlines to the NUL. A line longer than NUV_LINE_MAX is dropped whole,
    // including the "idle" at its end.
    const struct {
        std::string datagram;
        std::vector<std::string> lines;
    } cases[] = {
        {std::string("idle\0", 5), {"idle"}},
        {"idle\nbz", {"idle", "bz"}},
        {std::string("idle\0STOP vorda\nbz", 18), {"idle", "bz"}},
        {std::string("MSG 555 12 hi\nthere\0rest", 24), {"MSG 555 12 hi\nthere"}},
        {std::string(NUV_LINE_MAX, 'y'), {std::string(NUV_LINE_MAX, 'y')}},
        {over + "idle\nSTOP vorda", {"STOP vorda"}},
        {"MSG" + over, {}},
        {"\n", {""}},
        {"", {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines;
        // The size is passed separately because several rows contain NULs that belong to the
        // input.
        nuv_split_datagram(c.datagram.data(), c.datagram.size(), collect, &lines);
        EXPECT_EQ(lines, c.lines) << c.datagram.substr(0, 40);
    }
}

TEST(IntakeLines, FifoKeepsAnUnterminatedTail)
{
    nuv_splitter s;
    nuv_splitter_reset(&s);
    std::vector<std::string> lines;
    nuv_split(&s, "START vo", 8, collect, &lines);
    EXPECT_TRUE(lines.empty());
    // Completes the stored "START vo" into one line. "bz" has no newline yet, so unlike the end of
    // a datagram it is held back for the next read.
    nuv_split(&s, "rda\nbz", 6, collect, &lines);
    EXPECT_EQ(lines, std::vector<std::string>{"START vorda"});
    // an over-long line split over reads is dropped up to its newline
    std::string half(200, 'x');
    // The held "bz" and 200 bytes make 202, which still fits. The second half makes 402, over the
    // limit of 254.
    nuv_split(&s, half.data(), half.size(), collect, &lines);
    nuv_split(&s, half.data(), half.size(), collect, &lines);
    // "idle" is still the end of the over-long line and goes with it. The newline ends the
    // dropping, so "wt" is the next real line.
    nuv_split(&s, "idle\nwt\n", 8, collect, &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"START vorda", "wt"}));
}

TEST_F(IntakeTest, OverLongLineOnTheFifoIsNotCutIntoANewOne)
{
    std::string path = root_.make_path("/etc/nuvin");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int keep = -1;
    // The open also hands back a second descriptor in keep. It can write to the FIFO, and while it
    // is open the reader does not see end of file.
    int fd = nuvinfo_fifo_open(path.c_str(), &keep);
    ASSERT_GE(fd, 0);
    auto write_fifo = [&](const std::string &bytes) {
        ASSERT_EQ(write(keep, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // The callback runs after each write, so each piece arrives as a read of its own.
        palto_info_callback(palto_.get(), SOCK_EV_READ, fd);
    };
    write_fifo("idle" + std::string(NUV_LINE_MAX - 4, ' ') + "\n"); // 254: still a line
    EXPECT_EQ(g_events, std::vector<std::string>{"OnIdle|"});
    // 255 characters are one too many, and the "idle" after them must not be taken as a new line.
    // The event count stays at 1.
    write_fifo(std::string(NUV_LINE_MAX + 1, 'x') + "idle\n");
    EXPECT_EQ(g_events.size(), 1u);
    write_fifo("START vo");
    write_fifo("rda\n");
    EXPECT_EQ(read_all(qord_), "start vorda\n");
    close(fd);
    close(keep);
}

TEST_F(IntakeTest, OnlyTheFifoAndPaltoItselfInject)
{
    peer_sends(daemon_path(0), std::string("PLOGIN\0", 7));
    // The first 300 bytes are dropped as over-long, which leaves START vorda as a line of its own.
    // It keeps the peer as its source and is refused like PLOGIN before it.
    peer_sends(daemon_path(0), "x" + std::string(299, 'y') + "\nSTART vorda");
    EXPECT_EQ(read_all(qord_), "");
    // The same bytes from the test's own process are accepted and become a service request.
    self_sends(std::string("PLOGIN\0", 7));
    EXPECT_EQ(read_all(qord_), "start nuv\n");
    // what the daemon sends still works from a peer
    peer_sends(daemon_path(0), std::string("idle\0", 5));
    EXPECT_EQ(g_events, std::vector<std::string>{"OnIdle|"});
}

TEST_F(IntakeTest, OnlyTheDaemonsClientPathsMoveTheReplyTarget)
{
    peer_sends("", std::string("idle\0", 5));
    EXPECT_EQ(p().reply_sock, -1);
    // Neither a letter after the prefix nor the bare prefix counts as a client path. The three
    // events below show that such reports are still acted on and only the reply target stays
    // unset.
    peer_sends(phone_path("/tmp/.palto_clix"), std::string("idle\0", 5));
    peer_sends(phone_path("/tmp/.palto_cli"), std::string("idle\0", 5));
    EXPECT_EQ(p().reply_sock, -1);
    EXPECT_EQ(g_events.size(), 3u);

    std::string own = daemon_path(3);
    peer_sends(own, std::string("idle\0", 5));
    EXPECT_EQ(p().reply_sock, sock_);
    EXPECT_STREQ(p().reply_addr.sun_path, own.c_str());
    // the length the receive gave, not the whole address
    EXPECT_EQ(p().reply_addr_len,
              static_cast<int>(offsetof(sockaddr_un, sun_path) + own.size() + 1));

    std::string custom = phone_path("/tmp/line2.cli");
    // The setting holds the phone's own path, while the sender is bound at its place under the
    // test root, so the two match only after phone_path has been applied.
    setsyscfg("SIP_LINE2_UI_CLI", "/tmp/line2.cli");
    peer_sends(custom, std::string("idle\0", 5));
    EXPECT_STREQ(p().reply_addr.sun_path, custom.c_str());
    // A later report from an unbound sender leaves the last known target in place.
    peer_sends("", std::string("idle\0", 5));
    EXPECT_STREQ(p().reply_addr.sun_path, custom.c_str());
}

TEST_F(IntakeTest, CommandsGoBackToTheDaemon)
{
    vorda_peer daemon(0);
    ASSERT_TRUE(daemon.report("idle"));
    // Takes the queued report in, which sets the reply target. Without it the commands below would
    // have nowhere to go.
    receive();
    setsyscfg("ENDPOINT_TYPE", "SIP");
    // With do-not-disturb on, the incoming call is answered with a DND command to the daemon.
    p().dnd = 1;
    line("ci(555,bob)", NUV_FROM_PEER);
    EXPECT_EQ(daemon.read_command(), "DND");
    line("FD:hold", NUV_FROM_LOCAL);
    // Only "FD" is removed from the line; the colon is part of what is sent.
    EXPECT_EQ(daemon.read_command(), ":hold");
}

TEST_F(IntakeTest, OtherUsersAreDropped)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    // Let anyone reach the socket, so that palto's own check is what drops.
    for (std::string d = phone_path("/tmp"); d.size() > 1; d = d.substr(0, d.rfind('/'))) {
        chmod(d.c_str(), 0755);
        if (d == root_.dir())
            break;
    }
    // Comes after the loop, which has just set this directory to 0755.
    chmod(phone_path("/tmp").c_str(), 0777);
    chmod(sock_path_.c_str(), 0777);
    // The counter is compared with its earlier value, so the test does not depend on what was
    // dropped before it.
    long before = nuvinfo_dropped_senders();
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Exit code 2 tells this failure from a failed send, which gives 1.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        _exit(send_to(fd, sock_path_, std::string("idle\0", 5)) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
    receive();
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(nuvinfo_dropped_senders(), before + 1);
}

TEST_F(IntakeTest, FifoMustBeOwnersAlone)
{
    // Write permission for the group is enough for a refusal, not just for everyone, and a plain
    // file is refused even with mode 0600.
    const struct {
        const char *name;
        mode_t mode;
        bool fifo;
        bool opens;
    } cases[] = {
        {"nuvin_ok", 0600, true, true},
        {"nuvin_open", 0666, true, false},
        {"nuvin_group", 0620, true, false},
        {"nuvin_file", 0600, false, false},
    };
    for (const auto &c : cases) {
        std::string path = root_.make_path(std::string("/etc/") + c.name);
        if (c.fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
        // mkfifo and open apply the umask to their mode, and chmod does not. With a umask of 022,
        // asking mkfifo for 0666 would give 0644 and the case would not be tested.
        chmod(path.c_str(), c.mode);
        int keep = -1;
        int fd = nuvinfo_fifo_open(path.c_str(), &keep);
        EXPECT_EQ(fd >= 0, c.opens) << c.name;
        // On a refusal keep stays at -1, so the caller has nothing to close.
        EXPECT_EQ(keep >= 0, c.opens) << c.name;
        if (fd >= 0) {
            close(fd);
            close(keep);
        }
    }
    std::string link = root_.make_path("/etc/nuvin_link");
    // The target is the FIFO that opened in the first case, so the refusal can only come from the
    // link.
    ASSERT_EQ(symlink(phone_path("/etc/nuvin_ok").c_str(), link.c_str()), 0);
    int keep = -1;
    EXPECT_EQ(nuvinfo_fifo_open(link.c_str(), &keep), -1);
}

} // namespace
