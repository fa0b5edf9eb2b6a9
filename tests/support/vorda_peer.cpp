// The SIP daemon's end of palto's UI channel.
#include "tests/support/vorda_peer.h"

#include "platform/root/phone_path.h"

#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A longer datagram loses its tail: recv() on a datagram socket discards what does not fit.
enum : std::size_t { COMMAND_DATAGRAM_MAX = 8192 };

bool to_sockaddr(const std::string &path, sockaddr_un *un)
{
    *un = {};
    un->sun_family = AF_UNIX;
    // The path needs its NUL inside sun_path as well: with Linux's 108 bytes, 107 characters are
    // the longest that fit.
    if (path.size() >= sizeof un->sun_path)
        return false;
    std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

vorda_peer::vorda_peer(int index)
    : path_(phone_path("/tmp/.palto_cli" + std::to_string(index))),
      palto_(phone_path("/tmp/.palto" + std::to_string(index)))
{
    sockaddr_un un;
    // Failures here are silent: fd_ stays -1, ok() is false, and later sends and reads fail at
    // once.
    if (!to_sockaddr(path_, &un))
        return;
    // The directory has to exist before bind(), and an old socket file has to be gone, or bind()
    // fails with EADDRINUSE.
    phone_make_parent_dirs(path_);
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

vorda_peer::~vorda_peer()
{
    if (fd_ >= 0)
        ::close(fd_);
    ::unlink(path_.c_str());
}

bool vorda_peer::report(const std::string &text)
{
    return report_to(palto_, text);
}

bool vorda_peer::report_to(const std::string &socket_path, const std::string &text)
{
    // Adding the character '\0' makes the string one byte longer, so size() counts the NUL and it
    // is sent.
    return send_raw_to(socket_path, text + '\0');
}

bool vorda_peer::send_raw(const std::string &bytes)
{
    return send_raw_to(palto_, bytes);
}

bool vorda_peer::send_raw_to(const std::string &socket_path, const std::string &bytes)
{
    sockaddr_un un;
    if (fd_ < 0 || !to_sockaddr(socket_path, &un))
        return false;
    return ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&un),
                    sizeof un) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> vorda_peer::read(int timeout_ms)
{
    pollfd pfd{fd_, POLLIN, 0};
    // A time-out (0) and a poll error (-1) both count as nothing read.
    if (fd_ < 0 || ::poll(&pfd, 1, timeout_ms) != 1)
        return std::nullopt;
    char buf[COMMAND_DATAGRAM_MAX];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0)
        return std::nullopt;
    // An empty datagram gives an empty string, which is not the same as none.
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> vorda_peer::read_command(int timeout_ms)
{
    auto d = read(timeout_ms);
    if (d && !d->empty() && d->back() == '\n')
        d->pop_back();
    return d;
}

bool vorda_peer::wait_for(const std::string &command, int timeout_ms,
                          std::vector<std::string> *skipped)
{
    // The time-out starts anew with each command read, so a stream of other commands can keep this
    // waiting well beyond `timeout_ms` in total.
    for (;;) {
        auto c = read_command(timeout_ms);
        if (!c)
            return false;
        if (*c == command)
            return true;
        if (skipped)
            skipped->push_back(*c);
    }
}

std::vector<std::string> vorda_peer::drain(int timeout_ms)
{
    std::vector<std::string> out;
    // The loop tests whether there is a command, not its text, so an empty one is collected too
    // and only silence ends it.
    while (auto c = read_command(timeout_ms))
        out.push_back(*c);
    return out;
}
