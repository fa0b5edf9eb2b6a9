// Media-gateway reports and the call's QoS log.
#pragma once

struct palto_struct;

// Readiness callback of "/tmp/mginfo0"; the object is the UI record.
int mginfo_callback(void *palto, int events, int sock);
void reset_qos(palto_struct *palto);
void start_send_qos_log(palto_struct *palto);
void send_rtp_qos(palto_struct *palto);
// "palto_dsp_w_report" timer callback.
int palto_dsp_w_report(void *palto);
