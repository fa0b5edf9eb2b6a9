// Page loads from real servers: lighttpd serving the phone's pages and hostile
// ones, and servers played by hand that lie about lengths or trickle. Every
// hostile page ends in a failure in bounded time, and the next page loads.
#include "palto/browser/page_loader.h"

#include "palto/browser/bstack.h"
#include "palto/browser/httpc.h"
#include "tests/palto_browser/lighttpd.h"
#include "tests/palto_browser/threaded_server.h"

#include "tests/support/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Loads pages through the page loader and checks the result code, the message in the client's
// reason, the document tree, the foreign flag and the history. The PageLoad fixture runs lighttpd
// as the phone's own server and hands the loader pointers to its members, so a load changes them
// directly. HandServer adds a second server whose handler each test writes. After failing loads a
// plain page is fetched from lighttpd with the same client and history, to show that no damage
// stays behind.
const std::string good_page = "<?xml version=\"1.0\"?>\n<menu title=\"Main\">\n<item>One</item>\n"
                              "<item>Two</item>\n</menu>\n";

// Gives a valid page of exactly the wanted size: as many text lines as fit, the closing tag, then
// newlines as filling. For 600 bytes the frame takes 53 and 30 lines of 18 take 540, so 7 newlines
// follow. The size must be at least 53, or the unsigned subtraction in the last line wraps around.
std::string page_of(std::size_t size)
{
    std::string page = "<?xml version=\"1.0\"?>\n<display title=\"t\">\n";
    const std::string end = "</display>\n";
    const std::string line = "<text>line</text>\n";
    while (page.size() + line.size() + end.size() <= size)
        page += line;
    page += end;
    return page + std::string(size - page.size(), '\n');
}

// The elements are opened and not closed, so the depth grows with each one: deep(2) ends in
// "<d><d>".
std::string deep(int depth)
{
    std::string s = "<?xml?>\n";
    for (int i = 0; i < depth; ++i)
        s += "<d>";
    return s;
}

// The names a0, a1 and so on all differ and the page is otherwise well formed, so the number of
// attributes is the only thing that can be refused.
std::string many_attributes(int n)
{
    std::string s = "<?xml?>\n<menu";
    for (int i = 0; i < n; ++i)
        s += " a" + std::to_string(i) + "=\"v\"";
    return s + ">\n<item>x</item>\n</menu>\n";
}

// The browser's parts for the loader, with lighttpd as the own server.
class PageLoad : public LighttpdTest {
  protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM(lighttpd, "lighttpd");
        // The folders have to exist before write_page() runs, because an ofstream creates a file
        // but no directories.
        root_.make_path("www/pages/main.xml");
        www_ = root_.dir() + "/www";
        write_page("main.xml", good_page);
        start_lighttpd(lighttpd, www_);
        client_ = httpcOpenClient("127.0.0.1", static_cast<uint16_t>(port_));
        history_ = bstack_create(16, 1024);
        parts_.client = client_;
        parts_.history = history_;
        parts_.current_dir = dir_;
        parts_.variables = variables_;
        // The loader puts this path into its error message. The tests therefore expect
        // "/pages/x.xml error" whatever page they asked for.
        parts_.action = "/pages/x.xml";
        parts_.document = &doc_;
        parts_.foreign = &foreign_;
    }
    void TearDown() override
    {
        drop_document();
        bstack_free(history_);
        httpcCloseClient(client_);
        // The deadline is set by a call that takes no client or parts, so a test that shortens it
        // would also shorten it for the tests that follow.
        page_load_set_deadline_ms(30000);
    }
    void write_page(const std::string &name, const std::string &text)
    {
        // Binary mode and the string's own length write the page byte for byte, including a NUL in
        // the middle.
        std::ofstream(www_ + "/pages/" + name, std::ios::binary) << text;
    }
    void drop_document()
    {
        if (doc_)
            mxmlDelete(doc_);
        doc_ = nullptr;
    }
    // A load, its result and the message it left.
    int load(const std::string &request, int record = PAGE_RECORD_ADD)
    {
        // The old tree is freed and the pointer cleared first, so a document found afterwards
        // comes from this load. The reason is emptied for the same purpose.
        drop_document();
        client_->reason[0] = '\0';
        return page_load_buf(parts_, request.c_str(), record);
    }
    void expect_next_page_loads(const std::string &what)
    {
        EXPECT_EQ(load("URL:GET:/pages/main.xml"), 0) << what << ": " << client_->reason;
        ASSERT_NE(doc_, nullptr) << what;
        // The XML declaration is the first child of the document, so the menu is its next sibling.
        mxml_node_t *menu = mxmlGetNextSibling(mxmlGetFirstChild(doc_));
        ASSERT_NE(menu, nullptr) << what;
        EXPECT_STREQ(mxmlGetElement(menu), "menu") << what;
    }

    std::string www_;
    httpc_client *client_ = nullptr;
    bstack *history_ = nullptr;
    char dir_[PAGE_DIR_SIZE] = "/pages";
    char variables_[PAGE_VARIABLES_SIZE] = "";
    mxml_node_t *doc_ = nullptr;
    int foreign_ = -1;
    page_load_parts parts_;
};

// A page from the own server is stored as its text when it is small enough and was loaded without
// variables, otherwise as a request that fetches it again. Such a request is a GET even after a
// POST, with the variables appended as they are: the blank in "x=a b" is not encoded. A bare name
// like p600.xml is completed with the current directory.
TEST_F(PageLoad, APageIsRecordedAsItsTextOrAsAGetOfItsPath)
{
    write_page("p600.xml", page_of(600));
    write_page("p1500.xml", page_of(1500));
    struct {
        const char *what;
        std::string request;
        const char *variables;
        std::string name;
        std::string data;
    } const cases[] = {
        {"600 bytes as text", "URL:GET:/pages/p600.xml", "", "/pages/p600.xml", page_of(600)},
        {"1500 bytes as a request", "URL:GET:/pages/p1500.xml", "", "/pages/p1500.xml",
         "URL:GET:/pages/p1500.xml"},
        {"with variables as a request with them", "URL:GET:p600.xml", "line=2&x=a b",
         "/pages/p600.xml", "URL:GET:/pages/p600.xml?line=2&x=a b"},
        {"a POST as a GET", "URL:POST:/pages/p600.xml", "a=1", "/pages/p600.xml",
         "URL:GET:/pages/p600.xml?a=1"},
    };
    for (const auto &c : cases) {
        std::snprintf(variables_, sizeof variables_, "%s", c.variables);
        // With the history emptied, a depth of 1 shows that the load recorded exactly one entry.
        bstack_clear(history_);
        ASSERT_EQ(load(c.request), 0) << c.what << ": " << client_->reason << log();
        EXPECT_EQ(foreign_, 0) << c.what;
        ASSERT_EQ(history_->depth, 1) << c.what;
        EXPECT_EQ(bstack_current_name(history_), c.name) << c.what;
        EXPECT_EQ(std::string(history_->current->data), c.data) << c.what;
        EXPECT_STREQ(dir_, "/pages") << c.what;
    }
    // Going back to the saved text needs no server.
    variables_[0] = '\0';
    ASSERT_EQ(load("URL:GET:/pages/p600.xml"), 0);
    // A copy is taken because the next load records into the same history and may replace the
    // entry's data.
    std::string saved = history_->current->data;
    // With the server stopped a request could only fail, so the success below proves that the page
    // was parsed from the saved text.
    server_.stop();
    ASSERT_EQ(load(saved), 0);
    EXPECT_STREQ(mxmlGetElement(mxmlGetNextSibling(mxmlGetFirstChild(doc_))), "display");
}

// Requests that reach the network or try to give 1 and a message, while those refused for their
// length give -1 and none. "/pages/" and 121 characters make 128, one more than the 127 a URL may
// have. The 125 characters fit alone but not with the directory in front.
TEST_F(PageLoad, RequestsThatFailWithTheirMessages)
{
    struct {
        const char *what;
        std::string request;
        int rc;
        const char *message;
        int depth; // of the history afterwards
    } const cases[] = {
        {"a missing page", "URL:GET:/pages/none.xml", 1, "Not Found", 0},
        {"no server", "URL:GET:127.0.0.1:1/pages/x.xml", 1, "Connection failed", 0},
        {"a path without room for the page directory", "URL:GET:" + std::string(125, 'a'), -1, "",
         0},
        {"a URL that would be cut", "URL:GET:/pages/" + std::string(121, 'b'), -1, "", 0},
    };
    for (const auto &c : cases) {
        bstack_clear(history_);
        EXPECT_EQ(load(c.request), c.rc) << c.what;
        EXPECT_STREQ(client_->reason, c.message) << c.what;
        EXPECT_EQ(history_->depth, c.depth) << c.what;
        EXPECT_EQ(doc_, nullptr) << c.what;
    }
    // Variables that leave no room in the request path, or would be cut, fail it.
    const std::string sixty(60, 'x');
    // The first string is 125 characters long and does not fit behind "/pages/main.xml" in the
    // path. The second is only 66 and would fit there, but its single value of 64 characters is
    // too long.
    for (std::string vars : {"a=" + sixty + "&b=" + sixty, "v=" + sixty + "xxxx"}) {
        std::snprintf(variables_, sizeof variables_, "%s", vars.c_str());
        EXPECT_EQ(load("URL:GET:/pages/main.xml"), -1) << vars;
    }
    variables_[0] = '\0';
    expect_next_page_loads("after the failures");
}

TEST_F(PageLoad, HostilePagesFromLighttpdFailInBoundedTime)
{
    // Adding the NUL as a character keeps it in the string. The parser then sees only the
    // declaration, so the good page behind it does not count.
    const std::string nul_page = std::string("<?xml?>") + '\0' + good_page;
    struct {
        const char *what;
        std::string page;
        int rc;
        const char *message;
    } const cases[] = {
        {"10 MiB", "<?xml?>\n<menu>" + std::string(10 << 20, 'x') + "</menu>", 1,
         "/pages/x.xml error"},
        {"100 000 deep", deep(100000), 1, "/pages/x.xml error"},
        {"60 000 attributes", many_attributes(60000), 1, "/pages/x.xml error"},
        {"900 deep", deep(900), 1, "/pages/x.xml error"},
        {"900 attributes", many_attributes(900), 1, "/pages/x.xml error"},
        {"a comment unterminated at the end", "<?xml?>\n<menu>\n<item>x</item>\n<!-- x", 1,
         "/pages/x.xml error"},
        {"a quote unterminated at the end", "<?xml?>\n<menu title=\"x>\n<item>x</item>\n", 1,
         "/pages/x.xml error"},
        {"a tag unterminated at the end", "<?xml?>\n<menu>\n<item>x</item>\n<item", 1,
         "/pages/x.xml error"},
        {"a NUL byte ends the page", nul_page, 1, "/pages/x.xml error"},
        {"a bad entity", "<?xml?>\n<menu>&#x7FFFFFFFFFFF;</menu>", 1, "/pages/x.xml error"},
    };
    int row = 0;
    for (const auto &c : cases) {
        // A page of its own per row: lighttpd keeps a file's size for a second.
        std::string name = "hostile" + std::to_string(row++) + ".xml";
        write_page(name, c.page);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(load("URL:GET:/pages/" + name), c.rc) << c.what;
        // The rows differ in what could take long, such as size, depth or number of attributes,
        // and one bound of 2 seconds holds for them all.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.what;
        EXPECT_STREQ(client_->reason, c.message) << c.what;
        EXPECT_EQ(doc_, nullptr) << c.what;
        expect_next_page_loads(c.what);
    }
}

// Without a declaration there is no node above the elements, so the first one is itself the
// document. The second must not stay attached as a sibling, where a caller that handles just the
// document would miss it.
TEST_F(PageLoad, TwoTopElementsWithoutDeclarationKeepTheFirst)
{
    write_page("two.xml",
               "<menu>\n<item>a</item>\n</menu>\n<display>\n<text>b</text>\n</display>\n");
    ASSERT_EQ(load("URL:GET:/pages/two.xml"), 0);
    EXPECT_STREQ(mxmlGetElement(doc_), "menu");
    EXPECT_EQ(mxmlGetNextSibling(doc_), nullptr);
    EXPECT_EQ(mxmlGetParent(doc_), nullptr);
}

// A server played by hand: one answer per connection.
class HandServer : public PageLoad {
  protected:
    // The same address with another port counts as another server for the loader, which is how the
    // tests get foreign pages on loopback.
    std::string url(const char *path) const
    {
        return "URL:GET:127.0.0.1:" + std::to_string(hand_->port()) + path;
    }
    // Ends the server while its handler may still reach it through hand_.
    void stop_hand()
    {
        // The object is deleted while hand_ still points to it. unique_ptr::reset() would clear
        // the pointer first, and a handler still running would then go through null. Without a
        // server the delete does nothing, so a second call does no harm.
        delete hand_.get();
        (void)hand_.release();
    }
    void TearDown() override
    {
        // The server's handler uses members of the fixture, so it has to end before the base class
        // takes them down.
        stop_hand();
        PageLoad::TearDown();
    }
    std::unique_ptr<threaded_server> hand_;
};

// A small page from the own server would be stored as text, but one from elsewhere is stored as a
// request with the server's address. Going back to it therefore contacts that server again.
TEST_F(HandServer, ForeignPagesAreRecordedAsRequestsToTheirServer)
{
    hand_ = std::make_unique<threaded_server>([this](int fd, int) {
        hand_->read(fd);
        test_tcp_write(fd, "HTTP/1.0 200 OK\r\n\r\n" + good_page);
    });
    ASSERT_EQ(load(url("/pages/f.xml")), 0) << client_->reason;
    EXPECT_EQ(foreign_, 1);
    EXPECT_EQ(std::string(history_->current->data),
              "URL:GET:127.0.0.1:" + std::to_string(hand_->port()) + "/pages/f.xml");
    // Its entry fetches it from its server again.
    std::string saved = history_->current->data;
    ASSERT_EQ(load(saved, PAGE_RECORD_NONE), 0);
    EXPECT_EQ(foreign_, 1);
    // The second request shows that the history entry caused a fetch and was not parsed as a saved
    // page.
    EXPECT_EQ(hand_->requests().size(), 2u);
    expect_next_page_loads("after a foreign page");
    // The flag describes the latest load, so a page from the own server sets it back.
    EXPECT_EQ(foreign_, 0);
}

TEST_F(HandServer, LyingAndTricklingServersFailInBoundedTime)
{
    // Shortened so that the silent and trickling rows end soon. The trickled answer has 103 bytes
    // at 10 ms each, more than a second, so it cannot finish in 600 ms.
    page_load_set_deadline_ms(600);
    const std::string head = "HTTP/1.0 200 OK\r\n";
    // The message tells the two kinds of failure apart: "Connection failed" when the answer does
    // not arrive properly, the page error when its content is refused. A declared 70000 is refused
    // although the page is short. With a length 10 bytes too small the page breaks off inside the
    // last item's closing tag. The last row is a success: its 23 bytes hold both elements.
    struct {
        const char *what;
        std::string answer;
        bool keep_open;
        bool trickle;
        int rc;
        const char *message;
    } const cases[] = {
        {"10 MiB without a length", head + "\r\n<?xml?>\n<m>" + std::string(10 << 20, 'x'), true,
         false, 1, "/pages/x.xml error"},
        {"100 000 deep without a length", head + "\r\n" + deep(100000), true, false, 1,
         "/pages/x.xml error"},
        {"60 000 attributes without a length", head + "\r\n" + many_attributes(60000), true, false,
         1, "/pages/x.xml error"},
        {"a length over the limit", head + "Content-Length: 70000\r\n\r\n" + good_page, true, false,
         1, "/pages/x.xml error"},
        {"a length above the body, then closed",
         head + "Content-Length: " + std::to_string(good_page.size() + 10) + "\r\n\r\n" + good_page,
         false, false, 1, "Connection failed"},
        {"a length below the body, kept open",
         head + "Content-Length: " + std::to_string(good_page.size() - 10) + "\r\n\r\n" + good_page,
         true, false, 1, "/pages/x.xml error"},
        {"a length that is no number", head + "Content-Length: many\r\n\r\n" + good_page, true,
         false, 1, "Connection failed"},
        {"nothing after the request", "", true, false, 1, "Connection failed"},
        {"a trickling server", head + "\r\n" + good_page, true, true, 1, "Connection failed"},
        {"two top elements without declaration, kept open",
         head + "Content-Length: 23\r\n\r\n<a>\n<b/>\n</a>\n<c>\n</c>\n", true, false, 0, ""},
    };
    for (const auto &c : cases) {
        std::atomic<bool> done{false};
        hand_ = std::make_unique<threaded_server>([this, &c, &done](int fd, int) {
            hand_->read(fd);
            if (c.trickle) {
                for (std::size_t i = 0; i < c.answer.size() && !done; ++i) {
                    if (!test_tcp_write(fd, c.answer.substr(i, 1)))
                        break;
                    std::this_thread::sleep_for(10ms);
                }
            } else {
                test_tcp_write(fd, c.answer);
            }
            if (c.keep_open)
                hand_->hold(fd);
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(load(url("/pages/h.xml")), c.rc) << c.what;
        // Releases a handler that is still trickling, so that stopping the server need not wait
        // for the rest of the answer.
        done = true;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.what;
        EXPECT_STREQ(client_->reason, c.message) << c.what;
        // The handler refers to this row's flag, so the server must be gone before the row ends.
        stop_hand();
        expect_next_page_loads(c.what);
    }
}

TEST_F(HandServer, HookPagesLoadWithoutHistory)
{
    hand_ = std::make_unique<threaded_server>([this](int fd, int index) {
        hand_->read(fd);
        test_tcp_write(fd, index == 0 ? "HTTP/1.0 200 OK\r\n\r\n" + good_page
                                      : "HTTP/1.0 404 Not Found\r\n\r\n");
    });
    // page_load_tree takes a bare URL, so the 8 characters of "URL:GET:" are cut off.
    std::string hook = url("/pages/hook.xml").substr(8);
    mxml_node_t *doc = page_load_tree(parts_, hook.c_str());
    ASSERT_NE(doc, nullptr) << client_->reason;
    EXPECT_EQ(foreign_, 1);
    // The returned tree belongs to the caller and is separate from doc_, which TearDown() frees.
    mxmlDelete(doc);
    EXPECT_EQ(history_->depth, 0);
    client_->reason[0] = '\0';
    EXPECT_EQ(page_load_tree(parts_, hook.c_str()), nullptr);
    // A hook page answered with 404 gives null and leaves the reason empty, unlike a normal load,
    // which reports "Not Found". A server that cannot be reached does leave its message.
    EXPECT_STREQ(client_->reason, "");
    EXPECT_EQ(page_load_tree(parts_, "127.0.0.1:1/x.xml"), nullptr);
    EXPECT_STREQ(client_->reason, "Connection failed");
    mxml_node_t *own = page_load_tree(parts_, "/pages/main.xml");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(foreign_, 0);
    mxmlDelete(own);
}

} // namespace
