// Intake of line reports: the daemon sockets "/tmp/.palto" and "/tmp/.palto0",
// the FIFO "/etc/nuvin", who may send what, and the cutting into lines.
#pragma once

#include <cstddef>

struct palto_struct;

enum {
    NUV_LINE_MAX = 254,       // characters of one report line, without its NUL
    NUV_DGRAM_MAX = 4096,     // bytes taken of one datagram
    NUV_FIFO_READ_MAX = 1024, // bytes taken by one read of the FIFO
    NUV_RECV_EAGAIN_TRIES = 5,
    NUV_REPLY_ADDR_LEN = 128,
};

// Where a line came from: a peer on the daemon sockets may use only the
// rules the SIP daemon sends; the FIFO and palto's own pid may use all.
enum nuv_source {
    NUV_FROM_PEER = 0,
    NUV_FROM_LOCAL = 1,
};

// Gathers lines over reads. A line over NUV_LINE_MAX is dropped up to its
// newline; text behind a NUL is not part of its line.
struct nuv_splitter {
    char line[NUV_LINE_MAX + 1];
    std::size_t length;
    bool skipping; // an over-long line, dropped up to the newline
    bool cut;      // a NUL ended the line's text; the rest up to the newline is not read
};

using nuv_line_fn = void (*)(void *argument, char *line);

void nuv_splitter_reset(nuv_splitter *s);
// Hands every line that a newline ends to `fn`; the rest waits in `s`.
void nuv_split(nuv_splitter *s, const char *data, std::size_t length, nuv_line_fn fn,
               void *argument);
// Hands a waiting unterminated line to `fn` when it holds a character; `s` is
// empty afterwards.
void nuv_split_flush(nuv_splitter *s, nuv_line_fn fn, void *argument);

// Cuts one datagram into lines: one that begins with "MSG" is a single line
// up to its NUL, newlines included.
void nuv_split_datagram(const char *data, std::size_t length, nuv_line_fn fn, void *argument);

// 1 when `path` is one of the SIP daemon's UI client paths ("/tmp/.palto_cli"
// and digits under the platform root, or a SIP_LINE%d_UI_CLI setting).
int nuv_is_daemon_path(const char *path);

// Readiness callbacks (registry signature) of the daemon sockets and the FIFO;
// the object is the palto_struct. 0.
int nuvinfo_callback(void *palto, int events, int sock);
int palto_info_callback(void *palto, int events, int fd);

// Makes a bound daemon socket pass its senders' credentials. 0 or -1.
int nuvinfo_sock_init(int sock);
// Opens the FIFO at `path` (under the platform root already) for reading,
// without blocking, and a write end kept in *keep_fd so it never reports end
// of file. Refused (-1, nothing left open) unless it is a FIFO of palto's
// user or root that only its owner may write. The read end, or -1.
int nuvinfo_fifo_open(const char *path, int *keep_fd);
// Forgets the FIFO's waiting unterminated line (a reopened FIFO, tests).
void nuvinfo_fifo_reset(void);
// Datagrams dropped for their sender's uid since the start.
long nuvinfo_dropped_senders(void);
