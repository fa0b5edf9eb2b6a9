// Node linking of klist: the one place that keeps head, tail and count right.
#include "vorda/runtime/klist.h"

#include <new>

// Adds and removes nodes while keeping head, tail and count in step; in both functions a null prev
// stands for the head position.
int klist_link(klist_base *list, klist_item *prev, void *element)
{
    auto *n = new (std::nothrow) klist_item{element, nullptr};
    if (!n)
        return -1;
    if (prev) {
        n->next = prev->next;
        prev->next = n;
    } else {
        n->next = list->head;
        list->head = n;
    }
    // True also for the first node of an empty list, which becomes head and tail.
    if (!n->next)
        list->tail = n;
    list->count++;
    return 0;
}

void *klist_unlink(klist_base *list, klist_item *prev, klist_item *node)
{
    if (prev)
        prev->next = node->next;
    else
        list->head = node->next;
    if (list->tail == node)
        list->tail = prev;
    list->count--;
    void *element = node->element;
    delete node;
    return element;
}
