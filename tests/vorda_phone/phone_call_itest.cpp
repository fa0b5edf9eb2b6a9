// The call operations in this process against SIPp callees over the phone's
// real SIP socket, with the line's channels at mgw: the INVITE's target and
// caller, CANCEL after ringing, ACKs, DTMF by gateway event and by INFO, the
// flash hook, REFER, a call to a REFER target, a failed re-INVITE and BYE.
// The test stands in for the answer handlers: it keeps the dialog and SDP of
// a 2xx.
#include "tests/support/mgw_ctl.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/sipp.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/resend.h"
#include "vorda/phone/vorda_app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/sdp_remote.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
// SetUp starts this gateway binary from the build tree and skips the test when it is not there or
// not executable.
const std::string mgw_bin = std::string(PHONE_BUILD_DIR) + "/bin/mgw";

// A file that cannot be opened gives an empty string and no error. That is enough here, as the
// text is only printed beside a failed expectation.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the answers to the phone's INVITEs did, as the answer handlers will.
struct answers {
    // Counts provisional answers of the whole 1xx class, so a 100 raises it as well as a 180.
    int ringing = 0;
    // Stays 0 until a final answer comes, which is why tests wait for it to become nonzero or to
    // reach a given code.
    int final_code = 0;
};
// It is global because the stack's callbacks are plain functions that get no pointer to the
// fixture. It must be cleared before each further INVITE of a test, or a wait ends at once on the
// code of the call before.
answers seen;

void on_1xx(int, osip_transaction_t *, osip_message_t *)
{
    ++seen.ringing;
}

// Installed for the 4xx, 5xx and 6xx classes. A 3xx has no handler from this fixture, so it would
// leave final_code unchanged.
void on_failure(int, osip_transaction_t *, osip_message_t *answer)
{
    seen.final_code = answer->status_code;
}

// The call gets its dialog and the peer's SDP; the CSeq to acknowledge.
void on_2xx(int, osip_transaction_t *tr, osip_message_t *answer)
{
    seen.final_code = answer->status_code;
    // The way from the transaction back to the call: the transaction's instance is the app, the
    // app leads to its phone, and the phone finds the call whose INVITE this was.
    phone *p = app_phone(static_cast<app *>(osip_transaction_get_your_instance(tr)));
    call *c = phone_search_call_by_inv_trans(p, tr);
    // A call that already has its dialog is left alone, so a second 2xx neither replaces the
    // dialog nor leaks the first one.
    if (!c || c->dialog)
        return;
    osip_dialog_init_as_uac(&c->dialog, answer);
    // The ACK of a 2xx must carry the CSeq number of the INVITE it answers, so the number is kept
    // on the call for phone_ack.
    c->ack_cseq = osip_atoi(answer->cseq->number);
    osip_body_t *body = nullptr;
    if (osip_message_get_body(answer, 0, &body) >= 0 && body && body->body) {
        sdp_message_init(&c->remote_sdp);
        if (vorda::sip::sdp_remote_parse(c->remote_sdp, body->body) != 0) {
            // An unreadable SDP leaves remote_sdp null. ConnectedCall waits for both dialog and
            // remote_sdp, so it then runs into its timeout instead of going on with half a
            // description.
            sdp_message_free(c->remote_sdp);
            c->remote_sdp = nullptr;
        }
    }
}

// Joins three parties: the phone in this process, a gateway process on a unix socket below the
// temporary root, and SIPp as the callee. Nothing here runs in the background for the phone, so
// its timers and sockets move only while a test calls pass, run_until or settle.
class PhoneCallSipp : public PhoneRootTest {
  protected:
    std::string sipp_;
    peer_process mgw_;
    // The gateway writes its log below this directory, and mgw_lines reads it back from there.
    std::string state_ = root_.dir() + "/var/lib/mgw";
    std::string gw_path_ = root_.make_path("/tmp/mg0");
    vorda_app a_{};
    // Refers into a_, so a_ has to stay declared before it.
    phone &p_ = a_.phone;
    group *g_ = nullptr;
    line *l_ = nullptr;
    sipp_process callee_;

    void SetUp() override
    {
        auto sipp = find_program("sipp");
        // A skip here or at the gateway check leaves before phone_init, so p_.osip is still null
        // and TearDown has nothing to undo.
        if (!sipp)
            GTEST_SKIP() << "sipp is not installed";
        sipp_ = *sipp;
        if (::access(mgw_bin.c_str(), X_OK) != 0)
            GTEST_SKIP() << "mgw is not built";
        // The gi_ options are globals shared by the tests of the process, so they are set to
        // defaults before the test and again in TearDown.
        options_set_defaults();
        seen = {};
        a_.name = "app";
        // The app's resolver, socket list and timers are set up before the phone that is given
        // this app. TearDown goes the other way and destroys the phone first.
        resolver_init(&a_.resolv, &a_);
        klist_init(&a_.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&a_.timers, &a_);
        ASSERT_EQ(phone_init(&p_, &a_), 0);
        // These can only be installed once phone_init has made the stack. The stack holds one
        // callback for each message type, so they take the place of one set earlier for the same
        // type.
        osip_set_message_callback(p_.osip, OSIP_ICT_STATUS_1XX_RECEIVED, on_1xx);
        osip_set_message_callback(p_.osip, OSIP_ICT_STATUS_2XX_RECEIVED, on_2xx);
        for (auto type : {OSIP_ICT_STATUS_4XX_RECEIVED, OSIP_ICT_STATUS_5XX_RECEIVED,
                          OSIP_ICT_STATUS_6XX_RECEIVED})
            osip_set_message_callback(p_.osip, type, on_failure);
        g_ = group_create(&p_);
        klist_push_back(&p_.groups, g_);
        l_ = line_create(g_);
        ASSERT_NE(l_, nullptr);
        klist_push_back(&g_->lines, l_);
        // The path has to be on the line before line_connect_mg_timer, which connects the line to
        // its gateway.
        l_->mg_path = gw_path_;
        std::string why;
        ASSERT_TRUE(
            mgw_.start({mgw_bin, "--listen", gw_path_, "--state", state_, "--codecs", "ulaw,alaw"},
                       root_.dir() + "/mgw.out", &why))
            << why;
        // A started process is not yet a listening one: the socket path appears some time after
        // start returns, and connecting before that would fail.
        ASSERT_TRUE(wait_for_path(gw_path_, 5000));
        ASSERT_EQ(line_connect_mg_timer(l_), 0);
        ASSERT_NE(l_->mgcli, nullptr);
    }
    void TearDown() override
    {
        // SetUp was left before the phone existed, either by a skip or by a failed assertion.
        if (!p_.osip)
            return;
        callee_.stop();
        if (p_.sock >= 0)
            close(p_.sock);
        // Closes the descriptors of the listed sockets by hand. Descriptors 0 to 2 are passed over
        // because they are the test program's own streams, and p_.sock because it was closed just
        // above and a second close could hit a reused number.
        for (klist_item *n = a_.sockets.head; n; n = n->next)
            if (int fd = klist_element<ksock>(n)->fd; fd > STDERR_FILENO && fd != p_.sock)
                ::close(fd);
        phone_destroy(&p_);
        klist_destroy(&a_.sockets);
        ktimer_destroy(&a_.timers);
        resolver_destroy(&a_.resolv);
        mgw_.stop();
        options_set_defaults();
    }

    // The callee runs `scenario`; the phone's server is it.
    void start_callee(const std::string &scenario, int calls = 1)
    {
        std::string why;
        // Each scenario gets its own directory, so the files of two SIPp runs in one test do not
        // mix.
        const std::string dir = root_.dir() + "/" + scenario;
        std::filesystem::create_directories(dir);
        // The assertions in this helper only return from the helper itself, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test too. The number of calls must match the INVITEs
        // the test makes, since the tests wait for SIPp to finish with exit code 0.
        ASSERT_TRUE(callee_.start(sipp_, dir, scenario, {}, &why, calls, std::chrono::seconds(20)))
            << why;
        p_.registrar = callee_.address();
        p_.local_port = 0;
        // The phone needs the callee's address first, so start_callee fills in the registrar only
        // after SIPp is running, and the socket is created last.
        ASSERT_EQ(phone_set_addr(&p_, &a_.resolv), 0);
        ASSERT_EQ(phone_create_socket(&p_, &a_.sockets), 0);
    }

    // An account that counts as registered without a REGISTER having been sent, which the
    // scenarios would not expect. The bindings get the ids 0, 1 and so on in the order of the
    // numbers.
    alias *registered(std::initializer_list<const char *> numbers, int id)
    {
        alias *a = alias_create(g_);
        a->i_id = id;
        a->i_reg_state = 1;
        a->s_server = a->s_proxy = callee_.address();
        a->s_home_domain = "home.example";
        int bid = 0;
        for (const char *n : numbers) {
            contact *c = contact_create(a);
            c->i_id = bid++;
            c->s_dial_digits = c->s_login = n;
            klist_push_back(&a->contacts, c);
        }
        // Appending keeps the order of the calls, so the account registered first is the first one
        // in the group.
        klist_push_back(&g_->aliases, a);
        return a;
    }

    // One pass of the daemon's loop without its long poll.
    void pass()
    {
        osip_transaction_loop(p_.osip);
        // Finished transactions are removed here, right after the loop that may have finished them
        // and outside the stack's own walk over them.
        phone_trans_remove(&p_);
        ksock_run(&a_.sockets, 10);
        // The four timer calls cover client and server transactions, for INVITE and for other
        // requests. They only queue the events of expired timers, and the transaction loop of the
        // next pass acts on them.
        osip_timers_ict_execute(p_.osip);
        osip_timers_nict_execute(p_.osip);
        osip_timers_ist_execute(p_.osip);
        osip_timers_nist_execute(p_.osip);
        ktimer_run(&a_.timers);
    }
    // Tests the condition before the first pass, so one that already holds costs no time, and once
    // more after the last, so one that came true just as the time ran out still counts.
    template <typename F>
    bool run_until(F done, int ms = 5000)
    {
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (!done() && clock_type::now() < end)
            pass();
        return done();
    }
    // Passes for `ms`, so that what is queued goes out and its answers come.
    void settle(int ms = 200)
    {
        // The condition never holds, so the passes go on for the whole time.
        run_until([] { return false; }, ms);
    }

    // The call the line was left with after a refused INVITE: gone with its media.
    void drop_current()
    {
        call *c = l_->current_call;
        ASSERT_NE(c, nullptr);
        // The media are closed while the call still exists, then the line lets go of it, and only
        // then is it destroyed. Another order would leave the line or the gateway with a call that
        // is gone.
        phone_close_media(&p_, c);
        l_->current_call = nullptr;
        call_destroy(c);
    }

    // The log grows over the whole test, so a caller that wants only new lines has to take the
    // count beforehand, as ConnectedCall does for the re-INVITE.
    std::vector<std::string> mgw_lines(const std::string &what)
    {
        return mgw_log_lines(state_, what);
    }
};

TEST_F(PhoneCallSipp, TheInviteGoesToTheNumberFromTheChosenAccount)
{
    ASSERT_NO_FATAL_FAILURE(start_callee("call_refuse", 3));
    registered({"2001"}, 2);
    registered({"3001"}, 3);
    const std::string proxy = callee_.address();
    // With gi_mul_svr set, the digit after '#' picks the account whose i_id is one higher: "#2555"
    // takes account 3, which is 3001, and dials 555. A leading '_' is cut off as well and makes
    // the From anonymous. A plain number goes out from the first account, 2001.
    struct {
        const char *number;
        int mul_svr;
        std::string request_line;
        std::string from;
    } cases[] = {
        {"#2555", 1, "INVITE sip:555@" + proxy + ";transport=udp SIP/2.0", "<sip:3001@"},
        {"_555", 0, "INVITE sip:555@" + proxy + ";transport=udp SIP/2.0",
         "From: Anonymous <sip:anonymous@home.example>"},
        {"555", 0, "INVITE sip:555@" + proxy + ";transport=udp SIP/2.0", "<sip:2001@"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.number);
        gi_mul_svr = c.mul_svr;
        seen = {};
        // phone_invite takes the prefix off the string it is given, so it gets a copy and the
        // table stays as it is.
        std::string number = c.number;
        ASSERT_EQ(phone_invite(&p_, l_, number), 0);
        EXPECT_NE(l_->current_call->invite_tr, nullptr);
        ASSERT_TRUE(run_until([] { return seen.final_code != 0; })) << callee_.log();
        EXPECT_EQ(seen.final_code, 486);
        drop_current();
        // Leaves time for the ACK that the refused INVITE still needs, before the callee's log is
        // read and the next call starts.
        settle(100);
        auto invites = callee_.received("INVITE");
        // The callee's log holds the INVITEs of the earlier rows too, so row i expects i + 1 of
        // them and looks at the last.
        ASSERT_EQ(invites.size(), i + 1) << callee_.log();
        const std::string &text = invites[i].text;
        EXPECT_EQ(text.substr(0, text.find("\r\n")), c.request_line);
        EXPECT_NE(text.find(c.from), std::string::npos) << text;
    }
    EXPECT_EQ(callee_.wait_exit(std::chrono::seconds(5)), std::optional<int>(0)) << callee_.log();
    // The channels of the refused calls are closed at the gateway.
    EXPECT_TRUE(run_until([&] { return mgw_lines("\"ev\":\"channel closed\"").size() == 3u; }))
        << read_file(state_ + "/mgw.log");
}

TEST_F(PhoneCallSipp, CancelAfterRinging)
{
    ASSERT_NO_FATAL_FAILURE(start_callee("call_cancel"));
    registered({"2001"}, 2);
    std::string number = "2002";
    ASSERT_EQ(phone_invite(&p_, l_, number), 0);
    // SIP allows a CANCEL only after a provisional answer to the INVITE, so the test waits for one
    // first.
    ASSERT_TRUE(run_until([] { return seen.ringing > 0; })) << callee_.log();
    call *c = l_->current_call;
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(phone_cancel(&p_, c), 0);
    // The line is free as soon as phone_cancel returns. The INVITE's transaction lives on until
    // the 487 arrives, which the next wait sees through on_failure.
    EXPECT_EQ(l_->current_call, nullptr);
    ASSERT_TRUE(run_until([] { return seen.final_code == 487; })) << callee_.log();
    settle(100);
    EXPECT_EQ(callee_.wait_exit(std::chrono::seconds(5)), std::optional<int>(0)) << callee_.log();
    auto invite = callee_.received("INVITE");
    auto cancel = callee_.received("CANCEL");
    ASSERT_EQ(invite.size(), 1u);
    ASSERT_EQ(cancel.size(), 1u);
    // Cuts the header after its number: "CSeq: 2 INVITE" gives "CSeq: 2". The method is left out
    // because a CANCEL repeats the INVITE's number but names itself as the method.
    auto cseq = [](const std::string &t) {
        auto at = t.find("CSeq:");
        return t.substr(at, t.find(' ', t.find_first_not_of(' ', at + 5)) - at);
    };
    EXPECT_EQ(cseq(cancel[0].text), cseq(invite[0].text));
}

TEST_F(PhoneCallSipp, ConnectedCall)
{
    ASSERT_NO_FATAL_FAILURE(start_callee("call_connected"));
    alias *a = registered({"2001"}, 2);
    std::string number = "2002";
    ASSERT_EQ(phone_invite(&p_, l_, number), 0);
    call *c = l_->current_call;
    // on_2xx fills in both during the passes. The ACK needs the dialog and the media need the
    // peer's SDP, so neither can be tried earlier.
    ASSERT_TRUE(run_until([&] { return c->dialog && c->remote_sdp; })) << callee_.log();

    // Two ACKs, each kept and sent once.
    ASSERT_EQ(phone_ack(&p_, c), 0);
    ASSERT_EQ(phone_ack(&p_, c), 0);
    EXPECT_EQ(p_.rerecv.count, 2);
    ASSERT_EQ(phone_init_media(&p_, c, 0, 0), 0);
    settle();
    EXPECT_EQ(callee_.received("ACK").size(), 2u) << callee_.log();

    // DTMF: the gateway's event, the two INFO forms, nothing for a letter.
    l_->input = "5#";
    gi_outband_dtmf_type = 1;
    ASSERT_EQ(phone_dtmf(&p_, l_), 0);
    auto events = mgw_lines("\"ev\":\"event\"");
    // One event for the two keys in the input.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("\"type\":6"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("\"data\":\"6535\""), std::string::npos) << events[0];
    // Mode 2 is expected to bring the count of INFO requests to 1 and mode 3 to 2, hence mode - 1.
    for (int mode : {2, 3}) {
        gi_outband_dtmf_type = mode;
        ASSERT_EQ(phone_dtmf(&p_, l_), 0);
        ASSERT_TRUE(run_until([&] { return callee_.received("INFO").size() == mode - 1u; }))
            << callee_.log();
    }
    l_->input = "5a";
    EXPECT_EQ(phone_dtmf(&p_, l_), -1);
    ASSERT_EQ(phone_flashhook(&p_, l_), 0);
    // The count goes from 2 to 3 with the flash hook alone, which also shows that the refused "5a"
    // sent no INFO.
    ASSERT_TRUE(run_until([&] { return callee_.received("INFO").size() == 3u; })) << callee_.log();

    // A re-INVITE that cannot be made after the media went off puts them back.
    sdp_message_free(c->local_sdp);
    // Without a local SDP the re-INVITE has nothing to offer, so it fails at a point where the
    // media are already off.
    c->local_sdp = nullptr;
    const std::size_t before = mgw_lines("\"ev\":\"channel enabled\"").size();
    EXPECT_EQ(phone_reinvite(&p_, l_, 0), -1);
    EXPECT_EQ(c->local_hold, 0);
    auto enables = mgw_lines("\"ev\":\"channel enabled\"");
    // Exactly two new lines in this order: the channel goes off with flag 0 and comes back with
    // flag 1.
    ASSERT_EQ(enables.size(), before + 2);
    EXPECT_NE(enables[before].find("\"flag\":0"), std::string::npos);
    EXPECT_NE(enables[before + 1].find("\"flag\":1"), std::string::npos);

    ASSERT_EQ(phone_refer(&p_, c, "3003", nullptr, nullptr), 0);
    ASSERT_TRUE(run_until([&] { return callee_.sent("SIP/2.0 202").size() == 1u; }))
        << callee_.log();

    // Calling a REFER target: a transferee's session in front, connecting.
    sipp_process target;
    std::string why;
    const std::string dir = root_.dir() + "/target";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(target.start(sipp_, dir, "call_refuse", {}, &why, 1, std::chrono::seconds(20)))
        << why;
    // An older session is already on the line, so the checks below tell a new session at the front
    // from one that was reused.
    ct_session *older = ct_session_create(l_);
    klist_push(&l_->ct_sessions, older);
    // final_code still holds the 2xx of the first call, so it is cleared before waiting for the
    // target's 486.
    seen = {};
    ASSERT_EQ(phone_transfer_invite(&p_, l_, ("sip:4004@" + target.address()).c_str()), 0);
    ct_session *s = klist_first(&l_->ct_sessions);
    ASSERT_NE(s, older);
    EXPECT_EQ(s->role, CT_ROLE_TRANSFEREE);
    EXPECT_EQ(s->state, 6);
    EXPECT_EQ(s->first_call, c);
    ASSERT_NE(s->second_call, nullptr);
    EXPECT_NE(s->second_call, c);
    // The account remembers the same transaction as the new call.
    EXPECT_EQ(s->second_call->invite_tr, a->inv_trans);
    EXPECT_EQ(l_->current_call, c);
    EXPECT_EQ(phone_search_ct_session_by_call(&p_, s->second_call), s);
    ASSERT_TRUE(run_until([] { return seen.final_code == 486; })) << target.log();
    EXPECT_NE(mgw_lines("\"ev\":\"channel enabled\"").back().find("\"flag\":0"), std::string::npos);
    call *second = s->second_call;
    // The session must not point to the call that is destroyed below. That call never became the
    // line's current one, so drop_current cannot be used for it.
    s->first_call = s->second_call = nullptr;
    phone_close_media(&p_, second);
    call_destroy(second);
    EXPECT_EQ(target.wait_exit(std::chrono::seconds(5)), std::optional<int>(0)) << target.log();

    // BYE on the call while it waits among the pending ones.
    call *other = call_create(l_);
    // With another call as the current one, c can only be found in the pending list, and the BYE
    // must leave the other call in place.
    l_->current_call = other;
    klist_push_back(&l_->pending, c);
    ASSERT_EQ(phone_bye(&p_, c), 0);
    EXPECT_EQ(l_->current_call, other);
    EXPECT_EQ(l_->pending.count, 0);
    EXPECT_EQ(phone_search_ct_session_by_call(&p_, c), nullptr);
    // Waiting has to go through run_until here, because the BYE and its answer need the phone's
    // loop. wait_exit alone would not run it.
    ASSERT_TRUE(run_until([&] { return !callee_.running(); })) << callee_.log();
    EXPECT_EQ(callee_.wait_exit(std::chrono::seconds(5)), std::optional<int>(0)) << callee_.log();
}

} // namespace
