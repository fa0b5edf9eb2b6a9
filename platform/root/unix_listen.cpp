/*
 * Makes a listening unix socket appear at its path in one step, by preparing it under a temporary
 * name.
 */
#include "platform/root/unix_listen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int phone_unix_listen(int fd, const std::string &path, int backlog)
{
    // Bound under a name of its own, then moved into place: a rename is atomic.
    const std::string staging = path + ".listening";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The suffix counts towards the limit too, and `>=` keeps room for the closing null.
    if (staging.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(sa.sun_path, staging.c_str(), staging.size() + 1);
    ::unlink(staging.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return -1;
    if (::listen(fd, backlog) != 0 || std::rename(staging.c_str(), path.c_str()) != 0) {
        // unlink may overwrite errno, which the caller needs.
        int e = errno;
        ::unlink(staging.c_str());
        errno = e;
        return -1;
    }
    return 0;
}
