// Object header: the parent walk and the generic destroy.
#include "vorda/runtime/obj.h"

#include <strings.h>

obj *obj_find_parent(obj *o, const char *name)
{
    if (!name)
        return nullptr;
    for (; o; o = o->parent)
        if (o->name && ::strcasecmp(o->name, name) == 0)
            return o;
    return nullptr;
}

int obj_destroy(obj *o)
{
    if (!o || !o->destroy)
        return -1;
    return o->destroy(o);
}
