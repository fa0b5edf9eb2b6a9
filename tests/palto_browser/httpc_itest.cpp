// HTTP/1.0 client against lighttpd on loopback: pages, forms to CGI handlers, redirects, cookies.
#include "palto/browser/httpc.h"
#include "tests/palto_browser/httpc_client.h"
#include "tests/palto_browser/lighttpd.h"

#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// The whole body, through the client's buffer.
std::string body(httpc_client *c, std::vector<int> *pieces = nullptr)
{
    std::string out;
    const char *p;
    int n;
    // `p` points into the client's own buffer, so each piece is copied before the next call fills
    // it again. 0 ends the body and a negative result ends it too, so a failed read shows as a
    // short text.
    while ((n = httpcRecvResponse(c, &p, HTTPC_BUFFER_SIZE)) > 0) {
        out.append(p, n);
        if (pieces)
            pieces->push_back(n);
    }
    return out;
}

class HttpcLighttpd : public LighttpdTest {
  protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM(lighttpd, "lighttpd");
        start_lighttpd(lighttpd, test_www());
        // The client is opened after the server has started, since the port is known only then.
        client_.reset(httpcOpenClient("127.0.0.1", static_cast<uint16_t>(port_)));
    }

    client_ptr client_;
};

TEST_F(HttpcLighttpd, GetWithVariablesReachesTheHandlerAsAQuery)
{
    ASSERT_EQ(fetch(client_.get(), HTTPC_GET, "/cgi/echo.sh", 0, {{"a", "1"}, {"b", "x y"}}), 200)
        << log();
    std::string text = body(client_.get());
    EXPECT_NE(text.find("method=GET\nquery=a=1&b=x+y\n"), std::string::npos) << text;
}

TEST_F(HttpcLighttpd, APostedFormReachesTheHandlerAsItsBody)
{
    httpcSetContentType(client_.get(), "application/x-www-form-urlencoded");
    ASSERT_EQ(
        fetch(client_.get(), HTTPC_POST, "/cgi/echo.sh", 0, {{"a", "1"}, {"b", "x y"}, {"c", "&"}}),
        200)
        << log();
    std::string text = body(client_.get());
    // The length counts the encoded form: a=1 is 3, b=x+y is 5, c=%26 is 5, and two separators
    // make 15. The query stays empty because a POST carries its variables in the body.
    EXPECT_NE(text.find("method=POST\nquery=\ntype=application/x-www-form-urlencoded\n"
                        "length=15\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("body=a=1&b=x+y&c=%26\n"), std::string::npos) << text;
}

TEST_F(HttpcLighttpd, ABodyWithoutLengthIsReadThroughSeveralFills)
{
    ASSERT_EQ(fetch(client_.get(), HTTPC_GET, "/cgi/big.sh", 0), 200) << log();
    // 0 stands for a reply without a length, so the body ends where the server closes the
    // connection.
    EXPECT_EQ(httpcGetContentLength(client_.get()), 0);
    std::vector<int> pieces;
    EXPECT_EQ(body(client_.get(), &pieces), std::string(1000, 'a') + std::string(2000, 'b'));
    // Three pieces or more for 3000 bytes show that the body really came through refills of the
    // buffer.
    EXPECT_GE(pieces.size(), 3u);
}

TEST_F(HttpcLighttpd, ARedirectToAPathOfTheSameServerIsFollowed)
{
    ASSERT_EQ(fetch(client_.get(), HTTPC_GET, "/old.xml", 1), 200) << log();
    EXPECT_EQ(body(client_.get()), "<display title=\"y\"/>\n");
    // The client's path is now the target's, not the one that was asked for.
    EXPECT_STREQ(client_->url_path, "/pages/y.xml");
}

TEST_F(HttpcLighttpd, CookiesAreSentAgainOnlyWhenKept)
{
    ASSERT_EQ(fetch(client_.get(), HTTPC_GET, "/cgi/cookie.sh", 1), 200) << log();
    EXPECT_STREQ(httpcGetHeader(client_.get(), "sid"), "42");
    // The body is read to its end before the same client starts the next request.
    body(client_.get());
    ASSERT_EQ(fetch(client_.get(), HTTPC_GET, "/cgi/echo.sh", 0), 200);
    std::string text = body(client_.get());
    // CGI names request headers HTTP_*, so the cookies come back to the server as headers of their
    // own, sid as HTTP_SID.
    EXPECT_NE(text.find("HTTP_LANG=en\n"), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP_SID=42\n"), std::string::npos) << text;

    // The same two requests with 0 for the first: both echo requests pass 0, so what decides is
    // the value given when the cookie arrives.
    ASSERT_EQ(fetch(client_.get(), HTTPC_GET, "/cgi/cookie.sh", 0), 200);
    body(client_.get());
    ASSERT_EQ(fetch(client_.get(), HTTPC_GET, "/cgi/echo.sh", 0), 200);
    text = body(client_.get());
    EXPECT_EQ(text.find("HTTP_SID"), std::string::npos) << text;
}

// The phone's own road: a call entry posted to the stand-in on port 80, then
// the last dialled number fetched as the star codes fetch it.
TEST(HttpcWebserver, APostedCallIsTheLastDialledNumberFetchedAfterwards)
{
    // Port 80 is fixed, so the test needs a network of its own where no other server can hold it.
    REQUIRE_OWN_NETNS();
    REQUIRE_PROGRAM(lighttpd, "lighttpd");
    temp_phone_root root;
    peer_process server;
    std::string why;
    ASSERT_TRUE(server.start({std::string(PHONE_BUILD_DIR) + "/bin/webserver", "run"},
                             root.dir() + "/webserver.log", &why))
        << why;
    ASSERT_TRUE(wait_for_tcp("127.0.0.1", 80, 5000));

    client_ptr c(httpcOpenClient("127.0.0.1", 80));
    httpcSetContentType(c.get(), "application/x-www-form-urlencoded");
    ASSERT_EQ(fetch(c.get(), HTTPC_POST, "/palto/calllist_add.xml", 0,
                    {{"number", "5551234"},
                     {"name", "A B"},
                     {"time", "2024-04-03 13:05:09"},
                     {"duration", "00:00:42"},
                     {"type", "call_out"}}),
              200);
    body(c.get());

    // The content type set for the form stays with the client, so it is changed before the page is
    // fetched.
    httpcSetContentType(c.get(), "text/html");
    // This request gives a full URL where the others give a path.
    ASSERT_EQ(fetch(c.get(), HTTPC_GET, "http://127.0.0.1/pages/last_callout.txt", 0), 200);
    char number[128] = "";
    int n = httpcReadResponse(c.get(), number, sizeof number - 1);
    ASSERT_GT(n, 0);
    // The string is built from the count returned, and the newline belongs to the page.
    EXPECT_EQ(std::string(number, n), "5551234\n");
}

} // namespace
