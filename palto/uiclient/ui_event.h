// Frames from the UI server: the reader that assembles them from a
// non-blocking connection, and the events they become.
#pragma once

#include "palto/uiclient/ui_client.h"

enum {
    UI_FRAME_HEADER = 5,       // type letter and four length digits
    UI_PAYLOAD_READ_MAX = 255, // longer payloads are read and thrown away
    UI_READERS_MAX = 16,       // connections read at once by the process
    UI_FRAMES_PER_WAKE = 64,   // the loop serves others between bursts
    UI_REDEFINE_KEYS = 10,     // 'K' bytes 1 to 10
};

inline constexpr const char *UI_SKEY_EVENT = "OnSKeyPress";

// One 'K' byte and its event; event nullptr: the byte is ignored.
struct ui_key_event {
    unsigned char code;
    const char *event;
};
extern const ui_key_event ui_key_table[];
extern const int ui_key_table_size;

// Event loop callback of every connection of a client (`object`): reads what
// is there, dispatches each whole frame in turn, and gives the connection up
// on a bad length, end of stream or a read error.
int ui_client_sock_callback(void *object, int events, int fd);
// Starts / drops the frame assembly of a connection. 0, or -1 when too many
// connections are open.
int ui_reader_attach(int fd);
void ui_reader_detach(int fd);
// Unregisters and closes `fd`, forgets it in the client and tells the owner.
void ui_client_lost(ui_client *client, int fd);

// One received frame as events. The payload is NUL-terminated.
void ui_client_dispatch(ui_client *client, char type, const char *payload);
// A 'K' frame: the key table, or the speaker-key filter.
void ui_client_key(ui_client *client, const char *payload);

// The process-wide speaker-key filter timer, made by the first open.
int skfilter_timer_init(ui_client *client);
int skfilter_timeout(void *argument);
