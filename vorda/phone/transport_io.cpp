// The SIP socket's callbacks until the transport's receive chain and ciphers
// are joined to them: queued datagrams leave unwrapped, received ones are
// read and dropped.
#include "vorda/phone/transport_io.h"

#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"

#include <cerrno>
#include <sys/socket.h>

int transport_send(ksock *ks)
{
    KLOG_ONCE("transport_send: not built yet");
    send_buf *sb = klist_first(&ks->send_bufs);
    if (!sb)
        return 0;
    const sockaddr *to = sb->tolen ? reinterpret_cast<const sockaddr *>(&sb->to) : nullptr;
    if (sendto(ks->fd, sb->data.data(), sb->data.size(), MSG_NOSIGNAL, to, sb->tolen) < 0 &&
        (errno == EAGAIN || errno == EINTR))
        return 0;
    send_buf_destroy(klist_pop(&ks->send_bufs));
    return 0;
}

int transport_recv(ksock *ks)
{
    KLOG_ONCE("transport_recv: not built yet");
    recv(ks->fd, gs_buffer, sizeof gs_buffer, MSG_DONTWAIT);
    return 0;
}

int transport_error(ksock *)
{
    KLOG_ONCE("transport_error: not built yet");
    return 0;
}
