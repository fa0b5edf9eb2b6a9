// The descriptors palto's loop polls, each with its owner and callback.
#pragma once

#include <poll.h>

// Ready events handed to a callback; several can come together.
enum {
    SOCK_EV_READ = 1,
    SOCK_EV_WRITE = 4,
    SOCK_EV_ERROR = 8, // error, invalid descriptor or hang-up
};

enum {
    SOCK_REGISTRY_STEP = 16, // slots added when the arrays are full
};

using sock_callback_fn = int (*)(void *object, int events, int fd);

struct sock_callback {
    void *object;
    sock_callback_fn callback;
    const char *name;
};

// Two arrays kept in step slot by slot; a free slot has descriptor -1 until
// the next compaction.
struct sock_registry {
    struct pollfd *pfds;
    sock_callback *callbacks;
    int pfd_size;
    int pfd_count;
    int pfd_defrag;
};

extern sock_registry g_sock_registry;

// A known triple gets the new events and its slot index; otherwise a slot is
// appended and the new pfd_count returned. -1 when memory is short.
int register_sock(int fd, short events, void *object, sock_callback_fn callback);
// The slot index, or -1 when the triple is not registered.
int unregister_sock(int fd, void *object, sock_callback_fn callback);
int find_registered_sock(int fd, void *object, sock_callback_fn callback);
// Frees every slot of the object and drops its scheduled tasks.
void unregister_object(void *object);
void pfd_defragment(void);
void dispatch_sock_events(int ready_count);
