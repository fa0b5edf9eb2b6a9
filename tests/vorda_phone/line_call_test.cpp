// The line machine of an incoming, connected, held and ended call, driven
// with line_post on a line of a phone whose SIP socket talks to a UDP
// socket of the test and whose UI channel reaches a test UI peer: the state
// each (state, event) leads to, the reports in the three dialects, what goes
// out to the SIP peer, and the pending-call report.
#include "tests/support/capture.h"
#include "tests/support/mgw_ctl.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/ui_peer.h"
#include "tests/vorda_phone/trans_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_call.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/phone/ui_channel.h"

#include "platform/root/phone_path.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using enum line_event;
using enum line_state;
using reports = std::vector<std::string>;

// The line keeps its state as a plain int32_t, so the enum has to be cast for each store and
// comparison.
int32_t st(line_state s)
{
    return static_cast<int32_t>(s);
}

// Gives each test a line with an account of two bindings and both far ends, SIP and UI. Nothing
// here runs by itself: a test sets the line's state, posts an event, then calls ui() or sip() to
// let the output go out and read it, and after_ms() to let timers fire. Output that was not read
// stays there for the next look, which is why many tests call ui() just to drop it.
class LineCallTest : public TransTest {
  protected:
    temp_phone_root root_;
    std::unique_ptr<ui_peer> ui_;
    group *g_ = nullptr;
    line *l_ = nullptr;
    alias *a_1 = nullptr;
    // Number of the last call made by incoming(); it keeps branches, tags and Call-IDs of several
    // calls in one test apart.
    int n_ = 0;

    void SetUp() override
    {
        TransTest::SetUp();
        l_ = group_line(&g_, 1);
        ASSERT_NE(l_, nullptr);
        // Two users give two bindings: binding(a_1) is the one of 1001 and binding(a_1, 1) the one
        // of 1002.
        a_1 = account(g_, {"1001", "1002"});
        a_1->i_reg_state = 1;
        // Requests of the phone go to the proxy, so this brings them to the test's socket, where
        // sip() reads them.
        a_1->s_proxy = server_.address();
        a_1->s_home_domain = "home.example";
        ui_ = std::make_unique<ui_peer>(0);
        ASSERT_TRUE(ui_->ok());
        l_->ui_path = ui_->path();
        l_->ui_cli_path = phone_path("/tmp/.palto_cli0");
    }
    void TearDown() override
    {
        // Descriptors 0 to 2 are the standard streams of the test process and are left open. The
        // line is read here before the base class tears the phone down.
        if (l_->ui_fd > STDERR_FILENO)
            close(l_->ui_fd);
        TransTest::TearDown();
    }

    // The channel opens; its greeting is taken.
    void connect_ui()
    {
        // Tests that change the dialect before connecting set gi_old_ui first, as it decides
        // whether a greeting is awaited: dialect 1 has none. Left unread, the greeting would turn
        // up in the first ui(). A failed ASSERT leaves this helper but not the test that called
        // it.
        ASSERT_EQ(line_connect_ui(l_, &a_.sockets), 0);
        if (gi_old_ui != 1) {
            ASSERT_TRUE(ui_->read(1000));
        }
    }

    // What the line reported since the last look.
    reports ui()
    {
        // Reports leave through the socket loop, which turns only when a test turns it, so it is
        // run a few times without waiting before the peer is read.
        for (int i = 0; i < 8; ++i)
            ksock_run(&a_.sockets, 0);
        return ui_->drain(30);
    }

    // The stack sends what its transactions hold; the next datagram out.
    std::string sip(int ms = 200)
    {
        osip_ict_execute(p_.osip);
        osip_ist_execute(p_.osip);
        osip_nict_execute(p_.osip);
        osip_nist_execute(p_.osip);
        for (int i = 0; i < 4; ++i)
            ksock_run(&a_.sockets, 0);
        return server_.receive(ms);
    }
    static std::string first_line(const std::string &m) { return m.substr(0, m.find("\r\n")); }

    // A call from the test's socket to binding `b` of the account, as the
    // INVITE handling leaves it: a server transaction in its proceeding
    // state, the dialog of its 180. Not yet on the line.
    call *incoming(const std::string &user = "2002", const std::string &name = "Bob",
                   contact *b = nullptr)
    {
        // The first call of a test gets branch z9hG4bKin1, remote tag rem1, local tag loc1 and
        // Call-ID in1. The z9hG4bK in front is the fixed start of a branch in RFC 3261.
        std::string n = std::to_string(++n_);
        std::string peer = "sip:" + user + "@" + server_.address();
        osip_message_t *invite =
            parse("INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + server_.address() +
                  ";branch=z9hG4bKin" + n + "\r\nFrom: \"" + name + "\" <" + peer + ">;tag=rem" +
                  n + "\r\nTo: <sip:1001@home.example>\r\nCall-ID: in" + n +
                  "\r\nCSeq: 1 INVITE\r\nContact: <" + peer +
                  ">\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
        // This answer is not sent. It supplies the To tag that becomes the dialog's local tag,
        // which later answers and requests of the call must carry.
        osip_message_t *ringing =
            parse("SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP " + server_.address() +
                  ";branch=z9hG4bKin" + n + "\r\nFrom: \"" + name + "\" <" + peer + ">;tag=rem" +
                  n + "\r\nTo: <sip:1001@home.example>;tag=loc" + n + "\r\nCall-ID: in" + n +
                  "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
        osip_transaction_t *tr = nullptr;
        EXPECT_EQ(osip_transaction_init(&tr, IST, p_.osip, invite), 0);
        // The INVITE is not queued as an event, so the request and the state that osip would set
        // on handling it are filled in by hand. From the proceeding state the transaction can send
        // a final answer.
        tr->orig_request = invite;
        tr->state = IST_PROCEEDING;
        osip_transaction_set_your_instance(tr, &a_);
        call *c = call_create(l_);
        EXPECT_EQ(osip_dialog_init_as_uas(&c->dialog, invite, ringing), 0);
        c->dialog->local_cseq = -1;
        // The dialog has made its own copies of what it needs, so the 180 can go. The INVITE must
        // stay, as both the transaction and the call point to it.
        osip_message_free(ringing);
        c->invite_tr = tr;
        c->invite_msg = invite;
        c->alias = a_1;
        c->contact = b ? b : binding(a_1);
        // The binding's count of calls is raised by hand, as no INVITE handling has run to do it.
        c->contact->i_call++;
        if (l_->ui_fd >= 0)
            ui(); // the new call's DTMF mode
        return c;
    }

    // An incoming call rings on the idle line.
    call *ring(const std::string &user = "2002", const std::string &name = "Bob")
    {
        l_->state = st(LS_IDLE);
        call *c = incoming(user, name);
        l_->current_call = c;
        l_->current_alias = a_1;
        EXPECT_EQ(line_post(l_, lne_call_in), 0);
        EXPECT_EQ(l_->state, st(LS_RINGING));
        return c;
    }

    // The ringing call answered: CONNECTED, the 200 gone out.
    call *connected(const std::string &user = "2002")
    {
        call *c = ring(user);
        // lue_hook_on is the event that answers and lue_hook_off the one that hangs up.
        EXPECT_EQ(line_post(l_, lue_hook_on), 0);
        // The 200 and the reports of the answer are taken here, so a test that starts from a
        // connected call sees just what comes after. The display name stays Bob whatever the user
        // is.
        EXPECT_EQ(first_line(sip()), "SIP/2.0 200 OK");
        ui();
        return c;
    }

    // A held call of the line's pending list, from `user`.
    call *held(const std::string &user, int status = 2)
    {
        call *c = incoming(user, user);
        c->status = status;
        klist_push_back(&l_->pending, c);
        return c;
    }

    // Fires the timers due `ms` from now.
    void after_ms(long ms)
    {
        // One millisecond more than asked, so that a timer due at exactly ms is past its time.
        advance_ms(ms + 1);
        ktimer_run(&a_.timers);
    }
};

TEST_F(LineCallTest, AnIncomingCallRingsInEachDialect)
{
    // Dialect 0 sends the caller and then the ring, dialect 1 the caller alone, and dialect 2 one
    // block of text. A ring type of 0 or below rings as 1.
    struct {
        int dialect;
        int ring_type;
        reports expected;
    } cases[] = {
        {0, 1, {"ci(2002,Bob)", "rg1"}},
        {0, 3, {"ci(2002,Bob)", "rg3"}},
        {0, 0, {"ci(2002,Bob)", "rg1"}},
        {0, -2, {"ci(2002,Bob)", "rg1"}},
        {1, 3, {"ci(2002,Bob)"}},
        {2, 1, {"STATE CCP/1.0\nphone-state: RINGING\nnunmber: 2002\nname: Bob\n\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.dialect) + " rg" + std::to_string(c.ring_type));
        gi_old_ui = c.dialect;
        // The channel is opened once, in dialect 0, and stays open while later rows switch the
        // dialect.
        if (l_->ui_fd < 0)
            connect_ui();
        l_->ring_type = c.ring_type;
        ring();
        reports got = ui();
        if (c.dialect == 2) {
            ASSERT_EQ(got.size(), 1u);
            // The keys are matched letter for letter, nunmber included; the rest of the block is
            // not compared.
            EXPECT_NE(got[0].find("nunmber: 2002\nname: Bob\n"), std::string::npos) << got[0];
            EXPECT_NE(got[0].find("phone-state: RINGING"), std::string::npos) << got[0];
        } else {
            EXPECT_EQ(got, c.expected);
        }
        // The account has no forwarding set, so the plain no-answer timer runs; -1 means the
        // forward timer is not armed.
        EXPECT_EQ(armed_ms(line_incoming_call_noresponse_timeout, l_), unanswer_exp);
        EXPECT_EQ(armed_ms(line_incoming_call_noanswer_forward, l_), -1);
        // The call is still ringing, so it is freed by hand and the pointer cleared before the
        // next ring() puts a new call in its place.
        call_destroy(l_->current_call);
        l_->current_call = nullptr;
    }
}

// Each way a ringing call ends without answer: the final answer to the
// INVITE, the line idle, the missed call's record with 0 and 0.
TEST_F(LineCallTest, ARingingCallEndsUnanswered)
{
    connect_ui();
    // The four endings differ in the answer sent to the caller and not in what the UI is told, so
    // one list serves them all.
    const reports idle = {"ss", "idle", "SCRI", "LED:OFF", "CDR I 2002 \"Bob\" 0 0"};
    struct {
        const char *name;
        line_event event;
        const char *answer; // nullptr: none
    } cases[] = {
        {"hang-up rejects", lue_hook_off, "SIP/2.0 486 Busy Here"},
        {"DND", lue_dnd, "SIP/2.0 480 Temporarily Unavailable"},
        {"no answer", lne_local_timeout, "SIP/2.0 408 Request Timeout"},
        {"the caller gave up", lne_call_end, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ring();
        ui();
        EXPECT_EQ(line_post(l_, c.event), 0);
        EXPECT_EQ(l_->state, st(LS_IDLE));
        EXPECT_EQ(l_->current_call, nullptr);
        EXPECT_EQ(ui(), idle);
        std::string out = sip();
        // When the caller gave up the line itself has no answer to send, so the socket must stay
        // silent.
        EXPECT_EQ(first_line(out), c.answer ? c.answer : "<none>");
        if (c.answer) {
            // The final answer must carry the tag that the 180 gave, or the caller could not match
            // it to the ringing dialog.
            EXPECT_NE(out.find(";tag=loc"), std::string::npos) << "the dialog's To tag\n" << out;
        }
        EXPECT_EQ(armed_ms(line_incoming_call_noresponse_timeout, l_), -1);
    }
}

TEST_F(LineCallTest, TheOldAndNewDialectsOfACallerWhoGaveUp)
{
    // Set before connecting, as this dialect sends no greeting and connect_ui() would otherwise
    // wait for one.
    gi_old_ui = 1;
    connect_ui();
    ring();
    ui();
    EXPECT_EQ(line_post(l_, lne_call_end), 0);
    EXPECT_EQ(ui(), reports{"hu"});

    // The new UI: the record at once, the pending calls with the state.
    gi_old_ui = 2;
    ring();
    ui();
    EXPECT_EQ(line_post(l_, lne_call_end), 0);
    reports got = ui();
    // Two separate messages, the call record first and the state after it.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("direction: IN"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("number: 2002"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("phone-state: IDLE"), std::string::npos) << got[1];
    EXPECT_NE(got[1].find("pending: \n"), std::string::npos) << got[1];
}

TEST_F(LineCallTest, AnsweringStopsTheNoAnswerTimers)
{
    connect_ui();
    l_->ring_type = 1;
    ring();
    ui();
    ASSERT_EQ(line_post(l_, lue_hook_on), 0);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(ui(), (reports{"ss", "CONNECTED", "callstate 2002,Bob,0", "SCRI", "LED:OFF"}));
    EXPECT_EQ(first_line(sip()), "SIP/2.0 200 OK");
    EXPECT_EQ(armed_ms(line_incoming_call_noresponse_timeout, l_), -1);
    // Goes past the time at which the no-answer timer would have fired, which proves that it was
    // stopped and not merely ignored so far.
    after_ms(unanswer_exp + 1000);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(sip(50), "<none>") << "no 408 after the answer";
}

// The 500 ms tone and the call-end wait of the last call post
// lne_local_timeout; a new ringing call must not take it for its no-answer
// time and answer 408 at once.
TEST_F(LineCallTest, TimersOfTheLastCallLeaveANewRingingCallAlone)
{
    connect_ui();
    // Both timers are armed by hand as if the last call had left them behind. lne_call_in has to
    // clear them, as either would end the ringing with a 408.
    ktimer_set(&a_.timers, 500, lne_indication_tone_timer, l_);
    ktimer_set(&a_.timers, 30000, line_call_end_timeout_timer, l_);
    ring();
    EXPECT_EQ(armed_ms(lne_indication_tone_timer, l_), -1);
    EXPECT_EQ(armed_ms(line_call_end_timeout_timer, l_), -1);
    // This passes the due time of both old timers. It also relies on unanswer_exp being longer
    // than that, else the new call's own timer would end the ringing.
    after_ms(30000);
    EXPECT_EQ(l_->state, st(LS_RINGING));
    EXPECT_EQ(sip(50), "<none>");
}

TEST_F(LineCallTest, ACallWhileDiallingRingsWithoutForward)
{
    connect_ui();
    // Type 3 is forwarding on no answer, as the next test shows. For a call that comes in while
    // dialling it is not used: the plain no-answer timer is armed instead.
    a_1->i_forward_type = 3;
    a_1->s_forward_number = "3003";
    // ring() would set the line to idle, so the call is put on the line by hand. The report "idle"
    // ahead of the caller takes the UI out of dialling.
    l_->state = st(LS_DIAL);
    l_->current_call = incoming();
    ASSERT_EQ(line_post(l_, lne_call_in), 0);
    EXPECT_EQ(l_->state, st(LS_RINGING));
    EXPECT_EQ(ui(), (reports{"idle", "ci(2002,Bob)", "rg1"}));
    EXPECT_EQ(armed_ms(line_incoming_call_noresponse_timeout, l_), unanswer_exp);
    EXPECT_EQ(armed_ms(line_incoming_call_noanswer_forward, l_), -1);
}

TEST_F(LineCallTest, NoAnswerForwardsToTheAccountsNumber)
{
    connect_ui();
    a_1->i_forward_type = 3;
    a_1->s_forward_number = "3003";
    ring();
    ui();
    // One of the two timers runs, never both: with a forward number the shorter way out is the
    // 302, and no 408 may follow.
    EXPECT_EQ(armed_ms(line_incoming_call_noanswer_forward, l_), unanswer_fw_exp);
    EXPECT_EQ(armed_ms(line_incoming_call_noresponse_timeout, l_), -1);
    after_ms(unanswer_fw_exp);
    EXPECT_EQ(l_->state, st(LS_IDLE));
    EXPECT_EQ(ui(), (reports{"ss", "idle", "SCRI", "LED:OFF", "CDR I 2002 \"Bob\" 0 0"}));
    std::string out = sip();
    EXPECT_EQ(first_line(out), "SIP/2.0 302 Moved Temporarily");
    EXPECT_NE(out.find("3003"), std::string::npos) << out;
}

TEST_F(LineCallTest, HangingUpAConnectedCallSendsByeAndItsRecord)
{
    connect_ui();
    call *c = connected();
    // Seven seconds of talk, set by moving the start back instead of waiting; the record must show
    // this duration.
    c->begin = std::time(nullptr) - 7;
    ASSERT_EQ(line_post(l_, lue_hook_off), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE));
    reports got = ui();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(reports(got.begin(), got.begin() + 3), (reports{"idle", "SCRI", "LED:OFF"}));
    // The parser takes the record without the leading "CDR ", which is 4 characters long.
    palto_cdr cdr = palto_parse_cdr(got[3].substr(4));
    EXPECT_TRUE(cdr.incoming);
    EXPECT_EQ(cdr.number, "2002");
    EXPECT_EQ(cdr.duration, 7u);
    // rfind() with position 0 looks at the start alone, so the result is 0 just when the text
    // begins with this. The tests below use the same form.
    EXPECT_EQ(first_line(sip()).rfind("BYE sip:2002@", 0), 0u);
    EXPECT_EQ(l_->current_call, nullptr);
}

// The far end hung up: CALL-END until the user hangs up, or by itself after
// the auto-idle time when that is set.
TEST_F(LineCallTest, TheFarEndHangsUp)
{
    // With 0 no timer is armed and the user has to hang up; with 4000 the line goes idle by
    // itself. Both ways must give the same last three reports.
    for (int auto_idle : {0, 4000}) {
        SCOPED_TRACE(auto_idle);
        gi_auto_idle = auto_idle;
        if (l_->ui_fd < 0)
            connect_ui();
        connected();
        ASSERT_EQ(line_post(l_, lne_call_end), 0);
        EXPECT_EQ(l_->state, st(LS_CALL_END));
        reports got = ui();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], "bz");
        EXPECT_EQ(got[1], "display CALL END");
        EXPECT_EQ(got[2].rfind("CDR I 2002 \"Bob\" ", 0), 0u) << got[2];
        // The call is gone and its record written as soon as the far end hangs up, so the later
        // step to idle reports no second record.
        EXPECT_EQ(l_->current_call, nullptr);
        EXPECT_EQ(armed_ms(line_call_end_timeout_timer, l_), auto_idle ? auto_idle : -1);
        if (auto_idle) {
            after_ms(auto_idle);
        } else {
            EXPECT_EQ(line_post(l_, lue_hook_off), 0);
        }
        EXPECT_EQ(l_->state, st(LS_IDLE));
        EXPECT_EQ(ui(), (reports{"idle", "SCRI", "LED:OFF"}));
    }
}

// Every handler that works on the current call refuses without one, says
// so in the log and leaves the line as it was.
TEST_F(LineCallTest, AHandlerWithoutACurrentCallRefuses)
{
    connect_ui();
    // Pairs of state and event whose handler needs the current call. A handler added to the line
    // machine that reads current_call belongs in this table.
    struct {
        line_state state;
        line_event event;
    } cases[] = {
        {LS_IDLE, lne_call_in},       {LS_DIAL, lne_call_in},
        {LS_IDLE, lne_retrieve},      {LS_DIAL, lne_retrieve},
        {LS_RINGING, lue_hook_on},    {LS_RINGING, lue_hook_off},
        {LS_RINGING, lue_dnd},        {LS_RINGING, lne_local_timeout},
        {LS_RINGING, lne_call_end},   {LS_RETRIEVING, lne_local_timeout},
        {LS_CONNECTED, lue_hook_off}, {LS_CONNECTED, lne_call_end},
        {LS_CONNECTED, lue_hold},     {LS_CONNECTED, lue_hook_flash},
        {LS_CONNECTED, lne_held},     {LS_CONNECTED, lne_retrieve_fail},
        {LS_HOLDING, lne_call_end},   {LS_HOLDING, lne_retrieve},
        {LS_HELD, lue_hook_off},      {LS_HELD, lne_call_end},
        {LS_HELD, lne_retrieve},      {LS_CALL_END, lne_retrieve},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(st(c.state)) + " / " + std::to_string(int(c.event)));
        l_->state = st(c.state);
        // Catches what is logged during this one post and is renewed for each row, so a message of
        // an earlier row cannot satisfy the check.
        fd_capture err;
        EXPECT_EQ(line_post(l_, c.event), -1);
        EXPECT_NE(err.text().find("no current call!"), std::string::npos) << err.text();
        EXPECT_EQ(l_->state, st(c.state));
    }
    // Looked at once after the loop: none of the rows may have reported or sent anything.
    EXPECT_EQ(ui(), reports{});
    EXPECT_EQ(sip(50), "<none>");
}

// A refresh in HOLDING comes for any change of the pending calls: only a
// held call whose peer sent BYE is ended; a second held call is not.
TEST_F(LineCallTest, ARefreshWhileHoldingEndsOnlyTheCallWhosePeerHungUp)
{
    connect_ui();
    l_->state = st(LS_HOLDING);
    call *first = held("2002");
    call *second = held("3003");
    // No call was ended, hence -1, but the pending report is still renewed. It names the first of
    // the two calls.
    EXPECT_EQ(line_post(l_, lne_refresh), -1);
    EXPECT_EQ(l_->state, st(LS_HOLDING));
    EXPECT_EQ(ui(), (reports{"SCRI 2002 pending", "LED:ON"}));
    EXPECT_EQ(l_->pending.count, 2);

    // The flag is put on the second call on purpose of the check: the call to end is found by its
    // flag, not by its place in the list.
    second->bye_received = 1;
    second->begin = std::time(nullptr) - 3;
    ASSERT_EQ(line_post(l_, lne_refresh), 0);
    EXPECT_EQ(l_->state, st(LS_CALL_END));
    reports got = ui();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "bz");
    EXPECT_EQ(got[1], "display CALL END");
    palto_cdr cdr = palto_parse_cdr(got[2].substr(4));
    EXPECT_EQ(cdr.number, "3003") << "the record of the ended call";
    EXPECT_EQ(cdr.duration, 3u);
    ASSERT_EQ(l_->pending.count, 1);
    EXPECT_EQ(klist_first(&l_->pending), first);
    EXPECT_EQ(armed_ms(line_call_end_timeout_timer, l_), 30000);
    EXPECT_EQ(sip(50), "<none>") << "the held call is left alone";
}

// Hang-up after the consultation call answered transfers the held call to
// it; when the REFER cannot go out nothing is lost: the held call stays the
// first pending call and the consultation call ends.
TEST_F(LineCallTest, AnAttendedTransferWhoseReferFailsKeepsTheHeldCall)
{
    connect_ui();
    // The consultation call is connected first and the other held after it, so one is the current
    // call and the other the first pending one, as a transfer finds them.
    call *consult = connected("3003");
    call *hold = held("2002");
    osip_dialog_free(hold->dialog);
    // Cleared as well as freed, since the call would otherwise keep a pointer to freed memory and
    // free it again when destroyed.
    hold->dialog = nullptr; // no REFER can be built
    l_->transfer = 1;
    l_->number = "3003";
    ASSERT_EQ(line_post(l_, lue_hook_off), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE));
    EXPECT_EQ(l_->transfer, 0);
    // The session made for the transfer must not stay behind when the REFER fails.
    EXPECT_EQ(l_->ct_sessions.count, 0);
    ASSERT_EQ(l_->pending.count, 1);
    EXPECT_EQ(klist_first(&l_->pending), hold);
    EXPECT_EQ(l_->current_call, nullptr);
    std::string out = sip();
    EXPECT_EQ(first_line(out).rfind("BYE sip:3003@", 0), 0u) << out;
    (void)consult;
    // The held call has no dialog, so no number either.
    EXPECT_EQ(ui(), (reports{"idle", "SCRI", "LED:OFF", "SCRI  pending", "LED:ON"}));
}

TEST_F(LineCallTest, AnAttendedTransferRefersTheHeldCallWithTheConsultationDialog)
{
    connect_ui();
    call *consult = connected("3003");
    call *hold = held("2002");
    l_->transfer = 1;
    // The number on the line is not the consultation call's user here, but transfer_target is. The
    // transfer must still go through as an attended one.
    l_->number = "9999";
    l_->transfer_target = "3003";
    ASSERT_EQ(line_post(l_, lue_hook_off), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE));
    std::string out = sip();
    // The REFER goes to the held party inside its own dialog, and its Refer-To names the other
    // dialog.
    EXPECT_EQ(first_line(out).rfind("REFER sip:2002@", 0), 0u) << out;
    EXPECT_NE(out.find("Call-ID: " + std::string(hold->dialog->call_id)), std::string::npos);
    // The dialog id sits inside a URI, so ; becomes %3B and = becomes %3D; escaping twice would
    // give %253B. The tags are named as the consultation party sees them: its own tag, remote to
    // this phone, is the to-tag. Here the text is in1%3Bto-tag%3Drem1%3Bfrom-tag%3Dloc1.
    std::string replaces = std::string(consult->dialog->call_id) + "%3Bto-tag%3D" +
                           consult->dialog->remote_tag + "%3Bfrom-tag%3D" +
                           consult->dialog->local_tag;
    EXPECT_NE(out.find(replaces), std::string::npos) << "escaped once\n" << out;
    // Both calls have moved into the session, so they are no longer the line's current or pending
    // call.
    ASSERT_EQ(l_->ct_sessions.count, 1);
    ct_session *s = klist_first(&l_->ct_sessions);
    EXPECT_EQ(s->first_call, hold);
    EXPECT_EQ(s->second_call, consult);
    EXPECT_EQ(s->role, CT_ROLE_TRANSFEROR);
    EXPECT_EQ(s->state, 2);
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_EQ(l_->pending.count, 0);
    EXPECT_EQ(ui(), (reports{"idle", "SCRI", "LED:OFF"}));
}

// Taking a call back from the pending list: a waiting call is answered;
// with pending-lbc and a line key, the call of that key's binding.
TEST_F(LineCallTest, TakingBackAWaitingCallAnswersIt)
{
    connect_ui();
    l_->state = st(LS_DIAL);
    // Status 1 has not been answered yet, so taking it back sends the 200 to its INVITE. A call on
    // hold is resumed with a new INVITE instead, as the gateway test shows.
    held("2002", 1);
    EXPECT_EQ(line_post(l_, lue_hold), 0);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(first_line(sip()), "SIP/2.0 200 OK");
    EXPECT_EQ(ui(), (reports{"ss", "callstate 2002,2002,0", "SCRI", "LED:OFF"}));

    // An empty list: refused.
    l_->state = st(LS_DIAL);
    EXPECT_EQ(line_post(l_, lue_hold), -1);
    EXPECT_EQ(l_->state, st(LS_DIAL));
}

TEST_F(LineCallTest, ALineKeyTakesBackTheCallOfItsBinding)
{
    connect_ui();
    gi_pending_lbc = 1;
    l_->current_alias = a_1;
    l_->state = st(LS_DIAL);
    // This call is first in the list, so it would be the one taken if the line key were ignored.
    call *on_first = held("2002", 1);
    call *on_second = incoming("3003", "Cy", binding(a_1, 1));
    on_second->status = 1;
    klist_push_back(&l_->pending, on_second);
    // The key counts from 1 and binding ids from 0. The key is used up by the event and must read
    // 0 afterwards.
    l_->line_key = 2; // binding id 1
    ASSERT_EQ(get_contact_by_id(l_), binding(a_1, 1));
    EXPECT_EQ(line_post(l_, lue_hold), 0);
    EXPECT_EQ(l_->current_call, on_second);
    EXPECT_EQ(l_->line_key, 0);
    ASSERT_EQ(l_->pending.count, 1);
    EXPECT_EQ(klist_first(&l_->pending), on_first);
    EXPECT_EQ(ui(), (reports{"ss", "callstate 3003,Cy,0", "LINEX NOPEND"}));
}

TEST_F(LineCallTest, TheOldDialectTakesNoCallBack)
{
    gi_old_ui = 1;
    connect_ui();
    l_->state = st(LS_DIAL);
    held("2002", 1);
    // Refused in dialect 1 even though a call is waiting, and the call must stay in the list.
    EXPECT_EQ(line_post(l_, lue_hold), -1);
    EXPECT_EQ(l_->pending.count, 1);
}

TEST_F(LineCallTest, DigitsInACallGoOutAsDtmf)
{
    connect_ui();
    connected();
    // With this setting the digit is sent as a SIP INFO. It is also added to the line's number.
    gi_outband_dtmf_type = 2;
    l_->input = "5";
    EXPECT_EQ(line_post(l_, lue_input), 0);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(l_->number, "5");
    std::string out = sip();
    EXPECT_EQ(first_line(out).rfind("INFO sip:2002@", 0), 0u) << out;
}

TEST_F(LineCallTest, TheIndicationToneAndAFaxWithoutT38)
{
    connect_ui();
    connected();
    // The same event that ends a ringing call with 408 just plays a tone once the call is
    // connected.
    ASSERT_EQ(line_post(l_, lne_local_timeout), 0);
    EXPECT_EQ(ui(), reports{"tonef5"});
    // With t38 at 0 the fax event succeeds without doing anything: no new offer goes out.
    l_->t38 = 0;
    EXPECT_EQ(line_post(l_, lue_t38), 0);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(sip(50), "<none>");
}

// The pending-call report as each mode shows it.
TEST_F(LineCallTest, ThePendingCallReport)
{
    connect_ui();
    // Without lbc the report shows the first call alone. With it, status 1 reads INCOMING and 2
    // PENDING, each under a line number: with mul-svr the account's i_id less 1, so i_id 1 gives
    // LINE0; with mul-num the binding id plus 1, so ids 0 and 1 give LINE1 and LINE2.
    struct {
        const char *name;
        int lbc, mul_svr, mul_num, p2p;
        bool calls;
        reports expected;
    } cases[] = {
        {"none", 0, 0, 0, 0, false, {"SCRI", "LED:OFF"}},
        {"none, accounts mode", 0, 1, 0, 0, false, {"SCRI", "LED:OFF", "LINEX NOPEND"}},
        {"first call", 0, 0, 0, 0, true, {"SCRI 2002 pending", "LED:ON"}},
        {"lbc, mul-svr",
         1,
         1,
         0,
         0,
         true,
         {"LINEX NOPEND", "LINE0 INCOMING 2002", "LINE0 PENDING 3003"}},
        {"lbc, mul-num",
         1,
         0,
         1,
         0,
         true,
         {"LINEX NOPEND", "LINE1 INCOMING 2002", "LINE2 PENDING 3003"}},
        {"lbc, single account", 1, 0, 0, 0, true, {"LINEX NOPEND"}},
    };
    // The two calls are made once and lent to the list in each row that wants them.
    call *waiting = incoming("2002", "A");
    waiting->status = 1;
    call *other = incoming("3003", "B", binding(a_1, 1));
    other->status = 2;
    a_1->i_id = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gi_pending_lbc = c.lbc;
        gi_mul_svr = c.mul_svr;
        gi_mul_num = c.mul_num;
        gi_p2p = c.p2p;
        if (c.calls) {
            klist_push_back(&l_->pending, waiting);
            klist_push_back(&l_->pending, other);
        }
        EXPECT_EQ(line_show_pending_call(l_), 0);
        EXPECT_EQ(ui(), c.expected);
        // Popping does not free the calls, so they can be used again in the next row. In rows
        // without calls the list is empty and the pops do nothing.
        klist_pop(&l_->pending);
        klist_pop(&l_->pending);
    }
    // A P2P call has no account.
    gi_pending_lbc = 1;
    gi_mul_svr = gi_mul_num = 0;
    gi_p2p = 2;
    // Without an account there is no number to show: P2P stands in its place, although the caller
    // is 3003.
    other->alias = nullptr;
    klist_push_back(&l_->pending, other);
    line_show_pending_call(l_);
    EXPECT_EQ(ui(), (reports{"LINEX NOPEND", "LINE1 PENDING P2P"}));
    klist_pop(&l_->pending);
    // The calls are in no list by now, so the test has to free them itself.
    call_destroy(waiting);
    call_destroy(other);
}

TEST_F(LineCallTest, TheLineKeysBinding)
{
    alias *a_2 = account(g_, {"2001"});
    a_2->i_id = 3;
    // A key is turned back into what the pending report numbers. Without mul-svr key 2 is binding
    // id 1 of the current account. With it key 2 is the account with i_id 3, whichever account is
    // current. A key that matches nothing, such as 3 for an account of two bindings, gives
    // nullptr.
    l_->line_key = 2;
    l_->current_alias = a_1;
    EXPECT_EQ(get_contact_by_id(l_), binding(a_1, 1)) << "binding id 1 of the current account";
    l_->line_key = 3;
    EXPECT_EQ(get_contact_by_id(l_), nullptr);
    gi_mul_svr = 1;
    l_->line_key = 2;
    EXPECT_EQ(get_contact_by_id(l_), binding(a_2)) << "the account whose i_id is 3";
    l_->line_key = 4;
    EXPECT_EQ(get_contact_by_id(l_), nullptr);
}

// A connected call whose media run at mgw: hold turns its channel off and
// sends the hold offer, the hold key again resumes it.
TEST_F(LineCallTest, HoldAndResumeAtTheGateway)
{
    // Uses the real gateway program; where it has not been built the test is skipped and does not
    // fail.
    const std::string mgw_bin = std::string(PHONE_BUILD_DIR) + "/bin/mgw";
    if (::access(mgw_bin.c_str(), X_OK) != 0)
        GTEST_SKIP() << "mgw is not built";
    std::string gw = root_.make_path("/tmp/mg0");
    std::string state = root_.dir() + "/var/lib/mgw";
    peer_process mgw;
    std::string why;
    ASSERT_TRUE(
        mgw.start({mgw_bin, "--listen", gw, "--state", state}, root_.dir() + "/mgw.out", &why))
        << why;
    // The gateway makes its socket path some time after it starts, and connecting before that
    // would fail.
    ASSERT_TRUE(wait_for_path(gw, 5000));
    l_->mg_path = gw;
    ASSERT_EQ(line_connect_mg_timer(l_), 0);
    // Returns the on and off switches of the channel since the gateway started, oldest first. The
    // value is the one character after "flag":, which is 7 characters long; "?" marks an entry
    // without it.
    auto enables = [&] {
        std::vector<std::string> out;
        for (const std::string &line : mgw_log_lines(state, "\"ev\":\"channel enabled\"")) {
            std::size_t at = line.find("\"flag\":");
            out.push_back(at == std::string::npos ? "?" : line.substr(at + 7, 1));
        }
        return out;
    };

    connect_ui();
    call *c = ring();
    // incoming() makes neither media nor a local SDP, so both are added while the call rings. Hold
    // later switches this channel and builds its offer from the call's media.
    ASSERT_EQ(call_open_media(c), 0);
    c->local_sdp = line_create_sdp(l_);
    ASSERT_NE(c->local_sdp, nullptr);
    ASSERT_EQ(line_post(l_, lue_hook_on), 0);
    sip();
    ui();

    l_->number = "2002";
    ASSERT_EQ(line_post(l_, lue_hold), 0);
    EXPECT_EQ(l_->state, st(LS_HOLDING));
    EXPECT_EQ(ui(), (reports{"LED:ON", "display HOLDING", "ss"}));
    std::string out = sip();
    EXPECT_EQ(first_line(out).rfind("INVITE sip:2002@", 0), 0u) << out;
    EXPECT_NE(out.find("a=sendonly"), std::string::npos) << out;
    EXPECT_EQ(c->status, 2);
    // The call is moved to the pending list, not ended, and the line has no current call while it
    // is in HOLDING.
    EXPECT_EQ(klist_first(&l_->pending), c);
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_EQ(enables(), std::vector<std::string>{"0"});

    ASSERT_EQ(line_post(l_, lue_hold), 0);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(l_->current_call, c);
    EXPECT_EQ(l_->pending.count, 0);
    reports got = ui();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "ss");
    // The last field is left out of the comparison, as it need not be 0 after a hold.
    EXPECT_EQ(got[1].rfind("callstate 2002,Bob,", 0), 0u) << got[1];
    EXPECT_EQ(reports(got.begin() + 2, got.end()), (reports{"SCRI", "LED:OFF"}));
    for (out = sip(); out.rfind("INVITE", 0) != 0 && out != "<none>"; out = sip()) {
    }
    EXPECT_EQ(first_line(out).rfind("INVITE sip:2002@", 0), 0u) << out;
    EXPECT_EQ(out.find("a=sendonly"), std::string::npos) << out;
    // The list covers the whole run: the 0 from the hold and the 1 from the resume.
    EXPECT_EQ(enables(), (std::vector<std::string>{"0", "1"}));
    mgw.stop();
}

} // namespace
