// The wire of the device stand-in (bin/devices): how the phone's devices are
// reached on a host, where each device path is a unix SOCK_SEQPACKET socket.
//
// A client opens a device with two connections to its path:
//  - the request connection: its first record is DEVICE_OPEN, answered with
//    the session id in `result`; then each ioctl or write is one record, and
//    each gets one answer;
//  - the data connection: its first record is DEVICE_ATTACH with that session
//    id, answered on it; from then on the stand-in sends on it only what the
//    device gives to read, one read per record: one hook byte ('R' lifted,
//    'Q' put down) or one DSP report (at most DEVICE_MAX_REPORT bytes, the
//    first its type).
// Both connections of a session end it. Numbers are in the host's byte
// order (both ends run on one host); errors are the host's errno values.
#pragma once

#include <cstdint>

// The longest argument (the DSP's echo filter block) and write.
inline constexpr std::uint32_t DEVICE_MAX_BYTES = 1024;
// The longest record a data connection carries.
inline constexpr std::uint32_t DEVICE_MAX_REPORT = 128;

enum device_kind : std::uint32_t {
    // request: the open flags (O_RDONLY, O_WRONLY or O_RDWR); answer: the
    // session id (> 0) in result.
    DEVICE_OPEN = 1,
    // On the data connection; request: the session id; answer: result 0.
    DEVICE_ATTACH = 2,
    // request: the ioctl number as the device knows it (0x40045601, 1, ...);
    // bytes: the argument at its true length (4, 8 for the DSP's 71 and 72,
    // 1024 for 28). The answer carries the argument as the device left it.
    DEVICE_IOCTL = 3,
    // request: the ioctl number; bytes: the plain value, a 32-bit integer
    // (the LCD's 81, 82 and 83). The answer carries no bytes.
    DEVICE_IOCTL_VALUE = 4,
    // bytes: what is written; result: the count taken.
    DEVICE_WRITE = 5,
};

// A record from the client: this head, then `length` bytes.
struct device_request {
    std::uint32_t kind;
    std::uint32_t request;
    std::uint32_t length;
};

// The stand-in's answer: this head, then `length` bytes. result -1 comes with
// `error` set (EINVAL for a request the device does not know).
struct device_answer {
    std::int32_t result;
    std::int32_t error;
    std::uint32_t length;
};

// The largest record either way.
inline constexpr std::uint32_t DEVICE_MAX_RECORD = sizeof(device_request) + DEVICE_MAX_BYTES;
