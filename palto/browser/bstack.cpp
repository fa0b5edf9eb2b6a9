// Page history of the browser.
#include "palto/browser/bstack.h"

#include "palto/browser/field.h"

#include <cstring>
#include <new>
#include <string_view>

namespace {

// Keeps the visited pages in a ring of entries allocated once, each with a name and a data field
// of fixed size. The valid entries are the first `depth` ones counted from `first`, and `current`
// is the last of them. Pushing or popping a name already there cuts the history back to it, so a
// name is held once. Returned pointers lead into the ring: later calls may overwrite the text, and
// bstack_free ends it.
void put(const bstack *stack, bstack_node *node, const char *data)
{
    std::memset(node->data, 0, stack->data_size);
    field_copy(node->data, stack->data_size, field_text(data));
}

// The entry among 1..last whose name is `name`, with its position. Names are
// compared as stored, cut to the field: a long name is the same page again.
bstack_node *find(const bstack *stack, const char *name, int last, int *position)
{
    bstack_node *node = stack->first;
    for (int k = 1; k <= last; ++k, node = node->next) {
        if (std::strncmp(node->name, name, BSTACK_NAME_SIZE - 1) == 0) {
            *position = k;
            return node;
        }
    }
    return nullptr;
}

// "/a/menu.xml" gives "menu.xml"; a name ending in a slash gives an empty string.
const char *last_component(const char *name)
{
    const char *slash = std::strrchr(name, '/');
    return slash ? slash + 1 : name;
}

} // namespace

bstack *bstack_create(int capacity, int data_size)
{
    if (capacity <= 0 || data_size <= 0)
        return nullptr;
    auto *stack = new (std::nothrow) bstack;
    if (stack == nullptr)
        return nullptr;
    stack->nodes.reset(new (std::nothrow) bstack_node[capacity]);
    // One zeroed block holds the data fields of all entries. The cast comes before the product so
    // that it isn't computed in int.
    stack->storage.reset(new (std::nothrow) char[static_cast<std::size_t>(capacity) * data_size]());
    if (!stack->nodes || !stack->storage) {
        delete stack;
        return nullptr;
    }
    stack->capacity = capacity;
    stack->data_size = data_size;
    for (int k = 0; k < capacity; ++k) {
        bstack_node &node = stack->nodes[k];
        node.data = stack->storage.get() + static_cast<std::size_t>(k) * data_size;
        // Closes the ring: with four entries, entry 3 is followed by 0, and entry 0 has (0 + 4 -
        // 1) % 4 = 3 before it.
        node.next = &stack->nodes[(k + 1) % capacity];
        node.prev = &stack->nodes[(k + capacity - 1) % capacity];
    }
    stack->first = stack->current = &stack->nodes[0];
    return stack;
}

int bstack_push_data(bstack *stack, const char *name, const char *data)
{
    if (stack == nullptr || name == nullptr)
        return -1;
    // A page already in the history cuts it back, even when the history is full.
    int position = 0;
    // With A, B, C and D stored, pushing B sets the depth to 2: C and D are out of the history and
    // B gets the new data.
    if (bstack_node *node = find(stack, name, stack->depth, &position)) {
        stack->current = node;
        stack->depth = position;
        put(stack, node, data);
        return 0;
    }
    if (stack->depth >= stack->capacity)
        return -1;
    // An empty history has `current` on the first entry, which is still free; otherwise the next
    // one is taken.
    bstack_node *node = stack->depth == 0 ? stack->current : stack->current->next;
    std::memset(node->name, 0, sizeof node->name);
    field_copy(node->name, name);
    put(stack, node, data);
    stack->current = node;
    stack->depth++;
    return 0;
}

int bstack_set_data(bstack *stack, const char *name, const char *data)
{
    if (stack == nullptr || name == nullptr)
        return 0;
    int position = 0;
    if (bstack_node *node = find(stack, name, stack->depth, &position))
        put(stack, node, data);
    return 0;
}

const char *bstack_pop_data(bstack *stack, const char *name)
{
    if (stack == nullptr)
        return nullptr;
    // With fewer than two entries there is no page to go back to, so the history is emptied.
    if (stack->depth < 2) {
        bstack_clear(stack);
        return nullptr;
    }
    int position = 0;
    if (bstack_node *node =
            find(stack, field_text(name).empty() ? "" : name, stack->depth, &position)) {
        stack->current = node;
        stack->depth = position;
        return node->data;
    }
    // An unknown name changes nothing. Without a name the history goes back one entry: from A, B,
    // C to B, whose data is returned.
    if (name != nullptr && *name != '\0')
        return nullptr;
    stack->current = stack->current->prev;
    stack->depth--;
    return stack->current->data;
}

const char *bstack_current_name(const bstack *stack)
{
    return stack ? stack->current->name : nullptr;
}

const char *bstack_current_data(const bstack *stack)
{
    return stack ? stack->current->data : nullptr;
}

void bstack_clear(bstack *stack)
{
    if (stack == nullptr)
        return;
    // Only the position is reset; the stored text stays, so bstack_current_name can still return
    // the first entry's old name.
    stack->depth = 0;
    stack->current = stack->first;
}

void bstack_free(bstack *stack)
{
    delete stack;
}

// Directories don't count: "/a/x.xml" equals "/b/x.xml". Two nulls are equal, and a single null
// sorts first.
int bstack_strcmp(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    return std::strcmp(last_component(a), last_component(b));
}

void print_bstack(const bstack *) {}
