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
