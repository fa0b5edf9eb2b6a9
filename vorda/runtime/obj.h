// Object header that every record of the runtime and the call model begins with.
#pragma once

#include "vorda/runtime/klog.h"

#include <cstdint>
#include <new>

enum : uint32_t {
    OBJ_MAGIC_EMBEDDED = 0xABCD, // set up in place by its kind's init
    OBJ_MAGIC_HEAP = 0xDCBA,     // allocated by its kind's create; destroy frees it
};

struct obj {
    const char *name;
    obj *parent;
    uint32_t magic;
    int (*destroy)(obj *);
};

// Fills the header of `o` for a kind whose destroy function is `Destroy`; the
// header's destroy operation calls it with the record's own type.
template <typename T, int (*Destroy)(T *)>
void obj_init_header(T *o, const char *name, obj *parent)
{
    o->name = name;
    o->parent = parent;
    o->magic = OBJ_MAGIC_EMBEDDED;
    o->destroy = [](obj *self) { return Destroy(static_cast<T *>(self)); };
}

// X_create for a kind X: allocates, runs X_init, marks the record as heap.
template <typename T, int (*Init)(T *, obj *)>
T *obj_create(obj *parent)
{
    auto *o = new (std::nothrow) T{};
    if (!o) {
        KLOG("malloc error!");
        return nullptr;
    }
    Init(o, parent);
    o->magic = OBJ_MAGIC_HEAP;
    return o;
}

// A heap record of a kind without init function (list items).
template <typename T, int (*Destroy)(T *)>
T *obj_new(const char *name, obj *parent)
{
    auto *o = new (std::nothrow) T{};
    if (!o) {
        KLOG("malloc error!");
        return nullptr;
    }
    obj_init_header<T, Destroy>(o, name, parent);
    o->magic = OBJ_MAGIC_HEAP;
    return o;
}

// The end of X_destroy: a record of X_create is freed, one set up in place cleared.
template <typename T>
int obj_release(T *o)
{
    if (o->magic == OBJ_MAGIC_HEAP)
        delete o;
    else
        *o = T{};
    return 0;
}

// The object itself or its nearest ancestor whose kind name equals `name`,
// ignoring case; nullptr when there is none.
obj *obj_find_parent(obj *o, const char *name);

// Typed form for the callers that know what kind they look for.
template <typename T>
T *obj_find_parent_as(obj *o, const char *name)
{
    return static_cast<T *>(obj_find_parent(o, name));
}

// Runs the header's destroy operation; -1 for none or a record without one.
int obj_destroy(obj *o);
