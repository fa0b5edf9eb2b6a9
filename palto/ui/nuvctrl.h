// Commands to the SIP daemon: one text line per datagram, sent back to the
// sender of the last report through the socket that received it.
#pragma once

struct palto_struct;

enum {
    NUVCTRL_SEND_TRIES = 6,   // a full peer gets this many tries in a row
    NUVCTRL_DIGITS_MAX = 255, // a longer dial string is cut
    NUVCTRL_TEXT_MAX = 1024,  // a command of more bytes is refused
};

// Sends `len` bytes of `text` and a '\n' (no NUL). The bytes sent, or -1
// (logged) when no report has come yet, the peer kept refusing, or `len` is
// out of range.
int nuvctrl_write(palto_struct *palto, const char *text, int len);
// A whole text as one command.
int nuvctrl_send(palto_struct *palto, const char *command);
// The same for a secret (a PIN's digit): the log shows a '*' for each byte.
int nuvctrl_write_masked(palto_struct *palto, const char *text, int len);

// Sends a dial string of `len` digits: "_" + digits + '\n' when the caller's
// number is to be hidden on this call (the next-call state is then spent),
// else the digits, a NUL and '\n'. As nuvctrl_write.
int nuvctrl_write_dial_digit(palto_struct *palto, const char *digits, int len);
