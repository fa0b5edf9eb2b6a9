// SIP account and binding records.
#include "vorda/phone/alias.h"

#include "vorda/phone/group.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"

#include <cstdlib>
#include <cstring>
#include <new>

int alias_init(alias *a, group *parent)
{
    if (!a)
        return -1;
    *a = alias{};
    obj_init_header<alias, alias_destroy>(a, "alias", parent);
    if (gi_alias_codec && vorda::sip::osip_rfc3264_init(&a->codec) != 0) {
        KLOG("rfc3264 init error!");
        return -1;
    }
    klist_init(&a->contacts, KLIST_UNSORTED, contact_destroy, contact_cmp);
    return 0;
}

alias *alias_create(group *parent)
{
    auto *a = new (std::nothrow) alias{};
    if (!a) {
        KLOG("malloc fail: %m");
        std::exit(-1);
    }
    alias_init(a, parent);
    a->magic = OBJ_MAGIC_HEAP;
    return a;
}

// The bindings go with the account: nothing else holds them.
int alias_destroy(alias *a)
{
    if (!a)
        return -1;
    klist_destroy(&a->contacts);
    if (a->codec)
        vorda::sip::osip_rfc3264_free(a->codec);
    a->codec = nullptr;
    return obj_release(a);
}

int contact_init(contact *c, alias *parent)
{
    if (!c)
        return -1;
    *c = contact{};
    obj_init_header<contact, contact_destroy>(c, "contact", parent);
    c->i_cseq = 1;
    c->i_second = 1;
    return 0;
}

contact *contact_create(alias *parent)
{
    auto *c = new (std::nothrow) contact{};
    if (!c) {
        KLOG("malloc fail: %m");
        return nullptr;
    }
    contact_init(c, parent);
    c->magic = OBJ_MAGIC_HEAP;
    return c;
}

int contact_destroy(contact *c)
{
    if (!c)
        return -1;
    return obj_release(c);
}

static int contact_dial_digits_cmp(const contact *c, const char *dial_digits)
{
    return c->s_dial_digits == dial_digits ? 0 : 1;
}

int alias_search_by_dial_digits(const alias *a, const char *dial_digits)
{
    if (!a || !dial_digits)
        return 1;
    auto *contacts = const_cast<klist<contact> *>(&a->contacts);
    return klist_search_ex(contacts, dial_digits, contact_dial_digits_cmp) ? 0 : 1;
}

// The key of a group's account list is a name, passed where an account would be.
int alias_cmp(const alias *a, const alias *key)
{
    return alias_search_by_dial_digits(a, reinterpret_cast<const char *>(key));
}

int alias_id_cmp(const alias *a, const int *id)
{
    if (!a || !id)
        return 1;
    KLOG("lpst_alias->i_id=%d li_id=%d", a->i_id, *id);
    return a->i_id == *id ? 0 : 1;
}

int contact_cmp(const contact *a, const contact *b)
{
    if (!a || !b)
        return -1;
    int r = a->s_dial_digits.compare(b->s_dial_digits);
    return (r > 0) - (r < 0);
}

ktimer *alias_timers(const alias *a)
{
    if (!a)
        return nullptr;
    auto *p = obj_find_parent_as<obj>(const_cast<alias *>(a), "phone");
    auto *owner = p ? static_cast<app *>(p->parent) : nullptr;
    return owner ? &owner->timers : nullptr;
}

// Registration, the OPTIONS keep-alive, the subscription and the account's
// codec table come with the accounts and the media gateway.

int alias_register(alias *, ktimer *)
{
    KLOG_ONCE("alias_register: not built yet");
    return 0;
}

int alias_register_timer(void *a)
{
    if (!a) {
        KLOG("critical:parameter is null!");
        return -1;
    }
    KLOG_ONCE("alias_register_timer: not built yet");
    return 0;
}

int alias_options_timer(void *)
{
    KLOG_ONCE("alias_options_timer: not built yet");
    return 0;
}

int alias_subscriber(alias *, ktimer *)
{
    KLOG_ONCE("alias_subscriber: not built yet");
    return 0;
}

int alias_forward_cmp(const alias *, const char *)
{
    KLOG_ONCE("alias_forward_cmp: not built yet");
    return -1;
}

int alias_transaction_cmp(const alias *, const osip_transaction_t *)
{
    KLOG_ONCE("alias_transaction_cmp: not built yet");
    return -1;
}

int alias_inv_transaction_cmp(const alias *, const osip_transaction_t *)
{
    KLOG_ONCE("alias_inv_transaction_cmp: not built yet");
    return 1;
}

int alias_subtrans_cmp(const alias *, const osip_transaction_t *)
{
    KLOG_ONCE("alias_subtrans_cmp: not built yet");
    return 1;
}

int alias_bye_transaction_cmp(const alias *, const osip_transaction_t *)
{
    KLOG_ONCE("alias_bye_transaction_cmp: not built yet");
    return 1;
}

contact *alias_get_contact_by_id(alias *, const int *)
{
    KLOG_ONCE("alias_get_contact_by_id: not built yet");
    return nullptr;
}

int alias_registered_count(alias *, int *)
{
    KLOG_ONCE("alias_registered_count: not built yet");
    return 0;
}

int contact_transaction_cmp(const contact *, const osip_transaction_t *)
{
    KLOG_ONCE("contact_transaction_cmp: not built yet");
    return 1;
}

int contact_id_cmp(const contact *, const int *)
{
    KLOG_ONCE("contact_id_cmp: not built yet");
    return 1;
}

int alias_unregister(alias *, ktimer *)
{
    KLOG_ONCE("alias_unregister: not built yet");
    return 0;
}

int contact_register_timer(void *)
{
    KLOG_ONCE("contact_register_timer: not built yet");
    return 0;
}

int alias_register_send(alias *, const char *, contact *)
{
    KLOG_ONCE("alias_register_send: not built yet");
    return -1;
}

int alias_options_send(alias *, contact *)
{
    KLOG_ONCE("alias_options_send: not built yet");
    return -1;
}

int alias_subscriber_timer(void *)
{
    KLOG_ONCE("alias_subscriber_timer: not built yet");
    return 0;
}

int alias_message(line *, const char *)
{
    KLOG_ONCE("alias_message: not built yet");
    return -1;
}

int alias_notify(line *, const char *)
{
    KLOG_ONCE("alias_notify: not built yet");
    return -1;
}

int alias_media_init(alias *)
{
    KLOG_ONCE("alias_media_init: not built yet");
    return 0;
}
