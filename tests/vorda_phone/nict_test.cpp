// Answers to the phone's REGISTER, SUBSCRIBE and BYE: states, credentials kept,
// and when the next request is due.
#include "tests/vorda_phone/challenges.h"
#include "trans_fixture.h"

#include "vorda/phone/nict.h"
#include "vorda/sip/sources.h"

#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// Times the code under test asked to set the clock to, in call order. It is shared by the whole
// file, so it is cleared in SetUp and again before each check that counts its entries.
std::vector<time_t> clock_set;
// Stands in for the real clock setter, so a Date header in a test never moves the machine's time.
// It returns 0 on each call.
int record_clock(time_t t)
{
    clock_set.push_back(t);
    return 0;
}

} // namespace

// Gives each test one account with one binding, 1001. A test sends a request, hands an answer
// straight to the nict_status_* handler for its class, then reads the account fields, the armed
// timers and how often the transaction was handed over. Some then play the transaction's end with
// kill_transaction, because part of the failure handling happens only there.
class NictTest : public TransTest {
  protected:
    alias *al_ = nullptr;
    contact *c_ = nullptr;

    void SetUp() override
    {
        TransTest::SetUp();
        al_ = account(nullptr, {"1001"});
        c_ = binding(al_);
        // Both fields start at the default of 300 s: i_expires holds what is configured,
        // i_cur_expires what the current REGISTER asks for. A test that sets only the second to 0
        // turns the request into an unregister.
        al_->i_expires = al_->i_cur_expires = ALIAS_DEFAULT_EXPIRES;
        clock_set.clear();
        // The hook is a process-wide pointer. Left in place after the test, it would go on
        // recording for other fixtures, hence the reset in TearDown.
        vorda::sip::sip_set_wall_clock = record_clock;
    }
    void TearDown() override
    {
        vorda::sip::sip_sources_reset();
        TransTest::TearDown();
    }

    // Runs one whole REGISTER round on c_ and returns the answered transaction, so the caller can
    // check its hand-over. Whether the 200 counts as a registration or an unregistration depends
    // on the account's state beforehand.
    osip_transaction_t *registered_with(const std::string &headers)
    {
        osip_transaction_t *tr = send_register(c_);
        nict_status_2xx_received(0, tr, answer(tr, 200, headers));
        return tr;
    }
};

struct refresh_case {
    // Raw header lines put into the 200, each ending in CRLF; empty for an answer that names no
    // expiry.
    const char *headers;
    int configured;
    // Lowest grant the account accepts: with 120 here, a granted 60 is passed over and the
    // configured 300 stays.
    int min_expires;
    // With 1, the configured expiry is also a ceiling: 3600 granted on 600 gives 600, while 200
    // granted stays 200.
    int exp_mode;
    int want_expires;
    // Normally half the expiry in milliseconds, so 3600 s gives 1800000. Half of 5000000 s would
    // be 2500000000 ms, above INT_MAX, so the cap applies. With exp_mode 1, an expiry of 600 waits
    // 180 s instead of its half, 300 s, while 200 still waits 100 s.
    long want_wait_ms;
};

TEST_F(NictTest, Register200RefreshesAtTheGrantedExpiry)
{
    const refresh_case cases[] = {
        {"Expires: 3600\r\n", 300, 0, 0, 3600, 1800000},
        {"Contact: <sip:1001@127.0.0.1>;expires=120\r\n", 300, 0, 0, 120, 60000},
        // Read in 64 bits; the wait is capped instead of wrapping to "now".
        {"Expires: 9999999999\r\n", 300, 0, 0, INT_MAX, INT_MAX},
        {"Expires: 5000000\r\n", 300, 0, 0, 5000000, INT_MAX},
        // A 0 granted keeps what is configured: no REGISTER loop.
        {"Expires: 0\r\n", 300, 0, 0, 300, 150000},
        {"Expires: 60\r\n", 300, 120, 0, 300, 150000},
        {"", 300, 0, 0, 300, 150000},
        {"Expires: 3600\r\n", 600, 0, 1, 600, 180000},
        {"Expires: 200\r\n", 600, 0, 1, 200, 100000},
    };
    p_.contact_addr = "127.0.0.1";
    for (const auto &k : cases) {
        SCOPED_TRACE(k.headers);
        // The rows share one account, and the handler writes the granted expiry back into it.
        // Without this reset a row would start from the previous row's result.
        al_->i_expires = al_->i_cur_expires = k.configured;
        al_->i_min_expires = k.min_expires;
        al_->i_reg_state = 0;
        gi_exp_mode = k.exp_mode;
        // This flag and the challenge count start nonzero, so the zeros expected below prove that
        // the 200 cleared them.
        gi_reg_send_star = 1;
        c_->i_challenges = 2;
        osip_transaction_t *tr = registered_with(k.headers);
        EXPECT_EQ(al_->i_reg_state, 1);
        EXPECT_EQ(al_->i_expires, k.want_expires);
        EXPECT_EQ(al_->i_cur_expires, k.want_expires);
        EXPECT_EQ(armed_ms(alias_register_timer, al_), k.want_wait_ms);
        EXPECT_EQ(handed_over(tr), 1);
        EXPECT_EQ(c_->reg_trans, nullptr);
        EXPECT_EQ(c_->i_challenges, 0);
        EXPECT_EQ(gi_reg_send_star, 0);
        // Drops the refresh just checked, so the next row cannot pass on a timer left from this
        // one.
        ktimer_reset(&a_.timers, alias_register_timer, al_);
    }
}

// The answer's From user matches neither 1001 nor 1002, so the binding has to be found through the
// transaction kept in its reg_trans. Both bindings start at 3 challenges, which shows which of
// them was reset.
TEST_F(NictTest, Register200WithUnknownFromUserUsesTheMatchedBinding)
{
    contact *second = contact_create(al_);
    second->s_dial_digits = "1002";
    klist_push_back(&al_->contacts, second);
    second->i_challenges = 3;
    c_->i_challenges = 3;
    osip_transaction_t *tr = send_register(second);
    nict_status_2xx_received(0, tr, answer(tr, 200, "Expires: 300\r\n", "someone-else"));
    EXPECT_EQ(al_->i_reg_state, 1);
    EXPECT_EQ(second->i_challenges, 0);
    EXPECT_EQ(c_->i_challenges, 3) << "another binding is left alone";
    EXPECT_EQ(second->reg_trans, nullptr);
}

// Three answers that must be passed over: a REGISTER belonging to no binding, a 202 instead of a
// 200, and an OPTIONS. Each offers 60 s, so taking any of them would show as an expiry other than
// 300. An armed_ms of -1 means that no timer is set.
TEST_F(NictTest, AnswersOfNoAccountOrOtherCodesChangeNothing)
{
    osip_transaction_t *stray = send("REGISTER");
    nict_status_2xx_received(0, stray, answer(stray, 200, "Expires: 60\r\n"));
    osip_transaction_t *accepted = send_register(c_);
    nict_status_2xx_received(0, accepted, answer(accepted, 202, "Expires: 60\r\n"));
    osip_transaction_t *options = send("OPTIONS");
    c_->reg_trans = options; // the CSeq method decides, not the pointer
    nict_status_2xx_received(0, options, answer(options, 200, "Expires: 60\r\n"));
    for (osip_transaction_t *tr : {stray, accepted, options})
        EXPECT_EQ(handed_over(tr), 0);
    EXPECT_EQ(al_->i_reg_state, 0);
    EXPECT_EQ(al_->i_expires, 300);
    EXPECT_EQ(armed_ms(alias_register_timer, al_), -1);
}

TEST_F(NictTest, Unregister200EndsRegistrationWithoutRefresh)
{
    al_->i_reg_state = 3;
    // A current expiry of 0 marks the REGISTER as an unregister. The same 200 with "Expires: 0"
    // and a nonzero value here would be taken as a registration and refreshed.
    al_->i_cur_expires = 0;
    // Armed beforehand, so the -1 below shows that the 200 cancels a pending refresh and does not
    // merely skip setting one.
    ktimer_set(&a_.timers, 1000, alias_register_timer, al_);
    c_->i_challenges = 1;
    osip_transaction_t *tr = registered_with("Expires: 0\r\n");
    EXPECT_EQ(al_->i_reg_state, 0);
    EXPECT_EQ(armed_ms(alias_register_timer, al_), -1);
    EXPECT_EQ(c_->reg_trans, nullptr);
    EXPECT_EQ(c_->i_challenges, 0);
    // Its end hands it over, once.
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    EXPECT_EQ(handed_over(tr), 1);
    EXPECT_EQ(armed_ms(contact_register_timer, c_), -1);
}

// The wait depends on the binding's i_challenges after counting the new one: the 1st challenge
// retries at once, the 2nd to 5th after 4 s, and from the 6th on the retry interval applies, here
// 7 s. The retry sits on the contact's timer, not the account's, and the transaction is handed
// over at once instead of at its end.
TEST_F(NictTest, ChallengesRetryAtOnceThenEveryFourSecondsThenTheRetryInterval)
{
    gi_register_retry_interval = 7;
    const long want[] = {0, 4000, 4000, 4000, 4000, 7000, 7000};
    for (long wait : want) {
        osip_transaction_t *tr = send_register(c_);
        nict_status_4xx_received(
            0, tr,
            answer(tr, 401,
                   "WWW-Authenticate: Digest realm=\"home\", nonce=\"n1\", qop=\"auth\"\r\n"));
        EXPECT_EQ(armed_ms(contact_register_timer, c_), wait);
        EXPECT_EQ(handed_over(tr), 1);
        EXPECT_EQ(c_->reg_trans, nullptr);
        ASSERT_NE(c_->www_auth, nullptr);
        // The stored nonce keeps its quotes, as libosip leaves them in the parsed header.
        EXPECT_STREQ(c_->www_auth->nonce, "\"n1\"");
        ASSERT_NE(c_->saved_from, nullptr);
        EXPECT_EQ(c_->proxy_auth, nullptr);
        ktimer_reset(&a_.timers, contact_register_timer, c_);
    }
    EXPECT_EQ(c_->i_challenges, 7);
    // A 200 starts the ladder again.
    registered_with("");
    osip_transaction_t *tr = send_register(c_);
    nict_status_4xx_received(0, tr, answer(tr, 407, "Proxy-Authenticate: Digest nonce=\"p\"\r\n"));
    EXPECT_EQ(armed_ms(contact_register_timer, c_), 0);
    EXPECT_EQ(c_->www_auth, nullptr) << "the old challenge is dropped";
    ASSERT_NE(c_->proxy_auth, nullptr);
    EXPECT_STREQ(c_->proxy_auth->nonce, "\"p\"");
}

// The stored realm becomes a pair of quotes, not a null pointer, so later code can use it as a
// quoted string like one that was sent.
TEST_F(NictTest, ChallengeWithoutRealmGetsAnEmptyOne)
{
    osip_transaction_t *tr = send_register(c_);
    nict_status_4xx_received(0, tr, answer(tr, 401, "WWW-Authenticate: Digest nonce=\"n\"\r\n"));
    ASSERT_NE(c_->www_auth, nullptr);
    EXPECT_STREQ(c_->www_auth->realm, "\"\"");
}

// With gi_login_logout set and no login on the binding, no retry is armed and the challenge is not
// stored. The account's own timer is set to 120 s instead, which leaves time for a login to be
// entered.
TEST_F(NictTest, ChallengeToABindingWithoutLoginAsksTheUser)
{
    gi_login_logout = 1;
    c_->s_login.clear();
    osip_transaction_t *tr = send_register(c_);
    nict_status_4xx_received(0, tr, answer(tr, 401, "WWW-Authenticate: Digest nonce=\"n\"\r\n"));
    EXPECT_EQ(armed_ms(alias_register_timer, al_), 120000);
    EXPECT_EQ(armed_ms(contact_register_timer, c_), -1);
    EXPECT_EQ(c_->www_auth, nullptr);
    EXPECT_EQ(handed_over(tr), 1);
}

struct too_brief_case {
    const char *headers;
    int want_expires;
    bool at_once;
};

// A 423 is acted on only if it names more than the 300 s asked, since repeating the same or a
// shorter expiry would be refused again. Min-Expires is used first, and Expires serves when it is
// absent. For 1800, all three expiry fields become 1800 and the account's timer fires at once.
TEST_F(NictTest, IntervalTooBriefReregistersOnlyAboveTheExpiryAsked)
{
    const too_brief_case cases[] = {
        {"Min-Expires: 1800\r\n", 1800, true},
        {"Expires: 600\r\n", 600, true},
        {"Min-Expires: 1800\r\nExpires: 60\r\n", 1800, true},
        // Not above the 300 asked: a plain failure, retried 5 s after the end.
        {"Min-Expires: 300\r\n", 300, false},
        {"Min-Expires: 100\r\n", 300, false},
        {"Min-Expires: soon\r\n", 300, false},
        {"", 300, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.headers);
        al_->i_expires = al_->i_cur_expires = 300;
        // An accepted minimum stays on the account, so it is cleared here; otherwise the 1800 of
        // an earlier row would show up in the rows that expect 0.
        al_->i_min_expires = 0;
        osip_transaction_t *tr = send_register(c_);
        nict_status_4xx_received(0, tr, answer(tr, 423, k.headers));
        EXPECT_EQ(al_->i_expires, k.want_expires);
        EXPECT_EQ(al_->i_cur_expires, k.want_expires);
        EXPECT_EQ(al_->i_min_expires, k.at_once ? k.want_expires : 0);
        EXPECT_EQ(armed_ms(alias_register_timer, al_), k.at_once ? 0 : -1);
        EXPECT_EQ(handed_over(tr), k.at_once ? 1 : 0);
        // The end must add nothing to a 423 already acted on: still one hand-over and no 5 s
        // retry. For the other rows, this is where both happen.
        kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
        EXPECT_EQ(armed_ms(contact_register_timer, c_), k.at_once ? -1 : 5000);
        EXPECT_EQ(handed_over(tr), 1);
        ktimer_reset(&a_.timers, alias_register_timer, al_);
        ktimer_reset(&a_.timers, contact_register_timer, c_);
    }
}

TEST_F(NictTest, ConflictIsIgnoredOnlyWhenAskedTo)
{
    // The ignored pass has to run first. Only the account's timer is reset in the loop, and the
    // pass with 0 ends with the contact's timer armed at 5000, which would break the -1 expected
    // of the other.
    for (int ignore : {1, 0}) {
        SCOPED_TRACE(ignore);
        gi_ignore_reg_409 = ignore;
        osip_transaction_t *tr = send_register(c_);
        nict_status_4xx_received(0, tr, answer(tr, 409));
        // An ignored 409 counts as success without a stated expiry: the refresh comes at half of
        // the 300 s, 150000 ms.
        EXPECT_EQ(armed_ms(alias_register_timer, al_), ignore ? 150000 : -1);
        kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
        EXPECT_EQ(armed_ms(contact_register_timer, c_), ignore ? -1 : 5000);
        EXPECT_EQ(handed_over(tr), 1);
        ktimer_reset(&a_.timers, alias_register_timer, al_);
    }
}

// The answer alone changes nothing that is checked here: the transaction stays in reg_trans until
// its end, which then clears it, drops the registration state and arms the retry. 5xx and 6xx
// codes arrive through a different handler from 4xx but must end the same way.
TEST_F(NictTest, OtherFailuresAreRetriedFiveSecondsAfterTheEnd)
{
    for (int code : {403, 404, 480, 500, 503, 603}) {
        SCOPED_TRACE(code);
        al_->i_reg_state = 1;
        osip_transaction_t *tr = send_register(c_);
        osip_message_t *m = answer(tr, code);
        if (code < 500)
            nict_status_4xx_received(0, tr, m);
        else
            nict_status_err_received(0, tr, m);
        EXPECT_EQ(handed_over(tr), 0);
        EXPECT_EQ(c_->reg_trans, tr);
        kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
        EXPECT_EQ(armed_ms(contact_register_timer, c_), 5000);
        EXPECT_EQ(armed_ms(alias_register_timer, al_), -1);
        EXPECT_EQ(al_->i_reg_state, 0);
        EXPECT_EQ(c_->reg_trans, nullptr);
        EXPECT_EQ(handed_over(tr), 1);
        ktimer_reset(&a_.timers, contact_register_timer, c_);
    }
}

struct date_case {
    const char *date;
    bool set;
    time_t want;
};

// A date that lacks its time, seconds or zone must not set the clock at all, not even to a partial
// value. The wanted times are seconds since 1970 in UTC, so a conversion in local time would miss
// them.
TEST_F(NictTest, UpdateSystimeSetsTheClockOnlyFromAWholeDate)
{
    gi_update_system_time = 1;
    const date_case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Thu, 01 Jan 2026 00:00:00 GMT", true, 1767225600},
        {"Sun, 06 Nov 1994", false, 0},
        {"yesterday", false, 0},
        {"Sun, 06 Nov 1994 08:49", false, 0},
        {"", false, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.date);
        clock_set.clear();
        registered_with(std::string("Date: ") + k.date + "\r\n");
        // An assertion, not an expectation, because clock_set[0] is read next. The exact size also
        // catches a clock set twice.
        ASSERT_EQ(clock_set.size(), k.set ? 1u : 0u);
        if (k.set) {
            EXPECT_EQ(clock_set[0], k.want);
        }
        EXPECT_EQ(al_->i_reg_state, 1) << "the registration holds either way";
    }
    // Handling a date leaves TZ changed in the environment of the whole process, not just for the
    // conversion.
    EXPECT_STREQ(getenv("TZ"), "GMT+0");
    gi_update_system_time = 0;
    clock_set.clear();
    registered_with("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_TRUE(clock_set.empty());
}

struct expires_case {
    const char *contact_addr;
    const char *headers;
    int exp_mode;
    const char *method;
    // -1 means that no usable expiry was found, as for "Expires: -5". The type is 64 bits wide, so
    // 4294967296 comes back whole instead of wrapping to 0.
    long long want;
};

TEST_F(NictTest, ExpiresComesFromTheHeaderOrTheContactOnThePhonesPort)
{
    const expires_case cases[] = {
        {"10.0.0.1", "Expires: 120\r\n", 0, "REGISTER", 120},
        {"10.0.0.1", "Expires: 4294967296\r\n", 0, "REGISTER", 4294967296LL},
        {"10.0.0.1", "Expires: -5\r\n", 0, "REGISTER", -1},
        {"10.0.0.1:5062",
         "Contact: <sip:1001@10.0.0.1>;expires=60, <sip:1001@10.0.0.1:5062>;expires=90\r\n", 0,
         "REGISTER", 90},
        {"10.0.0.1", "Contact: <sip:1001@10.0.0.9:5062>;expires=60\r\n", 0, "REGISTER", -1},
        {"10.0.0.1", "Contact: <sip:1001@10.0.0.9>;expires=60\r\n", 0, "REGISTER", 60},
        {"10.0.0.1", "Contact: <sip:1001@10.0.0.9>\r\n", 0, "REGISTER", -1},
        {"10.0.0.1", "", 0, "REGISTER", -1},
        {"10.0.0.1", "Expires: 3600\r\n", 1, "REGISTER", 600},
        {"10.0.0.1", "Expires: 3600\r\n", 1, "SUBSCRIBE", 3600},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.headers);
        p_.contact_addr = k.contact_addr;
        gi_exp_mode = k.exp_mode;
        osip_transaction_t *tr = send(k.method);
        // The 600 is the configured expiry. With exp_mode 1 it caps a REGISTER's 3600 to 600, but
        // leaves a SUBSCRIBE's 3600 alone.
        EXPECT_EQ(get_expires_in_response(&p_, answer(tr, 200, k.headers), 600), k.want);
    }
}

TEST_F(NictTest, BindingIsFoundByTheFromUser)
{
    osip_message_t *m = parse(request_text("MESSAGE", "1001"));
    EXPECT_STREQ(get_username_from_msg(m), "1001");
    EXPECT_EQ(get_contact_from_msg(m, al_), c_);
    osip_message_free(m);
    m = parse(request_text("MESSAGE", "100"));
    EXPECT_EQ(get_contact_from_msg(m, al_), nullptr) << "exact, not a prefix";
    osip_message_free(m);
    EXPECT_EQ(get_username_from_msg(nullptr), nullptr);
}

// Starts from a registered account with message waiting on. The failure count of 4 is there to
// show which answers reset it and which leave it.
class SubscribeAnswerTest : public NictTest {
  protected:
    void SetUp() override
    {
        NictTest::SetUp();
        p_.mwi = 1;
        al_->i_reg_state = 1;
        al_->i_sub_failures = 4;
    }
    // Storing the transaction in sub_trans makes it the account's own SUBSCRIBE; a successful
    // answer clears that pointer again.
    osip_transaction_t *subscribe()
    {
        osip_transaction_t *tr = send("SUBSCRIBE");
        al_->sub_trans = tr;
        return tr;
    }
};

TEST_F(SubscribeAnswerTest, OkTakesTheTagAndResubscribesAtHalfTheExpiry)
{
    osip_transaction_t *tr = subscribe();
    nict_status_2xx_received(0, tr, answer(tr, 200, "Expires: 3600\r\n"));
    EXPECT_EQ(al_->s_sub_remote_tag, "srv");
    EXPECT_EQ(al_->i_sub_expires, 3600);
    EXPECT_EQ(al_->i_sub_failures, 0);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, al_), 1800000);
    EXPECT_EQ(handed_over(tr), 1);
    EXPECT_EQ(al_->sub_trans, nullptr);

    // A 0 granted keeps the last expiry instead of subscribing in a loop.
    tr = subscribe();
    nict_status_2xx_received(0, tr, answer(tr, 200, "Expires: 0\r\n"));
    EXPECT_EQ(al_->i_sub_expires, 3600);
}

// The remote tag is taken from a failure too, but the failure count, the timer and the hand-over
// are left untouched by the answer.
TEST_F(SubscribeAnswerTest, FailureTakesOnlyTheTag)
{
    osip_transaction_t *tr = subscribe();
    nict_status_4xx_received(0, tr, answer(tr, 489));
    EXPECT_EQ(al_->s_sub_remote_tag, "srv");
    EXPECT_EQ(al_->i_sub_failures, 4);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, al_), -1);
    EXPECT_EQ(handed_over(tr), 0);
}

TEST_F(SubscribeAnswerTest, WithoutMessageWaitingNothingIsTaken)
{
    p_.mwi = 0;
    osip_transaction_t *tr = subscribe();
    nict_status_2xx_received(0, tr, answer(tr, 200, "Expires: 60\r\n"));
    EXPECT_TRUE(al_->s_sub_remote_tag.empty());
    EXPECT_EQ(handed_over(tr), 0);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, al_), -1);
}

class ByeAnswerTest : public NictTest {
  protected:
    void SetUp() override
    {
        NictTest::SetUp();
        p_.contact_addr = "127.0.0.1";
        // Digest credentials are computed from a password, so the re-sent BYE needs one.
        c_->s_password = "secret";
    }
    // The account's BYE, under way.
    osip_transaction_t *bye()
    {
        osip_transaction_t *tr = send("BYE");
        al_->bye_trans = tr;
        return tr;
    }
};

// The order matters: the three answers that must leave bye_trans alone come before the 200 that
// clears it. The other BYE gets a 200 as well, so only the transaction's identity can tell the two
// apart.
TEST_F(ByeAnswerTest, OkClearsTheAccountsByeAndOtherAnswersLeaveIt)
{
    osip_transaction_t *tr = bye();
    nict_status_4xx_received(0, tr, answer(tr, 403));
    nict_status_err_received(0, tr, answer(tr, 500));
    EXPECT_EQ(al_->bye_trans, tr);
    osip_transaction_t *other = send("BYE");
    nict_status_2xx_received(0, other, answer(other, 200));
    EXPECT_EQ(al_->bye_trans, tr) << "not the account's BYE";
    nict_status_2xx_received(0, tr, answer(tr, 200));
    EXPECT_EQ(al_->bye_trans, nullptr);
}

// Each challenge up to the fifth puts a new transaction into bye_trans, in the same call with the
// next CSeq: if the first BYE has CSeq n, the fifth re-send has n+5. Every entry in the table
// starts with a fresh BYE and gets its own five.
TEST_F(ByeAnswerTest, ChallengesAreAnsweredFiveTimesPerCall)
{
    for (const auto &k : CHALLENGES) {
        SCOPED_TRACE(k.code);
        osip_transaction_t *first = bye();
        // first stays the reference for Call-ID and CSeq through all the rounds, so its request
        // must remain readable after it has been answered.
        osip_transaction_t *tr = first;
        for (int i = 1; i <= 5; ++i) {
            nict_status_4xx_received(0, tr, answer(tr, k.code, k.challenge));
            osip_transaction_t *again = al_->bye_trans;
            ASSERT_NE(again, nullptr) << "re-send " << i;
            ASSERT_NE(again, tr);
            vorda::sip::osip_timer_execute_nict(p_.osip);
            osip_message_t *m = again->orig_request;
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(m->call_id->number, first->orig_request->call_id->number);
            EXPECT_EQ(osip_atoi(m->cseq->number), osip_atoi(first->orig_request->cseq->number) + i);
            // A 401 is answered in Authorization, a 407 in Proxy-Authorization. osip_list_eol at
            // position 0 is true only for an empty list, so the check below asks for at least one
            // credential.
            osip_list_t *credentials =
                k.code == 401 ? &m->authorizations : &m->proxy_authorizations;
            EXPECT_FALSE(osip_list_eol(credentials, 0)) << k.credentials;
            tr = again;
        }
        nict_status_4xx_received(0, tr, answer(tr, k.code, k.challenge));
        EXPECT_EQ(al_->bye_trans, nullptr) << "the sixth challenge is not answered";
        vorda::sip::osip_timer_execute_nict(p_.osip);
    }
}
