// SIP accounts of a group (alias) and their registration identities (contact).
#pragma once

#include "vorda/runtime/klist.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/runtime/obj.h"

#include <cstdint>
#include <osip2/osip.h>
#include <string>

struct group;
struct line;
namespace vorda::sip {
struct osip_rfc3264;
}

// One number of an account with its credentials; registered on its own.
struct contact : obj {
    int32_t i_id; // identity slot 0..3, not a count
    std::string s_dial_digits;
    std::string s_login;
    std::string s_password;
    std::string s_display_name;
    std::string s_reg_call_id; // Call-ID number of every REGISTER of this binding
    int32_t i_cseq;
    int32_t i_second;
    int32_t i_challenges; // 401/407 since the last success or time-out
    int32_t i_call;       // calls using this binding
    int32_t i_started;
    osip_from_t *saved_from; // From of the last challenge, tag kept
    osip_www_authenticate_t *www_auth;
    osip_proxy_authenticate_t *proxy_auth;
    osip_transaction_t *reg_trans;
};

struct alias : obj {
    klist<contact> contacts;
    contact *default_contact; // the binding of the latest call; the first at start
    std::string s_server;     // registrar host[:port]
    std::string s_proxy;
    std::string s_home_domain;
    std::string s_forward_number;
    std::string s_outbound_proxy;
    int32_t i_forward_type; // 0 none, 1 always, 2 and 4 when no line is free
    int32_t i_id;
    int32_t i_started;
    int32_t i_reg_state; // 0 not registered, 1 registered, 3 unregistering
    int32_t i_expires;
    int32_t i_cur_expires; // asked for in the next REGISTER; 0 while unregistering
    int32_t i_min_expires; // learnt from a 423
    int32_t i_sub_expires;
    int32_t i_sub_failures;
    int32_t i_call_waiting;
    std::string s_sub_remote_tag;
    std::string s_sub_local_tag;
    vorda::sip::osip_rfc3264 *codec; // only with alias-codec
    osip_transaction_t *sub_trans;
    osip_transaction_t *bye_trans;
    osip_transaction_t *inv_trans;
};

enum : int32_t { ALIAS_DEFAULT_EXPIRES = 300, ALIAS_DEFAULT_SUB_EXPIRES = 3600 };

enum : int {
    ALIAS_OPTIONS_INTERVAL_MS = 90000, // keep-alive while registered
    ALIAS_OPTIONS_IDLE_MS = 5000,      // the check while not registered
    ALIAS_SUBSCRIBE_DELAY_MS = 2000,
    ALIAS_SUBSCRIBE_IDLE_MS = 5000,
    ALIAS_SUBSCRIBE_STEP_MS = 10000, // the back-off grows by this per failure
    ALIAS_SUBSCRIBE_MAX_FAILURES = 30,
    ALIAS_SUBSCRIBE_LONG_MS = 300000, // the back-off from the 30th failure on
    ALIAS_NOTIFY_BODY_SIZE = 80,
};

// 0, or -1 when the account's codec table cannot be made (alias-codec only).
int alias_init(alias *a, group *parent);
// Ends the process when memory runs out.
alias *alias_create(group *parent);
// Frees the codec table and the bindings. -1 for none.
int alias_destroy(alias *a);

int contact_init(contact *c, alias *parent);
// nullptr when memory runs out.
contact *contact_create(alias *parent);
int contact_destroy(contact *c);
// The binding's registration Call-ID number, made at random on first use and
// kept for every later request of the binding; 0, or -1 without memory.
int contact_reg_call_id(contact *c);

// 0 when a binding of `a` has `dial_digits`, else 1.
int alias_cmp(const alias *a, const alias *key);
int alias_search_by_dial_digits(const alias *a, const char *dial_digits);
// 0 when the account's i_id is *id, else 1.
int alias_id_cmp(const alias *a, const int *id);
// -1 when either is none, else the sign of their dial digits' order.
int contact_cmp(const contact *a, const contact *b);

// 0 when a binding of `a` has `dial_digits` and the account forwards its
// calls to a number, else -1.
int alias_forward_cmp(const alias *a, const char *dial_digits);
// 0 when a binding's REGISTER transaction is `tr`, else -1.
int alias_transaction_cmp(const alias *a, const osip_transaction_t *tr);
// 0 when the account's INVITE, SUBSCRIBE or BYE transaction is `tr`, else 1.
int alias_inv_transaction_cmp(const alias *a, const osip_transaction_t *tr);
int alias_subtrans_cmp(const alias *a, const osip_transaction_t *tr);
int alias_bye_transaction_cmp(const alias *a, const osip_transaction_t *tr);
// The binding whose id is *id, or nullptr.
contact *alias_get_contact_by_id(alias *a, const int *id);
// List visitor: adds 1 to *count for a registered account; 0.
int alias_registered_count(alias *a, int *count);
// 0 when the binding's REGISTER transaction is `tr`, else 1.
int contact_transaction_cmp(const contact *c, const osip_transaction_t *tr);
// 0 when the binding's id is *id, else 1.
int contact_id_cmp(const contact *c, const int *id);

// The timers of the app the account lives in (account, group, phone, app);
// nullptr for an account outside a phone.
ktimer *alias_timers(const alias *a);

// The report `text` to every line of the account's group; 0.
int alias_group_report(const alias *a, const char *text);
// One more failed SUBSCRIBE in a row: the next one 10 s later per failure,
// from the 30th on 300 s later. The wait in ms, -1 for none.
int alias_subscribe_retry(alias *a);

// Starts registration: REGISTER for every binding at once, or, with expires
// 0, registered without any; 0.
int alias_register(alias *a, ktimer *timers);
// Starts de-registration: REGISTERs asking for expiry 0; 0.
int alias_unregister(alias *a, ktimer *timers);
// Timer callbacks (argument: the account, or one binding): REGISTER for every
// binding, or for one; 0, -1 for none.
int alias_register_timer(void *a);
int contact_register_timer(void *c);
// Builds and sends one REGISTER of the binding; uri nullptr: the registrar.
// 0 or -1; on -1 the binding's REGISTER is tried again rereg-inval later.
int alias_register_send(alias *a, const char *uri, contact *c);
// Keep-alive OPTIONS (reg-mode): every 90 s while registered, else every 5 s
// without sending. The timer re-arms itself: 0 when sent, -1 when not.
int alias_options_timer(void *a);
int alias_options_send(alias *a, contact *c);
// Message-summary subscription: SUBSCRIBE 2 s after, re-armed by its answer
// or its end.
int alias_subscriber(alias *a, ktimer *timers);
int alias_subscriber_timer(void *a);
// MESSAGE and NOTIFY asked by the UI on line `l`: "[#d]number\nbody" and
// "[#d]number message-id". 0 when sent, -1 when refused or not sent.
int alias_message(line *l, const char *text);
int alias_notify(line *l, const char *text);
// The account's codec table from its codec preference. 0, -1 without a
// table (alias-codec off).
int alias_media_init(alias *a);
// A user part of a SIP URI: unreserved characters and %-escapes only, so
// that nothing from the UI reaches a URI or a header as syntax.
bool is_sip_user(const std::string &number);
