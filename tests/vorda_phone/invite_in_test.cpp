// A new INVITE into a phone of two lines and one account: the answers it
// gets, the line and the call it makes, and what is read from the caller.
#include "tests/vorda_phone/incoming_fixture.h"
#include "vorda/phone/invite_in.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/resend.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Adds short cuts to the incoming-call fixture. The tests that walk a table call TearDown() and
// SetUp() themselves between cases; gtest has run SetUp() before the body and runs TearDown()
// after it, so the pairs stay balanced.
class InviteInTest : public IncomingTest {
  protected:
    // Reads lines_ on each call instead of keeping a pointer, so it stays right after a table loop
    // has set the fixture up again.
    line *l1() { return lines_[0]; }
    line *l2() { return lines_[1]; }
    // Sets the account's forward type and its target together. In the table below type 1 forwards
    // although a line is idle, type 2 lets an idle line ring, and type 4 forwards when both lines
    // are busy. The 3003 is what the 302's Contact is checked for.
    void forwards(int type)
    {
        account_->i_forward_type = type;
        account_->s_forward_number = "3003";
    }
    // Kept answers of the phone with this status and Call-ID.
    int kept(int status, const std::string &call_id)
    {
        int n = 0;
        for (klist_item *i = p_.resend.head; i; i = i->next) {
            osip_message_t *m = klist_element<resend_msg>(i)->message;
            // The comparison adds 1 or 0. osip splits a Call-ID at the @, and only the part before
            // it is compared here, so callers pass "in1" without a host.
            n += m->status_code == status && call_id == m->call_id->number;
        }
        return n;
    }
};

TEST_F(InviteInTest, WhatANewInviteIsAnswered)
{
    // One row is one INVITE to a fresh phone. The statuses in want are compared in the order they
    // were sent, so {180, 486} is not the same as {486, 180}. ringing_line counts from 1, while
    // busy() and lines_ count from 0.
    struct {
        const char *what;
        std::function<void()> setup;
        std::string user;
        std::string extra;
        std::string body;
        std::vector<int> want;
        int ringing_line; // 0: no call was made
    } cases[] = {
        {"an idle line rings", nullptr, "1001", "", offer(), {100, 180}, 1},
        {"a To tag is no new call", nullptr, "1001", "", offer(), {400}, 0},
        {"an unknown user", nullptr, "9999", "", offer(), {404}, 0},
        {"no SDP: our offer", nullptr, "1001", "", "", {100, 180}, 1},
        {"an SDP that does not parse", nullptr, "1001", "", "v=0\r\nm=\r\n", {400}, 0},
        {"no codec in common",
         nullptr,
         "1001",
         "",
         "v=0\r\no=- 1 1 IN IP4 192.0.2.5\r\ns=-\r\nc=IN IP4 192.0.2.5\r\nt=0 0\r\n"
         "m=audio 4000 RTP/AVP 99\r\na=rtpmap:99 NOPE/8000\r\n",
         {606},
         0},
        {"port=2 rings line 2", nullptr, "1001;port=2", "", offer(), {100, 180}, 2},
        {"port=2 busy", [this] { busy(1); }, "1001;port=2", "", offer(), {403}, 0},
        {"port=0x2 is line 2", nullptr, "1001;port=0x2", "", offer(), {100, 180}, 2},
        {"first line busy: the second", [this] { busy(0); }, "1001", "", offer(), {100, 180}, 2},
        {"all busy, no call waiting",
         [this] {
             busy(0);
             busy(1);
             account_->i_call_waiting = 0;
         },
         "1001",
         "",
         offer(),
         {486},
         0},
        {"unconditional forward", [this] { forwards(1); }, "1001", "", offer(), {302}, 0},
        {"busy forward with an idle line",
         [this] { forwards(2); },
         "1001",
         "",
         offer(),
         {100, 180},
         1},
        {"busy forward, all busy",
         [this] {
             busy(0);
             busy(1);
             forwards(4);
         },
         "1001",
         "",
         offer(),
         {302},
         0},
        {"mode 5, all busy: 180 then 486",
         [this] {
             busy(0);
             busy(1);
             gi_omode = 5;
         },
         "1001",
         "",
         offer(),
         {180, 486},
         0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        // Rows with nullptr hold an empty std::function, and calling that would throw. The setup
        // has to come after SetUp(), or its changes would be lost with the old fixture.
        if (k.setup)
            k.setup();
        std::string text = invite(k.user, k.extra, k.body);
        if (std::string(k.what).find("To tag") != std::string::npos)
            text.replace(text.find("@10.0.0.1>\r\n"), 12, "@10.0.0.1>;tag=x\r\n");
        auto answers = deliver(text);
        EXPECT_EQ(statuses(answers), k.want);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(lines_[i]->current_call != nullptr, k.ringing_line == i + 1) << i;
        if (k.want == std::vector<int>{302}) {
            EXPECT_NE(answers[0].find("Contact: <sip:3003@"), std::string::npos) << answers[0];
        }
        // Every answer of one INVITE carries one To tag.
        for (const auto &m : answers)
            EXPECT_EQ(to_tag(m), to_tag(answers[0])) << m;
        // A wrong status list does not stop the test, so the vector may be empty here and
        // answers[0] must not be read unguarded.
        if (!answers.empty()) {
            EXPECT_FALSE(to_tag(answers[0]).empty());
        }
        // A local SDP must exist with and without an offer in the INVITE; i_sdp_flag tells the two
        // apart, 1 when the caller brought one. The local_cseq of -1 is the value that incoming()
        // in line_call_test.cpp copies by hand.
        if (k.ringing_line) {
            call *c = lines_[k.ringing_line - 1]->current_call;
            EXPECT_EQ(c->i_sdp_flag, k.body.empty() ? 0 : 1);
            EXPECT_NE(c->local_sdp, nullptr);
            EXPECT_NE(c->dialog, nullptr);
            EXPECT_EQ(c->dialog->local_cseq, -1);
            EXPECT_EQ(c->invite_tr != nullptr, true);
            EXPECT_GE(c->session, 0);
        }
    }
}

TEST_F(InviteInTest, WaitingCallsQueueUpToTheLimit)
{
    // The limit counts the calls of both lines together: with 2 allowed and one pending on each
    // line, the third call is refused, although neither line has two.
    gi_max_pending_call = 2;
    busy(0);
    busy(1);
    // Queued on the line with the fewest pending calls, the first of equals.
    EXPECT_EQ(statuses(deliver(invite("1001"))), (std::vector<int>{100, 180}));
    EXPECT_EQ(statuses(deliver(invite("1001"))), (std::vector<int>{100, 180}));
    EXPECT_EQ(l1()->pending.count, 1);
    EXPECT_EQ(l2()->pending.count, 1);
    EXPECT_EQ(kept(180, "in1"), 1);
    // One too many: refused after its 180 with the 180's own To tag, whose
    // kept copy goes with it.
    auto answers = deliver(invite("1001", "", offer(), "toomany"));
    // The refused caller still gets 100 and 180 before the 486, since the limit takes effect after
    // the call has begun to ring.
    ASSERT_EQ(statuses(answers), (std::vector<int>{100, 180, 486}));
    EXPECT_EQ(to_tag(answers[2]), to_tag(answers[1]));
    EXPECT_EQ(kept(180, "toomany"), 0);
    EXPECT_EQ(l1()->pending.count, 1);
    EXPECT_EQ(binding(account_)->i_call, 2);
    // Three channels for two surviving calls: one was opened for the refused call as well.
    EXPECT_EQ(mgw_log_lines(state_, "\"ev\":\"channel opened\"").size(), 3u);

    // Without call waiting the busy phone refuses at once.
    account_->i_call_waiting = 0;
    EXPECT_EQ(statuses(deliver(invite("1001"))), (std::vector<int>{486}));
}

TEST_F(InviteInTest, RingTypeFromAlertInfo)
{
    // The text between the angle brackets is taken as the ring type when it is a positive number
    // that fits. A URL, 0, a negative number and a value too large even for 64 bits fall back to
    // 1, as does a missing header.
    struct {
        const char *header;
        int ring;
    } cases[] = {{"", 1},
                 {"Alert-Info: <3>\r\n", 3},
                 {"Alert-Info: <http://ring.example/tone.wav>\r\n", 1},
                 {"Alert-Info: <0>\r\n", 1},
                 {"Alert-Info: <-4>\r\n", 1},
                 {"Alert-Info: <99999999999999999999>\r\n", 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.header);
        TearDown();
        SetUp();
        ASSERT_EQ(statuses(deliver(invite("1001", k.header))), (std::vector<int>{100, 180}));
        EXPECT_EQ(l1()->ring_type, k.ring);
    }
}

TEST_F(InviteInTest, WhatTheCallerSaysOfItself)
{
    // Answers go out through the outbound proxy: the test's socket.
    account_->s_proxy = "192.0.2.50:5060";
    account_->s_outbound_proxy = server_.address();
    account_->s_server = "192.0.2.52";
    const std::string pai = "P-Asserted-Identity: \"Carol\" <sip:5005@proxy.example>\r\n";
    // The source is the address the INVITE is delivered as coming from. P-Asserted-Identity counts
    // from the account's proxy, outbound proxy or registrar, and is dropped from a stranger.
    // Remote-Party-ID is read from a stranger too: leading blanks in the quotes are cut, and a
    // quote that is not closed gives no name. Of two Accept headers the second decides the DTMF
    // mode.
    struct {
        const char *what;
        std::string extra;
        const char *source;
        const char *pai_user; // nullptr: none
        const char *pai_name;
        const char *rpid;
        int outband;
    } cases[] = {
        {"PAI from a stranger", pai, STRANGER, nullptr, nullptr, nullptr, 0},
        {"PAI from the proxy", pai, "192.0.2.50", "5005", "Carol", nullptr, 0},
        {"PAI from the outbound proxy", pai, "127.0.0.1", "5005", "Carol", nullptr, 0},
        {"PAI from the registrar", pai, "192.0.2.52", "5005", "Carol", nullptr, 0},
        {"Remote-Party-ID quoted", "Remote-Party-ID: \"  Dave\" <sip:6006@x>\r\n", STRANGER,
         nullptr, nullptr, "Dave", 0},
        {"Remote-Party-ID unclosed", "Remote-Party-ID: \"Dave <sip:6006@x>\r\n", STRANGER, nullptr,
         nullptr, nullptr, 0},
        {"second Accept dtmf-relay",
         "Accept: application/sdp\r\nAccept: application/dtmf-relay\r\n", STRANGER, nullptr,
         nullptr, nullptr, 2},
        {"second Accept sdp", "Accept: application/dtmf-relay\r\nAccept: application/sdp\r\n",
         STRANGER, nullptr, nullptr, nullptr, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(statuses(deliver(invite("1001", k.extra), k.source)),
                  (std::vector<int>{100, 180}));
        call *c = l1()->current_call;
        ASSERT_NE(c, nullptr);
        // EXPECT_STREQ takes null pointers and finds nullptr equal to nullptr only, so a nullptr
        // in the table demands that the field is unset.
        EXPECT_STREQ(c->pai_user, k.pai_user);
        EXPECT_STREQ(c->pai_display, k.pai_name);
        EXPECT_STREQ(c->rpid, k.rpid);
        EXPECT_EQ(c->outband_dtmf, k.outband);
        auto got = reports(0);
        bool on = std::find(got.begin(), got.end(), "T_OB_DTMF 1") != got.end();
        EXPECT_EQ(on, k.outband == 2) << testing::PrintToString(got);
        // The fixture is rebuilt after the case because the first one uses what gtest set up. The
        // account's addresses then have to be given again.
        TearDown();
        SetUp();
        account_->s_proxy = "192.0.2.50:5060";
        account_->s_outbound_proxy = server_.address();
        account_->s_server = "192.0.2.52";
    }
}

// The offer of this very phone is the contact address, not one that merely
// begins like it.
TEST_F(InviteInTest, OwnAddressIsTheContactHostExactly)
{
    p_.contact_addr = "10.0.0.12:5060";
    // One call rings on each line.
    for (const char *addr : {"10.0.0.1", "10.0.0.12"}) {
        SCOPED_TRACE(addr);
        ASSERT_EQ(statuses(deliver(invite("1001", "", offer(addr)))), (std::vector<int>{100, 180}));
    }
    auto opened = mgw_log_lines(state_, "\"ev\":\"channel opened\"");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].find("\"remote_rtcp\":\"0.0.0.0"), std::string::npos) << opened[0];
    EXPECT_NE(opened[1].find("\"remote_rtcp\":\"0.0.0.0"), std::string::npos) << opened[1];
}

TEST_F(InviteInTest, InDialogInviteIsNoNewCallAndTheCallStays)
{
    auto answers = deliver(invite("1001", "", offer(), "dlg"));
    ASSERT_EQ(statuses(answers), (std::vector<int>{100, 180}));
    call *c = l1()->current_call;
    std::string again = invite("1001", "", offer(), "dlg");
    // The tag of the phone's own 180 makes this a request inside the dialog, unlike the unknown
    // tag x in the table above, which is answered 400. The Call-ID "dlg" has to be the same in
    // both.
    again.replace(again.find("@10.0.0.1>\r\n"), 12,
                  "@10.0.0.1>;tag=" + to_tag(answers[1]) + "\r\n");
    // A new request in a dialog needs a higher CSeq; with the old number it could pass for a
    // repeat of the first INVITE.
    again.replace(again.find("CSeq: 1"), 7, "CSeq: 2");
    EXPECT_EQ(statuses(deliver(again)), (std::vector<int>{100, 200}));
    EXPECT_EQ(l1()->current_call, c);
    EXPECT_EQ(l2()->current_call, nullptr);
}

// A line that is idle but has a held call does not count as idle, so a is passed over; b and c
// both qualify and the earlier one wins. An empty list gives nullptr.
TEST(GetIdleLine, FirstInStateZero)
{
    klist<line> lines;
    klist_init(&lines, KLIST_UNSORTED, line_destroy, nullptr);
    line a{}, b{}, c{};
    a.state = static_cast<int32_t>(line_state::LS_IDLE_IN_HELD);
    b.state = static_cast<int32_t>(line_state::LS_IDLE);
    c.state = static_cast<int32_t>(line_state::LS_IDLE);
    EXPECT_EQ(get_idle_line(&lines), nullptr);
    for (line *l : {&a, &b, &c})
        klist_push_back(&lines, l);
    EXPECT_EQ(get_idle_line(&lines), &b);
    // The lines live on the stack, so they are popped off and not left to a list whose destroy
    // function is line_destroy.
    while (klist_pop(&lines)) {
    }
}

} // namespace
