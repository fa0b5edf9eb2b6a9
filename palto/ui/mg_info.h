// Media-gateway reports and the call's QoS log.
#pragma once

struct palto_struct;

inline constexpr const char *MGINFO_RTP_LOG = "/tmp/rtp.log"; // under phone_path()

enum {
    MGINFO_DGRAM_MAX = 1024,
    MGINFO_LINE_MAX = 254,
    QOS_LOG_TIME_DEFAULT_S = 30,
};

// Readiness callback of "/tmp/mginfo0"; the object is the UI record.
int mginfo_callback(void *palto, int events, int sock);
// One report line ("rtpstat ..." or "start ..."); any other is ignored.
void process_mg_info(palto_struct *palto, const char *line);
// The loss percentage of a report: 0 when nothing was expected or at least
// as much arrived as was expected.
unsigned qos_loss_percent(unsigned expected, unsigned received);
// Clears the threshold flag, the counters and the per-call texts.
void reset_qos(palto_struct *palto);
// Call information arrived: first DSP report and the report timer.
void start_send_qos_log(palto_struct *palto);
// The call was cleared with the threshold flag set: one line to
// "/tmp/rtp.log", then `pushrec rtp`; nothing when the flag is not set.
void send_rtp_qos(palto_struct *palto);
// "palto_dsp_w_report" timer callback.
int palto_dsp_w_report(void *palto);
