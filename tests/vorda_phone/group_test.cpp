// Groups, and the line and account records they hold.
#include "phone_fixture.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/line.h"

#include <vector>

// Checks the records a phone is built from: what creating a line, account or binding fills in, how
// the matchers find them by dial digits or id, and which timers registration arms. Options are
// globals, set before the call that reads them. Records made on the heap are pushed onto their
// parent's list, while those initialised in place are destroyed by hand. The timer tests look at
// the pending list and do not run it, so nothing is sent.
TEST_F(PhoneTest, LineStartsInItsDialectsStateWithItsLists)
{
    // Both options must be 2 for LS_START_IN_PROGRESS. The row {1, 2} shows that a nonzero old_ui
    // is not enough, and {2, 0} that old_ui cannot decide alone.
    struct {
        int old_ui, omode;
        line_state want;
    } cases[] = {
        {0, 0, line_state::LS_IDLE_ERROR},        {2, 0, line_state::LS_IDLE_ERROR},
        {0, 2, line_state::LS_IDLE_ERROR},        {1, 2, line_state::LS_IDLE_ERROR},
        {2, 2, line_state::LS_START_IN_PROGRESS},
    };
    group *g = group_create(&p_);
    for (const auto &c : cases) {
        // Set before line_create, because the state is chosen while the line is created.
        gi_old_ui = c.old_ui;
        gi_omode = c.omode;
        line *l = line_create(g);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->state, static_cast<int32_t>(c.want)) << c.old_ui << " " << c.omode;
        EXPECT_EQ(l->magic, OBJ_MAGIC_HEAP);
        EXPECT_EQ(l->parent, g);
        EXPECT_NE(l->codec, nullptr);
        EXPECT_EQ(l->mg_fd, -1);
        EXPECT_EQ(l->mgcli, nullptr);
        EXPECT_EQ(l->pending.destroy, call_destroy);
        EXPECT_EQ(l->ct_sessions.destroy, ct_session_destroy);
        // Once on the list the line goes with the group, so the test does not destroy it itself.
        klist_push_back(&g->lines, l);
    }
    // A line set up in place is marked embedded rather than heap. line_destroy therefore empties
    // it but leaves the storage, and codec can still be read afterwards.
    line embedded;
    ASSERT_EQ(line_init(&embedded, g), 0);
    EXPECT_EQ(embedded.magic, OBJ_MAGIC_EMBEDDED);
    EXPECT_EQ(line_destroy(&embedded), 0);
    EXPECT_EQ(embedded.codec, nullptr);
    EXPECT_EQ(line_destroy(nullptr), -1);
    EXPECT_EQ(group_destroy(g), 0); // frees the lines; ASan checks the rest
}

TEST(LineStates, UiNamesFromTheTable)
{
    // The wanted strings are the table's, not the enumerators' spelling: LS_LOCAL_RINGING gives
    // "CT-FAILED". States without a row, and numbers outside the enum such as -1, give "UNKNOWN".
    struct {
        line_state state;
        const char *want;
    } cases[] = {
        {line_state::LS_START_IN_PROGRESS, "START-IN-PROGRESS"},
        {line_state::LS_REGISTRY_FAILED, "REGISTRY-FAIL"},
        {line_state::LS_IDLE, "IDLE"},
        {line_state::LS_IDLE_ERROR, "IDLE-ERROR"},
        {line_state::LS_LOCAL_RINGING, "CT-FAILED"},
        {line_state::LS_RETRIEVING, "RETRIEVING"},
        {line_state::LS_LOGOUT, "LOGOUT"},
        {line_state::LS_IDLE_IN_HELD, "UNKNOWN"},
        {line_state::LS_REFER, "UNKNOWN"},
        {line_state::LS_HELD_ON_DIALING, "UNKNOWN"},
        {line_state::LS_HW_FAIL, "UNKNOWN"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(line_state_name(static_cast<int32_t>(c.state)), c.want);
    EXPECT_STREQ(line_state_name(-1), "UNKNOWN");
    int named = 0;
    // A row with a null name ends the table. The count is pinned, so adding or dropping a row
    // means changing the 22 below.
    for (const line_state_cmd *row = line_state_cmd_array; row->name; ++row)
        ++named;
    EXPECT_EQ(named, 22);
}

TEST_F(PhoneTest, AccountAndBindingRecordsAndMatchers)
{
    group *g = group_create(&p_);
    alias *a = alias_create(g);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->magic, OBJ_MAGIC_HEAP);
    EXPECT_STREQ(a->name, "alias");
    EXPECT_EQ(a->parent, g);
    EXPECT_EQ(a->codec, nullptr) << "only with alias-codec";
    // Two bindings on one account, so that a matcher looking at the first alone would miss "1002".
    for (const char *digits : {"1001", "1002"}) {
        contact *c = contact_create(a);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->i_cseq, 1);
        EXPECT_EQ(c->i_second, 1);
        EXPECT_EQ(c->parent, a);
        c->s_dial_digits = digits;
        c->s_password = "secret";
        klist_push_back(&a->contacts, c);
    }
    a->i_id = 7;
    klist_push_back(&g->aliases, a);
    klist_push(&p_.groups, g);

    // The matchers return 0 for a match and 1 otherwise, as a comparison would. "100" is a prefix
    // of "1001" and "10010" extends it, so only equality of the whole string counts.
    struct {
        const char *key;
        int want;
    } keys[] = {{"1001", 0}, {"1002", 0}, {"100", 1}, {"10010", 1}, {"", 1}};
    for (const auto &k : keys) {
        EXPECT_EQ(alias_search_by_dial_digits(a, k.key), k.want) << k.key;
        EXPECT_EQ(group_search_by_alias(g, k.key), k.want) << k.key;
    }
    // The search goes from the phone's groups through the account to its second binding, yet
    // returns the group, the element of the list searched.
    EXPECT_EQ(klist_search_ex(&p_.groups, "1002", group_search_by_alias), g);

    int id = 7;
    EXPECT_EQ(group_get_alias_by_id(g, &id), a);
    id = 0;
    EXPECT_EQ(group_get_alias_by_id(g, &id), nullptr);

    // Bindings sort by their dial digits. A null second argument gives -1 instead of being read.
    contact x{}, y{};
    x.s_dial_digits = "1001";
    y.s_dial_digits = "1002";
    EXPECT_EQ(contact_cmp(&x, &y), -1);
    EXPECT_EQ(contact_cmp(&y, &x), 1);
    EXPECT_EQ(contact_cmp(&x, &x), 0);
    EXPECT_EQ(contact_cmp(&x, nullptr), -1);
}

TEST_F(PhoneTest, AccountWithAliasCodecHasItsTable)
{
    gi_alias_codec = 1;
    alias a;
    ASSERT_EQ(alias_init(&a, nullptr), 0);
    EXPECT_NE(a.codec, nullptr);
    EXPECT_EQ(a.magic, OBJ_MAGIC_EMBEDDED);
    EXPECT_EQ(alias_destroy(&a), 0);
    EXPECT_EQ(alias_destroy(nullptr), -1);
}

// What group_register armed: (callback, argument, delay) per timer.
struct armed {
    ktimer_cb callback;
    void *arg;
    long ms;
};

// Expiry times are absolute, so the clock is subtracted to get a delay. With expiry at 12 s 500000
// us and now at 11 s 700000 us, that is 1000 + (-200) = 800 ms.
static std::vector<armed> armed_timers(ktimer *timers)
{
    std::vector<armed> out;
    timeval now;
    ktimer_clock(&now);
    for (klist_item *n = timers->items.head; n; n = n->next) {
        auto *t = klist_element<ktimer_item>(n);
        long ms = (t->expire.tv_sec - now.tv_sec) * 1000 + (t->expire.tv_usec - now.tv_usec) / 1000;
        out.push_back({t->callback, t->arg, ms});
    }
    return out;
}

TEST_F(PhoneTest, RegisterStartsOnlyTheFirstAccountUnlessEachHasItsOwnServer)
{
    struct {
        int p2p, mul_svr, reg_mode;
        int want_timers;
        bool want_options;
    } cases[] = {
        {0, 0, 0, 1, false}, {0, 0, 1, 2, true}, {2, 0, 1, 0, false}, // P2P: no registrar at all
        {1, 0, 0, 1, false},                                          // asked for, not in force
        {0, 1, 1, 3, false}, // each account registers itself
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.p2p << c.mul_svr << c.reg_mode);
        gi_p2p = c.p2p;
        gi_mul_svr = c.mul_svr;
        gi_reg_mode = c.reg_mode;
        group *g = group_create(&p_);
        alias *accounts[3];
        for (auto &al : accounts) {
            al = alias_create(g);
            al->i_expires = 600;
            klist_push_back(&g->aliases, al);
        }
        EXPECT_EQ(group_register(g, &a_.timers), 0);
        auto timers = armed_timers(&a_.timers);
        ASSERT_EQ(static_cast<int>(timers.size()), c.want_timers);
        // Each account gets its own timer, due at once and in list order, and its i_expires of 600
        // is copied to i_cur_expires.
        if (c.mul_svr) {
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(timers[i].callback, alias_register_timer);
                EXPECT_EQ(timers[i].arg, accounts[i]);
                EXPECT_EQ(timers[i].ms, 0);
                EXPECT_EQ(accounts[i]->i_cur_expires, 600);
            }
        } else if (c.want_timers > 0) {
            EXPECT_EQ(timers[0].callback, alias_register_timer);
            EXPECT_EQ(timers[0].arg, accounts[0]);
            EXPECT_EQ(timers[0].ms, 0);
            EXPECT_EQ(accounts[0]->i_cur_expires, 600);
            // The second account stays at 0: without mul_svr the first one alone is started.
            EXPECT_EQ(accounts[1]->i_cur_expires, 0);
        }
        if (c.want_options) {
            EXPECT_EQ(timers[1].callback, alias_options_timer);
            EXPECT_EQ(timers[1].arg, accounts[0]);
            EXPECT_EQ(timers[1].ms, 1000);
        }
        // The pending timers hold pointers to this case's accounts, so they go before the group
        // does. The fresh list keeps them out of the next case's count.
        ktimer_destroy(&a_.timers);
        ktimer_init(&a_.timers, nullptr);
        group_destroy(g);
    }
}

TEST_F(PhoneTest, TimersWithoutStunStartTheGroupsAtOnce)
{
    group *g = group_create(&p_);
    alias *al = alias_create(g);
    klist_push_back(&g->aliases, al);
    klist_push(&p_.groups, g);
    // In seconds: 20 here becomes the 20000 ms delay expected below.
    keepalive_exp = 20;
    ASSERT_EQ(phone_set_timer(&p_, &a_.timers), 0);
    auto timers = armed_timers(&a_.timers);
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[0].callback, alias_register_timer);
    EXPECT_EQ(timers[1].callback, phone_check_keepalive);
    EXPECT_EQ(timers[1].ms, 20000);

    ktimer_destroy(&a_.timers);
    ktimer_init(&a_.timers, nullptr);
    p_.stun_server = "127.0.0.1";
    ASSERT_EQ(phone_set_timer(&p_, &a_.timers), 0);
    timers = armed_timers(&a_.timers);
    ASSERT_EQ(timers.size(), 2u) << "registration waits for the first STUN answer";
    EXPECT_EQ(timers[0].callback, phone_stun);
    EXPECT_EQ(timers[0].ms, 3000);
}
