// What every SIP builder of the phone shares: fixed header values, the Call-ID
// host, Route and Contact setters, the Request-URI from a dialog, and the
// binding of an account by its number.
#include "vorda/phone/builder.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"

#include <cstring>

phone *alias_phone(const alias *a)
{
    if (!a || !a->parent)
        return nullptr;
    return static_cast<phone *>(a->parent->parent);
}

const char *get_dial_digits(const alias *a)
{
    contact *c = a ? klist_first(&a->contacts) : nullptr;
    return c ? c->s_dial_digits.c_str() : nullptr;
}

contact *get_contact_by_dial_digits(const alias *a, const char *digits)
{
    if (!a)
        return nullptr;
    if (digits)
        for (klist_item *n = a->contacts.head; n; n = n->next) {
            auto *c = klist_element<contact>(n);
            if (c->s_dial_digits == digits)
                return c;
        }
    return klist_first(&a->contacts);
}
