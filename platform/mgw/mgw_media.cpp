// RTP of one channel: G.711 packets out of the tone or WAV (mixed in a
// conference), a WAV of what comes in, RFC 2833 events, receiver counts.
#include "platform/mgw/mgw_media.h"

#include "platform/mgw/g711.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int RTP_HEADER_BYTES = 12;
constexpr int PACKET_SAMPLES_DEFAULT = 160;
// Bounds the stack buffers in send_rtp and send_audio. packet_samples clamps to it, so a larger
// packet must raise this constant, not bypass the clamp.
constexpr int PACKET_SAMPLES_MAX = 1600;
constexpr double TONE_AMPLITUDE = 8000;
// What arrived for the conference plays out 100 ms late, so that a far end's
// packets may come that much late (a busy host, jitter) without a gap; what
// waits beyond 250 ms is dropped, oldest first.
constexpr std::size_t MIX_CUSHION = 800;
constexpr std::size_t MIX_QUEUE_MAX = 2000;
// An arrival this far from where its timestamp puts it starts a new anchor.
constexpr long long ANCHOR_SLIP_SAMPLES = WAV_RATE;
constexpr int EVENT_PACKET_MS = 20;
constexpr int EVENT_PACKETS = 5;
constexpr uint8_t EVENT_VOLUME = 10;

std::mt19937 &random_source()
{
    static std::mt19937 gen{std::random_device{}()};
    return gen;
}

int udp_bound(in_addr ip, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = ip;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Digits map to 0-9, '*' to 10, '#' to 11 and 'A'-'D' to 12-15. Other characters, lower-case
// letters included, give -1.
int event_code(char key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key == '*')
        return 10;
    if (key == '#')
        return 11;
    if (key >= 'A' && key <= 'D')
        return 12 + key - 'A';
    return -1;
}

int16_t clamp16(int v)
{
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

} // namespace

// Local endpoints in the record are discarded, since open() fills them with the ports really
// bound. An rfc2833 format only sets the event payload type. It leaves the audio format empty, so
// codec() is NONE until merge() brings one.
mgw_channel::mgw_channel(int session, int group, const mgw_channel_rec &rec)
    : session_(session), group_(group), rec_(rec)
{
    seq_ = static_cast<uint16_t>(random_source()());
    ts_ = random_source()();
    ssrc_ = random_source()();
    rec_.ends[MGW_LOCAL_RTP].reset();
    rec_.ends[MGW_LOCAL_RTCP].reset();
    if (rec_.fmt && rec_.fmt->name == "rfc2833") {
        event_pt_ = rec_.fmt->payload_type;
        rec_.fmt.reset();
    }
}

mgw_channel::~mgw_channel()
{
    wav_.close();
    if (rtp_fd_ >= 0)
        close(rtp_fd_);
    if (rtcp_fd_ >= 0)
        close(rtcp_fd_);
}

// Takes the first even port whose odd neighbour can be bound too, RTP on the even one and RTCP on
// the odd. If the WAV can't be opened, the sockets stay bound until the destructor closes them.
bool mgw_channel::open(const mgw_ports &ports, const std::string &dir, std::string *why)
{
    // Rounds an odd lower bound up: 10001 starts at 10002, and the last pair tried must have its
    // RTCP port within hi.
    int lo = ports.lo + (ports.lo & 1);
    for (int port = lo; port + 1 <= ports.hi; port += 2) {
        int rtp = udp_bound(ports.ip, port);
        if (rtp < 0)
            continue;
        int rtcp = udp_bound(ports.ip, port + 1);
        if (rtcp < 0) {
            close(rtp);
            continue;
        }
        rtp_fd_ = rtp;
        rtcp_fd_ = rtcp;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = ports.ip;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        rec_.ends[MGW_LOCAL_RTP] = sa;
        sa.sin_port = htons(static_cast<uint16_t>(port + 1));
        rec_.ends[MGW_LOCAL_RTCP] = sa;
        break;
    }
    if (rtp_fd_ < 0) {
        *why =
            "no free RTP port pair in " + std::to_string(ports.lo) + "-" + std::to_string(ports.hi);
        return false;
    }
    wav_path_ = dir + "/rec-" + std::to_string(session_) + "-" + std::to_string(rec_.id) + ".wav";
    if (!wav_.open(wav_path_)) {
        *why = wav_path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// An absent remote endpoint or format keeps the old value, while second and third are overwritten
// every time. Local endpoints in the request are ignored, and an rfc2833 format changes the event
// payload type without replacing the audio format.
void mgw_channel::merge(const mgw_channel_rec &rec)
{
    rec_.second = rec.second;
    rec_.third = rec.third;
    for (int i = MGW_REMOTE_RTP; i <= MGW_REMOTE_RTCP; ++i)
        if (rec.ends[i])
            rec_.ends[i] = rec.ends[i];
    if (rec.fmt && rec.fmt->name == "rfc2833")
        event_pt_ = rec.fmt->payload_type;
    else if (rec.fmt)
        rec_.fmt = rec.fmt;
}

void mgw_channel::enable(int flag, long long now_ms)
{
    // Only the first enabling sets the recording's time zero. Switching off and on again keeps it,
    // so later audio lands at its true distance from the start.
    if (flag != 0 && !started_) {
        started_ = true;
        rec_start_ms_ = now_ms;
    }
    if (flag == 0)
        pending_.clear();
    // Leaving the conference mode, flag 2, empties the queue, so old audio isn't played on return
    // and the cushion must build up again.
    if (flag != 2) {
        mix_in_.clear();
        mix_playing_ = false;
    }
    enabled_ = flag;
}

// Returns true once in the channel's life, and only while the flag is 1. A channel enabled with 2
// doesn't use up the start.
bool mgw_channel::take_start()
{
    if (enabled_ != 1 || start_told_)
        return false;
    start_told_ = true;
    return true;
}

bool mgw_channel::queue_event(uint8_t pt, char key)
{
    int code = event_code(key);
    if (code < 0)
        return false;
    events_.push_back(mgw_event{static_cast<uint8_t>(code), pt});
    return true;
}

mgw_channel::codec_kind mgw_channel::codec() const
{
    if (!rec_.fmt)
        return NONE;
    if (rec_.fmt->name.starts_with("ulaw"))
        return PCMU;
    if (rec_.fmt->name.starts_with("alaw"))
        return PCMA;
    return NONE;
}

int mgw_channel::packet_samples() const
{
    // For example, 2 frames of 10 ms at 8 samples per ms make 160 samples. A missing format or a
    // product of zero or less falls back to the default.
    int n = rec_.fmt ? rec_.fmt->frames_per_packet * rec_.fmt->frame_ms * (WAV_RATE / 1000) : 0;
    if (n <= 0)
        return PACKET_SAMPLES_DEFAULT;
    return n > PACKET_SAMPLES_MAX ? PACKET_SAMPLES_MAX : n;
}

void mgw_channel::send_rtp(uint8_t pt, bool marker, uint32_t ts, const uint8_t *payload,
                           std::size_t n)
{
    // Without a remote endpoint nothing goes out and seq_ stands still, though send_audio still
    // advances the timestamp.
    if (!rec_.ends[MGW_REMOTE_RTP])
        return;
    uint8_t pkt[RTP_HEADER_BYTES + PACKET_SAMPLES_MAX];
    // RTP version 2 with no padding, extension or contributing sources, which is why the header
    // has its fixed 12 bytes.
    pkt[0] = 0x80;
    pkt[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
    uint16_t seq = htons(seq_++);
    uint32_t nts = htonl(ts);
    uint32_t nssrc = htonl(ssrc_);
    std::memcpy(pkt + 2, &seq, 2);
    std::memcpy(pkt + 4, &nts, 4);
    std::memcpy(pkt + 8, &nssrc, 4);
    std::memcpy(pkt + RTP_HEADER_BYTES, payload, n);
    const sockaddr_in &to = *rec_.ends[MGW_REMOTE_RTP];
    if (sendto(rtp_fd_, pkt, RTP_HEADER_BYTES + n, MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0)
        ++sent_;
}

// Needs a codec other than NONE, which tick() checks first, because rec_.fmt is dereferenced here.
void mgw_channel::send_audio(const int16_t *samples, int n)
{
    uint8_t payload[PACKET_SAMPLES_MAX];
    codec_kind k = codec();
    for (int i = 0; i < n; ++i)
        payload[i] = k == PCMU ? g711_ulaw_encode(samples[i]) : g711_alaw_encode(samples[i]);
    // While an event plays, its packets stand for the audio.
    if (event_packets_ == 0)
        send_rtp(static_cast<uint8_t>(rec_.fmt->payload_type), false, ts_, payload, n);
    // Advances even when an event suppressed the packet, so audio resumes with a timestamp that
    // accounts for the time the event took.
    ts_ += static_cast<uint32_t>(n);
}

// Sends at most one packet per call. An event begun at time t sends at t, t+20, t+40, t+60 and
// t+80, and event_next_ms_ ends at t+100, before which the next queued event can't start.
// event_packets_ counts the packets sent and is 0 between events.
void mgw_channel::send_event_packet(long long now_ms)
{
    if (event_packets_ == 0) {
        if (events_.empty() || now_ms < event_next_ms_)
            return;
        // Frozen for the whole event: its five packets share this timestamp while ts_ moves on,
        // and only the duration field grows.
        event_ts_ = ts_;
        event_next_ms_ = now_ms;
    }
    if (now_ms < event_next_ms_)
        return;
    const mgw_event &ev = events_.front();
    // Two growing packets, then the end three times over.
    static const uint16_t durations[EVENT_PACKETS] = {160, 320, 480, 480, 480};
    uint16_t duration = durations[event_packets_];
    bool end = event_packets_ >= 2;
    uint8_t payload[4] = {ev.code, static_cast<uint8_t>((end ? 0x80 : 0) | EVENT_VOLUME),
                          static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
    send_rtp(ev.pt, event_packets_ == 0, event_ts_, payload, sizeof payload);
    event_next_ms_ += EVENT_PACKET_MS;
    if (++event_packets_ == EVENT_PACKETS) {
        event_packets_ = 0;
        events_.pop_front();
    }
}

void mgw_channel::tick(const int16_t *mix, long long now_ms, const mgw_source &src)
{
    // Must come before the audio: a starting event takes ts_ before it advances and suppresses
    // this tick's audio packets. It also precedes the enabled check, so events go out on a channel
    // that is off or has no audio codec.
    send_event_packet(now_ms);
    if (enabled_ == 0 || codec() == NONE)
        return;
    for (int i = 0; i < MGW_TICK_SAMPLES; ++i) {
        int v;
        if (!src.wav.empty()) {
            v = src.wav[wav_pos_];
            wav_pos_ = (wav_pos_ + 1) % src.wav.size();
        } else {
            v = static_cast<int>(TONE_AMPLITUDE * std::sin(phase_));
            phase_ += 2 * M_PI * src.tone_hz / double(WAV_RATE);
            if (phase_ > 2 * M_PI)
                phase_ -= 2 * M_PI;
        }
        if (enabled_ == 2 && mix != nullptr)
            v += mix[i];
        pending_.push_back(clamp16(v));
    }
    int n = packet_samples();
    // A tick needn't fill a packet. Samples short of a full one stay in pending_ for the next
    // tick, and a long tick may send several.
    while (static_cast<int>(pending_.size()) >= n) {
        send_audio(pending_.data(), n);
        pending_.erase(pending_.begin(), pending_.begin() + n);
    }
}

bool mgw_channel::pop_mix(int16_t *out)
{
    if (!mix_playing_ && mix_in_.size() >= MIX_CUSHION)
        mix_playing_ = true;
    bool ran_dry = false;
    for (int i = 0; i < MGW_TICK_SAMPLES; ++i) {
        if (!mix_playing_ || mix_in_.empty()) {
            // Dry: silence until the cushion is there again.
            ran_dry = ran_dry || mix_playing_;
            // Cleared only after ran_dry has read it, so the function returns true just for the
            // tick in which playback stops, not for the silent ticks that follow.
            mix_playing_ = false;
            out[i] = 0;
        } else {
            out[i] = mix_in_.front();
            mix_in_.pop_front();
        }
    }
    return ran_dry;
}

void mgw_channel::record(const uint8_t *rtp, std::size_t n, long long now_ms)
{
    if (n < RTP_HEADER_BYTES || rtp[0] >> 6 != 2)
        return;
    // Each contributing source adds 4 bytes, so a count of 2 puts the payload at byte 20.
    std::size_t head = RTP_HEADER_BYTES + 4 * (rtp[0] & 0x0F);
    if (rtp[0] & 0x10) {
        if (n < head + 4)
            return;
        // The extension's length field counts 32-bit words after its own 4-byte header: a value of
        // 3 adds 16 bytes.
        head += 4 + 4 * (std::size_t(rtp[head + 2]) << 8 | rtp[head + 3]);
    }
    // With the padding bit set, the packet's last byte tells how many bytes to cut from the end.
    std::size_t pad = (rtp[0] & 0x20) ? rtp[n - 1] : 0;
    if (n < head + pad)
        return;
    std::size_t len = n - head - pad;
    uint16_t seq = static_cast<uint16_t>(rtp[2] << 8 | rtp[3]);
    uint32_t ts = uint32_t(rtp[4]) << 24 | uint32_t(rtp[5]) << 16 | uint32_t(rtp[6]) << 8 | rtp[7];
    uint32_t ssrc =
        uint32_t(rtp[8]) << 24 | uint32_t(rtp[9]) << 16 | uint32_t(rtp[10]) << 8 | rtp[11];

    // Receiver counts over every packet of the stream, events included.
    long long arrival = now_ms * (WAV_RATE / 1000);
    if (!rx_.any) {
        rx_.any = true;
        rx_.base_seq = seq;
        rx_.max_seq = seq;
    } else {
        // The difference is taken modulo 65536. From 65534 to 1 it is 3, a step forward that also
        // adds a cycle. From 10 back to 8 it is 65534, a late packet that leaves max_seq alone but
        // still counts as received.
        uint16_t delta = static_cast<uint16_t>(seq - rx_.max_seq);
        if (delta != 0 && delta < 0x8000) {
            if (seq < rx_.max_seq)
                rx_.cycles += 65536;
            rx_.max_seq = seq;
        }
        // Arrival is in timestamp units, so the unknown offset between the two clocks cancels out
        // and only the change in transit time counts. A sixteenth of the deviation is blended in
        // per packet.
        long long d = (arrival - ts) - rx_.last_transit;
        rx_.jitter += (static_cast<double>(d < 0 ? -d : d) - rx_.jitter) / 16;
    }
    rx_.last_transit = arrival - ts;
    ++rx_.received;
    rx_.octets += len;

    int pt = rtp[1] & 0x7F;
    codec_kind k = codec();
    // Packets dropped here are already in the receiver counts. They are just not recorded or
    // mixed.
    if (enabled_ == 0 || k == NONE || pt == event_pt_ || len == 0)
        return;
    std::vector<int16_t> pcm(len);
    for (std::size_t i = 0; i < len; ++i)
        pcm[i] = k == PCMU ? g711_ulaw_decode(rtp[head + i]) : g711_alaw_decode(rtp[head + i]);

    // Position by arrival time. Normally the timestamp decides instead: with an anchor of
    // timestamp 1000 at position 8000, timestamp 1160 writes at 8160 however late it came. The
    // signed 32-bit difference survives timestamp wrap and lets reordered packets land before the
    // anchor.
    long long wall = (now_ms - rec_start_ms_) * (WAV_RATE / 1000);
    long long pos =
        anchored_ ? static_cast<long long>(anchor_pos_) + static_cast<int32_t>(ts - anchor_ts_)
                  : wall;
    // The first packet, a new ssrc, a position before the file's start or too large a slip from
    // arrival time re-anchors the stream at the arrival position.
    if (!anchored_ || ssrc != anchor_ssrc_ || pos < 0 ||
        std::llabs(pos - wall) > ANCHOR_SLIP_SAMPLES) {
        anchored_ = true;
        anchor_ssrc_ = ssrc;
        anchor_ts_ = ts;
        anchor_pos_ = static_cast<uint64_t>(wall < 0 ? 0 : wall);
        pos = static_cast<long long>(anchor_pos_);
    }
    wav_.write_at(static_cast<uint64_t>(pos), pcm.data(), pcm.size());
    wav_.flush_header();
    if (enabled_ == 2) {
        // The conference queue takes packets in arrival order, unlike the WAV, which places them
        // by timestamp.
        mix_in_.insert(mix_in_.end(), pcm.begin(), pcm.end());
        while (mix_in_.size() > MIX_QUEUE_MAX)
            mix_in_.pop_front();
    }
}

void mgw_channel::receive(long long now_ms)
{
    uint8_t buf[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(rtp_fd_, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        // Noted before the packet is checked, so even one that record() rejects updates the
        // address rtpstat() falls back on.
        last_source_ = from;
        record(buf, static_cast<std::size_t>(n), now_ms);
    }
}

void mgw_channel::drain_rtcp()
{
    uint8_t buf[2048];
    // The contents are discarded. A datagram of length 0 doesn't end the loop, only an error other
    // than EINTR does, such as an empty socket.
    while (recv(rtcp_fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0 || errno == EINTR) {
    }
}

// Reports what changed since the previous call and then moves the prior values up, so every call
// starts a new interval. Only the jitter is a running value.
std::string mgw_channel::rtpstat()
{
    uint32_t extended = rx_.cycles + rx_.max_seq;
    // Both ends count: base 100 and highest 109 make 10 expected, and with 8 received 2 are lost.
    // Duplicates can push received above expected, so lost is held at 0 rather than wrapping.
    uint32_t expected = rx_.any ? extended - rx_.base_seq + 1 : 0;
    uint32_t expected_interval = expected - rx_.expected_prior;
    uint32_t received_interval = rx_.received - rx_.received_prior;
    uint32_t lost =
        expected_interval > received_interval ? expected_interval - received_interval : 0;
    uint64_t octets = rx_.octets - rx_.octets_prior;
    uint32_t sent = sent_ - sent_prior_;
    rx_.expected_prior = expected;
    rx_.received_prior = rx_.received;
    rx_.octets_prior = rx_.octets;
    sent_prior_ = sent_;
    // The address's first byte in the lowest digits.
    in_addr_t a = rec_.ends[MGW_REMOTE_RTP] ? rec_.ends[MGW_REMOTE_RTP]->sin_addr.s_addr
                                            : last_source_.sin_addr.s_addr;
    const auto *b = reinterpret_cast<const uint8_t *>(&a);
    uint32_t hex =
        uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    char line[160];
    // Jitter is kept in samples and divided by the samples per millisecond, so it prints as whole
    // milliseconds.
    std::snprintf(line, sizeof line, "rtpstat mgw %d %d %u %u %u %u %u %llu %08X\n", session_,
                  rec_.id, expected_interval, received_interval,
                  static_cast<unsigned>(rx_.jitter / double(WAV_RATE / 1000)), sent, lost,
                  static_cast<unsigned long long>(octets), hex);
    return line;
}
