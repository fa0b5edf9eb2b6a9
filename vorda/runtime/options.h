// Global settings of vorda (gi_ integers, gs_ texts, the timer values) and the
// start-up record that its command line fills. The command line and the
// configuration store set them; these are their initial values.
#pragma once

// Wrapping switches: at most one runs on a datagram, 0 = off.
extern int gi_fast_crypt;
extern int gi_rc4_crypt;
extern int gi_et263_crypt;
extern int gi_avs_crypt;
extern int gi_n2c_crypt;
extern int gi_vos_crypt;

// RC4 key text; the empty text keys RC4 as the one-byte key 0.
extern const char *gs_rc4_key;

// et263 kind (2 byte reversal, 3 half-word exchange, 4 byte-pair exchange,
// anything else half-word reversal) and the number of leading bytes it works on.
extern int gi_et263_crypt_t;
extern int gi_et263_crypt_l;

// SRV look-up switch; the look-up has no caller yet, so nothing reads it.
extern int gi_srv;

// Where the phone's SIP settings come from: 0 the command line, 1 the
// environment, 2 the configuration store.
extern int gi_syscfg_type;

// Report dialect towards the user interface: 0 default, 1 old UI, 2 new UI.
extern int gi_old_ui;
extern int gi_no_ui;
extern int gi_dispatch;

// Telephone-event payload type, out-of-band DTMF kind, '#' dialled as a digit.
extern int gi_dtmf_pt;
extern int gi_outband_dtmf_type;
extern int gi_pound_key_as_digit;

// Operation mode (1 to 5 pick a mode's line machine, anything else the default).
extern int gi_omode;

// Calls.
extern int gi_is_waiting;
extern int gi_invite_non_sdp;
extern int gi_max_pending_call;
extern int gi_ptime;
extern int gi_set_ptime;
extern int gi_lc_music_on_hold;
extern int gi_dial_on_hold;
extern int gi_auto_idle;
extern int gi_early_media;
extern int gi_pending_lbc;
extern int gi_default_line;
extern int gi_user_type;
extern int gi_virtual_rb_tone;
extern int gi_t38;
extern int gi_caller_drop_call_exp; // ms, 0 = off

// Registration and accounts.
extern int gi_pmode;
extern int gi_reg_send_star;
extern int gi_register_retry_interval; // s
extern int gi_backup_svr;
extern int gi_ignore_contact;
extern int gi_mul_svr;
extern int gi_mul_num;
extern int gi_alias_codec;
extern int gi_login_logout;
extern int gi_reg_mode;
extern int gi_exp_mode;
extern int gi_link_test;
extern int gi_ignore_reg_409;
extern int gi_update_system_time;

// Transport and the phone.
extern int gi_spam_filter;
extern int gi_no_keepalive;
extern int gi_tos;
extern int gi_disable_route_field;
extern int gi_user_agent;
extern int gi_p2p; // 0 off, 1 asked for, 2 in force (no server)
extern int gi_is_stun;

// Unanswered-call time-outs (ms) and the keep-alive interval (s).
extern int unanswer_exp;
extern int unanswer_fw_exp;
extern int keepalive_exp;

// Puts every setting above back to its initial value; a daemon starts with
// them, tests go back to them.
void options_set_defaults(void);

enum { START_CONFIG_IDENTITIES = 4 };

// What the command line gives the phone's configuration. Texts are the
// command line's own arguments (none when not given), except the secrets,
// which are copies kept for the life of the process.
struct start_config {
    const char *server;
    const char *domain;
    const char *proxy;
    const char *stun_server;
    const char *number[START_CONFIG_IDENTITIES];
    const char *display_name[START_CONFIG_IDENTITIES];
    const char *login_name[START_CONFIG_IDENTITIES];
    const char *password[START_CONFIG_IDENTITIES];
    const char *ui_pattern;
    const char *mg_pattern;
    const char *port_forward;
    const char *local_port;
    const char *forward_number;
    const char *forward_type;
    const char *expires;
    const char *subscribe_expiry;
    const char *outbound_proxy;
    const char *mwi;
    const char *user_agent;
    const char *relay_server; // comma-separated host or host:port list
    int relay_port;
    const char *relay_user;
    const char *relay_passwd;
    int relay_encrypt;
};
