/*
 * Checks how a SIP message yields its next hop, how a dialog adds routes to a request and takes
 * over a remote tag, and how Via and Record-Route headers are copied. Requests are made by editing
 * one INVITE as text and parsing the result, so a change to that text reaches many tests. Results
 * that are whole messages are compared with golden files, the others field by field. Options and
 * the random source are shared by the whole process, so the fixture restores them around each
 * test.
 */
#include "vorda/sip/sipmsg.h"

#include "tests/support/sip_golden.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/sources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace sip = vorda::sip;

namespace {

// The Request-URI has port 5080 on purpose: a result of 5060 cannot have been taken from it.
const char k_invite[] = "INVITE sip:200@pbx.example.net:5080 SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1\r\n"
                        "From: <sip:100@example.net>;tag=11\r\n"
                        "To: <sip:200@example.net>\r\n"
                        "Call-ID: 42@192.168.1.20\r\n"
                        "CSeq: 1 INVITE\r\n"
                        "Content-Length: 0\r\n\r\n";

std::string with_route(const std::string &route)
{
    std::string text = k_invite;
    // "From:" occurs once in the INVITE, so the Route lands as a header line of its own between
    // Via and From.
    return text.insert(text.find("From:"), "Route: " + route + "\r\n");
}

struct dest {
    int rc;
    std::string host;
    int port;
};

// Presets both outputs with values that no lookup would give, so a test can tell an output left
// alone from one that was set. The call may also rewrite the message, as the strict route test
// relies on.
dest destination(osip_message_t *m)
{
    char *host = osip_strdup("untouched");
    int port = -7;
    int rc = sip::sipmsg_get_destination(m, &host, &port);
    // Copied before the free below. A null host becomes "(null)", because a std::string cannot be
    // built from a null pointer.
    dest d{rc, host ? host : "(null)", port};
    osip_free(host);
    return d;
}

// Tests change gi_p2p and sip_random, which outlive them. TearDown runs even after a fatal
// assertion, so a failed test does not pass its settings on to the next one.
class SipMsgTest : public ::testing::Test {
  protected:
    void SetUp() override { options_set_defaults(); }
    void TearDown() override
    {
        options_set_defaults();
        sip::sip_sources_reset();
    }
};

// The phrases are the module's own and not always the standard's: 183 gives Ringing, and 401 gives
// Unknown just as the impossible codes 0 and -1 do.
TEST_F(SipMsgTest, ReasonPhrases)
{
    struct {
        int code;
        const char *phrase;
    } cases[] = {{100, "Trying"},
                 {183, "Ringing"},
                 {200, "OK"},
                 {481, "Call/Transaction Does Not Exist"},
                 {606, "Not Acceptable"},
                 {401, "Unknown"},
                 {0, "Unknown"},
                 {-1, "Unknown"}};
    for (const auto &c : cases)
        EXPECT_STREQ(sip::get_reason(c.code), c.phrase) << c.code;
}

TEST_F(SipMsgTest, RandomCallIdIsUnsignedDecimal)
{
    // The largest 32-bit value; printed as a signed number it would come out as -1.
    sip::sip_random = [] { return 4294967295u; };
    char *text = sip::osip_call_id_new_random();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "4294967295");
    osip_free(text);
}

TEST_F(SipMsgTest, ClientIpCutsThePort)
{
    EXPECT_STREQ(sip::get_client_ip("192.168.1.20:5062"), "192.168.1.20");
    EXPECT_STREQ(sip::get_client_ip("192.168.1.20"), "192.168.1.20");
    EXPECT_STREQ(sip::get_client_ip(nullptr), "");
    // A text of 100 characters without a colon comes back cut to 63.
    std::string long_text(100, '7');
    EXPECT_EQ(std::strlen(sip::get_client_ip(long_text.c_str())), 63u);
}

// Only the separators count, not what stands between them. Three dots or three stars give 0, even
// in "..." and "a.b.c.d"; two in "10.0.0" or four in "10.0.0.7.1" give -1. A 0 therefore does not
// prove that the text is a valid address.
TEST_F(SipMsgTest, IsIpaddrCountsDotsAndStars)
{
    struct {
        const char *text;
        int rc;
    } cases[] = {{"10.0.0.7", 0},    {"1*2*3*4", 0}, {"a.b.c.d", 0}, {"...", 0},   {"10.0.0", -1},
                 {"10.0.0.7.1", -1}, {"host", -1},   {"", -1},       {nullptr, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(sip::is_ipaddr(c.text), c.rc) << (c.text ? c.text : "(null)");
}

// A Route with lr outranks the Request-URI: the request goes to proxy.example.net:5090 and not to
// pbx.example.net:5080. Without a port in the Route the SIP default 5060 applies.
TEST_F(SipMsgTest, LooseRouteIsTheNextHop)
{
    sip_message m = sip_parsed(with_route("<sip:proxy.example.net:5090;lr>"));
    ASSERT_TRUE(m);
    dest d = destination(m.get());
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.host, "proxy.example.net");
    EXPECT_EQ(d.port, 5090);

    m = sip_parsed(with_route("<sip:proxy.example.net;lr>"));
    d = destination(m.get());
    EXPECT_EQ(d.port, 5060); // not the Request-URI's
}

// A Route without lr names a strict router, which expects to find its own address in the
// Request-URI. Finding the destination therefore changes the message too, and the golden file is
// compared only after that call.
TEST_F(SipMsgTest, StrictRouteRewritesTheRequest)
{
    sip_message m =
        sip_parsed(with_route("<sip:strict.example.net:5070>, <sip:next.example.net;lr>"));
    ASSERT_TRUE(m);
    dest d = destination(m.get());
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.host, "strict.example.net");
    EXPECT_EQ(d.port, 5070);
    expect_golden("strict_route.sip", m.get());
}

TEST_F(SipMsgTest, RequestUriIsTheNextHopWithoutRoute)
{
    sip_message m = sip_parsed(k_invite);
    dest d = destination(m.get());
    EXPECT_EQ(d.host, "pbx.example.net");
    EXPECT_EQ(d.port, 5080);

    std::string text = k_invite;
    // The first " SIP/2.0" ends the request line, so this swaps the method and URI and keeps the
    // version. The new URI has no port, which must give 5060.
    text.replace(0, text.find(" SIP/2.0"), "INVITE sip:200@pbx.example.net");
    m = sip_parsed(text);
    EXPECT_EQ(destination(m.get()).port, 5060);
}

TEST_F(SipMsgTest, PeerToPeerGoesToTheUserWhenTheHostIsAName)
{
    std::string text = k_invite;
    text.replace(0, text.find(" SIP/2.0"), "INVITE sip:10.0.0.7@phone.example.net");
    sip_message m = sip_parsed(text);
    EXPECT_EQ(destination(m.get()).host, "phone.example.net");
    gi_p2p = 2;
    // The same message is asked a second time, so the first lookup must have left its Request-URI
    // alone.
    EXPECT_EQ(destination(m.get()).host, "10.0.0.7");

    text.replace(0, text.find(" SIP/2.0"), "INVITE sip:10.0.0.7@10.0.0.9");
    m = sip_parsed(text);
    EXPECT_EQ(destination(m.get()).host, "10.0.0.9");
}

// A response has no Request-URI to fall back on. The call still returns 0, so a caller sees that
// there was no destination only by presetting the outputs.
TEST_F(SipMsgTest, ResponseWithoutRouteLeavesTheOutputs)
{
    sip_message m = sip_parsed("SIP/2.0 200 OK\r\n"
                               "Via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1\r\n"
                               "From: <sip:100@example.net>;tag=11\r\n"
                               "To: <sip:200@example.net>;tag=22\r\n"
                               "Call-ID: 42@192.168.1.20\r\n"
                               "CSeq: 1 INVITE\r\n"
                               "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(m);
    dest d = destination(m.get());
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.host, "untouched");
    EXPECT_EQ(d.port, -7);
}

// A dialog with the given type, remote URI and route set [A, B] as a caller
// or callee would keep it.
osip_dialog_t *dialog_with_routes(int type, const char *remote_uri)
{
    // Allocated with osip_malloc because osip_dialog_free releases it, and zeroed so that the
    // fields not set here are null by then.
    auto *d = static_cast<osip_dialog_t *>(osip_malloc(sizeof(osip_dialog_t)));
    std::memset(d, 0, sizeof *d);
    d->type = static_cast<osip_dialog_type_t>(type);
    osip_list_init(&d->route_set);
    for (const char *rr : {"<sip:a.example.net;lr>", "<sip:b.example.net;lr>"}) {
        osip_record_route_t *r = nullptr;
        osip_record_route_init(&r);
        osip_record_route_parse(r, rr);
        // Position -1 appends, which keeps a before b. The list owns the entry from here on.
        osip_list_add(&d->route_set, r, -1);
    }
    if (remote_uri) {
        osip_to_init(&d->remote_uri);
        osip_to_parse(d->remote_uri, remote_uri);
    }
    return d;
}

// Both dialogs are made by osip's own init calls, since the order in which each side stores the
// route set is part of what is checked. From the top the headers read a, b: the callee uses that
// order and the caller the reverse.
TEST_F(SipMsgTest, RoutesOfADialogGoOutInTheOrderEachSideMustUse)
{
    // Record-Route a (next to the callee), then b (next to the caller), as
    // proxies a and b put them in the INVITE and the 200 copies them.
    const std::string record_routes = "Record-Route: <sip:a.example.net;lr>\r\n"
                                      "Record-Route: <sip:b.example.net;lr>\r\n";
    std::string invite = k_invite;
    invite.insert(invite.find("From:"), record_routes);
    std::string ok = "SIP/2.0 200 OK\r\n"
                     "Via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1\r\n" +
                     record_routes +
                     "From: <sip:100@example.net>;tag=11\r\n"
                     "To: <sip:200@example.net>;tag=22\r\n"
                     "Call-ID: 42@192.168.1.20\r\n"
                     "Contact: <sip:200@192.168.1.30>\r\n"
                     "CSeq: 1 INVITE\r\n"
                     "Content-Length: 0\r\n\r\n";
    sip_message request = sip_parsed(invite.c_str());
    sip_message answer = sip_parsed(ok.c_str());

    // The caller's first hop is b, the callee's a.
    osip_dialog_t *caller = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uac(&caller, answer.get()), 0);
    sip_message m = sip_parsed(k_invite);
    EXPECT_EQ(sip::request_fill_route_from_dialog(m.get(), caller), 0);
    expect_golden("route_set_caller.sip", m.get());
    osip_dialog_free(caller);

    osip_dialog_t *callee = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uas(&callee, request.get(), answer.get()), 0);
    // Parsed anew, because the first INVITE now holds the caller's routes.
    m = sip_parsed(k_invite);
    EXPECT_EQ(sip::request_fill_route_from_dialog(m.get(), callee), 0);
    expect_golden("route_set_callee.sip", m.get());
    osip_dialog_free(callee);
}

TEST_F(SipMsgTest, DialogTakesTheToTagOfA2xx)
{
    sip_message ok = sip_parsed("SIP/2.0 200 OK\r\n"
                                "Via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1\r\n"
                                "From: <sip:100@example.net>;tag=11\r\n"
                                "To: <sip:200@example.net>;tag=new\r\n"
                                "Call-ID: 42@192.168.1.20\r\n"
                                "CSeq: 1 INVITE\r\n"
                                "Content-Length: 0\r\n\r\n");
    // One remote URI has an old tag and the other has none. Both must end with the single
    // parameter tag=new, so the update has to replace a tag in the first case and add one in the
    // second.
    for (const char *remote : {"<sip:200@example.net>;tag=old", "<sip:200@example.net>"}) {
        osip_dialog_t *d = dialog_with_routes(CALLER, remote);
        d->remote_tag = osip_strdup("old");
        EXPECT_EQ(sip::sipmsg_dialog_update_tag_as_uac(d, ok.get()), 0);
        EXPECT_STREQ(d->remote_tag, "new");
        osip_generic_param_t *tag = nullptr;
        ASSERT_EQ(osip_to_get_tag(d->remote_uri, &tag), 0) << remote;
        EXPECT_STREQ(tag->gvalue, "new") << remote;
        EXPECT_EQ(osip_list_size(&d->remote_uri->gen_params), 1) << remote;
        osip_dialog_free(d);
    }

    // The To of this message has no tag, so the dialog keeps "old" and the call still returns 0,
    // even though the dialog has no remote URI.
    sip_message untagged = sip_parsed(k_invite);
    osip_dialog_t *d = dialog_with_routes(CALLER, nullptr);
    d->remote_tag = osip_strdup("old");
    EXPECT_EQ(sip::sipmsg_dialog_update_tag_as_uac(d, untagged.get()), 0);
    EXPECT_STREQ(d->remote_tag, "old");
    osip_dialog_free(d);
}

// The order matters because a response travels back along the Vias from the top, and the route set
// is read from the Record-Routes.
TEST_F(SipMsgTest, ViasAndRecordRoutesAreCopiedInOrder)
{
    std::string text = k_invite;
    text.insert(text.find("From:"), "Via: SIP/2.0/UDP proxy.example.net;branch=z9hG4bK2\r\n"
                                    "Record-Route: <sip:p1.example.net;lr>\r\n"
                                    "Record-Route: <sip:p2.example.net;lr>\r\n");
    sip_message request = sip_parsed(text);
    // Starts without Via and Record-Route, so those in the golden file can only be copied ones.
    sip_message copy = sip_parsed("SIP/2.0 200 OK\r\n"
                                  "From: <sip:100@example.net>;tag=11\r\n"
                                  "To: <sip:200@example.net>;tag=22\r\n"
                                  "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(sip::vias_copy(request.get(), copy.get()), 0);
    EXPECT_EQ(sip::record_routes_copy(request.get(), copy.get()), 0);
    expect_golden("vias_record_routes.sip", copy.get());
}

} // namespace
