// vorda's command line: one table of options, applied to the start-up record
// and the global settings; and the timer settings read from the store.
#include "vorda/phone/cmdline.h"

#include "platform/syscfg/syscfg.h"
#include "vorda/runtime/klog.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/osip_timer.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <poll.h>
#include <iterator>
#include <string>

namespace {

// getopt_long() returns this plus the row's index for a long option.
constexpr int LONG_OPTION_BASE = 256;

enum {
    PORT_MAX = 65535,
    DTMF_PT_LOWEST = 96,
    DTMF_PT_DEFAULT = 101,
    REGISTER_RETRY_DEFAULT = 10,
};

// The kind decides which member pointer of a row apply() follows, and nothing checks that the row
// has set it. A row with the wrong kind would go through a null pointer, so the row makers below
// pair the two.
enum class opt_kind {
    text,            // a text of the record
    identity,        // one identity slot of a text array of the record
    record_number,   // an int of the record, by atoi
    record_flag,     // an int of the record set to the row's value
    flag,            // a global set to the row's value
    number,          // a global by atoi
    unsigned_number, // a global by strtoul base 0
    rc4_key,         // gs_rc4_key
    none,            // accepted, no effect
};

using identity_texts = const char *[START_CONFIG_IDENTITIES];

// One row of either table. The members after `kind` have defaults, so a row names just what its
// kind needs; `value` is the flag's value, the identity slot or, for a secret text, its slot in
// kept_secrets.
struct cmd_option {
    const char *name; // long name, or the short letter's text
    bool argument;
    opt_kind kind;
    bool secret = false; // copied, and wiped from argv
    int *global = nullptr;
    int value = 0; // flag value, identity slot
    const char *start_config::*text = nullptr;
    identity_texts start_config::*texts = nullptr;
    int start_config::*record_int = nullptr;
    void (*then)(start_config *config, const char *arg) = nullptr;
};

// Row makers, so that the table reads as the list of options it is.
constexpr cmd_option text_opt(const char *name, const char *start_config::*field)
{
    return {.name = name, .argument = true, .kind = opt_kind::text, .text = field};
}
// `slot` serves twice: as the index into the record's array and, for a secret, as the index into
// kept_secrets. That is why the other secrets are numbered from START_CONFIG_IDENTITIES up.
constexpr cmd_option identity_opt(const char *name, identity_texts start_config::*texts, int slot,
                                  bool secret = false)
{
    return {.name = name,
            .argument = true,
            .kind = opt_kind::identity,
            .secret = secret,
            .value = slot,
            .texts = texts};
}
constexpr cmd_option flag_opt(const char *name, int *global, int value = 1,
                              void (*then)(start_config *, const char *) = nullptr)
{
    return {.name = name,
            .argument = false,
            .kind = opt_kind::flag,
            .global = global,
            .value = value,
            .then = then};
}
constexpr cmd_option number_opt(const char *name, int *global,
                                void (*then)(start_config *, const char *) = nullptr)
{
    return {
        .name = name, .argument = true, .kind = opt_kind::number, .global = global, .then = then};
}
constexpr cmd_option unsigned_opt(const char *name, int *global)
{
    return {.name = name, .argument = true, .kind = opt_kind::unsigned_number, .global = global};
}

// Secrets other than the passwords, which use their identity slot.
enum { SECRET_RELAY = START_CONFIG_IDENTITIES, SECRET_RC4, SECRET_SLOTS };

// The process's copies of the secrets, so that argv can be wiped.
std::array<std::string, SECRET_SLOTS> kept_secrets;

// The pointer returned stays valid until the same slot is filled again. "-p" and "--p1" share slot
// 0, and the record's password[0] is then set again from the new copy.
const char *keep_secret(int slot, char *arg)
{
    kept_secrets[slot] = arg;
    // The copy has to come first, as this clears the argument in place; from here on `arg` reads
    // as an empty string.
    std::memset(arg, 0, std::strlen(arg));
    return kept_secrets[slot].c_str();
}

// 1-65535, else 0.
int port_or_zero(const char *text)
{
    errno = 0;
    long port = std::strtol(text, nullptr, 10);
    // strtol() gives 0 for text without a leading number, so "abc" fails the lower bound like "0"
    // does. Digits followed by other text count by their digits: "5070x" gives 5070.
    if (errno != 0 || port < 1 || port > PORT_MAX)
        return 0;
    return static_cast<int>(port);
}

void log_bad_port(const char *text)
{
    KLOG("local port %s out of range, %d kept", text, CMDLINE_DEFAULT_PORT);
}

// Runs after apply() has stored the text, and takes a bad one out again. With a null local_port,
// cmdline_local_port() falls back to CMDLINE_DEFAULT_PORT without logging a second time.
void then_lport(start_config *config, const char *arg)
{
    if (port_or_zero(arg) == 0) {
        log_bad_port(arg);
        config->local_port = nullptr;
    }
}

void then_newui(start_config *, const char *)
{
    KLOG("%sNew UI%s", KLOG_RED, KLOG_PLAIN);
}

// atoi() has already stored the number, so a text that is no number arrives as 0 and becomes 101,
// as does 95; 96 and above stay as given.
void then_dtmf(start_config *, const char *)
{
    if (gi_dtmf_pt < DTMF_PT_LOWEST)
        gi_dtmf_pt = DTMF_PT_DEFAULT;
}

// Mode 1 also switches gi_reg_send_star on. A later --pmode with another number does not switch it
// off again.
void then_pmode(start_config *, const char *)
{
    if (gi_pmode == 1)
        gi_reg_send_star = 1;
}

// The text itself is in the record by now; the global just notes that it is not empty. An empty
// --agent leaves the global as it was.
void then_agent(start_config *, const char *arg)
{
    if (arg[0] != '\0')
        gi_user_agent = 1;
}

// Zero, negative and non-numeric intervals all end up as 10, so the option cannot set an interval
// below 1.
void then_rereg(start_config *, const char *)
{
    if (gi_register_retry_interval < 1)
        gi_register_retry_interval = REGISTER_RETRY_DEFAULT;
}

// A row's index is its getopt_long() code, so rows may be moved freely. Options are applied in
// command line order and the last one wins where two share a target, as --oldui and --newui do.
// getopt_long() also accepts unique abbreviations, so a new name can make a shortened one
// ambiguous.
constexpr cmd_option long_options[] = {
    text_opt("ui", &start_config::ui_pattern),
    text_opt("mg", &start_config::mg_pattern),
    flag_opt("oldui", &gi_old_ui, 1),
    {.name = "lport",
     .argument = true,
     .kind = opt_kind::text,
     .text = &start_config::local_port,
     .then = then_lport},
    flag_opt("envcfg", &gi_syscfg_type, 1),
    flag_opt("syscfg", &gi_syscfg_type, 2),
    text_opt("proxy", &start_config::proxy),
    text_opt("domain", &start_config::domain),
    flag_opt("newui", &gi_old_ui, 2, then_newui),
    number_opt("dtmf", &gi_dtmf_pt, then_dtmf),
    flag_opt("nowait", &gi_is_waiting, 0),
    text_opt("obdproxy", &start_config::outbound_proxy),
    flag_opt("spam", &gi_spam_filter),
    text_opt("mwi", &start_config::mwi),
    // 1 to 5 pick an operation mode's line machine once those are built.
    number_opt("mode", &gi_omode),
    number_opt("obddtmf", &gi_outband_dtmf_type),
    text_opt("portfwd", &start_config::port_forward),
    flag_opt("pkey", &gi_pound_key_as_digit),
    flag_opt("noalive", &gi_no_keepalive),
    number_opt("ptime", &gi_ptime),
    number_opt("pmode", &gi_pmode, then_pmode),
    {.name = "agent",
     .argument = true,
     .kind = opt_kind::text,
     .text = &start_config::user_agent,
     .then = then_agent},
    unsigned_opt("tos", &gi_tos),
    text_opt("relay-server", &start_config::relay_server),
    {.name = "relay-port",
     .argument = true,
     .kind = opt_kind::record_number,
     .record_int = &start_config::relay_port},
    text_opt("relay-user", &start_config::relay_user),
    {.name = "relay-passwd",
     .argument = true,
     .kind = opt_kind::text,
     .secret = true,
     .value = SECRET_RELAY,
     .text = &start_config::relay_passwd},
    {.name = "relay-encrypt",
     .argument = false,
     .kind = opt_kind::record_flag,
     .value = 1,
     .record_int = &start_config::relay_encrypt},
    {.name = "retrieve-disable", .argument = false, .kind = opt_kind::none},
    flag_opt("update-systime", &gi_update_system_time),
    number_opt("rereg-inval", &gi_register_retry_interval, then_rereg),
    flag_opt("p2p", &gi_p2p),
    flag_opt("vrb", &gi_virtual_rb_tone),
    flag_opt("rc4-crypt", &gi_rc4_crypt),
    {.name = "rc4-key", .argument = true, .kind = opt_kind::rc4_key, .secret = true},
    flag_opt("no-ui", &gi_no_ui),
    flag_opt("backup_svr", &gi_backup_svr),
    flag_opt("ignore_contact", &gi_ignore_contact),
    flag_opt("fast-crypt", &gi_fast_crypt),
    flag_opt("mul-svr", &gi_mul_svr),
    flag_opt("t38", &gi_t38),
    text_opt("subscribe-expiry", &start_config::subscribe_expiry),
    flag_opt("dnssrv-enable", &gi_srv),
    number_opt("music-on-hold", &gi_lc_music_on_hold),
    flag_opt("dispatch", &gi_dispatch),
    flag_opt("reg_409_ignore", &gi_ignore_reg_409),
    identity_opt("u1", &start_config::number, 0),
    identity_opt("u2", &start_config::number, 1),
    identity_opt("u3", &start_config::number, 2),
    identity_opt("u4", &start_config::number, 3),
    identity_opt("l1", &start_config::login_name, 0),
    identity_opt("l2", &start_config::login_name, 1),
    identity_opt("l3", &start_config::login_name, 2),
    identity_opt("l4", &start_config::login_name, 3),
    identity_opt("p1", &start_config::password, 0, true),
    identity_opt("p2", &start_config::password, 1, true),
    identity_opt("p3", &start_config::password, 2, true),
    identity_opt("p4", &start_config::password, 3, true),
    identity_opt("n1", &start_config::display_name, 0),
    identity_opt("n2", &start_config::display_name, 1),
    identity_opt("n3", &start_config::display_name, 2),
    identity_opt("n4", &start_config::display_name, 3),
    flag_opt("mul-num", &gi_mul_num),
    flag_opt("alias-codec", &gi_alias_codec),
    flag_opt("pending-lbc", &gi_pending_lbc),
    number_opt("df-line", &gi_default_line),
    number_opt("user-type", &gi_user_type),
    flag_opt("login-logout", &gi_login_logout),
    number_opt("reg-mode", &gi_reg_mode),
    number_opt("exp-mode", &gi_exp_mode),
    flag_opt("link-test", &gi_link_test),
    flag_opt("et263-crypt", &gi_et263_crypt),
    number_opt("et263-crypt-type", &gi_et263_crypt_t),
    number_opt("et263-crypt-dep", &gi_et263_crypt_l),
    flag_opt("vos-crypt", &gi_vos_crypt),
    flag_opt("avs-crypt", &gi_avs_crypt),
    number_opt("dial-on-hold", &gi_dial_on_hold),
    flag_opt("early-media", &gi_early_media),
    flag_opt("n2c-crypt", &gi_n2c_crypt),
    number_opt("auto-idle", &gi_auto_idle),
};

// parse_cmd() sizes its getopt table and find_option() bounds its index by this constant, so
// adding or removing a row means changing it as well.
static_assert(std::size(long_options) == CMDLINE_LONG_OPTIONS);

// The short options, by their letter; each takes an argument.
constexpr cmd_option short_options[] = {
    text_opt("s", &start_config::server),
    text_opt("x", &start_config::stun_server),
    identity_opt("u", &start_config::number, 0),
    identity_opt("n", &start_config::display_name, 0),
    identity_opt("l", &start_config::login_name, 0),
    identity_opt("p", &start_config::password, 0, true),
    text_opt("f", &start_config::forward_number),
    text_opt("t", &start_config::forward_type),
    text_opt("e", &start_config::expires),
    unsigned_opt("r", &gi_disable_route_field),
};

// Maps a getopt_long() result back to its row: 259 is 256 + 3, the "lport" row, while 's' is
// looked up among the short options. The '?' of a refused option matches no row and gives nullptr.
const cmd_option *find_option(int ch)
{
    if (ch >= LONG_OPTION_BASE && ch < LONG_OPTION_BASE + CMDLINE_LONG_OPTIONS)
        return &long_options[ch - LONG_OPTION_BASE];
    for (const cmd_option &o : short_options)
        if (o.name[0] == ch)
            return &o;
    return nullptr;
}

// Stores one option in three steps: the secret is moved out of argv, the value is put where the
// row's kind says, and the row's callback adjusts the result. For an option without an argument
// `arg` is null, so those kinds must not read it.
void apply(const cmd_option &o, start_config *config, char *arg)
{
    const char *kept = arg;
    // The rc4-key row leaves `value` at 0, which is the first password's slot, so it is given its
    // own slot by kind.
    if (o.secret)
        kept = keep_secret(o.kind == opt_kind::rc4_key ? SECRET_RC4 : o.value, arg);
    switch (o.kind) {
    case opt_kind::text:
        config->*o.text = kept;
        break;
    case opt_kind::identity:
        (config->*o.texts)[o.value] = kept;
        break;
    case opt_kind::record_number:
        config->*o.record_int = std::atoi(arg);
        break;
    case opt_kind::record_flag:
        config->*o.record_int = o.value;
        break;
    case opt_kind::flag:
        *o.global = o.value;
        break;
    case opt_kind::number:
        *o.global = std::atoi(arg);
        break;
    // Base 0 takes decimal, octal and hexadecimal, so "16", "020" and "0x10" all store 16.
    case opt_kind::unsigned_number:
        *o.global = static_cast<int>(std::strtoul(arg, nullptr, 0));
        break;
    // The global points into kept_secrets, which has static storage, and not into the wiped
    // argument.
    case opt_kind::rc4_key:
        gs_rc4_key = kept;
        break;
    case opt_kind::none:
        break;
    }
    // The callback comes last because it checks or corrects what the switch has just stored. It
    // gets `kept`, since a secret's `arg` is blank by now.
    if (o.then != nullptr)
        o.then(config, kept);
}

// The option getopt_long() just refused, without any "=value" it carried.
void log_refused(const char *what, int argc, char **argv)
{
    // optopt holds the letter of a refused short option, or the table code of a known long option
    // that lacks its argument or was given one it does not take.
    if (optopt > 0 && optopt < LONG_OPTION_BASE) {
        KLOG("option -%c %s", optopt, what);
        return;
    }
    if (optopt >= LONG_OPTION_BASE && optopt < LONG_OPTION_BASE + CMDLINE_LONG_OPTIONS) {
        KLOG("option --%s %s", long_options[optopt - LONG_OPTION_BASE].name, what);
        return;
    }
    // An unknown long option leaves no code in optopt, so its text is taken from argv, where
    // optind has already moved past it. The bounds keep the index inside the array.
    const char *text = optind >= 1 && optind <= argc ? argv[optind - 1] : "";
    KLOG("option %.*s %s", static_cast<int>(std::strcspn(text, "=")), text, what);
}

// Unset texts that the phone's configuration takes as empty.
void fill_identity_defaults(start_config *config)
{
    // number[k] is not filled in, so a null there still shows that no number was given for that
    // identity.
    for (int k = 0; k < START_CONFIG_IDENTITIES; ++k) {
        if (config->login_name[k] == nullptr)
            config->login_name[k] = "";
        if (config->password[k] == nullptr)
            config->password[k] = "";
        if (config->display_name[k] == nullptr)
            config->display_name[k] = "";
    }
}

// A store key's number (strtoul base 0) times `scale`, bounded to
// [low, high] (else `replacement`); `absent` for a key not set or empty.
int bounded_key(const char *key, unsigned long scale, unsigned long low, unsigned long high,
                int replacement, int absent)
{
    const char *text = getsyscfg(key);
    if (text == nullptr || text[0] == '\0')
        return absent;
    // Text that is no number gives 0, which is below the `low` of each caller, and "-1" wraps to a
    // huge value above `high`; both end in `replacement`.
    unsigned long value = std::strtoul(text, nullptr, 0);
    if (value > high) // also keeps the product below from overflowing
        return replacement;
    // The limits apply to the scaled value: NON_INVITE_TS_EXP=32 gives 32000, within 2000 to
    // 180000, while 1 gives 1000 and is replaced by 32000.
    unsigned long product = value * scale;
    if (product < low || product > high)
        return replacement;
    return static_cast<int>(product);
}

} // namespace

// Reads the timer keys in two ways. The four values for set_osip_timer_value() are -1 when their
// key is not set, while the globals pass their present value as `absent` and so keep it. A key
// that is set but out of range gets the fixed replacement in both cases.
void set_osip_default_value(void)
{
    constexpr int UNSET = -1;
    int t1 = bounded_key("RETRANSMIT_T1", 1, 200, 2000, 500, UNSET);
    int t2 = bounded_key("RETRANSMIT_T2", 1, 2000, 8000, 4000, UNSET);
    int non_invite = bounded_key("NON_INVITE_TS_EXP", 1000, 2000, 180000, 32000, UNSET);
    int invite = bounded_key("INVITE_TS_EXP", 1000, 5000, 360000, 180000, UNSET);
    unanswer_exp = bounded_key("UNANSWER_EXP", 1000, 32000, 600000, 32000, unanswer_exp);
    unanswer_fw_exp = bounded_key("UNANSWER_FW_EXP", 1000, 5000, 600000, 30000, unanswer_fw_exp);
    // Out of range means 0 here, not a usual interval: 16 gives 16000, but 15 gives 15000, below
    // the lower bound, and so 0.
    gi_caller_drop_call_exp =
        bounded_key("CALLEE_UNANSWER_EXP", 1000, 16000, INT_MAX, 0, gi_caller_drop_call_exp);
    keepalive_exp = bounded_key("SIP_KEEPALIVE_INTERVAL", 1, 1, 600, 10, keepalive_exp);

    const char *pound = getsyscfg("SIP_MSG_POUND_AS_POUND");
    // Only the exact text "1" has an effect; with anything else the setting is left as it is, not
    // switched off.
    if (pound != nullptr && std::strcmp(pound, "1") == 0)
        vorda::sip::set_osip_pound_as_alphanum(1);

    KLOG("t1=%d t2=%d iv_ts=%d non_iv_ts=%d unanswer_exp=%d", t1, t2, invite, non_invite,
         unanswer_exp);
    vorda::sip::set_osip_timer_value(t1, t2, non_invite, invite);
}

// Fills the record and the globals from argv. Plain texts in the record point into argv, which
// must therefore outlive it. The record is reset first but the globals are not, so a second call
// starts from what the first one left. On -1 the options before the faulty one stay applied and
// the identity defaults are not filled in.
int parse_cmd(int argc, char **argv, start_config *config)
{
    *config = start_config{};

    static option table[CMDLINE_LONG_OPTIONS + 1];
    for (int i = 0; i < CMDLINE_LONG_OPTIONS; ++i)
        table[i] = {long_options[i].name,
                    long_options[i].argument ? required_argument : no_argument, nullptr,
                    LONG_OPTION_BASE + i};
    // getopt_long() finds the end of the table by this all-zero row.
    table[CMDLINE_LONG_OPTIONS] = {};

    // A fresh scan each call, and the refusals logged here rather than by getopt.
    optind = 0;
    opterr = 0;
    int ch;
    while ((ch = getopt_long(argc, argv, CMDLINE_SHORT_OPTIONS, table, nullptr)) != -1) {
        // getopt_long() reports a missing argument as ':' only if the short option string has a
        // leading colon; otherwise it gives '?', and the option would be skipped below instead of
        // ending the parse.
        if (ch == ':') {
            log_refused("needs an argument", argc, argv);
            return -1;
        }
        const cmd_option *o = find_option(ch);
        // An unknown option does not stop the start-up; it is logged and the scan goes on with the
        // next one.
        if (o == nullptr) {
            log_refused("skipped", argc, argv);
            continue;
        }
        apply(*o, config, optarg);
    }
    fill_identity_defaults(config);
    return 0;
}

// Turns the record's local port text into a number, and always gives a usable one: null, which
// stands for an option not given or dropped by then_lport(), and a bad text both give the default.
int cmdline_local_port(const char *text)
{
    if (text == nullptr)
        return CMDLINE_DEFAULT_PORT;
    int port = port_or_zero(text);
    if (port == 0) {
        log_bad_port(text);
        return CMDLINE_DEFAULT_PORT;
    }
    return port;
}

// Expands by hand rather than using the pattern as a printf format, so nothing but "%%" and a
// single "%d" is accepted. With n = 3, "ui%d" gives "ui3" and 1, and "a%%b" gives "a%b" and 0. A
// second "%d", another letter or a lone "%" at the end gives -1.
int cmdline_expand_pattern(char *out, std::size_t size, const char *pattern, int n)
{
    if (out == nullptr || size == 0 || pattern == nullptr)
        return -1;
    // The longest int, "-2147483648", takes 12 bytes with its NUL.
    char number[16];
    int number_len = std::snprintf(number, sizeof number, "%d", n);
    std::size_t used = 0;
    int replaced = 0;
    auto put = [&](const char *bytes, std::size_t length) {
        // Refuses a piece that would leave no byte for the NUL. With size 4, "ui3" fits, but a
        // fourth character finds 4 - 3 = 1 byte left and fails. `used` thus stays below `size`,
        // and the subtraction cannot wrap.
        if (size - used <= length)
            return false;
        std::memcpy(out + used, bytes, length);
        used += length;
        return true;
    };
    for (const char *p = pattern; *p != '\0'; ++p) {
        bool ok;
        if (*p != '%') {
            ok = put(p, 1);
        } else if (p[1] == '%') {
            ok = put(p, 1);
            ++p;
        } else if (p[1] == 'd' && !replaced) {
            ok = put(number, static_cast<std::size_t>(number_len));
            replaced = 1;
            ++p;
        } else {
            ok = false;
        }
        if (!ok) {
            // A failed expansion leaves an empty string, not the part written so far.
            out[0] = '\0';
            return -1;
        }
    }
    out[used] = '\0';
    return replaced;
}

// Parks the calling thread for good: poll() without descriptors or timeout sleeps until a signal
// handler interrupts it, and the loop then sleeps again. Nothing placed after a call to this is
// reached.
void loop(void)
{
    for (;;)
        poll(nullptr, 0, -1);
}
