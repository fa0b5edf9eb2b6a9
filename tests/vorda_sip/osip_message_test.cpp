/*
 * Tests printing, parsing and event creation for SIP messages in vorda::sip. Text goes through
 * parsed() into an owned osip_message_t and through printed() back to text, which is compared with
 * an expected message or parsed again. Two parsers are set side by side: osip_message_parse stops
 * at a NUL and keeps a message whose body does not parse, osip_message_parse2 takes a length and
 * refuses it. Functions written with a bare :: are the library's own and serve as the yardstick. A
 * message keeps its last print, and the '#' switch is a process-wide global that its fixture
 * resets.
 */
#include "vorda/sip/osip_message.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sip = vorda::sip;

namespace {

struct message_deleter {
    // Freeing the message frees its headers and bodies too, so pointers that the tests read out of
    // it are borrowed.
    void operator()(osip_message_t *m) const { osip_message_free(m); }
};
using message = std::unique_ptr<osip_message_t, message_deleter>;

message empty_message()
{
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    return message(m);
}

message parsed(const std::string &text)
{
    message m = empty_message();
    // A refused text frees the half-built message and gives null, so callers check before use.
    // c_str() means the text ends at its first NUL.
    if (sip::osip_message_parse(m.get(), text.c_str()) != 0)
        return nullptr;
    return m;
}

// Our printer's text, bytes after a NUL included.
std::string printed(osip_message_t *m, int skip_routes = 0)
{
    char *text = nullptr;
    // A failed print gives a text that no message prints, so a comparison with an expected message
    // fails instead of reading a null pointer.
    if (sip::osip_message_to_str_route(m, &text, skip_routes) != 0)
        return "(failed)";
    // strlen ends the copy at the first NUL: a body of 05 07 00 A0 shows up here as 05 07. A test
    // that needs the bytes behind it reads the printer's buffer itself.
    std::string out(text, std::strlen(text));
    osip_free(text);
    return out;
}

std::string body_of(osip_message_t *m, int index = 0)
{
    // An index past the end of the list gives null and so "(none)". The body is copied by its
    // length, so NUL bytes inside it are kept.
    auto *body = static_cast<osip_body_t *>(osip_list_get(&m->bodies, index));
    return body != nullptr ? std::string(body->body, body->length) : "(none)";
}

std::filesystem::path data_path(const char *name)
{
    return std::filesystem::path(PHONE_SOURCE_DIR) / "tests/data" / name;
}

std::string file_bytes(const std::filesystem::path &path)
{
    // Binary mode keeps CR LF pairs and NUL bytes as they are. A file that does not open gives an
    // empty string, which callers can test for.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string content_length_of(osip_message_t *m)
{
    // Compared as text, because the header may hold something that is no valid count, such as
    // "five" or "-5".
    return m->content_length != nullptr && m->content_length->value != nullptr
               ? m->content_length->value
               : "(none)";
}

// Every header class of the printing order, given out of order; the others
// are added by name as the builders do (invite_message()).
const char *const scrambled_invite =
    "INVITE sip:200@pbx.example SIP/2.0\r\n"
    "Accept-Language: en\r\n"
    "To: <sip:200@pbx.example>\r\n"
    "Allow: INVITE, ACK\r\n"
    "Route: <sip:edge.example;lr>\r\n"
    "Content-Type: application/sdp\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
    "Call-Info: <http://www.example.com/alice/photo.jpg>;purpose=icon\r\n"
    "From: \"Alice\" <sip:100@pbx.example>;tag=a1\r\n"
    "Accept: application/sdp\r\n"
    "Record-Route: <sip:rr.example;lr>\r\n"
    "Content-Encoding: gzip\r\n"
    "Proxy-Authorization: Digest username=\"100\", realm=\"pbx.example\", nonce=\"n2\", "
    "uri=\"sip:200@pbx.example\", response=\"00112233445566778899aabbccddeeff\"\r\n"
    "Alert-Info: <http://www.example.com/ring.wav>\r\n"
    "Error-Info: <sip:not-in-service@example.com>\r\n"
    "Allow: BYE\r\n"
    "Call-ID: call1@192.0.2.10\r\n"
    "Accept-Encoding: identity\r\n"
    "Contact: <sip:100@192.0.2.10:5060>\r\n"
    "CSeq: 2 INVITE\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK0\r\n"
    "Route: <sip:core.example;lr>\r\n"
    "Authorization: Digest username=\"100\", realm=\"pbx.example\", nonce=\"n1\", "
    "uri=\"sip:200@pbx.example\", response=\"ffeeddccbbaa99887766554433221100\"\r\n"
    "Accept: text/plain\r\n"
    "Content-Encoding: deflate\r\n"
    "Content-Length: 70\r\n"
    "\r\n"
    "v=0\r\n"
    "o=100 1 1 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=audio 4000 RTP/AVP 0\r\n";

// The order here is the printer's, not the input's. Repeated Via and Route headers keep a line
// each, in their input order, while repeated Allow, Accept and Content-Encoding values are joined
// on one line by a comma. The body has 70 bytes, which the length line shows padded to five
// characters.
std::string invite_golden(bool with_routes)
{
    return std::string("INVITE sip:200@pbx.example SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK0\r\n"
                       "Record-Route: <sip:rr.example;lr>\r\n") +
           (with_routes ? "Route: <sip:edge.example;lr>\r\n"
                          "Route: <sip:core.example;lr>\r\n"
                        : "") +
           "From: \"Alice\" <sip:100@pbx.example>;tag=a1\r\n"
           "To: <sip:200@pbx.example>\r\n"
           "Call-ID: call1@192.0.2.10\r\n"
           "CSeq: 2 INVITE\r\n"
           "Contact: <sip:100@192.0.2.10:5060>\r\n"
           "Authorization: Digest username=\"100\", realm=\"pbx.example\", nonce=\"n1\", "
           "uri=\"sip:200@pbx.example\", response=\"ffeeddccbbaa99887766554433221100\"\r\n"
           "Proxy-Authorization: Digest username=\"100\", realm=\"pbx.example\", nonce=\"n2\", "
           "uri=\"sip:200@pbx.example\", response=\"00112233445566778899aabbccddeeff\"\r\n"
           "Max-Forwards: 70\r\n"
           "User-Agent: desk phone\r\n"
           "Expires: 120\r\n"
           "Remote-Party-ID: <sip:100@pbx.example>;party=calling\r\n"
           "Allow: INVITE, ACK, BYE\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Encoding: gzip, deflate\r\n"
           "Call-Info: <http://www.example.com/alice/photo.jpg>;purpose=icon\r\n"
           "Alert-Info: <http://www.example.com/ring.wav>\r\n"
           "Error-Info: <sip:not-in-service@example.com>\r\n"
           "Accept: application/sdp, text/plain\r\n"
           "Accept-Encoding: identity\r\n"
           "Accept-Language: en\r\n"
           "Content-Length:    70\r\n"
           "\r\n"
           "v=0\r\n"
           "o=100 1 1 IN IP4 192.0.2.10\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "m=audio 4000 RTP/AVP 0\r\n";
}

message invite_message()
{
    message m = parsed(scrambled_invite);
    if (m) {
        osip_message_set_header(m.get(), "Max-Forwards", "70");
        osip_message_set_header(m.get(), "User-Agent", "desk phone");
        osip_message_set_header(m.get(), "Expires", "120");
        osip_message_set_header(m.get(), "Remote-Party-ID", "<sip:100@pbx.example>;party=calling");
    }
    return m;
}

TEST(MessagePrint, RequestInHeaderOrderWithRoutesKeptOrSkipped)
{
    // A new message for each round: a message keeps its print, so a second print of the same one
    // would ignore the other skip value.
    for (bool skip : {false, true}) {
        message m = invite_message();
        ASSERT_TRUE(m);
        EXPECT_EQ(printed(m.get(), skip), invite_golden(!skip)) << "skip_routes " << skip;
    }
}

TEST(MessagePrint, ResponseWithChallengesAndNoBody)
{
    message m = parsed("SIP/2.0 407 Proxy Authentication Required\r\n"
                       "WWW-Authenticate: Digest realm=\"a.example\", nonce=\"w1\"\r\n"
                       "CSeq: 1 REGISTER\r\n"
                       "Server: pbx\r\n"
                       "Proxy-Authenticate: Digest realm=\"b.example\", nonce=\"p1\", "
                       "algorithm=MD5\r\n"
                       "To: <sip:100@pbx.example>;tag=t9\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK5;received=192.0.2.99\r\n"
                       "Call-ID: reg1@192.0.2.10\r\n"
                       "From: <sip:100@pbx.example>;tag=f1\r\n"
                       "Content-Length: 0\r\n"
                       "\r\n");
    ASSERT_TRUE(m);
    // The challenges follow CSeq and come before Server, although the input mixes them. Without a
    // body the length is a plain 0, with none of the padding that other short lengths get.
    EXPECT_EQ(printed(m.get()),
              "SIP/2.0 407 Proxy Authentication Required\r\n"
              "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK5;received=192.0.2.99\r\n"
              "From: <sip:100@pbx.example>;tag=f1\r\n"
              "To: <sip:100@pbx.example>;tag=t9\r\n"
              "Call-ID: reg1@192.0.2.10\r\n"
              "CSeq: 1 REGISTER\r\n"
              "WWW-Authenticate: Digest realm=\"a.example\", nonce=\"w1\"\r\n"
              "Proxy-Authenticate: Digest realm=\"b.example\", nonce=\"p1\", algorithm=MD5\r\n"
              "Server: pbx\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

// The library files these two apart from the other headers; they are printed
// with them all the same.
TEST(MessagePrint, AuthenticationInfoHeadersArePrinted)
{
    message m = parsed("SIP/2.0 200 OK\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK5\r\n"
                       "From: <sip:100@pbx.example>;tag=f1\r\n"
                       "To: <sip:100@pbx.example>;tag=t9\r\n"
                       "Call-ID: reg2@192.0.2.10\r\n"
                       "CSeq: 2 REGISTER\r\n"
                       "Server: pbx\r\n"
                       "Proxy-Authentication-Info: nextnonce=\"p2\"\r\n"
                       "Authentication-Info: nextnonce=\"w2\"\r\n"
                       "Content-Length: 0\r\n"
                       "\r\n");
    ASSERT_TRUE(m);
    // The two headers change places against the input, and both go before Server.
    EXPECT_EQ(printed(m.get()), "SIP/2.0 200 OK\r\n"
                                "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK5\r\n"
                                "From: <sip:100@pbx.example>;tag=f1\r\n"
                                "To: <sip:100@pbx.example>;tag=t9\r\n"
                                "Call-ID: reg2@192.0.2.10\r\n"
                                "CSeq: 2 REGISTER\r\n"
                                "Authentication-Info: nextnonce=\"w2\"\r\n"
                                "Proxy-Authentication-Info: nextnonce=\"p2\"\r\n"
                                "Server: pbx\r\n"
                                "Content-Length: 0\r\n"
                                "\r\n");
}

// An unchanged message gives its kept text, whatever is asked the second time;
// a change through a setter prints it anew.
TEST(MessagePrint, KeptCopyUntilTheMessageChanges)
{
    message m = invite_message();
    ASSERT_TRUE(m);
    std::string first = printed(m.get(), 0);
    EXPECT_EQ(m->message_property, 1);
    // Asked to skip the routes, the printer still returns the first text with the routes in it.
    EXPECT_EQ(printed(m.get(), 1), first);

    // The setter makes the kept text stale, so the next print is built anew and skip_routes takes
    // effect.
    osip_message_set_header(m.get(), "Subject", "changed");
    std::string again = printed(m.get(), 1);
    EXPECT_EQ(again.find("Route: <sip:edge"), std::string::npos);
    EXPECT_NE(again.find("Subject: changed\r\n"), std::string::npos);
}

TEST(MessagePrint, NoToOrFromPrintsNothing)
{
    for (const char *drop : {"To", "From"}) {
        message m = parsed(scrambled_invite);
        ASSERT_TRUE(m);
        // A reference to the message's own pointer, so that setting it to null below reaches the
        // message; otherwise the deleter would free the header a second time.
        osip_from_t *&header = std::strcmp(drop, "To") == 0 ? m->to : m->from;
        osip_from_free(header);
        header = nullptr;
        // A pointer that is not null and must not be followed: the test shows that the printer
        // sets it to null on failure instead of leaving it.
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(sip::osip_message_to_str(m.get(), &text), -1) << drop;
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(sip::osip_message_to_str2(m.get(), &text), -1) << drop;
        EXPECT_EQ(text, nullptr);
    }
}

// A REGISTER that removes every binding, as the peer sends it and as the
// phone builds it (a contact whose display name is the star, with no URI).
TEST(MessagePrint, StarContact)
{
    const std::string golden = "REGISTER sip:pbx.example SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK7\r\n"
                               "From: <sip:100@pbx.example>;tag=r1\r\n"
                               "To: <sip:100@pbx.example>\r\n"
                               "Call-ID: star1@192.0.2.10\r\n"
                               "CSeq: 3 REGISTER\r\n"
                               "Contact: *\r\n"
                               "Expires: 0\r\n"
                               "Content-Length: 0\r\n"
                               "\r\n";
    message from_peer = parsed(golden);
    ASSERT_TRUE(from_peer);
    EXPECT_EQ(printed(from_peer.get()), golden);

    std::string without_contact = golden;
    // "Contact: *" and its line end make 12 characters.
    without_contact.erase(without_contact.find("Contact: *\r\n"), 12);
    message built = parsed(without_contact);
    ASSERT_TRUE(built);
    osip_contact_t *star = nullptr;
    ASSERT_EQ(osip_contact_init(&star), 0);
    // osip_strdup, because the contact frees its display name with the library's allocator.
    osip_contact_set_displayname(star, osip_strdup("*"));
    // -1 appends. The list, and so the message, owns the contact from here, which is why the test
    // does not free it.
    osip_list_add(&built->contacts, star, -1);
    EXPECT_EQ(printed(built.get()), golden);
}

// The length is that of what follows the empty line, right-aligned in five
// characters; the message's own Content-Length is not used.
TEST(MessagePrint, ContentLengthFromTheBodyPrinted)
{
    struct length_case {
        std::size_t body;
        const char *line;
    };
    // The number fills five characters, so 1 has four spaces in front besides the separator, 12345
    // has none, and 123456 is printed in full beyond the width. Zero is the exception and has no
    // padding.
    const length_case cases[] = {
        {0, "Content-Length: 0\r\n\r\n"},         {1, "Content-Length:     1\r\n\r\n"},
        {123, "Content-Length:   123\r\n\r\n"},   {1023, "Content-Length:  1023\r\n\r\n"},
        {12345, "Content-Length: 12345\r\n\r\n"}, {123456, "Content-Length: 123456\r\n\r\n"},
    };
    for (const length_case &c : cases) {
        // The header claims 2000 bytes, a number that no case uses, so it would stand out if the
        // printer copied it.
        message m = parsed("MESSAGE sip:200@pbx.example SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK9\r\n"
                           "From: <sip:100@pbx.example>;tag=1\r\n"
                           "To: <sip:200@pbx.example>\r\n"
                           "Call-ID: m1\r\n"
                           "CSeq: 3 MESSAGE\r\n"
                           "Content-Type: text/plain\r\n"
                           "Content-Length: 2000\r\n"
                           "\r\n");
        ASSERT_TRUE(m);
        std::string body(c.body, 'x');
        if (c.body > 0) {
            ASSERT_EQ(osip_message_set_body(m.get(), body.data(), body.size()), 0);
        }
        std::string text = printed(m.get());
        EXPECT_NE(text.find(std::string("\r\n") + c.line + body), std::string::npos) << c.body;
        // What is left after the empty line must be the body and nothing more; the 4 taken off are
        // the two line ends that find() stopped at.
        EXPECT_EQ(text.size() - text.find("\r\n\r\n") - 4, c.body);
    }
}

// An RFC 2833 event: four raw bytes, the third a NUL.
TEST(MessagePrint, RawBodyOfFourBytes)
{
    message m = parsed("INFO sip:200@pbx.example SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK3\r\n"
                       "Route: <sip:edge.example;lr>\r\n"
                       "From: <sip:100@pbx.example>;tag=1\r\n"
                       "To: <sip:200@pbx.example>;tag=2\r\n"
                       "Call-ID: i1\r\n"
                       "CSeq: 4 INFO\r\n"
                       "Content-Type: audio/telephone-event\r\n"
                       "Content-Length: 4\r\n"
                       "\r\n");
    ASSERT_TRUE(m);
    const char event[4] = {0x05, 0x07, 0x00, static_cast<char>(0xA0)};
    // The length is passed along, since the third byte would end a C string.
    ASSERT_EQ(sip::osip_message_set_body2(m.get(), event, sizeof event), 0);
    // 2 marks a changed message, against the 1 seen after a print.
    EXPECT_EQ(m->message_property, 2);

    char *text = nullptr;
    ASSERT_EQ(sip::osip_message_to_str2_route(m.get(), &text, 1), 0);
    const std::string head = "INFO sip:200@pbx.example SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK3\r\n"
                             "From: <sip:100@pbx.example>;tag=1\r\n"
                             "To: <sip:200@pbx.example>;tag=2\r\n"
                             "Call-ID: i1\r\n"
                             "CSeq: 4 INFO\r\n"
                             "Content-Type: audio/telephone-event\r\n"
                             "Content-Length:     4\r\n"
                             "\r\n";
    // Built with an explicit size so that the NUL in the body does not cut the comparison short.
    EXPECT_EQ(std::string(text, head.size() + 4), head + std::string(event, 4));
    // One more zero byte follows the raw body; message_length below does not count it.
    EXPECT_EQ(text[head.size() + 4], '\0');
    osip_free(text);
    ASSERT_EQ(m->message_length, head.size() + 4);

    // The kept copy serves the next ordinary print.
    EXPECT_EQ(printed(m.get()), head + std::string(event, 2));
}

TEST(MessagePrint, RawBodyNeedsFourBytesAndAContentLength)
{
    struct raw_case {
        const char *content_length; // nullptr: none
        std::size_t body;           // 0: no body
        int result;
        const char *line;
    };
    // Four bytes with a length header pass, and so does no body at all. Three bytes fail although
    // the header says 4, and four bytes fail when there is no header.
    const raw_case cases[] = {
        {"4", 4, 0, "Content-Length:     4\r\n\r\n"},
        {"0", 0, 0, "Content-Length: 0\r\n\r\n"},
        {"4", 3, -1, nullptr},
        {nullptr, 4, -1, nullptr},
    };
    for (const raw_case &c : cases) {
        message m = parsed("INFO sip:200@pbx.example SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK3\r\n"
                           "From: <sip:100@pbx.example>;tag=1\r\n"
                           "To: <sip:200@pbx.example>;tag=2\r\n"
                           "Call-ID: i1\r\n"
                           "CSeq: 4 INFO\r\n"
                           "\r\n");
        ASSERT_TRUE(m);
        // The parser adds a Content-Length of 0 where the text has none, so it is taken out first.
        // The pointer is set to null so that the header is not freed twice and a new one can be
        // set.
        osip_content_length_free(m->content_length);
        m->content_length = nullptr;
        if (c.content_length)
            osip_message_set_content_length(m.get(), c.content_length);
        if (c.body > 0) {
            ASSERT_EQ(sip::osip_message_set_body2(m.get(), "\x01\x02\x03\x04", c.body), 0);
        }
        char *text = nullptr;
        EXPECT_EQ(sip::osip_message_to_str2(m.get(), &text), c.result) << c.body;
        // A failed print must leave text null, so it is read only in the cases with an expected
        // line.
        if (c.line) {
            EXPECT_NE(std::string(text).find(c.line), std::string::npos);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        osip_free(text);
    }
}

TEST(MessageBody, BinaryCopyEndsWithANul)
{
    osip_body_t *body = nullptr;
    ASSERT_EQ(osip_body_init(&body), 0);
    const char data[] = {'a', '\0', 'b'};
    // length counts the three bytes given, the inner NUL included; the fourth byte is an added
    // terminator for readers that treat the body as a string.
    ASSERT_EQ(sip::osip_body_parse2(body, data, sizeof data), 0);
    ASSERT_EQ(body->length, 3u);
    EXPECT_EQ(std::memcmp(body->body, data, 3), 0);
    EXPECT_EQ(body->body[3], '\0');

    EXPECT_EQ(sip::osip_body_parse2(nullptr, data, 3), -1);
    EXPECT_EQ(sip::osip_body_parse2(body, nullptr, 3), -1);
    // The header list is set aside and put back, so that osip_body_free still releases it; without
    // the list the call must give -1.
    osip_list_t *headers = body->headers;
    body->headers = nullptr;
    EXPECT_EQ(sip::osip_body_parse2(body, data, 3), -1);
    body->headers = headers;
    osip_body_free(body);
}

// Two parts framed with "--++", also when the Content-Type names no boundary
// (the phone's own); each delimiter starts a line, so our own parser gives the
// same parts back.
TEST(MessagePrint, MultipartFramingRoundTrips)
{
    for (const char *content_type : {"multipart/mixed;boundary=++", "multipart/mixed"}) {
        SCOPED_TRACE(content_type);
        message m = parsed(std::string("MESSAGE sip:200@pbx.example SIP/2.0\r\n"
                                       "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK8\r\n"
                                       "From: <sip:100@pbx.example>;tag=1\r\n"
                                       "To: <sip:200@pbx.example>\r\n"
                                       "Call-ID: mp1\r\n"
                                       "CSeq: 5 MESSAGE\r\n"
                                       "Mime-Version: 1.0\r\n"
                                       "Content-Type: ") +
                           content_type + "\r\n\r\n");
        ASSERT_TRUE(m);
        // One part ends without a line end and the other with one, to show that the framing adds
        // its own in both cases.
        const std::string part1 = "Content-Type: text/plain\r\n\r\nno line end";
        const std::string part2 = "Content-Type: text/plain\r\n\r\nline end\r\n";
        ASSERT_EQ(osip_message_set_body_mime(m.get(), part1.data(), part1.size()), 0);
        ASSERT_EQ(osip_message_set_body_mime(m.get(), part2.data(), part2.size()), 0);

        std::string text = printed(m.get());
        // Each part is followed by an added line end before the next delimiter, so "line end" is
        // followed by two. The total is 101 bytes, three digits in a field of five.
        const std::string framed = "--++\r\n"
                                   "content-type: text/plain\r\n\r\nno line end\r\n"
                                   "--++\r\n"
                                   "content-type: text/plain\r\n\r\nline end\r\n\r\n"
                                   "--++--\r\n";
        EXPECT_EQ(text.substr(text.find("Content-Length:")),
                  "Content-Length:   " + std::to_string(framed.size()) + "\r\n\r\n" + framed);
        // Without a boundary in the Content-Type the parser has nothing to split at, so the way
        // back is tried only for the first type.
        if (std::strchr(content_type, ';') == nullptr)
            continue;
        message back = parsed(text);
        ASSERT_TRUE(back);
        ASSERT_EQ(osip_list_size(&back->bodies), 2);
        // The line end before a delimiter belongs to the delimiter: the first part comes back
        // without one, the second with just its own.
        EXPECT_EQ(body_of(back.get(), 0), "no line end");
        EXPECT_EQ(body_of(back.get(), 1), "line end\r\n");
    }
}

// A body that is not multipart is not framed, Mime-Version or not; a multipart
// body is framed with its own boundary. Either way a print parses back to a
// message that prints the same.
TEST(MessagePrint, BodiesPrintParseAndPrintTheSame)
{
    const std::string head = "MESSAGE sip:200@pbx.example SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK8\r\n"
                             "From: <sip:100@pbx.example>;tag=1\r\n"
                             "To: <sip:200@pbx.example>\r\n"
                             "Call-ID: mp2\r\n"
                             "CSeq: 6 MESSAGE\r\n"
                             "Mime-Version: 1.0\r\n";
    const std::string sdp_body = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\n";
    // The boundary contains a space, which is why the Content-Type gives it in quotes. sdp_body
    // ends with a line end of its own, and the one added here belongs to the delimiter.
    const std::string parts = "--sep 42\r\n"
                              "Content-Type: text/plain\r\n\r\none\r\n"
                              "--sep 42\r\n"
                              "Content-Type: application/sdp\r\n\r\n" +
                              sdp_body + "\r\n--sep 42--\r\n";
    struct body_case {
        const char *name;
        std::string content_type;
        std::string body;
        std::vector<std::string> bodies;
        const char *delimiter; // nullptr: no frame
    };
    const body_case cases[] = {
        {"single sdp", "application/sdp", sdp_body, {sdp_body}, nullptr},
        {"multipart, own boundary",
         "multipart/mixed;boundary=\"sep 42\"",
         parts,
         {"one", sdp_body},
         "--sep 42\r\n"},
    };
    for (const body_case &c : cases) {
        SCOPED_TRACE(c.name);
        message m = parsed(head + "Content-Type: " + c.content_type + "\r\nContent-Length: " +
                           std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        ASSERT_TRUE(m);
        ASSERT_EQ(osip_list_size(&m->bodies), static_cast<int>(c.bodies.size()));
        std::string first = printed(m.get());
        // "--++" is the phone's own delimiter; it must appear neither around a single body nor in
        // place of a given boundary.
        EXPECT_EQ(first.find("--++"), std::string::npos) << first;
        if (c.delimiter) {
            EXPECT_NE(first.find(c.delimiter), std::string::npos) << first;
        }

        message again = parsed(first);
        ASSERT_TRUE(again);
        ASSERT_EQ(osip_list_size(&again->bodies), static_cast<int>(c.bodies.size()));
        for (std::size_t i = 0; i < c.bodies.size(); ++i)
            EXPECT_EQ(body_of(again.get(), static_cast<int>(i)), c.bodies[i]) << i;
        // The second print must match the first byte for byte, so a message that is parsed and
        // printed again does not drift.
        EXPECT_EQ(printed(again.get()), first);
    }
}

class PoundSwitch : public ::testing::Test {
  protected:
    // Written directly, because set_osip_pound_as_alphanum cannot turn the switch off. It is
    // cleared after the test as well, so that later tests in the process see the starting state.
    void SetUp() override { sip::osip_pound_as_alphanum = 0; }
    void TearDown() override { sip::osip_pound_as_alphanum = 0; }
};

TEST_F(PoundSwitch, OnlyTurnsOn)
{
    EXPECT_EQ(sip::osip_is_alphanum('#'), 0);
    sip::set_osip_pound_as_alphanum(0);
    EXPECT_EQ(sip::osip_is_alphanum('#'), 0);
    // 7 turns it on as 1 would, and the result for '#' is still exactly 1.
    sip::set_osip_pound_as_alphanum(7);
    EXPECT_EQ(sip::osip_is_alphanum('#'), 1);
    sip::set_osip_pound_as_alphanum(0);
    EXPECT_EQ(sip::osip_is_alphanum('#'), 1);
    for (int c : {'a', 'z', 'A', 'Z', '0', '9'})
        EXPECT_EQ(sip::osip_is_alphanum(c), 1) << char(c);
    // The switch is on at this point, yet these characters must still be refused; it affects '#'
    // alone among those tried.
    for (int c : {'*', '%', '@', ' ', '-', '\0'})
        EXPECT_EQ(sip::osip_is_alphanum(c), 0) << c;
}

// Wherever the escaper runs (user part, URI parameters and headers) a '#'
// follows the switch; the host, an escaped '%' and the display name never do.
TEST_F(PoundSwitch, PoundInEveryEscapedPartOfTheUri)
{
    // %23 is '#' and %25 is '%'. The text has them in the user part, in parameter and header names
    // and values, in a host and in a display name, so one message covers the places where escaping
    // differs.
    const std::string text =
        "INVITE sip:*%2331%23100@pbx.example;x=%23;%23k=v?h%23=%23v SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK2\r\n"
        "From: \"%23 not a user\" <sip:50%25off@pbx.example>;tag=1\r\n"
        "To: \"#\" <sip:*%2331%23100@pbx.example;user=phone?subject=%2399>\r\n"
        "Contact: <sip:100@[fe80::1%23]:5060;ext=%23>\r\n"
        "Call-ID: p1\r\n"
        "CSeq: 1 INVITE\r\n"
        "\r\n";
    struct pound_case {
        int on;
        const char *request_line;
        const char *to;
        const char *contact;
    };
    // Off comes first, since the setter cannot turn the switch off again. The parser unescapes and
    // the printer escapes: with the switch off %23 comes back as %23, with it on as a plain '#',
    // while the host keeps its %23 both times.
    const pound_case cases[] = {
        {0, "INVITE sip:*%2331%23100@pbx.example;x=%23;%23k=v?h%23=%23v SIP/2.0\r\n",
         "To: \"#\" <sip:*%2331%23100@pbx.example;user=phone?subject=%2399>\r\n",
         "Contact: <sip:100@[fe80::1%23]:5060;ext=%23>\r\n"},
        {1, "INVITE sip:*#31#100@pbx.example;x=#;#k=v?h#=#v SIP/2.0\r\n",
         "To: \"#\" <sip:*#31#100@pbx.example;user=phone?subject=#99>\r\n",
         "Contact: <sip:100@[fe80::1%23]:5060;ext=#>\r\n"},
    };
    for (const pound_case &c : cases) {
        SCOPED_TRACE(c.on);
        if (c.on)
            sip::set_osip_pound_as_alphanum(1);
        message m = parsed(text);
        ASSERT_TRUE(m);
        std::string out = printed(m.get());
        // The 2 added keeps the line end in the comparison. The request line is compared as a
        // whole, the other headers by search.
        EXPECT_EQ(out.substr(0, out.find("\r\n") + 2), c.request_line);
        EXPECT_NE(out.find(c.to), std::string::npos) << out;
        EXPECT_NE(out.find(c.contact), std::string::npos) << out;
        // The display name and the escaped '%' look the same in both rounds.
        EXPECT_NE(out.find("From: \"%23 not a user\" <sip:50%25off@pbx.example>;tag=1\r\n"),
                  std::string::npos)
            << out;
    }
}

// ---- parsing ----

TEST(MessageParse, FoldedHeaderLinesAreUnfolded)
{
    message m = parsed("OPTIONS sip:200@pbx.example SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK4\r\n"
                       "To:\r\n"
                       "  <sip:200@pbx.example>\r\n"
                       "From: <sip:100@pbx.example>\r\n"
                       "\t;tag=f7\r\n"
                       "Subject: one\r\n two\n\tthree\r\n"
                       "Call-ID: f1\r\n"
                       "CSeq: 1 OPTIONS\r\n"
                       "\r\n");
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->to && m->to->url);
    EXPECT_STREQ(m->to->url->username, "200");
    osip_generic_param_t *tag = nullptr;
    ASSERT_EQ(osip_from_get_tag(m->from, &tag), 0);
    EXPECT_STREQ(tag->gvalue, "f7");
    osip_header_t *subject = nullptr;
    ASSERT_GE(osip_message_header_get_byname(m.get(), "subject", 0, &subject), 0);
    // Each line-end character becomes one space and the folding whitespace stays: CR LF and a
    // space make three spaces, LF and a tab make a space and a tab.
    EXPECT_STREQ(subject->hvalue, "one   two \tthree");
    // The text has no Content-Length; the parsed message holds 0.
    EXPECT_EQ(content_length_of(m.get()), "0");
}

// Stops before the empty line, so tests append headers of their own and then end the header
// section.
const char *const invite_head = "INVITE sip:200@pbx.example SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK6\r\n"
                                "From: <sip:100@pbx.example>;tag=1\r\n"
                                "To: <sip:200@pbx.example>\r\n"
                                "Call-ID: b1\r\n"
                                "CSeq: 1 INVITE\r\n";
const char *const sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\n"; // 44 bytes

// How each parser takes a body. The tolerant one keeps a message whose body
// does not parse, without the body; the binary-safe one rejects it.
TEST(MessageParse, BodiesByContentLength)
{
    struct body_case {
        const char *name;
        const char *headers;
        const char *body;
        const char *body_of_parse; // nullptr: the message has no body
        const char *length_of_parse;
        int parse2;
        const char *body_of_parse2;
    };
    // The count decides: 3 takes three bytes of the 44, and 500 runs past the end and fails.
    // 18446744073709551660 is 2^64 + 44, which wraps in 64 bits to the true length and must still
    // be refused. Without a count both parsers take an SDP body to the end; plain text is then
    // taken by the tolerant parser alone. A missing count is filled in from the body, 11 for
    // "hello there".
    const body_case cases[] = {
        {"exact", "Content-Type: application/sdp\r\nContent-Length: 44\r\n", sdp, sdp, "44", 0,
         sdp},
        {"shorter count", "Content-Type: application/sdp\r\nContent-Length: 3\r\n", sdp, "v=0", "3",
         0, "v=0"},
        {"zero", "Content-Length: 0\r\n", sdp, nullptr, "0", 0, nullptr},
        {"malformed sdp: count past the end",
         "Content-Type: application/sdp\r\nContent-Length: 500\r\n", sdp, nullptr, "500", -1,
         nullptr},
        {"negative", "Content-Type: application/sdp\r\nContent-Length: -5\r\n", sdp, nullptr, "-5",
         -1, nullptr},
        {"not a number", "Content-Type: application/sdp\r\nContent-Length: five\r\n", sdp, nullptr,
         "five", -1, nullptr},
        {"huge", "Content-Type: application/sdp\r\nContent-Length: 18446744073709551660\r\n", sdp,
         nullptr, "18446744073709551660", -1, nullptr},
        {"no count, sdp", "Content-Type: application/sdp\r\n", sdp, sdp, "44", 0, sdp},
        {"no count, text", "Content-Type: text/plain\r\n", "hello there", "hello there", "11", 0,
         nullptr},
        {"two bytes are no body", "Content-Type: text/plain\r\n", "", nullptr, "0", 0, nullptr},
        {"multipart without boundary", "Content-Type: multipart/mixed\r\nContent-Length: 44\r\n",
         sdp, nullptr, "44", -1, nullptr},
    };
    for (const body_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string(invite_head) + c.headers + "\r\n" + c.body;
        // The body error is expected on stdout, so that is the stream captured.
        fd_capture out(STDOUT_FILENO);
        message m = empty_message();
        ASSERT_EQ(sip::osip_message_parse(m.get(), text.c_str()), 0);
        EXPECT_EQ(body_of(m.get()), c.body_of_parse ? c.body_of_parse : "(none)");
        EXPECT_EQ(content_length_of(m.get()), c.length_of_parse);
        // One flag serves both parsers: where the binary-safe one refuses the message, the
        // tolerant one accepts it but logs the body error.
        bool failed = c.parse2 != 0;
        EXPECT_EQ(out.text().find("error in msg_osip_body_parse()") != std::string::npos, failed);

        message m2 = empty_message();
        EXPECT_EQ(sip::osip_message_parse2(m2.get(), text.data(), text.size()), c.parse2);
        if (c.parse2 == 0) {
            EXPECT_EQ(body_of(m2.get()), c.body_of_parse2 ? c.body_of_parse2 : "(none)");
        }
    }
}

TEST(MessageParse, BinarySafeParserKeepsBytesAfterANul)
{
    // The size is given because the literal holds a NUL.
    std::string body("ab\0cd", 5);
    std::string text = std::string(invite_head) +
                       "Content-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\n" + body;
    message m = empty_message();
    ASSERT_EQ(sip::osip_message_parse2(m.get(), text.data(), text.size()), 0);
    EXPECT_EQ(body_of(m.get()), body);

    // The NUL-ended parser sees the text end at the NUL: two bytes are not five.
    fd_capture out(STDOUT_FILENO);
    message t = empty_message();
    ASSERT_EQ(sip::osip_message_parse(t.get(), text.c_str()), 0);
    EXPECT_EQ(body_of(t.get()), "(none)");
    EXPECT_NE(out.text().find("error in msg_osip_body_parse()"), std::string::npos);
}

TEST(MessageParse, MalformedStartLineOrHeaderIsRejected)
{
    // Good headers and the empty line, so a refusal comes from the start of the text alone.
    const std::string rest = "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK7\r\n"
                             "From: <sip:100@pbx.example>;tag=1\r\n"
                             "To: <sip:200@pbx.example>\r\n"
                             "Call-ID: s1\r\n"
                             "CSeq: 1 OPTIONS\r\n\r\n";
    struct start_case {
        const char *text;
        const char *log;
    };
    // 4294967301 is 2^32 + 5 and would wrap in 32 bits to 5. Spacing counts as well: a doubled
    // space or one at the end of the request line is refused. The last three cases have a good
    // start line and a bad header behind it, with a different log text.
    const start_case cases[] = {
        {"OPTIONS sip:200@pbx.example\r\n", "Could not parse start line of message."},
        {"OPTIONS  sip:200@pbx.example SIP/2.0\r\n", "Could not parse start line of message."},
        {"OPTIONS sip:200@pbx.example SIP/2.0 \r\n", "Could not parse start line of message."},
        {"OPTIONS sip:200@pbx.example HTTP/1.0\r\n", "Could not parse start line of message."},
        {"OPT(ONS sip:200@pbx.example SIP/2.0\r\n", "Could not parse start line of message."},
        {"OPTIONS <sip:200@pbx.example> SIP/2.0\r\n", "Could not parse start line of message."},
        {"SIP/2.0 4294967301 Huge\r\n", "Could not parse start line of message."},
        {"SIP/2.0 20 Short\r\n", "Could not parse start line of message."},
        {"SIP/2.0 000 Zero\r\n", "Could not parse start line of message."},
        {"SIP/2.0 2x0 Letters\r\n", "Could not parse start line of message."},
        {"\r\n", "Could not parse start line of message."},
        {"OPTIONS sip:200@pbx.example SIP/2.0\r\nFoobar roobar\r\n",
         "error in msg_header_parse()."},
        {"OPTIONS sip:200@pbx.example SIP/2.0\r\n: no name\r\n", "error in msg_header_parse()."},
        {"OPTIONS sip:200@pbx.example SIP/2.0\r\nCSeq: x\r\n", "error in msg_header_parse()."},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text + rest;
        fd_capture out(STDOUT_FILENO);
        message m = empty_message();
        EXPECT_EQ(sip::osip_message_parse(m.get(), text.c_str()), -1);
        message m2 = empty_message();
        EXPECT_EQ(sip::osip_message_parse2(m2.get(), text.data(), text.size()), -1);
        std::string log = out.text();
        // The log line starts with this fixed path; the search for the message begins there, so
        // both must come in that order.
        std::size_t at = log.find("../../src/osipparser2/osip_message_parse.c ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find(std::string(": ") + c.log + "\n", at), std::string::npos) << log;
    }
}

TEST(MessageParse, StatusLinesThatParse)
{
    struct status_case {
        const char *line;
        int code;
        const char *reason;
    };
    const status_case cases[] = {
        {"SIP/2.0 100 Trying", 100, "Trying"},
        {"SIP/2.0 100 ", 100, ""},
        {"SIP/2.0 183", 183, ""},
        {"SIP/2.0 699 Some Odd Reason", 699, "Some Odd Reason"},
    };
    for (const status_case &c : cases) {
        message m = parsed(std::string(c.line) + "\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n");
        ASSERT_TRUE(m) << c.line;
        EXPECT_EQ(m->status_code, c.code);
        EXPECT_STREQ(m->reason_phrase, c.reason);
        // A response has no method; the pointer stays null.
        EXPECT_EQ(m->sip_method, nullptr);
    }
}

TEST(MessageParse, IncomingEventTypes)
{
    struct event_case {
        const char *start;
        type_t type;
    };
    // The requests fall into three types, with INVITE and ACK apart from BYE; the responses are
    // grouped by first digit, with 3 to 6 sharing one type.
    const event_case cases[] = {
        {"INVITE sip:a@b SIP/2.0", RCV_REQINVITE}, {"ACK sip:a@b SIP/2.0", RCV_REQACK},
        {"BYE sip:a@b SIP/2.0", RCV_REQUEST},      {"SIP/2.0 180 Ringing", RCV_STATUS_1XX},
        {"SIP/2.0 202 Accepted", RCV_STATUS_2XX},  {"SIP/2.0 486 Busy Here", RCV_STATUS_3456XX},
    };
    for (const event_case &c : cases) {
        message m = parsed(std::string(c.start) + "\r\n\r\n");
        ASSERT_TRUE(m) << c.start;
        osip_event_t *evt = sip::osip_new_incoming_sipmessage(m.get());
        ASSERT_NE(evt, nullptr);
        EXPECT_EQ(evt->type, c.type) << c.start;
        // The event holds the very message given, not a copy.
        EXPECT_EQ(evt->sip, m.get());
        // The event has taken over the message and osip_event_free frees both, so the owner lets
        // go first; otherwise the message would be freed twice.
        m.release();
        osip_event_free(evt);
    }
    EXPECT_EQ(sip::osip_new_incoming_sipmessage(nullptr), nullptr);
}

// libosip2 keeps only the last Content-Type of a body part and loses the
// memory of the others, so a part with two is refused before it gets there;
// the message keeps its other parts.
// What one of the two parsers makes of a text: its result, the bodies kept
// ("|" after each) and what it logged.
struct parse_outcome {
    int rc;
    // An empty string means no body at all; one empty body would give "|".
    std::string bodies;
    std::string logged;
};

parse_outcome parse_with(const std::string &text, bool binary)
{
    // Declared before the parser runs, so that what it logs is caught.
    fd_capture log;
    message m = empty_message();
    int rc = binary ? sip::osip_message_parse2(m.get(), text.data(), text.size())
                    : sip::osip_message_parse(m.get(), text.c_str());
    std::string bodies;
    for (int i = 0; i < osip_list_size(&m->bodies); ++i)
        bodies += body_of(m.get(), i) + "|";
    return {rc, bodies, log.text()};
}

TEST(MessageParse, MultipartPartWithTwoContentTypesIsRefused)
{
    const std::string text = file_bytes(data_path("sip/multipart_two_content_types.sip"));
    ASSERT_FALSE(text.empty());
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "osip_message_parse2" : "osip_message_parse");
        parse_outcome got = parse_with(text, binary);
        ASSERT_EQ(got.rc, 0);
        // The refused part is missing from the list while the parse still succeeds.
        EXPECT_EQ(got.bodies, "first|last|");
        std::size_t at = got.logged.find("Content-Type headers");
        EXPECT_NE(at, std::string::npos) << got.logged;
        // The second search starts one character past the first hit, so exactly one report is
        // accepted.
        EXPECT_EQ(got.logged.find("Content-Type headers", at + 1), std::string::npos) << got.logged;
    }
#if defined(__SANITIZE_ADDRESS__)
    // Runs after the loop, when the messages are freed, so memory that the sanitizer still finds
    // unreachable was lost by the parsers. Builds without the address sanitizer skip this.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Every header line the library would take for a Content-Type counts; one in
// the part's own text does not.
TEST(MessageParse, ContentTypeLinesOfABodyPart)
{
    struct part_case {
        const char *part;
        bool kept;
    };
    // Upper and lower case, a space before the colon, leading blanks and bare LF line ends all
    // count as Content-Type lines, and so does Content-Type-X. The second header need not be
    // valid, nor need an empty line follow it. Content-ID shares the first letters but is another
    // header.
    const part_case cases[] = {
        {"content-type: text/plain\r\nCONTENT-TYPE: text/html\r\n\r\nx", false},
        {"Content-Type : text/plain\r\n Content-Type:text/html\r\n\r\nx", false},
        {"Content-Type: text/plain\nContent-Type: text/html\n\nx", false},
        {"Content-Type-X: a/b\r\nContent-Type: text/html\r\n\r\nx", false},
        {"Content-Type: text/plain\r\nContent-Type: text/html\r\n", false},
        {"Content-Type: text/plain\r\nX: y\r\nContent-Type: garbage\r\n\r\nx", false},
        {"Content-Type: text/plain\r\n\r\nContent-Type: text/html\r\n", true},
        {"Content-Type: text/plain\r\nContent-ID: <a@b>\r\n\r\nx", true},
    };
    for (const part_case &c : cases) {
        SCOPED_TRACE(c.part);
        // The first part is good in each case, so "kept" shows that refusing the second part
        // leaves its neighbour alone.
        std::string body = std::string("--b\r\nContent-Type: text/plain\r\n\r\nkept\r\n--b\r\n") +
                           c.part + "\r\n--b--\r\n";
        std::string text =
            std::string(invite_head) + "Content-Type: multipart/mixed;boundary=b\r\n\r\n" + body;
        fd_capture log;
        message m = empty_message();
        ASSERT_EQ(sip::osip_message_parse(m.get(), text.c_str()), 0);
        EXPECT_EQ(osip_list_size(&m->bodies), c.kept ? 2 : 1);
        EXPECT_EQ(body_of(m.get(), 0), "kept");
        // The report must appear exactly when the part is dropped.
        EXPECT_EQ(log.text().find("Content-Type headers") == std::string::npos, c.kept);
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// ---- RFC 4475 torture messages ----

struct torture_file {
    // File name without extension; the sets in the test below use these names.
    std::string name;
    std::string bytes;
};

std::vector<torture_file> torture_files()
{
    std::vector<torture_file> out;
    // The directory order is unspecified, so results are looked up by name, not by position.
    for (const auto &entry : std::filesystem::directory_iterator(data_path("rfc4475"))) {
        if (entry.path().extension() != ".sip")
            continue;
        out.push_back({entry.path().stem().string(), file_bytes(entry.path())});
    }
    return out;
}

// The library's own printer, to compare what two parsers built.
std::string library_text(osip_message_t *m)
{
    // The :: below picks the library's printer, which also gives the length; copying by it keeps
    // NUL bytes in a body.
    char *text = nullptr;
    std::size_t length = 0;
    if (::osip_message_to_str(m, &text, &length) != 0)
        return "(failed)";
    std::string out(text, length);
    osip_free(text);
    return out;
}

TEST(MessageTorture, EveryMessageParsesOrIsRejectedSafely)
{
    std::vector<torture_file> files = torture_files();
    // A loop over an empty list would pass without testing anything, so the count is checked
    // first.
    ASSERT_EQ(files.size(), 50u);
    // Well formed, and accepted by libosip2 too.
    const std::set<std::string> valid = {"wsinv",      "esc01",   "escnull",  "esc02",
                                         "lwsdisp",    "longreq", "dblreq",   "semiuri",
                                         "transports", "mpart01", "unreason", "noreason"};
    // Accepted by libosip2, refused on purpose here: a status code past three
    // digits wraps to 5 there; a negative Content-Length is no body to take.
    const std::set<std::string> refused_by_parse2 = {"bigcode", "ncl"};
    // Takes in the error lines that the parsers print for refused messages.
    fd_capture out(STDOUT_FILENO);
    for (const torture_file &f : files) {
        SCOPED_TRACE(f.name);
        message ours = empty_message();
        // This parser sees a text with a NUL only up to it, so its result is not compared with the
        // library's.
        int r = sip::osip_message_parse(ours.get(), f.bytes.c_str());
        message ours2 = empty_message();
        int r2 = sip::osip_message_parse2(ours2.get(), f.bytes.data(), f.bytes.size());
        message lib = empty_message();
        int rl = ::osip_message_parse(lib.get(), f.bytes.data(), f.bytes.size());
        if (valid.count(f.name)) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(r2, 0);
        }
        // Where the library accepts a text, parse2 must accept it too and build a message that the
        // library prints alike; the two names in refused_by_parse2 are the exceptions.
        if (rl == 0 && !refused_by_parse2.count(f.name)) {
            ASSERT_EQ(r2, 0);
            EXPECT_EQ(library_text(ours2.get()), library_text(lib.get()));
        }
        // In the other direction parse2 must not accept what the library refuses.
        if (rl != 0) {
            EXPECT_EQ(r2, -1);
        }
        // Whatever parsed prints, and the print parses again.
        for (osip_message_t *m : {ours.get(), ours2.get()}) {
            // Messages that were refused may be half built, and without To or From the printer
            // gives -1, so neither is printed.
            if ((m == ours.get() ? r : r2) != 0 || m->to == nullptr || m->from == nullptr)
                continue;
            std::string text = printed(m);
            ASSERT_NE(text, "(failed)");
            message again = parsed(text);
            EXPECT_TRUE(again) << text;
        }
    }
}

} // namespace

namespace {

// The library looks for the end of a part's headers past the part: here,
// into a line that a delimiter begins and a Content-Type after it.
TEST(MessageParse, APartOfHeadersAloneKeepsToItself)
{
    const std::string text = file_bytes(data_path("sip/multipart_part_read_past_its_end.sip"));
    ASSERT_FALSE(text.empty());
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "osip_message_parse2" : "osip_message_parse");
        parse_outcome got = parse_with(text, binary);
        // The same text gives both results: the tolerant parser keeps the message without its
        // body, the binary-safe one refuses the message. A part with two Content-Types is
        // different, as there the other parts are kept.
        EXPECT_EQ(got.rc, binary ? -1 : 0);
        // A part that does not parse fails the body as a whole.
        EXPECT_EQ(got.bodies, "") << got.logged;
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

} // namespace
