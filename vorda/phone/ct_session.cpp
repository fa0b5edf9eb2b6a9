// Call-transfer session record: set-up and release.
#include "vorda/phone/ct_session.h"

#include "vorda/phone/call.h"
#include "vorda/phone/line.h"

#include <new>

int ct_session_init(ct_session *s, line *parent)
{
    if (!s)
        return -1;
    *s = ct_session{};
    obj_init_header<ct_session, ct_session_destroy>(s, "ct_session", parent);
    return 0;
}

ct_session *ct_session_create(line *parent)
{
    auto *s = new (std::nothrow) ct_session{};
    if (!s)
        return nullptr;
    ct_session_init(s, parent);
    s->magic = OBJ_MAGIC_HEAP;
    return s;
}

int ct_session_destroy(ct_session *s)
{
    if (!s)
        return -1;
    if (s->first_call)
        call_destroy(s->first_call);
    if (s->second_call)
        call_destroy(s->second_call);
    s->first_call = s->second_call = nullptr;
    return obj_release(s);
}
