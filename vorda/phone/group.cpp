// Groups of lines and accounts, and what they fan out to each.
#include "vorda/phone/group.h"

#include "vorda/phone/line_mg.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/runtime/options.h"

#include <new>

// Fans work out from a group to its lines and accounts, and looks up calls and accounts in it. The
// group owns both lists and destroys their items with itself. The connect and subscribe visitors
// walk a list with each(), which drops the callees' results. Registration differs: unless
// gi_mul_svr is set, only the first account is registered, and from a timer.
enum : int { GROUP_OPTIONS_DELAY_MS = 1000 };

int group_init(group *g, phone *parent)
{
    if (!g)
        return -1;
    *g = group{};
    obj_init_header<group, group_destroy>(g, "group", parent);
    klist_init(&g->lines, KLIST_UNSORTED, line_destroy, nullptr);
    klist_init(&g->aliases, KLIST_UNSORTED, alias_destroy, alias_cmp);
    return 0;
}

group *group_create(phone *parent)
{
    auto *g = new (std::nothrow) group{};
    if (!g)
        return nullptr;
    group_init(g, parent);
    g->magic = OBJ_MAGIC_HEAP;
    return g;
}

int group_destroy(group *g)
{
    if (!g)
        return -1;
    // Lines go before accounts because their calls point at accounts (call::alias).
    klist_destroy(&g->lines);
    klist_destroy(&g->aliases);
    return obj_release(g);
}

int group_change_state(group *g, int *event)
{
    if (g)
        klist_do(&g->lines, event, line_change_state);
    return 0;
}

int group_search_by_alias(const group *g, const char *key)
{
    if (!g)
        return 1;
    // klist_search_ex takes a non-const list, hence the cast; the group is only searched.
    auto *aliases = const_cast<klist<alias> *>(&g->aliases);
    return klist_search_ex(aliases, key, alias_search_by_dial_digits) ? 0 : 1;
}

call *group_search_call_by_replaces(group *g, const char *value)
{
    if (!g || !value)
        return nullptr;
    for (klist_item *i = g->lines.head; i; i = i->next) {
        line *l = klist_element<line>(i);
        if (l->current_call && line_search_replaces(l->current_call, value) == 0)
            return l->current_call;
        if (call *c = klist_search_ex(&l->pending, value, line_search_replaces))
            return c;
    }
    return nullptr;
}

alias *group_get_alias_by_id(group *g, const int *id)
{
    return g ? klist_search_ex(&g->aliases, id, alias_id_cmp) : nullptr;
}

template <typename T, typename A>
static void each(klist<T> *list, A *arg, int (*fn)(T *, A *))
{
    // next is read after fn has run, so fn must not take its element off the list.
    for (klist_item *n = list->head; n; n = n->next)
        fn(klist_element<T>(n), arg);
}

int group_connect_ui(group *g, klist<ksock> *sockets)
{
    KLOG_CHECKPOINT();
    if (g)
        each(&g->lines, sockets, line_connect_ui);
    return 0;
}

int group_connect_mg(group *g, ktimer *timers)
{
    KLOG_CHECKPOINT();
    if (g)
        each(&g->lines, timers, line_connect_mg);
    return 0;
}

int group_register(group *g, ktimer *timers)
{
    KLOG_CHECKPOINT();
    if (!g || gi_p2p == 2)
        return 0;
    if (gi_mul_svr) {
        each(&g->aliases, timers, alias_register);
        return 0;
    }
    // One registration at a time: the first account speaks for the group.
    alias *first = klist_first(&g->aliases);
    if (!first)
        return 0;
    // The current expiry is set before the timer can fire. Delay 0 makes the registration due at
    // once, though still from the timers; with gi_reg_mode set, the OPTIONS timer follows at 1000
    // ms.
    first->i_cur_expires = first->i_expires;
    ktimer_set(timers, 0, alias_register_timer, first);
    if (gi_reg_mode)
        ktimer_set(timers, GROUP_OPTIONS_DELAY_MS, alias_options_timer, first);
    return 0;
}

int group_subscriber(group *g, ktimer *timers)
{
    KLOG_CHECKPOINT();
    if (g)
        each(&g->aliases, timers, alias_subscriber);
    return 0;
}
