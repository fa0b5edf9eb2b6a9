// SIP accounts of a group (alias) and their registration identities (contact).
#pragma once

#include "vorda/runtime/klist.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/runtime/obj.h"

#include <cstdint>
#include <osip2/osip.h>
#include <string>

struct group;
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

// 0 when a binding of `a` has `dial_digits`, else 1.
int alias_cmp(const alias *a, const alias *key);
int alias_search_by_dial_digits(const alias *a, const char *dial_digits);
// 0 when the account's i_id is *id, else 1.
int alias_id_cmp(const alias *a, const int *id);
// -1 when either is none, else the sign of their dial digits' order.
int contact_cmp(const contact *a, const contact *b);

// Registration and subscriptions, built with the accounts; each 0.
int alias_register(alias *a, ktimer *timers);
int alias_register_timer(void *a);
int alias_options_timer(void *a);
int alias_subscriber(alias *a, ktimer *timers);
int alias_media_init(alias *a);
