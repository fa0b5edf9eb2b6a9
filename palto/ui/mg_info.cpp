// Media-gateway reports; until they are read, the QoS record stays empty.
#include "palto/ui/mg_info.h"

#include "palto/runtime/interim.h"
#include "palto/runtime/sock_registry.h"
#include "palto/ui/palto.h"

#include <cstring>
#include <sys/socket.h>

// Reports are read and dropped, so that a waiting one never wakes the loop again.
int mginfo_callback(void *, int events, int sock)
{
    INTERIM_ONCE();
    if (!(events & SOCK_EV_READ))
        return 0;
    char buf[MGINFO_DGRAM_MAX];
    while (recv(sock, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
    return 0;
}

void reset_qos(palto_struct *palto)
{
    qos_record &q = palto->qos;
    q.threshold_exceeded = 0;
    q.value1 = q.value2 = q.value6 = q.value7 = q.value8 = 0;
    q.expected_interval = q.received = q.jitter = 0;
    q.source[0] = q.remote_addr[0] = q.start_time[0] = q.duration[0] = '\0';
}

void start_send_qos_log(palto_struct *)
{
    INTERIM_ONCE();
}

void send_rtp_qos(palto_struct *)
{
    INTERIM_ONCE();
}

int palto_dsp_w_report(void *)
{
    INTERIM_ONCE();
    return 0;
}

void process_mg_info(palto_struct *, const char *)
{
    INTERIM_ONCE();
}

unsigned qos_loss_percent(unsigned, unsigned)
{
    INTERIM_ONCE();
    return 0;
}
