// Finding the line, account, call or transfer session of a transaction or a
// dialog, over every group and line of the phone.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>

struct alias;
struct call;
struct ct_session;
struct group;
struct line;
struct phone;

// The first registered account of the group; with P2P in force its first
// account; else nullptr.
alias *get_registered_alias(group *g);
// The account whose i_id is index + 2, or nullptr.
alias *get_alias_by_id(group *g, int index);

line *phone_search_line_by_transaction(phone *p, osip_transaction_t *tr);
alias *phone_search_alias_by_transaction(phone *p, osip_transaction_t *tr);
alias *phone_search_alias_by_inv_transaction(phone *p, osip_transaction_t *tr);
alias *phone_search_alias_by_sub_trans(phone *p, osip_transaction_t *tr);
alias *phone_search_alias_by_bye_transaction(phone *p, osip_transaction_t *tr);
call *phone_search_call_by_inv_trans(phone *p, osip_transaction_t *tr);
call *phone_search_call_by_reinv_trans(phone *p, osip_transaction_t *tr);
call *phone_search_call_by_dialog_uas(phone *p, osip_message_t *request);
call *phone_search_call_by_dialog_uac(phone *p, osip_message_t *message);
ct_session *phone_search_ct_session_by_transaction(phone *p, osip_transaction_t *tr);
ct_session *phone_search_ct_session_by_dialog_uac(phone *p, osip_message_t *message);
ct_session *phone_search_ct_session_by_dialog_uas(phone *p, osip_message_t *request);
ct_session *phone_search_ct_session_by_call(phone *p, call *c);
