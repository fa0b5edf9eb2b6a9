/*
 * Checks the helpers that fill in single parts of a SIP message: Via, tags, Route, Contact,
 * Request-URI and the address behind an SDP host name. The header tests parse a fixed BYE, let a
 * helper change it, and compare the printed header with the exact text expected. The small readers
 * at the top turn a missing header into "(none)", so a comparison fails with readable text instead
 * of a crash. Settings are changed on the fixture's phone and account, and a message is parsed
 * afresh where headers left by an earlier step would spoil the result.
 */
#include "vorda/phone/builder.h"

#include "tests/support/capture.h"
#include "tests/vorda_phone/builder_fixture.h"
#include "vorda/phone/call_media.h"
#include "vorda/runtime/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The Request-URI and To name user 100, the fixture's binding, while From names user 200, which no
// account has. The route test needs that difference to tell which of the two users was looked up.
const char k_request[] = "BYE sip:100@192.168.1.20:5062 SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKp2\r\n"
                         "From: <sip:200@example.net>;tag=b1\r\n"
                         "To: <sip:100@example.net>;tag=a1\r\n"
                         "Call-ID: abc@10.0.0.9\r\n"
                         "CSeq: 8 BYE\r\n"
                         "Content-Length: 0\r\n\r\n";

// What `print` writes into its new text, or "(none)".
template <typename Print>
std::string printed_text(Print print)
{
    // The osip printers allocate the text they return, so it is copied into a std::string and
    // released with osip_free before returning.
    char *text = nullptr;
    if (print(&text) != 0 || !text)
        return "(none)";
    std::string out = text;
    osip_free(text);
    return out;
}

std::string route_text(osip_message_t *m, int index)
{
    // The message's list keeps ownership of the route, so nothing is freed here. An index past the
    // end gives null and so "(none)".
    auto *r = static_cast<osip_route_t *>(osip_list_get(&m->routes, index));
    return r ? printed_text([r](char **t) { return osip_route_to_str(r, t); }) : "(none)";
}

std::string header(osip_message_t *m, const char *name)
{
    osip_header_t *h = nullptr;
    // The look-up returns the position of the header it found, so 0 is a hit and only a negative
    // result means absent.
    if (osip_message_header_get_byname(m, name, 0, &h) < 0 || !h)
        return "(none)";
    return h->hvalue;
}

std::string contact_text(osip_message_t *m)
{
    auto *c = static_cast<osip_contact_t *>(osip_list_get(&m->contacts, 0));
    return c ? printed_text([c](char **t) { return osip_contact_to_str(c, t); }) : "(none)";
}

std::string via_text(osip_message_t *m, int index)
{
    auto *v = static_cast<osip_via_t *>(osip_list_get(&m->vias, index));
    return v ? printed_text([v](char **t) { return osip_via_to_str(v, t); }) : "(none)";
}

class BuilderHelpersTest : public BuilderTest {
  protected:
    sip_message request_ = sip_parsed(k_request);
};

TEST_F(BuilderHelpersTest, AccountBindingsAndPhone)
{
    EXPECT_EQ(alias_phone(al_), &p_);
    EXPECT_EQ(alias_phone(nullptr), nullptr);
    EXPECT_STREQ(get_dial_digits(al_), "100");
    contact *second = add_binding(al_, "101", "");
    EXPECT_EQ(get_contact_by_dial_digits(al_, "101"), second);
    // Unknown or null digits fall back to the default contact. That is still c_, because
    // add_binding sets the default only when there is none yet.
    EXPECT_EQ(get_contact_by_dial_digits(al_, "999"), c_);
    EXPECT_EQ(get_contact_by_dial_digits(al_, nullptr), c_);

    // With no binding there is no default to fall back on either, so both look-ups must give null.
    alias *empty = alias_create(al_->parent ? static_cast<group *>(al_->parent) : nullptr);
    EXPECT_EQ(get_dial_digits(empty), nullptr);
    EXPECT_EQ(get_contact_by_dial_digits(empty, "100"), nullptr);
    alias_destroy(empty);
}

TEST_F(BuilderHelpersTest, FixedHeaderValues)
{
    sip_message m = sip_parsed(k_request);
    // The parsed request brings a Via of its own. The list is emptied so that indexes 0 and 1 are
    // the two that the builder adds.
    osip_list_special_free(&m->vias, reinterpret_cast<void (*)(void *)>(osip_via_free));
    // SetUp leaves the random counter at 1000 and it is raised before use, so the first branch
    // ends in 1001 and the second in 1002. The last argument decides whether rport is written.
    ASSERT_EQ(builder_set_via(m.get(), &p_, 0), 0);
    ASSERT_EQ(builder_set_via(m.get(), &p_, 1), 0);
    EXPECT_EQ(via_text(m.get(), 0), "SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1001");
    EXPECT_EQ(via_text(m.get(), 1), "SIP/2.0/UDP 192.168.1.20:5062;rport;branch=z9hG4bK1002");

    g_fake_random = 4294967294u; // printed unsigned
    ASSERT_EQ(builder_add_tag(m->to), 0);
    osip_generic_param_t *tag = nullptr;
    ASSERT_EQ(osip_from_param_get_byname(m->to, const_cast<char *>("tag"), &tag), 0);
    ASSERT_EQ(builder_add_tag(m->from), 0);
    // The parsed From already had tag=b1. A count of 2 shows that builder_add_tag appends and does
    // not replace, so callers get one tag only if they start with none.
    EXPECT_EQ(osip_list_size(&m->from->gen_params), 2);

    p_.user_agent = "DESK PHONE 2.1";
    ASSERT_EQ(builder_set_user_agent(m.get(), &p_), 0);
    EXPECT_EQ(header(m.get(), "User-Agent"), "DESK PHONE 2.1");
    ASSERT_EQ(builder_set_max_forwards(m.get(), &p_), 0);
    EXPECT_EQ(header(m.get(), "Max-Forwards"), "30");

    ASSERT_EQ(builder_set_mac(m.get()), 0); // cipher off: no header
    EXPECT_EQ(header(m.get(), "MAC"), "(none)");

    ASSERT_EQ(call_id_set_host(m->call_id, &p_), 0);
    EXPECT_STREQ(m->call_id->host, "192.168.1.20");
}

TEST_F(BuilderHelpersTest, RouteSetters)
{
    fd_capture err;
    EXPECT_EQ(set_route_by_alias(request_.get(), nullptr), -1);
    EXPECT_NE(err.text().find("apst_alias is NULL"), std::string::npos);
    EXPECT_EQ(set_route_by_alias(request_.get(), al_), -1); // no outbound proxy
    EXPECT_EQ(set_route(request_.get(), &p_, nullptr), -1);
    // The failed calls above must leave the message as it was, without a half-built Route.
    EXPECT_EQ(osip_list_size(&request_->routes), 0);

    al_->s_outbound_proxy = "outbound.example.net:5065";
    request_ = sip_parsed(k_request);
    // A Route is already there, to show that the outbound proxy goes in front of it. The topmost
    // Route is the next hop, so appending would send the request elsewhere.
    osip_message_set_route(request_.get(), "<sip:later.example.net;lr>");
    EXPECT_EQ(set_route_by_alias(request_.get(), al_), 0);
    EXPECT_EQ(route_text(request_.get(), 0), "<sip:outbound.example.net:5065;lr>");
    EXPECT_EQ(route_text(request_.get(), 1), "<sip:later.example.net;lr>");

    // The From user 200 is nobody here; the Request-URI user 100 is.
    sip_message m = sip_parsed(k_request);
    EXPECT_EQ(set_route(m.get(), &p_, nullptr), -1);
    EXPECT_EQ(set_route(m.get(), &p_, request_.get()), 0);
    EXPECT_EQ(route_text(m.get(), 0), "<sip:outbound.example.net:5065;lr>");
    EXPECT_NE(err.text().find("ls_user_name:100"), std::string::npos);

    // Parsed again so that the Route added by set_route is not counted. The single Route at the
    // end also shows that the failing call added none.
    m = sip_parsed(k_request);
    EXPECT_EQ(set_route2(m.get(), &p_, nullptr), -1);
    EXPECT_EQ(set_route2(m.get(), &p_, request_.get()), 0);
    EXPECT_EQ(osip_list_size(&m->routes), 1);
}

TEST_F(BuilderHelpersTest, ContactSetters)
{
    contact *second = add_binding(al_, "101", "");
    // Set by hand because add_binding keeps the first binding as default. The expected user is
    // therefore 101, not 100.
    al_->default_contact = second;
    sip_message m = sip_parsed(k_request);
    EXPECT_EQ(set_contact_by_alias(m.get(), al_), 0);
    EXPECT_EQ(contact_text(m.get()), "<sip:101@192.168.1.20:5062>");

    m = sip_parsed(k_request);
    auto *g = static_cast<group *>(al_->parent);
    EXPECT_EQ(set_contact(m.get(), g), 0);
    EXPECT_EQ(contact_text(m.get()), "<sip:101@192.168.1.20:5062>");

    group *empty = group_create(&p_);
    EXPECT_EQ(set_contact(m.get(), empty), -1);
    group_destroy(empty);
}

TEST_F(BuilderHelpersTest, RequestUriFromTheDialog)
{
    // For the calling side, To gives the remote URI and Contact the remote target. Their hosts
    // differ from each other and from the proxy, so the resulting host tells which source was
    // used.
    sip_message ok = sip_parsed("SIP/2.0 200 OK\r\n"
                                "Via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1\r\n"
                                "From: <sip:100@example.net>;tag=a1\r\n"
                                "To: <sip:200@example.net>;tag=b1\r\n"
                                "Call-ID: abc@192.168.1.20\r\n"
                                "CSeq: 1 INVITE\r\n"
                                "Contact: <sip:200@10.0.0.9:5066>\r\n"
                                "Content-Length: 0\r\n\r\n");
    osip_dialog_t *d = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uac(&d, ok.get()), 0);
    al_->s_proxy = "proxy.example.net";

    sip_message m = sip_parsed(k_request);
    EXPECT_EQ(request_fill_request_uri_from_dialog(al_, m.get(), d), 0);
    EXPECT_STREQ(m->req_uri->host, "10.0.0.9");
    EXPECT_STREQ(m->req_uri->port, "5066");

    // This is a global that outlives the test, so it has to be put back to 0. While it is set, the
    // user of the remote URI is kept but the host comes from the account's proxy.
    gi_ignore_contact = 1;
    EXPECT_EQ(request_fill_request_uri_from_dialog(al_, m.get(), d), 0);
    osip_uri_t *uri = m->req_uri;
    EXPECT_EQ(printed_text([uri](char **t) { return osip_uri_to_str(uri, t); }),
              "sip:200@proxy.example.net");

    // Without a remote contact: the remote URI.
    gi_ignore_contact = 0;
    osip_contact_free(d->remote_contact_uri);
    // Cleared because osip_dialog_free below would otherwise free the contact a second time.
    d->remote_contact_uri = nullptr;
    EXPECT_EQ(request_fill_request_uri_from_dialog(nullptr, m.get(), d), 0);
    EXPECT_STREQ(m->req_uri->host, "example.net");
    osip_dialog_free(d);
}

TEST_F(BuilderHelpersTest, FormatIsBounded)
{
    fd_capture err;
    // GS_BUFFER_SIZE - 1 characters and the closing NUL fill the buffer exactly. One character
    // more is refused, and the buffer is left empty, not holding a cut-off value.
    std::string fits(GS_BUFFER_SIZE - 1, 'x');
    EXPECT_TRUE(builder_format("%s", fits.c_str()));
    std::string too_long(GS_BUFFER_SIZE, 'x');
    EXPECT_FALSE(builder_format("%s", too_long.c_str()));
    EXPECT_EQ(gs_buffer[0], '\0');
    EXPECT_NE(err.text().find("value too long"), std::string::npos);

    // The address alone overflows the buffer, so the Via and Contact setters must both pass the
    // failure on as -1.
    p_.contact_addr = too_long;
    sip_message m = sip_parsed(k_request);
    EXPECT_EQ(builder_set_via(m.get(), &p_, 0), -1);
    EXPECT_EQ(set_contact_by_alias(m.get(), al_), -1);
}

TEST_F(BuilderHelpersTest, SdpHostDottedOrCached)
{
    in_addr addr{};
    EXPECT_EQ(sdp_c_addr_resolver(&p_, "10.1.2.3", &addr, al_), 0);
    EXPECT_EQ(addr.s_addr, inet_addr("10.1.2.3"));

    auto *entry = obj_new<lookup_item, lookup_item_destroy>("lookup", &a_.resolv);
    entry->name = "media.example.net";
    entry->addr = inet_addr("10.4.5.6");
    klist_insert(&a_.resolv.cache, entry);
    EXPECT_EQ(sdp_c_addr_resolver(&p_, "media.example.net", &addr, al_), 0);
    EXPECT_EQ(addr.s_addr, inet_addr("10.4.5.6"));
    EXPECT_EQ(sdp_c_addr_resolver(&p_, nullptr, &addr, al_), -1);
}

// The blocking look-up has no name server here: it waits its 5 s and fails.
TEST_F(BuilderHelpersTest, SdpHostFallsBackToTheAccountsProxy)
{
    // The port is cut off, giving 10.7.7.7. The failed look-up is only logged; the result is still
    // 0, because the proxy's address stands in. Names under .invalid are reserved and do not
    // resolve.
    al_->s_proxy = "10.7.7.7:5060";
    in_addr addr{};
    fd_capture err;
    EXPECT_EQ(sdp_c_addr_resolver(&p_, "nowhere.invalid", &addr, al_), 0);
    EXPECT_EQ(addr.s_addr, inet_addr("10.7.7.7"));
    EXPECT_NE(err.text().find("get server domain nowhere.invalid error!"), std::string::npos);
}

} // namespace
