/*
 * Tests how the phone turns its command line and its stored settings into global integers, a
 * start_config record and log lines. The command-line cases build an argument list, run parse_cmd
 * over it and then compare the globals, the record, the argument bytes or the captured log with a
 * table or fixed values. Two further groups call helpers directly: cmdline_local_port for port
 * texts and cmdline_expand_pattern for paths with a number in them. The last group puts keys in
 * the settings store, calls set_osip_default_value and reads the timers back. Since the settings
 * are globals of the process, the fixtures restore the defaults before and after a test, and the
 * tables that write them reset them between rows as well.
 */
#include "vorda/phone/cmdline.h"

#include "platform/syscfg/syscfg.h"
#include "tests/support/capture.h"
#include "tests/support/command_line.h"
#include "tests/support/phone_root.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/osip_timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every integer setting, to tell that an option wrote the one it names and
// no other.
const std::vector<std::pair<const char *, int *>> all_settings = {
    {"gi_fast_crypt", &gi_fast_crypt},
    {"gi_rc4_crypt", &gi_rc4_crypt},
    {"gi_et263_crypt", &gi_et263_crypt},
    {"gi_avs_crypt", &gi_avs_crypt},
    {"gi_n2c_crypt", &gi_n2c_crypt},
    {"gi_vos_crypt", &gi_vos_crypt},
    {"gi_et263_crypt_t", &gi_et263_crypt_t},
    {"gi_et263_crypt_l", &gi_et263_crypt_l},
    {"gi_srv", &gi_srv},
    {"gi_syscfg_type", &gi_syscfg_type},
    {"gi_old_ui", &gi_old_ui},
    {"gi_no_ui", &gi_no_ui},
    {"gi_dispatch", &gi_dispatch},
    {"gi_dtmf_pt", &gi_dtmf_pt},
    {"gi_outband_dtmf_type", &gi_outband_dtmf_type},
    {"gi_pound_key_as_digit", &gi_pound_key_as_digit},
    {"gi_omode", &gi_omode},
    {"gi_is_waiting", &gi_is_waiting},
    {"gi_invite_non_sdp", &gi_invite_non_sdp},
    {"gi_max_pending_call", &gi_max_pending_call},
    {"gi_ptime", &gi_ptime},
    {"gi_set_ptime", &gi_set_ptime},
    {"gi_lc_music_on_hold", &gi_lc_music_on_hold},
    {"gi_dial_on_hold", &gi_dial_on_hold},
    {"gi_auto_idle", &gi_auto_idle},
    {"gi_early_media", &gi_early_media},
    {"gi_pending_lbc", &gi_pending_lbc},
    {"gi_default_line", &gi_default_line},
    {"gi_user_type", &gi_user_type},
    {"gi_virtual_rb_tone", &gi_virtual_rb_tone},
    {"gi_t38", &gi_t38},
    {"gi_caller_drop_call_exp", &gi_caller_drop_call_exp},
    {"gi_pmode", &gi_pmode},
    {"gi_reg_send_star", &gi_reg_send_star},
    {"gi_register_retry_interval", &gi_register_retry_interval},
    {"gi_backup_svr", &gi_backup_svr},
    {"gi_ignore_contact", &gi_ignore_contact},
    {"gi_mul_svr", &gi_mul_svr},
    {"gi_mul_num", &gi_mul_num},
    {"gi_alias_codec", &gi_alias_codec},
    {"gi_login_logout", &gi_login_logout},
    {"gi_reg_mode", &gi_reg_mode},
    {"gi_exp_mode", &gi_exp_mode},
    {"gi_link_test", &gi_link_test},
    {"gi_ignore_reg_409", &gi_ignore_reg_409},
    {"gi_update_system_time", &gi_update_system_time},
    {"gi_spam_filter", &gi_spam_filter},
    {"gi_no_keepalive", &gi_no_keepalive},
    {"gi_tos", &gi_tos},
    {"gi_disable_route_field", &gi_disable_route_field},
    {"gi_user_agent", &gi_user_agent},
    {"gi_p2p", &gi_p2p},
    {"gi_is_stun", &gi_is_stun},
    {"unanswer_exp", &unanswer_exp},
    {"unanswer_fw_exp", &unanswer_fw_exp},
    {"keepalive_exp", &keepalive_exp},
};

// Reads the settings through their pointers in the order of all_settings, so index i of two
// snapshots means the same setting and all_settings[i].first names it in a failure.
std::vector<int> snapshot()
{
    std::vector<int> values;
    for (const auto &s : all_settings)
        values.push_back(*s.second);
    return values;
}

// Fixture for the parser. parse_cmd writes globals as well as the record, so the defaults are put
// back on both sides of a test; TearDown also runs after a failed ASSERT, which keeps one failure
// from changing the start of the next test.
class CmdlineTest : public ::testing::Test {
  protected:
    void SetUp() override { options_set_defaults(); }
    void TearDown() override { options_set_defaults(); }

    // Runs the parser over a fresh argument list and returns its result. config_ is deliberately
    // not cleared here: a test that parses twice sees whether parse_cmd itself resets the record.
    int parse(std::vector<std::string> args)
    {
        line_ = std::make_unique<command_line>(std::move(args));
        return parse_cmd(line_->argc(), line_->argv(), &config_);
    }

    // Held by the fixture rather than by parse(), so the argument bytes outlive the call and
    // bytes() can show what the parser left in them. The next parse() replaces it.
    std::unique_ptr<command_line> line_;
    start_config config_{};
};

// One command line and the globals it may change. An empty `expected` means that the integers must
// all stay at their defaults, as for --relay-encrypt, whose result goes to the record instead.
struct setting_case {
    std::vector<std::string> args;
    std::vector<std::pair<int *, int>> expected; // every other setting keeps its value
};

// Compares the whole set of settings after each row, not just the one the option names, so an
// option that writes a neighbour's variable fails under that neighbour's name.
TEST_F(CmdlineTest, EachOptionSetsItsSettingAndNoOther)
{
    // The rows also fix how numbers are read. --tos and -r take the base from the prefix: "0x10"
    // gives 16, "010" gives 8 and "40" gives 40. Values that are refused get a replacement: --dtmf
    // 95 or junk gives 101, and --rereg-inval 0 or -5 gives 10, while 1 is still taken as it is.
    // --ptime has no such replacement, so "abc" gives 0. --pmode 1 is the one row that changes two
    // settings; --pmode 2 changes gi_pmode alone.
    const std::vector<setting_case> cases = {
        {{"--oldui"}, {{&gi_old_ui, 1}}},
        {{"--newui"}, {{&gi_old_ui, 2}}},
        {{"--envcfg"}, {{&gi_syscfg_type, 1}}},
        {{"--syscfg"}, {{&gi_syscfg_type, 2}}},
        {{"--dtmf", "96"}, {{&gi_dtmf_pt, 96}}},
        {{"--dtmf", "95"}, {{&gi_dtmf_pt, 101}}},
        {{"--dtmf=junk"}, {{&gi_dtmf_pt, 101}}},
        {{"--nowait"}, {{&gi_is_waiting, 0}}},
        {{"--spam"}, {{&gi_spam_filter, 1}}},
        {{"--mode", "3"}, {{&gi_omode, 3}}},
        {{"--mode", "6"}, {{&gi_omode, 6}}},
        {{"--obddtmf", "2"}, {{&gi_outband_dtmf_type, 2}}},
        {{"--pkey"}, {{&gi_pound_key_as_digit, 1}}},
        {{"--noalive"}, {{&gi_no_keepalive, 1}}},
        {{"--ptime", "30"}, {{&gi_ptime, 30}}},
        {{"--ptime", "abc"}, {{&gi_ptime, 0}}},
        {{"--pmode", "1"}, {{&gi_pmode, 1}, {&gi_reg_send_star, 1}}},
        {{"--pmode", "2"}, {{&gi_pmode, 2}}},
        {{"--agent", "desk"}, {{&gi_user_agent, 1}}},
        {{"--agent", ""}, {}},
        {{"--tos", "0x10"}, {{&gi_tos, 16}}},
        {{"--tos", "010"}, {{&gi_tos, 8}}},
        {{"--tos", "40"}, {{&gi_tos, 40}}},
        {{"--relay-encrypt"}, {}},
        {{"--retrieve-disable"}, {}},
        {{"--update-systime"}, {{&gi_update_system_time, 1}}},
        {{"--rereg-inval", "0"}, {{&gi_register_retry_interval, 10}}},
        {{"--rereg-inval", "-5"}, {{&gi_register_retry_interval, 10}}},
        {{"--rereg-inval", "1"}, {{&gi_register_retry_interval, 1}}},
        {{"--rereg-inval", "30"}, {{&gi_register_retry_interval, 30}}},
        {{"--p2p"}, {{&gi_p2p, 1}}},
        {{"--vrb"}, {{&gi_virtual_rb_tone, 1}}},
        {{"--rc4-crypt"}, {{&gi_rc4_crypt, 1}}},
        {{"--no-ui"}, {{&gi_no_ui, 1}}},
        {{"--backup_svr"}, {{&gi_backup_svr, 1}}},
        {{"--ignore_contact"}, {{&gi_ignore_contact, 1}}},
        {{"--fast-crypt"}, {{&gi_fast_crypt, 1}}},
        {{"--mul-svr"}, {{&gi_mul_svr, 1}}},
        {{"--t38"}, {{&gi_t38, 1}}},
        {{"--dnssrv-enable"}, {{&gi_srv, 1}}},
        {{"--music-on-hold", "0"}, {{&gi_lc_music_on_hold, 0}}},
        {{"--dispatch"}, {{&gi_dispatch, 1}}},
        {{"--reg_409_ignore"}, {{&gi_ignore_reg_409, 1}}},
        {{"--mul-num"}, {{&gi_mul_num, 1}}},
        {{"--alias-codec"}, {{&gi_alias_codec, 1}}},
        {{"--pending-lbc"}, {{&gi_pending_lbc, 1}}},
        {{"--df-line", "2"}, {{&gi_default_line, 2}}},
        {{"--user-type", "3"}, {{&gi_user_type, 3}}},
        {{"--login-logout"}, {{&gi_login_logout, 1}}},
        {{"--reg-mode", "2"}, {{&gi_reg_mode, 2}}},
        {{"--exp-mode", "1"}, {{&gi_exp_mode, 1}}},
        {{"--link-test"}, {{&gi_link_test, 1}}},
        {{"--et263-crypt"}, {{&gi_et263_crypt, 1}}},
        {{"--et263-crypt-type", "3"}, {{&gi_et263_crypt_t, 3}}},
        {{"--et263-crypt-dep", "20"}, {{&gi_et263_crypt_l, 20}}},
        {{"--vos-crypt"}, {{&gi_vos_crypt, 1}}},
        {{"--avs-crypt"}, {{&gi_avs_crypt, 1}}},
        {{"--dial-on-hold", "0"}, {{&gi_dial_on_hold, 0}}},
        {{"--early-media"}, {{&gi_early_media, 1}}},
        {{"--n2c-crypt"}, {{&gi_n2c_crypt, 1}}},
        {{"--auto-idle", "5"}, {{&gi_auto_idle, 5}}},
        {{"-r", "0x1"}, {{&gi_disable_route_field, 1}}},
        {{"-r", "010"}, {{&gi_disable_route_field, 8}}},
        // A flag given a value, an unknown option and a stray word are skipped.
        {{"--spam=1", "--bogus", "-z", "word"}, {}},
    };
    // Taken once, straight after SetUp has restored the defaults, and used as the base of the
    // expected values for all rows.
    const std::vector<int> defaults = snapshot();
    for (const setting_case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        // The globals keep what the previous row wrote. Without this reset the 1 that --spam
        // leaves in gi_spam_filter would show up as a wrong change in the rows after it.
        options_set_defaults();
        ASSERT_EQ(parse(c.args), 0);
        std::vector<int> want = defaults;
        // Expected settings are matched by address against all_settings, so a setting named in a
        // row has to be listed there for its value to be compared.
        for (const auto &[global, value] : c.expected)
            for (std::size_t i = 0; i < all_settings.size(); ++i)
                if (all_settings[i].second == global)
                    want[i] = value;
        std::vector<int> got = snapshot();
        for (std::size_t i = 0; i < all_settings.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << all_settings[i].first;
    }
}

// One command line and one text of the record. `field` is a function because the value may be a
// plain member or an element of an identity array; a null `expected` means the field must be null,
// which is not the same as an empty text.
struct text_case {
    std::vector<std::string> args;
    std::function<const char *(const start_config &)> field;
    const char *expected;
};

// Checks that an option's text reaches its own field unchanged, numbers included: "600" for -e
// stays a string in the record.
TEST_F(CmdlineTest, TextOptionsFillTheStartupRecord)
{
    using sc = const start_config &;
    // A value may follow as the next word, be glued to a short option ("-sserver") or come after
    // '=' ("--mg=/tmp/mg%d"). The digit of a long identity option counts from one and the array
    // from zero, so --u4 fills number[3]. -u and --u1 share number[0], and the later one on the
    // line wins. The --u2 row and the first empty row look at fields that earlier rows filled, so
    // they pass only if parse_cmd clears the record.
    const std::vector<text_case> cases = {
        {{"-s", "10.0.0.1:5070"}, [](sc c) { return c.server; }, "10.0.0.1:5070"},
        {{"-x", "stun.example"}, [](sc c) { return c.stun_server; }, "stun.example"},
        {{"-f", "200"}, [](sc c) { return c.forward_number; }, "200"},
        {{"-t", "2"}, [](sc c) { return c.forward_type; }, "2"},
        {{"-e", "600"}, [](sc c) { return c.expires; }, "600"},
        {{"-sserver"}, [](sc c) { return c.server; }, "server"},
        {{"--ui", "/tmp/ui%d"}, [](sc c) { return c.ui_pattern; }, "/tmp/ui%d"},
        {{"--mg=/tmp/mg%d"}, [](sc c) { return c.mg_pattern; }, "/tmp/mg%d"},
        {{"--lport", "5070"}, [](sc c) { return c.local_port; }, "5070"},
        {{"--proxy", "p"}, [](sc c) { return c.proxy; }, "p"},
        {{"--domain", "d"}, [](sc c) { return c.domain; }, "d"},
        {{"--obdproxy", "o"}, [](sc c) { return c.outbound_proxy; }, "o"},
        {{"--mwi", "1"}, [](sc c) { return c.mwi; }, "1"},
        {{"--portfwd", "1.2.3.4:5060"}, [](sc c) { return c.port_forward; }, "1.2.3.4:5060"},
        {{"--agent", "desk"}, [](sc c) { return c.user_agent; }, "desk"},
        {{"--relay-server", "a,b:1080"}, [](sc c) { return c.relay_server; }, "a,b:1080"},
        {{"--relay-user", "ru"}, [](sc c) { return c.relay_user; }, "ru"},
        {{"--subscribe-expiry", "0"}, [](sc c) { return c.subscribe_expiry; }, "0"},
        {{"-u", "1001"}, [](sc c) { return c.number[0]; }, "1001"},
        {{"--u1", "1001"}, [](sc c) { return c.number[0]; }, "1001"},
        {{"--u4", "1004"}, [](sc c) { return c.number[3]; }, "1004"},
        {{"-u", "1", "--u1", "2"}, [](sc c) { return c.number[0]; }, "2"},
        {{"--u1", "2", "-u", "1"}, [](sc c) { return c.number[0]; }, "1"},
        {{"-n", "Ann"}, [](sc c) { return c.display_name[0]; }, "Ann"},
        {{"--n3", "Cy"}, [](sc c) { return c.display_name[2]; }, "Cy"},
        {{"-l", "ann"}, [](sc c) { return c.login_name[0]; }, "ann"},
        {{"--l2", "bob"}, [](sc c) { return c.login_name[1]; }, "bob"},
        {{"--p2", "pw"}, [](sc c) { return c.password[1]; }, "pw"},
        {{"--u2", "1002"}, [](sc c) { return c.number[0]; }, nullptr},
        {{}, [](sc c) { return c.server; }, nullptr},
        {{}, [](sc c) { return c.relay_passwd; }, nullptr},
    };
    for (const text_case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        ASSERT_EQ(parse(c.args), 0);
        if (c.expected == nullptr)
            EXPECT_EQ(c.field(config_), nullptr);
        else
            EXPECT_STREQ(c.field(config_), c.expected);
    }
}

// The second, empty parse must bring both numbers back to 0. As the fixture keeps the same record,
// 1080 and 1 would still be there if the parser left fields it was not given alone.
TEST_F(CmdlineTest, RelayNumbersGoToTheRecord)
{
    ASSERT_EQ(parse({"--relay-port", "1080", "--relay-encrypt"}), 0);
    EXPECT_EQ(config_.relay_port, 1080);
    EXPECT_EQ(config_.relay_encrypt, 1);
    ASSERT_EQ(parse({}), 0);
    EXPECT_EQ(config_.relay_port, 0);
    EXPECT_EQ(config_.relay_encrypt, 0);
}

// Callers may read a name, password or login of an identity that was not given as a text, because
// it is "" and not null. Only `number` stays null, which tells an identity without a number from
// one that has it.
TEST_F(CmdlineTest, IdentitiesNotGivenAreEmptyTextsButNumbersStayUnset)
{
    ASSERT_EQ(parse({"--l2", "bob", "-u", "1001"}), 0);
    for (int k = 0; k < START_CONFIG_IDENTITIES; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(config_.display_name[k], nullptr);
        ASSERT_NE(config_.password[k], nullptr);
        ASSERT_NE(config_.login_name[k], nullptr);
        EXPECT_STREQ(config_.display_name[k], "");
        EXPECT_STREQ(config_.password[k], "");
        // Index 1 holds "bob" from --l2, and below index 0 holds the number from -u, so those two
        // are left out of the check for unset values.
        if (k != 1) {
            EXPECT_STREQ(config_.login_name[k], "");
        }
        if (k != 0) {
            EXPECT_EQ(config_.number[k], nullptr);
        }
    }
}

// An option that needs a value and ends the line makes the whole parse fail with -1, even when a
// valid option such as --spam came before it. Unknown options do not fail it, and -s after them
// still gets its value.
TEST_F(CmdlineTest, MissingArgumentFailsAndUnknownOptionsAreSkipped)
{
    EXPECT_EQ(parse({"-s"}), -1);
    EXPECT_EQ(parse({"--spam", "--ui"}), -1);
    EXPECT_EQ(parse({"--bogus", "-z", "-s", "srv"}), 0);
    EXPECT_STREQ(config_.server, "srv");
    // The parser starts afresh each time, so an earlier refusal leaves nothing behind.
    EXPECT_EQ(parse({"-s", "again"}), 0);
    EXPECT_STREQ(config_.server, "again");
}

// The parser has to copy a secret before it wipes the argument bytes: the record and gs_rc4_key
// must still read correctly after the same text is gone from argv. Both the separate form (--p3
// pw-three) and the '=' form (--p2=pw-two) are covered.
TEST_F(CmdlineTest, SecretsAreCopiedAndWipedFromTheCommandLine)
{
    const std::vector<std::string> secrets = {"pw-one",  "pw-two",       "pw-three",
                                              "pw-four", "relay-secret", "rc4-secret"};
    // The capture must exist before the parse, since it is the parser's own log output that is
    // searched for the secrets.
    fd_capture err;
    ASSERT_EQ(parse({"-p", "pw-one", "--p2=pw-two", "--p3", "pw-three", "--p4", "pw-four",
                     "--relay-passwd", "relay-secret", "--rc4-key=rc4-secret", "--p9=typo-secret",
                     "--rc4-crypt"}),
              0);
    EXPECT_STREQ(config_.password[0], "pw-one");
    EXPECT_STREQ(config_.password[1], "pw-two");
    EXPECT_STREQ(config_.password[2], "pw-three");
    EXPECT_STREQ(config_.password[3], "pw-four");
    EXPECT_STREQ(config_.relay_passwd, "relay-secret");
    EXPECT_STREQ(gs_rc4_key, "rc4-secret");
    // The raw argument bytes as the parse left them. Searching these rather than the argv strings
    // also finds a secret of which only the beginning was overwritten.
    const std::string left = line_->bytes();
    const std::string logged = err.text();
    for (const std::string &s : secrets) {
        EXPECT_EQ(left.find(s), std::string::npos) << s << " still in argv";
        EXPECT_EQ(logged.find(s), std::string::npos) << s << " logged";
    }
    // What is not a secret stays readable.
    EXPECT_NE(left.find("--rc4-crypt"), std::string::npos);
    // --p9 is no known option, but its value may be a mistyped password. The log may name the
    // option so the user can find the mistake, yet must stop before the value.
    EXPECT_NE(logged.find("--p9"), std::string::npos);
    EXPECT_EQ(logged.find("typo-secret"), std::string::npos);
}

// Here the option letter and the password share one word, "-psecret", so the text to copy and wipe
// starts at the third character and not at the start of an argument.
TEST_F(CmdlineTest, ShortPasswordGluedToItsLetterIsWiped)
{
    ASSERT_EQ(parse({"-psecret"}), 0);
    EXPECT_STREQ(config_.password[0], "secret");
    EXPECT_EQ(line_->bytes().find("secret"), std::string::npos);
}

TEST_F(CmdlineTest, NewUiIsLogged)
{
    fd_capture err;
    ASSERT_EQ(parse({"--newui"}), 0);
    EXPECT_NE(err.text().find("New UI"), std::string::npos);
}

// Ports 1 to 65535 are taken; anything else that was given falls back to 5060 with a log line. A
// null text means the option was absent, so it gives 5060 silently. The 20-digit row is too large
// even for a 64-bit integer and must be refused rather than wrap into the range.
TEST_F(CmdlineTest, LocalPortOutsideItsRangeIsLoggedAndTheDefaultKept)
{
    const std::vector<std::pair<const char *, int>> cases = {
        {nullptr, 5060},
        {"5070", 5070},
        {"1", 1},
        {"65535", 65535},
        {"0", 5060},
        {"65536", 5060},
        {"-1", 5060},
        {"abc", 5060},
        {"", 5060},
        {"70000", 5060},
        {"99999999999999999999", 5060},
    };
    for (const auto &[text, port] : cases) {
        SCOPED_TRACE(text ? text : "(none)");
        // A new capture for each row, so a message from an earlier refusal cannot be found again
        // in a row that should log nothing.
        fd_capture err;
        EXPECT_EQ(cmdline_local_port(text), port);
        bool logged = err.text().find("out of range") != std::string::npos;
        // A refusal is recognised by a given text that ends in 5060. A row with the text "5060"
        // itself would break this rule, as that port is in range and needs no message.
        EXPECT_EQ(logged, text != nullptr && port == 5060);
    }

    fd_capture err;
    ASSERT_EQ(parse({"--lport", "70000"}), 0);
    // parse_cmd drops the refused port from the record instead of storing it. The null it leaves
    // is the same "not given" that cmdline_local_port turns into 5060 in the first row of the
    // table.
    EXPECT_EQ(config_.local_port, nullptr);
    EXPECT_NE(err.text().find("local port 70000 out of range"), std::string::npos);
}

// The result is 1 when the number was put in, 0 when the pattern has no place for one, and -1 when
// it is refused, with an empty path. "%%" becomes one '%' and is used up by that, so "/tmp/%%d"
// gives "/tmp/%d" with result 0. A second %d, a width as in %5d, another conversion or a lone '%'
// at the end refuses the whole pattern.
TEST(CmdlinePattern, OnlyTheFirstNumberAndDoublePercentAreRead)
{
    struct pattern_case {
        const char *pattern;
        int n;
        int result;
        const char *path;
    };
    const pattern_case cases[] = {
        {"/tmp/mg%d", 2, 1, "/tmp/mg2"},
        {"/tmp/mg", 2, 0, "/tmp/mg"},
        {"", 0, 0, ""},
        {"/tmp/%%mg%d", 12, 1, "/tmp/%mg12"},
        {"/tmp/%%d", 3, 0, "/tmp/%d"},
        {"%d%%", 0, 1, "0%"},
        {"/tmp/mg%d%d", 1, -1, ""},
        {"/tmp/mg%d-%d", 1, -1, ""},
        {"/tmp/mg%s", 1, -1, ""},
        {"/tmp/mg%n", 1, -1, ""},
        {"/tmp/mg%5d", 1, -1, ""},
        {"/tmp/mg%", 1, -1, ""},
        {"/tmp/%x%d", 1, -1, ""},
    };
    for (const pattern_case &c : cases) {
        SCOPED_TRACE(c.pattern);
        char out[64];
        // With the buffer full of 'X', the comparison below succeeds only if the function wrote
        // the closing NUL itself, and for a refused pattern only if it emptied the buffer.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(cmdline_expand_pattern(out, sizeof out, c.pattern, c.n), c.result);
        EXPECT_STREQ(out, c.path);
    }
}

// The size counts the NUL. "/tmp/mg1" has 8 characters and just fits in 9 bytes, while number 12
// makes it 9 characters and needs 10. A path that does not fit is refused, not cut short, since a
// shortened path would name another file.
TEST(CmdlinePattern, PathMustFitWithItsNul)
{
    char out[16];
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(cmdline_expand_pattern(out, 9, "/tmp/mg%d", 1), 1);
    EXPECT_STREQ(out, "/tmp/mg1");
    EXPECT_EQ(cmdline_expand_pattern(out, 9, "/tmp/mg%d", 12), -1);
    // The successful call above put its NUL in out[8], so the buffer is filled again before out[8]
    // can serve as the mark just past an 8-byte limit.
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(cmdline_expand_pattern(out, 8, "/tmp/mg1", 0), -1);
    EXPECT_EQ(out[8], 'X');
    // The smallest int is the longest number: its 11 characters after the 7 of "/tmp/mg" need 19
    // bytes with the NUL, more than the 16 there are. It is written as a subtraction because
    // 2147483648 alone does not fit an int.
    EXPECT_EQ(cmdline_expand_pattern(out, 16, "/tmp/mg%d", -2147483647 - 1), -1);
    EXPECT_EQ(cmdline_expand_pattern(out, 0, "x", 0), -1);
    EXPECT_EQ(cmdline_expand_pattern(out, sizeof out, nullptr, 0), -1);
}

// The stack's timer settings and the '#' switch are process-wide: each case
// starts from the stack's defaults.
class StoreDefaultsTest : public PhoneRootTest {
  protected:
    // Also called directly between the rows of the table below, so it must be able to run
    // repeatedly within one test.
    void SetUp() override
    {
        options_set_defaults();
        stack_defaults();
    }
    void TearDown() override
    {
        options_set_defaults();
        stack_defaults();
    }
    // The stack's variables are not covered by options_set_defaults, so they are put back by hand.
    // The times are in milliseconds.
    static void stack_defaults()
    {
        vorda::sip::retransmit_t1 = 500;
        vorda::sip::retransmit_t2 = 4000;
        vorda::sip::invite_ts_exp = 32000;
        vorda::sip::non_invite_ts_exp = 32000;
        vorda::sip::osip_pound_as_alphanum = 0;
    }
};

// Checks both edges of the ranges and what replaces a value outside them. T1 takes 200 to 2000 and
// T2 2000 to 8000, in milliseconds; the *_EXP keys are in seconds and are multiplied by 1000, so
// "2" gives 2000. SIP_KEEPALIVE_INTERVAL is stored unscaled.
TEST_F(StoreDefaultsTest, KeysAreBoundedOrReplaced)
{
    using namespace vorda::sip;
    struct store_case {
        const char *key;
        const char *value; // nullptr: not set
        int *setting;
        int expected;
    };
    // Numbers may be hexadecimal or octal: "0x12c" and "0454" are both 300. A refused value and an
    // absent one can differ: INVITE_TS_EXP of 4 gives 180000, but unset or empty leaves the
    // stack's 32000, while UNANSWER_EXP gives 32000 when refused and 180000 when unset.
    // SIP_MSG_POUND_AS_POUND is switched on by exactly "1"; "11" and "yes" leave it off.
    const store_case cases[] = {
        {"RETRANSMIT_T1", "200", &retransmit_t1, 200},
        {"RETRANSMIT_T1", "199", &retransmit_t1, 500},
        {"RETRANSMIT_T1", "2000", &retransmit_t1, 2000},
        {"RETRANSMIT_T1", "2001", &retransmit_t1, 500},
        {"RETRANSMIT_T1", "0x12c", &retransmit_t1, 300},
        {"RETRANSMIT_T1", "0454", &retransmit_t1, 300},
        {"RETRANSMIT_T1", "-300", &retransmit_t1, 500},
        {"RETRANSMIT_T1", "99999999999999999999999", &retransmit_t1, 500},
        {"RETRANSMIT_T2", "2000", &retransmit_t2, 2000},
        {"RETRANSMIT_T2", "1999", &retransmit_t2, 4000},
        {"RETRANSMIT_T2", "8000", &retransmit_t2, 8000},
        {"RETRANSMIT_T2", "8001", &retransmit_t2, 4000},
        {"NON_INVITE_TS_EXP", "2", &non_invite_ts_exp, 2000},
        {"NON_INVITE_TS_EXP", "1", &non_invite_ts_exp, 32000},
        {"NON_INVITE_TS_EXP", "180", &non_invite_ts_exp, 180000},
        {"NON_INVITE_TS_EXP", "181", &non_invite_ts_exp, 32000},
        {"INVITE_TS_EXP", "4", &invite_ts_exp, 180000},
        {"INVITE_TS_EXP", "5", &invite_ts_exp, 5000},
        {"INVITE_TS_EXP", "360", &invite_ts_exp, 360000},
        {"INVITE_TS_EXP", "361", &invite_ts_exp, 180000},
        {"INVITE_TS_EXP", nullptr, &invite_ts_exp, 32000},
        {"INVITE_TS_EXP", "", &invite_ts_exp, 32000},
        {"UNANSWER_EXP", "32", &unanswer_exp, 32000},
        {"UNANSWER_EXP", "31", &unanswer_exp, 32000},
        {"UNANSWER_EXP", "600", &unanswer_exp, 600000},
        {"UNANSWER_EXP", "601", &unanswer_exp, 32000},
        {"UNANSWER_EXP", nullptr, &unanswer_exp, 180000},
        {"UNANSWER_FW_EXP", "5", &unanswer_fw_exp, 5000},
        {"UNANSWER_FW_EXP", "4", &unanswer_fw_exp, 30000},
        {"UNANSWER_FW_EXP", "601", &unanswer_fw_exp, 30000},
        {"UNANSWER_FW_EXP", nullptr, &unanswer_fw_exp, 30000},
        {"CALLEE_UNANSWER_EXP", "15", &gi_caller_drop_call_exp, 0},
        {"CALLEE_UNANSWER_EXP", "16", &gi_caller_drop_call_exp, 16000},
        {"CALLEE_UNANSWER_EXP", "3600", &gi_caller_drop_call_exp, 3600000},
        {"CALLEE_UNANSWER_EXP", nullptr, &gi_caller_drop_call_exp, 0},
        {"SIP_KEEPALIVE_INTERVAL", "0", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "1", &keepalive_exp, 1},
        {"SIP_KEEPALIVE_INTERVAL", "600", &keepalive_exp, 600},
        {"SIP_KEEPALIVE_INTERVAL", "601", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "-1", &keepalive_exp, 10},
        {"SIP_MSG_POUND_AS_POUND", "1", &osip_pound_as_alphanum, 1},
        {"SIP_MSG_POUND_AS_POUND", "yes", &osip_pound_as_alphanum, 0},
        {"SIP_MSG_POUND_AS_POUND", "11", &osip_pound_as_alphanum, 0},
    };
    for (const store_case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(unset)"));
        // A refused T1 or T2 leaves the variable as it was, so the row "2001" would find the 2000
        // of the row before it instead of 500 without this reset.
        SetUp();
        if (c.value != nullptr) {
            ASSERT_EQ(setsyscfg(c.key, c.value), 0);
        }
        set_osip_default_value();
        EXPECT_EQ(*c.setting, c.expected);
        // Removes the key so that it cannot reach a later row: INVITE_TS_EXP "361" is followed by
        // a row that expects the key to be unset. Removing a key that was not set must succeed
        // too, as the rows with a null value come here as well.
        ASSERT_EQ(syscfg_unset(c.key), 0);
    }
}

// In the log line -1 stands for a key that was not set, and only there: the timers themselves keep
// 4000 and 32000. A refused value is shown as its replacement, so INVITE_TS_EXP of 4 appears as
// 180000, and unanswer_exp shows its default of 180000 although its key is unset.
TEST_F(StoreDefaultsTest, SummaryShowsUnsetTimersAsMinusOne)
{
    ASSERT_EQ(setsyscfg("RETRANSMIT_T1", "250"), 0);
    ASSERT_EQ(setsyscfg("INVITE_TS_EXP", "4"), 0);
    fd_capture err;
    set_osip_default_value();
    EXPECT_NE(err.text().find("t1=250 t2=-1 iv_ts=180000 non_iv_ts=-1 unanswer_exp=180000"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(vorda::sip::retransmit_t2, 4000);
    EXPECT_EQ(vorda::sip::non_invite_ts_exp, 32000);
}

} // namespace
