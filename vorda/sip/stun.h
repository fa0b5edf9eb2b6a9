// Classic STUN (RFC 3489) client: the message record, its encoder and decoder,
// the Binding Request builder and address helpers. Diagnostics go to
// standard output.
#pragma once

#include <cstdint>

inline constexpr int STUN_MAX_STRING = 256;
inline constexpr int STUN_MAX_UNKNOWN_ATTRIBUTES = 8;
inline constexpr int STUN_HEADER_SIZE = 20;
inline constexpr int STUN_TRANSACTION_ID_SIZE = 16;
inline constexpr int STUN_HMAC_SIZE = 20;
inline constexpr uint16_t STUN_DEFAULT_PORT = 3478;

enum : uint16_t {
    STUN_BIND_REQUEST = 0x0001,
    STUN_BIND_RESPONSE = 0x0101,
};

enum : uint16_t {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_RESPONSE_ADDRESS = 0x0002,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_PASSWORD = 0x0007,
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_ATTR_REFLECTED_FROM = 0x000B,
    // Types from here up may be skipped by a receiver that does not know them.
    STUN_ATTR_OPTIONAL = 0x8000,
};

inline constexpr uint32_t STUN_CHANGE_PORT = 0x02;
inline constexpr uint32_t STUN_CHANGE_IP = 0x04;

enum : uint8_t { STUN_FAMILY_IPV4 = 1, STUN_FAMILY_IPV6 = 2 };

// Numbers in host order; the encoder and decoder convert.
struct StunMsgHdr {
    uint16_t msgType;
    uint16_t msgLength;
    uint8_t id[STUN_TRANSACTION_ID_SIZE];
};

struct StunAddress4 {
    uint16_t port;
    uint32_t addr;
};

struct StunAtrAddress4 {
    uint8_t pad;
    uint8_t family;
    StunAddress4 ipv4;
};

struct StunAtrChangeRequest {
    uint32_t value;
};

struct StunAtrString {
    char value[STUN_MAX_STRING];
    uint16_t sizeValue;
};

struct StunAtrIntegrity {
    uint8_t hash[STUN_HMAC_SIZE];
};

struct StunAtrError {
    uint16_t pad;
    uint8_t errorClass;
    uint8_t number;
    char reason[STUN_MAX_STRING];
    uint16_t sizeReason;
};

struct StunAtrUnknown {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t numAttributes;
};

struct StunMsg {
    StunMsgHdr msgHdr;

    int hasMappedAddress;
    StunAtrAddress4 mappedAddress;
    int hasResponseAddress;
    StunAtrAddress4 responseAddress;
    int hasChangeRequest;
    StunAtrChangeRequest changeRequest;
    int hasSourceAddress;
    StunAtrAddress4 sourceAddress;
    int hasChangedAddress;
    StunAtrAddress4 changedAddress;
    int hasUsername;
    StunAtrString username;
    int hasPassword;
    StunAtrString password;
    int hasMessageIntegrity;
    StunAtrIntegrity messageIntegrity;
    int hasErrorCode;
    StunAtrError errorCode;
    int hasUnknownAttributes;
    StunAtrUnknown unknownAttributes;
    int hasReflectedFrom;
    StunAtrAddress4 reflectedFrom;
};

// A Binding Request with a fresh random transaction ID (its first byte
// replaced by `id` when that is not 0), CHANGE-REQUEST always, and USERNAME
// when `username` is not empty.
void stunBuildReqSimple(StunMsg *msg, const StunAtrString &username, bool changePort, bool changeIp,
                        unsigned int id = 0);

// Encodes `msg` into `buf`: the bytes written, or 0 when they do not fit.
// A non-empty `password` asks for MESSAGE-INTEGRITY, which is never written:
// there is no keyed hash to compute it with.
unsigned int stunEncodeMessage(const StunMsg &msg, char *buf, unsigned int bufLen,
                               const StunAtrString &password, bool verbose);

// 1 when the whole datagram decoded into `msg`, 0 otherwise. The type is
// recorded even when a later check fails.
int stunParseMessage(const char *buf, unsigned int bufLen, StunMsg &msg, bool verbose);

// 32 random bits from the kernel: transaction IDs must not be guessable.
uint32_t stunRand(void);

// Wall-clock seconds.
uint64_t stunGetSystemTimeSecs(void);

// "a.b.c.d:port" on standard output.
void printStunAddress4(const StunAddress4 &addr);

// "host[:port]" to an address and port in host order: 1, or 0 for a refused
// port (up to 1023, or 65535 and up) or a host that cannot be looked up (the
// address is then 127.0.0.1).
int stunParseHostName(const char *peerName, uint32_t &ip, uint16_t &portVal, uint16_t defaultPort);

// stunParseHostName with the STUN port as default; the port is 0xFFFF on failure.
int stunParseServerName(const char *name, StunAddress4 &addr);

// Up to `maxRet` IPv4 addresses (host order) of the non-loopback interfaces.
int stunFindLocalInterfaces(uint32_t *addresses, int maxRet);

// Short-term credentials need a keyed hash, which this client does not have:
// these leave the results empty (size 0) and say so.
void stunCreateUserName(const StunAddress4 &source, StunAtrString *username);
void stunCreatePassword(const StunAtrString &username, StunAtrString *password);
void stunGetUserNameAndPassword(const StunAddress4 &dest, StunAtrString *username,
                                StunAtrString *password);
