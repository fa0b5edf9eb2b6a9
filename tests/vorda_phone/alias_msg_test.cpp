/*
 * Checks the builders of REGISTER, SUBSCRIBE, MESSAGE, NOTIFY and OPTIONS requests, some by
 * comparing the whole message with a golden text and some by single fields. The tests change
 * settings through the fixture's members, the gi_ switches and the system configuration, build a
 * message and look at the result. State carries over from one build to the next within a test: the
 * CSeq counter goes up with every request built, and a switch stays on until it is set back. The
 * order of the steps is therefore part of what is expected. Failure cases expect -1, a null
 * message and a text on the captured error output.
 */
#include "vorda/phone/alias_msg.h"

#include "platform/syscfg/syscfg.h"
#include "tests/support/capture.h"
#include "tests/vorda_phone/builder_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class AliasMsgTest : public BuilderTest {
  protected:
    // A failed build is only recorded by EXPECT_EQ and the result then holds null, so tests that
    // look inside the message assert it first.
    sip_message register_msg(const char *redirect = nullptr, const char *digits = nullptr,
                             osip_from_t *from = nullptr)
    {
        osip_message_t *m = nullptr;
        EXPECT_EQ(build_register_msg(&m, al_, redirect, digits, from), 0);
        return sip_message(m);
    }
    sip_message subscribe_msg()
    {
        osip_message_t *m = nullptr;
        EXPECT_EQ(build_subscribe_msg(&m, al_, "message-summary"), 0);
        return sip_message(m);
    }
    // Gives the first header of that name, searching from position 0. The "(none)" text makes a
    // missing header fail the comparison instead of crashing the test.
    static std::string header(osip_message_t *m, const char *name)
    {
        osip_header_t *h = nullptr;
        if (!m || osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue)
            return "(none)";
        return h->hvalue;
    }
    static std::string cseq(osip_message_t *m)
    {
        return m && m->cseq ? std::string(m->cseq->number) + " " + m->cseq->method : "(none)";
    }
};

TEST_F(AliasMsgTest, RegisterGoldenTexts)
{
    expect_golden("register.sip", register_msg().get());

    // The display name stays empty for all the texts that follow in this test.
    c_->s_display_name.clear();
    expect_golden("register_no_display.sip", register_msg().get());

    al_->i_reg_state = 3; // unregistering: the account asks for 0
    al_->i_cur_expires = 0;
    expect_golden("register_unregistering.sip", register_msg().get());

    // The switch is tried in both states, first while still unregistering with 0 and then
    // registered with 3600.
    gi_exp_mode = 1;
    expect_golden("register_unregistering_exp_mode.sip", register_msg().get());
    al_->i_reg_state = 1;
    al_->i_cur_expires = 3600;
    expect_golden("register_exp_mode.sip", register_msg().get());
    // Set back before the next switch, so that the star text shows the effect of gi_reg_send_star
    // alone.
    gi_exp_mode = 0;

    gi_reg_send_star = 1;
    expect_golden("register_star.sip", register_msg().get());
}

TEST_F(AliasMsgTest, FirstRegisterCarriesCSeq2AndEveryRequestCountsOn)
{
    // The counter stands at 1 at first and is raised before it is used, so the first request
    // carries 2. The five methods share it: 2, 3, 4, 5, 6.
    sip_message reg = register_msg();
    EXPECT_EQ(cseq(reg.get()), "2 REGISTER");
    sip_message sub = subscribe_msg();
    EXPECT_EQ(cseq(sub.get()), "3 SUBSCRIBE");
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_message_msg(&m, al_, nullptr, "200", "hi"), 0);
    sip_message msg(m);
    EXPECT_EQ(cseq(msg.get()), "4 MESSAGE");
    ASSERT_EQ(build_notify_msg2(&m, al_, nullptr, "200", "message-status", nullptr, nullptr), 0);
    sip_message ntf(m);
    EXPECT_EQ(cseq(ntf.get()), "5 NOTIFY");
    ASSERT_EQ(build_options_msg(&m, al_, nullptr), 0);
    sip_message opt(m);
    EXPECT_EQ(cseq(opt.get()), "6 OPTIONS");
    for (osip_message_t *each : {reg.get(), sub.get(), msg.get(), ntf.get(), opt.get()}) {
        EXPECT_STREQ(each->call_id->number, "555");
        EXPECT_STREQ(each->call_id->host, "192.168.1.20");
    }
    EXPECT_EQ(c_->i_cseq, 6);
}

TEST_F(AliasMsgTest, RegisterOfASecondBindingAndItsSavedFrom)
{
    // The digits choose the binding, and each binding has its own Call-ID and counter: building
    // for "101" takes 777 and moves that counter to 2, while the first binding's stays at 1.
    contact *second = add_binding(al_, "101", "");
    second->s_reg_call_id = "777";
    sip_message first = register_msg(nullptr, "101");
    ASSERT_TRUE(first);
    EXPECT_STREQ(first->call_id->number, "777");
    EXPECT_EQ(second->i_cseq, 2);
    EXPECT_EQ(c_->i_cseq, 1);

    // The saved From keeps its tag in every later REGISTER of the binding.
    sip_message again = register_msg(nullptr, "101", first->from);
    // osip_from_to_str() allocates each text, which the caller has to release with osip_free().
    char *was = nullptr;
    char *now = nullptr;
    osip_from_to_str(first->from, &was);
    osip_from_to_str(again->from, &now);
    EXPECT_STREQ(was, now);
    osip_free(was);
    osip_free(now);
    EXPECT_EQ(cseq(again.get()), "3 REGISTER");

    // Unknown digits: the first binding.
    sip_message other = register_msg(nullptr, "999");
    EXPECT_STREQ(other->call_id->number, "555");
}

TEST_F(AliasMsgTest, RegisterRedirectRegModeAndMac)
{
    // The outbound proxy stays set for the reg-mode and MAC texts below as well.
    al_->s_outbound_proxy = "outbound.example.net:5065";
    expect_golden("register_redirect.sip",
                  register_msg("<sip:other.example.org:5080;transport=udp>").get());

    // A redirect that cannot be parsed fails the build; it does not fall back to the usual
    // contact. The capture has to exist before the call to catch the message.
    osip_message_t *m = nullptr;
    fd_capture err;
    EXPECT_EQ(build_register_msg(&m, al_, "<not a uri", nullptr, nullptr), -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(err.text().find("contact error!"), std::string::npos);

    // reg-mode writes the host as the address the resolver has for it.
    auto *entry = obj_new<lookup_item, lookup_item_destroy>("lookup", &a_.resolv);
    // The entry is put into the cache by hand, with the address in network byte order, so that the
    // host name already has an address when the message is built.
    entry->name = "example.net";
    entry->addr = htonl(0x0a000109); // 10.0.1.9
    klist_insert(&a_.resolv.cache, entry);
    gi_reg_mode = 1;
    expect_golden("register_reg_mode.sip", register_msg().get());
    // Set back so that the MAC text below is not built with this mode too.
    gi_reg_mode = 0;

    gi_fast_crypt = 1;
    ASSERT_EQ(setsyscfg("MAC0%-", "00:11:22:33:44:55"), 0);
    expect_golden("register_mac.sip", register_msg().get());
}

TEST_F(AliasMsgTest, ServerFallsBackToTheRegistrar)
{
    // With no server of its own the request goes to the registrar. Only when that is cleared as
    // well, below, do the builders have nowhere to send to.
    al_->s_server.clear();
    sip_message reg = register_msg();
    ASSERT_TRUE(reg);
    EXPECT_STREQ(reg->req_uri->host, "registrar.example.net");

    p_.registrar.clear();
    fd_capture err;
    // The same pointer goes through all five builders and must still be null after the last one.
    osip_message_t *m = nullptr;
    EXPECT_EQ(build_register_msg(&m, al_, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(build_subscribe_msg(&m, al_, "message-summary"), -1);
    EXPECT_EQ(build_message_msg(&m, al_, nullptr, "200", "hi"), -1);
    EXPECT_EQ(build_notify_msg2(&m, al_, nullptr, "200", "e", nullptr, nullptr), -1);
    EXPECT_EQ(build_options_msg(&m, al_, nullptr), -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(err.text().find("server not set!"), std::string::npos);
}

TEST_F(AliasMsgTest, ValueTooLongFailsTheBuilder)
{
    // An address value of GS_BUFFER_SIZE characters is refused, not shortened, unlike the text of
    // a MESSAGE, which is cut.
    c_->s_dial_digits.assign(GS_BUFFER_SIZE, '1');
    fd_capture err;
    osip_message_t *m = nullptr;
    EXPECT_EQ(build_register_msg(&m, al_, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(build_options_msg(&m, al_, nullptr), -1);
    EXPECT_EQ(build_message_msg(&m, al_, nullptr, std::string(GS_BUFFER_SIZE, '2').c_str(), "x"),
              -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(err.text().find("value too long"), std::string::npos);
    EXPECT_EQ(c_->i_cseq, 1); // nothing went out, so nothing was counted
}

TEST_F(AliasMsgTest, SubscribeTagsAndDate)
{
    al_->s_outbound_proxy = "outbound.example.net:5065";
    ASSERT_EQ(setsyscfg("TZ", "GMT+8"), 0);
    expect_golden("subscribe.sip", subscribe_msg().get());
    EXPECT_EQ(al_->s_sub_local_tag, "1001"); // the first random number, kept

    // 35 characters, 32 of 'r' and then "cut", so the golden text shows whether the tail gets
    // through.
    al_->s_sub_remote_tag = std::string(32, 'r') + "cut";
    sip_message again = subscribe_msg();
    expect_golden("subscribe_tags.sip", again.get());
    // The second SUBSCRIBE takes the tag kept from the first and does not draw a new one.
    EXPECT_EQ(al_->s_sub_local_tag, "1001");
}

TEST_F(AliasMsgTest, SubscribeDateFollowsTheTimeZone)
{
    // The clock stands at 03:04:05 on 2 January. GMT+8 gives 11:04:05, and GMT-5 goes back over
    // midnight to 22:04:05 on Wednesday the 1st. The text ends in "GMT" whatever the offset, and
    // zones that cannot be used leave the time unshifted.
    struct {
        const char *tz;
        const char *date;
    } cases[] = {
        {nullptr, "Thu,  02  Jan  2025  03:04:05 GMT"},
        {"GMT+8", "Thu,  02  Jan  2025  11:04:05 GMT"},
        {"+8", "Thu,  02  Jan  2025  11:04:05 GMT"},
        {"GMT-5", "Wed,  01  Jan  2025  22:04:05 GMT"},
        {"GMT+30", "Thu,  02  Jan  2025  03:04:05 GMT"},
        {"EST", "Thu,  02  Jan  2025  03:04:05 GMT"},
        {"GMT", "Thu,  02  Jan  2025  03:04:05 GMT"},
    };
    for (const auto &c : cases) {
        // The row without a zone has to come first: once TZ is set it stays set for the rows after
        // it.
        if (c.tz) {
            ASSERT_EQ(setsyscfg("TZ", c.tz), 0);
        }
        EXPECT_EQ(header(subscribe_msg().get(), "Date"), c.date) << (c.tz ? c.tz : "(none)");
    }
}

TEST_F(AliasMsgTest, TimeZoneTable)
{
    // The sign is required, so "8" and "GMT8" give 0, and "GMT" is the only prefix here that is
    // accepted. 24 hours still count, while 30 and -25 are out of range and give 0.
    struct {
        const char *tz;
        int hours;
    } cases[] = {{"+8", 8},      {"-5", -5},    {"GMT+8", 8}, {"GMT-11", -11},
                 {"GMT+24", 24}, {"GMT+30", 0}, {"-25", 0},   {"EST", 0},
                 {"8", 0},       {"GMT8", 0},   {"", 0},      {"UTC+1", 0}};
    // Must run before the loop, which sets TZ for the rest of the test.
    EXPECT_EQ(get_timezone(), 0); // absent
    for (const auto &c : cases) {
        ASSERT_EQ(setsyscfg("TZ", c.tz), 0);
        EXPECT_EQ(get_timezone(), c.hours) << c.tz;
    }
}

TEST_F(AliasMsgTest, MessageBodyIsCutTo1023Bytes)
{
    std::string text(2000, 'm');
    // Index 1022 is the 1023rd byte, the last one kept. The body therefore ends in "mE" only if
    // the cut is exact: one byte less would end in "mm", one more in "Em".
    text[1022] = 'E';
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_message_msg(&m, al_, nullptr, "200", text.c_str()), 0);
    sip_message msg(m);
    expect_golden("message.sip", msg.get());
    std::string printed = sip_printed(msg.get());
    EXPECT_NE(printed.find("Content-Length:  1023\r\n"), std::string::npos);
    EXPECT_EQ(printed.substr(printed.size() - 2), "mE");
}

TEST_F(AliasMsgTest, NotifyWithAndWithoutBody)
{
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_notify_msg2(&m, al_, nullptr, "200", "message-status",
                                "application/simple-message-status",
                                "Messages-Read: yes\r\nMessage-ID: 47"),
              0);
    expect_golden("notify_body.sip", sip_message(m).get());
    // Null for both the content type and the body asks for a NOTIFY without a body. It is the
    // second request of this test, so its CSeq is one higher than that of the text above.
    ASSERT_EQ(build_notify_msg2(&m, al_, nullptr, "200", "message-status", nullptr, nullptr), 0);
    expect_golden("notify.sip", sip_message(m).get());
}

TEST_F(AliasMsgTest, OptionsWithAndWithoutLinkTest)
{
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_options_msg(&m, al_, nullptr), 0);
    expect_golden("options.sip", sip_message(m).get());
    // Turned on only after the plain text has been compared. The CSeq also counts on between the
    // two builds, so swapping them would change both texts.
    gi_link_test = 1;
    ASSERT_EQ(build_options_msg(&m, al_, nullptr), 0);
    expect_golden("options_link_test.sip", sip_message(m).get());
}

} // namespace
