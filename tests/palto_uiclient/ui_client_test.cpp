// Frames the client sends, how it opens, closes and gives up connections,
// the channel restore and the display-width query.
#include "tests/palto_uiclient/ui_server_fixture.h"

#include "platform/syscfg/syscfg.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace ui_test;

namespace {

using UiFrames = UiServer;

// A row holds one sender call and the bytes that must then reach the server. The call sits in a
// closure, so filling the table sends nothing and the frames go out row by row.
struct frame_case {
    const char *what;
    std::function<int()> send;
    // The frames are written out by hand: a type letter, the payload length as four decimal
    // digits, then the payload, so the text "abc" is T, 0003, abc. A call that sends several
    // frames has them here back to back.
    std::string expected;
};

TEST_F(UiFrames, EachSenderBuildsItsFrames)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    const char *two[] = {"ab", "c", nullptr};
    // An item list ends at a null pointer. This one starts with it, so the menu has no items and
    // its frame is M0000.
    const char *none[] = {nullptr};
    ui_client *c = &g_client;
    const std::string long_text(600, 'w');
    const frame_case cases[] = {
        {"text", [&] { return ui_client_display(c, "abc"); }, "T0003abc"},
        {"empty text", [&] { return ui_client_display(c, ""); }, "T0000"},
        {"menu", [&] { return ui_client_menu(c, two); }, "M0004ab\nc"},
        {"record menu", [&] { return ui_client_record_menu(c, two); }, "R0004ab\nc"},
        {"phonebook menu", [&] { return ui_client_pbook_menu(c, two); }, "B0004ab\nc"},
        {"empty menu", [&] { return ui_client_menu(c, none); }, "M0000"},
        {"menu at 0x1f", [&] { return ui_client_menu_canlocate(c, two, 0x1f); },
         "M0004ab\ncp00021f"},
        {"menu at 0", [&] { return ui_client_menu_canlocate(c, two, 0); }, "M0004ab\nc"},
        {"picture", [&] { return ui_client_display_bmp_photo(c, 1); }, "B00011"},
        {"picture number cut", [&] { return ui_client_display_bmp_photo(c, 123456); }, "B00041234"},
        {"ALPHA is no mode", [&] { return ui_client_input(c, "NO", "ALPHA", 0); }, "I0002NO"},
        {"DTMF, max 5", [&] { return ui_client_input(c, "NO", "DTMF", 5); },
         "I0002NOS0004DTMFL00015"},
        {"password", [&] { return ui_client_input_password(c, "PW", "ALPHABET", 0); },
         "P0002PWS0008ALPHABET"},
        {"icon on", [&] { return ui_client_show_icon_on(c, "mail"); }, "N0004mail"},
        {"icon off", [&] { return ui_client_show_icon_off(c, "mail"); }, "F0004mail"},
        {"contrast", [&] { return ui_client_set_lcd_contrast(c, "3"); }, "l00013"},
        {"width query cut", [&] { return ui_client_cal_text_len(c, long_text.c_str()); },
         "l0511" + long_text.substr(0, 511)},
        {"day time", [&] { return ui_client_set_daytime_type(c, 2); }, "r00012"},
    };
    for (const frame_case &k : cases) {
        SCOPED_TRACE(k.what);
        int rc = k.send();
        // The bytes are taken off the socket before anything is checked, so a failing row leaves
        // nothing that could be read as part of the next row's frames.
        std::string got = take(peer);
        EXPECT_EQ(got, k.expected);
        EXPECT_GT(rc, 0);
    }
}

TEST_F(UiFrames, PayloadBeyondTheFrameBufferIsNotSent)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    // The limit is 8186 payload bytes. With the five header bytes a full frame is 8191 bytes, and
    // that sum is what the sender returns.
    std::string fits(UI_PAYLOAD_SEND_MAX, 'a');
    EXPECT_EQ(ui_client_display(&g_client, fits.c_str()), UI_PAYLOAD_SEND_MAX + 5);
    EXPECT_EQ(take(peer), "T8186" + fits);
    std::string over(UI_PAYLOAD_SEND_MAX + 1, 'a');
    // One byte more is refused with 0, which a caller can tell from the -1 of a lost connection.
    EXPECT_EQ(ui_client_display(&g_client, over.c_str()), 0);
    EXPECT_EQ(take(peer, 50), "");
    EXPECT_EQ(g_client.socket >= 0, true) << "a refused frame keeps the connection";
}

TEST_F(UiFrames, MenuItemThatDoesNotFitIsLeftOutWhole)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    // 8000 bytes, a newline and 200 more make 8201, which is over the limit. "z" alone would still
    // fit, at 8002, but as the second line it would be taken for choice 2 instead of 3.
    std::string big(8000, 'x'), rest(200, 'y');
    const char *items[] = {big.c_str(), rest.c_str(), "z", nullptr};
    // The second item would pass 8186 bytes: it and what follows stay out,
    // so the choices keep their numbers.
    EXPECT_EQ(ui_client_menu(&g_client, items), 8005);
    EXPECT_EQ(take(peer), "M8000" + big);
}

// Keeps its value from one test to the next, so a test that installs note_lost sets it to zero
// first.
int g_lost_calls;
int g_lost_fd;
// The loss callback is given the number of the lost connection, because g_client.socket reads -1
// after the loss. The test compares it with the number it noted beforehand.
void note_lost(void *owner, int fd)
{
    EXPECT_EQ(owner, &g_client);
    ++g_lost_calls;
    g_lost_fd = fd;
}

TEST_F(UiFrames, ServerGoneIsGivenUpWithoutSignal)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    g_lost_calls = 0;
    g_client.on_lost = note_lost;
    int fd = g_client.socket;
    close(peer);
    peers_.clear();
    // SIGPIPE keeps its default action here: a write without MSG_NOSIGNAL ends the test.
    EXPECT_EQ(ui_client_display(&g_client, "abc"), -1);
    EXPECT_EQ(g_client.socket, -1);
    EXPECT_EQ(g_lost_calls, 1);
    EXPECT_EQ(g_lost_fd, fd);
    // The registry is searched by descriptor, owner and callback, and -1 means no entry. An entry
    // left behind would have the loop poll a closed number, which the system may hand to another
    // connection.
    EXPECT_EQ(find_registered_sock(fd, &g_client, ui_client_sock_callback), -1);
    EXPECT_EQ(ui_client_display(&g_client, "abc"), -1) << "nothing to write to any more";
    // The second failed send is no new loss: the callback runs once per connection, not once per
    // send.
    EXPECT_EQ(g_lost_calls, 1);
}

TEST_F(UiFrames, ServerThatTakesNothingForTwoSecondsIsGone)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    g_lost_calls = 0;
    g_client.on_lost = note_lost;
    std::string block(UI_PAYLOAD_SEND_MAX, 'q');
    long start = now_ms();
    int rc = 0;
    // The peer never reads, so the socket buffers fill until a write has to wait. The 1000 rounds,
    // about 8 MB of frames, end the loop should no write ever fail.
    for (int i = 0; i < 1000 && rc >= 0; ++i)
        rc = ui_client_display(&g_client, block.c_str());
    long waited = now_ms() - start;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(g_lost_calls, 1);
    EXPECT_EQ(g_client.socket, -1);
    // The measured time includes filling the buffers before the wait starts, hence the wide margin
    // above the bound and the narrow one below it.
    EXPECT_GE(waited, UI_WRITE_WAIT_MS - 100);
    EXPECT_LT(waited, UI_WRITE_WAIT_MS + 1500);
}

TEST_F(UiFrames, NoServerNothingRegistered)
{
    close(listen_);
    unlink(root_.make_path(UI_SERVER_PATH).c_str());
    listen_ = -1;
    // A failed open must not leave an entry in the registry, so the count is compared across all
    // three ways to open.
    int before = g_sock_registry.pfd_count;
    EXPECT_EQ(ui_client_open(&g_client), -1);
    EXPECT_EQ(ui_client_open2(&g_client), -1);
    EXPECT_EQ(ui_client_open3(&g_client), -1);
    EXPECT_EQ(g_client.socket, -1);
    EXPECT_EQ(g_client.overlay_socket, -1);
    EXPECT_EQ(g_sock_registry.pfd_count, before);
    EXPECT_EQ(ui_client_display(&g_client, "x"), -1);
}

TEST_F(UiFrames, ServerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    close(listen_);
    std::string path = root_.make_path(UI_SERVER_PATH);
    unlink(path.c_str());
    // Bound as root, listened on as nobody: the listener's credentials are what the client sees.
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // The child reports through this pipe that it listens. Without that, the client could connect
    // too early and fail for want of a listener, and the test would pass without the user ever
    // being compared.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        // The order matters: the system records a listener's credentials at listen(), so the user
        // has to change before it.
        if (setuid(65534) != 0 || listen(listen_, 4) != 0)
            _exit(1);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that fails and exits makes the read below return
    // 0 at once, so the test fails instead of hanging.
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    int before = g_sock_registry.pfd_count;
    // Root may connect to the socket file whoever listens on it, so the -1 has to come from the
    // client's own look at the other side's user.
    EXPECT_EQ(ui_client_open(&g_client), -1);
    EXPECT_EQ(g_client.socket, -1);
    EXPECT_EQ(g_sock_registry.pfd_count, before);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(UiFrames, ClosingForgetsTheDescriptors)
{
    int peer = open_client();
    ASSERT_EQ(ui_client_open3(&g_client), 0);
    int overlay_peer = accept_peer();
    ASSERT_GE(overlay_peer, 0);
    EXPECT_EQ(ui_client_display2(&g_client, "vol"), 8);
    EXPECT_EQ(take(overlay_peer), "T0003vol");
    EXPECT_EQ(take(peer, 20), "");
    // Closing sets both members to -1, so the numbers are noted here for the registry look-ups
    // afterwards.
    int fd = g_client.socket, ofd = g_client.overlay_socket;
    ui_client_close3(&g_client);
    EXPECT_EQ(g_client.overlay_socket, -1);
    EXPECT_EQ(find_registered_sock(ofd, &g_client, ui_client_sock_callback), -1);
    ui_client_close(&g_client);
    EXPECT_EQ(g_client.socket, -1);
    EXPECT_EQ(g_client.state_timer, nullptr);
    EXPECT_EQ(find_registered_sock(fd, &g_client, ui_client_sock_callback), -1);
    EXPECT_EQ(ui_client_display(&g_client, "x"), -1);
    EXPECT_EQ(ui_client_display2(&g_client, "x"), -1);
}

// Channel 1 saved, the overlay (channel 3) and channel 2 opened, the overlay
// closed while on channel 2, channel 1 restored: the copy's overlay was
// closed meanwhile, and its number goes to the next connection made.
TEST_F(UiFrames, RestoreKeepsTheLiveOverlay)
{
    int peer1 = open_client();
    ASSERT_EQ(ui_client_open3(&g_client), 0);
    ASSERT_GE(accept_peer(), 0);
    // A plain copy of the struct: it holds the descriptor numbers of this moment, and the
    // overlay's number goes stale once that connection is closed below.
    ui_client saved = g_client;
    ASSERT_EQ(ui_client_open2(&g_client), 0);
    ASSERT_GE(accept_peer(), 0);
    ui_client_close3(&g_client);
    ui_client_close2(&g_client);
    ui_client_restore(&g_client, &saved);
    EXPECT_EQ(g_client.socket, saved.socket);
    EXPECT_EQ(g_client.overlay_socket, -1);
    // The system gives out the lowest free numbers, so this pair takes over those just closed.
    // Bytes written to stranger[0] through a stale number would turn up at stranger[1].
    int stranger[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stranger), 0);
    EXPECT_EQ(ui_client_display2(&g_client, "vol"), -1);
    EXPECT_EQ(take(stranger[1], 30), "") << "a reused descriptor got the volume bar";
    close(stranger[0]);
    close(stranger[1]);
    EXPECT_EQ(ui_client_display(&g_client, "one"), 8);
    EXPECT_EQ(take(peer1), "T0003one");

    // With the overlay still up when channel 1 returns, it keeps drawing.
    ASSERT_EQ(ui_client_open3(&g_client), 0);
    int overlay_peer = accept_peer();
    // This copy's overlay number is still good when it is restored, so the volume bar has to reach
    // the same peer as before.
    ui_client again = g_client;
    ASSERT_EQ(ui_client_open2(&g_client), 0);
    ASSERT_GE(accept_peer(), 0);
    ui_client_close2(&g_client);
    ui_client_restore(&g_client, &again);
    EXPECT_EQ(ui_client_display2(&g_client, "bar"), 8);
    EXPECT_EQ(take(overlay_peer), "T0003bar");
}

TEST_F(UiFrames, ShowMainMenuWritesOnlyIntoAFifo)
{
    std::string fifo = root_.make_path("/etc/nuvin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A non-blocking open for reading returns without waiting for a writer. It also gives the FIFO
    // a reader, without which a non-blocking open for writing fails.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    open_client();
    ui_client_close_show_mainmenu(&g_client);
    EXPECT_EQ(g_client.socket, -1);
    char buf[32] = {};
    // 13 is the length of the word alone: no terminator or newline is sent. The zeroed buffer ends
    // the string for the comparison below.
    EXPECT_EQ(read(reader, buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "SHOW_MAINMENU");
    close(reader);

    // A regular file in its place is left as it is.
    unlink(fifo.c_str());
    int f = open(fifo.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    close(f);
    open_client();
    ui_client_close_show_mainmenu(&g_client);
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// The server answers the width query through the store, from another process.
struct width_case {
    const char *answer; // nullptr: no answer at all
    int expected;
    // The window the query has to return in, in milliseconds. The lower bound matters for the
    // unanswered row, where returning early would mean that the wait was cut short.
    long min_ms, max_ms;
};

TEST_F(UiFrames, WidthQueryWaitsForTheAnswerOrASecond)
{
    const width_case cases[] = {
        {"7", 7, 0, 600},        // answered at once
        {"123", 123, 0, 600},    // three digits
        {"1234", 6, 0, 600},     // not 1-3 digits: the byte length
        {"x1", 6, 0, 600},       //
        {nullptr, 6, 950, 1600}, // never answered
    };
    int peer = open_client();
    ASSERT_GE(peer, 0);
    for (const width_case &k : cases) {
        SCOPED_TRACE(k.answer != nullptr ? k.answer : "(none)");
        // The query blocks its caller until the answer comes, so the server's part has to run in a
        // process of its own.
        pid_t child = fork();
        if (child == 0) {
            std::string got = take(peer, 2000);
            if (k.answer != nullptr && got.rfind("l0006", 0) == 0) {
                // The pause makes the answer arrive while the query is already waiting for it, not
                // before it has begun to look.
                poll(nullptr, 0, 50);
                setsyscfg(UI_TEXT_LEN_KEY, k.answer);
            }
            _exit(0);
        }
        long start = now_ms();
        EXPECT_EQ(ui_client_query_text_len(&g_client, "abcdef"), k.expected);
        long took = now_ms() - start;
        EXPECT_GE(took, k.min_ms);
        EXPECT_LE(took, k.max_ms);
        // Each child reads from the same peer socket, so one must be gone before the next is
        // started, or it could take the next row's frame.
        waitpid(child, nullptr, 0);
    }
    // No server: no wait.
    ui_client_close(&g_client);
    long start = now_ms();
    EXPECT_EQ(ui_client_query_text_len(&g_client, "abcdef"), 6);
    EXPECT_LT(now_ms() - start, 200);
}

} // namespace
