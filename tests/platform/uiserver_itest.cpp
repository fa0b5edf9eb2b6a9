// UI-server stand-in: clients that play palto draw frames and read the keys
// that the control socket presses; what the LCD shows, which client gets the
// keys, and how bad frames are dropped.
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"
#include "tests/support/uiserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string frame(char letter, const std::string &payload)
{
    char head[6];
    std::snprintf(head, sizeof head, "%c%04zu", letter, payload.size());
    return head + payload;
}

// A connection playing palto: frames out, the server's bytes in.
class lcd_client {
  public:
    lcd_client() : fd_(test_unix_connect(phone_path_of("/tmp/kesto.0"))) {}
    ~lcd_client() { close(); }
    bool ok() const { return fd_ >= 0; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool send(const std::string &bytes) { return test_tcp_write(fd_, bytes); }
    bool draw(char letter, const std::string &payload) { return send(frame(letter, payload)); }
    // What the server sent: `want` bytes, or what came until nothing came for `ms`.
    std::string read(std::size_t want = SIZE_MAX, int ms = 1000)
    {
        std::string got;
        pollfd p{fd_, POLLIN, 0};
        char buf[4096];
        while (got.size() < want && ::poll(&p, 1, ms) > 0) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    bool closed_by_server()
    {
        read(SIZE_MAX, 1000);
        return closed_;
    }

    static std::string phone_path_of(const std::string &p) { return std::getenv("PHONE_ROOT") + p; }

  private:
    int fd_ = -1;
    bool closed_ = false;
};

// The bytes that `c` gets next are `want`.
void expect_read(lcd_client &c, const std::string &want)
{
    EXPECT_EQ(c.read(want.size()), want);
}

class UiServer : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        log_ = root_.make_path("/var/log/uiserver.log");
        std::string why;
        ASSERT_TRUE(server_.start(log_, &why)) << why;
    }
    void TearDown() override { server_.stop(); }

    // Waits until the server has `n` clients, each with its first frame seen.
    bool clients(std::size_t n)
    {
        for (int i = 0; i < 200; ++i) {
            if (uisrv::conns().size() == n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits for a frame that `from` on came in with `letter`.
    bool seen(long from, char letter, const std::string &regex = "")
    {
        return uisrv::wait_for_frame(from, "in", letter, regex, 2000);
    }

    std::string log_;
    uiserver_process server_;
};

TEST_F(UiServer, FramesDrawTheScreen)
{
    const std::string glyphs = "\xfe\xfd";
    struct {
        const char *what;
        std::string frames;
        std::vector<std::string> lines;
    } const cases[] = {
        {"text",
         frame('T', "12:00\n\nBANNER\n  1001\n" + glyphs),
         {"12:00", "", "BANNER", "  1001", uiserver_shown(glyphs)}},
        {"empty text", frame('T', ""), {}},
        {"menu",
         frame('M', "Call list\nPhonebook\nSettings"),
         {"> Call list", "  Phonebook", "  Settings"}},
        {"menu from its start item",
         frame('M', "a\nb\nc") + frame('p', "2"),
         {"  a", "  b", "> c"}},
        {"call-record menu", frame('R', "x\ny"), {"> x", "  y"}},
        {"phonebook menu", frame('B', "Ann\nBob"), {"> Ann", "  Bob"}},
        {"empty menu", frame('M', ""), {}},
        {"prompt with what was typed",
         frame('I', "PHONE NO:\n5") + frame('S', "DTMF") + frame('L', "1"),
         {"PHONE NO:", "5"}},
        {"empty prompt", frame('I', "PHONE NO:\n"), {"PHONE NO:", ""}},
        {"password", frame('P', "PASSWORD:\nab") + frame('L', "2"), {"PASSWORD:", "**"}},
        {"picture", frame('T', "") + frame('B', "1"), {"[picture]"}},
        {"picture hidden", frame('B', "1") + frame('B', "0") + frame('T', "back"), {"back"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lcd_client palto;
        ASSERT_TRUE(palto.ok());
        long from = uisrv::mark();
        ASSERT_TRUE(palto.send(c.frames + frame('N', "done")));
        ASSERT_TRUE(seen(from, 'N', "done"));
        EXPECT_EQ(uisrv::screen_lines(), c.lines);
        palto.close();
        ASSERT_TRUE(clients(0));
    }
}

TEST_F(UiServer, FramesAreAssembledFromAnyPieces)
{
    lcd_client palto;
    std::string bytes = frame('T', "first") + frame('T', "second line") + frame('N', "MUTE");
    // Byte by byte, then two frames in one write.
    long from = uisrv::mark();
    for (char b : bytes) {
        ASSERT_TRUE(palto.send(std::string(1, b)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(seen(from, 'N', "MUTE"));
    EXPECT_EQ(uisrv::screen(), "second line\n");
    ASSERT_TRUE(palto.send(frame('T', "a") + frame('T', "b")));
    EXPECT_EQ(uisrv::wait_frame(1, "^b$", 2000), 0);
    std::vector<ui_conn> c = uisrv::conns();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].icons, std::vector<std::string>{"MUTE"});
    // The longest payload a frame carries.
    ASSERT_TRUE(palto.draw('T', std::string(9999, 'x')));
    EXPECT_EQ(uisrv::wait_frame(1, "^x{9999}$", 2000), 0);
}

TEST_F(UiServer, KeysReachTheShownClientAsTheKeypadSendsThem)
{
    lcd_client palto;
    ASSERT_TRUE(palto.draw('T', "idle"));
    ASSERT_TRUE(clients(1));
    struct {
        const char *code;
        std::string bytes;
    } const keys[] = {
        {"5", frame('K', "5")},      {"*", frame('K', "*")},       {"F1", frame('K', "\x01")},
        {"F10", frame('K', "\x0a")}, {"0xC1", frame('K', "\xc1")}, {"R", frame('K', "R")},
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.code);
        ASSERT_EQ(uisrv::key(k.code), 0);
        expect_read(palto, k.bytes);
    }
    EXPECT_EQ(uisrv::key("F11"), -1);

    // In a prompt the digits are typed as well, and enter sends the text.
    ASSERT_TRUE(palto.send(frame('I', "PHONE NO:\n5") + frame('S', "DTMF") + frame('L', "1")));
    ASSERT_EQ(uisrv::wait_frame(2, "^5$", 2000), 0);
    ASSERT_EQ(uisrv::key("7"), 0);
    ASSERT_EQ(uisrv::key("C"), 0);
    ASSERT_EQ(uisrv::key("8"), 0);
    EXPECT_EQ(uisrv::screen_lines(), (std::vector<std::string>{"PHONE NO:", "58"}));
    ASSERT_EQ(uisrv::key("S"), 0);
    expect_read(palto, frame('K', "7") + frame('K', "C") + frame('K', "8") + frame('I', "58"));
    ASSERT_EQ(uisrv::input("1234"), 0);
    expect_read(palto, frame('I', "1234"));

    // In a menu up and down move the choice and enter sends it.
    ASSERT_TRUE(palto.draw('M', "one\ntwo\nthree"));
    ASSERT_EQ(uisrv::wait_frame(1, "^> one$", 2000), 0);
    ASSERT_EQ(uisrv::key("d"), 0);
    ASSERT_EQ(uisrv::key("S"), 0);
    expect_read(palto, frame('K', "d") + frame('C', "2"));
    ASSERT_EQ(uisrv::choose(3), 0);
    expect_read(palto, frame('C', "3"));
    EXPECT_EQ(uisrv::choose(4), -1);
    EXPECT_EQ(uisrv::input("x"), -1); // no prompt shown
    ASSERT_EQ(uisrv::frame('$', "U"), 0);
    ASSERT_EQ(uisrv::raw("K00"), 0);
    expect_read(palto, frame('$', "U") + "K00");
}

TEST_F(UiServer, ATextOnlyClientIsAnOverlayAndTheNewestScreenGetsTheKeys)
{
    lcd_client idle;
    ASSERT_TRUE(idle.draw('T', "idle screen"));
    ASSERT_TRUE(clients(1));

    // The volume bar: drawn over the screen, the keys stay below.
    lcd_client bar;
    ASSERT_TRUE(bar.draw('T', "RING: ###"));
    ASSERT_EQ(uisrv::wait_frame(1, "^RING: ###$", 2000), 0);
    ASSERT_EQ(uisrv::key("5"), 0);
    expect_read(idle, frame('K', "5"));
    EXPECT_EQ(bar.read(SIZE_MAX, 100), "");
    bar.close();
    ASSERT_EQ(uisrv::wait_frame(1, "^idle screen$", 2000), 0);

    // A page with a menu covers the idle screen: 'F' 'N' there, and back with 'F' 'Y'.
    lcd_client page;
    ASSERT_TRUE(page.draw('T', "title"));
    ASSERT_TRUE(clients(2));
    EXPECT_EQ(idle.read(SIZE_MAX, 100), ""); // text alone covers nothing yet
    ASSERT_TRUE(page.draw('M', "a\nb"));
    expect_read(idle, frame('F', "N"));
    ASSERT_EQ(uisrv::key("3"), 0);
    expect_read(page, frame('K', "3"));
    std::vector<ui_conn> c = uisrv::conns();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c[0].covered);
    EXPECT_TRUE(c[1].input);

    // An overlay above the page; then the page goes and the idle screen returns.
    lcd_client bar2;
    ASSERT_TRUE(bar2.draw('T', "SPEAKER: ##"));
    ASSERT_EQ(uisrv::wait_frame(1, "^SPEAKER", 2000), 0);
    page.close();
    expect_read(idle, frame('F', "Y"));
    EXPECT_EQ(bar2.read(SIZE_MAX, 100), "");
    EXPECT_EQ(uisrv::screen_lines(), std::vector<std::string>{"SPEAKER: ##"});
    ASSERT_EQ(uisrv::key("9"), 0);
    expect_read(idle, frame('K', "9"));
}

TEST_F(UiServer, BadFramesAreLoggedAndDropped)
{
    // Frames no client sends, and malformed payloads: dropped, the client stays.
    lcd_client palto;
    ASSERT_TRUE(palto.draw('T', "kept"));
    long from = uisrv::mark();
    ASSERT_TRUE(palto.send(frame('Z', "x") + frame('K', "5") + frame('S', "DTMF") +
                           frame('p', "1") + frame('I', "N:") + frame('S', "BINARY") +
                           frame('L', "-1") + frame('N', "") + frame('T', "still here")));
    ASSERT_EQ(uisrv::wait_frame(1, "^still here$", 2000), 0);
    int bad = 0;
    for (const ui_frame &f : uisrv::frames(from))
        bad += f.dir == "bad";
    EXPECT_EQ(bad, 7);

    // A length that is not four digits: the stream is out of step, the client goes.
    for (const char *head : {"T-001", "T00a1", "T 123"}) {
        SCOPED_TRACE(head);
        lcd_client broken;
        ASSERT_TRUE(broken.send(std::string(head) + "abc"));
        EXPECT_TRUE(broken.closed_by_server());
    }
    EXPECT_TRUE(server_.running());
    EXPECT_EQ(uisrv::screen(), "still here\n");
    std::string log = read_file(log_);
    EXPECT_NE(log.find("length is not four digits"), std::string::npos);
    EXPECT_NE(log.find("no frame that a client sends"), std::string::npos);
}

TEST_F(UiServer, AWidthQueryIsAnsweredInTheStoreBeforeTheNextFrame)
{
    lcd_client palto;
    struct {
        const char *width; // "auto": counted
        std::string text;
        const char *txt_len;
    } const cases[] = {
        {"auto", "abc", "3"}, {"auto", "caf\xc3\xa9 \xfe\xfd", "7"}, // code points; icons one each
        {"auto", "", "0"},    {"9", "whatever it is", "9"},          {"abc", "x", "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(uisrv::width(c.width), 0);
        ASSERT_EQ(setsyscfg("TXT_LEN", "-"), 0);
        long from = uisrv::mark();
        // The text frame right behind is read only after the answer is in.
        ASSERT_TRUE(palto.send(frame('l', c.text) + frame('T', c.text)));
        ASSERT_TRUE(seen(from, 'T'));
        const char *got = getsyscfg("TXT_LEN");
        EXPECT_STREQ(got == nullptr ? "(none)" : got, c.txt_len);
    }
}

TEST_F(UiServer, DropEndsTheClientsAndTheServerTakesThemAgain)
{
    lcd_client one, two;
    ASSERT_TRUE(one.draw('T', "1"));
    ASSERT_TRUE(two.draw('M', "2"));
    ASSERT_TRUE(clients(2));
    int second = uisrv::conns()[1].id;
    ASSERT_EQ(uisrv::drop(second), 0);
    EXPECT_TRUE(two.closed_by_server());
    expect_read(one, frame('F', "N") + frame('F', "Y"));
    ASSERT_EQ(uisrv::drop(), 0);
    EXPECT_TRUE(one.closed_by_server());
    ASSERT_TRUE(clients(0));
    lcd_client again;
    ASSERT_TRUE(again.draw('T', "redrawn"));
    EXPECT_EQ(uisrv::wait_frame(0, "redrawn", 2000), 0);
}

TEST_F(UiServer, SocketsAreTheOwnersAndTheCommandLineDrivesIt)
{
    for (const char *p : {"/tmp/kesto.0", "/tmp/uiserver.ctl"}) {
        struct stat st {};
        ASSERT_EQ(::stat((root_.dir() + p).c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    lcd_client palto;
    ASSERT_TRUE(palto.draw('T', "line one\nline two"));
    ASSERT_EQ(uisrv::wait_frame(2, "two", 2000), 0);
    std::string cmd = uiserver_program() + " ctl screen 2>&1";
    FILE *out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(::pclose(out), 0);
    EXPECT_EQ(std::string(buf, n), "line one\nline two\n");
    EXPECT_EQ(std::system((uiserver_program() + " ctl no-such-command 2>/dev/null").c_str()) == 0,
              false);
    std::string got;
    EXPECT_EQ(uisrv::wait_frame(1, "never", 200, &got), -1);
    EXPECT_EQ(got, "line one");
}

TEST_F(UiServer, TheHookKeyWritesIntoTheHookDeviceOnly)
{
    std::string fifo = root_.make_path("/dev/hookflash");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ASSERT_EQ(uisrv::hook(true), 0);
    ASSERT_EQ(uisrv::hook(false), 0);
    char got[4] = {};
    EXPECT_EQ(::read(rd, got, sizeof got), 2);
    EXPECT_EQ(std::string(got, 2), "RQ");
    ::close(rd);
    // Nobody reads it: refused, not blocked.
    EXPECT_EQ(uisrv::hook(true), -1);
    // A file in its place is left as it is.
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    {
        FILE *f = std::fopen(fifo.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_EQ(uisrv::hook(true), -1);
    EXPECT_EQ(read_file(fifo), "");
}

} // namespace
