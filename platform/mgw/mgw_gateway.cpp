// Requests of the media-gateway protocol and the channels they program.
#include "platform/mgw/mgw_gateway.h"

#include "platform/mgw/mgw_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Parses length-prefixed requests from stream connections, programs the channels they own and
// queues the answers. Bytes go from on_readable through handle and answer to a method per request,
// and back through queue_reply and on_writable. tick drives the media: it mixes conference
// channels, advances each channel and sends reports to the UI daemon through a bounded queue. The
// knobs are shared state, set by knob and used up while replies are made. drop closes a connection
// but leaves its object in the list, so sweep must run later, when no caller holds a pointer to
// it.
constexpr std::size_t CHANNELS_MAX = 16;
constexpr std::size_t FRAME_HEAD = 2;
// An unterminated error text runs past every buffer the client has.
constexpr std::size_t UNTERMINATED_BYTES = 600;
// Report lines kept for a reader that does not read: a few seconds of every channel's.
constexpr std::size_t MGINFO_WAITING_MAX = 256;

// The error's code byte, then the text with a closing NUL that counts in the frame's length.
std::string error_reply(const std::string &text)
{
    std::string r(1, static_cast<char>(MGW_ERROR_REPLY));
    r += text;
    r.push_back('\0');
    return r;
}

void log_channel(mgw_json &j, const mgw_channel_rec &r)
{
    static const char *names[4] = {"local_rtp", "local_rtcp", "remote_rtp", "remote_rtcp"};
    j.num("id", r.id).num("second", r.second).num("third", r.third);
    // Endpoints and a format that the record does not carry are left out of the log line.
    for (int i = 0; i < 4; ++i)
        if (r.ends[i])
            j.str(names[i], mgw_addr_text(*r.ends[i]));
    if (r.fmt)
        j.str("fmt", r.fmt->name)
            .num("pt", r.fmt->payload_type)
            .num("fpp", r.fmt->frames_per_packet)
            .num("frame_ms", r.fmt->frame_ms);
}

// An operation is one byte on the wire, hence 0 to 255; a missing or non-numeric word fails as
// well.
bool parse_op(std::istringstream &in, int *op)
{
    return static_cast<bool>(in >> *op) && *op >= 0 && *op <= 255;
}

} // namespace

// An unknown operation still gets a text, as handle logs the name before answer refuses the
// request.
const char *mgw_op_name(int op)
{
    switch (op) {
    case MGW_GET_INFO:
        return "MG_GET_INFO";
    case MGW_OPEN_CHANNEL:
        return "MG_OPEN_CHANNEL";
    case MGW_SET_CHANNEL_INFO:
        return "MG_SET_CHANNEL_INFO";
    case MGW_SET_CHANNEL_ENABLE:
        return "MG_SET_CHANNEL_ENABLE";
    case MGW_CLOSE_CHANNEL:
        return "MG_CLOSE_CHANNEL";
    case MGW_SEND_EVENT:
        return "MG_SEND_EVENT";
    case MGW_SET_SESSION_ATTR:
        return "MG_SET_SESSION_ATTR";
    default:
        return "?";
    }
}

mgw_gateway::mgw_gateway(mgw_config cfg) : cfg_(std::move(cfg))
{
    // A failure here does not stop the gateway: tell_ui tests the descriptor and then sends
    // nothing.
    mginfo_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

mgw_gateway::~mgw_gateway()
{
    // The closing channels still send their last statistics, so the mginfo socket is closed after
    // them.
    close_all();
    sweep();
    if (mginfo_fd_ >= 0)
        close(mginfo_fd_);
}

// Takes over the descriptor, which drop closes later.
void mgw_gateway::accept_conn(int fd, int group, const std::string &peer)
{
    auto c = std::make_unique<mgw_conn>();
    c->fd = fd;
    c->serial = next_serial_++;
    c->group = group;
    c->peer = peer;
    mgw_log(mgw_json().str("ev", "connect").num("conn", c->serial).str("peer", peer));
    conns_.push_back(std::move(c));
}

void mgw_gateway::tell_ui(const std::string &line)
{
    // The path must leave room for its NUL, which flush_ui copies without testing again.
    if (mginfo_fd_ < 0 || cfg_.mginfo_path.size() >= sizeof(sockaddr_un{}.sun_path))
        return;
    // A burst (every channel of a closed connection) outruns a busy reader's
    // queue: what it cannot take yet waits for the next tick.
    if (mginfo_out_.size() == MGINFO_WAITING_MAX)
        mginfo_out_.pop_front();
    // Queued even when it could be sent at once, so that it cannot overtake lines already waiting.
    mginfo_out_.push_back(line);
    std::string shown = line;
    if (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    mgw_log(mgw_json().str("ev", "mginfo").str("line", shown));
    flush_ui();
}

void mgw_gateway::flush_ui()
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, cfg_.mginfo_path.c_str(), cfg_.mginfo_path.size() + 1);
    // Each line is one datagram, so it goes whole or not at all. A full queue at the reader leaves
    // the line at the front for the next try; any other result removes it.
    while (!mginfo_out_.empty()) {
        const std::string &line = mginfo_out_.front();
        ssize_t n = sendto(mginfo_fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Sent, or nobody listening, which is no failure: the UI daemon may not run.
        mginfo_out_.pop_front();
    }
}

void mgw_gateway::end_channel(mgw_channel &ch)
{
    // Reads the channel's figures, so it must run before the channel is destroyed.
    tell_ui(ch.rtpstat());
    mgw_log(mgw_json()
                .str("ev", "channel closed")
                .num("session", ch.session())
                .num("id", ch.id())
                .str("wav", ch.wav_path()));
}

void mgw_gateway::drop(mgw_conn &c, const char *why)
{
    // A second call for the same connection does nothing, so overlapping ways of closing end its
    // channels once.
    if (c.fd < 0)
        return;
    for (auto &ch : c.channels)
        end_channel(*ch);
    c.channels.clear();
    mgw_log(mgw_json().str("ev", "disconnect").num("conn", c.serial).str("why", why));
    close(c.fd);
    // The mark that sweep and the callers test. The object itself stays, so a loop over conns_ can
    // call drop without upsetting its iteration.
    c.fd = -1;
}

void mgw_gateway::close_all()
{
    for (auto &c : conns_)
        drop(*c, "closed by mgw");
}

void mgw_gateway::sweep()
{
    std::erase_if(conns_, [](const std::unique_ptr<mgw_conn> &c) { return c->fd < 0; });
}

void mgw_gateway::on_readable(mgw_conn &c)
{
    char buf[4096];
    // Reads until the socket is empty, then takes the frames apart below; a frame may arrive in
    // several pieces or together with others.
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            drop(c, n == 0 ? "peer closed" : std::strerror(errno));
            return;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
    }
    // A frame is a 16-bit little-endian length and that many bytes: 05 00 and five bytes use up 7.
    // The descriptor is tested each time round because handling a request can close the
    // connection.
    while (c.fd >= 0 && c.in.size() >= FRAME_HEAD) {
        std::size_t len = mgw_le16(reinterpret_cast<const uint8_t *>(c.in.data()));
        // The rest has not come yet; what is there stays in c.in for the next call.
        if (c.in.size() < FRAME_HEAD + len)
            break;
        std::string req = c.in.substr(FRAME_HEAD, len);
        c.in.erase(0, FRAME_HEAD + len);
        // handle reads the first byte as the operation, so an empty frame must not reach it.
        if (req.empty()) {
            mgw_log(
                mgw_json().str("ev", "dropped").num("conn", c.serial).str("why", "empty frame"));
            continue;
        }
        handle(c, req);
    }
}

void mgw_gateway::on_writable(mgw_conn &c)
{
    while (!c.out.empty() && c.fd >= 0) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // What is left stays in c.out, and serve asks for POLLOUT as long as it is not empty.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0) {
            drop(c, std::strerror(errno));
            return;
        }
        // send may take just a part, so only the bytes it took are removed.
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    // The connection ends after its last byte has been handed over, not when the reply is queued.
    if (c.out.empty() && c.close_when_sent)
        drop(c, "short reply sent");
}

void mgw_gateway::queue_reply(mgw_conn &c, std::string payload)
{
    // The knobs apply in this order: the error text replaces the payload, padding lengthens it,
    // and the cut comes last, so several can act on one reply.
    if (knobs_.unterminated_error > 0) {
        --knobs_.unterminated_error;
        payload = std::string(1, static_cast<char>(MGW_ERROR_REPLY)) +
                  std::string(UNTERMINATED_BYTES, 'E');
    }
    if (knobs_.long_reply > 0) {
        // Pads with zero bytes; a payload already longer is not cut.
        if (payload.size() < static_cast<std::size_t>(knobs_.long_reply))
            payload.resize(static_cast<std::size_t>(knobs_.long_reply), '\0');
        knobs_.long_reply = 0;
    }
    std::string frame;
    // -2 stands for a knob that is not set, since -1 and 0 are both requests of their own.
    if (knobs_.short_reply >= -1) {
        int keep = knobs_.short_reply;
        knobs_.short_reply = -2;
        if (keep < 0) {
            // One byte of the length, then the end of the connection.
            frame.push_back(static_cast<char>(payload.size()));
            c.close_when_sent = true;
        } else {
            payload.resize(std::min(payload.size(), static_cast<std::size_t>(keep)));
        }
    }
    if (frame.empty()) {
        // Length and body are held to the same 65535 bytes, so the frame agrees with its own
        // prefix.
        mgw_put_le16(static_cast<uint16_t>(std::min<std::size_t>(payload.size(), 0xFFFF)), &frame);
        frame += payload.substr(0, 0xFFFF);
    }
    mgw_json j;
    j.str("dir", "reply").num("conn", c.serial).num("len", static_cast<long long>(payload.size()));
    if (!payload.empty())
        j.num("op", static_cast<uint8_t>(payload[0]));
    mgw_log(j.hex("bytes", frame.size() > FRAME_HEAD ? frame.substr(FRAME_HEAD) : ""));
    // Added behind output that still waits, so replies keep their order; the send is then tried at
    // once rather than on the next pass.
    c.out += frame;
    on_writable(c);
}

void mgw_gateway::handle(mgw_conn &c, const std::string &req)
{
    // A knob written before the request then applies to it, even if the loop has not come to the
    // FIFO yet.
    if (drain_ctl != nullptr)
        drain_ctl(*this);
    // Tells the connection apart from one that "close-watchdog" ends.
    c.requested = true;
    int op = static_cast<uint8_t>(req[0]);
    mgw_log(mgw_json()
                .str("dir", "request")
                .num("conn", c.serial)
                .num("op", op)
                .str("name", mgw_op_name(op))
                .num("len", static_cast<long long>(req.size()))
                .hex("bytes", req));
    // One entry is used per request, so writing "silent 3" twice silences two requests of
    // operation 3. The request is not carried out either, and the same holds for a refused one
    // below.
    auto silent = std::find(knobs_.silent_ops.begin(), knobs_.silent_ops.end(), op);
    if (silent != knobs_.silent_ops.end()) {
        knobs_.silent_ops.erase(silent);
        mgw_log(mgw_json().str("ev", "silent").num("conn", c.serial).num("op", op));
        return;
    }
    auto refused = std::find(knobs_.error_ops.begin(), knobs_.error_ops.end(), op);
    if (refused != knobs_.error_ops.end()) {
        knobs_.error_ops.erase(refused);
        queue_reply(c, error_reply("refused by mgw.ctl"));
        return;
    }
    queue_reply(c, answer(c, req));
}

std::string mgw_gateway::answer(mgw_conn &c, const std::string &req)
{
    // Skips the operation byte, so the methods get just the arguments and their length; handle is
    // never given an empty request.
    const auto *p = reinterpret_cast<const uint8_t *>(req.data()) + 1;
    std::size_t n = req.size() - 1;
    switch (req[0]) {
    case MGW_GET_INFO:
        // A reply that succeeds starts with the request's code plus one, as in the methods below.
        return std::string(1, MGW_GET_INFO + 1) +
               mgw_info_bytes("mgw", cfg_.formats.data(), static_cast<int>(cfg_.formats.size()));
    case MGW_OPEN_CHANNEL:
        return open_channel(c, p, n);
    case MGW_SET_CHANNEL_INFO:
        return set_channel(c, p, n);
    case MGW_SET_CHANNEL_ENABLE:
        return enable_channel(c, p, n);
    case MGW_CLOSE_CHANNEL:
        return close_channel(c, p, n);
    case MGW_SEND_EVENT:
        return send_event(c, p, n);
    case MGW_SET_SESSION_ATTR:
        return set_attr(c, p, n);
    default:
        return error_reply("unknown request " + std::to_string(static_cast<uint8_t>(req[0])));
    }
}

// Searches one connection, so two connections may use the same channel id.
mgw_channel *mgw_gateway::find(mgw_conn &c, int32_t id)
{
    for (auto &ch : c.channels)
        if (ch->id() == id)
            return ch.get();
    return nullptr;
}

std::string mgw_gateway::channel_reply(uint8_t op, const mgw_channel &ch, bool with_id)
{
    // A copy, so the knob hides the local endpoints from this reply and its log line while the
    // channel keeps them.
    mgw_channel_rec r = ch.rec();
    if (knobs_.no_local_endpoint > 0) {
        --knobs_.no_local_endpoint;
        r.ends[MGW_LOCAL_RTP].reset();
        r.ends[MGW_LOCAL_RTCP].reset();
    }
    std::string out(1, static_cast<char>(op));
    // The answer to a set carries the id in front of the record, the answer to an open does not.
    if (with_id)
        mgw_put_le32(static_cast<uint32_t>(r.id), &out);
    mgw_put_channel(r, &out);
    mgw_json j;
    j.str("ev", op == MGW_OPEN_CHANNEL + 1 ? "channel opened" : "channel set")
        .num("session", ch.session());
    log_channel(j, r);
    j.num("event_pt", ch.event_pt()).str("wav", ch.wav_path());
    mgw_log(j);
    return out;
}

std::string mgw_gateway::open_channel(mgw_conn &c, const uint8_t *p, std::size_t n)
{
    auto rec = mgw_get_channel(p, n);
    if (!rec)
        return error_reply("bad channel record");
    // A duplicate id would make find ambiguous, so the open is refused and the first channel stays
    // as it is.
    if (find(c, rec->id) != nullptr)
        return error_reply("channel " + std::to_string(rec->id) + " is open");
    if (c.channels.size() >= CHANNELS_MAX)
        return error_reply("too many channels");
    auto ch = std::make_unique<mgw_channel>(c.serial, c.group, *rec);
    std::string why;
    // The channel joins the connection after it has opened; on failure it is destroyed here and
    // the client gets the reason.
    if (!ch->open(cfg_.ports, cfg_.state_dir, &why))
        return error_reply(why);
    ch->next_report_ms = mgw_now_ms() + MGW_REPORT_MS;
    c.channels.push_back(std::move(ch));
    return channel_reply(MGW_OPEN_CHANNEL + 1, *c.channels.back(), false);
}

std::string mgw_gateway::set_channel(mgw_conn &c, const uint8_t *p, std::size_t n)
{
    if (n < 4)
        return error_reply("no channel id");
    // Four bytes of id come first, then the record. That leading id picks the channel, not the one
    // inside the record.
    auto rec = mgw_get_channel(p + 4, n - 4);
    if (!rec)
        return error_reply("bad channel record");
    mgw_channel *ch = find(c, static_cast<int32_t>(mgw_le32(p)));
    if (ch == nullptr)
        return error_reply("no channel " + std::to_string(static_cast<int32_t>(mgw_le32(p))));
    ch->merge(*rec);
    return channel_reply(MGW_SET_CHANNEL_INFO + 1, *ch, true);
}

std::string mgw_gateway::enable_channel(mgw_conn &c, const uint8_t *p, std::size_t n)
{
    // Four bytes of id and one flag from 0 to 2; tick mixes the channels whose flag is 2.
    if (n < 5 || p[4] > 2)
        return error_reply("bad enable request");
    mgw_channel *ch = find(c, static_cast<int32_t>(mgw_le32(p)));
    if (ch == nullptr)
        return error_reply("no channel " + std::to_string(static_cast<int32_t>(mgw_le32(p))));
    ch->enable(p[4], mgw_now_ms());
    mgw_log(mgw_json()
                .str("ev", "channel enabled")
                .num("session", ch->session())
                .num("id", ch->id())
                .num("flag", p[4]));
    // The UI daemon hears "start" after the enable has taken effect and before the client gets its
    // answer.
    if (ch->take_start())
        tell_ui("start\n");
    return std::string(1, MGW_SET_CHANNEL_ENABLE + 1);
}

std::string mgw_gateway::close_channel(mgw_conn &c, const uint8_t *p, std::size_t n)
{
    if (n < 4)
        return error_reply("no channel id");
    int32_t id = static_cast<int32_t>(mgw_le32(p));
    auto at = std::find_if(c.channels.begin(), c.channels.end(),
                           [id](const auto &ch) { return ch->id() == id; });
    if (at == c.channels.end())
        return error_reply("no channel " + std::to_string(id));
    // The last statistics are sent while the channel still exists; the erase destroys it.
    end_channel(**at);
    c.channels.erase(at);
    return std::string(1, MGW_CLOSE_CHANNEL + 1);
}

std::string mgw_gateway::send_event(mgw_conn &c, const uint8_t *p, std::size_t n)
{
    // The head is 7 bytes: the type, four of channel id and two of data length, with the data
    // behind.
    if (n < 7)
        return error_reply("bad event request");
    uint8_t type = p[0];
    int32_t id = static_cast<int32_t>(mgw_le32(p + 1));
    std::size_t len = mgw_le16(p + 5);
    // n is at least 7 here, so the subtraction cannot wrap.
    if (len > n - 7)
        return error_reply("event data cut short");
    const uint8_t *data = p + 7;
    mgw_json j;
    j.str("ev", "event").num("conn", c.serial).num("type", type).num("id", id);
    j.hex("data", std::string_view(reinterpret_cast<const char *>(data), len));
    mgw_log(j);
    // Other event types are taken and not carried.
    if (type != 6)
        return std::string(1, MGW_SEND_EVENT + 1);
    mgw_channel *ch = find(c, id);
    if (ch == nullptr)
        return error_reply("no channel " + std::to_string(id));
    if (len < 2)
        return error_reply("event without payload type and key");
    // The first data byte is the RTP payload type, where 0 means the channel's own event type; the
    // second is the key. Data of 101 and '5' queues key 5 with payload type 101.
    uint8_t pt = data[0] != 0 ? data[0] : static_cast<uint8_t>(ch->event_pt());
    if (!ch->queue_event(pt & 0x7F, static_cast<char>(data[1])))
        return error_reply("no telephone event for that key");
    return std::string(1, MGW_SEND_EVENT + 1);
}

std::string mgw_gateway::set_attr(mgw_conn &c, const uint8_t *p, std::size_t n)
{
    // Name and value each follow a length byte. This makes sure that the value's length byte, just
    // behind the name, is inside the request before it is read. A 3-byte name with a 2-byte value
    // needs 1 + 3 + 1 + 2 = 7 bytes.
    if (n < 1 || p[0] + 2u > n)
        return error_reply("bad attribute request");
    std::size_t name_len = p[0];
    std::size_t value_len = p[1 + name_len];
    if (2 + name_len + value_len > n)
        return error_reply("attribute value cut short");
    std::string name(reinterpret_cast<const char *>(p + 1), name_len);
    std::string value(reinterpret_cast<const char *>(p + 2 + name_len), value_len);
    // A later request for the same name replaces the value.
    c.attrs[name] = value;
    mgw_log(mgw_json()
                .str("ev", "session attr")
                .num("conn", c.serial)
                .str("name", name)
                .str("value", value));
    return std::string(1, MGW_SET_SESSION_ATTR + 1);
}

void mgw_gateway::knob(const std::string &line)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    // A blank line is passed over without a log record.
    if (word.empty())
        return;
    int arg = 0;
    bool ok = true;
    if (word == "close-watchdog") {
        // The watchdog is the connection that never asks anything.
        for (auto &c : conns_)
            if (!c->requested)
                drop(*c, "close-watchdog");
    } else if (word == "close-all") {
        close_all();
    } else if (word == "error" && parse_op(in, &arg)) {
        // Added to a list, so several refusals can wait at once, for the same or different
        // operations.
        knobs_.error_ops.push_back(arg);
    } else if (word == "silent" && parse_op(in, &arg)) {
        knobs_.silent_ops.push_back(arg);
    } else if (word == "no-local-endpoint") {
        ++knobs_.no_local_endpoint;
    } else if (word == "long-reply" && in >> arg && arg > 0 && arg <= 0xFFFF) {
        // Replaces a length not yet used instead of adding a second one.
        knobs_.long_reply = arg;
    } else if (word == "unterminated-error") {
        ++knobs_.unterminated_error;
    } else if (word == "short-reply") {
        // A failed read sets arg to 0, so the default has to be given after it.
        if (!(in >> arg))
            arg = 1;
        // Anything below -1 is refused, as queue_reply takes it for a knob that is not set.
        ok = arg >= -1;
        if (ok)
            knobs_.short_reply = arg;
    } else if (word == "reset") {
        // Forgets all knobs still waiting for a request.
        knobs_ = mgw_knobs{};
    } else {
        ok = false;
    }
    mgw_log(mgw_json().str("ev", ok ? "knob" : "bad knob").str("line", line));
}

void mgw_gateway::tick(long long now_ms)
{
    // Lines that the reader had no room for get another try on each tick.
    if (!mginfo_out_.empty())
        flush_ui();
    // Each conference group: what every flag-2 channel heard this tick.
    std::map<const mgw_channel *, std::vector<int16_t>> heard;
    // Every conference channel gives up its samples once, before any channel is ticked, so all
    // members of a group are mixed from the same stretch of sound.
    for (auto &c : conns_)
        for (auto &ch : c->channels)
            if (ch->flag() == 2) {
                auto &v = heard[ch.get()];
                v.resize(MGW_TICK_SAMPLES);
                if (ch->pop_mix(v.data()))
                    mgw_log(mgw_json()
                                .str("ev", "mix ran dry")
                                .num("session", ch->session())
                                .num("id", ch->id()));
            }
    // Sums are kept in int, as two 16-bit samples can already exceed 16 bits.
    std::vector<int> mix(MGW_TICK_SAMPLES);
    std::vector<int16_t> mix16(MGW_TICK_SAMPLES);
    for (auto &c : conns_) {
        for (auto &ch : c->channels) {
            // Stays null for a channel outside a conference, which is ticked without a mix.
            const int16_t *m = nullptr;
            if (ch->flag() == 2) {
                std::fill(mix.begin(), mix.end(), 0);
                // A channel's own samples are left out so that it does not hear itself: of A, B
                // and C in one group, A gets B + C. The group is compared, not the connection, so
                // members may be on different connections.
                for (auto &[other, samples] : heard)
                    if (other != ch.get() && other->group() == ch->group())
                        for (int i = 0; i < MGW_TICK_SAMPLES; ++i)
                            mix[i] += samples[i];
                // Loud sums are limited instead of wrapping: 30000 + 10000 becomes 32767.
                for (int i = 0; i < MGW_TICK_SAMPLES; ++i)
                    mix16[i] = static_cast<int16_t>(std::clamp(mix[i], -32768, 32767));
                m = mix16.data();
            }
            ch->tick(m, now_ms, cfg_.source);
            if (now_ms >= ch->next_report_ms) {
                // Counted from this tick, so a late report moves the following ones instead of
                // causing a burst.
                ch->next_report_ms = now_ms + MGW_REPORT_MS;
                tell_ui(ch->rtpstat());
            }
        }
    }
}
