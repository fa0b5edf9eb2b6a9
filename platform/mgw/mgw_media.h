// One channel of the gateway: its RTP and RTCP sockets, what it sends (the
// tone or the WAV, mixed with its conference peers), what it records, its
// RFC 2833 events and its reception statistics.
#pragma once

#include "platform/mgw/mgw_wire.h"
#include "platform/mgw/wav.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

enum {
    MGW_TICK_MS = 10,
    MGW_TICK_SAMPLES = WAV_RATE / 1000 * MGW_TICK_MS,
    MGW_REPORT_MS = 5000,
    MGW_EVENT_PT_DEFAULT = 101,
};

// What every channel plays: a tone, or a WAV file over and over.
struct mgw_source {
    int tone_hz = 1000;
    std::vector<int16_t> wav;
};

// Where a channel's ports come from, and the address they are bound to.
struct mgw_ports {
    in_addr ip{};
    int lo = 20000;
    int hi = 20999;
};

// Packets received, counted as RTP receivers count them.
struct mgw_rx_stats {
    bool any = false;
    uint16_t max_seq = 0;
    uint32_t cycles = 0;
    uint32_t base_seq = 0;
    uint32_t received = 0;
    uint32_t expected_prior = 0;
    uint32_t received_prior = 0;
    double jitter = 0; // timestamp units
    long long last_transit = 0;
    uint64_t octets = 0;
    uint64_t octets_prior = 0;
};

struct mgw_event {
    uint8_t code;
    uint8_t pt;
};

class mgw_channel {
  public:
    mgw_channel(int session, int group, const mgw_channel_rec &rec);
    ~mgw_channel();
    mgw_channel(const mgw_channel &) = delete;
    mgw_channel &operator=(const mgw_channel &) = delete;

    // Binds an even RTP port and the RTCP port above it and opens the WAV in
    // `dir`; false with the reason in `why`.
    bool open(const mgw_ports &ports, const std::string &dir, std::string *why);
    // Takes what a set request gives: absent endpoints and the local ones keep
    // theirs; a format named "rfc2833" names the event payload type.
    void merge(const mgw_channel_rec &rec);
    void enable(int flag, long long now_ms);
    // Queues an RFC 2833 event for a key ('0'-'9', '*', '#', 'A'-'D'); false for another.
    bool queue_event(uint8_t pt, char key);

    // One tick's samples into the send path; `mix` is added to the source
    // when enabled 2. Sends what makes up a packet.
    void tick(const int16_t *mix, long long now_ms, const mgw_source &src);
    // Takes the datagrams waiting on the RTP socket (and drops RTCP).
    void receive(long long now_ms);
    void drain_rtcp();
    // Pops one tick of what arrived for the conference (silence where nothing
    // did); true when it ran dry in this tick.
    bool pop_mix(int16_t *out);
    // "rtpstat ..." for the interval since the last one, and starts the next.
    std::string rtpstat();

    const mgw_channel_rec &rec() const { return rec_; }
    int id() const { return rec_.id; }
    int session() const { return session_; }
    int group() const { return group_; }
    int flag() const { return enabled_; }
    int event_pt() const { return event_pt_; }
    int rtp_fd() const { return rtp_fd_; }
    int rtcp_fd() const { return rtcp_fd_; }
    const std::string &wav_path() const { return wav_path_; }
    // True once, at the first enable 1.
    bool take_start();
    long long next_report_ms = 0;

  private:
    enum codec_kind { NONE, PCMU, PCMA };
    codec_kind codec() const;
    int packet_samples() const;
    void send_audio(const int16_t *samples, int n);
    void send_event_packet(long long now_ms);
    void send_rtp(uint8_t pt, bool marker, uint32_t ts, const uint8_t *payload, std::size_t n);
    void record(const uint8_t *rtp, std::size_t n, long long now_ms);

    int session_;
    int group_;
    mgw_channel_rec rec_;
    int rtp_fd_ = -1;
    int rtcp_fd_ = -1;
    int enabled_ = 0;
    bool start_told_ = false;
    bool started_ = false;
    int event_pt_ = MGW_EVENT_PT_DEFAULT;

    // Sending.
    uint16_t seq_;
    uint32_t ts_;
    uint32_t ssrc_;
    double phase_ = 0;
    std::size_t wav_pos_ = 0;
    std::vector<int16_t> pending_;
    uint32_t sent_ = 0;
    uint32_t sent_prior_ = 0;
    std::deque<mgw_event> events_;
    int event_packets_ = 0;
    uint32_t event_ts_ = 0;
    long long event_next_ms_ = 0;

    // Receiving.
    mgw_rx_stats rx_;
    sockaddr_in last_source_{};
    wav_recording wav_;
    std::string wav_path_;
    long long rec_start_ms_ = 0;
    bool anchored_ = false;
    uint32_t anchor_ssrc_ = 0;
    uint32_t anchor_ts_ = 0;
    uint64_t anchor_pos_ = 0;
    std::deque<int16_t> mix_in_;
    bool mix_playing_ = false;
};
