// The daemon's singly linked list: unsorted, or kept sorted by a three-way compare.
#pragma once

#include <cstdint>
#include <type_traits>

enum klist_mode : int32_t {
    KLIST_UNSORTED = 0,
    KLIST_ASCENDING = 1,
    KLIST_DESCENDING = 2,
};

// One node per element; nodes belong to the list alone.
struct klist_item {
    void *element;
    klist_item *next;
};

// Head, tail and count live here so that one place keeps them consistent.
struct klist_base {
    klist_item *head;
    klist_item *tail;
    int32_t count;
    int32_t mode;
};

// Links a new node for `element` after `prev` (at the head when prev is
// nullptr). 0, or -1 when no node can be allocated (list unchanged).
int klist_link(klist_base *list, klist_item *prev, void *element);
// Unlinks `node`, whose predecessor is `prev`, frees it and returns its element.
void *klist_unlink(klist_base *list, klist_item *prev, klist_item *node);

template <typename T>
struct klist : klist_base {
    int (*destroy)(T *);              // applied to every element the list deletes
    int (*cmp)(const T *, const T *); // -1, 0 or 1; the order and the default matcher
};

template <typename T>
T *klist_element(const klist_item *node)
{
    return node ? static_cast<T *>(node->element) : nullptr;
}

template <typename T>
int klist_init(klist<T> *list, int mode, std::type_identity_t<int (*)(T *)> destroy,
               std::type_identity_t<int (*)(const T *, const T *)> cmp)
{
    if (!list || mode < KLIST_UNSORTED || mode > KLIST_DESCENDING)
        return -1;
    list->head = list->tail = nullptr;
    list->count = 0;
    list->mode = mode;
    list->destroy = destroy;
    list->cmp = cmp;
    return 0;
}

template <typename T>
int klist_push(klist<T> *list, T *element)
{
    if (!list || list->mode != KLIST_UNSORTED)
        return -1;
    return klist_link(list, nullptr, element);
}

template <typename T>
int klist_push_back(klist<T> *list, T *element)
{
    if (!list || list->mode != KLIST_UNSORTED)
        return -1;
    return klist_link(list, list->tail, element);
}

// Sorted insert after every element that compares equal to the new one.
template <typename T>
int klist_insert(klist<T> *list, T *element)
{
    if (!list || list->mode == KLIST_UNSORTED || !list->cmp)
        return -1;
    int sign = list->mode == KLIST_ASCENDING ? 1 : -1;
    klist_item *prev = nullptr;
    for (klist_item *n = list->head; n; prev = n, n = n->next)
        if (sign * list->cmp(klist_element<T>(n), element) == 1)
            break;
    return klist_link(list, prev, element);
}

template <typename T>
T *klist_pop(klist<T> *list)
{
    if (!list || !list->head)
        return nullptr;
    return static_cast<T *>(klist_unlink(list, nullptr, list->head));
}

template <typename T>
T *klist_pop_back(klist<T> *list)
{
    if (!list || !list->head)
        return nullptr;
    klist_item *prev = nullptr;
    klist_item *n = list->head;
    for (; n->next; prev = n, n = n->next) {
    }
    return static_cast<T *>(klist_unlink(list, prev, n));
}

// Finds the first node whose element `match`es `key`; its predecessor goes to *prev.
template <typename T, typename K>
klist_item *klist_find(klist<T> *list, const K *key, int (*match)(const T *, const K *),
                       klist_item **prev)
{
    *prev = nullptr;
    if (!list || !match)
        return nullptr;
    for (klist_item *n = list->head; n; *prev = n, n = n->next)
        if (match(klist_element<T>(n), key) == 0)
            return n;
    return nullptr;
}

template <typename T, typename K>
T *klist_remove_get(klist<T> *list, const K *key, int (*match)(const T *, const K *))
{
    klist_item *prev;
    klist_item *n = klist_find(list, key, match, &prev);
    return n ? static_cast<T *>(klist_unlink(list, prev, n)) : nullptr;
}

template <typename T, typename K>
int klist_delete_ex(klist<T> *list, const K *key, int (*match)(const T *, const K *))
{
    klist_item *prev;
    klist_item *n = klist_find(list, key, match, &prev);
    if (!n)
        return -1;
    T *element = static_cast<T *>(klist_unlink(list, prev, n));
    if (list->destroy)
        list->destroy(element);
    return 0;
}

template <typename T>
int klist_delete(klist<T> *list, const T *key)
{
    return list ? klist_delete_ex(list, key, list->cmp) : -1;
}

template <typename T, typename K>
T *klist_search_ex(klist<T> *list, const K *key, int (*match)(const T *, const K *))
{
    klist_item *prev;
    return klist_element<T>(klist_find(list, key, match, &prev));
}

template <typename T>
T *klist_search(klist<T> *list, const T *key)
{
    return list ? klist_search_ex(list, key, list->cmp) : nullptr;
}

template <typename T>
T *klist_first(const klist<T> *list)
{
    return list ? klist_element<T>(list->head) : nullptr;
}

template <typename T>
T *klist_last(const klist<T> *list)
{
    return list ? klist_element<T>(list->tail) : nullptr;
}

// The element after `element` (found by identity); nullptr when it is last or absent.
template <typename T>
T *klist_next(const klist<T> *list, const T *element)
{
    if (!list)
        return nullptr;
    for (klist_item *n = list->head; n; n = n->next)
        if (n->element == element)
            return klist_element<T>(n->next);
    return nullptr;
}

// Calls fn(element, arg) from the head; -1 at the first non-zero result.
template <typename T, typename A>
int klist_do(klist<T> *list, A *arg, int (*fn)(T *, A *))
{
    if (!list || !fn)
        return -1;
    for (klist_item *n = list->head; n; n = n->next)
        if (fn(klist_element<T>(n), arg) != 0)
            return -1;
    return 0;
}

// Deletes every node from the head, applying the destroy callback.
template <typename T>
int klist_empty(klist<T> *list)
{
    if (!list)
        return -1;
    while (list->head) {
        T *element = static_cast<T *>(klist_unlink(list, nullptr, list->head));
        if (list->destroy)
            list->destroy(element);
    }
    return 0;
}

template <typename T>
int klist_destroy(klist<T> *list)
{
    return klist_empty(list);
}
