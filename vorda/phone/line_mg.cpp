// A line's connection to its media gateway and the codec list built from the
// gateway's description.
#include "vorda/phone/line_mg.h"

#include "platform/root/phone_path.h"
#include "vorda/phone/line.h"
#include "vorda/phone/mg_record.h"
#include "vorda/phone/mg_watchdog.h"
#include "vorda/phone/mgcli.h"
#include "vorda/runtime/ksock.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *MG_CLI_PATH = "/tmp/.mg_cli0";
constexpr int TCP_PORT_MAX = 65535;

app *line_app(line *l)
{
    return obj_find_parent_as<app>(l, "app");
}

// The calls of the line name sessions of the client that is going away.
void forget_sessions(line *l)
{
    if (l->current_call)
        l->current_call->session = -1;
    for (klist_item *n = l->pending.head; n; n = n->next)
        klist_element<call>(n)->session = -1;
    for (klist_item *n = l->ct_sessions.head; n; n = n->next) {
        auto *s = klist_element<ct_session>(n);
        if (s->first_call)
            s->first_call->session = -1;
        if (s->second_call)
            s->second_call->session = -1;
    }
}

void release_client(line *l)
{
    if (!l->mgcli)
        return;
    forget_sessions(l);
    l->mgcli->ops->release(l->mgcli);
    l->mgcli = nullptr;
    l->mg_info = nullptr;
}

// Ends the line's watchdog connection: the registry drops a record whose fd
// is -1, and must not poll a number that close() gave back.
void drop_watchdog(line *l, app *a)
{
    if (l->mg_fd < 0)
        return;
    ksock *ks = a ? ksock_find(&a->sockets, l->mg_fd) : nullptr;
    if (ks && ks->ctx == l && ks->recv == mg_trans_recv) {
        ks->fd = -1;
        ::close(l->mg_fd);
    }
    l->mg_fd = -1;
}

int fail_socket(int fd, const char *what)
{
    KLOG("%s:%s", what, std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// "a.b.c.d[:port]" with a port of 1 to 65535 when given.
bool parse_inet(const char *text, sockaddr_in *sin)
{
    if (parse_sockaddr_in(text, sin) != 0)
        return false;
    const char *colon = std::strchr(text, ':');
    if (!colon)
        return true;
    char *end = nullptr;
    long port = std::strtol(colon + 1, &end, 10);
    return end != colon + 1 && *end == '\0' && port >= 1 && port <= TCP_PORT_MAX;
}

int inet_socket(const sockaddr_in &sin, int type)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_socket(-1, "socket create error");
    ksock_set_io_timeout(fd, LINE_MG_TIMEOUT_MS); // also bounds a TCP connect
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0)
        return fail_socket(fd, "connect error");
    return fd;
}

bool set_unix_path(sockaddr_un *sun, const std::string &path)
{
    if (path.empty() || path.size() >= sizeof sun->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    sun->sun_family = AF_UNIX;
    std::memcpy(sun->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int unix_socket(const char *path, int type)
{
    sockaddr_un peer{};
    sockaddr_un self{};
    std::string client = phone_path(MG_CLI_PATH);
    if (!set_unix_path(&peer, path) || !set_unix_path(&self, client))
        return fail_socket(-1, "connect error");
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_socket(-1, "socket create error");
    // Only an old socket of ours may go: never a file that happens to be there.
    struct stat st {};
    if (::lstat(client.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return fail_socket(fd, "socket bind error");
        }
        ::unlink(client.c_str());
    }
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&self), sizeof self) != 0)
        return fail_socket(fd, "socket bind error");
    ksock_set_io_timeout(fd, LINE_MG_TIMEOUT_MS); // also bounds a TCP connect
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0)
        return fail_socket(fd, "connect error");
    return fd;
}

// The connect steps after the watchdog is registered; false after a log line.
bool connect_client(line *l)
{
    release_client(l);
    l->mgcli = create_mgcli(l->mg_path.c_str());
    if (!l->mgcli) {
        KLOG("mg client create error!");
        return false;
    }
    l->mg_info = mg_getinfo(l->mgcli);
    if (!l->mg_info) {
        KLOG("get mg info error!");
        return false;
    }
    if (line_media_init(l) < 0) {
        KLOG("init error!");
        return false;
    }
    return true;
}

} // namespace

int line_connect_mg(line *l, ktimer *timers)
{
    if (l && timers)
        ktimer_rearm(timers, LINE_MG_RETRY_MS, line_connect_mg_timer, l);
    return 0;
}

int line_connect_mg_timer(void *arg)
{
    auto *l = static_cast<line *>(arg);
    app *a = line_app(l);
    if (!l || !a)
        return 0;
    // A connection still up (a second start) is replaced, not leaked.
    drop_watchdog(l, a);
    l->mg_fd = create_mg_socket(l->mg_path.c_str(), SOCK_STREAM);
    if (l->mg_fd < 0) {
        KLOG("mg connect error!");
        return KTIMER_AGAIN;
    }
    if (ksock_register(&a->sockets, l->mg_fd, mg_trans_send, mg_trans_recv, mg_trans_error, l) !=
        0) {
        ::close(l->mg_fd);
        l->mg_fd = -1;
        return KTIMER_AGAIN;
    }
    if (!connect_client(l)) {
        drop_watchdog(l, a);
        return KTIMER_AGAIN;
    }
    return 0;
}

int create_mg_socket(const char *address, int type)
{
    if (!address)
        return -1;
    // The gateway client's own prefixes name the same gateway here.
    if (std::strncmp(address, "unix:", 5) == 0)
        return unix_socket(address + 5, type);
    bool tcp = std::strncmp(address, "tcp:", 4) == 0;
    const char *rest = tcp ? address + 4 : address;
    sockaddr_in sin{};
    if (parse_inet(rest, &sin))
        return inet_socket(sin, type);
    if (tcp) {
        errno = EINVAL;
        return fail_socket(-1, "connect error");
    }
    return unix_socket(address, type);
}

int add_media(vorda::sip::osip_rfc3264 *codec, int payload, const char *name)
{
    sdp_media_t *media = nullptr;
    if (sdp_media_init(&media) != 0 || !media) {
        KLOG("media init error!");
        return -1;
    }
    char value[96];
    std::snprintf(value, sizeof value, "%d", payload);
    media->m_media = osip_strdup("audio");
    media->m_proto = osip_strdup("RTP/AVP");
    osip_list_add(&media->m_payloads, osip_strdup(value), -1);
    sdp_attribute_t *attr = nullptr;
    if (sdp_attribute_init(&attr) != 0 || !attr) {
        KLOG("attribute init error!");
        sdp_media_free(media);
        return -1;
    }
    std::snprintf(value, sizeof value, "%d %s", payload, name ? name : "");
    attr->a_att_field = osip_strdup("rtpmap");
    attr->a_att_value = osip_strdup(value);
    osip_list_add(&media->a_attributes, attr, -1);
    if (vorda::sip::osip_rfc3264_add_audio_media(codec, media, -1) != 0) {
        sdp_media_free(media);
        return -1;
    }
    return 0;
}

namespace {

void add_device_media(vorda::sip::osip_rfc3264 *codec, const device_info &dev)
{
    if (strcasecmp(dev.type.c_str(), "audio") != 0)
        return;
    for (int i = 0; i < dev.nfmt && i < MG_MAX_FORMATS; ++i) {
        const media_fmt &fmt = dev.fmts[i];
        mg_item *item = find_mg_item_by_mg(fmt.name.c_str());
        if (!item || item->used)
            continue;
        item->fmt_name = fmt.name;
        if (add_media(codec, item->payload_type, item->sdp_name) == 0)
            item->used = 1;
    }
}

} // namespace

int codec_list_init(vorda::sip::osip_rfc3264 *codec, const device_info *devs, int ndev)
{
    if (!codec)
        return -1;
    vorda::sip::osip_rfc3264_reset_media(codec);
    mg_map_reset();
    for (int i = 0; devs && i < ndev; ++i)
        add_device_media(codec, devs[i]);
    if (gi_outband_dtmf_type == 1)
        add_media(codec, gi_dtmf_pt, "telephone-event/8000");
    vorda::sip::__osip_rfc3264_print_codecs(codec);
    mg_map_print();
    return 0;
}

int line_media_init(line *l)
{
    if (!l)
        return -1;
    const media_gateway_info *info = l->mg_info;
    codec_list_init(l->codec, info ? info->devs : nullptr,
                    info ? std::min<int>(info->ndev, MG_MAX_DEVICES) : 0);
    return 0;
}
