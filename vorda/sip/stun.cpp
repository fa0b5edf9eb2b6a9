// Classic STUN codec and helpers; every diagnostic is a line on standard output.
#include "vorda/sip/stun.h"

#include "vorda/runtime/byte_order.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Value length of an address attribute, without its 4-byte type and length: 1 pad byte, 1 family
// byte, 2 of port and 4 of IPv4 address.
constexpr int STUN_ADDRESS_SIZE = 8;
// Fixed bytes ahead of the reason text in an error value: 2 of padding, then 1 for the class and 1
// for the number.
constexpr int STUN_ERROR_HEAD = 4;
constexpr int STUN_UNKNOWN_MAX_LENGTH = 19;
constexpr int HOST_NAME_COPY = 512;
constexpr int INTERFACE_SLOTS = 100;
// Ports below this one are refused by stunParseHostName, the default it is given included.
constexpr uint16_t LOWEST_SERVER_PORT = 1024;

// Bounded big-endian output: a write that does not fit marks the writer failed.
struct writer {
    // Borrowed buffer of the caller; it must outlive the writer.
    uint8_t *p;
    unsigned int size;
    // Next offset to write, so also the count of bytes written. It never passes size, which keeps
    // the subtraction in room from wrapping.
    unsigned int at = 0;
    // Sticky: nothing clears it, so an encoder can issue its writes without checking each one and
    // test this once at the end.
    bool failed = false;

    bool room(unsigned int n)
    {
        // Comparing against the space left, not adding n to at, avoids overflow for a large n.
        // With size 28 and at 24, 4 bytes fit and 5 do not. Once failed, even a write that would
        // fit is refused, so no field lands after a gap.
        if (failed || n > size - at)
            failed = true;
        return !failed;
    }
    void u8(uint8_t v)
    {
        if (room(1))
            p[at++] = v;
    }
    void u16(uint16_t v)
    {
        if (room(2)) {
            put_be16(p + at, v);
            at += 2;
        }
    }
    void u32(uint32_t v)
    {
        if (room(4)) {
            put_be32(p + at, v);
            at += 4;
        }
    }
    void bytes(const void *data, unsigned int n)
    {
        if (room(n)) {
            std::memcpy(p + at, data, n);
            at += n;
        }
    }
};

// Ties an attribute type to its printed name and, through member pointers, to the flag and value
// in StunMsg, so that one encoder and one parser serve the address attributes.
struct address_attribute {
    uint16_t type;
    const char *name;
    int StunMsg::*has;
    StunAtrAddress4 StunMsg::*value;
};

// A type added here is parsed without further code, but is encoded only if stunEncodeMessage also
// calls encodeAtrAddress4 for it, since that function fixes the order of output.
constexpr address_attribute ADDRESS_ATTRIBUTES[] = {
    {STUN_ATTR_MAPPED_ADDRESS, "MappedAddress", &StunMsg::hasMappedAddress,
     &StunMsg::mappedAddress},
    {STUN_ATTR_RESPONSE_ADDRESS, "ResponseAddress", &StunMsg::hasResponseAddress,
     &StunMsg::responseAddress},
    {STUN_ATTR_SOURCE_ADDRESS, "SourceAddress", &StunMsg::hasSourceAddress,
     &StunMsg::sourceAddress},
    {STUN_ATTR_CHANGED_ADDRESS, "ChangedAddress", &StunMsg::hasChangedAddress,
     &StunMsg::changedAddress},
    {STUN_ATTR_REFLECTED_FROM, "ReflectedFrom", &StunMsg::hasReflectedFrom,
     &StunMsg::reflectedFrom},
};

// The null result is how parse_attribute learns that a type is not an address and must go through
// its switch.
const address_attribute *find_address_attribute(uint16_t type)
{
    for (const auto &a : ADDRESS_ATTRIBUTES)
        if (a.type == type)
            return &a;
    return nullptr;
}

void encodeAtrAddress4(writer &w, const StunMsg &msg, uint16_t type, bool verbose)
{
    // The result is used unchecked, so type must be one of those in ADDRESS_ATTRIBUTES.
    const address_attribute *attr = find_address_attribute(type);
    // An absent attribute writes nothing, which lets stunEncodeMessage call this unconditionally.
    if (!(msg.*attr->has))
        return;
    const StunAtrAddress4 &a = msg.*attr->value;
    if (verbose) {
        std::printf("Encoding %s: ", attr->name);
        printStunAddress4(a.ipv4);
        std::printf("\n");
    }
    w.u16(type);
    w.u16(STUN_ADDRESS_SIZE);
    w.u8(a.pad);
    // The family is written as IPv4 whatever a.family holds, because the value has room for a
    // 4-byte address only. A caller filling in a StunMsg need not set that field.
    w.u8(STUN_FAMILY_IPV4);
    w.u16(a.ipv4.port);
    w.u32(a.ipv4.addr);
}

void encodeAtrString(writer &w, uint16_t type, const StunAtrString &s)
{
    // The string is written without padding, so its size must already be a multiple of 4 to keep
    // the next attribute aligned. The parser holds incoming strings to the same rule.
    assert(s.sizeValue % 4 == 0);
    assert(s.sizeValue <= STUN_MAX_STRING);
    w.u16(type);
    w.u16(s.sizeValue);
    w.bytes(s.value, s.sizeValue);
}

void encodeAtrError(writer &w, const StunAtrError &e)
{
    assert(e.sizeReason <= STUN_MAX_STRING);
    w.u16(STUN_ATTR_ERROR_CODE);
    // The length counts the 4 fixed bytes too: a 12-byte reason gives 16. No terminating NUL is
    // written or counted.
    w.u16(static_cast<uint16_t>(STUN_ERROR_HEAD + e.sizeReason));
    w.u16(e.pad);
    // The code is split into hundreds and remainder: 420 travels as class 4 and number 20.
    w.u8(e.errorClass);
    w.u8(e.number);
    w.bytes(e.reason, e.sizeReason);
}

void encodeAtrUnknown(writer &w, const StunAtrUnknown &u)
{
    // Clamped to the array, so a larger count in the record cannot make the loop below read beyond
    // attrType.
    int n = u.numAttributes < STUN_MAX_UNKNOWN_ATTRIBUTES ? u.numAttributes
                                                          : STUN_MAX_UNKNOWN_ATTRIBUTES;
    // An odd count repeats one type so that the value stays a multiple of 4.
    int written = n % 2 ? n + 1 : n;
    w.u16(STUN_ATTR_UNKNOWN_ATTRIBUTES);
    w.u16(static_cast<uint16_t>(2 * written));
    // With 3 types, written is 4 and the length 8: indexes 0, 1, 2 and then 2 again. With none,
    // only the 4-byte attribute header goes out.
    for (int i = 0; i < written; ++i)
        w.u16(u.attrType[i < n ? i : n - 1]);
}

bool stunParseAtrAddress(const uint8_t *body, unsigned int hdrLen, StunAtrAddress4 &result)
{
    // Must come first: the reads below reach body[7] and rely on this exact length.
    if (hdrLen != STUN_ADDRESS_SIZE) {
        std::printf("hdrlen wrong for Address\n");
        return false;
    }
    result.pad = body[0];
    result.family = body[1];
    if (result.family == STUN_FAMILY_IPV6) {
        std::printf("ipv6 not supported\n");
        return false;
    }
    if (result.family != STUN_FAMILY_IPV4) {
        std::printf("bad address family: %x\n", result.family);
        return false;
    }
    // Port and address are converted to host order here; encodeAtrAddress4 turns them back with
    // the writer's big-endian calls.
    result.ipv4.port = get_be16(body + 2);
    result.ipv4.addr = get_be32(body + 4);
    return true;
}

bool stunParseAtrChangeRequest(const uint8_t *body, unsigned int hdrLen,
                               StunAtrChangeRequest &result)
{
    if (hdrLen != 4) {
        std::printf("hdr length = %u expecting %d\n", hdrLen, 4);
        std::printf("Incorrect size for ChangRequest\n");
        return false;
    }
    // The value is a set of flags: 0x06 asks for a change of both address and port, being
    // STUN_CHANGE_IP with STUN_CHANGE_PORT. Other bits are kept as received.
    result.value = get_be32(body);
    return true;
}

bool stunParseAtrString(const uint8_t *body, unsigned int hdrLen, StunAtrString &result)
{
    // A length equal to the buffer is refused too, as the NUL stored below needs one byte.
    // Together with the multiple-of-4 rule this makes 252 the longest string accepted.
    if (hdrLen >= STUN_MAX_STRING) {
        std::printf("String is too large\n");
        return false;
    }
    if (hdrLen % 4 != 0) {
        std::printf("Bad length string %u\n", hdrLen);
        return false;
    }
    result.sizeValue = static_cast<uint16_t>(hdrLen);
    std::memcpy(result.value, body, hdrLen);
    // The wire string carries no terminator; this one lets the verbose output print it with %s.
    result.value[hdrLen] = '\0';
    return true;
}

bool stunParseAtrIntegrity(const uint8_t *body, unsigned int hdrLen, StunAtrIntegrity &result)
{
    // The hash is only copied out; nothing here compares it with the message. A set
    // hasMessageIntegrity means the attribute was present, not that it was verified.
    if (hdrLen != STUN_HMAC_SIZE) {
        std::printf("MessageIntegrity must be 20 bytes\n");
        return false;
    }
    std::memcpy(result.hash, body, STUN_HMAC_SIZE);
    return true;
}

bool stunParseAtrError(const uint8_t *body, unsigned int hdrLen, StunAtrError &result)
{
    // The reason must fit its buffer with a NUL behind it.
    if (hdrLen > STUN_ERROR_HEAD + STUN_MAX_STRING - 1) {
        std::printf("head on Error too large\n");
        return false;
    }
    // This check must precede the subtraction below, which would wrap for a length under 4.
    // Accepted lengths run from 4, an empty reason, to 259, a reason of 255 bytes and its NUL.
    if (hdrLen < STUN_ERROR_HEAD) {
        std::printf("head on Error too small\n");
        return false;
    }
    result.pad = get_be16(body);
    result.errorClass = body[2];
    result.number = body[3];
    result.sizeReason = static_cast<uint16_t>(hdrLen - STUN_ERROR_HEAD);
    std::memcpy(result.reason, body + STUN_ERROR_HEAD, result.sizeReason);
    result.reason[result.sizeReason] = '\0';
    return true;
}

bool stunParseAtrUnknown(const uint8_t *body, unsigned int hdrLen, StunAtrUnknown &result)
{
    if (hdrLen > STUN_UNKNOWN_MAX_LENGTH) {
        std::printf("Too many unknown attributes: %u bytes\n", hdrLen);
        return false;
    }
    if (hdrLen % 4 != 0) {
        std::printf("Bad length for unknown attributes %u\n", hdrLen);
        return false;
    }
    result.numAttributes = static_cast<uint16_t>(hdrLen / 4);
    for (int i = 0; i < result.numAttributes; ++i)
        result.attrType[i] = get_be16(body + 2 * i);
    return true;
}

// One attribute's value into `msg`; false after a "problem parsing" line.
bool parse_attribute(uint16_t type, const uint8_t *body, unsigned int len, StunMsg &msg,
                     bool verbose)
{
    // Set on each path that reaches the final check; the default case returns before it, so the
    // failure line never prints a null name.
    const char *name = nullptr;
    bool ok = true;
    if (const address_attribute *attr = find_address_attribute(type)) {
        name = attr->name;
        // The flag is raised before the value is parsed and stays up if that fails, so a caller
        // must check the result of stunParseMessage before relying on any flag. A repeated
        // attribute overwrites the earlier value.
        msg.*attr->has = 1;
        StunAtrAddress4 &a = msg.*attr->value;
        ok = stunParseAtrAddress(body, len, a);
        if (ok && verbose) {
            std::printf("%s = ", name);
            printStunAddress4(a.ipv4);
            std::printf("\n");
        }
    } else {
        switch (type) {
        case STUN_ATTR_CHANGE_REQUEST:
            name = "ChangeRequest";
            msg.hasChangeRequest = 1;
            ok = stunParseAtrChangeRequest(body, len, msg.changeRequest);
            if (ok && verbose)
                std::printf("ChangeRequest = %x\n", msg.changeRequest.value);
            break;
        case STUN_ATTR_USERNAME:
            name = "Username";
            msg.hasUsername = 1;
            ok = stunParseAtrString(body, len, msg.username);
            if (ok && verbose)
                std::printf("Username = %s\n", msg.username.value);
            break;
        case STUN_ATTR_PASSWORD:
            name = "Password";
            msg.hasPassword = 1;
            ok = stunParseAtrString(body, len, msg.password);
            // Only the length is printed, to keep the password itself out of the output;
            // stunEncodeMessage does likewise.
            if (ok && verbose)
                std::printf("Password = (%u bytes)\n", len);
            break;
        case STUN_ATTR_MESSAGE_INTEGRITY:
            name = "MessageIntegrity";
            msg.hasMessageIntegrity = 1;
            ok = stunParseAtrIntegrity(body, len, msg.messageIntegrity);
            if (ok && verbose)
                std::printf("MessageIntegrity\n");
            break;
        case STUN_ATTR_ERROR_CODE:
            name = "ErrorCode";
            msg.hasErrorCode = 1;
            ok = stunParseAtrError(body, len, msg.errorCode);
            if (ok && verbose)
                std::printf("ErrorCode = %d %d %s\n", msg.errorCode.errorClass,
                            msg.errorCode.number, msg.errorCode.reason);
            break;
        case STUN_ATTR_UNKNOWN_ATTRIBUTES:
            name = "UnknownAttribute";
            msg.hasUnknownAttributes = 1;
            ok = stunParseAtrUnknown(body, len, msg.unknownAttributes);
            if (ok && verbose)
                std::printf("UnknownAttribute = %d types\n", msg.unknownAttributes.numAttributes);
            break;
        default:
            // Types below 0x8000 must be understood, so an unknown one fails the whole message.
            // From 0x8000 up the attribute is ignored, and returning true lets stunParseMessage
            // step over its value.
            if (type < STUN_ATTR_OPTIONAL) {
                std::printf("Unknown attribute: %x\n", type);
                return false;
            }
            if (verbose)
                std::printf("Unknown attribute: %x\n", type);
            return true;
        }
    }
    if (!ok)
        std::printf("problem parsing %s\n", name);
    return ok;
}

// Fills n bytes, first from getrandom and then, for whatever is still missing, from the device.
// Both loops advance the same p and n, so a partial first result is kept and continued. False
// means some bytes were left unwritten.
bool fill_random(void *out, std::size_t n)
{
    auto *p = static_cast<uint8_t *>(out);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        // A signal may interrupt the call before any byte arrives; that is a retry, not a failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    if (n == 0)
        return true;
    // Kernels without getrandom still have the device.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means end of file; stopping on it as well as on errors keeps the loop from spinning
        // without progress.
        if (got <= 0)
            break;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    ::close(fd);
    return n == 0;
}

} // namespace

uint32_t stunRand(void)
{
    uint32_t r = 0;
    if (!fill_random(&r, sizeof r))
        std::printf("stunRand: no random source\n");
    return r;
}

uint64_t stunGetSystemTimeSecs(void)
{
    // Follows the system clock, so it can jump when the clock is set; it is not suited to
    // measuring intervals.
    return static_cast<uint64_t>(std::time(nullptr));
}

void printStunAddress4(const StunAddress4 &addr)
{
    std::printf("%d.%d.%d.%d:%d", (addr.addr >> 24) & 0xFF, (addr.addr >> 16) & 0xFF,
                (addr.addr >> 8) & 0xFF, addr.addr & 0xFF, addr.port);
}

void stunBuildReqSimple(StunMsg *msg, const StunAtrString &username, bool changePort, bool changeIp,
                        unsigned int id)
{
    assert(msg != nullptr);
    // Clears every has flag, so that attributes not set below are left out by the encoder. It has
    // to come before any field is filled in.
    std::memset(msg, 0, sizeof *msg);
    msg->msgHdr.msgType = STUN_BIND_REQUEST;
    // Each 32-bit draw supplies 4 bytes, so the 16-byte ID takes 4 draws. The byte order within a
    // draw does not matter, as the ID is opaque and is copied unchanged by encoder and parser.
    for (int i = 0; i < STUN_TRANSACTION_ID_SIZE; i += 4) {
        uint32_t r = stunRand();
        msg->msgHdr.id[i + 0] = static_cast<uint8_t>(r);
        msg->msgHdr.id[i + 1] = static_cast<uint8_t>(r >> 8);
        msg->msgHdr.id[i + 2] = static_cast<uint8_t>(r >> 16);
        msg->msgHdr.id[i + 3] = static_cast<uint8_t>(r >> 24);
    }
    // Lets a caller tell its own requests apart by the first ID byte. Only the low 8 bits count:
    // 0x0102 is stored as 0x02. The other 15 bytes stay random.
    if (id != 0)
        msg->msgHdr.id[0] = static_cast<uint8_t>(id);
    msg->hasChangeRequest = 1;
    // With both flags false the value is 0, yet the attribute is still sent.
    msg->changeRequest.value =
        (changeIp ? STUN_CHANGE_IP : 0) | (changePort ? STUN_CHANGE_PORT : 0);
    if (username.sizeValue > 0) {
        msg->hasUsername = 1;
        msg->username = username;
    }
}

unsigned int stunEncodeMessage(const StunMsg &msg, char *buf, unsigned int bufLen,
                               const StunAtrString &password, bool verbose)
{
    // Guarantees that the header fits, so the length patched in at the end is always inside the
    // buffer.
    assert(bufLen >= static_cast<unsigned int>(STUN_HEADER_SIZE));
    writer w{reinterpret_cast<uint8_t *>(buf), bufLen};
    w.u16(msg.msgHdr.msgType);
    // Placeholder for the length, known only after the attributes are written.
    w.u16(0);
    w.bytes(msg.msgHdr.id, STUN_TRANSACTION_ID_SIZE);
    if (verbose)
        std::printf("Encoding stun message: \n");
    // Attributes go out in ascending order of type. Each encoder call writes its own type and
    // length header, and the shared writer carries the position from one to the next.
    encodeAtrAddress4(w, msg, STUN_ATTR_MAPPED_ADDRESS, verbose);
    encodeAtrAddress4(w, msg, STUN_ATTR_RESPONSE_ADDRESS, verbose);
    if (msg.hasChangeRequest) {
        if (verbose)
            std::printf("Encoding ChangeRequest: %x\n", msg.changeRequest.value);
        w.u16(STUN_ATTR_CHANGE_REQUEST);
        w.u16(4);
        w.u32(msg.changeRequest.value);
    }
    encodeAtrAddress4(w, msg, STUN_ATTR_SOURCE_ADDRESS, verbose);
    encodeAtrAddress4(w, msg, STUN_ATTR_CHANGED_ADDRESS, verbose);
    if (msg.hasUsername) {
        if (verbose)
            std::printf("Encoding Username: %.*s\n", msg.username.sizeValue, msg.username.value);
        encodeAtrString(w, STUN_ATTR_USERNAME, msg.username);
    }
    if (msg.hasPassword) {
        if (verbose)
            std::printf("Encoding Password: (%d bytes)\n", msg.password.sizeValue);
        encodeAtrString(w, STUN_ATTR_PASSWORD, msg.password);
    }
    if (msg.hasErrorCode) {
        if (verbose)
            std::printf("Encoding ErrorCode: class=%d number=%d\n", msg.errorCode.errorClass,
                        msg.errorCode.number);
        encodeAtrError(w, msg.errorCode);
    }
    if (msg.hasUnknownAttributes) {
        if (verbose)
            std::printf("Encoding UnknownAttribute: %d types\n",
                        msg.unknownAttributes.numAttributes);
        encodeAtrUnknown(w, msg.unknownAttributes);
    }
    encodeAtrAddress4(w, msg, STUN_ATTR_REFLECTED_FROM, verbose);
    // A constant in place of a keyed hash would claim an integrity it does not give.
    if (password.sizeValue != 0)
        std::printf("MessageIntegrity not written: no keyed hash\n");
    // The single check for all the writes above. On failure buf may hold a partial message, which
    // must not be sent.
    if (w.failed) {
        std::printf("Buffer too small for stun message: %u bytes\n", bufLen);
        return 0;
    }
    // The header's length field excludes the header. A message with only a ChangeRequest is 20 + 4
    // + 4 = 28 bytes, so 8 is stored at offset 2 and 28 returned.
    uint16_t length = static_cast<uint16_t>(w.at - STUN_HEADER_SIZE);
    put_be16(reinterpret_cast<uint8_t *>(buf) + 2, length);
    return w.at;
}

int stunParseMessage(const char *buf, unsigned int bufLen, StunMsg &msg, bool verbose)
{
    if (verbose)
        std::printf("Received stun message: %u bytes\n", bufLen);
    // Clears flags and values left from an earlier message, so one record can be reused. A
    // datagram too short for a header therefore leaves a message type of 0.
    std::memset(&msg, 0, sizeof msg);
    if (bufLen < static_cast<unsigned int>(STUN_HEADER_SIZE)) {
        std::printf("Bad message\n");
        return 0;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(buf);
    msg.msgHdr.msgType = get_be16(p);
    msg.msgHdr.msgLength = get_be16(p + 2);
    std::memcpy(msg.msgHdr.id, p + 4, STUN_TRANSACTION_ID_SIZE);
    // Demands an exact match, so truncated datagrams and trailing bytes are both refused: a length
    // field of 8 needs bufLen 28. From here on msgLength can be trusted as the number of bytes
    // behind the header.
    if (msg.msgHdr.msgLength + static_cast<unsigned int>(STUN_HEADER_SIZE) != bufLen) {
        std::printf("Message header length doesn't match message size: %d - %u\n",
                    msg.msgHdr.msgLength, bufLen);
        return 0;
    }
    const uint8_t *body = p + STUN_HEADER_SIZE;
    unsigned int size = msg.msgHdr.msgLength;
    // Throughout the loop, body + size is the end of the datagram. One address attribute makes
    // size go 12, 8, 0. A message without attributes skips the loop and succeeds.
    while (size > 0) {
        if (size < 4) {
            std::printf("problem parsing attribute header: %u bytes left\n", size);
            return 0;
        }
        uint16_t attrType = get_be16(body);
        unsigned int attrLen = get_be16(body + 2);
        // Bounds the value before any parser sees it; the attribute parsers check lengths against
        // their own limits only and depend on this for the input side. The sum cannot wrap, as
        // attrLen comes from 16 bits.
        if (attrLen + 4 > size) {
            std::printf("claims attribute is larger than size of message (attribute type=%x)\n",
                        attrType);
            return 0;
        }
        body += 4;
        size -= 4;
        if (!parse_attribute(attrType, body, attrLen, msg, verbose))
            return 0;
        body += attrLen;
        size -= attrLen;
    }
    return 1;
}

int stunParseHostName(const char *peerName, uint32_t &ip, uint16_t &portVal, uint16_t defaultPort)
{
    assert(peerName != nullptr);
    // A private copy, because the colon is overwritten with a NUL to cut the host from the port.
    // Names beyond 512 characters are truncated.
    char host[HOST_NAME_COPY + 1];
    std::strncpy(host, peerName, HOST_NAME_COPY);
    host[HOST_NAME_COPY] = '\0';
    long port = defaultPort;
    if (char *sep = std::strchr(host, ':')) {
        *sep = '\0';
        char *end = nullptr;
        long parsed = std::strtol(sep + 1, &end, 10);
        // The port is taken only if the digits run to the end of the text: "host:4000" gives 4000,
        // while "host:40x" keeps the default. "host:" parses as 0 and is then refused.
        if (end != nullptr && *end == '\0')
            port = parsed;
    }
    // Checked while still a long, so 70000 or a negative number is refused instead of being cut to
    // 16 bits. This return leaves ip and portVal untouched.
    if (port < LOWEST_SERVER_PORT || port >= 0xFFFF)
        return 0;
    // Stored before the look-up, so portVal is already changed if the host then fails to resolve.
    portVal = static_cast<uint16_t>(port);
    hostent *h = ::gethostbyname(host);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
        std::printf("error was %d\n", h_errno);
        ip = 0x7F000001;
        return 0;
    }
    // Copied out because gethostbyname returns storage that a later call may overwrite. Only the
    // first address of the list is used.
    in_addr a;
    std::memcpy(&a, h->h_addr_list[0], sizeof a);
    ip = ntohl(a.s_addr);
    return 1;
}

int stunParseServerName(const char *name, StunAddress4 &addr)
{
    assert(name != nullptr);
    if (stunParseHostName(name, addr.addr, addr.port, STUN_DEFAULT_PORT))
        return 1;
    // Marks the address as unusable with a port that stunParseHostName never accepts. addr.addr is
    // not reset: after a refused port it keeps its previous value.
    addr.port = 0xFFFF;
    return 0;
}

int stunFindLocalInterfaces(uint32_t *addresses, int maxRet)
{
    // No traffic is sent; the socket only gives the interface ioctls something to act on.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    ifreq slots[INTERFACE_SLOTS];
    ifconf ifc;
    // In and out: the buffer size in bytes going in, the bytes filled in coming back, hence the
    // division below to get the number of entries.
    ifc.ifc_len = sizeof slots;
    ifc.ifc_req = slots;
    if (::ioctl(s, SIOCGIFCONF, &ifc) != 0) {
        ::close(s);
        return 0;
    }
    int count = 0;
    int found = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < found && count < maxRet; ++i) {
        // Works on a copy, as the ioctl finds the interface by the name in the record and writes
        // the address into it. An interface whose address cannot be read is skipped.
        ifreq ifr = slots[i];
        if (::ioctl(s, SIOCGIFADDR, &ifr) != 0)
            continue;
        sockaddr_in sin;
        std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        uint32_t a = ntohl(sin.sin_addr.s_addr);
        if ((a >> 24) == 127)
            continue;
        addresses[count++] = a;
    }
    ::close(s);
    return count;
}

void stunCreateUserName(const StunAddress4 &source, StunAtrString *username)
{
    (void)source;
    assert(username != nullptr);
    // Size 0 is what callers see as no user name: stunBuildReqSimple then leaves USERNAME out of
    // the request.
    std::memset(username, 0, sizeof *username);
    std::printf("stunCreateUserName: no keyed hash; no user name made\n");
}

void stunCreatePassword(const StunAtrString &username, StunAtrString *password)
{
    (void)username;
    assert(password != nullptr);
    // With size 0, stunEncodeMessage takes it that no integrity attribute was asked for and prints
    // nothing about it.
    std::memset(password, 0, sizeof *password);
    std::printf("stunCreatePassword: no keyed hash; no password made\n");
}

void stunGetUserNameAndPassword(const StunAddress4 &dest, StunAtrString *username,
                                StunAtrString *password)
{
    // The user name comes first because it is the input to the password step.
    stunCreateUserName(dest, username);
    stunCreatePassword(*username, password);
}
