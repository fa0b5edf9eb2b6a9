// A group: phone lines that share a set of SIP accounts.
#pragma once

#include "vorda/phone/alias.h"
#include "vorda/phone/line.h"
#include "vorda/runtime/klist.h"
#include "vorda/runtime/ksock.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/runtime/obj.h"

struct phone;

struct group : obj {
    klist<line> lines;
    klist<alias> aliases;
};

int group_init(group *g, phone *parent);
// nullptr when memory runs out.
group *group_create(phone *parent);
// Destroys the lines and accounts, and frees a heap record. -1 for none.
int group_destroy(group *g);

// Posts *event to every line; 0.
int group_change_state(group *g, int *event);
// List matcher: 0 when an account of the group has `key` as dial digits, else 1.
int group_search_by_alias(const group *g, const char *key);
// The first account whose i_id is *id, or nullptr.
alias *group_get_alias_by_id(group *g, const int *id);
// The call that the Replaces value `value` names (Call-ID, our tag, their
// tag): over the lines in order, the line's current call, then its first
// pending call that line_search_replaces matches; nullptr for none.
call *group_search_call_by_replaces(group *g, const char *value);

// Visitors over the phone's groups; each always 0, so that one line's or
// account's failure stops none of the others.
int group_connect_ui(group *g, klist<ksock> *sockets);
int group_connect_mg(group *g, ktimer *timers);
int group_register(group *g, ktimer *timers);
int group_subscriber(group *g, ktimer *timers);
