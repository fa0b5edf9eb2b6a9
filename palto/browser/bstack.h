// Page history of the browser: a ring of nodes allocated once at a fixed capacity.
#pragma once

#include <cstddef>
#include <memory>

enum : std::size_t { BSTACK_NAME_SIZE = 128 };

struct bstack_node {
    bstack_node *prev = nullptr;
    char name[BSTACK_NAME_SIZE] = {}; // the page path without its query
    char *data = nullptr;             // data-size bytes: the page text or "URL:GET:..."
    bstack_node *next = nullptr;
};

struct bstack {
    int depth = 0; // entries in use; entry k is the (k-1)-th successor of first
    int capacity = 0;
    int data_size = 0;
    bstack_node *first = nullptr;
    bstack_node *current = nullptr; // the last entry in use, first at depth 0
    std::unique_ptr<bstack_node[]> nodes;
    std::unique_ptr<char[]> storage;
};

// A stack of `capacity` nodes with zeroed `data_size`-byte buffers, or null.
bstack *bstack_create(int capacity, int data_size);
// Records a page; an entry of the same name cuts the history back to it. 0,
// or -1 when a new entry does not fit. Name and data are cut to their fields.
int bstack_push_data(bstack *stack, const char *name, const char *data);
// Replaces the data of the entry of that name, when there is one. 0.
int bstack_set_data(bstack *stack, const char *name, const char *data);
// Steps back to the entry of that name (the previous one for ""): its data,
// or null (history emptied below depth 2, or no such entry).
const char *bstack_pop_data(bstack *stack, const char *name);
const char *bstack_current_name(const bstack *stack);
const char *bstack_current_data(const bstack *stack);
// Depth 0; the nodes keep their names and data.
void bstack_clear(bstack *stack);
void bstack_free(bstack *stack);
// Compares the last path components of two names, as strcmp does.
int bstack_strcmp(const char *a, const char *b);
// Nothing: the history is not printed.
void print_bstack(const bstack *stack);
