// The default machine of an idle line and of an outgoing call, driven by the
// line's events: the state each event leads to, the reports the UI socket
// gets in each dialect, what goes out on the SIP socket and the gateway
// requests of the call's channel.
#include "tests/support/capture.h"
#include "tests/support/phone_root.h"
#include "tests/support/ui_peer.h"
#include "tests/vorda_phone/trans_fixture.h"
#include "platform/root/phone_path.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/line_outgoing.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/ui_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using enum line_state;
using enum line_event;
using strings = std::vector<std::string>;

// What the stand-in gateway was asked, in order.
strings g_gateway;
// A lambda without captures can become a plain function pointer but reaches no object, so the
// channel the gateway client hands out and the log above are file-level. Both are shared by all
// tests here and reset by the fake_gateway constructor.
channel_info g_channel;

// A gateway client that answers every request and keeps a log of the ones
// that program the channel.
struct fake_gateway {
    // Value-initialised, so an operation the constructor does not assign stays empty. A test that
    // drives the line into a further gateway operation has to add it there first.
    mgcli_op_table ops{};
    mgcli client{};

    // The client keeps a pointer to the ops member of this same object, so a copied fake_gateway
    // would still point into the original. Building a new one also empties the log and restores
    // the channel, which gives each fixture a fresh start.
    fake_gateway()
    {
        ops.release = [](mgcli *) { return 0; };
        ops.create_session = [](mgcli *, int) { return 0; };
        // The "close" that tests expect after a hang-up comes from closing the session. Closing a
        // channel, like creating a session or setting an attribute, succeeds silently and never
        // shows in the log.
        ops.close_session = [](mgcli *, int) {
            g_gateway.push_back("close");
            return 0;
        };
        ops.open_channel = [](mgcli *, int, const channel_info *, int) {
            g_gateway.push_back("open");
            return 1;
        };
        ops.close_channel = [](mgcli *, int, int) { return 0; };
        ops.get_channel_info = [](mgcli *, int, int) { return &g_channel; };
        ops.set_channel_info = [](mgcli *, int, int, const channel_info *) {
            g_gateway.push_back("set");
            return 0;
        };
        // The flag goes into the text, so a test can tell switching off ("enable 0") from
        // switching on ("enable 1") and check their order around a "set".
        ops.set_channel_enable = [](mgcli *, int, int, int flag) {
            g_gateway.push_back("enable " + std::to_string(flag));
            return 0;
        };
        ops.set_session_attr = [](mgcli *, int, const char *, const char *) { return 0; };
        client.ops = &ops;
        client.fd = -1;
        g_channel = channel_info{};
        sockaddr_in rtp{};
        rtp.sin_family = AF_INET;
        rtp.sin_port = htons(16384);
        rtp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        g_channel.local_rtp = rtp;
        g_gateway.clear();
    }
};

// Payload type 0, PCMU/8000, is the codec SetUp adds to the line, so offer and answer have one in
// common. answered() finds the connection line by its exact text and replaces it, so the two must
// change together.
const char ANSWER_SDP[] = "v=0\r\n"
                          "o=- 1 1 IN IP4 127.0.0.1\r\n"
                          "s=-\r\n"
                          "c=IN IP4 127.0.0.1\r\n"
                          "t=0 0\r\n"
                          "m=audio 40000 RTP/AVP 0\r\n"
                          "a=rtpmap:0 PCMU/8000\r\n";

// Without a line break find gives npos, and substr then returns the whole message.
std::string first_line(const std::string &message)
{
    return message.substr(0, message.find("\r\n"));
}

// Finds the first header spelled exactly like this, case included, and returns its value, or an
// empty string if there is none. The start line cannot match, because a line break must come
// before the name.
std::string header(const std::string &message, const std::string &name)
{
    auto at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    // Skips the line break (2), the name, and the colon with its space (2): for "Via" that is 3 +
    // 4 = 7 characters. If no line break follows the value, the huge count is cut by substr to the
    // rest of the message.
    at += name.size() + 4;
    return message.substr(at, message.find("\r\n", at) - at);
}

// A test puts the line in a state, posts an event and then looks at three outputs: reports() for
// the UI, sip() for the server and g_gateway for the channel. The first two consume what they
// return, while g_gateway grows until it is cleared, so a test clears it where an exact list of
// later requests is wanted.
class LineOutgoingTest : public TransTest {
  protected:
    temp_phone_root root_;
    // Null until open_ui() has run. reports() dereferences it, so a test has to open the UI before
    // it asks for reports.
    std::unique_ptr<ui_peer> ui_;
    fake_gateway gw_;
    group *g_ = nullptr;
    line *l_ = nullptr;
    alias *account_ = nullptr;
    std::string invite_; // the last INVITE the server got

    void SetUp() override
    {
        // The base fixture goes first, since the group, the line and the server address used below
        // depend on it.
        TransTest::SetUp();
        l_ = group_line(&g_);
        ASSERT_NE(l_, nullptr);
        account_ = account(g_, {"1001"});
        account_->i_id = 2;
        // A dial needs this: with 0 the line answers NOT REGISTERED and creates no call.
        account_->i_reg_state = 1;
        account_->s_proxy = server_.address();
        account_->s_home_domain = "home.example";
        l_->mgcli = &gw_.client;
        ASSERT_EQ(add_media(l_->codec, 0, "PCMU/8000"), 0);
    }
    void TearDown() override
    {
        // googletest runs TearDown even after a fatal failure in SetUp, so the line may still be
        // null here.
        if (l_) {
            // The calls' transactions belong to the stack, which goes first.
            if (l_->current_call)
                l_->current_call->invite_tr = nullptr;
            // The client is a member of this fixture, not of the line. The pointer is taken away
            // before the base teardown, so that releasing the line cannot reach the fake.
            l_->mgcli = nullptr;
        }
        TransTest::TearDown();
    }

    // Opens the line's UI channel in `dialect` and takes the greeting.
    void open_ui(int dialect)
    {
        // The dialect is a global setting, made before the line connects. The tests use 0 for the
        // default reports, 1 for the old short ones and 2 for the CCP/1.0 texts.
        gi_old_ui = dialect;
        ui_ = std::make_unique<ui_peer>(0);
        ASSERT_TRUE(ui_->ok());
        l_->ui_path = ui_->path();
        l_->ui_cli_path = phone_path("/tmp/.palto_cli0");
        ASSERT_EQ(line_connect_ui(l_, &a_.sockets), 0);
        // Dialects 0 and 2 greet the UI on connecting. Left unread, the greeting would turn up as
        // the first report of the test and break its exact comparison; dialect 1 is not waited
        // for.
        if (dialect != 1) {
            flush();
            ASSERT_TRUE(ui_->read(1000));
        }
    }
    // Every queued datagram goes out.
    void flush()
    {
        // The limit of 64 passes keeps a queue that never empties from hanging the test.
        for (int i = 0; i < 64 && queued(); ++i)
            ksock_run(&a_.sockets, 0);
    }
    bool queued()
    {
        for (klist_item *n = a_.sockets.head; n; n = n->next)
            if (klist_element<ksock>(n)->send_bufs.count > 0)
                return true;
        return false;
    }
    // Timers due by now run (one due exactly now waits a pass), the queued
    // datagrams go; the reports that came.
    strings reports()
    {
        // The clock moves 1 ms with each call, so a timer armed for 30000 ms is due after one
        // reports() and a further advance_ms(30000). Timers run before the flush, which lets the
        // reports their handlers queue be part of the same result.
        advance_ms(1);
        ktimer_run(&a_.timers);
        flush();
        return ui_->drain(30);
    }
    // The SIP messages that went out since the last look.
    strings sip()
    {
        // oSIP sends from its transaction state machines, so the INVITE and non-INVITE client
        // transactions must be executed before the sockets are flushed. Without this a new INVITE,
        // CANCEL or REFER would still be waiting as an event.
        osip_ict_execute(p_.osip);
        osip_nict_execute(p_.osip);
        flush();
        strings out;
        for (std::string m = server_.receive(50); m != "<none>"; m = server_.receive(50)) {
            if (m.rfind("INVITE ", 0) == 0)
                invite_ = m;
            // Keeps the word before the first space: "INVITE sip:2002@host SIP/2.0" becomes
            // "INVITE". A response would show as "SIP/2.0".
            out.push_back(first_line(m).substr(0, first_line(m).find(' ')));
        }
        return out;
    }

    int post(line_event e) { return line_post(l_, e); }
    // Writes the state without running a handler, so no report, timer or call of the skipped steps
    // exists. Tests that need a real call go through dialing() instead.
    void in_state(line_state s) { l_->state = static_cast<int32_t>(s); }
    line_state state() const { return static_cast<line_state>(l_->state); }

    // DIAL, "2002" dialled: DIALING with the INVITE out; reports taken.
    void dialing(const char *input = "2002")
    {
        in_state(LS_DIAL);
        l_->input = input;
        ASSERT_EQ(post(lue_input), 0);
        // This check also stores the INVITE that answered() needs. A failing ASSERT leaves only
        // this helper, not the calling test, which then goes on.
        ASSERT_EQ(sip(), strings{"INVITE"});
        reports();
        g_gateway.clear();
    }

    // A dialog with the server for `c`, as a 200 to its INVITE makes it.
    void dialog_of(call *c, const std::string &call_id)
    {
        std::string peer = "sip:2002@" + server_.address();
        // For the calling side the From tag "loc" becomes the local tag and the To tag "rem" the
        // remote one; together with the Call-ID they identify the dialog. The Contact gives the
        // target of later requests, here the test server.
        osip_message_t *ok =
            parse("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKh\r\n"
                  "From: <sip:1001@home.example>;tag=loc\r\nTo: <" +
                  peer + ">;tag=rem\r\nCall-ID: " + call_id + "\r\nCSeq: 2 INVITE\r\nContact: <" +
                  peer + ">\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(osip_dialog_init_as_uac(&c->dialog, ok), 0);
        // The dialog has its own copies of the fields it needs, so the message can go at once.
        osip_message_free(ok);
        c->alias = account_;
    }

    // The call gets the dialog and SDP a 200 (or 180/183) to its INVITE
    // makes; `connection` is the SDP's address.
    void answered(const char *connection = "127.0.0.1")
    {
        // Works only after a dial whose INVITE sip() has read, because Via, From, Call-ID and CSeq
        // are copied from it. It posts no event: it prepares what the handler of the next event
        // finds in the call.
        call *c = l_->current_call;
        ASSERT_NE(c, nullptr);
        std::string peer = "sip:2002@" + server_.address();
        std::string text = "SIP/2.0 200 OK\r\nVia: " + header(invite_, "Via") +
                           "\r\nFrom: " + header(invite_, "From") + "\r\nTo: <" + peer +
                           ">;tag=rem\r\nCall-ID: " + header(invite_, "Call-ID") +
                           "\r\nCSeq: " + header(invite_, "CSeq") + "\r\nContact: <" + peer +
                           ">\r\nContent-Length: 0\r\n\r\n";
        osip_message_t *ok = parse(text);
        ASSERT_EQ(osip_dialog_init_as_uac(&c->dialog, ok), 0);
        // The ACK to a 2xx must carry the CSeq number of the INVITE it acknowledges, so the number
        // is kept in the call before the message is freed.
        c->ack_cseq = osip_atoi(ok->cseq->number);
        osip_message_free(ok);
        std::string sdp = ANSWER_SDP;
        if (std::string(connection) != "127.0.0.1")
            sdp.replace(sdp.find("c=IN IP4 127.0.0.1"), 18, std::string("c=IN IP4 ") + connection);
        sdp_message_init(&c->remote_sdp);
        ASSERT_EQ(sdp_message_parse(c->remote_sdp, sdp.c_str()), 0);
    }
};

// One event in one state, in the default dialect.
struct row_case {
    // Shown as the trace of a failing row, since all rows run in one test.
    const char *name;
    line_state from;
    line_event event;
    // What line_post returns: 0 for a handled event, -1 for one that is refused or has no effect
    // on the state.
    int result;
    line_state to;
    // The complete list in order; an additional or missing report fails the row.
    strings reports;
};

// Each row sets its own starting state, but all share one line and one UI channel, so other fields
// of the line carry over from row to row. A refused event may still report: retrieving with
// nothing pending returns -1 and yet sends "dial".
TEST_F(LineOutgoingTest, IdleAndDialStatesWithoutACall)
{
    const row_case cases[] = {
        {"idle off hook", LS_IDLE, lue_hook_on, 0, LS_DIAL, {"dial", "dl"}},
        {"idle account lost", LS_IDLE, lne_disconnect, 0, LS_IDLE_ERROR, {"RSIP"}},
        {"idle registered", LS_IDLE, lne_connect, 0, LS_IDLE, {"SVRD2"}},
        {"idle refresh", LS_IDLE, lne_refresh, 0, LS_IDLE, {"SCRI", "LED:OFF"}},
        {"idle retrieve, none pending", LS_IDLE, lue_retrieve, -1, LS_IDLE, {"dial"}},
        {"idle registration refused", LS_IDLE, lne_registry_fail, 0, LS_REGISTRY_FAILED, {}},
        {"idle local ring",
         LS_IDLE,
         lne_local_ring,
         0,
         LS_LOCAL_RINGING,
         {"rg1", "display TRANSFER FAILED"}},
        // Logging out unregisters the account: line_transfer_test has it.
        {"idle hw fail", LS_IDLE, lue_hw_fail, 0, LS_HW_FAIL, {}},
        {"idle-error off hook", LS_IDLE_ERROR, lue_hook_on, 0, LS_DIAL_ERROR, {"idle", "bz"}},
        {"idle-error registered", LS_IDLE_ERROR, lne_connect, 0, LS_IDLE, {"SVRD2"}},
        {"idle-error auth", LS_IDLE_ERROR, lne_auth, 0, LS_IDLE_ERROR, {"AUTH"}},
        {"idle-error reauth", LS_IDLE_ERROR, lne_reauth, 0, LS_IDLE_ERROR, {"REAUTH"}},
        {"idle-error errid", LS_IDLE_ERROR, lne_errid, 0, LS_IDLE_ERROR, {"ERRID"}},
        {"idle-error refused", LS_IDLE_ERROR, lne_registry_fail, 0, LS_REGISTRY_FAILED, {}},
        {"idle-error hw fail", LS_IDLE_ERROR, lue_hw_fail, 0, LS_HW_FAIL, {}},
        // A refused registration behaves as IDLE-ERROR, so the line is not stuck.
        {"registry-fail registered", LS_REGISTRY_FAILED, lne_connect, 0, LS_IDLE, {"SVRD2"}},
        {"registry-fail off hook",
         LS_REGISTRY_FAILED,
         lue_hook_on,
         0,
         LS_DIAL_ERROR,
         {"idle", "bz"}},
        {"dial on hook", LS_DIAL, lue_hook_off, 0, LS_IDLE, {"ss", "idle", "SCRI", "LED:OFF"}},
        {"dial account lost", LS_DIAL, lne_disconnect, 0, LS_DIAL_ERROR, {"RSIP", "idle", "bz"}},
        {"dial refresh", LS_DIAL, lne_refresh, 0, LS_DIAL, {"SCRI", "LED:OFF"}},
        {"dial transfer, nothing pending", LS_DIAL, lue_transfer, -1, LS_DIAL, {}},
        {"dial-error registered", LS_DIAL_ERROR, lne_connect, 0, LS_DIAL, {"SVRD", "dial", "dl"}},
        {"dial-error on hook",
         LS_DIAL_ERROR,
         lue_hook_off,
         0,
         LS_IDLE_ERROR,
         {"ss", "idle", "SCRI", "LED:OFF"}},
        {"dialing account lost is ignored", LS_DIALING, lne_disconnect, -1, LS_DIALING, {}},
    };
    open_ui(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in_state(c.from);
        EXPECT_EQ(post(c.event), c.result);
        EXPECT_EQ(state(), c.to);
        // Also empties the UI socket, so a row never sees the reports of the one before it.
        EXPECT_EQ(reports(), c.reports);
    }
    // Looked at once after the loop, so it covers all rows: none of them sends a SIP message.
    EXPECT_EQ(sip(), strings{});
}

// The new state is LS_DIAL_ERROR with or without gi_p2p. Only the reports differ: "dial" and "dl"
// here, against "idle" and "bz" in the table above.
TEST_F(LineOutgoingTest, OffHookWithoutAccountIsADialToneOnlyInP2p)
{
    open_ui(0);
    gi_p2p = 1;
    in_state(LS_IDLE_ERROR);
    EXPECT_EQ(post(lue_hook_on), 0);
    EXPECT_EQ(state(), LS_DIAL_ERROR);
    EXPECT_EQ(reports(), (strings{"dial", "dl"}));
}

// Both inputs must give the same request URI: "2002#" loses its pound sign when the key is not a
// digit, and "2002" stays as it is when the key is one.
TEST_F(LineOutgoingTest, DiallingPreparesTheNumberAndPlacesTheCall)
{
    struct {
        const char *input;
        int pkey;
        const char *called; // user of the INVITE's request URI
    } cases[] = {
        {"2002#", 0, "2002"},
        {"2002", 1, "2002"},
    };
    open_ui(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        gi_pound_key_as_digit = c.pkey;
        in_state(LS_DIAL);
        l_->input = c.input;
        EXPECT_EQ(post(lue_input), 0);
        EXPECT_EQ(state(), LS_DIALING);
        // Has to come before the look at invite_, which sip() fills.
        EXPECT_EQ(sip(), strings{"INVITE"});
        std::string uri = first_line(invite_);
        EXPECT_EQ(uri.rfind(std::string("INVITE sip:") + c.called + "@", 0), 0u) << uri;
        strings got = reports();
        // The new call tells its DTMF kind first.
        EXPECT_EQ(got, (strings{"T_OB_DTMF 0", "ss", "display CONNECTING " + l_->number}));
        // Dialling only opens the channel. It is not programmed yet, because no remote SDP is
        // known before an answer.
        EXPECT_EQ(g_gateway, strings{"open"});
        g_gateway.clear();
        // Hanging up before any answer cancels the INVITE.
        EXPECT_EQ(post(lue_hook_off), 0);
        EXPECT_EQ(sip(), strings{"CANCEL"});
        EXPECT_EQ(l_->current_call, nullptr);
        EXPECT_EQ(g_gateway, strings{"close"});
        g_gateway.clear();
        reports();
    }
}

// The two failures happen at different depths. Without registration no call is made, so no
// T_OB_DTMF report comes; without a gateway the call exists already and has reported its DTMF kind
// before the error is shown. Neither sends an INVITE.
TEST_F(LineOutgoingTest, AFailedDialKeepsTheLineInDialWithABusyTone)
{
    open_ui(0);
    in_state(LS_DIAL);
    l_->input = "2002";
    account_->i_reg_state = 0;
    EXPECT_EQ(post(lue_input), -1);
    EXPECT_EQ(state(), LS_DIAL);
    EXPECT_EQ(reports(), (strings{"ss", "display NOT REGISTERED", "bz"}));

    account_->i_reg_state = 1;
    l_->mgcli = nullptr; // no channel for the call
    EXPECT_EQ(post(lue_input), -1);
    EXPECT_EQ(state(), LS_DIAL);
    EXPECT_EQ(reports(), (strings{"T_OB_DTMF 0", "ss", "display LINE ERROR", "bz"}));
    EXPECT_EQ(sip(), strings{});
}

// With the virtual tone "wt" comes with the dial itself. The later progress event then changes
// only the state: no "ss", no gateway request and no early media, although the SDP is there.
TEST_F(LineOutgoingTest, VirtualRingBackPlaysAtDialAndOpensNoEarlyMedia)
{
    open_ui(0);
    gi_virtual_rb_tone = 1;
    in_state(LS_DIAL);
    l_->input = "2002";
    EXPECT_EQ(post(lue_input), 0);
    EXPECT_EQ(reports(), (strings{"T_OB_DTMF 0", "ss", "display CONNECTING 2002", "wt"}));
    sip();
    answered();
    g_gateway.clear();
    EXPECT_EQ(post(lne_remote_in_prog), 0);
    EXPECT_EQ(state(), LS_REMOTE_IN_PROG);
    EXPECT_EQ(reports(), strings{});
    EXPECT_EQ(g_gateway, strings{});
    EXPECT_EQ(l_->current_call->early_media, 0);
}

// Ringing only starts the tone. The gateway log runs from the dial to the answer and holds a
// single "set" and "enable 1", so the channel is programmed once, at the answer.
TEST_F(LineOutgoingTest, RingingAnswerAndTheCallRecordOfARefusal)
{
    open_ui(0);
    dialing();
    answered();
    EXPECT_EQ(post(lne_remote_ringing), 0);
    EXPECT_EQ(state(), LS_REMOTE_RINGING);
    EXPECT_EQ(reports(), strings{"wt"});
    EXPECT_EQ(post(lne_remote_answer), 0);
    EXPECT_EQ(state(), LS_CONNECTED);
    EXPECT_EQ(reports(), (strings{"ss", "callstate 2002,,0", "SCRI", "LED:OFF", "CONNECTED"}));
    EXPECT_EQ(sip(), strings{"ACK"});
    EXPECT_EQ(g_gateway, (strings{"set", "enable 1"}));
    EXPECT_NE(l_->current_call->begin, 0);
}

// A running channel is switched off before it is set anew, hence the leading "enable 0" that an
// answer without early media lacks. The early_media flag decides this and is back at 0 once the
// call is connected.
TEST_F(LineOutgoingTest, EarlyMediaThenTheAnswerReprogramsTheChannel)
{
    open_ui(0);
    dialing();
    answered();
    EXPECT_EQ(post(lne_remote_in_prog), 0);
    EXPECT_EQ(state(), LS_REMOTE_IN_PROG);
    EXPECT_EQ(reports(), strings{"ss"});
    EXPECT_EQ(g_gateway, (strings{"set", "enable 1"}));
    EXPECT_EQ(l_->current_call->early_media, 1);
    g_gateway.clear();
    EXPECT_EQ(post(lne_remote_answer), 0);
    EXPECT_EQ(state(), LS_CONNECTED);
    EXPECT_EQ(g_gateway, (strings{"enable 0", "set", "enable 1"}));
    EXPECT_EQ(l_->current_call->early_media, 0);
    EXPECT_EQ(sip(), strings{"ACK"});
    EXPECT_EQ(reports(), (strings{"ss", "callstate 2002,,0", "SCRI", "LED:OFF", "CONNECTED"}));
}

TEST_F(LineOutgoingTest, ARefusedCallShowsTheTextOfItsStatus)
{
    struct {
        int fail_code;
        // lne_timeout is only a marker for "refused straight from LS_DIALING" and is never posted
        // in this test.
        line_event before; // lne_timeout: none
        const char *text;
        strings reports;
    } cases[] = {
        {404, lne_timeout, "VACANT NUMBER", {}},
        {486, lne_timeout, "LINE BUSY", {}},
        {408, lne_remote_ringing, "NO ANSWER", {}},
        {484, lne_remote_in_prog, "PARTIAL DIAL", {}},
    };
    open_ui(0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        dialing();
        if (c.before != lne_timeout) {
            answered();
            ASSERT_EQ(post(c.before), 0);
            reports();
        }
        // Set before the event, because the handler picks the display text from it.
        l_->fail_code = c.fail_code;
        EXPECT_EQ(post(lne_remote_busy), 0);
        EXPECT_EQ(state(), LS_REMOTE_BUSY);
        std::string display = std::string("display ") + c.text;
        // The order depends on where the call was: refused from LS_DIALING the text comes before
        // the busy tone, after ringing or progress the tone comes first.
        strings expected = c.before == lne_timeout ? strings{display, "bz", "CDR O 2002 \"\" 0 0"}
                                                   : strings{"bz", display, "CDR O 2002 \"\" 0 0"};
        // Checked before reports(), which moves the clock and would leave less than the full 30000
        // ms.
        EXPECT_EQ(armed_ms(line_call_end_timeout_timer, l_), 30000);
        EXPECT_EQ(armed_ms(lne_caller_drop_call_timer, l_), -1);
        EXPECT_EQ(reports(), expected);
        // The answer handler destroys the failed call.
        phone_close_media(&p_, l_->current_call);
        // The transaction belongs to the SIP stack, so the call lets go of it before it is
        // destroyed.
        l_->current_call->invite_tr = nullptr;
        call_destroy(l_->current_call);
        l_->current_call = nullptr;
        advance_ms(30000);
        EXPECT_EQ(reports(), (strings{"idle", "SCRI", "LED:OFF"}));
        EXPECT_EQ(state(), LS_IDLE);
    }
    // The code stays until the next 4xx: a later 5xx shows it again.
    l_->fail_code = 404;
    dialing();
    EXPECT_EQ(post(lne_remote_busy), 0);
    EXPECT_EQ(reports(), (strings{"display VACANT NUMBER", "bz", "CDR O 2002 \"\" 0 0"}));
}

// The state is set by hand and there is no call, yet the event is handled. Only the CDR line is
// left out, as there is no number to record.
TEST_F(LineOutgoingTest, ARefusedEmptyNumberLeavesNoCallRecord)
{
    open_ui(0);
    in_state(LS_DIALING);
    l_->number.clear();
    EXPECT_EQ(post(lne_remote_busy), 0);
    EXPECT_EQ(reports(), (strings{"display LINE BUSY", "bz"}));
}

// Both ways out reach LS_CALL_END and cancel the INVITE: first the timeout event while dialling,
// then the caller-drop timer after early media.
TEST_F(LineOutgoingTest, TimeOutAndCallerDropEndTheAttempt)
{
    open_ui(0);
    dialing();
    EXPECT_EQ(post(lne_timeout), 0);
    EXPECT_EQ(state(), LS_CALL_END);
    EXPECT_EQ(armed_ms(line_call_end_timeout_timer, l_), 30000);
    EXPECT_EQ(reports(), (strings{"display CALL END", "bz", "CDR O 2002 \"\" 0 0"}));
    EXPECT_EQ(sip(), strings{"CANCEL"});

    ktimer_reset(&a_.timers, line_call_end_timeout_timer, l_);
    gi_caller_drop_call_exp = 16000;
    dialing();
    answered();
    EXPECT_EQ(post(lne_remote_in_prog), 0);
    // The full 16000 ms remain although dialing() has already moved the clock by 1 ms, so the time
    // counts from the progress event and not from the dial.
    EXPECT_EQ(armed_ms(lne_caller_drop_call_timer, l_), 16000);
    reports();
    advance_ms(16000);
    // After early media the busy tone comes before the text.
    EXPECT_EQ(reports(), (strings{"bz", "display CALL END", "CDR O 2002 \"\" 0 0"}));
    EXPECT_EQ(state(), LS_CALL_END);
    EXPECT_EQ(sip(), strings{"CANCEL"});
}

// The server answers with a hold while the phone rings. The line acknowledges it and waits in a
// state of its own; the resume then gives the same reports as a plain answer.
TEST_F(LineOutgoingTest, AHoldOfferAsAnswerIsAcknowledgedAndItsResumeConnects)
{
    open_ui(0);
    gi_caller_drop_call_exp = 16000;
    dialing();
    answered("0.0.0.0");
    EXPECT_EQ(post(lne_remote_ringing), 0);
    reports();
    EXPECT_EQ(post(lne_held), 0);
    EXPECT_EQ(state(), LS_HELD_ON_REMOTE_RINGING);
    EXPECT_EQ(sip(), strings{"ACK"});
    // Its caller-drop time must not end the call once it is answered.
    EXPECT_EQ(armed_ms(lne_caller_drop_call_timer, l_), -1);
    EXPECT_EQ(post(lne_retrieve), 0);
    EXPECT_EQ(state(), LS_CONNECTED);
    EXPECT_EQ(reports(), (strings{"ss", "callstate 2002,,0", "SCRI", "LED:OFF", "CONNECTED"}));
}

// A late answer may find the line in a calling state without a call. The handlers must return -1,
// keep the state and log the reason, and send nothing to the UI or the server.
TEST_F(LineOutgoingTest, AnAnswerWithoutCallIsRefusedAndLogged)
{
    open_ui(0);
    for (line_state s : {LS_DIALING, LS_REMOTE_RINGING, LS_REMOTE_IN_PROG}) {
        SCOPED_TRACE(static_cast<int>(s));
        in_state(s);
        for (line_event e : {lne_remote_answer, lne_held}) {
            if (s == LS_REMOTE_IN_PROG && e == lne_held)
                continue;
            // Opened anew for each event, so a message logged for one cannot satisfy the check of
            // the next.
            fd_capture err;
            EXPECT_EQ(post(e), -1);
            EXPECT_EQ(state(), s);
            EXPECT_NE(err.text().find("no current call!"), std::string::npos) << err.text();
        }
    }
    in_state(LS_DIALING);
    EXPECT_EQ(post(lne_remote_in_prog), -1);
    EXPECT_EQ(reports(), strings{});
    EXPECT_EQ(sip(), strings{});
}

// The flash itself leaves the state alone and arms two timers that are due at once; armed_ms gives
// 0 for those and -1 for a timer that is not armed. The next timer run then does the hang-up and
// the off-hook as if the user had done both.
TEST_F(LineOutgoingTest, HookFlashReplaysHangUpAndOffHook)
{
    open_ui(0);
    dialing();
    EXPECT_EQ(post(lue_hook_flash), 0);
    EXPECT_EQ(state(), LS_DIALING);
    EXPECT_EQ(armed_ms(line_hook_off_timer, l_), 0);
    EXPECT_EQ(armed_ms(line_hook_on_timer, l_), 0);
    // The hang-up runs first, then the line goes off hook again.
    EXPECT_EQ(reports(), (strings{"idle", "SCRI", "LED:OFF", "CDR O 2002 \"\" 0 0", "dial", "dl"}));
    EXPECT_EQ(state(), LS_DIAL);
    EXPECT_EQ(sip(), strings{"CANCEL"});
}

// The first pending call takes over from a failed call: the failed call's
// 30 s must not end it.
TEST_F(LineOutgoingTest, TransferKeyAfterARefusalTakesThePendingCall)
{
    open_ui(0);
    in_state(LS_REMOTE_BUSY);
    l_->number = "3003";
    EXPECT_EQ(post(lue_transfer), -1) << "not in transfer mode";
    l_->transfer = 1;
    EXPECT_EQ(post(lue_transfer), -1) << "no pending call";
    // Stands for the timer a real refusal arms, since the state was only set by hand. Taking the
    // pending call must stop it.
    line_arm_call_end_timer(l_);
    call *held = call_create(l_);
    // Status 2 leads the transfer key to a resume by re-INVITE, which needs a dialog; status 1,
    // set further down, leads to answering the call.
    held->status = 2;
    klist_push_back(&l_->pending, held);
    // Without a dialog the resume fails: the call stays first in the list.
    {
        fd_capture err;
        EXPECT_EQ(post(lue_transfer), -1);
        EXPECT_NE(err.text().find("reinvite falied"), std::string::npos);
    }
    // A failed resume is undone completely: the call is pending again, there is no current call
    // and the state is unchanged, so the key can be pressed again.
    EXPECT_EQ(klist_first(&l_->pending), held);
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_EQ(state(), LS_REMOTE_BUSY);
    reports();
    // A waiting call is answered instead.
    held->status = 1;
    l_->transfer = 1;
    EXPECT_EQ(post(lue_transfer), 0);
    EXPECT_EQ(state(), LS_CONNECTED);
    EXPECT_EQ(l_->current_call, held);
    EXPECT_EQ(l_->transfer, 0);
    EXPECT_EQ(reports(), (strings{"ss", "callstate 3003,,0", "SCRI", "LED:OFF"}));
    EXPECT_EQ(armed_ms(line_call_end_timeout_timer, l_), -1);
}

// Hanging up while the transfer target is called hands the held call to it.
TEST_F(LineOutgoingTest, HangingUpWhileCallingTheTargetRefersTheHeldCall)
{
    open_ui(0);
    call *held = call_create(l_);
    held->status = 2;
    klist_push_back(&l_->pending, held);
    // The order matters, as both rounds use the same held call. Without a dialog it cannot be
    // referred and stays pending, and the second round then gives it one.
    for (bool can_refer : {false, true}) {
        SCOPED_TRACE(can_refer);
        dialing("3003");
        if (can_refer)
            dialog_of(held, "held1");
        l_->transfer = 1;
        EXPECT_EQ(post(lue_hook_off), 0);
        EXPECT_EQ(state(), LS_IDLE);
        EXPECT_EQ(l_->transfer, 0);
        if (!can_refer) {
            EXPECT_EQ(sip(), strings{"CANCEL"});
            EXPECT_EQ(klist_first(&l_->pending), held);
            EXPECT_EQ(l_->ct_sessions.count, 0);
            reports();
            continue;
        }
        // The call to the target is cancelled before the held party is referred to it. That is why
        // the session below has the held call as its first call and no second one.
        EXPECT_EQ(sip(), (strings{"CANCEL", "REFER"}));
        EXPECT_EQ(l_->pending.count, 0);
        ASSERT_EQ(l_->ct_sessions.count, 1);
        ct_session *s = klist_first(&l_->ct_sessions);
        EXPECT_EQ(s->first_call, held);
        EXPECT_EQ(s->second_call, nullptr);
        EXPECT_EQ(s->role, CT_ROLE_TRANSFEROR);
        EXPECT_EQ(s->state, 2);
        // The hang-up still reports the held call as pending, with 2002 taken from its dialog and
        // not from the dialled 3003. A second SCRI and LED:OFF follow once the REFER has emptied
        // the pending list.
        EXPECT_EQ(reports(), (strings{"idle", "SCRI 2002 pending", "LED:ON", "CDR O 3003 \"\" 0 0",
                                      "SCRI", "LED:OFF"}));
    }
}

// The number is cut at the last pound sign, unless that is its first character: "1#2#3" gives
// "1#2", while "#" stays. With the pound key as a digit nothing is cut, and the gi_mul_num row
// keeps "#1200#" whole, where the plain rule would give "#1200".
TEST_F(LineOutgoingTest, NumberPreparationKeepsThePrefixOfTheAccountsModes)
{
    struct {
        const char *input;
        int pkey, mul_svr, mul_num;
        const char *number;
    } cases[] = {
        {"2002#", 0, 0, 0, "2002"},  {"#", 0, 0, 0, "#"},           {"1#2#3", 0, 0, 0, "1#2"},
        {"2002#", 1, 0, 0, "2002#"}, {"#12002", 0, 1, 0, "#12002"}, {"#1200#", 0, 0, 1, "#1200#"},
        {"", 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        gi_pound_key_as_digit = c.pkey;
        gi_mul_svr = c.mul_svr;
        gi_mul_num = c.mul_num;
        l_->input = c.input;
        line_prepare_number(l_);
        EXPECT_EQ(l_->number, c.number);
        // The preparation writes only the number; the typed input stays as it was.
        EXPECT_EQ(l_->input, c.input);
    }
}

// A code without a text of its own, such as 0, falls back to LINE BUSY, and so does a null line.
TEST(BusyDisplay, TheTextOfTheLastFourHundredCode)
{
    line l{};
    for (auto [code, text] : {std::pair{404, "VACANT NUMBER"},
                              {408, "NO ANSWER"},
                              {484, "PARTIAL DIAL"},
                              {486, "LINE BUSY"},
                              {0, "LINE BUSY"}}) {
        l.fail_code = code;
        EXPECT_STREQ(busy_display(&l), text) << code;
    }
    EXPECT_STREQ(busy_display(nullptr), "LINE BUSY");
}

// The main path in the other two dialects: dial, ring, answer; dial and
// refusal.
TEST_F(LineOutgoingTest, TheMainPathInTheNewUiDialect)
{
    open_ui(2);
    in_state(LS_IDLE);
    EXPECT_EQ(post(lue_hook_on), 0);
    EXPECT_EQ(reports(), strings{"STATE CCP/1.0\nphone-state: DIAL\n\n\n"});
    l_->input = "2002";
    EXPECT_EQ(post(lue_input), 0);
    EXPECT_EQ(reports(),
              (strings{"T_OB_DTMF 0", "STATE CCP/1.0\nphone-state: DIALING\nnumber: 2002\n\n\n"}));
    sip();
    answered();
    EXPECT_EQ(post(lne_remote_ringing), 0);
    EXPECT_EQ(reports(), strings{"STATE CCP/1.0\nphone-state: REMOTE-RINGING\n\n\n"});
    EXPECT_EQ(post(lne_remote_answer), 0);
    EXPECT_EQ(reports(), strings{"STATE CCP/1.0\nphone-state: CONNECTED\nnumber: 2002\nname: "
                                 "\nduration: 0\npending: \n\n\n"});
    EXPECT_EQ(sip(), strings{"ACK"});

    // The connected call is removed by hand, without a hang-up event, so that the second half can
    // dial on a line without a call.
    phone_close_media(&p_, l_->current_call);
    call_destroy(l_->current_call);
    l_->current_call = nullptr;
    dialing();
    l_->fail_code = 486;
    EXPECT_EQ(post(lne_remote_busy), 0);
    strings got = reports();
    // Fatal on purpose, because the lines below index both elements. In this dialect the call
    // record comes before the state, while the default dialect sends its CDR last.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("INFO CCP/1.0\n", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("OUT"), std::string::npos) << got[0];
    EXPECT_EQ(got[1], "STATE CCP/1.0\nphone-state: REMOTE-BUSY\nLINE BUSY\n\n\n");
}

// This dialect sends far less: no display text at the dial, no call record after the refusal, and
// the reason as a single word before "hu".
TEST_F(LineOutgoingTest, TheMainPathInTheOldUiDialect)
{
    open_ui(1);
    in_state(LS_IDLE);
    EXPECT_EQ(post(lue_hook_on), 0);
    EXPECT_EQ(reports(), strings{"dl"});
    l_->input = "2002";
    EXPECT_EQ(post(lue_input), 0);
    EXPECT_EQ(reports(), strings{"T_OB_DTMF 0"});
    sip();
    answered();
    EXPECT_EQ(post(lne_remote_ringing), 0);
    EXPECT_EQ(reports(), strings{"wt"});
    l_->fail_code = 486;
    EXPECT_EQ(post(lne_remote_busy), 0);
    EXPECT_EQ(reports(), (strings{"REASON LINEBUSY", "hu"}));
    // The refusal left the line in LS_REMOTE_BUSY, so the state is set by hand to test losing and
    // regaining the account from idle.
    in_state(LS_IDLE);
    EXPECT_EQ(post(lne_disconnect), 0);
    EXPECT_EQ(reports(), strings{"FAIL"});
    EXPECT_EQ(post(lne_connect), 0);
    EXPECT_EQ(reports(), strings{"LOGIN"});
}

} // namespace
