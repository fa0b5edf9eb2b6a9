// HTTP/1.0 client against servers played by the test: request texts, answers, and servers that
// misbehave.
#include "palto/browser/httpc.h"
#include "tests/palto_browser/httpc_client.h"
#include "tests/palto_browser/threaded_server.h"

#include "tests/support/capture.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Drives the HTTP client through its public calls and compares what a server receives and what the
// client then reports. The parsing, encoding and list tests call the functions directly. The Httpc
// tests use one client and a listening socket: request() initialises, pushes variables, sends and
// then reads the text on the server side, answer() writes the reply and closes, and
// httpcGetResponse must run before the body is read. The HttpcServer tests need a server acting at
// the same time as the client, so they run a handler for each connection on a threaded server.
TEST(HttpcParseURL, SplitsHostPortAndPath)
{
    // In the rows with rc -1 the host, port and path are placeholders, since the loop compares
    // only the return code there.
    struct {
        const char *url;
        int rc;
        const char *host;
        int port;
        const char *path; // "(kept)" when the path is left as it was
    } const cases[] = {
        {"/pages/x.xml", 0, "127.0.0.1", 80, "/pages/x.xml"},
        {"http://10.1.2.3:8080/a/b.xml?x=1", 0, "10.1.2.3", 8080, "/a/b.xml?x=1"},
        {"10.1.2.3:8080", 0, "10.1.2.3", 8080, "(kept)"},
        {"example.org/a.xml", 0, "example.org", 80, "/a.xml"},
        {"x.xml", 0, "127.0.0.1", 80, "x.xml"},
        {"127.0.0.1:80/pages/palto/main.xml", 0, "127.0.0.1", 80, "/pages/palto/main.xml"},
        {"sub/x.xml?t=12:30", 0, "sub", 80, "/x.xml?t=12:30"}, // a colon in the path is no port
        {"HTTP://a/b", -1, "", 0, ""},                         // only "http://" is skipped
        {"host:abc/x", -1, "", 0, ""},
        {"host:70000/x", -1, "", 0, ""},
        {"host:/x", -1, "", 0, ""},
    };
    for (const auto &c : cases) {
        char host[HTTPC_HOST_SIZE] = "";
        char path[HTTPC_PATH_SIZE] = "(kept)";
        uint16_t port = 0;
        EXPECT_EQ(httpcParseURL(c.url, host, &port, path), c.rc) << c.url;
        if (c.rc != 0)
            continue;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

// The limit applies to the URL as a whole before it is split, so a long host takes room away from
// the path.
TEST(HttpcParseURL, TakesAtMost127CharactersAndCutsItsFields)
{
    char host[HTTPC_HOST_SIZE], path[HTTPC_PATH_SIZE];
    uint16_t port = 0;
    // 301 characters go in and 127 come out, the leading slash among them. Cutting a long URL is
    // not an error here: the return code stays 0.
    std::string url = "/" + std::string(300, 'p');
    ASSERT_EQ(httpcParseURL(url.c_str(), host, &port, path), 0);
    EXPECT_EQ(std::strlen(path), 127u);
    // 126 host characters and the slash make 127, so the "x" is lost and the path becomes "/".
    url = std::string(126, 'h') + "/x"; // the copy ends after the slash
    ASSERT_EQ(httpcParseURL(url.c_str(), host, &port, path), 0);
    EXPECT_EQ(std::string(host), std::string(126, 'h'));
    EXPECT_STREQ(path, "/");
    EXPECT_EQ(httpcParseURL(nullptr, host, &port, path), -1);
}

// Space becomes "+", the characters ".", "-" and "_" stay as they are, and "~", "*" and "/" are
// escaped. Non-ASCII text is escaped byte by byte, so the two UTF-8 bytes of one letter give
// %C3%AB.
TEST(HttpcEncode, FormEncodesNamesAndValues)
{
    struct {
        const char *name, *value, *out;
    } const cases[] = {
        {"a", "1", "a=1"},
        {"b", "x y", "b=x+y"},
        {"v", "a&b=c", "v=a%26b%3Dc"},
        {"k", ".-_~*/", "k=.-_%7E%2A%2F"},
        {"name", "Zo\xc3\xab", "name=Zo%C3%AB"},
        {"pct", "100%", "pct=100%25"},
        {"e", "", "e="},
    };
    for (const auto &c : cases) {
        std::string body;
        // The return value is the length of the encoded text, which for an empty body is just this
        // one pair.
        EXPECT_EQ(_encode_contents(c.name, c.value, body), static_cast<int>(std::strlen(c.out)));
        EXPECT_EQ(body, c.out);
    }
    std::string body = "a=1";
    // On a body that already has text the pair is joined with "&" and the result counts the whole
    // body: 3 characters of "a=1" and 4 of "&b=2" give 7.
    EXPECT_EQ(_encode_contents("b", "2", body), 7);
    EXPECT_EQ(body, "a=1&b=2");
    EXPECT_EQ(_encode_contents(nullptr, "2", body), -1);
}

// A server the test drives by hand on its own thread: the client blocks, the
// server does not need to, since requests and answers fit the socket buffers.
class Httpc : public ::testing::Test {
  protected:
    // The socket listens before a client exists, so a connection made by a send is queued by the
    // kernel even though nobody has accepted it yet. That lets request() send first and accept
    // afterwards on the same thread.
    void SetUp() override
    {
        listen_fd_ = test_tcp_listen(&port_);
        ASSERT_GE(listen_fd_, 0);
        client_.reset(httpcOpenClient("127.0.0.1", static_cast<uint16_t>(port_)));
        ASSERT_TRUE(client_);
    }
    // Both descriptors may already be gone: answer() closes the connection and one test closes the
    // listener. Each marks its descriptor with -1 so that it is not closed a second time here.
    void TearDown() override
    {
        if (conn_ >= 0)
            ::close(conn_);
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
    }
    // The request the client has sent, as the server read it.
    std::string received()
    {
        // A test may send again without having answered, so a connection left from the earlier
        // request is dropped before the new one is accepted.
        if (conn_ >= 0)
            ::close(conn_);
        conn_ = test_tcp_accept(listen_fd_, 2000);
        // The placeholder text makes a missing connection show up as a readable mismatch in the
        // caller's comparison.
        return conn_ < 0 ? "(no connection)" : test_tcp_read_request(conn_, 2000);
    }
    // Closing after the write is part of the answer: without a Content-Length, the end of the
    // connection is what ends an HTTP/1.0 body.
    void answer(const std::string &text)
    {
        test_tcp_write(conn_, text);
        ::close(conn_);
        // The descriptor number can be reused by the next accept or by the client, so a stale
        // value would make received() or TearDown() close somebody else's socket.
        conn_ = -1;
    }
    // Sends a request and gives what the server got.
    std::string request(int method, const char *url, form_vars vars = {})
    {
        // The order is fixed: the request is initialised, then variables are pushed, then it is
        // sent. Failures are reported with EXPECT, so the test goes on and received() still
        // returns a text to compare.
        EXPECT_EQ(httpcInitRequest(client_.get(), method, url), 0);
        for (const auto &[n, v] : vars)
            httpcPushVar(client_.get(), n, v);
        EXPECT_GT(httpcSendRequest(client_.get()), 0);
        return received();
    }

    int listen_fd_ = -1;
    int port_ = 0;
    int conn_ = -1;
    client_ptr client_;
};

// Header order is compared byte for byte. Variables of a GET go into the request line, after "?"
// or, when the URL has a query already, after "&", and Content-Length is 0. Variables of a POST
// become the body: "a=1&b=x+y" is 9 bytes. The second "a" in that row is absent from the body,
// because only the first value of a repeated name is sent.
TEST_F(Httpc, RequestTextsInTheirFixedOrder)
{
    const std::string tail = "Accept: */*\r\nAccept-Language: zh-cn\r\n";
    const std::string host = "Host: 127.0.0.1\r\n\r\n";
    struct {
        int method;
        const char *url;
        form_vars vars;
        const char *type;
        std::string text;
    } const cases[] = {
        {HTTPC_GET,
         "/pages/x.xml",
         {{"a", "1"}, {"b", "x y"}},
         nullptr,
         "GET /pages/x.xml?a=1&b=x+y HTTP/1.0\r\n" + tail + "Content-Length: 0\r\n" + host},
        {HTTPC_GET,
         "/p.xml?k=v",
         {{"a", "1"}},
         nullptr,
         "GET /p.xml?k=v&a=1 HTTP/1.0\r\n" + tail + "Content-Length: 0\r\n" + host},
        {HTTPC_GET,
         "/pages/x.xml",
         {},
         "text/html",
         "GET /pages/x.xml HTTP/1.0\r\n" + tail + "Content-type: text/html\r\n" +
             "Content-Length: 0\r\n" + host},
        {HTTPC_POST,
         "/palto/f.xml",
         {{"a", "1"}, {"b", "x y"}, {"a", "again"}},
         "application/x-www-form-urlencoded",
         "POST /palto/f.xml HTTP/1.0\r\n" + tail +
             "Content-type: application/x-www-form-urlencoded\r\n" + "Content-Length: 9\r\n" +
             host + "a=1&b=x+y"},
        {HTTPC_POST,
         "/palto/f.xml",
         {{"v", "a&b"}},
         nullptr,
         "POST /palto/f.xml HTTP/1.0\r\n" + tail + "Content-Length: 7\r\n" + host + "v=a%26b"},
    };
    for (const auto &c : cases) {
        // The content type belongs to the client and outlasts a request, so each row sets its own.
        // A null type removes the header from the text.
        httpcSetContentType(client_.get(), c.type);
        EXPECT_EQ(request(c.method, c.url, c.vars), c.text) << c.url;
        answer("HTTP/1.0 200 OK\r\n\r\n");
        // Reading the response finishes this exchange before the same client starts the next row.
        EXPECT_EQ(httpcGetResponse(client_.get(), 0), 200);
    }
}

TEST_F(Httpc, HostHeaderNamesTheClientsServerAndUrlsOf127GoThere)
{
    client_.reset(httpcOpenClient("localhost", static_cast<uint16_t>(port_)));
    std::string text = request(HTTPC_GET, "http://127.0.0.1/pages/x.xml");
    EXPECT_NE(text.find("GET /pages/x.xml HTTP/1.0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nHost: localhost\r\n"), std::string::npos) << text;
}

TEST_F(Httpc, AFormOfAnySizeIsSentWhole)
{
    // A call entry with a long non-ASCII name: every byte is escaped three times over.
    std::string name;
    // 100 characters of three UTF-8 bytes are 300 bytes, which grow to 900 once each byte is
    // written as "%XX".
    for (int i = 0; i < 100; ++i)
        name += "\xe5\xbc\xa0";
    std::string text = request(HTTPC_POST, "/palto/calllist_add.xml",
                               {{"number", "5551234"},
                                {"name", name.c_str()},
                                {"time", "2024-04-03 13:05:09"},
                                {"duration", "00:01:02"},
                                {"type", "call_in"}});
    // The body starts after the blank line, hence the 4 skipped characters of "\r\n\r\n".
    std::string body = text.substr(text.find("\r\n\r\n") + 4);
    std::string escaped;
    for (int i = 0; i < 100; ++i)
        escaped += "%E5%BC%A0";
    EXPECT_EQ(body, "number=5551234&name=" + escaped +
                        "&time=2024-04-03+13%3A05%3A09&duration=00%3A01%3A02&type=call_in");
    // The announced length must be that of the escaped body, not of the values as they were
    // pushed.
    EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);

    answer("HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_EQ(httpcGetResponse(client_.get(), 0), 200);
    // 600 characters are far more than the 127 a parsed path can hold. Pushed variables are added
    // to the request line separately, so that cut does not touch them.
    std::string query(600, 'q');
    text = request(HTTPC_GET, "/pages/x.xml", {{"q", query.c_str()}});
    EXPECT_TRUE(text.starts_with("GET /pages/x.xml?q=" + query + " HTTP/1.0\r\n")) << text;
}

TEST_F(Httpc, TheLoggedRequestLineLeavesOutTheQuery)
{
    fd_capture err;
    // A query can come from the URL or from pushed variables, so the request has one of each and
    // both must be missing from the log.
    request(HTTPC_GET, "/login.xml?user=me", {{"pw", "secret"}});
    std::string log = err.text();
    EXPECT_NE(log.find("write("), std::string::npos) << log;
    // The logged line is not the line that was sent: it ends the path at "/login.xml" and then
    // goes on with the protocol version.
    EXPECT_NE(log.find("(GET /login.xml HTTP/1.0\r\n)"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("user=me"), std::string::npos) << log;
}

// With 0 as its second argument httpcGetResponse takes the status, reason, content type and
// content length, but puts no other header into the client's list.
TEST_F(Httpc, ReadsStatusReasonAndHeadersOnce)
{
    request(HTTPC_GET, "/pages/x.xml", {{"a", "1"}});
    answer("HTTP/1.0 404 Not Found Here\r\nContent-type: text/xml\r\nContent-length: 4\r\n"
           "Server: test\r\n\r\nnope");
    EXPECT_EQ(httpcGetResponse(client_.get(), 0), 404);
    EXPECT_STREQ(client_->reason, "Not Found Here");
    EXPECT_STREQ(httpcGetContentType(client_.get()), "text/xml");
    EXPECT_EQ(httpcGetContentLength(client_.get()), 4);
    EXPECT_EQ(httpcGetHeader(client_.get(), "Server"), nullptr); // not kept
    EXPECT_EQ(httpcGetVar(client_.get(), "a"), nullptr);         // sent with one request only
    // The head has been consumed, so a second call reports 0 instead of reading body bytes as a
    // status line. The body is still complete for the read below.
    EXPECT_EQ(httpcGetResponse(client_.get(), 0), 0);
    char body[16] = "";
    EXPECT_EQ(httpcReadResponse(client_.get(), body, sizeof body), 4);
    // The reader returns a byte count, so the string is built from exactly 4 bytes.
    EXPECT_EQ(std::string(body, 4), "nope");
}

// With 1 as the second argument the headers go into the client's list. A Cookie header is split at
// its semicolons into entries of their own, with blanks and tabs skipped, and "junk" is dropped
// because it has no "=".
TEST_F(Httpc, KeptHeadersAndCookiesGoOutWithTheNextRequest)
{
    request(HTTPC_GET, "/pages/x.xml");
    answer("HTTP/1.0 200 OK\r\nCookie: sid=42;\tlang=en; junk\r\nX-Thing: v\r\nEmpty:\r\n\r\n");
    ASSERT_EQ(httpcGetResponse(client_.get(), 1), 200);
    EXPECT_STREQ(httpcGetHeader(client_.get(), "sid"), "42");
    // Names are looked up without regard to case. A header with an empty value gives an empty
    // string, which differs from the null of a header that is absent.
    EXPECT_STREQ(httpcGetHeader(client_.get(), "x-thing"), "v");
    EXPECT_STREQ(httpcGetHeader(client_.get(), "Empty"), "");

    std::string text = request(HTTPC_GET, "/pages/y.xml");
    // The cookie entries go back as plain headers under their own names, "sid: 42" and not
    // "Cookie: sid=42", in the order in which they arrived.
    EXPECT_NE(text.find("\r\nsid: 42\r\nlang: en\r\nX-Thing: v\r\nEmpty: \r\n\r\n"),
              std::string::npos)
        << text;
    answer("HTTP/1.0 200 OK\r\nCookie: sid=43\r\n\r\n");
    // This answer is read without keeping headers, so sid=43 is not stored. The old 42 is gone as
    // well, since kept headers go out with one request only.
    ASSERT_EQ(httpcGetResponse(client_.get(), 0), 200);
    EXPECT_EQ(httpcGetHeader(client_.get(), "sid"), nullptr);
    text = request(HTTPC_GET, "/pages/z.xml");
    EXPECT_EQ(text.find("sid"), std::string::npos) << text;
}

TEST_F(Httpc, ABodyWithoutLengthIsReadThroughSeveralFills)
{
    request(HTTPC_GET, "/big");
    std::string body;
    // The running alphabet makes a lost, doubled or swapped piece visible, which a single repeated
    // letter would not.
    for (int i = 0; i < 3000; ++i)
        body.push_back(static_cast<char>('a' + i % 26));
    answer("HTTP/1.0 200 OK\r\n\r\n" + body);
    ASSERT_EQ(httpcGetResponse(client_.get(), 0), 200);
    // A missing Content-Length is reported as 0, so that value alone does not mean that the body
    // is empty.
    EXPECT_EQ(httpcGetContentLength(client_.get()), 0);
    std::string got;
    std::vector<int> pieces;
    const char *p = nullptr;
    int n;
    // Asking for 4096 bytes still yields at most one buffer fill per call. The pointer refers to
    // the client's own storage, so the bytes are copied before the next call.
    while ((n = httpcRecvResponse(client_.get(), &p, 4096)) > 0) {
        pieces.push_back(n);
        got.append(p, n);
    }
    EXPECT_EQ(n, 0);
    // The end of the body also clears the caller's pointer, so it no longer refers to the last
    // piece.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(got, body);
    // 19 bytes of status line and blank line, then 1005 + 1024 + 971 body bytes.
    EXPECT_EQ(pieces, (std::vector<int>{1005, 1024, 971}));
    // Reaching the end of the body closes the connection without a call for it.
    EXPECT_EQ(client_->socket, -1);
}

// Reading the head also brings the start of the body into the client's buffer, so those bytes have
// to be handed out before the socket is read again.
TEST_F(Httpc, ReadResponseTakesTheBufferFirstThenTheSocket)
{
    request(HTTPC_GET, "/big");
    std::string body(2000, 'b');
    answer("HTTP/1.0 200 OK\r\n\r\n" + body);
    ASSERT_EQ(httpcGetResponse(client_.get(), 0), 200);
    std::string got;
    // 700 is smaller than what the first fill leaves over and does not divide it, so one piece
    // ends in the middle of the buffered bytes.
    char buf[700];
    int n;
    while ((n = httpcReadResponse(client_.get(), buf, sizeof buf)) > 0)
        got.append(buf, n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, body);
    // Another read after the end gives 0 again, not an error.
    EXPECT_EQ(httpcReadResponse(client_.get(), buf, sizeof buf), 0);
}

// Three limits meet here: the reason and the content type are cut to 127 characters and a header
// line to 512. With the 8 characters of "X-Long: ", 504 of the 600 value characters remain.
TEST_F(Httpc, OverlongLinesAreCutNotOverrun)
{
    request(HTTPC_GET, "/pages/x.xml");
    std::string reason(600, 'r');
    std::string value(600, 'v');
    answer("HTTP/1.0 200 " + reason + "\r\nX-Long: " + value + "\r\nContent-Type: " + value +
           "\r\n\r\nbody");
    ASSERT_EQ(httpcGetResponse(client_.get(), 1), 200);
    EXPECT_EQ(std::string(client_->reason), reason.substr(0, 127));
    // The header's first 512 characters make one line; the rest, without a colon, is dropped.
    EXPECT_EQ(std::string(httpcGetHeader(client_.get(), "X-Long")), value.substr(0, 512 - 8));
    EXPECT_EQ(std::string(httpcGetContentType(client_.get())), value.substr(0, 127));
    // Cutting a line must not lose the place in the stream: the blank line is still recognised and
    // the body starts right after it.
    EXPECT_STREQ(httpcGetContent(client_.get()), "body");
}

// The rows are a wrong protocol name, a missing status, a status that is no number, and a
// connection closed without a byte. One client runs through them all, so a failed answer must
// leave it able to send the next request.
TEST_F(Httpc, AnAnswerThatIsNotHttpFails)
{
    struct {
        const char *answer;
    } const cases[] = {
        {"SIP/2.0 200 OK\r\n\r\n"}, {"HTTP/1.0\r\n\r\n"}, {"HTTP/1.0 OK\r\n\r\n"}, {""}};
    for (const auto &c : cases) {
        request(HTTPC_GET, "/pages/x.xml");
        answer(c.answer);
        EXPECT_EQ(httpcGetResponse(client_.get(), 0), -1) << c.answer;
        EXPECT_STREQ(client_->error, std::strerror(EPROTO));
        EXPECT_EQ(client_->socket, -1);
    }
}

TEST_F(Httpc, ARefusedConnectionFailsWithItsErrorText)
{
    ::close(listen_fd_); // the client's port refuses from now on
    // TearDown() would otherwise close this descriptor number again.
    listen_fd_ = -1;
    ASSERT_EQ(httpcInitRequest(client_.get(), HTTPC_POST, "/palto/f.xml"), 0);
    httpcPushVar(client_.get(), "a", "1");
    EXPECT_EQ(httpcSendRequest(client_.get()), -1);
    EXPECT_STREQ(client_->error, std::strerror(ECONNREFUSED));
    EXPECT_EQ(client_->socket, -1);
    // The variables are dropped when the send fails too, so they cannot slip into a later request.
    EXPECT_EQ(httpcGetVar(client_.get(), "a"), nullptr);
}

// Only a missing host or port 0 stops a client from being opened. A host of 300 characters is
// accepted and cut to 127.
TEST(HttpcClient, OpenRefusesNoHostOrPortZero)
{
    EXPECT_EQ(httpcOpenClient(nullptr, 80), nullptr);
    EXPECT_EQ(httpcOpenClient("127.0.0.1", 0), nullptr);
    client_ptr c(httpcOpenClient(std::string(300, 'h').c_str(), 80));
    ASSERT_TRUE(c);
    EXPECT_EQ(std::strlen(c->server_host), 127u);
    // 3 is neither the GET nor the POST method used by these tests and is refused. The next line
    // shows that port 0 is refused inside a URL as well.
    EXPECT_EQ(httpcInitRequest(c.get(), 3, "/x"), -1);
    EXPECT_EQ(httpcInitRequest(c.get(), HTTPC_GET, "h:0/x"), -1);
}

TEST(HttpcClient, HeaderTextAndFormTextFillTheLists)
{
    client_ptr c(httpcOpenClient("127.0.0.1", 80));
    ASSERT_TRUE(c);
    // Of the four lines only X-One and X-Two count: one has no colon and one has no name. Lines
    // may end in "\r\n" or "\n", the last needs no ending, and blanks before a value are skipped.
    EXPECT_EQ(httpcParseHeaders(c.get(), "X-One:  1\r\nno colon\r\n: nameless\nX-Two:two words"),
              2);
    EXPECT_STREQ(httpcGetHeader(c.get(), "x-one"), "1");
    EXPECT_STREQ(httpcGetHeader(c.get(), "X-Two"), "two words");
    // "novalue" has no "=" and "=v" has no name, so three of the five fields are taken. The
    // repeated "a" counts, but a lookup gives its first value.
    EXPECT_EQ(httpcDecodeForm(c.get(), "a=1&b=x+y%26z&novalue&=v&a=2"), 3);
    EXPECT_STREQ(httpcGetVar(c.get(), "a"), "1");
    EXPECT_STREQ(httpcGetVar(c.get(), "b"), "x y&z");
    EXPECT_EQ(httpcParseHeaders(nullptr, "a: b"), -1);
    EXPECT_EQ(httpcDecodeForm(c.get(), nullptr), -1);
    EXPECT_EQ(httpcProcessResponse(c.get()), c->buffer);

    char *text = nullptr;
    std::size_t size = 0;
    FILE *out = ::open_memstream(&text, &size);
    httpcPrintList(c->vars, out);
    // The stream must be closed before the text is read, since open_memstream settles the pointer
    // and size on a flush or close. The buffer then belongs to the test, which frees it.
    std::fclose(out);
    // A later value is printed indented under the first entry of its name, so "a=2" comes before
    // "b" although it was decoded last.
    EXPECT_STREQ(text, "a=1\n\ta=2\nb=x y&z\n");
    std::free(text);
}

TEST(HttpcServer, ASlowAnswerIsWaitedFor)
{
    // The handler refers to the server being declared. That works because the client connects only
    // further down, when the server is complete.
    threaded_server server([&server](int fd, int) {
        server.read(fd);
        std::this_thread::sleep_for(300ms);
        test_tcp_write(fd, "HTTP/1.0 200 OK\r\n\r\nslow");
    });
    client_ptr c(httpcOpenClient("127.0.0.1", server.port()));
    EXPECT_EQ(fetch(c.get(), HTTPC_GET, "/pages/x.xml", 0), 200);
    EXPECT_STREQ(httpcGetContent(c.get()), "slow");
}

// The handler reads the request before returning, so the connection ends while the client waits
// for an answer and not while it is still writing.
TEST(HttpcServer, AServerThatClosesBeforeAnsweringIsAFailure)
{
    threaded_server server([&server](int fd, int) { server.read(fd); });
    client_ptr c(httpcOpenClient("127.0.0.1", server.port()));
    EXPECT_EQ(fetch(c.get(), HTTPC_GET, "/pages/x.xml", 0, {{"a", "1"}}), -1);
    EXPECT_NE(c->error[0], '\0');
    EXPECT_EQ(c->socket, -1);
}

// Writing to a socket whose peer has closed raises SIGPIPE by default, which would end the whole
// test program. The client has to turn that into a return code.
TEST(HttpcServer, AServerThatClosesWhileWeWriteGivesAnErrorNotASignal)
{
    threaded_server server([](int, int) {}); // closed at once, the request unread
    client_ptr c(httpcOpenClient("127.0.0.1", server.port()));
    // 8 MiB do not fit into the socket buffers, so the client is still writing when the close
    // reaches it. A small request could be accepted whole by the kernel and the send would
    // succeed.
    std::string big(8 << 20, 'x');
    ASSERT_EQ(httpcInitRequest(c.get(), HTTPC_POST, "/palto/f.xml"), 0);
    httpcPushVar(c.get(), "big", big.c_str());
    EXPECT_EQ(httpcSendRequest(c.get()), -1);
    // Which of the two errors appears depends on whether the reset is noticed by this write or had
    // already been taken in by an earlier one.
    EXPECT_TRUE(std::strcmp(c->error, std::strerror(EPIPE)) == 0 ||
                std::strcmp(c->error, std::strerror(ECONNRESET)) == 0)
        << c->error;
    EXPECT_EQ(httpcGetVar(c.get(), "big"), nullptr);
}

// Here the connection stays open but nobody takes the bytes, so the writes come to a standstill
// and only the client's own time limit can end the send.
TEST(HttpcServer, AServerThatStopsReadingTimesTheWriteOut)
{
    threaded_server server([&server](int fd, int) { server.hold(fd); }, 4096);
    client_ptr c(httpcOpenClient("127.0.0.1", server.port()));
    std::string big(8 << 20, 'x');
    ASSERT_EQ(httpcInitRequest(c.get(), HTTPC_POST, "/palto/f.xml"), 0);
    httpcPushVar(c.get(), "big", big.c_str());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(httpcSendRequest(c.get()), -1);
    // Only a lower bound is checked: the client must have given the server time to go on reading
    // before it fails.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_STREQ(c->error, std::strerror(ETIMEDOUT));
    EXPECT_EQ(c->socket, -1);
}

// The redirected request stays a POST with its body, although the first send has already used up
// the variables. Headers are kept here (the 1 passed to fetch), because without that a redirect is
// not followed.
TEST(HttpcServer, ARedirectToTheSameServerIsFollowedWithTheSameBody)
{
    threaded_server server([&server](int fd, int index) {
        server.read(fd);
        test_tcp_write(fd, index == 0 ? "HTTP/1.0 302 Found\r\nLocation: /pages/y.xml\r\n\r\n"
                                      : "HTTP/1.0 200 OK\r\n\r\ny");
    });
    client_ptr c(httpcOpenClient("127.0.0.1", server.port()));
    httpcSetContentType(c.get(), "application/x-www-form-urlencoded");
    EXPECT_EQ(fetch(c.get(), HTTPC_POST, "/palto/f.xml", 1, {{"pw", "x y"}}), 200);
    EXPECT_STREQ(httpcGetContent(c.get()), "y");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("POST /pages/y.xml HTTP/1.0\r\n")) << requests[1];
    EXPECT_TRUE(requests[1].ends_with("\r\n\r\npw=x+y")) << requests[1];
    // "pw=x+y" is 6 bytes, so the length header goes with the repeated body.
    EXPECT_NE(requests[1].find("Content-Length: 6\r\n"), std::string::npos);
}

TEST(HttpcServer, RedirectsThatAreNotFollowed)
{
    // This server stands behind the port in two of the Locations. It must see no connection at
    // all, which the last check of the test confirms.
    threaded_server other([](int, int) {});
    const std::string other_port = std::to_string(other.port());
    struct {
        const char *what;
        const char *client_host;
        std::string location; // "" answers 302 without a Location
        int keep;
        int status;
        int connections; // to the redirecting server
    } const cases[] = {
        {"a loop", "127.0.0.1", "Location: /loop\r\n", 1, 302, 6},
        {"another port", "localhost", "Location: http://localhost:" + other_port + "/x\r\n", 1, 302,
         1},
        {"another host", "127.0.0.1", "Location: http://127.0.0.2/x\r\n", 1, 302, 1},
        {"no Location", "127.0.0.1", "", 1, 302, 1},
        {"a Location that does not split", "127.0.0.1", "Location: http://h:abc/x\r\n", 1, -1, 1},
        {"headers not kept", "127.0.0.1", "Location: /y\r\n", 0, 302, 1},
        // 127.0.0.1 always names the client's own server, whatever the port.
        {"127.0.0.1 elsewhere", "127.0.0.1", "Location: http://127.0.0.1:" + other_port + "/x\r\n",
         1, 302, 6},
    };
    for (const auto &c : cases) {
        threaded_server server([&server, &c](int fd, int) {
            server.read(fd);
            // Each location brings its own line end, so an empty one leaves just the status line
            // and the blank line.
            test_tcp_write(fd, "HTTP/1.0 302 Moved Away\r\n" + c.location + "\r\n");
        });
        client_ptr client(httpcOpenClient(c.client_host, server.port()));
        EXPECT_EQ(fetch(client.get(), HTTPC_GET, "/a.xml", c.keep), c.status) << c.what;
        EXPECT_STREQ(client->reason, "Moved Away") << c.what;
        EXPECT_EQ(server.connections(), c.connections) << c.what;
        if (c.status < 0) { // a failure leaves no connection behind
            EXPECT_EQ(client->socket, -1) << c.what;
        }
    }
    EXPECT_EQ(other.connections(), 0);
}

} // namespace

namespace {

// The whole body through the client's buffer, and how the last read ended (0 or -1).
std::pair<std::string, int> recv_body(httpc_client *c)
{
    std::string out;
    const char *p;
    int n;
    // The loop ends on 0 for a complete body and on -1 for one that was cut short. That last value
    // is returned so that callers can tell the two apart, since the text alone would not show it.
    while ((n = httpcRecvResponse(c, &p, HTTPC_BUFFER_SIZE)) > 0)
        out.append(p, n);
    return {out, n};
}

// Deadlines are passed to the client as absolute times on the steady clock, so a test adds its
// allowance to this value.
int64_t monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Surplus bytes after the declared length are ignored. A body that ends early gives -1 after the
// bytes already buffered: the head with length 3000 takes 41 of the first 1024 bytes, so 983 body
// bytes are delivered, and the other 1017 of the 2000 sent fall short of a fill and are not. A
// length that is no number, negative or too large for an int fails the fetch itself.
TEST(HttpcServer, ADeclaredContentLengthEndsTheBody)
{
    struct {
        const char *what;
        std::string answer;
        bool keep_open;
        int status;
        std::string body;
        int end; // of the last body read
    } const cases[] = {
        {"the whole body, kept open", "Content-Length: 5\r\n\r\nhello", true, 200, "hello", 0},
        {"a longer body, kept open", "Content-Length: 3\r\n\r\nhello", true, 200, "hel", 0},
        {"no body, kept open", "Content-Length: 0\r\n\r\nhello", true, 200, "", 0},
        {"a body over several fills", "Content-Length: 3000\r\n\r\n" + std::string(3000, 'b'), true,
         200, std::string(3000, 'b'), 0},
        {"a shorter body, then closed", "Content-Length: 10\r\n\r\nhello", false, 200, "hello", -1},
        {"a shorter body after a fill", "Content-Length: 3000\r\n\r\n" + std::string(2000, 'b'),
         false, 200, std::string(1024 - 41, 'b'), -1},
        {"a length that is no number", "Content-Length: abc\r\n\r\nhello", true, -1, "", 0},
        {"a length past an int", "Content-Length: 99999999999\r\n\r\nhello", true, -1, "", 0},
        {"a negative length", "Content-Length: -5\r\n\r\nhello", true, -1, "", 0},
    };
    for (const auto &c : cases) {
        threaded_server server([&server, &c](int fd, int) {
            server.read(fd);
            test_tcp_write(fd, "HTTP/1.0 200 OK\r\n" + c.answer);
            // On a connection held open there is no close to end the body, so the declared length
            // is the only thing that can stop the reader.
            if (c.keep_open)
                server.hold(fd);
        });
        client_ptr client(httpcOpenClient("127.0.0.1", server.port()));
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(fetch(client.get(), HTTPC_GET, "/pages/x.xml", 0), c.status) << c.what;
        if (c.status > 0) {
            auto [body, end] = recv_body(client.get());
            EXPECT_EQ(body.size(), c.body.size()) << c.what;
            EXPECT_EQ(body, c.body) << c.what;
            EXPECT_EQ(end, c.end) << c.what;
        }
        EXPECT_EQ(client->socket, -1) << c.what;
        // The bound separates stopping at the declared length from waiting for a connection that
        // stays open.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.what;
    }
}

// The body comes in two writes with a pause between them. Of the 7 declared bytes "ab" comes first
// and "cdefg" is taken from the second write, while "hij" is left out.
TEST(HttpcServer, ReadResponseStopsAtTheDeclaredEndToo)
{
    threaded_server server([&server](int fd, int) {
        server.read(fd);
        test_tcp_write(fd, "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nab");
        std::this_thread::sleep_for(100ms);
        test_tcp_write(fd, "cdefghij");
        server.hold(fd);
    });
    client_ptr c(httpcOpenClient("127.0.0.1", server.port()));
    ASSERT_EQ(fetch(c.get(), HTTPC_GET, "/pages/x.xml", 0), 200);
    char buf[64];
    std::string got;
    int n;
    auto start = std::chrono::steady_clock::now();
    while ((n = httpcReadResponse(c.get(), buf, sizeof buf)) > 0)
        got.append(buf, n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "abcdefg");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(HttpcServer, AtMost64HeadersAreKept)
{
    threaded_server server([&server](int fd, int index) {
        server.read(fd);
        if (index > 0) {
            test_tcp_write(fd, "HTTP/1.0 200 OK\r\n\r\n");
            return;
        }
        std::string head = "HTTP/1.0 200 OK\r\n";
        // Each round offers two entries, X-i and the cookie ci, so the 64 places are full after 32
        // rounds: X-31 and c31 are the last ones kept and X-32 is the first one refused.
        for (int i = 0; i < 100; ++i)
            head += "X-" + std::to_string(i) + ": v\r\nCookie: c" + std::to_string(i) + "=1\r\n";
        // A further value for a name already in the list needs a place too, so it is refused once
        // the list is full.
        head += "X-0: again\r\n";
        test_tcp_write(fd, head + "\r\n");
    });
    client_ptr c(httpcOpenClient("127.0.0.1", server.port()));
    ASSERT_EQ(fetch(c.get(), HTTPC_GET, "/a.xml", 1), 200);
    std::size_t kept = 0;
    // Repeated names are stored under their first entry, so the later values are added to reach
    // the true count.
    for (const auto &h : c->headers)
        kept += 1 + h.later_values.size();
    EXPECT_EQ(kept, 64u);
    EXPECT_STREQ(httpcGetHeader(c.get(), "X-0"), "v");
    EXPECT_STREQ(httpcGetHeader(c.get(), "c31"), "1");
    EXPECT_EQ(httpcGetHeader(c.get(), "X-32"), nullptr);
    // The kept headers go out with this request, which shows that the limit holds for what is sent
    // as well as for what is stored.
    ASSERT_EQ(fetch(c.get(), HTTPC_GET, "/b.xml", 0), 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("c31: 1\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].find("X-32"), std::string::npos);
}

// A time limit that started anew with each wait would catch the silent server but not the
// trickling one, where a header line arrives every 20 ms. Both must end at the same absolute time.
TEST(HttpcServer, OneDeadlineEndsEveryWaitOfARequest)
{
    // A server that never answers, and one that trickles a byte at a time.
    for (bool trickle : {false, true}) {
        // Declared before the server so that it outlives it: the handler still reads the flag
        // while the server is being shut down.
        std::atomic<bool> done{false};
        threaded_server server([&server, &done, trickle](int fd, int) {
            server.read(fd);
            if (!trickle) {
                server.hold(fd);
                return;
            }
            test_tcp_write(fd, "HTTP/1.0 200 OK\r\n");
            // Left alone the trickle lasts about 100 times 20 ms, or 2 seconds, well past the 400
            // ms deadline. It ends early when the test is done or a write fails.
            for (int i = 0; i < 100 && !done && test_tcp_write(fd, "X: y\r\n"); ++i)
                std::this_thread::sleep_for(20ms);
        });
        client_ptr c(httpcOpenClient("127.0.0.1", server.port()));
        auto start = std::chrono::steady_clock::now();
        httpcSetDeadline(c.get(), monotonic_ms() + 400);
        EXPECT_EQ(fetch(c.get(), HTTPC_GET, "/pages/x.xml", 0), -1) << trickle;
        done = true;
        auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the deadline ended the fetch and not some earlier error. The
        // upper bound shows that the trickle did not extend it.
        EXPECT_GE(took, 350ms) << trickle;
        EXPECT_LT(took, 1200ms) << trickle;
        EXPECT_STREQ(c->error, std::strerror(ETIMEDOUT)) << trickle;
        EXPECT_EQ(c->socket, -1);
    }
}

} // namespace
