// The device layer: the phone's devices directly, or the stand-in's sockets.
#include "palto/ui/device.h"

#include "palto/runtime/dlog.h"
#include "platform/devices/device_proto.h"
#include "platform/root/phone_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum {
    DEVICE_SLOTS = 16,
    DEVICE_ANSWER_WAIT_MS = 2000, // a stand-in that stops answering must not hold the loop
};

// One open device: `fd` is what the caller holds and polls; `req` the
// request connection of a stand-in's device, -1 on the phone.
struct device_slot {
    int fd = -1;
    int req = -1;
};

device_slot slots[DEVICE_SLOTS];

device_slot *find_slot(int fd)
{
    if (fd < 0)
        return nullptr;
    for (device_slot &s : slots)
        if (s.fd == fd)
            return &s;
    return nullptr;
}

// The open device behind `fd`; none, with the refusal logged, for a
// descriptor that is not one (never opened, or closed after its end).
device_slot *open_device(int fd, const char *what, unsigned long request = 0)
{
    device_slot *s = find_slot(fd);
    if (!s) {
        DLOG("device %d is not open: %s %#lx refused", fd, what, request);
        errno = EBADF;
    }
    return s;
}

void set_wait(int sock)
{
    timeval tv{DEVICE_ANSWER_WAIT_MS / 1000, (DEVICE_ANSWER_WAIT_MS % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends one record and reads its answer; the answer's bytes go back into
// `back` (at most `back_len`). The device's result, or -1 with errno set.
int exchange(int sock, std::uint32_t kind, std::uint32_t request, const void *bytes,
             std::size_t len, void *back, std::size_t back_len)
{
    if (len > DEVICE_MAX_BYTES) {
        errno = EINVAL;
        return -1;
    }
    unsigned char out[DEVICE_MAX_RECORD];
    device_request head{kind, request, static_cast<std::uint32_t>(len)};
    std::memcpy(out, &head, sizeof head);
    if (len)
        std::memcpy(out + sizeof head, bytes, len);
    ssize_t n;
    do
        n = send(sock, out, sizeof head + len, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    unsigned char in[sizeof(device_answer) + DEVICE_MAX_BYTES];
    do
        n = recv(sock, in, sizeof in, 0);
    while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof(device_answer))) {
        // The stand-in went away (0) or sent no answer we know.
        if (n >= 0)
            errno = EPIPE;
        return -1;
    }
    device_answer answer;
    std::memcpy(&answer, in, sizeof answer);
    std::size_t got = static_cast<std::size_t>(n) - sizeof answer;
    if (answer.length < got)
        got = answer.length;
    if (back && got)
        std::memcpy(back, in + sizeof answer, got < back_len ? got : back_len);
    if (answer.result < 0) {
        errno = answer.error ? answer.error : EIO;
        return -1;
    }
    return answer.result;
}

int connect_device(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    set_wait(sock);
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int saved = errno;
        close(sock);
        errno = saved;
        return -1;
    }
    return sock;
}

// The stand-in's two connections: the request one opens a session, the
// data one attaches to it. The data connection, with *req set; or -1.
int open_standin(const std::string &path, int flags, int *req)
{
    int r = connect_device(path);
    if (r < 0)
        return -1;
    int session = exchange(r, DEVICE_OPEN, static_cast<std::uint32_t>(flags & O_ACCMODE), nullptr,
                           0, nullptr, 0);
    int data = session > 0 ? connect_device(path) : -1;
    if (data >= 0 && exchange(data, DEVICE_ATTACH, static_cast<std::uint32_t>(session), nullptr, 0,
                              nullptr, 0) < 0) {
        int saved = errno;
        close(data);
        errno = saved;
        data = -1;
    }
    if (data < 0) {
        int saved = session == 0 ? EPROTO : errno;
        close(r);
        errno = saved;
        return -1;
    }
    // Reads come by poll; only the answers on the request connection wait.
    timeval none{};
    setsockopt(data, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if ((flags & O_NONBLOCK) && fcntl(data, F_SETFL, fcntl(data, F_GETFL) | O_NONBLOCK) != 0) {
        int saved = errno;
        close(data);
        close(r);
        errno = saved;
        return -1;
    }
    *req = r;
    return data;
}

} // namespace

int device_open(const char *path, int flags)
{
    device_slot *slot = nullptr;
    for (device_slot &s : slots)
        if (s.fd < 0) {
            slot = &s;
            break;
        }
    if (!slot) {
        errno = EMFILE;
        return -1;
    }
    std::string p = phone_path(path);
    struct stat st {};
    int req = -1;
    int fd;
    if (stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        fd = open_standin(p, flags, &req);
    else
        fd = open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return -1;
    slot->fd = fd;
    slot->req = req;
    return fd;
}

int device_ioctl(int fd, unsigned long request, void *arg, size_t arg_len)
{
    device_slot *s = open_device(fd, "request", request);
    if (!s)
        return -1;
    if (s->req < 0)
        return ioctl(fd, request, arg);
    return exchange(s->req, DEVICE_IOCTL, static_cast<std::uint32_t>(request), arg, arg_len, arg,
                    arg_len);
}

int device_ioctl_value(int fd, unsigned long request, int value)
{
    device_slot *s = open_device(fd, "request", request);
    if (!s)
        return -1;
    if (s->req < 0)
        return ioctl(fd, request, static_cast<unsigned long>(value));
    std::int32_t v = value;
    return exchange(s->req, DEVICE_IOCTL_VALUE, static_cast<std::uint32_t>(request), &v, sizeof v,
                    nullptr, 0);
}

ssize_t device_read(int fd, void *buf, size_t len)
{
    device_slot *s = open_device(fd, "read");
    if (!s)
        return -1;
    if (s->req < 0)
        return read(fd, buf, len);
    // One record, one read; a longer record is cut to the buffer.
    return recv(fd, buf, len, 0);
}

ssize_t device_write(int fd, const void *buf, size_t len)
{
    device_slot *s = open_device(fd, "write");
    if (!s)
        return -1;
    if (s->req < 0)
        return write(fd, buf, len);
    return exchange(s->req, DEVICE_WRITE, 0, buf, len, nullptr, 0);
}

int device_close(int fd)
{
    device_slot *s = find_slot(fd);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    if (s->req >= 0)
        close(s->req);
    close(s->fd);
    s->fd = s->req = -1;
    return 0;
}

void device_drop(int *fd, void *object, sock_callback_fn callback)
{
    if (*fd < 0)
        return;
    unregister_sock(*fd, object, callback);
    device_close(*fd);
    *fd = -1;
}
