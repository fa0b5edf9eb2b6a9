// The phone's groups, lines and accounts from the command line and the store.
#include "phone_fixture.h"

#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"

#include <map>
#include <memory>
#include <sys/un.h>
#include <vector>

namespace {

// A bound unix datagram socket at a platform path, as a gateway or UI has it.
struct unix_socket {
    int fd;
    std::string path;
    explicit unix_socket(const std::string &at) : path(at)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        // A constructor cannot use the ASSERT macros, which return from a void function, so a
        // failed bind is recorded and the test goes on.
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            ADD_FAILURE() << "bind " << path;
    }
    ~unix_socket()
    {
        close(fd);
        // Closing a unix socket leaves its path in place. Without the unlink the next row could
        // not bind the same path, and a row with a missing socket would still find the old one.
        unlink(path.c_str());
    }
};

// Copies of the fields of a line that the tests compare, in the order of the group's list.
struct line_view {
    int id;
    int t38;
    std::string mg_path;
    std::string ui_path;
    std::string ui_cli_path;
};

// Compared in all its fields. The output operator below leaves the password out, so two bindings
// that differ only there look the same in a failure message.
struct binding_view {
    int id;
    std::string digits, display, login, password;
    bool operator==(const binding_view &) const = default;
};

std::ostream &operator<<(std::ostream &os, const binding_view &b)
{
    return os << b.id << ":" << b.digits << "/" << b.display << "/" << b.login;
}

// The list order is kept on purpose, since several tests check that new lines go to the front or
// to the back.
std::vector<line_view> lines_of(group *g)
{
    std::vector<line_view> out;
    for (klist_item *n = g->lines.head; n; n = n->next) {
        auto *l = klist_element<line>(n);
        out.push_back({l->id, l->t38, l->mg_path, l->ui_path, l->ui_cli_path});
    }
    return out;
}

std::vector<binding_view> bindings_of(alias *a)
{
    std::vector<binding_view> out;
    for (klist_item *n = a->contacts.head; n; n = n->next) {
        auto *c = klist_element<contact>(n);
        out.push_back({c->i_id, c->s_dial_digits, c->s_display_name, c->s_login, c->s_password});
    }
    return out;
}

} // namespace

// Sets up what phone_set_config finds on the machine. The phone makes lines only for sockets that
// exist, so a test first binds gateway and UI sockets below the temporary root, then fills config_
// and calls the phone.
class PhoneConfigTest : public PhoneTest {
  protected:
    temp_phone_root root_;
    start_config config_{};
    // Holds the sockets through pointers, so a growing vector moves the pointers only and does not
    // run the destructor that closes and unlinks.
    std::vector<std::unique_ptr<unix_socket>> sockets_;

    void socket_at(const std::string &path)
    {
        sockets_.push_back(std::make_unique<unix_socket>(root_.make_path(path)));
    }
    // Makes complete pairs numbered from 0: with n = 2 these are mg0, .palto0, mg1 and .palto1,
    // the names the phone tries when no pattern is given.
    void socket_pairs(int n)
    {
        for (int i = 0; i < n; ++i) {
            socket_at("/tmp/mg" + std::to_string(i));
            socket_at("/tmp/.palto" + std::to_string(i));
        }
    }
    std::string at_root(const std::string &path) { return phone_path(path); }
    void with_account()
    {
        config_.server = "127.0.0.1:5070";
        config_.number[0] = "1001";
    }
    // Uses EXPECT because it returns a value, where ASSERT cannot be used. A wrong count is
    // reported but the test goes on with the first group.
    group *only_group()
    {
        EXPECT_EQ(p_.groups.count, 1);
        return klist_first(&p_.groups);
    }
};

TEST_F(PhoneConfigTest, CommandLineMakesALinePerSocketPairLastFirst)
{
    gi_t38 = 1;
    for (int pairs = 1; pairs <= 3; ++pairs) {
        SCOPED_TRACE(pairs);
        // The sockets of the last round must be gone before new ones are bound, since the rounds
        // use the same paths.
        sockets_.clear();
        // The fixture has already made a phone, and the last round has filled it, so each round
        // starts with a new one.
        phone_destroy(&p_);
        ASSERT_EQ(phone_init(&p_, &a_), 0);
        socket_pairs(pairs);
        with_account();
        ASSERT_EQ(phone_set_config(&p_, &config_), 0);
        group *g = only_group();
        auto lines = lines_of(g);
        ASSERT_EQ(static_cast<int>(lines.size()), pairs);
        EXPECT_EQ(p_.line_count, pairs);
        for (int i = 0; i < pairs; ++i) {
            const line_view &l = lines[i];
            // With three pairs, i = 0 gives n = 2, so the first line in the list has id 3 and uses
            // mg2, and the last has id 1 and uses mg0.
            int n = pairs - 1 - i; // the last made is first
            EXPECT_EQ(l.id, n + 1);
            EXPECT_EQ(l.t38, n < 2 ? 1 : 0) << "only the first two lines switch to fax";
            EXPECT_EQ(l.mg_path, at_root("/tmp/mg" + std::to_string(n)));
            EXPECT_EQ(l.ui_path, at_root("/tmp/.palto" + std::to_string(n)));
            // The test binds no socket at this path. The line is given it without one being there.
            EXPECT_EQ(l.ui_cli_path, at_root("/tmp/.palto_cli" + std::to_string(n)));
        }
    }
}

TEST_F(PhoneConfigTest, CommandLineLineStopsAtAFixedPathOrAMissingSocket)
{
    // A pattern without %d names one socket, so there can be one line only, even if further
    // sockets exist. With a %d on both sides the number goes up until a socket of the pair is
    // missing, and at most four lines are made, so the fifth pair is left over.
    struct {
        const char *name;
        const char *mg;
        const char *ui;
        std::vector<std::string> sockets;
        std::vector<int> want_ids;
    } cases[] = {
        {"fixed mg",
         "/tmp/gw",
         nullptr,
         {"/tmp/gw", "/tmp/.palto0", "/tmp/.palto1", "/tmp/mg1"},
         {1}},
        {"fixed ui", nullptr, "/tmp/ui", {"/tmp/ui", "/tmp/mg0", "/tmp/mg1"}, {1}},
        {"no second ui", nullptr, nullptr, {"/tmp/mg0", "/tmp/.palto0", "/tmp/mg1"}, {1}},
        {"own patterns",
         "/tmp/g%d",
         "/tmp/u%d",
         {"/tmp/g0", "/tmp/u0", "/tmp/g1", "/tmp/u1"},
         {2, 1}},
        {"five pairs",
         nullptr,
         nullptr,
         {"/tmp/mg0", "/tmp/.palto0", "/tmp/mg1", "/tmp/.palto1", "/tmp/mg2", "/tmp/.palto2",
          "/tmp/mg3", "/tmp/.palto3", "/tmp/mg4", "/tmp/.palto4"},
         {4, 3, 2, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sockets_.clear();
        phone_destroy(&p_);
        ASSERT_EQ(phone_init(&p_, &a_), 0);
        for (const auto &s : c.sockets)
            socket_at(s);
        // Cleared for each row, because a pattern left from the row before would change which
        // sockets are tried.
        config_ = {};
        with_account();
        config_.mg_pattern = c.mg;
        config_.ui_pattern = c.ui;
        ASSERT_EQ(phone_set_config(&p_, &config_), 0);
        std::vector<int> ids;
        for (const auto &l : lines_of(only_group()))
            ids.push_back(l.id);
        EXPECT_EQ(ids, c.want_ids);
    }
}

TEST_F(PhoneConfigTest, CommandLineWithoutLineEndsTheProcess)
{
    with_account();
    config_.mg_pattern = "127.0.0.1:5000"; // a TCP gateway is no socket here
    // The call runs in a child process, so the exit does not end the test program. Exit code 255
    // is what the system reports for exit(-1), and the text is looked for in the child's error
    // output.
    EXPECT_EXIT(phone_set_config(&p_, &config_), testing::ExitedWithCode(255),
                "line create error, no line created!");
}

TEST_F(PhoneConfigTest, CommandLinePatternWithAnotherPercentFails)
{
    // A full pair exists, so the failure can only come from the pattern.
    socket_pairs(1);
    with_account();
    // One %d is all a pattern may contain. Another conversion or a second %d is refused before a
    // group is added to the phone.
    for (const char *pattern : {"/tmp/mg%s", "/tmp/mg%d%d", "/tmp/%x"}) {
        config_.mg_pattern = pattern;
        EXPECT_EQ(phone_set_config(&p_, &config_), -1) << pattern;
        EXPECT_EQ(p_.groups.count, 0);
    }
}

TEST_F(PhoneConfigTest, CommandLineNoUiLineNeedsAGateway)
{
    gi_no_ui = 1;
    with_account();
    // Without a UI there is no default gateway to fall back on. The failed call leaves the phone
    // usable, as the same phone is configured again below.
    EXPECT_EQ(phone_set_config(&p_, &config_), -1) << "no mg error!";
    EXPECT_EQ(p_.groups.count, 0);

    config_.mg_pattern = "127.0.0.1:5000";
    ASSERT_EQ(phone_set_config(&p_, &config_), 0);
    auto lines = lines_of(only_group());
    ASSERT_EQ(lines.size(), 1u);
    // A host and port is taken as written and is not placed below the root, unlike a socket path.
    EXPECT_EQ(lines[0].mg_path, "127.0.0.1:5000");
    EXPECT_EQ(lines[0].ui_path, "") << "the console";
    EXPECT_EQ(lines[0].ui_cli_path, at_root("/tmp/.palto_cli0"));
    // This single line gets id 0, while lines made from socket pairs count from 1.
    EXPECT_EQ(lines[0].id, 0);
}

TEST_F(PhoneConfigTest, CommandLineIdentitiesTakeTheirSlots)
{
    // The binding's id is the slot of its number and not its place in the list. The number in slot
    // 1 alone therefore gives one binding with id 1, and the slots 0 and 2 give the ids 0 and 2.
    struct {
        const char *name;
        std::vector<int> given;
        std::vector<int> want_ids;
    } cases[] = {
        {"u2 alone", {1}, {1}},
        {"u1 u3", {0, 2}, {0, 2}},
        {"all four", {0, 1, 2, 3}, {0, 1, 2, 3}},
    };
    const char *numbers[] = {"1001", "1002", "1003", "1004"};
    const char *logins[] = {"l1", "l2", "l3", "l4"};
    socket_pairs(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        phone_destroy(&p_);
        ASSERT_EQ(phone_init(&p_, &a_), 0);
        config_ = {};
        config_.server = "127.0.0.1";
        for (int k : c.given) {
            config_.number[k] = numbers[k];
            config_.login_name[k] = logins[k];
        }
        // Set in every row, also where slot 1 has no number. A display name alone makes no
        // binding, as the row "u1 u3" shows.
        config_.display_name[1] = "Two";
        ASSERT_EQ(phone_set_config(&p_, &config_), 0);
        alias *a = klist_first(&only_group()->aliases);
        ASSERT_NE(a, nullptr);
        auto bindings = bindings_of(a);
        ASSERT_EQ(bindings.size(), c.want_ids.size());
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            int k = c.want_ids[i];
            // The password is expected to be empty because no row sets one.
            EXPECT_EQ(bindings[i],
                      (binding_view{k, numbers[k], k == 1 ? "Two" : "", logins[k], ""}));
        }
        EXPECT_EQ(a->default_contact, klist_first(&a->contacts)) << "the first given";
    }
}

TEST_F(PhoneConfigTest, CommandLineServersAndAccountSettings)
{
    socket_pairs(1);
    config_.server = "sip.example.net:5070";
    config_.number[0] = "1001";
    config_.user_agent = "desk phone";
    config_.stun_server = "stun.example.net";
    // A value above zero is used as it is, while the subscription's "0" below is replaced by 3600
    // seconds.
    config_.expires = "600";
    config_.subscribe_expiry = "0";
    config_.forward_number = "2002";
    config_.forward_type = "1";
    config_.local_port = "5080";
    config_.mwi = "1";
    config_.outbound_proxy = "10.0.0.9";
    // The account takes its call waiting from this option when it comes from the command line.
    gi_is_waiting = 0;
    ASSERT_EQ(phone_set_config(&p_, &config_), 0);
    EXPECT_EQ(p_.user_agent, "DESK PHONE");
    EXPECT_EQ(p_.registrar, "sip.example.net:5070");
    EXPECT_EQ(p_.proxy, "sip.example.net:5070");
    // The domain is the server without its port, while registrar and proxy keep it.
    EXPECT_EQ(p_.domain, "sip.example.net");
    EXPECT_EQ(p_.stun_server, "stun.example.net");
    // Naming a STUN server is enough to turn STUN on.
    EXPECT_EQ(gi_is_stun, 1);
    EXPECT_EQ(p_.local_port, 5080);
    EXPECT_EQ(p_.mwi, 1);
    EXPECT_EQ(p_.outbound_proxy, "10.0.0.9");
    alias *a = klist_first(&only_group()->aliases);
    EXPECT_EQ(a->i_expires, 600);
    EXPECT_EQ(a->i_sub_expires, 3600);
    EXPECT_EQ(a->s_forward_number, "2002");
    EXPECT_EQ(a->i_forward_type, 1);
    EXPECT_EQ(a->i_call_waiting, 0);
    EXPECT_EQ(a->s_server, "sip.example.net:5070");
    EXPECT_EQ(a->s_home_domain, "sip.example.net");
    EXPECT_EQ(a->s_outbound_proxy, "10.0.0.9");
}

TEST_F(PhoneConfigTest, CommandLineWithoutServerOrNumber)
{
    socket_pairs(1);
    EXPECT_EQ(phone_set_config(&p_, &config_), -1) << "server not set!";

    config_.server = "127.0.0.1";
    EXPECT_EQ(phone_set_config(&p_, &config_), -1) << "no dial digits!";
    // Both refusals leave the phone without a group, so nothing of a half-made account stays
    // behind.
    EXPECT_EQ(p_.groups.count, 0);

    // P2P stands in for both, with the phone's own address.
    phone_destroy(&p_);
    ASSERT_EQ(phone_init(&p_, &a_), 0);
    config_ = {};
    gi_p2p = 1;
    ASSERT_EQ(phone_set_config(&p_, &config_), 0);
    EXPECT_EQ(p_.registrar, "127.0.0.1");
    // The option goes from 1 to 2 once the phone has made its own account, so a later run in the
    // same process must set it again.
    EXPECT_EQ(gi_p2p, 2);
    EXPECT_EQ(gi_no_keepalive, 1);
    alias *a = klist_first(&only_group()->aliases);
    EXPECT_EQ(bindings_of(a), (std::vector<binding_view>{{0, "127.0.0.1", "P2P", "", ""}}));
    EXPECT_EQ(a->default_contact, klist_first(&a->contacts));
}

// The same phone, configured from stored keys. Keys stay in the store until they are unset, so
// tests that go through a table remove those of the row before.
class PhoneStoreTest : public PhoneConfigTest {
  protected:
    void SetUp() override
    {
        PhoneConfigTest::SetUp();
        // A test that calls options_set_defaults has to set this again, as PhoneSettings does for
        // each row.
        gi_syscfg_type = 2;
    }
    void set(const std::map<std::string, std::string> &keys)
    {
        for (const auto &[k, v] : keys)
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
    }
    // Account j in group g with dial digits `digits`.
    void account(int j, int g, const std::string &digits)
    {
        // Writes the three keys an account cannot do without: a group that exists, a number and a
        // server. Tests of skipped accounts leave one of them out or spoil it.
        std::string prefix = "SIP_CONTACT" + std::to_string(j) + "_";
        set({{prefix + "GROUP", std::to_string(g)},
             {prefix + "DIAL_DIGITS", digits},
             {prefix + "SERVER", "127.0.0.1:5070"}});
    }
    // One inner list for each group that is left, so a dropped group shows as a missing list and
    // not as an empty one.
    std::vector<std::vector<int>> line_ids_by_group()
    {
        std::vector<std::vector<int>> out;
        for (klist_item *n = p_.groups.head; n; n = n->next) {
            out.emplace_back();
            for (const auto &l : lines_of(klist_element<group>(n)))
                out.back().push_back(l.id);
        }
        return out;
    }
    // Goes through the groups in list order and through the accounts inside each, so the result
    // shows both orders at once.
    std::vector<int> account_ids()
    {
        std::vector<int> out;
        for (klist_item *n = p_.groups.head; n; n = n->next)
            for (klist_item *m = klist_element<group>(n)->aliases.head; m; m = m->next)
                out.push_back(klist_element<alias>(m)->i_id);
        return out;
    }
};

TEST_F(PhoneStoreTest, GroupsInReverseWithALineEachAndWithoutAccountDropped)
{
    set({{"SIP_GROUP_NUM", "3"}});
    account(0, 0, "1001");
    account(1, 1, "1002");
    // Group 2 has its line but no account.
    ASSERT_EQ(phone_set_config_from_syscfg(&p_), 0);
    EXPECT_EQ(line_ids_by_group(), (std::vector<std::vector<int>>{{2}, {1}}));
    EXPECT_EQ(account_ids(), (std::vector<int>{1, 0}));
    group *g = klist_first(&p_.groups);
    auto lines = lines_of(g);
    EXPECT_EQ(lines[0].mg_path, at_root("/tmp/mg1"));
    EXPECT_EQ(lines[0].ui_cli_path, at_root("/tmp/.palto_cli1"));
}

TEST_F(PhoneStoreTest, LinesFollowTheirGroupKeysUntilOneIsOutOfRange)
{
    struct {
        const char *name;
        std::map<std::string, std::string> keys;
        std::vector<std::vector<int>> want;
    } cases[] = {
        {"all in group 0",
         {{"SIP_LINE0_GROUP", "0"},
          {"SIP_LINE1_GROUP", "0"},
          {"SIP_LINE2_GROUP", "0"},
          {"SIP_LINE3_GROUP", "5"}},
         {{1, 2, 3}}},
        {"negative ends",
         {{"SIP_LINE0_GROUP", "0"}, {"SIP_LINE1_GROUP", "-1"}, {"SIP_LINE2_GROUP", "0"}},
         {{1}}},
        {"at most four",
         {{"SIP_LINE0_GROUP", "0"},
          {"SIP_LINE1_GROUP", "0"},
          {"SIP_LINE2_GROUP", "0"},
          {"SIP_LINE3_GROUP", "0"},
          {"SIP_LINE4_GROUP", "0"},
          {"SIP_LINE5_GROUP", "0"}},
         {{1, 2, 3, 4}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        phone_destroy(&p_);
        ASSERT_EQ(phone_init(&p_, &a_), 0);
        // Takes away the line keys of the row before, which would otherwise add lines to a shorter
        // row.
        for (int i = 0; i < 6; ++i)
            syscfg_unset(("SIP_LINE" + std::to_string(i) + "_GROUP").c_str());
        set({{"SIP_GROUP_NUM", "2"}, {"SIP_LINE0_MG", "10.0.0.5:6000"}});
        set(c.keys);
        // Only group 0 gets an account, so group 1 is dropped and each row expects one inner list.
        account(0, 0, "1001");
        ASSERT_EQ(phone_set_config_from_syscfg(&p_), 0);
        EXPECT_EQ(line_ids_by_group(), c.want);
        EXPECT_EQ(lines_of(klist_first(&p_.groups))[0].mg_path, "10.0.0.5:6000");
    }
}

TEST_F(PhoneStoreTest, AccountsSkippedWhenDisabledOutOfRangeOrWithoutNumberOrServer)
{
    set({{"SIP_GROUP_NUM", "1"}});
    // A complete account before the faulty ones. Together with account 19 at the end it shows that
    // a skipped number does not stop the search.
    account(0, 0, "1000");
    account(3, 0, "1003");
    set({{"SIP_CONTACT3_DISABLE", "1"}});
    account(4, 1, "1004");                                                    // no group 1
    account(5, -1, "1005");                                                   // not a group
    set({{"SIP_CONTACT6_GROUP", "0"}, {"SIP_CONTACT6_SERVER", "127.0.0.1"}}); // no number
    set({{"SIP_CONTACT7_GROUP", "0"}, {"SIP_CONTACT7_DIAL_DIGITS", "1007"}}); // no server
    account(19, 0, "1019");
    ASSERT_EQ(phone_set_config_from_syscfg(&p_), 0);
    // The order within the group is that of the account numbers.
    EXPECT_EQ(account_ids(), (std::vector<int>{0, 19}));
}

TEST_F(PhoneStoreTest, AccountFieldsAndServerStandIns)
{
    set({{"SIP_GROUP_NUM", "1"},
         {"SIP_CONTACT0_GROUP", "0"},
         {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
         {"SIP_CONTACT0_LOGIN", ""},
         {"SIP_CONTACT0_PASSWD", "secret"},
         {"SIP_CONTACT0_DIAL_DIGITS_3", "1003"},
         {"SIP_CONTACT0_DISPLAY_NAME_3", "Three"},
         {"SIP_CONTACT0_PROXY", "proxy.example.net:5080"},
         {"SIP_CONTACT0_EXPIRED", "120"},
         {"SIP_CONTACT0_SUBSCRIBE_EXPIRED", "0"},
         {"SIP_CONTACT0_FORWARD_TYPE", "2"},
         {"SIP_CONTACT0_FORWARD_NUMBER", "3003"},
         {"SIP_CONTACT0_CALL_WAIT", ""},
         {"SIP_CONTACT1_GROUP", "0"},
         {"SIP_CONTACT1_DIAL_DIGITS", "1101"},
         {"SIP_CONTACT1_HOME_DOMAIN", "home.example.net"},
         {"SIP_REGISTRAR", "reg.example.net"},
         {"SIP_PROXY", "px.example.net"}});
    ASSERT_EQ(phone_set_config_from_syscfg(&p_), 0);
    group *g = only_group();
    int zero = 0;
    // The search takes the id by pointer, so it needs a variable to point to.
    alias *a0 = group_get_alias_by_id(g, &zero);
    ASSERT_NE(a0, nullptr);
    // The key suffix counts from 1 and the binding's id from 0, so DIAL_DIGITS_3 becomes id 2. The
    // missing second number leaves a gap and does not end the list.
    EXPECT_EQ(bindings_of(a0), (std::vector<binding_view>{{0, "1001", "", "", "secret"},
                                                          {2, "1003", "Three", "", ""}}));
    EXPECT_EQ(a0->default_contact, klist_first(&a0->contacts));
    // The account's own proxy goes before the phone's registrar, although SIP_REGISTRAR is set as
    // well.
    EXPECT_EQ(a0->s_server, "proxy.example.net:5080") << "the proxy stands in";
    EXPECT_EQ(a0->s_proxy, "proxy.example.net:5080");
    EXPECT_EQ(a0->s_home_domain, "proxy.example.net");
    EXPECT_EQ(a0->i_expires, 120);
    // A stored 0 is replaced by 3600 here too, as on the command line.
    EXPECT_EQ(a0->i_sub_expires, 3600);
    EXPECT_EQ(a0->i_forward_type, 2);
    EXPECT_EQ(a0->s_forward_number, "3003");
    EXPECT_EQ(a0->i_call_waiting, 0) << "present but empty";

    int one = 1;
    alias *a1 = group_get_alias_by_id(g, &one);
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(a1->s_server, "reg.example.net") << "the phone's registrar";
    EXPECT_EQ(a1->s_proxy, "px.example.net");
    // A home domain in the store is used as given and is not taken from the server's name.
    EXPECT_EQ(a1->s_home_domain, "home.example.net");
    // The key is missing for this account, which means call waiting is on. Account 0 has the key
    // with an empty value, which means off.
    EXPECT_EQ(a1->i_call_waiting, 1);
    // The value for an account without an EXPIRED key.
    EXPECT_EQ(a1->i_expires, 300);
}

TEST_F(PhoneStoreTest, PhoneSettings)
{
    // A STUN server alone turns STUN on. If the traversal key is present it must be "STUN" in
    // capitals, and "stun" turns it off. A DTMF payload type below 96, where the dynamic types
    // begin, is raised to 96, so 90 becomes 96, and without the key it is 101.
    struct {
        const char *name;
        std::map<std::string, std::string> keys;
        int want_stun;
        int want_dtmf_pt;
    } cases[] = {
        {"stun", {{"SIP_STUN_SERVER", "stun.example.net"}}, 1, 101},
        {"STUN", {{"SIP_STUN_SERVER", "s"}, {"SIP_NAT_TRAVERSAL", "STUN"}}, 1, 101},
        {"lower stun", {{"SIP_STUN_SERVER", "s"}, {"SIP_NAT_TRAVERSAL", "stun"}}, 0, 101},
        {"dtmf 90", {{"DTMF_PAYLOAD_TYPE", "90"}}, 0, 96},
        {"dtmf 96", {{"DTMF_PAYLOAD_TYPE", "96"}}, 0, 96},
        {"dtmf 101", {{"DTMF_PAYLOAD_TYPE", "101"}}, 0, 101},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The results are read from globals, so without this a row could pass on the values of the
        // row before.
        options_set_defaults();
        gi_syscfg_type = 2;
        phone_destroy(&p_);
        ASSERT_EQ(phone_init(&p_, &a_), 0);
        for (const char *k : {"SIP_STUN_SERVER", "SIP_NAT_TRAVERSAL", "DTMF_PAYLOAD_TYPE"})
            syscfg_unset(k);
        set({{"SIP_GROUP_NUM", "1"}});
        account(0, 0, "1001");
        set(c.keys);
        ASSERT_EQ(phone_set_config_from_syscfg(&p_), 0);
        EXPECT_EQ(gi_is_stun, c.want_stun);
        // With STUN off the server is not taken over, even though the row "lower stun" has one in
        // the store.
        EXPECT_EQ(p_.stun_server.empty(), c.want_stun == 0);
        EXPECT_EQ(gi_dtmf_pt, c.want_dtmf_pt);
    }
}

TEST_F(PhoneStoreTest, RegistrarProxyDomainAndPorts)
{
    set({{"SIP_GROUP_NUM", "1"},
         {"SIP_PROXY", "px.example.net:5070"},
         {"SIP_PORTFWD_GW", "203.0.113.1:6000"},
         {"SIP_LOCAL_PORT", "5090"},
         {"SIP_MWI", "1"},
         {"VENID", "maker"}});
    // With this option the user agent comes from the stored VENID, in capitals.
    gi_user_agent = 1;
    account(0, 0, "1001");
    ASSERT_EQ(phone_set_config_from_syscfg(&p_), 0);
    // No registrar is stored, so the proxy takes its place with its port, and the domain is made
    // from it without the port.
    EXPECT_EQ(p_.registrar, "px.example.net:5070");
    EXPECT_EQ(p_.domain, "px.example.net");
    EXPECT_EQ(p_.contact_addr, "203.0.113.1:6000");
    // A stored forwarding address is used as the contact address and also turns port forwarding
    // on.
    EXPECT_EQ(p_.port_forward, 1);
    EXPECT_EQ(p_.local_port, 5090);
    EXPECT_EQ(p_.mwi, 1);
    EXPECT_EQ(p_.user_agent, "MAKER");
}

TEST_F(PhoneStoreTest, GroupCountOutsideOneToTwentyFails)
{
    // An empty value is refused like 0, so the number of groups has no default.
    for (const char *num : {"", "0", "21", "-1"}) {
        set({{"SIP_GROUP_NUM", num}});
        EXPECT_EQ(phone_set_config_from_syscfg(&p_), -1) << num;
        EXPECT_EQ(p_.groups.count, 0);
    }
    set({{"SIP_GROUP_NUM", "20"}});
    // Group 19 is the last of twenty. The line key puts the first line there too, so this group
    // has both a line and an account and is kept.
    account(0, 19, "1019");
    set({{"SIP_LINE0_GROUP", "19"}});
    ASSERT_EQ(phone_set_config_from_syscfg(&p_), 0);
    EXPECT_EQ(account_ids(), (std::vector<int>{0}));
}

TEST_F(PhoneStoreTest, P2pWithoutAccountsUsesTheOwnAddress)
{
    set({{"SIP_GROUP_NUM", "1"}, {"SIP_P2P_ENABLE", "1"}});
    // Set to 1 beforehand, so that the 0 expected below shows that the configuration itself
    // changed it.
    gi_no_keepalive = 1;
    ASSERT_EQ(phone_set_config_from_syscfg(&p_), 0);
    alias *a = klist_first(&only_group()->aliases);
    ASSERT_NE(a, nullptr);
    // No address of the interface is stored yet, so the phone's own address is the loopback one.
    EXPECT_EQ(bindings_of(a), (std::vector<binding_view>{{0, "127.0.0.1", "P2P", "", ""}}));
    EXPECT_EQ(a->s_server, "127.0.0.1");
    EXPECT_EQ(a->s_home_domain, "127.0.0.1");
    EXPECT_EQ(gi_p2p, 2);
    EXPECT_EQ(gi_no_keepalive, 0) << "the store keeps keep-alives on";

    phone_destroy(&p_);
    ASSERT_EQ(phone_init(&p_, &a_), 0);
    // The first run left the option at 2. It is cleared so that the stored SIP_P2P_ENABLE, which
    // is still there, has to turn it on again.
    gi_p2p = 0;
    set({{"@eth0_ip", "192.0.2.10"}});
    ASSERT_EQ(phone_set_config_from_syscfg(&p_), 0);
    a = klist_first(&only_group()->aliases);
    // With an address stored for the interface, that address becomes the account's number.
    EXPECT_EQ(bindings_of(a)[0].digits, "192.0.2.10");
}
