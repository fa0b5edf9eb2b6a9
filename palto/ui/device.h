// The phone's character devices ("/dev/vpdspctl", "/dev/gpio",
// "/dev/hookflash", "/dev/glcd"), whichever is behind their paths.
//
// On the phone a device is opened, driven and read as usual. On a host the
// path (under the platform root) may be a unix socket of the device stand-in:
// then two connections make one device, a request connection for ioctls and
// writes and a data connection that gives the device's reads, one hook byte
// or one report each. The descriptor handed out is the one to poll in both
// cases. Every device access of palto goes through here.
#pragma once

#include "palto/runtime/sock_registry.h"

#include <cstddef>
#include <sys/types.h>

// The LCD's requests, which take their argument as a plain value.
enum {
    DEVICE_GLCD_SELECT = 81, // select the banks to write (0x7F: all)
    DEVICE_GLCD_BANK = 82,   // start writing at this bank
    DEVICE_GLCD_CONTRAST = 83,
};

// Opens the device at the phone's absolute `path` (moved under the platform
// root here) with `flags` (O_RDONLY, O_WRONLY or O_RDWR, and O_NONBLOCK);
// close-on-exec is always added. The descriptor, or -1 with errno set.
int device_open(const char *path, int flags);
// An ioctl whose argument points at `arg_len` bytes, its true length (4 for a
// 32-bit value, 8 for the DSP's GPIO requests, 1024 for the echo filter
// block); the device may fill them. The device's result, or -1 with errno set.
int device_ioctl(int fd, unsigned long request, void *arg, size_t arg_len);
// An ioctl whose argument is the value itself (the LCD's 81, 82 and 83).
int device_ioctl_value(int fd, unsigned long request, int value);
// One read: a hook byte or a DSP report (up to `len` bytes). 0 when the
// device went away, -1 with errno set.
ssize_t device_read(int fd, void *buf, size_t len);
// The count written, or -1 with errno set.
ssize_t device_write(int fd, const void *buf, size_t len);
// 0, or -1 for a descriptor that is not an open device.
int device_close(int fd);

// Requests on a descriptor that is not an open device (-1, a closed one) fail
// with -1 and EBADF, and say so in the log.

// For a device's loop callback whose read gave an end or an error: takes the
// device out of the loop and closes it; *fd becomes -1, so later requests
// fail as above instead of the loop waking for ever.
void device_drop(int *fd, void *object, sock_callback_fn callback);
