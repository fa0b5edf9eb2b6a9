// The phone's groups, lines and accounts, built once at start-up from the
// command line or from the environment or the configuration store.
#include "vorda/phone/ccp.h"
#include "vorda/phone/cmdline.h"
#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/options.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

// Builds the phone's groups with their lines and accounts by one of two routes: phone_set_config
// makes a single group from a start_config, phone_set_config_from_syscfg makes up to 20 from keyed
// settings. Both settle the phone-wide servers first, because accounts copy them or fall back on
// them, then make lines, then accounts, and hand a group to the phone last. Until that hand-over a
// fatal error destroys the group here. The gi_ globals carry options in and results out: gi_p2p
// goes from a plain request to 2 once the phone falls back on peer to peer.
enum : int {
    CONFIG_IDENTITIES = START_CONFIG_IDENTITIES,
    CONFIG_MAX_LINES = 4,
    CONFIG_MAX_GROUPS = 20,
    CONFIG_MAX_ACCOUNTS = 20,
    CONFIG_PATH_SIZE = 108, // a unix socket path and its NUL
};

// These patterns are used as printf formats by with_number, so each must keep exactly one %d.
static const char CONFIG_MG_PATTERN[] = "/tmp/mg%d";
static const char CONFIG_UI_PATTERN[] = "/tmp/.palto%d";
static const char CONFIG_UI_CLI_PATTERN[] = "/tmp/.palto_cli%d";
static const char CONFIG_P2P_NAME[] = "P2P";

// "@eth0_ip" always comes from the store, whatever the source of the rest.
static std::string p2p_address(void)
{
    // A missing or empty setting gives the loopback address, so the result is never empty and can
    // serve as registrar, domain and dial digits alike.
    const char *ip = getsyscfg("@eth0_ip");
    return ip && *ip ? ip : "127.0.0.1";
}

// A unix path under the platform root; a gateway's IP address stays as it is.
static std::string config_path(const std::string &text)
{
    return !text.empty() && text[0] == '/' ? phone_path(text) : text;
}

// Meant for the built-in patterns only, since the pattern is the format itself; patterns from the
// command line go through cmdline_expand_pattern instead. A longer result is cut to 107
// characters.
static std::string with_number(const char *pattern, int n)
{
    char out[CONFIG_PATH_SIZE];
    std::snprintf(out, sizeof out, pattern, n);
    return out;
}

// A path that does not exist counts as no socket, which is how config_socket_lines finds the end
// of the lines.
static bool is_socket(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// "pbx:5060" gives "pbx". Without a colon find returns npos and the whole text is kept.
static std::string host_part(const std::string &server)
{
    return server.substr(0, server.find(':'));
}

// Null texts become empty strings here, because assigning a null pointer to a std::string is
// undefined; callers may pass an absent setting straight through.
static void fill_binding(contact *c, const std::string &digits, const char *display,
                         const char *login, const char *password, int id)
{
    c->s_dial_digits = digits;
    c->s_display_name = display ? display : "";
    c->s_login = login ? login : "";
    c->s_password = password ? password : "";
    c->i_id = id;
}

// Appends the P2P binding, which becomes the default one. 0 or -1.
static int add_p2p_binding(alias *a, contact *c)
{
    // The phone's own address takes the place of the dial digits; store_p2p_account later reads it
    // back from there as server and domain.
    fill_binding(c, p2p_address(), CONFIG_P2P_NAME, "", "", 0);
    a->default_contact = c;
    if (klist_push_back(&a->contacts, c) != 0) {
        KLOG("insert alias error");
        return -1;
    }
    return 0;
}

// --- command line ---

static void set_if(std::string &field, const char *value)
{
    // Null leaves the field as it was, but an empty string overwrites it. store_set differs: it
    // ignores empty values too.
    if (value)
        field = value;
}

static int config_servers(phone *p, const start_config *config)
{
    if (config->user_agent) {
        p->user_agent = config->user_agent;
        agent_toupper(p->user_agent);
    }
    set_if(p->registrar, config->server);
    set_if(p->proxy, config->proxy);
    set_if(p->domain, config->domain);
    p->stun_server = config->stun_server ? config->stun_server : "";
    if (config->stun_server)
        gi_is_stun = 1;
    p->contact_addr = config->port_forward ? config->port_forward : "";
    p->port_forward = config->port_forward ? 1 : 0;
    p->local_port = cmdline_local_port(config->local_port);
    // The fallbacks depend on this order. Only when neither server is known does peer to peer step
    // in, and then the phone's own address is the registrar, which the lines below copy to the
    // proxy and the domain.
    if (p->registrar.empty() && p->proxy.empty()) {
        if (!gi_p2p) {
            KLOG("server not set!");
            return -1;
        }
        p->registrar = p2p_address();
        gi_p2p = 2;
        gi_no_keepalive = 1;
    }
    // Registrar and proxy stand in for each other, so past this point neither is empty. The domain
    // comes after them since it may be cut from the registrar: "pbx:5060" with no domain given
    // yields "pbx".
    if (p->registrar.empty())
        p->registrar = p->proxy;
    if (p->proxy.empty())
        p->proxy = p->registrar;
    set_if(p->outbound_proxy, config->outbound_proxy);
    if (p->domain.empty())
        p->domain = host_part(p->registrar);
    if (config->mwi)
        p->mwi = std::atoi(config->mwi);
    return 0;
}

// The console line: no socket is looked for.
static int config_no_ui_line(group *g, const start_config *config)
{
    line *l = line_create(g);
    if (!l) {
        KLOG("line create error!");
        return -1;
    }
    // The UI path is optional for this line and stays unset without a pattern, whereas a missing
    // media path below is an error.
    if (config->ui_pattern)
        l->ui_path = config_path(config->ui_pattern);
    l->ui_cli_path = phone_path(with_number(CONFIG_UI_CLI_PATTERN, 0));
    if (!config->mg_pattern) {
        KLOG("no mg error!");
        line_destroy(l);
        return -1;
    }
    l->mg_path = config_path(config->mg_pattern);
    // The group takes the line only when the push succeeds; on every earlier or failing path the
    // line has to be destroyed here, as group_destroy would not find it.
    if (klist_push(&g->lines, l) != 0) {
        KLOG("insert line error");
        line_destroy(l);
        return -1;
    }
    return 0;
}

// Line n's path from its pattern: 1 when it held "%d", 0 without, -1 bad.
static int expand(const char *pattern, const char *fallback, int n, std::string *out)
{
    char path[CONFIG_PATH_SIZE];
    // The fallback is used only for a null pattern. With "/tmp/mg%d" and n = 2 the text becomes
    // "/tmp/mg2", is put under the platform root by config_path, and 1 is returned. On a negative
    // result *out is left alone.
    int rc = cmdline_expand_pattern(path, sizeof path, pattern ? pattern : fallback, n);
    if (rc >= 0)
        *out = config_path(path);
    return rc;
}

// One line per socket pair that exists, the last made first in the group.
static int config_socket_lines(phone *p, group *g, const start_config *config)
{
    p->line_count = 0;
    // The number of lines is not configured but probed: n rises until a socket of the pair is
    // missing. With pairs 0, 1 and 2 present, the lines get ids 1, 2 and 3, and the group lists
    // them as 3, 2, 1.
    for (int n = 0;; ++n) {
        std::string mg, ui;
        int mg_rc = expand(config->mg_pattern, CONFIG_MG_PATTERN, n, &mg);
        int ui_rc = expand(config->ui_pattern, CONFIG_UI_PATTERN, n, &ui);
        if (mg_rc < 0 || ui_rc < 0) {
            KLOG("line create error!");
            return -1;
        }
        if (!is_socket(mg) || !is_socket(ui))
            break;
        // Tested after the socket check, so the message appears only when a fifth pair really
        // exists and not whenever four lines were made.
        if (n == CONFIG_MAX_LINES) {
            KLOG("more than %d lines: the others are not made", CONFIG_MAX_LINES);
            break;
        }
        line *l = line_create(g);
        if (!l) {
            KLOG("line create error!");
            return -1;
        }
        l->id = n + 1;
        l->ui_path = ui;
        // Only the first two lines follow the T.38 option; store_lines applies the same rule.
        l->t38 = n < 2 ? gi_t38 : 0;
        l->ui_cli_path = phone_path(with_number(CONFIG_UI_CLI_PATTERN, n));
        l->mg_path = mg;
        if (klist_push(&g->lines, l) != 0) {
            KLOG("insert line error");
            line_destroy(l);
            return -1;
        }
        p->line_count += 1;
        // A fixed path names one socket: the next line would share it.
        if ((config->mg_pattern && mg_rc == 0) || (config->ui_pattern && ui_rc == 0))
            break;
    }
    // Having no line at all ends the process here, so the caller sees -1 only for a bad pattern or
    // a failed create or insert.
    if (p->line_count == 0) {
        KLOG("line create error, no line created!");
        std::exit(-1);
    }
    return 0;
}

// The bindings of the given identities; the default is the first given.
static int config_identities(alias *a, contact **current, const start_config *config)
{
    // *current is the empty binding waiting for the next identity given; skipped slots reuse it.
    // With identities 0 and 2 given, the first binding takes 0, a second takes 2, and a third is
    // left empty for the caller to destroy. i_id keeps the slot number k, not the position in the
    // list.
    for (int k = 0; k < CONFIG_IDENTITIES; ++k) {
        if (!config->number[k])
            continue;
        fill_binding(*current, config->number[k], config->display_name[k], config->login_name[k],
                     config->password[k], k);
        // Until the push succeeds the binding belongs to the caller through *current; afterwards
        // the account's list holds it. That is why *current is cleared before a new one is made:
        // the caller destroys whatever is left there.
        if (klist_push_back(&a->contacts, *current) != 0) {
            KLOG("insert alias error");
            return -1;
        }
        *current = nullptr;
        if (k < CONFIG_IDENTITIES - 1) {
            *current = contact_create(a);
            if (!*current) {
                KLOG("contact create error");
                return -1;
            }
        }
    }
    return 0;
}

static void config_account_settings(phone *p, alias *a, const start_config *config)
{
    a->i_call_waiting = gi_is_waiting;
    a->s_forward_number = config->forward_number ? config->forward_number : "";
    a->i_forward_type = config->forward_type ? std::atoi(config->forward_type) : 0;
    // An expiry given as "0" is kept, while a subscription expiry of 0, whether absent, zero or
    // not a number, is replaced by its default below.
    a->i_expires = config->expires ? std::atoi(config->expires) : ALIAS_DEFAULT_EXPIRES;
    a->i_sub_expires = config->subscribe_expiry ? std::atoi(config->subscribe_expiry) : 0;
    if (a->i_sub_expires == 0)
        a->i_sub_expires = ALIAS_DEFAULT_SUB_EXPIRES;
    set_if(a->s_outbound_proxy, config->outbound_proxy);
    // Copies of the phone's values, so config_servers must have run and filled in its fallbacks
    // before this.
    a->s_server = p->registrar;
    a->s_proxy = p->proxy;
    a->s_home_domain = p->domain;
}

// The account of the command line's group, with up to four bindings. 0 or -1.
static int config_account(phone *p, group *g, const start_config *config)
{
    alias *a = alias_create(g);
    a->i_id = 0;
    if (gi_alias_codec)
        alias_media_init(a);
    contact *current = contact_create(a);
    if (!current) {
        KLOG("contact create error");
        alias_destroy(a);
        return -1;
    }
    // Set before any identity is read: the first one given fills this same binding, which makes it
    // the default.
    a->default_contact = current;
    int rc = config_identities(a, &current, config);
    if (rc == 0 && a->contacts.count == 0) {
        if (!gi_p2p) {
            KLOG("no dial digits!");
            rc = -1;
        } else {
            // With no identity the still empty binding is turned into the peer-to-peer one, and
            // current is cleared because it is no longer a spare.
            rc = add_p2p_binding(a, current);
            current = nullptr;
        }
    }
    contact_destroy(current); // the slot no identity filled
    if (rc == 0) {
        config_account_settings(p, a, config);
        rc = klist_push_back(&g->aliases, a);
        if (rc != 0)
            KLOG("insert alias error");
    }
    // On this path the account is not in the group's list, so the caller's group_destroy would not
    // reach it.
    if (rc != 0)
        alias_destroy(a);
    return rc;
}

int phone_set_config(phone *p, const start_config *config)
{
    if (config_servers(p, config) != 0)
        return -1;
    group *g = group_create(p);
    if (!g) {
        KLOG("group create error!");
        return -1;
    }
    // Both line makers work on the group alone and return 0 or -1; the account and the hand-over
    // to the phone follow only after a 0.
    int rc = gi_no_ui ? config_no_ui_line(g, config) : config_socket_lines(p, g, config);
    if (rc == 0)
        rc = config_account(p, g, config);
    if (rc == 0 && klist_push(&p->groups, g) != 0) {
        KLOG("push group error");
        rc = -1;
    }
    if (rc != 0)
        group_destroy(g); // not the phone's yet: nothing else frees it
    return rc;
}

// --- environment or store ---

// A copy of the setting: getcfg's text lives only until the next read.
static std::optional<std::string> cfg(const std::string &key)
{
    const char *v = getcfg(key.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Present and not empty.
static std::optional<std::string> cfg_given(const std::string &key)
{
    // Callers choose between cfg and this one by whether an empty setting should count as given or
    // fall back like a missing one.
    auto v = cfg(key);
    return v && !v->empty() ? v : std::nullopt;
}

static std::string key_of(const char *fmt, int n)
{
    char key[SYSCFG_KEY_MAX];
    std::snprintf(key, sizeof key, fmt, n);
    return key;
}

static void store_set(std::string &field, const char *key)
{
    if (auto v = cfg_given(key))
        field = *v;
}

static void store_servers(phone *p)
{
    store_set(p->registrar, "SIP_REGISTRAR");
    store_set(p->proxy, "SIP_PROXY");
    store_set(p->domain, "SIP_HOME_DOMAIN");
    // The out-of-band type is read only while in-band DTMF is not switched on; with INBAND_DTMF at
    // "1" the global keeps its value.
    auto inband = cfg("INBAND_DTMF");
    if (!inband || *inband != "1")
        if (auto v = cfg("SIP_OUTBAND_DTMF_TYPE"))
            gi_outband_dtmf_type = std::atoi(v->c_str());
    if (auto v = cfg("DTMF_PAYLOAD_TYPE")) {
        gi_dtmf_pt = std::atoi(v->c_str());
        // RTP's dynamic payload types start at 96, so anything lower is raised: 0 (also what atoi
        // makes of plain text) and 95 become 96, while 101 stays.
        if (gi_dtmf_pt <= 95)
            gi_dtmf_pt = 96;
    }
    if (auto v = cfg("SIP_MWI"))
        p->mwi = std::atoi(v->c_str());
    if (auto v = cfg("POUND_KEY_AS_DIGIT"))
        gi_pound_key_as_digit = std::atoi(v->c_str());
    // Comparing an optional with text is false when the key is absent, so no separate check is
    // needed.
    if (cfg("SIP_P2P_ENABLE") == "1")
        gi_p2p = 1;
    if (cfg("SIP_VIRTUAL_RB_TONE") == "1")
        gi_virtual_rb_tone = 1;
    // Without VENID the User-Agent stays unset.
    if (gi_user_agent) {
        if (auto v = cfg("VENID")) {
            p->user_agent = *v;
            agent_toupper(p->user_agent);
        }
        KLOG("user agent: %s", p->user_agent.c_str());
    }
    if (auto v = cfg_given("SIP_STUN_SERVER")) {
        p->stun_server = *v;
        gi_is_stun = 1;
        // A STUN server alone is enough to turn STUN on. A traversal setting with any value other
        // than "STUN" takes back both the flag and the server just stored.
        auto nat = cfg_given("SIP_NAT_TRAVERSAL");
        if (nat && *nat != "STUN") {
            gi_is_stun = 0;
            p->stun_server.clear();
        }
    }
    // Must follow the reads above and precede the accounts: store_account_servers relies on this
    // pair for accounts that name no server.
    if (p->registrar.empty())
        p->registrar = p->proxy;
    if (p->proxy.empty())
        p->proxy = p->registrar;
    if (p->domain.empty())
        p->domain = host_part(p->registrar);
    auto fwd = cfg_given("SIP_PORTFWD_GW");
    p->contact_addr = fwd ? *fwd : "";
    p->port_forward = fwd ? 1 : 0;
    auto port = cfg_given("SIP_LOCAL_PORT");
    p->local_port = cmdline_local_port(port ? port->c_str() : nullptr);
    KLOG("SIP_LOCAL_IP:%s SIP_LOCAL_PORT:%d", p->contact_addr.c_str(), p->local_port);
}

// A group index from `key`, `fallback` without it; logs what it read.
static int store_group_index(const std::string &key, int fallback)
{
    // The fallback decides what a missing key means: store_lines passes the line's own index,
    // store_account passes -1, which skips the account. Text that is not a number reads as group
    // 0.
    auto v = cfg_given(key);
    if (!v)
        return fallback;
    KLOG("%s=%s", key.c_str(), v->c_str());
    return std::atoi(v->c_str());
}

static std::string store_path(const char *fmt, const char *pattern, int i)
{
    auto v = cfg_given(key_of(fmt, i));
    return config_path(v ? *v : with_number(pattern, i));
}

// Lines appended to their groups, until a group index is out of range.
static void store_lines(std::vector<group *> &groups)
{
    int count = static_cast<int>(groups.size());
    for (int i = 0;; ++i) {
        int g = store_group_index(key_of("SIP_LINE%d_GROUP", i), i);
        if (g < 0 || g >= count)
            break;
        if (i == CONFIG_MAX_LINES) {
            KLOG("more than %d lines: the others are not made", CONFIG_MAX_LINES);
            break;
        }
        line *l = line_create(groups[g]);
        if (!l) {
            KLOG("line create error!");
            break;
        }
        l->id = i + 1;
        l->t38 = i < 2 ? gi_t38 : 0;
        // Unlike the command line's route, no socket has to exist yet: the paths are just
        // recorded.
        l->mg_path = store_path("SIP_LINE%d_MG", CONFIG_MG_PATTERN, i);
        l->ui_path = store_path("SIP_LINE%d_UI", CONFIG_UI_PATTERN, i);
        l->ui_cli_path = store_path("SIP_LINE%d_UI_CLI", CONFIG_UI_CLI_PATTERN, i);
        KLOG("line ui cli%d:%s", i, l->ui_cli_path.c_str());
        klist_push_back(&groups[g]->lines, l);
    }
}

// Needs one entry per identity: raising CONFIG_IDENTITIES without adding suffixes would leave null
// pointers, which account_key would append to a string.
static const char *const STORE_IDENTITY_SUFFIX[CONFIG_IDENTITIES] = {"", "_2", "_3", "_4"};

static std::optional<std::string> account_key(int j, const char *name, int k, bool given)
{
    // For j = 1, name "LOGIN" and k = 2 the key is "SIP_CONTACT1_LOGIN_3"; the first identity has
    // no suffix.
    std::string key = key_of("SIP_CONTACT%d_", j) + name + STORE_IDENTITY_SUFFIX[k];
    return given ? cfg_given(key) : cfg(key);
}

// 0, 1 when no identity was given, -1 when a binding cannot be kept.
static int store_identities(alias *a, int j)
{
    contact *current = a->default_contact;
    // Dial digits decide whether an identity exists; its other keys are not even read without
    // them. The first binding filled is the account's default_contact, made by store_account.
    for (int k = 0; k < CONFIG_IDENTITIES && current; ++k) {
        auto digits = account_key(j, "DIAL_DIGITS", k, true);
        if (!digits)
            continue;
        auto display = account_key(j, "DISPLAY_NAME", k, true);
        auto login = account_key(j, "LOGIN", k, false);
        auto password = account_key(j, "PASSWD", k, false);
        fill_binding(current, *digits, display ? display->c_str() : nullptr,
                     login ? login->c_str() : nullptr, password ? password->c_str() : nullptr, k);
        if (klist_push_back(&a->contacts, current) != 0) {
            KLOG("insert alias error");
            contact_destroy(current);
            return -1;
        }
        // After the last identity no spare is made, so a null here is an error only for the
        // earlier ones.
        current = k < CONFIG_IDENTITIES - 1 ? contact_create(a) : nullptr;
        if (!current && k < CONFIG_IDENTITIES - 1) {
            KLOG("contact create error");
            return -1;
        }
    }
    contact_destroy(current);
    return a->contacts.count ? 0 : 1;
}

// Server and proxy of account j, each standing in for the other. 0 or -1.
static int store_account_servers(phone *p, alias *a, int j)
{
    auto server = cfg_given(key_of("SIP_CONTACT%d_SERVER", j));
    auto proxy = cfg_given(key_of("SIP_CONTACT%d_PROXY", j));
    // The phone's servers are used only as a pair. An account that names just one of the two uses
    // that one for both and takes nothing from the phone.
    if (!server && !proxy) {
        if (p->proxy.empty() || p->registrar.empty()) {
            KLOG("alias proxy or server not  set ");
            return -1;
        }
        server = p->registrar;
        proxy = p->proxy;
    }
    a->s_server = server ? *server : *proxy;
    a->s_proxy = proxy ? *proxy : *server;
    return 0;
}

static void store_account_settings(alias *a, int j)
{
    auto text = [j](const char *fmt) {
        auto v = cfg_given(key_of(fmt, j));
        return v ? *v : std::string();
    };
    auto number = [j](const char *fmt, int fallback) {
        auto v = cfg_given(key_of(fmt, j));
        return v ? std::atoi(v->c_str()) : fallback;
    };
    a->s_outbound_proxy = text("SIP_CONTACT%d_OUTBOUND_PROXY");
    a->s_home_domain = text("SIP_CONTACT%d_HOME_DOMAIN");
    // Falls back on the account's own server, not on the phone's domain, so store_account_servers
    // has to run first.
    if (a->s_home_domain.empty())
        a->s_home_domain = host_part(a->s_server);
    a->i_forward_type = number("SIP_CONTACT%d_FORWARD_TYPE", 0);
    a->s_forward_number = text("SIP_CONTACT%d_FORWARD_NUMBER");
    KLOG("server:%s domain:%s proxy:%s", a->s_server.c_str(), a->s_home_domain.c_str(),
         a->s_proxy.c_str());
    a->i_expires = number("SIP_CONTACT%d_EXPIRED", ALIAS_DEFAULT_EXPIRES);
    a->i_sub_expires = number("SIP_CONTACT%d_SUBSCRIBE_EXPIRED", ALIAS_DEFAULT_SUB_EXPIRES);
    if (a->i_sub_expires == 0)
        a->i_sub_expires = ALIAS_DEFAULT_SUB_EXPIRES;
    // Read with cfg, so an empty value counts as given and reads as 0; only a missing key falls
    // back on the global option.
    auto wait = cfg(key_of("SIP_CONTACT%d_CALL_WAIT", j));
    a->i_call_waiting = wait ? std::atoi(wait->c_str()) : gi_is_waiting;
    a->i_id = j;
}

// Account j in its group. 0 (made or skipped) or -1 (configuration ends).
static int store_account(phone *p, std::vector<group *> &groups, int j)
{
    int g = store_group_index(key_of("SIP_CONTACT%d_GROUP", j), -1);
    // An account without a usable group is passed over, and the caller goes on to the next index,
    // so gaps in the numbering are allowed.
    if (g < 0 || g >= static_cast<int>(groups.size()))
        return 0;
    if (cfg(key_of("SIP_CONTACT%d_DISABLE", j)) == "1")
        return 0;
    alias *a = alias_create(groups[g]);
    a->default_contact = contact_create(a);
    if (!a->default_contact) {
        KLOG("contact create error");
        alias_destroy(a);
        return 0;
    }
    int rc = store_identities(a, j);
    if (rc == 1)
        KLOG("no dial digit error!");
    if (rc == 0 && store_account_servers(p, a, j) != 0)
        rc = 1;
    // Here 1 means that only this account is unusable, for want of digits or servers, and is
    // reported as 0 so that the others are still read. A negative rc ends the whole configuration.
    if (rc != 0) {
        alias_destroy(a);
        return rc < 0 ? -1 : 0;
    }
    store_account_settings(a, j);
    if (gi_alias_codec)
        alias_media_init(a);
    klist_push_back(&groups[g]->aliases, a);
    return 0;
}

static int store_p2p_account(group *g)
{
    alias *a = alias_create(g);
    contact *c = contact_create(a);
    if (!c || add_p2p_binding(a, c) != 0) {
        KLOG("contact create error");
        contact_destroy(c);
        alias_destroy(a);
        return -1;
    }
    // The dial digits hold the address from p2p_address, so server, proxy and domain all name the
    // phone itself.
    a->s_server = a->s_proxy = a->s_home_domain = c->s_dial_digits;
    if (gi_alias_codec)
        alias_media_init(a);
    klist_push_back(&g->aliases, a);
    gi_no_keepalive = 0;
    // The value 2 lets get_registered_alias hand out this account although it never registers.
    gi_p2p = 2;
    return 0;
}

static void destroy_groups(std::vector<group *> &groups)
{
    // Only for groups not yet given to the phone, hence its use before the final loop alone.
    for (group *g : groups)
        group_destroy(g);
    groups.clear();
}

int phone_set_config_from_syscfg(phone *p)
{
    store_servers(p);
    auto num = cfg_given("SIP_GROUP_NUM");
    int count = num ? std::atoi(num->c_str()) : 0;
    // A missing or non-numeric count reads as 0 and is refused along with anything above 20.
    if (count < 1 || count > CONFIG_MAX_GROUPS) {
        KLOG("group num not set!");
        return -1;
    }
    std::vector<group *> groups;
    for (int i = 0; i < count; ++i) {
        group *g = group_create(p);
        if (!g) {
            KLOG("group create error!");
            destroy_groups(groups);
            return -1;
        }
        groups.push_back(g);
    }
    store_lines(groups);
    for (int j = 0; j < CONFIG_MAX_ACCOUNTS; ++j) {
        if (store_account(p, groups, j) != 0) {
            destroy_groups(groups);
            return -1;
        }
    }
    int accounts = 0;
    for (group *g : groups)
        accounts += g->aliases.count;
    // Peer to peer steps in only when no group got any account, and then in group 0, which still
    // needs a line to survive the loop below.
    if (gi_p2p && accounts == 0 && store_p2p_account(groups[0]) != 0) {
        destroy_groups(groups);
        return -1;
    }
    // Index order to the front: the phone lists them last index first.
    for (group *g : groups) {
        // The push comes last in the condition, so a group lacking lines or accounts never reaches
        // the phone and is destroyed instead. With groups 0, 1 and 2 and no line in 1, the phone
        // lists 2, then 0.
        if (g->lines.count > 0 && g->aliases.count > 0 && klist_push(&p->groups, g) == 0)
            continue;
        group_destroy(g);
    }
    return 0;
}
