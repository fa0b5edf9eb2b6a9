// The watchdog connection to a line's media gateway.
#include "vorda/phone/mg_watchdog.h"

#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ksock.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The gateway went away: drop the connection and build it all again later.
void mg_restart(ksock *sock)
{
    KLOG("restart mg....");
    auto *l = static_cast<line *>(sock->ctx);
    ::close(sock->fd);
    // The number is free for the next descriptor: the line must not close it again.
    if (l && l->mg_fd == sock->fd)
        l->mg_fd = -1;
    sock->fd = -1;
    app *a = l ? obj_find_parent_as<app>(l, "app") : nullptr;
    if (!a) {
        KLOG_FAILED();
        return;
    }
    line_connect_mg(l, &a->timers);
}

} // namespace

int mg_trans_send(ksock *)
{
    return 0;
}

int mg_trans_recv(ksock *sock)
{
    KLOG_CHECKPOINT();
    ssize_t n;
    do
        n = ::recv(sock->fd, gs_buffer, GS_BUFFER_SIZE, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // A wake-up without data is no end of the connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n <= 0)
        mg_restart(sock);
    return 0;
}

int mg_trans_error(ksock *sock)
{
    KLOG_CHECKPOINT();
    if (sock->fd != -1)
        mg_restart(sock);
    return 0;
}
