// Requests in their own transactions, hand-over, the ends of transactions,
// and what leaves the SIP socket.
#include "trans_fixture.h"

#include "vorda/phone/call.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/nict.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/resend.h"

#include <cstring>

using SendTest = TransTest;

// phone_send_request only makes the transaction and queues SND_REQUEST in it. Nothing reaches the
// server until the stack runs the transaction and a pass of the loop follows, so the test checks
// the queued state first and the datagram after.
TEST_F(SendTest, RequestGoesOutInANewClientTransactionOwnedByTheApp)
{
    osip_transaction_t *tr = phone_send_request(&a_, parse(request_text("OPTIONS", "1001")));
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->ctx_type, NICT);
    EXPECT_EQ(osip_transaction_get_your_instance(tr), &a_);
    EXPECT_EQ(osip_list_size(&p_.osip->osip_nict_transactions), 1);
    auto *event = static_cast<osip_event_t *>(osip_fifo_tryget(tr->transactionff));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, SND_REQUEST);
    EXPECT_EQ(event->transactionid, tr->transactionid);
    // The tryget above took the event out of the queue. Without putting it back, the stack would
    // find nothing to send and the receive below would fail.
    osip_transaction_add_event(tr, event);
    // The stack sends it through the phone's send callback.
    vorda::sip::osip_timer_execute_nict(p_.osip);
    run_pass();
    // rfind with start 0 can only match at position 0, so this is a "starts with" check.
    EXPECT_EQ(server_.receive().rfind("OPTIONS sip:", 0), 0u);
}

TEST_F(SendTest, RequestThatOpensNoTransactionIsFreed)
{
    // No Via: the transaction cannot be set up; ASan sees the request freed.
    osip_message_t *m = parse("OPTIONS sip:1@127.0.0.1 SIP/2.0\r\n"
                              "From: <sip:1@h>;tag=1\r\nTo: <sip:1@h>\r\nCall-ID: x\r\n"
                              "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(phone_send_request(&a_, m), nullptr);
    // A failed set-up must not leave a half-made transaction in the stack's list, where a later
    // timer run would still find it.
    EXPECT_EQ(osip_list_size(&p_.osip->osip_nict_transactions), 0);
    EXPECT_EQ(phone_send_request(&a_, nullptr), nullptr);
}

// Five pointers to one transaction are spread over two accounts, and the call must clear them all.
// Each account(nullptr, ...) makes its own group, so looking through one group would not be
// enough.
TEST_F(SendTest, HandOverIsOnceAndClearsEveryPointerToTheTransaction)
{
    alias *first = account(nullptr, {"1001", "1002"});
    alias *other = account(nullptr, {"2001"});
    osip_transaction_t *tr = send("REGISTER");
    // This one sits in the same account as `tr` but in the other binding. It shows that pointers
    // are cleared by comparing them with the transaction, not by wiping the account.
    osip_transaction_t *kept = send("REGISTER");
    binding(first, 1)->reg_trans = tr;
    binding(first, 0)->reg_trans = kept;
    first->sub_trans = tr;
    other->bye_trans = tr;
    other->inv_trans = tr;
    binding(other)->reg_trans = tr;
    phone_hand_over(&a_, tr);
    // The second call must change nothing: the transaction is in the finished list once, and the
    // list's count stays 1.
    phone_hand_over(&a_, tr);
    EXPECT_EQ(handed_over(tr), 1);
    EXPECT_EQ(p_.finished.count, 1);
    EXPECT_EQ(binding(first, 1)->reg_trans, nullptr);
    EXPECT_EQ(binding(other)->reg_trans, nullptr);
    EXPECT_EQ(first->sub_trans, nullptr);
    EXPECT_EQ(other->bye_trans, nullptr);
    EXPECT_EQ(other->inv_trans, nullptr);
    EXPECT_EQ(binding(first, 0)->reg_trans, kept);
}

TEST_F(SendTest, KilledTransactionWithoutOwnerIsHandedOverToo)
{
    // With `owned` false the transaction carries no instance pointer, so the app cannot be reached
    // through it. The kill must still put it in the finished list.
    osip_transaction_t *tr = server_transaction(NIST, "OPTIONS", false);
    kill_transaction(OSIP_NIST_KILL_TRANSACTION, tr);
    EXPECT_EQ(handed_over(tr), 1);
}

TEST_F(SendTest, OtherEndsAreHandedOverOnce)
{
    alias *al = account(nullptr, {"1001"});
    osip_transaction_t *handled = send_register(binding(al));
    // Handing over first stands for an answer that was already dealt with. The kill that follows
    // must neither list the transaction again nor take the end for silence, so no register timer
    // may be armed.
    phone_hand_over(&a_, handled); // its answer did
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, handled);
    EXPECT_EQ(handed_over(handled), 1);
    EXPECT_EQ(armed_ms(contact_register_timer, binding(al)), -1);
    EXPECT_EQ(armed_ms(alias_register_timer, al), -1);

    osip_transaction_t *options = send("OPTIONS");
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, options);
    EXPECT_EQ(handed_over(options), 1);

    // An incoming INVITE ends through its own kill callback. It has to clear the account's
    // inv_trans as well, or the account would keep pointing at a finished transaction.
    osip_transaction_t *invite = server_transaction(IST, "INVITE", true);
    al->inv_trans = invite;
    kill_transaction(OSIP_IST_KILL_TRANSACTION, invite);
    EXPECT_EQ(handed_over(invite), 1);
    EXPECT_EQ(al->inv_trans, nullptr);
}

// An INVITE that nobody answered: the server is gone, so the group's
// registered account and the next one in state 0 register again at once. One
// that made a dialog only leaves its call.
TEST_F(SendTest, SilentInviteRegistersTheGroupAgain)
{
    alias *al = account(nullptr, {"1001"});
    auto *g = static_cast<group *>(al->parent);
    alias *next = account(g, {"1002"});
    alias *third = account(g, {"1003"});
    al->i_reg_state = 1;
    // This account is in state 0 too, yet its timer must stay at -1: the search stops at the first
    // account that fits, which is `next`.
    third->i_reg_state = 0;
    line *l = line_create(g);
    klist_push_back(&g->lines, l);
    call *c = call_create(l);
    l->current_call = c;
    // The fixture's send() runs only the non-INVITE client transactions, so an INVITE needs its
    // own helper that runs the INVITE client ones.
    auto send_invite = [this] {
        osip_transaction_t *tr =
            phone_send_in_transaction(&p_, parse(request_text("INVITE", "1001")), ICT);
        osip_ict_execute(p_.osip);
        return tr;
    };
    osip_transaction_t *invite = send_invite();
    c->invite_tr = invite;
    al->inv_trans = invite;
    kill_transaction(OSIP_ICT_KILL_TRANSACTION, invite);
    EXPECT_EQ(al->i_reg_state, 0);
    EXPECT_EQ(armed_ms(alias_register_timer, al), 0);
    EXPECT_EQ(armed_ms(alias_register_timer, next), 0);
    EXPECT_EQ(armed_ms(alias_register_timer, third), -1);
    EXPECT_EQ(al->inv_trans, nullptr);
    EXPECT_EQ(c->invite_tr, nullptr);
    EXPECT_EQ(handed_over(invite), 1);

    // The timers armed by the first half are taken down, otherwise the -1 check at the end would
    // find the old one.
    ktimer_reset(&a_.timers, alias_register_timer, al);
    ktimer_reset(&a_.timers, alias_register_timer, next);
    al->i_reg_state = 1;
    // The inner assignment sends a second INVITE, and answer() then builds a 200 with the To tag
    // "srv", from which the call's dialog is made. With a dialog in place, the same kill must
    // leave the account in state 1.
    osip_message_t *ok = answer(invite = send_invite(), 200);
    ASSERT_EQ(osip_dialog_init_as_uac(&c->dialog, ok), 0);
    c->invite_tr = invite;
    kill_transaction(OSIP_ICT_KILL_TRANSACTION, invite);
    EXPECT_EQ(al->i_reg_state, 1);
    EXPECT_EQ(armed_ms(alias_register_timer, al), -1);
    EXPECT_EQ(c->invite_tr, nullptr);
}

TEST_F(SendTest, SilentRegisterIsRetriedAfterTheRetryInterval)
{
    gi_register_retry_interval = 3;
    alias *al = account(nullptr, {"1001"});
    al->i_reg_state = 1;
    binding(al)->i_challenges = 2;
    osip_transaction_t *tr = send_register(binding(al));
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    // The interval is in seconds and the timer in milliseconds: 3 gives 3000. The retry is armed
    // on the account's timer, while the binding's own timer stays unarmed.
    EXPECT_EQ(armed_ms(alias_register_timer, al), 3000);
    EXPECT_EQ(armed_ms(contact_register_timer, binding(al)), -1);
    EXPECT_EQ(al->i_reg_state, 0);
    EXPECT_EQ(binding(al)->reg_trans, nullptr);
    // The challenge count goes from 2 back to 0, so the retry does not start with the challenges
    // of the failed attempt counted against it.
    EXPECT_EQ(binding(al)->i_challenges, 0);
    EXPECT_EQ(handed_over(tr), 1);

    // An unanswered challenge counts as silence.
    tr = send_register(binding(al));
    answer(tr, 401, "WWW-Authenticate: Digest nonce=\"n\"\r\n");
    // Taking down the first retry makes sure that the 3000 checked below was armed by this second
    // end.
    ktimer_reset(&a_.timers, alias_register_timer, al);
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    EXPECT_EQ(armed_ms(alias_register_timer, al), 3000);
}

TEST_F(SendTest, SilentUnregisterIsNotRetried)
{
    alias *al = account(nullptr, {"1001"});
    al->i_reg_state = 3;
    // A timer already due is set beforehand, so the -1 below shows that the end cancels it, not
    // merely that it arms no new one.
    ktimer_set(&a_.timers, 0, alias_register_timer, al);
    osip_transaction_t *tr = send_register(binding(al));
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    EXPECT_EQ(armed_ms(alias_register_timer, al), -1);
    EXPECT_EQ(armed_ms(contact_register_timer, binding(al)), -1);
    EXPECT_EQ(al->i_reg_state, 0);
    EXPECT_EQ(handed_over(tr), 1);
}

// Two accounts with the same number share one group: the first made is the primary, the second the
// backup. The retry interval of 1 s shows up as 1000 ms in the tests.
class FailoverTest : public SendTest {
  protected:
    alias *primary_ = nullptr;
    alias *backup_ = nullptr;
    void SetUp() override
    {
        SendTest::SetUp();
        gi_backup_svr = 1;
        gi_register_retry_interval = 1;
        primary_ = account(nullptr, {"1001"});
        // Passing the primary's group instead of nullptr is what pairs the two. account() numbers
        // by position in the group, so the primary gets i_id 1 and the backup 2.
        backup_ = account(static_cast<group *>(primary_->parent), {"1001"});
        primary_->i_cur_expires = primary_->i_expires;
    }
};

TEST_F(FailoverTest, SilentPrimaryStartsTheBackupAtOnce)
{
    // With 0 the backup starts as one that is not asking for a registration. The primary's silence
    // must restore its full i_expires and make its timer due at once.
    backup_->i_cur_expires = 0;
    osip_transaction_t *tr = send_register(binding(primary_));
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    EXPECT_EQ(armed_ms(alias_register_timer, primary_), 1000) << "the primary is tried again";
    EXPECT_EQ(armed_ms(alias_register_timer, backup_), 0);
    EXPECT_EQ(backup_->i_cur_expires, backup_->i_expires);

    // The backup silent too: no third account; both keep retrying.
    ktimer_reset(&a_.timers, alias_register_timer, backup_);
    // The backup's timer was just reset, so the 1000 below comes from its own silence and not from
    // the start at 0 ms.
    tr = send_register(binding(backup_));
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    EXPECT_EQ(armed_ms(alias_register_timer, backup_), 1000);
    EXPECT_EQ(armed_ms(alias_register_timer, primary_), 1000);
    EXPECT_EQ(backup_->i_reg_state, 0);
}

TEST_F(FailoverTest, RegisteredBackupIsLeftWhileItServes)
{
    // State 1 means registered here, the one difference from the test before: the primary's
    // silence must not disturb a backup in that state.
    backup_->i_reg_state = 1;
    osip_transaction_t *tr = send_register(binding(primary_));
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    EXPECT_EQ(armed_ms(alias_register_timer, backup_), -1);
    EXPECT_EQ(backup_->i_reg_state, 1);
}

TEST_F(FailoverTest, PrimaryOkUnregistersTheBackupButNotTheOtherWayRound)
{
    backup_->i_reg_state = 1;
    backup_->i_cur_expires = backup_->i_expires;
    // A refresh 90 s away is pending. The primary's 200 must pull it forward to 0 ms with
    // i_cur_expires 0 and state 3, so the next REGISTER removes the backup's registration.
    ktimer_set(&a_.timers, 90000, alias_register_timer, backup_);
    osip_transaction_t *tr = send_register(binding(primary_));
    nict_status_2xx_received(0, tr, answer(tr, 200, "Expires: 300\r\n"));
    EXPECT_EQ(primary_->i_reg_state, 1);
    EXPECT_EQ(backup_->i_reg_state, 3);
    EXPECT_EQ(backup_->i_cur_expires, 0);
    EXPECT_EQ(armed_ms(alias_register_timer, backup_), 0) << "its refresh became the removal";

    // Now the roles are swapped: the backup gets the 200 while the primary has a retry due in 1000
    // ms. That retry must survive, or the phone would never return to its primary.
    primary_->i_reg_state = 0;
    ktimer_set(&a_.timers, 1000, alias_register_timer, primary_);
    backup_->i_reg_state = 0;
    tr = send_register(binding(backup_));
    nict_status_2xx_received(0, tr, answer(tr, 200, "Expires: 300\r\n"));
    EXPECT_EQ(backup_->i_reg_state, 1);
    EXPECT_EQ(primary_->i_reg_state, 0);
    EXPECT_EQ(armed_ms(alias_register_timer, primary_), 1000);
}

class SubscribeEndTest : public SendTest {
  protected:
    alias *al_ = nullptr;
    void SetUp() override
    {
        SendTest::SetUp();
        p_.mwi = 1;
        al_ = account(nullptr, {"1001"});
    }
    // One SUBSCRIBE that ends on `code` (0: no answer); the wait it arms.
    long ends_on(int code)
    {
        osip_transaction_t *tr = send("SUBSCRIBE");
        al_->sub_trans = tr;
        if (code)
            answer(tr, code);
        // The timer is not reset between calls, so each end has to replace the wait of the one
        // before; a leftover shorter wait would be returned below.
        kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
        EXPECT_EQ(handed_over(tr), 1);
        EXPECT_EQ(al_->sub_trans, nullptr);
        return armed_ms(alias_subscriber_timer, al_);
    }
};

TEST_F(SubscribeEndTest, FailuresBackOffTenSecondsAtATimeThenFiveMinutes)
{
    // Odd rounds get no answer and even rounds a 500, and both count alike: round 1 waits 10000
    // ms, round 2 20000 and round 29 290000.
    for (int n = 1; n <= 29; ++n)
        ASSERT_EQ(ends_on(n % 2 ? 0 : 500), n * 10000L) << n;
    // From the 30th failure the wait is 300000 ms and the counter stops at 30, so neither grows
    // any further.
    for (int n = 30; n <= 33; ++n) {
        ASSERT_EQ(ends_on(0), 300000) << n;
        EXPECT_EQ(al_->i_sub_failures, 30);
    }
    // A 200 with 600 s gives 300000 ms, the same figure as the longest failure wait. The counter
    // at 0 and the next failure's 10000 are what prove the reset.
    al_->i_sub_expires = 600;
    EXPECT_EQ(ends_on(200), 300000);
    EXPECT_EQ(al_->i_sub_failures, 0);
    EXPECT_EQ(ends_on(0), 10000);
}

TEST_F(SubscribeEndTest, ForbiddenOrNotAllowedStopsSubscribing)
{
    for (int code : {403, 405}) {
        // One failure first leaves a count of 1 and an armed timer, so the checks below show that
        // the refusal clears both.
        ends_on(0);
        EXPECT_EQ(ends_on(code), -1) << code;
        EXPECT_EQ(al_->i_sub_failures, 0);
    }
}

TEST_F(SubscribeEndTest, WithoutMessageWaitingNothingIsRearmed)
{
    p_.mwi = 0;
    EXPECT_EQ(ends_on(0), -1);
    EXPECT_EQ(al_->i_sub_failures, 0);
}

// What send_msg queued, as the server socket got it.
class SendMsgTest : public SendTest {
  protected:
    osip_transaction_t *invite_ = nullptr;

    void SetUp() override
    {
        SendTest::SetUp();
        invite_ = server_transaction(IST, "INVITE", true);
    }
    // answer() leaves its message with the transaction, which frees it at the next answer. The
    // clone belongs to the test and can be freed on its own.
    osip_message_t *response(int code)
    {
        osip_message_t *m = nullptr;
        osip_message_clone(answer(invite_, code), &m);
        return m;
    }
    // The message is freed right after sending, so whatever send_msg keeps for a re-send must not
    // depend on the caller's copy.
    int send_answer(osip_message_t *m)
    {
        int rc = send_msg(invite_, m, const_cast<char *>("127.0.0.1"), server_.port, p_.sock);
        osip_message_free(m);
        return rc;
    }
    // Check that p_.resend.count is not 0 before reading fields through this.
    resend_msg *kept() { return klist_first(&p_.resend); }
};

TEST_F(SendMsgTest, RequestLeavesForItsNextHop)
{
    osip_transaction_t *tr = send("OPTIONS");
    char *text = nullptr;
    int length = cal_message_len(tr->orig_request, &text);
    ASSERT_GT(length, 0);
    // The stack's host is replaced by the Request-URI's.
    ASSERT_EQ(send_msg(tr, tr->orig_request, const_cast<char *>("192.0.2.1"), 9, p_.sock), 0);
    run_pass();
    EXPECT_EQ(server_.receive(), std::string(text, length));
    osip_free(text);
    EXPECT_EQ(p_.resend.count, 0);
}

TEST_F(SendMsgTest, AnswersWithoutOwnerOrDestinationAreRefused)
{
    osip_transaction_t *bare = server_transaction(NIST, "OPTIONS", false);
    osip_message_t *m = response(200);
    EXPECT_EQ(send_msg(bare, m, const_cast<char *>("127.0.0.1"), server_.port, p_.sock), -1);
    EXPECT_EQ(send_msg(invite_, m, nullptr, server_.port, p_.sock), -1);
    // A refused message stays with the caller: it went through two failed calls and is still freed
    // here, once.
    osip_message_free(m);
    run_pass();
    EXPECT_EQ(server_.receive(50), "<none>");
}

TEST_F(SendMsgTest, RingingIsKeptUntilAFinalFailure)
{
    unanswer_exp = 180000;
    ASSERT_EQ(send_answer(response(180)), 0);
    run_pass();
    EXPECT_NE(server_.receive().find("SIP/2.0 180"), std::string::npos);
    ASSERT_EQ(p_.resend.count, 1);
    EXPECT_EQ(kept()->message->status_code, 180);
    // unanswer_exp is in milliseconds: 180000 is 180 s, and the kept answer expires 10 s before
    // that, at 170 s.
    EXPECT_EQ(kept()->expiry.tv_sec, fake_now.tv_sec + 170);
    EXPECT_EQ(kept()->port, server_.port);
    EXPECT_EQ(armed_ms(transport_resend, kept()), 60000);

    ASSERT_EQ(send_answer(response(183)), 0);
    EXPECT_EQ(p_.resend.count, 1) << "other provisional answers are not kept";
    ASSERT_EQ(send_answer(response(486)), 0);
    EXPECT_EQ(p_.resend.count, 0);
    // The timer's argument is the kept entry, so a timer left behind would fire on an entry that
    // is gone.
    EXPECT_EQ(a_.timers.items.count, 0) << "no re-send timer outlives it";
}

TEST_F(SendMsgTest, OkIsKeptForTenSecondsEveryHalfSecond)
{
    ASSERT_EQ(send_answer(response(200)), 0);
    ASSERT_EQ(p_.resend.count, 1);
    EXPECT_EQ(kept()->expiry.tv_sec, fake_now.tv_sec + 10);
    EXPECT_EQ(armed_ms(transport_resend, kept()), 500);
    EXPECT_EQ(kept()->owner, &a_);
}

TEST_F(SendMsgTest, TelephoneEventLengthIsTheHeadPlusFourBodyBytes)
{
    const std::string head = "INFO sip:200@127.0.0.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK9\r\n"
                             "From: <sip:100@h>;tag=1\r\n"
                             "To: <sip:200@h>;tag=2\r\n"
                             "Call-ID: i1\r\n"
                             "CSeq: 4 INFO\r\n"
                             "Content-Type: audio/telephone-event\r\n"
                             "Content-Length: 4\r\n\r\n";
    // With a NUL in the third byte, as the phone sends it, and without any.
    const char bodies[][4] = {{0x05, 0x07, 0x00, static_cast<char>(0xA0)},
                              {0x00, 0x07, 0x00, static_cast<char>(0xA0)},
                              {0x05, 0x07, 0x01, static_cast<char>(0xA0)}};
    // The body may hold a NUL, even as its first byte, so lengths are passed along everywhere; a
    // plain C string would end too early.
    for (const auto &body : bodies) {
        osip_message_t *m = parse(head);
        ASSERT_EQ(vorda::sip::osip_message_set_body2(m, body, 4), 0);
        char *text = nullptr;
        int length = cal_message_len(m, &text);
        ASSERT_NE(text, nullptr);
        std::string printed(text, length);
        EXPECT_EQ(printed.substr(printed.size() - 4), std::string(body, 4));
        EXPECT_NE(printed.find("Content-Length:     4\r\n\r\n"), std::string::npos);
        // find gives the offset of the blank line; 4 more bytes are its two line ends and the last
        // 4 the body. A blank line at offset 250 would make the length 258.
        EXPECT_EQ(static_cast<std::size_t>(length), printed.find("\r\n\r\n") + 4 + 4);
        osip_free(text);
        osip_message_free(m);
    }
    // A telephone-event type without its 4 bytes cannot be sent.
    osip_message_t *m =
        parse(head.substr(0, head.find("Content-Length")) + "Content-Length: 0\r\n\r\n");
    char *text = nullptr;
    EXPECT_EQ(cal_message_len(m, &text), -1);
    // On failure no text is handed out, so there is nothing to free.
    EXPECT_EQ(text, nullptr);
    osip_message_free(m);
}
