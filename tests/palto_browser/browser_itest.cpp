// The browser in the test process against lighttpd and the UI-server
// stand-in: pages on the screen, keys, forms, history, hooks, the origin rule
// of write and send, and pages that would hold the phone in a loop.
#include "palto/browser/browser.h"
#include "palto/browser/browser_ext.h"
#include "palto/browser/bstack.h"
#include "palto/browser/page.h"
#include "palto/runtime/app.h"

#include "tests/support/capture.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string src_www = std::string(PHONE_SOURCE_DIR) + "/tests/palto_browser/www";

// Taken from the steady clock, so setting the system time during a run neither stretches nor cuts
// a deadline.
long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// palto's loop in the test process until `done` or `ms` passed.
bool run_until(const std::function<bool()> &done, int ms = 3000)
{
    long end = now_ms() + ms;
    // The condition is tested before the deadline: one that already holds succeeds even with `ms`
    // 0, and one that comes true in the last turn still counts.
    while (!done()) {
        if (now_ms() >= end)
            return false;
        // The poll watches no descriptor and is only a sleep of at most 5 ms, so `done` is asked
        // again soon. A `next` of 3 sleeps 3 ms; 40 or a negative value sleeps 5.
        int next = _app_schedule();
        poll(nullptr, 0, next < 0 || next > 5 ? 5 : next);
    }
    return true;
}

// One lighttpd process on a port of its own. Two can run side by side, which the origin test uses
// to serve the same files as the browser's own server and as a foreign one.
class lighttpd_server {
  public:
    // Serves `docroot` on a free port; false with the reason.
    bool start(const std::string &docroot, const std::string &state, std::string *why)
    {
        auto program = find_program("lighttpd");
        if (!program) {
            *why = "no lighttpd";
            return false;
        }
        // The settings are handed over in the test process's environment, so they must be set
        // before the start. A second server overwrites them here, but a process that already runs
        // keeps its own copy.
        port_ = free_port(SOCK_STREAM);
        ::setenv("TEST_PORT", std::to_string(port_).c_str(), 1);
        ::setenv("TEST_WWW", docroot.c_str(), 1);
        ::setenv("TEST_STATE", state.c_str(), 1);
        // -D keeps lighttpd in the foreground, so the process started here is the server itself
        // and not a parent that exits at once.
        if (!proc_.start({*program, "-D", "-f", src_www + "/browser.conf"}, state + "/lighttpd.out",
                         why))
            return false;
        // A started process does not listen yet. Without this wait the first page request could be
        // refused.
        if (!wait_for_tcp("127.0.0.1", port_, 5000)) {
            *why = "lighttpd did not listen";
            return false;
        }
        return true;
    }
    int port() const { return port_; }

  private:
    // 0 until start() has picked a port.
    int port_ = 0;
    peer_process proc_;
};

class BrowserPages : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM(lighttpd, "lighttpd");
        std::string why;
        std::string ui_log = root_.make_path("/var/log/uiserver.log");
        ASSERT_TRUE(ui_.start(ui_log, &why)) << why << "\n" << read_file(ui_log);
        // The docroot lies in the temporary root. The fixed pages and handlers are linked in from
        // the source tree, while gen/ is a real directory, so generated pages never land among the
        // sources.
        docroot_ = root_.dir() + "/www";
        ::mkdir(docroot_.c_str(), 0755);
        ::mkdir((docroot_ + "/gen").c_str(), 0755);
        ASSERT_EQ(::symlink((src_www + "/pages").c_str(), (docroot_ + "/pages").c_str()), 0);
        ASSERT_EQ(::symlink((src_www + "/cgi").c_str(), (docroot_ + "/cgi").c_str()), 0);
        ASSERT_TRUE(www_.start(docroot_, root_.dir(), &why)) << why;
        // The host and port given here are what makes this lighttpd the browser's own server. The
        // origin test depends on it: the same page from another port counts as foreign.
        b_ = browser_create("127.0.0.1", www_.port(), nullptr);
        ASSERT_NE(b_, nullptr);
        // With the filter an exit page leads to the EXIT state. Without it the page would end the
        // whole test process, as the last test shows in a child.
        browser_filter_exit(b_);
    }
    void TearDown() override
    {
        // The browser goes first, while the UI server it draws on still runs.
        browser_free(b_);
        ui_.stop();
    }

    int show(const std::string &path) { return browser_show(b_, path.c_str()); }
    // A page of the test's own under /gen/.
    std::string gen(const std::string &name, const std::string &body)
    {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path can be requested. A name used again replaces the earlier page.
        std::ofstream(docroot_ + "/gen/" + name) << "<?xml version=\"1.0\"?>\n" << body;
        return "/gen/" + name;
    }
    // Waits, running the loop, for a frame from the browser after `from`.
    bool drawn(long from, char letter, const std::string &regex, int ms = 3000,
               ui_frame *got = nullptr)
    {
        // Each look at the frame log waits only 1 ms, because the browser stands still meanwhile.
        // The longer waiting is done by run_until, which gives the loop its turns.
        return run_until([&] { return uisrv::wait_for_frame(from, "in", letter, regex, 1, got); },
                         ms);
    }
    bool in_state(const std::string &name, int ms = 3000)
    {
        return run_until(
            [&] { return b_->client.state_name != nullptr && name == b_->client.state_name; }, ms);
    }
    // A null name must not reach std::string, so it is given as "(none)", which also reads well in
    // a failed comparison.
    std::string state() const { return b_->client.state_name ? b_->client.state_name : "(none)"; }
    void press(const std::string &key) { ASSERT_EQ(uisrv::key(key), 0); }

    uiserver_process ui_;
    lighttpd_server www_;
    std::string docroot_;
    browser *b_ = nullptr;
};

std::string menu_of(int n, const std::string &title)
{
    // Items are numbered from 1 and carry no href, so the page tests the number of items and
    // nothing else.
    std::string s = "<menu title=\"" + title + "\" action=\"/gen/x.xml\">\n";
    for (int i = 1; i <= n; ++i)
        s += "  <item>item " + std::to_string(i) + "</item>\n";
    return s + "</menu>\n";
}

TEST_F(BrowserPages, AMenuOfAHundredItemsIsShownAndTheHundredAndFirstFailsThePage)
{
    long m = uisrv::mark();
    ASSERT_EQ(show(gen("m100.xml", menu_of(100, "Hundred"))), 0);
    ui_frame f;
    ASSERT_TRUE(drawn(m, 'M', "^item 1\nitem 2\n", 3000, &f));
    // Newlines stand between the items and not after the last: 100 items make 99. This shows that
    // the hundredth item arrived too.
    EXPECT_EQ(std::count(f.payload.begin(), f.payload.end(), '\n'), 99);
    EXPECT_EQ(state(), "Hundred");

    // Capturing starts after the good page, so the message found below can only come from the page
    // with 101 items.
    fd_capture err;
    m = uisrv::mark();
    // The call gives 0 although the page fails: the failure of a page's content shows on the
    // screen, in the state and in the log, not in this result.
    ASSERT_EQ(show(gen("m101.xml", menu_of(101, "Over"))), 0);
    EXPECT_TRUE(drawn(m, 'T', "^File.xml Error$"));
    EXPECT_EQ(state(), "IN ERROR STATE");
    EXPECT_NE(err.text().find("Too many items\n"), std::string::npos);
}

TEST_F(BrowserPages, EditAndDisplayPagesPastTheirLimitsFailAsTheMenuDoes)
{
    // Fifty inputs, f0 to f49, and 101 text lines are each too many for their kind of page.
    std::string edit = "<edit title=\"E\" action=\"/gen/x.xml\">\n";
    for (int i = 0; i < 50; ++i)
        edit += "  <input id=\"f" + std::to_string(i) + "\">v</input>\n";
    edit += "</edit>\n";
    std::string display = "<display title=\"D\" action=\"/gen/x.xml\">\n";
    for (int i = 0; i < 101; ++i)
        display += "  <text>line</text>\n";
    display += "</display>\n";
    // Both pages are built before the loop and differ only in kind, so the same two checks hold
    // for each.
    for (const auto &[name, body] : {std::pair{"e50.xml", edit}, std::pair{"d101.xml", display}}) {
        SCOPED_TRACE(name);
        long m = uisrv::mark();
        ASSERT_EQ(show(gen(name, body)), 0);
        EXPECT_TRUE(drawn(m, 'T', "^File.xml Error$"));
        EXPECT_EQ(state(), "IN ERROR STATE");
    }
}

TEST_F(BrowserPages, ATimeOutOfZeroRedirectsToTheAction)
{
    long m = uisrv::mark();
    ASSERT_EQ(show("/pages/nav/redirect.xml"), 0);
    // Waiting for a menu frame passes over anything drawn before the redirect. "Two" is the title
    // of the menu holding Back and Echo, so the state confirms which page was reached.
    EXPECT_TRUE(drawn(m, 'M', "^Back\nEcho$"));
    EXPECT_EQ(state(), "Two");
}

// Text references and escapes, as they reach the screen.
TEST_F(BrowserPages, PageTextTakesVariablesFromTheQueryAndFromSet)
{
    struct row {
        const char *path;
        const char *shown;
    } rows[] = {
        {"/pages/nav/vars.xml?line=2", "^Line 2 none  empty  open @\\(x two\nlines$"},
        {"/pages/nav/set.xml", "^Color red$"},
        {"/pages/nav/lines.xml", "^first line\r\nsecond line\r\n$"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        long m = uisrv::mark();
        ASSERT_EQ(show(r.path), 0);
        EXPECT_TRUE(drawn(m, 'T', r.shown));
    }
    // "set" keeps its variable for the next requests.
    EXPECT_STREQ(b_->variables, "color=red");
}

TEST_F(BrowserPages, MenuKeysChooseItemsAndStepBack)
{
    long m = uisrv::mark();
    ASSERT_EQ(show("/pages/nav/menu.xml"), 0);
    ASSERT_TRUE(drawn(m, 'M', "^Two items\n"));

    // A menu holding a display element steps back to the menu it came from.
    m = uisrv::mark();
    // The expected screen is the same as the one before, so only the new mark proves that it was
    // drawn again.
    press("2");
    EXPECT_TRUE(drawn(m, 'M', "^Two items\n"));
    EXPECT_EQ(state(), "Main");

    m = uisrv::mark();
    // choose() counts items from 1.
    ASSERT_EQ(uisrv::choose(1), 0);
    ASSERT_TRUE(drawn(m, 'M', "^Back\nEcho$"));
    // Digit 3 of two items does nothing.
    m = uisrv::mark();
    press("3");
    // That nothing happens cannot be waited for. The condition is never true, so the loop runs its
    // full 200 ms and a wrong reaction has time to reach the frame log.
    run_until([] { return false; }, 200);
    EXPECT_FALSE(uisrv::wait_for_frame(m, "in", 'M', ".", 1));
    EXPECT_EQ(state(), "Two");
    // Digit 2 sets the item's variable (named by the page id) and requests its href.
    m = uisrv::mark();
    press("2");
    // The handler echoes query and body: the variable arrives as pick=b in the query, and a GET
    // has no body.
    EXPECT_TRUE(drawn(m, 'T', "^GET q=pick=b b=$"));

    // "%back" parses the saved text of the page: no request, even with the file gone.
    std::string top = gen("top.xml", "<menu title=\"Top\" action=\"/gen/top.xml\">\n"
                                     "  <item href=\"/gen/sub.xml\">Go</item>\n"
                                     "</menu>\n");
    gen("sub.xml", "<menu title=\"Sub\" action=\"/gen/top.xml\">\n"
                   "  <item href=\"%back\">Back</item>\n"
                   "</menu>\n");
    m = uisrv::mark();
    ASSERT_EQ(show(top), 0);
    ASSERT_TRUE(drawn(m, 'M', "^Go$"));
    m = uisrv::mark();
    press("1");
    ASSERT_TRUE(drawn(m, 'M', "^Back$"));
    ASSERT_EQ(::unlink((docroot_ + "/gen/top.xml").c_str()), 0);
    m = uisrv::mark();
    press("1");
    EXPECT_TRUE(drawn(m, 'M', "^Go$"));
    EXPECT_EQ(state(), "Top");
}

TEST_F(BrowserPages, AnEditPageWithTwoFieldsPromptsForEachAndPostsBoth)
{
    // Capturing begins before the page is loaded, so the password check at the end covers the log
    // of the whole dialogue.
    fd_capture err;
    long m = uisrv::mark();
    ASSERT_EQ(show("/pages/nav/form.xml"), 0);
    // The input field first, in its own character set, with its text's length.
    ASSERT_TRUE(drawn(m, 'I', "^User:\nbob$"));
    // These two waits do not run the browser's loop, so the frames must already be on their way
    // when the prompt is seen. The length is 3 for "bob".
    EXPECT_TRUE(uisrv::wait_for_frame(m, "in", 'S', "^DTMF$", 1000));
    EXPECT_TRUE(uisrv::wait_for_frame(m, "in", 'L', "^3$", 1000));
    EXPECT_EQ(state(), "Login");

    // The enter key clears the first field and moves on: the password prompt.
    m = uisrv::mark();
    // The bare key frame is sent instead of press("S"), which would also send the prompt's text as
    // input. The first field is therefore left empty, and the form is posted with user= and no
    // value.
    ASSERT_EQ(uisrv::frame('K', "S"), 0);
    ASSERT_TRUE(drawn(m, 'P', "^Pin:\n$"));
    EXPECT_TRUE(uisrv::wait_for_frame(m, "in", 'S', "^ALPHABET$", 1000));
    // The state takes the prompt as its name, with the newline that belongs to it.
    EXPECT_EQ(state(), "Pin:\n");

    m = uisrv::mark();
    ASSERT_EQ(uisrv::input("s3cr3t"), 0);
    EXPECT_TRUE(drawn(m, 'T', "^POST q= b=user=&pin=s3cr3t$"));
    // The typed password is in no log line.
    EXPECT_EQ(err.text().find("s3cr3t"), std::string::npos) << err.text();
}

TEST_F(BrowserPages, EscapeOnTheSecondFieldGoesBackToTheFirst)
{
    long m = uisrv::mark();
    ASSERT_EQ(show("/pages/nav/form.xml"), 0);
    ASSERT_TRUE(drawn(m, 'I', "^User:\nbob$"));
    // The stand-in's enter on a prompt sends the prompt's text as the input.
    press("S");
    ASSERT_TRUE(drawn(m, 'P', "^Pin:\n$"));
    m = uisrv::mark();
    // Escape on the second prompt must not post the form or leave the page: the first prompt is
    // drawn again with its text.
    press("B");
    EXPECT_TRUE(drawn(m, 'I', "^User:\nbob$"));
}

TEST_F(BrowserPages, AnExitWithTimeOutShowsItsTextInTheExitState)
{
    long m = uisrv::mark();
    ASSERT_EQ(show("/pages/nav/exit.xml"), 0);
    EXPECT_TRUE(drawn(m, 'T', "^Good bye$"));
    EXPECT_EQ(state(), "EXIT");
    // The page's exit code is kept in the browser, since the filter stops it from ending the
    // process.
    EXPECT_EQ(b_->exit_code, 3);
    // Escape there ends the browser: the phone's only closes it.
    press("B");
    EXPECT_TRUE(run_until([&] { return b_->open == 0; }));
}

TEST_F(BrowserPages, TheErrorScreenLeadsToTheDefaultPage)
{
    long m = uisrv::mark();
    // A good page comes first, so that the history has an entry to which the error screen can lead
    // back.
    ASSERT_EQ(show("/pages/nav/menu.xml"), 0);
    ASSERT_TRUE(drawn(m, 'M', "^Two items\n"));
    m = uisrv::mark();
    ASSERT_EQ(browser_get_page(b_, "/pages/nav/no_such.xml", 1), 0);
    // Any text will do here; that it is the error screen is told by the state.
    ASSERT_TRUE(drawn(m, 'T', "."));
    EXPECT_EQ(state(), "IN ERROR STATE");
    // Any key: the first page of the history again.
    m = uisrv::mark();
    press("5");
    EXPECT_TRUE(drawn(m, 'M', "^Two items\n"));
    EXPECT_EQ(state(), "Main");
}

TEST_F(BrowserPages, TheSeventeenthModuleIsRefused)
{
    // The init function is a lambda turned into a plain function pointer, so it can capture
    // nothing and must count in a static.
    static int inits;
    // The comma expression counts the call and then returns 0 for success. The null pair ends the
    // method table.
    static const browser_ext_method methods[] = {
        {"init", [](browser *, mxml_node_t *) { return ++inits, 0; }}, {nullptr, nullptr}};
    static browser_ext_module modules[16];
    // Statics keep their values when the test is repeated in one process, so the count starts over
    // here.
    inits = 0;
    fd_capture err;
    for (int i = 0; i < 15; ++i) {
        modules[i] = {"m", methods};
        ASSERT_EQ(browser_register_ext(b_, &modules[i]), 0) << i;
    }
    // Fifteen modules of the test's own fit into a new browser and the next is refused. The count
    // staying at 15 shows that a refused module is not initialised.
    modules[15] = {"m", methods};
    EXPECT_EQ(browser_register_ext(b_, &modules[15]), -1);
    EXPECT_EQ(inits, 15);
    EXPECT_NE(err.text().find("Too Many Modules\n"), std::string::npos);
    // Only the fifteen accepted modules are taken out again, and before TearDown frees the browser
    // they are registered with.
    for (int i = 0; i < 15; ++i)
        browser_unregister_ext(&modules[i]);
}

TEST_F(BrowserPages, PageHooks)
{
    // The ninth hooked exec fails; eight are kept.
    fd_capture err;
    long m = uisrv::mark();
    ASSERT_EQ(show("/pages/nav/hooks_nine.xml"), 0);
    ASSERT_TRUE(drawn(m, 'M', "^One$"));
    int hooks = 0;
    // The bound is tested before the slot, so a full table is not read past its end.
    while (hooks < BROWSER_HOOKS && b_->hooks[hooks] != nullptr)
        ++hooks;
    EXPECT_EQ(hooks, 8);
    EXPECT_NE(err.text().find("Too Many Exec Node with Event\n"), std::string::npos);

    // Two hooks of one event: only the first runs, then the event's own handling.
    m = uisrv::mark();
    ASSERT_EQ(show("/pages/nav/hooks_two.xml"), 0);
    ASSERT_TRUE(drawn(m, 'M', "^Go$"));
    m = uisrv::mark();
    ASSERT_EQ(uisrv::choose(1), 0);
    EXPECT_TRUE(drawn(m, 'T', "^hook a$"));

    // "exec" without an event runs the page's action elements at once.
    b_->variables[0] = '\0';
    m = uisrv::mark();
    // The same text was drawn a moment ago by the hook, so the fresh mark is what makes this frame
    // count.
    ASSERT_EQ(show("/pages/nav/exec_now.xml"), 0);
    EXPECT_TRUE(drawn(m, 'T', "^hook a$"));
}

TEST_F(BrowserPages, AHookThatClosesTheBrowserEndsItsEvent)
{
    long m = uisrv::mark();
    ASSERT_EQ(show("/pages/nav/hook_close.xml"), 0);
    ASSERT_TRUE(drawn(m, 'M', "^Go$"));
    m = uisrv::mark();
    ASSERT_EQ(uisrv::choose(1), 0);
    EXPECT_TRUE(run_until([&] { return b_->open == 0; }));
    // The item's page was not requested.
    run_until([] { return false; }, 200);
    // The pattern is not anchored, so any text frame with "hook" in it after the choice would fail
    // the test.
    EXPECT_FALSE(uisrv::wait_for_frame(m, "in", 'T', "hook", 1));
    // The browser opens again.
    m = uisrv::mark();
    ASSERT_EQ(show("/pages/nav/menu.xml"), 0);
    EXPECT_TRUE(drawn(m, 'M', "^Two items\n"));
}

// Pages that would hold the phone: each ends in the error screen, and the
// next page loads.
TEST_F(BrowserPages, HostilePagesEndInTheErrorScreen)
{
    const char *rows[] = {"/gen/m5000.xml", "/pages/nav/ping_a.xml", "/pages/nav/self_exec.xml"};
    // The big menu must exist before the loop requests it; the other two pages are fixed files.
    gen("m5000.xml", menu_of(5000, "Many"));
    for (const char *path : rows) {
        SCOPED_TRACE(path);
        long start = now_ms();
        long m = uisrv::mark();
        ASSERT_EQ(show(path), 0);
        EXPECT_TRUE(drawn(m, 'T', "(File.xml Error| error)$"));
        // drawn() looks at its limit only between turns of the loop. This clock starts before
        // show(), so it also catches a call that blocks inside the browser.
        EXPECT_LT(now_ms() - start, 5000);
        m = uisrv::mark();
        ASSERT_EQ(show("/pages/nav/menu.xml"), 0);
        EXPECT_TRUE(drawn(m, 'M', "^Two items\n"));
    }
}

// A bound Unix datagram socket that receives what a page's "send" element delivers.
class datagram_sink {
  public:
    explicit datagram_sink(const std::string &path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    ~datagram_sink()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Returns one datagram, or an empty string when none comes within `ms`. Tests of a refused
    // send pay the full wait, 100 ms by default.
    std::string take(int ms = 100)
    {
        pollfd p{fd_, POLLIN, 0};
        char buf[256];
        if (::poll(&p, 1, ms) <= 0)
            return "";
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }

  private:
    // Kept for the destructor, since closing the socket does not remove its file.
    std::string path_;
    int fd_ = -1;
};

// Reads what a FIFO got, without blocking.
std::string drain(int fd)
{
    // The descriptor is opened non-blocking, so an empty FIFO gives 0 or an error at once, and
    // both become an empty string.
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST_F(BrowserPages, WriteAndSendRunOnlyFromTheBrowsersOwnServer)
{
    std::string fifo = root_.make_path("/tmp/page.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading before the page is shown, because a non-blocking open for writing fails
    // while a FIFO has no reader. O_NONBLOCK also lets this open return without waiting for a
    // writer.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Pages name /tmp/page.sock, while the socket lies under the test's phone root: the browser
    // resolves page paths inside that root.
    datagram_sink sink(root_.make_path("/tmp/page.sock"));
    std::string page =
        gen("sw.xml", "<send path=\"UDP:/tmp/page.sock\">sent</send>\n"
                      "<write path=\"/tmp/page.fifo\">written</write>\n"
                      "<display title=\"SW\" action=\"/gen/sw.xml\">done</display>\n");

    long m = uisrv::mark();
    ASSERT_EQ(show(page), 0);
    // "done" belongs to the last element, after send and write, so once it is drawn both have had
    // their turn and drain() need not wait.
    ASSERT_TRUE(drawn(m, 'T', "^done$"));
    EXPECT_EQ(sink.take(), "sent");
    EXPECT_EQ(drain(reader), "written");

    // The same page from another server: shown, but nothing sent or written.
    lighttpd_server other;
    std::string why;
    std::string other_state = root_.dir() + "/other";
    ::mkdir(other_state.c_str(), 0755);
    // The docroot is the same and only the port differs, so the origin alone decides the different
    // outcome.
    ASSERT_TRUE(other.start(docroot_, other_state, &why)) << why;
    m = uisrv::mark();
    ASSERT_EQ(show("127.0.0.1:" + std::to_string(other.port()) + page), 0);
    ASSERT_TRUE(drawn(m, 'T', "^done$"));
    EXPECT_EQ(sink.take(), "");
    EXPECT_EQ(drain(reader), "");

    // Nor may a foreign page run the own page through "exec", at once or as a hook.
    std::string own = "127.0.0.1:" + std::to_string(www_.port()) + page;
    // `now` runs the own page as soon as it is loaded. `hook` ties it to the menu choice, and its
    // item leads to `now` on the foreign server.
    std::string foreign = "127.0.0.1:" + std::to_string(other.port());
    std::string exec_own = "<exec page=\"" + own + "\"/>\n";
    std::string hooked_own = "<exec event=\"OnMenuChoice\" page=\"" + own + "\"/>\n";
    std::string now = gen("fx.xml", exec_own + "<display title=\"FX\" action=\"/gen/fx.xml\">"
                                               "foreign</display>\n");
    std::string hook =
        gen("fh.xml", "<menu title=\"FH\" action=\"/gen/fh.xml\">\n" + hooked_own +
                          "<item href=\"" + foreign + now + "\">Go</item>\n</menu>\n");
    fd_capture err;
    m = uisrv::mark();
    ASSERT_EQ(show(foreign + now), 0);
    ASSERT_TRUE(drawn(m, 'T', "^foreign$"));
    m = uisrv::mark();
    ASSERT_EQ(show(foreign + hook), 0);
    ASSERT_TRUE(drawn(m, 'M', "^Go$"));
    // The hook is refused when the page is loaded, not when the event comes: its slot stays empty.
    EXPECT_EQ(b_->hooks[0], nullptr);
    m = uisrv::mark();
    ASSERT_EQ(uisrv::choose(1), 0);
    ASSERT_TRUE(drawn(m, 'T', "^foreign$"));
    EXPECT_EQ(sink.take(), "");
    EXPECT_EQ(drain(reader), "");
    // One refusal for `now` shown directly, one for the hook in `hook`, and one for `now` reached
    // again through the item Go.
    EXPECT_EQ(count_matches(err.text(), "exec of a foreign page refused"), 3) << err.text();
    ::close(reader);
}

TEST_F(BrowserPages, WriteRefusesLinksFifosWithoutReaderAndMissingFiles)
{
    std::string target = root_.make_path("/tmp/target");
    // The link points at an existing empty file, so a write that followed it would leave "x" there
    // to be found below.
    std::ofstream(target) << "";
    ASSERT_EQ(::symlink(target.c_str(), root_.make_path("/tmp/link").c_str()), 0);
    ASSERT_EQ(::mkfifo(root_.make_path("/tmp/lonely.fifo").c_str(), 0600), 0);
    for (const char *path : {"/tmp/link", "/tmp/lonely.fifo", "/tmp/missing"}) {
        SCOPED_TRACE(path);
        std::string page = gen("w.xml", std::string("<write path=\"") + path +
                                            "\">x</write>\n<display title=\"W\" "
                                            "action=\"/gen/w.xml\">w</display>\n");
        long start = now_ms();
        long m = uisrv::mark();
        ASSERT_EQ(show(page), 0);
        EXPECT_TRUE(drawn(m, 'T', "^w$"));
        // Opening a FIFO for writing normally blocks until a reader comes. The limit shows that
        // the lonely one does not hold the browser.
        EXPECT_LT(now_ms() - start, 2000);
    }
    EXPECT_EQ(read_file(target), "");
    struct stat st;
    // A write to a missing path must not create the file.
    EXPECT_NE(::stat(root_.make_path("/tmp/missing").c_str(), &st), 0);
}

TEST_F(BrowserPages, OverLongActionsAndParametersFailWithALogLine)
{
    fd_capture err;
    std::string long_query(70, 'q');
    // Here show() itself fails: the query is refused before a page is requested, and the browser
    // stays closed.
    EXPECT_EQ(show("/pages/nav/menu.xml?" + long_query), -1);
    EXPECT_NE(err.text().find("parameter string too long"), std::string::npos);
    EXPECT_EQ(b_->open, 0);

    // 5 + 130 + 4 characters make an action of 139. It is found too long only when the page is
    // read, so show() still gives 0 and the error screen follows.
    std::string long_action = "/gen/" + std::string(130, 'a') + ".xml";
    std::string page =
        gen("long.xml", "<display title=\"L\" action=\"" + long_action + "\">long</display>\n");
    long m = uisrv::mark();
    ASSERT_EQ(show(page), 0);
    EXPECT_TRUE(drawn(m, 'T', "^File.xml Error$"));
    EXPECT_NE(err.text().find("action too long"), std::string::npos);

    EXPECT_EQ(browser_add_param(b_, "a", "1"), 0);
    // A parameter that does not fit is refused whole: "a=1" stays as it was, with no cut-off piece
    // of b behind it.
    EXPECT_EQ(browser_add_param(b_, "b", std::string(60, 'x').c_str()), -1);
    EXPECT_STREQ(b_->params, "a=1");
}

// An exit without the filter ends the process with the page's code.
TEST_F(BrowserPages, AnExitWithoutTheFilterEndsTheProcessWithThePagesCode)
{
    // The fast style forks the child from this point, so it uses the lighttpd already running. The
    // threadsafe style would start the test program again and repeat SetUp.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child makes a second browser without the filter that SetUp gave b_. Should show()
    // return, the child leaves with 99, which cannot be taken for the page's 7.
    EXPECT_EXIT(
        {
            browser *b = browser_create("127.0.0.1", www_.port(), nullptr);
            browser_show(b, "/pages/nav/exit_now.xml");
            std::_Exit(99);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
