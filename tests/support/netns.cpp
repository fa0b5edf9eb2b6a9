// Private network namespaces for tests that need a fixed port.
#include "tests/support/netns.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Moves the caller into a new network namespace and brings up its loopback, which starts down
// there. unshare moves the calling thread and nothing here moves it back: sockets opened earlier
// stay in the old namespace, and a failure after unshare leaves the caller in the new one.
bool enter_own_netns(std::string *why)
{
    if (::geteuid() != 0) {
        *why = "not running as root";
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first so that setting two keeps the others.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok)
        *why = std::string("loopback up: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}
