// Operation modes 1 to 3 on real calls of a line: an incoming call answered
// on line 1 is the call to transfer, the phone's requests reach the test's
// socket. What each mode's own handlers refuse, and what a failed step puts
// back.
#include "tests/vorda_phone/incoming_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/phone_call.h"
#include "vorda/runtime/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using enum line_event;
using enum line_state;

int32_t st(line_state s)
{
    return static_cast<int32_t>(s);
}

class LineModeTest : public IncomingTest {
  protected:
    line *l_ = nullptr;

    void SetUp() override
    {
        IncomingTest::SetUp();
        l_ = lines_[0];
        account_->s_home_domain = "home.example";
        account_->s_proxy = server_.address();
    }
    void TearDown() override
    {
        line_select_state_handle(0);
        IncomingTest::TearDown();
    }

    void use_mode(int mode)
    {
        gi_omode = mode;
        line_select_state_handle(mode);
    }

    // The stack and the timers due by now run; the methods of the requests
    // the phone sent since (its answers' re-sends are left out).
    std::vector<std::string> sent()
    {
        advance_ms(1);
        run_pass();
        osip_ict_execute(p_.osip);
        osip_nict_execute(p_.osip);
        run_pass();
        std::vector<std::string> out;
        for (std::string m = server_.receive(50); m != "<none>"; m = server_.receive(20))
            if (status_of(m) < 0)
                out.push_back(m.substr(0, m.find(' ')));
        return out;
    }

    // A call from 2002 answered on the idle line: CONNECTED.
    call *answered(const std::string &id)
    {
        deliver(invite("1001", "", offer(), id));
        EXPECT_EQ(l_->state, st(LS_RINGING));
        EXPECT_EQ(line_post(l_, lue_hook_on), 0);
        EXPECT_EQ(l_->state, st(LS_CONNECTED));
        sent();
        reports(0);
        return l_->current_call;
    }
    // The answered call `id` held: first in the pending list, the line idle.
    call *held(const std::string &id)
    {
        call *c = answered(id);
        c->status = 2;
        klist_push(&l_->pending, c);
        l_->current_call = nullptr;
        l_->state = st(LS_IDLE);
        return c;
    }
    // A held call whose dialog is gone: nothing can be sent on it.
    call *held_without_dialog()
    {
        call *c = call_create(l_);
        c->status = 2;
        klist_push(&l_->pending, c);
        return c;
    }
};

// Unregistered, a number dialled in mode 2 cannot go out: the user is told
// and the line waits in DIAL for another try, with no call.
TEST_F(LineModeTest, Mode2DialingUnregisteredIsRefusedAndStaysInDial)
{
    use_mode(2);
    ASSERT_EQ(line_post(l_, lue_hook_on), 0);
    ASSERT_EQ(reports(0), (std::vector<std::string>{"dial", "dl"}));
    l_->input = "300";
    EXPECT_NE(line_post(l_, lue_input), 0);
    EXPECT_EQ(l_->state, st(LS_DIAL));
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_EQ(reports(0), (std::vector<std::string>{"ss", "display NOT REGISTERED", "bz"}));
    EXPECT_EQ(sent(), std::vector<std::string>{});
}

// The 2 s before a transfer target is called end with the hang-up: the
// held call goes there by REFER, and no INVITE follows later.
TEST_F(LineModeTest, Mode2HangingUpBeforeTheTargetIsCalledCancelsTheCall)
{
    use_mode(2);
    call *c = held("h1");
    ASSERT_EQ(line_post(l_, lue_hook_on), 0);
    reports(0);
    l_->input = "300#";
    ASSERT_EQ(line_post(l_, lue_input), 0);
    EXPECT_EQ(l_->state, st(LS_DIALING));
    EXPECT_EQ(l_->number, "300");
    EXPECT_EQ(armed_ms(line_ct_waiting_timeout, l_), 2000);
    EXPECT_EQ(reports(0), (std::vector<std::string>{"ss", "display HANGUP FOR BLNDXFR"}));
    ASSERT_EQ(line_post(l_, lue_hook_off), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE));
    EXPECT_EQ(armed_ms(line_ct_waiting_timeout, l_), -1);
    EXPECT_EQ(sent(), std::vector<std::string>{"REFER"});
    ASSERT_EQ(l_->ct_sessions.count, 1);
    EXPECT_EQ(klist_first(&l_->ct_sessions)->first_call, c);
    EXPECT_EQ(l_->pending.count, 0);
}

// The attended transfer's REFER cannot go out: the held call is the user's
// again and the consultation call ends, as in the default machine.
TEST_F(LineModeTest, FailedReferOfTheAttendedTransferGivesTheHeldCallBack)
{
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        use_mode(mode);
        call *other = held_without_dialog();
        answered("c" + std::to_string(mode));
        ASSERT_EQ(line_post(l_, lue_transfer), 0);
        EXPECT_EQ(l_->state, st(LS_IDLE));
        EXPECT_EQ(l_->current_call, nullptr);
        EXPECT_EQ(klist_first(&l_->pending), other);
        EXPECT_EQ(l_->ct_sessions.count, 0);
        EXPECT_EQ(sent(), std::vector<std::string>{"BYE"});
        klist_destroy(&l_->pending);
        reports(0);
    }
}

// Without a held call mode 2's transfer and conference keys and mode 3's
// transfer key leave the call as it is; mode 3's key comes back as
// lue_transfer_ex from a 0 ms timer.
TEST_F(LineModeTest, TransferAndConferenceWithoutAHeldCallAreRefused)
{
    struct {
        int mode;
        line_event key;
        bool transfer_ex;
    } rows[] = {{2, lue_transfer, false}, {2, lue_conf, false}, {3, lue_transfer, true}};
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(n);
        use_mode(r.mode);
        call *c = answered("r" + std::to_string(++n));
        EXPECT_NE(line_post(l_, r.key), 0);
        EXPECT_EQ(l_->state, st(LS_CONNECTED));
        EXPECT_EQ(l_->current_call, c);
        EXPECT_EQ(l_->transfer, 0);
        EXPECT_EQ(armed_ms(line_transfer_ex_timer, l_), r.transfer_ex ? 0 : -1);
        EXPECT_EQ(reports(0), std::vector<std::string>{});
        if (r.transfer_ex) {
            // The default transfer key: the call held, a dial tone.
            EXPECT_EQ(sent(), std::vector<std::string>{"INVITE"});
            EXPECT_EQ(l_->state, st(LS_CT_DIAL));
            EXPECT_EQ(reports(0), (std::vector<std::string>{"LED:ON", "dial", "dl"}));
        } else {
            EXPECT_EQ(sent(), std::vector<std::string>{});
        }
        phone_bye(&p_, c);
        klist_destroy(&l_->pending);
        l_->state = st(LS_IDLE);
        sent();
        reports(0);
    }
}

// The conference REFER cannot go out: refused, nothing set.
TEST_F(LineModeTest, Mode2FailedConferenceReferIsRefused)
{
    use_mode(2);
    held("f1");
    l_->current_call = call_create(l_);
    l_->state = st(LS_CONNECTED);
    EXPECT_NE(line_post(l_, lue_conf), 0);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(l_->transfer, 0);
    EXPECT_EQ(sent(), std::vector<std::string>{});
}

// Mode 1: the target as dialled, '#' and all, gets the held call at once.
TEST_F(LineModeTest, Mode1ReferstheTargetAsDialledAtOnce)
{
    use_mode(1);
    call *c = held("m1");
    l_->state = st(LS_CT_DIAL);
    l_->transfer = 1;
    l_->input = "300#";
    ASSERT_EQ(line_post(l_, lue_input), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE));
    EXPECT_EQ(l_->number, "300#");
    EXPECT_EQ(l_->transfer, 0);
    EXPECT_EQ(armed_ms(line_ct_waiting_timeout, l_), -1);
    EXPECT_EQ(sent(), std::vector<std::string>{"REFER"});
    ASSERT_EQ(l_->ct_sessions.count, 1);
    EXPECT_EQ(klist_first(&l_->ct_sessions)->first_call, c);
}

// Mode 2 with the new UI: a line starts in START-IN-PROGRESS and follows
// the registration's results; lifting the handset there changes nothing.
TEST_F(LineModeTest, Mode2NewUiLineFollowsRegistration)
{
    use_mode(2);
    struct {
        line_state from;
        line_event event;
        line_state to;
    } rows[] = {
        {LS_START_IN_PROGRESS, lue_hook_on, LS_START_IN_PROGRESS},
        {LS_START_IN_PROGRESS, lne_connect, LS_IDLE},
        {LS_START_IN_PROGRESS, lne_auth, LS_REGISTRY_FAILED},
        {LS_START_IN_PROGRESS, lne_registry_fail, LS_REGISTRY_FAILED},
        {LS_START_IN_PROGRESS, lue_hw_fail, LS_HW_FAIL},
        {LS_REGISTRY_FAILED, lue_hook_on, LS_REGISTRY_FAILED},
        {LS_REGISTRY_FAILED, lne_connect, LS_IDLE},
        {LS_REGISTRY_FAILED, lne_disconnect, LS_IDLE_ERROR},
        {LS_IDLE, lne_registry_fail, LS_REGISTRY_FAILED},
        {LS_HW_FAIL, lue_hw_ok, LS_IDLE},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(st(r.from) * 100 + static_cast<int>(r.event));
        l_->state = st(r.from);
        EXPECT_EQ(line_post(l_, r.event), 0);
        EXPECT_EQ(l_->state, st(r.to));
    }
}

} // namespace
