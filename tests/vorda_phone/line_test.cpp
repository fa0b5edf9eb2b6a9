// Lines: start states, the notifier in each dialect, the timers, the look-ups,
// the handlers' texts and the call record report; calls and transfer
// sessions set up and released.
#include "tests/support/ui_peer.h"
#include "tests/vorda_phone/ui_channel_fixture.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/line.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"

#include <cstring>
#include <gtest/gtest.h>
#include <osip2/osip_dialog.h>
#include <string>
#include <vector>

namespace {

using enum line_state;

// Scoped enums do not convert to integers by themselves, while line::state and the rows of a state
// table hold plain ones.
constexpr int32_t S(line_state s)
{
    return static_cast<int32_t>(s);
}
// The same for events, which the table rows and the pointer given to line_change_state carry as
// integers.
constexpr int32_t E(line_event e)
{
    return static_cast<int32_t>(e);
}

// A dialog whose remote party is `from` ("\"Bob\" <sip:200@h>").
osip_dialog_t *dialog_from(const char *from)
{
    // The call that is given this dialog releases it when it is destroyed, so the struct and its
    // strings come from osip's allocator.
    auto *d = static_cast<osip_dialog_t *>(osip_malloc(sizeof(osip_dialog_t)));
    std::memset(d, 0, sizeof *d);
    // After the memset the list still needs its own init, so that freeing the dialog walks a valid
    // empty route set.
    osip_list_init(&d->route_set);
    osip_from_init(&d->remote_uri);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(osip_from_parse(d->remote_uri, from), 0) << from;
    d->call_id = osip_strdup("c1@h");
    return d;
}

// Every test gets a freshly initialised line. A test may leave a call in l_.current_call, since
// line_destroy releases it in TearDown. The selected state machine and the options are globals, so
// they are put back there as well and do not leak into the next test.
class LineTest : public ::testing::Test {
  protected:
    line l_{};
    void SetUp() override
    {
        options_set_defaults();
        ASSERT_EQ(line_init(&l_, nullptr), 0);
    }
    void TearDown() override
    {
        line_destroy(&l_);
        line_select_state_handle(0);
        options_set_defaults();
    }
    call *new_call()
    {
        auto *c = static_cast<call *>(operator new(sizeof(call)));
        new (c) call{};
        call_init(c, &l_);
        // The heap mark tells an allocated object from one built in place, which carries
        // OBJ_MAGIC_EMBEDDED. It is set after call_init, so that the init cannot replace it.
        c->magic = OBJ_MAGIC_HEAP;
        return c;
    }
};

TEST_F(LineTest, StartsIdleErrorOrStartInProgressWithNewUiMode2)
{
    EXPECT_EQ(l_.state, S(LS_IDLE_ERROR));
    EXPECT_EQ(l_.ring_type, 1);
    EXPECT_EQ(l_.mg_fd, -1);
    line other{};
    // Both options must be set before line_init, which chooses the start state from them. l_ was
    // initialised under the defaults and so began in IDLE-ERROR.
    gi_old_ui = 2;
    gi_omode = 2;
    ASSERT_EQ(line_init(&other, nullptr), 0);
    EXPECT_EQ(other.state, S(LS_START_IN_PROGRESS));
    line_destroy(&other);
}

TEST_F(LineTest, StateNamesFollowTheTableAndTheRestAreUnknown)
{
    struct {
        line_state s;
        const char *name;
    } cases[] = {{LS_IDLE, "IDLE"},
                 {LS_LOCAL_RINGING, "CT-FAILED"},
                 {LS_REGISTRY_FAILED, "REGISTRY-FAIL"},
                 {LS_IDLE_IN_HELD, "UNKNOWN"},
                 {LS_HELD_ON_DIALING, "UNKNOWN"},
                 {LS_HW_FAIL, "UNKNOWN"}};
    for (const auto &c : cases)
        EXPECT_STREQ(line_state_name(S(c.s)), c.name) << S(c.s);
}

TEST_F(LineTest, ModeChoosesTheMachineOfEveryLine)
{
    // The index is the mode number, so the order of these entries is part of the test.
    const state_handle *by_mode[] = {&default_line_state_handle, &mode1_line_state_handle,
                                     &mode2_line_state_handle,   &mode3_line_state_handle,
                                     &mode4_line_state_handle,   &mode5_line_state_handle};
    for (int mode = 0; mode <= 5; ++mode) {
        line_select_state_handle(mode);
        EXPECT_EQ(line_state_handle, by_mode[mode]) << mode;
        EXPECT_EQ(line_state_handle->notify, line_send_state);
    }
    // Mode 5 was selected just before, so the default machine seen here was put back by this call
    // and is no leftover.
    line_select_state_handle(6);
    EXPECT_EQ(line_state_handle, &default_line_state_handle);
    line_select_state_handle(-1);
    EXPECT_EQ(line_state_handle, &default_line_state_handle);
}

// No row of any machine takes lne_held_timer, and a state a machine has no
// entry for ignores every event.
TEST_F(LineTest, EventsWithoutRowsChangeNothing)
{
    for (int mode = 0; mode <= 5; ++mode) {
        line_select_state_handle(mode);
        // The state is written straight into the line, which reaches states that no event sequence
        // has to lead to. -1 means that no row took the event.
        for (int32_t s = 0; s <= S(LS_HW_FAIL); ++s) {
            l_.state = s;
            EXPECT_EQ(line_post(&l_, line_event::lne_held_timer), -1) << mode << " " << s;
            EXPECT_EQ(l_.state, s);
        }
    }
    line_select_state_handle(0);
    // The mode 0 machine has no entry for LS_REFER, so each event number from 0 to 52 must be
    // refused and leave the state alone.
    for (int e = 0; e <= 52; ++e) {
        l_.state = S(LS_REFER);
        EXPECT_EQ(line_post(&l_, static_cast<line_event>(e)), -1) << e;
        EXPECT_EQ(l_.state, S(LS_REFER));
    }
}

// A machine that records what it is given: every event moves IDLE-ERROR to
// itself, lue_input to state 24, lue_hold is refused after writing a header.
std::vector<int> g_seen;
int record(obj *o)
{
    g_seen.push_back(static_cast<line *>(o)->state);
    // Returning 0 accepts the event. The tests look only at how many entries g_seen has.
    return 0;
}
int write_then_accept(obj *o)
{
    ui_header_write(static_cast<line *>(o), ui_header::DIALLED, "1001");
    return 0;
}
int write_then_refuse(obj *o)
{
    // The text is written before the refusal, so it stays in l_.header although the state does not
    // change.
    ui_header_write(static_cast<line *>(o), ui_header::REASON_HOLD);
    return -1;
}
int append_pending(obj *o)
{
    ui_header_write(static_cast<line *>(o), ui_header::PENDING, "2002");
    return 0;
}
std::vector<state_op> every_event_ops()
{
    std::vector<state_op> ops;
    // The four special rows must come before the loop, which adds a row for the same events again:
    // the first row that matches an event is the one used.
    ops.push_back({E(line_event::lue_hold), write_then_refuse, S(LS_IDLE)});
    ops.push_back({E(line_event::lue_input), write_then_accept, S(LS_IDLE_ERROR)});
    ops.push_back({E(line_event::lne_refresh), append_pending, S(LS_IDLE_ERROR)});
    // An accepted lne_timeout leaves IDLE-ERROR for a state that line_state_name has no name for.
    ops.push_back({E(line_event::lne_timeout), record, S(LS_HELD_ON_DIALING)});
    for (int e = 0; e <= 52; ++e)
        ops.push_back({e, record, S(LS_IDLE_ERROR)});
    // The null function marks the end. The number 0 alone could not, because the loop also writes
    // a row for event 0.
    ops.push_back({0, nullptr, 0});
    return ops;
}
class LineUiTest : public UiLineTest {
  protected:
    // The order of these members matters: entries_ takes its pointer from ops_, and handle_ takes
    // its own from entries_, so each must be built after the one it points into.
    std::vector<state_op> ops_ = every_event_ops();
    state_entry entries_[2] = {{S(LS_IDLE_ERROR), ops_.data()}, {-1, nullptr}};
    state_handle handle_{entries_, line_send_state};
    const state_handle *saved_ = line_state_handle;
    void SetUp() override
    {
        UiLineTest::SetUp();
        line_state_handle = &handle_;
        g_seen.clear();
    }
    void TearDown() override
    {
        // The global pointer goes back before the base class tears down, because handle_ lives in
        // this object and ends with it.
        line_state_handle = saved_;
        UiLineTest::TearDown();
    }
};

TEST_F(LineUiTest, OnlyTheNewUiDialectSendsTheState)
{
    for (int dialect : {0, 1}) {
        gi_old_ui = dialect;
        connect();
        EXPECT_EQ(line_post(&l_, line_event::lue_input), 0);
        EXPECT_TRUE(reports().empty()) << dialect;
        EXPECT_STREQ(l_.header, "number: 1001\n") << "kept for a dialect that sends none";
        // Emptied by hand, since these dialects send no state and so never clear it. Otherwise the
        // second pass would append another "number: 1001" and fail the comparison.
        l_.header[0] = '\0';
        // The descriptor leaves the socket table before it is closed, and the next pass connects
        // anew.
        ksock_unregister(&a_.sockets, l_.ui_fd);
        close(l_.ui_fd);
    }
}

TEST_F(LineUiTest, NewUiStateCarriesTheHeaderOfARefusedEventWithTheNextAccepted)
{
    gi_old_ui = 2;
    connect();
    EXPECT_EQ(line_post(&l_, line_event::lue_hold), -1);
    EXPECT_EQ(l_.state, S(LS_IDLE_ERROR));
    EXPECT_TRUE(reports().empty()) << "a refused event calls no notifier";
    EXPECT_EQ(line_post(&l_, line_event::lne_refresh), 0);
    std::vector<std::string> got = reports();
    ASSERT_EQ(got.size(), 1u);
    // "reason: hold" comes from the refused event and "pending: 2002" from the accepted one, in
    // the order they were written. Sending then empties the header.
    EXPECT_EQ(got[0], std::string("STATE CCP/1.0\nphone-state: IDLE-ERROR\nreason: hold\npending: "
                                  "2002\n\n\n"));
    EXPECT_STREQ(l_.header, "");
}

TEST_F(LineUiTest, NewUiStateIntoAStateWithoutNameIsUnknown)
{
    gi_old_ui = 2;
    connect();
    EXPECT_EQ(line_post(&l_, line_event::lne_timeout), 0);
    EXPECT_EQ(l_.state, S(LS_HELD_ON_DIALING));
    std::vector<std::string> got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "STATE CCP/1.0\nphone-state: UNKNOWN\n\n\n");
}

TEST_F(LineUiTest, ChangeStatePostsToTheLineAndAlwaysGivesZero)
{
    int e = E(line_event::lne_connect);
    EXPECT_EQ(line_change_state(&l_, &e), 0);
    EXPECT_EQ(g_seen.size(), 1u);
    // The recording machine took lne_connect. The default one refuses it in this state, yet the
    // return value is still 0.
    line_state_handle = &default_line_state_handle;
    EXPECT_EQ(line_change_state(&l_, &e), 0) << "a refused event is no failure of the visit";
}

TEST_F(LineUiTest, EachTimerPostsItsEventOnce)
{
    struct {
        ktimer_cb cb;
        line_event event;
    } cases[] = {
        {line_hook_on_timer, line_event::lue_hook_on},
        {line_hook_off_timer, line_event::lue_hook_off},
        {line_hook_flash_timer, line_event::lue_hook_flash},
        {line_transfer_ex_timer, line_event::lue_transfer_ex},
        {line_ct_waiting_timeout, line_event::lne_ct_wt_timeout},
        {line_call_end_timeout_timer, line_event::lne_local_timeout},
        {line_incoming_call_noresponse_timeout, line_event::lne_local_timeout},
        {lne_caller_drop_call_timer, line_event::lne_drop_call_timeout},
        {line_incoming_call_noanswer_forward, line_event::lne_noanswer_forward},
        {lne_indication_tone_timer, line_event::lne_local_timeout},
    };
    for (const auto &c : cases) {
        // A row for only this event tells which one came.
        state_op only[] = {{E(c.event), record, S(LS_IDLE_ERROR)}, {0, nullptr, 0}};
        // The table is a local of this pass, so entries_ is pointed at a new one each time. An
        // event without a row here would leave g_seen empty and fail the count.
        entries_[0].ops = only;
        g_seen.clear();
        EXPECT_EQ(c.cb(&l_), 0) << E(c.event) << ": a timer that fires once";
        EXPECT_EQ(g_seen.size(), 1u) << E(c.event);
    }
}

TEST_F(LineUiTest, IndicationToneCancelsTheLinesCallEndTimer)
{
    ktimer_init(&a_.timers, &a_);
    line other{};
    ASSERT_EQ(line_init(&other, nullptr), 0);
    ASSERT_EQ(ktimer_set(&a_.timers, 5000, line_call_end_timeout_timer, &l_), 0);
    // Both timers use the same callback and differ only in their argument, so the cancel has to
    // match the line as well as the function.
    ASSERT_EQ(ktimer_set(&a_.timers, 5000, line_call_end_timeout_timer, &other), 0);
    lne_indication_tone_timer(&l_);
    ASSERT_EQ(a_.timers.items.count, 1);
    EXPECT_EQ(klist_first(&a_.timers.items)->arg, &other) << "another line's timer stays";
    // The remaining timer points at other, so the timers go before that line does.
    ktimer_destroy(&a_.timers);
    line_destroy(&other);
}

// The predicates return 0 for a match and 1 otherwise. LS_DIAL shows the effect of the user type:
// line_search_idle gives 1 with type 0 and 0 with type 2, while LS_DIALING stays at 1 even with
// type 2.
TEST_F(LineTest, SearchPredicatesByState)
{
    struct {
        line_state s;
        int user_type;
        int idle, error_idle, notin_dial;
    } cases[] = {
        {LS_IDLE, 0, 0, 0, 0},      {LS_IDLE_IN_HELD, 0, 0, 1, 0}, {LS_IDLE_ERROR, 0, 1, 0, 0},
        {LS_DIAL, 0, 1, 1, 1},      {LS_DIAL, 2, 0, 1, 1},         {LS_DIALING, 2, 1, 1, 1},
        {LS_CONNECTED, 0, 1, 1, 0},
    };
    for (const auto &c : cases) {
        l_.state = S(c.s);
        gi_user_type = c.user_type;
        EXPECT_EQ(line_search_idle(&l_, nullptr), c.idle) << S(c.s) << "/" << c.user_type;
        EXPECT_EQ(line_search_error_idle(&l_, nullptr), c.error_idle) << S(c.s);
        EXPECT_EQ(line_search_notin_dial(&l_, nullptr), c.notin_dial) << S(c.s);
    }
    l_.id = 2;
    int two = 2, three = 3;
    // Both idle states count here, but the id must match too: id 2 finds the line and id 3 does
    // not.
    for (auto s : {LS_IDLE, LS_IDLE_IN_HELD}) {
        l_.state = S(s);
        EXPECT_EQ(line_search_default_and_idle(&l_, &two), 0);
        EXPECT_EQ(match_idle_line_by_id(&l_, &three), 1);
    }
    l_.state = S(LS_DIAL);
    gi_user_type = 2;
    EXPECT_EQ(match_idle_line_by_id(&l_, &two), 1) << "user-type 2 counts only for the search";
}

TEST_F(LineTest, FewestPendingCallsTheEarliestLineWinningATie)
{
    line lines[3]{};
    for (line &x : lines)
        ASSERT_EQ(line_init(&x, nullptr), 0);
    klist_push_back(&lines[0].pending, new_call());
    klist<line> list{};
    // The list gets no function to free its items: the lines are on the stack, and line_destroy
    // releases them after the list is gone.
    klist_init(&list, KLIST_UNSORTED, static_cast<int (*)(line *)>(nullptr), nullptr);
    for (line &x : lines)
        klist_push_back(&list, &x);
    line *best = nullptr;
    EXPECT_EQ(klist_do(&list, &best, line_search_min_pending), 0);
    EXPECT_EQ(best, &lines[1]);
    klist_destroy(&list);
    for (line &x : lines)
        line_destroy(&x);
}

TEST_F(LineTest, TransactionAndBindingMatchers)
{
    // A made-up address is enough, as the matcher compares the pointer and does not follow it.
    auto *tr = reinterpret_cast<osip_transaction_t *>(0x10);
    EXPECT_EQ(line_search_trans_cmp(&l_, tr), 1) << "no current call";
    l_.current_call = new_call();
    l_.current_call->invite_tr = tr;
    EXPECT_EQ(line_search_trans_cmp(&l_, tr), 0);
    contact b{}, other{};
    l_.current_call->contact = &b;
    b.i_call = 1;
    EXPECT_EQ(pending_call_contact_cmp(l_.current_call, &b), 0);
    EXPECT_EQ(pending_call_contact_cmp(l_.current_call, &other), 1);
    EXPECT_EQ(line_search_dialog_uas(&l_, nullptr), 1) << "a call without dialog never matches";
}

TEST_F(LineTest, DisplayAndUserNames)
{
    struct {
        const char *from;
        const char *display;
        const char *user;
    } cases[] = {
        {"\"Bob Smith\" <sip:200@h>", "Bob Smith", "200"},
        {"Bob <sip:201@h>", "Bob", "201"},
        {"<sip:202@h>", "", "202"},
        {"\"Bo\\\"b\" <sip:203@h>", "Bo\\", "203"},
    };
    for (const auto &c : cases) {
        l_.current_call = new_call();
        l_.current_call->dialog = dialog_from(c.from);
        EXPECT_STREQ(call_get_display_name(l_.current_call), c.display) << c.from;
        EXPECT_STREQ(line_get_display_name(&l_), c.display) << c.from;
        EXPECT_STREQ(call_get_user_name(l_.current_call), c.user) << c.from;
        EXPECT_STREQ(line_get_user_name(&l_), c.user) << c.from;
        call_destroy(l_.current_call);
        // Cleared after the destroy, so that TearDown does not destroy the same call again.
        l_.current_call = nullptr;
    }
    std::string name(400, 'n');
    l_.current_call = new_call();
    l_.current_call->dialog = dialog_from(("\"" + name + "\" <sip:1@h>").c_str());
    // The 400 characters are cut to 255.
    EXPECT_EQ(std::strlen(call_get_display_name(l_.current_call)), 255u);
    // The asserted identity, then the Remote-Party-ID, come before the dialog's.
    l_.current_call->rpid = osip_strdup("rpid-7");
    EXPECT_STREQ(line_get_user_name(&l_), "rpid-7");
    l_.current_call->pai_user = osip_strdup("pai-8");
    l_.current_call->pai_display = osip_strdup("Asserted");
    EXPECT_STREQ(line_get_user_name(&l_), "pai-8");
    EXPECT_STREQ(line_get_display_name(&l_), "Asserted");
}

TEST_F(LineTest, UserNameWithoutCallIsTheLastNumberDialled)
{
    // With neither a call nor a number the result is an empty string and not null, so callers can
    // use it as text.
    EXPECT_STREQ(line_get_user_name(&l_), "");
    l_.number = "5551234";
    EXPECT_STREQ(line_get_user_name(&l_), "5551234");
    l_.current_call = new_call();
    EXPECT_STREQ(line_get_user_name(&l_), "5551234") << "a call still without dialog";
    EXPECT_STREQ(line_get_display_name(&l_), "");
}

TEST_F(LineTest, LineIdByAccountMode)
{
    alias account{};
    account.i_id = 3;
    contact binding{};
    binding.i_id = 1;
    EXPECT_EQ(get_line_id(&l_), -1);
    l_.current_alias = &account;
    l_.current_call = new_call();
    l_.current_call->contact = &binding;
    binding.i_call = 1;
    EXPECT_EQ(get_line_id(&l_), -1) << "outside the multi-account modes";
    // Either multi-account flag is enough by itself, which is why the first is cleared before the
    // second is tried.
    gi_mul_svr = 1;
    EXPECT_EQ(get_line_id(&l_), 2);
    gi_mul_svr = 0;
    gi_mul_num = 1;
    EXPECT_EQ(get_line_id(&l_), 2);
    // Without a binding there is no id even in a multi-account mode, and the alias report below
    // fails for the same reason.
    l_.current_call->contact = nullptr;
    EXPECT_EQ(get_line_id(&l_), -1);
    EXPECT_EQ(report_used_alias_state(&l_, "USED", "100"), -1) << "no binding, nothing sent";
}

TEST_F(LineTest, CallRecordReport)
{
    // The return value is the length of the text without its terminator: the line checked below
    // has 29 characters.
    EXPECT_EQ(build_cdr_1(&l_, "I", "100", "Bob", 1700000000, 42), 29);
    EXPECT_STREQ(gs_buffer, "CDR I 100 \"Bob\" 1700000000 42");
    alias account{};
    account.i_id = 2;
    l_.current_alias = &account;
    gi_mul_svr = 1;
    build_cdr_1(&l_, "O", "200", "", 0, 0);
    // In a multi-account mode the number gets "#" and the account's id less one in front: id 2 and
    // "200" give "#1200".
    EXPECT_STREQ(gs_buffer, "CDR O #1200 \"\" 0 0");
    gi_mul_svr = 0;
    int len = build_cdr_1(&l_, "I", "1", "say \"hi\"", 5, 6);
    // substr(4) drops "CDR ", as the parser takes the rest of the line. The quotes in the name
    // must survive the round trip.
    EXPECT_EQ(palto_parse_cdr(std::string(gs_buffer, len).substr(4)).name, "say \"hi\"");
}

TEST_F(LineTest, CallRecordReportReadsBackWithHostileFields)
{
    struct {
        std::string number, name;
    } cases[] = {
        {"10 0", "a\"b"},
        {"1,2)", "x\ny\rz"},
        {std::string(2000, '7'), "Bob"},
        {"100", std::string(2000, '"')},
        {"100", std::string(300, 'n') + "\nSTOP vorda"},
    };
    for (const auto &c : cases) {
        int len = build_cdr_1(&l_, "I", c.number.c_str(), c.name.c_str(), 17, 3);
        std::string report(gs_buffer, len);
        EXPECT_LE(report.size(), size_t(UI_REPORT_LINE_MAX));
        std::vector<std::string> lines = palto_lines(report);
        ASSERT_EQ(lines.size(), 1u) << report;
        ASSERT_EQ(lines[0].rfind("CDR ", 0), 0u);
        palto_cdr cdr = palto_parse_cdr(lines[0].substr(4));
        EXPECT_TRUE(cdr.incoming);
        EXPECT_EQ(cdr.number.find_first_of(" ,()\""), std::string::npos) << report;
        // Start and duration stand last in the line. Reading 17 and 3 back shows that an overlong
        // report was shortened in its number or name and not cut off at the end.
        EXPECT_EQ(cdr.start, 17u) << report;
        EXPECT_EQ(cdr.duration, 3u) << report;
    }
}

TEST_F(LineTest, CallStartsWithoutSessionAndItsDestroyReleasesWhatItHolds)
{
    // Set before the call is made, because call_init copies the payload type into the call.
    gi_dtmf_pt = 96;
    call *c = new_call();
    EXPECT_EQ(c->session, -1) << "0 is a live session slot";
    EXPECT_EQ(c->dtmf_pt, 96);
    EXPECT_EQ(c->outband_dtmf, 0);
    EXPECT_EQ(c->parent, &l_);
    contact binding{};
    // i_call counts the calls on the binding. Destroying this one must take off exactly one, from
    // 2 to 1.
    binding.i_call = 2;
    c->contact = &binding;
    c->dialog = dialog_from("<sip:1@h>");
    c->rpid = osip_strdup("r");
    c->pai_user = osip_strdup("u");
    c->pai_display = osip_strdup("d");
    sdp_message_init(&c->remote_sdp);
    osip_authorization_init(&c->auth);
    // Destroying the call also reaches through its parent and empties the line's rpid_name.
    l_.rpid_name = "one shot";
    EXPECT_EQ(call_destroy(c), 0);
    EXPECT_EQ(binding.i_call, 1);
    EXPECT_EQ(l_.rpid_name, "");
    EXPECT_EQ(call_destroy(nullptr), -1);
}

TEST_F(LineTest, PendingOrderByCallId)
{
    call *a = new_call(), *b = new_call();
    EXPECT_EQ(call_cmp(a, nullptr), 0);
    EXPECT_EQ(call_cmp(a, b), 0) << "no dialogs";
    a->dialog = dialog_from("<sip:1@h>");
    b->dialog = dialog_from("<sip:2@h>");
    // dialog_from gives both dialogs the Call-ID "c1@h". Replacing the second with "d9@h" makes a
    // sort before b. Before that, a null call or a missing dialog compares as equal.
    osip_free(b->dialog->call_id);
    b->dialog->call_id = osip_strdup("d9@h");
    EXPECT_EQ(call_cmp(a, b), -1);
    EXPECT_EQ(call_cmp(b, a), 1);
    EXPECT_EQ(call_cmp(a, a), 0);
    call_destroy(a);
    call_destroy(b);
}

TEST_F(LineTest, TransferSessionOwnsItsCalls)
{
    ct_session *s = ct_session_create(&l_);
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->name, "ct_session");
    EXPECT_EQ(s->parent, &l_);
    EXPECT_EQ(s->magic, uint32_t(OBJ_MAGIC_HEAP));
    s->first_call = new_call();
    s->second_call = new_call();
    klist_push_back(&l_.ct_sessions, s);
    // The line's list frees the session and both calls (ASan tells a leak).
    klist_empty(&l_.ct_sessions);
    // A session built in place is marked embedded. Its destroy releases the calls but not the
    // struct, so first_call can still be read and must be null.
    ct_session in_place{};
    ASSERT_EQ(ct_session_init(&in_place, &l_), 0);
    EXPECT_EQ(in_place.magic, uint32_t(OBJ_MAGIC_EMBEDDED));
    in_place.first_call = new_call();
    EXPECT_EQ(ct_session_destroy(&in_place), 0);
    EXPECT_EQ(in_place.first_call, nullptr);
}

TEST_F(LineTest, ACallSharedWithATransferSessionIsDestroyedOnce)
{
    // The session of a received REFER holds the current call and the call to
    // the target; a held call may be a session's call as well.
    line l{};
    ASSERT_EQ(line_init(&l, nullptr), 0);
    // Three calls are reachable by five pointers: the current call also through on_current, the
    // held one through the pending list and on_held, and the target call through on_current alone.
    // line_destroy must release each of them once.
    l.current_call = new_call();
    call *held = new_call();
    klist_push_back(&l.pending, held);
    ct_session *on_current = ct_session_create(&l);
    on_current->first_call = l.current_call;
    on_current->second_call = new_call();
    ct_session *on_held = ct_session_create(&l);
    on_held->first_call = held;
    klist_push_back(&l.ct_sessions, on_current);
    klist_push_back(&l.ct_sessions, on_held);
    // ASan tells a call freed twice or one left over.
    EXPECT_EQ(line_destroy(&l), 0);
}

TEST_F(LineUiTest, NewCallTellsTheUiOutOfBandDtmfIsOff)
{
    // The UI must be connected before call_create, which sends the report while it makes the call.
    connect();
    call *c = call_create(&l_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->magic, uint32_t(OBJ_MAGIC_HEAP));
    EXPECT_EQ(reports(), std::vector<std::string>{"T_OB_DTMF 0"});
    call_destroy(c);
}

} // namespace

namespace {

TEST(LineHeader, WritersCutToTheBufferAndAppendAtItsEnd)
{
    // This line never goes through line_init; the writers need only its zeroed header.
    line l{};
    std::string big(600, 'h');
    EXPECT_EQ(line_header_set(&l, big.c_str()), 0);
    EXPECT_EQ(std::strlen(l.header), LINE_HEADER_SIZE - 1);
    // Appending to a full header still returns 0: dropping the text is no error, whereas a null
    // line gives -1.
    EXPECT_EQ(line_header_append(&l, "more"), 0);
    EXPECT_EQ(std::strlen(l.header), LINE_HEADER_SIZE - 1) << "a full header takes nothing";
    line_header_set(&l, "a: 1\n");
    line_header_append(&l, "b: 2\n");
    EXPECT_STREQ(l.header, "a: 1\nb: 2\n");
    line_header_set(&l, "c: 3\n");
    EXPECT_STREQ(l.header, "c: 3\n");
    EXPECT_EQ(line_header_set(nullptr, "x"), -1);
}

} // namespace
