// Registry slots and their dispatch. Slots are only marked free during a
// pass, so a callback may unregister anything, itself included.
#include "palto/runtime/sock_registry.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/scheduler.h"

#include <cstdlib>

// Keeps the polled descriptors in one global registry and hands each ready one to its owner's
// callback. Registering updates a matching slot or appends one; unregistering only sets the
// descriptor to -1, so indexes hold still while dispatch_sock_events walks the arrays.
// pfd_defragment closes the gaps and must not run inside a dispatch pass, because it moves slots
// under the running index. Dispatch works from the revents that a poll has left in the slots.
sock_registry g_sock_registry;

namespace {

// pfd_size changes only when both arrays have grown. If the second realloc fails, the first array
// is merely larger than recorded and the next attempt resizes it again. The first call starts from
// null pointers, for which realloc allocates.
bool grow(sock_registry &r)
{
    int size = r.pfd_size + SOCK_REGISTRY_STEP;
    auto *pfds = static_cast<pollfd *>(std::realloc(r.pfds, sizeof(pollfd) * size));
    if (pfds == nullptr)
        return false;
    r.pfds = pfds;
    auto *cbs =
        static_cast<sock_callback *>(std::realloc(r.callbacks, sizeof(sock_callback) * size));
    if (cbs == nullptr)
        return false;
    r.callbacks = cbs;
    r.pfd_size = size;
    return true;
}

void free_slot(sock_registry &r, int i)
{
    // poll() ignores negative descriptors, so a free slot can stay in the array until compaction.
    r.pfds[i].fd = -1;
    r.pfds[i].events = 0;
    ++r.pfd_defrag;
}

const char *name_of(const sock_callback &cb)
{
    return cb.name ? cb.name : "???";
}

} // namespace

int find_registered_sock(int fd, void *object, sock_callback_fn callback)
{
    sock_registry &r = g_sock_registry;
    for (int i = 0; i < r.pfd_count; ++i)
        if (r.pfds[i].fd == fd && r.callbacks[i].object == object &&
            r.callbacks[i].callback == callback)
            return i;
    return -1;
}

int register_sock(int fd, short events, void *object, sock_callback_fn callback)
{
    sock_registry &r = g_sock_registry;
    int i = find_registered_sock(fd, object, callback);
    if (i >= 0) {
        r.pfds[i].events = events;
        return i;
    }
    if (r.pfd_count == r.pfd_size && !grow(r))
        return -1;
    i = r.pfd_count;
    r.pfds[i].fd = fd;
    r.pfds[i].events = events;
    // A slot appended by a callback is still reached by the running pass; zero revents makes the
    // pass skip it.
    r.pfds[i].revents = 0;
    r.callbacks[i].object = object;
    r.callbacks[i].callback = callback;
    r.callbacks[i].name = palto::addr_to_name(reinterpret_cast<const void *>(callback));
    // One more than the slot's index: the first registration returns 1, repeating it returns 0.
    return ++r.pfd_count;
}

int unregister_sock(int fd, void *object, sock_callback_fn callback)
{
    int i = find_registered_sock(fd, object, callback);
    if (i >= 0)
        free_slot(g_sock_registry, i);
    return i;
}

void unregister_object(void *object)
{
    sock_registry &r = g_sock_registry;
    for (int i = 0; i < r.pfd_count; ++i)
        if (r.pfds[i].fd != -1 && r.callbacks[i].object == object)
            free_slot(r, i);
    scheduler_delete_all(&__app_thread_scheduler, object);
}

void pfd_defragment(void)
{
    sock_registry &r = g_sock_registry;
    int kept = 0;
    for (int i = 0; i < r.pfd_count; ++i) {
        if (r.pfds[i].fd == -1)
            continue;
        // Both arrays move together and keep their order: with descriptors 5, -1, 7 the 7 moves to
        // slot 1 and pfd_count becomes 2.
        if (kept != i) {
            r.pfds[kept] = r.pfds[i];
            r.callbacks[kept] = r.callbacks[i];
        }
        ++kept;
    }
    r.pfd_count = kept;
    r.pfd_defrag = 0;
}

void dispatch_sock_events(int n)
{
    sock_registry &r = g_sock_registry;
    // Callbacks may register and so move the arrays: index afresh each time.
    for (int i = 0; n > 0 && i < r.pfd_count; ++i) {
        short rev = r.pfds[i].revents;
        int fd = r.pfds[i].fd;
        // A slot freed earlier in this pass is skipped even with revents set. It is not counted
        // off n, so the loop may then run to the end.
        if (rev == 0 || fd == -1)
            continue;
        // Copied, because the callback may move the arrays by registering.
        sock_callback cb = r.callbacks[i];
        const void *id = reinterpret_cast<const void *>(cb.callback);
        int events = 0;
        if (rev & (POLLIN | POLLPRI))
            events = SOCK_EV_READ;
        if (rev & POLLOUT)
            events |= SOCK_EV_WRITE;
        if (rev & POLLERR) {
            events |= SOCK_EV_ERROR;
            DLOG("Error: %d callback=%s:[%p]", fd, name_of(cb), id);
        }
        if (rev & POLLNVAL) {
            events |= SOCK_EV_ERROR;
            DLOG("Invalid: %d callback=%s:[%p]", fd, name_of(cb), id);
        }
        if (rev & POLLHUP) {
            events |= SOCK_EV_ERROR;
            DLOG("Hang up: %d callback=%s:[%p]", fd, name_of(cb), id);
        }
        // One call carries all the events: POLLIN with POLLHUP gives 1 | 8 = 9.
        if (events != 0 && log_function_enter(id))
            cb.callback(cb.object, events, fd);
        log_function_exit(id);
        r.pfds[i].revents = 0;
        --n;
    }
}
