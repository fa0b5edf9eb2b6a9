// The media-gateway client: address forms, framing and the requests.
#include "vorda/phone/mgcli.h"

#include "vorda/runtime/ksock.h"
#include "vorda/runtime/byte_order.h"
#include "vorda/runtime/klog.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Talks to a media gateway over stream sockets, one exchange at a time: a request goes out as a
// length-prefixed packet and the caller blocks until the reply is read. Creating a client opens
// the control connection and loads the gateway's description; a session then gets a connection of
// its own to the same address, and channel requests travel on that one. Sessions are named by slot
// index and channels by the id the gateway gave, so a session must exist before its channels. The
// channel list kept here changes after a good reply, not before. Releasing the client closes its
// sessions first, then frees the rest.
constexpr int MG_LINGER_S = 5;
constexpr int MG_LEN_SIZE = 2;
// One byte of sun_path is held back, so the longest accepted path still ends in a zero byte in the
// cleared structure.
constexpr std::size_t UNIX_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;
// Reply payloads shorter than these cannot hold their record.
constexpr int OPEN_REPLY_MIN = 1 + CHANNEL_INFO_WIRE_SIZE;
// Opcode, four bytes that are stepped over, then the record: 1 + 4 + 33 = 38 bytes. The open reply
// lacks those four bytes and needs 34.
constexpr int SET_REPLY_MIN = 1 + 4 + CHANNEL_INFO_WIRE_SIZE;

// A gateway run by another ordinary user could answer in its place.
bool peer_is_trusted(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the peer's own data. If they can't be read, the
    // connection is refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        KLOG("Error:%s", std::strerror(errno));
        return false;
    }
    // Root or this process's real user id passes; another uid does not.
    if (cred.uid != 0 && cred.uid != ::getuid()) {
        KLOG("gateway runs as uid %u: refused", static_cast<unsigned>(cred.uid));
        return false;
    }
    return true;
}

int connect_unix(const char *path)
{
    std::size_t n = std::strlen(path);
    if (n == 0 || n > UNIX_PATH_MAX) {
        KLOG("Error:gateway path of %zu bytes", n);
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KLOG("Error:%s", std::strerror(errno));
        return -1;
    }
    ksock_set_io_timeout(fd, MG_IO_TIMEOUT_MS);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path, n);
    // The address length covers the family field and the path's n bytes without a terminator.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
        KLOG("Error:%s", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // This has to follow the connect, since there are no peer credentials before it. No request
    // has been sent yet at this point.
    if (!peer_is_trusted(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A decimal number of at most `digits` digits, no sign; -1 when none.
long read_number(const char **p, int digits)
{
    long v = 0;
    int n = 0;
    // The digit limit keeps v from overflowing, at most 99999 for a port. A surplus digit stays in
    // the text and fails the caller's next test: "1234.0.0.1" gives 123, then '4' is found where
    // '.' is expected.
    while (**p >= '0' && **p <= '9' && n < digits) {
        v = v * 10 + (**p - '0');
        ++*p;
        ++n;
    }
    return n ? v : -1;
}

// Exactly four numbers 0-255 joined by '.', then the end or ':' and a port 1-65535.
bool parse_tcp_address(const char *text, sockaddr_in *sa)
{
    const char *p = text;
    uint32_t addr = 0;
    for (int i = 0; i < 4; ++i) {
        // The pointer moves on even when the character is wrong, but then the function returns at
        // once, so nothing is read beyond the end of the text.
        if (i > 0 && *p++ != '.')
            return false;
        long v = read_number(&p, 3);
        if (v < 0 || v > 255)
            return false;
        addr = addr << 8 | static_cast<uint32_t>(v);
    }
    long port = MG_DEFAULT_PORT;
    if (*p == ':') {
        ++p;
        // A colon without digits gives -1 and is refused; it does not fall back to the default
        // port.
        port = read_number(&p, 5);
        if (port < 1 || port > 65535)
            return false;
    }
    // Trailing text makes the address invalid. Up to here *sa is untouched, so a failed parse
    // leaves the caller's structure as it was.
    if (*p != '\0')
        return false;
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(addr);
    sa->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

int connect_tcp(const char *text)
{
    sockaddr_in sa{};
    if (!parse_tcp_address(text, &sa)) {
        KLOG("Error:not a gateway address: %.64s", text);
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KLOG("Error:%s", std::strerror(errno));
        return -1;
    }
    // With lingering on, close may block for up to 5 seconds while data still queued is delivered.
    linger lg{1, MG_LINGER_S};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ksock_set_io_timeout(fd, MG_IO_TIMEOUT_MS); // also bounds the connect
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        KLOG("Error:%s", std::strerror(errno));
        KLOG("close %d", fd);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole buffer, or -1.
int send_all(int fd, const uint8_t *data, std::size_t len)
{
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the process. A short send is continued from the first unsent byte.
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            KLOG("Error:%s", n < 0 ? std::strerror(errno) : "nothing sent");
            return -1;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Exactly `len` bytes, or -1 (closed, error, time-out).
int recv_all(int fd, uint8_t *data, std::size_t len)
{
    while (len > 0) {
        // MSG_WAITALL can still return early, for instance after a signal or a time-out, so the
        // loop asks for the remainder. The time-out applies to one call, so a slow sender can
        // stretch the total wait beyond it.
        ssize_t n = ::recv(fd, data, len, MSG_WAITALL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            KLOG("Error:%s", n < 0 ? std::strerror(errno) : "gateway closed the connection");
            return -1;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

// The length is little-endian and does not count its own two bytes: the one-byte payload 01
// travels as 01 00 01. Prefix and payload are joined in one buffer and handed over together. A
// payload that is empty or above 1024 bytes fails before anything is sent.
int send_packet(int fd, const uint8_t *payload, int len)
{
    uint8_t packet[MG_LEN_SIZE + MG_INFO_SIZE];
    if (len <= 0 || len > MG_INFO_SIZE)
        return -1;
    put_le16(packet, static_cast<uint16_t>(len));
    std::memcpy(packet + MG_LEN_SIZE, payload, static_cast<std::size_t>(len));
    return send_all(fd, packet, static_cast<std::size_t>(len) + MG_LEN_SIZE);
}

// The payload's bytes held in `buf` (a longer payload is read whole and cut
// to `size`), or -1; an empty payload is a failure.
int recv_packet(int fd, uint8_t *buf, int size)
{
    uint8_t head[MG_LEN_SIZE];
    if (recv_all(fd, head, sizeof head) < 0)
        return -1;
    int len = get_le16(head);
    if (len == 0) {
        KLOG("Error:empty reply");
        return -1;
    }
    int held = std::min(len, size);
    if (recv_all(fd, buf, static_cast<std::size_t>(held)) < 0)
        return -1;
    uint8_t drop[MG_PACKET_SIZE];
    // The surplus must leave the stream, or the next reply's length would be read from the middle
    // of this one. With a 300-byte payload and a 256-byte buffer, 256 are held and 44 are read and
    // discarded.
    for (int left = len - held; left > 0;) {
        int n = std::min<int>(left, sizeof drop);
        if (recv_all(fd, drop, static_cast<std::size_t>(n)) < 0)
            return -1;
        left -= n;
    }
    return held;
}

// The bytes after the opcode of a refused request, bounded by what is held.
void print_error_text(const uint8_t *reply, int held)
{
    // held is at least 1, because recv_packet refuses an empty payload. The precision is therefore
    // never negative, which printf would treat as no limit on text that has no terminator.
    std::fprintf(stderr, "%.*s\n", held - 1, reinterpret_cast<const char *>(reply + 1));
}

// Sends the request and reads its reply into `reply`; the bytes held when
// the reply has opcode `want` and at least `min_len` bytes, else -1 (a
// refusal's text printed).
int request(int fd, const uint8_t *req, int req_len, uint8_t *reply, int size, uint8_t want,
            int min_len, bool log_opcode = false)
{
    if (send_packet(fd, req, req_len) < 0)
        return -1;
    int held = recv_packet(fd, reply, size);
    if (held < 0)
        return -1;
    // The opcode is tested before the length, so a short refusal still has its text printed and is
    // not reported as a truncated reply.
    if (reply[0] != want) {
        if (log_opcode)
            KLOG("%d", reply[0]);
        print_error_text(reply, held);
        return -1;
    }
    if (held < min_len) {
        KLOG("Error:reply %d of %d bytes", want, held);
        return -1;
    }
    return held;
}

// Turns a caller's index into a session and logs the failure, so callers just return. It also
// covers a null client and the slot of a session already closed.
mg_session *session_at(mgcli *client, int index)
{
    if (!client || index < 0 || index >= MG_MAX_SESSIONS || !client->sessions[index]) {
        KLOG_FAILED();
        return nullptr;
    }
    return client->sessions[index];
}

// Gives the position in the list, not the id. Positions 0 to count - 1 are filled without gaps,
// and a position holds only until a channel before it is closed.
int find_channel(const mg_channel_list *list, int id)
{
    for (int i = 0; i < list->count; ++i)
        if (list->channels[i].id == id)
            return i;
    return -1;
}

// A request of the opcode and the channel id, then `extra`.
int channel_request(uint8_t *req, uint8_t opcode, int id)
{
    // Clears 256 bytes, not just the five used, so req must be a full MG_PACKET_SIZE buffer. The
    // returned 5 is where the caller appends its own fields.
    std::memset(req, 0, MG_PACKET_SIZE);
    req[0] = opcode;
    put_le32(req + 1, static_cast<uint32_t>(id));
    return 5;
}

// Call this after decoding only: before that, ndev and nfmt are capacities, and the loops would
// run over entries that were not filled.
void log_gateway(const media_gateway_info *info)
{
    KLOG("type: %s", info->name.c_str());
    KLOG("ndev: %d", info->ndev);
    for (int d = 0; d < info->ndev; ++d) {
        const device_info &dev = info->devs[d];
        KLOG("#1: %s", dev.name.c_str());
        for (int f = 0; f < dev.nfmt; ++f)
            KLOG("%d.%s", f, dev.fmts[f].name.c_str());
    }
}

} // namespace

// The entries are matched to the slots by position. Some neighbours share a signature, such as
// create_session and close_session, so swapping them would compile without complaint.
const mgcli_op_table mgcli_ops = {
    mgcli_release,
    mgcli_getopt,
    mgcli_setopt,
    mgcli_query,
    mgcli_getinfo,
    mgcli_create_session,
    mgcli_close_session,
    mgcli_get_session_info,
    mgcli_open_channel,
    mgcli_close_channel,
    mgcli_get_channel_info,
    mgcli_set_channel_info,
    mgcli_set_channel_enable,
    mgcli_send_event,
    mgcli_set_session_attr,
};

// The prefixes are tested first, so "unix:gw" can name a relative path without a slash, while a
// bare "gw" is parsed as an IPv4 address and fails. The caller owns the returned descriptor.
int mg_connect(const char *address)
{
    if (!address)
        return -1;
    if (std::strncmp(address, "unix:", 5) == 0)
        return connect_unix(address + 5);
    if (std::strncmp(address, "tcp:", 4) == 0)
        return connect_tcp(address + 4);
    if (std::strchr(address, '/'))
        return connect_unix(address);
    return connect_tcp(address);
}

mgcli *create_mgcli(const char *address)
{
    auto *client = new (std::nothrow) mgcli{};
    if (!client) {
        KLOG_FAILED();
        return nullptr;
    }
    client->ops = &mgcli_ops;
    // Value-initialisation leaves 0 here, which is a valid descriptor. Without -1, a failed
    // connect would make mgcli_release close descriptor 0.
    client->fd = -1;
    if (mgcli_init(client, address) < 0) {
        mgcli_release(client);
        KLOG_FAILED();
        return nullptr;
    }
    return client;
}

// On failure nothing is undone here except the description's own memory: once connected, the
// descriptor stays in client->fd for mgcli_release to close, as create_mgcli does.
int mgcli_init(mgcli *client, const char *address)
{
    KLOG("mg_addr: %s", address ? address : "");
    int fd = mg_connect(address);
    if (fd < 0) {
        KLOG_FAILED();
        return -1;
    }
    client->fd = fd;
    KLOG("mg_addr: %s  socket=%d ", address, fd);
    const uint8_t req[] = {MG_GET_INFO};
    uint8_t reply[MG_INFO_SIZE];
    int held = request(fd, req, sizeof req, reply, sizeof reply, MG_GET_INFO + 1, 1);
    if (held < 0)
        return -1;
    auto *info = new (std::nothrow) media_gateway_info{};
    if (!info) {
        KLOG_FAILED();
        return -1;
    }
    // The decoder reads this as the room in devs and replaces it with the number of devices.
    info->ndev = MG_MAX_DEVICES;
    if (decode_media_gateway_info(reply + 1, held - 1, info) < 0) {
        KLOG_FAILED();
        delete info;
        return -1;
    }
    log_gateway(info);
    client->info = info;
    // Kept because every later session connects to it again. A null address cannot get this far,
    // since mg_connect refuses it.
    client->address = address;
    return 0;
}

int mgcli_release(mgcli *client)
{
    if (!client)
        return -1;
    // Sessions go first because mgcli_close_session still works through the client. The
    // description may be null when set-up failed, which delete accepts.
    for (int i = 0; i < MG_MAX_SESSIONS; ++i)
        if (client->sessions[i])
            mgcli_close_session(client, i);
    delete client->info;
    if (client->fd >= 0)
        ::close(client->fd);
    delete client;
    return 0;
}

// No options are supported: reading or setting one fails whatever its number, and the output
// arguments are left alone.
int mgcli_getopt(mgcli *, int, void *, int *)
{
    return -1;
}

int mgcli_setopt(mgcli *, int, const void *, int)
{
    return -1;
}

int mgcli_query(mgcli *)
{
    return 0;
}

// The description belongs to the client and is deleted with it. Unlike mg_getinfo, this needs a
// client that is not null.
media_gateway_info *mgcli_getinfo(mgcli *client)
{
    return client->info;
}

int mgcli_create_session(mgcli *client, int value)
{
    int index = 0;
    // The lowest free slot is taken, so indexes are reused: with 0, 1 and 2 open, closing 1 makes
    // the next session 1 again.
    while (index < MG_MAX_SESSIONS && client->sessions[index])
        ++index;
    if (index == MG_MAX_SESSIONS) {
        KLOG_FAILED();
        return -1;
    }
    int fd = mg_connect(client->address.c_str());
    if (fd < 0) {
        KLOG_FAILED();
        return -1;
    }
    auto *s = new (std::nothrow) mg_session{};
    if (!s) {
        ::close(fd);
        KLOG_FAILED();
        return -1;
    }
    s->client = client;
    s->fd = fd;
    s->value = value;
    s->list.index = index;
    client->sessions[index] = s;
    KLOG("ses_id=%d", index);
    return index;
}

// No request is sent; the session ends by closing its connection. Pointers from
// mgcli_get_session_info and mgcli_get_channel_info for this session are invalid afterwards.
int mgcli_close_session(mgcli *client, int index)
{
    KLOG("ses_id=%d", index);
    mg_session *s = session_at(client, index);
    if (!s)
        return -1;
    ::close(s->fd);
    for (int i = 0; i < s->list.count; ++i)
        KLOG("mgcli close session");
    delete s;
    // Frees the slot for reuse and makes session_at refuse the old index.
    client->sessions[index] = nullptr;
    return 0;
}

mg_channel_list *mgcli_get_session_info(mgcli *client, int index)
{
    mg_session *s = session_at(client, index);
    if (!s)
        return nullptr;
    KLOG("session: %d channels: %d", index, s->list.count);
    return &s->list;
}

int mgcli_open_channel(mgcli *client, int index, const channel_info *record, int)
{
    mg_session *s = session_at(client, index);
    if (!s || !record)
        return -1;
    // Checked before the request, so the gateway is not asked to open a channel that the list has
    // no room for.
    if (s->list.count >= MG_MAX_CHANNELS) {
        KLOG_FAILED();
        return -1;
    }
    KLOG("ZORB_CHECKPOINT: channel id: %d", record->id);
    uint8_t req[MG_PACKET_SIZE] = {MG_OPEN_CHANNEL};
    int n = encode_channel_info(record, req + 1, MG_PACKET_SIZE - 1);
    if (n < 0) {
        KLOG_CHECKPOINT();
        return -1;
    }
    uint8_t reply[MG_PACKET_SIZE];
    int held =
        request(s->fd, req, n + 1, reply, sizeof reply, MG_OPEN_CHANNEL + 1, OPEN_REPLY_MIN, true);
    if (held < 0)
        return -1;
    channel_info ci{};
    if (decode_channel_info(reply + 1, held - 1, &ci) < 0) {
        KLOG_CHECKPOINT();
        return -1;
    }
    // What is stored is the gateway's record, not the caller's, so later calls must use the id
    // returned here, which may differ from record->id.
    s->list.channels[s->list.count++] = std::move(ci);
    KLOG("channels in session(%d): %d", index, s->list.count);
    return s->list.channels[s->list.count - 1].id;
}

int mgcli_close_channel(mgcli *client, int index, int id)
{
    mg_session *s = session_at(client, index);
    if (!s)
        return -1;
    int at = find_channel(&s->list, id);
    if (at < 0)
        return -1;
    uint8_t req[MG_PACKET_SIZE];
    int n = channel_request(req, MG_CLOSE_CHANNEL, id);
    uint8_t reply[MG_PACKET_SIZE];
    // A refusal leaves the channel in the list, so it can still be found and closed later.
    if (request(s->fd, req, n, reply, sizeof reply, MG_CLOSE_CHANNEL + 1, 1) < 0)
        return -1;
    KLOG("channel_id: %d", id);
    mg_channel_list &list = s->list;
    // Closes the gap and keeps the opening order: with ids 4, 7 and 9, closing 7 leaves 4 and 9. A
    // pointer obtained earlier for 9 would now point at an emptied slot.
    for (int i = at; i + 1 < list.count; ++i)
        list.channels[i] = std::move(list.channels[i + 1]);
    list.channels[--list.count] = channel_info{};
    return 0;
}

// The pointer leads into the session's own list, so changes made through it alter the stored
// record without telling the gateway.
channel_info *mgcli_get_channel_info(mgcli *client, int index, int id)
{
    mg_session *s = session_at(client, index);
    if (!s)
        return nullptr;
    int at = find_channel(&s->list, id);
    return at < 0 ? nullptr : &s->list.channels[at];
}

int mgcli_set_channel_info(mgcli *client, int index, int id, const channel_info *record)
{
    mg_session *s = session_at(client, index);
    if (!s || !record)
        return -1;
    int at = find_channel(&s->list, id);
    if (at < 0) {
        KLOG_FAILED();
        return -1;
    }
    uint8_t req[MG_PACKET_SIZE];
    int n = channel_request(req, MG_SET_CHANNEL_INFO, id);
    int rec = encode_channel_info(record, req + n, MG_PACKET_SIZE - n);
    if (rec < 0) {
        KLOG_FAILED();
        return -1;
    }
    uint8_t reply[MG_PACKET_SIZE];
    int held =
        request(s->fd, req, n + rec, reply, sizeof reply, MG_SET_CHANNEL_INFO + 1, SET_REPLY_MIN);
    if (held < 0)
        return -1;
    channel_info ci{};
    // The record starts after the opcode and four more bytes. The minimum of 38 checked by request
    // leaves at least 33 bytes to decode.
    if (decode_channel_info(reply + 5, held - 5, &ci) < 0) {
        KLOG_FAILED();
        return -1;
    }
    channel_info &stored = s->list.channels[at];
    // A gateway that leaves out the local endpoints has not moved them.
    if (!ci.local_rtp && !ci.local_rtcp) {
        // Both are carried over only when both are missing; if the reply has one of them, its pair
        // is stored as it came.
        ci.local_rtp = stored.local_rtp;
        ci.local_rtcp = stored.local_rtcp;
    }
    stored = std::move(ci);
    return 0;
}

// The id is not looked up in the list; it goes straight to the gateway, whose refusal gives -1.
// The stored record does not change, so the flag can't be read back from it.
int mgcli_set_channel_enable(mgcli *client, int index, int id, int flag)
{
    mg_session *s = session_at(client, index);
    if (!s)
        return -1;
    uint8_t req[MG_PACKET_SIZE];
    int n = channel_request(req, MG_SET_CHANNEL_ENABLE, id);
    req[n++] = static_cast<uint8_t>(flag);
    uint8_t reply[MG_PACKET_SIZE];
    return request(s->fd, req, n, reply, sizeof reply, MG_SET_CHANNEL_ENABLE + 1, 1) < 0 ? -1 : 0;
}

int mgcli_send_event(mgcli *client, const mg_event *event)
{
    if (!event)
        return -1;
    mg_session *s = session_at(client, event->session);
    if (!s)
        return -1;
    // The header takes 8 bytes: opcode, type, four for the channel and two for the length. That
    // leaves 248 for data. Null data is accepted only with a length of 0.
    if (event->len > MG_PACKET_SIZE - 8 || (event->len && !event->data)) {
        KLOG("event of %u bytes does not fit", event->len);
        return -1;
    }
    uint8_t req[MG_PACKET_SIZE] = {MG_SEND_EVENT, event->type};
    put_le32(req + 2, static_cast<uint32_t>(event->channel));
    put_le16(req + 6, event->len);
    if (event->len)
        std::memcpy(req + 8, event->data, event->len);
    if (send_packet(s->fd, req, 8 + event->len) < 0) {
        KLOG("sock=%d", client->fd);
        return -1;
    }
    uint8_t reply[MG_PACKET_SIZE];
    int held = recv_packet(s->fd, reply, sizeof reply);
    if (held < 0)
        return -1;
    if (reply[0] != MG_SEND_EVENT + 1) {
        print_error_text(reply, held);
        return -1;
    }
    return 0;
}

int mgcli_set_session_attr(mgcli *client, int index, const char *name, const char *value)
{
    if (!name)
        name = "";
    if (!value)
        value = "";
    KLOG("name=%s value=%s", name, value);
    mg_session *s = session_at(client, index);
    if (!s)
        return -1;
    std::size_t nl = std::strlen(name), vl = std::strlen(value);
    // Each length must fit one byte, and the opcode and two length bytes must fit as well, so name
    // and value together may have at most 253 bytes.
    if (nl > 255 || vl > 255 || 3 + nl + vl > MG_PACKET_SIZE) {
        KLOG("attribute of %zu and %zu bytes does not fit", nl, vl);
        return -1;
    }
    uint8_t req[MG_PACKET_SIZE];
    std::size_t at = 0;
    // Both strings are sent with a length byte and no terminator: name "ab" and value "xyz" become
    // 15, 2, a, b, 3, x, y, z, which is 8 bytes.
    req[at++] = MG_SET_SESSION_ATTR;
    req[at++] = static_cast<uint8_t>(nl);
    std::memcpy(req + at, name, nl);
    at += nl;
    req[at++] = static_cast<uint8_t>(vl);
    std::memcpy(req + at, value, vl);
    at += vl;
    uint8_t reply[MG_PACKET_SIZE];
    return request(s->fd, req, static_cast<int>(at), reply, sizeof reply, MG_SET_SESSION_ATTR + 1,
                   1) < 0
               ? -1
               : 0;
}

// Like the wrappers below, this tests for a null client and then calls through the client's table,
// so ops must be set, as create_mgcli does. The remaining arguments are checked by the function in
// the slot.
media_gateway_info *mg_getinfo(mgcli *client)
{
    return client ? client->ops->getinfo(client) : nullptr;
}

int mg_create_session(mgcli *client, int value)
{
    return client ? client->ops->create_session(client, value) : -1;
}

int mg_close_session(mgcli *client, int index)
{
    return client ? client->ops->close_session(client, index) : -1;
}

// value is handed on, but mgcli_open_channel ignores it.
int mg_open_channel(mgcli *client, int index, const channel_info *record, int value)
{
    return client ? client->ops->open_channel(client, index, record, value) : -1;
}

int mg_close_channel(mgcli *client, int index, int id)
{
    return client ? client->ops->close_channel(client, index, id) : -1;
}

// Null can mean no client, no such session or no such channel; the caller can't tell them apart
// from the result.
channel_info *mg_get_channel_info(mgcli *client, int index, int id)
{
    return client ? client->ops->get_channel_info(client, index, id) : nullptr;
}

int mg_set_channel_info(mgcli *client, int index, int id, const channel_info *record)
{
    return client ? client->ops->set_channel_info(client, index, id, record) : -1;
}

int mg_set_channel_enable(mgcli *client, int index, int id, int flag)
{
    return client ? client->ops->set_channel_enable(client, index, id, flag) : -1;
}

int mg_send_event(mgcli *client, const mg_event *event)
{
    return client ? client->ops->send_event(client, event) : -1;
}

int mg_set_session_attr(mgcli *client, int index, const char *name, const char *value)
{
    return client ? client->ops->set_session_attr(client, index, name, value) : -1;
}
