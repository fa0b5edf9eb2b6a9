// The line machines of operation modes 4 and 5 on a phone of two lines and
// one account: calls come in through the receive chain, the line events are
// posted, and what goes out to the SIP peer and the UI is read.
#include "tests/vorda_phone/incoming_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mode4.h"
#include "vorda/phone/line_mode5.h"
#include "vorda/runtime/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using enum line_event;
using enum line_state;
using texts = std::vector<std::string>;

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
        account_->i_reg_state = 1;
        account_->s_proxy = server_.address();
        account_->s_home_domain = "home.example";
    }
    void TearDown() override
    {
        line_select_state_handle(0);
        IncomingTest::TearDown();
    }

    // What the phone sent to the peer since the last look.
    texts sip()
    {
        texts out;
        for (int pass = 0; pass < 3; ++pass) {
            osip_ict_execute(p_.osip);
            osip_ist_execute(p_.osip);
            osip_nict_execute(p_.osip);
            osip_nist_execute(p_.osip);
            run_pass();
            for (std::string m = server_.receive(pass ? 20 : 100); m != "<none>";
                 m = server_.receive(20))
                out.push_back(m);
        }
        return out;
    }
    static std::string first_line(const std::string &m) { return m.substr(0, m.find("\r\n")); }
    static texts first_lines(const texts &ms)
    {
        texts out;
        for (const auto &m : ms)
            out.push_back(first_line(m));
        return out;
    }
    static std::string method(const std::string &m) { return m.substr(0, m.find(' ')); }
    static std::string header_of(const std::string &m, const std::string &name)
    {
        auto at = m.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        at += name.size() + 4;
        return m.substr(at, m.find("\r\n", at) - at);
    }

    // A call from 2002 answered on line 1: CONNECTED.
    call *connected(const std::string &call_id = "")
    {
        l_->state = st(LS_IDLE);
        EXPECT_EQ(statuses(deliver(invite("1001", "", offer(), call_id))),
                  (std::vector<int>{100, 180}));
        EXPECT_EQ(l_->state, st(LS_RINGING));
        EXPECT_EQ(line_post(l_, lue_hook_on), 0);
        EXPECT_EQ(first_lines(sip()), texts{"SIP/2.0 200 OK"});
        reports(0);
        return l_->current_call;
    }

    // Every report the line sent, however slowly they come.
    texts ui()
    {
        texts all;
        for (texts got = reports(0); !got.empty(); got = reports(0))
            all.insert(all.end(), got.begin(), got.end());
        return all;
    }

    // ms until callback(arg) is due, -1 when it is not armed.
    long armed(ktimer_cb cb) { return armed_ms(cb, l_); }
};

class Mode4Test : public LineModeTest {
  protected:
    void SetUp() override
    {
        LineModeTest::SetUp();
        line_select_state_handle(4);
    }
};

class Mode5Test : public LineModeTest {
  protected:
    void SetUp() override
    {
        LineModeTest::SetUp();
        line_select_state_handle(5);
    }
};

// "hf" in a call goes to the far end as the flash-hook INFO; the line
// keeps the call.
TEST_F(Mode4Test, TheHookFlashIsSentAsInfo)
{
    call *c = connected();
    ASSERT_EQ(line_post(l_, lue_hook_flash), 0);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(l_->current_call, c);
    EXPECT_EQ(l_->flash_hold, 1);
    texts out = sip();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(method(out[0]), "INFO");
    EXPECT_EQ(header_of(out[0], "Content-Type"), "application/broadsoft");
    EXPECT_EQ(out[0].substr(out[0].find("\r\n\r\n") + 4), "event flashhook\r\n");
    EXPECT_EQ(c->status, 0) << "not held by the phone";
}

// The far end resumed the call: it ends, the line waits in IDLE-IN-HELD,
// and a new call there is answered without lifting the handset.
TEST_F(Mode4Test, AResumedCallEndsAndTheNextCallIsAnsweredAtOnce)
{
    connected();
    l_->flash_hold = 1;
    ASSERT_EQ(line_post(l_, lne_retrieve), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE_IN_HELD));
    EXPECT_EQ(l_->current_call, nullptr);
    texts out = sip();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(method(out[0]), "BYE");

    auto answers = deliver(invite("1001", "", offer(), "second"));
    EXPECT_EQ(statuses(answers), (std::vector<int>{100, 180, 200}));
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(l_->flash_hold, 0);
    ASSERT_NE(l_->current_call, nullptr);
    EXPECT_NE(l_->current_call->begin, 0) << "the call's time runs from the answer";
}

// A hold by the far end after a hook flash counts as resumed, any other
// as held; both at once, and the hook flash is forgotten.
TEST_F(Mode4Test, TheHeldStepPicksItsTimerByTheHookFlash)
{
    connected();
    for (int flash : {1, 0}) {
        SCOPED_TRACE(flash);
        l_->flash_hold = flash;
        EXPECT_EQ(mode4_on_connected_lne_held(l_), 0);
        EXPECT_EQ(l_->flash_hold, 0);
        EXPECT_EQ(armed(mode4_lne_retrieve_timer), flash ? 0 : -1);
        EXPECT_EQ(armed(mode4_lne_held_timer), flash ? -1 : 0);
        advance_ms(1);
        ktimer_run(&a_.timers);
    }
    // The retrieve timer fired first: the call ended in CONNECTED; the held
    // timer's event has no row.
    EXPECT_EQ(l_->state, st(LS_IDLE_IN_HELD));
}

// The number dialled in REFER goes as the current call's REFER target
// through the phone's proxy.
TEST_F(Mode4Test, AReferTargetIsSentThroughTheProxy)
{
    connected();
    p_.proxy = server_.address();
    l_->state = st(LS_REFER);
    l_->input = "300#";
    ASSERT_EQ(line_post(l_, lue_input), 0);
    EXPECT_EQ(l_->state, st(LS_REFER));
    EXPECT_EQ(l_->number, "300");
    texts out = sip();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(first_line(out[0]), "REFER sip:" + server_.address() + " SIP/2.0");
    EXPECT_EQ(header_of(out[0], "Refer-to"), "<sip:300@" + server_.address() + ">");
    EXPECT_EQ(reports(0), (texts{"ss", "display REFERING"}));
}

// States the default rows reach have the default tables: a line there
// still answers its events.
TEST_F(LineModeTest, StatesReachedThroughDefaultRowsHaveRows)
{
    struct {
        int mode;
        line_state from;
        line_event in;
        line_state there;
        line_event out;
        line_state after;
    } cases[] = {
        {4, LS_IDLE, lue_hw_fail, LS_HW_FAIL, lue_hw_ok, LS_IDLE},
        {5, LS_IDLE, lue_hw_fail, LS_HW_FAIL, lue_hw_ok, LS_IDLE},
        {4, LS_IDLE, lne_registry_fail, LS_REGISTRY_FAILED, lne_connect, LS_IDLE},
        {5, LS_IDLE_ERROR, lne_registry_fail, LS_REGISTRY_FAILED, lne_connect, LS_IDLE},
        {4, LS_REMOTE_RINGING, lne_held, LS_HELD_ON_REMOTE_RINGING, lue_hook_off, LS_IDLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(st(c.there)));
        line_select_state_handle(c.mode);
        if (c.from == LS_REMOTE_RINGING)
            connected(); // a call for the held answer
        l_->state = st(c.from);
        ASSERT_EQ(line_post(l_, c.in), 0);
        EXPECT_EQ(l_->state, st(c.there));
        EXPECT_EQ(line_post(l_, c.out), 0);
        EXPECT_EQ(l_->state, st(c.after));
        sip();
        reports(0);
    }
}

// Unregistered, a number is not called: the line tells why and stays in
// DIAL, with no call.
TEST_F(Mode5Test, DiallingUnregisteredIsRefused)
{
    account_->i_reg_state = 0;
    l_->state = st(LS_DIAL);
    l_->input = "300";
    EXPECT_NE(line_post(l_, lue_input), 0);
    EXPECT_EQ(l_->state, st(LS_DIAL));
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_EQ(reports(0), (texts{"ss", "display NOT REGISTERED", "bz"}));
    EXPECT_EQ(sip(), texts{});
}

// Dialling with a held call shows how to transfer it; Esc then ends the
// held call and gives up the new one.
TEST_F(Mode5Test, EscEndsTheHeldCallAndTheNewOne)
{
    connected();
    ASSERT_EQ(line_post(l_, lue_hold), 0);
    EXPECT_EQ(l_->state, st(LS_HOLDING));
    EXPECT_EQ(reports(0), (texts{"LED:ON", "display HOLDING", "ss"}));
    EXPECT_EQ(method(sip().at(0)), "INVITE");
    l_->state = st(LS_DIAL);
    l_->input = "300";
    ASSERT_EQ(line_post(l_, lue_input), 0);
    EXPECT_EQ(l_->state, st(LS_DIALING));
    EXPECT_EQ(ui(), (texts{"T_OB_DTMF 0", "ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER"}));
    texts out = sip();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(first_line(out.back()).substr(0, 14), "INVITE sip:300");
    ASSERT_EQ(line_post(l_, lue_blind_transfer), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE));
    EXPECT_EQ(l_->pending.count, 0);
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_EQ(reports(0), (texts{"idle", "SCRI", "LED:OFF"}));
    texts methods;
    for (const auto &m : sip())
        methods.push_back(method(m));
    EXPECT_NE(std::find(methods.begin(), methods.end(), "BYE"), methods.end());
}

// With room for one more held call only, hold and hook flash are refused
// and the call stays as it was.
TEST_F(Mode5Test, HoldAndHookFlashKeepRoomForACall)
{
    gi_max_pending_call = 2;
    connected("first");
    ASSERT_EQ(line_post(l_, lue_hold), 0);
    sip();
    l_->state = st(LS_DIAL);
    ASSERT_EQ(line_post(l_, lue_hold), 0) << "the held call comes back";
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    sip();
    // A second call waits in the list: one held call more would fill it.
    call *current = l_->current_call;
    call *waiting = call_create(l_);
    waiting->status = 1;
    klist_push_back(&l_->pending, waiting);
    reports(0);
    for (line_event e : {lue_hold, lue_hook_flash}) {
        SCOPED_TRACE(static_cast<int>(e));
        EXPECT_NE(line_post(l_, e), 0);
        EXPECT_EQ(l_->state, st(LS_CONNECTED));
        EXPECT_EQ(l_->current_call, current);
        EXPECT_EQ(l_->pending.count, 1);
    }
    EXPECT_EQ(sip(), texts{});
    EXPECT_EQ(reports(0), texts{});
}

// The hook flash holds the call for a dial tone; with the list full after
// it, DIAL's own hook flash follows at once.
TEST_F(Mode5Test, TheHookFlashHoldsTheCall)
{
    gi_max_pending_call = 3;
    call *c = connected();
    ASSERT_EQ(line_post(l_, lue_hook_flash), 0);
    EXPECT_EQ(l_->state, st(LS_DIAL));
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_EQ(klist_first(&l_->pending), c);
    EXPECT_EQ(c->status, 2);
    EXPECT_EQ(l_->flash_hold, 1);
    EXPECT_EQ(reports(0), (texts{"LED:ON", "dial", "dl"}));
    EXPECT_EQ(armed(line_hook_flash_timer), -1);

    // Past the limit already (a call waits): the hold goes out and DIAL
    // takes a call back at once.
    gi_max_pending_call = 1;
    l_->state = st(LS_CONNECTED);
    l_->current_call = klist_pop(&l_->pending);
    call *waiting = call_create(l_);
    waiting->status = 1;
    klist_push_back(&l_->pending, waiting);
    sip();
    ui();
    ASSERT_EQ(line_post(l_, lue_hook_flash), 0);
    EXPECT_EQ(l_->pending.count, 2);
    EXPECT_EQ(ui(), texts{});
    EXPECT_EQ(armed(line_hook_flash_timer), 0);
}

// A 488 to the hold: the held call is the current one again; without a
// held call the line stays where it is.
TEST_F(Mode5Test, ARefusedHoldBringsTheCallBack)
{
    for (line_state s : {LS_DIAL, LS_HOLDING}) {
        SCOPED_TRACE(st(s));
        l_->state = st(s);
        EXPECT_NE(line_post(l_, lne_invite_fail), 0);
        EXPECT_EQ(l_->state, st(s));
    }
    call *c = connected();
    ASSERT_EQ(line_post(l_, lue_hook_flash), 0);
    sip();
    reports(0);
    ASSERT_EQ(line_post(l_, lne_invite_fail), 0);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(l_->current_call, c);
    EXPECT_EQ(l_->pending.count, 0);
    EXPECT_EQ(c->status, 0);
    texts got = ui();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 19), "callstate 2002,Bob,");
}

// A refresh in HOLDING ends only the held call whose far end said BYE;
// without one the pending calls are shown and the line stays.
TEST_F(Mode5Test, ARefreshEndsOnlyTheCallTheFarEndEnded)
{
    connected("first");
    ASSERT_EQ(line_post(l_, lue_hold), 0);
    call *first = klist_first(&l_->pending);
    sip();
    reports(0);
    call *other = call_create(l_);
    other->status = 2;
    klist_push_back(&l_->pending, other);
    EXPECT_NE(line_post(l_, lne_refresh), 0);
    EXPECT_EQ(l_->state, st(LS_HOLDING));
    EXPECT_EQ(l_->pending.count, 2);
    reports(0);

    other->bye_received = 1;
    ASSERT_EQ(line_post(l_, lne_refresh), 0);
    EXPECT_EQ(l_->state, st(LS_CALL_END));
    EXPECT_EQ(l_->pending.count, 1);
    EXPECT_EQ(klist_first(&l_->pending), first);
    texts got = reports(0);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(texts(got.begin(), got.begin() + 2), (texts{"bz", "display CALL END"}));
    EXPECT_EQ(got[2].substr(0, 4), "CDR ");
    EXPECT_EQ(armed(line_call_end_timeout_timer), 30000);
}

// The transfer target dialled in CT-DIAL is called at once; hanging up
// while it is called ends the held call and cancels the new one.
TEST_F(Mode5Test, TheTransferTargetIsCalledAtOnce)
{
    connected();
    ASSERT_EQ(line_post(l_, lue_transfer), 0);
    EXPECT_EQ(l_->state, st(LS_CT_DIAL));
    sip();
    reports(0);
    l_->input = "300";
    ASSERT_EQ(line_post(l_, lue_input), 0);
    EXPECT_EQ(l_->state, st(LS_CT_WAITING));
    EXPECT_EQ(armed(line_ct_waiting_timeout), -1);
    EXPECT_EQ(ui(), (texts{"T_OB_DTMF 0", "ss", "display CONNECTING 300", "ss",
                           "display HANGUP FOR BLNDXFR"}));
    ASSERT_NE(l_->current_call, nullptr);
    EXPECT_EQ(first_line(sip().back()).substr(0, 14), "INVITE sip:300");
    ASSERT_EQ(line_post(l_, lue_hook_off), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE));
    EXPECT_EQ(l_->pending.count, 0);
    EXPECT_EQ(l_->transfer, 0);
}

} // namespace
