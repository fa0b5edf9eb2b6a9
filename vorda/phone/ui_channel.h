// A line's text channel to the user interface: its socket, the queue of
// reports, and the commands that come back.
#pragma once

#include "vorda/runtime/klist.h"
#include "vorda/runtime/ksock.h"

#include <string>

struct line;

enum : int {
    UI_RECV_MAX = 65534,       // so that the NUL after it fits the work buffer
    UI_SEND_TIMEOUT_MS = 1000, // a full UI queue holds a report this long
};

// Opens the line's UI socket and greets the UI. Without a UI path commands
// come from standard input and reports, queued on an event descriptor, go
// to standard output. 0, or -1 ("socket create error!").
int line_connect_ui(line *l, klist<ksock> *sockets);
// A datagram socket of `type` for `address`: connected IPv4 for a dotted
// address with an optional port, else a unix socket bound to `client_path`,
// whose old file is removed only when it is a socket. The descriptor, or -1.
int create_ui_socket(const char *address, int type, const char *client_path);
// Queues one report, the text and its NUL, for the line's UI. 0, -1 when the
// line has no open channel.
int line_ui_cmd(line *l, const char *text);

// The channel's socket callbacks; the context is the line.
int ui_trans_send(ksock *ks);
int ui_trans_recv(ksock *ks);
int ui_trans_error(ksock *ks);

// One received command text, NUL-ended and writable: newlines become blanks
// (not in "MSG"), then the first keyword of the table that it begins with
// acts. 0.
int ui_process_command(line *l, char *text);
// "DISPATCH n": with the dispatch option, n 1 to 5 posts one of the five
// dispatching events. 0.
int process_dispatch(line *l, const char *text);

// A command's action; `text` is the whole command.
using ui_command_fn = int (*)(line *l, const char *text);
struct ui_command {
    const char *keyword; // compared over its own length
    ui_command_fn run;
};
// The commands in the order they are tested, ended by a row without keyword;
// a text that matches none is the line's input.
extern const ui_command ui_command_array[];

// One-shot From user of the next INVITE ("PNUM"); empty for none.
extern std::string gs_dial_digits;
// Set by "mdebug"; nothing reads it.
extern int gi_mdebug;
