// The device sockets and their sessions.
#include "platform/devices/dev_server.h"

#include "platform/devices/device_proto.h"
#include "platform/root/phone_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A DTMF tone as the DSP plays it: each of its end reports this long apart.
constexpr long long DTMF_REPORT_MS = 80;
// The length is given because the report contains zero bytes; without it the string would end
// after the first byte.
const std::string E6_REPORT("\xe6\0\0\0", 4);

const char *mode_name(int flags)
{
    // O_RDONLY is 0 and cannot be tested as a bit, so the access bits are masked out and compared
    // whole.
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return "ro";
    case O_WRONLY:
        return "wo";
    default:
        return "rw";
    }
}

} // namespace

// Closes descriptors only; the socket paths stay until unlink_all is called.
dev_server::~dev_server()
{
    for (conn &c : conns_)
        ::close(c.fd);
    for (int fd : listeners_)
        if (fd >= 0)
            ::close(fd);
}

// Stops at the first device that fails. Listeners already made stay in listeners_ and are closed
// by the destructor.
int dev_server::listen_all(std::string *why)
{
    for (int dev = 0; dev < DEV_COUNT; ++dev) {
        const std::string path = phone_path(dev_path(dev));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // Equal size is too long as well, because the terminating zero must fit.
        if (path.size() >= sizeof sa.sun_path || phone_make_parent_dirs(path) != 0) {
            *why = path + ": " +
                   (path.size() >= sizeof sa.sun_path ? "too long" : std::strerror(errno));
            return -1;
        }
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        // What the phone's scripts made in its place (a file, a FIFO) goes.
        struct stat st {};
        // lstat looks at a symbolic link itself, so the link is removed and not its target. A
        // directory is left in place, and bind then fails on it.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink(path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // bind creates the socket file with mode 0777 less the umask, which gives 0600 from the
        // start. The umask belongs to the whole process, so it is put back right after.
        mode_t old = ::umask(0177);
        int rc = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::umask(old);
        if (rc != 0 || ::listen(fd, 16) != 0) {
            *why = path + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        listeners_[dev] = fd;
        paths_[dev] = path;
    }
    return 0;
}

void dev_server::unlink_all()
{
    for (const std::string &p : paths_)
        if (!p.empty())
            ::unlink(p.c_str());
}

void dev_server::add_fds(std::vector<pollfd> &fds) const
{
    // Listeners go first, so on_poll accepts before it ends sessions. Otherwise a number closed in
    // a pass could be given to a new connection while the old entry for it is still to come.
    for (int fd : listeners_)
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
    for (const conn &c : conns_)
        fds.push_back({c.fd, POLLIN, 0});
}

// The vector may hold other descriptors too; an entry matching no listener or connection is passed
// over.
void dev_server::on_poll(const std::vector<pollfd> &fds)
{
    for (const pollfd &p : fds) {
        if (p.revents == 0)
            continue;
        auto l = std::find(listeners_.begin(), listeners_.end(), p.fd);
        if (l != listeners_.end()) {
            // Takes one connection per pass; others stay queued and make the next poll return at
            // once. A failed accept is simply dropped.
            int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                conn c;
                c.fd = fd;
                // The listener's index is its device number.
                c.dev = static_cast<int>(l - listeners_.begin());
                conns_.push_back(c);
            }
            continue;
        }
        // Sessions end here, and conns_ may grow no more in this pass.
        for (std::size_t i = 0; i < conns_.size(); ++i)
            if (conns_[i].fd == p.fd) {
                on_record(conns_[i]);
                break;
            }
    }
    // Ended connections are only marked with fd -1 during the pass, since erasing one would move
    // the others under the references in use.
    std::erase_if(conns_, [](const conn &c) { return c.fd < 0; });
}

// A connection starts UNKNOWN and becomes REQUEST by an open or DATA by an attach, and keeps that
// role. A record outside this order is logged and changes nothing.
void dev_server::on_record(conn &c)
{
    char buf[DEVICE_MAX_RECORD];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // On a SEQPACKET socket one call takes one whole record; a longer one is cut and MSG_TRUNC
    // set.
    ssize_t n = ::recvmsg(c.fd, &msg, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        end_session(c, n == 0 ? "closed" : std::strerror(errno));
        return;
    }
    device_request head{};
    const auto size = static_cast<std::size_t>(n);
    if (size >= sizeof head)
        std::memcpy(&head, buf, sizeof head);
    if ((msg.msg_flags & MSG_TRUNC) != 0 || size < sizeof head ||
        head.length != size - sizeof head) {
        log_.add(std::string(dev_name(c.dev)) + " bad record of " + std::to_string(size) +
                 ((msg.msg_flags & MSG_TRUNC) != 0 ? "+" : "") + " bytes");
        // A data connection gets no error answer, as the client would take it for device data.
        if (c.kind != DATA)
            answer(c, -1, EINVAL, "");
        return;
    }
    dev_call call{head.kind, head.request, std::string(buf + sizeof head, head.length)};
    const std::string dev = dev_name(c.dev);
    if (c.kind == UNKNOWN && head.kind == DEVICE_OPEN) {
        std::string text = dev + " open " + mode_name(static_cast<int>(head.request));
        // Opens do not pass through dev_handle, so their injected failures are counted here. The
        // connection stays UNKNOWN and may try again.
        for (dev_failure &f : world.failures)
            if (f.dev == c.dev && f.req == "open" && f.n > 0) {
                --f.n;
                log_.add(text + " -> -1 " + dev_errno_name(f.err));
                answer(c, -1, f.err, "");
                return;
            }
        c.kind = REQUEST;
        // Numbers start at 1, as 0 means "no session". The client gets the number as the open's
        // result and names it when attaching.
        c.session = next_session_++;
        c.flags = static_cast<int>(head.request);
        log_.add(text + " session " + std::to_string(c.session));
        answer(c, c.session, 0, "");
    } else if (c.kind == UNKNOWN && head.kind == DEVICE_ATTACH) {
        // The session must have a request connection on this same device and no data connection
        // yet.
        bool found = false;
        for (const conn &o : conns_)
            found = found || (o.kind == REQUEST && o.dev == c.dev &&
                              o.session == static_cast<int>(head.request));
        for (const conn &o : conns_)
            found = found && !(o.kind == DATA && o.session == static_cast<int>(head.request));
        if (!found) {
            log_.add(dev + " attach to no session " + std::to_string(head.request));
            answer(c, -1, EINVAL, "");
            return;
        }
        c.kind = DATA;
        c.session = static_cast<int>(head.request);
        answer(c, 0, 0, "");
    } else if (c.kind == REQUEST && head.kind != DEVICE_OPEN && head.kind != DEVICE_ATTACH) {
        dev_reply r;
        // Refused before dev_handle, so it uses up no injected write failure.
        if (head.kind == DEVICE_WRITE && (c.flags & O_ACCMODE) == O_RDONLY) {
            r = dev_reply{-1, EBADF, "write read-only -> -1 EBADF"};
            call.bytes.clear();
        } else {
            r = dev_handle(world, c.dev, call);
        }
        log_.add(dev + " " + r.text);
        answer(c, r.result, r.error, call.bytes);
        // Each report falls due 80 ms after the last one queued, or after now. An in-band key at
        // 1000 gives 1080 and 1160, and another at 1010 gives 1240 and 1320. The count runs down
        // even with auto_reports off, so old tones do not report later.
        for (; world.dtmf_reports_due > 0; --world.dtmf_reports_due) {
            long long base = reports_at_.empty() ? standin_now_ms() : reports_at_.back();
            if (auto_reports)
                reports_at_.push_back(base + DTMF_REPORT_MS);
        }
    } else {
        log_.add(dev + " record of kind " + std::to_string(head.kind) + " out of place");
        if (c.kind != DATA)
            answer(c, -1, EINVAL, "");
    }
}

// Header and bytes go out in one send, because each send is one record to the reader.
void dev_server::answer(conn &c, int result, int error, const std::string &bytes)
{
    device_answer head{result, error, static_cast<std::uint32_t>(bytes.size())};
    std::string out(reinterpret_cast<const char *>(&head), sizeof head);
    out += bytes;
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE, and MSG_DONTWAIT
    // keeps a slow one from blocking the server. Either way the session ends.
    if (::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        end_session(c, std::strerror(errno));
}

// Closes the request and data connections of the session together but leaves them in conns_ with
// fd -1, because callers may be looping over it. on_poll, tick and drop erase them later.
void dev_server::end_session(conn &c, const char *why)
{
    const int session = c.session;
    const int dev = c.dev;
    // Not opened yet, so only this one is closed. Matching on session 0 below would take the
    // device's other unopened connections with it.
    if (session == 0) {
        ::close(c.fd);
        c.fd = -1;
        return;
    }
    for (conn &o : conns_)
        if (o.fd >= 0 && o.dev == dev && o.session == session) {
            ::close(o.fd);
            o.fd = -1;
        }
    log_.add(std::string(dev_name(dev)) + " close session " + std::to_string(session) + ": " + why);
}

int dev_server::tick()
{
    long long now = standin_now_ms();
    // Due times are queued in rising order, so looking at the front is enough.
    while (!reports_at_.empty() && reports_at_.front() <= now) {
        reports_at_.erase(reports_at_.begin());
        // A report with no data connection to take it is not kept for later.
        int n = send_data(DEV_DSP, E6_REPORT);
        log_.add("dsp report e6 auto to " + std::to_string(n));
    }
    std::erase_if(conns_, [](const conn &c) { return c.fd < 0; });
    // Usable as a poll timeout: what is left lies after now, so it is above 0, and -1 waits
    // without limit.
    return reports_at_.empty() ? -1 : static_cast<int>(reports_at_.front() - now);
}

int dev_server::send_data(int dev, const std::string &bytes)
{
    int n = 0;
    for (conn &c : conns_)
        if (c.fd >= 0 && c.dev == dev && c.kind == DATA) {
            // A reader whose buffer is full loses its session instead of missing a record
            // unnoticed.
            if (::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                static_cast<ssize_t>(bytes.size()))
                ++n;
            else
                end_session(c, errno == EAGAIN ? "reader full" : std::strerror(errno));
        }
    return n;
}

int dev_server::drop(int dev)
{
    int n = 0;
    for (conn &c : conns_)
        if (c.fd >= 0 && c.dev == dev) {
            // Adds 1 for a request connection and 0 otherwise, so a session's two connections do
            // not count as two.
            n += c.kind == REQUEST;
            if (c.session != 0)
                end_session(c, "dropped");
            else {
                ::close(c.fd);
                c.fd = -1;
            }
        }
    std::erase_if(conns_, [](const conn &c) { return c.fd < 0; });
    return n;
}

std::array<int, DEV_COUNT> dev_server::clients() const
{
    std::array<int, DEV_COUNT> n{};
    for (const conn &c : conns_)
        if (c.fd >= 0 && c.kind == REQUEST)
            ++n[c.dev];
    return n;
}
