// The relay client comes with its own issue; no handle exists until then.
#include "vorda/sip/relay.h"

#include "vorda/runtime/klog.h"

int relay_socket_no(relay *)
{
    KLOG_ONCE("relay_socket_no: not built yet");
    return -1;
}

int relay_getsockname(relay *, sockaddr *, socklen_t *)
{
    KLOG_ONCE("relay_getsockname: not built yet");
    return -1;
}

int relay_keepalive(relay *)
{
    KLOG_ONCE("relay_keepalive: not built yet");
    return -1;
}

long relay_sendto(relay *, const void *, int, int, const sockaddr *, socklen_t)
{
    KLOG_ONCE("relay_sendto: not built yet");
    return -1;
}

long relay_recvfrom(relay *, void *, int, int, sockaddr *, socklen_t *)
{
    KLOG_ONCE("relay_recvfrom: not built yet");
    return -1;
}

relay *relay_socket(int, int, int)
{
    KLOG_ONCE("relay_socket: not built yet");
    return nullptr;
}

int relay_setopt(relay *, int, const void *)
{
    KLOG_ONCE("relay_setopt: not built yet");
    return -1;
}

int relay_bind(relay *, const sockaddr *, socklen_t)
{
    KLOG_ONCE("relay_bind: not built yet");
    return -1;
}

int relay_get_last_error(relay *)
{
    KLOG_ONCE("relay_get_last_error: not built yet");
    return 0;
}

int relay_close(relay *)
{
    KLOG_ONCE("relay_close: not built yet");
    return 0;
}
