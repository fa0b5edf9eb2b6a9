// IPv4 socket-address utilities.
#include "palto/runtime/sock_addr.h"

#include "palto/runtime/dlog.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

namespace {

// Converts IPv4 addresses between text and sockaddr_in, and reads, compares and copies them behind
// a generic sockaddr pointer. sock_aton builds an address from text and sock_ntop_host formats one
// back; the copies and the multicast test first go through is_valid_addr, which takes a length of
// 0 as not given. Octets are read as bytes in network order and need no swap, while ports pass
// through ntohs and htons. sock_ntop_host keeps its text in a static buffer that its next
// successful call overwrites.
const sockaddr_in *in4(const sockaddr *a)
{
    return reinterpret_cast<const sockaddr_in *>(a);
}

bool ipv4_of_length(const sockaddr *a, socklen_t length)
{
    // Unlike is_valid_addr, this refuses a length that is too short without logging it.
    return a != nullptr && a->sa_family == AF_INET && (length == 0 || length >= SOCK_IPV4_LEN);
}

// A decimal number of at most `max` at *p; advances p. false without digits or above max.
bool read_decimal(const char *&p, unsigned long max, unsigned long *out)
{
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    unsigned long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        // Checked after each digit, so v stays close to max and a long run of digits cannot
        // overflow: with max 255, "256" stops at 25 * 10 + 6.
        if (v > max)
            return false;
        ++p;
    }
    *out = v;
    return true;
}

} // namespace

socklen_t socklen(const struct sockaddr *address)
{
    if (address->sa_family == AF_UNIX)
        return sizeof(sockaddr_un);
    return SOCK_IPV4_LEN;
}

bool is_valid_addr(const struct sockaddr *address, socklen_t length)
{
    if (address == nullptr || address->sa_family != AF_INET)
        return false;
    if (length != 0 && length < SOCK_IPV4_LEN) {
        LOGFAIL();
        return false;
    }
    return true;
}

int getsockport(const struct sockaddr *address)
{
    if (address->sa_family != AF_INET)
        return -1;
    return ntohs(in4(address)->sin_port);
}

int setsockport(struct sockaddr *address, int port)
{
    if (address->sa_family != AF_INET)
        return -1;
    reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(static_cast<uint16_t>(port));
    return port;
}

int sockcmp(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return -1;
    // The port and the sin_zero padding are compared too, so equal IPv4 addresses match only if
    // their padding does; sock_aton leaves it zero.
    return std::memcmp(a, b, socklen(a));
}

int sockcpy(struct sockaddr *destination, const struct sockaddr *source)
{
    if (!is_valid_addr(source, 0))
        return -1;
    socklen_t n = socklen(source);
    std::memcpy(destination, source, n);
    return static_cast<int>(n);
}

int sockncpy(struct sockaddr *destination, socklen_t room, const struct sockaddr *source,
             socklen_t source_length)
{
    if (!is_valid_addr(source, source_length) || room < source_length)
        return -1;
    // A source_length of 0 passes the test above for any room, so room is measured again against
    // the real record size.
    socklen_t n = socklen(source);
    if (room < n)
        return -1;
    std::memcpy(destination, source, n);
    return static_cast<int>(n);
}

const char *sock_ntop_host(const struct sockaddr *address, socklen_t length)
{
    static char text[SOCK_NTOP_MAX];
    if (!ipv4_of_length(address, length))
        return nullptr;
    const sockaddr_in *sa = in4(address);
    const auto *o = reinterpret_cast<const unsigned char *>(&sa->sin_addr);
    int port = ntohs(sa->sin_port);
    if (port != 0)
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", o[0], o[1], o[2], o[3], port);
    else
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return text;
}

int sock_aton(const char *text, struct sockaddr *address, socklen_t length)
{
    if (text == nullptr || address == nullptr || length < SOCK_IPV4_LEN)
        return -1;
    const char *p = text;
    // One leading space is skipped; a second one fails in read_decimal.
    if (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    unsigned char octets[4];
    for (int i = 0; i < 4; ++i) {
        unsigned long v;
        if (!read_decimal(p, 255, &v))
            return -1;
        octets[i] = static_cast<unsigned char>(v);
        if (i < 3 && *p++ != '.')
            return -1;
    }
    unsigned long port = 0;
    if (*p == ':') {
        ++p;
        if (!read_decimal(p, 65535, &port))
            return -1;
    }
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa.sin_addr, octets, 4);
    // The caller's address is written only after all parsing has passed, so a failed call leaves
    // it as it was.
    std::memcpy(address, &sa, sizeof sa);
    return 0;
}

int is_multicast_addr(const struct sockaddr *address, socklen_t length)
{
    if (!is_valid_addr(address, length))
        return -1;
    auto first = reinterpret_cast<const unsigned char *>(&in4(address)->sin_addr)[0];
    return first >= 224 && first <= 239 ? 1 : 0;
}

bool is_lan_addr(const struct sockaddr *address)
{
    if (address == nullptr || address->sa_family != AF_INET)
        return false;
    const auto *o = reinterpret_cast<const unsigned char *>(&in4(address)->sin_addr);
    return o[0] == 127 || o[0] == 10 || (o[0] == 192 && o[1] == 168);
}
