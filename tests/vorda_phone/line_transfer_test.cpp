// The transfer, conference and dispatch handlers driven with line_post on a
// line of a phone whose UI channel reaches a test UI peer: the refusals
// that must touch nothing, and what a failed step puts back.
#include "tests/support/mgw_ctl.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/ui_peer.h"
#include "tests/vorda_phone/trans_fixture.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/line_transfer.h"
#include "vorda/phone/ui_channel.h"

#include "platform/root/phone_path.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using enum line_event;
using enum line_state;
using reports = std::vector<std::string>;

int32_t st(line_state s)
{
    return static_cast<int32_t>(s);
}

class LineTransferTest : public TransTest {
  protected:
    temp_phone_root root_;
    std::unique_ptr<ui_peer> ui_;
    group *g_ = nullptr;
    line *l_ = nullptr;
    alias *a_1 = nullptr;
    peer_process mgw_;
    std::string mgw_state_;

    void SetUp() override
    {
        TransTest::SetUp();
        l_ = group_line(&g_, 1);
        ASSERT_NE(l_, nullptr);
        // No registered account: every re-INVITE fails.
        a_1 = account(g_, {"1001"});
        ui_ = std::make_unique<ui_peer>(0);
        ASSERT_TRUE(ui_->ok());
        l_->ui_path = ui_->path();
        l_->ui_cli_path = phone_path("/tmp/.palto_cli0");
        ASSERT_EQ(line_connect_ui(l_, &a_.sockets), 0);
        ASSERT_TRUE(ui_->read(1000));
    }
    void TearDown() override
    {
        if (l_->ui_fd > STDERR_FILENO)
            close(l_->ui_fd);
        TransTest::TearDown();
        mgw_.stop();
    }

    reports ui()
    {
        for (int i = 0; i < 8; ++i)
            ksock_run(&a_.sockets, 0);
        return ui_->drain(30);
    }
    // The line reaches a running mgw; false (skipped) without one.
    bool gateway()
    {
        const std::string bin = std::string(PHONE_BUILD_DIR) + "/bin/mgw";
        if (::access(bin.c_str(), X_OK) != 0)
            return false;
        std::string gw = root_.make_path("/tmp/mg0");
        mgw_state_ = root_.dir() + "/var/lib/mgw";
        std::string why;
        EXPECT_TRUE(mgw_.start({bin, "--listen", gw, "--state", mgw_state_},
                               root_.dir() + "/mgw.out", &why))
            << why;
        EXPECT_TRUE(wait_for_path(gw, 5000));
        l_->mg_path = gw;
        EXPECT_EQ(line_connect_mg_timer(l_), 0);
        return true;
    }
    // The flags of the channels mgw enabled, in order.
    std::vector<std::string> enables() const
    {
        std::vector<std::string> out;
        for (const std::string &line : mgw_log_lines(mgw_state_, "\"ev\":\"channel enabled\"")) {
            std::size_t at = line.find("\"flag\":");
            out.push_back(at == std::string::npos ? "?" : line.substr(at + 7, 1));
        }
        return out;
    }
    // A call of the line with `status`, its media open when the line has a
    // gateway.
    call *make_call(int status, bool media = false)
    {
        call *c = call_create(l_);
        c->status = status;
        if (media) {
            EXPECT_EQ(call_open_media(c), 0);
        }
        ui(); // the new call's DTMF mode
        return c;
    }
    call *connected(bool media = false)
    {
        l_->state = st(LS_CONNECTED);
        l_->current_call = make_call(0, media);
        return l_->current_call;
    }
    call *pending(int status, bool media = false)
    {
        call *c = make_call(status, media);
        klist_push_back(&l_->pending, c);
        return c;
    }
};

// ":conf" needs a held call first that is not itself in a conference.
TEST_F(LineTransferTest, AConferenceWithoutAHeldCallIsRefused)
{
    struct {
        const char *name;
        int current_status;
        int pending_status; // -1: none pending
    } cases[] = {
        {"nothing pending", 0, -1},
        {"a waiting call first", 0, 1},
        {"already in a conference", 4, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        call *current = connected();
        current->status = c.current_status;
        call *other = c.pending_status < 0 ? nullptr : pending(c.pending_status);
        EXPECT_NE(line_post(l_, lue_conf), 0);
        EXPECT_EQ(l_->state, st(LS_CONNECTED));
        EXPECT_EQ(l_->current_call, current);
        EXPECT_EQ(current->status, c.current_status);
        if (other) {
            EXPECT_EQ(other->status, c.pending_status);
        }
        EXPECT_EQ(ui(), reports{});
        klist_destroy(&l_->pending);
        call_destroy(current);
        l_->current_call = nullptr;
    }
}

// The held party's re-INVITE cannot go out after the current channel was
// mixed: that channel talks alone again, the held one stays off.
TEST_F(LineTransferTest, AFailedConferenceUnmixesTheChannel)
{
    if (!gateway())
        GTEST_SKIP() << "mgw is not built";
    call *current = connected(true);
    call *held = pending(2, true);
    EXPECT_NE(line_post(l_, lue_conf), 0);
    EXPECT_EQ(l_->state, st(LS_CONNECTED));
    EXPECT_EQ(l_->current_call, current);
    EXPECT_EQ(klist_first(&l_->pending), held);
    EXPECT_EQ(current->status, 0);
    EXPECT_EQ(held->status, 2);
    // Off and mixed, then the failed re-INVITE's own mix of the held call,
    // then back: the current call enabled, the held one off.
    auto flags = enables();
    ASSERT_GE(flags.size(), 3u);
    EXPECT_EQ(reports(flags.begin(), flags.begin() + 2), (reports{"0", "2"}));
    EXPECT_EQ(reports(flags.end() - 2, flags.end()), (reports{"1", "0"}));
    EXPECT_EQ(ui(), reports{});
}

// The keep-hold dispatch's later hold fails: the earlier call is the
// current call again and the answered call waits first in the list.
TEST_F(LineTransferTest, AFailedDispatchHoldPutsBothCallsBack)
{
    call *current = connected();
    call *waiting = pending(1);
    EXPECT_NE(dispatching_holding(l_), 0);
    EXPECT_EQ(l_->current_call, current);
    EXPECT_EQ(klist_first(&l_->pending), waiting);
    EXPECT_EQ(l_->pending.count, 1);

    // A call that is not waiting is left where it was.
    waiting->status = 2;
    EXPECT_NE(dispatching_holding(l_), 0);
    EXPECT_EQ(klist_first(&l_->pending), waiting);
    EXPECT_EQ(l_->current_call, current);
}

// A dispatch that does not use the call it took leaves it first in the
// list; without any call each one is refused.
TEST_F(LineTransferTest, ADispatchLeavesACallItDoesNotUseInTheList)
{
    call *current = connected();
    for (line_event e :
         {lue_dispatching_keep_hold, lue_dispatching_keep_reject, lue_dispatching_keep_wait,
          lue_dispatching_drop_answer, lue_dispatching_hold_answer}) {
        SCOPED_TRACE(static_cast<int>(e));
        EXPECT_NE(line_post(l_, e), 0) << "nothing pending";
    }
    ui();
    call *held = pending(2);
    for (line_event e : {lue_dispatching_keep_hold, lue_dispatching_keep_reject,
                         lue_dispatching_drop_answer, lue_dispatching_hold_answer}) {
        SCOPED_TRACE(static_cast<int>(e));
        line_post(l_, e);
        EXPECT_EQ(l_->state, st(LS_CONNECTED));
        EXPECT_EQ(l_->current_call, current);
        EXPECT_EQ(klist_first(&l_->pending), held);
        EXPECT_EQ(l_->pending.count, 1);
    }
}

// The target keeps its '#' for the transfer, the number to call loses it;
// the 2 s wait starts.
TEST_F(LineTransferTest, TheTargetIsKeptWithAndCalledWithoutItsHash)
{
    pending(2);
    l_->state = st(LS_CT_DIAL);
    l_->transfer = 1;
    l_->input = "300#";
    ASSERT_EQ(line_post(l_, lue_input), 0);
    EXPECT_EQ(l_->state, st(LS_CT_WAITING));
    EXPECT_EQ(l_->number, "300");
    EXPECT_EQ(l_->transfer_target, "300#");
    EXPECT_EQ(armed_ms(line_ct_waiting_timeout, l_), 2000);
    EXPECT_EQ(ui(), (reports{"ss", "display HANGUP FOR BLNDXFR"}));

    // Hung up at once: the REFER needs a dialog; without one the call stays
    // first in the list and the wait is over.
    ASSERT_EQ(line_post(l_, lue_hook_off), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE));
    EXPECT_EQ(l_->transfer, 0);
    EXPECT_EQ(l_->pending.count, 1);
    EXPECT_EQ(l_->ct_sessions.count, 0);
    EXPECT_EQ(armed_ms(line_ct_waiting_timeout, l_), -1);
}

// Failure of the hardware and its end: off hook in HW-FAIL reports busy
// and leads to DIAL-ERROR, any other "HW" back to IDLE.
TEST_F(LineTransferTest, TheHardwareFailureRows)
{
    for (line_state from : {LS_IDLE, LS_IDLE_ERROR}) {
        l_->state = st(from);
        ASSERT_EQ(line_post(l_, lue_hw_fail), 0);
        EXPECT_EQ(l_->state, st(LS_HW_FAIL));
    }
    line_post(l_, lue_hook_off);
    EXPECT_EQ(l_->state, st(LS_HW_FAIL)) << "no row";
    ASSERT_EQ(line_post(l_, lue_hook_on), 0);
    EXPECT_EQ(l_->state, st(LS_DIAL_ERROR));
    EXPECT_EQ(ui(), (reports{"idle", "bz"}));
    l_->state = st(LS_HW_FAIL);
    ASSERT_EQ(line_post(l_, lue_hw_ok), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE));
}

// ":logout" lets every account of the group go, ":login" registers them
// again and the line waits in IDLE-ERROR for the registration.
TEST_F(LineTransferTest, LoggingOutAndIn)
{
    alias *a_2 = account(g_, {"2001"});
    for (alias *a : {a_1, a_2}) {
        a->i_reg_state = 1;
        a->i_expires = 3600;
    }
    l_->state = st(LS_IDLE);
    ASSERT_EQ(line_post(l_, lue_logout), 0);
    EXPECT_EQ(l_->state, st(LS_LOGOUT));
    for (alias *a : {a_1, a_2}) {
        EXPECT_EQ(a->i_reg_state, 3);
        EXPECT_EQ(a->i_cur_expires, 0);
        EXPECT_EQ(armed_ms(alias_register_timer, a), 0);
    }
    line_post(l_, lue_hook_on);
    EXPECT_EQ(l_->state, st(LS_LOGOUT)) << "only :login leaves";
    EXPECT_EQ(ui(), reports{});
    ASSERT_EQ(line_post(l_, lue_login), 0);
    EXPECT_EQ(l_->state, st(LS_IDLE_ERROR));
    EXPECT_EQ(ui(), reports{"login"});
    for (alias *a : {a_1, a_2})
        EXPECT_EQ(armed_ms(alias_register_timer, a), 0);
}

} // namespace
