// Accounts: registration of every binding, de-registration, star mode, the
// OPTIONS keep-alive, the message-summary subscription and the UI's MESSAGE
// and NOTIFY, seen from the registrar socket; the account matchers.
#include "transport_fixture.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/line.h"
#include "vorda/phone/vorda_app.h"
#include "vorda/sip/sources.h"

#include <regex>
#include <vector>

namespace {

// Runs the account code through steps of the main loop and checks the SIP datagrams that reach the
// peer socket, along with the timers and state fields left behind. The fixture builds one account
// with one binding, and a line in the same group. A test calls an account function or sets fields
// directly, lets pass() or after() run the loop, then drains the socket with received(). Time
// comes from a fake clock, so after() decides which timers are due. The gi_ settings are globals
// and must be set before the call they affect. SIP random numbers come from a counter, so
// successive draws differ.
unsigned counting_random()
{
    static unsigned next = 1000;
    return ++next;
}

// The value of the first header `name` (case ignored), or "<absent>".
std::string header(const std::string &message, const std::string &name)
{
    // The line break at the front of the pattern keeps the start line out and stops a name from
    // matching the tail of a longer one. Spaces after the colon are dropped and the value ends at
    // the carriage return, so "Expires: 600" gives "600". A header with no value gives an empty
    // string, which stays distinct from a missing header.
    std::smatch m;
    std::regex re("\r\n" + name + ": *([^\r]*)\r\n", std::regex::icase);
    return std::regex_search(message, m, re) ? m[1].str() : "<absent>";
}

std::string request_line(const std::string &message)
{
    // Without a line break, find gives npos and the whole message comes back.
    return message.substr(0, message.find("\r\n"));
}

std::string body_of(const std::string &message)
{
    // The separator is four characters long, hence the step of 4. A message without the blank line
    // counts as having no body.
    auto at = message.find("\r\n\r\n");
    return at == std::string::npos ? "" : message.substr(at + 4);
}

} // namespace

class AliasTest : public TransportPeerTest {
  protected:
    group *g_ = nullptr;
    alias *al_ = nullptr;

    void SetUp() override
    {
        TransportPeerTest::SetUp();
        // Installed after the base set-up and undone in TearDown before the base class is torn
        // down, so the counter does not leak into other tests.
        vorda::sip::sip_random = counting_random;
        al_ = add_account(peer_.address());
        al_->s_home_domain = "127.0.0.1";
        // Account selection by UI digit compares with this value: "#1" under mul-svr means i_id 2,
        // which is this account.
        al_->i_id = 2;
        al_->i_expires = ALIAS_DEFAULT_EXPIRES;
        g_ = static_cast<group *>(al_->parent);
        // The message and notify tests take this line from the group and pass it as the sender;
        // the account is then found through the group they share.
        klist_push_back(&g_->lines, line_create(g_));
        add_binding(al_, "1001", 0);
    }
    void TearDown() override
    {
        vorda::sip::sip_sources_reset();
        TransportPeerTest::TearDown();
    }

    // The digits serve as both dial digits and login, so the From user and the digest username can
    // be checked against the same text. The id is what the mul-num selection and the lookup by id
    // compare with.
    contact *add_binding(alias *al, const char *digits, int id)
    {
        contact *c = contact_create(al);
        c->s_dial_digits = digits;
        c->s_login = digits;
        c->s_password = "pw-secret";
        c->i_id = id;
        // The order of adding is the order binding() counts in, and the order in which the
        // registration test expects the REGISTERs.
        klist_push_back(&al->contacts, c);
        return c;
    }

    // The phone's next main-loop steps: timers, the stack, the socket.
    void pass()
    {
        // Timers go first so that a request created by a timer callback can be handled by the
        // stack and leave within the same pass.
        ktimer_run(&a_.timers);
        osip_transaction_loop(p_.osip);
        for (int i = 0; i < 4; ++i)
            ksock_run(&a_.sockets, 0);
    }
    // `ms` later, one pass.
    void after(long ms)
    {
        // The clock has to move before the pass, otherwise timers that fall due in this interval
        // would wait for the next one.
        advance_ms(ms);
        pass();
    }

    // Every datagram the registrar has now.
    std::vector<std::string> received(int ms = 100)
    {
        std::vector<std::string> out;
        for (std::string m = peer_.receive(ms); m != "<none>"; m = peer_.receive(20))
            out.push_back(m);
        return out;
    }

    // Milliseconds until the armed timers of callback(arg), in order.
    std::vector<long> armed(ktimer_cb callback, void *arg)
    {
        std::vector<long> out;
        for (klist_item *n = a_.timers.items.head; n; n = n->next) {
            // Both callback and argument must match, since the account and its bindings have
            // timers in the same list. The microsecond part may be negative: expiry at 10.2 s seen
            // from 9.9 s gives 1000 - 700 = 300 ms.
            auto *t = klist_element<ktimer_item>(n);
            if (t->callback == callback && t->arg == arg)
                out.push_back((t->expire.tv_sec - fake_now.tv_sec) * 1000 +
                              (t->expire.tv_usec - fake_now.tv_usec) / 1000);
        }
        return out;
    }

    contact *binding(alias *al, int index)
    {
        // The index counts from zero and must be lower than the number of bindings.
        klist_item *n = al->contacts.head;
        while (n && index-- > 0)
            n = n->next;
        return klist_element<contact>(n);
    }
};

TEST_F(AliasTest, ExpiresZeroIsRegisteredWithoutAnyRequest)
{
    struct {
        int mul_svr, mul_num;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}};
    add_binding(al_, "1002", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mul_svr << c.mul_num);
        gi_mul_svr = c.mul_svr;
        gi_mul_num = c.mul_num;
        // The previous case left the state at 1, so it is put back to 0 to show that this call
        // sets it.
        al_->i_expires = 0;
        al_->i_reg_state = 0;
        EXPECT_EQ(alias_register(al_, &a_.timers), 0);
        EXPECT_EQ(al_->i_reg_state, 1);
        EXPECT_EQ(al_->i_started, 0);
        // With no timer armed, nothing is left that could send a REGISTER later.
        EXPECT_EQ(a_.timers.items.count, 0);
        after(1);
        EXPECT_TRUE(received(50).empty());
    }
}

TEST_F(AliasTest, EveryBindingRegistersAtOnceOnACallIdOfItsOwn)
{
    contact *second = add_binding(al_, "1002", 1);
    al_->i_expires = 600;
    ASSERT_EQ(alias_register(al_, &a_.timers), 0);
    EXPECT_EQ(al_->i_started, 1);
    EXPECT_EQ(al_->i_cur_expires, 600);
    // alias_register sends nothing itself. It arms the account's timer for 0 ms, and the next pass
    // sends one REGISTER per binding.
    EXPECT_EQ(armed(alias_register_timer, al_), std::vector<long>{0});
    after(1);
    auto got = received();
    ASSERT_EQ(got.size(), 2u);
    contact *first = binding(al_, 0);
    for (std::size_t i = 0; i < 2; ++i) {
        contact *c = i == 0 ? first : second;
        SCOPED_TRACE(c->s_dial_digits);
        EXPECT_EQ(request_line(got[i]), "REGISTER sip:" + peer_.address() + " SIP/2.0");
        EXPECT_NE(header(got[i], "From").find("sip:" + c->s_dial_digits + "@"), std::string::npos);
        // The comparison covers just the length of the stored id, because the header may continue
        // after it.
        EXPECT_EQ(header(got[i], "Call-ID").substr(0, c->s_reg_call_id.size()), c->s_reg_call_id);
        EXPECT_EQ(header(got[i], "Expires"), "600");
        EXPECT_EQ(c->i_started, 1);
        EXPECT_NE(c->reg_trans, nullptr);
    }
    EXPECT_FALSE(first->s_reg_call_id.empty());
    EXPECT_NE(first->s_reg_call_id, second->s_reg_call_id);
    EXPECT_NE(first->reg_trans, second->reg_trans);

    // A refresh of one binding keeps its Call-ID and counts CSeq on.
    std::string call_id = header(got[0], "Call-ID");
    // Calling the callback directly refreshes this one binding without waiting for its time; the
    // other binding must stay silent.
    EXPECT_EQ(contact_register_timer(first), 0);
    pass();
    got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(header(got[0], "Call-ID"), call_id);
    // A registrar ignores a REGISTER whose CSeq does not rise within one Call-ID, so a refresh
    // that restarted the count would be lost.
    EXPECT_EQ(header(got[0], "CSeq"), "3 REGISTER");
}

TEST_F(AliasTest, UnregisterAsksForExpiryZero)
{
    // These two fields stand for an account that has already registered.
    al_->i_reg_state = 1;
    al_->i_cur_expires = al_->i_expires;
    ASSERT_EQ(alias_unregister(al_, &a_.timers), 0);
    // State 3 marks the de-registration under way. The work goes through the same timer callback
    // as a registration, and the zero in i_cur_expires makes the difference.
    EXPECT_EQ(al_->i_reg_state, 3);
    EXPECT_EQ(al_->i_cur_expires, 0);
    EXPECT_EQ(armed(alias_register_timer, al_), std::vector<long>{0});
    after(1);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(header(got[0], "Expires"), "0");
    // An expires parameter on the Contact takes precedence over the Expires header, so both have
    // to say zero.
    EXPECT_NE(header(got[0], "Contact").find(";expires=0"), std::string::npos);
}

// Star mode asks the registrar to drop every binding until credentials go
// with the request; then the binding itself is named.
TEST_F(AliasTest, StarModeNamesTheBindingOnlyWithCredentials)
{
    struct {
        int reg_mode;
        bool third_has_credentials;
    } cases[] = {{0, false}, {1, true}};
    // The order of the cases matters. Mode 0 ends with www_auth null, so the next case can start
    // without credentials; mode 1 keeps its challenge and would spoil a case after it.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.reg_mode);
        gi_reg_send_star = 1;
        gi_reg_mode = k.reg_mode;
        contact *c = binding(al_, 0);
        ASSERT_EQ(contact_register_timer(c), 0);
        pass();
        auto got = received();
        ASSERT_EQ(got.size(), 1u);
        // SIP allows the star just together with an expiry of zero, so the two are checked as a
        // pair.
        EXPECT_EQ(header(got[0], "Contact"), "*");
        EXPECT_EQ(header(got[0], "Expires"), "0");
        EXPECT_EQ(header(got[0], "Authorization"), "<absent>");

        // Storing a parsed challenge in the binding has the same effect here as a registrar's
        // demand for credentials, without a 401 being exchanged.
        osip_www_authenticate_init(&c->www_auth);
        ASSERT_EQ(osip_www_authenticate_parse(c->www_auth, "Digest realm=\"r\", nonce=\"n1\""), 0);
        ASSERT_EQ(contact_register_timer(c), 0);
        pass();
        got = received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(header(got[0], "Contact"), "<sip:1001@" + p_.contact_addr + ">");
        // One Contact header means the named binding has replaced the star and was not added
        // beside it.
        EXPECT_EQ(count_of(got[0], "\r\nContact:"), 1);
        EXPECT_EQ(header(got[0], "Expires"), "300");
        EXPECT_NE(header(got[0], "Authorization").find("username=\"1001\""), std::string::npos);
        // The digest proves knowledge of the password, and the clear text must not show up
        // anywhere in the datagram.
        EXPECT_EQ(got[0].find("pw-secret"), std::string::npos);

        ASSERT_EQ(contact_register_timer(c), 0);
        pass();
        got = received();
        ASSERT_EQ(got.size(), 1u);
        // Mode 0 uses a stored challenge for one request and then drops it, so the third REGISTER
        // goes without credentials. Mode 1 keeps the challenge and answers it again.
        EXPECT_EQ(header(got[0], "Authorization") != "<absent>", k.third_has_credentials);
        EXPECT_EQ(c->www_auth != nullptr, k.third_has_credentials);
    }
}

// A REGISTER that cannot be built has no transaction whose end would try
// it again: the binding's own timer does, rereg-inval later.
TEST_F(AliasTest, RegisterThatCannotBeBuiltIsTriedAgain)
{
    // The interval is in seconds; the timer below shows it as 7000 ms.
    gi_register_retry_interval = 7;
    al_->s_server.clear();
    p_.registrar.clear(); // "server not set!"
    contact *c = binding(al_, 0);
    // The call still returns 0, since it just arms the timer. The failure to build the request
    // comes up later, inside the pass.
    ASSERT_EQ(alias_register(al_, &a_.timers), 0);
    after(1);
    EXPECT_TRUE(received(50).empty());
    EXPECT_EQ(c->reg_trans, nullptr);
    EXPECT_EQ(armed(contact_register_timer, c), std::vector<long>{7000});

    al_->s_server = peer_.address();
    // One millisecond before the retry is due nothing may go out; the next step of 2 ms crosses
    // the limit.
    after(6999);
    EXPECT_TRUE(received(20).empty());
    after(2);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(request_line(got[0]).substr(0, 9), "REGISTER ");
    EXPECT_NE(c->reg_trans, nullptr);
    // Once a transaction exists, its end decides about the next attempt, so the binding's retry
    // timer must be gone.
    EXPECT_TRUE(armed(contact_register_timer, c).empty());
}

TEST_F(AliasTest, OptionsKeepAliveOnlyWhileRegistered)
{
    gi_reg_mode = 1;
    ASSERT_EQ(group_register(g_, &a_.timers), 0);
    after(1);
    auto got = received();
    ASSERT_EQ(got.size(), 1u); // the REGISTER
    // The clock now stands at 999 ms after the registration began, just short of the first look at
    // the account.
    after(998);
    EXPECT_TRUE(received(20).empty());

    // Not registered: it looks again every 5 s and sends nothing.
    after(2);
    EXPECT_TRUE(received(20).empty());
    // Exactly 5000 ms remain because the callback ran in this pass and set itself again from the
    // current fake time.
    EXPECT_EQ(armed(alias_options_timer, al_), std::vector<long>{5000});
    after(5001);
    EXPECT_TRUE(received(20).empty());

    // From here the account counts as registered, although no answer to the REGISTER was received.
    al_->i_reg_state = 1;
    ktimer_set(&a_.timers, 5000, alias_options_timer, al_); // a stray second one
    after(5001);
    got = received();
    // The regular timer and the stray one both fall due within this step, yet one OPTIONS may go
    // out.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(request_line(got[0]), "OPTIONS sip:1001@" + peer_.address() + " SIP/2.0");
    // A single entry shows that arming the 90 s wait also removed the duplicate; otherwise two
    // chains of keep-alives would run side by side.
    EXPECT_EQ(armed(alias_options_timer, al_), std::vector<long>{90000});
    after(89999);
    EXPECT_TRUE(received(20).empty());
    after(2);
    // The next OPTIONS follows even though the first was not answered.
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(AliasTest, SubscribeWaitsForTheRegistration)
{
    ASSERT_EQ(alias_subscriber(al_, &a_.timers), 0);
    EXPECT_EQ(armed(alias_subscriber_timer, al_), std::vector<long>{2000});
    // The timer fires while the account is unregistered: it sends nothing, creates no transaction
    // and looks again in 5 s.
    after(2001);
    EXPECT_TRUE(received(50).empty());
    EXPECT_EQ(armed(alias_subscriber_timer, al_), std::vector<long>{5000});
    EXPECT_EQ(al_->sub_trans, nullptr);

    al_->i_reg_state = 1;
    after(5001);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(request_line(got[0]), "SUBSCRIBE sip:1001@" + peer_.address() + " SIP/2.0");
    EXPECT_EQ(header(got[0], "Event"), "message-summary");
    EXPECT_NE(al_->sub_trans, nullptr);
    // The answer or the end of the transaction arms the next one.
    EXPECT_TRUE(armed(alias_subscriber_timer, al_).empty());
}

TEST_F(AliasTest, SubscribeThatCannotBeBuiltBacksOff)
{
    struct {
        int failures_before;
        int failures_after;
        // The wait is 10 s times the new failure count, and the count stops at 30. From 28 it goes
        // to 29 and waits 290000 ms; from 30 it stays at 30 and waits 300000 ms.
        long wait_ms;
    } cases[] = {{0, 1, 10000}, {28, 29, 290000}, {29, 30, 300000}, {30, 30, 300000}};
    al_->i_reg_state = 1;
    al_->s_server.clear();
    p_.registrar.clear(); // "server not set!"
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures_before);
        al_->i_sub_failures = c.failures_before;
        EXPECT_EQ(alias_subscriber_timer(al_), -1);
        EXPECT_EQ(al_->i_sub_failures, c.failures_after);
        // One entry per case means the new wait replaces the one armed by the case before.
        EXPECT_EQ(armed(alias_subscriber_timer, al_), std::vector<long>{c.wait_ms});
        EXPECT_EQ(al_->sub_trans, nullptr);
    }
    EXPECT_TRUE(received(50).empty());
}

// With mul-svr "#d" picks the account whose i_id is d + 1; with mul-num the
// first account's binding whose id is d - 1.
TEST_F(AliasTest, MessageGoesFromTheAccountTheUiPicks)
{
    alias *third = alias_create(g_);
    third->s_server = peer_.address();
    third->s_home_domain = "127.0.0.1";
    third->i_id = 3;
    // The account must be in the group's list to be found by its i_id.
    klist_push_back(&g_->aliases, third);
    add_binding(third, "3001", 0);
    add_binding(al_, "1002", 1);
    // The cases with neither setting on need a registered account to send from, and this is the
    // one they must find.
    al_->i_reg_state = 1;
    line *l = klist_first(&g_->lines);

    struct {
        int mul_svr, mul_num;
        // The text is an optional '#' with one digit, the number, a newline and the body. In
        // "#2100" the 2 is the selector and 100 the number. It picks i_id 3 under mul-svr, which
        // sends as 3001, and binding id 1 under mul-num, which sends as 1002.
        const char *text;
        const char *from_user;
    } cases[] = {
        {1, 0, "#2100\nhello", "3001"},
        {0, 1, "#2100\nhello", "1002"},
        {0, 0, "#2100\nhello", "1001"}, // neither: the registered account
        {0, 0, "100\nhello", "1001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        gi_mul_svr = c.mul_svr;
        gi_mul_num = c.mul_num;
        ASSERT_EQ(alias_message(l, c.text), 0);
        pass();
        auto got = received();
        ASSERT_EQ(got.size(), 1u);
        // The target is 100 in each case, so the selector is stripped even when neither setting
        // makes use of it.
        EXPECT_EQ(request_line(got[0]), "MESSAGE sip:100@" + peer_.address() + " SIP/2.0");
        EXPECT_NE(header(got[0], "From").find(std::string("sip:") + c.from_user + "@"),
                  std::string::npos);
        EXPECT_EQ(body_of(got[0]), "hello");
    }
}

TEST_F(AliasTest, NotifyBodyFillsItsBufferAndNoMore)
{
    al_->i_reg_state = 1;
    line *l = klist_first(&g_->lines);
    // The fixed text takes 20 + 12 characters, "Messages-Read: yes" with its line break and
    // "Message-ID: ". With 47 more and the closing NUL that makes 80, the full buffer.
    std::string id47(47, 'm');
    ASSERT_EQ(alias_notify(l, ("100 " + id47).c_str()), 0);
    pass();
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(request_line(got[0]), "NOTIFY sip:100@" + peer_.address() + " SIP/2.0");
    EXPECT_EQ(header(got[0], "Event"), "message-status");
    EXPECT_EQ(header(got[0], "Content-Type"), "application/simple-message-status");
    EXPECT_EQ(body_of(got[0]), "Messages-Read: yes\r\nMessage-ID: " + id47);
    EXPECT_EQ(body_of(got[0]).size() + 1, static_cast<std::size_t>(ALIAS_NOTIFY_BODY_SIZE));

    // One character more is refused as a whole; a shortened id would name a different message.
    EXPECT_EQ(alias_notify(l, ("100 " + id47 + "m").c_str()), -1);
    pass();
    EXPECT_TRUE(received(50).empty());
}

// Nothing from the UI may reach the Request-URI or To but a user part.
TEST_F(AliasTest, UiRequestsWithABadTargetSendNothing)
{
    al_->i_reg_state = 1;
    line *l = klist_first(&g_->lines);
    const char *messages[] = {
        "100 hello",           // no newline
        "#\nhello",            // '#' without digit
        "#0100\nhello",        // digit 0
        "#a100\nhello",        // not a digit
        "#2\nhello",           // no number
        "\nhello",             // no number
        "100@evil.example\nx", // reserved characters
        "100>\r\nVia: x\nx",   // header injection
        "10%4\nx",             // cut escape
        "10%zz\nx",            // bad escape
        "1 00\nx",
    };
    for (const char *text : messages) {
        SCOPED_TRACE(text);
        // A refusal must come from the call itself; the single pass further down then confirms
        // that none of these texts left a request behind.
        EXPECT_EQ(alias_message(l, text), -1);
    }
    // In order: no message id, selector digit 0, a reserved character, and a control character
    // inside the number.
    const char *notifies[] = {"100", "#0100 id", "10;x=1 id", "a\rb id"};
    for (const char *text : notifies) {
        SCOPED_TRACE(text);
        EXPECT_EQ(alias_notify(l, text), -1);
    }
    // The digit 5 asks for binding id 4 here and for account i_id 6 below, and neither exists.
    gi_mul_num = 1;
    EXPECT_EQ(alias_message(l, "#5100\nno such binding"), -1);
    gi_mul_num = 0;
    gi_mul_svr = 1;
    EXPECT_EQ(alias_message(l, "#5100\nno such account"), -1);
    // Both settings are off again, so the next refusal can be due to the missing registration
    // alone.
    gi_mul_svr = 0;
    al_->i_reg_state = 0;
    EXPECT_EQ(alias_message(l, "100\nnot registered"), -1);
    pass();
    EXPECT_TRUE(received(50).empty());

    // Escapes and marks are a user part.
    al_->i_reg_state = 1;
    // The complete escape %23 is passed on as written. Decoding it would put a bare '#' into the
    // URI, where it is not allowed in a user part.
    EXPECT_EQ(alias_message(l, "*1%23a.b_c-d!~'()\nok"), 0);
    pass();
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(request_line(got[0]),
              "MESSAGE sip:*1%23a.b_c-d!~'()@" + peer_.address() + " SIP/2.0");
}

TEST_F(AliasTest, MatchersOfTheAccountAndItsBindings)
{
    contact *second = add_binding(al_, "1002", 1);
    // These transactions are never started; the matchers are given their addresses to compare.
    osip_transaction_t trs[4]{};
    second->reg_trans = &trs[0];
    al_->inv_trans = &trs[1];
    al_->sub_trans = &trs[2];
    al_->bye_trans = &trs[3];
    osip_transaction_t other{};

    // The account matcher looks through the REGISTER transactions of its bindings and answers 0 or
    // -1, whereas the binding's own matcher answers 0 or 1.
    EXPECT_EQ(alias_transaction_cmp(al_, &trs[0]), 0);
    EXPECT_EQ(alias_transaction_cmp(al_, &other), -1);
    // The first binding has no REGISTER under way: "none" must not match it.
    EXPECT_EQ(alias_transaction_cmp(al_, nullptr), -1);
    EXPECT_EQ(contact_transaction_cmp(second, &trs[0]), 0);
    EXPECT_EQ(contact_transaction_cmp(binding(al_, 0), nullptr), 1);

    struct {
        int (*cmp)(const alias *, const osip_transaction_t *);
        osip_transaction_t *own;
    } kinds[] = {{alias_inv_transaction_cmp, &trs[1]},
                 {alias_subtrans_cmp, &trs[2]},
                 {alias_bye_transaction_cmp, &trs[3]}};
    for (const auto &k : kinds) {
        EXPECT_EQ(k.cmp(al_, k.own), 0);
        EXPECT_EQ(k.cmp(al_, &other), 1);
        // A binding's REGISTER must not be taken for the account's INVITE, SUBSCRIBE or BYE.
        EXPECT_EQ(k.cmp(al_, &trs[0]), 1);
        EXPECT_EQ(k.cmp(al_, nullptr), 1);
        EXPECT_EQ(k.cmp(nullptr, k.own), 1);
    }
    // With the fields empty, a null transaction equals the stored value and must still count as no
    // match.
    al_->inv_trans = al_->sub_trans = al_->bye_trans = nullptr;
    for (const auto &k : kinds)
        EXPECT_EQ(k.cmp(al_, nullptr), 1);

    int id = 1;
    EXPECT_EQ(alias_get_contact_by_id(al_, &id), second);
    id = 2;
    EXPECT_EQ(alias_get_contact_by_id(al_, &id), nullptr);
    EXPECT_EQ(contact_id_cmp(second, &id), 1);

    struct {
        int type;
        const char *number;
        const char *digits;
        int want;
    } forwards[] = {
        {1, "2000", "1002", 0}, {4, "2000", "1001", 0},  {0, "2000", "1001", -1},
        {1, "", "1001", -1},    {1, "2000", "9999", -1},
    };
    // A match needs three things at once: a forwarding type that is set, a number to forward to,
    // and digits that belong to one of the account's bindings.
    for (const auto &f : forwards) {
        SCOPED_TRACE(testing::Message() << f.type << " " << f.number << " " << f.digits);
        al_->i_forward_type = f.type;
        al_->s_forward_number = f.number;
        EXPECT_EQ(alias_forward_cmp(al_, f.digits), f.want);
    }

    alias *other_account = alias_create(g_);
    klist_push_back(&g_->aliases, other_account);
    // Just state 1 counts as registered. The last pair has an account in state 3, the
    // de-registering one, and so yields 1.
    int states[][2] = {{0, 0}, {1, 0}, {1, 1}, {3, 1}};
    int wants[] = {0, 1, 2, 1};
    for (int i = 0; i < 4; ++i) {
        al_->i_reg_state = states[i][0];
        other_account->i_reg_state = states[i][1];
        int count = 0;
        // The callback adds to count through the pointer and returns 0, so the walk goes on to the
        // end of the list.
        EXPECT_EQ(klist_do(&g_->aliases, &count, alias_registered_count), 0);
        EXPECT_EQ(count, wants[i]) << i;
    }
    EXPECT_EQ(alias_timers(al_), &a_.timers);
    // The timers are reached through the account's parent, so an account without a group has none.
    alias loose{};
    EXPECT_EQ(alias_timers(&loose), nullptr);
    // The transactions live on this function's stack and are gone before TearDown, so the binding
    // must not keep a pointer to one.
    second->reg_trans = nullptr;
}
