// The phone's call operations on a phone whose SIP socket talks to a UDP
// socket of the test: what each refuses, the account a new call takes, the
// INFO bodies of DTMF, where BYE and CANCEL leave the line's lists, and what
// a freed transaction leaves behind.
#include "tests/support/capture.h"
#include "tests/vorda_phone/trans_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/line.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/resend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The phone and the test's own UDP socket, server_, come from TransTest, as do the helpers that
// parse and send messages. The tests build calls by hand with dialog_call instead of going through
// an INVITE, then read what the phone sends from server_.
class PhoneCallTest : public TransTest {
  protected:
    group *g_ = nullptr;
    line *l_ = nullptr;

    void SetUp() override
    {
        TransTest::SetUp();
        // Makes the group and one line in it. The line has no gateway, so operations that open
        // media fail there.
        l_ = group_line(&g_);
        ASSERT_NE(l_, nullptr);
    }

    // A registered account of the group, its proxy the test's socket.
    alias *registered(std::initializer_list<const char *> numbers, int id)
    {
        alias *a = account(g_, numbers);
        a->i_id = id;
        // Marked as registered by hand, with no REGISTER sent. The account tests set it back to 0
        // to get an account that must be refused.
        a->i_reg_state = 1;
        a->s_proxy = server_.address();
        a->s_home_domain = "home.example";
        return a;
    }

    // A call of the line in a dialog with the test's socket, as a 200 to the
    // phone's INVITE makes it.
    call *dialog_call(alias *a, const std::string &call_id = "cid1", line *l = nullptr)
    {
        call *c = call_create(l ? l : l_);
        c->alias = a;
        c->contact = binding(a);
        // i_call counts the calls on a binding, so a call made by hand adds itself.
        c->contact->i_call++;
        // The answer's Contact is the test's socket, so requests inside the dialog are addressed
        // to it. The phone is the caller, which makes "loc" its own tag and "rem" the peer's.
        std::string peer = "sip:2002@" + server_.address();
        osip_message_t *ok =
            parse("SIP/2.0 200 OK\r\n"
                  "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\r\n"
                  "From: <sip:1001@home.example>;tag=loc\r\n"
                  "To: <" +
                  peer + ">;tag=rem\r\nCall-ID: " + call_id + "\r\nCSeq: 2 INVITE\r\nContact: <" +
                  peer + ">\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(osip_dialog_init_as_uac(&c->dialog, ok), 0);
        // The dialog holds copies of what it took from the answer, so the message can go at once.
        osip_message_free(ok);
        return c;
    }

    // The stack sends what its transactions hold; the next datagram out.
    std::string sent()
    {
        osip_ict_execute(p_.osip);
        vorda::sip::osip_timer_execute_nict(p_.osip);
        run_pass();
        return server_.receive();
    }

    static std::string body(const std::string &message)
    {
        auto at = message.find("\r\n\r\n");
        return at == std::string::npos ? "<none>" : message.substr(at + 4);
    }
};

TEST(IsDialDigits, OnlyKeypadCharacters)
{
    // One wrong character refuses the whole text. The empty text passes, so callers that need a
    // digit must check for it themselves, while a null text is refused.
    struct {
        const char *text;
        int digits;
    } cases[] = {{"0123456789", 1}, {"*#", 1},  {"5#", 1},  {"", 1},
                 {"5a", 0},         {"+49", 0}, {"1 2", 0}, {nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(is_dial_digits(c.text), c.digits) << (c.text ? c.text : "(none)");
}

TEST_F(PhoneCallTest, EveryOperationRefusesAMissingCall)
{
    // An account and a valid digit are present, so each refusal below comes from the missing call
    // and not from something else.
    registered({"1001"}, 2);
    l_->input = "5";
    EXPECT_EQ(phone_connect(&p_, l_), -1);
    EXPECT_EQ(phone_unanswer(&p_, l_, 486), -1);
    EXPECT_EQ(phone_bye(&p_, nullptr), -1);
    EXPECT_EQ(phone_cancel(&p_, nullptr), -1);
    EXPECT_EQ(phone_ack(&p_, nullptr), -1);
    for (int mode = 0; mode < 4; ++mode)
        EXPECT_EQ(phone_reinvite(&p_, l_, mode), -1) << mode;
    EXPECT_EQ(phone_refer(&p_, nullptr, "sip:3003@example.net", nullptr, nullptr), -1);
    for (int mode : {1, 2, 3}) {
        gi_outband_dtmf_type = mode;
        EXPECT_EQ(phone_dtmf(&p_, l_), -1) << mode;
    }
    EXPECT_EQ(dtmf_with_sip_info(&p_, l_, nullptr), -1);
    EXPECT_EQ(phone_flashhook(&p_, l_), -1);
    // One look at the end serves the whole list, since a request from one of the operations above
    // would still be waiting in the socket.
    EXPECT_EQ(sent(), "<none>");
}

// The account is chosen before anything is made: a refused one leaves no
// call, and nothing goes out. The line has no gateway, so even an accepted
// account ends at the media; a '#' that is no prefix stays in the number.
TEST_F(PhoneCallTest, TheAccountPrefixAndTheAccountsModes)
{
    // Under mul_svr the digit after '#' plus one is the account's i_id, so "#2555" gives account 3
    // and leaves 555. Under mul_num the digit minus one is the binding of the first account, so
    // "#2555" gives binding 1 and "#9" asks for binding 8, which does not exist. Result -2 means
    // that no account was found, -1 that one was chosen and the media then failed.
    struct {
        const char *name;
        int mul_svr, mul_num;
        const char *number;
        int result;
        int account_id; // of the line's account afterwards, 0 for none
        const char *left;
        const char *log;
        int binding; // of account i_id 2 afterwards, -1 unchanged
    } cases[] = {
        {"mul-svr #2 is i_id 3", 1, 0, "#2555", -1, 3, "555", "open media error!", -1},
        {"mul-svr no prefix is i_id 2", 1, 0, "555", -1, 2, "555", "open media error!", 0},
        {"mul-svr unregistered i_id 4", 1, 0, "#3555", -2, 0, "555", "Alias not found!", -1},
        {"mul-svr # alone is no prefix", 1, 0, "#", -1, 2, "#", "open media error!", 0},
        {"mul-svr #* is no prefix", 1, 0, "#*5", -1, 2, "#*5", "open media error!", 0},
        {"mul-num binding 1", 0, 1, "#2555", -1, 2, "555", "open media error!", 1},
        {"mul-num no binding 8", 0, 1, "#9", -2, 0, "", "Alias not found!", -1},
        {"mul-num # alone", 0, 1, "#", -1, 2, "#", "open media error!", 0},
        {"single account", 0, 0, "#2555", -1, 2, "#2555", "open media error!", 0},
    };
    alias *a2 = registered({"2001", "2002"}, 2);
    alias *a3 = registered({"3001"}, 3);
    alias *a4 = registered({"4001"}, 4);
    // Account 4 exists but is not registered, which is why "#3555" ends in -2 like a missing
    // account.
    a4->i_reg_state = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gi_mul_svr = c.mul_svr;
        gi_mul_num = c.mul_num;
        // The line keeps its account after a failed call, so it is cleared or a row would see the
        // account of the row before.
        l_->current_alias = nullptr;
        std::string number = c.number;
        // Made anew for each row, so its text holds only the log of this call.
        fd_capture err;
        EXPECT_EQ(phone_invite(&p_, l_, number), c.result);
        EXPECT_NE(err.text().find(c.log), std::string::npos) << err.text();
        EXPECT_EQ(number, c.left);
        EXPECT_EQ(l_->current_call, nullptr);
        EXPECT_EQ(l_->current_alias ? l_->current_alias->i_id : 0, c.account_id);
        // The failed call gives back its place on the binding. Both bindings of account 2 and the
        // one of account 3 are added up, so it does not matter which one the row picked.
        EXPECT_EQ(binding(a2)->i_call + binding(a2, 1)->i_call + binding(a3)->i_call, 0);
        // A row with -1 makes no check of the default binding. In the others the binding used has
        // become the account's default, as in "mul-num binding 1".
        if (c.binding >= 0) {
            EXPECT_EQ(a2->default_contact, binding(a2, c.binding));
        }
    }
    EXPECT_EQ(sent(), "<none>");
}

TEST_F(PhoneCallTest, DtmfSendsTheFirstDigitOnlyAndNothingForALetter)
{
    alias *a = registered({"1001"}, 2);
    l_->current_call = dialog_call(a);
    struct {
        int mode;
        const char *input;
        int result;
        // Null marks a row that must send nothing. This also covers mode 4, which reports success
        // but makes no INFO.
        const char *type;
        // The telephone-event body is binary: an event code, 5 for '5' and 11 for '#', one more
        // byte, and the duration 0x00A0, which is the 160 of the text form. Its length of 4 is
        // given because the third byte is zero and would otherwise end the string.
        std::string body;
    } cases[] = {
        {2, "5#", 0, "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n"},
        {3, "5#", 0, "audio/telephone-event", std::string("\x05\x07\x00\xA0", 4)},
        {3, "#", 0, "audio/telephone-event", std::string("\x0B\x07\x00\xA0", 4)},
        // A key as the UI sends it: its newline arrives as a blank.
        {2, "5 ", 0, "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n"},
        {2, "5a", -1, nullptr, ""},
        {3, "", -1, nullptr, ""},
        {4, "5", 0, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.input);
        gi_outband_dtmf_type = c.mode;
        l_->input = c.input;
        EXPECT_EQ(phone_dtmf(&p_, l_), c.result);
        // Read for the rows that send nothing as well, so a stray datagram fails its own row and
        // not the next one.
        std::string out = sent();
        if (!c.type) {
            EXPECT_EQ(out, "<none>");
            continue;
        }
        // rfind with position 0 can only match at the start, so this checks that the request line
        // begins this way.
        EXPECT_EQ(out.rfind("INFO sip:2002@", 0), 0u) << out;
        EXPECT_NE(out.find(std::string("Content-Type: ") + c.type), std::string::npos) << out;
        EXPECT_EQ(body(out), c.body);
    }
    // The call's own mode wins over the phone's.
    gi_outband_dtmf_type = 3;
    // The call says 2 and the phone says 3, and the text body below shows which of them was used.
    l_->current_call->outband_dtmf = 2;
    l_->input = "7";
    EXPECT_EQ(phone_dtmf(&p_, l_), 0);
    EXPECT_EQ(body(sent()), "Signal=7\r\nDuration=160\r\n");
}

TEST_F(PhoneCallTest, FlashHookIsAnInfoWithItsEvent)
{
    alias *a = registered({"1001"}, 2);
    l_->current_call = dialog_call(a);
    EXPECT_EQ(phone_flashhook(&p_, l_), 0);
    std::string out = sent();
    EXPECT_NE(out.find("Content-Type: application/broadsoft"), std::string::npos) << out;
    // The whole body is compared, including the line end after the event.
    EXPECT_EQ(body(out), "event flashhook\r\n");
}

// A call ended by BYE or CANCEL is in no list of its line afterwards; the
// address sanitizer sees a list that still holds it when the line goes.
TEST_F(PhoneCallTest, ByeAndCancelTakeTheCallOutOfEveryListOfItsLine)
{
    alias *a = registered({"1001"}, 2);
    // Each call has its own Call-ID, so the datagram read later tells which of them was ended.
    call *current = dialog_call(a, "current");
    l_->current_call = current;

    call *pending = dialog_call(a, "pending");
    klist_push_back(&l_->pending, pending);
    ct_session *s = ct_session_create(l_);
    // The call is now held in two places, the pending list and a transfer session, and the BYE has
    // to clear both.
    s->second_call = pending;
    klist_push_back(&l_->ct_sessions, s);
    ASSERT_EQ(phone_bye(&p_, pending), 0);
    std::string out = sent();
    EXPECT_EQ(out.rfind("BYE sip:2002@", 0), 0u) << out;
    EXPECT_NE(out.find("Call-ID: pending"), std::string::npos) << out;
    EXPECT_EQ(l_->current_call, current);
    EXPECT_EQ(l_->pending.count, 0);
    // The session itself stays on the line and only forgets the call. It is used again below for
    // the CANCEL.
    EXPECT_EQ(s->second_call, nullptr);
    // The account holds the BYE's transaction, as the call is no longer there to hold it.
    EXPECT_NE(a->bye_trans, nullptr);

    // A pending outgoing call whose INVITE is under way, also the first
    // call of a transfer.
    call *ringing = dialog_call(a, "ringing");
    // A CANCEL is made from the INVITE it ends, so the call needs a real INVITE transaction and
    // not just a dialog.
    ringing->invite_tr = phone_send_in_transaction(
        &p_, parse(request_text("INVITE", "1001", "Contact: <sip:1001@127.0.0.1>\r\n")), ICT);
    ASSERT_NE(ringing->invite_tr, nullptr);
    // Takes the INVITE out of the socket, so that the next datagram read is the CANCEL.
    sent();
    klist_push_back(&l_->pending, ringing);
    s->first_call = ringing;
    ASSERT_EQ(phone_cancel(&p_, ringing), 0);
    out = sent();
    EXPECT_EQ(out.rfind("CANCEL ", 0), 0u) << out;
    EXPECT_EQ(l_->current_call, current);
    EXPECT_EQ(l_->pending.count, 0);
    EXPECT_EQ(s->first_call, nullptr);

    // The current call: the line has none afterwards.
    ASSERT_EQ(phone_bye(&p_, current), 0);
    EXPECT_EQ(l_->current_call, nullptr);
}

TEST_F(PhoneCallTest, TheAckIsKeptAndSentOnceEachTime)
{
    alias *a = registered({"1001"}, 2);
    call *c = dialog_call(a);
    l_->current_call = c;
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(phone_ack(&p_, c), 0);
        // The ACK of a 2xx belongs to no transaction, so a plain pass sends it and the transaction
        // calls in sent are not needed.
        run_pass();
        std::string out = server_.receive();
        EXPECT_EQ(out.rfind("ACK sip:2002@", 0), 0u) << out;
        // A second read with a short wait finds nothing, so this ACK went out once although it is
        // now kept in rerecv.
        EXPECT_EQ(server_.receive(50), "<none>");
        // Each phone_ack adds an entry of its own, even for the same call.
        EXPECT_EQ(p_.rerecv.count, i);
    }
    auto *kept = klist_first(&p_.rerecv);
    EXPECT_EQ(kept->port, server_.port);
    EXPECT_EQ(kept->owner, &a_);
    // The fixture's clock stands still unless a test moves it, so the ten seconds can be compared
    // exactly.
    EXPECT_EQ(kept->expiry.tv_sec, fake_now.tv_sec + 10);
}

// The stack frees a transaction with its request: what kept it must not.
TEST_F(PhoneCallTest, AFreedTransactionIsForgottenByCallsAndAccounts)
{
    alias *a = registered({"1001"}, 2);
    osip_transaction_t *tr = phone_send_in_transaction(
        &p_, parse(request_text("INVITE", "1001", "Contact: <sip:1001@127.0.0.1>\r\n")), ICT);
    ASSERT_NE(tr, nullptr);
    sent();
    // The request belongs to the transaction. The invite_msg pointers set below are the same
    // object and not copies, so they are dead once the transaction is freed.
    ASSERT_NE(tr->orig_request, nullptr);
    // A second transaction that stays alive, to show that only pointers to the freed one are
    // cleared.
    osip_transaction_t *other = send("OPTIONS");

    call *current = dialog_call(a, "current");
    current->invite_tr = tr;
    current->invite_msg = tr->orig_request;
    l_->current_call = current;
    call *pending = dialog_call(a, "pending");
    pending->reinvite_tr = tr;
    pending->invite_tr = other;
    klist_push_back(&l_->pending, pending);
    call *second = dialog_call(a, "second");
    // This call is neither current nor pending and can only be reached through the session, so the
    // clean-up has to look there too.
    second->invite_msg = tr->orig_request;
    ct_session *s = ct_session_create(l_);
    s->second_call = second;
    klist_push_back(&l_->ct_sessions, s);
    a->inv_trans = tr;
    a->bye_trans = tr;

    // Put on the finished list by hand, since phone_trans_remove frees what it finds there.
    klist_push_back(&p_.finished, tr);
    phone_trans_remove(&p_);
    EXPECT_EQ(current->invite_tr, nullptr);
    EXPECT_EQ(current->invite_msg, nullptr);
    EXPECT_EQ(pending->reinvite_tr, nullptr);
    // The other transaction was not freed, so the same call loses reinvite_tr but keeps invite_tr.
    EXPECT_EQ(pending->invite_tr, other);
    EXPECT_EQ(second->invite_msg, nullptr);
    EXPECT_EQ(a->inv_trans, nullptr);
    EXPECT_EQ(a->bye_trans, nullptr);
    EXPECT_EQ(phone_search_call_by_inv_trans(&p_, tr), nullptr);
    EXPECT_EQ(phone_search_ct_session_by_transaction(&p_, tr), nullptr);
}

TEST_F(PhoneCallTest, TransferSessionLookUpsOverEveryLine)
{
    alias *a = registered({"1001"}, 2);
    // The session looked for is on this second line, so a search that stopped at the first line
    // would miss it.
    line *l2 = line_create(g_);
    klist_push_back(&g_->lines, l2);
    osip_transaction_t *tr = send("OPTIONS");
    call *first = dialog_call(a, "first", l2);
    call *target = dialog_call(a, "target", l2);
    target->invite_tr = tr;
    ct_session *on1 = ct_session_create(l_);
    // The first line has a session with a call of its own, which the searches must pass over
    // without taking it for a match.
    on1->first_call = dialog_call(a, "unrelated");
    klist_push_back(&l_->ct_sessions, on1);
    ct_session *on2 = ct_session_create(l2);
    on2->first_call = first;
    on2->second_call = target;
    klist_push_back(&l2->ct_sessions, on2);

    EXPECT_EQ(phone_search_ct_session_by_transaction(&p_, tr), on2);
    EXPECT_EQ(phone_search_ct_session_by_call(&p_, first), on2);
    EXPECT_EQ(phone_search_ct_session_by_call(&p_, target), on2);
    EXPECT_EQ(phone_search_ct_session_by_call(&p_, on1->first_call), on1);
    // An answer that belongs to the dialog of the call "target". The calls made by dialog_call
    // share the same two tags, so the Call-ID alone decides which session is found.
    osip_message_t *ok = parse("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKy\r\n"
                               "From: <sip:1001@home.example>;tag=loc\r\n"
                               "To: <sip:2002@example.net>;tag=rem\r\nCall-ID: target\r\n"
                               "CSeq: 3 INFO\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(phone_search_ct_session_by_dialog_uac(&p_, ok), on2);
    osip_free(ok->call_id->number);
    // The number is replaced through the stack's own allocator, because osip_message_free releases
    // it with the rest of the message.
    ok->call_id->number = osip_strdup("nobody");
    EXPECT_EQ(phone_search_ct_session_by_dialog_uac(&p_, ok), nullptr);
    osip_message_free(ok);
    EXPECT_EQ(phone_search_ct_session_by_transaction(&p_, nullptr), nullptr);
    EXPECT_EQ(phone_search_ct_session_by_call(&p_, nullptr), nullptr);
}

} // namespace
